// Program generation requests: feature templates sized to the blank, the dialog's information
// line, the generator's dry run, the "program_generate" call on the tool runner and what its
// answer and the set-ups' check run bring. Window thread only.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "studio/sgn.h"
#include "studio/sgn_dialog.h"
#include "studio/sm_private.h"
#include "studio_edit/studio_edit.h"

// Turns a blank's setup into starting feature templates and the dialog's information line, checks
// a feature list with a local dry run of the generator, and sends the list as one
// "program_generate" call on the tool runner. generate_call records the program's name in
// sgn_dlg.generating. gen_done reads and clears that name, keeps the raw answer in G and hands the
// first program to the editor. When the answer carries a setups list with a check run, gen_done
// starts a "run_status" call tagged with G.seq, and check_done stores its report beside that
// number.
static struct {
    char *result;
    char name[96];
    int seq;
    char *check;
    int check_seq;
    bool checking;
} G;

// Hands out the kept answer without copying: the pointers stay valid until sgn_keep_result frees
// G.result for the next answer. G.seq counts the answers kept, so a caller can tell a new one from
// one it has already seen.
const char *sgn_last_result(const char **name, int *seq)
{
    if (name) *name = G.name;
    if (seq) *seq = G.seq;
    return G.result;
}

// The last usable check report, with check_seq holding the G.seq of the generation whose setups it
// checked; null until a check has come back.
const char *sgn_last_check(int *seq)
{
    if (seq) *seq = G.check_seq;
    return G.check;
}

// True from a successful start of the setups' check until check_done runs, whatever its outcome.
bool sgn_checking(void)
{
    return G.checking;
}

// ---- templates and the information line ------------------------------------------------------------------------

static json_node *sgn_setup_of(const bridge_state_t *state)
{
    // Null when there is no state, no placement or the text does not parse; each caller in this
    // file frees the result.
    return state && state->setup.place[0] ? json_parse(state->setup.place, nullptr, 0) : nullptr;
}

// Fills X, Y and Z in mm and keeps 60 × 40 × 10 unless the setup has a size whose first two
// entries are numbers. A bar shape reads the size as diameter and length, so "cylinder" with [50,
// 120] gives 50 × 50 × 120. A block with a missing third entry takes 10, so [80, 50] gives 80 × 50
// × 10.
void blank_size(const bridge_state_t *state, double size[3])
{
    size[0] = 60;
    size[1] = 40;
    size[2] = 10;
    json_node *setup = sgn_setup_of(state);
    const char *shape = json_str(json_get(setup, "shape"), "block");
    bool bar = !strcmp(shape, "cylinder") || !strcmp(shape, "tube") || !strcmp(shape, "rod") || !strcmp(shape, "hex");
    json_node *sz = json_get(setup, "size");
    if (sz && sz->kind == JSON_ARRAY && sz->count >= 2 && json_at(sz, 0)->kind == JSON_NUMBER &&
        json_at(sz, 1)->kind == JSON_NUMBER) {
        size[0] = json_num(json_at(sz, 0), 60);
        if (bar) {
            size[1] = size[0];
            size[2] = json_num(json_at(sz, 1), 10);
        } else {
            size[1] = json_num(json_at(sz, 1), 40);
            size[2] = sz->count >= 3 ? json_num(json_at(sz, 2), 10) : 10;
        }
    }
    json_free(setup);
}

static double sgn_half(double v)
{
    // Rounds to the nearest 0.5 mm, halves rounding up: 3.3 gives floor(7.1)/2 = 3.5, and 3.2
    // gives floor(6.9)/2 = 3.
    return std::floor(2 * v + 0.5) / 2;
}

bool sgn_template(const bridge_state_t *state, unsigned kind, char *buf, size_t n)
{
    // Kinds 0 to 8 pick face, rectangular pocket, circular pocket, slot, outside contour, inside
    // circular contour, drill, bore and engrave. Anything above 8 or a missing or empty buffer
    // yields false and leaves buf untouched.
    if (kind > 8 || !buf || !n) return false;
    double b[3];
    blank_size(state, b);
    double x = b[0], y = b[1], z = b[2];
    // With the default 60 × 40 × 10 blank: cx = 30, cy = 20, d = sgn_half(16) = 16, and depth =
    // sgn_half(min(3, 3)) = 3.
    double cx = sgn_half(x / 2), cy = sgn_half(y / 2), d = sgn_half(0.4 * std::fmin(x, y));
    double depth = sgn_half(std::fmin(0.3 * z, 3));
    // A very thin or flat blank rounds the depth to 0 or less, so the templates fall back to 0.5
    // mm; a 0.5 mm blank gives sgn_half(0.15) = 0, for instance.
    if (!(depth > 0)) depth = 0.5;
    switch (kind) {
    case 0:
        snprintf(buf, n, "{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": %g, \"y1\": %g, \"depth\": 0.2}", x, y);
        break;
    case 1:
        snprintf(buf, n,
                 "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": %g, \"y0\": %g, \"x1\": %g, \"y1\": %g, \"r\": 4, "
                 "\"depth\": %g}",
                 sgn_half(0.25 * x), sgn_half(0.25 * y), sgn_half(0.75 * x), sgn_half(0.75 * y), depth);
        break;
    case 2:
        snprintf(buf, n, "{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": %g, \"cy\": %g, \"d\": %g, \"depth\": %g}",
                 cx, cy, d, depth);
        break;
    case 3:
        snprintf(buf, n,
                 "{\"op\": \"slot\", \"x0\": %g, \"y0\": %g, \"x1\": %g, \"y1\": %g, \"width\": 8, \"depth\": %g}",
                 sgn_half(0.2 * x), cy, sgn_half(0.8 * x), cy, sgn_half(0.7 * depth));
        break;
    case 4:
        snprintf(buf, n,
                 "{\"op\": \"contour\", \"shape\": \"rect\", \"x0\": 3, \"y0\": 3, \"x1\": %g, \"y1\": %g, \"r\": 4, "
                 "\"side\": \"outside\", \"depth\": %g}",
                 x - 3, y - 3, depth);
        break;
    case 5:
        snprintf(buf, n,
                 "{\"op\": \"contour\", \"shape\": \"circle\", \"cx\": %g, \"cy\": %g, \"d\": %g, \"side\": \"inside\", "
                 "\"depth\": %g}",
                 cx, cy, d, depth);
        break;
    case 6:
        snprintf(buf, n, "{\"op\": \"drill\", \"points\": [[%g, %g], [%g, %g]], \"depth\": %g}", sgn_half(0.15 * x),
                 sgn_half(0.15 * y), sgn_half(0.85 * x), sgn_half(0.15 * y), sgn_half(std::fmin(0.5 * z, 5)));
        break;
    case 7:
        snprintf(buf, n, "{\"op\": \"bore\", \"points\": [[%g, %g]], \"d\": 10, \"depth\": %g}", cx, cy, depth);
        break;
    default:
        snprintf(buf, n, "{\"op\": \"engrave\", \"text\": \"KR-5\", \"x\": %g, \"y\": %g, \"height\": 6, \"depth\": 0.2}",
                 sgn_half(0.1 * x), sgn_half(0.1 * y));
        break;
    }
    return true;
}

void info_set(void)
{
    // Reads the snapshot in sgn_dlg.state, so the line describes the blank the dialog opened with.
    const bridge_state_t *s = &sgn_dlg.state;
    json_node *setup = sgn_setup_of(s);
    char material[40];
    // The material shows as "?" when the setup names none.
    sm_copy(material, json_str(json_get(setup, "material"), "?"));
    double b[3];
    blank_size(s, b);
    // A placement means a blank is on the table. Without one, the line names 6061 and the
    // snapshot's tool, or a default tool spec when the snapshot has none.
    if (s->setup.place[0])
        sm_fmt(sgn_dlg.info, sizeof sgn_dlg.info,
               i18n_gettext(nullptr, "Blank %g × %g × %g mm, %s; tool %s. The coordinates are the program's (G54, Z0 on "
                                     "the blank's top; with the work zero on its front-left corner, as set_work_zero "
                                     "puts it, X0 Y0 is that corner). Speed, feed and depth of cut follow from the "
                                     "material and the tool."),
               b[0], b[1], b[2], material, s->tool_spec);
    else
        sm_fmt(sgn_dlg.info, sizeof sgn_dlg.info,
               i18n_gettext(nullptr, "No blank on the table: the program is made for 6061 and %s; no trial run is "
                                     "possible (set up a blank and set the work zero first)."),
               s->tool_spec[0] ? s->tool_spec : "flat 6 n3 L20");
    // Records the language serial the text was translated under.
    sgn_dlg.info_serial = i18n_serial();
    json_free(setup);
}

// ---- the dry run and the request --------------------------------------------------------------------------------

// The generator's refusal without its leading "» ".
static void sgn_refusal(const char *reason, char *why, size_t n)
{
    char text[1200];
    sm_fmt(text, sizeof text, i18n_gettext(nullptr, "» No program generated: %s"), reason);
    // A translation that does not begin with the three-byte prefix that strncmp compares is copied
    // whole.
    sm_copy(why, n, strncmp(text, "\xC2\xBB ", 3) ? text : text + 3);
}

bool features_ok(const json_node *features, const bridge_state_t *state, char *why, size_t n)
{
    // Without a blank there is nothing to dry-run against, so any list passes. A list in which any
    // feature has from_program also passes without a dry run.
    if (!state || !state->setup.place[0]) return true;
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++)
        if (json_get(features->items[i], "from_program")) return true;
    // Starts from the generator's defaults, then sets the snapshot's tool, the setup's material
    // (6061-T6 when it names none) and the job's numbered tools.
    gen_params_t p;
    gen_defaults(&p);
    if (state->tool_spec[0]) sm_copy(p.tool, state->tool_spec);
    json_node *setup = sgn_setup_of(state);
    sm_copy(p.material, json_str(json_get(setup, "material"), "6061-T6"));
    json_free(setup);
    json_node *tools = json_parse(state->job.tools, nullptr, 0);
    p.tool_count = 0;
    // job.tools is read as an object from tool number to spec. It skips keys that do not parse to
    // a positive number and values that are not strings, and takes at most 16, so {"1": "flat 6 n3
    // L20", "T2": "x"} yields only tool 1.
    for (size_t i = 0; tools && tools->kind == JSON_OBJECT && i < tools->count && p.tool_count < 16; i++) {
        long number = strtol(tools->keys[i], nullptr, 10);
        if (number <= 0 || tools->items[i]->kind != JSON_STRING) continue;
        p.tools[p.tool_count].number = (int)number;
        sm_copy(p.tools[p.tool_count].spec, tools->items[i]->text);
        p.tool_count++;
    }
    json_free(tools);
    char err[700] = "";
    gen_info_t info = {};
    // The dry run builds the whole program only to learn whether the generator accepts the list.
    // The text is discarded; on refusal err holds the generator's reason.
    char *program = gen_program(features, &p, &info, err, sizeof err);
    gen_info_free(&info);
    if (program) {
        free(program);
        return true;
    }
    sgn_refusal(err, why, n);
    return false;
}

// The text re-written through the builder, so that nothing but one JSON value enters the
// arguments; false with the parser's reason.
static bool sgn_rewrite(jb_buf *b, const char *text, bool array, char *why, size_t n)
{
    char err[300] = "";
    json_node *v = json_parse(text ? text : "", err, sizeof err);
    // Text that parses but is not an array gets the reason "not a list"; a failed parse keeps the
    // parser's own reason.
    if (!v || (array && v->kind != JSON_ARRAY)) {
        if (v) sm_copy(err, i18n_gettext(nullptr, "not a list"));
        json_free(v);
        sm_fmt(why, n, i18n_gettext(nullptr, "The list is not usable: %s"), err);
        return false;
    }
    jb_json(b, v);
    json_free(v);
    return true;
}

bool generate_call(const char *key, const char *items_json, const char *nest_json, const char *name, const char *title,
                   const char *description, bool verify, const bridge_state_t *state, char *why, size_t n)
{
    // why is emptied first, so a caller that gets true sees no stale reason.
    if (why && n) why[0] = 0;
    jb_buf b = {};
    jb_puts(&b, "{");
    // The list goes under key, or "features" when key is null. It must be an array, while nest may
    // be any single JSON value.
    jb_str(&b, key ? key : "features");
    jb_puts(&b, ":");
    bool ok = sgn_rewrite(&b, items_json, true, why, n);
    if (ok && nest_json) {
        jb_puts(&b, ",\"nest\":");
        ok = sgn_rewrite(&b, nest_json, false, why, n);
    }
    if (!ok) {
        jb_free(&b);
        return false;
    }
    jb_puts(&b, ",\"name\":");
    jb_str(&b, name ? name : "");
    if (title && *title) {
        jb_puts(&b, ",\"title\":");
        jb_str(&b, title);
    }
    if (description && *description) {
        jb_puts(&b, ",\"description\":");
        jb_str(&b, description);
    }
    // verify is always written, as true or false.
    jb_putf(&b, ",\"verify\":%s", verify ? "true" : "false");
    jb_buf setup = {};
    // The setup is added only when the state yields a setup text; otherwise the request goes
    // without one.
    if (state && sed_setup_json(state, &setup) && setup.text) {
        jb_puts(&b, ",\"setup\":");
        jb_puts(&b, setup.text);
    }
    jb_free(&setup);
    jb_puts(&b, "}");
    // The name is recorded before the start because gen_done reads it and then clears it. It is
    // cleared again here when the start fails.
    sm_copy(sgn_dlg.generating, name ? name : "");
    // Only one runner call runs at a time, so a busy runner or a failed thread start makes this
    // false; gen_done ignores the value 0.
    bool started = b.text && sgn_tool_start("program_generate", b.text, gen_done, 0);
    jb_free(&b);
    if (started) {
        // Paired with sed_tool_note(0) at the top of gen_done.
        sed_tool_note(2);
        return true;
    }
    sgn_dlg.generating[0] = 0;
    sm_copy(why, n, i18n_gettext(nullptr, "The generation did not start (the twin's tools would not start)"));
    return false;
}

// ---- answers --------------------------------------------------------------------------------------------------------

char *gen_line(json_node *p, const char *name, bool trial, char *out, size_t size)
{
    // Counts are rounded from the answer's numbers, and missing ones read as 0. The plural form is
    // chosen in the "generated" context: 1 feature, 3 features.
    long features = std::lround(json_num(json_get(p, "features"), 0));
    long lines = std::lround(json_num(json_get(p, "lines"), 0));
    char ft[80], lt[80];
    snprintf(ft, sizeof ft, i18n_ngettext("generated", "%d feature", "%d features", (uint64_t)features), (int)features);
    snprintf(lt, sizeof lt, i18n_ngettext("generated", "%d line", "%d lines", (uint64_t)lines), (int)lines);
    json_node *cut = json_get(p, "cutting");
    char tool[160];
    sm_copy(tool, sm_tool_name(json_str(json_get(p, "tool"))));
    sm_fmt(out, size, i18n_gettext(nullptr, "» Generated %s: %s, %s (%s, S%.0f F%.0f, depth of cut %s)"), name, ft, lt,
           tool, json_num(json_get(cut, "rpm"), 0), json_num(json_get(cut, "feed"), 0),
           Q(Q_LEN, 2, json_num(json_get(cut, "ap"), 0)));
    // Without trial only the summary is written. gen_done asks for the trial part for a single
    // program; sgn_setups_done does not ask for it for each setup.
    if (!trial) return out;
    json_node *v = json_get(p, "verification");
    char piece[1200];
    if (json_get(v, "time_s")) {
        double margin = json_num(json_get(v, "max_chatter_margin"), 0);
        // The run counts as bad when it did not complete, had any collision or rapid cut, or had a
        // chatter margin above 1. A missing margin reads 0 for this test, while the shown margin
        // is passed on as NaN.
        bool bad = !json_flag(json_get(v, "completed"), false) || json_num(json_get(v, "collisions"), 0) != 0 ||
                   json_num(json_get(v, "rapid_cuts"), 0) != 0 || margin > 1;
        json_node *mm = json_get(v, "max_chatter_margin");
        char force[60];
        sm_copy(force, Q(Q_FORCE, 1, json_num(json_get(v, "max_force_n"), 0)));
        sm_fmt(piece, sizeof piece,
               bad ? i18n_gettext(nullptr, "; trial run on a twin set up as the window is: %.1f s, max cutting force %s, "
                                           "chatter margin %s — something is wrong: read the report before using it")
                   : i18n_gettext(nullptr, "; trial run on a twin set up as the window is: %.1f s, max cutting force %s, "
                                           "chatter margin %s"),
               json_num(json_get(v, "time_s"), 0), force, Qmargin(false, mm ? json_num(mm, NAN) : NAN));
        sm_append(out, size, piece);
        const char *adjusted = json_str(json_get(v, "adjusted"));
        // The adjusted part appears only when the verification names what was adjusted.
        if (*adjusted) {
            sm_fmt(piece, sizeof piece, i18n_gettext(nullptr, " (adjusted: %s)"), adjusted);
            sm_append(out, size, piece);
        }
    } else {
        // An answer without verification.time_s means no trial run took place, and its why is
        // shown instead.
        sm_fmt(piece, sizeof piece, i18n_gettext(nullptr, "; no trial run: %s"), json_str(json_get(v, "why")));
        sm_append(out, size, piece);
    }
    return out;
}

// The reason of a failed answer: the error, else the first content item's text.
static const char *sgn_reason(json_node *root, const char *error)
{
    if (error && *error) return error;
    return json_str(json_get(json_at(json_get(root, "content"), 0), "text"), "?");
}

// Replaces the kept answer with a copy. On allocation failure the old answer stays and neither
// counter moves; otherwise G.seq and sgn_dlg.generated each grow by one.
static void sgn_keep_result(const char *result, const char *name)
{
    char *copy = (char *)malloc(strlen(result) + 1);
    if (!copy) return;
    memcpy(copy, result, strlen(result) + 1);
    free(G.result);
    G.result = copy;
    sm_copy(G.name, name);
    G.seq++;
    sgn_dlg.generated++;
}

static void sgn_take(json_node *p, const char *name, const char *line)
{
    // Hands the editor the G-code, the saved version (0 when absent) and the summary line.
    sed_take_program(name, json_str(json_get(p, "gcode")),
                     (int)std::lround(json_num(json_path(p, "saved.version"), 0)), line);
}

// Each setup gets its own summary line, named by its own name or else by the program's. Only the
// first setup goes into the editor; the others reach just the log line. The check run named in
// verification.check_run, if any, is then followed with run_status.
static void sgn_setups_done(json_node *sc, json_node *setups, const char *name)
{
    char line[2400];
    for (size_t i = 0; i < setups->count; i++) {
        json_node *item = setups->items[i];
        const char *own = json_str(json_get(item, "name"), name);
        gen_line(item, own, false, line, sizeof line);
        if (i == 0) sgn_take(item, own, line);
        else sgn_line(line);
    }
    const char *run = json_str(json_path(sc, "verification.check_run"));
    if (!*run) {
        sm_fmt(line, sizeof line, i18n_gettext(nullptr, "» %s: the setups not checked - %s"), name,
               json_str(json_path(sc, "verification.why"), "?"));
    } else {
        char args[120];
        // The run id is cut to 60 characters so the arguments fit the 120-byte buffer.
        snprintf(args, sizeof args, "{\"run\":\"%.60s\",\"wait_s\":30}", run);
        // G.seq ties the report to the answer sgn_keep_result has just kept, and check_done stores
        // it as check_seq. This start can succeed from inside gen_done because sgn_poll clears
        // busy before it calls the completion.
        if (sgn_tool_start("run_status", args, check_done, (uintptr_t)G.seq)) {
            G.checking = true;
            sed_tool_note(2);
            sm_fmt(line, sizeof line,
                   i18n_gettext(nullptr, "» %s: checking the setups on the twin, one after another, each on what the "
                                         "one before left"),
                   name);
        } else {
            sm_fmt(line, sizeof line, i18n_gettext(nullptr, "» %s: the setups' check could not be followed (run %s)"),
                   name, run);
        }
    }
    sgn_line(line);
}

// The name is copied and cleared first, so every path, failures included, leaves no generation
// marked as running.
void gen_done(uintptr_t, const char *result, const char *error)
{
    char name[96];
    sm_copy(name, sgn_dlg.generating);
    sgn_dlg.generating[0] = 0;
    sed_tool_note(0);
    json_node *root = result ? json_parse(result, nullptr, 0) : nullptr;
    json_node *sc = json_get(root, "structuredContent");
    json_node *setups = json_get(sc, "setups");
    char line[2400];
    // There are three outcomes. A structured answer without setups is one program, and one with a
    // non-empty setups array is a set of programs. Anything else is reported as a refusal: an
    // error answer, no result, or an empty or non-array setups list.
    if (root && !json_flag(json_get(root, "isError"), false) && sc) {
        if (!setups) {
            gen_line(sc, name, true, line, sizeof line);
            sgn_keep_result(result, name);
            sgn_take(sc, name, line);
            json_free(root);
            return;
        }
        if (setups->kind == JSON_ARRAY && setups->count > 0) {
            sgn_keep_result(result, name);
            sgn_setups_done(sc, setups, name);
            json_free(root);
            return;
        }
    }
    sm_fmt(line, sizeof line, i18n_gettext(nullptr, "» No program generated: %s"), sgn_reason(root, error));
    sgn_line(line);
    json_free(root);
}

// "h:mm:ss" from an hour on, else "m:ss"; minutes may pass 59 without hours.
static const char *sgn_duration(double seconds, bool hours, char *buf, size_t size)
{
    // A NaN or infinite time shows as 0:00. 3725 s gives 1:02:05 with hours and 62:05 without.
    long t = std::lround(std::isfinite(seconds) ? seconds : 0);
    if (hours && t >= 3600) snprintf(buf, size, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else snprintf(buf, size, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

static double sgn_num_or_nan(json_node *n)
{
    // An absent value is passed on as NaN, not as 0.
    return n ? json_num(n, NAN) : NAN;
}

static void sgn_check_item(json_node *s, char *line, size_t size)
{
    char piece[400], t[40];
    int setup = (int)std::lround(json_num(json_get(s, "setup"), 0));
    // A setup that did not run gets a not-checked line with its reason, or "?" when none is given.
    if (!json_flag(json_get(s, "ran"), false)) {
        sm_fmt(line, size, i18n_gettext(nullptr, "» Setup %d (%s): not checked - %s"), setup,
               json_str(json_get(s, "name")), json_str(json_get(s, "why"), "?"));
        return;
    }
    sm_fmt(line, size, i18n_gettext(nullptr, "» Setup %d (%s v%d) on the twin: %s, chatter margin %s"), setup,
           json_str(json_get(s, "name")), (int)std::lround(json_num(json_path(s, "program.version"), 0)),
           sgn_duration(json_num(json_get(s, "time_s"), 0), false, t, sizeof t),
           Qmargin(false, sgn_num_or_nan(json_get(s, "chatter_margin"))));
    // The tolerance share is added only when the part comparison carries it.
    if (json_node *pct = json_path(s, "part_comparison.in_tolerance_pct")) {
        sm_fmt(piece, sizeof piece, i18n_gettext(nullptr, "; the part %.1f %% within tolerance"), json_num(pct, 0));
        sm_append(line, size, piece);
    }
    // Any gouge count above zero adds the warning.
    if (json_num(json_path(s, "cut_check.gouges"), 0) > 0)
        sm_append(line, size, i18n_gettext(nullptr, "; it cuts into the part: look at its check"));
}

void check_done(uintptr_t value, const char *result, const char *error)
{
    // The checking flag and the tool note are reset first, so a failed check also ends the
    // checking state.
    G.checking = false;
    sed_tool_note(0);
    json_node *root = result ? json_parse(result, nullptr, 0) : nullptr;
    json_node *sc = json_get(root, "structuredContent");
    json_node *setups = json_get(sc, "setups");
    char line[1200];
    // Any answer without a setups array counts as a failed check, and the previously kept report
    // stays.
    if (!root || json_flag(json_get(root, "isError"), false) || !setups || setups->kind != JSON_ARRAY) {
        sm_fmt(line, sizeof line, i18n_gettext(nullptr, "» The setups' check came to no report: %s"),
               sgn_reason(root, error));
        sgn_line(line);
        json_free(root);
        return;
    }
    // Only a usable report is kept, tagged with the value given at the start, which is the G.seq
    // of its generation. On allocation failure the older report stays.
    char *copy = (char *)malloc(strlen(result) + 1);
    if (copy) {
        memcpy(copy, result, strlen(result) + 1);
        free(G.check);
        G.check = copy;
        G.check_seq = (int)value;
    }
    // Without a host line function nothing would be shown, so no lines are formatted.
    for (size_t i = 0; sgn_has_line() && i < setups->count; i++) {
        sgn_check_item(setups->items[i], line, sizeof line);
        sgn_line(line);
    }
    json_node *total = json_get(sc, "total");
    if (total && sgn_has_line()) {
        char t[40];
        sm_fmt(line, sizeof line,
               i18n_gettext(nullptr, "» The setups on the twin: %d of %d checked, %s in all, chatter margin at most %s"),
               (int)std::lround(json_num(json_get(total, "checked"), 0)),
               (int)std::lround(json_num(json_get(total, "setups"), 0)),
               sgn_duration(json_num(json_get(total, "time_s"), 0), true, t, sizeof t),
               Qmargin(false, sgn_num_or_nan(json_get(total, "chatter_margin"))));
        // The finished part's tolerance share is added only when it is a number.
        json_node *pct = json_get(total, "in_tolerance_pct");
        if (pct && pct->kind == JSON_NUMBER) {
            char piece[200];
            sm_fmt(piece, sizeof piece, i18n_gettext(nullptr, "; the finished part %.1f %% within tolerance"), pct->number);
            sm_append(line, sizeof line, piece);
        }
        sgn_line(line);
    }
    json_free(root);
}
