// The self-test's generated programs held to the controller kernel: they run as batch scenarios
// on the twin without an error or alarm line, every byte a line feed or printable ASCII, and the
// drilling cycles of the single-precision check are plunged there as often as meant, counted
// from the run's step record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cam/cam_gen.h"
#include "cam_cli/selftest_gen.h"
#include "cam_cli/selftest_inspect.h"
#include "cli_run.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "inspect/inspect.h"
#include "inspect/probe.h"
#include "prog/gcode_safe.h"
#include "../support/test_files.h"

namespace {

// The KR-5's Z steps per millimetre ($102 of kr5-settings.nc).
const double skt_steps_mm = 800;
// Where the scenarios stand before their programs: homed, G54 and G55 set, Z at machine -10.
const char *const skt_start = "$H\nG10 L2 P1 X-150 Y-100 Z-61.234\nG10 L2 P2 X-150 Y-100 Z-30\nG21 G90 G94\n"
                              "G53 G0 Z-10\n%wait_idle\n";

struct skt_run_t {
    std::string summary, steps, events, err;
};

// Runs each scenario after the machine's settings, all at once, each with its step and event
// records when asked; their summaries and records.
std::vector<skt_run_t> skt_runs(const std::vector<std::string> &scenarios, bool records)
{
    std::string dir = cli_tmpdir(), cmd;
    for (size_t i = 0; i < scenarios.size(); i++) {
        std::string base = dir + "/s" + std::to_string(i);
        cli_write(base + ".nc", skt_start + scenarios[i] + "%wait_idle\n");
        cmd += std::string("'") + test_twin_exe() + "'" + (records ? " --steps " + base + ".steps --events " + base + ".events" : "") +
               " '" KR5_SOURCE_DIR "/scenarios/kr5-settings.nc' " + base + ".nc > " + base + ".out 2> " + base + ".err & ";
    }
    cli_sh(cmd + "wait");
    std::vector<skt_run_t> runs;
    for (size_t i = 0; i < scenarios.size(); i++) {
        std::string base = dir + "/s" + std::to_string(i);
        runs.push_back({cli_slurp(base + ".out"), cli_slurp(base + ".steps"), cli_slurp(base + ".events"),
                        cli_slurp(base + ".err")});
        for (const char *ext : {".nc", ".out", ".steps", ".events", ".err"}) remove((base + ext).c_str());
    }
    rmdir(dir.c_str());
    return runs;
}

// Whether the run's summary says every line was answered "ok", with no error and no alarm.
bool skt_clean(const skt_run_t &run, std::string *why)
{
    size_t open = run.summary.find("{\n  \"sim_s\"");
    json_node *sum = json_parse(open == std::string::npos ? "" : run.summary.c_str() + open, nullptr, 0);
    double sent = json_path_num(sum, "lines_sent", -1), ok = json_path_num(sum, "ok", -2);
    double errors = json_path_num(sum, "errors", -1), alarms = json_path_num(sum, "alarms", -1);
    json_free(sum);
    *why = "lines " + std::to_string(sent) + ", ok " + std::to_string(ok) + ", errors " + std::to_string(errors) +
           ", alarms " + std::to_string(alarms) + "\n" + run.err.substr(0, 1000) + run.summary.substr(0, 2000);
    return sent > 0 && sent == ok && errors == 0 && alarms == 0;
}

// The first byte that is neither a line feed nor printable ASCII; -1 when there is none.
long skt_not_ascii(const std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c != '\n' && (c < 0x20 || c > 0x7E)) return (long)i;
    }
    return -1;
}

std::string skt_gen(const char *features, const gen_params_t &p)
{
    char err[400] = "";
    json_node *job = json_parse(features, err, sizeof err);
    gen_info_t info;
    char *text = job ? gen_program(job, &p, &info, err, sizeof err) : nullptr;
    std::string prog = text ? text : "";
    if (!text) ADD_FAILURE() << features << ": " << err;
    free(text);
    if (job) gen_info_free(&info);
    json_free(job);
    return prog;
}

// The bottoms (machine Z) of the Z plunges after the "%mark drill" of the run, counted from its
// step record: the first plunge after the mark is the scenario's 1 mm calibration move, which
// tells which direction pin is down, and is left out.
std::vector<double> skt_plunges(const skt_run_t &run, double z_at_mark)
{
    std::vector<double> bottoms;
    size_t at = run.events.find(" mark drill");
    if (at == std::string::npos) return bottoms;
    size_t line = run.events.rfind('\n', at);
    unsigned long long mark = strtoull(run.events.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
    int down = -1, last = -1, runs = 0;
    long pos = 0;   // steps down from the mark
    for (const char *p = run.steps.c_str(); *p;) {
        char *end;
        unsigned long long tick = strtoull(p, &end, 10);
        unsigned long step = strtoul(end, &end, 10), dir = strtoul(end, &end, 10);
        p = *end ? end + 1 : end;
        if (tick <= mark || !(step & 4)) continue;
        int d = (int)(dir >> 2 & 1);
        if (down < 0) down = d;
        pos += d == down ? 1 : -1;
        if (d == down && d != last && ++runs > 1) bottoms.push_back(NAN);
        if (d == down && runs > 1) bottoms.back() = z_at_mark - pos / skt_steps_mm;
        last = d;
    }
    return bottoms;
}

struct skt_hole_t {
    std::string r, z;
    const char *q;   // the peck, or null for G81
    int wcs;         // 54 or 55
};

// The bottoms each hole is plunged to, as meant: R less each peck, the last at Z; in machine Z.
void skt_meant(const skt_hole_t &h, std::vector<double> *bottoms)
{
    double off = h.wcs == 54 ? -61.234 : -30, r = atof(h.r.c_str()), z = atof(h.z.c_str());
    int n = drill_f32_plunges_meant(h.r.c_str(), h.z.c_str(), h.q);
    for (int i = 1; i < n; i++) bottoms->push_back(off + r - i * atof(h.q));
    bottoms->push_back(off + z);
}

}   // namespace

// The programs of the plain-ASCII, rapid and thread checks, as those checks make them.
TEST(SelftestKernel, GeneratedProgramsArePlainAsciiAndRunWithoutErrorLines)
{
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.name, sizeof p.name, "%s", "\xC3\x98" "6 \xC3\x9F 20\xC2\xB0 \xC2\xB1" "0.1 \xC3\x97 \xE2\x80\x93 "
                                          "\xE2\x89\x88 \xE6\xB5\x8B\xE8\xAF\x95 (x) !~? \x18 \xFF end");
    std::vector<std::string> programs = {
        skt_gen(R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":30,"y1":20,"depth":1}])", p)};
    gen_defaults(&p);
    for (const char *s : {"rings", "zigzag", "adaptive"}) {
        char job[400];
        snprintf(job, sizeof job,
                 R"([{"op":"pocket","strategy":"%s","depth":4,"shapes":[{"type":"rect","x":10,"y":15,"w":40,"h":30,)"
                 R"("r":4},{"type":"circle","cx":37,"cy":30,"d":8,"op":"cut"}]}])",
                 s);
        programs.push_back(skt_gen(job, p));
    }
    const struct {
        const char *tool, *thread;
    } rows[] = {{"thread 5 60", "M8"},         {"thread 5 60", "M8x1"},      {"thread 4 60", "1/4-20 UNC"},
                {"thread 3 60", "#10-32 UNF"}, {"thread 20 60", "1 1/4-7"},  {"thread 8 55", "G1/4"},
                {"thread 6 60", "1/4 NPT"},    {"thread 6 55", "Rc1/4"}};
    for (const auto &r : rows) {
        char members[200], err[400] = "";
        snprintf(members, sizeof members, "\"op\": \"thread\", \"points\": [[20, 20]], \"depth\": 6, \"thread\": \"%s\"",
                 r.thread);
        char *text = one_prog(r.tool, members, err, sizeof err);
        EXPECT_NE(text, nullptr) << r.thread << ": " << err;
        // Each on its own: a program's M3 straight after another's M5 waits for the spindle to
        // stop and start again, longer than the controller waits for it.
        if (text) programs.push_back(text);
        free(text);
    }
    for (const std::string &prog : programs) {
        ASSERT_FALSE(prog.empty());
        long bad = skt_not_ascii(prog);
        EXPECT_EQ(bad, -1) << "at " << bad << " in\n" << prog.substr(0, 400);
    }
    std::vector<skt_run_t> runs = skt_runs(programs, false);
    for (size_t i = 0; i < runs.size(); i++) {
        std::string why;
        EXPECT_TRUE(skt_clean(runs[i], &why)) << "program " << i << ": " << why;
    }
}

// The holes the single-precision model finds plunged wrongly with R1, with R and Z as written and
// as moved for it, the measured pairs, and the generator's program with and without the move:
// the kernel reads in double precision and plunges each as often as meant, to its depth. The
// machine's top is Z0, so the holes the model finds wrong without an offset run at G55 Z-30.
TEST(SelftestKernel, DrillingCyclesArePlungedAsMeantOnTheKernel)
{
    std::vector<skt_hole_t> holes;
    for (const char *rz : {"-1.912 -6.252", "-2.535 -6.683", "-1.391 -5.784", "-3.360 -7.984", "-2.490 -6.642",
                           "-2 -6", "-4.802 -9.186"}) {
        char r[16], z[16];
        sscanf(rz, "%15s %15s", r, z);
        holes.push_back({r, z, nullptr, 55});
    }
    const float offsets[2] = {0.0f, drill_f32_offset(-61.234, 0, 0)};
    const char *pecks[3] = {nullptr, "1.5", "0.3"};
    int found[2][3] = {};
    for (int i = 0; i < 3558; i++) {
        char z[32];
        cam_fmt(z, sizeof z, 3, -0.1 - 0.007 * i);
        if (atof(z) < -15) break;
        for (int k = 0; k < 3; k++)
            for (int o = 0; o < 2; o++) {
                int meant = drill_f32_plunges_meant("1", z, pecks[k]);
                if (found[o][k] >= 2 || drill_f32_plunges_at("1", z, pecks[k], false, offsets[o], nullptr) == meant)
                    continue;
                char r_out[32], z_out[32];
                ASSERT_TRUE(drill_f32_safe("1", z, pecks[k], false, offsets, 2, r_out, z_out, sizeof r_out)) << z;
                int wcs = o ? 54 : 55;
                holes.push_back({"1", z, pecks[k], wcs});
                holes.push_back({r_out, z_out, pecks[k], wcs});
                found[o][k]++;
            }
    }
    EXPECT_GT(found[0][0] + found[0][1] + found[0][2], 0);
    EXPECT_GT(found[1][0] + found[1][1] + found[1][2], 0);

    // The G54 holes first: the move to G55's higher level goes up, so every move down is a plunge.
    std::string scenario = "%mark drill\nG53 G0 Z-11\nG53 G0 Z-10\nG54 G0 Z5\n";
    std::vector<double> meant;
    int x = 0;
    for (int wcs : {54, 55}) {
        if (wcs == 55) scenario += "G80\nG55 G0 Z5\n";
        for (const skt_hole_t &h : holes) {
            if (h.wcs != wcs) continue;
            char line[160];
            snprintf(line, sizeof line, "G98 %s X%d Y10 Z%s R%s%s%s F1500\n", h.q ? "G83" : "G81", 10 + 2 * x++,
                     h.z.c_str(), h.r.c_str(), h.q ? " Q" : "", h.q ? h.q : "");
            scenario += line;
            skt_meant(h, &meant);
        }
    }
    scenario += "G80\n";
    // The generator's program for the single-precision controller (R moved) and for the kernel.
    const char *job = R"([{"op":"drill","points":[[10,10],[20,10]],"depth":7.004}])";
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "drill 5");
    for (int f32 : {1, 0}) {
        p.f32_safe = (uint8_t)f32;
        std::string prog = skt_gen(job, p);
        size_t g81 = prog.find("G81 ");
        ASSERT_NE(g81, std::string::npos) << prog;
        std::string line = prog.substr(g81, prog.find('\n', g81) - g81);
        EXPECT_EQ(line.find(" Z-7.004 R1 ") != std::string::npos, f32 == 0) << line;
        size_t z = line.find(" Z");
        ASSERT_NE(z, std::string::npos) << line;
        for (int k = 0; k < 2; k++) meant.push_back(-61.234 + atof(line.c_str() + z + 2));
        scenario += prog;
    }

    std::vector<skt_run_t> runs = skt_runs({scenario}, true);
    std::string why;
    EXPECT_TRUE(skt_clean(runs[0], &why)) << why;
    std::vector<double> got = skt_plunges(runs[0], -10);
    ASSERT_EQ(got.size(), meant.size()) << runs[0].events.substr(0, 400);
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], meant[i], 1 / skt_steps_mm) << "plunge " << i;
}

namespace {

// The program of one touch-probe job of the probing check, with the reason when it has none.
std::string skt_probe(const char *job_text)
{
    char msg[400] = "";
    json_node *root = json_parse(job_text, msg, sizeof msg);
    static probe_job_t job;   // large: kept off the stack
    job = probe_job_t{};
    jb_buf prog = {};
    bool made = root && probe_job_read(root, &job, msg, sizeof msg) && probe_program(&job, &prog, nullptr, msg, sizeof msg);
    json_free(root);
    std::string text = made && prog.text ? prog.text : "";
    jb_free(&prog);
    if (!made) ADD_FAILURE() << job_text << ": " << msg;
    return text;
}

// A flat 6 mm cutter's full circles about (x, y) of the radii (0: the centre alone), in layers
// from the top down to bottom, entered on the first circle.
std::string skt_rings(double x, double y, std::vector<double> radii, double top, double bottom)
{
    char line[160];
    snprintf(line, sizeof line, "G0 X%.3f Y%.3f\nG0 Z%.3f\n", x + radii[0], y, top + 1);
    std::string g = line;
    for (double z = top - 2; z > bottom - 2; z -= 2) {
        snprintf(line, sizeof line, "G1 Z%.3f F300\n", z < bottom ? bottom : z);
        g += line;
        for (double r : radii) {
            if (r > 0) snprintf(line, sizeof line, "G1 X%.3f Y%.3f F900\nG2 X%.3f Y%.3f I%.3f J0\n", x + r, y, x + r, y, -r);
            else snprintf(line, sizeof line, "G1 X%.3f Y%.3f F900\n", x, y);
            g += line;
        }
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", x + radii[0], y);
        g += line;
    }
    return g + "G0 Z-30\n";
}

// Cut by the flat cutter with its spindle on, then the probe put in for what follows.
std::string skt_cut_then_probe(const std::string &cuts)
{
    return "M3 S12000\nG4 P3\n" + cuts + "M5\n%wait_idle\n%tool probe 2 L15.5\n";
}

}   // namespace

// The programs of the probing check's cycles run on blocks shaped as its surfaces are: faces,
// corners and a level top as they come, bores, a boss and an inside corner cut first by a flat
// cutter. The probe's tip is where the controller's machine Z says (L15.5), and the work zero is
// the machine's, so the jobs' machine coordinates fall on the blocks (table X - 200, Y - 150).
TEST(SelftestKernel, TouchProbeProgramsRunOnTheKernelWithItsProbe)
{
    const char *edge = R"({"cycle":"edge","side":"x-","face":-120.25,"along":-75,"z":-60,"safe_z":-30,"probe":{"d":2})";
    struct Block {
        const char *stock, *tool;
        std::string before;
        std::vector<std::string> jobs;
    } blocks[] = {
        {"79.75,150,25,125,-50,-80", "probe 2 L15.5", "",
         {std::string(edge) + R"(,"wcs":{"p":1,"off":[-130,-90,-50],"g92":[0,0,0],"tlo":0},"set":{"x":0}})",
          std::string(edge) + "}",
          R"({"cycle":"edge","side":"x-","face":-120.25,"along":-75,"z":-60,"safe_z":-30,)"
          R"("probe":{"d":2,"pretravel_xy":0.08,"lobing":0.02,"phase_deg":10}})",
          R"({"cycle":"edge","side":"x-","face":-120,"along":-75,"points":2,"span":10,"z":-60,"safe_z":-30,)"
          R"("probe":{"d":2}})"}},
        {"80,150,57.5,125,-50,-80", "probe 2 L15.5", "",
         {R"({"cycle":"corner","corner":"front-left","at":[-119.6,-95.3],"z":-60,"safe_z":-30,"probe":{"d":2}})",
          R"({"cycle":"corner","corner":"front-left","at":[-120,-90],"points":3,"span":10,"z":-60,"safe_z":-30,)"
          R"("probe":{"d":2}})"}},
        {"50,150,25,125,-71.5,-80", "probe 2 L15.5", "",
         {R"({"cycle":"surface","at":[-100,-75],"surface_z":-71.2,"safe_z":-30,"probe":{"d":2,"pretravel_z":0.04},)"
          R"("wcs":{"p":2,"off":[0,0,0],"g92":[0,0,0],"tlo":1.5},"set":{"z":0}})",
          R"({"cycle":"surface","at":[-100,-75],"surface_z":-71.2,"grid":[3,3],"size":[20,10],"safe_z":-30,)"
          R"("probe":{"d":2}})"}},
        {"50,160,25,135,-56,-80,0.1", "flat 6 n2 L15.5",
         skt_cut_then_probe(skt_rings(-100, -75, {7, 3.5, 0}, -56, -63) + skt_rings(-60, -40, {3, 0}, -56, -63)),
         {R"({"cycle":"bore","center":[-99.8,-75.22],"d":20,"points":4,"z":-60,"safe_z":-30,"probe":{"d":2}})",
          R"({"cycle":"bore","center":[-99.8,-75.22],"d":20,"points":8,"z":-60,"safe_z":-30,"probe":{"d":2}})",
          R"({"cycle":"calibrate","center":[-100,-75],"d":20,"z":-60,"safe_z":-30,"probe":{"d":2}})",
          R"({"cycle":"calibrate","center":[-99.85,-75.13],"d":20,"z":-60,"safe_z":-30,"probe":{"d":2}})",
          R"({"cycle":"bore","center":[-60.1,-40.15],"d":12,"points":8,"z":-60,"safe_z":-30,)"
          R"("probe":{"d":2,"r_eff":0.92,"lobing":0.02,"phase_deg":10}})"}},
        {"50,160,25,135,-56,-80,0.1", "flat 6 n2 L15.5",
         skt_cut_then_probe(skt_rings(-60, -40, {9, 11}, -56, -63) +
                            "G0 X-89 Y-69\nG0 Z-55\nG1 Z-58 F300\nG1 X-83 F900\nY-63\nX-89\nY-66\nX-83\nG1 Z-60 F300\n"
                            "G1 X-89 F900\nY-63\nX-83\nY-69\nX-89\nG1 Z-62 F300\nG1 X-83 F900\nY-63\nX-89\nY-66\n"
                            "X-83\nG1 Z-63 F300\nG1 X-89 F900\nY-63\nX-83\nY-69\nX-89\nG0 Z-30\n"),
         {R"({"cycle":"boss","center":[-60.3,-39.9],"d":12,"points":8,"z":-60,"safe_z":-30,"probe":{"d":2}})",
          R"({"cycle":"corner","corner":"back-right","inside":true,"at":[-80.4,-60.2],"z":-60,"safe_z":-30,)"
          R"("probe":{"d":2}})"}},
    };
    std::string dir = cli_tmpdir(), cmd;
    int n = 0;
    for (const Block &b : blocks) {
        std::string scenario = "$H\nG10 L2 P1 X0 Y0 Z0\nG21 G90 G94 G54\n%wait_idle\n" + b.before;
        for (const std::string &job : b.jobs) scenario += skt_probe(job.c_str()) + "%wait_idle\n";
        std::string base = dir + "/p" + std::to_string(n++);
        cli_write(base + ".nc", scenario);
        cmd += std::string("'") + test_twin_exe() + "' --stock " + b.stock + " --tool '" + b.tool +
               "' --set cutting.dynamics.tool_fn_hz=0 --echo '" KR5_SOURCE_DIR "/scenarios/kr5-settings.nc' " + base +
               ".nc > " + base + ".out 2>&1 & ";
    }
    cli_sh(cmd + "wait");
    for (int i = 0; i < n; i++) {
        std::string base = dir + "/p" + std::to_string(i), out = cli_slurp(base + ".out");
        int touches = 0;
        for (size_t at = 0; (at = out.find(":1]\n", at)) != std::string::npos; at++) touches++;
        EXPECT_EQ(out.find("] error:"), std::string::npos) << "block " << i << "\n" << out.substr(0, 3000);
        EXPECT_EQ(out.find("] ALARM:"), std::string::npos) << "block " << i << "\n" << out.substr(0, 3000);
        EXPECT_NE(out.find("\"errors\": 0, \"alarms\": 0"), std::string::npos) << "block " << i;
        EXPECT_GT(touches, 0) << "block " << i;
        remove((base + ".nc").c_str());
        remove((base + ".out").c_str());
    }
    rmdir(dir.c_str());
}

namespace {

// The job of the made-up part's inspection check, as that check plans it.
const char skt_part_job[] =
    "{\"tool\": \"flat 6 n3 L20\", \"features\": ["
    "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 50, \"y1\": 40, \"depth\": 5},"
    "{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 80, \"cy\": 25, \"d\": 20, \"depth\": 4},"
    "{\"op\": \"slot\", \"x0\": 20, \"y0\": 55, \"x1\": 60, \"y1\": 55, \"width\": 8, \"depth\": 3},"
    "{\"op\": \"drill\", \"tool\": \"drill 6 118\", \"points\": [[105, 15], [105, 45]], \"depth\": 20},"
    "{\"op\": \"face\", \"x0\": -5, \"y0\": 66, \"x1\": 125, \"y1\": 75, \"depth\": 0.5},"
    "{\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 50, \"y1\": 40, \"width\": 1, "
    "\"tool\": \"v 6 90\"},"
    "{\"op\": \"engrave\", \"text\": \"KR5\", \"x\": 70, \"y\": 60, \"height\": 5, \"depth\": 0.2},"
    "{\"op\": \"chamfer\", \"shape\": \"circle\", \"cx\": 105, \"cy\": 15, \"d\": 6, \"width\": 1, \"tool\": \"v 6 90\"},"
    "{\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 120, \"y1\": 70, \"width\": 1, "
    "\"tool\": \"v 6 90\"}]}";

// Straight cuts of the flat cutter along rows at Y (part coordinates, the part's zero at machine
// X-180 Y-140 and its top at Z-50) from x0 to x1, in layers down to `depth`; the cutter is L30,
// so its tip stands 14.5 below where the controller says.
std::string skt_rows(double x0, double x1, std::vector<double> ys, double depth)
{
    std::string g;
    char line[160];
    snprintf(line, sizeof line, "G0 X%.3f Y%.3f\nG0 Z%.3f\n", x0 - 180, ys[0] - 140, -50 + 14.5 + 1);
    g += line;
    for (double z = 2; z < depth + 2; z += 2) {
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f F900\nG1 Z%.3f F300\n", x0 - 180, ys[0] - 140,
                 -50 + 14.5 - (z > depth ? depth : z));
        g += line;
        for (size_t i = 0; i < ys.size(); i++) {
            double a = i % 2 ? x1 : x0, b = i % 2 ? x0 : x1;
            snprintf(line, sizeof line, "G1 X%.3f Y%.3f F900\nG1 X%.3f\n", a - 180, ys[i] - 140, b - 180);
            g += line;
        }
    }
    return g + "G0 Z-30\n";
}

}   // namespace

// The made-up part's inspection run on the twin: its pockets, slot, holes and faced step cut into
// a block by a flat cutter (the chamfers and the engraving left, the probe touches the edges
// instead), then the plan's probing program run with the probe.
TEST(SelftestKernel, TheMadeUpPartsProbingProgramRunsOnTheKernel)
{
    static inspect_plan_t plan;
    const ip_part_t part = {-180, -140, -50, nullptr};
    ip_preset(&plan, &part);
    char msg[600] = "";
    json_node *job = json_parse(skt_part_job, msg, sizeof msg);
    jb_buf program = {};
    bool made = job && inspect_plan(&plan, json_get(job, "features"), nullptr, msg, sizeof msg) &&
                inspect_cycles(&plan, &program, nullptr, 0, msg, sizeof msg);
    json_free(job);
    inspect_free(&plan);
    std::string probing = made && program.text ? program.text : "";
    jb_free(&program);
    ASSERT_TRUE(made) << msg;

    std::string cuts = "M3 S12000\nG4 P3\n";
    cuts += skt_rows(13, 47, {13, 17, 21, 25, 29, 33, 37}, 5) + skt_rows(13, 47, {13, 37}, 5);
    cuts += skt_rows(20, 60, {54, 56}, 3) + skt_rows(-4, 124, {69, 72}, 0.5);
    cuts += skt_rings(80 - 180, 25 - 140, {7, 3.5, 0}, -50 + 14.5, -54 + 14.5);
    for (double y : {15, 45}) cuts += skt_rings(105 - 180, y - 140, {0}, -50 + 14.5, -71 + 14.5);
    std::string scenario = "$H\nG10 L2 P1 X0 Y0 Z0\nG21 G90 G94 G54\n%wait_idle\n" + cuts + "M5\n%wait_idle\n" +
                           "%tool probe 2 L15.5\n" + probing + "%wait_idle\n";
    std::string dir = cli_tmpdir();
    cli_write(dir + "/part.nc", scenario);
    std::string out = cli_sh(std::string("'") + test_twin_exe() + "' --stock 20,140,10,80,-50,-70,0.1 --tool 'flat 6 n2 L30' --set "
                             "cutting.dynamics.tool_fn_hz=0 --echo '" KR5_SOURCE_DIR "/scenarios/kr5-settings.nc' " +
                             dir + "/part.nc 2>&1");
    remove((dir + "/part.nc").c_str());
    rmdir(dir.c_str());
    int touches = 0;
    for (size_t at = 0; (at = out.find(":1]\n", at)) != std::string::npos; at++) touches++;
    EXPECT_EQ(out.find("] error:"), std::string::npos) << out.substr(0, 4000);
    EXPECT_EQ(out.find("] ALARM:"), std::string::npos) << out.substr(0, 4000);
    EXPECT_NE(out.find("\"errors\": 0, \"alarms\": 0"), std::string::npos);
    EXPECT_GT(touches, 50);
}
