// Tool wear. Contact time and cut length per tool, the used share of the Taylor life for the
// material in use, and from it the flank wear through a run-in, steady and late curve.
#include "stock/wear.h"

#include <cmath>
#include <cstring>

#include "foundation/cam_math.h"
#include "foundation/json.h"

// These settings are the tracking flag, the clearance angle in degrees, the run-in share of life
// and of wear, the late-wear slope factor, and the critical-wear factor per mm of diameter with
// its floor. A tan_alpha of 0 means the tangent has not been computed yet.
static struct {
    uint8_t track;
    double alpha_deg;
    double run_in[2];
    double late_slope;
    double vb_c_d, vb_c_min;
    double tan_alpha;
} g_set = {1, 10, {0.05, 0.3}, 3, 0.03, 0.01, 0};

// Records are kept in mount order. g_unlived runs in parallel and holds the contact seconds booked
// while no valid life was known. g_current is an index into both arrays, or -1.
static wear_tool_t g_tools[WEAR_TOOLS];
static double g_unlived[WEAR_TOOLS];
static int g_count, g_current = -1;

static double tan_alpha(void)
{
    // The tangent is computed lazily here, or by wear_load. With an angle of 0 it stays 0 and this
    // check runs again on every call.
    if (g_set.tan_alpha == 0 && g_set.alpha_deg != 0) g_set.tan_alpha = cam_tan(g_set.alpha_deg * M_PI / 180);
    return g_set.tan_alpha;
}

void wear_reset(void)
{
    g_count = 0, g_current = -1;
    memset(g_tools, 0, sizeof g_tools);
    memset(g_unlived, 0, sizeof g_unlived);
}

void wear_load(json_node *root)
{
    json_node *w = json_path(root, "cutting.wear");
    json_node *track = json_get(w, "track");
    // Tracking stays on unless "track" is the boolean false. A value of any other kind counts as
    // on and is left unmarked as read.
    g_set.track = !(track && track->kind == JSON_BOOL && !track->flag);
    if (track && track->kind == JSON_BOOL) track->was_read = true;
    g_set.alpha_deg = json_path_num(w, "alpha_deg", 10);
    double a = json_path_num(w, "run_in.0", 0.05), b = json_path_num(w, "run_in.1", 0.3);
    // Both run-in values are replaced by the defaults unless a lies in (0,1) and b in [0,1].
    // wear_vb_mm divides by a and by 1-a, so a must stay inside (0,1).
    if (a > 0 && a < 1 && b >= 0 && b <= 1)
        g_set.run_in[0] = a, g_set.run_in[1] = b;
    else
        g_set.run_in[0] = 0.05, g_set.run_in[1] = 0.3;
    g_set.late_slope = json_path_num(w, "late_slope", 3);
    g_set.vb_c_d = json_path_num(w, "vb_c_d", 0.03);
    g_set.vb_c_min = json_path_num(w, "vb_c_min_mm", 0.01);
    g_set.tan_alpha = cam_tan(g_set.alpha_deg * M_PI / 180);
    // Switching tracking off drops every record and the current tool.
    if (!g_set.track) wear_reset();
}

void wear_life_parse(json_node *life, wear_life_t *out)
{
    wear_life_t &l = *out;
    l = wear_life_t{};
    l.vc_ref = json_path_num(life, "vc_ref_m_min", 0);
    l.t_ref = json_path_num(life, "t_ref_min", 0);
    l.n = json_path_num(life, "taylor_n", 0);
    l.vb_c = json_path_num(life, "vb_c_mm", 0.3);
    // The basis is 'v' only for the exact string "vb". Any other value, or a missing one, gives
    // 'l'.
    l.basis = !strcmp(json_str(json_get(life, "basis"), "length"), "vb") ? 'v' : 'l';
    // The life is valid only when n lies in (0,1), since wear_note raises to the power 1/n.
    l.valid = l.vc_ref > 0 && l.t_ref > 0 && l.n > 0 && l.n < 1 && l.vb_c > 0;
}

void wear_tool_in(const char *spec, double diameter)
{
    g_current = -1;
    if (!g_set.track || !spec) return;
    // Mounting a spec that is already known keeps its wear and only updates its diameter.
    for (int i = 0; i < g_count; i++)
        if (!strcmp(g_tools[i].spec, spec)) {
            g_tools[i].d = diameter;
            g_current = i;
            return;
        }
    // When the table is full, the oldest record (index 0) is dropped. Both arrays shift together
    // so their indexes stay paired.
    if (g_count == WEAR_TOOLS) {
        memmove(g_tools, g_tools + 1, (WEAR_TOOLS - 1) * sizeof g_tools[0]);
        memmove(g_unlived, g_unlived + 1, (WEAR_TOOLS - 1) * sizeof g_unlived[0]);
        g_count--;
    }
    wear_tool_t &t = g_tools[g_count];
    t = wear_tool_t{};
    snprintf(t.spec, sizeof t.spec, "%s", spec);
    t.d = diameter;
    g_unlived[g_count] = 0;
    g_current = g_count++;
}

void wear_new(const char *spec)
{
    // Every record with this spec is reset, keeping only its spec and diameter, so the next
    // wear_note starts from zero life used.
    for (int i = 0; spec && i < g_count; i++)
        if (!strcmp(g_tools[i].spec, spec)) {
            wear_tool_t &t = g_tools[i];
            double d = t.d;
            char keep[64];
            // The spec is saved before the record is cleared, because clearing the value also
            // blanks the spec.
            memcpy(keep, t.spec, sizeof keep);
            t = wear_tool_t{};
            memcpy(t.spec, keep, sizeof keep);
            t.d = d;
            g_unlived[i] = 0;
        }
}

void wear_note(const wear_life_t *life, double seconds, double angle, double vc)
{
    if (!g_set.track || g_current < 0 || !(seconds > 0) || !(angle > 0) || !(vc > 0)) return;
    wear_tool_t &t = g_tools[g_current];
    // Contact time is the seconds scaled by the share of a revolution spent in material, with the
    // angle capped at a full turn. For example, 10 s at π rad gives 5 s. The cut length is vc in
    // m/min times those minutes.
    double c = seconds * fmin(angle, 2 * M_PI) / (2 * M_PI);
    t.contact_s += c;
    t.cut_m += vc * c / 60;
    if (life && life->valid) {
        // This is the Taylor life in minutes. With vc_ref 200, t_ref 15, n 0.25 and vc 400, T is
        // 15·0.5⁴ = 0.9375 min, so 5 s of contact adds about 0.089 to u.
        double T = life->t_ref * cam_pow(life->vc_ref / vc, 1 / life->n);
        t.u += c / 60 / T;
        t.basis = life->basis;
        // The critical wear is vb_c_d times the diameter, held at or above vb_c_min and at or
        // below the material's vb_c. For d 6 with the defaults, this gives min(max(0.01, 0.18),
        // 0.3) = 0.18 mm.
        t.vb_c = fmin(fmax(g_set.vb_c_min, g_set.vb_c_d * t.d), life->vb_c);
    } else {
        g_unlived[g_current] += c;
    }
}

int wear_count(void) { return g_count; }
// An index out of range yields null here and 0 from wear_unlived_s.
const wear_tool_t *wear_get(int i) { return i >= 0 && i < g_count ? &g_tools[i] : nullptr; }
int wear_current(void) { return g_current; }
double wear_unlived_s(int i) { return i >= 0 && i < g_count ? g_unlived[i] : 0; }
uint8_t wear_tracking(void) { return g_set.track; }

// The wear curve is piecewise linear: it rises to b·vbc at u=a, then climbs steadily to vbc at
// u=1, then climbs late_slope times faster. With vbc 0.18, a 0.05 and b 0.3, u 0.5 gives about
// 0.114 mm and u 1.2 gives about 0.260 mm.
double wear_vb_mm(const wear_tool_t *t)
{
    double vbc = t->vb_c, u = t->u, a = g_set.run_in[0], b = g_set.run_in[1];
    // Zero, negative or NaN values of vb_c or u give no wear.
    if (!(vbc > 0) || !(u > 0)) return 0;
    double vrun = b * vbc, slope = (vbc - vrun) / (1 - a);
    if (u <= a) return u * vrun / a;
    if (u <= 1) return vrun + (u - a) * slope;
    return vbc + (u - 1) * g_set.late_slope * slope;
}

// Edge recession is the flank wear times the tangent of the clearance angle, in µm. For example,
// 0.1 mm at 10° gives about 17.6 µm.
double wear_edge_um(const wear_tool_t *t) { return wear_vb_mm(t) * tan_alpha() * 1000; }

// Basis 0 is saved as "", which wear_restore maps back to 0.
static const char *basis_name(char b) { return b == 'v' ? "vb" : b == 'l' ? "length" : ""; }

void wear_save(jb_buf *b)
{
    jb_puts(b, "[");
    for (int i = 0; i < g_count; i++) {
        const wear_tool_t &t = g_tools[i];
        jb_puts(b, i ? ", {\"spec\": " : "{\"spec\": ");
        jb_str(b, t.spec);
        // The %.17g format lets every double round-trip exactly through the stored form.
        jb_putf(b,
                ", \"d\": %.17g, \"contact_s\": %.17g, \"cut_m\": %.17g, \"u\": %.17g, \"basis\": \"%s\", \"vb_c\": "
                "%.17g, \"unlived_s\": %.17g}",
                t.d, t.contact_s, t.cut_m, t.u, basis_name(t.basis), t.vb_c, g_unlived[i]);
    }
    jb_puts(b, "]");
}

void wear_restore(json_node *array)
{
    wear_reset();
    if (!array || array->kind != JSON_ARRAY) return;
    // At most WEAR_TOOLS records are read, and entries without a spec are skipped. No tool is
    // current afterwards.
    for (size_t i = 0; i < array->count && g_count < WEAR_TOOLS; i++) {
        json_node *e = array->items[i];
        const char *spec = json_str(json_get(e, "spec"), "");
        if (!*spec) continue;
        wear_tool_t &t = g_tools[g_count];
        t = wear_tool_t{};
        snprintf(t.spec, sizeof t.spec, "%s", spec);
        t.d = json_path_num(e, "d", 0);
        t.contact_s = json_path_num(e, "contact_s", 0);
        t.cut_m = json_path_num(e, "cut_m", 0);
        t.u = json_path_num(e, "u", 0);
        t.vb_c = json_path_num(e, "vb_c", 0);
        const char *basis = json_str(json_get(e, "basis"), "");
        // An unknown basis restores as 0, so the summary prints nulls for the life fields.
        t.basis = !strcmp(basis, "vb") ? 'v' : !strcmp(basis, "length") ? 'l' : 0;
        g_unlived[g_count++] = json_path_num(e, "unlived_s", 0);
    }
}

void wear_json(FILE *f)
{
    fprintf(f, "\"wear\": {\"track\": %s, \"effect\": false, \"alpha_deg\": %g, \"tools\": [",
            g_set.track ? "true" : "false", g_set.alpha_deg);
    for (int i = 0; i < g_count; i++) {
        const wear_tool_t &t = g_tools[i];
        fputs(i ? ", {\"spec\": " : "{\"spec\": ", f);
        json_fput_str(f, t.spec);   // a quote in a spec must not break the summary
        fprintf(f, ", \"d_mm\": %g, \"in_spindle\": %s, \"contact_s\": %.4f, \"cut_m\": %.4f, ", t.d,
                i == g_current ? "true" : "false", t.contact_s, t.cut_m);
        // Records that never had a valid life applied report nulls instead of wear figures.
        if (t.basis)
            fprintf(f,
                    "\"u\": %.6f, \"basis\": \"%s\", \"vb_c_mm\": %.4f, \"vb_mm\": %.5f, \"edge_um\": %.3f, \"over\": %s, ",
                    t.u, t.basis == 'v' ? "vb" : "length", t.vb_c, wear_vb_mm(&t), wear_edge_um(&t),
                    t.u > 1 ? "true" : "false");
        else
            fputs("\"u\": null, \"basis\": null, \"vb_c_mm\": null, \"vb_mm\": null, \"edge_um\": null, \"over\": false, ",
                  f);
        fprintf(f, "\"unlived_s\": %.4f}", g_unlived[i]);
    }
    fputs("]}", f);
}
