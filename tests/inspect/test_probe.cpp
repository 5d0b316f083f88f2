// Probe jobs: the touches each cycle plans, the program and touch map written for them, the G38
// count and run time, and the refusals in the order the job is read.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "inspect/probe.h"
#include "probe_sim.h"

namespace {

// Reads a job text; the message when it is refused, "" when accepted.
std::string tprobe_read(const char *text, probe_job_t *job)
{
    // Tests the probe job reader and program writer. Job JSON is parsed with json_parse and read
    // into a probe_job_t by probe_job_read, or built ready by psim_job, then turned by
    // probe_program into G-code plus a JSON touch map. The tests check the planned touches' start,
    // direction and reach, the exact program text and the map's line numbers, the G38 move count
    // and the run-time estimate. Refusal cases are ordered so each fixes the field the previous
    // one got wrong, which pins the order in which the reader's checks run.
    char err[200] = "", msg[600] = "";
    json_node *root = json_parse(text, err, sizeof err);
    EXPECT_NE(root, nullptr) << text << ": " << err;
    // probe_job_read returns nonzero when it accepts the job and otherwise writes its message into
    // msg; the parse tree is freed here whatever the outcome.
    int ok = probe_job_read(root, job, msg, sizeof msg);
    json_free(root);
    return ok ? "" : msg;
}

std::string tprobe_program(const probe_job_t &job, std::string *map = nullptr)
{
    jb_buf prog = {}, m = {};
    char msg[300] = "";
    // The program and the touch map go into two growable buffers; on refusal the text becomes
    // "refused: " plus the message, so a test compares one string. Both buffers are freed here,
    // and the map is copied out only when the caller asks for it.
    int ok = probe_program(&job, &prog, &m, msg, sizeof msg);
    std::string text = ok ? (prog.text ? prog.text : "") : std::string("refused: ") + msg;
    if (map) *map = m.text ? m.text : "";
    jb_free(&prog);
    jb_free(&m);
    return text;
}

} // namespace

TEST(ProbeProgram, OneTouchEdgeWritesItsProgramAndTouchMap)
{
    probe_job_t job = psim_job(R"({"cycle":"edge","side":"y+","face":30,"along":20,"z":-5,"safe_z":10,"probe":{"d":4}})");
    // Without "points" an edge job plans a single touch.
    ASSERT_EQ(job.n_touches, 1);
    const probe_touch_t &t = job.touches[0];
    EXPECT_EQ(t.from[0], 20);
    // Start Y35 is face 30 plus the 2 mm ball's radius plus 3 of clearance, on the +Y side, so the
    // touch moves -Y.
    EXPECT_EQ(t.from[1], 35);
    EXPECT_EQ(t.from[2], -5);
    EXPECT_EQ(t.dir[0], 0);
    EXPECT_EQ(t.dir[1], -1);
    EXPECT_EQ(t.dir[2], 0);
    // Reach 8 is that clearance of 3 plus 5 of search past where the face should be.
    EXPECT_EQ(t.reach, 8);
    std::string map;
    // Up to safe Z in machine coordinates, over to the start, a protected G38.3 descent of 15 (Z10
    // to -5) that stops on contact without error, a fast G38.2 over the reach, a G38.4 release of
    // 2, a 0.5 rapid back-off, a slow 1 mm G38.2 whose trigger is the result, then back to the
    // start and up to safe Z.
    EXPECT_EQ(tprobe_program(job, &map),
              "(touch probe: edge - fast F300, slow F20; results from the slow touches' [PRB:] trigger points)\n"
              "G21 G90 G94\n"
              "G53 G0 Z10\n"
              "(touch 1: from X20 Y35 Z-5, moving Y-1)\n"
              "G90 G53 G0 X20 Y35\n"
              "G91 G38.3 Z-15 F600\n"
              "G91 G38.2 Y-8 F300\n"
              "G38.4 Y2 F100\n"
              "G0 Y0.5\n"
              "G38.2 Y-1 F20\n"
              "G90 G53 G0 X20 Y35 Z-5\n"
              "G90 G53 G0 Z10\n"
              "G90\n");
    // The map gives the 1-based program lines of the four G38 moves with their roles and touch
    // number, the line count 13, and each touch's start, direction and reach to four decimals.
    EXPECT_EQ(map, R"({"g38":[{"line":6,"role":"protect","touch":1},{"line":7,"role":"fast","touch":1},)"
                   R"({"line":8,"role":"release","touch":1},{"line":10,"role":"slow","touch":1}],"lines":13,)"
                   R"("touches":[{"from":[20.0000,35.0000,-5.0000],"dir":[0.0000,-1.0000,0.0000],"reach":8.0000}]})");
}

TEST(ProbeProgram, LaterTouchesMoveAlongTheFaceOrStayPut)
{
    // Three points along an X face: the second and third are reached along the face, protected.
    probe_job_t edge = psim_job(
        R"({"cycle":"edge","side":"x-","face":10,"along":50,"points":3,"span":10,"z":-10,"safe_z":-2,"probe":{"d":2}})");
    ASSERT_EQ(edge.n_touches, 3);
    // Three points over a span of 10 centred on along 50 lie at Y 45, 50 and 55.
    EXPECT_EQ(edge.touches[0].from[1], 45);
    EXPECT_EQ(edge.touches[2].from[1], 55);
    std::string prog = tprobe_program(edge);
    // Touch 2 starts at X6 (face 10 less radius 1 less clearance 3) and is reached by a protected
    // G38.3 of 5 along Y from touch 1, not by a climb to safe Z, as the next check confirms.
    EXPECT_NE(prog.find("(touch 2: from X6 Y50 Z-10, moving X1)\nG91 G38.3 Y5 F600\nG91 G38.2 X8 F300\n"), std::string::npos)
        << prog;
    EXPECT_EQ(prog.find("G90 G53 G0 Z-2\nG90 G53 G0 X6 Y50"), std::string::npos);

    // An eight-point bore starts every touch at the centre: one descent, then three moves a touch.
    probe_job_t bore = psim_job(R"({"cycle":"bore","center":[0,0],"d":20,"points":8,"z":-5,"safe_z":5,"probe":{"d":2}})");
    // Touch index 3 of eight moves at 135 degrees, so its direction is (-1/√2, 1/√2).
    EXPECT_EQ(bore.touches[3].dir[0], -0.7071067811865476);
    EXPECT_EQ(bore.touches[3].dir[1], 0.7071067811865476);
    // Directions are printed to four decimals.
    EXPECT_NE(tprobe_program(bore).find("(touch 4: from X0 Y0 Z-5, moving X-0.7071 Y0.7071)"), std::string::npos);
}

TEST(ProbeProgram, SurfaceGridIsWalkedBackAndForth)
{
    probe_job_t job = psim_job(
        R"({"cycle":"surface","at":[100,50],"surface_z":-20,"grid":[3,2],"size":[40,10],"safe_z":0,"probe":{"d":2}})");
    ASSERT_EQ(job.n_touches, 6);
    // A 3 by 2 grid over 40 by 10 around (100, 50) gives X 80, 100, 120 and Y 45, 55; the second
    // row is walked back from X 120.
    const double want[6][2] = {{80, 45}, {100, 45}, {120, 45}, {120, 55}, {100, 55}, {80, 55}};
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(job.touches[k].from[0], want[k][0]) << k;
        EXPECT_EQ(job.touches[k].from[1], want[k][1]) << k;
        // Each start lies 3 above surface_z -20.
        EXPECT_EQ(job.touches[k].from[2], -17) << k;
        // Only the first touch goes via safe Z; the others move across at touch height.
        EXPECT_EQ(job.touches[k].via_safe_z, k == 0) << k;
    }
}

TEST(ProbeProgram, G38CountFollowsTheProgram)
{
    // An 8-point bore has one protected descent at the centre, then fast, release and slow per
    // touch: 1 + 8 × 3 = 25; the default 4 points give 1 + 4 × 3 = 13. A boss needs its own
    // descent outside it for each of 4 touches: 4 × 4 = 16. The last job's program is refused, so
    // it counts 0.
    struct {
        const char *job;
        int moves;
    } cases[] = {
        {R"({"cycle":"bore","center":[0,0],"d":20,"points":8,"z":-5,"safe_z":5,"probe":{"d":2}})", 25},
        {R"({"cycle":"bore","center":[0,0],"d":20,"z":-5,"safe_z":5,"probe":{"d":2}})", 13},
        {R"({"cycle":"boss","center":[0,0],"d":20,"z":-5,"safe_z":5,"probe":{"d":2}})", 16},
        // The second point's start lies outside the soft limits.
        {R"({"cycle":"edge","side":"x-","face":10,"along":50,"points":2,"z":-10,"safe_z":-2,"probe":{"d":2},
            "env":{"min":[-100,-100,-100],"max":[100,54,0]}})",
         0},
    };
    for (auto &c : cases) {
        probe_job_t job = psim_job(c.job);
        EXPECT_EQ(probe_g38_count(&job), c.moves) << c.job;
    }
    probe_job_t job = psim_job(cases[3].job);
    // Two points with no span lie at Y 45 and 55, and 55 passes the soft maximum of 54, so the
    // program is refused before any move is written.
    EXPECT_EQ(tprobe_program(job), "refused: touch 2: the move to its start would reach Y 55.000, "
                                   "outside the soft limits (-100.000 .. 54.000)");
}

TEST(ProbeProgram, RunTimeSumsItsMinutes)
{
    probe_job_t job = psim_job(
        R"({"cycle":"edge","side":"x-","face":10,"along":50,"points":2,"span":10,"z":-10,"safe_z":-2,"probe":{"d":2}})");
    // V is the rapid rate; a is how far the fast move travels before meeting the face where it is
    // expected.
    const double V = 1500, a = 3;   // reach 8 less search 5
    // Per touch: the fast move a at F300, the release counted as 0.2 at F100, the 0.5 back-off at
    // rapid, the slow move counted as 0.55 at F20, and a back to the start at rapid.
    double touch = a / 300 + 0.2 / 100 + 0.5 / V + 0.55 / 20 + a / V;
    // The descent from -2 to -10 is 8 at F600, the protected move along the face between the
    // touches is 10 at F600, and the final climb of 8 is at rapid; 0.8 seconds are added to the
    // total.
    double minutes = (30 / V + 100 / V + 8.0 / 600) + touch + 10.0 / 600 + touch + 8.0 / V;
    EXPECT_NEAR(probe_seconds(&job, V), 60 * minutes + 0.8, 1e-9);
}

TEST(ProbeJob, RefusalsInReadingOrder)
{
    // Each case fixes the fault of the one before and leaves the next field wrong, so every
    // message shows which check fires first in reading order. A non-object root reads as an empty
    // cycle name, and the probe's diameter is checked before the feeds.
    struct {
        const char *job, *why;
    } cases[] = {
        {R"([1,2])", "cycle: edge, corner, bore, boss, surface, calibrate, pocket or web - got ''"},
        {R"({"cycle":"drill"})", "cycle: edge, corner, bore, boss, surface, calibrate, pocket or web - got 'drill'"},
        {R"({"cycle":"edge","probe":{"d":20.5},"slow":26})",
         "probe.d: the ball's diameter, mm (0 .. 20) - the touch probe's tool spec 'probe 2' has 2"},
        {R"({"cycle":"edge","probe":{"d":2,"r_eff":-0.5}})",
         "probe: an effective radius above 0 and pretravels under 1 mm (lobing under 0.2) - got r_eff -0.5000, "
         "pretravel_xy 1.5000, lobing 0.0000, pretravel_z 0.0000"},
        {R"({"cycle":"edge","probe":{"d":2,"lobing":0.3}})",
         "probe: an effective radius above 0 and pretravels under 1 mm (lobing under 0.2) - got r_eff 1.0000, "
         "pretravel_xy 0.0000, lobing 0.3000, pretravel_z 0.0000"},
        {R"({"cycle":"edge","probe":{"d":2},"safe_z":"high"})",
         "safe_z: the machine Z (MPos) to move across at, above the blank and its fixture"},
        {R"({"cycle":"edge","probe":{"d":2},"safe_z":5,"slow":26})",
         "feeds (mm/min): slow up to 25 (docs/11 section 18), fast and release up to 1000, protect up to 2000 - got "
         "slow 26, fast 300, release 100, protect 600"},
        {R"({"cycle":"edge","probe":{"d":2},"safe_z":5,"clear":0.3})",
         "clear (0.5 .. 50 mm: how far from the face the probe starts) and search (up to 50 mm: how far past where "
         "the face should be it looks) - got 0.3, 5"},
        {R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-5,"points":9,"probe":{"d":2},"safe_z":5})",
         "edge: side (x-, x+, y-, y+: the face, x- the blank's least X), face (its expected machine coordinate), "
         "along (the other axis' machine coordinate to touch at), z (the machine Z to touch at); points 1, or 2 to 8 "
         "spread over span mm along the face (its turn too; 3 or more: its straightness)"},
        {R"({"cycle":"corner","corner":"left","at":[0,0],"z":-5,"probe":{"d":2},"safe_z":5})",
         "corner: corner (front-left, front-right, back-left, back-right), at ([x, y]: its expected machine "
         "position), z (the machine Z to touch at), inset (mm from the corner along each face, at least 1; default "
         "5), inside (true: a pocket's corner, touched from inside)"},
        {R"({"cycle":"corner","corner":"front-left","points":4,"at":[0,0],"z":-5,"probe":{"d":2},"safe_z":5})",
         "corner: points 2 (a touch a face), or 3 (two on its X face, span mm apart: the blank's turn and the corner "
         "where its faces meet)"},
        {R"({"cycle":"surface","at":[0,0],"surface_z":-5,"grid":[6,5],"size":[10,10],"probe":{"d":2},"safe_z":5})",
         "surface: at ([x, y]: the machine position to touch at - a grid's centre) and surface_z (where the probe's "
         "tip should meet it: machine Z); grid [nx, ny] (25 touches at most) over size [w, h] mm: the plane through "
         "them"},
        {R"({"cycle":"bore","center":[1],"d":20,"z":-5,"probe":{"d":2},"safe_z":5})",
         "bore: center ([x, y]: its expected machine position), d (its diameter, nominal, mm), z (the machine Z to "
         "touch at), points (4 or 8)"},
        {R"({"cycle":"calibrate","center":[0,0],"z":-5,"probe":{"d":2},"safe_z":5})",
         "calibrate: center ([x, y]: its expected machine position), d (its diameter: the ring gauge's, known, mm), "
         "z (the machine Z to touch at)"},
        {R"({"cycle":"bore","center":[0,0],"d":4.8,"z":-5,"probe":{"d":4},"safe_z":5})",
         "bore: a 4 mm ball does not fit a 4.8 mm bore with room to move (half a millimetre at least)"},
        {R"({"cycle":"bore","center":[0,0],"d":10,"core":6,"z":-5,"probe":{"d":2},"safe_z":5})",
         "bore: a 2 mm ball does not fit between its core (6 mm across) and its wall (10 mm) with room to move "
         "(half a millimetre each side)"},
        {R"({"cycle":"boss","center":[0,0],"d":10,"kerf":2,"z":-5,"probe":{"d":2},"safe_z":5})",
         "boss: a 2 mm ball does not fit in the 2 mm cut round it with room to move (half a millimetre each side)"},
        {R"({"cycle":"pocket","center":[0,0],"size":[20,10],"axes":"xz","z":-5,"probe":{"d":2},"safe_z":5})",
         "pocket: center ([x, y]: its expected machine position), size ([w, h]: nominal, along its axes), z (the "
         "machine Z to touch at); axes x, y or xy (default), angle_deg (the rectangle turned)"},
        {R"({"cycle":"pocket","center":[0,0],"size":[20,10],"core":[4,-1],"z":-5,"probe":{"d":2},"safe_z":5})",
         "pocket: core [w, h] - the material standing inside it, mm along its axes"},
        {R"({"cycle":"pocket","center":[0,0],"size":[20,2.8],"z":-5,"probe":{"d":2},"safe_z":5})",
         "pocket: a 2 mm ball does not fit 2.8 mm across with room to move (half a millimetre at least)"},
        {R"({"cycle":"pocket","center":[0,0],"size":[20,10],"core":[16,4],"z":-5,"probe":{"d":2},"safe_z":5})",
         "pocket: a 2 mm ball does not fit between its core (16 mm) and its walls (20 mm) with room to move (half a "
         "millimetre each side)"},
        {R"({"cycle":"web","center":[0,0],"size":[20,10],"kerf":2.5,"z":-5,"probe":{"d":2},"safe_z":5})",
         "web: a 2 mm ball does not fit in the 2.5 mm cut round it with room to move (half a millimetre each side)"},
        {R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"probe":{"d":2},"safe_z":-10.001})",
         "safe_z -10.001 is below where touch 1 starts (Z -10.000): it must be above the blank and its fixture"},
        {R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"probe":{"d":2},"safe_z":-2,"wcs":{"p":7}})",
         "wcs.p: 1 (G54) .. 6 (G59)"},
        {R"({"cycle":"pocket","axes":"y","center":[0,0],"size":[20,10],"z":-5,"probe":{"d":2},"safe_z":5,
            "wcs":{},"set":{"y":0}})",
         "set.y: this cycle does not find that axis"},
        {R"({"cycle":"surface","at":[0,0],"surface_z":-5,"probe":{"d":2},"safe_z":5,"wcs":{},"set":{"z":"top"}})",
         "set.z: a number (the work coordinate the feature gets)"},
        {R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"probe":{"d":2},"safe_z":-2,"set":{"x":0}})",
         "set needs wcs: {p, off, g92, tlo} - the work offsets now"},
    };
    // An r_eff of -0.5 shows pretravel_xy derived as ball radius less r_eff: 1 - (-0.5) = 1.5. The
    // fit cases need the gap each side to reach the ball's diameter plus half a millimetre each
    // side: core 6 in bore 10 leaves 2, less than 2 + 0.5 + 0.5 = 3.
    for (auto &c : cases) {
        probe_job_t job;
        EXPECT_EQ(tprobe_read(c.job, &job), c.why) << c.job;
    }
}

TEST(ProbeJob, EdgesOfTheAcceptedRanges)
{
    // The limits are inclusive: slow 25 and clear 0.5 pass, a safe_z 5e-10 below the start Z still
    // passes, and a 5 by 5 grid is exactly the 25-touch maximum.
    const char *accepted[] = {
        R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"probe":{"d":2},"safe_z":-2,"slow":25,"clear":0.5})",
        R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"probe":{"d":2},"safe_z":-10.0000000005})",
        R"({"cycle":"surface","at":[0,0],"surface_z":-5,"grid":[5,5],"size":[10,10],"probe":{"d":2},"safe_z":5})",
    };
    for (const char *text : accepted) {
        probe_job_t job;
        EXPECT_EQ(tprobe_read(text, &job), "") << text;
    }
    // Just past the limits: slow 25.01, a number given as a string, a face too large for a double,
    // and zero points.
    const char *refused[] = {
        R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"probe":{"d":2},"safe_z":-2,"slow":25.01})",
        R"({"cycle":"edge","side":"x-","face":10,"along":"50","z":-10,"probe":{"d":2},"safe_z":-2})",
        R"({"cycle":"edge","side":"x-","face":1e999,"along":50,"z":-10,"probe":{"d":2},"safe_z":-2})",
        R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"points":0,"probe":{"d":2},"safe_z":-2})",
    };
    for (const char *text : refused) {
        probe_job_t job;
        EXPECT_NE(tprobe_read(text, &job), "") << text;
    }

    // A calibrated radius equal to the ball's leaves no pretravel and no source.
    probe_job_t job = psim_job(R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"safe_z":-2,"probe":{"d":2,"r_eff":1}})");
    // r_eff equal to the 1 mm radius gives pretravel_xy 1 - 1 = 0.
    EXPECT_EQ(job.pretravel_xy, 0);
    EXPECT_STREQ(job.source, "none");
    // A probe value that is not a number still counts as given.
    job = psim_job(R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"safe_z":-2,"probe":{"d":2,"pretravel_z":"?"}})");
    EXPECT_STREQ(job.source, "given");
    EXPECT_EQ(job.pretravel_z, 0);
    // Soft limits need three entries in both arrays.
    job = psim_job(R"({"cycle":"edge","side":"x-","face":10,"along":50,"z":-10,"safe_z":-2,"probe":{"d":2},
                         "env":{"min":[0,0],"max":[1,1,1]}})");
    EXPECT_FALSE(job.env_on);
    // A pocket probed along y only: one axis, the rectangle's Y axis, and no axis found.
    job = psim_job(R"({"cycle":"pocket","axes":"y","center":[0,0],"size":[20,10],"angle_deg":30,"z":-5,"safe_z":5,"probe":{"d":2}})");
    EXPECT_EQ(job.n_axes, 1);
    EXPECT_NEAR(job.axes[0][0], -0.5, 1e-15);
    // The rectangle's Y axis turned 30 degrees is (-sin 30, cos 30) = (-0.5, √3/2).
    EXPECT_NEAR(job.axes[0][1], std::sqrt(3) / 2, 1e-15);
    bool found[3];
    // probe_found tells, per machine axis X, Y and Z, whether the cycle locates it; this one-axis
    // pocket locates none, which is why set.y is refused for such a pocket.
    probe_found(&job, found);
    EXPECT_FALSE(found[0] || found[1] || found[2]);
}
