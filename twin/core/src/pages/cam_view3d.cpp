// The CAM page's two scenes in the 3D view: the selected set-up's program with the earlier
// set-ups' deepest cuts as ghosts (and the turned stock beside it on a turn row), and the nest's
// plate with its legend. The model makes the records; this puts them on the view.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/loc.h"
#include "pages/cam_page.h"
#include "studio/studio.h"
#include "view/overlay.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"

// What a set-up scene was built from; programs by a hash of their text, since a regenerated
// program may land in the very buffer of the one before.
struct v3_key {
    // Two keys are compared with memcmp. view3d_setups zeroes a key before filling it, so padding
    // and unused ghost slots never make equal inputs look different.
    int32_t setup, turn, ghost_count, step;
    uint64_t program, ghosts[8];
    double blank[4], before[4];
    double zero[3];
};

// These are the revisions last handled by each scene, the last key built, and the revision already
// reported for bad ghost points. n3_was_on says whether the nest was selected on the previous
// pass.
static int v3_seen = -1;
static bool v3_made = false;
static v3_key v3_last;
static int told = -1;
static int n3_seen = -1;
static bool n3_was_on = false;

void cam_cut(char *out, size_t size, const char *text)
{
    // A size of 0 leaves out untouched. A null text yields an empty string.
    if (!size) return;
    size_t n = text ? strlen(text) : 0;
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    }
    if (n) memcpy(out, text, n);
    out[n] = 0;
}

static void c3d_cut(char *out, size_t size, const wxString &text) { cam_cut(out, size, text.utf8_str()); }

static uint64_t c3d_hash(const char *t)
{
    if (!t) return 0;
    uint64_t h = 1469598103934665603ull;
    for (; *t; t++) h = (h ^ static_cast<unsigned char>(*t)) * 1099511628211ull;
    // Each byte is xored in and the value multiplied. The final | 1 keeps a hash from ever being
    // 0, so a null program, which hashes to 0, differs from any text.
    return h | 1;
}

static view3d *c3d_model(StudioFrame *frame)
{
    View3D *v = studio_view3d(frame);
    return v && view3d_ok(v) ? view3d_model(v) : nullptr;
}

static void c3d_point(const scm_view3d_t *r, int g, int range, const spath_t &p, int i, const double zero[3], double s,
                        std::vector<float> *points)
{
    const double *m = r->steps[g].matrix;
    double x = p.pts[3 * i], y = p.pts[3 * i + 1], z = p.pts[3 * i + 2], out[3];
    bool bad = false;
    for (int k = 0; k < 3; k++) {
        // Each point goes through step g's 3×4 row-major matrix. Then the zero offset is added,
        // and the shift s on x only.
        out[k] = m[4 * k] * x + m[4 * k + 1] * y + m[4 * k + 2] * z + m[4 * k + 3] + zero[k] + (k == 0 ? s : 0);
        points->push_back(static_cast<float>(out[k]));
        if (!std::isfinite(out[k]) || std::fabs(out[k]) > 100000) bad = true;
    }
    // A non-finite or very far point is reported to stderr once per view revision, not once per
    // point.
    if (bad && r->rev != told) {
        told = r->rev;
        fprintf(stderr,
                "kr5sim: setup %d's ghost from setup %d, op %d: (%g %g %g) from (%g %g %g), z0 (%g %g %g), "
                "m [%g %g %g %g | %g %g %g %g | %g %g %g %g]\n",
                r->setup + 1, g + 1, range + 1, out[0], out[1], out[2], x, y, z, zero[0], zero[1], zero[2], m[0], m[1],
                m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11]);
    }
}

void cam_ghosts(const scm_view3d_t *r, const double zero[3], double s, std::vector<float> *points,
                std::vector<uint8_t> *kinds)
{
    points->clear(), kinds->clear();
    // At most 8 steps are read, which matches the size of the steps array that the key hashes. A
    // negative count is treated as 0.
    int n = r->n_steps < 0 ? 0 : r->n_steps > 8 ? 8 : r->n_steps;
    for (int g = 0; g < n; g++) {
        const scm_step3d_t &st = r->steps[g];
        spath_t p{};
        // A step whose program fails to build is skipped. Its path is still freed.
        if (!st.program || !spath_build(st.program, sm_state(), 1, &p)) {
            spath_free(&p);
            continue;
        }
        int ranges = st.n_ranges < 0 ? 0 : st.n_ranges > 64 ? 64 : st.n_ranges;
        for (int q = 0; q < ranges && p.count >= 2; q++) {
            int first = st.ranges[q][0], last = st.ranges[q][1];
            auto in = [&](int i) {
                // A path without line numbers gives -1 for each point, which falls inside a range
                // only if the range starts at or below -1.
                int line = p.lines ? p.lines[i] : -1;
                return (p.kinds[i] == 2 || p.kinds[i] == 3) && line >= first && line <= last;
            };
            // A first pass finds the lowest z among the range's moves of kind 2 or 3. The second
            // pass keeps only moves within 0.05 of that z.
            float zmin = 1e30f;
            for (int i = 1; i < p.count; i++)
                if (in(i)) zmin = std::fmin(zmin, p.pts[3 * i + 2]);
            bool joined = false;
            for (int i = 1; i < p.count; i++) {
                if (!in(i) || !(p.pts[3 * i + 2] <= zmin + 0.05f)) {
                    joined = false;
                    continue;
                }
                // Each run of kept moves starts from the point before it, with kind 0. Every kept
                // point follows with kind 2. If points 3 to 5 qualify, the output is point 2 (0)
                // and points 3, 4, 5 (2). Point 6 then ends the run.
                if (!joined) {
                    c3d_point(r, g, q, p, i - 1, zero, s, points);
                    kinds->push_back(0);
                }
                c3d_point(r, g, q, p, i, zero, s, points);
                kinds->push_back(2);
                joined = true;
            }
        }
        spath_free(&p);
    }
}

static wxString c3d_side(bool back) { return back ? T("cam-side", "back") : T("cam-side", "front"); }

void cam_turn_fill(const scm_view3d_t *r, const double zero[3], double s, double box[6])
{
    const scm_blank3_t &p = r->blank_before, &b = r->blank;
    double zx = zero[0], zy = zero[1], zz = zero[2];
    // The box is the new blank, moved by s on x and by the zero offset.
    double bx[6] = {b.x0 + s + zx, b.y0 + zy, b.bottom + zz, b.x1 + s + zx, b.y1 + zy, b.top + zz};
    memcpy(box, bx, sizeof bx);
    ov_turn_t &o = overlay_turn;
    o = ov_turn_t{};
    o.shown = r->turn != 2;
    double zc = (p.top + p.bottom) / 2;
    double from[3], to[3];
    // For turn 0 the axis runs along x, from 15 before to 20 past the previous blank. Otherwise it
    // runs along y with the same margins. Either way it sits at the blank's centre and mid-height.
    if (r->turn == 0) {
        from[0] = p.x0 - 15, from[1] = (p.y0 + p.y1) / 2, from[2] = zc;
        to[0] = p.x1 + 20, to[1] = (p.y0 + p.y1) / 2, to[2] = zc;
    } else {
        from[0] = (p.x0 + p.x1) / 2, from[1] = p.y0 - 15, from[2] = zc;
        to[0] = (p.x0 + p.x1) / 2, to[1] = p.y1 + 20, to[2] = zc;
    }
    for (int k = 0; k < 3; k++) o.axis_from[k] = from[k] + zero[k], o.axis_to[k] = to[k] + zero[k];
    cam_cut(o.letter, sizeof o.letter, r->turn == 1 ? "V" : "U");
    c3d_cut(o.texts[0], sizeof o.texts[0],
           wxString::Format(T("cam", "Setup %d done: %s up"), r->setup, c3d_side(r->flipped_before)));
    if (r->turn == 2) {
        c3d_cut(o.texts[1], sizeof o.texts[1], wxString::Format(T("cam", "Setup %d's stock: held another way"), r->setup + 1));
    } else {
        c3d_cut(o.texts[1], sizeof o.texts[1],
               wxString::Format(T("cam", "Setup %d's stock: turned over about %s, %s up"), r->setup + 1, U(o.letter),
                                c3d_side(r->flipped)));
        c3d_cut(o.texts[2], sizeof o.texts[2],
               r->turn == 0 ? T("cam", "About U, 180°: the left and right ends stay, front and back, top and bottom change places")
                            : T("cam", "About V, 180°: the front and back stay, left and right, top and bottom change places"));
    }
    // The labels are anchored under the previous blank, under the shifted new blank, and above the
    // gap between the two blanks.
    double at[3][3] = {{(p.x0 + p.x1) / 2, p.y0 - 10, p.bottom},
                       {(b.x0 + b.x1) / 2 + s, b.y0 - 10, b.bottom},
                       {(b.x0 + s + p.x1) / 2, p.y1 + 10, p.top + 30}};
    for (int t = 0; t < 3; t++)
        for (int k = 0; k < 3; k++) o.text_at[t][k] = at[t][k] + zero[k];
}

static void c3d_clear(view3d *m)
{
    v3d_path_show(m, nullptr);
    v3d_path_ghost(m, nullptr, nullptr, 0);
    v3d_flip_block(m, nullptr);
    overlay_turn.shown = 0;
}

void view3d_setups(StudioFrame *frame)
{
    view3d *m = c3d_model(frame);
    const scm_view3d_t *r = cam_scm.view3d();
    // The scene is rebuilt only when there is a model, a record and a new revision.
    if (!m || !r || r->rev == v3_seen) return;
    v3_seen = r->rev;
    const bridge_state_t *state = sm_state();
    double zero[3] = {0, 0, 0};
    spath_zero(state, zero);
    v3_key key;
    memset(&key, 0, sizeof key);
    key.setup = r->setup, key.turn = r->turn, key.ghost_count = r->n_steps, key.step = r->turning;
    key.program = c3d_hash(r->program);
    for (int g = 0; g < 8 && g < r->n_steps; g++) key.ghosts[g] = c3d_hash(r->steps[g].program);
    double bl[4] = {r->blank.x0, r->blank.y0, r->blank.x1, r->blank.y1};
    double be[4] = {r->blank_before.x0, r->blank_before.y0, r->blank_before.x1, r->blank_before.y1};
    memcpy(key.blank, bl, sizeof bl), memcpy(key.before, be, sizeof be), memcpy(key.zero, zero, sizeof zero);
    // A new revision built from the same inputs leaves the scene as it is.
    if (v3_made && !memcmp(&key, &v3_last, sizeof key)) return;
    v3_last = key, v3_made = true;
    spath_t path{};
    // When there is no set-up, no program, or the program fails to build, the path, ghosts, block
    // and turn overlay are all cleared.
    if (r->setup < 0 || !r->program || !spath_build(r->program, state, 0, &path)) {
        spath_free(&path);
        c3d_clear(m);
        return;
    }
    v3d_path_show(m, &path);
    spath_free(&path);
    // On a turn row, the new stock sits beside the program, shifted by the blank's width plus 25.
    // A blank from 0 to 100 gives s = 125, and the ghosts use the same shift.
    double s = r->turning ? r->blank.x1 - r->blank.x0 + 25 : 0;
    std::vector<float> points;
    std::vector<uint8_t> kinds;
    cam_ghosts(r, zero, s, &points, &kinds);
    if (kinds.empty()) v3d_path_ghost(m, nullptr, nullptr, 0);
    else v3d_path_ghost(m, points.data(), kinds.data(), static_cast<int>(kinds.size()));
    // Off a turn row, the block and the turn overlay are hidden.
    if (!r->turning) {
        v3d_flip_block(m, nullptr);
        overlay_turn.shown = 0;
        return;
    }
    double box[6];
    cam_turn_fill(r, zero, s, box);
    v3d_flip_block(m, box);
}

static void c3d_line(ov_nest_t &o, const wxString &text, int kind, const char *right)
{
    // Only 10 legend lines are kept. Any further line is dropped.
    if (o.line_count >= 10) return;
    int i = o.line_count++;
    c3d_cut(o.lines[i], sizeof o.lines[i], text);
    o.line_kinds[i] = kind;
    cam_cut(o.line_right[i], sizeof o.line_right[i], right);
}

void cam_nest_fill(const scm_nest3d_t *n)
{
    ov_nest_t &o = overlay_nest;
    o.nest = n;
    o.z = 0;
    // Copies are tallied per part for parts 0 to 15. Others are ignored.
    int placed[16] = {}, missing[16] = {}, n_placed = 0, kinds = 0;
    for (int c = 0; c < n->n_copies && n->copies; c++) {
        int p = n->copies[c].part;
        if (p < 0 || p > 15) continue;
        placed[p]++, n_placed++;
        kinds = std::max(kinds, p + 1);
    }
    int nm = n->n_missing < 0 ? 0 : n->n_missing > 16 ? 16 : n->n_missing, missing_sum = 0;
    for (int k = 0; k < nm; k++) {
        int p = n->missing[k].part;
        if (p < 0 || p > 15) continue;
        missing[p] += n->missing[k].missing, missing_sum += n->missing[k].missing;
        kinds = std::max(kinds, p + 1);
    }
    // Every part in the model gets a legend line, even one with nothing placed or missing, up to
    // 16 in all.
    kinds = std::min(16, std::max(kinds, cam_scm.parts()));
    memset(o.names, 0, sizeof o.names);
    for (int j = 0; j < kinds; j++) cam_cut(o.names[j], sizeof o.names[j], cam_scm.part_name(j));
    o.line_count = 0;
    memset(o.lines, 0, sizeof o.lines), memset(o.line_right, 0, sizeof o.line_right);
    c3d_line(o, wxString::Format(T("cam", "Nest · %d placed · %.0f %% used"), n_placed, n->used_pct), -1, "");
    for (int j = 0; j < kinds; j++) {
        char line[200], right[16];
        // The line counts every copy asked for: 3 placed and 2 missing give "× 5" with a right
        // column of "3".
        snprintf(line, sizeof line, "%s × %d", o.names[j], placed[j] + missing[j]);
        snprintf(right, sizeof right, "%d", placed[j]);
        c3d_line(o, U(line), j, right);
    }
    c3d_line(o, wxString::Format(T("cam", "Tabs (%d a part)"), n->tabs), -2, "");
    c3d_line(o, wxString::Format(T("cam", "Margin %s %s"), U(Qgn(Q_LEN, n->margin)), U(q_sym(Q_LEN))), -3, "");
    if (missing_sum > 0) c3d_line(o, wxString::Format(T("cam", "%d do not fit"), missing_sum), -4, "");
    wxString gap;
    if (n->gap_auto && n->tool_d > 0) {
        wxString g = U(Qgn(Q_LEN, n->gap)), d = U(Qdia(Q_LEN, n->tool_d)), one = U(Qdia(Q_LEN, 1));
        gap = wxString::Format(T("cam", "Gap %s %s (the tool's %s plus %s)"), g, U(q_sym(Q_LEN)), d, one);
    } else {
        gap = wxString::Format(T("cam", "Gap %s %s"), U(Qgn(Q_LEN, n->gap)), U(q_sym(Q_LEN)));
    }
    c3d_cut(o.gap_text, sizeof o.gap_text, gap);
    o.misfit[0] = 0;
    // The misfit text comes from the first missing entry with a count above 0. With 3 placed and 2
    // missing, it reads "copies 4 to 5".
    for (int k = 0; k < nm && !o.misfit[0]; k++) {
        int p = n->missing[k].part, count = n->missing[k].missing;
        int first = p >= 0 && p <= 15 ? placed[p] + 1 : 1;
        wxString name = p >= 0 && p <= 15 ? U(o.names[p]) : wxString();
        if (count == 1)
            c3d_cut(o.misfit, sizeof o.misfit, wxString::Format(T("cam", "%s: copy %d does not fit"), name, first));
        else if (count > 1)
            c3d_cut(o.misfit, sizeof o.misfit,
                   wxString::Format(T("cam", "%s: copies %d to %d do not fit"), name, first, first + count - 1));
    }
    // The corner text is used only when the plate's first two coordinates are both 0.
    bool corner = n->plate[0] == 0 && n->plate[1] == 0;
    c3d_cut(o.zero_text, sizeof o.zero_text, corner ? T("cam", "Zero: the front left top corner") : T("cam", "Zero"));
}

void view3d_nest(StudioFrame *frame)
{
    view3d *m = c3d_model(frame);
    const scm_nest3d_t *n = cam_scm.nest3d();
    // The nest is handled only when there is a model, a record and a new revision.
    if (!m || !n || n->rev == n3_seen) return;
    n3_seen = n->rev;
    overlay_nest.shown = n->shown;
    if (!n->selected) {
        n3_was_on = false;
        return;
    }
    // The view switches to preset 3 only on the pass where the nest becomes selected, and only if
    // the frame's stock top is not set and preset 3 is not already active. It is not forced again
    // on later passes.
    if (!n3_was_on && !v3d_frame_stock_top(m) && v3d_preset_of(m) != 3) v3d_preset(m, 3);
    n3_was_on = true;
    if (!n->shown) return;
    spath_zero(sm_state(), overlay_nest.zero);
    cam_nest_fill(n);
}

void cam_view3d_leave(StudioFrame *frame)
{
    if (view3d *m = c3d_model(frame)) c3d_clear(m);
    // Resetting the revisions and flags makes both scenes rebuild in full when the page is entered
    // again.
    v3_seen = n3_seen = -1;
    v3_made = false;
    overlay_nest.shown = 0;
    n3_was_on = false;
}
