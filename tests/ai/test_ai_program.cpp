// The program tools on real background twins: program_simulate on a hidden copy of a practice
// machine set up with a blank, a flat 6 mm tool and G54, followed by the run collection to its
// result; the budget and the four simulation copies; a twin that dies mid-run; program_check;
// program_debug and program_restart. And, without twins, run_profile over a kept run (also while
// other runs reuse the slots), the thinning of samples and curve rows, and the bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ai/ai_debug.h"
#include "ai/ai_profile.h"
#include "ai/ai_program.h"
#include "ai/ai_results.h"
#include "ai/ai_setup_tools.h"
#include "ai_results_fixture.h"

namespace {

// A pocket 10 x 2.4 mm, 1 mm deep, in passes across it: 34 lines.
std::string pg_pocket(void)
{
    std::string p = "G21 G90 G54\nM3 S12000 M8\nG0 Z5\nG0 X10 Y10\nG1 Z-1 F200\n";
    for (int i = 0; i < 12; i++) {
        char y[40];
        snprintf(y, sizeof y, "G1 Y%.1f\n", 10 + 0.2 * (i + 1));
        p += i % 2 ? "G1 X10 F600\n" : "G1 X20 F600\n";
        p += y;
    }
    p += "G1 X10\nG0 Z5\nG0 X0 Y0\nM5 M9\nM30\n";
    return p;
}

// Long moves in air at a slow feed: a minute of machine time a line, far more than any budget.
std::string pg_long(int lines)
{
    // With G91 each move is relative and the X words alternate -10 and +10, so the tool never
    // leaves a 10 mm stretch. At F10 mm/min each 10 mm move takes a minute.
    std::string p = "G21 G91\n";
    for (int i = 2; i < lines; i++) p += i % 2 ? "G1 X10 F10\n" : "G1 X-10 F10\n";
    return p;
}

// The practice machine homed, with the blank, a flat 6 mm tool and G54 on the blank's corner.
bool pg_ready(PoolCall &call, const char *machine)
{
    // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    std::string args = std::string("{\"machine\":\"") + machine + "\"}";
    call.args(args.c_str());
    // The steps depend on each other in this order: take the twin, make it ready, then place the
    // blank. Short-circuiting stops at the first failure and leaves its message in call.c for the
    // caller's assertion.
    if (!use_twin(&call.c, true) || !ready_did(&call.c, nullptr) || !setup_must(&call.c, RS_BLANK, "placing the blank"))
        return false;
    args = std::string("{\"machine\":\"") + machine + "\",\"spec\":\"flat 6\"}";
    call.args(args.c_str());
    // The same call is reused with new arguments; the tool spec "flat 6" is the 6 mm flat tool.
    if (!t_setup_tool(&call.c)) return false;
    return rs_zero(call);
}

// Whether each member the row's output schema types has that type in the result.
bool pg_schema_ok(const char *tool, const json_node *result, std::string *why)
{
    // Only the first row of the tools table whose name matches is checked. A result member missing
    // from the result, or a schema type outside the six listed, is not counted as a mismatch.
    // "integer" and "number" both map to JSON_NUMBER.
    for (const ai_tool &t : tools) {
        if (strcmp(t.name, tool)) continue;
        json_node *schema = json_parse(t.output_schema, nullptr, 0);
        json_node *props = json_get(schema, "properties");
        bool ok = true;
        for (size_t i = 0; props && i < props->count; i++) {
            // json_get takes a non-const node; the result is only read here.
            json_node *v = json_get(const_cast<json_node *>(result), props->keys[i]);
            if (!v) continue;
            const char *type = json_str(json_get(props->items[i], "type"), "");
            int kind = !strcmp(type, "object") ? JSON_OBJECT : !strcmp(type, "array") ? JSON_ARRAY
                     : !strcmp(type, "string") ? JSON_STRING : !strcmp(type, "boolean") ? JSON_BOOL
                     : !strcmp(type, "number") || !strcmp(type, "integer") ? JSON_NUMBER : -1;
            // Every mismatch is appended to why rather than returning early, so one failure
            // message names all wrongly typed members.
            if (kind >= 0 && v->kind != kind) {
                *why += std::string(props->keys[i]) + " is not " + type + "; ";
                ok = false;
            }
        }
        // The parsed schema is freed before returning, on both the ok and the failing path.
        json_free(schema);
        return ok;
    }
    *why = "no row";
    return false;
}

// A finished run in the table with a line profile and its program, made without a twin.
ai_run *pg_kept(const char *id, const char *profile, const char *text)
{
    // calloc leaves every field not set below at zero, so the run has no twin, no samples and no
    // error.
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    snprintf(r->id, sizeof r->id, "%s", id);
    snprintf(r->program, sizeof r->program, "p.nc");
    r->done = 1;
    // The static counter gives each kept run a later started_utc (1, 2, 3, ...) across the whole
    // test binary, so no two kept runs share a start time.
    static double started = 1;
    r->started_utc = started++;
    // A null profile or text stays null, which models a run that ended before it had either.
    r->profile = profile ? strdup(profile) : nullptr;
    r->text = text ? strdup(text) : nullptr;
    // The table is shared with background runs, so the first empty slot is taken under pool.lock.
    plat_mutex_lock(pool.lock);
    for (ai_run *&slot : pool.runs)
        if (!slot) {
            slot = r;
            break;
        }
    plat_mutex_unlock(pool.lock);
    return r;
}

}   // namespace

// Each test gets a fresh session for dispatched calls. result holds the raw answer text, and
// parsed holds its JSON once call() succeeds.
class AiProgram : public AiPoolTest {
protected:
    ai_session *s = nullptr;
    std::string result;
    json_node *parsed = nullptr;

    void SetUp() override
    {
        AiPoolTest::SetUp();
        // A session is needed by ai_tools_call in call(); session state such as the program being
        // debugged lives here.
        s = ai_session_new(nullptr, nullptr);
    }
    void TearDown() override
    {
        // Stop is requested on every run still in the table before anything is freed and before
        // the base TearDown runs.
        for (ai_run *r : pool.runs)
            if (r) r->stop_requested.store(1);
        json_free(parsed);
        ai_session_free(s);
        AiPoolTest::TearDown();
    }
    // A call through the dispatcher; the structured result parsed.
    bool call(const char *tool, const std::string &args)
    {
        // The arguments go through the same JSON parser and dispatcher a client call would use,
        // not the t_ functions directly.
        json_node *a = json_parse(args.c_str(), nullptr, 0);
        jb_buf out{};
        char err[400] = "";
        bool ok = ai_tools_call(s, tool, a, &out, nullptr, nullptr, nullptr, err, sizeof err);
        json_free(a);
        result = ok ? (out.text ? out.text : "") : err;
        jb_free(&out);
        json_free(parsed);
        parsed = ok ? json_parse(result.c_str(), nullptr, 0) : nullptr;
        return ok;
    }
    std::string text() { return json_str(json_path(parsed, "content.0.text"), "<none>"); }
    // isError defaults to false when the member is absent.
    bool is_error() { return json_flag(json_get(parsed, "isError"), false); }
    json_node *structured() { return json_get(parsed, "structuredContent"); }
};

TEST_F(AiProgram, SimulatedOnAHiddenCopyToItsResult)
{
    PoolCall setup(1);
    ASSERT_TRUE(pg_ready(setup, "sandbox-t")) << setup.c.error << setup.c.twin_error;
    // Summary and state are taken before the simulation so that the real machine can be compared
    // afterwards.
    json_node *before = rq(&setup.c, "{\"cmd\":\"summary\"}", 60);
    json_node *state_before = rq(&setup.c, "{\"cmd\":\"state\"}", 60);
    ASSERT_TRUE(before && state_before);
    // The setup call gives up the twin so that the tool call finds the machine free.
    release_twin(&setup.c);

    std::string pocket = pg_pocket();
    jb_buf args{};
    jb_puts(&args, "{\"machine\":\"sandbox-t\",\"gcode\":");
    jb_str(&args, pocket.c_str());
    // With a 40 s budget the answer normally carries the final result. If the run outlasts it, the
    // status is "running" and run_status waits below.
    jb_puts(&args, ",\"budget_s\":40}");
    ASSERT_TRUE(call("program_simulate", args.text)) << result;
    jb_free(&args);
    ASSERT_FALSE(is_error()) << result;
    // rfind(x, 0) == 0 is a starts-with test: the note must open the text.
    EXPECT_EQ(text().rfind("[a hidden copy of sandbox-t, a practice machine: that machine did not change]", 0), 0u)
        << text();
    std::string first = json_str(json_get(structured(), "status"), "");
    if (first == "running") {
        // run_status replaces parsed, so the checks below read the final result either way.
        ASSERT_TRUE(call("run_status", "{\"run\":\"r1\",\"wait_s\":40}")) << result;
    }
    json_node *r = structured();
    ASSERT_NE(r, nullptr) << result;
    EXPECT_TRUE(json_flag(json_get(r, "completed"), false)) << result;
    EXPECT_STREQ(json_str(json_get(r, "ended"), ""), "done") << result;
    EXPECT_STREQ(json_str(json_get(r, "run"), ""), "r1");
    EXPECT_FALSE(json_get(r, "why")) << "only a run that did not complete says why";
    // 34 is the count derived in pg_pocket.
    EXPECT_EQ(json_num(json_get(r, "lines"), 0), 34);
    // The pocket's nominal volume is 10 × 2.4 × 1 = 24 mm³ before the tool's width widens it, so 5
    // is a low floor.
    EXPECT_GT(json_num(json_get(r, "material_removed_mm3"), 0), 5) << "a pocket cut in the blank";
    EXPECT_GT(json_num(json_get(r, "simulated_time_s"), 0), 1);
    EXPECT_EQ(json_get(r, "issues")->count, 0u) << result;
    EXPECT_TRUE(json_get(r, "line_profile") && json_get(r, "line_profile")->kind == JSON_OBJECT) << result;
    std::string why;
    EXPECT_TRUE(pg_schema_ok("program_simulate", r, &why)) << why;
    EXPECT_NE(text().find("Completed in "), std::string::npos) << text();
    EXPECT_NE(text().find("run_profile {run: \"r1\"} its lines."), std::string::npos) << text();
    // The run is read from the global table after the tool returned, so what the checks see is
    // what was kept.
    ai_run *run = run_find("r1");
    ASSERT_NE(run, nullptr);
    EXPECT_GT(run->sample_count, 0);
    EXPECT_TRUE(run->profile && run->text && run->scene);
    EXPECT_STREQ(run->text, pocket.c_str());
    ai_pic pic;
    // The picture source is built from the kept run: its scene and the same number of samples.
    pic_of(&pic, run);
    EXPECT_TRUE(pic.src.scene && json_get(pic.src.scene, "ok")) << "result_image draws the workpiece the run left";
    EXPECT_EQ(pic.src.nsamples, run->sample_count);
    pic_free(&pic);
    // The report is also kept by the hash of the program text and length, so the same text can
    // find it without the run id.
    json_node *kept_one = kept_report(program_hash(pocket.c_str(), pocket.size()));
    EXPECT_STREQ(json_str(json_get(kept_one, "ended"), ""), "done") << "kept under the program's hash";
    json_free(kept_one);

    // The machine itself did not change.
    PoolCall after(2);
    after.args("{\"machine\":\"sandbox-t\"}");
    ASSERT_TRUE(use_twin(&after.c, false)) << after.c.error;
    // A second call on the real machine reads the same two reports as before the simulation.
    json_node *now = rq(&after.c, "{\"cmd\":\"summary\"}", 60), *state_now = rq(&after.c, "{\"cmd\":\"state\"}", 60);
    // The two sides default to different values (-1 and -2), so a value missing on both sides
    // fails instead of comparing equal.
    EXPECT_EQ(jnum(now, "summary.stock.removed_mm3", -1), jnum(before, "summary.stock.removed_mm3", -2));
    EXPECT_EQ(jnum(state_now, "frame.job.lines", -1), jnum(state_before, "frame.job.lines", -2));
    for (int a = 0; a < 3; a++) {
        std::string p = "frame.mpos." + std::to_string(a);
        // The ±1e9 defaults likewise make a missing axis fail, and 1e-3 allows for float noise in
        // machine positions.
        EXPECT_NEAR(jnum(state_now, p.c_str(), 1e9), jnum(state_before, p.c_str(), -1e9), 1e-3) << p;
    }
    json_free(now);
    json_free(state_now);
    json_free(before);
    json_free(state_before);
    release_twin(&after.c);

    // The run's lines, from the profile kept with it.
    ASSERT_TRUE(call("run_profile", "{\"run\":\"r1\",\"sort\":\"line\",\"from\":12,\"to\":0,\"limit\":0}")) << result;
    ASSERT_FALSE(is_error()) << result;
    EXPECT_STREQ(json_str(json_get(structured(), "run"), ""), "r1");
    json_node *lines = json_get(structured(), "lines");
    ASSERT_TRUE(lines && lines->count > 0) << result;
    EXPECT_EQ(lines->count, 20u) << "limit 0 shows 20";
    EXPECT_EQ(json_num(json_get(structured(), "next_offset"), 0), 20);
    EXPECT_EQ(json_num(json_path(lines, "0.line"), 0), 12);
    EXPECT_STREQ(json_str(json_path(lines, "0.text"), ""), "G1 X10 F600");
    // The text names the program as program.nc, the name this run was given.
    EXPECT_EQ(text().rfind("Run r1 (program.nc): ", 0), 0u) << text();
}

TEST_F(AiProgram, ABudgetOfASecondAndTheFourCopies)
{
    PoolCall setup(1);
    ASSERT_TRUE(pg_ready(setup, "sandbox")) << setup.c.error << setup.c.twin_error;
    release_twin(&setup.c);
    // 5000 minute-long moves cannot finish within any budget or timeout used here, so every run is
    // still going when the tool answers.
    std::string program = pg_long(5000);
    // Each simulation gets its own PoolCall numbered by no. The return time is read right after
    // the tool returns, before release_twin, so releasing does not count toward the answer time.
    auto simulate = [&](uint32_t no, double timeout_s, std::string *out, std::string *error, double *returned) {
        PoolCall c(no);
        jb_buf a{};
        jb_puts(&a, "{\"machine\":\"sandbox\",\"check_first\":false,\"budget_s\":1,\"timeout_s\":");
        jb_num(&a, timeout_s);
        jb_puts(&a, ",\"gcode\":");
        jb_str(&a, program.c_str());
        jb_puts(&a, "}");
        c.args(a.text);
        jb_free(&a);
        bool ok = t_program_simulate(&c.c) != 0;
        *returned = plat_utc();
        release_twin(&c.c);
        *out = ok ? c.out() : "";
        *error = c.c.error;
    };
    std::string out[5], error[5];
    double returned[5] = {};
    // A 3600 s timeout keeps the first four runs alive for the whole test.
    simulate(11, 3600, &out[0], &error[0], &returned[0]);
    ai_run *r1 = run_find("r1");
    ASSERT_NE(r1, nullptr) << error[0];
    EXPECT_EQ(out[0].rfind("{\"status\":\"running\",\"run\":\"r1\"", 0), 0u) << out[0];
    // The answer comes about a second after the run started (the 1 s budget); 2 s leaves slack.
    EXPECT_LT(returned[0] - r1->started_utc, 2.0) << "answered after the budget of a second";
    EXPECT_STREQ(r1->machine_name, "sandbox");
    // The run keeps the user's machine name while running on the hidden copy "~sim1".
    EXPECT_STREQ(r1->machine->name, "~sim1");

    // Two at once on the next copies.
    std::thread t2(simulate, 12, 3600, &out[1], &error[1], &returned[1]);
    std::thread t3(simulate, 13, 3600, &out[2], &error[2], &returned[2]);
    t2.join();
    t3.join();
    std::vector<std::string> names;
    for (ai_run *r : pool.runs)
        if (r) names.push_back(r->machine->name);
    ASSERT_EQ(names.size(), 3u) << error[1] << error[2];
    EXPECT_NE(std::find(names.begin(), names.end(), "~sim2"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "~sim3"), names.end());
    // The fourth run fills the last of the four copies; it must still succeed.
    simulate(14, 3600, &out[3], &error[3], &returned[3]);
    ASSERT_TRUE(error[3].empty()) << error[3];

    // The fifth waits for a copy: the first one's, once its run is stopped. It has half a second
    // of simulated time.
    std::atomic<bool> fifth_done{false};
    // With all four copies busy, the fifth call blocks inside t_program_simulate until a copy
    // frees. Its 0.5 s timeout is the machine time its run will get.
    std::thread t5([&] {
        simulate(15, 0.5, &out[4], &error[4], &returned[4]);
        fifth_done = true;
    });
    plat_sleep(1.5);
    // Checked after 1.5 s: the fifth call has not returned because no copy is free.
    EXPECT_FALSE(fifth_done) << "all four copies are busy";
    // The second argument, "gpt", is the caller named in the stop reason checked below.
    PoolCall stop(16, "gpt");
    stop.args("{\"run\":\"r1\",\"stop\":true,\"wait_s\":40}");
    ASSERT_TRUE(t_run_status(&stop.c)) << stop.c.error;
    json_node *stopped = json_parse(stop.out().c_str(), nullptr, 0);
    EXPECT_STREQ(json_str(json_get(stopped, "ended"), ""), "stopped_on_request") << stop.out();
    EXPECT_TRUE(json_flag(json_get(stopped, "stopped_by_request"), false));
    EXPECT_EQ(std::string(json_str(json_get(stopped, "why"), "")).rfind("Stopped on request (run_status stop from gpt) at "
                                                                         "line ", 0),
              0u)
        << stop.out();
    json_free(stopped);
    // Stopping r1 frees ~sim1, so the fifth call can now finish; its run is numbered r5 after r1
    // to r4.
    t5.join();
    EXPECT_TRUE(error[4].empty()) << error[4];
    ai_run *r5 = run_find("r5");
    ASSERT_NE(r5, nullptr);
    EXPECT_STREQ(r5->machine->name, "~sim1");

    // It ran out of its simulated time.
    PoolCall wait(17);
    wait.args("{\"run\":\"r5\",\"wait_s\":40}");
    ASSERT_TRUE(t_run_status(&wait.c)) << wait.c.error;
    json_node *t = json_parse(wait.out().c_str(), nullptr, 0);
    EXPECT_STREQ(json_str(json_get(t, "ended"), ""), "timed_out") << wait.out();
    EXPECT_TRUE(json_flag(json_get(t, "timed_out"), false));
    EXPECT_FALSE(json_flag(json_get(t, "completed"), true));
    // The expected text shows the 0.5 s timeout as "0 s".
    EXPECT_EQ(std::string(json_str(json_get(t, "why"), "")).rfind("Not finished: the 0 s of machine time allowed", 0), 0u)
        << wait.out();
    json_free(t);
}

TEST_F(AiProgram, ATwinThatStopsAnsweringMidRun)
{
    PoolCall setup(1);
    ASSERT_TRUE(pg_ready(setup, "sandbox")) << setup.c.error;
    release_twin(&setup.c);
    std::string program = pg_long(4999);   // not the text of another test's kept run
    PoolCall c(2);
    jb_buf a{};
    jb_puts(&a, "{\"machine\":\"sandbox\",\"check_first\":false,\"budget_s\":1,\"gcode\":");
    jb_str(&a, program.c_str());
    jb_puts(&a, "}");
    c.args(a.text);
    jb_free(&a);
    ASSERT_TRUE(t_program_simulate(&c.c)) << c.c.error;
    release_twin(&c.c);
    // The newest pool child is the twin started for this run. Killing it with SIGKILL makes it
    // stop answering mid-run with no clean shutdown.
    int pid = pool_newest_child();
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    PoolCall wait(3);
    wait.args("{\"run\":\"r1\",\"wait_s\":40}");
    // run_status itself fails, and the error names the run and the cause rather than returning a
    // result.
    EXPECT_FALSE(t_run_status(&wait.c));
    EXPECT_EQ(std::string(wait.c.error).rfind("the simulation run r1 failed: the twin stopped answering: ", 0), 0u)
        << wait.c.error;
    ai_run *r = run_find("r1");
    ASSERT_NE(r, nullptr);
    // A failed run keeps no profile, no text, no result and no report under the program's hash.
    EXPECT_FALSE(r->profile || r->text || r->result.len) << "nothing kept from it";
    EXPECT_EQ(kept_report(program_hash(program.c_str(), program.size())), nullptr);
}

TEST_F(AiProgram, CheckedOnAHiddenCopy)
{
    PoolCall setup(1);
    ASSERT_TRUE(pg_ready(setup, "sandbox")) << setup.c.error;
    release_twin(&setup.c);
    // The program is passed as escaped JSON text.
    ASSERT_TRUE(call("program_check", "{\"machine\":\"sandbox\",\"gcode\":\"G21 G90\\nG0 X1\\n\"}")) << result;
    ASSERT_FALSE(is_error()) << result;
    std::string t = text();
    EXPECT_NE(t.find("\nprogram.nc passes the controller's check mode (3 lines) and the preview finds nothing against the "
                     "setup of practice machine sandbox (the user does not see it) (estimated "),
              std::string::npos)
        << t;
    // One static rule finding is still reported even though the check passes.
    EXPECT_NE(t.find(" s); 1 static rule finding(s) (errors and warnings).\n"), std::string::npos) << t;
    EXPECT_TRUE(json_flag(json_get(structured(), "ok"), false)) << result;
    std::string why;
    EXPECT_TRUE(pg_schema_ok("program_check", structured(), &why)) << why;
    plat_mutex_lock(pool.lock);
    // Checked under pool.lock: once the answer is given, the check copy ~chk1 has no twin and is
    // not busy.
    ai_machine *copy = slot_find("~chk1", false);
    bool ended = copy && !copy->twin && !copy->busy;
    plat_mutex_unlock(pool.lock);
    EXPECT_TRUE(ended) << "the copy's twin is ended before the answer";
}

TEST_F(AiProgram, DebuggedToALineSteppedAndEnded)
{
    PoolCall setup(1);
    ASSERT_TRUE(pg_ready(setup, "sandbox")) << setup.c.error;
    release_twin(&setup.c);
    // Before any run_to there is nothing to inspect; the answer is the guidance text.
    ASSERT_TRUE(call("program_debug", "{\"action\":\"inspect\"}"));
    EXPECT_EQ(text(), "no program is being debugged: program_debug {action: \"run_to\", gcode, line} first");

    jb_buf a{};
    jb_puts(&a, "{\"action\":\"run_to\",\"machine\":\"sandbox\",\"line\":5,\"gcode\":");
    jb_str(&a, pg_pocket().c_str());
    jb_puts(&a, "}");
    ASSERT_TRUE(call("program_debug", a.text)) << result;
    jb_free(&a);
    ASSERT_FALSE(is_error()) << result;
    EXPECT_NE(text().find("\nPaused at t = "), std::string::npos) << text();
    EXPECT_NE(text().find(" s on line 5: "), std::string::npos) << text();
    EXPECT_TRUE(json_flag(json_get(structured(), "reached"), false)) << result;
    EXPECT_EQ(json_num(json_path(structured(), "where.line"), 0), 5) << result;
    std::string why;
    EXPECT_TRUE(pg_schema_ok("program_debug", structured(), &why)) << why;

    ASSERT_TRUE(call("program_debug", "{\"action\":\"step\",\"until\":\"block\"}")) << result;
    ASSERT_FALSE(is_error()) << result;
    EXPECT_EQ(json_num(json_path(structured(), "where.line"), 0), 6) << result;
    // 0 and 600001 are the values just outside the accepted range, and both get the same range
    // message.
    for (const char *ms : {"0", "600001"}) {
        ASSERT_TRUE(call("program_debug", std::string("{\"action\":\"step\",\"ms\":") + ms + "}"));
        EXPECT_EQ(text(), "ms: 0 .. 600000");
    }
    ASSERT_TRUE(call("program_debug", "{\"action\":\"inspect\"}")) << result;
    EXPECT_EQ(text().find("At t = ") != std::string::npos, true) << text();
    EXPECT_TRUE(json_get(structured(), "offsets")) << result;

    // "end" ends the debugger's copy ~dbg and clears the session's debug state, so the "continue"
    // below finds no program.
    ASSERT_TRUE(call("program_debug", "{\"action\":\"end\"}")) << result;
    EXPECT_NE(text().find("The debugger's copy has ended."), std::string::npos) << text();
    plat_mutex_lock(pool.lock);
    ai_machine *copy = slot_find("~dbg", false);
    bool freed = copy && !copy->twin && !copy->busy;
    plat_mutex_unlock(pool.lock);
    EXPECT_TRUE(freed);
    ASSERT_TRUE(call("program_debug", "{\"action\":\"continue\"}"));
    EXPECT_EQ(text().rfind("no program is being debugged", 0), 0u) << text();
}

TEST_F(AiProgram, RestartedFromALineOnAPracticeMachine)
{
    ASSERT_TRUE(call("program_restart", "{\"machine\":\"sandbox\",\"line\":0}"));
    EXPECT_EQ(text(), "program_restart wants line (the file line to start at)");
    PoolCall setup(1);
    ASSERT_TRUE(pg_ready(setup, "sandbox")) << setup.c.error;
    release_twin(&setup.c);
    // Without gcode or a loaded program, program_run answers with guidance rather than running.
    ASSERT_TRUE(call("program_run", "{\"machine\":\"sandbox\"}"));
    EXPECT_NE(text().find("\nno program is loaded on practice machine sandbox (the user does not see it): give gcode (or "
                          "program_load it first)"),
              std::string::npos)
        << text();
    ASSERT_TRUE(call("program_run", "{\"machine\":\"sandbox\",\"fits_only\":true}"));
    EXPECT_NE(text().find("\nfits_only wants name: "), std::string::npos) << text();

    jb_buf a{};
    jb_puts(&a, "{\"machine\":\"sandbox\",\"gcode\":");
    jb_str(&a, pg_pocket().c_str());
    jb_puts(&a, "}");
    ASSERT_TRUE(call("program_load", a.text)) << result;
    jb_free(&a);
    ASSERT_FALSE(is_error()) << result;
    ASSERT_TRUE(call("program_restart", "{\"machine\":\"sandbox\",\"line\":20,\"start\":true}")) << result;
    ASSERT_FALSE(is_error()) << result;
    json_node *r = structured();
    EXPECT_EQ(json_num(json_get(r, "line"), 0), 20) << result;
    EXPECT_TRUE(json_flag(json_get(r, "started"), false)) << result;
    EXPECT_EQ(json_get(r, "notes")->kind, JSON_STRING);
    EXPECT_STREQ(json_str(json_path(r, "state_before_it.wcs"), ""), "G54") << result;
    EXPECT_EQ(std::string(json_str(json_get(r, "program"), "")).rfind("(restart before line 20", 0), 0u) << result;
    EXPECT_NE(std::string(json_str(json_get(r, "program"), "")).find("G1 Y11.6"), std::string::npos) << result;
    EXPECT_NE(text().find("Restart at line 20: a start block of the program's state there, then the rest - running now."),
              std::string::npos)
        << text();
    std::string why;
    EXPECT_TRUE(pg_schema_ok("program_restart", r, &why)) << why;
}

TEST_F(AiProgram, BadInputBeforeAnyMachine)
{
    struct {
        const char *tool, *args, *error;
    } cases[] = {
        {"program_check", "{}", "program_check wants gcode (the program's text), or name and version of a saved program"},
        {"program_simulate", "{}", "program_simulate wants gcode (or example: its own program)"},
        {"run_profile", "{\"sort\":\"fast\"}", "sort: time (slowest first), risk (events first) or line"},
        {"run_profile", "{\"run\":\"r7\"}", "no run 'r7' kept (run_status lists them)"},
        {"program_debug", "{\"action\":\"step\"}",
         "no program is being debugged: program_debug {action: \"run_to\", gcode, line} first"},
        {"program_debug", "{\"action\":\"run_to\"}",
         "run_to wants gcode (the program; it runs on a hidden copy of the machine's setup)"},
    };
    // Each case must go through the dispatcher as a tool-level error (isError), not as a failed
    // call.
    for (auto &k : cases) {
        ASSERT_TRUE(call(k.tool, k.args));
        EXPECT_TRUE(is_error()) << k.tool;
        EXPECT_EQ(text(), k.error) << k.tool;
    }
    PoolCall one(1);
    snprintf(one.c.machine_name, sizeof one.c.machine_name, "sandbox");
    // Fills every run slot with runs that are not done; each run_add gets an id with the prefix
    // "r".
    for (int i = 0; i < AI_RUNS; i++) ASSERT_TRUE(run_add(&one.c, (ai_run *)calloc(1, sizeof(ai_run)), "r"));
    ai_run *extra = (ai_run *)calloc(1, sizeof(ai_run));
    // One more run_add fails, and the message gives the limit as 16.
    EXPECT_FALSE(run_add(&one.c, extra, "r"));
    EXPECT_STREQ(one.c.error, "too many runs at once (16): wait for one (run_status) or stop one");
    free(extra);
    // r3 is one of the filler runs and is not done, so there is no profile to read yet.
    ASSERT_TRUE(call("run_profile", "{\"run\":\"r3\"}"));
    EXPECT_EQ(text(), "the run r3 is still going: run_status {run: \"r3\"} waits for it");
    // Every slot is filled here, so no entry is null. Marking them done lets TearDown and later
    // tests treat them as finished.
    for (ai_run *r : pool.runs) r->done = 1;
}

TEST_F(AiProgram, TheProfileOfAKeptRun)
{
    // Line 4 has the most events, line 2 a few; line 3 is the slowest.
    const char *profile =
        "{\"have\":true,\"total_s\":10,\"lines_s\":9,\"start_s\":0.5,\"other_s\":1,\"lines_timed\":5,"
        "\"limits\":[{\"why\":\"corner\",\"lines\":2}],\"per_line\":["
        "{\"line\":1,\"t_s\":1},{\"line\":2,\"t_s\":2,\"events\":1,\"margin\":0.4},{\"line\":3,\"t_s\":4},"
        "{\"line\":4,\"t_s\":1,\"events\":3},{\"line\":5,\"t_s\":1},{\"line\":-1,\"t_s\":1}]}";
    // A 300-character line checks that long lines are cut in the profile rows.
    std::string longline(300, 'X');
    // The first line ends in "\r\n"; the row text below is "G0 X0" without the carriage return.
    std::string text5 = "G0 X0\r\nG1 X1\nG1 X2\nG1 X3\n" + longline + "\n";
    pg_kept("r2", profile, text5.c_str());
    struct {
        const char *args;
        std::vector<int> lines;
        int next;
    } cases[] = {
        {"{\"run\":\"r2\"}", {3, 2, -1, 1, 4, 5}, -1},
        {"{\"run\":\"r2\",\"sort\":\"line\",\"from\":3,\"to\":0}", {3, 4, 5}, -1},
        {"{\"run\":\"r2\",\"sort\":\"line\",\"to\":2}", {-1, 1, 2}, -1},
        {"{\"run\":\"r2\",\"sort\":\"risk\",\"limit\":2}", {4, 2}, 2},
        {"{\"run\":\"r2\",\"sort\":\"line\",\"limit\":0,\"offset\":4}", {4, 5}, -1},
        {"{\"run\":\"r2\",\"offset\":6}", {}, -1},
        {"{\"sort\":\"line\",\"offset\":2,\"limit\":1}", {2}, 3},
    };
    for (auto &k : cases) {
        ASSERT_TRUE(call("run_profile", k.args)) << k.args;
        ASSERT_FALSE(is_error()) << k.args << " " << result;
        json_node *lines = json_get(structured(), "lines");
        ASSERT_TRUE(lines) << result;
        std::vector<int> got;
        for (size_t i = 0; i < lines->count; i++) got.push_back((int)json_num(json_path(lines, (std::to_string(i) + ".line").c_str()), 0));
        EXPECT_EQ(got, k.lines) << k.args;
        json_node *next = json_get(structured(), "next_offset");
        EXPECT_EQ(next ? (int)json_num(next, 0) : -1, k.next) << k.args;
    }
    ASSERT_TRUE(call("run_profile", "{\"run\":\"r2\",\"sort\":\"line\",\"from\":1}"));
    json_node *lines = json_get(structured(), "lines");
    EXPECT_STREQ(json_str(json_path(lines, "0.text"), ""), "G0 X0");
    EXPECT_EQ(strlen(json_str(json_path(lines, "4.text"), "")), 160u);
    EXPECT_EQ(json_num(json_path(lines, "2.share_pct"), 0), 40);
    EXPECT_EQ(json_num(json_get(structured(), "matching"), 0), 5);
    EXPECT_EQ(text().rfind("Run r2 (p.nc): 10.0 s over 5 lines; first by line: line 1 (1.00 s).\n", 0), 0u) << text();

    // The returned run is written after it is placed in the table; it has neither a profile nor
    // text.
    pg_kept("r3", nullptr, nullptr)->error[0] = 0;
    ASSERT_TRUE(call("run_profile", "{\"run\":\"r3\"}"));
    EXPECT_EQ(text(), "the run r3 has no line profile (it did not get that far)");
    // A cut-off profile JSON makes run_profile report a parse problem instead of rows.
    pg_kept("r4", "{\"per_line\":[", "G0\n");
    ASSERT_TRUE(call("run_profile", "{\"run\":\"r4\"}"));
    EXPECT_EQ(text().rfind("the run's profile: ", 0), 0u) << text();
}

// A kept run read while new runs take the slots of done ones: the reader holds it meanwhile.
TEST_F(AiProgram, ProfilesReadWhileSlotsAreReused)
{
    // 400 rows per profile make each read long enough to overlap with the adder reusing slots.
    std::string rows = "{\"have\":true,\"total_s\":1,\"per_line\":[";
    for (int i = 1; i <= 400; i++) rows += (i > 1 ? "," : "") + std::string("{\"line\":") + std::to_string(i) + ",\"t_s\":0.001}";
    rows += "]}";
    // Every slot starts with a done run, so each run_add below must take the slot of a done run.
    for (int i = 0; i < AI_RUNS; i++) pg_kept(("k" + std::to_string(i)).c_str(), rows.c_str(), "G0 X1\n");
    std::atomic<bool> go{true};
    std::atomic<int> reads{0};
    // The reader keeps listing profiles by time with no run named, for as long as the adder runs.
    std::thread reader([&] {
        while (go.load()) {
            PoolCall c(100);
            c.args("{\"sort\":\"time\"}");
            if (t_run_profile(&c.c)) reads++;
        }
    });
    PoolCall adder(101);
    double end = plat_now() + 1.0;
    int added = 0;
    while (plat_now() < end) {
        ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
        // run_add fails while every done run is held by a reader or no slot can be freed; the run
        // is then freed, and the loop tries again after 1 ms.
        if (!run_add(&adder.c, r, "n")) {
            free(r);
            plat_sleep(0.001);
            continue;
        }
        r->profile = strdup(rows.c_str());
        r->text = strdup("G0 X1\n");
        // done is set under pool.lock after the profile and text are in place, so a reader never
        // takes a half-filled run as done.
        plat_mutex_lock(pool.lock);
        r->done = 1;
        plat_mutex_unlock(pool.lock);
        added++;
    }
    go = false;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    // More runs were added than there are slots, so done runs' slots were reused while reads went
    // on.
    EXPECT_GT(added, AI_RUNS);
    // Every hold a read took has been given back.
    for (ai_run *r : pool.runs) EXPECT_EQ(r ? r->holds : 0, 0);
}

TEST(AiRunKeeps, SixtyThousandSamplesAndFortyThousandCurveRows)
{
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    // 12 batches of 5000 samples give 60,000 in all. Curve rows are only added for the first 8
    // batches (k < 40000), 40,000 rows in all.
    for (int k = 0; k < 60000; k += 5000) {
        std::string a = "{\"samples\":[";
        for (int i = k; i < k + 5000; i++) a += (i > k ? ",[" : "[") + std::to_string(i) + "," + std::to_string(i) + ",0,0,0,0,0,0,1]";
        a += "],\"curves\":[";
        for (int i = k; i < k + 5000 && k < 40000; i++) a += (i > k ? ",[" : "[") + std::to_string(i) + ",1,2,3,4,5,6,7,8,9,10]";
        json_node *j = json_parse((a + "]}").c_str(), nullptr, 0);
        ASSERT_NE(j, nullptr);
        run_keep_data(r, j);
        json_free(j);
    }
    EXPECT_LE(r->sample_count, RUN_SAMPLES_MAX);
    EXPECT_EQ(r->sample_count, 35000);
    EXPECT_DOUBLE_EQ(r->sample_step, 0.1) << "doubled once";
    // The last kept sample is the last one given (time 59999), so thinning keeps the end of the
    // run.
    EXPECT_FLOAT_EQ(r->samples[r->sample_count - 1][0], 59999);
    // Each batch adds 5000 rows, so the count reaches 30,000 after 6 batches and is halved to
    // 15,000. The last 10,000 rows at stride 2 add 5,000: 15,000 + 5,000 = 20,000.
    EXPECT_EQ(r->curve_count, 20000) << "halved at 30,000, then every second row";
    EXPECT_EQ(r->curve_stride, 2);
    run_free(r);
}
