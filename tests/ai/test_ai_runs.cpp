// Runs on twins: a run started on a real practice machine and followed by a small run thread of
// the test's own, the run table (ids, sixteen slots, reclaiming, holding), what a run keeps of
// the twin's answers, controller lines sorted, the loaded program by lines, running to a pause,
// the kept reports and the two small readers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai_pool_fixture.h"
#include "board/ctl.h"
#include "foundation/plat.h"

namespace {

// Starts true so that runs not made by the first test are never held; that test closes it so its
// run cannot end before the checks made while it runs.
std::atomic<bool> runs_gate{true};

// The test's run thread: follows the job with the twin's own requests and ends the run.
void runs_follow(void *arg)
{
    // Spins until the test opens the gate, after it has set the progress callback.
    ai_run *r = (ai_run *)arg;
    while (!runs_gate.load()) plat_sleep(0.01);
    // Requests go to the run's own machine under the owner's call number, so they reach the same
    // twin the run holds.
    ai_call c{};
    c.machine = r->machine;
    c.call_no = r->owner;
    // At most 50 rounds. Each round waits up to 20 s on the twin for the job, keeps the lines and
    // data of one take, and then reads the job state.
    for (int i = 0; i < 50; i++) {
        json_node *u = rq(&c, "{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":20}", 900);
        bool met = json_flag(json_get(u, "met"), false);
        json_free(u);
        json_node *t = rq(&c, "{\"cmd\":\"take\"}", 60);
        run_keep_lines(r, t);
        run_keep_data(r, t);
        json_free(t);
        json_node *s = rq(&c, "{\"cmd\":\"state\"}", 60);
        // The job counters and elapsed time are written under the pool lock because the test reads
        // them from its own thread through run_wait and run_answer.
        plat_mutex_lock(pool.lock);
        r->lines_answered = (int32_t)jnum(s, "frame.job.acked", 0);
        r->lines = (int32_t)jnum(s, "frame.job.lines", 0);
        r->elapsed_s = ai_twin_time(r->machine->twin) - r->start_t;
        plat_mutex_unlock(pool.lock);
        bool running = jnum(s, "frame.job.running", 0) != 0;
        json_free(s);
        // A round ends the loop once the wait is met or the job has stopped running.
        if (met || !running) break;
    }
    plat_mutex_lock(pool.lock);
    // The result and the words are set before run_finish, and the test expects exactly them as the
    // run's answer.
    jb_putf(&r->result, "{\"program\":\"%s\",\"lines\":%d,\"samples\":%d}", r->program, r->lines, r->sample_count);
    snprintf(r->words, sizeof r->words, "Ran %d lines.", r->lines);
    plat_mutex_unlock(pool.lock);
    run_finish(r, &c);
    // Only the output buffer of this thread's own call is freed here.
    jb_free(&c.out);
}

// A practice machine of the call, homed, with the program loaded (and started when asked).
bool runs_load(PoolCall &call, const char *text, bool start)
{
    // Only a call without a machine gets a twin and homes it ($H, then idle within 120 s). A later
    // load on the same call reuses that machine and keeps its state, such as armed breakpoints.
    bool fresh = !call.c.machine;
    if (fresh && !use_twin(&call.c, true)) return false;
    const char *home[] = {"$H"};
    if (fresh && (!send_lines(&call.c, home, 1) || !until(&call.c, "idle", 120, 120))) return false;
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"job\",\"name\":\"p.nc\",\"text\":");
    jb_str(&b, text);
    jb_putf(&b, ",\"start\":%s}", start ? "true" : "false");
    // Success means the job request got an answer at all; what the answer says is not checked.
    json_node *a = rqj(&call.c, &b, 60);
    json_free(a);
    return a != nullptr;
}

// A zeroed run is enough for run_add and the keeping functions, and run_free releases it.
ai_run *runs_bare(void) { return (ai_run *)calloc(1, sizeof(ai_run)); }

// Take answers of `count` rows made by `row`, `per` rows an answer.
template <typename F> std::vector<std::string> runs_answers(const char *key, int count, int per, F row)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; i += per) {
        std::string a = std::string("{\"ok\":true,\"") + key + "\":[";
        for (int k = i; k < i + per && k < count; k++) a += (k > i ? "," : "") + row(k);
        out.push_back(a + "]}");
    }
    return out;
}

// Each answer goes through run_keep_data in order. A text that fails to parse stops only this
// helper.
void runs_feed(ai_run *r, const std::vector<std::string> &answers)
{
    for (const std::string &a : answers) {
        json_node *j = json_parse(a.c_str(), nullptr, 0);
        ASSERT_NE(j, nullptr);
        run_keep_data(r, j);
        json_free(j);
    }
}

}   // namespace

using AiRuns = AiPoolTest;

// With the gate closed, run_start on a no_wait call answers at once with status running and no
// stage, and the call's text begins with the run id and its line.
TEST_F(AiRuns, ARunStartedWithoutWaitingIsFollowedToItsEnd)
{
    run_body = runs_follow;
    runs_gate = false;
    PoolCall call(7);
    call.c.no_wait = 1;
    ASSERT_TRUE(runs_load(call, "G21 G91\nG1 X-2 F600\nG1 X2\n", true)) << call.c.error << call.c.twin_error;
    ASSERT_TRUE(run_start(&call.c, "three.nc", 0)) << call.c.error;
    json_node *a = json_parse(call.out().c_str(), nullptr, 0);
    ASSERT_NE(a, nullptr) << call.out();
    EXPECT_STREQ(json_str(json_get(a, "status")), "running");
    EXPECT_STREQ(json_str(json_get(a, "run")), "r1");
    EXPECT_STREQ(json_str(json_get(a, "program")), "three.nc");
    EXPECT_FALSE(json_get(a, "stage"));
    json_free(a);
    EXPECT_EQ(std::string(call.c.text).rfind("Still running after this call's time: run r1, line ", 0), 0u) << call.c.text;
    // The machine is busy with call 7, and releasing the call's twin does not free it while the
    // run holds it.
    EXPECT_EQ(call.c.machine->busy, 7u);
    release_twin(&call.c);
    EXPECT_EQ(call.c.machine->busy, 7u) << "the run holds the machine";

    ai_run *r = run_find("r1");
    ASSERT_NE(r, nullptr);
    // A run started with 0 here gets a timeout of 3600, and its baseline is the summary taken at
    // the start.
    EXPECT_EQ(r->timeout_s, 3600);
    EXPECT_TRUE(json_get(r->baseline, "sim_s")) << "the summary at the start";
    std::vector<std::string> progress;
    call.c.progress = [](const void *ctx, const char *text) {
        ((std::vector<std::string> *)ctx)->push_back(text);
    };
    call.c.progress_ctx = &progress;
    // Opening the gate lets the thread follow the job. run_wait waits up to 60 for it, and each
    // progress text it passes on must mention simulated seconds.
    runs_gate = true;
    run_wait(&call.c, r, 60);
    ASSERT_TRUE(run_answer(&call.c, r)) << call.c.error;
    EXPECT_EQ(call.out(), "{\"program\":\"three.nc\",\"lines\":3,\"samples\":" + std::to_string(r->sample_count) + "}");
    EXPECT_STREQ(call.c.text, "Ran 3 lines.");
    EXPECT_GT(r->sample_count, 0);
    // The run's end sets busy back to 0.
    EXPECT_EQ(call.c.machine->busy, 0u) << "the run's end let go";
    for (const std::string &p : progress) EXPECT_NE(p.find(" s simulated"), std::string::npos) << p;

    // The run thread's own collection follows a run to its result.
    run_body = run_thread;
    PoolCall next(8);
    next.args("{\"machine\":\"sandbox-2\"}");
    ASSERT_TRUE(runs_load(next, "G4 P0.1\n", true)) << next.c.error;
    ASSERT_TRUE(run_start(&next.c, "wait.nc", 5)) << next.c.error;
    json_node *done = json_parse(next.out().c_str(), nullptr, 0);
    EXPECT_STREQ(json_str(json_get(done, "ended"), ""), "done") << next.out();
    EXPECT_STREQ(json_str(json_get(done, "run"), ""), "r2");
    json_free(done);
}

// Ids are the prefix plus one running number shared by all prefixes (r1, o2, r3). Once AI_RUNS
// slots are full, the next add fails with an error that names 16.
TEST_F(AiRuns, TheRunTable)
{
    PoolCall call(1);
    snprintf(call.c.machine_name, sizeof call.c.machine_name, "sandbox");
    const char *prefixes[] = {"r", "o", "r"}, *ids[] = {"r1", "o2", "r3"};
    for (int i = 0; i < AI_RUNS; i++) {
        ai_run *r = runs_bare();
        ASSERT_TRUE(run_add(&call.c, r, prefixes[i % 3]));
        if (i < 3) {
            EXPECT_STREQ(r->id, ids[i]);
        }
        EXPECT_STREQ(r->machine_name, "sandbox");
    }
    ai_run *extra = runs_bare();
    EXPECT_FALSE(run_add(&call.c, extra, "r"));
    EXPECT_STREQ(call.c.error, "too many runs at once (16): wait for one (run_status) or stop one");

    // Two done: the held one stays, the other is freed for the new run.
    pool.runs[2]->done = 1;
    pool.runs[5]->done = 1;
    pool.runs[5]->profile = strdup("{}");
    ai_run *held = run_hold(nullptr, "sandbox");
    EXPECT_EQ(held, pool.runs[5]);
    EXPECT_EQ(run_find(nullptr), pool.runs[5]) << "the newest done run with a profile";
    // With no holds, done slot 2 can be reclaimed, and it is the first slot the extra run can
    // take.
    pool.runs[2]->holds = 0;
    ai_run *kept_run = pool.runs[5];
    ASSERT_TRUE(run_add(&call.c, extra, "r"));
    EXPECT_EQ(pool.runs[2], extra);
    // The number keeps counting, so the seventeenth run added is r17 even though it reuses slot 2.
    EXPECT_STREQ(extra->id, "r17");
    EXPECT_EQ(pool.runs[5], kept_run);
    ai_run *one_more = runs_bare();
    // The only done slot left is held, so adding fails until run_release, after which slot 5 is
    // reused.
    EXPECT_FALSE(run_add(&call.c, one_more, "r")) << "a held run is never reclaimed";
    run_release(held);
    EXPECT_TRUE(run_add(&call.c, one_more, "r"));
    EXPECT_EQ(pool.runs[5], one_more);
}

TEST_F(AiRuns, WhatARunKeeps)
{
    // Only a bounded share of the 120000 samples is kept, between a quarter of RUN_SAMPLES_MAX and
    // RUN_SAMPLES_MAX, yet the first (time 0) and the last (119.999) both stay.
    ai_run *r = runs_bare();
    // 120,000 samples along one line, 1 mm apart.
    runs_feed(r, runs_answers("samples", 120000, 10000, [](int k) {
        return "[" + std::to_string(k * 0.001) + "," + std::to_string(k) + ",0,0,600,0,0,0,5]";
    }));
    EXPECT_LE(r->sample_count, RUN_SAMPLES_MAX);
    EXPECT_GT(r->sample_count, RUN_SAMPLES_MAX / 4);
    EXPECT_FLOAT_EQ(r->samples[0][0], 0);
    EXPECT_FLOAT_EQ(r->samples[r->sample_count - 1][0], 119.999f);
    // Close samples on one line are dropped; another line or the start of a cut is kept.
    ai_run *near = runs_bare();
    runs_feed(near, {"{\"samples\":[[0,0,0,0,0,0,0,0,1],[0.01,0.01,0,0,0,0,0,0,1],[0.02,0.02,0,0,0,0,0,0,2],"
                     "[0.03,0.03,0,0,0,5,0,0,2],[0.2,0.04,0,0,0,5,0,0,2]]}"});
    // Of these five samples, four are kept.
    EXPECT_EQ(near->sample_count, 4);

    // Rows carry the values 0 to 14. The kept columns 1 to 7 read 1, 3, 4, 5, 7, 8 and 9, so
    // source columns 2, 6 and those past 9 are not kept.
    runs_feed(r, runs_answers("curves", 40000, 10000, [](int k) {
        std::string row = "[" + std::to_string(k);
        for (int c = 1; c < 15; c++) row += "," + std::to_string(c);
        return row + "]";
    }));
    EXPECT_LE(r->curve_count, RUN_CURVES_MAX);
    EXPECT_GT(r->curve_count, RUN_CURVES_MAX / 4);
    const float columns[8] = {0, 1, 3, 4, 5, 7, 8, 9};
    for (int c = 1; c < 8; c++) EXPECT_EQ(r->curves[1][c], columns[c]);

    json_node *lines = json_parse("{\"lines\":[\"ok\",\"\",\"<Idle|MPos:0,0,0>\",\"ALARM:1\",\"[MSG:Pgm End]\"]}",
                                  nullptr, 0);
    run_keep_lines(r, lines);
    json_free(lines);
    // ok, empty lines and status reports are dropped; the alarm and the message are kept, each
    // ending in a newline.
    EXPECT_STREQ(r->answers.text, "ALARM:1\n[MSG:Pgm End]\n");
    std::string many = "{\"lines\":[";
    // About 5 MB of lines are offered, but the kept answers stop once past RUN_OUTPUT_MAX. The
    // bounds allow at most one 1000-character line and its newline beyond the cap.
    for (int i = 0; i < 5000; i++) many += (i ? ",\"" : "\"") + std::string(1000, 'x') + "\"";
    json_node *big = json_parse((many + "]}").c_str(), nullptr, 0);
    run_keep_lines(r, big);
    json_free(big);
    EXPECT_LE(r->answers.len, (size_t)RUN_OUTPUT_MAX + 1001);
    EXPECT_GE(r->answers.len, (size_t)RUN_OUTPUT_MAX);
    run_free(r);
    run_free(near);
}

TEST_F(AiRuns, ControllerLinesSorted)
{
    scan_lists l = {};
    // ALARM:11, error:x, ":: note" and ok leave the lists as they are. Codes 77 and 999 are kept
    // with the "unknown" text, which gives two alarms, one error and one message.
    for (const char *line : {"ALARM:1", "ALARM:11", "error:999", "[MSG:Pgm End]", ":: note", "ok", "error:x", "ALARM:77"})
        scan_line(&l, line, true);
    EXPECT_EQ(std::string(l.alarms.text), std::string("{\"code\":1,\"text\":\"") + ctl_alarm_doc(1) +
                                              "\"},{\"code\":77,\"text\":\"unknown alarm\"}");
    EXPECT_STREQ(l.errors.text, "{\"code\":999,\"text\":\"unknown error\"}");
    EXPECT_STREQ(l.messages.text, "\"Pgm End\"");
    EXPECT_EQ(l.alarm_count + l.error_count + l.message_count, 4);
    // With the last argument false, ALARM:11 is counted too, taking the alarms from 2 to 3.
    scan_line(&l, "ALARM:11", false);
    EXPECT_EQ(l.alarm_count, 3);
    jb_free(&l.alarms);
    jb_free(&l.errors);
    jb_free(&l.messages);
}

TEST_F(AiRuns, TheLoadedProgramByLinesAndRunningToAPause)
{
    PoolCall call(1);
    ASSERT_TRUE(runs_load(call, "G21\r\nG0 X1\r\n\r\n(end)", false)) << call.c.error << call.c.twin_error;
    src crlf, lf;
    ASSERT_TRUE(src_load(&call.c, &crlf));
    ASSERT_TRUE(runs_load(call, "G21\nG0 X1\n\n(end)", false));
    ASSERT_TRUE(src_load(&call.c, &lf));
    // CRLF and LF texts load the same four lines, with the blank third line kept.
    ASSERT_EQ(crlf.count, 4);
    ASSERT_EQ(lf.count, 4);
    jb_buf b = {};
    for (int line = 0; line <= 5; line++) {
        src_put(&b, &crlf, line);
        src_put(&b, &lf, line);
    }
    EXPECT_STREQ(b.text, "\"\"\"\"\"G21\"\"G21\"\"G0 X1\"\"G0 X1\"\"\"\"\"\"(end)\"\"(end)\"\"\"\"\"");
    jb_free(&b);
    src_free(&crlf);
    src_free(&lf);

    // The controller's hold at M0 pauses the job when state changes are breakpoints; without
    // them the held job spends the budget.
    const char *with_m0 = "G21 G91\nG1 X-1 F600\nM0\nG1 X1\n";
    struct {
        const char *machine, *program;
        bool armed;
        int result;
    } cases[] = {
        {"sandbox-p", with_m0, true, 1},
        {"sandbox-q", "G21 G91\nG1 X-1 F600\nG1 X1\n", false, 0},
        {"sandbox-r", with_m0, false, 0},
    };
    // Each case gets its own machine name and its own call number from 2 up, so no case's
    // breakpoints or job reach another.
    uint32_t no = 2;
    for (auto &k : cases) {
        PoolCall run(no++);
        run.args(("{\"machine\":\"" + std::string(k.machine) + "\"}").c_str());
        // Loading an empty program first gets a homed machine on which to arm breakpoints before
        // the real program starts.
        ASSERT_TRUE(runs_load(run, "", false)) << run.c.error << run.c.twin_error;
        if (k.armed) json_free(rq(&run.c, "{\"cmd\":\"breakpoints\",\"when\":{\"state\":true}}", 30));
        ASSERT_TRUE(runs_load(run, k.program, true)) << run.c.twin_error;
        json_node *pause = nullptr;
        // Only the armed machine running M0 pauses, with kind "state". The unarmed runs give 0 and
        // leave pause null, which json_get and json_str turn into "none".
        EXPECT_EQ(run_to_pause(&run.c, &pause, 60, 60), k.result) << k.program << run.c.twin_error;
        EXPECT_STREQ(json_str(json_get(pause, "kind"), "none"), k.result ? "state" : "none");
        json_free(pause);
    }
}

// Before the table is made nothing is kept: in a process of its own.
TEST(AiKept, NothingBeforeTheTable)
{
    // A report stored before the table exists cannot be read back.
    kept_store(1, "{}");
    EXPECT_EQ(kept_report(1), nullptr);
}

TEST_F(AiRuns, KeptReports)
{
    // Empties every entry and resets kept_next, so this test starts from an empty store.
    for (kept_entry &e : kept) {
        free(e.text);
        e = kept_entry{};
    }
    kept_next = 0;
    // Fixes the hash of one six-byte program, so any change to program_hash shows here.
    EXPECT_EQ(program_hash("G0 X1\n", 6), 0x1f80d237aaa45497ull) << "our start value, not the published one";
    // Seventeen keys into sixteen entries: the slot follows kept_next, so key 17 lands in entry 0
    // in place of key 1.
    for (uint64_t key = 1; key <= 17; key++) kept_store(key, ("{\"n\":" + std::to_string(key) + "}").c_str());
    EXPECT_EQ(kept_report(1), nullptr) << "the seventeenth took the first entry's place";
    json_node *j = kept_report(17);
    EXPECT_EQ(json_num(json_get(j, "n"), 0), 17);
    json_free(j);
    EXPECT_EQ(kept[0].key, 17u);
    kept_store(5, "{\"n\":50}");
    // A key that is already kept is replaced in its own entry, yet kept_next still advances to 18.
    EXPECT_EQ(kept[4].key, 5u) << "its own entry replaced";
    j = kept_report(5);
    EXPECT_EQ(json_num(json_get(j, "n"), 0), 50);
    json_free(j);
    EXPECT_EQ(kept_next, 18u);
    // A text that does not parse is stored, but its report comes back null.
    kept_store(9, "not json");
    EXPECT_EQ(kept_report(9), nullptr);
}

TEST_F(AiRuns, ViewPartsAndLimits)
{
    PoolCall call(1);
    call.args("{\"view\":\"top\",\"step\":\"zero\",\"bad\":\"side\"}");
    const char *views[] = {"iso", "top", "front", nullptr}, *steps[] = {"power", "home", "zero", nullptr};
    jb_buf b = {};
    // A key missing from the arguments adds nothing but still succeeds. Entries are joined by ';',
    // and with the last flag set the value is written as its index under "setup.", so "zero"
    // becomes setup.step=2.
    EXPECT_TRUE(show_add(&call.c, &b, "none", views, "view=", false));
    EXPECT_TRUE(show_add(&call.c, &b, "view", views, "view=", false));
    EXPECT_TRUE(show_add(&call.c, &b, "step", steps, "", true));
    EXPECT_STREQ(b.text, "view=top;setup.step=2");
    // A value outside the choices fails, and the twin error lists the allowed values.
    EXPECT_FALSE(show_add(&call.c, &b, "bad", views, "view=", false));
    EXPECT_STREQ(call.c.twin_error, "bad: one of iso, top, front");
    jb_free(&b);

    // xy_feed and xy_accel take the smaller of X and Y (2500, 300) and z_rate is the Z rate (800).
    // rpm_min equal to rpm_max, a negative rpm, a missing axis, a zero acceleration or a negative
    // rate each leave the matching value at 0.
    struct {
        const char *summary;
        ai_limits want;
    } cases[] = {
        {"{\"controller\":{\"rpm_min\":1000,\"rpm_max\":24000,\"rate\":[3000,2500,800],\"accel\":[400,300,100]}}",
         {1000, 24000, 2500, 300, 800}},
        {"{\"controller\":{\"rpm_min\":5000,\"rpm_max\":5000,\"rate\":[3000],\"accel\":[0,300]}}", {0, 0, 0, 0, 0}},
        {"{\"controller\":{\"rpm_min\":-1,\"rpm_max\":9000,\"rate\":[3000,2000,-5]}}", {0, 0, 2000, 0, 0}},
        {"{}", {0, 0, 0, 0, 0}},
    };
    for (auto &k : cases) {
        json_node *s = json_parse(k.summary, nullptr, 0);
        ai_limits l;
        limits_from(s, &l);
        json_free(s);
        EXPECT_EQ(l.rpm_min, k.want.rpm_min) << k.summary;
        EXPECT_EQ(l.rpm_max, k.want.rpm_max) << k.summary;
        EXPECT_EQ(l.xy_feed, k.want.xy_feed) << k.summary;
        EXPECT_EQ(l.xy_accel, k.want.xy_accel) << k.summary;
        EXPECT_EQ(l.z_rate, k.want.z_rate) << k.summary;
    }
}
