// Arranging the draft workpiece in the 3D view: handles picked through the view's camera,
// dragging the body, the turn handle and the size handles, nudging with keys, the translucent
// ghost of the draft with its fixture, and the transform that carries the real workpiece along
// while a set-up workpiece is dragged.
#include <cmath>
#include <cstring>

#include "foundation/i18n.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "studio_setup/studio_setup_int.h"
#include "ui/bridge.h"
#include "view/scene.h"
#include "view/srnd.h"

vmesh_t ss_gh_mesh, ss_hd_mesh;
static uint32_t sar_view_rev;
// The draft's base Z is fixed when the drag begins so that sar_height measures the new height from
// a base that does not move during the drag.
static double sar_base_z;   // the draft's base Z when the drag began

// The hovered or dragged handle is drawn in the pale yellow colour, the turn handle in orange and
// the size handles in blue. The ghost is green when su.build is built and red when it is not.
static const float sar_hovered[3] = {1, 1, 0.55f}, sar_orange[3] = {1, 0.55f, 0.12f},
                   sar_blue[3] = {0.25f, 0.55f, 1}, sar_green[3] = {0.55f, 1, 0.62f}, sar_red[3] = {1, 0.42f, 0.36f};

// The draft size each of the handles 3, 4 and 5 changes, by shape; -1 where there is none.
static const int sar_sizes[SS_SHAPES][3] = {
    {0, 1, 2}, {0, -1, 1}, {0, -1, 2}, {-1, 0, 1}, {1, 0, -1}, {-1, -1, -1},
};

// The shape is read as unsigned, so a negative kind also fails the range check. Handles 1 and 2
// always give -1. For example, shape 1 with handle 5 reads sar_sizes[1][2] and gives size 1.
static int sar_size_of(int handle)
{
    uint32_t shape = su.draft.kind;
    if (handle < 3 || handle > 5 || shape >= SS_SHAPES) return -1;
    return sar_sizes[shape][handle - 3];
}

static double sar_rad(double deg) { return deg * M_PI / 180; }

// This folds the angle into (-180, 180]. For example, 190 becomes -170 and -180 becomes 180.
static double sar_wrap(double deg)
{
    while (deg > 180) deg -= 360;
    while (deg <= -180) deg += 360;
    return deg;
}

// This snaps to the nearest multiple of step. For example, 12.34 with a step of 0.5 gives
// round(24.68) = 25, which is 12.5.
static double sar_round(double v, double step) { return std::round(v / step) * step; }

static bool sar_extent(double *hx, double *hy, double *h)
{
    // The error text is written into the local buffer and thrown away, so callers only see false
    // when the draft's shape gives no extent.
    char msg[300];
    return stock_shape_extent(&su.draft, hx, hy, h, msg, sizeof msg);
}

// The handles' points (machine mm); false where a handle does not exist.
static bool sar_handles(double pts[6][3], bool exists[6])
{
    double hx, hy, h;
    memset(exists, 0, 6 * sizeof exists[0]);
    if (!sar_extent(&hx, &hy, &h)) return false;
    // Each handle is placed in the draft's own frame, rotated by the draft angle and moved to
    // draft.at, while its Z stays absolute. Handle 2 sits 14 mm past the +X face at the top, 3 on
    // the +X face, 4 on the +Y face, and 5 over the -X face 7 mm above the top. With angle 90 and
    // hx 20, handle 3 lands at (at0, at1 + 20). Entries 0 and 1 are left unset.
    double top = su.build.bottom + h, a = sar_rad(su.draft.angle), c = std::cos(a), s = std::sin(a);
    const double own[6][3] = {{0, 0, 0}, {0, 0, 0}, {hx + 14, 0, top}, {hx, 0, top}, {0, hy, top}, {-hx, 0, top + 7}};
    for (int k = 2; k <= 5; k++) {
        exists[k] = k == 2 || sar_size_of(k) >= 0;
        pts[k][0] = own[k][0] * c - own[k][1] * s + su.draft.at[0];
        pts[k][1] = own[k][0] * s + own[k][1] * c + su.draft.at[1];
        pts[k][2] = own[k][2];
    }
    return true;
}

// Where the ray meets the horizontal plane at z; false when parallel or behind the eye.
static bool sar_meet(const double o[3], const double d[3], double z, double *x, double *y)
{
    // A near-horizontal ray never reaches the plane. Writing !(t > 0) also rejects a NaN t.
    if (std::fabs(d[2]) < 1e-12) return false;
    double t = (z - o[2]) / d[2];
    if (!(t > 0)) return false;
    *x = o[0] + t * d[0], *y = o[1] + t * d[1];
    return true;
}

// This returns 2..5 for a handle within r screen units of the pointer, 1 for the body, and 0 for
// nothing. Handles are tested first, so they win over the body behind them. The radius is 9
// multiplied by cam->scale when that is positive.
static int sar_pick(const ss_camera_t *cam, double x, double y)
{
    if (!ss_sc || !cam || !cam->scene) return 0;
    if (su.arranging) {
        double pts[6][3];
        bool exists[6];
        double r = 9 * (cam->scale > 0 ? cam->scale : 1);
        if (sar_handles(pts, exists))
            for (int k = 2; k <= 5; k++) {
                double px, py;
                if (exists[k] && ss_to_screen(cam, pts[k], &px, &py) && std::hypot(px - x, py - y) <= r) return k;
            }
    }
    double hx, hy, h, o[3], d[3];
    if (!sar_extent(&hx, &hy, &h) || !ss_ray(cam, o, d, x, y)) return 0;
    double base = su.build.bottom, a = sar_rad(su.draft.angle);
    // The ray is tried at the top, the middle and the base of the draft. Each crossing is turned
    // into the draft's own frame by rotating by minus the angle, and stock_shape_column then
    // decides whether that local XY lies inside the shape's footprint.
    for (double z : {base + h, base + h / 2, base}) {
        double px, py;
        if (!sar_meet(o, d, z, &px, &py)) continue;
        double dx = px - su.draft.at[0], dy = py - su.draft.at[1];
        float lo, hi;
        if (stock_shape_column(&su.draft, &lo, &hi, dx * std::cos(a) + dy * std::sin(a),
                               dy * std::cos(a) - dx * std::sin(a)))
            return 1;
    }
    return 0;
}

// ---- meshes -------------------------------------------------------------------------------------

static void sar_blank(vmesh_t *m, const float col[3])
{
    const setup_spec_t &d = su.draft;
    const double *s = d.size;
    double x = su.build.at[0], y = su.build.at[1], z = su.build.bottom, a = sar_rad(d.angle);
    switch (d.kind) {
    // The cylinder takes diameter size[0] and height size[1]. The tube takes outer and inner
    // diameters size[0] and size[1] and height size[2]. The box takes width and depth size[0] and
    // size[1] and height size[2].
    case SETUP_CYLINDER: vmesh_cyl(m, ss_sc, col, 40, x, y, s[0] / 2, 0, z, z + s[1], a); break;
    case SETUP_TUBE: vmesh_cyl(m, ss_sc, col, 40, x, y, s[0] / 2, s[1] / 2, z, z + s[2], a); break;
    // size[0] is used as the distance across the flats, so the corner radius is size[0] / √3. For
    // example, 30 mm across the flats gives 17.32 mm.
    case SETUP_HEX: vmesh_cyl(m, ss_sc, col, 6, x, y, s[0] / std::sqrt(3.0), 0, z, z + s[1], a); break;
    case SETUP_ROD: vmesh_rod(m, ss_sc, col, x, y, a, s[1], s[0] / 2, z); break;
    default: vmesh_box(m, ss_sc, col, x, y, s[0] / 2, s[1] / 2, a, z, z + s[2]); break;
    }
}

void ss_ghost_rebuild(void)
{
    vmesh_t *m = &ss_gh_mesh;
    vmesh_begin(m);
    if (ss_sc) {
        const float *col = su.build.built ? sar_green : sar_red;
        // During a live drag the draft's blank is left out, because the real workpiece follows the
        // pointer through ss_stock_xform instead.
        if (!su.live) sar_blank(m, col);
        double origin[2], tz;
        setup_table_frame(origin, &tz);
        // Fixture parts are placed from the table frame's origin and Z, and at most
        // SETUP_MAX_PARTS of them are drawn.
        for (int i = 0; i < su.build.n_parts && i < SETUP_MAX_PARTS; i++) {
            const setup_prim_t &p = su.build.parts[i];
            double cx = origin[0] + p.c[0], cy = origin[1] + p.c[1];
            if (p.box)
                vmesh_box(m, ss_sc, col, cx, cy, p.half[0], p.half[1], p.angle, tz + p.h[0], tz + p.h[1]);
            else
                vmesh_cyl(m, ss_sc, col, 24, cx, cy, p.r, 0, tz + p.h[0], tz + p.h[1], 0);
        }
    }
    vmesh_end(m);
    // Every ghost rebuild also rebuilds the handles, which bumps the view revision.
    ss_handles_rebuild();
}

void ss_handles_rebuild(void)
{
    vmesh_t *m = &ss_hd_mesh;
    vmesh_begin(m);
    double pts[6][3];
    bool exists[6];
    if (su.arranging && ss_sc && sar_handles(pts, exists)) {
        double a = sar_rad(su.draft.angle);
        for (int k = 2; k <= 5; k++) {
            if (!exists[k]) continue;
            const float *col = k == su.hover || k == su.drag ? sar_hovered : k == 2 ? sar_orange : sar_blue;
            // Each handle is a 5 mm cube centred on its point and turned with the draft.
            vmesh_box(m, ss_sc, col, pts[k][0], pts[k][1], 2.5, 2.5, a, pts[k][2] - 2.5, pts[k][2] + 2.5);
        }
    }
    vmesh_end(m);
    // The view compares this revision to know when to fetch the meshes again.
    sar_view_rev++;
}

const vmesh_t *ss_ghost(void)
{
    if (ss_gh_mesh.n_vertices <= 0) return nullptr;
    // The ghost is shown while there are edits that differ from the confirmed set-up, or during
    // any drag. Otherwise it is shown only while arranging with no confirmed set-up to compare
    // against.
    if ((su.dirty && su.changed) || su.drag) return &ss_gh_mesh;
    return su.arranging && !su.have_confirmed ? &ss_gh_mesh : nullptr;
}

const vmesh_t *ss_handles(void) { return su.arranging && ss_hd_mesh.n_vertices > 0 ? &ss_hd_mesh : nullptr; }

uint32_t ss_view_rev(void) { return sar_view_rev; }

// ---- mode and picking ---------------------------------------------------------------------------

void ss_init(const scene_t *scene)
{
    ss_sc = scene;
    // Nothing is built until the record has been synced with the twin.
    if (su.synced) ss_ghost_rebuild();
}

bool ss_arranging(void) { return su.arranging; }

void ss_arrange(bool on)
{
    if (on == su.arranging) return;
    su.arranging = on;
    // Hover is reset so that no highlight lingers from before the mode change.
    su.hover = 0;
    ss_handles_rebuild();
    if (on)
        ss_log("» %s", i18n_gettext(nullptr, "Arrange workpiece: drag the workpiece to move it, the orange block turns "
                                             "it, the blue ones size it; arrow keys move, Q/E turn, Enter sets it "
                                             "up, Esc reverts"));
    ss_panel_done();
}

int ss_pick_ray(const ss_camera_t *cam, ss_pick_t *out, double x, double y)
{
    // The result is cleared first, so an early return reports handle 0 and off the table.
    if (out) *out = ss_pick_t{};
    if (!ss_sc || !cam || !cam->scene) return 0;
    int h = sar_pick(cam, x, y);
    double o[3], d[3], tz;
    setup_table_frame(nullptr, &tz);
    if (out) {
        out->handle = h;
        out->on_table = ss_ray(cam, o, d, x, y) && sar_meet(o, d, tz, &out->x, &out->y);
    }
    return h;
}

int ss_hover(const ss_camera_t *cam, double x, double y)
{
    if (!su.arranging) return 0;
    // Hover is frozen during a drag so that the dragged handle stays highlighted.
    if (su.drag || !ss_sc || !cam) return su.hover;
    int h = sar_pick(cam, x, y);
    // The handles are rebuilt only on a change, which keeps the view revision steady while the
    // pointer rests.
    if (h != su.hover) {
        su.hover = h;
        ss_handles_rebuild();
    }
    return h;
}

// ---- dragging -----------------------------------------------------------------------------------

bool ss_drag_begin(const ss_camera_t *cam, double x, double y)
{
    if (!su.arranging || !ss_sc || !cam) return false;
    int h = sar_pick(cam, x, y);
    double hx, hy, height;
    if (!h || !sar_extent(&hx, &hy, &height)) return false;
    su.drag = h;
    // The start values let ss_drag_move work from the drag's beginning rather than add up steps,
    // and let sar_put_back-style reverts compare against them.
    memcpy(su.start_at, su.draft.at, sizeof su.start_at);
    memcpy(su.start_size, su.draft.size, sizeof su.start_size);
    su.start_angle = su.draft.angle;
    sar_base_z = su.build.bottom;
    su.plane_z = sar_base_z + height;
    double o[3], d[3];
    // If the top plane cannot be hit, the grab point becomes the draft's centre, so a body drag
    // then centres the draft under the pointer.
    if (!ss_ray(cam, o, d, x, y) || !sar_meet(o, d, su.plane_z, &su.grab[0], &su.grab[1]))
        memcpy(su.grab, su.start_at, sizeof su.grab);
    // The drag is live only for the body or the turn handle, with a confirmed set-up, no pending
    // changes, a snapshot and an active cut. In that case the real workpiece follows the drag and
    // releasing it sends "move".
    su.live = (h == 1 || h == 2) && su.have_confirmed && !su.changed && ss_have && ss_st.cut.active;
    ss_ghost_rebuild();
    ss_panel_done();
    return true;
}

static bool sar_height(const double o[3], const double d[3], double fine_step)
{
    int k = sar_size_of(5);
    double r = std::hypot(d[0], d[1]);
    if (r < 1e-9 || k < 0) return false;
    // s is the ray parameter at which the ray passes horizontally closest to the draft's centre. z
    // is the ray's height there.
    double s = ((su.draft.at[0] - o[0]) * d[0] / r + (su.draft.at[1] - o[1]) * d[1] / r) / r;
    double z = o[2] + s * d[2];
    // The height is clamped to 1..150 mm. For example, with a base of 0 and z = 42.3, a step of
    // 0.5 gives 42.5.
    su.draft.size[k] = std::fmin(150, std::fmax(1, sar_round(z - sar_base_z, fine_step)));
    return true;
}

static bool sar_size(int handle, double px, double py, double step)
{
    int k = sar_size_of(handle);
    if (k < 0) return false;
    double a = sar_rad(su.draft.angle), dx = px - su.draft.at[0], dy = py - su.draft.at[1];
    // The handle sits on a face at half the size, so twice the pointer's offset along local X for
    // handle 3, or local Y for handle 4, becomes the new size. For example, an offset of 12.3 with
    // a step of 0.5 gives 24.5.
    double along = handle == 3 ? dx * std::cos(a) + dy * std::sin(a) : dy * std::cos(a) - dx * std::sin(a);
    double v = std::fmin(300, std::fmax(2, sar_round(2 * along, step)));
    // A tube's outer diameter is kept at least 1 mm above its inner diameter.
    if (su.draft.kind == SETUP_TUBE && k == 0) v = std::fmax(v, su.draft.size[1] + 1);
    su.draft.size[k] = v;
    return true;
}

void ss_drag_move(const ss_camera_t *cam, int modifiers, double x, double y)
{
    if (!su.drag || !ss_sc || !cam) return;
    double o[3], d[3];
    if (!ss_ray(cam, o, d, x, y)) return;
    // Shift selects the fine step and Ctrl the coarse one. The height handle has no coarse step.
    bool fine = modifiers & 1, coarse = modifiers & 2;
    bool moved;
    if (su.drag == 5) {
        moved = sar_height(o, d, fine ? 0.1 : 0.5);
    } else {
        double px, py;
        if (!sar_meet(o, d, su.plane_z, &px, &py)) return;
        if (su.drag == 1) {
            double step = fine ? 0.1 : coarse ? 5 : 0.5;
            // The grab offset is kept, so the draft moves with the pointer instead of jumping to
            // it.
            su.draft.at[0] = sar_round(px + su.start_at[0] - su.grab[0], step);
            su.draft.at[1] = sar_round(py + su.start_at[1] - su.grab[1], step);
            moved = true;
        } else if (su.drag == 2) {
            double step = fine ? 1 : coarse ? 15 : 5;
            // The turn is the angle swept around the start centre from the grab point to the
            // pointer. For example, going from +X to +Y adds 90°, so a start of 10 becomes 100.
            double a0 = std::atan2(su.grab[1] - su.start_at[1], su.grab[0] - su.start_at[0]);
            double a1 = std::atan2(py - su.start_at[1], px - su.start_at[0]);
            su.draft.angle = sar_wrap(sar_round((a1 - a0) * 180 / M_PI + su.start_angle, step));
            moved = true;
        } else {
            moved = sar_size(su.drag, px, py, fine ? 0.1 : 0.5);
        }
    }
    // A size handle that the shape lacks leaves the draft untouched.
    if (!moved) return;
    su.dirty = true;
    ss_draft_changed(false);
    ss_panel_done();
}

static void sar_put_back(void)
{
    if (su.have_confirmed) {
        // The draft goes back to the confirmed set-up with material_as cleared. Without a
        // confirmed set-up, only the dirty flag is cleared and the draft stays as it is.
        su.draft = su.confirmed;
        su.draft.material_as[0] = 0;
    }
    su.dirty = false;
}

void ss_drag_end(void)
{
    if (!su.drag) return;
    bool live = su.live;
    su.drag = 0;
    su.live = false;
    // A live drag that changed something is either sent as a move or reverted with a log line. A
    // drag that was not live keeps its edit as a draft.
    if (live && su.changed) {
        if (su.build.built && ss_have && ss_st.setup.allowed) {
            ss_setup_send("move");
            ss_draft_changed(false);
            ss_panel_done();
            return;
        }
        ss_log(":: %s", su.build.built
                            ? i18n_gettext(nullptr, "No setting up now: the workpiece stays where it was")
                            : i18n_gettext(nullptr, "It cannot be set up like this: the workpiece stays where it was"));
        sar_put_back();
    }
    ss_draft_changed(false);
    ss_panel_done();
}

// ---- keys ---------------------------------------------------------------------------------------

enum { SAR_LEFT = 0x10000, SAR_RIGHT, SAR_UP, SAR_DOWN, SAR_ENTER, SAR_ESC };

static void sar_enter(void)
{
    if (!su.changed || !su.build.built || !ss_have || !ss_st.setup.allowed) return;
    // "move" is sent when the draft is the same piece as the confirmed one and a cut is active.
    // Otherwise "place" is sent.
    bool move = su.have_confirmed && setup_same_piece(&su.draft, &su.confirmed) && ss_st.cut.active;
    ss_setup_send(move ? "move" : "place");
}

bool ss_key(int key, int mods)
{
    if (!su.arranging) return false;
    bool fine = mods & 1, coarse = mods & 2;
    // Arrow keys step 1 mm, 0.1 with Shift and 10 with Ctrl. Turns are 15°, or 1° with Shift, and
    // Ctrl leaves the turn step unchanged.
    double step = fine ? 0.1 : coarse ? 10 : 1, turn = fine ? 1 : 15;
    setup_spec_t &d = su.draft;
    switch (key) {
    case 'E': case 'e': d.angle -= turn; break;
    case 'Q': case 'q': d.angle += turn; break;
    case SAR_LEFT: d.at[0] -= step; break;
    case SAR_RIGHT: d.at[0] += step; break;
    case SAR_UP: d.at[1] += step; break;
    case SAR_DOWN: d.at[1] -= step; break;
    // Enter is taken even when sar_enter sends nothing.
    case SAR_ENTER: sar_enter(); return true;
    case SAR_ESC:
        sar_put_back();
        ss_draft_changed(false);
        ss_panel_done();
        return true;
    // Keys not listed return false, so the caller can use them for something else.
    default: return false;
    }
    // Rounding to 0.1 keeps repeated nudges from building up floating-point drift. For example,
    // three steps of 0.1 end at exactly 0.3.
    d.at[0] = sar_round(d.at[0], 0.1);
    d.at[1] = sar_round(d.at[1], 0.1);
    d.angle = sar_wrap(d.angle);
    su.dirty = true;
    ss_draft_changed(false);
    ss_panel_done();
    return true;
}

// ---- the frame ----------------------------------------------------------------------------------

bool ss_stock_xform(const stock_copy_t *placed, float out[16])
{
    // A transform exists only during a live drag.
    if (!su.live || !su.drag || !ss_sc) return false;
    double cx, cy, ca, cz;
    if (placed) {
        // The placed copy's pose is used when it has cells. Otherwise the pose kept in su is used,
        // and only while a cut is active and the pose is valid.
        if (placed->nx <= 0 || placed->ny <= 0) return false;
        cx = placed->x0, cy = placed->y0, ca = placed->angle, cz = placed->z0;
    } else {
        if (!ss_have || !ss_st.cut.active || !su.pose_valid) return false;
        cx = su.pose[0], cy = su.pose[1], ca = su.pose[2], cz = su.pose[3];
    }
    double ox = ss_sc->x_centre, oy = ss_sc->y_centre;
    // The row-major matrix works in the scene's units, millimetres times 0.001 measured from the
    // scene centre. It turns the copy by the angle difference and moves it so that the copy's
    // centre lands on su.build.at and its base cz lands on su.build.bottom.
    double dl = su.build.angle - ca, c = std::cos(dl), s = std::sin(dl);
    double a = (cx - ox) * 0.001, b = (cy - oy) * 0.001;
    double tx = (su.build.at[0] - ox) * 0.001 - (a * c - b * s);
    double ty = (su.build.at[1] - oy) * 0.001 - (a * s + b * c);
    double tz = (su.build.bottom - cz) * 0.001;
    const double m[16] = {c, -s, 0, tx, s, c, 0, ty, 0, 0, 1, tz, 0, 0, 0, 1};
    for (int i = 0; i < 16; i++) out[i] = (float)m[i];
    return true;
}

void ss_frame(srnd_frame_t *frame, const stock_copy_t *placed)
{
    if (!frame) return;
    frame->stock_placed = ss_stock_xform(placed, frame->stock_matrix);
    // Overlay 0 is cleared while the moved workpiece is drawn.
    if (frame->stock_placed) frame->overlay[0] = srnd_overlay_t{};
    const vmesh_t *g = ss_ghost(), *h = ss_handles();
    // Each slot is reset when it has no mesh, so nothing stale is drawn. The ghost is drawn
    // translucent at 0.4 and the handles opaque at 1.0.
    frame->overlay[1] = g ? srnd_overlay_t{g, 0.4f, false} : srnd_overlay_t{};
    frame->overlay[2] = h ? srnd_overlay_t{h, 1.0f, true} : srnd_overlay_t{};
}
