// Probe reports: the report grammar, runs of every cycle answered by the tests' prober coming
// back to the shape they touched, the ring-gauge calibration, stopped and failed runs, and what
// a result means for the work offsets.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "inspect/probe.h"
#include "probe_sim.h"

namespace {

// One evaluated run: the result tree, or the message.
struct tpeval_result {
    // Runs whole probe cycles against the tests' simulated prober and checks what probe_eval makes
    // of the reports. tpeval_touch writes each job's program with probe_program and feeds it to
    // psim_run against a psim_shape, which answers with the [PRB:] reports a probe would give.
    // tpeval_eval passes those to probe_eval and parses the JSON it writes into a tpeval_result,
    // which owns that tree and frees it on destruction, or keeps the refusal message. The
    // simulated probe's pretravel and lobing match TPEVAL_PROBE, so evaluations should come back
    // to the shape's true position and size.
    json_node *root = nullptr;
    std::string why;
    ~tpeval_result() { json_free(root); }
    // A missing path gives NaN, so it fails EXPECT_NEAR instead of matching 0.
    double num(const char *path) const { return json_path_num(root, path, NAN); }
    bool has(const char *path) const { return json_path(root, path) != nullptr; }
};

void tpeval_eval(const probe_job_t &job, const std::vector<probe_prb_t> &reps, tpeval_result *out)
{
    jb_buf b = {};
    char msg[400] = "", err[200] = "";
    // On success the buffer holds JSON text, parsed here, and a parse failure fails the test; on
    // refusal only the message is kept and root stays null.
    if (probe_eval(&job, reps.data(), (int)reps.size(), &b, msg, sizeof msg)) {
        out->root = json_parse(b.text, err, sizeof err);
        EXPECT_NE(out->root, nullptr) << b.text << ": " << err;
    } else {
        out->why = msg;
    }
    jb_free(&b);
}

std::vector<probe_prb_t> tpeval_touch(const probe_job_t &job, const psim_shape &shape)
{
    jb_buf prog = {};
    char msg[300] = "";
    // No touch map is asked for; the program text alone goes to the simulator.
    EXPECT_EQ(probe_program(&job, &prog, nullptr, msg, sizeof msg), 1) << msg;
    std::vector<probe_prb_t> reps = psim_run(shape, prog.text ? prog.text : "");
    jb_free(&prog);
    return reps;
}

// The probe of these runs: a 2 mm ball with pretravel, lobing and vertical pretravel.
psim_shape tpeval_shape(int kind, double cx, double cy, double hw, double hh, double angle = 0)
{
    // Zeroed first so fields not set here, such as top and the slopes sx and sy, start at 0 until
    // a caller sets them.
    psim_shape s = {};
    s.kind = kind;
    s.cx = cx;
    s.cy = cy;
    s.hw = hw;
    s.hh = hh;
    s.angle_deg = angle;
    // A 1 mm radius and the pretravel, lobing and phase below match TPEVAL_PROBE, so the job
    // describes the probe the simulator plays.
    s.ball_r = 1;
    s.pretravel_xy = 0.02;
    s.lobing = 0.005;
    s.phase_deg = 10;
    s.pretravel_z = 0.03;
    return s;
}

// Supplies safe_z and the probe's values; each job string appends the closing brace after it.
#define TPEVAL_PROBE R"("safe_z":10,"probe":{"d":2,"pretravel_xy":0.02,"lobing":0.005,"phase_deg":10,"pretravel_z":0.03})"

} // namespace

TEST(ProbeReport, Grammar)
{
    struct {
        const char *text;
        int ok;
        double x, y, z;
        int flag;
    } cases[] = {
        {"[PRB:-12.5,0.25,-30.000:1]", 1, -12.5, 0.25, -30, 1},
        {"[PRB:1e1,2,3:0]", 1, 10, 2, 3, 0},
        {"[PRB:1,2,3:1]trailing", 1, 1, 2, 3, 1},
        {"[PRB:1,2,3,4:0]", 1, 1, 2, 3, 0},
        {"[PRB:1,2,3]", 0, 0, 0, 0, 0},
        {"[PRB:1,2,3:x]", 0, 0, 0, 0, 0},
        {"[PRB:1,2:1]", 0, 0, 0, 0, 0},
        {"[PRB:1,2,3:2]", 0, 0, 0, 0, 0},
        {"[PRB: 1,2,3:1]", 0, 0, 0, 0, 0},
        {"[PRB:1,2,3,4", 0, 0, 0, 0, 0},
        {"ok", 0, 0, 0, 0, 0},
    };
    // Accepted: exponent forms, text after the closing bracket, and a fourth coordinate of which
    // only three are kept. Refused: a missing or non-digit flag, a flag other than 0 or 1, two
    // coordinates, a space after the colon, no closing bracket, and other lines.
    for (auto &c : cases) {
        // Prefilled with 7s so a field the parser leaves unset shows up in the checks.
        probe_prb_t r = {{7, 7, 7}, 7};
        ASSERT_EQ(probe_prb_parse(c.text, &r), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(r.xyz[0], c.x) << c.text;
        EXPECT_EQ(r.xyz[1], c.y) << c.text;
        EXPECT_EQ(r.xyz[2], c.z) << c.text;
        EXPECT_EQ(r.ok, c.flag) << c.text;
    }
}

TEST(ProbeEval, EveryCycleComesBackToTheShapeItTouched)
{
    // The 40 by 20 block at (50, 50) has faces at X 30 and 70 and Y 40 and 60; the ring is 20
    // across and the boss 16.
    psim_shape block = tpeval_shape(PSIM_BLOCK, 50, 50, 20, 10), pocket = tpeval_shape(PSIM_POCKET, 50, 50, 20, 10);
    psim_shape ring = tpeval_shape(PSIM_RING, 50, 50, 10, 0), boss = tpeval_shape(PSIM_BOSS, 50, 50, 8, 0);
    psim_shape tilted = tpeval_shape(PSIM_BLOCK, 50, 50, 40, 40);
    // The tilted top sits at Z -10 and rises 0.01 per mm in X and falls 0.02 per mm in Y.
    tilted.top = -10;
    tilted.sx = 0.01;
    tilted.sy = -0.02;
    block.top = pocket.top = ring.top = boss.top = 0;
    struct want {
        const char *path;
        double value;
    };
    // Jobs expect the feature slightly off (face 30.3 for a face at 30, bore centre 50.4, 49.7),
    // yet results must land on the shape. One edge point gives neither straightness nor rotation,
    // two give rotation only, a 4-point bore has no roundness, and a single surface touch no
    // slope. The tilt is the arctangent of the slope magnitude, rounded to five decimals.
    struct {
        const char *job;
        psim_shape shape;
        std::vector<want> wants;
        std::vector<const char *> absent;
    } cases[] = {
        {R"({"cycle":"edge","side":"x-","face":30.3,"along":50,"z":-5,)" TPEVAL_PROBE "}", block,
         {{"result.x", 30}}, {"result.straightness", "result.rotation_deg"}},
        {R"({"cycle":"edge","side":"y+","face":60,"along":50,"points":2,"z":-5,)" TPEVAL_PROBE "}", block,
         {{"result.y", 60}, {"result.rotation_deg", 0}}, {"result.straightness"}},
        {R"({"cycle":"edge","side":"x+","face":70,"along":50,"points":5,"span":16,"z":-5,)" TPEVAL_PROBE "}", block,
         {{"result.x", 70}, {"result.straightness", 0}, {"result.rotation_deg", 0}}, {}},
        {R"({"cycle":"corner","corner":"front-left","at":[30,40],"points":3,"span":8,"z":-5,)" TPEVAL_PROBE "}", block,
         {{"result.x", 30}, {"result.y", 40}, {"result.rotation_deg", 0}}, {}},
        {R"({"cycle":"corner","corner":"back-right","at":[70,60],"inside":true,"z":-5,)" TPEVAL_PROBE "}", pocket,
         {{"result.x", 70}, {"result.y", 60}}, {"result.rotation_deg"}},
        {R"({"cycle":"bore","center":[50.4,49.7],"d":20,"points":8,"z":-5,)" TPEVAL_PROBE "}", ring,
         {{"result.center.0", 50}, {"result.center.1", 50}, {"result.d", 20}, {"result.roundness", 0}, {"result.max_dev", 0}},
         {}},
        {R"({"cycle":"bore","center":[50,50],"d":20,"z":-5,)" TPEVAL_PROBE "}", ring,
         {{"result.d", 20}, {"result.d_nominal", 20}}, {"result.roundness"}},
        {R"({"cycle":"boss","center":[50.5,50],"d":16,"points":8,"z":-5,)" TPEVAL_PROBE "}", boss,
         {{"result.center.0", 50}, {"result.center.1", 50}, {"result.d", 16}}, {}},
        {R"({"cycle":"surface","at":[50,50],"surface_z":-10,"grid":[3,3],"size":[20,20],)" TPEVAL_PROBE "}", tilted,
         {{"result.z", -10}, {"result.points", 9}, {"result.slope.0", 0.01}, {"result.slope.1", -0.02},
          {"result.flatness", 0}, {"result.tilt_deg", std::round(std::atan(std::hypot(0.01, 0.02)) * 180 / M_PI * 1e5) / 1e5}},
         {}},
        {R"({"cycle":"surface","at":[50,50],"surface_z":-10,"grid":[3,1],"size":[20,0],)" TPEVAL_PROBE "}", tilted,
         {{"result.z", -10}, {"result.slope.0", 0.01}, {"result.slope.1", 0}}, {}},
        {R"({"cycle":"surface","at":[50,50],"surface_z":-10,)" TPEVAL_PROBE "}", tilted, {{"result.z", -10}},
         {"result.slope", "result.points"}},
        {R"({"cycle":"pocket","center":[50.3,50],"size":[40,20],"z":-5,)" TPEVAL_PROBE "}", pocket,
         {{"result.center.0", 50}, {"result.center.1", 50}, {"result.size.0", 40}, {"result.size.1", 20},
          {"result.size_nominal.1", 20}, {"result.axes.1.1", 1}},
         {}},
        {R"({"cycle":"pocket","axes":"x","center":[50,50],"size":[40,20],"z":-5,)" TPEVAL_PROBE "}", pocket,
         {{"result.size.0", 40}, {"result.center.0", 50}}, {"result.size.1", "result.axes.1"}},
        {R"({"cycle":"web","center":[50,50],"size":[40,20],"z":-5,)" TPEVAL_PROBE "}", block,
         {{"result.center.0", 50}, {"result.center.1", 50}, {"result.size.0", 40}, {"result.size.1", 20}}, {}},
    };
    for (auto &c : cases) {
        probe_job_t job = psim_job(c.job);
        tpeval_result r;
        tpeval_eval(job, tpeval_touch(job, c.shape), &r);
        ASSERT_NE(r.root, nullptr) << c.job << ": " << r.why;
        for (const want &w : c.wants) EXPECT_NEAR(r.num(w.path), w.value, 1e-6) << c.job << " " << w.path;
        for (const char *path : c.absent) EXPECT_FALSE(r.has(path)) << c.job << " " << path;
    }
}

TEST(ProbeEval, TurnedShapesGiveTheirTurn)
{
    // A block turned 0.5 degrees; three points along its x- face recover the turn with zero
    // straightness.
    psim_shape block = tpeval_shape(PSIM_BLOCK, 50, 50, 20, 10, 0.5);
    block.top = 0;
    probe_job_t edge = psim_job(R"({"cycle":"edge","side":"x-","face":30,"along":50,"points":3,"z":-5,)" TPEVAL_PROBE "}");
    tpeval_result r;
    tpeval_eval(edge, tpeval_touch(edge, block), &r);
    ASSERT_NE(r.root, nullptr) << r.why;
    EXPECT_NEAR(r.num("result.rotation_deg"), 0.5, 1e-6);
    EXPECT_NEAR(r.num("result.straightness"), 0, 1e-6);

    // A rectangle turned 20 degrees, probed along its own axes.
    psim_shape pocket = tpeval_shape(PSIM_POCKET, 50, 50, 20, 10, 20), web = tpeval_shape(PSIM_BLOCK, 50, 50, 20, 10, -15);
    pocket.top = web.top = 0;
    // Jobs give the rectangle's angle with its centre off by 0.2 in Y; results must come back to
    // (50, 50) and the true size.
    probe_job_t pj = psim_job(R"({"cycle":"pocket","center":[50,50.2],"size":[40,20],"angle_deg":20,"z":-5,)" TPEVAL_PROBE "}");
    probe_job_t wj = psim_job(R"({"cycle":"web","center":[50,49.8],"size":[40,20],"angle_deg":-15,"z":-5,)" TPEVAL_PROBE "}");
    for (auto [job, shape] : {std::pair{pj, pocket}, std::pair{wj, web}}) {
        tpeval_result rr;
        tpeval_eval(job, tpeval_touch(job, shape), &rr);
        ASSERT_NE(rr.root, nullptr) << rr.why;
        EXPECT_NEAR(rr.num("result.center.0"), 50, 1e-6);
        EXPECT_NEAR(rr.num("result.center.1"), 50, 1e-6);
        EXPECT_NEAR(rr.num("result.size.0"), 40, 1e-6);
        EXPECT_NEAR(rr.num("result.size.1"), 20, 1e-6);
    }
}

TEST(ProbeEval, RingGaugeCalibrationComesBackAndFeedsBack)
{
    psim_shape ring = tpeval_shape(PSIM_RING, 50, 50, 10, 0);
    // Pretravel 0.015 should give r_eff 1 - 0.015 = 0.985, with the lobing amplitude and phase
    // found from the ring.
    ring.pretravel_xy = 0.015;
    ring.lobing = 0.004;
    ring.phase_deg = 25;
    // The job gives only the ball's diameter, and its centre is off by (0.2, 0.1).
    probe_job_t cal = psim_job(R"({"cycle":"calibrate","center":[50.2,50.1],"d":20,"z":-5,"safe_z":10,"probe":{"d":2}})");
    tpeval_result r;
    tpeval_eval(cal, tpeval_touch(cal, ring), &r);
    ASSERT_NE(r.root, nullptr) << r.why;
    EXPECT_NEAR(r.num("result.r_eff"), 0.985, 1e-6);
    EXPECT_NEAR(r.num("result.pretravel_xy"), 0.015, 1e-6);
    EXPECT_NEAR(r.num("result.lobing"), 0.004, 1e-6);
    EXPECT_NEAR(r.num("result.phase_deg"), 25, 1e-9);
    EXPECT_NEAR(json_num(json_get(json_get(r.root, "archive"), "touch_probe.typical.pretravel_xy_mm"), NAN), 0.015, 1e-6);
    // A calibration's touches carry no surface points.
    EXPECT_FALSE(r.has("touches.0.surface"));

    // Fed back as the probe's values, the same ring's surface points lie on it.
    probe_job_t bore = psim_job(
        R"({"cycle":"bore","center":[50,50],"d":20,"points":8,"z":-5,"safe_z":10,"probe":{"d":2,"r_eff":0.985,"lobing":0.004,"phase_deg":25}})");
    tpeval_result b;
    tpeval_eval(bore, tpeval_touch(bore, ring), &b);
    ASSERT_NE(b.root, nullptr) << b.why;
    EXPECT_NEAR(b.num("result.d"), 20, 1e-6);
    for (int k = 0; k < 8; k++) {
        std::string px = "touches." + std::to_string(k) + ".surface.0", py = "touches." + std::to_string(k) + ".surface.1";
        EXPECT_NEAR(std::hypot(b.num(px.c_str()) - 50, b.num(py.c_str()) - 50), 10, 2e-5) << k;
    }

    // Triggers on a circle of the ring's radius less the ball's: no pretravel, no lobing.
    ring.pretravel_xy = ring.lobing = 0;
    tpeval_result ideal;
    tpeval_eval(cal, tpeval_touch(cal, ring), &ideal);
    ASSERT_NE(ideal.root, nullptr) << ideal.why;
    // With an ideal probe r_eff, lobing and phase come out exact, compared with EXPECT_EQ rather
    // than a tolerance.
    EXPECT_EQ(ideal.num("result.r_eff"), 1);
    EXPECT_EQ(ideal.num("result.lobing"), 0);
    EXPECT_EQ(ideal.num("result.phase_deg"), 0);
}

TEST(ProbeEval, StoppedAndFailedRuns)
{
    probe_job_t job = psim_job(R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"safe_z":-2,"probe":{"d":2}})");
    // The protect report has flag 0: the protected descent met nothing, as it should. The hit has
    // flag 1 at X8.9.
    probe_prb_t protect = {{6, 50, -10}, 0}, hit = {{8.9, 50, -10}, 1};
    struct {
        std::vector<probe_prb_t> reps;
        const char *why;
    } cases[] = {
        {{protect, hit},
         "the cycle stopped after 2 of its 4 probing moves: no [PRB:] for release of touch 1 (an alarm? the "
         "machine's state says)"},
        {{protect, hit, hit},
         "the cycle stopped after 3 of its 4 probing moves: no [PRB:] for slow of touch 1 (an alarm? the machine's "
         "state says)"},
        {{protect, {{14, 50, -10}, 0}},
         "touch 1: the fast touch met nothing within 8.00 mm (X14.000 Y50.000 Z-10.000) - the feature is not where "
         "it was expected"},
        {{protect, hit, {{8.9, 50, -10}, 0}},
         "touch 1: the release touch met nothing within 8.00 mm (X8.900 Y50.000 Z-10.000) - the feature is not "
         "where it was expected"},
        {{{{6, 50, -4.5}, 1}},
         "unexpected contact on the way to touch 1, at X6.000 Y50.000 Z-4.500 (machine): something stands where the "
         "blank should not be - the cycle stopped there"},
    };
    // Missing reports name the move and touch that got none; a fast report with flag 0 at X14
    // (start 6 plus reach 8) means nothing was met; a flag-1 report on the protected move is an
    // unexpected contact.
    for (auto &c : cases) {
        tpeval_result r;
        tpeval_eval(job, c.reps, &r);
        EXPECT_EQ(r.why, c.why);
    }
    // Reports past the last move are ignored.
    tpeval_result r;
    // Reports past the fourth move are ignored; x is 8.9 plus the uncalibrated ball radius 1,
    // since the touch moves +X.
    tpeval_eval(job, {protect, hit, hit, hit, hit, hit}, &r);
    ASSERT_NE(r.root, nullptr) << r.why;
    EXPECT_NEAR(r.num("result.x"), 9.9, 1e-12);
}

TEST(ProbeEval, WorkOffsetsOfTheFoundFeature)
{
    // The hit at X11.5 puts the face at 11.5 + 1 = 12.5.
    probe_prb_t protect = {{6, 50, -10}, 0}, hit = {{11.5, 50, -10}, 1};
    std::vector<probe_prb_t> reps = {protect, hit, hit, hit};
    const char *base = R"({"cycle":"edge","side":"x-","face":12,"along":50,"z":-10,"safe_z":-2,"probe":{"d":2})";
    std::string with_set = std::string(base) + R"(,"wcs":{"p":2,"off":[10,0,0]},"set":{"x":0}})";
    std::string without = std::string(base) + R"(,"wcs":{"p":2,"off":[10,0,0]}})";
    tpeval_result r, w, none;
    tpeval_eval(psim_job(with_set.c_str()), reps, &r);
    tpeval_eval(psim_job(without.c_str()), reps, &w);
    tpeval_eval(psim_job((std::string(base) + "}").c_str()), reps, &none);
    ASSERT_TRUE(r.root && w.root && none.root);
    // With set x 0 the face's machine X 12.5 goes into offset P2 (G55) through G10 L2, making the
    // face work X 0.
    EXPECT_STREQ(json_str(json_get(r.root, "set")), "G10 L2 P2 X12.5");
    // work.x places the face in the current offsets: 12.5 - 10 = 2.5.
    EXPECT_EQ(r.num("work.x"), 2.5);
    EXPECT_STREQ(json_str(json_path(w.root, "set_parts.x")), "X12.5");
    // Without set, the parts of the command are given but no complete set line.
    EXPECT_EQ(w.num("set_parts.p"), 2);
    EXPECT_FALSE(w.has("set"));
    // With no wcs the work coordinates and set parts are left out, and the first note warns that
    // the probe is uncalibrated.
    EXPECT_FALSE(none.has("work") || none.has("set_parts"));
    EXPECT_STREQ(json_str(json_path(none.root, "notes.0")),
                 "uncalibrated: the ball's radius taken as it is - the results are off by the probe's pretravel (a few "
                 "to tens of micrometres); calibrate on a ring gauge first");

    // A calibration never writes work coordinates.
    psim_shape ring = tpeval_shape(PSIM_RING, 0, 0, 10, 0);
    // A wcs is given, yet the calibration writes no work coordinates.
    probe_job_t cal = psim_job(R"({"cycle":"calibrate","center":[0,0],"d":20,"z":-5,"safe_z":10,"probe":{"d":2},"wcs":{"p":1}})");
    tpeval_result c;
    tpeval_eval(cal, tpeval_touch(cal, ring), &c);
    ASSERT_NE(c.root, nullptr) << c.why;
    EXPECT_FALSE(c.has("work") || c.has("set_parts"));
    EXPECT_TRUE(c.has("archive"));
}

TEST(ProbeEval, CircleFitNeedsThreePoints)
{
    // Four points near the unit circle, the last 0.1 off it.
    const double pts[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1.1}};
    double c[2], r, dev;
    // Fewer than three points cannot define a circle and return 0.
    EXPECT_EQ(probe_circle(pts, 2, c, &r, &dev), 0);
    ASSERT_EQ(probe_circle(pts, 4, c, &r, &dev), 1);
    // The off point shows as a deviation above 0.02.
    EXPECT_GT(dev, 0.02);
    const double same[3][2] = {{1, 1}, {1, 1}, {1, 1}};
    // Three coincident points are degenerate and return 0.
    EXPECT_EQ(probe_circle(same, 3, c, &r, &dev), 0);
}
