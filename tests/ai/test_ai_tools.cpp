// The tool table, the dispatcher and the sessions: listings by protocol version, the rewrites of
// the arguments, program files, the result's wrapping, repeated failures, the audit record and
// the tool host's outside operations.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_fnv.h"
#include "ai/ai_helpers.h"
#include "ai_pool_fixture.h"
#include "prog/progstore.h"

namespace {

// What the test handler saw and does.
std::string tt_seen_gcode;
std::string tt_seen_args;
int (*tt_body)(ai_call *c) = nullptr;

int tt_handler(ai_call *c)
{
    jb_buf b{};
    if (c->args) jb_json(&b, c->args);
    tt_seen_args = b.text ? b.text : "";
    jb_free(&b);
    tt_seen_gcode = arg_str(c->args, "gcode", "<none>");
    return tt_body ? tt_body(c) : 1;
}

int tt_tool_index(const char *name)
{
    for (int i = 0; i < AI_TOOL_COUNT; i++)
        if (!strcmp(tools[i].name, name)) return i;
    return -1;
}

// Every key of every object once.
bool tt_keys_once(const json_node *n)
{
    if (!n) return true;
    std::set<std::string> keys;
    for (size_t i = 0; i < n->count; i++) {
        if (n->kind == JSON_OBJECT && !keys.insert(n->keys[i]).second) return false;
        if (!tt_keys_once(n->items[i])) return false;
    }
    return true;
}

class AiTools : public AiPoolTest {
protected:
    ai_session *s = nullptr;
    std::vector<std::pair<int, ai_tool_fn>> swapped;
    std::string result;
    json_node *parsed = nullptr;

    void SetUp() override
    {
        AiPoolTest::SetUp();
        plat_mkdir((scratch.dir + "/work").c_str());
        progstore_set_root((scratch.dir + "/work").c_str());
        s = ai_session_new(nullptr, nullptr);
        ai_session_client(s, "claude");
        tt_body = nullptr;
        tt_seen_gcode.clear();
        tt_seen_args.clear();
    }
    void TearDown() override
    {
        for (auto &w : swapped) tools[w.first].handler = w.second;
        json_free(parsed);
        ai_session_free(s);
        progstore_set_root(nullptr);
        AiPoolTest::TearDown();
    }
    void handle(const char *tool, ai_tool_fn fn = tt_handler)
    {
        int i = tt_tool_index(tool);
        ASSERT_GE(i, 0);
        swapped.emplace_back(i, tools[i].handler);
        tools[i].handler = fn;
    }
    // The call's result text; its parsed tree in parsed.
    bool call(const char *tool, const char *args, ai_session *who = nullptr)
    {
        json_node *a = args ? json_parse(args, nullptr, 0) : nullptr;
        jb_buf out{};
        char err[400] = "";
        bool ok = ai_tools_call(who ? who : s, tool, a, &out, nullptr, nullptr, nullptr, err, sizeof err);
        json_free(a);
        result = ok ? (out.text ? out.text : "") : err;
        jb_free(&out);
        json_free(parsed);
        parsed = ok ? json_parse(result.c_str(), nullptr, 0) : nullptr;
        return ok;
    }
    std::string text() { return json_str(json_path(parsed, "content.0.text"), "<none>"); }
    bool is_error() { return json_flag(json_get(parsed, "isError"), false); }
    std::string structured()
    {
        jb_buf b{};
        jb_json(&b, json_get(parsed, "structuredContent"));
        std::string t = b.text ? b.text : "";
        jb_free(&b);
        return t;
    }
    std::string file(const char *name, const std::string &body)
    {
        std::string p = scratch.dir + "/" + name;
        audit_spit(p, body);
        return p;
    }
    std::vector<Rec> tool_records()
    {
        std::vector<Rec> out;
        for (Rec &r : records())
            if (r.str("act").rfind("ai.tool.", 0) == 0) out.push_back(std::move(r));
        return out;
    }
};

TEST_F(AiTools, ListingByProtocolVersion)
{
    jb_buf b{};
    ai_tools_list(&b, "2025-06-18");
    json_node *l = json_parse(b.text, nullptr, 0);
    json_node *list = json_get(l, "tools");
    ASSERT_EQ(list ? list->count : 0u, (size_t)AI_TOOL_COUNT);
    for (int i = 0; i < AI_TOOL_COUNT; i++) EXPECT_STREQ(json_str(json_get(list->items[i], "name")), tools[i].name);
    EXPECT_NE(std::string(b.text).find("{\"name\":\"machine_mdi\",\"title\":\"Send MDI lines\","), std::string::npos);
    EXPECT_NE(std::string(b.text).find("\"annotations\":{\"title\":\"Send MDI lines\",\"readOnlyHint\":false,"
                                       "\"destructiveHint\":true,\"idempotentHint\":false,\"openWorldHint\":false}"),
              std::string::npos);
    EXPECT_TRUE(json_get(list->items[3], "outputSchema"));
    EXPECT_TRUE(json_flag(json_path(list->items[0], "annotations.readOnlyHint"), false));
    json_free(l);
    jb_free(&b);
    for (const char *old : {"2024-11-05", (const char *)nullptr}) {
        ai_tools_list(&b, old);
        l = json_parse(b.text, nullptr, 0);
        list = json_get(l, "tools");
        ASSERT_EQ(list ? list->count : 0u, (size_t)AI_TOOL_COUNT);
        for (size_t i = 0; i < list->count; i++) {
            EXPECT_FALSE(json_get(list->items[i], "title"));
            EXPECT_FALSE(json_get(list->items[i], "outputSchema"));
            EXPECT_FALSE(json_path(list->items[i], "annotations.title"));
        }
        json_free(l);
        jb_free(&b);
    }
}

TEST_F(AiTools, EverySchemaIsAnObjectWithEachKeyOnce)
{
    std::set<std::string> names;
    for (const ai_tool &t : tools) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(names.insert(t.name).second);
        EXPECT_TRUE(t.description && *t.description);
        for (const char *schema : {t.input_schema, t.output_schema}) {
            if (!schema && schema != t.input_schema) continue;
            json_node *n = json_parse(schema, nullptr, 0);
            ASSERT_TRUE(n) << schema;
            EXPECT_EQ(n->kind, JSON_OBJECT);
            EXPECT_STREQ(json_str(json_get(n, "type")), "object");
            EXPECT_TRUE(tt_keys_once(n));
            json_free(n);
        }
    }
}

TEST_F(AiTools, NoCallForAnUnknownToolOrArgumentsThatAreNoObject)
{
    EXPECT_FALSE(call("machine_stat", "{}"));
    EXPECT_EQ(result, "unknown tool: machine_stat");
    EXPECT_FALSE(call("machine_status", "7"));
    EXPECT_EQ(result, "arguments must be an object");
    EXPECT_TRUE(tool_records().empty());
}

TEST_F(AiTools, ARowWithoutItsHandlerFails)
{
    ASSERT_TRUE(call("job_edit", nullptr));
    EXPECT_TRUE(is_error());
    EXPECT_EQ(text(), "not built yet: job_edit");
    EXPECT_FALSE(json_get(parsed, "structuredContent"));
}

TEST_F(AiTools, AnEmptySuccess)
{
    handle("program_check");
    ASSERT_TRUE(call("program_check", "{}"));
    EXPECT_EQ(result, "{\"content\":[{\"type\":\"text\",\"text\":\"{}\"}],\"structuredContent\":{},\"isError\":false}");
}

TEST_F(AiTools, TheMachineBlockAndTheFirstLine)
{
    struct Case {
        const char *machine;
        bool hidden;
        const char *first;
    } cases[] = {
        {"window", false, "[window: the user's machine]"},
        {"window", true, "[a hidden copy of window, the user's machine: that machine did not change]"},
        {"~sandbox1", true, "[a hidden copy of sandbox1, a practice machine: that machine did not change]"},
        {"sandbox", false, "[sandbox: a practice machine - the user does not see it]"},
    };
    handle("program_check");
    static const Case *now;
    tt_body = [](ai_call *c) {
        snprintf(c->machine_name, sizeof c->machine_name, "%s", now->machine);
        c->hidden = now->hidden;
        jb_puts(&c->machine_json, "{\"name\":\"m\"}");
        snprintf(c->notice, sizeof c->notice, "look");
        jb_puts(&c->out, " {\"a\":1}");
        say(c, "done it");
        return 1;
    };
    for (const Case &k : cases) {
        now = &k;
        ASSERT_TRUE(call("program_check", "{}"));
        EXPECT_EQ(structured(), "{\"machine\":{\"name\":\"m\"},\"notice\":\"look\",\"a\":1}");
        EXPECT_EQ(text(), std::string(k.first) + "\nNOTE: look\ndone it\n\n" + structured());
    }
    // A failure keeps the first line too, and the notice after the error.
    tt_body = [](ai_call *c) {
        snprintf(c->machine_name, sizeof c->machine_name, "sandbox");
        snprintf(c->notice, sizeof c->notice, "n");
        return (int)fail(c, "broke");
    };
    ASSERT_TRUE(call("program_check", "{}"));
    EXPECT_EQ(text(), "[sandbox: a practice machine - the user does not see it]\nbroke\n\nNOTE: n");
    EXPECT_TRUE(is_error());
}

TEST_F(AiTools, RepeatedFailuresPerSession)
{
    const std::string again =
        " (The same call failed 2 times in a row: unchanged it fails again - change it as this says.)";
    ASSERT_TRUE(call("job_edit", "{\"x\":1}"));
    EXPECT_EQ(text(), "not built yet: job_edit");
    ASSERT_TRUE(call("job_edit", "{\"x\":1}"));
    EXPECT_EQ(text(), "not built yet: job_edit" + again);
    ASSERT_TRUE(call("job_edit", "{\"x\":2}"));
    EXPECT_EQ(text(), "not built yet: job_edit") << "other arguments are another call";
    ai_session *other = ai_session_new(nullptr, nullptr);
    ASSERT_TRUE(call("job_edit", "{\"x\":2}", other));
    EXPECT_EQ(text(), "not built yet: job_edit") << "each session counts its own";
    ai_session_free(other);
    handle("program_check");
    ASSERT_TRUE(call("program_check", "{}"));
    ASSERT_TRUE(call("job_edit", "{\"x\":2}"));
    EXPECT_EQ(text(), "not built yet: job_edit") << "a success in between starts again";
}

TEST_F(AiTools, EscapedLineBreaksAndTheLatestRun)
{
    handle("program_check");
    handle("run_profile");
    ASSERT_TRUE(call("program_check", R"({"gcode":"G0 X1\\nG0 X2\\r\\n\\t"})"));
    EXPECT_EQ(tt_seen_gcode, "G0 X1\nG0 X2\n\\t");
    ASSERT_TRUE(call("program_check", R"({"gcode":"G0 X1\nG0 X2\\n"})"));
    EXPECT_EQ(tt_seen_gcode, "G0 X1\nG0 X2\\n") << "a real line break leaves the text alone";

    ASSERT_TRUE(call("run_profile", R"({"run":"latest"})"));
    EXPECT_EQ(tt_seen_args, R"({"run":"latest"})") << "no runs: unchanged";
    struct {
        const char *id, *client;
        double t;
    } runs[] = {{"r1", "claude", 100}, {"r2", "claude", 300}, {"r3", "gpt", 400}, {"r4", "claude", 200}};
    for (int i = 0; i < 4; i++) {
        ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
        snprintf(r->id, sizeof r->id, "%s", runs[i].id);
        snprintf(r->client, sizeof r->client, "%s", runs[i].client);
        r->started_utc = runs[i].t;
        r->done = 1;
        pool.runs[i] = r;
    }
    ASSERT_TRUE(call("run_profile", R"({"run":"last","runs":["latest","r1",7],"k":{"run":"latest"}})"));
    EXPECT_EQ(tt_seen_args, R"({"run":"r2","runs":["r2","r1",7],"k":{"run":"latest"}})");
    ai_session_client(s, "gemini");
    ASSERT_TRUE(call("run_profile", R"({"run":"latest"})"));
    EXPECT_EQ(tt_seen_args, R"({"run":"r3"})") << "no run of its own: the newest of any client";
}

TEST_F(AiTools, ProgramFiles)
{
    handle("program_check");
    std::string big(33554432, ' ');
    memcpy(&big[0], "G0 X1\n", 6);
    struct Case {
        const char *name;
        std::string body;
        const char *error;   // "" when it is read
    } cases[] = {
        {"a.txt", "G0 X1\n", "is not a G-code file by its name"},
        {"exact.nc", big, ""},
        {"zero.nc", std::string("G0 X1\n\0", 7), "does not read as G-code (line 1 is not G-code's)"},
        {"note.NGC", "(only a comment)\n", "does not read as G-code (no G or M word in it)"},
        {"empty.nc", "\xEF\xBB\xBF", "does not read as G-code (no G or M word in it)"},
        {"foo.nc", "G1 X2\nfoo bar\n", "does not read as G-code (line 2 is not G-code's)"},
        {"crlf.tap", "G1 X2\r\n\r\nX\r\n", "(line 3 is not G-code's)"},
        {"sub.nc", "O<sub1> sub\nG1 X1 ; note\n$H\n%\n/M3 S1000 (spin)\n#1 = [2*3]\nO<sub1> endsub\n", ""},
        {"jump.gcode", "G0 X0\nO<sub1> jump\n", "(line 2 is not G-code's)"},
        {"open.nc", "G0 X0 (never closed\n", "(line 1 is not G-code's)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string p = file(k.name, k.body);
        ASSERT_TRUE(call("program_check", ("{\"file\":\"" + p + "\"}").c_str()));
        if (*k.error) {
            EXPECT_TRUE(is_error());
            EXPECT_NE(text().find(k.error), std::string::npos) << text();
        } else {
            EXPECT_FALSE(is_error()) << text();
            EXPECT_EQ(tt_seen_gcode.size(), k.body.size());
        }
    }
    for (size_t size : {(size_t)33554433, (size_t)40 << 20}) {
        std::string p = file(("over" + std::to_string(size) + ".nc").c_str(), std::string(size, ' '));
        tt_seen_gcode = "<not called>";
        ASSERT_TRUE(call("program_check", ("{\"file\":\"" + p + "\"}").c_str()));
        EXPECT_EQ(text(), p + " is " + std::to_string(size) + " bytes: a program is read up to 32 MB");
        EXPECT_EQ(tt_seen_gcode, "<not called>");
    }
}

TEST_F(AiTools, ProgramFileRefusalsBeforeReading)
{
    handle("program_run");
    std::string fifo = scratch.dir + "/pipe.nc";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string args, text;
    } cases[] = {
        {R"({"file":3})", "file: the program's path on this computer (a .nc, .ngc, .gcode, .tap ... file)"},
        {R"({"file":""})", "file: the program's path on this computer (a .nc, .ngc, .gcode, .tap ... file)"},
        {R"({"file":"/nowhere/x.nc","gcode":"G0 X1"})", "give gcode (the text) or file (its path), not both"},
        {R"({"file":"/nowhere/x.nc"})", "cannot read /nowhere/x.nc (no such file, or not allowed)"},
        {"{\"file\":\"" + fifo + "\"}", fifo + " is not a plain file"},
    };
    for (const Case &k : cases) {
        tt_seen_gcode = "<not called>";
        ASSERT_TRUE(call("program_run", k.args.c_str()));
        EXPECT_EQ(text(), k.text);
        EXPECT_EQ(tt_seen_gcode, "<not called>");
    }
    ASSERT_TRUE(call("program_run", cases[4].args.c_str()));
    EXPECT_NE(text().find("failed 2 times"), std::string::npos) << "a refusal counts as a failure";
}

TEST_F(AiTools, AReadFileIsStoredAsAVersion)
{
    handle("program_load");
    std::string p = file("part.nc", "G0 X1\nG1 X2 F100\n");
    std::string args = "{\"file\":\"" + p + "\",\"version\":4,\"speed\":2}";
    ASSERT_TRUE(call("program_load", args.c_str()));
    EXPECT_EQ(tt_seen_args, "{\"gcode\":\"G0 X1\\nG1 X2 F100\\n\",\"name\":\"part.nc\",\"speed\":2}");
    std::string note = "read " + p + " (2 lines): part.nc version 1 in the programs' folder";
    EXPECT_EQ(json_str(json_path(parsed, "structuredContent.notice")), note);
    EXPECT_EQ(text().rfind("NOTE: " + note + "\n", 0), 0u) << text();
    jb_buf list{};
    progstore_list("part.nc", &list);
    EXPECT_NE(std::string(list.text ? list.text : "").find("ai:claude"), std::string::npos);
    jb_free(&list);
    ASSERT_TRUE(call("program_load", args.c_str()));
    EXPECT_EQ(json_str(json_path(parsed, "structuredContent.notice")),
              note + " (the same text as that version: not saved again)");
}

TEST_F(AiTools, StoredVersions)
{
    handle("program_simulate");
    bool same = false;
    char where[700], msg[300];
    ASSERT_EQ(progstore_save("p.nc", "G0 X7\n", "ai:x", "", 0, nullptr, &same, where, sizeof where, msg, sizeof msg), 1);
    ASSERT_TRUE(call("program_simulate", R"({"name":"p.nc","version":3})"));
    EXPECT_EQ(text(), "no version 3 of p.nc in the working folder (program_versions {action: \"list\"} lists the "
                      "programs and their versions)");
    ASSERT_TRUE(call("program_simulate", R"({"name":"p.nc","version":1,"x":1})"));
    EXPECT_EQ(tt_seen_args, R"({"gcode":"G0 X7\n","name":"p.nc","x":1})");
    ASSERT_TRUE(call("program_simulate", R"({"name":"p.nc"})"));
    EXPECT_EQ(tt_seen_gcode, "G0 X7\n") << "the newest version";
    ASSERT_TRUE(call("program_simulate", R"({"name":"p.nc","example":"a"})"));
    EXPECT_EQ(tt_seen_gcode, "<none>");
    ASSERT_TRUE(call("program_simulate", R"({"name":"q.nc"})"));
    EXPECT_EQ(tt_seen_gcode, "<none>") << "a name the store does not have is passed on";
}

TEST_F(AiTools, TheAuditRecord)
{
    handle("program_check");
    std::string gcode;
    for (int i = 0; i < 40; i++) gcode += "G1 X" + std::to_string(i) + " Y1\\n";
    std::string args = "{\"gcode\":\"" + gcode + "\",\"api_Token\":\"abc\",\"n\":1}";
    ASSERT_TRUE(call("program_check", args.c_str()));
    ASSERT_TRUE(call("machine_control", R"({"op":"home"})"));
    std::vector<Rec> recs = tool_records();
    ASSERT_EQ(recs.size(), 2u);
    const Rec &ok = recs[0], &bad = recs[1];
    EXPECT_EQ(ok.str("act"), "ai.tool.program_check");
    EXPECT_EQ(ok.str("sev"), "info");
    EXPECT_EQ(ok.str("msg"), "program_check: done");
    EXPECT_EQ(ok.str("who.kind"), "ai");
    EXPECT_EQ(ok.str("who.name"), "claude");
    EXPECT_EQ(ok.str("via"), "mcp");
    EXPECT_EQ(ok.str("data.args.api_Token"), "***");
    EXPECT_EQ(ok.num("data.args.n"), 1);
    std::string real;   // the text the handler got: the rewritten arguments are audited
    for (int i = 0; i < 40; i++) real += "G1 X" + std::to_string(i) + " Y1\n";
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)ai_fnv(real.data(), real.size()));
    EXPECT_EQ(ok.str("data.args.gcode.hash"), hash);
    EXPECT_NE(ai_fnv(real.data(), real.size()), ai_fnv_more(0xcbf29ce484222325ull, real.data(), real.size()));
    EXPECT_EQ(ok.num("data.args.gcode.lines"), 41);
    EXPECT_EQ(ok.num("data.args.gcode.bytes"), (double)real.size());
    EXPECT_EQ(ok.str("data.args.gcode.start"), real.substr(0, 200));
    EXPECT_FALSE(ok.has("data.result"));
    EXPECT_EQ(bad.str("sev"), "warn");
    EXPECT_EQ(bad.str("msg"), "machine_control (changes): machine_control wants action: home, unlock, reset, hold, resume, "
                              "stop, move, power_on, power_off, estop, estop_release, restart, speed, to_end, pause_sim, "
                              "resume_sim, override");
    EXPECT_FALSE(json_flag(json_path(bad.n, "ok"), true));

    audit_set_level(3);
    ASSERT_TRUE(call("program_check", R"({"password":"pw"})"));
    recs = tool_records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].str("data.result.structuredContent.x"), "<none>");
    EXPECT_TRUE(recs[2].has("data.result.content"));
    EXPECT_EQ(recs[2].str("data.args.password"), "***");
}

TEST_F(AiTools, Sessions)
{
    char first[sizeof pool.window_file];
    memcpy(first, pool.window_file, sizeof first);
    ai_tools_init(nullptr, "/a/first.json");
    ai_tools_init(nullptr, "/a/second.json");
    EXPECT_STREQ(pool.window_file, "/a/first.json");
    memcpy(pool.window_file, first, sizeof first);

    ai_session_client(s, "");
    EXPECT_STREQ(s->client, "AI");
    ai_session_window_ui(s, true);
    EXPECT_STREQ(s->client, "user");
    ai_session_client(s, "codex");
    ai_session_window_ui(s, false);
    EXPECT_STREQ(s->client, "codex");
    ai_session_via(s, "");
    EXPECT_STREQ(s->via, "mcp");

    jb_buf b{};
    ai_tools_describe(&b);
    EXPECT_STREQ(b.text, "{\"machines\":[],\"runs\":[]}");
    jb_free(&b);
    EXPECT_FALSE(ai_tools_busy());

    EXPECT_FALSE(ai_tools_close_machine("window", "x"));
    EXPECT_FALSE(ai_tools_close_machine("nothing", "x"));
    ai_machine &held = pool.machines[0];
    snprintf(held.name, sizeof held.name, "sandbox");
    held.twin = (ai_twin *)&held;   // never touched while a call holds it
    held.busy = 7;
    EXPECT_FALSE(ai_tools_close_machine("sandbox", "x"));
    EXPECT_EQ(held.busy, 7u);
    EXPECT_EQ(held.twin, (ai_twin *)&held);
    held.twin = nullptr;
    held.busy = 0;
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    snprintf(r->id, sizeof r->id, "r9");
    r->done = 1;
    pool.runs[0] = r;
    EXPECT_FALSE(ai_tools_stop_run("r9"));
    r->done = 0;
    EXPECT_TRUE(ai_tools_busy());
    EXPECT_TRUE(ai_tools_stop_run("r9"));
    EXPECT_EQ(r->stop_requested.load(), 1);
    EXPECT_STREQ(r->stop_reason, "the user, in the AI activity window");
    int stopped = 0;
    for (Rec &x : records()) stopped += x.str("act") == "ai.run_stopped";
    EXPECT_EQ(stopped, 1);
    r->done = 1;
}

TEST_F(AiTools, ManyThreadsThroughOneSession)
{
    handle("program_check", [](ai_call *c) {
        jb_puts(&c->out, "{\"ok\":1}");
        return 1;
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; t++)
        threads.emplace_back([this, t, &wrong] {
            for (int i = 0; i < 20; i++) {
                const char *tool = (t + i) % 2 ? "program_check" : "job_edit";
                jb_buf out{};
                char err[400];
                json_node *a = json_parse("{\"gcode\":\"G0 X1\"}", nullptr, 0);
                if (!ai_tools_call(s, tool, a, &out, nullptr, nullptr, nullptr, err, sizeof err) || !out.text)
                    wrong++;
                json_free(a);
                jb_free(&out);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}   // namespace
