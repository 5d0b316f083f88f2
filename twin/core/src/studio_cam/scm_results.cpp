// The results of generation as the page holds them: one answer per program, one result per
// operation, the nest's line ranges, and whether they still describe the job as it is.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "studio_cam/scm_internal.h"
#include "studio_cam/scm_port.h"

// The one set of generation results the page reads; results_take fills it from the port's last
// answer, and results_end frees its buffers and zeroes it back to the starting state.
scm_results_t scm_res;

// Zeroing leaves check_state at 0, meaning not checked; time, chatter, overshoot and collisions
// become -1, so readers such as output_line can tell "not measured" from a real zero.
static void scm_res_clear_answer(gen_answer *a) {
    memset(a, 0, sizeof *a);
    a->time_s = a->chatter = a->over_mm = -1;
    a->collisions = -1;
}

static bool scm_res_is_number(json_node *n) { return n && n->kind == JSON_NUMBER; }

// Fills out with the job-wide fields of one answer and writes each listed operation straight into
// the shared scm_res.ops, offset by first. A count of 0 takes no operations, because every feature
// number from 1 up is then out of range. check_state ends as 0 when the verification has no
// "completed" key, 1 when it completed and all five counters are numbers equal to 0, and -1
// otherwise.
void answer_take(json_node *answer, int first, int count, gen_answer *out) {
    scm_res_clear_answer(out);
    json_node *ops = json_get(answer, "operations");
    for (size_t i = 0; ops && ops->kind == JSON_ARRAY && i < ops->count; i++) {
        json_node *e = json_at(ops, i);
        int f = static_cast<int>(json_num(json_get(e, "feature"), 0));
        // Feature numbers are 1-based within the answer; with first 3, feature 2 lands in ops[4].
        int at = first + f - 1;
        // Features beyond this setup's count or outside the ops array are dropped rather than
        // spilling into a neighbour's slots.
        if (f < 1 || f > count || at > SCM_OPS - 1 || at < 0) continue;
        op_result *r = &scm_res.ops[at];
        // When two entries name the same feature, the later one replaces the earlier.
        memset(r, 0, sizeof *r);
        r->has = true;
        r->tool = static_cast<int32_t>(json_num(json_get(e, "tool"), 0));
        json_node *lines = json_get(e, "lines");
        r->first = static_cast<int32_t>(json_num(json_at(lines, 0), 0));
        r->last = static_cast<int32_t>(json_num(json_at(lines, 1), 0));
        json_node *layers = json_get(e, "layers");
        r->layers = layers && layers->kind == JSON_ARRAY ? static_cast<int32_t>(layers->count) : 0;
        copy(r->strategy, sizeof r->strategy, json_str(json_get(e, "strategy"), ""));
    }
    copy(out->name, sizeof out->name, json_str(json_get(answer, "name"), ""));
    out->version = static_cast<int32_t>(json_path_num(answer, "saved.version", 0));
    out->lines = static_cast<int32_t>(json_num(json_get(answer, "lines"), 0));
    json_node *safe = json_get(answer, "safe_z");
    json_node *room = json_get(safe, "room_mm");
    // Lowered counts only when room_mm is a number as well, so room_mm is never read from a
    // missing node; otherwise room_mm stays 0.
    out->lowered = json_flag(json_get(safe, "lowered"), false) && scm_res_is_number(room);
    out->room_mm = out->lowered ? room->number : 0;
    out->safe_z = json_num(json_get(safe, "z"), 0);
    json_node *v = json_get(answer, "verification");
    json_node *done = json_get(v, "completed");
    // Without a completed verification the measured fields keep their -1 and check_state keeps 0.
    if (!done) return;
    out->collisions = static_cast<int32_t>(json_num(json_get(v, "collisions"), -1));
    out->time_s = json_num(json_get(v, "time_s"), -1);
    out->chatter = json_num(json_get(v, "max_chatter_margin"), -1);
    run_sentence(v, out->summary, sizeof out->summary);
    bool clean = done->kind == JSON_BOOL && done->flag;
    static const char *const zero[] = {"rapid_cuts", "stopped_cuts", "collisions", "alarms", "errors"};
    for (const char *key : zero) {
        json_node *n = json_get(v, key);
        // A counter that is missing or not a number fails the check just as a nonzero one does.
        if (!scm_res_is_number(n) || n->number != 0) clean = false;
    }
    out->check_state = clean ? 1 : -1;
}

// Parses the job text and gives each of its first SCM_SETUPS setups the offset of its first
// feature and its feature count, returning how many setups it filled. Setups with 2, 0 and 3
// features give first {0, 2, 2} and count {2, 0, 3}, returning 3. A null job returns 0 and writes
// nothing.
int job_layout(const char *job, int first[SCM_SETUPS], int count[SCM_SETUPS]) {
    if (!job) return 0;
    char err[200];
    json_node *doc = json_parse(job, err, sizeof err);
    json_node *setups = json_get(doc, "setups");
    int n = 0, sum = 0;
    for (size_t i = 0; setups && setups->kind == JSON_ARRAY && i < setups->count && n < SCM_SETUPS; i++) {
        json_node *f = json_get(json_at(setups, i), "features");
        first[n] = sum;
        count[n] = f && f->kind == JSON_ARRAY ? static_cast<int>(f->count) : 0;
        sum += count[n++];
    }
    json_free(doc);
    return n;
}

// Takes ownership of the job text and the line-to-operation map sent for generation, freeing any
// earlier pair. results_take reads no answer until this has been called, and afterwards hands both
// on or frees them.
void results_started(char *job, int32_t *map, int n_map) {
    free(scm_res.started);
    free(scm_res.map);
    scm_res.started = job;
    scm_res.map = map;
    scm_res.n_map = n_map;
}

// Copies the job-wide fields of one answer into the shared results.
static void scm_res_job(const gen_answer *a) {
    scm_res.version = a->version, scm_res.lines = a->lines, scm_res.check = a->check_state;
    scm_res.lowered = a->lowered, scm_res.room_mm = a->room_mm, scm_res.safe_z = a->safe_z;
    copy(scm_res.summary, sizeof scm_res.summary, a->summary);
}

// Pairs the i-th listed answer with the i-th setup of the job that was sent, using only as many as
// both have, so features land at the setup's own offset in ops. The job's check is -1 when any
// setup found problems, 1 only when there is at least one setup and every one passed, and 0
// otherwise.
static void scm_res_setups(json_node *sc) {
    int first[SCM_SETUPS], count[SCM_SETUPS];
    int n = job_layout(scm_res.started, first, count);
    json_node *list = json_get(sc, "setups");
    // results_take calls this only after checking that "setups" is an array.
    int listed = static_cast<int>(list->count);
    scm_res.n_setups = n < listed ? n : listed;
    scm_res.lines = 0;
    bool any_bad = false, all_good = scm_res.n_setups > 0;
    for (int i = 0; i < scm_res.n_setups; i++) {
        answer_take(json_at(list, static_cast<size_t>(i)), first[i], count[i], &scm_res.setups[i]);
        scm_res.lines += scm_res.setups[i].lines;
        any_bad |= scm_res.setups[i].check_state == -1;
        all_good &= scm_res.setups[i].check_state == 1;
    }
    scm_res.check = any_bad ? -1 : all_good ? 1 : 0;
    json_node *total = json_get(sc, "total");
    scm_res.total_time = json_num(json_get(total, "time_s"), -1);
    scm_res.total_chatter = json_num(json_get(total, "chatter_margin"), -1);
    scm_res.total_cut_in = json_num(json_get(total, "max_cut_in_mm"), -1);
    scm_res.total_in_tol = json_num(json_get(total, "in_tolerance_pct"), -1);
    // Collisions, the safe-Z lowering and the summary are not combined across setups, so they are
    // reset to their empty values here.
    scm_res.total_collisions = -1;
    scm_res.lowered = false;
    scm_res.summary[0] = 0;
    scm_res.version = scm_res.n_setups > 0 ? scm_res.setups[0].version : 0;
}

// The answer's operations land in the nest's line ranges through the map made at the start.
static void scm_res_nest_op(int i, json_node *tool, int first, int last, int layers, const char *strategy) {
    nest_op_line *l = &scm_res.nest[i];
    l->first = first, l->last = last;
    // m comes from the map given to results_started: an operation index, or -1 for a cut-out line.
    // The first line seen for an operation fills its result, and later lines only record their own
    // range.
    int m = l->op;
    if (m >= 0 && m < SCM_OPS && !scm_res.ops[m].has) {
        op_result *r = &scm_res.ops[m];
        r->has = true;
        r->tool = static_cast<int32_t>(json_num(tool, 0));
        r->first = first, r->last = last, r->layers = layers;
        copy(r->strategy, sizeof r->strategy, strategy);
    } else if (m == -1 && !scm_res.cut_taken) {
        scm_res.cut_taken = true;
        scm_res.cut_layers = layers;
        // The cut tool changes only for a positive number; otherwise it keeps the default chosen
        // in scm_res_nest.
        if (scm_res_is_number(tool) && tool->number > 0) scm_res.cut_tool = static_cast<int32_t>(tool->number);
    }
}

// Rebuilds the nest's line table from the map, one entry per line, then fills ranges from the
// answer's operations and after that from its feature spans. Passing a count of 0 to answer_take
// takes only the job-wide fields, because a nest's operations reach scm_res.ops through
// scm_res_nest_op instead. The map is freed at the end, so a nest answer is read once per
// results_started call.
static void scm_res_nest(json_node *sc) {
    gen_answer a;
    answer_take(sc, 0, 0, &a);
    free(scm_res.nest);
    scm_res.nest = nullptr;
    scm_res.n_nest = scm_res.cut_outs = 0;
    scm_res.cut_taken = false;
    scm_res.cut_layers = 0;
    // The cut-out tool defaults to the twin's current tool, else the tool-table row marked as in
    // the spindle.
    scm_res.cut_tool = scm_c.twin && scm_c.twin->ctl.tool > 0 ? scm_c.twin->ctl.tool : spindle_t();
    if (scm_res.n_map > 0)
        scm_res.nest = static_cast<nest_op_line *>(calloc(static_cast<size_t>(scm_res.n_map), sizeof *scm_res.nest));
    if (scm_res.nest) {
        scm_res.n_nest = scm_res.n_map;
        for (int i = 0; i < scm_res.n_map; i++) {
            scm_res.nest[i].op = scm_res.map[i];
            scm_res.cut_outs += scm_res.map[i] == -1;
        }
        json_node *ops = json_get(sc, "operations");
        for (size_t i = 0; ops && ops->kind == JSON_ARRAY && i < ops->count; i++) {
            json_node *e = json_at(ops, i);
            int f = static_cast<int>(json_num(json_get(e, "feature"), 0));
            // Here a feature number is a 1-based index into the nest's lines, not into the job's
            // operations.
            if (f < 1 || f > scm_res.n_nest) continue;
            json_node *lines = json_get(e, "lines"), *layers = json_get(e, "layers");
            scm_res_nest_op(f - 1, json_get(e, "tool"), static_cast<int>(json_num(json_at(lines, 0), 0)),
                            static_cast<int>(json_num(json_at(lines, 1), 0)),
                            layers && layers->kind == JSON_ARRAY ? static_cast<int>(layers->count) : 0,
                            json_str(json_get(e, "strategy"), ""));
        }
        json_node *spans = json_get(sc, "feature_spans");
        // Each span is read as [first line, last line, layers, tool]. Spans only fill lines that
        // the operations list left without a range, because of the check on nest[i].first.
        for (size_t i = 0; spans && spans->kind == JSON_ARRAY && i < spans->count && static_cast<int>(i) < scm_res.n_nest; i++) {
            json_node *s = json_at(spans, i);
            int first = static_cast<int>(json_num(json_at(s, 0), 0));
            if (first < 1 || scm_res.nest[i].first > 0) continue;
            scm_res_nest_op(static_cast<int>(i), json_at(s, 3), first, static_cast<int>(json_num(json_at(s, 1), 0)),
                            static_cast<int>(json_num(json_at(s, 2), 0)), "");
        }
    }
    int tabs = 0;
    json_node *placed = json_get(lay_content(), "placed");
    for (size_t i = 0; placed && placed->kind == JSON_ARRAY && i < placed->count; i++) {
        json_node *t = json_get(json_at(placed, i), "tabs");
        if (t && t->kind == JSON_ARRAY) tabs += static_cast<int>(t->count);
    }
    // The tab count comes from the layout's placed parts; when they list none it is the tabs per
    // part (3 when unset) times the cut-outs. For example, 4 cut-outs with tabs at -1 give 12.
    if (tabs == 0) tabs = (scm_c.nest.tabs >= 0 ? scm_c.nest.tabs : 3) * scm_res.cut_outs;
    scm_res.tabs = tabs;
    free(scm_res.map);
    scm_res.map = nullptr;
    scm_res.n_map = 0;
    // This runs last, so the job-wide fields come from this answer.
    scm_res_job(&a);
}

// Polls the port for its latest answer and takes it only when it is new, belongs to the current
// program and a job was sent. The parsed document is kept as scm_res.answer for results_gcode, and
// the job text that was sent becomes scm_res.json, which results_fresh later compares with the job
// as it is. The shape of the job decides the reading: setups, a nest, or a plain job.
void results_take(void) {
    scm_port *port = scm_port_get();
    const char *name = nullptr;
    int32_t seq = 0;
    const char *text = port->sgn_last_result ? port->sgn_last_result(&name, &seq) : nullptr;
    // Comparing sequence numbers keeps one answer from being taken twice.
    if (!text || seq == scm_res.seq || !name || !name[0] || strcmp(name, scm_c.program) || !scm_res.started) return;
    scm_res.seq = seq;
    char err[200];
    json_node *doc = json_parse(text, err, sizeof err);
    json_node *sc = json_get(doc, "structuredContent");
    // Clearing first means no operation or setup keeps a result from an earlier answer that this
    // one does not cover.
    memset(scm_res.ops, 0, sizeof scm_res.ops);
    for (gen_answer &a : scm_res.setups) scm_res_clear_answer(&a);
    scm_res.n_setups = 0;
    // The signature records the twin's place and tool spec as they were when the answer was taken.
    snprintf(scm_res.sig, sizeof scm_res.sig, "%s|%s", scm_c.twin ? scm_c.twin->setup.place : "",
             scm_c.twin ? scm_c.twin->tool_spec : "");
    json_node *list = json_get(sc, "setups");
    if (list && list->kind == JSON_ARRAY) scm_res_setups(sc);
    else if (!strncmp(scm_res.started, "{\"nest\":", 8)) scm_res_nest(sc);
    else {
        gen_answer a;
        // In a plain job feature f maps directly to ops[f-1], for every feature up to SCM_OPS.
        answer_take(sc, 0, SCM_OPS, &a);
        scm_res_job(&a);
    }
    json_free(scm_res.answer);
    scm_res.answer = doc;
    free(scm_res.json);
    scm_res.json = scm_res.started;
    scm_res.started = nullptr;
    copy(scm_res.name, sizeof scm_res.name, scm_c.program);
    // The revision bump tells the checks view to read again.
    scm_c.view.checks_rev++;
}

// Results are fresh only for the same program and only when the job text now matches, byte for
// byte, the text that was sent; any edit since then makes them stale.
bool results_fresh(void) {
    if (!scm_res.json || strcmp(scm_res.name, scm_c.program)) return false;
    char *now = job_json_now();
    bool fresh = now && !strcmp(now, scm_res.json);
    free(now);
    return fresh;
}

// Before any answer has been taken, the version is 0 and the signature is empty.
int results_version(void) { return scm_res.json ? scm_res.version : 0; }
const char *results_sig(void) { return scm_res.json ? scm_res.sig : ""; }
int check_state(void) { return scm_res.check; }

// Rounds to whole seconds, with negatives shown as 0. For example, 75.4 gives "1:15" and 3725
// gives "1:02:05"; hours appear only from 3600 seconds up.
void dur_text(double seconds, char *out, size_t n) {
    long t = std::lround(seconds > 0 ? seconds : 0);
    if (t < 3600) snprintf(out, n, "%ld:%02ld", t / 60, t % 60);
    else snprintf(out, n, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
}

// Strategy names chosen at run time, marked here for the translators.
[[maybe_unused]] static const char *const scm_res_marks[] = {
    i18n_mark("cam", "Rings"), i18n_mark("cam", "Adaptive"), i18n_mark("cam", "Zigzag"),
    i18n_mark("cam", "Helix"), i18n_mark("cam", "Peck drilling"),
};

// Appends piece after a " · " separator, or alone when out is empty; an empty piece adds nothing.
// Writing stops at n bytes.
static void scm_res_join(char *out, size_t n, const char *piece) {
    if (!piece[0]) return;
    size_t len = strlen(out);
    if (len) snprintf(out + len, n - len, " · %s", piece);
    else snprintf(out, n, "%s", piece);
}

// The tool of a result, or the one the machine holds when the result names none.
static void scm_res_tool(int tool, char *out, size_t n) {
    out[0] = 0;
    if (tool <= 0) tool = scm_c.twin && scm_c.twin->ctl.tool > 0 ? scm_c.twin->ctl.tool : spindle_t();
    // With no tool anywhere, the text stays empty and join leaves it out.
    if (tool <= 0) return;
    char dia[64];
    tool_d(tool, dia, sizeof dia);
    if (dia[0]) snprintf(out, n, "T%d %s", tool, dia);
    else snprintf(out, n, "T%d", tool);
}

// Builds the line of operation e's row from its result, in a buffer that must hold 300 bytes. The
// parts, each left out when empty, are: strategy name, tool, holes (for nested Drill, Bore or
// Thread milling) or layers, and then a duration, or the line range when no duration is known.
void res_line(int e, char *out) {
    const size_t n = 300;
    out[0] = 0;
    if (e < 0 || e >= SCM_OPS || e >= scm_c.n_ops) return;
    const op_result *r = &scm_res.ops[e];
    const scm_op_t *o = &scm_c.ops[e];
    // part is true only in a nest whose part index is valid, so the nest's parts array is indexed
    // only then.
    bool part = scm_c.nest.on && o->part >= 0 && o->part < scm_c.nest.n_parts;
    char piece[160];
    const char *label = !strcmp(r->strategy, "rings")      ? "Rings"
                        : !strcmp(r->strategy, "adaptive") ? "Adaptive"
                        : !strcmp(r->strategy, "zigzag")   ? "Zigzag"
                        : part && o->kind == 6             ? "Helix"
                        : part && o->kind == 5 && o->peck > 0 ? "Peck drilling"
                                                              : nullptr;
    if (label) scm_res_join(out, n, i18n_gettext("cam", label));
    scm_res_tool(r->tool, piece, sizeof piece);
    scm_res_join(out, n, piece);
    if (part && (o->kind == 5 || o->kind == 6 || o->kind == 8)) {
        // Copies are the parts actually placed when the layout is fresh, and the wanted count
        // otherwise; 4 holes on 3 copies read "12 holes".
        int copies = lay_fresh() ? lay_placed(o->part) : scm_c.nest.parts[o->part].count;
        int holes = op_holes(o->points) * copies;
        snprintf(piece, sizeof piece, i18n_ngettext("cam", "%d hole", "%d holes", static_cast<uint64_t>(holes)), holes);
        scm_res_join(out, n, piece);
    } else if (r->layers > 0) {
        snprintf(piece, sizeof piece, i18n_ngettext("cam", "%d layer", "%d layers", static_cast<uint64_t>(r->layers)), r->layers);
        scm_res_join(out, n, piece);
    }
    // The duration comes from the result's own time, else the sum over the nest's lines, else, in
    // a plain job without setups, the time of its line range. -1 means none could be found.
    double t = -1;
    if (r->has_time) t = r->time_s;
    else if (scm_c.nest.on) t = nest_time(e);
    else if (scm_c.n_setups < 1 && r->first > 0) {
        scm_port *port = scm_port_get();
        t = port->sm_gen_lines_time ? port->sm_gen_lines_time(r->first, r->last) : -1;
    }
    if (t >= 0) {
        dur_text(t, piece, sizeof piece);
        scm_res_join(out, n, piece);
    } else if (r->first > 0) {
        snprintf(piece, sizeof piece, i18n_gettext("cam", "lines %d–%d"), r->first, r->last);
        scm_res_join(out, n, piece);
    }
}

// Adds up the time of every nest line that belongs to operation op. It gives -1 when no line
// matches, when any matching line has no range, when the port cannot time lines, or when any piece
// comes back negative.
double nest_time(int op) {
    scm_port *port = scm_port_get();
    double sum = 0;
    bool any = false;
    for (int i = 0; i < scm_res.n_nest; i++) {
        const nest_op_line *l = &scm_res.nest[i];
        if (l->op != op) continue;
        if (l->first < 1 || !port->sm_gen_lines_time) return -1;
        double t = port->sm_gen_lines_time(l->first, l->last);
        if (t < 0) return -1;
        sum += t, any = true;
    }
    return any ? sum : -1;
}

// A negative s reads the whole answer's G-code; s ≥ 0 reads setup s's. The text belongs to
// scm_res.answer and is valid only until the next answer or results_end.
const char *results_gcode(int s) {
    json_node *sc = json_get(scm_res.answer, "structuredContent");
    if (s >= 0) sc = json_at(json_get(sc, "setups"), static_cast<size_t>(s));
    json_node *g = json_get(sc, "gcode");
    return g && g->kind == JSON_STRING ? g->text : nullptr;
}

// Frees everything scm_res owns, then zeroes the whole struct, including the sequence number.
void results_end(void) {
    json_free(scm_res.answer);
    free(scm_res.started), free(scm_res.map), free(scm_res.json), free(scm_res.nest);
    memset(&scm_res, 0, sizeof scm_res);
}
