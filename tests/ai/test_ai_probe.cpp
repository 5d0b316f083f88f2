// The probe cycle: readiness, pacing and card times from their inputs; the arguments refused
// before any machine; and on practice machines with a touch probe in the spindle an edge found
// and the work offset moved, a ring-gauge calibration held in the session and then kept, the vise
// and a turned blank refusing what cannot be touched, dry runs with the spindle turning and
// before homing; and on the user's window a cycle too long for the call's wait, then one that runs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ai/ai_control.h"
#include "ai/ai_probe.h"
#include "ai/ai_probe_ready.h"
#include "ai/ai_session.h"
#include "ai/ai_setup_tools.h"
#include "ai_results_fixture.h"
#include "foundation/json.h"
#include "session/rt.h"
#include "stock/stock.h"

namespace {

// A 60 x 40 x 10 block of 6061-T6 on tape at X100 Y75, placed by pb_ready before most cycles.
const char *const PB_BLOCK = "{\"op\":\"place\",\"shape\":\"block\",\"size\":[60,40,10],\"material\":\"6061-T6\","
                             "\"fixture\":\"tape\",\"at\":[100,75]}";
// A tube on tape at the same spot. ARingGaugeCalibrationHeldThenKept expects ring_d 20 from it, so
// its second size is the bore the calibration measures.
const char *const PB_RING = "{\"op\":\"place\",\"shape\":\"tube\",\"size\":[50,20,10],\"material\":\"6061-T6\","
                            "\"fixture\":\"tape\",\"at\":[100,75]}";
// The ideal probe model. ARingGaugeCalibrationHeldThenKept compares it with the typical one, whose
// triggering the calibration must correct.
const char *const PB_IDEAL = "probe 2 L30 ideal";

// A handler called as the dispatcher calls it, in a session of the test's.
struct PbCall {
    // call carries the session, tool name and arguments in; after the handler it holds its text,
    // error, is_error and output.
    PoolCall call;
    // ok is what rs_do returns for the handler. A tool can return ok and still answer with
    // is_error set, as the missed edge does.
    bool ok;
    // out is parsed from the call's output once, in the constructor, and freed in the destructor.
    // It is null when the output is not JSON.
    json_node *out = nullptr;
    PbCall(uint32_t no, ai_tool_fn handler, const std::string &args, ai_session *session = nullptr) : call(no)
    {
        // Calls share the test's session, so a calibration measured in one call can be saved by
        // its cal_id in a later one.
        call.c.session = session;
        // The tool name is probe_cycle for every handler passed here, including machine_control
        // and the setup tools.
        call.c.tool = "probe_cycle";
        call.args(args.c_str());
        ok = rs_do(call, handler);
        out = json_parse(call.out().c_str(), nullptr, 0);
    }
    ~PbCall() { json_free(out); }
    std::string text() const { return call.c.text; }
    std::string error() const { return call.c.error; }
    std::string str(const char *path) const { return json_str(json_path(out, path), "<none>"); }
    // An absent number reads as NAN, which equals nothing, so EXPECT_EQ on a missing member fails.
    double num(const char *path) const { return json_path_num(out, path, NAN); }
    // The check of that key among "checks".
    json_node *check(const char *key) const
    {
        // A linear search of the checks array for the item with that key. It returns null when
        // there is none.
        json_node *all = json_get(out, "checks");
        for (size_t i = 0; all && i < all->count; i++)
            if (!strcmp(json_str(json_get(json_at(all, i), "key")), key)) return json_at(all, i);
        return nullptr;
    }
};

// "sandbox" homed with the blank, the tool in the spindle and, when asked, G54 on the blank's
// front-left top corner.
bool pb_ready(const char *blank, const char *spec, bool zero)
{
    PoolCall call(900);
    // The blank is placed first; only if that succeeds is the tool set on the same call.
    bool ok = rs_ready(call, blank);
    if (ok) {
        call.args((std::string("{\"machine\":\"sandbox\",\"spec\":\"") + spec + "\"}").c_str());
        // When the tool cannot be set, rs_zero is never tried, because of the short-circuit. With
        // zero false, G54 is left as the placing left it.
        ok = t_setup_tool(&call.c) && (!zero || rs_zero(call));
    }
    // ADD_FAILURE records the reasons but does not stop the test, so each caller asserts on the
    // returned result.
    if (!ok) ADD_FAILURE() << call.c.error << " " << call.c.twin_error;
    // The machine is released whatever happened, so the next call can take sandbox.
    release_twin(&call.c);
    return ok;
}

// The machine's state frame member at a path.
double pb_frame(const char *path, const char *machine = "sandbox")
{
    PoolCall call(901);
    call.args((std::string("{\"machine\":\"") + machine + "\"}").c_str());
    double v = NAN;
    if (use_twin(&call.c, true)) {
        json_node *s = rq(&call.c, "{\"cmd\":\"state\"}", 60);
        // The number is read from the frame member of the state answer. It stays NAN if the
        // machine could not be taken.
        v = json_path_num(json_get(s, "frame"), path, NAN);
        json_free(s);
    }
    release_twin(&call.c);
    return v;
}

// The machine's kept calibration's words ("" when it keeps none).
std::string pb_kept()
{
    PoolCall call(903);
    call.args("{\"machine\":\"sandbox\"}");
    // "<no answer>" marks a machine that could not be reached or did not answer. An empty string
    // means it answered but keeps no calibration.
    std::string kept = "<no answer>";
    if (use_twin(&call.c, true)) {
        json_node *a = rq(&call.c, "{\"cmd\":\"probe_cal\"}", 30);
        // probe_cal.kept is read from the answer, and a missing one reads as empty.
        if (a) kept = json_str(json_path(a, "probe_cal.kept"), "");
        json_free(a);
    }
    release_twin(&call.c);
    return kept;
}

// Whether each member the tool's output schema types has that type in the answer (clients check it).
std::string pb_schema_misfits(const json_node *answer)
{
    std::string misfits;
    // The tool table is scanned for probe_cycle, and each of its output schemas is parsed and
    // checked against the answer.
    for (const ai_tool &t : tools) {
        if (strcmp(t.name, "probe_cycle")) continue;
        json_node *schema = json_parse(t.output_schema, nullptr, 0);
        json_node *props = json_get(schema, "properties");
        for (size_t i = 0; props && i < props->count; i++) {
            // Only members present in the answer are checked; a schema property the answer leaves
            // out is skipped.
            json_node *v = json_get(const_cast<json_node *>(answer), props->keys[i]);
            if (!v) continue;
            json_node *type = json_get(props->items[i], "type");
            bool fits = false;
            // type may be one name or an array of names; a single name runs the loop once. number
            // and integer both map to JSON_NUMBER. Any other name maps to -1 and never fits, so a
            // null value typed ["string","null"] counts as a misfit.
            for (size_t k = 0; type && k < (type->kind == JSON_ARRAY ? type->count : 1); k++) {
                const char *name = json_str(type->kind == JSON_ARRAY ? json_at(type, k) : type, "");
                int kind = !strcmp(name, "object") ? JSON_OBJECT : !strcmp(name, "array") ? JSON_ARRAY
                         : !strcmp(name, "string") ? JSON_STRING : !strcmp(name, "boolean") ? JSON_BOOL
                         : !strcmp(name, "number") || !strcmp(name, "integer") ? JSON_NUMBER : -1;
                fits |= kind == (int)v->kind;
            }
            // Misfits are returned as their names, each with a leading space. An empty result
            // means every present member fits.
            if (!fits) misfits += std::string(" ") + props->keys[i];
        }
        json_free(schema);
    }
    return misfits;
}

bool pb_lines(std::initializer_list<const char *> lines)
{
    PoolCall call(902);
    call.args("{\"machine\":\"sandbox\"}");
    std::vector<const char *> v(lines);
    // The lines are sent only if the machine is taken, and the wait for idle runs only if the send
    // worked. Any failing step gives false.
    bool ok = use_twin(&call.c, true) && send_lines(&call.c, v.data(), (int)v.size()) && until(&call.c, "idle", 30, 30);
    release_twin(&call.c);
    return ok;
}

}   // namespace

TEST(AiProbePace, WindowPaceAndCardTimes)
{
    struct {
        double factor, speed, pace;
    } paces[] = {{4, 3.2, 3.2}, {4, 0.3, 4}, {0, 0.8, 1}, {0, 37.5, 37.5}, {1, 1, 1}};
    for (auto &k : paces) EXPECT_DOUBLE_EQ(window_pace_of(k.factor, k.speed), k.pace) << k.factor << " " << k.speed;
    struct {
        double seconds;
        const char *text;
    } times[] = {{89, "89 s"}, {150, "3 minutes"}, {90, "2 minutes"}, {0.4, "0 s"}};
    for (auto &k : times) {
        char out[64];
        card_time(out, sizeof out, k.seconds);
        EXPECT_STREQ(out, k.text) << k.seconds;
    }
}

TEST(AiProbePace, TooLongInTheCallsWords)
{
    const std::string machine = "practice machine sandbox (the user does not see it)";
    struct {
        bool inspect;
        const char *split;
        double seconds;
        std::string error;
    } cases[] = {
        {false, nullptr, 100, "this cycle takes about 100 s on " + machine + ", longer than one call may wait (45 s): "
                              "fewer points, a shorter search, or a background machine"},
        {true, "only: [1, 2], then [3]", 100,
         "this inspection takes about 100 s of machine time on " + machine + " - 100 s at its pace (x1), longer than one "
         "call may wait (45 s): measure it in calls that fit - only: [1, 2], then [3], each after the first with "
         "continue: \"last\" (one record and one report over them all) - or have the user run the simulation at x3 or "
         "faster, then it fits one call; or a background machine"},
        {true, "", 100, "this inspection takes about 100 s on " + machine + " (100 s at its pace, x1), longer than one "
                        "call may wait (45 s): fewer features at a time (only: [1, 2 ...]), or a background machine"},
    };
    // too_long returns 0 and leaves its sentence in the call's error. In the split case, 100 s at
    // x3 is about 33 s, within the 45 s wait, while x2 would give 50 s.
    for (auto &k : cases) {
        PoolCall call(1090);
        EXPECT_EQ(too_long(&call.c, k.inspect, k.split, k.seconds), 0);
        EXPECT_EQ(std::string(call.c.error), k.error);
    }
    // The window's own cards wait longer and say it in their own words, at the simulation's pace.
    PoolCall card(1091);
    // window_ui marks the call as a window card. Its wait is probe_wait's 300 s instead of 45 s,
    // and the time is scaled by the simulation's pace.
    card.c.window_ui = 1;
    double pace = rt_pace();
    char took[64], waits[64], probe[400], inspect[400];
    // The expected time is 1200 s divided by the current pace from rt_pace. At pace 1 that is "20
    // minutes", longer than the card's 300 s wait.
    card_time(took, sizeof took, 1200 / pace);
    card_time(waits, sizeof waits, 300);
    snprintf(probe, sizeof probe, "This cycle takes %s at this simulation speed, longer than the card waits (%s). Run the "
             "simulation faster and start again.", took, waits);
    snprintf(inspect, sizeof inspect, "This measurement takes %s at this simulation speed, longer than the card waits "
             "(%s). Untick some features, or run the simulation faster, and start again.", took, waits);
    EXPECT_EQ(probe_wait(&card.c), 300);
    EXPECT_EQ(too_long(&card.c, false, nullptr, 1200), 0);
    EXPECT_STREQ(card.c.error, probe);
    EXPECT_EQ(too_long(&card.c, true, "only: [1]", 1200), 0);
    EXPECT_STREQ(card.c.error, inspect);
}

// probe_ready gives 1 for a wrong tool or a triggered input, 2 for a spindle that turns or a
// machine not idle, and 0 when ready. The third case turns and is triggered and gets 1, so the
// triggered input is reported before the spindle.
TEST(AiProbeReady, FromTheFrame)
{
    const std::string not_probe = ", not a touch probe: setup_tool {spec: \"probe 2 L30\"} first (a cutter driven into "
                                  "the work with G38 breaks)";
    const std::string triggered = "the probe input reads triggered before the cycle: the probe touches something now, "
                                  "or it is not connected (wired normally closed, a broken wire reads as triggered) - "
                                  "move it clear or check it";
    const std::string turns = "the spindle turns: a touch probe probes with the spindle stopped (M5)";
    struct {
        const char *frame;
        bool idle;
        int result;
        std::string text;
    } cases[] = {
        {R"({"tool_spec":"","state":"Idle"})", false, 1, "the spindle holds no tool" + not_probe},
        {R"({"tool_spec":"flat 6","state":"Idle"})", false, 1, "the spindle holds flat 6" + not_probe},
        {R"({"tool_spec":"probe 2 L30","probe":1,"ctl":{"sp":1},"spindle":{"rpm":9000},"state":"Idle"})", false, 1,
         triggered},
        {R"({"tool_spec":"probe 2 L30","probe":0,"ctl":{"sp":0},"spindle":{"rpm":12000},"state":"Idle"})", false, 2, turns},
        {R"({"tool_spec":"probe 2 L30","probe":1,"tp":{"on":1,"open":1},"state":"Idle"})", false, 1, triggered},
        {R"({"tool_spec":"probe 2 L30","probe":1,"tp":{"on":0,"open":0},"state":"Idle"})", true, 0, ""},
        {R"({"tool_spec":"probe 2 L30","probe":0,"ctl":{"sp":1},"state":"Idle"})", false, 2, turns},
        {R"({"tool_spec":"probe 2 L30","probe":0,"state":"Alarm"})", true, 2, "the machine is Alarm, not idle"},
        {R"({"tool_spec":"probe 2 L30","probe":0})", true, 2, "the machine is ?, not idle"},
        {R"({"tool_spec":"probe 2 L30","probe":0,"state":"Alarm"})", false, 0, ""},
        {R"({"tool_spec":"probe 3 L30","probe":0,"state":"Idle"})", true, 0, ""},
    };
    // A state is judged only when idle is true: Alarm with idle false gives 0. A missing state
    // reads as ?, and the probe 3 spec is accepted like probe 2.
    for (auto &k : cases) {
        json_node *f = json_parse(k.frame, nullptr, 0);
        stock_tool_t tool = {};
        // msg starts as "x", so an empty message after a ready frame shows the function clears it.
        char msg[400] = "x";
        EXPECT_EQ(probe_ready(f, k.idle, &tool, msg, sizeof msg), k.result) << k.frame;
        EXPECT_EQ(msg, k.text) << k.frame;
        // Whenever the spindle holds a probe, the tool is filled as TOOL_PROBE, even when the
        // answer is triggered or not idle. Only a wrong tool leaves it unset.
        if (k.result != 1 || k.text == triggered) {
            EXPECT_EQ(tool.kind, (uint32_t)TOOL_PROBE) << k.frame;
        }
        json_free(f);
    }
}

class AiProbe : public AiPoolTest {
protected:
    ai_session *session = nullptr;
    void SetUp() override
    {
        AiPoolTest::SetUp();
        // Each test gets a new session, freed in TearDown before the base TearDown runs.
        session = ai_session_new(nullptr, nullptr);
    }
    void TearDown() override
    {
        ai_session_free(session);
        AiPoolTest::TearDown();
    }
};

TEST_F(AiProbe, ArgumentsRefusedBeforeAnyMachine)
{
    struct {
        const char *args, *error;
    } cases[] = {
        {R"({"cycle":"pocket"})", "probe_cycle wants cycle: edge (a face of the blank: side x-, x+, y-, y+), corner "
                                  "(front-left ...; inside: a pocket's), bore, boss, surface or calibrate (a ring gauge "
                                  "of known d)"},
        {R"({})", "probe_cycle wants cycle: edge (a face of the blank: side x-, x+, y-, y+), corner (front-left ...; "
                  "inside: a pocket's), bore, boss, surface or calibrate (a ring gauge of known d)"},
        {R"({"cycle":"edge","save":"cal1"})", "save: a calibration's cal_id - cycle calibrate"},
        {R"({"cycle":"calibrate","save":"cal1"})", "save: no calibration cal1 measured in this session and not kept yet "
                                                   "- probe_cycle {cycle: \"calibrate\", keep: false} measures one and "
                                                   "gives its cal_id"},
    };
    // The arguments are refused before a machine is taken: the pool's first machine still has an
    // empty name after each call.
    for (auto &k : cases) {
        PbCall c(1100, t_probe_cycle, k.args, session);
        EXPECT_FALSE(c.ok) << k.args;
        EXPECT_EQ(c.error(), k.error) << k.args;
        EXPECT_EQ(pool.machines[0].name[0], 0) << "no machine was taken for " << k.args;
    }
}

TEST_F(AiProbe, AnEdgeFoundAndTheWorkOffsetMoved)
{
    ASSERT_TRUE(pb_ready(PB_BLOCK, PB_IDEAL, true));
    // This is the G54 X offset after pb_ready zeroed it on the blank's corner.
    double g54 = pb_frame("ctl.wcs_off.0");
    // G54 two millimetres to the right of the corner: the face then lies at work X -2.
    char shifted[80];
    // G10 L2 P1 sets G54's X offset. Raising it by 2 puts the work origin 2 mm further along
    // machine X, so the face that was at work X 0 now lies at work X -2.
    snprintf(shifted, sizeof shifted, "G10 L2 P1 X%.4f", g54 + 2);
    ASSERT_TRUE(pb_lines({shifted}));

    // Without set, the face is only found: sent stays empty. The four reports are the probing
    // moves named in the expectation.
    PbCall plain(1101, t_probe_cycle, R"({"cycle":"edge","side":"x-","machine":"sandbox"})", session);
    ASSERT_TRUE(plain.ok) << plain.error();
    EXPECT_FALSE(plain.call.c.is_error) << plain.call.out();
    EXPECT_NEAR(plain.num("work.x"), -2, 0.01) << plain.call.out();
    EXPECT_EQ(plain.str("sent"), "");
    EXPECT_EQ(plain.num("reports"), 4) << "protect, fast, release and slow";
    EXPECT_NE(plain.text().find("The blank's x- face is at x "), std::string::npos) << plain.text();
    EXPECT_EQ(pb_schema_misfits(plain.out), "") << plain.call.out();

    // set x 0 makes the found face work X 0. The new offset is the shifted one plus the found
    // value: (g54 + 2) + (-2) = g54.
    PbCall set(1102, t_probe_cycle, R"({"cycle":"edge","side":"x-","set":{"x":0},"machine":"sandbox"})", session);
    ASSERT_TRUE(set.ok) << set.error();
    std::string line = set.str("set");
    EXPECT_EQ(line.rfind("G10 L2 P1 X", 0), 0u) << set.call.out();
    EXPECT_EQ(set.str("sent"), line);
    EXPECT_NE(set.text().find("; set: " + line), std::string::npos) << set.text();
    EXPECT_NEAR(pb_frame("ctl.wcs_off.0") - (g54 + 2), set.num("work.x"), 0.001) << "G54 X moved by what was found";
    EXPECT_NEAR(pb_frame("ctl.wcs_off.0"), g54, 0.01);

    // A face that is not there: the touch meets nothing, and no value is made up.
    PbCall miss(1103, t_probe_cycle, R"({"cycle":"edge","side":"x-","at":[-20,20],"set":{"x":0},"machine":"sandbox"})",
                session);
    ASSERT_TRUE(miss.ok) << miss.error();
    EXPECT_TRUE(miss.call.c.is_error);
    EXPECT_EQ(miss.str("error"), "the cycle stopped after 1 of its 4 probing moves: no [PRB:] for fast of touch 1 (an "
                                 "alarm? the machine's state says)") << miss.call.out();
    EXPECT_EQ(miss.num("alarms.0.code"), 5) << "the controller's own: no contact within the travel";
    EXPECT_EQ(miss.str("cycle"), "");
    EXPECT_EQ(json_get(miss.out, "result"), nullptr);
    EXPECT_EQ(miss.str("sent"), "") << "no offset moved";
    EXPECT_EQ(miss.text().rfind("Touch-probe cycle edge on practice machine sandbox (the user does not see it) failed: "
                                "the cycle stopped after 1 of its 4 probing moves", 0), 0u) << miss.text();
    EXPECT_NE(miss.text().find(" (an alarm stopped the machine: machine_control {action: \"unlock\"} after looking at it)"),
              std::string::npos);
    EXPECT_NEAR(pb_frame("ctl.wcs_off.0"), g54, 0.01);
}

TEST_F(AiProbe, ARingGaugeCalibrationHeldThenKept)
{
    // The tube is placed with no zeroing, since the ring calibration measures the bore, not the
    // work offset.
    ASSERT_TRUE(pb_ready(PB_RING, PB_IDEAL, false));
    const char *measure = R"({"cycle":"calibrate","keep":false,"machine":"sandbox"})";
    // keep false measures and holds the calibration in the session as cal1, but nothing is kept on
    // the machine.
    PbCall first(1110, t_probe_cycle, measure, session);
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.str("cal_id"), "cal1") << first.call.out();
    EXPECT_EQ(first.num("result.ring_d"), 20) << "the tube's bore";
    EXPECT_EQ(first.str("calibration_not_kept"), "not asked to (keep false) - probe_cycle {cycle: \"calibrate\", save: "
                                                 "\"cal1\"} keeps it");
    EXPECT_EQ(pb_kept(), "") << "nothing kept on the machine yet";

    // Saving cal1 keeps it on the machine. calibration_kept repeats the machine's own words for
    // it.
    PbCall save(1111, t_probe_cycle, R"({"cycle":"calibrate","save":"cal1","machine":"sandbox"})", session);
    ASSERT_TRUE(save.ok) << save.error();
    EXPECT_FALSE(save.call.c.is_error) << save.call.out();
    EXPECT_EQ(save.str("saved"), "cal1");
    EXPECT_EQ(save.str("calibration_kept"), pb_kept()) << save.call.out();
    EXPECT_NE(pb_kept(), "");
    EXPECT_EQ(save.text().rfind("Calibration cal1 kept by practice machine sandbox", 0), 0u) << save.text();

    // A second measurement is held as cal2 and takes cal1's place, so saving cal1 afterwards is
    // refused.
    PbCall second(1112, t_probe_cycle, measure, session);
    EXPECT_EQ(second.str("cal_id"), "cal2") << second.call.out();
    PbCall stale(1113, t_probe_cycle, R"({"cycle":"calibrate","save":"cal1","machine":"sandbox"})", session);
    EXPECT_FALSE(stale.ok) << "only the last measurement is held";
    EXPECT_EQ(stale.error().rfind("save: no calibration cal1 measured in this session", 0), 0u) << stale.error();

    // A bore cycle now uses the kept calibration: its effective radius equals the one the ring
    // measured.
    PbCall bore(1114, t_probe_cycle, R"({"cycle":"bore","machine":"sandbox"})", session);
    ASSERT_TRUE(bore.ok) << bore.error();
    EXPECT_EQ(bore.str("comp.source").rfind("this machine's ring-gauge calibration of ", 0), 0u) << bore.call.out();
    EXPECT_NEAR(bore.num("comp.r_eff"), first.num("result.r_eff"), 1e-4) << "the kept calibration compensates it";
    EXPECT_EQ(bore.text().find("uncalibrated"), std::string::npos) << bore.text();

    // Kept for this 2 mm ball of the ideal model: not for another ball, nor for another probe model.
    PoolCall call(1115);
    // The arguments name the typical probe, but the tool is not changed until t_setup_tool. So
    // probe_cal_get still sees the ideal probe, and it finds the calibration for a 2 mm ball but
    // not for 3.
    call.args(R"({"machine":"sandbox","spec":"probe 2 L30 typical"})");
    ASSERT_TRUE(use_twin(&call.c, true));
    probe_comp comp = {};
    char source[300] = "x";
    EXPECT_EQ(probe_cal_get(&call.c, &comp, source, sizeof source, 2), 1);
    EXPECT_NEAR(comp.r_eff, first.num("result.r_eff"), 1e-4);
    EXPECT_EQ(probe_cal_get(&call.c, &comp, source, sizeof source, 3), 0);
    EXPECT_STREQ(source, "");
    ASSERT_TRUE(t_setup_tool(&call.c)) << call.c.error;
    // After the tool change to the typical probe, the kept calibration no longer applies, and
    // source says why.
    EXPECT_EQ(probe_cal_get(&call.c, &comp, source, sizeof source, 2), 0);
    EXPECT_EQ(std::string(source).rfind("none: this machine's ring-gauge calibration of ", 0), 0u) << source;
    EXPECT_NE(std::string(source).find(" was made with the ideal probe, not this typical one - calibrate this one on the "
                                       "ring gauge (probe_cycle calibrate)"), std::string::npos) << source;
    release_twin(&call.c);

    // The typical probe triggers late and by direction: calibrated on the ring, its bore comes out true.
    PbCall raw(1116, t_probe_cycle, R"({"cycle":"bore","machine":"sandbox"})", session);
    ASSERT_TRUE(raw.ok) << raw.error();
    EXPECT_NE(raw.text().find(" - uncalibrated: off by twice the probe's pretravel"), std::string::npos) << raw.text();
    // A calibrate with no keep argument keeps its result, as calibration_kept shows. The typical
    // probe's lobing comes out above zero.
    PbCall typical(1117, t_probe_cycle, R"({"cycle":"calibrate","machine":"sandbox"})", session);
    ASSERT_TRUE(typical.ok) << typical.error();
    EXPECT_NE(typical.str("calibration_kept"), "<none>") << typical.call.out();
    EXPECT_GT(typical.num("result.lobing"), 0) << typical.call.out();
    PbCall true_bore(1118, t_probe_cycle, R"({"cycle":"bore","machine":"sandbox"})", session);
    ASSERT_TRUE(true_bore.ok) << true_bore.error();
    // The calibrated bore must be off from 20 by less than half of what the uncalibrated bore was.
    EXPECT_LT(fabs(true_bore.num("result.d") - 20), fabs(raw.num("result.d") - 20) / 2)
        << raw.num("result.d") << " uncalibrated, " << true_bore.num("result.d") << " calibrated";
}

TEST_F(AiProbe, WhatCannotBeTouchedIsRefused)
{
    ASSERT_TRUE(pb_ready("{\"op\":\"place\",\"shape\":\"block\",\"size\":[60,40,10],\"material\":\"6061-T6\","
                         "\"fixture\":\"vise\",\"vise\":\"low\",\"protrude\":4,\"at\":[100,75]}", "probe 2 L30", true));
    const char *vise = "depth 3: the blank stands only 4 mm above the vise's jaws - the ball (radius 1) touches at most "
                       "2.5 deep there";
    // Without dry, a depth the fixture forbids is refused outright. With dry, the same sentence
    // comes back as a bad depth check, and ok is false.
    PbCall deep(1120, t_probe_cycle, R"({"cycle":"edge","side":"x-","depth":3,"machine":"sandbox"})", session);
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.error(), vise);
    PbCall plan(1121, t_probe_cycle, R"({"cycle":"edge","side":"x-","depth":3,"dry":true,"machine":"sandbox"})", session);
    ASSERT_TRUE(plan.ok) << plan.error();
    EXPECT_EQ(json_str(json_get(plan.check("depth"), "text")), std::string(vise)) << plan.call.out();
    EXPECT_EQ(json_str(json_get(plan.check("depth"), "level")), std::string("bad"));
    EXPECT_FALSE(json_flag(json_get(plan.out, "ok"), true));
    // Depth 2 lies within the 2.5 named in the refusal, so the dry run is ok.
    PbCall shallow(1122, t_probe_cycle, R"({"cycle":"edge","side":"x-","depth":2,"dry":true,"machine":"sandbox"})",
                   session);
    EXPECT_TRUE(json_flag(json_get(shallow.out, "ok"), false)) << shallow.call.out();

    ASSERT_TRUE(pb_ready("{\"op\":\"place\",\"shape\":\"block\",\"size\":[60,40,10],\"material\":\"6061-T6\","
                         "\"fixture\":\"tape\",\"angle\":30,\"at\":[100,75]}", "probe 2 L30", true));
    // On a blank turned 30 degrees, an edge without at is refused. A corner with at is planned,
    // with two touches.
    PbCall edge(1123, t_probe_cycle, R"({"cycle":"edge","side":"y-","machine":"sandbox"})", session);
    EXPECT_FALSE(edge.ok);
    EXPECT_EQ(edge.error(), "the blank lies at 30 degrees: an edge or a corner is touched across X or Y - give at (where "
                            "to touch) for a face that is");
    PbCall corner(1124, t_probe_cycle, R"({"cycle":"corner","at":[0,0],"dry":true,"machine":"sandbox"})", session);
    ASSERT_TRUE(corner.ok) << corner.error();
    EXPECT_EQ(corner.num("touches"), 2) << corner.call.out();

    // Numbers out of all measure are refused, never converted.
    struct {
        const char *args, *error;
    } huge[] = {
        {R"({"cycle":"corner","at":[1e300,0],"dry":true,"machine":"sandbox"})",
         "at: [x, y] in the work coordinates of the active system"},
        {R"({"cycle":"surface","top":-1e300,"machine":"sandbox"})", "top: the work Z the depth is measured from, mm"},
        {R"({"cycle":"surface","grid":[1e300,1e300],"size":[10,10],"machine":"sandbox"})", nullptr},
        {R"({"cycle":"corner","at":[0,0],"points":1e300,"machine":"sandbox"})", nullptr},
    };
    // Each huge value must be refused. Where error is null, only the refusal is checked, not its
    // wording.
    for (auto &k : huge) {
        PbCall c(1125, t_probe_cycle, k.args, session);
        EXPECT_FALSE(c.ok) << k.args;
        if (k.error) {
            EXPECT_EQ(c.error(), k.error) << k.args;
        }
    }
}

TEST_F(AiProbe, ADryRunWithTheSpindleTurning)
{
    ASSERT_TRUE(pb_ready(PB_BLOCK, "probe 2 L30", true));
    ASSERT_TRUE(pb_lines({"M3 S12000"}));
    // The position is taken before the dry run, and the exact equalities below show nothing moved.
    double x = pb_frame("mpos.0"), y = pb_frame("mpos.1"), z = pb_frame("mpos.2");
    PbCall dry(1130, t_probe_cycle, R"({"cycle":"edge","side":"y-","points":2,"dry":true,"machine":"sandbox"})", session);
    ASSERT_TRUE(dry.ok) << dry.error();
    EXPECT_EQ(json_str(json_get(dry.check("machine"), "level")), std::string("bad")) << dry.call.out();
    EXPECT_EQ(json_str(json_get(dry.check("machine"), "text")),
              std::string("the spindle turns: a touch probe probes with the spindle stopped (M5)"));
    EXPECT_EQ(json_str(json_get(dry.check("probe"), "level")), std::string("ok"));
    EXPECT_FALSE(json_flag(json_get(dry.out, "ok"), true));
    // A dry run with a bad check still gives the plan, its program and its time, and says nothing
    // moved.
    EXPECT_EQ(json_get(dry.out, "plan")->count, 2u) << "the plan is still made";
    EXPECT_GT(json_get(dry.out, "program")->count, 4u);
    EXPECT_GT(dry.num("seconds"), 0);
    EXPECT_NE(dry.text().find("a check stands in the way (level bad): not to be started so - nothing moved."),
              std::string::npos) << dry.text();
    EXPECT_EQ(pb_schema_misfits(dry.out), "") << dry.call.out();
    EXPECT_EQ(pb_frame("mpos.0"), x);
    EXPECT_EQ(pb_frame("mpos.1"), y);
    EXPECT_EQ(pb_frame("mpos.2"), z);
    // The same cycle without dry is refused with the machine check's own sentence.
    PbCall real(1131, t_probe_cycle, R"({"cycle":"edge","side":"y-","machine":"sandbox"})", session);
    EXPECT_FALSE(real.ok);
    EXPECT_EQ(real.error(), "the spindle turns: a touch probe probes with the spindle stopped (M5)");

    // A face beyond the travel: the move across already leaves the soft limits.
    PbCall far(1133, t_probe_cycle, R"({"cycle":"edge","side":"x-","at":[-80,20],"dry":true,"machine":"sandbox"})",
               session);
    ASSERT_TRUE(far.ok) << far.error();
    EXPECT_EQ(json_str(json_get(far.check("limits"), "level")), std::string("bad")) << far.call.out();
    EXPECT_EQ(json_str(json_get(far.check("limits"), "text")),
              std::string("touch 1: the move across at the safe height would reach X -214.000, outside the soft limits "
                          "(-200.000 .. 0.000)"));
    EXPECT_EQ(json_get(far.out, "program")->count, 0u) << "the program refuses the same move";

    // Stopped, then in an alarm: the cycle would reset and home first, and may still be started.
    ASSERT_TRUE(pb_lines({"M5"}));
    // Machine X 10 lies beyond the soft limit of 0 shown above, so this move leaves the machine in
    // alarm. Its result is not asserted.
    pb_lines({"G53 G0 X10"});
    PbCall alarm(1132, t_probe_cycle, R"({"cycle":"edge","side":"y-","dry":true,"machine":"sandbox"})", session);
    ASSERT_TRUE(alarm.ok) << alarm.error();
    EXPECT_EQ(json_str(json_get(alarm.check("machine"), "level")), std::string("warn")) << alarm.call.out();
    EXPECT_EQ(json_str(json_get(alarm.check("machine"), "text")),
              std::string("in alarm: the cycle resets and homes the machine first"));
    // In alarm the machine check is only a warning, because the cycle resets and homes first, so
    // ok stays true.
    EXPECT_TRUE(json_flag(json_get(alarm.out, "ok"), false)) << alarm.call.out();
}

TEST_F(AiProbe, TooLongForTheWindowsWaitIsNotStarted)
{
    WindowTwin w("yes");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", w.file.c_str());
    // Setup runs at the fastest pace, factor 0, and is then set back to factor 1 so the surface
    // grid is too long for one call's wait.
    PbCall fastest(1140, t_machine_control, R"({"action":"speed","machine":"window","factor":0})");
    ASSERT_TRUE(fastest.ok) << fastest.error();
    PbCall home(1141, t_machine_control, R"({"action":"home","machine":"window"})");
    ASSERT_TRUE(home.ok) << home.error();
    PbCall place(1142, t_setup_workpiece, R"({"shape":"block","size":[60,40,10],"fixture":"tape","at":[100,75],)"
                                          R"("machine":"window"})");
    ASSERT_TRUE(place.ok) << place.error();
    PbCall tool(1143, t_setup_tool, R"({"spec":"probe 2 L30","machine":"window"})");
    ASSERT_TRUE(tool.ok) << tool.error();
    PbCall real_time(1144, t_machine_control, R"({"action":"speed","machine":"window","factor":1})");
    ASSERT_TRUE(real_time.ok) << real_time.error();
    double x = pb_frame("mpos.0", "window"), z = pb_frame("mpos.2", "window");

    // The 5 x 5 grid is refused before anything is sent: the position read before the call is
    // unchanged after it.
    PbCall grid(1145, t_probe_cycle, R"({"cycle":"surface","grid":[5,5],"machine":"window"})", session);
    EXPECT_FALSE(grid.ok);
    EXPECT_EQ(grid.error().rfind("this cycle takes about ", 0), 0u) << grid.error();
    EXPECT_NE(grid.error().find(" s on the user's machine (window), longer than one call may wait (45 s): fewer points, "
                                "a shorter search, or a background machine"), std::string::npos) << grid.error();
    EXPECT_EQ(pb_frame("mpos.0", "window"), x) << "nothing was sent";
    EXPECT_EQ(pb_frame("mpos.2", "window"), z);

    // At the fastest pace a cycle fits: the user is asked for its four touches, and it runs.
    PbCall again(1146, t_machine_control, R"({"action":"speed","machine":"window","factor":0})");
    ASSERT_TRUE(again.ok) << again.error();
    // Back at factor 0, the four-point edge fits. The window's audit log shows the user was asked
    // about four touches.
    PbCall edge(1147, t_probe_cycle, R"({"cycle":"edge","side":"y-","points":4,"machine":"window"})", session);
    ASSERT_TRUE(edge.ok) << edge.error();
    EXPECT_FALSE(edge.call.c.is_error) << edge.call.out();
    EXPECT_EQ(json_get(edge.out, "touches")->count, 4u) << edge.call.out();
    std::string log = w.audit_text();
    EXPECT_NE(log.find("Run a touch-probe cycle (edge): the probe moves over the blank and touches it 4 time(s)"),
              std::string::npos) << log;
}

TEST_F(AiProbe, NotHomedThePlanIsSaidWhereTheMachineStandsNow)
{
    PoolCall call(1150);
    call.args(R"({"machine":"sandbox"})");
    ASSERT_TRUE(use_twin(&call.c, true));
    // The blank and tool are set without homing, unlike pb_ready, so the cycle plans on an unhomed
    // machine.
    ASSERT_TRUE(setup_must(&call.c, PB_BLOCK, "placing the blank")) << call.c.error;
    call.args(R"({"machine":"sandbox","spec":"probe 2 L30"})");
    ASSERT_TRUE(t_setup_tool(&call.c)) << call.c.error;
    release_twin(&call.c);
    ASSERT_NE(pb_frame("homed"), 7);

    const char *args = R"({"cycle":"edge","side":"x-","dry":true,"machine":"sandbox"})";
    // Before homing, the plan comes with a home_shift taken from the machine's archive, and the
    // machine check is a warning.
    PbCall before(1151, t_probe_cycle, args, session);
    ASSERT_TRUE(before.ok) << before.error();
    EXPECT_FALSE(json_flag(json_get(before.out, "homed"), true));
    ASSERT_NE(json_get(before.out, "home_shift"), nullptr) << before.call.out();
    EXPECT_EQ(before.str("home_shift_from.0"), "archive");
    EXPECT_EQ(json_str(json_get(before.check("machine"), "level")), std::string("warn")) << before.call.out();
    std::string limits = json_str(json_get(before.check("limits"), "text"));
    EXPECT_NE(limits.find(" - those homing will set: the twin's reckoning (its switches as the machine's archive has "
                          "them), the machine not homed yet"), std::string::npos) << limits;
    EXPECT_NE(before.text().find(" Not homed yet: planned in the coordinates homing will set"), std::string::npos)
        << before.text();

    PoolCall home(1152);
    home.args(R"({"machine":"sandbox"})");
    // ready_did homes the machine; after that, the answer has no home_shift.
    ASSERT_TRUE(use_twin(&home.c, true) && ready_did(&home.c, nullptr)) << home.c.error;
    release_twin(&home.c);
    PbCall after(1153, t_probe_cycle, args, session);
    ASSERT_TRUE(after.ok) << after.error();
    EXPECT_EQ(json_get(after.out, "home_shift"), nullptr);
    // For each axis, the first move's start before homing plus home_shift must equal its start
    // after homing, within 0.01 mm.
    for (const char *axis : {"0", "1", "2"}) {
        std::string start = std::string("plan.0.start.") + axis, shift = std::string("home_shift.") + axis;
        EXPECT_NEAR(before.num(start.c_str()) + before.num(shift.c_str()), after.num(start.c_str()), 0.01)
            << "the path homing sets, axis " << axis;
    }
}
