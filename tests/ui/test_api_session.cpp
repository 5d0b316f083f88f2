// `kr5sim --lockstep 0` as a child, driven over a real socket: a scripted session whose answers
// match a checked-in transcript on every run, and one session that walks through the protocol's
// rules and its refusals in sequence (each child costs seconds, more under the sanitizer).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "loopback.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "lockstep_client.h"
#include "test_files.h"

namespace {

using namespace lockstep;

std::string error_of(const std::string &line) { return Answer(line).str("error"); }

// An answer as the transcript keeps it: whole, or past 2,000 bytes by its SHA-256 and length.
std::string kept(const std::string &answer)
{
    if (answer.size() <= 2000) return answer;
    char hex[65];
    sha256_hex(answer.data(), answer.size(), hex);
    return "sha256:" + std::string(hex) + " " + std::to_string(answer.size());
}

// The transcript: a line "> request" and a line "< answer" for each request.
std::vector<std::pair<std::string, std::string>> transcript(const std::string &path)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) {
        if (l.rfind("> ", 0) == 0) out.push_back({l.substr(2), ""});
        else if (l.rfind("< ", 0) == 0 && !out.empty()) out.back().second = l.substr(2);
    }
    return out;
}

}  // namespace

TEST(LockstepSession, AScriptedSessionAnswersAsTheTranscriptOnEveryRun)
{
    std::string golden = std::string(KR5_TEST_DATA) + "/lockstep_session.txt";
    auto steps = transcript(golden);
    ASSERT_GE(steps.size(), 10u) << golden;
    std::string want, first;
    for (auto &s : steps) want += "> " + s.first + "\n< " + s.second + "\n";
    TempDir dir;
    std::string token_file = dir / "token";
    std::ofstream(token_file) << TOKEN << "\n";
    chmod(token_file.c_str(), 0600);
    for (int run = 0; run < 2; run++) {
        // The token from the environment, then from a file.
        std::vector<std::string> args = {"--lockstep", "0", "--exit-with-client"};
        if (run) args.insert(args.end(), {"--api-token-file", token_file});
        Twin twin(args, run ? Twin::GIVEN : Twin::ENV);
        ASSERT_GT(twin.port, 0) << twin.err();
        Client c(twin.port);
        ASSERT_GE(c.fd, 0);
        std::string got, whole;
        for (auto &s : steps) {
            std::string answer = c.ask(s.first);
            got += "> " + s.first + "\n< " + kept(answer) + "\n";
            whole += answer + "\n";
        }
        if (got != want) {
            std::ofstream(std::string(KR5_TEST_OUT) + "/lockstep_session.txt") << got;
            std::ofstream(std::string(KR5_TEST_OUT) + "/lockstep_session_whole.txt") << whole;
            ADD_FAILURE() << "run " << run << " differs from " << golden << "; this run's is in " << KR5_TEST_OUT;
        }
        if (run) {
            EXPECT_TRUE(whole == first) << "the two runs answered differently";
        }
        first = whole;
        EXPECT_EQ(twin.wait(), 0) << twin.err();
    }
}

// One child through the rules of the protocol: the hello, framing, runs and their conditions,
// breakpoints, the requests' refusals; a second twin on the same port is refused; the client's
// leaving ends the run.
TEST(LockstepSession, TheProtocolsRulesAndRefusals)
{
    Twin twin({"--lockstep", "0", "--exit-with-client"});
    ASSERT_GT(twin.port, 0) << twin.err();
    const std::string hello = std::string("{\"cmd\":\"hello\",\"token\":\"") + TOKEN + "\"}";
    const char *HELLO_FIRST = "send {\"cmd\":\"hello\",\"token\":...} first, with the right token";
    {
        Client wrong(twin.port);
        EXPECT_EQ(error_of(wrong.ask("{\"cmd\":\"hello\",\"token\":\"lockstep-test-tokeN\"}")), HELLO_FIRST);
        EXPECT_TRUE(wrong.closed_by_peer());
    }
    {
        Client early(twin.port);
        EXPECT_EQ(error_of(early.ask("{\"cmd\":\"state\"}")), HELLO_FIRST);
        EXPECT_TRUE(early.closed_by_peer());
    }
    {
        Client broken(twin.port);
        EXPECT_EQ(error_of(broken.ask("{")).rfind("not JSON: ", 0), 0u);
        EXPECT_TRUE(broken.closed_by_peer());
    }
    {
        // Goes without the token: only the client that shows it ends the run as it leaves.
        Client stranger(twin.port);
        stranger.send_text("{\"cmd\":\"hel");
    }

    // A second twin cannot take the port.
    Outcome busy = run_child(KR5SIM_EXE, {"--lockstep", std::to_string(twin.port).c_str()});
    EXPECT_EQ(busy.code, 2);
    EXPECT_NE(busy.err.find("kr5sim: cannot listen on port " + std::to_string(twin.port) +
                            " for the lockstep API (in use?)"),
              std::string::npos)
        << busy.err;

    Client c(twin.port);
    Answer hi(c.ask(hello));
    ASSERT_TRUE(hi.flag("ok"));
    // Time starts at 0, where a master's first step begins (the model description's startTime).
    EXPECT_EQ(hi.num("t"), 0);
    Answer first(c.ask("{\"cmd\":\"fmi_step\",\"t\":0,\"h\":0.01}"));
    ASSERT_TRUE(first.flag("ok")) << first.str("error");
    double t0 = first.num("t");
    EXPECT_GE(t0, 0.01);
    EXPECT_LT(t0, 0.011);

    // Time moves only when asked; framing.
    EXPECT_EQ(Answer(c.ask("{\"cmd\":\"advance\",\"s\":0}")).num("t"), t0);
    c.send_text("{\"cmd\":\"answer\",\"id\":0}\n{\"cmd\":\"program\"}\n");
    EXPECT_EQ(Answer(c.line()).str("line"), "unknown");
    EXPECT_EQ(Answer(c.line()).str("name"), "");
    c.send_text("{\"cmd\":\"pro");
    plat_sleep(0.05);
    c.send_text("gram\"}\n");
    EXPECT_TRUE(Answer(c.line())["text"]);
    c.send_text("{\"cmd\":\"advance\",\"s\":0.5}\n{\"cmd\":\"take\"}\n");
    Answer advanced(c.line());
    EXPECT_GE(advanced.num("t"), t0 + 0.5);   // the slices end on the scheduler's events
    EXPECT_LT(advanced.num("t"), t0 + 0.501);
    Answer taken(c.line());
    EXPECT_EQ(taken.num("t"), advanced.num("t"));
    EXPECT_TRUE(taken["samples"] && taken["samples"]->count > 0);

    // Requests of the connection and the inputs.
    EXPECT_FALSE(Answer(c.ask("{\"cmd\":\"pause\"}")).flag("paused"));
    EXPECT_NE(c.ask("{\"cmd\":\"line\"}").find(",\"queued\":false,\"id\":0}"), std::string::npos);
    std::string summary = c.ask("{\"cmd\":\"summary\"}");
    EXPECT_TRUE(Answer(summary)["summary"]) << summary;

    struct {
        const char *request, *error;
    } refusals[] = {
        {"{\"cmd\":\"advance\",\"s\":-1}", "the time must be 0 .. 1e6 s"},
        {"{\"cmd\":\"until\",\"timeout\":1e7}", "the time must be 0 .. 1e6 s"},
        {"{\"cmd\":\"until\",\"what\":\"done\"}", "until what? idle, job, state, cut, example, break, block or answered"},
        {"{\"cmd\":\"rt\"}", "rt wants a byte"},
        {"{\"cmd\":\"rt\",\"byte\":\"\"}", "rt wants a byte"},
        {"{\"cmd\":\"job\"}", "job wants its text"},
        {"{\"cmd\":\"job_start\"}", "no program loaded"},
        {"{\"cmd\":\"input\",\"name\":\"stop\"}",
         "input: estop, reset, feedhold, cyclestart, door, motorfault, start or mains"},
        {"{\"cmd\":\"pendant\",\"do\":\"plug 1\"}",
         "the board has no handwheel UART (the firmware's MPG_ENABLE is not 2: --mpg 2)"},
        {"{\"cmd\":\"factor\",\"factor\":2}",
         "the session's own clock only (the window's machine): a practice machine runs as fast as it can"},
        {"{\"cmd\":\"setup\"}", "setup wants \"json\" (the spec as a string)"},
        {"{\"cmd\":\"setups\"}", "no such request: setups"},
        {"{\"cmd\":\"x123456789x123456789x123456789x123456789x123456789x123456789x123456789x123456789x123456789"
         "x123456789\"}",
         "no such request: x123456789x123456789x123456789x123456789x123456789x123456789"},
        {"[1]", "no such request: "},
    };
    for (auto &r : refusals) EXPECT_EQ(error_of(c.ask(r.request)), r.error) << r.request;
    // The refused "until" left no run behind: the next request is answered.
    EXPECT_EQ(Answer(c.ask("{\"cmd\":\"advance\",\"s\":0}")).num("t"), advanced.num("t"));

    // Homing, then a line already answered meets "answered" at once.
    Answer homing(c.ask("{\"cmd\":\"line\",\"text\":\"$H\"}"));
    std::string id = std::to_string((int)homing.num("id"));
    Answer homed(c.ask("{\"cmd\":\"until\",\"what\":\"answered\",\"timeout\":60,\"id\":" + id + "}"));
    EXPECT_TRUE(homed.flag("met"));
    EXPECT_EQ(homed.str("state"), "Idle");
    Answer again(c.ask("{\"cmd\":\"until\",\"what\":\"answered\",\"id\":" + id + "}"));
    EXPECT_TRUE(again.flag("met"));
    EXPECT_EQ(again.num("t"), homed.num("t"));

    // "check" with "start" only checks: the machine stays where it is.
    const std::string program = "G21 G91\\nG0 X-10 Y-10\\nG1 X-5 F600\\nG1 Z-2 F300\\n";
    Answer before(c.ask("{\"cmd\":\"inspect\"}"));
    Answer checked(c.ask("{\"cmd\":\"job\",\"check\":true,\"start\":true,\"text\":\"" + program + "\"}"));
    EXPECT_TRUE(checked.flag("ok")) << checked.str("error");
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"until\",\"what\":\"idle\",\"timeout\":30}")).flag("met"));
    Answer after(c.ask("{\"cmd\":\"inspect\"}"));
    for (int a = 0; a < 3; a++) {
        std::string k = "position.mpos." + std::to_string(a);
        EXPECT_EQ(after.num(k.c_str()), before.num(k.c_str())) << k;
    }

    // A breakpoint on line 3 ends "until job" there; "inspect" names the line.
    Answer armed(c.ask("{\"cmd\":\"breakpoints\",\"lines\":[3]}"));
    EXPECT_TRUE(armed.flag("armed"));
    EXPECT_EQ(armed.num("lines"), 1);
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"job\",\"start\":true,\"text\":\"" + program + "\"}")).flag("running"));
    Answer paused(c.ask("{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":60}"));
    EXPECT_FALSE(paused.flag("met"));
    EXPECT_EQ(paused.num("pause.line"), 3);
    EXPECT_EQ(paused.str("pause.kind"), "line");
    Answer seen(c.ask("{\"cmd\":\"inspect\"}"));
    EXPECT_EQ(seen.num("line"), 3);
    EXPECT_EQ(seen.str("line_text"), "G1 X-5 F600");
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"job_stop\"}")).flag("ok"));
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"rt\",\"byte\":\"0x85\"}")).flag("ok"));
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"rt\",\"byte\":\"0\"}")).flag("ok"));

    // Lint: the line rules' findings first, then the real-time byte in the comment of line 2.
    Answer lint(c.ask("{\"cmd\":\"lint\",\"text\":\"G21 G90\\n(Stop!)\\nG1 X1\\n\"}"));
    EXPECT_EQ(lint.num("lines"), 2);   // a comment alone is no program line
    EXPECT_EQ(lint.str("lang"), "en");
    json_node *found = lint["findings"];
    ASSERT_TRUE(found && found->count > 0);
    auto at = [&](const char *key) { return "findings." + std::to_string(found->count - 1) + "." + key; };
    EXPECT_EQ(lint.str(at("rule").c_str()), "S17");
    EXPECT_EQ(lint.num(at("line").c_str()), 2);
    EXPECT_EQ(lint.str(at("severity").c_str()), "warning");
    EXPECT_EQ(lint.str(at("text").c_str()), lint.str(at("text_loc").c_str()));

    // Restart from line 3 of the loaded program: "start" without "load" only checks.
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"until\",\"what\":\"idle\",\"timeout\":30}")).flag("met"));
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"restart\",\"line\":0}")),
              "restart wants the file line to start at (\"line\": 1 ..)");
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"restart\",\"line\":99}")),
              "the program has no line to run at or after that one");
    std::string restart_line = c.ask("{\"cmd\":\"restart\",\"line\":3,\"start\":true}");
    Answer restart(restart_line);
    EXPECT_TRUE(restart.flag("ok")) << restart.str("error");
    EXPECT_EQ(restart.num("line"), 3);
    // The head's machine state comes first, then the restart state under the same key.
    EXPECT_NE(restart_line.find(",\"state\":{\"units\":\"G21\",\"distance\":\"G91\",\"plane\":\"G17\""),
              std::string::npos) << restart_line;
    EXPECT_NE(restart_line.find(",\"motion\":\"G0\","), std::string::npos) << restart_line;
    EXPECT_FALSE(restart.flag("loaded"));
    EXPECT_FALSE(restart.flag("running"));
    EXPECT_EQ(restart.str("name"), "program.nc (from line 3)");
    EXPECT_NE(restart.str("text").find("G1 X-5 F600"), std::string::npos) << restart.str("text");

    // Examples and the part library answer from their modules.
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"example\",\"id\":\"../e01\"}")), "No such example: ../e01");
    Answer example(c.ask("{\"cmd\":\"example_state\"}"));
    EXPECT_FALSE(example.flag("busy"));
    EXPECT_FALSE(example.flag("ready"));
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"part_load\",\"id\":\"nope\"}")), "no record \"nope\" in the part library");

    // The client's leaving ends the run.
    close(c.fd);
    c.fd = -1;
    EXPECT_EQ(twin.wait(), 0) << twin.err();
    EXPECT_NE(twin.err().find("kr5sim: lockstep client gone at t = "), std::string::npos) << twin.err();
}

// Without a token given the twin makes one and prints it; a token file others may read is refused.
TEST(LockstepSession, ATokenIsAlwaysNeeded)
{
    Twin twin({"--lockstep", "0", "--exit-with-client"}, Twin::MADE);
    ASSERT_GT(twin.port, 0) << twin.err();
    EXPECT_EQ(twin.token.size(), 32u);
    {
        Client c(twin.port);
        EXPECT_EQ(error_of(c.ask("{\"cmd\":\"take\"}")), "send {\"cmd\":\"hello\",\"token\":...} first, with the right token");
    }
    Client c(twin.port);
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"hello\",\"token\":\"" + twin.token + "\"}")).flag("ok"));
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"quit\"}")).flag("ok"));
    EXPECT_EQ(twin.wait(), 0) << twin.err();
    EXPECT_EQ(twin.err().find(twin.token), std::string::npos) << twin.err();

    TempDir dir;
    std::string open_file = dir / "token";
    std::ofstream(open_file) << TOKEN << "\n";
    chmod(open_file.c_str(), 0644);
    Outcome r = run_child(KR5SIM_EXE, {"--lockstep", "0", "--api-token-file", open_file.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--api-token-file " + open_file + ": not a regular file of yours that only you may read"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("lockstep-port"), std::string::npos);
}

// The files anywhere under a folder whose names end so.
int files_ending(const std::string &dir, const char *end)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) n += files_ending(path, end);
        else if (name.size() >= strlen(end) && name.compare(name.size() - strlen(end), std::string::npos, end) == 0) n++;
    }
    closedir(d);
    return n;
}

// One child with a 400 mm square blank through the workpiece requests, their refusals and the
// confinement of the files clients name.
TEST(LockstepSession, TheWorkpieceRequests)
{
    TempDir tmp;   // the child's temporary folder: the files a client names must stay in it
    setenv("TMPDIR", tmp.path.c_str(), 1);
    Twin twin({"--lockstep", "0", "--exit-with-client", "--stock", "0,400,0,400,-60,-80,0.5"});
    unsetenv("TMPDIR");
    ASSERT_GT(twin.port, 0) << twin.err();
    Client c(twin.port);
    ASSERT_TRUE(Answer(c.ask(std::string("{\"cmd\":\"hello\",\"token\":\"") + TOKEN + "\"}")).flag("ok"));

    // Heights: about 250,000 cells at most, the box alone without the grid.
    Answer all(c.ask("{\"cmd\":\"heights\"}"));
    EXPECT_GE(all.num("cell"), 0.8);
    EXPECT_LE(all.num("nx") * all.num("ny"), 250000);
    ASSERT_TRUE(all["z"]);
    EXPECT_EQ((double)all["z"]->count, all.num("nx") * all.num("ny"));
    EXPECT_EQ(all.num("z.0"), -20);   // the blank's top below the program zero
    Answer box(c.ask("{\"cmd\":\"heights\",\"grid\":false}"));
    ASSERT_TRUE(box["box"]);
    EXPECT_EQ(box["box"]->count, 6u);
    EXPECT_EQ(box.num("box.3") - box.num("box.0"), 400);
    EXPECT_FALSE(box["z"]);
    EXPECT_FALSE(box["cell"]);

    // The picture inline, no file left behind; a second export replaces the first file.
    Answer png(c.ask("{\"cmd\":\"export\",\"png\":\"-\",\"res\":2}"));
    EXPECT_EQ(png.str("png_b64").rfind("iVBORw0KGgo", 0), 0u);
    EXPECT_EQ(files_ending(tmp.path, ".png"), 0);
    std::string stl = tmp / "part.stl";
    for (int k = 0; k < 2; k++)
        EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"export\",\"stl\":\"" + stl + "\",\"res\":4}")).flag("ok"));
    EXPECT_EQ(files_ending(tmp.path, ".stl"), 1);
    EXPECT_EQ(files_ending(tmp.path, ".tmp"), 0);

    // A snapshot saved and put back.
    std::string snap = tmp / "snap.kr5";
    Answer saved(c.ask("{\"cmd\":\"stock_save\",\"file\":\"" + snap + "\"}"));
    EXPECT_EQ(saved.str("file"), snap) << saved.str("error");
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"stock_load\",\"file\":\"" + snap + "\"}")).flag("ok"));

    // Fine regions: nothing asked answers the regions there are and the fixed limits.
    std::string refine = c.ask("{\"cmd\":\"refine\"}");
    EXPECT_NE(refine.find(",\"regions\":[],\"refused\":[],\"cells_taken\":0,\"cells_max\":50000000,\"region_cells_max\":"
                          "25000000,\"regions_max\":64,\"finest\":0.001}"),
              std::string::npos)
        << refine;
    Answer fine(c.ask("{\"cmd\":\"refine\",\"regions\":[{\"id\":\"f1\",\"area\":[0,0,10,10],\"res\":0.1},{\"id\":\"f2\"}]}"));
    EXPECT_EQ(fine.str("regions.0.id"), "f1");
    EXPECT_EQ(fine.num("regions.0.cells"), 10000);
    EXPECT_EQ(fine.str("refused.0.id"), "f2");

    // Loads: the first 32 of 40 cuts; a one-point path is that point's top.
    std::string cuts;
    for (int k = 0; k < 40; k++) cuts += std::string(k ? "," : "") + "{\"ae\":1,\"ap\":1,\"fz\":0.02,\"rpm\":10000}";
    Answer loads(c.ask("{\"cmd\":\"cut_load\",\"cuts\":[" + cuts + "]}"));
    ASSERT_TRUE(loads["loads"]);
    EXPECT_EQ(loads["loads"]->count, 32u);
    EXPECT_GT(loads.num("loads.0.power_w"), 0);
    Answer tops(c.ask("{\"cmd\":\"clearance\",\"paths\":[[[10,10]],7,[[-5000,0],[-5001,0]]]}"));
    EXPECT_EQ(tops.num("tops.0"), -20);
    EXPECT_TRUE(tops["tops.1"] && tops["tops.1"]->kind == JSON_NULL);
    EXPECT_TRUE(tops["tops.2"] && tops["tops.2"]->kind == JSON_NULL);
    Answer scene(c.ask("{\"cmd\":\"scene\",\"max\":16}"));
    EXPECT_EQ(scene.num("stock.nx"), 16);
    EXPECT_TRUE(scene["fixture"]);
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"stock_hash\"}"))["hash"]);

    const std::string outside = "that file is not allowed: a regular file in the temporary or the work folder, without \"..\"";
    struct {
        std::string request, error;
    } refusals[] = {
        {"{\"cmd\":\"stability\",\"cuts\":[{\"ae\":1,\"ap\":1}]}",
         "stability wants rpm and cuts: [{\"ae\":2.4,\"ap\":1.2,\"milling\":\"down|up|slot\"}, ...]"},
        {"{\"cmd\":\"probe_cal\",\"set\":{\"ball_d\":2,\"r_eff\":1.3}}",
         "probe_cal set: ball_d and r_eff (mm, r_eff about half ball_d)"},
        {"{\"cmd\":\"heights\",\"area\":[5000,5000,5010,5010]}", "heights: the area is not on the workpiece"},
        {"{\"cmd\":\"stock_save\"}", "stock_save wants file"},
        {"{\"cmd\":\"export\",\"stl\":\"" + (twin.dir / "x.stl") + "\"}", outside},
        {"{\"cmd\":\"export\",\"png\":\"" + tmp.path + "/../x.png\"}", outside},
        {"{\"cmd\":\"stock_load\",\"file\":\"/etc/passwd\"}", outside},
        {"{\"cmd\":\"part\",\"path\":\"" + tmp.path + "\"}", outside},
    };
    for (auto &r : refusals) EXPECT_EQ(error_of(c.ask(r.request)), r.error) << r.request;
    Answer cal(c.ask("{\"cmd\":\"probe_cal\",\"set\":{\"ball_d\":2,\"r_eff\":0.99}}"));
    EXPECT_EQ(cal.num("probe_cal.r_eff"), 0.99);

    // FMI: steps from where the last one ended; an empty set-up removes the workpiece.
    double now = Answer(c.ask("{\"cmd\":\"advance\",\"s\":0}")).num("t");
    char step[120];
    for (int k = 0; k < 2; k++) {
        snprintf(step, sizeof step, "{\"cmd\":\"fmi_step\",\"t\":%.9f,\"h\":0.01}", now + 0.01 * k);
        Answer stepped(c.ask(step));
        EXPECT_GE(stepped.num("t"), now + 0.01 * (k + 1) - 1e-9) << stepped.str("error");   // slices end on events
        EXPECT_LT(stepped.num("t"), now + 0.01 * (k + 1) + 0.001);
    }
    snprintf(step, sizeof step, "{\"cmd\":\"fmi_step\",\"t\":%.9f,\"h\":0.01}", now);
    char late[200];
    snprintf(late, sizeof late, "fmi_step: currentCommunicationPoint %.9f is not where the last step ended (%.9f)", now,
             now + 0.02);
    EXPECT_EQ(error_of(c.ask(step)), late);
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"fmi_get\",\"vr\":[1,999]}")), "fmi_get: no variable 999");
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"fmi_set\",\"vr\":[1],\"values\":[2]}")),
              "machine.x is an output: it cannot be set");
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"fmi_set\",\"vr\":[201],\"values\":[3]}")), "fmi_set: setup is a String");
    Answer got(c.ask("{\"cmd\":\"fmi_get\",\"vr\":[103,201,30]}"));
    EXPECT_TRUE(got.flag("values.0"));
    EXPECT_NE(got.str("values.1").find("\"op\":\"place\""), std::string::npos) << got.str("values.1");
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"fmi_set\",\"vr\":[201],\"values\":[\"\"]}")).flag("ok"));
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"advance\",\"s\":0.1}")).flag("ok"));
    EXPECT_EQ(Answer(c.ask("{\"cmd\":\"fmi_get\",\"vr\":[201]}")).str("values.0"), "");
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"export\"}")), "no workpiece on the table");

    // Without power there is no program zero.
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"input\",\"name\":\"mains\",\"value\":false}")).flag("ok"));
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"advance\",\"s\":0.5}")).flag("ok"));
    EXPECT_EQ(error_of(c.ask("{\"cmd\":\"heights\"}")), "the controller is off: no program zero");
    EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"quit\"}")).flag("ok"));
    EXPECT_EQ(twin.wait(), 0) << twin.err();
}

// `kr5sim --control 0` with no window: the control file holds the port and the environment's
// token, changes are refused at once (nobody to ask), and the file goes with the process.
TEST(ControlSession, NoWindowNoChangeAndTheFileGoesAtExit)
{
    ChildTwin twin;
    std::string file = twin.dir.path + "/ai/ai.json";
    setenv("FERROWVALE_STATE_DIR", twin.dir.path.c_str(), 1);
    setenv("FERROWVALE_CONTROL_TOKEN", "control-test-token", 1);
    twin.start({"--control", "0", "--control-file", file});
    plat_proc *proc = twin.proc;
    unsetenv("FERROWVALE_CONTROL_TOKEN");
    unsetenv("FERROWVALE_STATE_DIR");
    ASSERT_NE(proc, nullptr);
    struct stat st;
    for (int i = 0; i < 400 && stat(file.c_str(), &st) != 0 && plat_proc_alive(proc); i++) usleep(50000);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<uint8_t> bytes = file_bytes(file);
    std::string text(bytes.begin(), bytes.end());
    json_node *j = json_parse(text.c_str(), nullptr, 0);
    ASSERT_NE(j, nullptr) << text;
    EXPECT_STREQ(json_str(json_get(j, "token"), ""), "control-test-token");
    EXPECT_EQ(json_num(json_get(j, "api"), 0), 2);
    int port = (int)json_num(json_get(j, "port"), 0);
    json_free(j);
    {
        Client c(port);
        EXPECT_NE(c.ask("{\"cmd\":\"hello\",\"token\":\"control-test-token\",\"client\":\"bot\"}").find("\"control\":true"),
                  std::string::npos);
        EXPECT_NE(c.ask("{\"cmd\":\"line\",\"text\":\"G0 X1\"}").find("not confirmed"), std::string::npos);
        EXPECT_NE(c.ask("{\"cmd\":\"confirm\",\"text\":\"move\",\"always\":true}").find("\"yes\":false,\"by\":\"nobody\""),
                  std::string::npos);
        EXPECT_NE(c.ask("{\"cmd\":\"confirm\",\"text\":\"move\"}").find("\"yes\":false,\"by\":\"nobody\""),
                  std::string::npos);
        EXPECT_NE(c.ask("{\"cmd\":\"rt\",\"byte\":\"!\"}").find("\"ok\":true"), std::string::npos);
    }
    std::string taken = std::to_string(port);
    Outcome busy = run_child(KR5SIM_EXE, {"--control", taken.c_str(), "--control-token", "x"});
    EXPECT_EQ(busy.code, 2);
    EXPECT_NE(busy.err.find("kr5sim: cannot listen on port " + taken + " for the control port (in use?)"),
              std::string::npos) << busy.err;
    kill(proc->pid, SIGTERM);
    plat_proc_wait(proc, KR5_CHILD_WAIT_S);
    EXPECT_NE(stat(file.c_str(), &st), 0) << "the control file outlived the process";
}

// `kr5sim --control 0` computing its program to the end: the clock runs as fast as it can while
// the program runs, the state says so meanwhile, and afterwards the factor is back.
TEST(ControlSession, ComputingToTheEndRunsFastestAndGivesTheClockBack)
{
    ChildTwin twin;
    std::string file = twin.dir.path + "/ai.json", logs = twin.dir / "logs";
    setenv("FERROWVALE_STATE_DIR", twin.dir.path.c_str(), 1);
    setenv("FERROWVALE_LOGDIR", logs.c_str(), 1);
    setenv("FERROWVALE_CONTROL_TOKEN", "control-test-token", 1);
    twin.start({"--control", "0", "--control-file", file, "--control-confirm", "yes", "--factor", "50"});
    plat_proc *proc = twin.proc;
    unsetenv("FERROWVALE_CONTROL_TOKEN");
    unsetenv("FERROWVALE_LOGDIR");
    unsetenv("FERROWVALE_STATE_DIR");
    ASSERT_NE(proc, nullptr);
    struct stat st;
    for (int i = 0; i < 400 && stat(file.c_str(), &st) != 0 && plat_proc_alive(proc); i++) usleep(50000);
    std::vector<uint8_t> bytes = file_bytes(file);
    Answer control(std::string(bytes.begin(), bytes.end()));
    {
        Client c((int)control.num("port"));
        ASSERT_TRUE(Answer(c.ask("{\"cmd\":\"hello\",\"token\":\"control-test-token\",\"client\":\"bot\"}")).flag("ok"));
        ASSERT_TRUE(Answer(c.ask("{\"cmd\":\"confirm\",\"text\":\"home, then compute a dwell\"}")).flag("yes"));
        EXPECT_EQ(error_of(c.ask("{\"cmd\":\"to_end\"}")), "no program loaded");
        EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"line\",\"text\":\"$H\"}")).flag("ok"));
        for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end; plat_sleep(0.05))
            if (Answer(c.ask("{\"cmd\":\"state\"}")).str("frame.state") == "Idle") break;
        EXPECT_TRUE(Answer(c.ask("{\"cmd\":\"job\",\"text\":\"G4 P300\\n\"}")).flag("ok"));
        Answer asked(c.ask("{\"cmd\":\"to_end\",\"on\":true}"));
        EXPECT_TRUE(asked.flag("to_end")) << asked.str("error");
        EXPECT_EQ(asked.num("factor"), 50);
        bool fastest_seen = false;
        for (double end = plat_now() + 4 * KR5_CHILD_WAIT_S; plat_now() < end; plat_sleep(0.02)) {
            Answer s(c.ask("{\"cmd\":\"state\"}"));
            if (s.num("frame.to_end") == 1) {
                fastest_seen |= s.num("frame.factor") == 0;
                EXPECT_GE(s.num("frame.to_end_frac"), 0);
                EXPECT_LE(s.num("frame.to_end_frac"), 1);
            } else if (s.num("frame.job.running") == 0) {
                EXPECT_GE(s.num("frame.t"), 300);
                EXPECT_EQ(s.num("frame.factor"), 50);
                break;
            }
        }
        EXPECT_TRUE(fastest_seen);
        Answer after(c.ask("{\"cmd\":\"state\"}"));
        EXPECT_EQ(after.num("frame.to_end"), 0);
        EXPECT_EQ(after.num("frame.job.running"), 0);
        EXPECT_GE(after.num("frame.t"), 300);
    }
}
