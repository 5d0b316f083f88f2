// The tests' tool runner: one call at a time on a thread of its own, its answer held until the
// test's thread pumps it.
#include "tool_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../cam/cut_check.h"
#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "cam/cam_nest.h"
#include "foundation/json.h"
#include "prog/progstore.h"

namespace {

// The state shared by the test's thread and the single worker thread. lock guards the answer
// fields and the timed ranges, while busy is atomic.
struct tr_state {
    std::mutex lock;
    std::thread worker;
    // Set by a start call and cleared only by tool_runner_pump. While it is set, further starts
    // are refused.
    std::atomic<bool> busy{false};
    // Set by tr_finish on the worker, then read and cleared by pump under lock.
    bool answered = false;
    std::string result, error;
    scm_done_fn done = nullptr;
    void *user = nullptr;
    // What the generator dialog keeps of the last generation.
    std::string last, last_name;
    // Both counts rise by one with each successful generation. seq is handed out with last, and
    // generated is read through the port.
    int32_t seq = 0, generated = 0;
    cut_setup_t setup;
    cut_design_t design;
    // -1 until the first verify run.
    double removed = -1;
    // The operations' line ranges of the last program cut with "verify", and their twin seconds.
    std::vector<std::pair<int, int>> ranges;
    std::vector<double> range_s;
};

// Created by tool_runner_start and deleted by tool_runner_stop. Every other function here expects
// it to exist in between.
tr_state *tr;

// Returns the text as a quoted, escaped JSON string, or an empty string if jb_take yields null.
std::string tr_quote(const std::string &text)
{
    jb_buf b = {};
    jb_str(&b, text.c_str());
    char *t = jb_take(&b);
    std::string s = t ? t : "";
    free(t);
    return s;
}

// The twin's run of a program as the answers carry it, its time the program's own (the homing
// before it left out); the time of each range given is measured too.
std::string tr_verify(const std::string &program, const std::vector<std::pair<int, int>> &ranges = {})
{
    // Counts newlines, plus one for a last line with no newline. "G0\nG1" counts 2, "G0\n" counts
    // 1 and "" counts 0.
    int lines = static_cast<int>(std::count(program.begin(), program.end(), '\n')) +
                (!program.empty() && program.back() != '\n');
    cut_setup_t setup = tr->setup;
    // The whole program is timed first, so timed_s[0] is its own time and the ranges follow in the
    // order given.
    setup.timed = {{1, lines}};
    setup.timed.insert(setup.timed.end(), ranges.begin(), ranges.end());
    cut_run_t run = cut_run(setup, tr->design, program);
    // With no timing the summary's sim_s is reported instead.
    double own_s = run.timed_s.empty() ? -1 : run.timed_s[0];
    if (!ranges.empty()) {
        std::lock_guard<std::mutex> g(tr->lock);
        tr->ranges = ranges;
        // Skips timed_s[0] so that range_s[k] lines up with ranges[k]. Held under lock because
        // tool_runner_time reads it on the test's thread.
        tr->range_s.assign(run.timed_s.begin() + (run.timed_s.empty() ? 0 : 1), run.timed_s.end());
    }
    json_node *sum = json_parse(run.out.c_str(), nullptr, 0);
    // -1 when the summary has no stock.removed_mm3.
    double removed = json_path_num(sum, "stock.removed_mm3", -1);
    char v[600];
    snprintf(v, sizeof v,
             "{\"completed\":%s,\"collisions\":%g,\"alarms\":%g,\"errors\":%g,\"rapid_cuts\":%g,\"stopped_cuts\":%g,"
             "\"time_s\":%g,\"removed_mm3\":%g}",
             run.code == 0 ? "true" : "false", run.collisions, run.alarms, run.errors, run.rapid_cuts, run.stopped_cuts,
             own_s >= 0 ? own_s : json_path_num(sum, "sim_s", -1), removed);
    json_free(sum);
    tr->removed = removed;
    return v;
}

// One plain job's program generated and stored; its answer object, or "" with the error.
std::string tr_program(json_node *doc, const char *name, bool verify, bool save_job, int *stored, std::string &error)
{
    char err[1000] = "";
    gen_params_t p;
    gen_defaults(&p);
    gen_info_t info = {};
    // A null document yields no text and the empty error buffer.
    char *text = doc ? cam_job_generate(doc, &p, nullptr, nullptr, nullptr, &info, err, sizeof err) : nullptr;
    if (!text) {
        error = err;
        return "";
    }
    bool same = false;
    int version = progstore_save(name, text, "operator", "generated", 0, nullptr, &same, nullptr, 0, err, sizeof err);
    // The job is stored only once its program saved and only when asked. Otherwise job_version is
    // 1, so the check below looks at the program alone.
    int job_version = version > 0 && save_job ? cam_job_save(name, doc, "operator", "generated", version, &same, err, sizeof err) : 1;
    std::string program = text;
    free(text);
    if (version <= 0 || job_version <= 0) {
        gen_info_free(&info);
        error = err;
        return "";
    }
    *stored = version;
    std::string ops = "[";
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < info.feat_count; i++) {
        // Only features that reached the program, with first_line above 0, become timed ranges.
        if (info.feats[i].first_line > 0) ranges.push_back({info.feats[i].first_line, info.feats[i].last_line});
        const gen_feat_t *f = &info.feats[i];
        std::string layers = "[";
        // One 0 per layer, so three layers give [0,0,0]; only the count is carried.
        for (int k = 0; k < f->layer_count; k++) layers += (k ? ",0" : "0");
        layers += "]";
        // The pocket's own default, as the assistant's tool names it.
        const char *strategy = f->strategy[0] ? f->strategy : !strcmp(f->op, "pocket") ? "rings" : "";
        char one[600];
        // Features are numbered from 1 in the answer.
        snprintf(one, sizeof one,
                 "%s{\"feature\":%d,\"tool\":%d,\"lines\":[%d,%d],\"layers\":%s,\"strategy\":%s,\"rpm\":%g,\"ap\":%g,"
                 "\"ae\":%g,\"feed\":%g}",
                 i ? "," : "", i + 1, f->tool_no, f->first_line, f->last_line, layers.c_str(), tr_quote(strategy).c_str(),
                 f->rpm, f->ap, f->ae, f->feed);
        ops += one;
    }
    ops += "]";
    std::string answer = std::string("{\"name\":") + tr_quote(name) + ",\"operations\":" + ops +
                         ",\"saved\":{\"version\":" + std::to_string(version) + "},\"lines\":" + std::to_string(info.lines) +
                         ",\"gcode\":" + tr_quote(program);
    if (verify) answer += ",\"verification\":" + tr_verify(program, ranges);
    answer += "}";
    gen_info_free(&info);
    return answer;
}

// A job's program, or each set-up's, stored with the job; the answer text, or "" with the error.
std::string tr_generate(const char *list, bool setups, const char *name, bool verify, std::string &error)
{
    // Wraps the list into a job with a fixed material and the set-up's tool, under "setups" or
    // "features".
    std::string job = std::string("{\"name\":") + tr_quote(name) + ",\"material\":\"6061-T6\",\"tool\":" +
                      tr_quote(tr->setup.tool) + (setups ? ",\"setups\":" : ",\"features\":") + list + "}";
    char err[1000] = "";
    json_node *doc = json_parse(job.c_str(), err, sizeof err);
    if (!doc) {
        error = err;
        return "";
    }
    std::string answer;
    int stored = 0;
    if (!setups) {
        answer = tr_program(doc, name, verify, true, &stored, error);
        json_free(doc);
        // An empty answer stays empty so the caller sees the error. Otherwise it is wrapped in
        // structuredContent.
        return answer.empty() ? "" : "{\"structuredContent\":" + answer + "}";
    }
    int n = cam_job_setups(doc, err, sizeof err);
    if (n < 1) {
        json_free(doc);
        error = err;
        return "";
    }
    // Sized for eight set-ups. The loop below stops at the eighth.
    char names[8][200];
    const char *name_list[8];
    int32_t versions[8];
    answer = "{\"structuredContent\":{\"name\":" + tr_quote(name) + ",\"setups\":[";
    for (int k = 1; k <= n && k <= 8; k++) {
        cam_job_setup_name(doc, k, names[k - 1], sizeof names[0]);
        name_list[k - 1] = names[k - 1];
        json_node *one = cam_job_setup(doc, k, err, sizeof err);
        // save_job is false: each set-up's program is stored on its own, and the whole job once,
        // below.
        std::string part = one ? tr_program(one, names[k - 1], verify, false, &stored, error) : "";
        json_free(one);
        if (part.empty()) {
            // Keeps tr_program's error when it set one, otherwise the set-up extraction's message.
            if (error.empty()) error = err;
            json_free(doc);
            return "";
        }
        versions[k - 1] = stored;
        answer += (k > 1 ? "," : "") + part;
    }
    bool same = false;
    int saved = cam_job_save_setups(name, doc, "operator", "generated", name_list, versions, n, &same, err, sizeof err);
    json_free(doc);
    if (saved <= 0) {
        error = err;
        return "";
    }
    return answer + "]}}";
}

// Stores the answer and its callback under lock. The callback runs later in tool_runner_pump on
// the test's thread, not on the worker.
void tr_finish(const std::string &result, const std::string &error, scm_done_fn done, void *user)
{
    std::lock_guard<std::mutex> g(tr->lock);
    tr->result = result, tr->error = error;
    tr->done = done, tr->user = user;
    tr->answered = true;
}

// The nest laid out on its plate, answered as "geometry_nest" answers: the parts placed and asked,
// each placed copy, the plate used and the nest's expanded features.
std::string tr_nest(json_node *args, std::string &error)
{
    // Builds {"material":...,"tool":...,"nest":args} and adds a plate and a depth when the args
    // lack them.
    jb_buf b = {};
    jb_puts(&b, "{\"material\":\"6061-T6\",\"tool\":");
    jb_str(&b, tr->setup.tool.c_str());
    jb_puts(&b, ",\"nest\":");
    jb_json(&b, args);
    // Without a plate or a depth of its own the nest covers the blank on the table and cuts through
    // it, as the assistant's tool takes them from the set-up.
    if (!json_get(args, "plate")) {
        // Drops the nest object's closing brace so the plate goes inside it, then closes it again.
        b.len--;
        jb_putf(&b, ",\"plate\":[0,0,%g,%g]}", tr->setup.w, tr->setup.d);
    }
    if (!json_get(args, "depth")) {
        b.len--;
        // The blank's height plus 0.3, so a 10 mm blank gives depth 10.3.
        jb_putf(&b, ",\"depth\":%g}", tr->setup.h + 0.3);
    }
    // Closes the outer job object.
    jb_puts(&b, "}");
    char *text = jb_take(&b);
    json_node *job = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    cam_nest_t nest = {};
    char err[1000] = "";
    json_node *plain = job ? cam_job_nested(job, &nest, err, sizeof err) : nullptr;
    if (!plain) {
        json_free(job);
        fprintf(stderr, "tool runner: %s\n", err);
        error = err;
        return "";
    }
    json_node *parts = json_get(json_get(job, "nest"), "parts");
    std::string out = "{\"structuredContent\":{\"parts\":[";
    for (size_t p = 0; parts && p < parts->count; p++) {
        char one[120];
        // placed comes from the layout and asked from the part's count in the args. Parts are
        // numbered from 1.
        snprintf(one, sizeof one, "%s{\"part\":%zu,\"placed\":%d,\"asked\":%d}", p ? "," : "", p + 1, nest.placed[p],
                 static_cast<int>(json_num(json_get(json_at(parts, p), "count"), 0)));
        out += one;
    }
    out += "],\"placed\":[";
    for (int i = 0; i < nest.n; i++) {
        char one[160];
        snprintf(one, sizeof one, "%s{\"part\":%d,\"turn_deg\":%d,\"x\":%g,\"y\":%g}", i ? "," : "", nest.places[i].part + 1,
                 nest.places[i].turn * 90, nest.places[i].x, nest.places[i].y);
        out += one;
    }
    jb_buf f = {};
    jb_json(&f, json_get(plain, "features"));
    char *features = jb_take(&f);
    char used[64];
    // Area placed as a share of the plate: 600 of 2400 gives 25. A plate area of 0 or less gives
    // 0.
    snprintf(used, sizeof used, "%g", nest.plate_area > 0 ? 100 * nest.area / nest.plate_area : 0);
    out += std::string("],\"used_pct\":") + used + ",\"features\":" + (features ? features : "[]") + "}}";
    free(features);
    cam_nest_free(&nest);
    json_free(plain);
    json_free(job);
    return out;
}

// Runs on the worker thread. program_simulate loads the stored program by name and verifies it,
// geometry_nest lays out the nest, and any other tool gives an error. Every path ends in
// tr_finish.
void tr_run(std::string tool, std::string args, scm_done_fn done, void *user)
{
    json_node *a = json_parse(args.c_str(), nullptr, 0);
    std::string result, error;
    if (tool == "program_simulate") {
        char msg[300] = "";
        char *text = progstore_load(json_str(json_get(a, "name"), ""), 0, msg, sizeof msg);
        if (text) result = "{\"structuredContent\":" + tr_verify(text) + "}";
        else error = msg;
        free(text);
    } else if (tool == "geometry_nest") {
        result = tr_nest(a, error);
    } else {
        error = "This runner does not run " + tool;
    }
    json_free(a);
    tr_finish(result, error, done, user);
}

bool tr_start_tool(const char *tool, const char *args, scm_done_fn done, void *user)
{
    // exchange returns the earlier value, so a second start while busy fails and leaves the
    // running call alone.
    if (tr->busy.exchange(true)) return false;
    // A std::thread that is still joinable must be joined before it is assigned, or std::terminate
    // is called.
    if (tr->worker.joinable()) tr->worker.join();
    tr->worker = std::thread(tr_run, std::string(tool), std::string(args), done, user);
    return true;
}

// Completion of a generation, called by pump. A failure is only printed, and last and the counts
// keep their values.
void tr_generated(void *, const char *result, const char *error)
{
    if (!result) {
        fprintf(stderr, "tool runner: %s\n", error ? error : "?");
        return;
    }
    tr->last = result;
    tr->seq++, tr->generated++;
}

// reason is written with a bound of 700 bytes. The name falls back to generated.nc when null or
// empty.
bool tr_start(const char *list, bool setups, const char *name, bool verify, char *reason)
{
    if (tr->busy.exchange(true)) {
        snprintf(reason, 700, "The optimization or generation before is still running: wait for it to finish");
        return false;
    }
    if (tr->worker.joinable()) tr->worker.join();
    tr->last_name = name && name[0] ? name : "generated.nc";
    // The lambda copies the list and the name, because the caller's pointers need not outlive the
    // thread.
    tr->worker = std::thread([f = std::string(list), n = tr->last_name, verify, setups] {
        std::string error;
        std::string answer = tr_generate(f.c_str(), setups, n.c_str(), verify, error);
        tr_finish(answer, error, tr_generated, nullptr);
    });
    return true;
}

bool tr_start_job(const char *features, const char *name, const char *, const char *, bool verify, const bridge_state_t *,
                  char *reason)
{
    return tr_start(features, false, name, verify, reason);
}

bool tr_start_setups(const char *setups, const char *name, const char *, const char *, bool verify, const bridge_state_t *,
                     char *reason)
{
    return tr_start(setups, true, name, verify, reason);
}

// The nest's features as laid out are generated as a plain job; the nest itself is not stored.
bool tr_start_nest(const char *features, const char *, const char *name, const char *, const char *, bool verify,
                   const bridge_state_t *, char *reason)
{
    return tr_start(features, false, name, verify, reason);
}

}  // namespace

void tool_runner_start(double w, double d, double h, const char *tool, const cut_design_t &design)
{
    // Wires the port's generation and tool hooks to this runner, so the studio's calls reach it on
    // the test's thread.
    tr = new tr_state;
    tr->design = design;
    tr->setup.w = w, tr->setup.d = d, tr->setup.h = h;
    tr->setup.tool = tool;
    tr->setup.cell = 0.2;
    scm_port *p = scm_port_get();
    p->sgn_tool_start = tr_start_tool;
    p->sgn_tool_busy = [] { return tr->busy.load(); };
    p->sgn_start_job = tr_start_job;
    p->sgn_start_setups = tr_start_setups;
    p->sgn_start_nest = tr_start_nest;
    p->sgn_generated = [] { return tr->generated; };
    // As the main window times a generated program's lines: here by the runner's last twin run.
    p->sm_gen_lines_time = [](int first, int last) { return tool_runner_time(first, last); };
    // Null until a generation succeeded. The name and seq are reported either way.
    p->sgn_last_result = [](const char **name, int32_t *seq) -> const char * {
        *name = tr->last_name.c_str();
        *seq = tr->seq;
        return tr->last.empty() ? nullptr : tr->last.c_str();
    };
}

void tool_runner_stop(void)
{
    // Safe to call twice: it does nothing once the state is gone.
    if (!tr) return;
    if (tr->worker.joinable()) tr->worker.join();
    delete tr;
    tr = nullptr;
    *scm_port_get() = scm_port{};
}

// Delivers one held answer, if any. The fields are copied under lock, busy is cleared before done
// runs, and done is called outside the lock. Empty strings are passed as null.
bool tool_runner_pump(void)
{
    std::string result, error;
    scm_done_fn done;
    void *user;
    {
        std::lock_guard<std::mutex> g(tr->lock);
        if (!tr->answered) return false;
        tr->answered = false;
        result = tr->result, error = tr->error, done = tr->done, user = tr->user;
    }
    // The worker has already called tr_finish as its last step, so this join returns at once.
    if (tr->worker.joinable()) tr->worker.join();
    tr->busy = false;
    done(user, result.empty() ? nullptr : result.c_str(), error.empty() ? nullptr : error.c_str());
    return true;
}

// Pumps every 5 ms until an answer is delivered or the deadline passes. Returns true at once when
// nothing is running, and false on a timeout with the call still busy.
bool tool_runner_wait(double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (tr->busy) {
        if (tool_runner_pump()) break;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

double tool_runner_removed(void) { return tr ? tr->removed : -1; }

// Seconds of the exact line range from the last verify that timed ranges, or -1 when that range
// was not timed or no runner exists.
double tool_runner_time(int first, int last)
{
    if (!tr) return -1;
    std::lock_guard<std::mutex> g(tr->lock);
    for (size_t k = 0; k < tr->ranges.size() && k < tr->range_s.size(); k++)
        if (tr->ranges[k].first == first && tr->ranges[k].second == last) return tr->range_s[k];
    return -1;
}
