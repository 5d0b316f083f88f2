// Generating, simulating and the nest's layout as the page starts them. The work itself runs on
// the tool runner's thread; its answers come back here on the window thread.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "prog/progstore.h"
#include "studio_cam/scm_internal.h"
#include "studio_cam/scm_port.h"

// The nest's layout as last asked and answered.
static struct {
    // Owned heap string; lay_fresh and lay_cycle compare it byte for byte with a fresh lay_args()
    // to tell whether the held layout still matches the job.
    char *args;          // the arguments of the layout held; null when none or to be redone
    json_node *answer;   // its parsed answer
    json_node *content;  // the answer's "structuredContent"
    // Text of the last failed layout answer; scm_gen_nest_ok shows it as the refusal when the
    // failure kept its args.
    char message[600];
    // True while a geometry_nest call is out; lay_cycle starts no second one until lay_done clears
    // it.
    bool laying_out;
    // Owned copy of arguments that differ from args. They are sent only once they have stayed
    // unchanged for 0.3 s.
    char *pending;
    // Times in plat_now seconds. The initial -1e9 lets the first look and the first send happen at
    // once.
    double pending_since, looked_at, retry_at;
    // Indexed by the answer's 1-based "part" minus one: copies placed and copies asked for.
    int32_t placed[SCM_PARTS], asked[SCM_PARTS];
    // Distinct part indices in the order their first copy appears in the answer's "placed" list.
    int32_t order[SCM_PARTS], n_order;
    // The initial -1 for depth, gap, margin and used means the layout gave no value.
    double plate[4], depth, gap, margin, used;
    int32_t tabs;
} scm_gen_lay = {nullptr, nullptr, nullptr, "", false, nullptr, 0, -1e9, -1e9, {}, {}, {}, 0, {}, -1, -1, -1, -1, -1};

// Bumped on each successful layout answer and read through lay_count.
static int32_t scm_gen_lay_taken;   // layouts taken so far, for the scenes drawn from them

// Simulation state: the report's sentence and the job JSON it was made for.
static struct {
    bool simulating;
    char line[400];
    char *json;          // the job as it was when the report came
    int32_t *map;        // the nest's operation map for the answer to come
    int32_t n_map;
} scm_gen = {false, "", nullptr, nullptr, 0};

// Sets the model's error and returns false, so callers can refuse in one statement.
static bool scm_gen_refuse(const char *text) {
    error("%s", text);
    return false;
}

// With on, scm_send_t0 becomes true if any operation has a tool number above 0, or is kind 9 with
// tool_is_text. With off, it is always cleared, so each JSON writer call is bracketed by
// send_begin(true) and send_begin(false).
void send_begin(bool on) {
    bool t0 = false;
    for (int i = 0; on && i < scm_c.n_ops && !t0; i++) {
        const scm_op_t *o = &scm_c.ops[i];
        t0 = o->tool > 0 || (o->kind == 9 && o->tool_is_text);
    }
    scm_send_t0 = t0;
}

// A port without the hook counts as never busy.
bool scm_busy(void) {
    scm_port *port = scm_port_get();
    return port->sgn_tool_busy && port->sgn_tool_busy();
}

// ---- generating ----

static void scm_gen_folder(const char *name, char *out, size_t n) {
    progstore_folder_name(name, out, n);
}

// Refuses the first setup with no operations, or whose program folder clashes with the job's
// folder or an earlier setup's. Clashes are found case-insensitively on folder names, not raw
// names.
static bool scm_gen_setup_names(void) {
    char job[256], mine[256], other[256], name[200];
    scm_gen_folder(scm_c.program, job, sizeof job);
    for (int s = 0; s < scm_c.n_setups; s++) {
        bool any = false;
        for (int i = 0; i < scm_c.n_ops && !any; i++) any = scm_c.ops[i].setup == s;
        if (!any) {
            error(i18n_gettext("cam", "Setup %d has no operations: add one, or remove the setup"), s + 1);
            return false;
        }
        scm_gen_folder(setup_program(s, name, sizeof name), mine, sizeof mine);
        if (!strcasecmp(mine, job)) {
            error(i18n_gettext("cam", "Setup %d's program has the job's name: name one of them otherwise"), s + 1);
            return false;
        }
        // Checking only k < s compares each pair once. For three setups: (0,1), (0,2), (1,2).
        // Messages number setups from 1.
        for (int k = 0; k < s; k++) {
            scm_gen_folder(setup_program(k, name, sizeof name), other, sizeof other);
            if (!strcasecmp(mine, other)) {
                error(i18n_gettext("cam", "Setups %d and %d make programs of the same name: name them apart"), k + 1, s + 1);
                return false;
            }
        }
    }
    return true;
}

// Reports only the first bad operation. With setups, it gives the operation's place within its
// setup.
static bool scm_gen_ops_ok(void) {
    char msg[200];
    for (int i = 0; i < scm_c.n_ops; i++) {
        const scm_op_t *o = &scm_c.ops[i];
        if (!op_bad(o, msg)) continue;
        if (scm_c.n_setups < 1) {
            error(i18n_gettext("cam", "Operation %d: %s"), i + 1, msg);
            return false;
        }
        // Counting the operations before i in lower setups assumes the ops are grouped by
        // ascending setup. For setups [0,0,1,1] and bad op 3: first = 2, place = 2.
        int first = 0;
        while (first < i && scm_c.ops[first].setup < o->setup) first++;
        int place = i - first + 1;
        error(i18n_gettext("cam", "Setup %d, operation %d: %s"), o->setup + 1, place, msg);
        return false;
    }
    return true;
}

static const char *scm_gen_part_name(int p) {
    const scm_part_t *part = &scm_c.nest.parts[p];
    return part->name[0] ? part->name : part->shape;
}

// The checks run in order: every part names a known shape, every operation passes op_bad, the held
// layout is fresh, and at least one copy is placed.
static bool scm_gen_nest_ok(void) {
    for (int p = 0; p < scm_c.nest.n_parts; p++) {
        bool known = false;
        for (int i = 0; i < scm_c.n_shapes && !known; i++) known = !strcmp(scm_c.shapes[i].name, scm_c.nest.parts[p].shape);
        if (!known) {
            error(i18n_gettext("cam", "Part %d (%s) has no shape in the programs' folder: pick one"), p + 1, scm_gen_part_name(p));
            return false;
        }
    }
    char msg[200];
    for (int i = 0; i < scm_c.n_ops; i++) {
        const scm_op_t *o = &scm_c.ops[i];
        if (!op_bad(o, msg)) continue;
        int nth = 1;
        // Counts this part's operations up to and including i, so the part's second operation
        // reads as 2.
        for (int k = 0; k < i; k++) nth += scm_c.ops[k].part == o->part;
        const char *part = o->part >= 0 && o->part < scm_c.nest.n_parts ? scm_gen_part_name(o->part) : "?";
        error(i18n_gettext("cam", "%s, operation %d: %s"), part, nth, msg);
        return false;
    }
    if (!lay_fresh()) {
        // The held args are non-null after a failure only when lay_done judged it not worth
        // retrying, so that failure's own text is shown. Any other stale state just means a layout
        // is pending.
        if (scm_gen_lay.message[0] && scm_gen_lay.args && !scm_gen_lay.laying_out) return scm_gen_refuse(scm_gen_lay.message);
        return scm_gen_refuse(i18n_gettext("cam", "A moment: the parts are being laid out"));
    }
    int placed = 0;
    for (int p = 0; p < SCM_PARTS; p++) placed += scm_gen_lay.placed[p];
    if (placed < 1) return scm_gen_refuse(i18n_gettext("cam", "No part fits on the plate: give a larger plate, or fewer or smaller parts"));
    return true;
}

// Grows the buffer by doubling, starting at 64 entries. If realloc fails, the old buffer is left
// as it was and false is returned.
static bool scm_gen_map_put(int32_t **map, int *n, int *cap, int32_t value) {
    if (*n == *cap) {
        int grown = *cap ? *cap * 2 : 64;
        auto *m = static_cast<int32_t *>(realloc(*map, static_cast<size_t>(grown) * sizeof **map));
        if (!m) return false;
        *map = m, *cap = grown;
    }
    (*map)[(*n)++] = value;
    return true;
}

// Every placed copy's operations in job order, then one cut-out per copy.
static bool scm_gen_map(int32_t **out, int *count) {
    json_node *placed = json_get(scm_gen_lay.content, "placed");
    int32_t *map = nullptr;
    int n = 0, cap = 0;
    bool ok = true;
    size_t copies = placed && placed->kind == JSON_ARRAY ? placed->count : 0;
    for (size_t c = 0; c < copies && ok; c++) {
        // Parts are numbered from 1 in the answer. Example: copies of parts 1, 1, 2, with ops 0
        // and 2 on part 1 and op 1 on part 2, give [0,2,0,2,1,-1,-1,-1].
        int p = static_cast<int>(json_num(json_get(json_at(placed, c), "part"), 0)) - 1;
        for (int e = 0; e < scm_c.n_ops && ok; e++)
            if (scm_c.ops[e].part == p) ok = scm_gen_map_put(&map, &n, &cap, e);
    }
    // A -1 entry stands for one copy's cut-out, and all of them follow every copy's operations.
    for (size_t c = 0; c < copies && ok; c++) ok = scm_gen_map_put(&map, &n, &cap, -1);
    if (!ok) {
        free(map);
        return false;
    }
    *out = map, *count = n;
    return true;
}

// The job JSON written with the tool-0 flag set, as generation sends it.
char *job_json_now(void) {
    send_begin(true);
    char *json = job_json_of(scm_c.ops, scm_c.n_ops, scm_c.setups, scm_c.n_setups, &scm_c.nest);
    send_begin(false);
    return json;
}

// Checks run in order: at least one operation, setup names when there are setups, then each
// operation. The features or setups JSON is then built and handed to the port's starter.
static bool scm_gen_plain(const bridge_state_t *state) {
    if (scm_c.n_ops < 1) return scm_gen_refuse(i18n_gettext("cam", "Add an operation first"));
    if (scm_c.n_setups > 0 && !scm_gen_setup_names()) return false;
    if (!scm_gen_ops_ok()) return false;
    send_begin(true);
    char *args = scm_c.n_setups > 0 ? setups_json_of(scm_c.ops, scm_c.n_ops, scm_c.setups, scm_c.n_setups)
                                    : features_json_of(scm_c.ops, scm_c.n_ops);
    send_begin(false);
    // The JSON writers return null on unreadable hole points, so null is reported as that.
    if (!args) return scm_gen_refuse(i18n_gettext("cam", "The holes' centres must be written x,y; x,y ..."));
    scm_port *port = scm_port_get();
    scm_start_fn start = scm_c.n_setups > 0 ? port->sgn_start_setups : port->sgn_start_job;
    char reason[700] = "";
    // A missing starter counts as a failed start. The starter may write its refusal into reason.
    bool ok = start && start(args, scm_c.program, scm_c.view.title, scm_c.view.description, scm_c.verify, state, reason);
    free(args);
    // Bumped whether or not the start worked, so the page redraws either way.
    scm_c.view.rev++;
    if (!ok) return scm_gen_refuse(reason[0] ? reason : i18n_gettext("cam", "The generation did not start"));
    // No map: a plain job's results are not split per nest copy.
    results_started(job_json_now(), nullptr, 0);
    return true;
}

static bool scm_gen_nest(const bridge_state_t *state) {
    if (!scm_gen_nest_ok()) return false;
    int32_t *map = nullptr;
    int n_map = 0;
    if (!scm_gen_map(&map, &n_map)) return scm_gen_refuse("out of memory");
    jb_buf b = {};
    // The features are re-serialised from the held layout's answer, so the generation cuts the
    // layout that was shown.
    jb_json(&b, json_get(scm_gen_lay.content, "features"));
    char *features = jb_take(&b);
    send_begin(true);
    char *nest = nest_json_of(scm_c.ops, scm_c.n_ops, &scm_c.nest);
    send_begin(false);
    // Whichever piece failed, every piece is freed before refusing.
    if (!nest || !features) {
        free(nest), free(features), free(map);
        return scm_gen_refuse(i18n_gettext("cam", "The holes' centres must be written x,y; x,y ..."));
    }
    scm_port *port = scm_port_get();
    char reason[700] = "";
    bool ok = port->sgn_start_nest &&
              port->sgn_start_nest(features, nest, scm_c.program, scm_c.view.title, scm_c.view.description, scm_c.verify, state, reason);
    free(nest), free(features);
    scm_c.view.rev++;
    // The map is freed only on failure. On success it goes to results_started with the job JSON.
    if (!ok) {
        free(map);
        return scm_gen_refuse(reason[0] ? reason : i18n_gettext("cam", "The generation did not start"));
    }
    results_started(job_json_now(), map, n_map);
    return true;
}

bool scm_generate(const bridge_state_t *state) {
    // The old error is cleared first, so a refusal below shows only the new message.
    scm_c.view.error[0] = 0;
    return scm_c.nest.on ? scm_gen_nest(state) : scm_gen_plain(state);
}

// ---- simulating ----

static void scm_gen_append(char *out, size_t n, const char *piece) {
    char cut[120];
    copy(cut, sizeof cut, piece);
    size_t len = strlen(out);
    if (len + 1 < n) copy(out + len, n - len, cut);
}

// Missing numbers read as 0. A missing or non-numeric chatter margin is passed to Qmargin as -1.
void run_sentence(json_node *r, char *out, size_t n) {
    char time[32], hits[64], vol[64], piece[120];
    dur_text(json_num(json_get(r, "time_s"), 0), time, sizeof time);
    int collisions = static_cast<int>(json_num(json_get(r, "collisions"), 0));
    if (collisions > 0) snprintf(hits, sizeof hits, i18n_ngettext("cam", "%d collision", "%d collisions", collisions), collisions);
    else copy(hits, sizeof hits, i18n_gettext("cam", "no collision"));
    q_fmt(vol, sizeof vol, Q_VOL, 0, json_num(json_get(r, "removed_mm3"), 0));
    json_node *m = json_get(r, "max_chatter_margin");
    char margin[64];
    copy(margin, sizeof margin, Qmargin(false, m && m->kind == JSON_NUMBER ? m->number : -1));
    snprintf(out, n, i18n_gettext("cam", "%s, %s, chatter margin at most %s, %s removed"), time, hits, margin, vol);
    json_node *done = json_get(r, "completed");
    // Anything but a JSON true for "completed", including its absence, adds "it did not finish".
    if (!(done && done->kind == JSON_BOOL && done->flag)) scm_gen_append(out, n, i18n_gettext("cam", "; it did not finish"));
    int alarms = static_cast<int>(json_num(json_get(r, "alarms"), 0));
    if (alarms > 0) {
        snprintf(piece, sizeof piece, i18n_ngettext("cam", "; %d alarm", "; %d alarms", alarms), alarms);
        scm_gen_append(out, n, piece);
    }
    // Either count being positive adds the warning once.
    if (json_num(json_get(r, "rapid_cuts"), 0) + json_num(json_get(r, "stopped_cuts"), 0) > 0)
        scm_gen_append(out, n, i18n_gettext("cam", "; rapids into material or cuts with the spindle stopped"));
}

// Returns false with out emptied when the report is not an object, lacks "completed", or n is
// below 2.
bool scm_sim_report(json_node *report, char *out, size_t n) {
    if (n) out[0] = 0;
    if (!report || report->kind != JSON_OBJECT || !json_get(report, "completed") || n < 2) return false;
    char body[480];
    run_sentence(report, body, sizeof body);
    snprintf(out, n, i18n_gettext("cam", "From the workpiece as it is: %s"), body);
    return true;
}

// Tool-runner callback for program_simulate. simulating is cleared first, whether or not a report
// came.
void sim_done(void *, const char *result, const char *err) {
    scm_gen.simulating = false;
    char perr[200];
    json_node *doc = result ? json_parse(result, perr, sizeof perr) : nullptr;
    char line[400];
    if (scm_sim_report(json_get(doc, "structuredContent"), line, sizeof line)) {
        copy(scm_gen.line, sizeof scm_gen.line, line);
        free(scm_gen.json);
        // Snapshots the job as it is now, so the report can later be compared with edits.
        scm_gen.json = job_json_now();
        scm_c.view.checks_rev++;
        if (scm_c.host.say) {
            char say[480];
            snprintf(say, sizeof say, "» %s", line);
            // The line is prefixed with » before it goes to the host.
            scm_c.host.say(say);
        }
    } else {
        error(i18n_gettext("cam", "The simulation gave no report: %s"), err && err[0] ? err : "?");
    }
    json_free(doc);
    scm_c.view.rev++;
}

// Refuses while the tool runner is busy, and when no fresh generated result exists.
bool scm_simulate(void) {
    scm_c.view.error[0] = 0;
    if (scm_busy()) return scm_gen_refuse(i18n_gettext("cam", "A generation or a simulation is running: wait for it to end"));
    if (!results_fresh() || results_version() < 1)
        return scm_gen_refuse(i18n_gettext("cam", "Generate the program first: the simulation runs what the job made"));
    char name[200];
    if (scm_c.n_setups < 1) copy(name, sizeof name, scm_c.program);
    else {
        // Rows are rebuilt first, so the selected index refers to current rows. An out-of-range
        // selection or setup falls back to setup 0.
        if (scm_c.rows_stale) rows_make();
        int s = scm_c.selected >= 0 && scm_c.selected < scm_c.n_rows ? scm_c.rows[scm_c.selected].setup : -1;
        if (s < 0 || s >= scm_c.n_setups) s = 0;
        setup_program(s, name, sizeof name);
    }
    jb_buf b = {};
    jb_puts(&b, "{\"name\":");
    jb_str(&b, name);
    // Asks for at most 40 seconds of simulation.
    jb_puts(&b, ",\"budget_s\":40}");
    char *args = jb_take(&b);
    scm_port *port = scm_port_get();
    bool ok = args && port->sgn_tool_start && port->sgn_tool_start("program_simulate", args, sim_done, nullptr);
    free(args);
    // The flag is set only after a successful start, because a failed start never calls sim_done.
    if (ok) scm_gen.simulating = true;
    else error("%s", i18n_gettext("cam", "The simulation did not start"));
    scm_c.view.rev++;
    return ok;
}

const char *sim_line(void) { return scm_gen.line; }
const char *sim_json(void) { return scm_gen.json; }
bool sim_running(void) { return scm_gen.simulating; }

// ---- the nest's layout ----

char *lay_args(void) {
    if (!scm_c.nest.on || scm_c.nest.n_parts < 1) return nullptr;
    send_begin(true);
    char *nest = nest_json_of(scm_c.ops, scm_c.n_ops, &scm_c.nest);
    send_begin(false);
    size_t len = nest ? strlen(nest) : 0;
    // Only text ending in a brace can be reopened; anything else is dropped.
    if (len < 2 || nest[len - 1] != '}') {
        free(nest);
        return nullptr;
    }
    nest[len - 1] = 0;
    jb_buf b = {};
    jb_puts(&b, nest);
    free(nest);
    jb_puts(&b, ",\"outlines\":true");
    // The tool is added only when there is a twin and its spec is non-empty. The setup is added
    // only when it is a JSON object.
    const char *spec = scm_c.twin ? scm_c.twin->tool_spec : "";
    if (spec[0]) {
        jb_puts(&b, ",\"tool\":");
        jb_str(&b, spec);
    }
    const char *setup = scm_setup_json();
    if (setup[0] == '{') {
        jb_puts(&b, ",\"setup\":");
        jb_puts(&b, setup);
    }
    jb_puts(&b, "}");
    return jb_take(&b);
}

// Fresh only when an answer is held and today's arguments equal the ones it answered.
bool lay_fresh(void) {
    if (!scm_gen_lay.answer || !scm_gen_lay.args) return false;
    char *now = lay_args();
    bool fresh = now && !strcmp(now, scm_gen_lay.args);
    free(now);
    return fresh;
}

// Rows and fields read the layout, so both are marked stale and every view revision is bumped.
static void scm_gen_lay_changed(void) {
    scm_c.view.checks_rev++;
    scm_c.rows_stale = scm_c.fields_stale = 1;
    scm_c.view.rev++, scm_c.view.rows_rev++, scm_c.view.fields_rev++;
}

// Leaves args and pending alone; callers decide about those.
static void scm_gen_lay_clear(void) {
    json_free(scm_gen_lay.answer);
    scm_gen_lay.answer = scm_gen_lay.content = nullptr;
    scm_gen_lay.message[0] = 0;
    scm_gen_lay.used = -1;
    scm_gen_lay.n_order = 0;
    memset(scm_gen_lay.placed, 0, sizeof scm_gen_lay.placed);
    memset(scm_gen_lay.asked, 0, sizeof scm_gen_lay.asked);
}

// Only an integral part from 1 to SCM_PARTS counts, giving 0-based: 3 gives 2, while 2.5 or 0 give
// -1.
static int scm_gen_part_of(json_node *n) {
    json_node *p = json_get(n, "part");
    if (!p || p->kind != JSON_NUMBER || p->number != std::floor(p->number)) return -1;
    return p->number >= 1 && p->number <= static_cast<double>(SCM_PARTS) ? static_cast<int>(p->number) - 1 : -1;
}

static void scm_gen_lay_read(json_node *c) {
    json_node *parts = json_get(c, "parts");
    for (size_t i = 0; parts && parts->kind == JSON_ARRAY && i < parts->count; i++) {
        json_node *e = json_at(parts, i);
        int p = scm_gen_part_of(e);
        if (p < 0) continue;
        scm_gen_lay.placed[p] = static_cast<int32_t>(json_num(json_get(e, "placed"), 0));
        scm_gen_lay.asked[p] = static_cast<int32_t>(json_num(json_get(e, "asked"), 0));
    }
    json_node *placed = json_get(c, "placed");
    for (size_t i = 0; placed && placed->kind == JSON_ARRAY && i < placed->count; i++) {
        int p = scm_gen_part_of(json_at(placed, i));
        // Invalid parts count as seen and are skipped. Entries stay distinct within
        // 0..SCM_PARTS-1, so n_order never passes SCM_PARTS.
        bool seen = p < 0;
        for (int k = 0; k < scm_gen_lay.n_order && !seen; k++) seen = scm_gen_lay.order[k] == p;
        if (!seen) scm_gen_lay.order[scm_gen_lay.n_order++] = p;
    }
    json_node *nest = json_get(c, "nest");
    json_node *plate = json_get(nest, "plate");
    // Missing plate values read as 0; the other values read as -1.
    for (int k = 0; k < 4; k++) scm_gen_lay.plate[k] = json_num(json_at(plate, static_cast<size_t>(k)), 0);
    scm_gen_lay.depth = json_num(json_get(nest, "depth"), -1);
    scm_gen_lay.gap = json_num(json_get(nest, "gap"), -1);
    scm_gen_lay.margin = json_num(json_get(nest, "margin"), -1);
    scm_gen_lay.tabs = static_cast<int32_t>(json_num(json_get(nest, "tabs"), -1));
    scm_gen_lay.used = json_num(json_get(c, "used_pct"), -1);
}

// user is the argument string that was sent, and becomes the held args. Any previous answer is
// cleared before this one is read.
void lay_done(void *user, const char *result, const char *) {
    scm_gen_lay.laying_out = false;
    free(scm_gen_lay.args);
    scm_gen_lay.args = static_cast<char *>(user);
    scm_gen_lay_clear();
    char perr[200];
    json_node *doc = result ? json_parse(result, perr, sizeof perr) : nullptr;
    json_node *content = json_get(doc, "structuredContent");
    json_node *is_error = json_get(doc, "isError");
    if (!content || content->kind != JSON_OBJECT || (is_error && is_error->kind == JSON_BOOL && is_error->flag)) {
        const char *text = json_str(json_get(json_at(json_get(doc, "content"), 0), "text"), "");
        copy(scm_gen_lay.message, sizeof scm_gen_lay.message, text[0] ? text : "?");
        // With no document, or a failure whose text mentions set-up, busy or cancel, args are
        // dropped so lay_cycle sends again after 3 s. Other failures keep args, so the same
        // arguments are not retried until the job changes.
        if (!doc || strstr(text, "could not be set up") || strstr(text, "busy") || strstr(text, "cancel")) {
            free(scm_gen_lay.args);
            scm_gen_lay.args = nullptr;
            scm_gen_lay.retry_at = plat_now() + 3.0;
        }
        json_free(doc);
    } else {
        scm_gen_lay_read(content);
        // The parsed document is kept, because content points into it.
        scm_gen_lay.answer = doc;
        scm_gen_lay.content = content;
        scm_gen_lay_taken++;
    }
    scm_gen_lay_changed();
}

// Looks at most every 0.25 s. New arguments first become pending, and are sent only when a later
// look finds them unchanged 0.3 s after they first appeared, past retry_at, with the runner idle.
// Example: an edit seen at t=0 is still too new at 0.25 and is sent at 0.5.
void lay_cycle(void) {
    if (scm_gen_lay.laying_out) return;
    double now = plat_now();
    if (now - scm_gen_lay.looked_at < 0.25) return;
    scm_gen_lay.looked_at = now;
    char *args = lay_args();
    if (!args || (scm_gen_lay.args && !strcmp(args, scm_gen_lay.args))) {
        free(args);
        return;
    }
    if (!scm_gen_lay.pending || strcmp(args, scm_gen_lay.pending)) {
        free(scm_gen_lay.pending);
        scm_gen_lay.pending = args;
        scm_gen_lay.pending_since = now;
        return;
    }
    free(args);
    if (now - scm_gen_lay.pending_since < 0.3 || now < scm_gen_lay.retry_at || scm_busy()) return;
    scm_port *port = scm_port_get();
    // pending stays owned here; lay_done takes ownership of the copy.
    char *user = strdup(scm_gen_lay.pending);
    if (user && port->sgn_tool_start && port->sgn_tool_start("geometry_nest", scm_gen_lay.pending, lay_done, user))
        scm_gen_lay.laying_out = true;
    else free(user);
}

int lay_order(int out[SCM_PARTS]) {
    for (int i = 0; i < scm_gen_lay.n_order; i++) out[i] = scm_gen_lay.order[i];
    return scm_gen_lay.n_order;
}
// Out-of-range parts read as 0.
int lay_placed(int p) { return p >= 0 && p < SCM_PARTS ? scm_gen_lay.placed[p] : 0; }
int lay_asked(int p) { return p >= 0 && p < SCM_PARTS ? scm_gen_lay.asked[p] : 0; }
// -1 when the layout gave no used percentage.
double lay_used(void) { return scm_gen_lay.used; }
int lay_tabs(void) { return scm_gen_lay.tabs; }
const char *lay_message(void) { return scm_gen_lay.message; }
bool lay_waiting(void) { return scm_gen_lay.laying_out; }
json_node *lay_content(void) { return scm_gen_lay.content; }
void lay_plate(double out[4]) { memcpy(out, scm_gen_lay.plate, sizeof scm_gen_lay.plate); }
double lay_gap(void) { return scm_gen_lay.gap; }
double lay_depth(void) { return scm_gen_lay.depth; }
double lay_margin(void) { return scm_gen_lay.margin; }
int lay_count(void) { return scm_gen_lay_taken; }

// Drops everything so that a new model starts with no layout and no report.
void gen_end(void) {
    free(scm_gen_lay.args), free(scm_gen_lay.pending);
    scm_gen_lay.args = scm_gen_lay.pending = nullptr;
    scm_gen_lay_clear();
    scm_gen_lay.laying_out = false;
    // Reset so the next lay_cycle looks and sends without waiting.
    scm_gen_lay.looked_at = scm_gen_lay.retry_at = -1e9;
    free(scm_gen.json);
    scm_gen.json = nullptr;
    scm_gen.line[0] = 0;
    scm_gen.simulating = false;
}
