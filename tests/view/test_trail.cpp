// The tool-tip trail (merging along runs, growing scales, colours by mode, the changed range) and
// the playback track (display clock, passed samples, trimming), with growth that fails.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fail_alloc.h"
#include "ui/bridge.h"
#include "view/scene.h"
#include "view/trail.h"
#include "view/vmesh.h"

namespace {

// NO_VALUE is the colour expected wherever a mode has nothing to show; PLAIN is the plain mode's
// colour, also used for unknown modes.
const float NO_VALUE[3] = {0.477f, 0.514766f, 0.563945f};
const float PLAIN[3] = {1.0f, 0.144359f, 0.0f};

// Trail positions come out as (x − 100, y − 75, z + 80 + 59) / 1000. For example z = 0 stores
// 0.139, as the first test checks.
scene_t table_scene()
{
    scene_t s = {};
    s.x_centre = 100, s.y_centre = 75, s.z_bottom = -80, s.table_top = 59;
    return s;
}

// Clears on construction and frees on destruction. `add` fills a sample in the order (0, x, y, z,
// feed, force, chip, margin, tag) with defaults that merge with each other.
struct Trail {
    trail_t t = {};
    scene_t s = table_scene();
    Trail() { trail_clear(&t); }
    ~Trail() { trail_free(&t); }
    void add(double x, double y, double z, float force = 10, int32_t tag = 5, float feed = 500, float chip = 5,
             float margin = 0.5f)
    {
        pb_sample_t p = {0, x, y, z, feed, force, chip, margin, tag};
        trail_add(&t, &s, &p);
    }
    // Undo the scene offset and the metre scale to compare with the machine millimetres passed to
    // `add`.
    float x(int i) const { return t.pos[3 * i] * 1000 + 100; }   // back to machine mm
    float y(int i) const { return t.pos[3 * i + 1] * 1000 + 75; }
};

// Three collinear samples with equal values leave two points: the run's end point is moved to 10
// instead of a new one being added. A 0.01 mm sidestep starts a point, and a 0.05 µm move adds
// nothing. A new tag starts a point even on the same line, and that run then extends in place.
TEST(Trail, StraightRunsOfEqualValuesMerge)
{
    Trail tr;
    tr.add(0, 0, 0);
    tr.add(5, 0, 0);
    tr.add(10, 0, 0);
    ASSERT_EQ(tr.t.count, 2);
    EXPECT_NEAR(tr.x(1), 10, 1e-4);
    EXPECT_NEAR(tr.t.pos[2], (0 + 80 + 59) / 1000.0, 1e-7);

    tr.add(10, 0.01, 0);   // 0.01 mm off the run's line
    ASSERT_EQ(tr.t.count, 3);
    tr.add(10, 0.01 + 0.00005, 0);   // does not move the tip
    EXPECT_EQ(tr.t.count, 3);
    tr.add(10, 0.03, 0, 10, 6);      // on the same line, another tag
    EXPECT_EQ(tr.t.count, 4);
    tr.add(10, 0.05, 0, 10, 6);      // and that run goes on
    EXPECT_EQ(tr.t.count, 4);
    EXPECT_NEAR(tr.y(3), 0.05, 1e-4);
}

// Only the third sample differs from the first two, so `merges` 1 means two points and 0 means
// three. Force 10.5 stays within 3% of its scale, 11 does not (with the cleared scale of 20 that
// limit is 0.6). A margin missing on both sides still merges, and force dropping to 0 never does.
TEST(Trail, ValuesThatChangeStartAPoint)
{
    struct {
        const char *what;
        float force, feed, chip, margin;
        int merges;
    } cases[] = {
        {"same", 10, 500, 5, 0.5f, 1},
        {"force within 3% of its scale", 10.5f, 500, 5, 0.5f, 1},
        {"force beyond", 11, 500, 5, 0.5f, 0},
        {"feed beyond 2% of its scale", 10, 521, 5, 0.5f, 0},
        {"chip beyond", 10, 500, 5.7f, 0.5f, 0},
        {"margin beyond 0.02", 10, 500, 5, 0.53f, 0},
        {"no margin on either", 10, 500, 5, NAN, 1},
        {"cutting stops", 0, 500, 5, 0.5f, 0},
    };
    for (auto &c : cases) {
        Trail tr;
        // The "no margin" case needs NaN on the earlier samples too, or the margins would differ.
        float m0 = std::isnan(c.margin) ? NAN : 0.5f;
        tr.add(0, 0, 0, 10, 5, 500, 5, m0);
        tr.add(5, 0, 0, 10, 5, 500, 5, m0);
        tr.add(10, 0, 0, c.force, 5, c.feed, c.chip, c.margin);
        EXPECT_EQ(tr.t.count, 3 - c.merges) << c.what;
    }
}

// A force of 40 grows the force scale (scale[1]) to 50. Only when the trail is coloured by force
// does that set `recolor`. `trail_recolor` clears the flag and marks every point, here 0..1,
// changed. The first point is then recoloured at 10/50 of the turbo map. Under feed mode the scale
// grows the same way without a recolour, and `trail_clear` resets it to 20.
TEST(Trail, ScalesGrowAndAskForARecolourUnderTheirMode)
{
    Trail tr;
    tr.t.mode = TRAIL_FORCE;
    tr.add(0, 0, 0, 10);
    EXPECT_FALSE(tr.t.recolor);
    tr.add(1, 1, 0, 40);
    EXPECT_FLOAT_EQ(tr.t.scale[1], 50);
    EXPECT_TRUE(tr.t.recolor);
    // An empty range (last before first) stands for "nothing left to upload".
    tr.t.dirty_first = 0, tr.t.dirty_last = -1;   // as after an upload
    trail_recolor(&tr.t);
    EXPECT_FALSE(tr.t.recolor);
    EXPECT_EQ(tr.t.dirty_first, 0);
    EXPECT_EQ(tr.t.dirty_last, 1);
    float want[3];
    scene_turbo(want, 10 / 50.0);
    for (int k = 0; k < 3; k++) EXPECT_FLOAT_EQ(tr.t.col[k], want[k]);

    Trail feed;
    feed.t.mode = TRAIL_FEED;
    feed.add(0, 0, 0, 40);
    EXPECT_FLOAT_EQ(feed.t.scale[1], 50);
    EXPECT_FALSE(feed.t.recolor);
    trail_clear(&feed.t);
    EXPECT_FLOAT_EQ(feed.t.scale[1], 20);
}

// `prog_tag` 3 matches tags whose bits from 21 up are 3. Line colours use the low bits (42) only
// for that program; another program or tag 0 shows no value. A zero force gives no value in force
// mode and also blocks the chip colour. A margin over 1, near 1 and well below 1 picks chatter,
// near and stable colours; 0 and NaN show none.
TEST(Trail, ColoursByMode)
{
    Trail tr;
    tr.t.prog_tag = 3;
    uint32_t ours = (3u << 21) | 42, theirs = (4u << 21) | 42;
    float turbo_half[3], line42[3], chatters[3] = {0.638283f, 0.010023f, 0.010023f},
                                    near[3] = {0.868899f, 0.354692f, 0.015325f},
                                    stable[3] = {0.027212f, 0.342392f, 0.059254f};
    scene_turbo(turbo_half, 0.5);
    scene_line_color(42, line42);
    struct {
        int mode;
        float v[4];   // feed, force, chip, margin
        uint32_t tag;
        const float *want;
    } cases[] = {
        {TRAIL_PLAIN, {500, 10, 10, 0.5f}, ours, PLAIN},
        {9, {500, 10, 10, 0.5f}, ours, PLAIN},
        {-1, {500, 10, 10, 0.5f}, ours, PLAIN},
        {TRAIL_FEED, {500, 0, 0, 0}, 0, turbo_half},
        {TRAIL_FORCE, {0, 10, 0, 0}, 0, turbo_half},
        {TRAIL_FORCE, {500, 0, 10, 0}, ours, NO_VALUE},
        {TRAIL_CHIP, {500, 1, 10, 0}, ours, turbo_half},
        {TRAIL_CHIP, {500, 0, 10, 0}, ours, NO_VALUE},
        {TRAIL_MARGIN, {0, 0, 0, 1.5f}, 0, chatters},
        {TRAIL_MARGIN, {0, 0, 0, 0.9f}, 0, near},
        {TRAIL_MARGIN, {0, 0, 0, 0.5f}, 0, stable},
        {TRAIL_MARGIN, {0, 0, 0, 0}, 0, NO_VALUE},
        {TRAIL_MARGIN, {0, 0, 0, NAN}, 0, NO_VALUE},
        {TRAIL_LINE, {0, 0, 0, 0}, ours, line42},
        {TRAIL_LINE, {0, 0, 0, 0}, theirs, NO_VALUE},
        {TRAIL_LINE, {0, 0, 0, 0}, 0, NO_VALUE},
    };
    // `&c - cases` is the row number, printed so a failing row can be found.
    for (auto &c : cases) {
        tr.t.mode = c.mode;
        float out[3];
        trail_color(&tr.t, c.v, c.tag, out);
        for (int k = 0; k < 3; k++) EXPECT_FLOAT_EQ(out[k], c.want[k]) << "mode " << c.mode << " case " << &c - cases;
    }
}

// Alternating y of 0 and 3 keeps any two steps off one line, so all five samples stay as points
// 0..4. `trail_set` on 3 then 1 widens an empty range to 1..3 whatever the order. After a clear
// the range is empty again, and the first new sample cannot extend a pre-clear run, so three
// collinear samples give two points.
TEST(Trail, ChangedRangeWidensAndClears)
{
    Trail tr;
    for (int i = 0; i < 5; i++) tr.add(i, (i % 2) * 3, 0);
    EXPECT_EQ(tr.t.dirty_first, 0);
    EXPECT_EQ(tr.t.dirty_last, 4);
    tr.t.dirty_first = 0, tr.t.dirty_last = -1;
    double p[3] = {1, 1, 1};
    float v[4] = {};
    trail_set(&tr.t, &tr.s, 3, p, v, 0);
    trail_set(&tr.t, &tr.s, 1, p, v, 0);
    EXPECT_EQ(tr.t.dirty_first, 1);
    EXPECT_EQ(tr.t.dirty_last, 3);
    trail_clear(&tr.t);
    EXPECT_EQ(tr.t.count, 0);
    EXPECT_LT(tr.t.dirty_last, tr.t.dirty_first);
    tr.add(7, 7, 7);   // no run from before the clear
    tr.add(8, 7, 7);
    tr.add(9, 7, 7);
    EXPECT_EQ(tr.t.count, 2);
}

// Both samples are dropped, `nomem` is set, and only one message appears for the two failures,
// naming the point count at the time.
TEST(Trail, GrowthThatFailsKeepsThePointsAndDropsTheNewOne)
{
    Trail tr;
    // The first growth: positions and colours get their blocks, the values' block does not.
    testing::internal::CaptureStderr();
    fail_alloc_from(1000000);
    tr.add(0, 0, 0);
    tr.add(1, 1, 0);
    fail_alloc_from(0);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tr.t.count, 0);
    EXPECT_TRUE(tr.t.nomem);
    EXPECT_EQ(said, "kr5sim: out of memory for the tool-tip trail at 0 points; points are dropped\n");

    trail_clear(&tr.t);
    // 65536 zig-zag points fill the arrays, so the next sample needs new growth, and that growth
    // is made to fail.
    for (int i = 0; i < 65536; i++) tr.add(i, (i % 2) * 3, 0);
    ASSERT_EQ(tr.t.count, 65536);
    float *pos = tr.t.pos;
    testing::internal::CaptureStderr();
    fail_alloc_from(1);
    tr.add(-5, -5, 0);
    fail_alloc_from(0);
    // Nothing is printed, the point count and the position array stay as they were, and the new
    // point is lost. With memory back, the same sample is added as point 65536.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");   // said once already
    EXPECT_EQ(tr.t.count, 65536);
    EXPECT_EQ(tr.t.pos, pos);
    EXPECT_NEAR(tr.x(65535), 65535, 0.01);
    tr.add(-5, -5, 0);
    EXPECT_EQ(tr.t.count, 65537);
    EXPECT_NEAR(tr.x(65536), -5, 1e-3);
}

// ---- playback track ---------------------------------------------------------------------------

struct Track {
    pb_t pb = {};
    Track() { pb_reset(&pb); }
    ~Track() { pb_free(&pb); }
    // A path sample in the order (t, x, y, z, 100, 1, 2, 0.5, tag), with y and z fixed at 0. The
    // tag is passed as a double to exercise the truncation below.
    void push(double t, double x, double tag = 0)
    {
        path_sample_t p = {t, x, 0, 0, 100, 1, 2, 0.5, tag};
        pb_push(&pb, &p);
    }
};

// With no samples there is no pose until `pb_clock` reports one; the reported position then is the
// pose. Passing 0 as the last argument still leaves `speed` at 1.0. The display runs 0.075 s
// behind the clock.
TEST(Playback, EmptyTrackHasNoPoseUntilTheClockGivesOne)
{
    Track tr;
    double pos[3];
    EXPECT_FALSE(pb_pose(&tr.pb, pos, 0));
    const double at[3] = {12, 34, -5};
    pb_clock(&tr.pb, at, 7, 0);
    ASSERT_TRUE(pb_pose(&tr.pb, pos, 0));
    for (int k = 0; k < 3; k++) EXPECT_DOUBLE_EQ(pos[k], at[k]);
    EXPECT_DOUBLE_EQ(tr.pb.speed, 1.0);
    EXPECT_DOUBLE_EQ(tr.pb.display_time, 7 - 0.075);
}

TEST(Playback, DisplayFollowsSmoothlyAndJumpsWithTheTwin)
{
    Track tr;
    for (int i = 0; i <= 100; i++) tr.push(i * 0.1, i);
    const double at[3] = {0, 0, 0};
    double pos[3];
    pb_clock(&tr.pb, at, 2, 1);
    pb_pose(&tr.pb, pos, 100);
    EXPECT_DOUBLE_EQ(tr.pb.display_time, 1.925);
    EXPECT_NEAR(pos[0], 19.25, 1e-9);   // between the samples at 1.9 and 2.0 s

    pb_clock(&tr.pb, at, 2.5, 1);   // 0.5 s on: within 0.5 + speed
    pb_pose(&tr.pb, pos, 100.05);
    double want = 1.925 + 0.05;
    want += 4 * 0.05 * (2.425 - want);
    EXPECT_NEAR(tr.pb.display_time, want, 1e-12);
    pb_pose(&tr.pb, pos, 100.0);    // the window's clock went back: the display stays
    EXPECT_NEAR(tr.pb.display_time, want, 1e-12);

    pb_clock(&tr.pb, at, 4.1, 1);   // 1.6 s on
    pb_pose(&tr.pb, pos, 100.1);
    EXPECT_DOUBLE_EQ(tr.pb.display_time, 4.025);
    EXPECT_NEAR(pos[0], 40.25, 1e-9);
}

// With the display at 0.425 s the samples at 0.0 to 0.4 s have passed, five in all. A second call
// hands out none and sets the pointer to null.
TEST(Playback, PassedSamplesAreHandedOutOnce)
{
    Track tr;
    for (int i = 0; i < 10; i++) tr.push(i * 0.1, i, (3 << 21) | i);
    const double at[3] = {0, 0, 0};
    double pos[3];
    pb_clock(&tr.pb, at, 0.5, 1);
    pb_pose(&tr.pb, pos, 0);
    const pb_sample_t *first = nullptr;
    ASSERT_EQ(pb_passed(&tr.pb, &first), 5);   // 0.0 .. 0.4 s, the display at 0.425 s
    EXPECT_EQ(first[4].tag, (3 << 21) | 4);
    EXPECT_EQ(pb_passed(&tr.pb, &first), 0);
    EXPECT_EQ(first, nullptr);
}

// After the first batch is handed out, a later pose drops the passed block, yet the pose still
// follows the display (x = 1000 t). The next batch starts exactly one sample after the last one
// handed out and ends at the last sample not after the display.
TEST(Playback, TrimmingKeepsThePoseAndThePassedSamples)
{
    Track tr;
    const int n = 12000;
    for (int i = 0; i < n; i++) tr.push(i * 0.001, i);   // x mm = 1000 t
    const double at[3] = {0, 0, 0};
    double pos[3];
    const pb_sample_t *first = nullptr;
    pb_clock(&tr.pb, at, 9.5, 1);
    pb_pose(&tr.pb, pos, 0);
    int handed = pb_passed(&tr.pb, &first);
    double last_t = first[handed - 1].t;
    EXPECT_EQ(tr.pb.count, n);

    pb_clock(&tr.pb, at, 9.6, 1);
    pb_pose(&tr.pb, pos, 0.016);
    EXPECT_LT(tr.pb.count, n);   // the passed block was dropped
    EXPECT_NEAR(pos[0], tr.pb.display_time * 1000, 1e-6);
    int more = pb_passed(&tr.pb, &first);
    ASSERT_GT(more, 0);
    EXPECT_NEAR(first[0].t, last_t + 0.001, 1e-9);
    EXPECT_LE(first[more - 1].t, tr.pb.display_time);
    EXPECT_GT(first[more - 1].t + 0.001, tr.pb.display_time);
}

// Tags are truncated toward zero (12.9 to 12, −3.5 to −3); NaN and out-of-range values become 0.
TEST(Playback, TagsAreTruncatedToIntegers)
{
    struct {
        double tag;
        int32_t want;
    } cases[] = {{(double)((7 << 21) | 99), (7 << 21) | 99}, {12.9, 12}, {NAN, 0}, {1e300, 0}, {-3.5, -3}};
    for (auto &c : cases) {
        Track tr;
        tr.push(0, 0, c.tag);
        ASSERT_EQ(tr.pb.count, 1);
        EXPECT_EQ(tr.pb.samples[0].tag, c.want) << c.tag;
    }
}

// Both samples are dropped with one message naming the sample count. There is still no pose, and
// once allocation works again a push is kept.
TEST(Playback, GrowthThatFailsDropsTheSampleAndSaysSoOnce)
{
    Track tr;
    testing::internal::CaptureStderr();
    fail_alloc_from(1);
    tr.push(0, 0);
    tr.push(1, 1);
    fail_alloc_from(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kr5sim: out of memory for the playback track at 0 samples; samples are dropped\n");
    EXPECT_EQ(tr.pb.count, 0);
    double pos[3];
    EXPECT_FALSE(pb_pose(&tr.pb, pos, 0));
    tr.push(2, 2);
    EXPECT_EQ(tr.pb.count, 1);
}

}  // namespace
