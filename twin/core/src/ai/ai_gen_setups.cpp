// Jobs machined from two sides or more. Within the call every set-up's program is written for the
// blank as it was (what the set-ups before cut is not known yet) and all are saved with the job;
// behind it each set-up is checked in turn on a twin that starts from the workpiece the one before
// left, turned over and held as it says, G54 set again, its program written again for what it finds
// and run through the closed loop.
#include "ai/ai_gen_setups.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ai/ai_choose.h"
#include "ai/ai_gen.h"
#include "ai/ai_gen_loop.h"
#include "ai/ai_gen_state.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_prepare.h"
#include "ai/ai_remedy.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "cam/cam_job.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "prog/progstore.h"
#include "stock/stock.h"

namespace {

// The parts of a set-up's entry.
enum { gs_PROGRAM = 0, gs_TOOLS, gs_REPORT, gs_OPS, gs_ONE };

// What one set-up carries besides its texts (plain data, freed with the entry).
struct gs_one_t {
    // Filled by cam_job_setup_info from the call's arguments; name, turn ('u', 'v' or other),
    // fixture, sides, protrude and zero are read from it in both halves.
    cam_setup_info_t d;
    // The version progstore_save gave the program within the call; a value below 1 makes
    // gs_save_all fail the whole call. setup_loop passes it as the base when it saves a rewritten
    // program.
    int32_t version;
    bool same;
    char path[700];
    // The set-up's "tool" argument. For set-up 1 it is compared with the spindle's tool before a
    // check starts; for later set-ups it becomes the source's next_tool.
    char tool[80];
    // For set-up 1 the twin's G54 as read; for a later one the G54 written to its twin.
    // tool_offset is the twin's tool offset at that time; setup_next_z uses both to carry Z to the
    // next set-up when it names no zero.
    double g54[3], tool_offset;
    // Read from the twin's heights after its G54 was set; box_known is false when the answer
    // lacked six numbers.
    double box[6];
    bool box_known;
    // Filled by gen_loop_run; kept_index picks the row whose time, margin and load the report
    // gives.
    loop_log_t log;
    // Set when setup_loop's final text differs from the program saved within the call; words then
    // says why, and is set even if that save failed.
    bool written_again;
    char words[200];
    // True only when setup_loop ended with a kept try, no run error and a result, in which case
    // the entry's report buffer holds that result.
    bool ran;
    // Why the set-up did not run; filled by gs_twin, gs_g54 or setup_loop, or by the thread for
    // set-ups it never reached.
    char message[500];
    // The notes of gs_choose and of the loop's closed_loop.adjusted joined with "; ".
    char adjust[1000];
    // The removed volume of the kept try, handed to the next set-up's source as prev_removed_mm3.
    double removed_mm3;
};

// k counts from 1; the gs_ONE buffer was allocated as a zeroed gs_one_t in generate_setups for
// every entry.
gs_one_t *gs_one(gen_setups *s, int k)
{
    return (gs_one_t *)s->entries[k - 1].bufs[gs_ONE];
}

// The arguments without the members that are the call's, not the job's.
json_node *gs_job_of(const json_node *args)
{
    // The object is rebuilt as text and parsed again. For example
    // {"machine":"m","name":"a.nc","setups":[...]} gives {"name":"a.nc","setups":[...]}; arguments
    // that are not an object give {}. The caller owns the result, which is null if parsing fails.
    jb_buf b{};
    jb_puts(&b, "{");
    bool first = true;
    for (size_t k = 0; args && args->kind == JSON_OBJECT && k < args->count; k++) {
        const char *key = args->keys[k];
        if (!strcmp(key, "machine") || !strcmp(key, "setup") || !strcmp(key, "verify")) continue;
        // The first member is written without a comma; every later one gets a comma in front.
        jb_puts(&b, first ? "" : ",");
        first = false;
        jb_str(&b, key);
        jb_puts(&b, ":");
        jb_json(&b, args->items[k]);
    }
    jb_puts(&b, "}");
    json_node *job = json_parse(b.text, nullptr, 0);
    jb_free(&b);
    return job;
}

// Calls from the window are saved as "operator"; any other as "ai:" and the client's name cut to
// 90 characters, or "AI" when no client is named.
void gs_author(const ai_call *c, char *out, size_t size)
{
    if (from_window(c)) snprintf(out, size, "operator");
    else snprintf(out, size, "ai:%.90s", c->client[0] ? c->client : "AI");
}

bool gs_same_tool(const char *a, const char *b)
{
    // A null, empty or unparsable description on either side counts as a different tool, so a
    // set-up without a tool never matches the spindle.
    stock_tool_t ta{}, tb{};
    char msg[200];
    if (!a || !b || !a[0] || !b[0]) return false;
    if (!stock_parse_tool(a, &ta, msg, sizeof msg) || !stock_parse_tool(b, &tb, msg, sizeof msg)) return false;
    // The same cutter: a set-up names it by its shape, the spindle's carries its length too.
    return ta.kind == tb.kind && ta.diameter == tb.diameter && ta.radius == tb.radius && ta.corner == tb.corner &&
           ta.angle == tb.angle && ta.flutes == tb.flutes;
}

// The members of an object's JSON without its braces, leaving out the named keys.
void gs_members(jb_buf *b, const json_node *obj, const char *const *skip, int n_skip)
{
    // Each member is written with a leading comma, so the text is meant to be appended after
    // members already written into an open object. A non-object writes nothing.
    for (size_t k = 0; obj && obj->kind == JSON_OBJECT && k < obj->count; k++) {
        bool out = false;
        for (int i = 0; i < n_skip && !out; i++) out = !strcmp(obj->keys[k], skip[i]);
        if (out) continue;
        jb_puts(b, ",");
        jb_str(b, obj->keys[k]);
        jb_puts(b, ":");
        jb_json(b, obj->items[k]);
    }
}

// False unless "box" is an array of exactly six numbers; out may be partly written when it returns
// false, so callers keep a separate known flag.
bool gs_box6(const json_node *a, double out[6])
{
    const json_node *box = json_get((json_node *)a, "box");
    if (!box || box->kind != JSON_ARRAY || box->count != 6) return false;
    for (int i = 0; i < 6; i++) {
        if (box->items[i]->kind != JSON_NUMBER) return false;
        out[i] = box->items[i]->number;
    }
    return true;
}

const char *gs_turn(char t)
{
    // Only 'u' and 'v' are turns; any other character gives null, which gs_put_str_or_null writes
    // as JSON null.
    return t == 'u' ? "u" : t == 'v' ? "v" : nullptr;
}

void gs_put_str_or_null(jb_buf *b, const char *text)
{
    if (text && text[0]) jb_str(b, text);
    else jb_puts(b, "null");
}

// ---- within the call -----------------------------------------------------------------------------

struct gs_call_t {
    ai_call *c;
    gen_setups *s;
    int n;
    // Text starting with a comma, appended as it stands into each set-up's object in
    // gs_put_result.
    std::string members[8];   // each set-up's own generation result, its members only
    int32_t lines[8], features[8];
    double cut_mm[8], rapid_mm[8];
    // The generation's own sentence for set-up k, cut to fit; gs_put_text quotes it.
    char text[8][700];
    // A complete JSON object, either name, version and same, or an error, inserted raw after
    // "job".
    char job_saved[400];
    char why[600];
    // Empty unless gs_start_check handed the set-ups to a run; its presence changes the result and
    // the sentence.
    char run_id[16];
    double box[6];   // the blank on the call's machine, read before any check starts
    bool box_known;
};

// Set-up k written for the blank as it was; false with the call's error set.
bool gs_generate_one(gs_call_t *g, int k)
{
    // Runs the single-set-up generator with the call's arguments swapped for this set-up's. The
    // program, tools and operations it leaves are kept in the entry's buffers for saving and for
    // the check.
    ai_call *c = g->c;
    gen_setup_entry *e = &g->s->entries[k - 1];
    gs_one_t *one = gs_one(g->s, k);
    cam_job_setup_info(c->args, k, &one->d);
    char err[400];
    // The entry owns these arguments from here on; the thread later hands them to setup_loop as
    // the call's arguments.
    json_node *args = cam_job_setup(c->args, k, err, sizeof err);
    if (!args) return fail(c, "setup %d: %s", k, err);
    e->value = args;
    snprintf(one->tool, sizeof one->tool, "%s", arg_str(args, "tool", ""));
    const json_node *tools = json_get(args, "tools");
    if (tools) {
        jb_buf b{};
        jb_json(&b, tools);
        e->bufs[gs_TOOLS] = b.text;
    }
    jb_buf rec{};
    // The set-up record passed to generate_features: {"number":k,"zero":..., "tools":...}, the
    // last only when the set-up lists tools.
    jb_putf(&rec, "{\"number\":%d,\"zero\":", k);
    jb_str(&rec, one->d.zero);
    if (tools) {
        jb_puts(&rec, ",\"tools\":");
        jb_json(&rec, tools);
    }
    jb_puts(&rec, "}");
    json_node *setup = json_parse(rec.text, nullptr, 0);
    jb_free(&rec);
    // The call's output and text are cleared first so that what is read afterwards is only this
    // set-up's; the outer arguments are restored whether generation worked or not.
    json_node *outer = c->args;
    c->args = args;
    jb_free(&c->out);
    c->text[0] = 0;
    int ok = setup && generate_features(c, json_get(args, "features"), setup);
    c->args = outer;
    json_free(setup);
    if (!ok) {
        char why[800];
        // generate_features can fail without setting an error, for example when the record did not
        // parse; "out of memory" stands in for the empty error then.
        snprintf(why, sizeof why, "%s", c->error[0] ? c->error : "out of memory");
        return fail(c, "setup %d of %d (%.100s): %.650s", k, g->n, one->d.name, why);
    }
    json_node *a = c->out.text ? json_parse(c->out.text, nullptr, 0) : nullptr;
    const char *gcode = jstr(a, "gcode", nullptr);
    e->bufs[gs_PROGRAM] = gcode ? strdup(gcode) : nullptr;
    const json_node *ops = json_get(a, "operations");
    if (ops) {
        jb_buf b{};
        jb_json(&b, ops);
        e->bufs[gs_OPS] = b.text;
    }
    // These members are left out because the job as a whole reports its own zero, saving and
    // verification.
    static const char *const skip[] = {"zero", "saved", "verification"};
    jb_buf m{};
    gs_members(&m, a, skip, 3);
    g->members[k - 1] = m.text ? m.text : "";
    jb_free(&m);
    // The per-set-up counts and path lengths are kept so that gs_put_result can add them into the
    // job's total.
    g->lines[k - 1] = (int32_t)jnum(a, "lines", 0);
    g->features[k - 1] = (int32_t)jnum(a, "features", 0);
    g->cut_mm[k - 1] = jnum(a, "path_mm.cut", 0);
    g->rapid_mm[k - 1] = jnum(a, "path_mm.rapid", 0);
    snprintf(g->text[k - 1], sizeof g->text[0], "%s", c->text);
    json_free(a);
    jb_free(&c->out);
    c->text[0] = 0;
    // The twin is released after each set-up, so the next one reads the machine afresh.
    release_twin(c);
    // A null program means either no gcode member or a failed copy; either fails the whole call.
    if (!e->bufs[gs_PROGRAM]) return fail(c, "setup %d of %d (%.100s): out of memory", k, g->n, one->d.name);
    return true;
}

// Every set-up's program is saved under its own name first; any failure there fails the call. The
// job record, which lists those names and versions, is saved after them, and its failure is only
// reported in job_saved.
bool gs_save_all(gs_call_t *g)
{
    ai_call *c = g->c;
    const char *job_name = arg_str(c->args, "name", "generated.nc");
    const char *names[8];
    int32_t versions[8];
    for (int k = 1; k <= g->n; k++) {
        gen_setup_entry *e = &g->s->entries[k - 1];
        gs_one_t *one = gs_one(g->s, k);
        char note_text[200], msg[300];
        snprintf(note_text, sizeof note_text, "program_generate: setup %d of %d of the job %.100s", k, g->n, job_name);
        one->version = progstore_save(one->d.name, e->bufs[gs_PROGRAM], "generator", note_text, 0, nullptr, &one->same,
                                      one->path, sizeof one->path, msg, sizeof msg);
        if (one->version < 1) return fail(c, "setup %d (%.100s): its program could not be saved: %.300s", k, one->d.name, msg);
        // The operations are stored beside the saved version as the "ops" extra; its message is
        // not checked.
        if (e->bufs[gs_OPS]) progstore_put_extra(one->d.name, one->version, "ops", e->bufs[gs_OPS], msg, sizeof msg);
        names[k - 1] = one->d.name;
        versions[k - 1] = one->version;
    }
    json_node *job = gs_job_of(c->args);
    char author[100], err[300] = "";
    gs_author(c, author, sizeof author);
    bool same = false;
    // jv stays -1 when the job object could not be built, which gives the "not saved" error below.
    int jv = job ? cam_job_save_setups(job_name, job, author, "program_generate", names, versions, g->n, &same, err,
                                       sizeof err)
                 : -1;
    json_free(job);
    jb_buf b{};
    if (jv >= 1) {
        jb_puts(&b, "{\"name\":");
        jb_str(&b, job_name);
        jb_putf(&b, ",\"version\":%d,\"same\":%s}", jv, same ? "true" : "false");
    } else {
        jb_puts(&b, "{\"error\":");
        jb_str(&b, err[0] ? err : "not saved");
        jb_puts(&b, "}");
    }
    snprintf(g->job_saved, sizeof g->job_saved, "%s", b.text);
    jb_free(&b);
    // True even when the job record failed to save; the error is carried in job_saved instead.
    return true;
}

// The blank's box as the machine has it, put into each set-up's G54.
void gs_boxes(gs_call_t *g)
{
    ai_call *c = g->c;
    // Skipped for a call that names a single set-up or has no usable twin. Errors are cleared in
    // every path, since a missing box only leaves the blank out of the result.
    if (json_get(c->args, "setup") || !use_twin(c, true)) {
        c->error[0] = 0;
        return;
    }
    // Read here, before gs_start_check, because a started check keeps the twin for its run.
    json_node *a = rq(c, "{\"cmd\":\"heights\",\"grid\":false}", 30);
    g->box_known = gs_box6(a, g->box);
    json_free(a);
    release_twin(c);
    c->error[0] = 0;
}

// Starts the check behind the call; the reason it did not start in g->why otherwise.
void gs_start_check(gs_call_t *g)
{
    // Hands the set-ups to a hidden run that gen_setups_thread works through. In each case where
    // the check does not start, g->why says why and the call's error is cleared, so generation
    // still succeeds.
    ai_call *c = g->c;
    osrc *src = osrc_from_call_as(c, false);
    if (!src) {
        snprintf(g->why, sizeof g->why, "not checked: %.400s", c->error);
        c->error[0] = 0;
        return;
    }
    gs_one_t *first = gs_one(g->s, 1);
    // A blank counts as present when the source has a spec or a snapshot; an example source skips
    // both checks below.
    bool blank = src->spec || src->snapshot[0];
    g->why[0] = 0;   // the default reason stands only when nothing else is said
    // Set-up 1 must be written for the tool in the spindle, because G54's Z was set with that
    // tool; the shape is compared, not the length.
    if (!src->example[0] && blank && !gs_same_tool(first->tool, src->tool)) {
        snprintf(g->why, sizeof g->why,
                 "not checked: the machine has %.60s in the spindle, setup 1 is written for %.60s (G54's Z was set with the "
                 "tool in the spindle) - setup_tool %.60s and setup_work_zero there, then generate again",
                 src->tool[0] ? src->tool : "no tool", first->tool, first->tool);
    } else if (!src->example[0] && !blank) {
        snprintf(g->why, sizeof g->why, "not checked: no blank on '%s' (setup_workpiece, setup_tool, setup_work_zero first)",
                 c->machine_name[0] ? c->machine_name : arg_str(c->args, "machine", "sandbox"));
    }
    if (g->why[0]) {
        osrc_free(src);
        return;
    }
    say_started(c, src);   // the stock note: where the workpiece came from
    c->hidden = 1;
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    // The source must be freed on this path, since no run owns it yet.
    if (!r || !acquire_hidden(c, "sim", 4)) {
        snprintf(g->why, sizeof g->why, "not checked: %.400s", r ? c->error : "out of memory");
        c->error[0] = 0;
        free(r);
        osrc_free(src);
        return;
    }
    r->machine = c->machine;
    r->owner = c->call_no;
    // One hour for the whole run, every set-up and try included.
    r->timeout_s = 3600;
    snprintf(r->program, sizeof r->program, "%.95s", first->d.name);
    snprintf(r->started, sizeof r->started, "%s", c->started_from);
    snprintf(r->stage, sizeof r->stage, "starting");
    // Ownership of the set-ups passes to the run here; it is taken back below if run_add fails, so
    // that generate_setups frees them.
    r->setups = g->s;
    r->source = src;
    if (!run_add(c, r, "r")) {
        snprintf(g->why, sizeof g->why, "not checked: %.400s", c->error);
        c->error[0] = 0;
        r->setups = nullptr;
        run_free(r);   // frees the source
        plat_mutex_lock(pool.lock);
        // The slot is let go only when this call is the one holding it; busy is read under the
        // pool lock.
        if (c->machine && c->machine->busy == c->call_no) slot_let_go(c->machine);
        plat_mutex_unlock(pool.lock);
        c->machine = nullptr;
        return;
    }
    g->s = nullptr;   // the run's from now on
    // The call keeps its twin slot, so the run can use it after the call returns.
    c->keep_twin = 1;
    note(c, i18n_mark("ai", "running %s"), r->program);
    snprintf(g->run_id, sizeof g->run_id, "%s", r->id);
    // If the thread cannot start, run_finish closes the run at once; the reason text below is
    // still written.
    if (!run_thread_start(r, gen_setups_thread)) run_finish(r, c);
    snprintf(g->why, sizeof g->why,
             "checked behind the call, setup after setup: each one's program on twins of its own - the later ones from "
             "the workpiece the one before left, turned over and held as they say, G54 set again, their programs written "
             "again for it - through the closed loop; run_status {run: \"%s\"} gives the report (setups[], total)",
             r->id);
}

void gs_put_result(gs_call_t *g, gen_setups *s)
{
    // Overwrites the call's output with the job's result: one object per set-up, the totals, the
    // verification and the job's saving. Verification is always ran false here, because any check
    // happens behind the call.
    jb_buf *b = &g->c->out;
    jb_free(b);
    jb_puts(b, "{\"setups\":[");
    int32_t lines = 0, features = 0;
    double cut = 0, rapid = 0;
    for (int k = 1; k <= g->n; k++) {
        gs_one_t *one = gs_one(s, k);
        jb_putf(b, "%s{\"setup\":%d,\"name\":", k > 1 ? "," : "", k);
        jb_str(b, one->d.name);
        jb_puts(b, ",\"turn\":");
        gs_put_str_or_null(b, gs_turn(one->d.turn));
        jb_puts(b, ",\"fixture\":");
        gs_put_str_or_null(b, one->d.fixture);
        // A later set-up with an empty zero keeps the G54 the one before left. "center-top" sets
        // it on the blank's top centre; any other named zero is reported as the front-left top
        // corner.
        const char *zero = k == 1 ? "the machine's G54 as it is (setup_work_zero; Z0 on the blank's top)"
                           : !one->d.zero[0]                   ? "G54 as the setup before left it"
                           : !strcmp(one->d.zero, "center-top") ? "G54 set again on the blank's top centre"
                                                                : "G54 set again on the blank's front-left top corner (at "
                                                                  "the machine's front left)";
        jb_puts(b, ",\"zero\":");
        jb_str(b, zero);
        jb_puts(b, ",\"written_for\":");
        jb_str(b, k == 1 ? "the machine's workpiece as it is"
                         : "the blank as it was (what the setups before cut is not known within the call)");
        if (g->box_known) {
            gen_box_t box{};
            // The blank's box for set-up 1 as read; for later set-ups shifted by setup_box to the
            // zero they name.
            setup_box(g->box, k > 1 ? one->d.zero : nullptr, &box);
            put_blank(b, &box);
        }
        jb_puts(b, g->members[k - 1].c_str());
        jb_putf(b, ",\"saved\":{\"version\":%d,\"same\":%s,\"path\":", one->version, one->same ? "true" : "false");
        jb_str(b, one->path);
        jb_puts(b, "}}");
        // Totals add every set-up's lines, features and path lengths; for example, cut lengths
        // 120.4 and 80.2 give a total cut of 200.6.
        lines += g->lines[k - 1], features += g->features[k - 1];
        cut += g->cut_mm[k - 1], rapid += g->rapid_mm[k - 1];
    }
    jb_putf(b, "],\"total\":{\"setups\":%d,\"lines\":%d,\"features\":%d,\"path_mm\":{\"cut\":%.1f,\"rapid\":%.1f}}", g->n,
            lines, features, cut, rapid);
    jb_puts(b, ",\"verification\":{\"ran\":false,\"why\":");
    jb_str(b, g->why);
    if (g->run_id[0]) {
        jb_puts(b, ",\"check_run\":");
        jb_str(b, g->run_id);
    }
    jb_putf(b, "},\"saved\":{\"job\":%s}}", g->job_saved);
}

void gs_put_text(gs_call_t *g, gen_setups *s, bool verify)
{
    char text[1500];
    size_t n = (size_t)snprintf(text, sizeof text, "A job in %d setups, a program each (saved):", g->n);
    for (int k = 1; k <= g->n && n < sizeof text; k++) {
        gs_one_t *one = gs_one(s, k);
        char how[200] = "";
        if (k > 1)
            snprintf(how, sizeof how, " (%s%s%s%s; written for the blank as it was)",
                     one->d.turn == 'u'   ? "turned over about u"
                     : one->d.turn == 'v' ? "turned over about v"
                                          : "not turned",
                     one->d.fixture[0] ? ", held in " : "", one->d.fixture, one->d.zero[0] ? ", G54 set again" : "");
        n += (size_t)snprintf(text + n, sizeof text - n, " %d. %.80s v%d%s: %.*s", k, one->d.name, one->version, how,
                              g->n < 3 ? 380 : 220, g->text[k - 1]);
    }
    n = strlen(text);
    if (g->run_id[0] && n < sizeof text)
        snprintf(text + n, sizeof text - n,
                 " Each setup is checked behind the call on what the ones before left (turned over, G54 set again): "
                 "run_status {run: \"%s\"} gives the report.",
                 g->run_id);
    else if (n < sizeof text)
        snprintf(text + n, sizeof text - n, " %.300s.", verify ? g->why : "Not tried (verify false)");
    say(g->c, "%s", text);
}

// ---- behind the call -----------------------------------------------------------------------------

// The source of set-up k: set-up 1 as the call's, a later one from what the one before left.
osrc *gs_source(const ai_run *r, gen_setups *s, int k)
{
    // The copy shares the run's snapshot by value and gets its own spec and tools strings;
    // next_tools is cleared so it never points into the run's source.
    osrc *src = osrc_new();
    if (!src) return nullptr;
    *src = *r->source;
    src->spec = r->source->spec ? strdup(r->source->spec) : nullptr;
    src->tools = r->source->tools ? strdup(r->source->tools) : nullptr;
    src->next_tools = nullptr;
    gen_setup_entry *e = &s->entries[k - 1];
    gs_one_t *one = gs_one(s, k);
    if (k == 1) {
        // Set-up 1 starts from the machine as it is and differs from the call's source only in the
        // tools it lists.
        if (e->bufs[gs_TOOLS]) {
            free(src->tools);
            src->tools = strdup(e->bufs[gs_TOOLS]);
        }
        return src;
    }
    src->next = 1;
    // The workpiece file set-up k-1 kept (its entry's tmp) becomes the starting workpiece.
    snprintf(src->prev_snapshot, sizeof src->prev_snapshot, "%s", s->entries[k - 2].tmp);
    src->prev_removed_mm3 = gs_one(s, k - 1)->removed_mm3;
    // Searches from set-up k-1 down to set-up 2 for the nearest one that named a fixture; set-up 1
    // is never consulted, so hold_as_before stays as copied when none of them did.
    for (int j = k - 1; j >= 2; j--) {
        gs_one_t *before = gs_one(s, j);
        if (!before->d.fixture[0]) continue;
        snprintf(src->hold_as_before.fixture, sizeof src->hold_as_before.fixture, "%s", before->d.fixture);
        src->hold_as_before.sides = before->d.sides;
        src->hold_as_before.protrude = before->d.protrude;
        break;
    }
    src->turn = one->d.turn;
    snprintf(src->new_fixture.fixture, sizeof src->new_fixture.fixture, "%s", one->d.fixture);
    src->new_fixture.sides = one->d.sides;
    src->new_fixture.protrude = one->d.protrude;
    snprintf(src->next_tool, sizeof src->next_tool, "%s", one->tool);
    src->next_tools = e->bufs[gs_TOOLS] ? strdup(e->bufs[gs_TOOLS]) : nullptr;
    return src;
}

void gs_source_free(osrc *src)
{
    if (!src) return;
    // The snapshot path was copied from the run's source, so it is emptied before osrc_free to
    // keep that file for the run.
    src->snapshot[0] = 0;   // the run's source owns the file
    osrc_free(src);
}

// G54 of set-up k set on its twin; false with the set-up's message.
bool gs_g54(ai_call *c, gen_setups *s, int k, const json_node *frame, const json_node *summary)
{
    // Set-up 1 keeps the G54 already on the machine. A later set-up either computes it from its
    // named zero on the stock or carries X and Y over and corrects Z for the change of tool
    // offset. It then writes it with G10 and waits for idle.
    gs_one_t *one = gs_one(s, k);
    one->tool_offset = jnum(frame, "tool_offset", 0);
    char path[40];
    if (k == 1) {
        for (int i = 0; i < 3; i++) {
            snprintf(path, sizeof path, "ctl.wcs_off.%d", i);
            one->g54[i] = jnum(frame, path, 0);
        }
        return true;
    }
    const gs_one_t *before = gs_one(s, k - 1);
    if (one->d.zero[0]) {
        const double offset[3] = {0, 0, 0};
        // zero_mpos places the named zero on the workpiece the summary describes, with no extra
        // offset.
        zero_mpos(frame, json_get((json_node *)summary, "stock"), one->d.zero, offset, one->g54);
    } else {
        one->g54[0] = before->g54[0], one->g54[1] = before->g54[1];
        // For example, Z -50.000 with a tool offset of 30 before and 35 now gives 35 - 50 - 30 =
        // -45.000.
        one->g54[2] = setup_next_z(before->g54[2], before->tool_offset, one->tool_offset);
    }
    char g10[120];
    snprintf(g10, sizeof g10, "G10 L2 P1 X%.4f Y%.4f Z%.4f", one->g54[0], one->g54[1], one->g54[2]);
    // G92.1 clears any G92 shift, G10 L2 P1 writes the G54 offsets, and G54 makes them active; the
    // order matters because a G92 shift would otherwise still apply.
    const char *lines[3] = {"G92.1", g10, "G54"};
    // Ten and fifteen are passed as the wait for idle; a failure reports the call's error, or the
    // twin's when the call has none.
    if (!send_lines(c, lines, 3) || !until(c, "idle", 10, 15)) {
        snprintf(one->message, sizeof one->message, "its G54 could not be set: %.440s",
                 c->error[0] ? c->error : c->twin_error);
        return false;
    }
    return true;
}

// Set-up k's twin prepared, G54 set and its blank read; false with its message.
bool gs_twin(ai_run *r, ai_call *c, gen_setups *s, int k)
{
    gs_one_t *one = gs_one(s, k);
    char text[200];
    snprintf(text, sizeof text, "setup %d of %d (%.40s): its twin, %s", k, s->count, one->d.name,
             k == 1 ? "as the machine is" : "from the workpiece the setup before left");
    stage(r, text);
    osrc *src = gs_source(r, s, k);
    // The source is only needed while prepare builds the twin, so it is freed right after in
    // either case.
    bool made = src != nullptr, ready = made && prepare(c, src);
    gs_source_free(src);
    if (!ready) {
        snprintf(one->message, sizeof one->message, "its twin could not be set up: %.440s",
                 made ? c->error : "out of memory");
        return false;
    }
    json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
    // The summary is asked for only when the state answered, each with a 60 s timeout.
    json_node *sum = st ? rq(c, "{\"cmd\":\"summary\"}", 60) : nullptr;
    const json_node *frame = json_get(st, "frame");
    bool ok = frame && sum;
    if (!ok) snprintf(one->message, sizeof one->message, "its twin did not answer: %.440s", c->twin_error);
    else ok = gs_g54(c, s, k, frame, json_get(sum, "summary"));
    json_free(st);
    json_free(sum);
    if (!ok) return false;
    // A failed heights request is not an error: the set-up still runs, only its blank box is left
    // out.
    json_node *h = rq(c, "{\"cmd\":\"heights\",\"grid\":false}", 30);
    one->box_known = gs_box6(h, one->box);
    json_free(h);
    return true;
}

// Writes set-up k's object in the run's report. A set-up that did not run gets only its reason;
// one that ran gets its kept try's figures, parts of its own run report, its closed loop and its
// operations.
void gs_report_setup(jb_buf *b, gen_setups *s, int k)
{
    gs_one_t *one = gs_one(s, k);
    gen_setup_entry *e = &s->entries[k - 1];
    jb_putf(b, "%s{\"setup\":%d,\"name\":", k > 1 ? "," : "", k);
    jb_str(b, one->d.name);
    jb_puts(b, ",\"turn\":");
    gs_put_str_or_null(b, gs_turn(one->d.turn));
    jb_puts(b, ",\"zero\":");
    jb_str(b, k == 1 ? "the machine's G54" : one->d.zero[0] ? one->d.zero : "the setup before's");
    jb_putf(b, ",\"ran\":%s", one->ran ? "true" : "false");
    if (!one->ran) {
        jb_puts(b, ",\"why\":");
        jb_str(b, one->message[0] ? one->message : "not run");
        jb_puts(b, "}");
        return;
    }
    json_node *rep = e->bufs[gs_REPORT] ? json_parse(e->bufs[gs_REPORT], nullptr, 0) : nullptr;
    jb_putf(b, ",\"program\":{\"version\":%d,\"written_again\":", one->log.report_version);
    gs_put_str_or_null(b, one->written_again ? one->words : nullptr);
    jb_puts(b, "}");
    int ki = one->log.kept_index;
    // kept_index is checked against the row count; -1 or an out-of-range index writes nulls in
    // place of time, margin and load.
    const try_row_t *row = ki >= 0 && ki < LOOP_ROWS ? &one->log.rows[ki] : nullptr;
    if (row) {
        // load is a fraction of the rating, so 0.85 is written as 85.
        jb_putf(b, ",\"time_s\":%.1f,\"chatter_margin\":%.2f,\"spindle_load_pct\":%.0f", row->time_s, row->margin,
                row->load * 100);
    } else {
        jb_puts(b, ",\"time_s\":null,\"chatter_margin\":null,\"spindle_load_pct\":null");
    }
    static const char *const copied[] = {"completed", "cut_check", "part_comparison"};
    for (const char *key : copied) {
        const json_node *v = json_get(rep, key);
        if (!v) continue;
        jb_puts(b, ",");
        jb_str(b, key);
        jb_puts(b, ":");
        jb_json(b, v);
    }
    const json_node *col = json_get(rep, "collisions");
    jb_putf(b, ",\"collisions\":%d,\"alarms\":",
            col && col->kind == JSON_ARRAY ? (int)col->count : (int)jnum(rep, "collisions", 0));
    const json_node *al = json_get(rep, "alarms");
    if (al) jb_json(b, al);
    else jb_puts(b, "[]");
    jb_putf(b, ",\"closed_loop\":{\"tries\":%d,\"ended\":", one->log.tries);
    jb_str(b, one->log.ended);
    jb_puts(b, ",\"adjusted\":");
    jb_str(b, one->adjust);
    jb_putf(b, ",\"optimised\":%s}", one->log.optimised ? "true" : "false");
    if (one->box_known) {
        gen_box_t box{};
        setup_box(one->box, nullptr, &box);
        put_blank(b, &box);
    }
    jb_puts(b, ",\"operations\":");
    // These are the operations stored within the call, not ones from a rewritten program.
    jb_puts(b, e->bufs[gs_OPS] ? e->bufs[gs_OPS] : "[]");
    jb_puts(b, "}");
    json_free(rep);
}

int gs_count(const json_node *v)
{
    // A list counts its items; anything else is read as a number, 0 when absent.
    return v && v->kind == JSON_ARRAY ? (int)v->count : (int)jnum(v, "", 0);
}

// The job's report after the last set-up that came to its end; the run's sentence.
void gs_report(ai_run *r, gen_setups *s, int last)
{
    // The last set-up that ran supplies the report's body; its closing brace is removed so setups,
    // total and setups_meaning can be appended as further members.
    jb_buf *b = &r->result;
    gen_setup_entry *e = &s->entries[last - 1];
    run_reset(r);
    jb_puts(b, e->bufs[gs_REPORT]);
    if (b->len && b->text[b->len - 1] == '}') b->text[--b->len] = 0;
    r->error[0] = 0;
    jb_puts(b, ",\"setups\":[");
    int checked = 0, collisions = 0, alarms = 0, gouges = 0;
    // in_tol stays NaN, written as null, unless a checked set-up reports a share within tolerance.
    double time = 0, margin = 0, load = 0, cut_in = 0, in_tol = NAN;
    for (int k = 1; k <= s->count; k++) {
        gs_report_setup(b, s, k);
        gs_one_t *one = gs_one(s, k);
        if (!one->ran) continue;
        checked++;
        json_node *rep = json_parse(s->entries[k - 1].bufs[gs_REPORT], nullptr, 0);
        int ki = one->log.kept_index;
        if (ki >= 0 && ki < LOOP_ROWS) {
            // Time and counts are added over the checked set-ups; margin, load and cut-in take the
            // largest. For example margins 0.4 and 0.7 give 0.7.
            time += one->log.rows[ki].time_s;
            margin = fmax(margin, one->log.rows[ki].margin);
            load = fmax(load, one->log.rows[ki].load);
        }
        gouges += (int)jnum(rep, "cut_check.gouges", 0);
        collisions += gs_count(json_get(rep, "collisions"));
        alarms += gs_count(json_get(rep, "alarms"));
        cut_in = fmax(cut_in, jnum(rep, "part_comparison.max_over_mm", 0));
        // Overwritten for each checked set-up, so the total holds the last checked set-up's share;
        // if that one has no part comparison it is null even when an earlier one had one.
        in_tol = jnum(rep, "part_comparison.in_tolerance_pct", NAN);
        json_free(rep);
    }
    jb_putf(b, "],\"total\":{\"setups\":%d,\"checked\":%d,\"time_s\":%.1f,\"chatter_margin\":%.2f,\"spindle_load_pct\":"
               "%.0f,\"gouges\":%d,\"collisions\":%d,\"alarms\":%d,\"max_cut_in_mm\":%.4f,\"in_tolerance_pct\":",
            s->count, checked, time, margin, load * 100, gouges, collisions, alarms, cut_in);
    if (std::isnan(in_tol)) jb_puts(b, "null");
    else jb_num(b, in_tol);
    jb_puts(b, "},\"setups_meaning\":\"a job in setups (C4.1): each setup's program ran in turn on twins of its own - "
               "setup 1 set up as the machine is, each later one from the workpiece the setup before left, turned over "
               "and held as it says, G54 set again - through the closed loop (its closed_loop: tries, how it ended, what "
               "it changed); written_again: its program written for the workpiece it found (rest machining, 3D) and "
               "saved as that version; part_comparison: the workpiece against the design part (turned over with it) "
               "after that setup. The report above is the last checked setup's run; each setup's collisions and alarms "
               "its run's; total: the machining time, collisions and alarms added up, the worst chatter and spindle "
               "load, the deepest cut into the part, the last setup's share within tolerance\"}");
    char *w = r->words;
    size_t size = sizeof r->words;
    size_t n = (size_t)snprintf(w, size, "A job in %d setups, checked behind the call setup after setup on what the ones "
                                         "before left:",
                                s->count);
    // As in gs_put_text, n may pass the buffer's size when a sentence is cut; the loop and the
    // last append stop once it does.
    for (int k = 1; k <= s->count && n < size; k++) {
        gs_one_t *one = gs_one(s, k);
        if (!one->ran) {
            n += (size_t)snprintf(w + n, size - n, " %d. %.60s: not checked (%.120s).", k, one->d.name,
                                  one->message[0] ? one->message : "not run");
            continue;
        }
        json_node *rep = json_parse(s->entries[k - 1].bufs[gs_REPORT], nullptr, 0);
        int ki = one->log.kept_index;
        const try_row_t *row = ki >= 0 && ki < LOOP_ROWS ? &one->log.rows[ki] : nullptr;
        char part[160] = "";
        if (json_get(rep, "part_comparison"))
            snprintf(part, sizeof part, ", the part %.2f %% within tolerance (%.3f mm cut into it at most)",
                     jnum(rep, "part_comparison.in_tolerance_pct", 0), jnum(rep, "part_comparison.max_over_mm", 0));
        n += (size_t)snprintf(w + n, size - n, " %d. %.60s v%d%s%.100s%s: %.1f s, chatter margin %.2f%s%s.", k,
                              one->d.name, one->log.report_version, one->written_again ? " (written again " : "",
                              one->written_again ? one->words : "", one->written_again ? ")" : "",
                              row ? row->time_s : 0.0, row ? row->margin : 0.0,
                              jnum(rep, "cut_check.gouges", 0) > 0 ? ", gouges: look at its cut_check" : "", part);
        json_free(rep);
    }
    if (n < size)
        snprintf(w + n, size - n,
                 " Total %.1f s, chatter margin %.2f at most%s. Next: result_image {run: \"%s\"} shows the last setup's "
                 "workpiece.",
                 time, margin, checked < s->count ? " - not every setup was checked" : "", r->id);
}

// The loop record of set-up k; null when memory ran out.
gen_loop *gs_loop(const ai_call *c, const json_node *args, const gen_params_t *p, const char *program, const char *prefix)
{
    // The params are copied with their pointers cleared, because the grid, progress hooks and
    // cancel flag belong to setup_loop's locals and the run. A missing "cutting" is allowed; any
    // other failed copy frees the record and returns null.
    gen_loop *l = (gen_loop *)calloc(1, sizeof(gen_loop));
    if (!l) return nullptr;
    l->values[GEN_LOOP_FEATURES] = runs_copy(json_get((json_node *)args, "features"));
    l->values[GEN_LOOP_CUTTING] = runs_copy(json_get((json_node *)args, "cutting"));
    l->values[GEN_LOOP_JOB] = gs_job_of(args);
    l->bufs[GEN_LOOP_PROGRAM] = strdup(program);
    gen_params_t *copy = (gen_params_t *)malloc(sizeof(gen_params_t));
    if (copy) {
        *copy = *p;
        copy->stock_grid = nullptr, copy->progress = nullptr, copy->user = nullptr, copy->cancel = nullptr;
    }
    l->bufs[GEN_LOOP_OPTIONS] = (char *)copy;
    char author[100];
    gs_author(c, author, sizeof author);
    l->bufs[GEN_LOOP_AUTHOR] = strdup(author);
    l->bufs[GEN_LOOP_PREFIX] = strdup(prefix);
    if (!l->values[GEN_LOOP_FEATURES] || !l->values[GEN_LOOP_JOB] || !l->bufs[GEN_LOOP_PROGRAM] || !copy ||
        !l->bufs[GEN_LOOP_AUTHOR] || !l->bufs[GEN_LOOP_PREFIX]) {
        gen_loop_free(l);
        return nullptr;
    }
    return l;
}

// Speed and depths from the twin's models, each kept only when the program can be written with it.
void gs_choose(ai_call *c, gen_params_t *p, gen_info_t *info, char **text, const json_node *args, why_rec *reasons,
               char *adjust, size_t size, bool *changed)
{
    // Two passes: first the stability chooser, then the load chooser, which starts from what the
    // first left. A pass whose chooser moved nothing is skipped; one whose program can no longer
    // be written restores the params and reasons it started from.
    const json_node *features = json_get((json_node *)args, "features");
    const json_node *cut = json_get((json_node *)args, "cutting");
    for (int load = 0; load < 2; load++) {
        gen_params_t before = *p;
        why_rec why_before = *reasons;
        char note_text[CHOOSE_NOTE_SIZE] = "";
        bool moved = load ? load_choose(c, p, info, cut, note_text, reasons)
                          : stab_choose(c, p, info, features, cut, note_text, reasons);
        if (!moved) continue;
        gen_info_t again{};
        char err[600];
        char *t = gen_program(features, p, &again, err, sizeof err);
        if (!t) {
            gen_info_free(&again);
            *p = before;
            *reasons = why_before;
            continue;
        }
        // The old text and information are replaced only after the new program was written, so
        // text and info always match the params.
        free(*text);
        gen_info_free(info);
        *text = t;
        *info = again;
        *changed = true;
        size_t n = strlen(adjust);
        // Notes are joined with "; " and each cut to 250 characters; a note is dropped once the
        // buffer cannot take it.
        if (n + 3 < size) snprintf(adjust + n, size - n, "%s%.250s", n ? "; " : "", note_text);
    }
}

}   // namespace

double setup_next_z(double z_before, double offset_before, double offset_now)
{
    // Rounded to the micrometre, for example -45.00049 gives -45.000.
    return round((offset_now + z_before - offset_before) * 1000) / 1000;
}

// Checks set-up k on the twin gs_twin prepared. It writes the program again for the workpiece
// found there, and saves it when it differs. It then runs the closed loop on fresh twins started
// from this set-up's source and keeps the best try's workpiece for the next set-up. It returns 1
// only with a report.
int setup_loop(ai_run *r, ai_call *c, gen_setups *s, int k)
{
    gen_setup_entry *e = &s->entries[k - 1];
    gs_one_t *one = gs_one(s, k);
    json_node *args = e->value;
    // The call's arguments now point into the entry; the thread clears them after the last set-up,
    // before the entries are freed.
    c->args = args;
    gen_job_t *j = (gen_job_t *)calloc(1, sizeof(gen_job_t));
    if (!j) {
        snprintf(one->message, sizeof one->message, "out of memory");
        return 0;
    }
    gen_defaults(&j->p);
    // The spindle range and the Z feed limit are fixed here for every set-up; cancel lets a stop
    // request end the generation.
    j->p.rpm_min = 6000, j->p.rpm_max = 24000, j->p.feed_max_z = 1500;
    j->p.cancel = &r->stop_requested;
    gen_grid_t grid{};
    const json_node *features = json_get(args, "features");
    gen_info_t info{};
    char err[600] = "";
    char *text = nullptr;
    if (gen_read(c, features, nullptr, j, &grid) && gen_values(c, j)) {
        // When the twin's workpiece was read as a height grid, the program is written against it,
        // so a later set-up only cuts what the ones before left.
        if (grid.z) j->p.stock_grid = &grid;
        text = gen_program(features, &j->p, &info, err, sizeof err);
    } else {
        snprintf(err, sizeof err, "%s", c->error);
    }
    if (!text) {
        snprintf(one->message, sizeof one->message, "its program could not be written for the workpiece there: %.400s", err);
        gen_info_free(&info);
        gen_grid_free(&grid);
        free(j);
        return 0;
    }
    const char *saved = e->bufs[gs_PROGRAM] ? e->bufs[gs_PROGRAM] : "";
    // differs records whether the workpiece alone changed the program, before the choosers can
    // change it further.
    bool differs = strcmp(text, saved) != 0, chosen = false;
    why_rec reasons{};   // the loop keeps its own
    char adjust[ADJUST_SIZE] = "";
    // The choosers run only for programs without tool changes.
    if (info.tool_changes == 0) gs_choose(c, &j->p, &info, &text, args, &reasons, adjust, sizeof adjust, &chosen);
    int version = one->version;
    // Compared again after the choosers, so a program changed only by them is also saved. For
    // example, differs and chosen give "for what the setups before left, with the speed and depths
    // the stability model allows there".
    if (strcmp(text, saved) != 0) {
        char words[200];
        snprintf(words, sizeof words, "%s%s%s",
                 differs ? (k == 1 ? "for the workpiece as it is" : "for what the setups before left") : "",
                 differs && chosen ? ", " : "", chosen ? "with the speed and depths the stability model allows there" : "");
        char note_text[320], path[700], msg[300];
        snprintf(note_text, sizeof note_text, "program_generate's job in setups: setup %d of %d written again %s", k,
                 s->count, words);
        bool unchanged = false;
        // Saved with the call's version as its base. On failure version stays the call's, and the
        // loop then runs the new text under the old number.
        int v = progstore_save(one->d.name, text, "generator", note_text, one->version, nullptr, &unchanged, path,
                               sizeof path, msg, sizeof msg);
        if (v >= 1) {
            version = v;
            ops_keep(one->d.name, v, &info);
        }
        one->written_again = true;
        snprintf(one->words, sizeof one->words, "%s", words);
    }
    char prefix[120];
    snprintf(prefix, sizeof prefix, "setup %d of %d (%.40s): ", k, s->count, one->d.name);
    gen_loop *l = gs_loop(c, args, &j->p, text, prefix);
    // The grid and job can go here because gs_loop copied the params and cleared the grid pointer.
    gen_grid_free(&grid);
    free(j);
    if (!l) {
        free(text);
        gen_info_free(&info);
        snprintf(one->message, sizeof one->message, "out of memory");
        return 0;
    }
    plat_mutex_lock(pool.lock);
    // The record is swapped under the pool lock, and the old one is freed only after the lock is
    // released.
    gen_loop *old = r->loop;
    r->loop = l;
    snprintf(r->program, sizeof r->program, "%.95s", one->d.name);
    plat_mutex_unlock(pool.lock);
    gen_loop_free(old);
    // Every try starts a fresh twin from the run's source: for the loop it is this set-up's, so
    // that each try finds the workpiece the set-up before left, turned and held as this one says,
    // with its tools and its G54, not the machine's blank.
    osrc *own = gs_source(r, s, k);
    if (!own) {
        free(text);
        gen_info_free(&info);
        snprintf(one->message, sizeof one->message, "out of memory");
        return 0;
    }
    if (k > 1) {
        // Later set-ups pass their G54 through the source, so every fresh twin of the loop gets
        // it.
        own->has_zero = 1;
        for (int i = 0; i < 3; i++) own->next_zero[i] = one->g54[i];
    }
    plat_mutex_lock(pool.lock);
    osrc *outer = r->source;
    r->source = own;
    plat_mutex_unlock(pool.lock);
    // The run's results are cleared before the loop so the report read afterwards is this
    // set-up's. The loop takes over text and info, so neither is freed here.
    run_reset(r);
    gen_loop_run(r, c, text, &info, version, &one->log);
    plat_mutex_lock(pool.lock);
    // The run's own source is restored so the next set-up's gs_source copies from it and not from
    // this set-up's.
    r->source = outer;
    plat_mutex_unlock(pool.lock);
    gs_source_free(own);
    json_node *rep = r->result.text ? json_parse(r->result.text, nullptr, 0) : nullptr;
    const char *looped = jstr(rep, "closed_loop.adjusted", "");
    snprintf(one->adjust, sizeof one->adjust, "%s%s%s", adjust, adjust[0] && looped[0] ? "; " : "", looped);
    json_free(rep);
    int ki = one->log.kept_index;
    // The loop leaves each try's workpiece file in s->temps. The kept try's file becomes the
    // entry's tmp, which the next set-up starts from, and every other file is deleted. All slots
    // are emptied so the next set-up starts with none.
    for (int i = 0; i < GEN_TEMPS; i++) {
        if (i == ki && s->temps[i][0]) {
            if (e->tmp[0]) plat_remove(e->tmp);
            snprintf(e->tmp, sizeof e->tmp, "%s", s->temps[i]);
            one->removed_mm3 = s->temp_mm3[i];
        } else if (s->temps[i][0]) {
            plat_remove(s->temps[i]);
        }
        s->temps[i][0] = 0;
        s->temp_mm3[i] = 0;
    }
    // No kept file means no starting workpiece for the next set-up, so the set-up counts as not
    // run even if its report exists.
    bool kept = ki >= 0 && e->tmp[0];
    if (!kept || r->error[0] || !r->result.text || !r->result.len) {
        snprintf(one->message, sizeof one->message, "%.499s",
                 r->error[0]                   ? r->error
                 : r->stop_requested.load() ? "stopped"
                                               : "no try ran to its end");
        return 0;
    }
    one->ran = true;
    // The report is copied because run_reset clears the run's result before the next set-up.
    e->bufs[gs_REPORT] = strdup(r->result.text);
    return 1;
}

void gen_setups_thread(void *arg)
{
    plat_thread_name("mcp gen setups");
    ai_run *r = (ai_run *)arg;
    gen_setups *s = r->setups;
    // The thread works with a call of its own, modelled on the run's machine, owner and client,
    // since the original call has returned.
    ai_call c{};
    c.machine = r->machine;
    c.call_no = r->owner;
    c.hidden = 1;
    c.keep_twin = 1;   // the run's slot: the generation's reading of the machine must not let it go
    c.window_ui = r->from_window;
    snprintf(c.client, sizeof c.client, "%s", r->client);
    if (r->machine) snprintf(c.machine_override, sizeof c.machine_override, "%s", r->machine->name);
    int last = 0, stopped_at = 0;
    // Set-ups run in order, and the first that fails ends the loop, because the next one would
    // have no workpiece to start from. last is the highest set-up that came to its end.
    for (int k = 1; s && k <= s->count && !r->stop_requested.load(); k++) {
        c.error[0] = 0;
        if (!gs_twin(r, &c, s, k) || !setup_loop(r, &c, s, k)) {
            stopped_at = k;
            break;
        }
        last = k;
    }
    c.args = nullptr;
    bool stopped = r->stop_requested.load() != 0;
    for (int k = 1; s && k <= s->count; k++) {
        gs_one_t *one = gs_one(s, k);
        if (one->ran) continue;
        // For example, with three set-ups where set-up 2 fails: set-up 2 keeps its own message,
        // set-up 3 is told a set-up before it did not end, and the report is built from set-up 1.
        if (stopped_at && k > stopped_at)
            snprintf(one->message, sizeof one->message, "%s",
                     stopped ? "the run was stopped before it" : "a setup before it did not come to its end");
        else if (!one->message[0])
            snprintf(one->message, sizeof one->message, "%.499s",
                     r->error[0] ? r->error : stopped ? "the run was stopped before it" : "not run");
    }
    if (s && last >= 1) {
        gs_report(r, s, last);
    } else if (!r->error[0]) {
        // With no set-up run and no run error, the run's error names set-up 1 and its message.
        gs_one_t *first = s && s->count ? gs_one(s, 1) : nullptr;
        snprintf(r->error, sizeof r->error, "setup 1 (%.100s): %.500s", first ? first->d.name : "",
                 first && first->message[0] ? first->message : "not run");
    }
    // The kept workpiece files are deleted only once the report is built, whether or not every
    // set-up ran.
    for (int k = 1; s && k <= s->count; k++) {
        gen_setup_entry *e = &s->entries[k - 1];
        if (e->tmp[0]) plat_remove(e->tmp);
        e->tmp[0] = 0;
    }
    jb_free(&c.out);
    jb_free(&c.image);
    jb_free(&c.issues);
    jb_free(&c.machine_json);
    run_finish(r, &c);
}

int generate_setups(ai_call *c)
{
    char err[600];
    // A negative count carries the parse error; zero gets the usage message.
    int n = cam_job_setups(c->args, err, sizeof err);
    if (n <= 0) return fail(c, "%s", n < 0 ? err : "setups: a list of setups, each with its features");
    gen_setups *s = (gen_setups *)calloc(1, sizeof(gen_setups));
    // gs_call_t holds std::string members, so it is constructed with new rather than calloc;
    // nothrow keeps a failed allocation on the same path as the calloc failures.
    gs_call_t *g = new (std::nothrow) gs_call_t();
    if (s) s->entries = (gen_setup_entry *)calloc((size_t)n, sizeof(gen_setup_entry));
    bool made = s && g && s->entries;
    for (int k = 0; made && k < n; k++) {
        s->entries[k].bufs[gs_ONE] = (char *)calloc(1, sizeof(gs_one_t));
        made = s->entries[k].bufs[gs_ONE] != nullptr;
    }
    // count is set to n only when every entry's gs_one_t was allocated.
    if (s) s->count = made ? n : 0;
    if (!made) {
        gen_setups_free(s);
        delete g;
        return fail(c, "out of memory");
    }
    g->c = c, g->s = s, g->n = n;
    bool verify = verify_asked(c->args);
    snprintf(g->why, sizeof g->why, "%s",
             verify ? "a job in setups: each setup is checked behind the call, after the ones before it, on what they "
                      "left (the verification after setups says how)"
                    : "not asked for (verify false)");
    bool ok = true;
    // Generation stops at the first set-up that fails, with the call's error set by fail; nothing
    // is saved then.
    for (int k = 1; ok && k <= n; k++) ok = gs_generate_one(g, k);
    ok = ok && gs_save_all(g);
    if (ok) {
        // The box is read before the check starts, because a started check keeps the twin.
        gs_boxes(g);
        if (verify) gs_start_check(g);
        gs_put_result(g, s);
        gs_put_text(g, s, verify);
    }
    if (g->s) gen_setups_free(g->s);   // not handed to a run
    delete g;
    return ok;
}
