// The run and result tools: run_status over runs of the test's own on a practice machine, the
// comparison view and profile lines from built answers, result_compare of a run and of a real
// machine with a design part, result_image with a drawer of the test's own, and result_export
// of a real workpiece checked by admesh and pngcheck.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "ai/ai_results.h"
#include "ai_results_fixture.h"
#include "foundation/json.h"

namespace {

// Drives the run and result tools against a pool of runs. The AiResults fixture, built on
// AiPoolTest, resets result_draw to aimg_draw and reopens rs_gate in TearDown, so a test that
// stops midway leaves no run waiting. Runs come either from run_start with rs_run_body as the run
// thread, held open while rs_gate is false, or from rs_kept, which puts finished runs straight
// into pool.runs. rs_draw and rs_refuse are installed as result_draw to record the sizes asked for
// or to fail, and rs_run captures the output of admesh and pngcheck.
std::atomic<bool> rs_gate{true};

// The test's run thread: waits for the gate, then ends the run done with a small report.
void rs_run_body(void *arg)
{
    // The thread polls the gate every 10 ms, so a run started while the gate is closed stays
    // running until a test opens it.
    ai_run *r = (ai_run *)arg;
    while (!rs_gate.load()) plat_sleep(0.01);
    ai_call c{};
    c.machine = r->machine;
    c.call_no = r->owner;
    // The report and its words are written under pool.lock, so they change together for anything
    // reading the run under the same lock.
    plat_mutex_lock(pool.lock);
    jb_putf(&r->result, "{\"program\":\"%s\",\"completed\":true}", r->program);
    snprintf(r->words, sizeof r->words, "Ran %s.", r->program);
    plat_mutex_unlock(pool.lock);
    // run_finish gets a call that names the run's machine and carries the run's owner as its call
    // number.
    run_finish(r, &c);
}

// A finished run in the table, made without a twin.
ai_run *rs_kept(const char *id, const char *result)
{
    // calloc leaves every other field zero, including the holds that the image tests expect to be
    // back at 0.
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    snprintf(r->id, sizeof r->id, "%s", id);
    snprintf(r->program, sizeof r->program, "p.nc");
    snprintf(r->machine_name, sizeof r->machine_name, "sandbox");
    r->done = 1;
    // Each kept run starts one second after the one before, so the last one kept is the newest;
    // the image test relies on that to pick r2.
    static double started = 1;
    r->started_utc = started++;
    if (result) jb_puts(&r->result, result);
    // The run takes the first free slot of the pool.
    for (ai_run *&slot : pool.runs)
        if (!slot) {
            slot = r;
            break;
        }
    return r;
}

std::string rs_run(const char *cmd, std::vector<uint8_t> *out = nullptr)
{
    std::string text;
    // If the command cannot be started, the text stays empty, and the checks on admesh and
    // pngcheck output then fail.
    if (FILE *p = popen(cmd, "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        pclose(p);
    }
    if (out) out->assign(text.begin(), text.end());
    return text;
}

// The drawer of the test's own: every size it was asked for, and pictures of a fixed size.
std::vector<int> rs_widths, rs_heights;
// The size of every picture rs_draw returns; the tests change it to see whether a picture is drawn
// again, smaller.
size_t rs_png_bytes = 150000;
int rs_draw(const aimg_src_t *a, const aimg_src_t *, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
            size_t words_size, char *, size_t)
{
    rs_widths.push_back(o->width);
    rs_heights.push_back(o->height);
    // The picture is rs_png_bytes of 'A' rather than a real PNG; only its length is checked.
    std::string data(rs_png_bytes, 'A');
    jb_puts(png, data.c_str());
    jb_puts(json, "{\"kind\":\"workpiece\",\"of\":");
    jb_str(json, a->name);
    jb_puts(json, "}");
    snprintf(words, words_size, "A picture of %s.", a->name);
    return 1;
}

int rs_refuse(const aimg_src_t *, const aimg_src_t *, const aimg_opts_t *, jb_buf *, jb_buf *, char *, size_t,
              char *err, size_t err_size)
{
    snprintf(err, err_size, "pictures are not built yet");
    return 0;
}

}   // namespace

class AiResults : public AiPoolTest {
protected:
    void TearDown() override
    {
        result_draw = aimg_draw;
        rs_gate = true;
        AiPoolTest::TearDown();
    }
};

TEST_F(AiResults, RunStatusListsAndWaits)
{
    // run_body is set before run_start, so the run threads wait on the gate.
    run_body = rs_run_body;
    PoolCall first(901);
    ASSERT_TRUE(rs_ready(first, nullptr)) << first.c.error;
    // no_wait lets run_start return while the run goes on, and release_twin frees the machine for
    // the next call.
    first.c.no_wait = 1;
    ASSERT_TRUE(run_start(&first.c, "a.nc", 0)) << first.c.error;
    release_twin(&first.c);
    PoolCall waiting(902);
    waiting.args("{\"run\":\"r1\",\"wait_s\":30}");
    // With the gate open the run ends within wait_s, so the answer is the run's own report.
    ASSERT_TRUE(t_run_status(&waiting.c)) << waiting.c.error;
    ASSERT_EQ(waiting.out(), "{\"program\":\"a.nc\",\"completed\":true}");

    // Closing the gate keeps the second run going while the list is taken.
    rs_gate = false;
    PoolCall second(903);
    second.args("{\"machine\":\"sandbox\"}");
    ASSERT_TRUE(use_twin(&second.c, true)) << second.c.error;
    second.c.no_wait = 1;
    ASSERT_TRUE(run_start(&second.c, "b.nc", 0)) << second.c.error;

    PoolCall list(904, "gpt");
    ASSERT_TRUE(t_run_status(&list.c)) << list.c.error;
    // Two runs are kept: r1, done, and r2, still held by the closed gate.
    EXPECT_STREQ(list.c.text, "2 run(s) kept, 1 still going (run_status with run: its report; run_profile: its lines).");
    json_node *out = json_parse(list.out().c_str(), nullptr, 0);
    ASSERT_NE(out, nullptr) << list.out();
    EXPECT_STREQ(json_str(json_path(out, "runs.0.state")), "done");
    EXPECT_STREQ(json_str(json_path(out, "runs.0.summary")), "Ran a.nc.");
    EXPECT_STREQ(json_str(json_path(out, "runs.1.state")), "running");
    EXPECT_STREQ(json_str(json_path(out, "runs.1.machine")), "sandbox");
    EXPECT_STREQ(json_str(json_path(out, "runs.1.started_by")), "claude");
    EXPECT_FALSE(json_flag(json_path(out, "runs.1.on_a_copy"), true));
    // started is written as a time text of fixed length 20.
    EXPECT_EQ(strlen(json_str(json_path(out, "runs.1.started"))), 20u);
    json_free(out);

    // wait_s 0 answers at once, still running.
    PoolCall now(905);
    now.args("{\"run\":\"r2\",\"wait_s\":0}");
    double t0 = plat_now();
    ASSERT_TRUE(t_run_status(&now.c)) << now.c.error;
    // wait_s 0 must answer at once; the 5 s bound only catches a call that waited anyway.
    EXPECT_LT(plat_now() - t0, 5);
    EXPECT_EQ(now.out().rfind("{\"status\":\"running\",\"run\":\"r2\"", 0), 0u) << now.out();
    // stop marks the run; the gate lets it end.
    PoolCall stop(906, "gpt");
    stop.args("{\"run\":\"r2\",\"wait_s\":0,\"stop\":true}");
    // stop marks the run with the caller's name, but the run ends only when the gate opens.
    ASSERT_TRUE(t_run_status(&stop.c));
    ai_run *r2 = run_find("r2");
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->stop_requested.load(), 1);
    EXPECT_STREQ(r2->stop_reason, "run_status stop from gpt");
    rs_gate = true;
    PoolCall report(907);
    report.args("{\"run\":\"r2\",\"wait_s\":30}");
    ASSERT_TRUE(t_run_status(&report.c));
    EXPECT_EQ(report.out(), "{\"program\":\"b.nc\",\"completed\":true}");
    // Answering with the report releases the hold that the status call took on the run.
    EXPECT_EQ(r2->holds, 0) << "let go after answering";

    PoolCall missing(908);
    missing.args("{\"run\":\"r9\"}");
    EXPECT_FALSE(t_run_status(&missing.c));
    EXPECT_STREQ(missing.c.error, "no simulation run 'r9' (a finished run's report is given once)");
}

TEST(AiCompareView, NineteenNumbersAndTheShare)
{
    // The answer has only some of the view's members, and wall_rms_mm is not one of the view's
    // members at all.
    json_node *a = json_parse("{\"ok\":true,\"valid\":true,\"tol_mm\":0.02,\"cells\":3,\"in_tol\":2,\"max_over_mm\":0.1,"
                              "\"wall_cut_mm\":-0.04,\"wall_rms_mm\":9}", nullptr, 0);
    jb_buf b = {};
    put_compare_view(&b, a);
    json_node *v = json_parse(b.text, nullptr, 0);
    ASSERT_NE(v, nullptr) << b.text;
    const char *order[] = {"tol_mm", "cells", "in_tol", "over", "under", "uncovered", "max_over_mm", "max_under_mm",
                           "rms_mm", "missing_mm3", "left_mm3", "normal_cut_in_mm", "normal_left_mm", "normal_in_tol",
                           "walls", "walls_measured", "wall_median_mm", "wall_left_mm", "wall_cut_mm",
                           "normal_and_walls_meaning", "in_tolerance_pct", "meaning"};
    // put_compare_view writes the same 22 members in this order. Members absent from the answer
    // are filled with 0, and members it does not list are left out.
    ASSERT_EQ(v->count, 22u);
    for (size_t i = 0; i < 22; i++) EXPECT_STREQ(v->keys[i], order[i]);
    // in_tolerance_pct is in_tol / cells × 100 = 2 / 3 × 100, rounded to 66.6667.
    EXPECT_EQ(json_path_num(v, "in_tolerance_pct", 0), 66.6667);
    EXPECT_EQ(json_path_num(v, "wall_cut_mm", 0), -0.04);
    EXPECT_EQ(json_path_num(v, "over", -1), 0);
    EXPECT_STREQ(json_str(json_get(v, "meaning")), "over = cut into the part (material missing), under = material left "
                                                    "above the part");
    json_free(v);
    jb_free(&b);
    json_free(a);

    jb_buf none = {};
    // With no answer the view is still written, with the share at 0.
    put_compare_view(&none, nullptr);
    EXPECT_NE(std::string(none.text).find("\"in_tolerance_pct\":0,"), std::string::npos) << none.text;
    jb_free(&none);
}

TEST(AiProfileLines, TheirOrderAndTheirText)
{
    // Four lines whose order differs for each key: the line number, the time t_s, and a risk made
    // of events, margin and force.
    json_node *lines = json_parse("[{\"line\":3,\"t_s\":1,\"events\":0,\"margin\":0.5,\"force_n\":10},"
                                  "{\"line\":1,\"t_s\":2,\"events\":1,\"margin\":0.9,\"force_n\":5},"
                                  "{\"line\":2,\"t_s\":2,\"events\":1,\"margin\":null,\"force_n\":1},"
                                  "{\"line\":4,\"t_s\":3,\"events\":0,\"margin\":0.5,\"force_n\":20}]", nullptr, 0);
    struct {
        const char *key, *order;
    } cases[] = {{"line", "1234"}, {"time", "4123"}, {"risk", "2143"}, {nullptr, "4123"}};
    for (auto &k : cases) {
        std::vector<json_node *> v(lines->items, lines->items + lines->count);
        std::stable_sort(v.begin(), v.end(), [&](json_node *a, json_node *b) { return prof_cmp(a, b, k.key) < 0; });
        std::string got;
        for (json_node *l : v) got += std::to_string((int)json_path_num(l, "line", 0));
        EXPECT_EQ(got, k.order) << (k.key ? k.key : "(none)");
    }
    // As the twin writes them, a line's events are named in an array: the most of them first.
    json_node *named = json_parse("[{\"line\":1,\"t_s\":5,\"margin\":2},{\"line\":2,\"events\":[\"near_miss\"]},"
                                  "{\"line\":3,\"events\":[\"collision\",\"near_miss\"]}]",
                                  nullptr, 0);
    std::vector<json_node *> risky(named->items, named->items + named->count);
    // Event arrays count by their length: two events first, then one, then none.
    std::stable_sort(risky.begin(), risky.end(), [](json_node *a, json_node *b) { return prof_cmp(a, b, "risk") < 0; });
    std::string by_risk;
    for (json_node *l : risky) by_risk += std::to_string((int)json_path_num(l, "line", 0));
    EXPECT_EQ(by_risk, "321");
    json_free(named);
    src program = {};
    std::string text = "G0 X0\nG1 X5 F100\nG1 Y5\nM30\n";
    program.text = text.data();
    const char *starts[] = {text.c_str(), text.c_str() + 6, text.c_str() + 17, text.c_str() + 23};
    int32_t lengths[] = {5, 10, 5, 3};
    program.starts = starts;
    program.lengths = lengths;
    program.count = 4;
    jb_buf b = {};
    // The first two lines are written in the array's order, each with its program text. share_pct
    // is t_s over the total of 7: 1 / 7 = 14.29 % and 2 / 7 = 28.57 %.
    put_profile_lines(&b, lines, &program, 2, 7);
    EXPECT_STREQ(b.text, "[{\"line\":3,\"t_s\":1,\"events\":0,\"margin\":0.5,\"force_n\":10,\"text\":\"G1 Y5\",\"share_pct\""
                         ":14.29},{\"line\":1,\"t_s\":2,\"events\":1,\"margin\":0.9,\"force_n\":5,\"text\":\"G0 X0\","
                         "\"share_pct\":28.57}]");
    jb_free(&b);
    // A total of 0 leaves the share out rather than dividing by it.
    put_profile_lines(&b, lines, &program, 1, 0);
    EXPECT_EQ(std::string(b.text).find("share_pct"), std::string::npos) << b.text;
    jb_free(&b);
    json_free(lines);

    json_node *x = json_parse("{\"a\":{\"b\":2}}", nullptr, 0), *y = json_parse("{\"a\":{\"b\":5.5},\"c\":1}", nullptr, 0);
    // dnum is the second value minus the first along a path, a missing member counting as 0: 5.5 -
    // 2 = 3.5, 1 - 0 = 1, 0 - 1 = -1.
    EXPECT_EQ(dnum(x, y, "a.b"), 3.5);
    EXPECT_EQ(dnum(x, y, "c"), 1);
    EXPECT_EQ(dnum(y, x, "c"), -1);
    json_free(x);
    json_free(y);
}

TEST_F(AiResults, CompareAKeptRun)
{
    // r1 is kept but not done, r2 is done without a part comparison, and r3 has one.
    rs_kept("r1", nullptr)->done = 0;
    rs_kept("r2", "{\"completed\":true}");
    rs_kept("r3", "{\"part_comparison\":{\"in_tolerance_pct\":97.5,\"tol_mm\":0.02,\"max_under_mm\":0.031,"
                  "\"max_over_mm\":0.004}}");
    struct {
        const char *run, *error;
    } bad[] = {
        {"r7", "no run 'r7' kept (run_status lists them)"},
        {"r1", "the run r1 has no report yet (run_status waits for it)"},
        {"r2", "the run r2 had no design part to compare with (setup_part, or an example's)"},
    };
    for (auto &k : bad) {
        PoolCall call(910);
        call.args(("{\"run\":\"" + std::string(k.run) + "\"}").c_str());
        EXPECT_FALSE(t_result_compare(&call.c));
        EXPECT_STREQ(call.c.error, k.error);
    }
    PoolCall call(911);
    call.args("{\"run\":\"r3\",\"tol\":5}");
    // For a kept run the report's own tol_mm of 0.02 is used, not the tol of 5 that was asked for.
    ASSERT_TRUE(t_result_compare(&call.c)) << call.c.error;
    EXPECT_STREQ(call.c.text, "Run r3 against the design part: 97.50 % within 0.020 mm; material left max 0.031 mm, cut in "
                              "max 0.004 mm.");
    EXPECT_EQ(call.out().rfind("{\"run\":\"r3\",\"comparison\":{\"in_tolerance_pct\":97.5", 0), 0u) << call.out();
}

TEST_F(AiResults, PicturesDrawnSmallerAndRunsLetGo)
{
    ai_run *a = rs_kept("r1", "{\"cut_shape\":{\"words\":\"a hollow\"}}");
    rs_kept("r2", "{}");
    result_draw = rs_draw;

    PoolCall cmp(920);
    cmp.args("{\"kind\":\"comparison\",\"runs\":[\"r1\",\"r8\"]}");
    EXPECT_FALSE(t_result_image(&cmp.c));
    EXPECT_STREQ(cmp.c.error, "no run \"r8\" (run_status lists the runs kept)");
    // The lookup of r8 fails after r1 was found, and r1's hold is still let go.
    EXPECT_EQ(a->holds, 0);
    PoolCall one(921);
    one.args("{\"kind\":\"comparison\",\"runs\":[\"r1\"]}");
    EXPECT_FALSE(t_result_image(&one.c));
    // One run is not enough for a comparison.
    EXPECT_STREQ(one.c.error, "comparison: runs [\"r1\", \"r2\"] - two runs of program_simulate (A, then B)");

    PoolCall big(922);
    big.args("{\"kind\":\"toolpath\",\"run\":\"r1\"}");
    ASSERT_TRUE(t_result_image(&big.c)) << big.c.error;
    // Each try is 0.8 of the last, truncated: 960 × 0.8 = 768, 768 × 0.8 = 614.4 becomes 614, and
    // so on down to 392 × 261. That last size is the one reported, with drawn_smaller_to_fit.
    EXPECT_EQ(rs_widths, (std::vector<int>{960, 768, 614, 491, 392}));
    EXPECT_EQ(rs_heights, (std::vector<int>{640, 512, 409, 327, 261}));
    EXPECT_EQ(big.out(), "{\"image\":\"image/png\",\"width\":392,\"height\":261,\"drawn_smaller_to_fit\":true,\"kind\":"
                         "\"workpiece\",\"of\":\"run r1 (p.nc, machine sandbox)\"}");
    EXPECT_EQ(big.c.image.len, rs_png_bytes);
    // The text joins the drawer's sentence with the run's cut_shape words.
    EXPECT_STREQ(big.c.text, "A picture of run r1 (p.nc, machine sandbox). Cut: a hollow.");
    EXPECT_EQ(a->holds, 0);

    rs_widths.clear();
    rs_png_bytes = 1000;
    PoolCall small(923);
    small.args("{\"kind\":\"profile\",\"machine\":\"sandbox\",\"width\":5000}");
    ASSERT_TRUE(t_result_image(&small.c)) << small.c.error;
    // A width of 5000 is drawn at 1600, and only once, since the 1000-byte picture needs no retry.
    // Naming a machine picks its newest finished run, r2.
    EXPECT_EQ(rs_widths, (std::vector<int>{1600})) << "the newest finished run of the machine, drawn once";
    EXPECT_NE(small.out().find("\"drawn_smaller_to_fit\":false,\"kind\":\"workpiece\",\"of\":\"run r2 "), std::string::npos)
        << small.out();
    rs_png_bytes = 150000;

    result_draw = rs_refuse;
    PoolCall refused(924);
    refused.args("{\"kind\":\"timeline\",\"run\":\"r2\"}");
    EXPECT_FALSE(t_result_image(&refused.c));
    EXPECT_STREQ(refused.c.error, "pictures are not built yet");
    // A refused picture lets go of every run it held.
    for (ai_run *r : pool.runs) {
        if (r) {
            EXPECT_EQ(r->holds, 0) << r->id;
        }
    }

    PoolCall none(925);
    none.args("{\"kind\":\"timeline\",\"machine\":\"sandbox-other\"}");
    EXPECT_FALSE(t_result_image(&none.c));
    EXPECT_STREQ(none.c.error, "no finished run of machine \"sandbox-other\" to draw a timeline from: simulate the "
                               "program first (program_simulate), or name a run");
}

TEST_F(AiResults, ExportRefusalsBeforeTheTwin)
{
    struct {
        const char *args, *error;
    } bad[] = {
        {R"({"format":"obj"})", "format: stl (a closed mesh) or png (a 16-bit height map)"},
        {R"({"frame":"table"})", "frame: program (the program's zero, as CAM draws the part), blank (the blank's front left "
                                 "corner at its lowest point) or machine (machine coordinates)"},
        {R"({"format":"png","path":"/tmp/x.STL"})", "path /tmp/x.STL: format png writes a .png file"},
        {R"({"path":"/tmp/x.png"})", "path /tmp/x.png: format stl writes a .stl file"},
    };
    for (auto &k : bad) {
        PoolCall call(930);
        call.args(k.args);
        EXPECT_FALSE(t_result_export(&call.c));
        EXPECT_STREQ(call.c.error, k.error);
        // Arguments are checked before any machine is taken, so a refusal holds nothing.
        EXPECT_EQ(call.c.machine, nullptr) << "no machine taken";
    }
    struct {
        double w, h, own, res, want;
    } res[] = {
        {100, 100, 0.02, 0, 0.1},  {200, 150, 0.1, 0, 0.2}, {300, 200, 0.1, 0, 0.5},
        {10, 10, 0.05, 0, 0.05},   {10, 10, 0.1, 0.01, 0.1}, {10, 10, 0.1, 0.3, 0.3},
    };
    // export_res stays at or above both the stock's own res_mm and a value that grows with the
    // block: 100 × 100 gives 0.1, 200 × 150 gives 0.2 and 300 × 200 gives 0.5. A request above
    // both, 0.3, is kept, while 0.01 falls back to the stock's 0.1.
    for (auto &k : res) {
        char text[200];
        snprintf(text, sizeof text, "{\"block\":[0,%g,0,%g,10,0],\"res_mm\":%g}", k.w, k.h, k.own);
        json_node *stock = json_parse(text, nullptr, 0);
        EXPECT_NEAR(export_res(k.res, stock), k.want, 1e-12) << text << " res " << k.res;
        json_free(stock);
    }
}

TEST_F(AiResults, ExportCompareAndPictureOfACutWorkpiece)
{
    PoolCall call(940);
    ASSERT_TRUE(rs_ready(call, RS_BLANK)) << call.c.error;
    call.args(R"({"machine":"sandbox","spec":"flat 4 n2 L18"})");
    ASSERT_TRUE(t_setup_tool(&call.c)) << call.c.error;
    // A blank, a tool and a zero are set, then a short cut to Z-0.5 runs until the twin is idle,
    // so the workpiece has material removed.
    ASSERT_TRUE(rs_zero(call)) << call.c.error;
    const char *cut[] = {"M3 S12000", "G0 X5 Y10 Z2", "G1 Z-0.5 F300", "G1 X25 F800", "G0 Z5", "M5"};
    ASSERT_TRUE(send_lines(&call.c, cut, 6)) << call.c.error;
    ASSERT_TRUE(until(&call.c, "idle", 120, 120)) << call.c.twin_error;
    release_twin(&call.c);

    // Into a folder: named by the machine and the time; where that name is taken, numbered.
    std::string folder = scratch.dir + "/out", taken = scratch.dir + "/taken";
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    std::vector<std::string> stamps;
    // Files are made ahead for every second from one before now to twenty after, so whatever
    // second the export stamps, its plain name is taken and it must add -2.
    for (int dt = -1; dt <= 20; dt++) {
        time_t t = (time_t)plat_utc() + dt;
        struct tm tm;
        gmtime_r(&t, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        stamps.push_back(taken + "/sandbox-workpiece-" + stamp);
        fclose(fopen((stamps.back() + ".stl").c_str(), "w"));
    }
    std::string paths[2];
    const std::string *into[2] = {&folder, &taken};
    for (int i = 0; i < 2; i++) {
        PoolCall ex(941 + i);
        ex.args(("{\"machine\":\"sandbox\",\"frame\":\"blank\",\"path\":\"" + *into[i] + "/\"}").c_str());
        ASSERT_TRUE(rs_do(ex, t_result_export)) << ex.c.error;
        json_node *o = json_parse(ex.out().c_str(), nullptr, 0);
        paths[i] = json_str(json_get(o, "path"));
        long triangles = (long)json_path_num(o, "triangles", -1);
        EXPECT_GT(json_path_num(o, "removed_mm3", 0), 1) << ex.out();
        // A binary STL is an 80-byte header, a 4-byte count and 50 bytes for each triangle.
        EXPECT_EQ(json_path_num(o, "bytes", 0), 84 + 50.0 * triangles);
        json_free(o);
        std::string report = rs_run(("admesh '" + paths[i] + "' 2>&1").c_str());
        auto value_of = [&](const char *label) {
            size_t at = report.find(label);
            return at == std::string::npos ? -1L : strtol(report.c_str() + report.find(':', at) + 1, nullptr, 10);
        };
        // admesh must count the same triangles and repair nothing: no edges fixed, no facets added
        // and no backwards edges.
        EXPECT_EQ(value_of("Number of facets"), triangles) << report;
        EXPECT_EQ(value_of("Edges fixed"), 0) << report;
        EXPECT_EQ(value_of("Facets added"), 0) << report;
        EXPECT_EQ(value_of("Backwards edges"), 0) << report;
    }
    EXPECT_EQ(paths[0].rfind(folder + "/sandbox-workpiece-", 0), 0u) << paths[0];
    // The name's length fixes the stamp to date and time down to the second.
    EXPECT_EQ(paths[0].size(), folder.size() + strlen("/sandbox-workpiece-YYYYMMDD-hhmmss.stl")) << paths[0];
    bool numbered = false;
    for (const std::string &s : stamps) numbered = numbered || paths[1] == s + "-2.stl";
    EXPECT_TRUE(numbered) << paths[1];

    // A height map to a named file; the same name again only with overwrite, and no file left over.
    std::string png = scratch.dir + "/top.png";
    PoolCall map(943);
    map.args(("{\"machine\":\"sandbox\",\"format\":\"png\",\"res\":0.2,\"path\":\"" + png + "\"}").c_str());
    ASSERT_TRUE(rs_do(map, t_result_export)) << map.c.error;
    EXPECT_NE(std::string(map.c.text).find(": a 16-bit height map PNG, 0.2 mm per pixel, "), std::string::npos)
        << map.c.text;
    std::string check = rs_run(("pngcheck -v '" + png + "' 2>&1").c_str());
    EXPECT_NE(check.find("16-bit grayscale"), std::string::npos) << check;
    EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
    PoolCall again(944);
    again.args(("{\"machine\":\"sandbox\",\"format\":\"png\",\"path\":\"" + png + "\"}").c_str());
    EXPECT_FALSE(rs_do(again, t_result_export));
    // Without overwrite, an existing file is refused.
    EXPECT_EQ(std::string(again.c.error), png + " is there already: give another path, or overwrite true");
    PoolCall over(945);
    over.args(("{\"machine\":\"sandbox\",\"format\":\"png\",\"overwrite\":true,\"path\":\"" + png + "\"}").c_str());
    ASSERT_TRUE(rs_do(over, t_result_export)) << over.c.error;
    // No temporary export file may remain in the private directory after the overwrite.
    std::string left = rs_run(("ls -A '" + std::string(plat_private_dir()) + "' | grep -c kr5sim-export").c_str());
    EXPECT_EQ(left, "0\n") << "no temporary export left behind";

    // The design part: the blank itself as an STL, compared with the cut.
    PoolCall nopart(946);
    nopart.args(R"({"machine":"sandbox"})");
    EXPECT_FALSE(rs_do(nopart, t_result_compare));
    EXPECT_STREQ(nopart.c.error, "no design part on the twin 'sandbox': call setup_part (or load an example) first");
    PoolCall part(947);
    // The exported STL of the cut workpiece becomes the design part at the origin, so the cut is
    // compared with its own shape.
    part.args(("{\"machine\":\"sandbox\",\"stl\":\"" + paths[0] + "\",\"origin\":[0,0,0]}").c_str());
    ASSERT_TRUE(t_set_part(&part.c)) << part.c.error;
    release_twin(&part.c);
    PoolCall cmp(948);
    cmp.args(R"({"machine":"sandbox","tol":0.05})");
    ASSERT_TRUE(t_result_compare(&cmp.c)) << cmp.c.error;
    // A machine's comparison is told in cells within the tol asked for, 0.05 mm.
    EXPECT_EQ(std::string(cmp.c.text).rfind("Against the design part: ", 0), 0u) << cmp.c.text;
    EXPECT_NE(std::string(cmp.c.text).find(" cells within 0.050 mm; material left "), std::string::npos) << cmp.c.text;
    release_twin(&cmp.c);
}
