// The chatter check: in line or on its own thread, the ring that never overwrites a job, the
// fall-back when the thread cannot start, reports once per tool, the stability request.
// This program links its own chatter_limit, which finds a limit (1 mm unless a test says) for
// every cut of 0.25 mm or deeper and none for shallower ones, so that each job's margin names it;
// and its own surface-location estimate, 10 and -20 um per mm of depth, keyed by the depth.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/pool.h"
#include "sim/sim.h"
#include "sim/trace.h"
#include "stock/chatter_sle.h"
#include "stock/stock_cut.h"
#include "stock_util.h"

static std::atomic<bool> g_hold;      // the check waits while set
static std::atomic<double> g_limit{1};
static std::atomic<int> g_here;       // what the pool offered the last check

bool chatter_limit(const chatter_model_t *, int N, const double *, bool, chatter_limit_t *r, double rpm, double,
                   double, double Kt, double, double, double, double ap)
{
    while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_here = pool_here();
    if (N <= 0 || Kt <= 0 || ap < 0.25) return false;
    *r = {g_limit.load(), 1234, round(rpm / 200) * 200, g_limit.load()};
    return true;
}

static std::atomic<int> g_sle_runs;

bool chatter_sle_key(const chatter_model_t *, int, const double *, sle_key_t *key, double rpm, double, double, double,
                     double, double ap, double)
{
    *key = sle_key_t{};
    key->v[0] = llround(rpm), key->v[1] = llround(ap * 1e4);
    return true;
}

bool chatter_sle_compute(const chatter_model_t *, int, const double *, double *out, double, double, double, double,
                         double, double ap, double)
{
    g_sle_runs++;
    out[0] = 10 * ap, out[1] = -20 * ap;
    return true;
}

void chatter_sle_compute_many(sle_req_t *const *reqs, int n)
{
    for (int i = 0; i < n; i++) {
        sle_req_t &q = *reqs[i];
        q.ok = chatter_sle_compute(&q.model, q.N, q.dir, q.out, q.rpm, q.pst, q.pex, q.Kt, q.Kr, q.ap, q.fz);
    }
}

namespace {

std::vector<double> g_collected;   // margins in the order the checks were collected

void note_margin(const uint32_t *, const double *, int, const stock_cut_t *cut, bool)
{
    g_collected.push_back(cut ? cut->margin : -1);
}

bool spindle_12000(double *speed, bool *ccw)
{
    *speed = 12000, *ccw = false;
    return true;
}

struct ChatterTest : ::testing::Test {
    char *events = nullptr;
    size_t events_len = 0;
    stock_comp_t comp0;
    stock_dyn_t dyn0;
    void SetUp() override
    {
        sim_init(1000);
        sim.powered = 0;
        comp0 = stock_comp, dyn0 = stock_dyn;
        stock_comp = stock_comp_t{};
        stock_comp.on = 1, stock_comp.tool_e_n_mm2 = 6e5, stock_comp.flute_core = 0.8, stock_comp.flute_length_d = 2.5;
        stock_dyn = stock_dyn_t{};
        stock_dyn.on = 1, stock_dyn.structure_hz[0] = 800, stock_dyn.structure_hz[1] = 900, stock_dyn.tool_hz = 2500;
        stock_dyn.zeta[0] = stock_dyn.zeta[1] = stock_dyn.zeta[2] = 0.03;
        stock_dyn.rpm_range[0] = 6000, stock_dyn.rpm_range[1] = 24000;
        stock_hook = stock_hooks{};
        stock_hook.spindle = spindle_12000;
        stock_hook.chunk_margin = note_margin;
        g_collected.clear();
        g_limit = 1;
        trace.event_file = open_memstream(&events, &events_len);
        mount("flat 6 n2");
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 40, 20, 10);
        stock_pose_t pose = {0, 0, 0, 0};
        char msg[200];
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, 0.02)) << msg;
    }
    void TearDown() override
    {
        g_hold = false;
        stock_remove();
        stock_chatter_async(-1);
        stock_comp = comp0, stock_dyn = dyn0;
        stock_hook = stock_hooks{};
        fclose(trace.event_file);
        trace.event_file = nullptr;
        free(events);
    }
    static void mount(const char *spec)
    {
        char msg[200];
        ASSERT_TRUE(stock_set_tool(spec, msg, sizeof msg)) << msg;
    }
    std::string trace_text(void)
    {
        fflush(trace.event_file);
        return std::string(events, events_len);
    }
    // Queues a check of a slot ap deep, as the evaluation does, with one line for the statistics.
    static chatter_job *submit(double ap, stock_cut_t *cut)
    {
        chatter_in_t in = {};
        in.rpm = 12000, in.phi_out = M_PI, in.kt = 750, in.kr = 1 / 3.0, in.dir[0] = 1, in.ap = ap, in.ae = 6;
        in.fz = 0.05, in.rpm_range[0] = 6000, in.rpm_range[1] = 24000, in.flutes = 2;
        cut->ap = ap;
        chatter_job *j = chatter_check(&in, cut);
        if (j) {
            j->cut = *cut, j->report = 1;
            uint32_t tag = 7;
            double mm3 = 1;
            chatter_job_lines(j, &tag, &mm3, 1);
        }
        return j;
    }
    // A slot 1 mm deep and 6 wide along X at 100 mm/s.
    static void slot(void)
    {
        static const double pts[2][3] = {{0, 0, 9}, {1, 0, 9}};
        eval_in in = {};
        in.V = 6, in.dt = 0.01, in.path = 1, in.pts = pts, in.n = 2;
        in.band[0] = -2.99, in.band[1] = 2.99, in.ap = 1, in.vol = 6, in.len = 1, in.dir[0] = 1;
        stock_eval(&in);
    }
};

// First in this program, so that the thread starts here and takes the delay.
TEST_F(ChatterTest, DelayedThreadLetsTheSimulationRunOnAndAnswersComeInOrder)
{
    setenv("FERROWVALE_CHATTER_DELAY_MS", "200", 1);
    stock_chatter_async(1);
    stock_cut_t cuts[5] = {};
    for (int k = 0; k < 5; k++) ASSERT_NE(submit(0.1 * (k + 1), &cuts[k]), nullptr);
    EXPECT_EQ(stock_chatter_backlog(), 5u);   // the thread still sleeps
    double m;
    EXPECT_EQ(stock_chatter_in(1, &m), 0);
    EXPECT_TRUE(std::isnan(cuts[0].margin));   // no answer for this tool yet
    EXPECT_EQ(cuts[0].chat_rpm, 12000);
    stock_chatter_sync();
    EXPECT_EQ(stock_chatter_backlog(), 0u);
    EXPECT_EQ(g_here.load(), pool_threads());   // the thread's searches may use the whole pool
    const double want[5] = {0, 0, 0.3, 0.4, 0.5};   // the first two find no limit
    ASSERT_EQ(g_collected.size(), 5u);
    for (int k = 0; k < 5; k++) {
        EXPECT_NEAR(g_collected[k], want[k], 1e-12) << k;
        EXPECT_EQ(stock_chatter_in(k + 1, &m), 1);
        EXPECT_NEAR(m, want[k], 1e-12) << k;
    }
    EXPECT_EQ(stock_chatter_in(0, &m), 1);
    EXPECT_TRUE(std::isnan(m));
    // A later chunk of the same tool shows the last answer until its own comes back.
    stock_cut_t next = {};
    submit(0.1, &next);
    EXPECT_NEAR(next.margin, 0.5, 1e-12);
    unsetenv("FERROWVALE_CHATTER_DELAY_MS");
}

TEST_F(ChatterTest, AFullRingWaitsForItsOldestJobAndOverwritesNone)
{
    stock_chatter_async(1);
    g_hold = true;
    std::thread release([] {
        while (stock_chatter_backlog() < CQ_JOBS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_hold = false;
    });
    stock_cut_t cut = {};
    for (int k = 0; k <= CQ_JOBS; k++) submit(0.25 + k * 1e-4, &cut);
    release.join();
    EXPECT_EQ(stock_chatter_backlog(), (uint64_t)CQ_JOBS);   // the oldest was taken to make room
    ASSERT_EQ(g_collected.size(), 1u);
    EXPECT_NEAR(g_collected[0], 0.25, 1e-12);
    stock_chatter_sync();
    ASSERT_EQ(g_collected.size(), (size_t)CQ_JOBS + 1);
    for (int k = 0; k <= CQ_JOBS; k++) ASSERT_NEAR(g_collected[k], 0.25 + k * 1e-4, 1e-12) << k;
}

TEST_F(ChatterTest, ThreadThatCannotStartLeavesTheChecksInLine)
{
    if (cq_running()) GTEST_SKIP() << "an earlier test of this process started the thread";
    cq_fail_start(true);
    stock_chatter_async(1);
    stock_cut_t cut = {};
    EXPECT_EQ(submit(0.5, &cut), nullptr);
    EXPECT_NEAR(cut.margin, 0.5, 1e-12);   // answered at once
    EXPECT_EQ(cut.alim, 1);
    EXPECT_EQ(cut.chat_hz, 1234);
    EXPECT_FALSE(cq_running());
    EXPECT_EQ(submit(0.4, &cut), nullptr);
    EXPECT_EQ(stock_chatter_backlog(), 0u);
    double m;
    EXPECT_EQ(stock_chatter_in(1, &m), 1);   // nothing runs in the background
    EXPECT_TRUE(std::isnan(m));
    cq_fail_start(false);
}

TEST_F(ChatterTest, ChatterIsToldOncePerMountedToolAndTheWorstChunkKept)
{
    g_limit = 0.5;   // ap 1: margin 2
    stock_chatter_async(0);
    slot();
    slot();
    const stock_cut_t &c = stock.last_cut;
    EXPECT_EQ(c.margin, 2);
    EXPECT_EQ(c.chat_rpm, 12000);
    EXPECT_EQ(c.best_cmd_rpm, c.best_rpm);   // commanded and actual speeds agree
    std::string t = trace_text();
    const char *told = "chatter risk with flat 6 n2: ap 1.00 mm over the stable 0.50 mm at 12000 rpm (1234 Hz)";
    size_t at = t.find(told);
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_EQ(t.find(told, at + 1), std::string::npos);
    EXPECT_EQ(stock.chat_margin, 2);
    EXPECT_EQ(stock.chat_ap, 1);
    mount("flat 6 n2");
    slot();
    EXPECT_NE(trace_text().find(told, at + 1), std::string::npos);
    double dyn[12][2];
    ASSERT_EQ(stock_last_dynamics(dyn), 1);
    EXPECT_EQ(dyn[1][0], stock_dyn.structure_hz[0]);   // the dynamics record comes first
    EXPECT_EQ(dyn[8][1], 1);                           // then angles, Kt, Kr, direction, ap
}

TEST_F(ChatterTest, QueuedChecksReachTheLastCutAndAreCollectedBeforeTheSummaryAndRemoval)
{
    g_limit = 0.5;
    stock_chatter_async(1);
    g_hold = true;
    slot();
    EXPECT_TRUE(std::isnan(stock.last_cut.margin));
    EXPECT_GT(stock_chatter_awaited(), 0);
    g_hold = false;
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    stock_summary(f);
    fclose(f);
    EXPECT_EQ(stock_chatter_backlog(), 0u);
    EXPECT_EQ(stock.last_cut.margin, 2);
    EXPECT_NE(std::string(text).find("\"chatter\": {\"max_margin\": 2.000, \"rpm\": 12000"), std::string::npos) << text;
    EXPECT_NE(trace_text().find("chatter risk with flat 6 n2"), std::string::npos);
    free(text);
    g_hold = true;
    slot();
    g_hold = false;
    stock_remove();
    EXPECT_EQ(stock_chatter_backlog(), 0u);
}

TEST_F(ChatterTest, MaterialWithoutTangentialCoefficientLeavesNoNaNInTheSummary)
{
    stock_mat_t m0 = stock_mat;
    stock_mat.ktc = 0;
    stock_chatter_async(0);
    slot();
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    stock_summary(f);
    fclose(f);
    for (const char *bad : {": nan", " nan,", "-nan", "[nan", "inf"})
        EXPECT_EQ(std::string(text).find(bad), std::string::npos) << bad << text;
    EXPECT_EQ(stock.last_cut.margin, 0);   // no limit with Kt 0
    free(text);
    stock_mat = m0;
}

TEST_F(ChatterTest, SurfaceLocationErrorsOncePerRecentCutAndTheLargestKept)
{
    g_limit = 100;   // every cut stable
    stock_chatter_async(0);
    stock_cut_t cut = {};
    int before = g_sle_runs;
    submit(3, &cut);
    submit(3, &cut);   // the same cut again: remembered
    stock_chatter_sync();
    EXPECT_EQ(g_sle_runs - before, 1);
    for (int k = 1; k <= 8; k++) submit(3 + k * 0.01, &cut);   // eight more push the first out
    submit(3, &cut);
    stock_chatter_sync();
    EXPECT_EQ(g_sle_runs - before, 10);
    double mx[2];
    chatter_sle_max(mx);
    EXPECT_NEAR(mx[0], 3.08 * 10 / 1000, 1e-12);   // mm, the largest by magnitude
    EXPECT_NEAR(mx[1], -3.08 * 20 / 1000, 1e-12);
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    stock_summary(f);
    fclose(f);
    EXPECT_NE(std::string(text).find("\"sle_max_um\": [30.80, -61.60]"), std::string::npos) << text;
    free(text);
    stock_remove();
    chatter_sle_max(mx);
    EXPECT_EQ(mx[0], 0);
}

TEST_F(ChatterTest, APlungeIsNotChecked)
{
    stock_chatter_async(1);
    static const double pts[2][3] = {{0, 0, 10.5}, {0.01, 0, 9.5}};
    eval_in in = {};
    in.V = 28, in.dt = 0.1, in.path = 1, in.pts = pts, in.n = 2;
    in.band[0] = -2.99, in.band[1] = 2.99, in.ap = 1, in.vol = 28, in.len = 1, in.dir[0] = 1;
    stock_eval(&in);
    EXPECT_EQ(stock.last_cut.milling, 'p');
    EXPECT_EQ(stock_chatter_awaited(), 0);
    EXPECT_EQ(stock_chatter_backlog(), 0u);
    EXPECT_EQ(stock.last_cut.margin, 0);
}

TEST_F(ChatterTest, StabilityRefusesCountsToolsAndMissingDynamics)
{
    stock_stab_cut_t cuts[7] = {};
    for (auto &c : cuts) c = {2, 1, 'd'};
    stock_stab_t out;
    EXPECT_EQ(stock_stability(cuts, 0, &out, 12000, 0, 1e9, 0), 0);
    EXPECT_EQ(stock_stability(cuts, 7, &out, 12000, 0, 1e9, 0), 0);
    ASSERT_EQ(stock_stability(cuts, 2, &out, 12000, 0, 1e9, 0), 1);
    EXPECT_EQ(out.rpm[0], 12000);
    EXPECT_EQ(out.alim[1][0], 1);
    cuts[0].ap = 0.1;   // no limit found
    ASSERT_EQ(stock_stability(cuts, 1, &out, 12000, 0, 1e9, 0), 1);
    EXPECT_TRUE(std::isinf(out.alim[0][0]));
    mount("v 6 90");
    EXPECT_EQ(stock_stability(cuts, 1, &out, 12000, 0, 1e9, 0), 0);
    mount("flat 6 n2");
    stock_dyn.on = 0;
    EXPECT_EQ(stock_stability(cuts, 1, &out, 12000, 0, 1e9, 0), 0);
}

}   // namespace
