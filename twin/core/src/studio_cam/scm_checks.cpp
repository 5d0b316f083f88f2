// The checks of the job: the twin's set-up check, each operation's problems and the nest's order.
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "studio_cam/scm_internal.h"

static bool scm_checks_say(char *msg, const char *text) {
    if (msg) snprintf(msg, 200, "%s", i18n_gettext("cam", text));
    return true;
}

static bool scm_checks_shape_named(const char *name) {
    if (!name || !name[0]) return false;
    for (int i = 0; i < scm_c.n_shapes; i++)
        if (!strcmp(scm_c.shapes[i].name, name)) return true;
    return false;
}

// A polygon needs three corners, so at least two separators, and every corner must read.
static bool scm_checks_polygon(const char *points) {
    int semis = 0;
    for (const char *p = points; *p; p++) semis += *p == ';';
    if (semis < 2) return false;
    jb_buf b = {};
    bool ok = points_json(&b, points);
    jb_free(&b);
    return ok;
}

static bool scm_checks_outline(const scm_op_t *o, char *msg) {
    switch (o->shape) {
    case 1:
        if (!(o->x1 > o->x0 && o->y1 > o->y0)) return scm_checks_say(msg, "Give the rectangle's corners: From X, Y below To X, Y");
        return false;
    case 2:
        if (!(o->d > 0)) return scm_checks_say(msg, "Give the circle's diameter");
        return false;
    case 3:
        if (!scm_checks_polygon(o->points)) return scm_checks_say(msg, "Give the polygon's corners (x,y; x,y ...), three or more");
        return false;
    default:
        if (!scm_checks_shape_named(o->geometry)) return scm_checks_say(msg, "Pick a shape for it (import one under Shapes)");
        return false;
    }
}

static bool scm_checks_holes(const scm_op_t *o, char *msg) {
    const char *p = o->points;
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) return scm_checks_say(msg, "Give the holes' centres (x,y; x,y ...)");
    jb_buf b = {};
    bool ok = points_json(&b, o->points);
    jb_free(&b);
    if (!ok) return scm_checks_say(msg, "The holes' centres must be written x,y; x,y ...");
    return false;
}

static bool scm_checks_depth(const scm_op_t *o, char *msg) {
    if (!(o->depth > 0)) return scm_checks_say(msg, "The depth must be more than 0");
    return false;
}

bool op_bad(const scm_op_t *o, char *msg) {
    if (msg) msg[0] = 0;
    if (!o) return false;
    switch (o->kind) {
    case 0:  // pocket
    case 1:  // contour
    case 7:  // chamfer
        if (scm_checks_outline(o, msg)) return true;
        if (o->kind == 7) return !(o->width > 0) && scm_checks_say(msg, "Give the chamfer's width");
        return scm_checks_depth(o, msg);
    case 2:  // engrave
        if (!o->text[0]) return scm_checks_say(msg, "Write the text to engrave");
        return scm_checks_depth(o, msg);
    case 5:  // drill
    case 6:  // bore
        return scm_checks_holes(o, msg) || scm_checks_depth(o, msg);
    case 8:  // thread milling
        if (!o->thread[0]) return scm_checks_say(msg, "Give the thread (M8, 1/4-20 UNC, G1/4)");
        return scm_checks_holes(o, msg) || scm_checks_depth(o, msg);
    case 9:  // kept as read: the generator judges it
        return false;
    default:
        return scm_checks_depth(o, msg);
    }
}

// Nothing to take until the results of generation are held.
void checks_take(void) {}

// The parts in cutting order: those the layout placed first, in its order, then the rest by
// index.
int nest_order(bool use_layout, int out[SCM_PARTS]) {
    int n = 0;
    bool in[SCM_PARTS] = {};
    if (use_layout) {
        int order[SCM_PARTS];
        int k = lay_order(order);
        for (int i = 0; i < k; i++) {
            int p = order[i];
            if (p < 0 || p >= scm_c.nest.n_parts || p >= SCM_PARTS || in[p]) continue;
            in[p] = true;
            out[n++] = p;
        }
    }
    for (int p = 0; p < scm_c.nest.n_parts && p < SCM_PARTS; p++)
        if (!in[p]) out[n++] = p;
    return n;
}

int nest_op_nth(int m) {
    if (scm_c.nest.n_parts < 1) return 1;
    int order[SCM_PARTS];
    int n = nest_order(lay_fresh(), order);
    int count = 0;
    for (int i = 0; i < n; i++)
        for (int e = 0; e < scm_c.n_ops; e++) {
            if (scm_c.ops[e].part != order[i]) continue;
            count++;
            if (e == m) return count;
        }
    return count + 1;
}
