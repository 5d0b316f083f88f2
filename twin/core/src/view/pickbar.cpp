/*
 * Turns a click in the 3D view into one line of text and shows it in a bar. sp_pick copies the
 * camera and tries the workpiece grid first with pick_stock and word_stock. Only when no cell is
 * hit, and the caller asks for it, it looks for the nearest trail point with pick_trail. Both
 * writers name the program line through tag_text and cut the result into the fixed buffer of
 * sp_pick_t with sp_fit. PickBar draws that text with a close key, and pickbar_set sizes the bar
 * by measuring the text at the same wrap width that Draw uses.
 */
#include "view/pickbar.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <wx/brush.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/pen.h>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "view/scene.h"
#include "view/ss_camera.h"
#include "view/view3d.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Copies src whole when it fits. Otherwise it keeps size-4 bytes and then the 3-byte "…" and its
// terminator; a size below 4 gives "". For example, size 8 with "abcdefghij" gives "abcd…".
void sp_fit(char *dst, size_t size, const char *src)
{
    if (!dst || size == 0) return;
    if (!src) src = "";
    size_t n = strlen(src);
    if (n < size) {
        memcpy(dst, src, n + 1);
        return;
    }
    static const char ell[] = "\xe2\x80\xa6";
    if (size < sizeof ell) {
        dst[0] = 0;
        return;
    }
    size_t keep = size - sizeof ell;   // room for "…" and the terminator
    while (keep > 0 && ((unsigned char)src[keep] & 0xC0) == 0x80) keep--;
    memcpy(dst, src, keep);
    memcpy(dst + keep, ell, sizeof ell);
}

void tag_text(uint32_t tag, int tag_version, sp_line_text line_text, StudioFrame *frame,
              char *buf, size_t size, int *line)
{
    int got = 0;
    if (tag == 0) {
        sp_fit(buf, size, i18n_gettext("", "a manual command (not a line of the program)"));
    } else if ((tag >> 21) == ((uint32_t)tag_version & 0x7ff) && (tag & 0x1fffff) != 0) {
        got = (int)(tag & 0x1fffff);
        const char *t = line_text ? line_text(got, frame) : nullptr;
        if (!t) t = "";
        // Leading spaces and tabs of the program line are skipped before it is quoted.
        t += strspn(t, " \t");
        // Formatted whole, then cut on a character boundary.
        size_t cap = strlen(t) + 64;
        std::unique_ptr<char[]> all(new (std::nothrow) char[cap]);
        if (all) {
            tr_snprintf(all.get(), cap, i18n_gettext("", "Line %d: %s"), got, t);
            sp_fit(buf, size, all.get());
        } else {
            sp_fit(buf, size, "");
        }
    } else {
        sp_fit(buf, size, i18n_gettext("", "another program loaded before"));
    }
    if (line) *line = got;
}

// The workpiece cell under the ray, marched in the grid's own frame.
static bool pick_stock(const stock_copy_t *g, const ss_camera_t *cam, double px, double py,
                       double hit[3], int *cell)
{
    if (!g || g->nx <= 0 || g->ny <= 0 || !g->top || !g->bot || !(g->cell > 0)) return false;
    double o[3], d[3];
    if (!ss_ray(cam, o, d, px, py)) return false;
    // Moves the ray into the grid's frame: the origin is shifted by (x0, y0, z0), and both origin
    // and direction are rotated by -angle, so cells line up with the u and v axes.
    double ca = std::cos(-g->angle), sa = std::sin(-g->angle);
    double ox = o[0] - g->x0, oy = o[1] - g->y0;
    double lo[3] = {ca * ox - sa * oy, sa * ox + ca * oy, o[2] - g->z0};
    double ld[3] = {ca * d[0] - sa * d[1], sa * d[0] + ca * d[1], d[2]};
    double l = std::sqrt(ld[0] * ld[0] + ld[1] * ld[1] + ld[2] * ld[2]);
    if (!(l > 0)) return false;
    // After this normalisation t is a distance along the ray, which the fixed march step relies
    // on.
    for (double &v : ld) v /= l;
    // The grid's box spans nx by ny cells from (u0, v0) and rises from 0 to height.
    double bmin[3] = {g->u0, g->v0, 0};
    double bmax[3] = {g->u0 + g->nx * g->cell, g->v0 + g->ny * g->cell, g->height};
    // A slab test: t0 starts at 0 so that only points ahead of the origin count, and 1e9 caps the
    // far end.
    double t0 = 0, t1 = 1e9;
    for (int a = 0; a < 3; a++) {
        // A ray parallel to an axis hits the box only if it already lies within that axis's slab.
        if (std::fabs(ld[a]) < 1e-12) {
            if (lo[a] < bmin[a] || lo[a] > bmax[a]) return false;
            continue;
        }
        double ta = (bmin[a] - lo[a]) / ld[a], tb = (bmax[a] - lo[a]) / ld[a];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    if (!(t0 <= t1)) return false;
    // The ray is marched in fixed steps of 0.4 cell; for example, a cell of 0.5 gives 0.2 steps.
    // The first sample inside a filled column is the hit.
    double step = 0.4 * g->cell;
    for (double t = t0; t <= t1; t += step) {
        double p[3] = {lo[0] + ld[0] * t, lo[1] + ld[1] * t, lo[2] + ld[2] * t};
        int i = (int)std::floor((p[0] - g->u0) / g->cell), j = (int)std::floor((p[1] - g->v0) / g->cell);
        if (i < 0 || j < 0 || i >= g->nx || j >= g->ny) continue;
        int k = j * g->nx + i;
        float top = g->top[k], bot = g->bot[k];
        // A cell counts only if it holds material (bot < top) and the sample lies within its
        // column, with 0.001 of slack on each end.
        if (!(bot < top) || p[2] < bot - 0.001 || p[2] > top + 0.001) continue;
        // Rotates the hit back by +angle and shifts it back to machine coordinates. The reported Z
        // is the cell's top, not the sample's height.
        double c = std::cos(g->angle), s = std::sin(g->angle);
        hit[0] = c * p[0] - s * p[1] + g->x0;
        hit[1] = s * p[0] + c * p[1] + g->y0;
        hit[2] = top + g->z0;
        *cell = k;
        return true;
    }
    return false;
}

static void word_stock(const stock_copy_t *g, int k, const double hit[3], int tag_version,
                       sp_line_text line_text, StudioFrame *frame, sp_pick_t *out)
{
    char wording[600] = "";
    int line = 0;
    // Bit 0 of the cut flags marks a cut cell; a null cut array means that no cell is cut.
    bool cut = g->cut && (g->cut[k] & 1);
    if (cut) tag_text(g->tags ? g->tags[k] : 0, tag_version, line_text, frame, wording,
                      sizeof wording, &line);
    char all[2400];
    int n = tr_snprintf(all, sizeof all,
                        i18n_gettext("", "Workpiece X %s Y %s (machine coordinates) · top Z %s\n%s%s"),
                        Qn(0, 2, hit[0]), Qn(0, 2, hit[1]), Qn(0, 3, hit[2]),
                        cut ? i18n_gettext("", "Last cut here by ") : i18n_gettext("", "Not cut here yet"), wording);
    // The part comparison is added only when the first text fitted, since all+n must stay inside
    // the buffer.
    if (g->part && n >= 0 && (size_t)n < sizeof all) {
        float lo = g->dlo ? g->dlo[k] : NAN, hi = g->dhi ? g->dhi[k] : NAN;
        if (!std::isnan(lo)) {
            const char *word;
            double amount;
            // Beyond ±0.02 a dip below the part is a gouge, shown as -lo, and a rise above it is
            // stock left, shown as hi. For example, lo=-0.05 gives "gouge 0.050". A NaN lo means
            // there is no part at this cell.
            if (lo < -0.02) word = i18n_gettext("deviation", "gouge"), amount = -lo;
            else if (hi > 0.02) word = i18n_gettext("deviation", "stock left"), amount = hi;
            else word = i18n_gettext("deviation", "within tolerance, deviation"), amount = hi;
            tr_snprintf(all + n, sizeof all - n, i18n_gettext("", "\nAgainst the part: %s %s (this cell %s … %s)"),
                        word, Q(0, 3, amount), Qn(0, 3, lo), Q(0, 3, hi));
        } else {
            tr_snprintf(all + n, sizeof all - n, "%s", i18n_gettext("", "\nAgainst the part: the part is not here"));
        }
    }
    sp_fit(out->text, sizeof out->text, all);
    out->kind = 1;
    out->line = line;
    out->x = hit[0];
    out->y = hit[1];
    out->z = hit[2];
}

static bool pick_trail(const trail_t *tr_, const scene_t *scene, const ss_camera_t *cam,
                       int tag_version, sp_line_text line_text, StudioFrame *frame, double x,
                       double y, sp_pick_t *out)
{
    if (!tr_ || tr_->count <= 0 || !tr_->pos) return false;
    // The pick radius is 10 × scale, or 10 when the scale is not positive, and it is compared
    // squared.
    double r = cam->scale > 0 ? 10 * cam->scale : 10;
    double best = r * r;
    int at = -1;
    double best_mm[3] = {0, 0, 0};
    for (int i = 0; i < tr_->count; i++) {
        const float *p = tr_->pos + 3 * i;
        // Trail points are metres relative to the scene. This inverts scene_tip_on_table to give
        // machine mm: x×1000 + x_centre, and z×1000 + z_bottom − table_top.
        double mm[3] = {p[0] * 1000.0 + scene->x_centre, p[1] * 1000.0 + scene->y_centre,
                        p[2] * 1000.0 + scene->z_bottom - scene->table_top};
        double sx, sy;
        if (!ss_to_screen(cam, mm, &sx, &sy)) continue;
        double d = (sx - x) * (sx - x) + (sy - y) * (sy - y);
        // A point exactly at the radius can be taken first, but a later point at an equal distance
        // never replaces an earlier one, so ties go to the earliest point.
        if (d <= best && (at < 0 || d < best)) {
            best = d;
            at = i;
            memcpy(best_mm, mm, sizeof mm);
        }
    }
    if (at < 0) return false;
    const float *v = tr_->val ? tr_->val + 4 * at : nullptr;
    // Without per-point values, feed and force are 0, so the point reads as not cutting, and the
    // margin is -1.
    float feed = v ? v[0] : 0, force = v ? v[1] : 0, chip = v ? v[2] : 0, margin = v ? v[3] : -1;
    char wording[600];
    int line = 0;
    tag_text(tr_->tags ? tr_->tags[at] : 0, tag_version, line_text, frame, wording,
             sizeof wording, &line);
    char all[2400];
    int n = tr_snprintf(all, sizeof all,
                        i18n_gettext("", "Tool-tip trail X %s Y %s Z %s (machine coordinates)\n%s\nFeed %s"),
                        Qn(0, 2, best_mm[0]), Qn(0, 2, best_mm[1]), Qn(0, 2, best_mm[2]), wording,
                        Q(2, 0, feed));
    if (n >= 0 && (size_t)n < sizeof all) {
        // A positive force alone decides whether the cutting figures or "not cutting" are added.
        if (force > 0)
            tr_snprintf(all + n, sizeof all - n,
                        i18n_gettext("", " · cutting force %s · chip thickness %s · chatter margin %s"),
                        Q(6, 1, force), Q(1, 1, chip), Qmargin(false, margin));
        else
            tr_snprintf(all + n, sizeof all - n, "%s", i18n_gettext("", " · not cutting"));
    }
    sp_fit(out->text, sizeof out->text, all);
    out->kind = 2;
    out->line = line;
    out->x = best_mm[0];
    out->y = best_mm[1];
    out->z = best_mm[2];
    return true;
}

bool sp_pick(view3d *view, const scene_t *scene, const ss_camera_t *camera, int tag_version,
             bool with_trail, sp_line_text line_text, double x, double y, StudioFrame *frame,
             sp_pick_t *out)
{
    if (!out) return false;
    // Zeroed first so that every false return leaves kind 0 and an empty text.
    memset(out, 0, sizeof *out);
    if (!view || !scene || !camera) return false;
    // Works on a copy so that the scene pointer can be set without changing the caller's camera.
    ss_camera_t cam = *camera;
    cam.scene = scene;
    const stock_copy_t *g = v3d_stock(view);
    double hit[3];
    int k = -1;
    // A workpiece cell always wins over the trail; the trail is searched only when no cell is hit.
    if (pick_stock(g, &cam, x, y, hit, &k)) {
        word_stock(g, k, hit, tag_version, line_text, frame, out);
        return true;
    }
    if (with_trail)
        return pick_trail(v3d_trail(view), scene, &cam, tag_version, line_text, frame, x, y, out);
    return false;
}

// ---- the bar ------------------------------------------------------------------------------------

PickBar::PickBar(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(-1, 40)) {}

PickBar::~PickBar() = default;

// 1000 is the hit id of the close key registered in Draw.
wxString PickBar::AccName(int id) { return id == 1000 ? U(i18n_gettext("a11y", "Close")) : wxString(); }

void PickBar::Clicked(int id)
{
    // Clearing the text through pickbar_set also hides the bar and relayouts its parent.
    if (id == 1000) pickbar_set(this, wxString());
}

void PickBar::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    int W = size.x, H = size.y;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, 0, W, 1, tok.line, 0);
    fill_rect(gc, 0, 0, 3, H, tok.accent, 0);
    set_font(gc, ui_font(this, sz.text_pt - 0.5, false), tok.ink);
    // The wrap width W-52 leaves room for the 28-pixel close key at W-34 and its margin;
    // pickbar_set measures with the same width.
    text_wrap(gc, text, 12, 6, W - 52, 4, true);
    wxRect key(W - 34, 6, 28, 28);
    if (hovered >= 0 && hovered < (int)hits.size() && hits[hovered].id == 1000)
        fill_rect(gc, key.x, key.y, key.width, key.height, tok.raised, 5);
    // The cross is centred 20 pixels from the right edge at y=20, 10 pixels across, inside the
    // key's box.
    double c = W - 20;
    gc->SetPen(wxPen(tok.ink_soft, 2));
    gc->StrokeLine(c - 5, 15, c + 5, 25);
    gc->StrokeLine(c - 5, 25, c + 5, 15);
    AddHit(key, 1000, wxString());
}

PickBar *pickbar_create(wxWindow *parent, StudioFrame *frame)
{
    PickBar *bar = new PickBar(parent, frame);
    // Starts hidden; the first non-empty text shows it.
    bar->Hide();
    return bar;
}

void pickbar_set(PickBar *bar, const wxString &text)
{
    if (!bar) return;
    bar->text = text;
    if (!text.empty()) {
        int height = 40;
        // Measures the wrapped text at the parent's width (at least 200), minus the same 52. For
        // example, a measured height of 50.2 gives 63. Without a renderer the height stays 40.
        wxGraphicsContext *gc = studio_renderer() ? studio_renderer()->CreateMeasuringContext() : nullptr;
        if (gc) {
            set_font(gc, ui_font(bar, sz.text_pt - 0.5, false), tok.ink);
            int pw = bar->GetParent() ? bar->GetParent()->GetClientSize().x : 0;
            double h = text_wrap(gc, text, 0, 0, std::max(pw, 200) - 52, 4, false);
            height = std::max(40, (int)std::ceil(h) + 12);
            delete gc;
        }
        // An empty text leaves the previous minimum height, since the bar is then hidden.
        bar->SetMinSize(wxSize(-1, height));
    }
    bool show = !text.empty();
    if (bar->IsShown() != show) bar->Show(show);
    // The parent's layout must run so that the new height or visibility takes effect.
    if (bar->GetParent()) bar->GetParent()->Layout();
    bar->Refresh(false);
}
