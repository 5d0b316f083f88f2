// The CAM self-test's form, byte-for-byte and V-groove inspection checks, on the inspection
// bench's made-up parts: a plate whose walls lean, bow and whose pocket is elliptical, and a
// plate of V grooves.
#include "cam_cli/selftest_form.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam_cli/selftest.h"
#include "cam_cli/selftest_inspect.h"
#include "cam_cli/selftest_util.h"
#include "foundation/json.h"
#include "inspect/inspect.h"

namespace {

// Adapter that gives if_top the part-and-point signature taken by the fourth field of ip_part_t;
// the part pointer is ignored, so the surface depends only on x and y.
double ifm_if_top(const ip_part_t *, double x, double y)
{
    return if_top(x, y);
}

// Same adapter for gr_top, used by the groove test's part.
double ifm_gr_top(const ip_part_t *, double x, double y)
{
    return gr_top(x, y);
}

// The check of that name in the entry: the first, or the last.
json_node *ifm_named(json_node *entry, const char *name, bool last)
{
    // When `last` is false, the loop stops at the first check with a matching name. When it is
    // true, the loop runs to the end and keeps the last match. With no "checks" array or no match,
    // `found` stays nullptr.
    json_node *checks = json_get(entry, "checks"), *found = nullptr;
    for (size_t k = 0; checks && k < checks->count; k++) {
        // A nonzero strcmp means the name differs, so that check is skipped. A check without a
        // "name" reads as "", so it can only match an empty `name`.
        if (strcmp(json_str(json_get(json_at(checks, k), "name"), ""), name)) continue;
        found = json_at(checks, k);
        if (!last) break;
    }
    return found;
}

// NAN is the fallback handed to json_num. A missing value then fails every caller test written as
// `!(fabs(...) <= limit)`, because any comparison with NaN is false.
double ifm_num(json_node *n, const char *key)
{
    return json_num(json_get(n, key), NAN);
}

// Three features, numbered 1 to 3 in ifm_form_rows: a 6 mm deep rectangular pocket, a circular
// pocket and a drilled hole. Planning, the class runs and the refusal checks all use this one job.
const char ifm_form_job[] =
    "{\"tool\": \"flat 6 n3 L20\", \"features\": ["
    "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 50, \"y1\": 40, \"depth\": 6},"
    "{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 80, \"cy\": 25, \"d\": 20, \"depth\": 4},"
    "{\"op\": \"drill\", \"tool\": \"drill 6 118\", \"points\": [[105, 45]], \"depth\": 20}]}";

// The made-up part's job of the probe inspection, as in its own check.
const char ifm_part_job[] =
    "{\"tool\": \"flat 6 n3 L20\", \"features\": ["
    "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 50, \"y1\": 40, \"depth\": 5},"
    "{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 80, \"cy\": 25, \"d\": 20, \"depth\": 4},"
    "{\"op\": \"slot\", \"x0\": 20, \"y0\": 55, \"x1\": 60, \"y1\": 55, \"width\": 8, \"depth\": 3},"
    "{\"op\": \"drill\", \"tool\": \"drill 6 118\", \"points\": [[105, 15], [105, 45]], \"depth\": 20},"
    "{\"op\": \"face\", \"x0\": -5, \"y0\": 66, \"x1\": 125, \"y1\": 75, \"depth\": 0.5},"
    "{\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 50, \"y1\": 40, \"width\": 1, "
    "\"tool\": \"v 6 90\"},"
    "{\"op\": \"engrave\", \"text\": \"KR5\", \"x\": 70, \"y\": 60, \"height\": 5, \"depth\": 0.2},"
    "{\"op\": \"chamfer\", \"shape\": \"circle\", \"cx\": 105, \"cy\": 15, \"d\": 6, \"width\": 1, \"tool\": \"v 6 90\"},"
    "{\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 120, \"y1\": 70, \"width\": 1, "
    "\"tool\": \"v 6 90\"}]}";

// Each row gives a class letter, a kind and a length, and the tolerance inspect_iso2768_2 must
// return within 1e-12. For example, 'H', kind 3, 10 mm must give 0.02.
void ifm_tables(st_text_t *t)
{
    static const struct {
        char cls;
        int kind;
        double length, tol;
    } rows[] = {
        {'H', 3, 10, 0.02},   {'K', 3, 10.01, 0.1}, {'L', 3, 3000, 1.6}, {'H', 4, 100, 0.2}, {'K', 4, 100.01, 0.6},
        {'L', 4, 3000, 2.0},  {'H', 5, 1, 0.1},     {'K', 5, 999, 0.2},  {'L', 5, 1, 0.5},
    };
    for (const auto &r : rows) {
        double got = inspect_iso2768_2(r.cls, r.kind, r.length);
        // The comparison is negated rather than written with `>`, so a NaN result also counts as a
        // mismatch.
        if (!(std::fabs(got - r.tol) <= 1e-12))
            st_add(t, " table: %c %d %g gives %g (want %g);", r.cls, r.kind, r.length, got, r.tol);
    }
    // A length just past 3000 mm must give NaN, not the last row's value.
    if (!std::isnan(inspect_iso2768_2('K', 3, 3000.5))) st_add(t, " table 1 over 3000 mm not NAN;");
}

// The form job planned in a class: its form touches and cycles, or -1 with the refusal noted.
void ifm_planned(st_text_t *t, const char *frame_text, int *touches, int *cycles)
{
    // ip_preset sets this plan up again on every call, and inspect_free releases it before return.
    static inspect_plan_t plan;
    // The origin part has no surface function, because only planning happens here and nothing is
    // probed.
    const ip_part_t origin = {0, 0, -50, nullptr};
    ip_preset(&plan, &origin);
    char err[300] = "", msg[600] = "";
    // Both parses write into the same `err`, so a message from the job parse may be replaced by
    // one from the frame parse.
    json_node *job = json_parse(ifm_form_job, err, sizeof err), *frame = json_parse(frame_text, err, sizeof err);
    *touches = *cycles = -1;
    if (job && frame && inspect_plan(&plan, json_get(job, "features"), frame, msg, sizeof msg)) {
        *touches = plan.form_touches;
        *cycles = plan.n_cycles;
    } else {
        // The planner's own refusal in `msg` takes precedence; the parse error is used only when
        // `msg` is empty.
        st_add(t, " plan %s: %s;", frame_text, msg[0] ? msg : err);
    }
    inspect_free(&plan);
    json_free(job), json_free(frame);
}

// One expected check: the 1-based feature number, the check name, the expected measured value, how
// far the twin's predicted value may stray from it, and the verdict wanted in class H and in class
// K.
struct ifm_row_t {
    int feature;
    const char *check;
    double value, predicted;
    const char *in_h, *in_k;
};

// Each measured value must match within 0.002. The predicted value is compared with the same
// expected value, so flatness 0.036 with 0.01 accepts a prediction from 0.026 to 0.046. Three rows
// are "out" in H, and the summary check below relies on that count.
const ifm_row_t ifm_form_rows[] = {
    {1, "flatness", 0.036, 0.01, "ok", "ok"},        {1, "perpendicular", 0.24, 0.15, "out", "ok"},
    {1, "straight_y0", 0, 0.06, "ok", "ok"},         {1, "straight_y1", 0.108375, 0.06, "out", "ok"},
    {1, "size_y", 29.85, 0.06, "ok", "ok"},          {2, "circularity", 0.12, 0.06, "out", "ok"},
    {2, "perpendicular", 0, 0.15, "ok", "ok"},       {2, "flatness", 0, 0.01, "ok", "ok"},
    {3, "circularity", 0, 0.06, "ok", "ok"},         {3, "perpendicular", 0.05, 0.15, "ok", "ok"},
    {3, "diameter", 5.95, 0.06, "ok", "ok"},
};

// Fingerprints the form job on the surface from ifm_if_top under class `cls`. It checks every row
// of ifm_form_rows, then the report's summary and the tolerance basis of the hole's circularity.
// Failures are appended to `t`.
void ifm_form_run(st_text_t *t, const char *cls)
{
    char frame[64], err[300] = "";
    snprintf(frame, sizeof frame, "{\"tol\":{\"class\":\"%s\"}}", cls);
    const ip_part_t part = {-180, -140, -50, ifm_if_top};
    json_node *report = nullptr;
    if (!ip_fingerprint(&part, ifm_form_job, frame, &report, err, 0.005)) {
        st_add(t, "%s;", err);
        json_free(report);
        return;
    }
    // `cls` must have at least two characters; the second ('H' or 'K') selects which verdict
    // column applies.
    bool h = cls[1] == 'H';
    json_node *features = json_get(report, "features");
    for (const ifm_row_t &r : ifm_form_rows) {
        // Row features are 1-based and the report's array is 0-based, so feature 1 is index 0.
        json_node *c = ifm_named(json_at(features, (size_t)(r.feature - 1)), r.check, false);
        double m = ifm_num(c, "measured"), p = ifm_num(c, "predicted");
        const char *verdict = json_str(json_get(c, "verdict"), "?"), *want = h ? r.in_h : r.in_k;
        if (!c || !(std::fabs(m - r.value) <= 0.002) || !(std::fabs(p - r.value) <= r.predicted) || strcmp(verdict, want))
            st_add(t, " %s %d %s: measured %.5f estimated %.5f %s (want %.5f %s);", cls, r.feature, r.check, m, p,
                    verdict, r.value, want);
    }
    // This takes the last "circularity" check of feature 2 (index 1), whereas the row loop above
    // took the first one.
    json_node *circ = ifm_named(json_at(features, 1), "circularity", true), *basis = json_get(circ, "tol_basis");
    double out = json_path_num(report, "summary.out", NAN), more = json_path_num(report, "summary.form_touches", NAN);
    const char *tol_class = json_str(json_path(report, "summary.tol_class"), "");
    // `method` is 1 only when the summary's form_method text contains that phrase.
    int method = strstr(json_str(json_path(report, "summary.form_method"), ""), "not ISO 1101's minimum zone") != nullptr;
    const char *standard = json_str(json_get(basis, "standard"), ""), *bclass = json_str(json_get(basis, "class"), "");
    double table = ifm_num(basis, "table"), tol = ifm_num(circ, "tol"), lobing = ifm_num(circ, "probe_lobing");
    const char *note = json_str(json_get(circ, "note"), "");
    // A one-character string of the class letter, compared with the basis's "class" field.
    char letter[2] = {cls[1], 0};
    // The expected out count is 3 in H, one for each "out" row, and 0 in K. Form touches must be
    // 46, matching the extra touches ifm_planned expects for "mH".
    bool held = out == (h ? 3 : 0) && more == 46 && !strcmp(tol_class, cls) && method &&
                !strcmp(standard, "ISO 2768-2") && table == 4 && !strcmp(bclass, letter) &&
                std::fabs(tol - (h ? 0.1 : 0.2)) <= 1e-9 && std::fabs(lobing - 0.01) <= 1e-9 &&
                strstr(note, "not calibrated by direction");
    if (!held)
        st_add(t, " %s: %g out, %g touches more, class %s, method %d, circularity's basis %s %g %s, tol %g, lobing %g %s;",
                cls, out, more, tol_class, method, standard, table, bclass, tol, lobing, note);
    json_free(report);
}

// The default made-up part's pocket under its 1 mm chamfer, `depth` deep, in class fK.
json_node *ifm_chamfered(double depth, char err[300])
{
    char job[600];
    // %g prints the depth plainly, so 5 becomes `"depth": 5` and 4 becomes `"depth": 4`.
    snprintf(job, sizeof job,
             "{\"tool\": \"flat 6 n3 L20\", \"features\": [{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 10, "
             "\"y0\": 10, \"x1\": 50, \"y1\": 40, \"depth\": %g}, {\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": "
             "10, \"y0\": 10, \"x1\": 50, \"y1\": 40, \"width\": 1, \"tool\": \"v 6 90\"}]}",
             depth);
    const ip_part_t part = {-180, -140, -50, nullptr};
    json_node *report = nullptr;
    if (!ip_fingerprint(&part, job, "{\"tol\":{\"class\":\"fK\"}}", &report, err, 0)) {
        json_free(report);
        return nullptr;
    }
    return report;
}

// At 5 mm deep, the pocket's wall must be touched below the chamfer: perpendicularity at most
// 0.003 and "ok". At 4 mm, the wall left under the chamfer must be refused as too short.
void ifm_chamfers(st_text_t *t)
{
    char err[300] = "";
    json_node *report = ifm_chamfered(5, err);
    if (!report) {
        st_add(t, " chamfered pocket:%s;", err);
    } else {
        json_node *c = ifm_named(json_at(json_get(report, "features"), 0), "perpendicular", false);
        double m = ifm_num(c, "measured");
        const char *verdict = json_str(json_get(c, "verdict"), "?");
        // A NaN measurement also fails here, because `!(m <= 0.003)` is true for NaN.
        if (!(m <= 0.003) || strcmp(verdict, "ok"))
            st_add(t, " chamfered pocket's perpendicularity %.4f %s (want about 0, ok: touched under the chamfer);", m,
                    verdict);
    }
    json_free(report);
    report = ifm_chamfered(4, err);
    if (!report) {
        st_add(t, " shallow chamfered pocket:%s;", err);
    } else {
        json_node *c = ifm_named(json_at(json_get(report, "features"), 0), "perpendicular", false);
        const char *verdict = json_str(json_get(c, "verdict"), "?"), *why = json_str(json_get(c, "why"), "");
        if (strcmp(verdict, "not measured") || !strstr(why, "too short to tell a lean"))
            st_add(t, " shallow chamfered pocket's perpendicularity %s, why '%s' (want not measured, too short);",
                    verdict, why);
    }
    json_free(report);
}

// Each malformed class must make ip_fingerprint return 0 with an error naming ISO 2768-2. A
// nonzero fingerprint, or any other message, is recorded as a failure.
void ifm_unknown_classes(st_text_t *t)
{
    const ip_part_t part = {-180, -140, -50, ifm_if_top};
    for (const char *cls : {"mX", "mKH", "K", "Hm"}) {
        char frame[64], err[300] = "";
        snprintf(frame, sizeof frame, "{\"tol\":{\"class\":\"%s\"}}", cls);
        json_node *report = nullptr;
        uint64_t fp = ip_fingerprint(&part, ifm_form_job, frame, &report, err, 0);
        json_free(report);
        if (fp || !strstr(err, "ISO 2768-2's after it")) st_add(t, " %s not refused (%s);", frame, err);
    }
}

// The made-up part's job fingerprinted before ISO 2768-2 existed: one for no class and f (the
// default), one for m. Changed only with a deliberate change of the plan, program or report.
const uint64_t ifm_bytes_f = 0x26efee94730831b2ull;
// The fingerprint expected for class m. inspect_bytes_test compares its runs against these two
// constants exactly.
const uint64_t ifm_bytes_m = 0xd83e65b08f838514ull;

// One expected groove check. `within` bounds the gap between the measured and expected values,
// `predicted` bounds the gap for the twin's estimate, and a single verdict applies because these
// runs use no class.
struct ifm_groove_row_t {
    int feature;
    const char *check;
    double value, within, predicted;
    const char *verdict;
};

// Features 5 and 7 have no rows; the test checks only their "why" text. Feature 4 must be "out" on
// both angle and width, while its depth stays "ok".
const ifm_groove_row_t ifm_groove_rows[] = {
    {1, "groove_width", 3, 0.002, 0.1, "ok"},        {1, "groove_depth", 1.5, 0.002, 0.1, "ok"},
    {1, "groove_angle", 90, 0.02, 1.5, "ok"},        {1, "groove_offset", 0, 0.002, 0.06, "ok"},
    {2, "groove_width", 3.00222, 0.002, 0.1, "ok"},  {2, "groove_depth", 2.6, 0.002, 0.1, "ok"},
    {2, "groove_angle", 60, 0.02, 1.5, "ok"},        {3, "groove_offset", 0.05, 0.002, 0.06, "ok"},
    {3, "groove_width", 3, 0.002, 0.1, "ok"},        {4, "groove_angle", 92, 0.02, 1.5, "out"},
    {4, "groove_width", 3.10659, 0.002, 0.1, "out"}, {4, "groove_depth", 1.5, 0.002, 0.1, "ok"},
    {6, "groove_width", 4, 0.002, 0.1, "ok"},        {6, "groove_depth", 2, 0.002, 0.1, "ok"},
    {6, "groove_angle", 90, 0.02, 1.5, "ok"},        {6, "groove_offset", 0, 0.002, 0.06, "ok"},
};

// Seven features matching the numbers used above. Feature 5 is the 0.3 mm deep engraving and
// feature 7 is the text, which the test expects to report as engraved with an end mill.
const char ifm_groove_job[] =
    "{\"tool\": \"flat 6 n3 L20\", \"features\": ["
    "{\"op\": \"engrave\", \"svg_path\": \"M 10 20 L 60 20\", \"depth\": 1.5, \"tool\": \"v 6 90\"},"
    "{\"op\": \"engrave\", \"svg_path\": \"M 10 32 L 60 32\", \"depth\": 2.6, \"tool\": \"v 6 60\"},"
    "{\"op\": \"engrave\", \"svg_path\": \"M 10 44 L 60 44\", \"depth\": 1.5, \"tool\": \"v 6 90\"},"
    "{\"op\": \"engrave\", \"svg_path\": \"M 10 56 L 60 56\", \"depth\": 1.5, \"tool\": \"v 6 90\"},"
    "{\"op\": \"engrave\", \"svg_path\": \"M 70 30 L 110 30\", \"depth\": 0.3, \"tool\": \"v 6 90\"},"
    "{\"op\": \"vcarve\", \"shape\": \"rect\", \"x0\": 70, \"y0\": 50, \"x1\": 100, \"y1\": 54, \"tool\": \"v 6 90\"},"
    "{\"op\": \"engrave\", \"text\": \"KR5\", \"x\": 70, \"y\": 60, \"height\": 5, \"depth\": 0.2}]}";

// The first entry of that feature holding a check of that name.
json_node *ifm_groove_check(json_node *features, int feature, const char *name)
{
    // The search matches on each entry's "feature" field, not its position, so several report
    // entries may share a feature and the first one holding the check wins. A missing field reads
    // as 0, which no row uses.
    for (size_t i = 0; features && i < features->count; i++) {
        json_node *f = json_at(features, i);
        if ((int)json_num(json_get(f, "feature"), 0) != feature) continue;
        json_node *c = ifm_named(f, name, false);
        if (c) return c;
    }
    return nullptr;
}

// Returns the "why" of the first entry of that feature that has one. It returns "" otherwise, so
// the caller's strstr tests fail.
const char *ifm_why_of(json_node *features, int feature)
{
    for (size_t i = 0; features && i < features->count; i++) {
        json_node *f = json_at(features, i);
        if ((int)json_num(json_get(f, "feature"), 0) == feature && json_get(f, "why")) return json_str(json_get(f, "why"), "");
    }
    return "";
}

}   // namespace

// Runs the table, planning, class, chamfer and refusal checks in turn, collecting every mismatch
// in `t`. It reports once through check, which passes only if nothing set t.bad.
void inspect_form_test(void)
{
    const char *name = "ISO 2768-2's form checks (docs/11 22.6): its tables; \"mH\" adds 46 touches in 5 cycles on a "
                       "made-up part - a pocket's floor rising to a ridge (flatness 0.036 by nine), a wall leaning in "
                       "(perpendicularity 0.24 by two depths: out in H), a wall bowing in (straightness 0.108 by "
                       "five: out in H), an elliptical pocket (circularity 0.12 by eight: out in H), a hole's leaning "
                       "axis (0.05); all ok in K; the twin's estimates near; the probe's own lobing said; one letter "
                       "adds none; a class it does not know refused; a pocket with chamfered edges touched under its "
                       "chamfer (upright)";
    // `t` is static but is replaced by a fresh st_text on every call, so earlier text does not
    // carry over.
    static st_text_t t;
    t = st_text(1500);
    ifm_tables(&t);
    int touches_m, cycles_m, touches_h, cycles_h;
    // Class "m" must add no form touches in 6 cycles. "mH" must add 46 touches in 11 cycles, so
    // the letter adds 11 - 6 = 5 cycles.
    ifm_planned(&t, "{\"tol\":{\"class\":\"m\"}}", &touches_m, &cycles_m);
    ifm_planned(&t, "{\"tol\":{\"class\":\"mH\"}}", &touches_h, &cycles_h);
    if (touches_m != 0 || touches_h != 46 || cycles_m != 6 || cycles_h != 11)
        st_add(&t, " touches more %d, %d (want 0, 46), cycles %d, %d (want 6, 11);", touches_m, touches_h, cycles_m,
                cycles_h);
    // Both letters run on the same job, and only the verdict column and summary expectations
    // differ.
    ifm_form_run(&t, "mH");
    ifm_form_run(&t, "mK");
    ifm_chamfers(&t);
    ifm_unknown_classes(&t);
    check(name, !t.bad, "%s%s", t.bad ? "" : "all as expected", t.text);
}

void inspect_bytes_test(void)
{
    const char *name = "one letter of ISO 2768-1 inspects byte for byte as before ISO 2768-2's form checks (docs/11 "
                       "22.6): the made-up part's job with no class, f and m - its cycles, probing program and report "
                       "the same FNV-1a 64";
    static st_text_t t;
    t = st_text(900);
    // A part with no surface function is used here, unlike the form runs that use ifm_if_top.
    const ip_part_t part = {-180, -140, -50, nullptr};
    // No frame and class f must both give ifm_bytes_f; class m must give ifm_bytes_m.
    static const struct {
        const char *frame;
        const uint64_t *want;
    } runs[] = {
        {nullptr, &ifm_bytes_f},
        {"{\"tol\":{\"class\":\"f\"}}", &ifm_bytes_f},
        {"{\"tol\":{\"class\":\"m\"}}", &ifm_bytes_m},
    };
    for (const auto &r : runs) {
        char err[300] = "";
        // No report is requested; only the returned fingerprint is compared.
        uint64_t fp = ip_fingerprint(&part, ifm_part_job, r.frame, nullptr, err, 0);
        // `err` is appended so that a failed run (fingerprint 0) shows its reason next to the hex
        // values.
        if (fp != *r.want)
            st_add(&t, " class %s: %016llx (want %016llx)%s;", r.frame ? r.frame : "(none)", (unsigned long long)fp,
                    (unsigned long long)*r.want, err);
    }
    check(name, !t.bad, "%s%s", t.bad ? "" : "all as expected", t.text);
}

// Fingerprints the groove job on the surface from ifm_gr_top. It checks each groove row, then
// counts the probing stations and reads the "why" of the two features that must not be measured.
void inspect_groove_test(void)
{
    const char *name = "V grooves by two touches on each flank (docs/11 22.7): engraved with 90 and 60 degree bits, one "
                       "0.05 off its line, one with a 92 degree bit (out as made), a V-carved strip at its ridge - "
                       "width, depth, angle and offset measured to 2 um, the twin's estimates near; a shallow one and "
                       "an end mill's engraving not measured, why said";
    static st_text_t t;
    t = st_text(1500);
    const ip_part_t part = {-180, -140, -50, ifm_gr_top};
    char err[300] = "";
    json_node *report = nullptr;
    // No frame is passed, so the verdicts come from the run's default tolerances.
    if (!ip_fingerprint(&part, ifm_groove_job, nullptr, &report, err, 0)) {
        st_add(&t, "%s;", err);
    } else {
        json_node *features = json_get(report, "features");
        for (const ifm_groove_row_t &r : ifm_groove_rows) {
            json_node *c = ifm_groove_check(features, r.feature, r.check);
            double m = ifm_num(c, "measured"), p = ifm_num(c, "predicted");
            const char *verdict = json_str(json_get(c, "verdict"), "?");
            if (!c || !(std::fabs(m - r.value) <= r.within) || !(std::fabs(p - r.value) <= r.predicted) ||
                strcmp(verdict, r.verdict))
                st_add(&t, " %d %s: measured %.5f estimated %.5f %s (want %.5f %s);", r.feature, r.check, m, p,
                        verdict, r.value, r.verdict);
        }
        // A station counts when an entry has "checks" and a "hole" value of at least 1, and
        // exactly 5 are expected.
        int stations = 0;
        for (size_t i = 0; features && i < features->count; i++) {
            json_node *f = json_at(features, i);
            stations += json_get(f, "checks") && json_num(json_get(f, "hole"), 0) >= 1;
        }
        // The shallow engraving's reason must name the 0.60 mm width and a smaller ball, and the
        // text's reason must say it was engraved with an end mill.
        const char *shallow = ifm_why_of(features, 5), *end_mill = ifm_why_of(features, 7);
        if (stations != 5 || !strstr(shallow, "a groove 0.60 mm wide") || !strstr(shallow, "a smaller ball") ||
            !strstr(end_mill, "engraved with an end mill"))
            st_add(&t, " %d stations (want 5: one a groove), the shallow one's why '%s', the end mill's '%s';", stations,
                    shallow, end_mill);
    }
    // The report is freed after either branch.
    json_free(report);
    check(name, !t.bad, "%s%s", t.bad ? "" : "all as expected", t.text);
}
