// Set-up placement checks and tool clearance: the blank and its fixture must lie on the table,
// clear of what is fixed to it and of the spindle where it stands; a tool that cannot pass over
// the set-up with Z at its top is a warning, and after a tool change a notice.
#include "stock/setup_check.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "machine/machine.h"
#include "stock/setup.h"
#include "stock/stock.h"

// At most this many short tools are listed or kept.
enum { MAX_TOOLS = 8 };
static const double CLEAR = 0.5;   // mm the tool's tip must pass above the set-up

// Half the width of the zone's shadow on the direction (dx, dy): r for a circle, and for a box at
// angle 0 with halves 10 × 5 in direction (1, 0), 10.
double reach(const setup_zone_t *z, double dx, double dy)
{
    if (!z->box) return hypot(dx, dy) * z->r;
    return fabs(z->cos * dy - z->sin * dx) * z->half[1] + fabs(z->cos * dx + z->sin * dy) * z->half[0];
}

// The circle's centre is moved into the box's frame; oe and on are how far it lies outside each
// side, so an outside circle overlaps only when nearer than its radius less 0.01; a point must lie
// 0.01 inside.
static bool circle_rect(const setup_zone_t *c, const setup_zone_t *b)
{
    double dx = c->c[0] - b->c[0], dy = c->c[1] - b->c[1];
    double e = dx * b->cos + dy * b->sin, n = -dx * b->sin + dy * b->cos;
    double oe = fmax(fabs(e) - b->half[0], 0), on = fmax(fabs(n) - b->half[1], 0);
    if (oe > 0 || on > 0) return hypot(oe, on) < c->r - 0.01 && c->r > 0.01;
    if (c->r <= 0.01) return fabs(e) < b->half[0] - 0.01 && fabs(n) < b->half[1] - 0.01;
    return true;
}

// Two circles compare centre distance with the summed radii; two boxes use the separating-axis
// test on the four axes, so any gap or mere touching within 0.01 mm is no overlap.
bool plan_overlap2(const setup_zone_t *a, const setup_zone_t *b)
{
    if (!a->box && !b->box) {
        double r = a->r + b->r;
        return hypot(a->c[0] - b->c[0], a->c[1] - b->c[1]) < r - 0.01 && r > 0.01;
    }
    if (!a->box) return circle_rect(a, b);
    if (!b->box) return circle_rect(b, a);
    const double axes[4][2] = {{a->cos, a->sin}, {-a->sin, a->cos}, {b->cos, b->sin}, {-b->sin, b->cos}};
    double dx = a->c[0] - b->c[0], dy = a->c[1] - b->c[1];
    for (auto &ax : axes)
        if (fabs(dx * ax[0] + dy * ax[1]) >= reach(a, ax[0], ax[1]) + reach(b, ax[0], ax[1]) - 0.01) return false;
    return true;
}

// The table is centred on its origin; o holds how far the zone passes the +X, −X, +Y and −Y edges:
// a 600 mm table, centre x 280 and reach 30 give 10 over the right edge.
bool on_table(const setup_zone_t *z, int *edge, double *over)
{
    const double *size = setup_kit()->table_size;
    double ex = reach(z, 1, 0), ey = reach(z, 0, 1), x = z->c[0], y = z->c[1];
    double o[4] = {x + ex - size[0] / 2, ex - x - size[0] / 2, y + ey - size[1] / 2, ey - y - size[1] / 2};
    double most = fmax(fmax(o[0], o[1]), fmax(o[2], o[3]));
    if (most <= 0.01) return true;
    // Picks the edge passed most; ties go to the lower index.
    int e = o[3] > o[0] && o[3] > o[1] && o[3] > o[2] ? 3 : o[2] > o[0] && o[2] > o[1] ? 2 : o[1] > o[0] ? 1 : 0;
    if (edge) *edge = e;
    if (over) *over = o[e];
    return false;
}

static const char *edge_name(int edge)
{
    static const char *const names[4] = {
        i18n_mark("table edge", "right edge (+X)"), i18n_mark("table edge", "left edge (−X)"),
        i18n_mark("table edge", "back edge (+Y)"), i18n_mark("table edge", "front edge (−Y)")};
    return i18n_gettext("table edge", names[edge & 3]);
}

// The height ranges must overlap by more than 0.01 mm.
static bool heights_meet(const setup_zone_t *a, const setup_zone_t *b)
{
    return a->h[1] - 0.01 > b->h[0] && b->h[1] - 0.01 > a->h[0];
}

static bool collide(const setup_zone_t *a, const setup_zone_t *b) { return heights_meet(a, b) && plan_overlap2(a, b); }

// Same plan and heights as the part, with the cosine and sine of its angle.
static setup_zone_t prim_zone(const setup_prim_t &p)
{
    setup_zone_t z = {};
    z.box = p.box;
    z.c[0] = p.c[0], z.c[1] = p.c[1];
    z.half[0] = p.half[0], z.half[1] = p.half[1];
    z.cos = cos(p.angle), z.sin = sin(p.angle);
    z.r = p.r;
    z.h[0] = p.h[0], z.h[1] = p.h[1];
    return z;
}

// Fixed items are axis-aligned boxes or circles; their Z range comes from min[2] and max[2].
static setup_zone_t item_zone(const zone_item &it)
{
    setup_zone_t z = {};
    z.box = it.is_box;
    z.cos = 1;
    if (it.is_box) {
        z.c[0] = (it.min[0] + it.max[0]) / 2, z.c[1] = (it.min[1] + it.max[1]) / 2;
        z.half[0] = (it.max[0] - it.min[0]) / 2, z.half[1] = (it.max[1] - it.min[1]) / 2;
    } else {
        z.c[0] = it.cx, z.c[1] = it.cy, z.r = it.r;
    }
    z.h[0] = it.min[2], z.h[1] = it.max[2];
    return z;
}

// Cylinders and tubes are circles of radius hx; every other shape, hex and rod too, is the box of
// its extent; heights are above the table.
static setup_zone_t blank_zone(const setup_spec_t *s, const setup_geom_t *g, double hx, double hy, double h)
{
    double origin[2], table_z = setup_table_frame(origin, nullptr);
    setup_zone_t z = {};
    z.box = s->kind != SETUP_CYLINDER && s->kind != SETUP_TUBE;
    z.c[0] = g->at[0] - origin[0], z.c[1] = g->at[1] - origin[1];
    z.half[0] = hx, z.half[1] = hy;
    z.cos = cos(g->angle), z.sin = sin(g->angle);
    z.r = z.box ? 0 : hx;
    z.h[0] = g->bottom - table_z, z.h[1] = z.h[0] + h;
    return z;
}

// Uses the hook's name when it gives one, otherwise the raw name; buf is returned either way.
static const char *part_name(const char *name, char *buf, size_t size)
{
    if (setup_hook.part_name && setup_hook.part_name(name, buf, size)) return buf;
    snprintf(buf, size, "%s", name);
    return buf;
}

static bool check_refuse(setup_geom_t *g, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static bool check_refuse(setup_geom_t *g, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(g->refusal, sizeof g->refusal, fmt, ap);
    va_end(ap);
    return false;
}

// The blank is checked before the fixture parts; the first one off the table refuses.
static bool on_the_table(const setup_zone_t *blank, setup_geom_t *g)
{
    int edge;
    double over;
    if (!on_table(blank, &edge, &over)) {
        const double *size = setup_kit()->table_size;
        return check_refuse(
            g, i18n_gettext("setup", "The workpiece sticks out beyond the table's %s by %s (table %s × %s)"),
            edge_name(edge), stock_q(Q_LEN, 1, over), stock_qn(Q_LEN, 0, size[0]), stock_q(Q_LEN, 0, size[1]));
    }
    for (int i = 0; i < g->n_parts; i++) {
        setup_zone_t z = prim_zone(g->parts[i]);
        if (on_table(&z, &edge, &over)) continue;
        char name[64];
        return check_refuse(
            g, i18n_gettext("setup", "The fixture (%s) sticks out beyond the table's %s by %s: move it or turn it 90°"),
            part_name(g->parts[i].name, name, sizeof name), edge_name(edge), stock_q(Q_LEN, 1, over));
    }
    return true;
}

static bool clear_of_items(const setup_zone_t *blank, setup_geom_t *g)
{
    // Item 0 is skipped, as in washer_on_item; for each item the blank is checked before the
    // parts.
    for (int k = 1; k < plant_cfg.n_zone_base && k < PLANT_MAX_ZONE_ITEMS; k++) {
        const zone_item &it = plant_cfg.zone_items[k];
        setup_zone_t item = item_zone(it);
        char a[64], b[64];
        if (collide(blank, &item))
            return check_refuse(g, i18n_gettext("setup", "The workpiece overlaps the %s"),
                                part_name(it.name, b, sizeof b));
        for (int i = 0; i < g->n_parts; i++) {
            setup_zone_t z = prim_zone(g->parts[i]);
            if (collide(&z, &item))
                return check_refuse(g, i18n_gettext("setup", "The fixture (%s) overlaps the %s"),
                              part_name(g->parts[i].name, a, sizeof a), part_name(it.name, b, sizeof b));
        }
    }
    return true;
}

static bool clear_of_spindle(const setup_zone_t *blank, const setup_build_ctx_t *ctx, setup_geom_t *g)
{
    double origin[2], table_z = setup_table_frame(origin, nullptr);
    for (int k = 0; k < plant_cfg.n_spindle_base && k < PLANT_MAX_SPINDLE_PARTS; k++) {
        const spindle_part &p = plant_cfg.spindle_parts[k];
        setup_zone_t body = {};
        body.c[0] = ctx->tool[0] - origin[0], body.c[1] = ctx->tool[1] - origin[1];
        body.r = p.r;
        double base = ctx->tool[2] - table_z;
        // Each spindle part is a circle round the tool's X, Y; part 0 is stretched down by the
        // mounted tool's tip offset, and its refusal names the tool rather than the collet or
        // spindle.
        body.h[0] = base + p.h0 - (k == 0 ? ctx->tip_offset : 0), body.h[1] = base + p.h1;
        bool hit = collide(&body, blank);
        for (int i = 0; !hit && i < g->n_parts; i++) {
            setup_zone_t z = prim_zone(g->parts[i]);
            hit = collide(&body, &z);
        }
        if (!hit) continue;
        if (k == 0)
            return check_refuse(
                g, "%s",
                i18n_gettext("setup",
                             "The tool is parked where the workpiece or the fixture would go: raise it (Z+) or "
                             "move the spindle away first"));
        return check_refuse(g, "%s",
                      i18n_gettext("setup",
                                   "The collet or the spindle is parked where the workpiece or the fixture would go: "
                                   "raise the tool (Z+) or move the spindle away first"));
    }
    return true;
}

// The tool table's tools that cannot pass `highest` with Z at its top; their count.
struct short_tool_t {
    int32_t t;
    double tip_top, shortfall;
    char spec[64];
};

// Tries T1 to T99 until MAX_TOOLS are found; unparsed specs and stick-outs that are not positive
// are skipped.
static int short_tools(double highest, short_tool_t out[MAX_TOOLS])
{
    if (!setup_hook.tool_table || plant_cfg.n_spindle_base <= 0) return 0;
    double table_z = setup_table_frame(nullptr, nullptr), ref = plant_cfg.spindle_parts[0].h1;
    int n = 0;
    for (int t = 1; t <= 99 && n < MAX_TOOLS; t++) {
        const char *spec = setup_hook.tool_table(t);
        stock_tool_t tool;
        char msg[200];
        if (!spec || !stock_parse_tool(spec, &tool, msg, sizeof msg) || !(tool.stick_out > 0)) continue;
        // The tip's highest point above the table, lowered by the stick-out beyond spindle part
        // 0's top: table Z −300, stick-out 60, top 40 give 280.
        double tip_top = -table_z - (tool.stick_out - ref);
        // A tool is short when its tip is less than CLEAR above highest; the negation skips NaN.
        if (!(highest + CLEAR > tip_top)) continue;
        out[n].t = t, out[n].tip_top = tip_top, out[n].shortfall = highest + CLEAR - tip_top;
        snprintf(out[n].spec, sizeof out[n].spec, "%s", spec);
        n++;
    }
    return n;
}

// "T%d %s" items separated by ", ", at most 199 bytes.
static void tool_list(const short_tool_t *tools, int n, char *out, size_t size)
{
    // Capped at 200 so the list fits the callers' 200-byte buffers; an item that does not fit ends
    // the list, so it stops on a whole item.
    size_t cap = size < 200 ? size : 200, len = 0;
    out[0] = 0;
    for (int i = 0; i < n; i++) {
        char item[80];
        int k =
            snprintf(item, sizeof item, "%sT%d %s", i ? ", " : "", tools[i].t, stock_q(Q_LEN, 1, tools[i].shortfall));
        if (k < 0 || len + (size_t)k >= cap) break;
        memcpy(out + len, item, (size_t)k + 1);
        len += (size_t)k;
    }
}

void setup_warnings(const setup_build_ctx_t *ctx, setup_geom_t *g)
{
    double table_z = setup_table_frame(nullptr, nullptr);
    // The mounted tool's highest tip above the table; highest later becomes the tallest thing of
    // the set-up.
    double tip_top = -table_z - (ctx ? ctx->tip_offset : 0), top = g->top - table_z, highest = top;
    char name[64];
    if (top > tip_top - CLEAR) {
        tr_snprintf(g->warning, sizeof g->warning,
                    i18n_gettext(
                        "setup",
                        "The workpiece's top is %s above the tool tip's highest position: the tool cannot get over it"),
                    stock_q(Q_LEN, 1, top - tip_top));
    }
    for (int i = 0; i < g->n_parts; i++) {
        const setup_prim_t &p = g->parts[i];
        highest = fmax(highest, p.h[1]);
        // Only the first thing too high is named, but highest still takes every part's top for the
        // tool list.
        if (g->warning[0] || !(p.h[1] > tip_top - CLEAR)) continue;
        tr_snprintf(
            g->warning, sizeof g->warning,
            i18n_gettext("setup",
                         "The top of the fixture (%s) is %s above the tool tip's highest position: the tool must go "
                         "around it"),
            part_name(p.name, name, sizeof name), stock_q(Q_LEN, 1, p.h[1] - tip_top));
    }
    short_tool_t tools[MAX_TOOLS];
    int n = short_tools(highest, tools);
    if (!n) return;
    char list[200], more[400];
    tool_list(tools, n, list, sizeof list);
    tr_snprintf(
        more, sizeof more,
        i18n_gettext("setup",
                     "%sTools of the tool table cannot get over it with Z at its top (how much higher their tips would "
                     "have to be): %s"),
        g->warning[0] ? " " : "", list);
    // The tool list is appended to the warning, after a space when one is already there, and cut
    // at the buffer's size.
    size_t len = strlen(g->warning);
    snprintf(g->warning + len, sizeof g->warning - len, "%s", more);
}

// Placement first, the spindle only when ctx asks for it, and warnings only after every check
// passed.
bool setup_checks(const setup_spec_t *spec, const setup_build_ctx_t *ctx, setup_geom_t *g, double hx, double hy,
                  double h)
{
    setup_zone_t blank = blank_zone(spec, g, hx, hy, h);
    if (!on_the_table(&blank, g) || !clear_of_items(&blank, g)) return false;
    if (ctx && ctx->check_spindle && !clear_of_spindle(&blank, ctx, g)) return false;
    setup_warnings(ctx, g);
    return true;
}

// ---- the clearance record -----------------------------------------------------------------------

static struct {
    uint8_t valid;
    int32_t version;
    double tip_offset;
    uint32_t hash;
    double top, bottom, tip_top, shortfall, tip_low;
    int32_t n;
    short_tool_t tools[MAX_TOOLS];
} zb;

// FNV-1a over each listed tool number and spec, so any change to a spec or which slots are filled
// changes the hash.
static uint32_t tool_table_hash(void)
{
    uint32_t h = 0x811c9dc5u;
    for (int t = 1; t <= 99 && setup_hook.tool_table; t++) {
        const char *spec = setup_hook.tool_table(t);
        if (!spec) continue;
        h = (h ^ (uint32_t)t) * 16777619u;
        for (const unsigned char *p = (const unsigned char *)spec; *p; p++) h = (h ^ *p) * 16777619u;
    }
    return h;
}

void zb_refresh(void)
{
    int32_t version = setup_version();
    double offset = plant_cfg.tool_extra_mm;
    uint32_t hash = tool_table_hash();
    // Nothing is redone while all three keys match.
    if (zb.valid && zb.version == version && zb.tip_offset == offset && zb.hash == hash) return;
    // same is true when only the tool offset or the tool table changed; notices are raised only
    // then, not when the set-up itself changed; the old state is read before it is reset.
    bool same = zb.valid && zb.version == version, was_short = zb.shortfall > 0;
    int before = zb.n;
    double table_z = setup_table_frame(nullptr, nullptr);
    zb.valid = 1, zb.version = version, zb.hash = hash, zb.tip_offset = offset;
    zb.tip_top = -table_z - offset, zb.tip_low = 0.0 - offset;
    zb.top = zb.bottom = zb.shortfall = 0, zb.n = 0;
    const setup_geom_t *g = setup_current_geom();
    // With no set-up the record stays valid with zero heights and no tools.
    if (!g) return;
    zb.top = g->top - table_z, zb.bottom = g->bottom - table_z;
    // The top is the highest of the blank and every fixture part.
    for (int i = 0; i < g->n_parts; i++) zb.top = fmax(zb.top, g->parts[i].h[1]);
    zb.shortfall = fmax(zb.top + CLEAR - zb.tip_top, 0);
    zb.n = short_tools(zb.top, zb.tools);
    if (!same) return;
    char text[640];
    // A notice when the spindle's tool has just become short; otherwise one when more tools of the
    // table are short than before.
    if (zb.shortfall > 0 && !was_short) {
        tr_snprintf(
            text, sizeof text,
            i18n_gettext(
                "setup",
                "The tool in the spindle cannot get over the set-up: with Z at its top its tip is %s over the "
                "table, the set-up's top %s - %s short. A shorter stick-out, or a lower set-up (the low-profile "
                "vise or clamps instead of the precision vise)"),
            stock_q(Q_LEN, 1, zb.tip_top), stock_q(Q_LEN, 1, zb.top), stock_q(Q_LEN, 1, zb.shortfall));
        setup_notice(text);
    } else if (zb.n > before) {
        char list[200];
        tool_list(zb.tools, zb.n, list, sizeof list);
        tr_snprintf(
            text, sizeof text,
            i18n_gettext("setup",
                         "Tools of the tool table cannot get over the set-up with Z at its top (how much higher their "
                         "tips would have to be): %s"),
            list);
        setup_notice(text);
    }
}

int zb_json(char *buf, size_t size)
{
    size_t len = (size_t)snprintf(buf, size,
                                  "\"z\":{\"top_mm\":%.3f,\"tip_top_mm\":%.3f,\"short_mm\":%.3f,\"margin_mm\":%.1f,"
                                  "\"bottom_mm\":%.3f,\"tip_low_mm\":%.3f,\"tools\":[",
                                  zb.top, zb.tip_top, zb.shortfall, CLEAR, zb.bottom, zb.tip_low);
    // Tools stop being added past 1400 bytes or at the buffer's end; an item that does not fit is
    // cut off at its start.
    for (int i = 0; i < zb.n && len < 1400 && len < size; i++) {
        char spec[150];
        setup_json_text(spec, 140, zb.tools[i].spec, true);
        int k = snprintf(buf + len, size - len, "%s{\"t\":%d,\"spec\":\"%s\",\"tip_top_mm\":%.3f,\"short_mm\":%.3f}",
                         i ? "," : "", zb.tools[i].t, spec, zb.tools[i].tip_top, zb.tools[i].shortfall);
        if (k < 0 || len + (size_t)k >= size) {
            buf[len] = 0;
            break;
        }
        len += (size_t)k;
    }
    // The closing "]}" is added only when three bytes remain.
    if (len + 3 > size) return (int)len;
    memcpy(buf + len, "]}", 3);
    return (int)len + 2;
}
