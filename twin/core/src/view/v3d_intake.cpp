// The view model following the twin: the periodic intake of the state snapshot and the bridge's
// mailboxes, the per-frame tick that plays the path samples back, carves and applies workpiece
// copies, keeps the fine-detail window around the camera and turns the spindle, and the frame
// description handed to the renderer. Also the display switches, the set-up's meshes, the motor
// positions and the sound listener.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine/sound.h"
#include "stock/setup.h"
#include "ui/player.h"
#include "view/scene.h"
#include "view/tool_mesh.h"
#include "view/view3d.h"

namespace {

// Keeps a viewer-side copy of the machine's stock and tool path in step with what the bridge
// publishes. v3d_take runs on each intake: it copies the snapshot, updates the tool history and
// fixture mesh, queues incoming stock and drains path samples into the playback buffer. v3d_tick
// then moves the displayed pose and carves each passed sample into the local stock copy. It also
// applies or merges queued stock, keeps the fine-detail window and rebuilds dirty tiles. v3d_frame
// packs the result for the renderer. The shared dirty flag is set throughout and cleared only by
// v3d_drawn, so the expected order is take, tick, frame, drawn.
const int SAMPLE_BATCH = 512;
// DETAIL_DIST is compared with the camera distance v->dist. DETAIL_TILES is the side of the fine
// window in 32-cell tiles, and DETAIL_MAX_RATIO caps how many fine cells split one coarse cell.
const double DETAIL_DIST = 0.06;
const int DETAIL_TILES = 6, DETAIL_MAX_RATIO = 5;
// Fixed pitch that v3d_listener_test uses for its front and back pan readings.
const double FRONT_PITCH = 0.07982998435620796;
// Index r here matches route_pos, route_present and route_group, and the route argument of
// v3d_motor_scene.
const char *const ROUTES[3] = {"x_motor", "y_motor", "x_chain_in_zmotor"};

// Stays false until v3d_r5_detail_allow(true), and detail_region asks for nothing while it is
// false.
bool g_detail_allowed;
int g_nodetail = -1;   // -1 until the environment is read

// Reads the environment once and caches the result. Any value, even an empty one, turns fine
// detail off.
bool nodetail(void)
{
    if (g_nodetail < 0) g_nodetail = getenv("FERROWVALE_R5_NODETAIL") != nullptr;
    return g_nodetail != 0;
}

// Returns the last entry whose start time is at or before t, and falls back to entry 0 otherwise.
// With starts {-inf, 5, 9} and t = 7 it gives entry 1. Callers check n_tools first, because
// tools[0] is always read.
const v3d_tool_entry *tool_at(const view3d *v, double t)
{
    int k = 0;
    for (int i = 1; i < v->n_tools; i++)
        if (v->tools[i].from <= t) k = i;
    return &v->tools[k];
}

// Rebuilds the trail from the recorded player samples up to the snapshot time and restarts
// playback. Recording the epoch makes v3d_take do this once per replay epoch.
void player_trail(view3d *v, const bridge_state_t *s)
{
    pb_reset(&v->pb);
    trail_clear(&v->trail);
    int n = 0;
    const player_sample_t *ps = player_samples(&n);
    // Stops at the first sample later than the snapshot, so later samples are left for playback.
    for (int i = 0; ps && v->scene && i < n && ps[i].t <= s->t; i++) {
        pb_sample_t p = {ps[i].t, ps[i].x, ps[i].y, ps[i].z, 0, 0, 0, 0, 0};
        trail_add(&v->trail, v->scene, &p);
    }
    v->player_rev = s->play.epoch;
    v->dirty = true;
}

// Appends a history entry only when the tool text or its length offset changes, so carving at any
// past time uses the tool that was then mounted.
void tool_history(view3d *v, const bridge_state_t *s)
{
    const v3d_tool_entry *last = v->n_tools ? &v->tools[v->n_tools - 1] : nullptr;
    // Compares at most the stored length, so a spec longer than the stored copy still counts as
    // unchanged.
    if (last && !strncmp(last->spec, s->tool_spec, sizeof last->spec - 1) && last->length == s->tool_offset) return;
    if (!s->tool_spec[0]) return;
    stock_tool_t tool;
    char err[200];
    // A spec that fails to parse adds nothing, and the previous tool stays in effect.
    if (!stock_parse_tool(s->tool_spec, &tool, err, sizeof err)) return;
    // When the history is full the oldest entry is dropped. Times before the new first entry then
    // fall back to it in tool_at.
    if (v->n_tools == V3D_TOOLS) {
        memmove(v->tools, v->tools + 1, (V3D_TOOLS - 1) * sizeof v->tools[0]);
        v->n_tools--;
    }
    v3d_tool_entry *e = &v->tools[v->n_tools];
    memset(e, 0, sizeof *e);
    // The first entry covers all earlier times, so tool_at always finds a tool.
    e->from = v->n_tools ? s->t : -INFINITY;
    snprintf(e->spec, sizeof e->spec, "%.63s", s->tool_spec);
    e->length = s->tool_offset;
    e->tool = tool;
    // A fresh serial makes v3d_tick rebuild the tool mesh. v3d_frame treats a drawn serial of 0 as
    // no tool.
    e->serial = ++v->tool_serials;
    v->n_tools++;
}

// Marks the set-up version as built before parsing, so a placement that fails to parse is not
// retried until the version changes. The mesh is left empty in that case.
void fixture(view3d *v, const bridge_state_t *s)
{
    // Colour per part kind. Part numbers outside 0..6 use the first colour.
    static const float COLOURS[7][3] = {{0.33f, 0.38f, 0.45f}, {0.62f, 0.65f, 0.69f}, {0.80f, 0.82f, 0.85f},
                                        {0.17f, 0.18f, 0.20f}, {0.70f, 0.72f, 0.75f}, {0.26f, 0.27f, 0.30f},
                                        {0.40f, 0.44f, 0.50f}};
    v->fixture_built = true;
    v->fixture_rev = (uint32_t)s->setup.version;
    v->dirty = true;
    vmesh_begin(&v->fixture_mesh);
    setup_spec_t spec;
    setup_geom_t geom;
    setup_build_ctx_t ctx = {};
    ctx.skip_checks = 1;
    char op[32], msg[240];
    if (s->setup.place[0] && v->scene && setup_parse(s->setup.place, &spec, op, sizeof op, msg, sizeof msg) &&
        setup_build(&spec, &ctx, &geom)) {
        double origin[2], z = 0;
        // Part centres are relative to the table frame, and heights are added to the table's z.
        setup_table_frame(origin, &z);
        // Bounded by both n_parts and SETUP_MAX_PARTS.
        for (int i = 0; i < geom.n_parts && i < SETUP_MAX_PARTS; i++) {
            const setup_prim_t *p = &geom.parts[i];
            const float *col = COLOURS[p->part >= 0 && p->part < 7 ? p->part : 0];
            double cx = origin[0] + p->c[0], cy = origin[1] + p->c[1];
            if (p->box)
                vmesh_box(&v->fixture_mesh, v->scene, col, cx, cy, p->half[0], p->half[1], p->angle, z + p->h[0],
                          z + p->h[1]);
            else
                vmesh_cyl(&v->fixture_mesh, v->scene, col, 24, cx, cy, p->r, 0, z + p->h[0], z + p->h[1], 0);
        }
    }
    // Reached on every path, so a failed parse still ends with an empty, closed mesh.
    vmesh_end(&v->fixture_mesh);
}

// The static copy is reused across calls to hold the bridge's preview between takes.
void take_preview(view3d *v)
{
    static preview_copy_t pc;
    if (!bridge_take_preview(&pc)) return;
    spath_t *p = &v->prog_path;
    // A negative count is treated as an empty path.
    int64_t n = pc.count > 0 ? pc.count : 0;
    // The three arrays grow in turn, and each realloc is tried only if the previous one succeeded.
    // If any fails, the count becomes 0 and cap stays unchanged.
    if (n > p->cap) {
        float *pts = (float *)realloc(p->pts, (size_t)n * 3 * sizeof(float));
        if (pts) p->pts = pts;
        uint8_t *k = pts ? (uint8_t *)realloc(p->kinds, (size_t)n) : nullptr;
        if (k) p->kinds = k;
        int32_t *l = k ? (int32_t *)realloc(p->lines, (size_t)n * sizeof(int32_t)) : nullptr;
        if (l) p->lines = l;
        if (!l) n = 0;
        else p->cap = n;
    }
    if (n) {
        memcpy(p->pts, pc.pts, (size_t)n * 3 * sizeof(float));
        memcpy(p->kinds, pc.kinds, (size_t)n);
        memcpy(p->lines, pc.lines, (size_t)n * sizeof(int32_t));
    }
    // The published preview carries path lengths, not times: the program path has no times.
    free(p->times);
    p->times = nullptr;
    p->count = (int32_t)n;
    p->version = (int32_t)pc.version;
    // At most 16 issue marks are kept.
    p->n_marks = (int32_t)(pc.n_issues > 16 ? 16 : pc.n_issues);
    memcpy(p->marks, pc.issues, (size_t)p->n_marks * sizeof p->marks[0]);
    // While a set is shown, the path lists are left as they are.
    if (!v->set_shown) path_rebuild(v);
}

// Work zero is machine position minus work position, with the tool offset also taken from z. A
// homed value other than 7 forgets it.
void work_zero(view3d *v, const bridge_state_t *s)
{
    if (s->homed != 7) {
        if (v->zero_known) v->zero_known = false, v->dirty = true;
        return;
    }
    double z[3];
    for (int a = 0; a < 3; a++) {
        double d = s->pos[a] - s->wpos[a] - (a == 2 ? s->tool_offset : 0);
        // Rounded to thousandths, so 80.0004 becomes 80.000 and noise below that step does not
        // mark the view dirty.
        z[a] = round(d * 1000) / 1000;
    }
    if (!v->zero_known || memcmp(z, v->zero, sizeof z)) {
        memcpy(v->zero, z, sizeof z);
        v->zero_known = true;
        v->dirty = true;
    }
}

// ---- the tick's helpers ----

bool differs(float a, float b, float tol)
{
    // Two NaNs count as equal. A single NaN always differs, because the comparison with it is
    // false.
    if (std::isnan(a) && std::isnan(b)) return false;
    return !(fabsf(a - b) <= tol);
}

// Equal geometry and the same set of optional layers let merge_cells compare cell by cell.
// Otherwise stock_apply replaces the whole copy.
bool same_grid(const stock_copy_t *a, const stock_copy_t *b)
{
    return a->nx == b->nx && a->ny == b->ny && a->u0 == b->u0 && a->v0 == b->v0 && a->cell == b->cell &&
           a->x0 == b->x0 && a->y0 == b->y0 && a->angle == b->angle && a->z0 == b->z0 && a->height == b->height &&
           a->lying == b->lying && a->part == b->part && !memcmp(a->color, b->color, sizeof a->color) &&
           !a->cover == !b->cover && !a->ptop == !b->ptop && !a->pfrac == !b->pfrac && a->top && b->top;
}

// Heights use a 0.002 tolerance and deviation bounds 0.003. Tags are compared only in stock mode 2
// and dlo/dhi only in mode 1.
bool cell_changed(const view3d *v, const stock_copy_t *c, const stock_copy_t *n, int64_t k)
{
    if (differs(c->top[k], n->top[k], 0.002f) || differs(c->bot[k], n->bot[k], 0.002f)) return true;
    // cover, pfrac and ptop are checked on the local copy only. same_grid has already required the
    // incoming copy to have the same layers.
    if ((c->cut && n->cut && c->cut[k] != n->cut[k]) || (c->cover && c->cover[k] != n->cover[k])) return true;
    if (c->pfrac && c->pfrac[k] != n->pfrac[k]) return true;
    if (c->ptop && differs(c->ptop[k], n->ptop[k], 0.002f)) return true;
    if (v->stock_mode == 2 && c->tags && n->tags && c->tags[k] != n->tags[k]) return true;
    if (v->stock_mode == 1 && c->dlo && n->dlo &&
        (differs(c->dlo[k], n->dlo[k], 0.003f) || differs(c->dhi[k], n->dhi[k], 0.003f)))
        return true;
    // glo and ghi hold two values per cell, at 2k and 2k+1.
    for (int g = 0; c->glo && n->glo && g < 2; g++)
        if (differs(c->glo[2 * k + g], n->glo[2 * k + g], 0.002f) ||
            differs(c->ghi[2 * k + g], n->ghi[2 * k + g], 0.002f))
            return true;
    return false;
}

void copy_cell(stock_copy_t *c, const stock_copy_t *n, int64_t k)
{
    c->top[k] = n->top[k], c->bot[k] = n->bot[k];
    if (c->cut && n->cut) c->cut[k] = n->cut[k];
    if (c->cover) c->cover[k] = n->cover[k];
    if (c->ptop) c->ptop[k] = n->ptop[k];
    if (c->pfrac) c->pfrac[k] = n->pfrac[k];
    if (c->tags && n->tags) c->tags[k] = n->tags[k];
    if (c->dlo && n->dlo) c->dlo[k] = n->dlo[k], c->dhi[k] = n->dhi[k];
    if (c->glo && n->glo)
        for (int g = 0; g < 2; g++) c->glo[2 * k + g] = n->glo[2 * k + g], c->ghi[2 * k + g] = n->ghi[2 * k + g];
}

// Copies changed cells into the local stock and marks their tiles for rebuilding, without undoing
// carving that is newer than the copy.
void merge_cells(view3d *v)
{
    stock_copy_t *c = &v->stock;
    const stock_copy_t *n = &v->incoming;
    c->t = n->t;
    c->base_cell = n->base_cell;
    if (n->has_dev) c->has_dev = 1;
    // Untimed copies (t < 0) never count as behind the local carver.
    bool ahead = n->t >= 0 && n->t < v->carver.time;
    stock_tiles_t *tl = &v->tiles;
    for (int j = 0; j < c->ny; j++)
        for (int i = 0; i < c->nx; i++) {
            int64_t k = (int64_t)j * c->nx + i;
            // Tiles are 32 cells square, so cell (70, 40) falls in tile row 1, column 2.
            bool carved = tl->across > 0 && tl->cut && tl->cut[(j / 32) * tl->across + i / 32];
            // A cell is kept only where the local surface is more than 1e-4 below the copy's,
            // which is where the copy would raise carved material.
            if (ahead && carved && c->top[k] < n->top[k] - 1e-4f) continue;   // the carving is newer
            if (!cell_changed(v, c, n, k)) continue;
            copy_cell(c, n, k);
            stock_tiles_mark(tl, i, j);
        }
    // Once the copy has caught up with the carver, the carved-tile marks are cleared, so later
    // merges overwrite freely.
    if (!ahead && tl->across > 0 && tl->cut) memset(tl->cut, 0, (size_t)(tl->across * tl->down));
}

void carve_sample(view3d *v, double t, const double pos[3], int32_t tag)
{
    const v3d_tool_entry *e = tool_at(v, t);
    carve_point(&v->carver, &v->stock, &v->tiles, &e->tool, e->serial, e->length, t, pos, tag);
}

// Handles the samples playback crossed since the last tick. A queued stock copy is applied before
// the first sample at or after its time, so carving lands on top of it.
void passed_samples(view3d *v, int *passed)
{
    const pb_sample_t *first = nullptr;
    int n = pb_passed(&v->pb, &first);
    *passed = n;
    for (int i = 0; i < n; i++) {
        pb_sample_t s = first[i];
        if (v->stock_pending && v->incoming.t <= s.t) stock_apply(v);
        if (v->n_tools) {
            double p[3] = {s.x, s.y, s.z};
            carve_sample(v, s.t, p, s.tag);
            // The carver gets the sample's own z, while the trail is drawn the tool length lower.
            // For z = 50 and length 30 the trail point is at 20.
            s.z -= tool_at(v, s.t)->length;
        }
        if (v->scene) trail_add(&v->trail, v->scene, &s);
    }
}

// The region of fine cells wanted around the camera target; all zero when none.
void detail_region(const view3d *v, v3d_detail_req *r)
{
    memset(r, 0, sizeof *r);
    const stock_copy_t *c = &v->stock;
    const stock_tiles_t *tl = &v->tiles;
    // Fine detail is skipped during a running job, when disabled, in stock modes other than 0,
    // when the camera is not closer than DETAIL_DIST, and when there is no grid or scene.
    if (v->snap.job.running || nodetail() || !g_detail_allowed || c->nx <= 0 || c->ny <= 0 || tl->across < 1 ||
        v->stock_mode != 0 || !(v->dist < DETAIL_DIST) || !(c->base_cell > 0) || !v->scene)
        return;
    // The small epsilon absorbs rounding: 0.3 / 0.1 evaluates just under 3 and still gives ratio
    // 3. A ratio below 2 would give no finer cells.
    int ratio = (int)floor(c->cell / c->base_cell + 1e-6);
    if (ratio > DETAIL_MAX_RATIO) ratio = DETAIL_MAX_RATIO;
    if (ratio < 2) return;
    int best_x = 0, best_y = 0;
    double best = INFINITY;
    // Picks the tile whose centre cell, clamped to the last cell, lies nearest the camera target
    // in scene space. An empty cell (bot not below top) uses the stock base z0.
    for (int ty = 0; ty < tl->down; ty++)
        for (int tx = 0; tx < tl->across; tx++) {
            int ci = 32 * tx + 16 < c->nx - 1 ? 32 * tx + 16 : c->nx - 1;
            int cj = 32 * ty + 16 < c->ny - 1 ? 32 * ty + 16 : c->ny - 1;
            double u = c->u0 + (ci + 0.5) * c->cell, w = c->v0 + (cj + 0.5) * c->cell;
            int64_t k = (int64_t)cj * c->nx + ci;
            double top = c->bot[k] < c->top[k] ? c->top[k] + c->z0 : c->z0;
            // Rotates grid coordinates (u, w) by the stock angle and then offsets them by the
            // stock origin.
            double mm[3] = {c->x0 + u * cos(c->angle) - w * sin(c->angle),
                            c->y0 + u * sin(c->angle) + w * cos(c->angle), top};
            float p[3];
            scene_tip_on_table(v->scene, mm, p);
            double d = 0;
            for (int a = 0; a < 3; a++) d += (p[a] - v->target[a]) * (p[a] - v->target[a]);
            if (d < best) best = d, best_x = tx, best_y = ty;
        }
    // The window starts three tiles before the nearest tile. Near the far edge it is pulled back
    // to end at the last tile: with 10 tiles and the best at 8, sx becomes 4 and covers tiles
    // 4..9. Small grids clamp to 0.
    int sx = best_x - DETAIL_TILES / 2, sy = best_y - DETAIL_TILES / 2;
    if (sx >= tl->across - 5) sx = tl->across - DETAIL_TILES;
    if (sy >= tl->down - 5) sy = tl->down - DETAIL_TILES;
    if (sx < 0) sx = 0;
    if (sy < 0) sy = 0;
    int c0 = 32 * sx, r0 = 32 * sy;
    // Width and height are clipped to the grid's end.
    int cw = c->nx - c0 < 32 * DETAIL_TILES ? c->nx - c0 : 32 * DETAIL_TILES;
    int ch = c->ny - r0 < 32 * DETAIL_TILES ? c->ny - r0 : 32 * DETAIL_TILES;
    // Coarse cell offsets become fine cell offsets: with c0 = 128 and ratio 3, x is 384.
    r->x = c0 * ratio, r->y = r0 * ratio, r->w = cw * ratio, r->h = ch * ratio;
    r->cell = c->cell / ratio;
}

// The hole is four ints. Clearing a non-empty hole marks every coarse tile for rebuild, so that
// area is drawn coarse again.
void clear_hole(view3d *v)
{
    int32_t *h = v->stock.hole;
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0) return;
    memset(h, 0, 4 * sizeof(int32_t));
    stock_tiles_all(&v->tiles);
}

// A changed region is sent as a new request with the next serial. The hole is cleared and detail
// hidden until a reply carrying that serial arrives.
void fine_detail(view3d *v)
{
    v3d_detail_req r;
    detail_region(v, &r);
    if (r.x != v->req.x || r.y != v->req.y || r.w != v->req.w || r.h != v->req.h ||
        fabs(r.cell - v->req.cell) > 1e-12) {
        r.serial = v->req.serial + 1;
        v->req = r;
        bridge_detail_t ask = {r.x, r.y, r.w, r.h, r.cell, r.serial};
        bridge_detail_ask(&ask);
        clear_hole(v);
        v->detail_shown = false;
        v->dirty = true;
    }
    // Replies for older requests, or for an empty window, are ignored.
    if (!bridge_take_stock_detail(&v->detail) || v->detail.version != v->req.serial || v->req.w <= 0) return;
    if (v->detail_shown && v->fine.nx == v->detail.nx && v->fine.ny == v->detail.ny) stock_tiles_all(&v->fine);
    else stock_tiles_reset(&v->fine, v->detail.nx, v->detail.ny);
    if (!v->detail_shown) {
        // Converts the request back to coarse cells for the hole: with x = 384 and rr = 3, the
        // hole starts at column 128.
        int rr = (int)floor(v->stock.cell / v->req.cell + 0.5);
        if (rr < 1) rr = 1;
        int32_t *h = v->stock.hole;
        h[0] = v->req.x / rr, h[1] = v->req.y / rr, h[2] = (v->req.x + v->req.w) / rr;
        h[3] = (v->req.y + v->req.h) / rr;
        stock_tiles_all(&v->tiles);
        v->detail_shown = true;
    }
    v->dirty = true;
}

// Speed comes from the spindle when one is present, otherwise from the controller while its
// spindle is on, negated for counter-clockwise.
void spin(view3d *v, bool allow, double now)
{
    const bridge_state_t *s = &v->snap;
    double speed = 0;
    if (s->spindle.present) speed = s->spindle.rpm;
    else if (s->mcu && s->ctl.sp) speed = s->ctl.ccw ? -s->ctl.s : s->ctl.s;
    // The first call advances nothing, and later steps are clamped to 0..0.1 s, so a 0.5 s stall
    // turns by only 0.1 s worth.
    double dt = v->spin_time > 0 ? fmin(fmax(now - v->spin_time, 0.0), 0.1) : 0;
    double rev = scene_spin_rev_s(speed);
    float blur = scene_spin_blur(speed);
    v->spin_time = now;
    if (rev > 0 && allow) {
        v->turning = true;
        // Positive speed decreases the angle. fmod keeps the sign, so the angle stays within (-2π,
        // 2π).
        v->spin_angle = fmod(v->spin_angle + rev * (speed < 0 ? 2 * M_PI : -2 * M_PI) * dt, 2 * M_PI);
        v->dirty = true;
    } else {
        v->turning = false;
    }
    // Blur changes under 0.004 do not trigger a redraw.
    if (fabsf(blur - v->spin_blur) > 0.004f) {
        v->spin_blur = blur;
        v->dirty = true;
    }
}

// Applies the 3x3 part with row c, column j taken from m[4*j + c]. Translation is ignored.
// v3d_motor_scene indexes the transpose, which is the reverse turn for a pure rotation.
void turn_to_model(const float *m, const double in[3], double out[3])
{
    for (int c = 0; c < 3; c++) out[c] = m[c] * in[0] + m[4 + c] * in[1] + m[8 + c] * in[2];
}

}  // namespace

// ---- intake ---------------------------------------------------------------------------------

void v3d_take(view3d *v, const bridge_state_t *snap)
{
    // A changed replay epoch rebuilds the trail, and the fixture is rebuilt on first use or when
    // the set-up version changes.
    if (snap) {
        v->snap = *snap;
        v->have_snap = true;
        if (snap->play.replay && snap->play.epoch != v->player_rev) player_trail(v, snap);
        tool_history(v, snap);
        if (!v->fixture_built || (uint32_t)snap->setup.version != v->fixture_rev) fixture(v, snap);
    }
    // Queued stock is applied later in v3d_tick, not here.
    if (bridge_take_stock(&v->incoming)) v->stock_pending = true;
    take_preview(v);
    // Drains the sample mailbox in batches until a batch comes back short.
    static path_sample_t buf[SAMPLE_BATCH];
    for (;;) {
        int n = bridge_take_samples(buf, SAMPLE_BATCH);
        for (int i = 0; i < n; i++) pb_push(&v->pb, &buf[i]);
        if (n < SAMPLE_BATCH) break;
    }
    // Before any snapshot, samples are buffered but the playback clock is not set.
    if (!v->have_snap) return;
    pb_clock(&v->pb, v->snap.pos, v->snap.t, v->snap.speed);
    work_zero(v, &v->snap);
}

bool v3d_tick(view3d *v, bool allow_spin, double now)
{
    v->moved = false;
    v->tick_time = now;
    if (v->gliding) {
        // A negative start means the glide began since the last tick, so it is timed from now.
        if (v->glide_t0 < 0) v->glide_t0 = now;
        if (now - v->glide_t0 >= v->glide_len) v->gliding = false;
        v->dirty = true;
    }
    if (!v->have_snap) return v->dirty;
    double pose[3];
    bool has_pose = pb_pose(&v->pb, pose, now);
    // Only an actual change of pose counts as movement.
    if (has_pose && memcmp(pose, v->pos, sizeof pose)) {
        memcpy(v->pos, pose, sizeof pose);
        v->dirty = v->moved = true;
    }
    int passed = 0;
    passed_samples(v, &passed);
    double shown = v->pb.display_time;
    // Queued stock is applied when there is no pose, when the display has reached its time, or
    // when it lies too far ahead. At speed 1 that last limit is 4 time units.
    if (v->stock_pending &&
        (!has_pose || v->incoming.t <= shown || v->incoming.t - shown >= 2 + 2 * v->snap.speed))
        stock_apply(v);
    // Also carves at the current interpolated pose, tagged by the playback segment in progress.
    if (has_pose && v->n_tools) {
        int32_t tag = v->pb.count > 0 && v->pb.segment >= 0 && v->pb.segment < v->pb.count
                          ? v->pb.samples[v->pb.segment].tag
                          : 0;
        carve_sample(v, shown, v->pos, tag);
    }
    // Pending carving is flushed before any tiles are built from the stock.
    carve_flush(&v->carver, &v->stock, &v->tiles);
    fine_detail(v);
    if (v->detail_shown &&
        stock_tiles_build(&v->fine, v->scene, &v->detail, v->stock_mode, v->trail.prog_tag) > 0)
        v->dirty = true;
    if (stock_tiles_build(&v->tiles, v->scene, &v->stock, v->stock_mode, v->trail.prog_tag) > 0) v->dirty = true;
    // Drops tool entries that ended more than half a second before both the carver and the
    // display. With starts {-inf, 3, 8} and passed_t = 4, the first is dropped.
    double passed_t = fmin(v->carver.time, shown) - 0.5;
    while (v->n_tools > 1 && v->tools[1].from <= passed_t) {
        memmove(v->tools, v->tools + 1, (size_t)(v->n_tools - 1) * sizeof v->tools[0]);
        v->n_tools--;
    }
    // The tool mesh is rebuilt only when the tool at the displayed time differs from the one
    // drawn.
    if (has_pose && v->n_tools && v->scene) {
        const v3d_tool_entry *e = tool_at(v, shown);
        if (e->serial != v->drawn_serial) {
            scene_tool_mesh(&v->tool_mesh, &v->blur_mesh, v->scene, &e->tool, e->length);
            v->drawn_serial = e->serial;
            snprintf(v->drawn_name, sizeof v->drawn_name, "%s", e->spec);
            v->dirty = true;
        }
    }
    spin(v, allow_spin, now);
    if (passed > 0) v->dirty = true;
    return v->dirty;
}

// Flushes carving first, so it lands on the old grid before a merge or replacement.
void stock_apply(view3d *v)
{
    v->stock_pending = false;
    carve_flush(&v->carver, &v->stock, &v->tiles);
    if (same_grid(&v->stock, &v->incoming)) {
        merge_cells(v);
        return;
    }
    // Tiles are reset only if the copy succeeded.
    if (bridge_stock_copy(&v->stock, &v->incoming)) stock_tiles_reset(&v->tiles, v->stock.nx, v->stock.ny);
    // A new grid has no hole: the detail window is asked again for it.
    memset(v->stock.hole, 0, sizeof v->stock.hole);
    v->detail_shown = false;
    // A zero request makes the next fine_detail see a different region and ask again.
    v->req.x = v->req.y = v->req.w = v->req.h = 0;
    v->req.cell = 0;
    v->dirty = true;
}

// ---- the frame -------------------------------------------------------------------------------

void v3d_frame(view3d *v, srnd_frame_t *out, bool read_back)
{
    memset(out, 0, sizeof *out);
    memcpy(out->pos, v->pos, sizeof out->pos);
    out->trail = &v->trail;
    out->show_trail = v->show_trail;
    int32_t nc = v->tiles.across > 0 ? v->tiles.across * v->tiles.down : 0;
    out->tiles = v->tiles.mesh;
    out->n_tiles = nc;
    // Fine tiles are appended after the coarse ones in one array. If growing the array fails, only
    // the coarse tiles are sent.
    int32_t nf = v->detail_shown && v->fine.across > 0 ? v->fine.across * v->fine.down : 0;
    if (nf > 0) {
        if (nc + nf > v->merged_cap) {
            vmesh_t *m = (vmesh_t *)realloc(v->merged, (size_t)(nc + nf) * sizeof(vmesh_t));
            if (m) v->merged = m, v->merged_cap = nc + nf;
        }
        if (nc + nf <= v->merged_cap) {
            if (nc) memcpy(v->merged, v->tiles.mesh, (size_t)nc * sizeof(vmesh_t));
            // XOR-ing the request serial into bits 20 and up (serial 3 flips bits 20 and 21) makes
            // the same fine tile index carry different numbers for each request.
            uint32_t mark = (uint32_t)v->req.serial << 20;
            for (int32_t i = 0; i < nf; i++) {
                v->merged[nc + i] = v->fine.mesh[i];
                v->merged[nc + i].version ^= mark;
                v->merged[nc + i].generation ^= mark;
            }
            out->tiles = v->merged;
            out->n_tiles = nc + nf;
        }
    }
    // The tool and its blur ghost are drawn only once a tool mesh has been built.
    bool tool = v->n_tools > 0 && v->drawn_serial != 0;
    out->tool = tool ? &v->tool_mesh : nullptr;
    out->spin = (float)v->spin_angle;
    out->ghost = tool ? &v->blur_mesh : nullptr;
    out->ghost_alpha = v->spin_blur;
    const spath_t *p = v3d_path(v);
    // Only overlay slots 0, 3 and 4 are filled here. The memset leaves the others empty.
    if (v->fixture_mesh.n_indices > 0) out->overlay[0] = {&v->fixture_mesh, 1.0f, false};
    if (v->show_path && p->count >= 2 && v->marks_mesh.n_indices > 0) out->overlay[3] = {&v->marks_mesh, 1.0f, true};
    if (v->flip_mesh.n_indices > 0) out->overlay[4] = {&v->flip_mesh, 0.45f, false};
    for (int i = 0; i < V3D_LISTS; i++) out->paths[i] = &v->lists[i];
    out->show_paths = v->show_path && p->count >= 2;
    out->show_tip_axes = v->zero_known;
    memcpy(out->tip, v->zero, sizeof out->tip);
    out->show_gizmo = false;
    // While following, the camera target is moved to the tool tip before the camera is read.
    if (v->following) tip_scene(v, v->target);
    double yaw, pitch, dist;
    camera_shown(v, &yaw, &pitch, &dist, out->target);
    camera_eye(yaw, pitch, dist, out->target, out->eye);
    out->fov = 30;
    out->read_back = read_back;
    // The sound listener follows the camera on every frame.
    v3d_listener(v, 0);
}

// Clears the flag that every change above sets, once the renderer has drawn the frame.
void v3d_drawn(view3d *v, double now)
{
    v->dirty = false;
    v->frame_time = now;
}

// Always returns true.
bool v3d_dirty(view3d *v)
{
    v->dirty = true;
    return true;
}

bool v3d_is_dirty(const view3d *v)
{
    return v->dirty;
}

bool v3d_moving(const view3d *v)
{
    return v->moved || v->turning || v->gliding;
}

// ---- display switches ------------------------------------------------------------------------

void v3d_show(view3d *v, bool trail, bool path)
{
    if (v->show_trail == trail && v->show_path == path) return;
    v->show_trail = trail, v->show_path = path;
    v->dirty = true;
}

void v3d_trail_mode(view3d *v, uint32_t mode)
{
    // Modes above 5, or a repeat of the current mode, are ignored.
    if (mode > 5 || (int32_t)mode == v->trail.mode) return;
    v->trail.mode = (int32_t)mode;
    trail_recolor(&v->trail);
    v->dirty = true;
}

uint32_t v3d_trail_mode_of(const view3d *v)
{
    return (uint32_t)v->trail.mode;
}

void v3d_stock_mode(view3d *v, uint32_t mode)
{
    // Modes above 2, or a repeat of the current mode, are ignored. A change rebuilds every tile.
    if (mode > 2 || (int32_t)mode == v->stock_mode) return;
    v->stock_mode = (int32_t)mode;
    stock_tiles_all(&v->tiles);
    v->dirty = true;
}

uint32_t v3d_stock_mode_of(const view3d *v)
{
    return (uint32_t)v->stock_mode;
}

void v3d_program(view3d *v, uint32_t version)
{
    // Tags carry (version mod 2047) + 1 above the line: compare with that, not the version.
    v->trail.prog_tag = version % 2047 + 1;
    // Only line mode colours by program tag, and only stock mode 2 draws tags, so only those are
    // refreshed.
    if (v->trail.mode == TRAIL_LINE) trail_recolor(&v->trail);
    if (v->stock_mode == 2) stock_tiles_all(&v->tiles);
    v->dirty = true;
}

void v3d_clear_trail(view3d *v)
{
    trail_clear(&v->trail);
    v->dirty = true;
}

// ---- fine detail and checks ------------------------------------------------------------------

void v3d_r5_detail_allow(bool on)
{
    g_detail_allowed = on;
}

void v3d_r5_detail(const view3d *v, uint64_t *cells, int32_t *triangles)
{
    bool on = v->detail_shown && v->detail.nx > 0 && v->detail.ny > 0;
    *cells = on ? (uint64_t)v->detail.nx * (uint64_t)v->detail.ny : 0;
    *triangles = on ? (int32_t)stock_tiles_triangles(&v->fine) : 0;
}

// Forces a full coarse rebuild and returns its duration in milliseconds.
double v3d_r5_rebuild(view3d *v, int32_t *triangles)
{
    stock_tiles_all(&v->tiles);
    double t0 = plat_now();
    stock_tiles_build(&v->tiles, v->scene, &v->stock, v->stock_mode, v->trail.prog_tag);
    double ms = (plat_now() - t0) * 1000;
    if (triangles) *triangles = (int32_t)stock_tiles_triangles(&v->tiles);
    return ms;
}

// Writes nx and ny as 4-byte ints, cell as 8 bytes, then top, bot and ptop floats and cover, pfrac
// and cut bytes, in native byte order. The layers are written only when all six are present.
void v3d_r5_dump(const view3d *v, const char *path)
{
    if (!path) return;
    plat_out o;
    FILE *f = plat_out_open(&o, path, nullptr);
    if (!f) return;
    const stock_copy_t *c = &v->stock;
    int32_t nx = c->nx, ny = c->ny;
    double cell = c->cell;
    bool ok = fwrite(&nx, 4, 1, f) == 1 && fwrite(&ny, 4, 1, f) == 1 && fwrite(&cell, 8, 1, f) == 1;
    size_t n = nx > 0 && ny > 0 ? (size_t)nx * (size_t)ny : 0;
    if (ok && n && c->ptop && c->cover && c->pfrac && c->top && c->bot && c->cut)
        ok = fwrite(c->top, 4, n, f) == n && fwrite(c->bot, 4, n, f) == n && fwrite(c->ptop, 4, n, f) == n &&
             fwrite(c->cover, 1, n, f) == n && fwrite(c->pfrac, 1, n, f) == n && fwrite(c->cut, 1, n, f) == n;
    plat_out_close(&o, ok);
}

// ---- meshes from the set-up ------------------------------------------------------------------

void v3d_flip_block(view3d *v, const double box[6])
{
    vmesh_begin(&v->flip_mesh);
    // The box is given as min x, y, z then max x, y, z. A missing or empty box leaves the mesh
    // empty.
    if (box && v->scene && box[3] > box[0] && box[4] > box[1] && box[5] > box[2]) {
        const float grey[3] = {0.6f, 0.6f, 0.6f};
        vmesh_box(&v->flip_mesh, v->scene, grey, (box[0] + box[3]) / 2, (box[1] + box[4]) / 2, (box[3] - box[0]) / 2,
                  (box[4] - box[1]) / 2, 0, box[2], box[5]);
    }
    vmesh_end(&v->flip_mesh);
    v->dirty = true;
}

// ---- motors and sound ------------------------------------------------------------------------

void v3d_motors(view3d *v, const char *machine_json)
{
    char err[80];
    json_node *root = machine_json ? json_parse(machine_json, err, sizeof err) : nullptr;
    json_node *routes = json_path(root, "viewer.routes"), *groups = json_path(root, "viewer.route_groups");
    // Each route is first marked absent. It counts as present only when its first element is an
    // array of at least three numbers.
    for (int r = 0; r < 3; r++) {
        v->route_present[r] = false;
        json_node *p = json_at(json_get(routes, ROUTES[r]), 0);
        if (p && p->kind == JSON_ARRAY && p->count >= 3) {
            bool ok = true;
            for (int a = 0; a < 3; a++) {
                json_node *n = json_at(p, a);
                ok = ok && n && n->kind == JSON_NUMBER;
                // Values from the JSON are divided by 1000.
                v->route_pos[r][a] = (float)(json_num(n, 0) / 1000);
            }
            v->route_present[r] = ok;
        }
        const char *g = json_str(json_get(groups, ROUTES[r]), "");
        // Group "x" rides the X carriage and "y" the Y table. Any other or missing group stays
        // fixed.
        v->route_group[r] = !strcmp(g, "x") ? SCENE_X_CARRIAGE : !strcmp(g, "y") ? SCENE_Y_TABLE : SCENE_FIXED;
    }
    json_free(root);
}

bool v3d_motor_scene(const view3d *v, int route, float out[3])
{
    if (route < 0 || route > 2 || !v->route_present[route] || !v->scene) return false;
    float off[SCENE_GROUPS * 3];
    // Adds the current offset of the route's moving group to the route position, then turns the
    // result by the scene's root matrix.
    scene_offsets(v->scene, v->pos, off);
    float p[3];
    for (int a = 0; a < 3; a++) p[a] = v->route_pos[route][a] + off[3 * v->route_group[route] + a];
    const float *m = v->scene->root;
    for (int r = 0; r < 3; r++) out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2];
    return true;
}

// Places the eye on a sphere of radius dist around the target, with a horizontal right vector.
// Eye, forward and right are turned into model space before being handed to the sound system.
void v3d_listener(const view3d *v, double extra_yaw)
{
    double y = v->yaw + extra_yaw;
    double eye[3] = {v->target[0] + v->dist * cos(v->pitch) * sin(y), v->target[1] + v->dist * sin(v->pitch),
                     v->target[2] + v->dist * cos(v->pitch) * cos(y)};
    double right[3] = {cos(y), 0, -sin(y)};
    double fwd[3] = {v->target[0] - eye[0], v->target[1] - eye[1], v->target[2] - eye[2]};
    static const float IDENTITY[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float *m = v->scene ? v->scene->root : IDENTITY;
    double pe[3], pf[3], pr[3];
    turn_to_model(m, eye, pe);
    turn_to_model(m, fwd, pf);
    turn_to_model(m, right, pr);
    double l = sqrt(pf[0] * pf[0] + pf[1] * pf[1] + pf[2] * pf[2]);
    // A zero-length forward vector is passed on as zero instead of being divided.
    for (int a = 0; a < 3; a++) pf[a] = l > 0 ? pf[a] / l : 0;
    sound_listener_view(pe, pf, pr);
}

bool v3d_listener_test(view3d *v, double *pan_front, double *pan_back)
{
    // Measures the pan from a fixed front view and from directly behind (extra yaw π), then
    // restores the camera angles and re-announces the listener.
    double yaw = v->yaw, pitch = v->pitch;
    v->yaw = 0, v->pitch = FRONT_PITCH;
    v3d_listener(v, 0);
    bool front = sound_source_pan("x_motor", pan_front);
    v3d_listener(v, M_PI);
    bool back = sound_source_pan("x_motor", pan_back);
    v->yaw = yaw, v->pitch = pitch;
    v3d_listener(v, 0);
    return front && back;
}

// ---- accessors -------------------------------------------------------------------------------

const stock_copy_t *v3d_stock(const view3d *v)
{
    return &v->stock;
}

const trail_t *v3d_trail(const view3d *v)
{
    return &v->trail;
}

int32_t v3d_stock_tiles(const view3d *v)
{
    return v->tiles.across > 0 ? v->tiles.across * v->tiles.down : 0;
}

int64_t v3d_carve_cells(const view3d *v)
{
    return v->carver.changed;
}

int v3d_stock_colours(const view3d *v, int n)
{
    // Counts distinct vertex colours, read at float offset 6 of each vertex, up to min(n, 32).
    // Colours whose channels differ by under 0.001 in total count as the same.
    int limit = n < 32 ? n : 32, found = 0;
    float seen[32][3];
    for (int t = 0; t < v3d_stock_tiles(v) && found < limit; t++) {
        const vmesh_t *m = &v->tiles.mesh[t];
        for (int32_t i = 0; i < m->n_vertices && found < limit; i++) {
            const float *c = m->vertices + (size_t)i * VMESH_FLOATS + 6;
            bool same = false;
            for (int k = 0; k < found && !same; k++)
                same = fabsf(c[0] - seen[k][0]) + fabsf(c[1] - seen[k][1]) + fabsf(c[2] - seen[k][2]) < 0.001f;
            if (!same) memcpy(seen[found++], c, sizeof seen[0]);
        }
    }
    return found;
}

bool v3d_tool_spin(const view3d *v, int32_t *vertices, int32_t *blur_indices, uint32_t *blur, uint8_t *turning)
{
    if (vertices) *vertices = v->tool_mesh.n_vertices;
    if (blur_indices) *blur_indices = v->blur_mesh.n_indices;
    // The blur value is copied as its raw bits.
    if (blur) memcpy(blur, &v->spin_blur, sizeof *blur);
    if (turning) *turning = v->turning;
    return v->turning;
}

const char *v3d_tool_drawn(const view3d *v)
{
    return v->drawn_serial ? v->drawn_name : "";
}

void v3d_intake_free(view3d *v)
{
    pb_free(&v->pb);
    trail_free(&v->trail);
    bridge_stock_free(&v->stock);
    bridge_stock_free(&v->incoming);
    bridge_stock_free(&v->detail);
    stock_tiles_free(&v->tiles);
    stock_tiles_free(&v->fine);
    free(v->merged);
    v->merged = nullptr;
    vmesh_free(&v->tool_mesh), vmesh_free(&v->blur_mesh);
    vmesh_free(&v->fixture_mesh), vmesh_free(&v->flip_mesh);
}
