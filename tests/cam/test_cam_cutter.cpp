// The cutter model's refusals and profile, and the parallel loop's chunks.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_cutter.h"
#include "cam/cam_parfor.h"

// Each row gives the arguments and what the call must leave behind; the first row has a corner
// equal to the radius (8 mm diameter, corner 4) and expects the cutter to come back as a ball with
// corner 4, and the last expects a ball's corner to be set to its radius, 3.
TEST(CamCutter, SetUpAndRefusals)
{
    struct {
        int kind;
        double d, corner, half;
        const char *err;   // null: accepted
        // The kind the cutter holds after the call, checked for refused rows too.
        int kind_after;
        double corner_after;
    } cases[] = {
        {CAM_CUT_BULL, 8, 4, 0, nullptr, CAM_CUT_BALL, 4},
        {CAM_CUT_BULL, 8, 3, 0, nullptr, CAM_CUT_BULL, 3},
        {CAM_CUT_BULL, 8, 4.5, 0, "cutter: corner radius 4.5 mm - more than 0, the radius (4 mm) at most", 2, 0},
        {CAM_CUT_BULL, 6, 0, 0, "cutter: corner radius 0 mm - more than 0, the radius (3 mm) at most", 2, 0},
        {CAM_CUT_FLAT, 100, 0, 0, nullptr, CAM_CUT_FLAT, 0},
        {CAM_CUT_FLAT, 100.001, 0, 0, "cutter: diameter 100.001 mm - more than 0, 100 at most", 0, 0},
        {CAM_CUT_FLAT, -1, 0, 0, "cutter: diameter -1 mm - more than 0, 100 at most", 0, 0},
        {CAM_CUT_BALL, NAN, 0, 0, "cutter: diameter nan mm - more than 0, 100 at most", 1, 0},
        {CAM_CUT_V, 6, 0, 4.9, "cutter: half angle 4.9 degrees - 5 to 85 (a 90 degree V-bit: 45)", 3, 0},
        {CAM_CUT_V, 6, 0, 85.1, "cutter: half angle 85.1 degrees - 5 to 85 (a 90 degree V-bit: 45)", 3, 0},
        {7, 6, 0, 0, "cutter: unknown kind 7", 7, 0},
        {CAM_CUT_BALL, 6, 0, 0, nullptr, CAM_CUT_BALL, 3},
    };
    for (auto &c : cases) {
        cam_cutter_t k;
        // Starts empty so that an accepted call that writes no message compares equal to "".
        char err[200] = "";
        int ok = cam_cutter(&k, c.kind, err, sizeof err, c.d, c.corner, c.half);
        std::string what = std::to_string(c.kind) + " d " + std::to_string(c.d);
        EXPECT_EQ(ok, c.err ? 0 : 1) << what;
        EXPECT_STREQ(err, c.err ? c.err : "") << what;
        EXPECT_EQ(k.kind, c.kind_after) << what;
        // NaN never compares equal, so the radius check is skipped for the NaN diameter.
        if (!std::isnan(c.d)) {
            // The radius is expected to be half the diameter even on refused rows, such as -0.5
            // for a diameter of -1.
            EXPECT_DOUBLE_EQ(k.radius, c.d / 2) << what;
        }
        EXPECT_DOUBLE_EQ(k.corner, c.corner_after) << what;
    }
}

// cam_cutter_h is checked against the profile height above the tip at distance rho from the axis:
// ball of radius 3 at rho 1.8 gives 3 - sqrt(9 - 3.24) = 0.6; bull of radius 3 with corner 1 has
// its corner centre at rho 2, so rho 2.5 gives 1 - sqrt(1 - 0.25); past the radius the height
// stays at the rim's.
TEST(CamCutter, ProfileHeights)
{
    char err[200];
    cam_cutter_t v, ball, bull, flat;
    ASSERT_TRUE(cam_cutter(&v, CAM_CUT_V, err, sizeof err, 6, 0, 45));
    ASSERT_TRUE(cam_cutter(&ball, CAM_CUT_BALL, err, sizeof err, 6, 0, 0));
    ASSERT_TRUE(cam_cutter(&bull, CAM_CUT_BULL, err, sizeof err, 6, 1, 0));
    ASSERT_TRUE(cam_cutter(&flat, CAM_CUT_FLAT, err, sizeof err, 6, 0, 0));
    struct {
        const cam_cutter_t *c;
        double rho, h;
    } cases[] = {
        {&v, 2, 2},   {&v, 5, 5},       {&ball, 0, 0}, {&ball, 3, 3},      {&ball, 4, 3},
        {&ball, 1.8, 3 - 2.4}, {&bull, 2, 0}, {&bull, 2.5, 1 - sqrt(0.75)}, {&bull, 3, 1},
        {&bull, 3.5, 1}, {&flat, 2.9, 0},
    };
    for (auto &c : cases) EXPECT_NEAR(cam_cutter_h(c.c, c.rho), c.h, 1e-12) << c.c->kind << " at " << c.rho;
}

namespace {
// Chunk ranges and whether each ran on the calling thread; the mutex guards both vectors because
// chunks run on several threads at once.
struct cutter_chunks_t {
    std::mutex lock;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<bool> on_caller;
    std::thread::id caller;
};

// Callback for both loops: ctx must point to a cutter_chunks_t.
void cutter_record(void *ctx, int32_t begin, int32_t end)
{
    cutter_chunks_t *c = (cutter_chunks_t *)ctx;
    std::lock_guard<std::mutex> hold(c->lock);
    c->ranges.push_back({begin, end});
    c->on_caller.push_back(std::this_thread::get_id() == c->caller);
}
}   // namespace

// Expected starts are floor(n * k / chunks): 100 in 16 chunks gives 18.75 -> 18 and 31.25 -> 31,
// and 100 on 3 cpus gives 33 and 66; n of 0 or less expects no call at all.
TEST(CamParFor, ChunksAndTheirThreads)
{
    struct {
        int32_t n, grain;
        int cpus;
        std::vector<int32_t> starts;   // chunk starts, in order; the last chunk ends at n
    } cases[] = {
        {10, 4, 8, {0, 5}},
        {3, 4, 8, {0}},
        {100, 1, 64, {0, 6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93}},
        {100, 0, 3, {0, 33, 66}},
        {0, 1, 8, {}},
        {-5, 1, 8, {}},
    };
    for (auto &c : cases) {
        cutter_chunks_t rec;
        rec.caller = std::this_thread::get_id();
        cam_par_for_on(c.n, c.grain, cutter_record, &rec, c.cpus);
        ASSERT_EQ(rec.ranges.size(), c.starts.size()) << c.n << " / " << c.grain;
        // Chunks are recorded in the order they finish, so they are sorted before their starts are
        // compared.
        std::vector<std::pair<int32_t, int32_t>> sorted = rec.ranges;
        std::sort(sorted.begin(), sorted.end());
        for (size_t k = 0; k < c.starts.size(); k++) {
            EXPECT_EQ(sorted[k].first, c.starts[k]) << c.n << " chunk " << k;
            // Each chunk must end where the next begins and the last at n, so the chunks cover [0,
            // n) with no gap or overlap.
            EXPECT_EQ(sorted[k].second, k + 1 < c.starts.size() ? c.starts[k + 1] : c.n) << c.n << " chunk " << k;
        }
        // The caller runs chunk 0 and only chunk 0 while the threads start.
        for (size_t k = 0; k < rec.ranges.size(); k++)
            EXPECT_EQ(rec.on_caller[k], rec.ranges[k].first == 0) << c.n << " [" << rec.ranges[k].first << ")";
    }
}

// The shared loop: every index once, in blocks no longer than asked, however the threads take them.
TEST(CamParFor, SharedLoopTakesEveryIndexOnce)
{
    struct {
        int32_t n, grain, block;
    } cases[] = {{1000, 1, 1}, {1000, 4, 7}, {5, 4, 3}, {3, 4, 1}, {17, 1, 0}, {0, 1, 1}, {-3, 1, 1}};
    for (auto &c : cases) {
        cutter_chunks_t rec;
        rec.caller = std::this_thread::get_id();
        cam_par_for_shared(c.n, c.grain, c.block, cutter_record, &rec);
        // Sized 0 for n of 0 or less, where any recorded index fails the range check below.
        std::vector<int> seen(c.n > 0 ? (size_t)c.n : 0, 0);
        for (const auto &r : rec.ranges) {
            ASSERT_LT(r.first, r.second) << c.n;
            // A block of 0 or less is held to chunks of one index.
            EXPECT_LE(r.second - r.first, c.block > 0 ? c.block : 1) << c.n;
            for (int32_t i = r.first; i < r.second; i++) {
                ASSERT_TRUE(i >= 0 && i < c.n) << c.n;
                seen[i]++;
            }
        }
        // Every index in [0, n) must have been handed out exactly once.
        for (int32_t i = 0; i < c.n; i++) EXPECT_EQ(seen[i], 1) << c.n << " index " << i;
    }
}
