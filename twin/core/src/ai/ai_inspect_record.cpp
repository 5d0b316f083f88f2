// The inspection record's writer. The record carries everything its reports need without the
// machine, so the picture of the workpiece is drawn here from the twin's heights and kept inside.
#include "ai/ai_inspect_record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_tools.h"
#include "foundation/img.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "inspect/irep.h"
#include "prog/progstore.h"

namespace {

// A JSON text member as it is, or null when it does not parse.
void ir_json_or_null(jb_buf *b, const char *text)
{
    // Parsing first means a text that is not JSON becomes null in the record instead of breaking
    // the surrounding object. The parsed tree is written back by jb_json, not the original text.
    json_node *n = text ? json_parse(text, nullptr, 0) : nullptr;
    if (n) jb_json(b, n);
    else jb_puts(b, "null");
    json_free(n);
}

// The worst verdict wins. Any "out" gives the first colour. Otherwise any verdict other than "ok",
// including a missing one (read as ""), gives the second. Only a feature whose checks are all
// "ok", or which has none, gets the third. Example: verdicts ok and not_measured give the second.
int32_t ir_mark_colour(json_node *feature)
{
    json_node *cs = json_get(feature, "checks");
    bool out = false, other = false;
    for (size_t i = 0; cs && cs->kind == JSON_ARRAY && i < cs->count; i++) {
        const char *v = json_str(json_get(json_at(cs, i), "verdict"), "");
        out |= !strcmp(v, "out");
        other |= strcmp(v, "ok") != 0;
    }
    return out ? 0xC0392B : other ? 0x8C8C8C : 0x1E8E3E;
}

// A version of 0 or less means the store's last one. When that version's text cannot be loaded,
// the record still names the program and version, the sha256 member stays empty, and the loader's
// message is dropped.
void ir_program(jb_buf *b, const char *program, int version)
{
    if (!program) {
        jb_puts(b, "null");
        return;
    }
    int v = version > 0 ? version : progstore_last(program);
    char msg[300], sha[65] = "";
    char *text = progstore_load(program, v, msg, sizeof msg);
    if (text) sha256_hex(text, strlen(text), sha);
    free(text);
    jb_puts(b, "{\"name\":");
    jb_str(b, program);
    jb_putf(b, ",\"version\":%d,\"sha256\":", v);
    jb_str(b, sha);
    jb_puts(b, "}");
}

void ir_image(ai_call *c, jb_buf *b, const inspect_plan_t *plan, json_node *result)
{
    // The blank is x0, y0, x1, y1. The negated comparisons also turn away a NaN width or height,
    // not only zero or negative ones.
    double w = plan->blank[2] - plan->blank[0], h = plan->blank[3] - plan->blank[1];
    if (!(w > 0) || !(h > 0)) {
        jb_puts(b, "null");
        return;
    }
    int W, H;
    record_pic_size(w, h, &W, &H);
    // The cell is the larger of the two millimetres-per-pixel values, so the twin is asked for no
    // more detail than the picture can show. Example: a 100 by 50 blank gives 640 by 320 pixels
    // and a cell of 0.15625 mm.
    json_node *a = rq(c, "{\"cmd\":\"heights\",\"area\":[%.4f,%.4f,%.4f,%.4f],\"cell\":%.5f}", 60, plan->blank[0],
                      plan->blank[1], plan->blank[2], plan->blank[3], fmax(w / W, h / H));
    inspect_grid_t grid = {};
    size_t len = 0;
    // The picture is drawn only when the twin answered and its reply could be turned into a grid;
    // otherwise the image member is null.
    uint8_t *png = a && inspect_grid_of(a, &grid) ? record_picture(&grid, plan->blank, result, W, H, &len) : nullptr;
    json_free(a);
    if (!png) {
        jb_puts(b, "null");
        return;
    }
    jb_puts(b, "{\"png\":\"");
    jb_base64(b, png, len);
    jb_putf(b, "\",\"w\":%d,\"h\":%d}", W, H);
    free(png);
}

}   // namespace

// Fixes the width at 640 and derives the height; when that exceeds 420, it fixes the height
// instead. Examples: 100 by 50 mm gives 640 by 320, 50 by 100 gives 210 by 420, and 1000 by 10
// gives 640 by 16 because of the floor of 16. The caller must pass positive sizes.
void record_pic_size(double w, double h, int *W, int *H)
{
    *W = 640;
    *H = (int)fmax(lround(640 * h / w), 16);
    if (*H > 420) {
        *H = 420;
        *W = (int)fmax(lround(420 * w / h), 16);
    }
}

uint8_t *record_picture(const inspect_grid_t *grid, const double blank[4], json_node *result, int W, int H,
                        size_t *len)
{
    double w = blank[2] - blank[0], h = blank[3] - blank[1];
    if (W < 1 || H < 1 || W > 4096 || H > 4096 || !(w > 0) || !(h > 0)) return nullptr;
    std::vector<double> z((size_t)W * H);
    double lo = INFINITY, hi = -INFINITY;
    for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) {
            // Each pixel samples the grid at its centre. Row 0 is taken at blank[3], the largest
            // Y, so the picture has +Y at the top.
            double v = inspect_grid_top(grid, nullptr, blank[0] + (c + 0.5) * w / W, blank[3] - (r + 0.5) * h / H);
            // Heights that are not finite stay NaN and their pixels stay white; lo and hi cover
            // only the finite heights.
            if (!std::isfinite(v)) v = NAN;
            z[(size_t)r * W + c] = v;
            if (std::isfinite(v)) {
                lo = fmin(lo, v);
                hi = fmax(hi, v);
            }
        }
    img_t *im = img_new(W, H, 0xFFFFFF);
    if (!im) return nullptr;
    double px = w / W;
    for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) {
            double v = z[(size_t)r * W + c];
            if (std::isnan(v)) continue;
            // A neighbour off the picture or without a height falls back to this pixel's own
            // value, so edges and holes in the data add no false slope.
            auto at = [&](int rr, int cc) {
                if (rr < 0 || cc < 0 || rr >= H || cc >= W) return v;
                double n = z[(size_t)rr * W + cc];
                return std::isnan(n) ? v : n;
            };
            // Height maps linearly to a brightness of 80 to 230; a flat or single-height picture
            // gets 230 throughout. Example: lo 0, hi 10, v 5 gives 155.
            double base = hi > lo ? 80 + 150 * (v - lo) / (hi - lo) : 230;
            // Central differences in X and Y, summed and divided by two pixel widths, are squashed
            // by tanh into -1..1. This lets a slope brighten or darken by at most 35 percent.
            double slope = tanh(((at(r, c - 1) - at(r, c + 1)) + (at(r - 1, c) - at(r + 1, c))) / (2 * px));
            // Grey is rounded to a multiple of 8 and capped at 255, since 255/8 rounds up to 256.
            // Example: 155 with no slope becomes 152.
            long g = lround(fmin((1 + 0.35 * slope) * base, 255) / 8) * 8;
            if (g > 255) g = 255;
            uint8_t *p = im->px + ((size_t)r * W + c) * 3;
            p[0] = p[1] = p[2] = (uint8_t)g;
        }
    json_node *fs = json_get(result, "features");
    for (size_t i = 0; fs && fs->kind == JSON_ARRAY && i < fs->count; i++) {
        json_node *f = json_at(fs, i), *at = json_get(f, "at");
        if (!at || at->kind != JSON_ARRAY || at->count < 2) continue;
        // Feature positions use the same mapping as the shading, with Y flipped. A feature
        // numbered 3 with hole 2 is labelled "3.2"; one without a positive hole is labelled "3".
        double x = (json_num(json_at(at, 0), 0) - blank[0]) * W / w, y = (blank[3] - json_num(json_at(at, 1), 0)) * H / h;
        img_disc(im, ir_mark_colour(f), 0xFFFFFF, x, y, 5, 1.5);
        char label[24];
        int no = (int)json_num(json_get(f, "feature"), 0), hole = (int)json_num(json_get(f, "hole"), 0);
        if (hole > 0) snprintf(label, sizeof label, "%d.%d", no, hole);
        else snprintf(label, sizeof label, "%d", no);
        img_label(im, 1, 0x000000, 0xFFFFFF, 0, label, x + 8, y - 6);
    }
    // The reference point is marked "R", with the disc's colours swapped relative to the
    // features'.
    json_node *ref = json_path(result, "reference.at");
    if (ref && ref->kind == JSON_ARRAY && ref->count >= 2) {
        double x = (json_num(json_at(ref, 0), 0) - blank[0]) * W / w, y = (blank[3] - json_num(json_at(ref, 1), 0)) * H / h;
        img_disc(im, 0xFFFFFF, 0x000000, x, y, 4, 1.5);
        img_label(im, 1, 0x000000, 0xFFFFFF, 0, "R", x + 7, y - 6);
    }
    uint8_t *png = nullptr;
    *len = 0;
    // *len is zeroed first so that a failed encode leaves a null result with no length.
    if (!img_png(im, &png, len)) png = nullptr;
    img_free(im);
    return png;
}

bool inspect_record(ai_call *c, const inspect_plan_t *plan, json_node *result, const char *result_text,
                    const inspect_record_in *in, const char *program, double twin_cell, int version,
                    const char *batch, char *name, char *file, char *sha256, char *err)
{
    char when[64];
    plat_time_iso(when, sizeof when, plat_utc());
    // The outputs are cleared first so that a failure leaves them empty. The sizes passed on match
    // the buffers the header asks the caller for.
    name[0] = file[0] = sha256[0] = err[0] = 0;
    if (!irep_record_name(program, when, file, 1100, name, 200, err, 400)) return false;
    jb_buf b = {};
    jb_puts(&b, "{\"record\":\"inspection\",\"format\":1,\"id\":");
    jb_str(&b, name);
    jb_puts(&b, ",\"time\":");
    jb_str(&b, when);
    jb_puts(&b, ",\"studio\":\"Ferrowvale Studio 1.2.1\",\"machine\":");
    ir_json_or_null(&b, c->machine_json.text);
    jb_puts(&b, ",\"controller\":");
    jb_str(&b, in->controller);
    jb_puts(&b, ",\"who\":{\"client\":");
    jb_str(&b, c->client);
    jb_puts(&b, "},\"program\":");
    ir_program(&b, program, version);
    jb_puts(&b, ",\"job\":{\"tool\":");
    if (in->tool[0]) jb_str(&b, in->tool);
    else jb_puts(&b, "null");
    jb_puts(&b, ",\"features\":");
    ir_json_or_null(&b, in->features);
    jb_puts(&b, "},\"setup\":");
    ir_json_or_null(&b, in->setup);
    // Adding 0.0 turns a negative zero into a positive one, so an offset of -0.0 is written as
    // 0.0000.
    jb_putf(&b, ",\"work_offset\":[%.4f,%.4f,%.4f],\"probe\":{\"spec\":", in->work_offset[0] + 0.0,
            in->work_offset[1] + 0.0, in->work_offset[2] + 0.0);
    jb_str(&b, in->probe_spec);
    jb_puts(&b, ",\"comp\":");
    // The probe's compensation text goes in verbatim, but only after it has been shown to parse.
    json_node *comp = json_parse(plan->probe_json, nullptr, 0);
    if (comp) jb_puts(&b, plan->probe_json);
    else jb_puts(&b, "null");
    jb_puts(&b, ",\"calibration\":");
    // The machine is asked for its calibration only when the compensation has r_eff and its source
    // begins with "this machine's" (the 14 compared bytes).
    bool ask = comp && json_get(comp, "r_eff") && !strncmp(json_str(json_get(comp, "source"), ""), "this machine's", 14);
    json_free(comp);
    json_node *cal = ask ? rq(c, "{\"cmd\":\"probe_cal\"}", 30) : nullptr;
    json_node *kept = json_get(cal, "probe_cal");
    if (kept && kept->kind == JSON_OBJECT) jb_json(&b, kept);
    else jb_puts(&b, "null");
    json_free(cal);
    jb_puts(&b, "},\"tol\":{\"given\":");
    ir_json_or_null(&b, in->tol);
    jb_puts(&b, "}");
    // A batch object's members are spliced in at the record's top level after tol. A batch that is
    // not an object, or that does not parse, adds nothing.
    json_node *bt = batch && *batch ? json_parse(batch, nullptr, 0) : nullptr;
    for (size_t i = 0; bt && bt->kind == JSON_OBJECT && i < bt->count; i++) {
        jb_puts(&b, ",");
        jb_str(&b, bt->keys[i]);
        jb_puts(&b, ":");
        jb_json(&b, bt->items[i]);
    }
    json_free(bt);
    jb_puts(&b, ",\"result\":");
    // The result text is inserted as given, without parsing; an empty or missing one becomes {}.
    if (result_text && *result_text) jb_puts(&b, result_text);
    else jb_puts(&b, "{}");
    jb_putf(&b, ",\"twin_cell_mm\":%g,\"image\":", twin_cell > 0 ? twin_cell : 0.0);
    ir_image(c, &b, plan, result);
    jb_puts(&b, "}\n");
    // A null buffer text is taken as running out of memory, and no file is written.
    bool ok = b.text && irep_record_write(file, b.text, b.len, sha256, err, 400);
    if (!b.text) snprintf(err, 400, "out of memory writing the inspection record");
    jb_free(&b);
    if (!ok) return false;
    // The audit line is written only after the file is, with the summary's counts read as 0 where
    // missing and the machine's name as null when empty.
    json_node *s = json_get(result, "summary");
    irep_audit_record(name, file, sha256, (int)json_num(json_get(s, "checks"), 0), (int)json_num(json_get(s, "ok"), 0),
                      (int)json_num(json_get(s, "out"), 0), (int)json_num(json_get(s, "not_measured"), 0),
                      (int)json_num(json_get(s, "features_not_measured"), 0), c->client,
                      c->machine_name[0] ? c->machine_name : nullptr);
    return true;
}
