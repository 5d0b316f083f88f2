// Command execution and manual control: what each command sends to the twin and writes to the
// console, cycle start with its fits refinement, jogs, the handwheel, the override knobs and the
// typed spindle speed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cam/cam_job.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "studio/sgn.h"
#include "studio/sm_act.h"
#include "studio_fixture.h"
#include "studio_log.h"

namespace {

snap_builder machine_ready()
{
    snap_builder b;
    b.set("mains", 1).set("mcu", 1).set("state", "Idle").set("homed", 7);
    return b;
}

// What the model sent, one text per command: lines as written, real-time bytes as "rt 0x..",
// others as "kind name value".
std::vector<std::string> sent_now()
{
    std::vector<std::string> out;
    for (const recorded_cmd &r : bridge_recorded()) {
        char buf[160];
        if (r.cmd.kind == BRIDGE_LINE) snprintf(buf, sizeof buf, "%s", r.text.c_str());
        else if (r.cmd.kind == BRIDGE_RT) snprintf(buf, sizeof buf, "rt 0x%02X", r.cmd.byte);
        else snprintf(buf, sizeof buf, "%d %s %d %g", (int)r.cmd.kind, r.cmd.name, r.cmd.flag, r.cmd.value);
        out.push_back(buf);
    }
    return out;
}

using texts = std::vector<std::string>;

// Fresh model with a snapshot; the knobs and the handwheel released; nothing queued or logged.
void run_fresh(const snap_builder &b)
{
    static double t = 100;
    t += 10;   // knob and handwheel memories of earlier cases are long past
    studio_fresh(true);
    clock_set(t);
    sm_update(b.get());
    sm_run(63);   // both knobs back to the controller's value
    sm_run(45);   // handwheel off
    sm_jog_release();
    sm_rpm_apply(12000);
    sm_tick(t);
    bridge_recorded();
    log_take();
}

}  // namespace

TEST(SmRun, ActionsSendTheirCommandsAndNotes)
{
    log_attach();
    struct row {
        std::vector<sm_cmd_t> cmds;
        texts want_sent, want_log;
    };
    const row rows[] = {
        {{17}, {"G10 L20 P0 Y0"}, {"» G10 L20 P0 Y0"}},
        {{20}, {"G53 G0 Z-3.000", "G90 G0 X0 Y0"}, {"» G53 G0 Z-3.000", "» G90 G0 X0 Y0"}},
        {{26}, {"18 probe_y- 0 0"}, {"» Probing the edge in Y−, set as the work zero"}},
        {{15, 12}, {"M4 S13000"}, {"» M4 S13000"}},
        {{60}, {"rt 0x97"}, {"» Override: rapid 25% (0x97)"}},
        {{63}, {"rt 0x90", "rt 0x99"}, {"» Feed and spindle overrides back to 100% (Ctrl+0)"}},
        {{3}, {"rt 0x18"}, {"» Reset (Ctrl-X)"}},
        {{11}, {"M3 S12000"}, {"» M3 S12000"}},
    };
    for (const row &r : rows) {
        snap_builder b = machine_ready();
        b.s.ctl.home[2] = -3;
        b.s.ctl.flood = 1;
        b.set("tool_spec", "probe 2 L30");
        run_fresh(b);
        for (sm_cmd_t c : r.cmds) EXPECT_TRUE(sm_run(c)) << c;
        EXPECT_EQ(sent_now(), r.want_sent) << r.cmds.back();
        EXPECT_EQ(log_take(), r.want_log) << r.cmds.back();
    }
    // Flood off: the spindle's coolant goes first.
    run_fresh(machine_ready());
    EXPECT_TRUE(sm_run(11));
    EXPECT_EQ(sent_now(), (texts{"M8", "M3 S12000"}));
    // Do the next step: action 7 is "unlock".
    run_fresh(machine_ready());
    sm_next_act = 7;
    EXPECT_TRUE(sm_run(6));
    EXPECT_EQ(sent_now(), (texts{"$X"}));
    sm_next_act = 0;
    EXPECT_FALSE(sm_run(6));
    log_detach();
}

TEST(SmRun, RefusedCommandsSendNothing)
{
    log_attach();
    run_fresh(machine_ready());
    EXPECT_FALSE(sm_run(163));
    EXPECT_FALSE(sm_run(1000));
    EXPECT_FALSE(sm_run(70));    // stop with nothing running: disabled
    EXPECT_FALSE(sm_run(100));   // the frame's own
    snap_builder off;
    run_fresh(off);
    EXPECT_FALSE(sm_run(4));     // home with the controller off
    EXPECT_TRUE(sent_now().empty());
    EXPECT_TRUE(log_take().empty());
    // A level chosen twice writes one line; choices take no enabled test.
    EXPECT_TRUE(sm_run(151));
    EXPECT_TRUE(sm_run(151));
    EXPECT_EQ(log_take().size(), 1u);
    sm_set.level = 3;
    log_detach();
}

namespace {

// The scripted tool host of the cycle-start tests: records each call, answers with `answer`.
struct scripted {
    std::vector<std::string> calls;
    std::string answer = R"({"structuredContent":{"fit_regions":{"opened":2}}})";
} script;

bool script_call(ai_session *, const char *name, const json_node *args, jb_buf *out, ai_progress_fn, const void *,
                 std::atomic<int> *, char *, size_t)
{
    jb_buf a = {};
    jb_json(&a, args);
    script.calls.push_back(std::string(name) + " " + (a.text ? a.text : ""));
    jb_free(&a);
    jb_puts(out, script.answer.c_str());
    return true;
}

void runner_idle()
{
    for (int i = 0; i < 20000 && sgn_tool_busy(); i++) {
        sgn_poll();
        plat_sleep(0.001);
    }
}

// The CAM job beside the program, as the test sets it; null: none.
const char *cam_job;

}  // namespace

extern "C" json_node *__real__Z12cam_job_loadPKciP14cam_job_meta_tPcm(const char *, int, cam_job_meta_t *, char *, size_t);
extern "C" json_node *__wrap__Z12cam_job_loadPKciP14cam_job_meta_tPcm(const char *name, int version,
                                                                      cam_job_meta_t *meta, char *err, size_t size)
{
    if (!cam_job) return __real__Z12cam_job_loadPKciP14cam_job_meta_tPcm(name, version, meta, err, size);
    return json_parse(cam_job, err, size);
}

TEST(SmRun, CycleStartChoosesItsRoad)
{
    log_attach();
    sgn_host_t host = {nullptr, nullptr, nullptr, script_call};
    sgn_init(&host);
    snap_builder loaded = machine_ready();
    loaded.set("job.name", "/p/part.nc").set("job.lines", 40);
    // Paused without a replay: only resumes, even with a program loaded.
    snap_builder paused = loaded;
    paused.set("paused", 1);
    run_fresh(paused);
    EXPECT_TRUE(sm_run(68));
    EXPECT_EQ(sent_now(), (texts{"14  0 0"}));
    EXPECT_EQ(log_take(), (texts{"» Cycle start: the simulation goes on"}));
    // Running, single block, a line waiting: a step.
    snap_builder stepping = loaded;
    stepping.set("job.running", 1).set("job.sb[0]", 1).set("job.sb[1]", 7).set("state", "Run");
    run_fresh(stepping);
    EXPECT_TRUE(sm_run(68));
    EXPECT_EQ(sent_now(), (texts{"24  0 0"}));
    // Running without single block: a resume byte.
    stepping.set("job.sb[0]", 0).set("state", "Hold:0");
    run_fresh(stepping);
    EXPECT_TRUE(sm_run(68));
    EXPECT_EQ(sent_now(), (texts{"rt 0x7E"}));
    // A job whose second set-up measures a fit: the refinement starts in the window session.
    cam_job = R"({"features":[{"op":"face"}],"setups":[{"features":[]},{"features":[{"op":"bore","tol":0.01}]}]})";
    run_fresh(loaded);
    EXPECT_TRUE(sm_run(68));
    EXPECT_TRUE(sent_now().empty());
    EXPECT_TRUE(sm_start_waits());
    EXPECT_TRUE(sm_cmd_enabled(70));
    // Stop drops it: no job starts, even when the answer arrives.
    EXPECT_TRUE(sm_run(70));
    EXPECT_FALSE(sm_start_waits());
    runner_idle();
    EXPECT_EQ(script.calls, (texts{R"(program_run {"name":"/p/part.nc","fits_only":true})"}));
    EXPECT_TRUE(sent_now().empty());
    EXPECT_EQ(log_take().back(), "» Stop: the program does not start (it waited for the twin's finer grid at its fits)");
    // Asked and answered: the program starts after the refinement's note.
    script.calls.clear();
    run_fresh(loaded);
    EXPECT_TRUE(sm_run(68));
    runner_idle();
    EXPECT_EQ(sent_now(), (texts{"5  0 0"}));
    texts notes = log_take();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1], "» The twin's grid made finer at the program's fits: 2 regions (they are judged when the part "
                        "is measured)");
    EXPECT_EQ(notes[2], "» Cycle start: the program starts");
    // The runner busy for 3 s: the "busy" note, then the program starts.
    ASSERT_TRUE(sgn_tool_start("slow", nullptr, nullptr, 0));
    run_fresh(loaded);
    EXPECT_TRUE(sm_run(68));
    clock_step(1);
    EXPECT_GT(sm_tick(plat_now()), 0);
    EXPECT_TRUE(sent_now().empty());
    clock_step(2.5);
    sm_tick(plat_now());
    EXPECT_EQ(sent_now(), (texts{"5  0 0"}));
    notes = log_take();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1], "» The twin's grid was not made finer at the fits (the twin's tools were busy): they will not be "
                        "judged when this part is measured");
    runner_idle();
    // No fits: the program starts at once, with the check's word.
    cam_job = nullptr;
    loaded.set("job.check_state", "running");
    run_fresh(loaded);
    EXPECT_TRUE(sm_run(68));
    EXPECT_EQ(sent_now(), (texts{"5  0 0"}));
    EXPECT_EQ(log_take(), (texts{"» Cycle start: the program starts (its check still runs: what it finds shows when it is "
                                 "done)"}));
    sgn_init(nullptr);
    script.calls.clear();
    log_detach();
}

TEST(SmManual, JogsAndHeldJogs)
{
    log_attach();
    run_fresh(machine_ready());
    EXPECT_TRUE(sm_run(39));   // 50 mm
    EXPECT_TRUE(sm_run(41));   // 100 mm/min
    EXPECT_TRUE(sm_run(32));   // Z−
    EXPECT_EQ(sent_now(), (texts{"$J=G91 G21 Z-50 F100"}));
    EXPECT_EQ(log_take(), (texts{"» $J=G91 G21 Z-50 F100"}));
    sm_run(37);
    sm_run(43);
    snap_builder soft = machine_ready();
    soft.set("mpos", {0, -20, 0});
    soft.s.ctl.soft = 1;
    soft.s.ctl.env_min[1] = -150;
    soft.s.ctl.env_min[2] = -0.005;
    run_fresh(soft);
    EXPECT_TRUE(sm_jog_press(2, true));
    EXPECT_FALSE(sm_jog_press(3, true));   // a second hold
    EXPECT_EQ(sm_manual()->held_axis, 2);
    sm_jog_release();
    EXPECT_EQ(sent_now(), (texts{"$J=G91 G21 Y-129.990 F1500", "rt 0x85"}));
    EXPECT_FALSE(sm_jog_press(4, true));   // 0.005 mm to the limit
    soft.s.ctl.soft = 0;
    run_fresh(soft);
    EXPECT_TRUE(sm_jog_press(4, true));
    sm_jog_release();
    EXPECT_EQ(sent_now(), (texts{"$J=G91 G21 Z-9.990 F1500", "rt 0x85"}));
    // Hold to jog chosen: the step commands refuse.
    sm_run(40);
    EXPECT_FALSE(sm_run(28));
    sm_run(37);
    log_detach();
}

TEST(SmManual, HandwheelSendsWhatTheAxisCanFollow)
{
    snap_builder b = machine_ready();
    b.s.max_rate[1] = 3000;
    run_fresh(b);
    sm_run(47);   // Y
    sm_run(51);   // ×0.1
    sm_tick(plat_now());
    clock_step(1);
    sm_mpg_turn(3);
    EXPECT_EQ(sent_now(), (texts{"$J=G91 G21 Y0.300 F300"}));
    b.s.max_rate[1] = 1200;
    sm_update(b.get());
    clock_step(1);
    int lost = sm_manual()->mpg_lost;
    sm_mpg_turn(100);
    EXPECT_EQ(sent_now(), (texts{"$J=G91 G21 Y1.200 F1200"}));
    EXPECT_EQ(sm_manual()->mpg_lost - lost, 88);
    // Within 0.06 s the detents wait for the tick.
    sm_mpg_turn(-1);
    EXPECT_TRUE(sent_now().empty());
    EXPECT_GT(sm_tick(plat_now()), 0);
    clock_step(0.1);
    EXPECT_EQ(sm_tick(plat_now()), 0);
    EXPECT_EQ(sent_now(), (texts{"$J=G91 G21 Y-0.100 F100"}));
    sm_run(45);
}

TEST(SmManual, KnobsStepInBoundedBursts)
{
    log_attach();
    run_fresh(machine_ready());
    sm_knob_turn(1, 47);
    EXPECT_EQ(sent_now(), (texts{"rt 0x9B", "rt 0x9B", "rt 0x9B", "rt 0x9B", "rt 0x9B", "rt 0x9D", "rt 0x9D", "rt 0x9D"}));
    EXPECT_EQ(log_take(), (texts{"» Spindle override 47 %"}));
    run_fresh(machine_ready());
    sm_knob_turn(1, 185);
    EXPECT_EQ(sent_now().size(), 13u);
    EXPECT_EQ(sm_manual()->ov_burst_max, 13);
    sm_knob_turn(1, 185);
    EXPECT_TRUE(sent_now().empty());
    // 100 → 170: seven +10 % bytes in one step, nothing later.
    run_fresh(machine_ready());
    sm_knob_turn(0, 170);
    EXPECT_EQ(sent_now(), texts(7, "rt 0x91"));
    clock_step(0.06);
    sm_tick(plat_now());
    EXPECT_TRUE(sent_now().empty());
    // The controller lags behind: after 0.3 s the tick steps again from its value.
    snap_builder lag = machine_ready();
    lag.set("ctl.ov", {160, 100, 100});
    sm_update(lag.get());
    clock_step(0.3);
    sm_tick(plat_now());
    EXPECT_EQ(sent_now(), (texts{"rt 0x91"}));
    // Back to 100: one reset byte.
    sm_knob_turn(0, 100);
    EXPECT_EQ(sent_now(), (texts{"rt 0x90"}));
    sm_knob_turn(5, 50);
    EXPECT_TRUE(sent_now().empty());
    log_detach();
}

TEST(SmManual, TypedSpindleSpeed)
{
    log_attach();
    run_fresh(machine_ready());
    char msg[200];
    double v = 0;
    EXPECT_FALSE(sm_rpm_read("999.4", &v, msg, sizeof msg));
    EXPECT_NE(std::string(msg).find("Outside this spindle's range"), std::string::npos) << msg;
    EXPECT_TRUE(sm_rpm_read("24000.5", &v, msg, sizeof msg));
    EXPECT_EQ(v, 24000.5);
    EXPECT_FALSE(sm_rpm_read("fast", &v, msg, sizeof msg));
    EXPECT_STRNE(msg, "");
    EXPECT_FALSE(sm_rpm_apply(1234.6));   // the spindle word is off
    EXPECT_EQ(sm_manual()->rpm, 1235);
    EXPECT_TRUE(sent_now().empty());
    snap_builder turning = machine_ready();
    turning.set("ctl.sp", 1);
    sm_update(turning.get());
    EXPECT_TRUE(sm_rpm_apply(1234.6));
    EXPECT_EQ(sent_now(), (texts{"S1235"}));
    EXPECT_EQ(log_take(), (texts{"» S1235"}));
    sm_run(14);
    sm_run(14);
    EXPECT_EQ(sm_manual()->rpm, 1000);
    EXPECT_TRUE(sent_now().empty());
    sm_rpm_apply(12000);
    log_detach();
}

// In inch units steps and handwheel lines are in inches; a held jog stays in millimetres.
TEST(SmManual, InchUnits)
{
    loc_set("ui.units", "imperial");
    snap_builder b = machine_ready();
    b.s.max_rate[0] = 6000;
    run_fresh(b);
    sm_run(37);   // step 2
    sm_run(43);   // feed 2
    sm_run(46);   // handwheel X
    sm_run(50);   // increment 1
    clock_step(1);
    EXPECT_TRUE(sm_run(29));
    EXPECT_TRUE(sm_jog_press(1, true));
    sm_jog_release();
    sm_mpg_turn(1);
    EXPECT_EQ(sent_now(), (texts{"$J=G91 G20 X0.05 F60", "$J=G91 G21 X9.990 F1524", "rt 0x85", "$J=G91 G20 X0.0010 F1.18"}));
    sm_run(45);
    loc_set("ui.units", nullptr);
}
