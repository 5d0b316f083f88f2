// The inspection plan's building blocks: ISO 2768-1 general tolerances, items, checks with their
// tolerances, probe cycle texts, the tool of a feature and the smaller-ball suggestion.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/fits.h"
#include "cam/insp_text.h"
#include "inspect/inspect_int.h"
#include "stock/stock.h"

namespace inspect_tl {

// Linear sizes by the upper bounds 3, 6, 30, 120, 400, 1000, 2000, 4000 (class f, m, c, v).
const double linear_upto[8] = {3, 6, 30, 120, 400, 1000, 2000, 4000};
// Rows are classes f, m, c and v, columns follow linear_upto; the NaN cells are sizes the class
// gives no value for, and they come back from inspect_iso2768 as NaN. For example, class m at size
// 25 falls in the third range (up to 30) and gives 0.2.
const double linear[4][8] = {
    {0.05, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5, NAN},
    {0.1, 0.1, 0.2, 0.3, 0.5, 0.8, 1.2, 2},
    {0.2, 0.3, 0.5, 0.8, 1.2, 2, 3, 4},
    {NAN, 0.5, 1, 1.5, 2.5, 4, 6, 8},
};
// Broken edges (radii and chamfer heights): up to 3, over 3 up to 6, over 6.
const double edge_upto[3] = {3, 6, 4000};
const double edge[4][3] = {{0.2, 0.5, 1}, {0.2, 0.5, 1}, {0.4, 1, 2}, {0.4, 1, 2}};
// Angles by the shorter leg: up to 10, 50, 120, 400, over 400 (decimal degrees).
const double angle_upto[5] = {10, 50, 120, 400, 4000};
// Values are in decimal degrees, so 1.0 / 3 is 20 minutes of arc.
const double angle[4][5] = {
    {1, 0.5, 1.0 / 3, 1.0 / 6, 1.0 / 12},
    {1, 0.5, 1.0 / 3, 1.0 / 6, 1.0 / 12},
    {1.5, 1, 0.5, 0.25, 1.0 / 6},
    {3, 2, 1, 0.5, 1.0 / 3},
};

// Returns the first range whose upper bound is at least s, or -1 when s is above all of them.
// inspect_iso2768 rejects sizes over 4000 first, and every table ends at 4000, so the -1 is never
// used as an index there.
int range_of(const double *bounds, int n, double s)
{
    for (int i = 0; i < n; i++)
        if (s <= bounds[i]) return i;
    return -1;
}

// The diameter of a tool spec, or NaN when it cannot be read.
double spec_d(const char *spec, double *angle_out)
{
    stock_tool_t t;
    char msg[200];
    // On a failed parse angle_out is left as it was, so callers must preset it, as tool_angle does
    // with NaN.
    if (!spec || !stock_parse_tool(spec, &t, msg, sizeof msg)) return NAN;
    if (angle_out) *angle_out = t.kind == TOOL_V ? t.angle : NAN;
    return t.diameter;
}

void put_coord(char *buf, size_t size, double v)
{
    // Non-finite values are written as the JSON literal null, because "%.6f" would print nan or
    // inf, which is not valid JSON.
    if (std::isfinite(v))
        snprintf(buf, size, "%.6f", v);
    else
        snprintf(buf, size, "null");
}

} // namespace inspect_tl

double inspect_iso2768(char cls, int table, double size)
{
    using namespace inspect_tl;
    // A zero class, or a letter outside "fmcv", falls back to row 0 (class f).
    const char *at = cls ? strchr("fmcv", cls) : nullptr;
    int c = at ? (int)(at - "fmcv") : 0;
    double s = std::fabs(size);
    // Written negated so that a NaN size fails the test and returns NaN, just as sizes over 4000
    // do.
    if (!(s <= 4000)) return NAN;
    if (table == INSPECT_EDGE) return edge[c][range_of(edge_upto, 3, s)];
    if (table == INSPECT_ANGLE) return angle[c][range_of(angle_upto, 5, s)];
    return linear[c][range_of(linear_upto, 8, s)];
}

void inspect_free(inspect_plan_t *plan)
{
    if (!plan) return;
    // Only cycle texts are freed, and n_cycles is capped so that a corrupt count cannot index past
    // the array; items are not touched.
    for (int i = 0; i < plan->n_cycles && i < INSPECT_CYCLES; i++) {
        free(plan->cycles[i]);
        plan->cycles[i] = nullptr;
    }
    plan->n_cycles = 0;
}

namespace inspect_in {

inspect_item_t *item_new(inspect_plan_t *plan, int feature, int hole, const char *op, const char *fmt, ...)
{
    // Returns null when the plan is full, so every caller must check the result before writing to
    // it.
    if (plan->n_items >= INSPECT_ITEMS) return nullptr;
    inspect_item_t *it = &plan->items[plan->n_items++];
    *it = inspect_item_t{};
    it->feature = feature;
    it->hole = hole;
    insp_copy(it->op, sizeof it->op, op ? op : "");
    char what[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    insp_copy(it->what, sizeof it->what, what);
    // -1 marks "no cycle assigned", and NaN marks values not yet measured or computed.
    it->main_cycle = it->floor_cycle = it->form_cycle = -1;
    for (int i = 0; i < 4; i++) {
        it->touch_cycle[i] = -1;
        it->touch_z[i] = NAN;
        it->second[i] = NAN;
    }
    it->straight_cycle[0] = it->straight_cycle[1] = it->straight_check[0] = it->straight_check[1] = -1;
    it->lean_dz = it->lean_h = NAN;
    return it;
}

inspect_check_t *check_add(inspect_plan_t *plan, inspect_item_t *item, const char *name, int source, double nominal)
{
    // Returns null once the item holds INSPECT_CHECKS checks.
    if (item->n_checks >= INSPECT_CHECKS) return nullptr;
    inspect_check_t *c = &item->checks[item->n_checks++];
    *c = inspect_check_t{};
    insp_copy(c->name, sizeof c->name, name);
    c->nominal = nominal;
    c->table = source == INSPECT_SRC_CHAMFER ? INSPECT_EDGE : source == INSPECT_SRC_ANGLE ? INSPECT_ANGLE : INSPECT_LINEAR;
    double given = source == INSPECT_SRC_DEPTH      ? plan->tol_depth
                   : source == INSPECT_SRC_POSITION ? plan->tol_position
                   : source == INSPECT_SRC_ANGLE    ? plan->tol_angle
                                                    : plan->tol_size;
    c->given = given > 0;
    // A positive plan tolerance overrides the table. Otherwise ISO 2768 is looked up with
    // plan->class1. For example, a depth check with tol_depth 0 and nominal 12 in class m gets 0.2
    // from the linear table.
    c->tol = c->given ? given : inspect_iso2768(plan->class1, c->table, nominal);
    c->length = c->measured = c->predicted = c->tol_lower = c->tol_upper = NAN;
    return c;
}

// fmt must open a JSON object and leave it unclosed; the probe settings and the closing brace are
// added here. The plan owns the returned text until inspect_free. The result is -1 when the plan
// is full or memory runs out.
int cycle_add(inspect_plan_t *plan, const char *fmt, ...)
{
    if (plan->n_cycles >= INSPECT_CYCLES) return -1;
    jb_buf b = {};
    va_list ap, again;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so a copy is kept for the second pass.
    va_copy(again, ap);
    // Sized to the text: a far-off coordinate printed "%.6f" runs to hundreds of digits.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *head = n >= 0 ? (char *)malloc((size_t)n + 1) : nullptr;
    if (head) vsnprintf(head, (size_t)n + 1, fmt, again);
    va_end(again);
    if (!head) return -1;
    jb_puts(&b, head);
    free(head);
    jb_putf(&b, ",\"safe_z\":%.6f,\"probe\":%s", plan->safe_z, plan->probe_json);
    if (plan->env_on) {
        // A limit that is not set is written as null, which the probe job reads as open.
        char v[6][48];
        for (int i = 0; i < 3; i++) {
            inspect_tl::put_coord(v[i], sizeof v[i], plan->env_min[i]);
            inspect_tl::put_coord(v[3 + i], sizeof v[3 + i], plan->env_max[i]);
        }
        jb_putf(&b, ",\"env\":{\"min\":[%s,%s,%s],\"max\":[%s,%s,%s]}", v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    jb_puts(&b, "}");
    plan->cycles[plan->n_cycles] = jb_take(&b);
    return plan->n_cycles++;
}

double tool_d(const inspect_plan_t *plan, json_node *feature)
{
    json_node *t = json_get(feature, "tool");
    double d = NAN;
    if (t && t->kind == JSON_STRING) {
        d = inspect_tl::spec_d(t->text, nullptr);
    } else if (t && t->kind == JSON_NUMBER && std::fabs(t->number) < 1e9) {
        char key[16];
        snprintf(key, sizeof key, "%d", (int)t->number);
        d = inspect_tl::spec_d(json_str(json_get(plan->tools, key), nullptr), nullptr);
    }
    // If the feature's tool cannot be read, the job's tool diameter is used.
    return std::isfinite(d) ? d : plan->job_tool_d;
}

double tool_angle(const inspect_plan_t *plan, json_node *feature)
{
    double a = NAN;
    json_node *t = json_get(feature, "tool");
    // Only a string spec can give an angle; numeric tools are not looked up here.
    if (t && t->kind == JSON_STRING) inspect_tl::spec_d(t->text, &a);
    if (std::isfinite(a)) return a;
    return plan->job_v_angle > 1 && plan->job_v_angle < 179 ? plan->job_v_angle : 90;
}

double knum(json_node *feature, const char *key)
{
    // "d" is routed through fits_d rather than read directly; a missing key gives NaN.
    if (!strcmp(key, "d")) return fits_d(feature);
    return json_num(json_get(feature, key), NAN);
}

void ball_would(inspect_item_t *item, double width)
{
    // The width less 1 mm, rounded down to 0.1. For example, width 2.47 gives 14.7, floored to 14,
    // so 1.4. The 1e-9 keeps a value such as 14.9999999 from dropping to 14.
    double b = std::floor((width - 1) * 10 + 1e-9) / 10;
    size_t n = strlen(item->why);
    // A ball under 0.3 is not suggested, and the text is only appended when `why` still has room.
    if (b >= 0.3 && n + 1 <= sizeof item->why - 1)
        snprintf(item->why + n, sizeof item->why - n, " - a %g mm ball would", b);
}

} // namespace inspect_in
