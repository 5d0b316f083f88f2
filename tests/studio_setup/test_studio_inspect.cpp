// The inspection model without a window: the planner's reasons in the user's words and units,
// the class chooser, plans asked from a scripted tool host once their inputs stand still, the
// heading and readiness lines, the items of a plan beside the program's CAM job, starting a
// measurement, and a measurement's answer worded as marks, rows, out lines and a cause.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "cam/cam_job.h"
#include "foundation/bridge.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "prog/progstore.h"
#include "studio/sgn.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_inspect.h"
#include "studio_setup/studio_inspect_int.h"
#include "studio_setup/studio_probe.h"
#include "ui/bridge.h"

namespace {

// The lock guards the strings below, which sit_call reads and which the tests and fixture set.
std::mutex sit_lock;
std::vector<std::string> sit_calls;
std::string sit_plan;       // the answer to a plan call
std::string sit_measure;    // the answer to a measurement
std::string sit_fail;       // when set, the call fails with this error

// Scripted tool host. It logs each call as its name plus its arguments as jb_json writes them,
// answers sit_plan when the arguments carry "plan":true and sit_measure otherwise, and fails with
// sit_fail when that is set; the answer goes into out even on a failing call.
bool sit_call(ai_session *, const char *name, const json_node *args, jb_buf *out, ai_progress_fn, const void *,
              std::atomic<int> *, char *err, size_t errn)
{
    jb_buf a = {};
    jb_json(&a, args);
    bool plan = json_flag(json_get((json_node *)args, "plan"), false);
    std::string fail;
    {
        std::lock_guard<std::mutex> g(sit_lock);
        sit_calls.push_back(std::string(name) + " " + (a.text ? a.text : ""));
        jb_puts(out, plan ? sit_plan.c_str() : sit_measure.c_str());
        // The failure text is copied under the lock, so the error can be written after the lock is
        // released.
        fail = sit_fail;
    }
    jb_free(&a);
    if (fail.empty()) return true;
    snprintf(err, errn, "%s", fail.c_str());
    return false;
}

void sit_wait()
{
    // Polls at most 5000 rounds, sleeping 1 ms between them, about 5 s, while a tool call is busy;
    // the final poll delivers an answer that finished in the last round.
    for (int i = 0; i < 5000 && sgn_tool_busy(); i++) {
        sgn_poll();
        if (sgn_tool_busy()) plat_sleep(0.001);
    }
    sgn_poll();
}

std::string sit_canon(const char *json)
{
    // Parsing and writing back through jb_json gives the same key order and spacing as sit_call's
    // log, so expected arguments can be written by hand.
    json_node *n = json_parse(json, nullptr, 0);
    jb_buf b = {};
    jb_json(&b, n);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    json_free(n);
    return s;
}

// "{L:12}" in a text becomes Qsize of 12 mm.
std::string sit_sizes(const std::string &t)
{
    std::string r;
    for (size_t i = 0; i < t.size(); i++) {
        // For "{L:12}" the number is the text between the colon and the next '}', here 12, and
        // Qsize writes it as a length in the current units; the loop goes on after the brace.
        if (t.compare(i, 3, "{L:") == 0) {
            size_t e = t.find('}', i);
            r += Qsize(Q_LEN, atof(t.substr(i + 3, e - i - 3).c_str()));
            i = e;
        } else {
            r += t[i];
        }
    }
    return r;
}

}  // namespace

TEST(SinReasons, EveryRowAndTheBallTailInBothUnitSystems)
{
    struct {
        const char *cam, *shown;
    } rows[] = {
        {"a 10 mm core stands inside it (its 6 mm tool cuts a ring along the wall): no room for a 2 mm ball to come down round it",
         "a {L:10} core stands inside it (its {L:6} tool cuts a ring along the wall): no room for a {L:2} ball to come down round it"},
        {"the blank stands round it past its 6 mm tool's cut: no room for a 2 mm ball to come down beside it",
         "the blank stands round it past its {L:6} tool's cut: no room for a {L:2} ball to come down beside it"},
        {"a chamfer without a width", "a chamfer without a width"},
        {"a chamfer of an outline other than a rectangle or a circle: not measured yet",
         "a chamfer of an outline other than a rectangle or a circle: not measured yet"},
        {"a chamfer whose material side the job does not say (no pocket, contour or hole with this outline, nor the blank's edge): not measured",
         "a chamfer whose material side the job does not say (no pocket, contour or hole with this outline, nor the blank's edge): not measured"},
        {"a chamfer 0.5 wide: too narrow for a 2 mm ball", "a chamfer {L:0.5} wide: too narrow for a {L:2} ball"},
        {"a V-carving without a V-bit: not measured", "a V-carving without a V-bit: not measured"},
        {"engraved with an end mill: its groove's walls are upright - not measured yet",
         "engraved with an end mill: its groove's walls are upright - not measured yet"},
        {"its lines: no closed outline in layer CH_CENTRE", "its lines: no closed outline in layer CH_CENTRE"},
        {"a groove 0.58 mm wide (0.5 deep, 60 degrees): a 2 mm ball needs 2.31 across - two touches on each flank; a smaller ball",
         "a groove {L:0.58} wide ({L:0.5} deep, 60°): a {L:2} ball needs {L:2.31} across - two touches on each flank; a smaller ball"},
        {"nowhere straight and clear of the rest for a 2 mm ball (3 mm wide at the least, 5 long): not measured",
         "nowhere straight and clear of the rest for a {L:2} ball ({L:3} wide at the least, {L:5} long): not measured"},
        {"a contour on the line: no face of the part to touch", "a contour on the line: no face of the part to touch"},
        {"8.3 mm deep: too shallow for a 2 mm ball (2.6 mm at least)", "{L:8.3} deep: too shallow for a {L:2} ball ({L:2.6} at least)"},
        {"1.5 mm deep: too shallow for a 2 mm ball", "{L:1.5} deep: too shallow for a {L:2} ball"},
        {"d 2: a 2 mm ball does not fit with room to move", "Ø{L:2}: a {L:2} ball does not fit with room to move"},
        {"12 mm wide: a 3 mm ball does not fit with room to move", "{L:12} wide: a {L:3} ball does not fit with room to move"},
        {"an outline other than a rectangle or a circle: not measured yet", "an outline other than a rectangle or a circle: not measured yet"},
        {"widened by feature 3 after it (pocket): measured there", "widened by feature 3 after it (pocket): measured there"},
        {"no holes in it", "no holes in it"},
        {"deeper than the probe's stylus reaches, its opening narrower than the probe's body: not measured",
         "deeper than the probe's stylus reaches, its opening narrower than the probe's body: not measured"},
        {"a deeper feature goes through its floor where the probe would touch it: not measured",
         "a deeper feature goes through its floor where the probe would touch it: not measured"},
        {"the faced area is not on the blank, or too small to touch", "the faced area is not on the blank, or too small to touch"},
        {"3D surfaces: not measured yet (a chamfer's face and a V groove's flanks are - these are not planes)",
         "3D surfaces: not measured yet (a chamfer's face and a V groove's flanks are - these are not planes)"},
        {"a thread's pitch diameter is under its crests, on its flanks: the twin's probe does not reach there yet; its crests are its "
         "bore's, measured with that bore",
         "a thread's pitch diameter is under its crests, on its flanks: the twin's probe does not reach there yet; its crests are its "
         "bore's, measured with that bore"},
        {"the wall (under its edge's chamfer) too short to tell a lean: two depths max(1 mm, a fifth of it) apart",
         "the wall (under its edge's chamfer) too short to tell a lean: two depths a fifth of it, at least 1 mm, apart"},
        {"the probe's stylus too short to touch the wall at two depths far enough apart to tell a lean",
         "the probe's stylus too short to touch the wall at two depths far enough apart to tell a lean"},
        {"the twin's grid (0.020 mm, its simulation resolution - not the machine's) is coarser than a quarter of the fit's zone (0.0038 mm): "
         "not judged in the twin",
         "the twin's grid ({L:0.02}, its simulation resolution - not the machine's) is coarser than a quarter of the fit's zone "
         "({L:0.0038}): not judged in the twin"},
        {"the twin's grid (0.020 mm, its simulation resolution - not the machine's) is coarser than a quarter of the tolerance (0.05 mm): "
         "not judged in the twin",
         "the twin's grid ({L:0.02}, its simulation resolution - not the machine's) is coarser than a quarter of the tolerance "
         "({L:0.05}): not judged in the twin"},
        {"the twin's grid (0.020 mm, its simulation resolution - not the machine's; 0.03 scaled to the wall's height) is coarser than a "
         "quarter of the fit's zone (0.0038 mm): not judged in the twin",
         "the twin's grid ({L:0.02}, its simulation resolution - not the machine's; {L:0.03} scaled to the wall's height) is coarser "
         "than a quarter of the fit's zone ({L:0.0038}): not judged in the twin"},
        {"the twin's grid (0.020 mm, its simulation resolution - not the machine's; 0.03 scaled to the wall's height) is coarser than a "
         "quarter of the tolerance (0.05 mm): not judged in the twin",
         "the twin's grid ({L:0.02}, its simulation resolution - not the machine's; {L:0.03} scaled to the wall's height) is coarser "
         "than a quarter of the tolerance ({L:0.05}): not judged in the twin"},
        {"not measured", "not measured"},
    };
    // Guards the table at its 31 rows.
    ASSERT_EQ(sizeof rows / sizeof rows[0], 31u);
    // Every row has to be recognised in both unit systems, because sit_sizes writes the expected
    // sizes in the units in force.
    for (const char *units : {"metric", "imperial"}) {
        loc_set("ui.units", units);
        for (auto &r : rows) {
            char out[600];
            EXPECT_EQ(sin_m::cam_reason(r.cam, out, sizeof out), 1) << units << ": " << r.cam;
            EXPECT_EQ(std::string(out), sit_sizes(r.shown)) << units;
            // any row with the ball tail
            std::string tail = std::string(r.cam) + " - a 1.5875 mm ball would";
            // rows[8] is skipped because the layer name at its end takes in the ball tail as well.
            if (!strcmp(r.cam, rows[8].cam)) continue;   // its text runs to the end and takes the tail in
            EXPECT_EQ(sin_m::cam_reason(tail.c_str(), out, sizeof out), 1) << units << ": " << tail;
            EXPECT_EQ(std::string(out), sit_sizes(std::string(r.shown) + " - a {L:1.5875} ball would")) << units;
        }
        char out[600];
        // The whole reason with " - a 2 mm ball would" converts as one: in metric the text comes
        // back as written, and in inches 6.35 mm and 3.175 mm show as the fractions 1/4" and 1/8".
        EXPECT_EQ(sin_m::cam_reason("12 mm wide: a 3 mm ball does not fit with room to move - a 2 mm ball would", out, sizeof out), 1);
        if (!strcmp(units, "metric")) {
            EXPECT_STREQ(out, "12 mm wide: a 3 mm ball does not fit with room to move - a 2 mm ball would");
        } else {
            ASSERT_TRUE(q_sizes_inch());
            EXPECT_EQ(std::string(out), sit_sizes("{L:12} wide: a {L:3} ball does not fit with room to move - a {L:2} ball would"));
            EXPECT_EQ(sin_m::cam_reason("6.35 mm wide: a 3.175 mm ball does not fit with room to move", out, sizeof out), 1);
            EXPECT_STREQ(out, "1/4\" wide: a 1/8\" ball does not fit with room to move");
        }
        // sin_test_reasons stays empty after all the recognised texts in each unit system.
        EXPECT_STREQ(sin_test_reasons(), "") << units;
    }
    loc_set("ui.units", nullptr);
    char out[600];
    // Unrecognised texts return 0 and are copied out unchanged: an unknown sentence, "d" without a
    // number, a sentence cut short, a tail without a size, and the empty text; nullptr returns 0
    // and leaves an empty buffer.
    for (const char *text : {"a reason CAM does not write", "d x: a 2 mm ball does not fit with room to move", "12 mm wide: a 3 mm ball",
                             "no holes in it - a ball would", ""}) {
        EXPECT_EQ(sin_m::cam_reason(text, out, sizeof out), 0) << text;
        EXPECT_STREQ(out, text);
    }
    EXPECT_EQ(sin_m::cam_reason(nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST(SinClass, NamesAndSettings)
{
    // Class indexes 0–3 read f, m, c and v, and form indexes 1–3 add H, K and L, as the plan
    // arguments below also show; form 0 adds nothing, and class 5 with form 9 gives plain ISO
    // 2768-m.
    EXPECT_STREQ(sin_class_name(2, 3), "ISO 2768-cL");
    EXPECT_STREQ(sin_class_name(3, 0), "ISO 2768-v");
    EXPECT_STREQ(sin_class_name(1, 2), "ISO 2768-mK");
    EXPECT_STREQ(sin_class_name(5, 9), "ISO 2768-m");
    prefs_set_num("inspect.class", 6);
    prefs_set_num("inspect.form", 7);
    // Clearing init_done makes sin_update read the stored preferences again; the stored 6 and 7
    // come back as class 2 and form 0.
    sin_m::v.init_done = 0;
    sin_update(nullptr);
    EXPECT_EQ(sin_view()->tol_class, 2);
    EXPECT_EQ(sin_view()->form_class, 0);
    // sin_class writes both preferences; the out-of-range pair (7, 4) comes back as class 3 and
    // form 0.
    sin_class(1, 2);
    EXPECT_EQ(prefs_num("inspect.class", 0), 1);
    EXPECT_EQ(prefs_num("inspect.form", 0), 2);
    sin_class(7, 4);
    EXPECT_EQ(sin_view()->tol_class, 3);
    EXPECT_EQ(sin_view()->form_class, 0);
}

TEST(SinText, FixedTexts)
{
    // Fixed texts run from index 0 to 17; 18 and negative indexes give the empty string.
    EXPECT_STREQ(sin_text(0), "Measure the part");
    EXPECT_STREQ(sin_text(17), "Twin");
    EXPECT_STREQ(sin_text(18), "");
    EXPECT_STREQ(sin_text(-1), "");
}

namespace {

// Five plan entries make three items, because the three holes of feature 2 group into one. 7
// touches and 120 s read as about 2 minutes, and form_touches 3 is offered with a form class. The
// point whose at has two numbers is skipped, and zero_mpos equals the work offset SinRun sets.
const char sit_plan3[] =
    R"({"structuredContent":{"plan":{"features":[)"
    R"({"feature":1,"op":"pocket","what":"rect 40 x 20","checks":["size_x","size_y","depth"]},)"
    R"({"feature":2,"op":"drill","what":"hole d 5","hole":1,"checks":["diameter","center_x","center_y"]},)"
    R"({"feature":2,"op":"drill","what":"hole d 5","hole":2,"checks":["diameter","center_x","center_y"]},)"
    R"({"feature":2,"op":"drill","what":"hole d 5","hole":3,"checks":["diameter","center_x","center_y","depth"]},)"
    R"({"feature":3,"op":"contour","what":"rect 10 x 5","checks":["size_x","size_y"]}],)"
    R"("touches":7,"form_touches":3,"seconds":120,"points":[)"
    R"({"at":[1,2,3],"dir":[0,0,-0.6]},{"at":[1,2],"dir":[0,0,-1]},{"at":[4,5,-1],"dir":[1,0,0]}],"zero_mpos":[-100,-75,-40]}}})";

}  // namespace

// A shown card over a homed, idle machine with a calibrated probe, the program "b.nc" open and a
// scripted tool host; each test's set-up text is new, so that its plan's hash is new.
struct SinRun : ::testing::Test {
    bridge_state_t s = {};
    size_t calls0 = 0;
    void SetUp() override
    {
        // Only the call slot of the host is filled; serial makes each test's place text, and so
        // its plan inputs, different.
        static const sgn_host_t h = {nullptr, nullptr, nullptr, sit_call};
        static int serial = 0;
        sgn_init(&h);
        bridge_attach();
        spr_visible(false);
        {
            std::lock_guard<std::mutex> g(sit_lock);
            sit_plan = sit_plan3;
            sit_measure = "{}";
            sit_fail.clear();
            // calls0 counts the calls left by earlier tests, so calls() returns only this test's
            // calls.
            calls0 = sit_calls.size();
        }
        sai_program("b.nc", "G0 X0");
        snprintf(s.tool_spec, sizeof s.tool_spec, "probe 2 L30");
        snprintf(s.state, sizeof s.state, "Idle");
        s.homed = 7;
        s.probe_cal.have = 1;
        s.probe_cal.ring_d = 20;
        snprintf(s.probe_cal.when, sizeof s.probe_cal.when, "2026-03-04T09:15:00");
        snprintf(s.setup.place, sizeof s.setup.place, "{\"op\":\"place\",\"n\":%d}", ++serial);
        sin_class(2, 0);
        sin_shown(1);
        // The part was cut with the work zero the plans report.
        s.ctl.wcs_off[0] = -100, s.ctl.wcs_off[1] = -75, s.ctl.wcs_off[2] = -40;
        // A finished run of b.nc with that offset is what the model takes as the cut; running is
        // set for one update and then cleared.
        snprintf(s.job.name, sizeof s.job.name, "b.nc");
        s.job.running = 1;
        tick();
        s.job.running = 0;
    }
    void TearDown() override
    {
        // Pending tool calls are waited out before the tool layer ends, and the program and record
        // are cleared for the next test.
        sit_wait();
        sgn_end();
        sin_shown(0);
        sai_program("", "");
        sin_update(nullptr);
    }
    void tick() { sin_update(&s); }
    // The inputs left standing for the settle time, then the plan asked and answered.
    void plan()
    {
        tick();
        // 0.32 s is longer than the 0.3 s the inputs must stand still; the second update asks for
        // the plan, the wait lets the host answer, and the last update reads the answer.
        plat_sleep(0.32);
        tick();
        sit_wait();
        tick();
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> g(sit_lock);
        return std::vector<std::string>(sit_calls.begin() + (long)calls0, sit_calls.end());
    }
    int plan_calls()
    {
        int n = 0;
        // Counts this test's calls whose arguments carry "plan":true, which measurement calls do
        // not carry.
        for (auto &c : calls()) n += c.find("\"plan\":true") != std::string::npos;
        return n;
    }
    // A measurement started and answered.
    void measure(const std::string &answer)
    {
        {
            std::lock_guard<std::mutex> g(sit_lock);
            sit_measure = answer;
        }
        // sin_start(0) measures the items that are switched on; if it refuses, the reason in why
        // is printed.
        ASSERT_EQ(sin_start(0), 1) << sin_view()->why;
        sit_wait();
        tick();
    }
};

TEST_F(SinRun, PlanArgumentsSettleAndWhenNotToAsk)
{
    plan();
    ASSERT_EQ(plan_calls(), 1);
    ASSERT_EQ(sin_view()->n_items, 3);
    // Switching off item 1, feature 2's holes, changes the inputs, so the next plan asks only for
    // features 1 and 3 and the item stays off.
    sin_item_on(1, 0);
    plan();
    ASSERT_EQ(plan_calls(), 2);
    EXPECT_EQ(calls().back(), "inspect_part " + sit_canon(R"({"program":"b.nc","tol":{"class":"c"},"only":[1,3],"plan":true})"));
    EXPECT_FALSE(sin_view()->items[1].on) << "stays off in the new plan";

    // Two class changes 0.1 s apart: one plan, 0.3 s after the second.
    sin_class(1, 0);
    // The settle time counts from the last change. At 0.32 s after the first change but only 0.22
    // s after the second, no plan is asked; the check is skipped when the sleeps ran long.
    tick();
    plat_sleep(0.1);
    sin_class(0, 0);
    double last = plat_now();
    tick();
    plat_sleep(0.22);
    tick();
    if (plat_now() - last < 0.29) {
        EXPECT_EQ(plan_calls(), 2) << "0.32 s after the first change, 0.22 s after the second";
    }
    // After 0.1 s more the second change has stood 0.32 s, and the plan then asked has class f.
    plat_sleep(0.1);
    tick();
    sit_wait();
    tick();
    ASSERT_EQ(plan_calls(), 3);
    EXPECT_NE(calls().back().find("\"class\":\"f\""), std::string::npos) << calls().back();

    // Hidden: no plan, however long the inputs stand.
    sin_shown(0);
    // A class change made while the card is hidden asks for nothing, however long it stands.
    sin_class(3, 1);
    plan();
    EXPECT_EQ(plan_calls(), 3);
    // Shown while the probing panel wants the runner for its dry run: none either.
    sin_shown(1);
    spr_visible(true);
    spr_update(&s);
    ASSERT_TRUE(spr_tools_wanted());
    // While the probing panel wants the tool runner, no plan is asked. Once the panel lets go, the
    // inputs that already stood give a plan at the next update without a new wait, with class vH.
    plan();
    EXPECT_EQ(plan_calls(), 3);
    spr_visible(false);
    tick();
    sit_wait();
    EXPECT_EQ(plan_calls(), 4);
    EXPECT_NE(calls().back().find("\"class\":\"vH\""), std::string::npos) << calls().back();
}

TEST_F(SinRun, HeadingAndReadiness)
{
    // wcs indexes count up from G54: 2 is G56 and 7 is G59.2.
    s.ctl.wcs = 2;
    tick();
    EXPECT_STREQ(sin_view()->heading, "against the job's design · b.nc · G56");
    s.ctl.wcs = 7;
    tick();
    EXPECT_STREQ(sin_view()->heading, "against the job's design · b.nc · G59.2");
    s.ctl.wcs = 1;
    // Three readiness lines: the probe, the work zero and the machine; per the cases below, state
    // 0 is met, 1 is a note and 2 is a block.
    ASSERT_EQ(sin_view()->n_lines, 3);
    EXPECT_EQ(sin_view()->lines[0].state, 0);
    EXPECT_STREQ(sin_view()->lines[0].text, "The spindle holds the probe, calibrated");
    // The hint gives the calibration time and the ring's diameter of 20 with three decimals.
    EXPECT_STREQ(sin_view()->lines[0].hint, "(09:15, ring Ø20.000)");
    EXPECT_STREQ(sin_view()->lines[2].text, "The spindle stands, the machine is homed and idle");

    // The part cut with G55 at (10, 20, -5) plus a G92 shift.
    s.ctl.wcs_off[0] = 9, s.ctl.wcs_off[1] = 20, s.ctl.wcs_off[2] = -5;
    s.ctl.g92[0] = 1;
    s.job.running = 1;
    snprintf(s.job.name, sizeof s.job.name, "/home/u/B.NC");
    tick();
    s.job.running = 0;
    tick();
    // A check run of another program is not a cut.
    snprintf(s.state, sizeof s.state, "Check");
    s.job.running = 1;
    snprintf(s.job.name, sizeof s.job.name, "other.nc");
    tick();
    s.job.running = 0;
    snprintf(s.state, sizeof s.state, "Idle");
    struct {
        const char *zero;
        int state;
        const char *text;
    } cases[] = {
        {"[10.0009,20,-5]", 0, "G54 is the one the part was cut with"},
        {"[10,20,-5.001]", 0, "G54 is the one the part was cut with"},
        {"[10.002,20,-5]", 2, "The work zero is not the one the part was cut with: 0.002 mm off"},
        {"[10,null,-5]", 1, "Measure with the work zero the part was cut with"},
    };
    // Each case's plan reports its own zero_mpos. 0.0009 and 0.001 off still match, 0.002 off
    // blocks and gives the distance, and a missing coordinate leaves the zero unknown, a note that
    // does not block.
    for (auto &c : cases) {
        {
            std::lock_guard<std::mutex> g(sit_lock);
            sit_plan = R"({"structuredContent":{"plan":{"features":[{"feature":1,"op":"pocket","what":"rect 4 x 2"}],"zero_mpos":)" +
                       std::string(c.zero) + "}}}";
        }
        // A new place text for each case gives new inputs, so each case asks for its own plan.
        snprintf(s.setup.place, sizeof s.setup.place, "%s", c.zero);   // a new plan for each
        plan();
        EXPECT_EQ(sin_view()->zero_known, c.state != 1) << c.zero;
        EXPECT_EQ(sin_view()->lines[1].state, c.state) << c.zero;
        EXPECT_STREQ(sin_view()->lines[1].text, c.text);
        EXPECT_STREQ(sin_view()->why, c.state == 2 ? c.text : "") << "a note does not block";
        EXPECT_EQ(sin_view()->ready, c.state != 2);
    }

    struct {
        const char *tool, *state;
        double rpm;
        unsigned homed;
        int line, level;
        const char *text;
    } blocks[] = {
        {"flat 6", "Idle", 0, 7, 0, 2, "The spindle holds no touch probe"},
        {"probe 2 L30", "Idle", 1200, 7, 2, 2, "The spindle turns: stop it first (M5)"},
        {"probe 2 L30", "Idle", 0, 3, 2, 2, "Not homed: home the machine first"},
        {"probe 2 L30", "Alarm", 0, 7, 2, 2, "The machine is Alarm, not idle"},
    };
    for (auto &b : blocks) {
        snprintf(s.tool_spec, sizeof s.tool_spec, "%s", b.tool);
        snprintf(s.state, sizeof s.state, "%s", b.state);
        s.spindle.rpm = b.rpm;
        s.homed = b.homed;
        tick();
        EXPECT_EQ(sin_view()->lines[b.line].state, b.level) << b.text;
        EXPECT_STREQ(sin_view()->lines[b.line].text, b.text);
        EXPECT_STREQ(sin_view()->why, b.text);
        EXPECT_FALSE(sin_view()->ready);
    }
    snprintf(s.tool_spec, sizeof s.tool_spec, "probe 2 L30");
    // Without a calibration the probe line is only a note.
    s.probe_cal.have = 0;
    tick();
    EXPECT_EQ(sin_view()->lines[0].state, 1);
    EXPECT_STREQ(sin_view()->lines[0].text, "The probe is not calibrated: calibrate it on the ring first");
    // Following a real machine blocks the start, so sin_start(0) returns 0.
    s.shadow.on = 1;
    tick();
    EXPECT_STREQ(sin_view()->why, "The twin follows a real machine: probe there with its own control");
    EXPECT_EQ(sin_start(0), 0);

    // No program: the heading says so and nothing else counts.
    sai_program("", "");
    tick();
    EXPECT_STREQ(sin_view()->heading, "against the job's design · — · G55");
    EXPECT_STREQ(sin_view()->why, "No CAM job yet: generate a program in CAM first");
    // Without a program the items are emptied as well.
    EXPECT_EQ(sin_view()->n_items, 0);
}

TEST_F(SinRun, PlanAnswerRead)
{
    // Form index 2 (K) offers the plan's 3 extra form touches.
    sin_class(1, 2);
    plan();
    const sin_view_t *v = sin_view();
    EXPECT_STREQ(v->touches_line, "7 touches, about 2 minutes.");
    EXPECT_STREQ(v->form_line, "K: the form checks as well (flatness, perpendicularity, circularity), 3 more touches");
    // Of the three points, the one whose at has two numbers is dropped; a dir with negative Z
    // counts as downward and one along X as from the side.
    ASSERT_EQ(v->n_touches, 2) << "the point with two numbers is skipped";
    EXPECT_EQ(v->n_down, 1);
    EXPECT_EQ(v->n_side, 1);
    EXPECT_TRUE(v->touch_down[0]);
    EXPECT_FLOAT_EQ(v->touch_at[1][2], -1);
    EXPECT_STREQ(v->side_line, "Touches from the side (1)");
    EXPECT_STREQ(v->down_line, "Touches downward (1)");
    EXPECT_TRUE(v->zero_known);
    // The plan's JSON can still be fetched after the plan has been read.
    EXPECT_NE(sin_plan_json(), nullptr);

    // Under 90 s the time shows in seconds, and from 90 s in whole minutes (90 → 2, 120 → 2); one
    // touch is singular, and a seconds value that is not a number gives 0 touches and 0 s.
    struct {
        const char *plan, *line;
    } times[] = {
        {R"("touches":3,"seconds":45)", "3 touches, about 45 s."},
        {R"("touches":1,"seconds":89)", "1 touch, about 89 s."},
        {R"("touches":2,"seconds":90)", "2 touches, about 2 minutes."},
        {R"("seconds":"x")", "0 touches, about 0 s."},
    };
    // With form index 0 the form line becomes the hint to add H, K or L.
    sin_class(1, 0);
    for (auto &t : times) {
        {
            std::lock_guard<std::mutex> g(sit_lock);
            sit_plan = std::string(R"({"structuredContent":{"plan":{"features":[],)") + t.plan + "}}}";
        }
        snprintf(s.setup.place, sizeof s.setup.place, "%s", t.plan);
        plan();
        EXPECT_STREQ(v->touches_line, t.line);
        EXPECT_STREQ(v->form_line, "Add H, K or L for the form checks (more touches)");
        // These plans carry no zero_mpos, so the zero stays unknown.
        EXPECT_FALSE(v->zero_known);
    }
    // All four plans had no features, so the block asks the user to choose one.
    EXPECT_STREQ(v->why, "Choose at least one feature to measure");

    // Answers without a plan: the reason shows, the items stay, and the same inputs ask no more.
    int asked = plan_calls();
    struct {
        const char *answer, *fail, *error;
    } bad[] = {
        {R"({"structuredContent":{"error":"the job has no features"}})", "", "the job has no features"},
        {R"({"structuredContent":{"plan":[1]}})", "", "no plan in the answer"},
        {"not json", "", "no plan in the answer"},
        {"{}", "the twin is gone", "the twin is gone"},
    };
    // An error in the answer shows as given; a plan that is not an object, or text that is not
    // JSON, reads as "no plan in the answer"; a failing call shows the host's error.
    for (auto &b : bad) {
        {
            std::lock_guard<std::mutex> g(sit_lock);
            sit_plan = b.answer;
            sit_fail = b.fail;
        }
        snprintf(s.setup.place, sizeof s.setup.place, "bad %s", b.answer);
        plan();
        EXPECT_STREQ(v->plan_error, b.error);
        EXPECT_STREQ(v->why, b.error);
        EXPECT_STREQ(v->touches_line, "");
        EXPECT_FALSE(v->plan_ready);
        // Waiting another settle time with the same inputs asks nothing more, so only the plan()
        // call above is counted.
        plat_sleep(0.32);
        tick();
        sit_wait();
        EXPECT_EQ(plan_calls(), ++asked) << "once per inputs";
    }
}

TEST_F(SinRun, PlanTouchesStopAt400)
{
    std::string pts;
    // 450 identical side touches; only the first 400 are kept, and all of them count as side
    // touches.
    for (int i = 0; i < 450; i++) pts += std::string(i ? "," : "") + "{\"at\":[1,2,3],\"dir\":[1,0,0]}";
    sit_plan = R"({"structuredContent":{"plan":{"features":[],"points":[)" + pts + "]}}}";
    plan();
    EXPECT_EQ(sin_view()->n_touches, 400);
    EXPECT_EQ(sin_view()->n_side, 400);
}

TEST_F(SinRun, SwitchedOffFeaturesStopAt64)
{
    // Three plans of 24 features each, every one switched off: the 65th and later stay on.
    for (int first = 1; first <= 49; first += 24) {
        std::string fs;
        for (int f = first; f < first + 24; f++)
            fs += std::string(f > first ? "," : "") + "{\"feature\":" + std::to_string(f) + ",\"op\":\"pocket\",\"what\":\"rect 4 x 2\"}";
        sit_plan = R"({"structuredContent":{"plan":{"features":[)" + fs + "]}}}";
        snprintf(s.setup.place, sizeof s.setup.place, "off %d", first);
        plan();
        ASSERT_EQ(sin_view()->n_items, 24);
        for (int i = 0; i < 24; i++) sin_item_on(i, 0);
    }
    EXPECT_EQ(sin_view()->n_off, 64);
    // The next plan repeats features 49–72 from the last sit_plan: 49–64 come back off and 65–72
    // come back on.
    snprintf(s.setup.place, sizeof s.setup.place, "the next plan");
    plan();
    for (int i = 0; i < 24; i++) EXPECT_EQ(sin_view()->items[i].on, sin_view()->items[i].feature > 64) << sin_view()->items[i].feature;
}

// A programs' folder of the test's own with a CAM job for "b.nc".
struct SinItems : SinRun {
    std::string dir;
    void SetUp() override
    {
        SinRun::SetUp();
        char tmpl[] = "/tmp/kr5-sin-XXXXXX";
        // mkdtemp fills in the template in place and returns null on failure, which leaves dir
        // empty for the assert.
        dir = mkdtemp(tmpl) ? tmpl : "";
        ASSERT_NE(dir, "");
        progstore_set_root(dir.c_str());
        // The job gives the planner's items their depths and fits: the pocket is 6 deep, the drill
        // has fit H8 and the bore's diameter carries H7.
        json_node *job = json_parse(R"({"name":"b.nc","features":[)"
                                    R"({"op":"pocket","x0":0,"y0":0,"x1":40,"y1":20,"depth":6},)"
                                    R"({"op":"drill","x":10,"y":10,"d":5,"depth":4,"fit":"H8"},)"
                                    R"({"op":"bore","x":30,"y":10,"d":"10H7","depth":4}]})",
                                    nullptr, 0);
        char err[600] = "";
        ASSERT_EQ(cam_job_save("b.nc", job, nullptr, nullptr, 0, nullptr, err, sizeof err), 1) << err;
        json_free(job);
    }
    void TearDown() override
    {
        SinRun::TearDown();
        progstore_set_root(nullptr);
        // The folder is removed after the program store has let go of it.
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
};

TEST_F(SinItems, GroupedAndWorded)
{
    std::string more;
    // Features 4–26 add 23 contours, so with feature 27 the plan has 27 features, of which only 24
    // items are kept.
    for (int f = 4; f <= 26; f++)
        more += ",{\"feature\":" + std::to_string(f) + ",\"op\":\"contour\",\"what\":\"odd\",\"checks\":[\"width\"]}";
    sit_plan = R"({"structuredContent":{"plan":{"features":[)"
               R"({"feature":1,"op":"pocket","what":"rect 40 x 20","checks":["size_x","size_y","depth","size_x","flatness"]},)"
               R"({"feature":2,"op":"drill","what":"hole d 5","hole":1,"checks":["diameter","center_x","center_y"]},)"
               R"({"feature":2,"op":"drill","what":"hole d 5","hole":2,"checks":["diameter","center_x","center_y","perpendicular"]},)"
               R"({"feature":3,"op":"bore","what":"10","hole":1,"checks":["diameter"]},)"
               R"({"feature":2,"op":"drill","what":"hole d 5","hole":3,"checks":["diameter","depth"]})" +
               more + R"(,{"feature":27,"op":"engrave","what":"text","skip":"engraved with an end mill: x"}]}}})";
    plan();
    const sin_view_t *v = sin_view();
    ASSERT_EQ(v->n_items, 24) << "the 25th feature and later are dropped";
    // Titles take depth and fit from the CAM job; repeated checks are merged, and size_x with
    // size_y is worded as length and width.
    EXPECT_STREQ(v->items[0].title, "Pocket 40 × 20 · 6 deep");
    EXPECT_STREQ(v->items[0].checks, "length and width, depth, the floor's flatness");
    // The three holes of feature 2 group into one item titled "× 3", even though hole 3 comes
    // after feature 3. Their checks join: the centre checks read as position and perpendicular as
    // the axis' perpendicularity.
    EXPECT_STREQ(v->items[1].title, "Hole Ø5 H8 × 3");
    EXPECT_STREQ(v->items[1].checks, "diameter, position, the axis' perpendicularity, depth");
    EXPECT_STREQ(v->items[2].title, "Hole Ø10 H7");
    // A feature whose what is not understood is named by its op and number.
    EXPECT_STREQ(v->items[3].title, "contour 4");
    EXPECT_EQ(v->items[23].feature, 24);
    for (int i = 0; i < 24; i++) EXPECT_TRUE(v->items[i].on) << i;

    struct {
        const char *op, *what, *skip, *title, *why;
    } cases[] = {
        {"engrave", "text", "engraved with an end mill: its groove's walls are upright - not measured yet", "Engraving",
         "not measured: engravings, threads and 3D surfaces are not measured"},
        {"thread", "M6", "whatever the planner says", "Thread", "not measured: engravings, threads and 3D surfaces are not measured"},
        {"finish3d", "mesh", "3D surfaces: not measured yet (a chamfer's face and a V groove's flanks are - these are not planes)",
         "3D surface", "not measured: engravings, threads and 3D surfaces are not measured"},
        {"vcarve", "text", "a V-carving without a V-bit: not measured", "vcarve 1", "not measured: a V-carving without a V-bit: not measured"},
        {"contour", "circle d 30 outside", "a reason CAM does not write", "Boss Ø30", "not measured: a reason CAM does not write"},
        {"pocket", "circle d 12", "12 mm wide: a 3 mm ball does not fit with room to move - a 2 mm ball would", "Round pocket Ø12 · 6 deep",
         "not measured: 12 mm wide: a 3 mm ball does not fit with room to move - a 2 mm ball would"},
        {"contour", "circle d 12", "", "Round bore Ø12", ""},
        {"contour", "rect 5 x 2.5", "", "Outline 5 × 2.5", ""},
        {"slot", "slot 6 wide", "", "Slot 6 wide", ""},
        {"face", "faced 0.5 deep", "", "Face, 0.5 deep", ""},
        {"chamfer", "chamfer 1", "", "Chamfer 1", ""},
        {"vcarve", "V groove 60", "", "V groove", ""},
    };
    for (auto &c : cases) {
        sit_plan = std::string(R"({"structuredContent":{"plan":{"features":[{"feature":1,"op":")") + c.op + R"(","what":")" + c.what +
                   R"(","skip":")" + c.skip + R"("}]}}})";
        snprintf(s.setup.place, sizeof s.setup.place, "%s %s", c.op, c.what);
        plan();
        ASSERT_EQ(v->n_items, 1) << c.what;
        EXPECT_STREQ(v->items[0].title, c.title);
        EXPECT_STREQ(v->items[0].why, c.why);
        EXPECT_EQ(v->items[0].on, !c.why[0]) << c.what;
    }
}

namespace {

// A feature's entry of a measurement answer with the given checks.
std::string sit_feature(int feature, const char *op, const char *what, int hole, const std::string &checks)
{
    // Every feature entry sits at (10, 20), and checks is spliced in as raw JSON.
    return "{\"feature\":" + std::to_string(feature) + ",\"op\":\"" + op + "\",\"what\":\"" + what + "\",\"hole\":" +
           std::to_string(hole) + ",\"at\":[10,20],\"checks\":[" + checks + "]}";
}

std::string sit_answer(const std::string &features, int checks, int ok, int out)
{
    // The summary counts come from the caller's arguments, not from the checks themselves.
    return "{\"structuredContent\":{\"features\":[" + features + "],\"summary\":{\"checks\":" + std::to_string(checks) + ",\"ok\":" +
           std::to_string(ok) + ",\"out\":" + std::to_string(out) + "}}}";
}

// Diameter 5 ±0.1 measured 5.3 is out; depth 4 measured 4 is ok.
const char sit_out[] = R"({"name":"diameter","nominal":5,"tol":0.1,"measured":5.3,"predicted":5,"deviation":0.3,"verdict":"out"})";
const char sit_ok[] = R"({"name":"depth","nominal":4,"tol":0.1,"measured":4,"predicted":4,"deviation":0,"verdict":"ok"})";

}  // namespace

TEST_F(SinRun, StartAndMeasureTheOutOnesAgain)
{
    plan();
    ASSERT_TRUE(sin_view()->ready) << sin_view()->why;
    // Mode 1 measures again only the features with out checks, so it refuses before there is any
    // result.
    EXPECT_EQ(sin_start(1), 0) << "nothing measured yet";
    sin_item_on(0, 0);
    sin_item_on(2, 0);
    // Item 2 ends on after being switched off and on, so the request lists features 2 and 3; item
    // 0's feature 1 is left out.
    sin_item_on(2, 1);
    // Three checks are out: holes 1 and 2 of feature 5, and hole 2 of feature 2.
    measure(sit_answer(sit_feature(5, "drill", "hole d 5", 1, sit_out) + "," + sit_feature(2, "drill", "hole d 5", 1, sit_ok) + "," +
                           sit_feature(2, "drill", "hole d 5", 2, std::string(sit_ok) + "," + sit_out) + "," +
                           sit_feature(5, "drill", "hole d 5", 2, sit_out),
                       5, 2, 3));
    std::vector<std::string> c = calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c.back(), "inspect_part " + sit_canon(R"({"program":"b.nc","tol":{"class":"c"},"only":[2,3]})"));
    EXPECT_EQ(sin_view()->state, 2);
    EXPECT_EQ(sin_view()->n_out, 3);
    size_t before = calls().size();
    sit_measure = "{}";
    // Measuring the out ones again asks for features 5 and 2 in the order of the answer, including
    // feature 5, which no plan item names.
    ASSERT_EQ(sin_start(1), 1);
    sit_wait();
    ASSERT_EQ(calls().size(), before + 1);
    EXPECT_EQ(calls().back(), "inspect_part " + sit_canon(R"({"program":"b.nc","tol":{"class":"c"},"only":[5,2]})"));
    // That answer held no results: back to idle, with the reason.
    tick();
    EXPECT_EQ(sin_view()->state, 0);
    EXPECT_STREQ(sin_view()->run_error, "the inspection gave no answer");
    // With no results left there is nothing to measure again.
    EXPECT_EQ(sin_start(1), 0);

    plan();
    measure(sit_answer(sit_feature(1, "pocket", "rect 40 x 20", 0, sit_ok), 1, 1, 0));
    EXPECT_EQ(sin_view()->state, 2);
    before = calls().size();
    // An answer without out checks makes mode 1 refuse, and nothing is called.
    EXPECT_EQ(sin_start(1), 0) << "no out check";
    sit_wait();
    EXPECT_EQ(calls().size(), before);

    // A failed call keeps the runner's reason; a new cut clears the results.
    sit_fail = "the probe did not trigger";
    ASSERT_EQ(sin_start(0), 1);
    tick();
    // While a call runs, the block reads "Measuring…".
    EXPECT_STREQ(sin_view()->why, "Measuring…");
    // After the cancel the state goes back to 0, and the run keeps the host's failure as
    // run_error.
    sin_cancel();
    sit_wait();
    EXPECT_EQ(sin_view()->state, 0);
    EXPECT_STREQ(sin_view()->run_error, "the probe did not trigger");
    sit_fail.clear();
    plan();
    measure(sit_answer(sit_feature(1, "pocket", "rect 40 x 20", 0, sit_ok), 1, 1, 0));
    ASSERT_EQ(sin_view()->state, 2);
    // A new run of the program is a new cut, which clears the results shown.
    s.job.running = 1;
    tick();
    EXPECT_EQ(sin_view()->state, 0);
    s.job.running = 0;
}

// The results of one answer read through the self-test hook, put back after the test.
struct SinResult : ::testing::Test {
    // sin_test_result(nullptr) puts the record back, so no test leaves a result for the next one.
    void TearDown() override { sin_test_result(nullptr); }
    const sin_view_t *read(const std::string &answer)
    {
        sin_test_result(answer.c_str());
        return sin_view();
    }
};

namespace {

std::string sit_check(const char *name, double nominal, double tol, double measured, double predicted, const char *verdict,
                      const char *more = "")
{
    char b[600];
    // deviation is derived as measured − nominal; twin_cell 0.05 and class m are the same for
    // every check built here.
    snprintf(b, sizeof b,
             "{\"name\":\"%s\",\"nominal\":%.10g,\"tol\":%.10g,\"measured\":%.10g,\"predicted\":%.10g,\"deviation\":%.10g,"
             "\"twin_cell\":0.05,\"tol_basis\":{\"class\":\"m\"},\"verdict\":\"%s\"%s}",
             name, nominal, tol, measured, predicted, measured - nominal, verdict, more);
    return b;
}

// Fixed text that ends the cause when the measured value and the twin's differ; 0.050 is
// sit_check's twin_cell.
const std::string sit_append =
    " In the twin the two differ only by what it models of the probe - the ball's effective radius and, for a typical probe, its "
    "pre-travel, which a calibration in the ring gauge takes out - and by the size of its cells where it touches (0.050 here). "
    "Calibrate the probe in the ring gauge on the probe card and measure again; the inspection report shows the calibration and the "
    "compensation this measurement used.";

}  // namespace

TEST_F(SinResult, BossOutOfTolerance)
{
    // Ø30 ±0.1 measured 30.15 gives deviation +0.150, over by 0.150 − 0.1 = 0.050; the twin's
    // 30.02 is within tolerance, so the cause is the 0.130 between 30.15 and 30.02.
    const sin_view_t *v = read(sit_answer(sit_feature(4, "contour", "circle d 30 outside", 0, sit_check("diameter", 30, 0.1, 30.15, 30.02, "out")),
                                          1, 0, 1));
    ASSERT_EQ(v->n_rows, 1);
    const sin_row_t &r = v->rows[0];
    EXPECT_STREQ(r.label, "Boss diameter");
    EXPECT_STREQ(r.design, "Ø30");
    EXPECT_STREQ(r.tol, "±0.1 (m)");
    EXPECT_STREQ(r.measured, "30.150");
    EXPECT_STREQ(r.deviation, "+0.150");
    EXPECT_STREQ(r.twin, "30.020");
    EXPECT_STREQ(r.verdict, "✗ over by 0.050");
    // sign −1 and mark state −1 go with the out verdict.
    EXPECT_EQ(r.sign, -1);
    ASSERT_EQ(v->n_out_lines, 1);
    EXPECT_STREQ(v->out_lines[0], "Boss diameter 30.150, tolerance ±0.1, off by 0.050");
    EXPECT_STREQ(v->out_measured[0], "30.150");
    EXPECT_EQ(std::string(v->cause), "Boss diameter measures 0.130 off the part the twin cut, at the same touches." + sit_append);
    ASSERT_EQ(v->n_marks, 1);
    EXPECT_EQ(v->marks[0].kind, 1);
    EXPECT_EQ(v->marks[0].w, 30);
    EXPECT_EQ(v->marks[0].state, -1);
    EXPECT_STREQ(v->marks[0].label, "Boss ✗ 30.150");
    EXPECT_EQ(v->n_out, 1);
    EXPECT_STREQ(v->out_text, "1 out of tolerance");
    EXPECT_STREQ(v->ok_text, "0 within tolerance");
    EXPECT_STREQ(v->not_judged_text, "0 not judged");

    // With a twin value of 30.12, itself beyond 30.1, the cause points to the program instead.
    read(sit_answer(sit_feature(4, "contour", "circle d 30 outside", 0, sit_check("diameter", 30, 0.1, 30.15, 30.12, "out")), 1, 0, 1));
    EXPECT_STREQ(v->cause,
                 "The part the twin cut is out at these touches as well (Boss diameter 30.120): the program cuts it so - change it in CAM.");
}

TEST_F(SinResult, HoleUnderItsFitAndTheSelfTestAnswer)
{
    const char hole1[] = R"({"feature":1,"op":"bore","what":"8","hole":1,"at":[8,32],"checks":[)"
                         R"({"name":"diameter","nominal":8,"fit":"H7","tol_lower":0,"tol_upper":0.015,"measured":7.988,"predicted":8.005,)"
                         R"("deviation":-0.012,"verdict":"out"},)"
                         R"({"name":"center_x","nominal":8,"tol":0.2,"measured":8.01,"predicted":8,"deviation":0.01,"tol_basis":{"class":"m"},"verdict":"ok"},)"
                         R"({"name":"center_y","nominal":32,"tol":0.2,"measured":32.3,"predicted":32,"deviation":0.3,"tol_basis":{"class":"m"},"verdict":"out"}]})";
    // H7 on Ø8 is +0.015/0, so 7.988 is under the lower limit 8.000 by 0.012. The centre checks
    // merge into one row with X and Y joined by a newline, and Y's 0.3 against ±0.2 makes the row
    // over by 0.100.
    const sin_view_t *v = read(sit_answer(hole1, 3, 1, 2));
    ASSERT_EQ(v->n_rows, 2);
    EXPECT_STREQ(v->rows[0].label, "Hole 1 diameter");
    EXPECT_STREQ(v->rows[0].tol, "H7 +0.015/0");
    EXPECT_STREQ(v->rows[0].verdict, "✗ under by 0.012");
    EXPECT_STREQ(v->rows[1].label, "Hole 1 position X\nY");
    EXPECT_STREQ(v->rows[1].design, "8.000\n32.000");
    EXPECT_STREQ(v->rows[1].tol, "±0.2 (m)\n±0.2 (m)");
    EXPECT_STREQ(v->rows[1].deviation, "+0.010\n+0.300");
    EXPECT_STREQ(v->rows[1].verdict, "✗ over by 0.100") << "Y's out verdict wins";
    EXPECT_EQ(v->rows[1].sign, -1);
    ASSERT_EQ(v->n_out_lines, 2);
    EXPECT_STREQ(v->out_lines[0], "Hole 1 diameter 7.988, lower limit 8.000, under by 0.012");
    EXPECT_STREQ(v->out_lines[1], "Hole 1 position Y 32.300, tolerance ±0.2, off by 0.100");
    // 7.988 against the twin's 8.005 is 0.017 smaller; without twin_cell the cell size is left out
    // of the added text.
    EXPECT_EQ(std::string(v->cause).rfind("Hole 1 measures 0.017 smaller than the part the twin cut, at the same touches. In the twin", 0), 0u)
        << v->cause;
    EXPECT_NE(strstr(v->cause, "where it touches. Calibrate"), nullptr) << "no cell size given";

    const char selftest[] = R"({"structuredContent":{"features":[)"
                            R"({"feature":1,"op":"bore","what":"8","hole":1,"at":[8,32],"checks":[)"
                            R"({"name":"diameter","nominal":8,"fit":"H7","tol_lower":0,"tol_upper":0.015,"measured":7.992,"predicted":8.01,)"
                            R"("deviation":-0.008,"verdict":"not judged"},)"
                            R"({"name":"center_x","nominal":8,"tol":0.2,"measured":8,"deviation":0,"tol_basis":{"class":"m"},"verdict":"ok"},)"
                            R"({"name":"center_y","nominal":32,"tol":0.2,"measured":32,"deviation":0,"tol_basis":{"class":"m"},"verdict":"ok"}]},)"
                            R"({"feature":1,"op":"bore","what":"8","hole":2,"at":[52,32],"checks":[)"
                            R"({"name":"diameter","nominal":8,"tol":0.1,"measured":8,"deviation":0,"verdict":"ok"}]}],)"
                            R"("summary":{"checks":4,"ok":3,"out":0}}})";
    // A not-judged diameter gives its mark state 0 and the twin note. Nothing is out, so there are
    // no out lines and no cause, and not judged 1 is 4 − 3 − 0.
    read(selftest);
    ASSERT_EQ(v->n_marks, 2);
    EXPECT_EQ(v->marks[0].kind, 1);
    EXPECT_EQ(v->marks[0].state, 0);
    EXPECT_STREQ(v->marks[0].label, "Hole 1 7.992 · not judged in the twin");
    EXPECT_STREQ(v->marks[1].label, "Hole 2 ✓ 8.000");
    EXPECT_EQ(v->n_ok, 3);
    EXPECT_EQ(v->n_out, 0);
    EXPECT_EQ(v->n_not_judged, 1);
    EXPECT_STREQ(v->rows[1].label, "Hole 1 position X\nY");
    EXPECT_STREQ(v->rows[1].verdict, "✓");
    EXPECT_STREQ(v->rows[0].verdict, "not judged in the twin");
    EXPECT_EQ(v->n_out_lines, 0);
    EXPECT_STREQ(v->cause, "");
}

TEST_F(SinResult, ValuesFormAndMissingNumbers)
{
    // 6.0000002 rounds to a deviation of 0 and 9.9993 to −0.001. A form check shows its symbol and
    // a plain tolerance, and the angle check is in degrees with no class letter because its
    // tolerance is given. size_x without numbers shows dashes, and straightness 0.05 against 0.02
    // is over by 0.030.
    std::string checks = sit_check("depth", 6, 0.1, 6.0000002, 6, "ok") + "," + sit_check("width", 10, 0.1, 9.9993, 10, "ok") + "," +
                         sit_check("flatness", 0, 0.05, 0.02, 0.01, "ok", ",\"form\":true") + "," +
                         R"({"name":"chamfer_angle","nominal":45,"tol":0.5,"measured":46,"deviation":1,"tol_basis":{"given":true},"verdict":"out"},)"
                         R"({"name":"size_x"},)" +
                         R"({"name":"straightness_x","tol":0.02,"measured":0.05,"tol_basis":{"class":"K"},"verdict":"out"},)" +
                         R"({"name":"groove_offset","nominal":1,"tol":0.1,"measured":1,"deviation":0,"tol_basis":{"given":1},"verdict":"no tolerance"})";
    const sin_view_t *v = read(sit_answer(sit_feature(1, "pocket", "rect 40 x 20", 0, checks) + "," +
                                              R"({"feature":2,"op":"engrave","what":"text","why":"a V-carving without a V-bit: not measured"})",
                                          7, 3, 2));
    // Seven checks plus the engraving's why make eight rows.
    ASSERT_EQ(v->n_rows, 8);
    EXPECT_STREQ(v->rows[0].label, "Pocket depth");
    EXPECT_STREQ(v->rows[0].deviation, "0");
    EXPECT_STREQ(v->rows[1].label, "Pocket width");
    EXPECT_STREQ(v->rows[1].deviation, "-0.001");
    EXPECT_STREQ(v->rows[2].label, "Pocket floor's flatness");
    EXPECT_STREQ(v->rows[2].design, "⏥");
    EXPECT_STREQ(v->rows[2].deviation, "");
    EXPECT_STREQ(v->rows[2].tol, "0.05 (m)");
    EXPECT_STREQ(v->rows[3].label, "Pocket angle");
    EXPECT_STREQ(v->rows[3].design, "45.00°");
    EXPECT_STREQ(v->rows[3].tol, "±0.5° ");
    EXPECT_STREQ(v->rows[3].verdict, "✗ over by 0.50°");
    EXPECT_STREQ(v->rows[4].label, "Pocket length X");
    EXPECT_STREQ(v->rows[4].design, "—");
    EXPECT_STREQ(v->rows[4].tol, "—");
    EXPECT_STREQ(v->rows[4].measured, "—");
    EXPECT_STREQ(v->rows[4].deviation, "—");
    EXPECT_STREQ(v->rows[4].verdict, "not measured");
    EXPECT_EQ(v->rows[4].sign, 0);
    EXPECT_STREQ(v->rows[5].label, "Pocket straightness");
    EXPECT_STREQ(v->rows[5].design, "⏤");
    EXPECT_STREQ(v->rows[5].tol, "0.02 (K)");
    EXPECT_STREQ(v->rows[5].verdict, "✗ over by 0.030");
    EXPECT_STREQ(v->rows[6].tol, "±0.1");
    EXPECT_STREQ(v->rows[6].verdict, "no tolerance");
    EXPECT_STREQ(v->rows[7].label, "engrave 2") << "op and number, as the planner names it";
    EXPECT_STREQ(v->rows[7].verdict, "not measured");
    EXPECT_STREQ(v->rows[7].why, "a V-carving without a V-bit: not measured");
    // The pocket's mark shows only ✗ and no value, with kind 2.
    EXPECT_STREQ(v->marks[0].label, "Pocket ✗");
    EXPECT_EQ(v->marks[0].kind, 2);
    EXPECT_EQ(v->n_marks, 1) << "a feature without checks has no mark";
    ASSERT_EQ(v->n_out_lines, 2);
    EXPECT_STREQ(v->out_lines[1], "Pocket straightness 0.050, tolerance 0.02, over by 0.030");
    // Neither out check has a predicted value, so there is no cause.
    EXPECT_STREQ(v->cause, "") << "no twin value to compare with";
    // Not judged 2 equals 7 − 3 − 2 from the summary.
    EXPECT_EQ(v->n_not_judged, 2);

    // A check without a class letter or verdict.
    read(sit_answer(sit_feature(1, "pocket", "rect 40 x 20", 0, R"({"name":"size_y","nominal":20,"tol":0.2,"measured":20})"), 1, 0, 0));
    // Without tol_basis the class shows as ?, and a missing verdict reads as not measured.
    EXPECT_STREQ(v->rows[0].tol, "±0.2 (?)");
    EXPECT_STREQ(v->rows[0].verdict, "not measured");
}

TEST_F(SinResult, ListsStopAtTheirLimits)
{
    std::string features;
    for (int f = 1; f <= 30; f++) {
        std::string checks;
        // 30 features of 4 out checks each: 120 rows are kept to 96, 30 marks to 24 and the out
        // lines to 6.
        for (int c = 0; c < 4; c++) checks += std::string(c ? "," : "") + sit_check("depth", 4, 0.1, 4.5, 4, "out");
        features += std::string(f > 1 ? "," : "") + sit_feature(f, "pocket", "rect 4 x 2", 0, checks);
    }
    const sin_view_t *v = read(sit_answer(features, 120, 0, 120));
    EXPECT_EQ(v->n_rows, 96);
    EXPECT_EQ(v->n_marks, 24);
    EXPECT_EQ(v->n_out_lines, 6);
    EXPECT_EQ(v->n_out, 120) << "the counts come from the summary";
}

TEST_F(SinResult, TableTextAndTheHookPutsTheRecordBack)
{
    int rev = sin_view()->rev;
    EXPECT_EQ(sin_view()->n_rows, 0);
    // With no rows there is no table text.
    EXPECT_EQ(sin_table_text(), nullptr);
    read(sit_answer(sit_feature(3, "bore", "circle d 12", 0,
                                sit_check("center_x", 5, 0.2, 5.1, 5, "ok") + "," + sit_check("center_y", 6, 0.2, 6, 6, "not judged")),
                    2, 1, 0));
    // The caller frees the text. It holds the header and then one line with tab-separated columns;
    // centre X and Y are joined by " / ", and the one not-judged check sets the row's verdict.
    char *t = sin_table_text();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "Check\tDesign\tTolerance\tMeasured\tDeviation\tTwin\tVerdict\n"
                    "Round bore centre X / Y\t5.000 / 6.000\t±0.2 (m) / ±0.2 (m)\t5.100 / 6.000\t+0.100 / 0\t5.000 / 6.000\t"
                    "not judged in the twin\n");
    free(t);
    EXPECT_EQ(sin_view()->rows[0].sign, 0);
    // Clearing the hook empties the record and restores the revision it had before.
    sin_test_result(nullptr);
    EXPECT_EQ(sin_view()->n_rows, 0);
    EXPECT_EQ(sin_view()->rev, rev);
    EXPECT_EQ(sin_table_text(), nullptr);
}
