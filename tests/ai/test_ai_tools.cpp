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
#include "foundation/i18n.h"
#include "prog/progstore.h"

namespace {

// What the test handler saw and does.
std::string tt_seen_gcode;
std::string tt_seen_args;
// Per-test handler body. It is a plain function pointer, so the tests assign it captureless
// lambdas and pass case data through statics.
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

// Linear search of the tool table by exact name. Returns -1 when no row matches, and handle()
// asserts against that.
int tt_tool_index(const char *name)
{
    for (int i = 0; i < AI_TOOL_COUNT; i++)
        if (!strcmp(tools[i].name, name)) return i;
    return -1;
}

// Every key of every object once.
bool tt_keys_once(const json_node *n)
{
    // A null node passes, so a missing subtree never fails the check. Array items are searched
    // like object values, but only object keys are compared. Each node gets its own set, so the
    // same key in two sibling objects is allowed.
    if (!n) return true;
    std::set<std::string> keys;
    for (size_t i = 0; i < n->count; i++) {
        if (n->kind == JSON_OBJECT && !keys.insert(n->keys[i]).second) return false;
        if (!tt_keys_once(n->items[i])) return false;
    }
    return true;
}

// Each test gets one session whose client is "claude", and a program store rooted in its scratch
// directory. Tool rows replaced through handle() are put back in TearDown.
class AiTools : public AiPoolTest {
protected:
    ai_session *s = nullptr;
    // Pairs of a table index and the handler that row had before the test replaced it.
    std::vector<std::pair<int, ai_tool_fn>> swapped;
    std::string result;
    std::string written;   // what the call wrote into its result builder, even when it failed
    // The parsed tree of the last successful call's result. It is null after a refused call and is
    // freed before every call and in TearDown.
    json_node *parsed = nullptr;

    void SetUp() override
    {
        AiPoolTest::SetUp();
        plat_mkdir((scratch.dir + "/work").c_str());
        // Program versions saved by tools land in the test's own scratch folder; TearDown clears
        // the root again.
        progstore_set_root((scratch.dir + "/work").c_str());
        s = ai_session_new(nullptr, nullptr);
        // The client name shows up later as the audit record's who.name and as the store author
        // "ai:claude".
        ai_session_client(s, "claude");
        // These are file-scope globals shared by every test, so each test starts them empty.
        tt_body = nullptr;
        tt_seen_gcode.clear();
        tt_seen_args.clear();
    }
    void TearDown() override
    {
        // The tools table is global, so a test handler left in place would answer calls in every
        // later test.
        for (auto &w : swapped) tools[w.first].handler = w.second;
        json_free(parsed);
        ai_session_free(s);
        progstore_set_root(nullptr);
        AiPoolTest::TearDown();
    }
    void handle(const char *tool, ai_tool_fn fn = tt_handler)
    {
        // ASSERT in a void helper only returns from the helper; the test then goes on with the row
        // unchanged.
        int i = tt_tool_index(tool);
        ASSERT_GE(i, 0);
        swapped.emplace_back(i, tools[i].handler);
        tools[i].handler = fn;
    }
    // The call's result text; its parsed tree in parsed.
    bool call(const char *tool, const char *args, ai_session *who = nullptr)
    {
        // Null args reach the dispatcher as null arguments, which a tool must accept as no
        // arguments.
        json_node *a = args ? json_parse(args, nullptr, 0) : nullptr;
        jb_buf out{};
        char err[400] = "";
        // False means the dispatcher refused before any handler ran, with the reason in err. A
        // tool's own failure still returns true, carried as isError in the result.
        bool ok = ai_tools_call(who ? who : s, tool, a, &out, nullptr, nullptr, nullptr, err, sizeof err);
        json_free(a);
        written = out.text ? out.text : "";
        // result holds err on a refusal. written still shows whatever reached the builder, so
        // tests can prove a refusal wrote nothing.
        result = ok ? written : err;
        jb_free(&out);
        json_free(parsed);
        parsed = ok ? json_parse(result.c_str(), nullptr, 0) : nullptr;
        return ok;
    }
    std::string text() { return json_str(json_path(parsed, "content.0.text"), "<none>"); }
    // A result without isError reads as success.
    bool is_error() { return json_flag(json_get(parsed, "isError"), false); }
    std::string structured()
    {
        jb_buf b{};
        jb_json(&b, json_get(parsed, "structuredContent"));
        std::string t = b.text ? b.text : "";
        jb_free(&b);
        return t;
    }
    // Writes the body under the scratch directory and returns the full path, which tests pass as
    // the "file" argument.
    std::string file(const char *name, const std::string &body)
    {
        std::string p = scratch.dir + "/" + name;
        audit_spit(p, body);
        return p;
    }
    std::vector<Rec> tool_records()
    {
        std::vector<Rec> out;
        // rfind with position 0 is a prefix test: only "ai.tool." records are kept, so records
        // such as ai.run_stopped are left out.
        for (Rec &r : records())
            if (r.str("act").rfind("ai.tool.", 0) == 0) out.push_back(std::move(r));
        return out;
    }
};

TEST_F(AiTools, ListingByProtocolVersion)
{
    jb_buf b{};
    // At this protocol version the listing carries titles, output schemas and annotation titles.
    ai_tools_list(&b, "2025-06-18");
    json_node *l = json_parse(b.text, nullptr, 0);
    json_node *list = json_get(l, "tools");
    ASSERT_EQ(list ? list->count : 0u, (size_t)AI_TOOL_COUNT);
    for (int i = 0; i < AI_TOOL_COUNT; i++) EXPECT_STREQ(json_str(json_get(list->items[i], "name")), tools[i].name);
    EXPECT_NE(std::string(b.text).find("{\"name\":\"machine_mdi\",\"title\":\"Send MDI lines\","), std::string::npos);
    EXPECT_NE(std::string(b.text).find("\"annotations\":{\"title\":\"Send MDI lines\",\"readOnlyHint\":false,"
                                       "\"destructiveHint\":true,\"idempotentHint\":false,\"openWorldHint\":false}"),
              std::string::npos);
    // Row 3 is machine_mdi, which has an output schema.
    EXPECT_TRUE(json_get(list->items[3], "outputSchema"));
    // Row 0, machine_status, is read-only. A missing hint would read as false here and fail.
    EXPECT_TRUE(json_flag(json_path(list->items[0], "annotations.readOnlyHint"), false));
    json_free(l);
    jb_free(&b);
    // An older version and no version at all both drop title, outputSchema and annotations.title
    // from every row; the other hints are not checked here.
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
    // First a check that the helper itself catches a duplicate key "a" inside properties.
    json_node *twice = json_parse("{\"type\":\"object\",\"properties\":{\"a\":{},\"a\":{}}}", nullptr, 0);
    EXPECT_FALSE(tt_keys_once(twice)) << "the check itself sees a key twice";
    json_free(twice);
    std::set<std::string> names;
    for (const ai_tool &t : tools) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(names.insert(t.name).second);
        EXPECT_TRUE(t.description && *t.description);
        for (const char *schema : {t.input_schema, t.output_schema}) {
            // A missing output schema is skipped, but every input schema must parse, because null
            // is not skipped for the input schema.
            if (!schema && schema != t.input_schema) continue;
            json_node *n = json_parse(schema, nullptr, 0);
            ASSERT_TRUE(n) << schema;
            EXPECT_EQ(n->kind, JSON_OBJECT);
            EXPECT_STREQ(json_str(json_get(n, "type")), "object");
            EXPECT_TRUE(tt_keys_once(n));
            // The dispatcher puts "machine" and "notice" in front of every structured result.
            json_node *extra = json_get(n, "additionalProperties");
            // Only a literal false closes the schema; the default of true means any other value
            // never triggers the check.
            if (schema == t.output_schema && extra && extra->kind == JSON_BOOL && !json_flag(extra, true)) {
                EXPECT_TRUE(json_path(n, "properties.machine")) << "a closed output schema without machine";
                EXPECT_TRUE(json_path(n, "properties.notice")) << "a closed output schema without notice";
            }
            json_free(n);
        }
    }
}

// The table as the tools are documented: order, titles and the three hints of every row.
TEST_F(AiTools, EveryRowInItsPlaceWithItsTitleAndHints)
{
    // One expected row per tool, in table order; the three ints are the readOnly, destructive and
    // idempotent hints as 0 or 1.
    struct Row {
        const char *name, *title;
        int read_only, destructive, idempotent;
    } rows[] = {
        {"machine_status", "Machine status", 1, 0, 1},
        {"machine_control", "Operate a machine", 0, 1, 0},
        {"machine_library", "The window's machine library", 0, 0, 0},
        {"machine_mdi", "Send MDI lines", 0, 1, 0},
        {"setup_workpiece", "Place a blank", 0, 1, 0},
        {"setup_tool", "Tool and tool table", 0, 0, 1},
        {"setup_work_zero", "Set G54 on the blank", 0, 0, 1},
        {"inspect_part", "Inspect the part with the probe", 0, 0, 0},
        {"inspect_report", "Inspection report", 0, 0, 1},
        {"setup_sheet", "Setup sheet", 0, 0, 1},
        {"probe_cycle", "Touch-probe cycle", 0, 0, 0},
        {"setup_part", "Set the design part", 0, 0, 1},
        {"setup_copy", "Copy a setup", 0, 1, 1},
        {"setup_example", "Example parts", 0, 1, 0},
        {"program_check", "Check a program", 1, 0, 1},
        {"program_simulate", "Simulate a program", 1, 0, 1},
        {"program_run", "Run a program on the machine", 0, 1, 0},
        {"program_load", "Load a program", 0, 0, 1},
        {"program_debug", "Debug a program", 1, 0, 0},
        {"program_restart", "Restart from a line", 0, 1, 0},
        {"program_optimize", "Optimize a program", 0, 0, 1},
        {"geometry_import", "Import a shape", 0, 0, 1},
        {"geometry_nest", "Lay parts out on the blank", 1, 0, 1},
        {"program_generate", "Generate a program from features", 0, 0, 1},
        {"program_edit", "Change a program by intent", 0, 0, 1},
        {"program_versions", "Program versions", 0, 0, 1},
        {"job_get", "A program's CAM job", 1, 0, 1},
        {"job_edit", "Change a program's CAM job", 0, 0, 1},
        {"run_status", "Runs", 0, 0, 0},
        {"run_profile", "Where a run's time went", 1, 0, 1},
        {"result_compare", "Compare with the design part", 1, 0, 1},
        {"result_image", "Picture of a result", 1, 0, 1},
        {"result_export", "Export the machined part", 0, 0, 0},
        {"part_save", "Part library: save the workpiece", 0, 0, 0},
        {"part_export", "Part library: export a record's part", 0, 0, 0},
        {"part_load", "Part library: make another the same", 0, 0, 0},
        {"log_query", "Audit log", 1, 0, 1},
        {"part_list", "Part library: the records", 1, 0, 1},
        {"part_get", "Part library: one record", 1, 0, 1},
        {"part_update", "Part library: name, tags, notes", 0, 0, 1},
        {"part_delete", "Part library: delete or restore", 0, 1, 0},
        {"report_draft", "Report a problem: draft it for the user", 0, 0, 0},
        {"report_list", "My reports: their state and replies", 1, 0, 1},
        {"window_show", "Show the user something in the Studio window", 0, 0, 1},
        {"settings", "The window's settings: read, or change with the user's yes", 0, 0, 1},
        {"manual_search", "Search Studio's manual", 1, 0, 1},
    };
    // The table must list every tool, so a new tool needs a row here too.
    ASSERT_EQ(sizeof rows / sizeof rows[0], (size_t)AI_TOOL_COUNT);
    jb_buf b{};
    // A version later than 2025-06-18 still gets titles and annotation titles.
    ai_tools_list(&b, "2026-07-28");
    json_node *l = json_parse(b.text, nullptr, 0);
    json_node *list = json_get(l, "tools");
    ASSERT_EQ(list ? list->count : 0u, (size_t)AI_TOOL_COUNT);
    for (int i = 0; i < AI_TOOL_COUNT; i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.name);
        const json_node *t = list->items[i];
        EXPECT_STREQ(json_str(json_get((json_node *)t, "name")), r.name);
        EXPECT_STREQ(json_str(json_get((json_node *)t, "title")), r.title);
        EXPECT_STREQ(json_str(json_path((json_node *)t, "annotations.title")), r.title);
        EXPECT_EQ(json_flag(json_path((json_node *)t, "annotations.readOnlyHint"), false), r.read_only != 0);
        EXPECT_EQ(json_flag(json_path((json_node *)t, "annotations.destructiveHint"), false), r.destructive != 0);
        EXPECT_EQ(json_flag(json_path((json_node *)t, "annotations.idempotentHint"), false), r.idempotent != 0);
        // The default of true means a missing openWorldHint fails, so every row must say false.
        EXPECT_FALSE(json_flag(json_path((json_node *)t, "annotations.openWorldHint"), true));
        // No hint bits beyond the three listed may be set in any row.
        EXPECT_EQ(tools[i].hints & ~(uint32_t)(AI_HINT_READ_ONLY | AI_HINT_DESTRUCTIVE | AI_HINT_IDEMPOTENT), 0u);
    }
    json_free(l);
    jb_free(&b);
}

TEST_F(AiTools, NoCallForAnUnknownToolOrArgumentsThatAreNoObject)
{
    EXPECT_FALSE(call("machine_stat", "{}"));
    EXPECT_EQ(result, "unknown tool: machine_stat");
    // An unknown tool name is refused before anything is written to the result builder.
    EXPECT_EQ(written, "");
    EXPECT_FALSE(call("machine_status", "7"));
    EXPECT_EQ(result, "arguments must be an object");
    EXPECT_EQ(written, "");
    // Neither refusal leaves an audit record.
    EXPECT_TRUE(tool_records().empty());
}

TEST_F(AiTools, ARowWithoutItsHandlerFails)
{
    handle("inspect_report", ai_tool_stand_in);
    ASSERT_TRUE(call("inspect_report", nullptr));
    EXPECT_TRUE(is_error());
    EXPECT_EQ(text(), "not built yet: inspect_report");
    EXPECT_FALSE(json_get(parsed, "structuredContent"));
    for (const ai_tool &t : tools) {
        if (t.handler != ai_tool_stand_in) continue;
        SCOPED_TRACE(t.name);
        ASSERT_TRUE(call(t.name, "{}"));
        EXPECT_TRUE(is_error());
        EXPECT_EQ(text(), std::string("not built yet: ") + t.name);
    }
}

TEST_F(AiTools, AnEmptySuccess)
{
    handle("program_check");
    ASSERT_TRUE(call("program_check", "{}"));
    // A handler that succeeds and writes nothing gets an empty structured object, and the text
    // repeats it as "{}".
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
    // A static, because a captureless lambda cannot reach the loop variable.
    static const Case *now;
    tt_body = [](ai_call *c) {
        // The name and hidden flag choose the first line. For example, "~sandbox1" with hidden set
        // is shown as "a hidden copy of sandbox1" without the tilde.
        snprintf(c->machine_name, sizeof c->machine_name, "%s", now->machine);
        c->hidden = now->hidden;
        jb_puts(&c->machine_json, "{\"name\":\"m\"}");
        snprintf(c->notice, sizeof c->notice, "look");
        // The leading space does not survive: the handler's keys follow "machine" and "notice" in
        // one object.
        jb_puts(&c->out, " {\"a\":1}");
        say(c, "done it");
        return 1;
    };
    for (const Case &k : cases) {
        now = &k;
        ASSERT_TRUE(call("program_check", "{}"));
        EXPECT_EQ(structured(), "{\"machine\":{\"name\":\"m\"},\"notice\":\"look\",\"a\":1}");
        // Text layout on success: the first line, "NOTE: " plus the notice, what say() added, a
        // blank line, then the structured JSON.
        EXPECT_EQ(text(), std::string(k.first) + "\nNOTE: look\ndone it\n\n" + structured());
    }
    // A failure keeps the first line too, and the notice after the error.
    tt_body = [](ai_call *c) {
        snprintf(c->machine_name, sizeof c->machine_name, "sandbox");
        snprintf(c->notice, sizeof c->notice, "n");
        // fail's value is cast to int for the handler's return. On failure the text is the first
        // line, the error, a blank line, and the notice last.
        return (int)fail(c, "broke");
    };
    ASSERT_TRUE(call("program_check", "{}"));
    EXPECT_EQ(text(), "[sandbox: a practice machine - the user does not see it]\nbroke\n\nNOTE: n");
    EXPECT_TRUE(is_error());
}

TEST_F(AiTools, RepeatedFailuresPerSession)
{
    handle("inspect_report", ai_tool_stand_in);
    const std::string again =
        " (The same call failed 2 times in a row: unchanged it fails again - change it as this says.)";
    ASSERT_TRUE(call("inspect_report", "{\"x\":1}"));
    EXPECT_EQ(text(), "not built yet: inspect_report");
    ASSERT_TRUE(call("inspect_report", "{\"x\":1}"));
    EXPECT_EQ(text(), "not built yet: inspect_report" + again);
    // Same tool with different arguments starts a fresh count.
    ASSERT_TRUE(call("inspect_report", "{\"x\":2}"));
    EXPECT_EQ(text(), "not built yet: inspect_report") << "other arguments are another call";
    ai_session *other = ai_session_new(nullptr, nullptr);
    // A second session keeps its own counts, so this first failure there has no suffix even though
    // s just failed the same way.
    ASSERT_TRUE(call("inspect_report", "{\"x\":2}", other));
    EXPECT_EQ(text(), "not built yet: inspect_report") << "each session counts its own";
    ai_session_free(other);
    handle("program_check");
    ASSERT_TRUE(call("program_check", "{}"));
    // s failed with {"x":2} once before; the program_check success in between resets the count, so
    // this failure is again a first one.
    ASSERT_TRUE(call("inspect_report", "{\"x\":2}"));
    EXPECT_EQ(text(), "not built yet: inspect_report") << "a success in between starts again";
}

TEST_F(AiTools, EscapedLineBreaksAndTheLatestRun)
{
    handle("program_check");
    handle("run_profile");
    // In this raw string, \\n reaches the parser as an escape and becomes a literal backslash-n in
    // the argument. The dispatcher turns that into a real line break and \r\n into one as well,
    // but leaves \t as typed.
    ASSERT_TRUE(call("program_check", R"({"gcode":"G0 X1\\nG0 X2\\r\\n\\t"})"));
    EXPECT_EQ(tt_seen_gcode, "G0 X1\nG0 X2\n\\t");
    // This gcode already holds a real line break, so its literal backslash-n stays untouched.
    ASSERT_TRUE(call("program_check", R"({"gcode":"G0 X1\nG0 X2\\n"})"));
    EXPECT_EQ(tt_seen_gcode, "G0 X1\nG0 X2\\n") << "a real line break leaves the text alone";

    // With no runs in the pool, "latest" is passed on unchanged.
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
    // "last" and "latest" at the top level, including inside a top-level array, become claude's
    // newest run r2. A nested object and the number 7 are left as given.
    ASSERT_TRUE(call("run_profile", R"({"run":"last","runs":["latest","r1",7],"k":{"run":"latest"}})"));
    EXPECT_EQ(tt_seen_args, R"({"run":"r2","runs":["r2","r1",7],"k":{"run":"latest"}})");
    ai_session_client(s, "gemini");
    ASSERT_TRUE(call("run_profile", R"({"run":"latest"})"));
    // gemini has no runs of its own, so the newest run of any client, r3 at 400, is used.
    EXPECT_EQ(tt_seen_args, R"({"run":"r3"})") << "no run of its own: the newest of any client";
}

TEST_F(AiTools, ProgramFiles)
{
    handle("program_check");
    // 33554432 bytes is exactly 32 MB, the largest program accepted; it must be read whole.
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
    // Error cases only need their message to appear somewhere in the text.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string p = file(k.name, k.body);
        ASSERT_TRUE(call("program_check", ("{\"file\":\"" + p + "\"}").c_str()));
        if (*k.error) {
            EXPECT_TRUE(is_error());
            EXPECT_NE(text().find(k.error), std::string::npos) << text();
        } else {
            EXPECT_FALSE(is_error()) << text();
            // The handler received the whole file, byte for byte in count, including the trailing
            // spaces of the 32 MB case.
            EXPECT_EQ(tt_seen_gcode.size(), k.body.size());
        }
    }
    // One byte over the limit and a much larger file are both refused before the handler runs,
    // with the size written in the message.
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
    // A FIFO with a .nc name passes the name check but must be refused without being opened for
    // reading.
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
    // Repeating the FIFO refusal gets the repeated-failure suffix, as any other failure does.
    ASSERT_TRUE(call("program_run", cases[4].args.c_str()));
    EXPECT_NE(text().find("failed 2 times"), std::string::npos) << "a refusal counts as a failure";
    std::vector<Rec> recs = tool_records();
    // Five refusals plus the repeat make six records, each a failed program_run.
    ASSERT_EQ(recs.size(), sizeof cases / sizeof cases[0] + 1) << "every refusal is audited";
    for (const Rec &r : recs) {
        EXPECT_EQ(r.str("act"), "ai.tool.program_run");
        EXPECT_EQ(r.str("sev"), "warn");
        EXPECT_FALSE(json_flag(json_path(r.n, "ok"), true));
        // "(changes)" appears in the message because program_run is not read-only.
        EXPECT_EQ(r.str("msg").rfind("program_run (changes): ", 0), 0u) << r.str("msg");
    }
}

// The reader itself, below the name checks: only a regular file is read, by its descriptor, and a
// file whose size changes under the reader is refused, not cut or padded.
TEST_F(AiTools, TheProgramReaderTakesOnlyARegularFileOfTheSizeItSaid)
{
    std::string fifo = scratch.dir + "/swapped.nc";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, error;
    } cases[] = {
        {fifo, "cannot read " + fifo + " (no such file, or not allowed)"},
        {"/dev/null", "cannot read /dev/null (no such file, or not allowed)"},
        {scratch.dir, "cannot read " + scratch.dir + " (no such file, or not allowed)"},
        // Says it is empty, then gives bytes.
        {"/proc/self/status", "/proc/self/status changed while it was read (more than 0 bytes): read it again once it "
                              "is written"},
    };
    for (const Case &k : cases) {
        char err[800] = "";
        int lines = -1;
        // The reader is called directly here. It returns malloc'd text, or null with the reason in
        // err, and gives the line count through lines.
        char *text = ai_program_read(k.path.c_str(), &lines, err, sizeof err);
        // Called directly, a FIFO gets the generic "cannot read" message instead of the
        // dispatcher's "not a plain file".
        EXPECT_FALSE(text) << k.path;
        free(text);
        EXPECT_EQ(err, k.error);
    }
    // Says a page, then gives less.
    for (const char *sys : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat st;
        if (stat(sys, &st) || st.st_size != 4096) continue;
        char err[800] = "";
        int lines = -1;
        EXPECT_FALSE(ai_program_read(sys, &lines, err, sizeof err));
        EXPECT_EQ(std::string(err), std::string(sys) + " changed while it was read (less than 4096 bytes): read it "
                                                        "again once it is written");
        return;
    }
}

TEST_F(AiTools, AReadFileIsStoredAsAVersion)
{
    handle("program_load");
    std::string p = file("part.nc", "G0 X1\nG1 X2 F100\n");
    // file and version are dropped from the arguments; gcode and the file's base name go in their
    // place, and speed is kept.
    std::string args = "{\"file\":\"" + p + "\",\"version\":4,\"speed\":2}";
    ASSERT_TRUE(call("program_load", args.c_str()));
    EXPECT_EQ(tt_seen_args, "{\"gcode\":\"G0 X1\\nG1 X2 F100\\n\",\"name\":\"part.nc\",\"speed\":2}");
    // 2 lines: the two newline-ended lines of the file. This is the first version stored under
    // that name.
    std::string note = "read " + p + " (2 lines): part.nc version 1 in the programs' folder";
    EXPECT_EQ(json_str(json_path(parsed, "structuredContent.notice")), note);
    EXPECT_EQ(text().rfind("NOTE: " + note + "\n", 0), 0u) << text();
    jb_buf list{};
    // The stored version's author comes from the session's client name.
    progstore_list("part.nc", &list);
    EXPECT_NE(std::string(list.text ? list.text : "").find("ai:claude"), std::string::npos);
    jb_free(&list);
    // Identical text is not stored a second time, and the notice says so.
    ASSERT_TRUE(call("program_load", args.c_str()));
    EXPECT_EQ(json_str(json_path(parsed, "structuredContent.notice")),
              note + " (the same text as that version: not saved again)");
}

TEST_F(AiTools, StoredVersions)
{
    handle("program_simulate");
    bool same = false;
    char where[700], msg[300];
    // Stores p.nc version 1 with author "ai:x", so the tool can look it up by name.
    ASSERT_EQ(progstore_save("p.nc", "G0 X7\n", "ai:x", "", 0, nullptr, &same, where, sizeof where, msg, sizeof msg), 1);
    ASSERT_TRUE(call("program_simulate", R"({"name":"p.nc","version":3})"));
    // A version the store lacks is a tool failure that names the way to list versions.
    EXPECT_EQ(text(), "no version 3 of p.nc in the working folder (program_versions {action: \"list\"} lists the "
                      "programs and their versions)");
    ASSERT_TRUE(call("program_simulate", R"({"name":"p.nc","version":1,"x":1})"));
    // name plus version becomes gcode and name; version is dropped and the other keys are kept.
    EXPECT_EQ(tt_seen_args, R"({"gcode":"G0 X7\n","name":"p.nc","x":1})");
    ASSERT_TRUE(call("program_simulate", R"({"name":"p.nc"})"));
    EXPECT_EQ(tt_seen_gcode, "G0 X7\n") << "the newest version";
    ASSERT_TRUE(call("program_simulate", R"({"name":"p.nc","example":"a"})"));
    // With "example" given, no stored text is put in place.
    EXPECT_EQ(tt_seen_gcode, "<none>");
    ASSERT_TRUE(call("program_simulate", R"({"name":"q.nc"})"));
    // A name the store does not have gets no gcode and is handed on as it was.
    EXPECT_EQ(tt_seen_gcode, "<none>") << "a name the store does not have is passed on";
}

TEST_F(AiTools, TheAuditRecord)
{
    handle("program_check");
    std::string gcode;
    // Each \\n becomes a real line break in the parsed argument, so the handler sees 40
    // newline-ended lines.
    for (int i = 0; i < 40; i++) gcode += "G1 X" + std::to_string(i) + " Y1\\n";
    // api_Token is masked although its case differs from "token".
    std::string args = "{\"gcode\":\"" + gcode + "\",\"api_Token\":\"abc\",\"n\":1}";
    ASSERT_TRUE(call("program_check", args.c_str()));
    // The real machine_control handler runs and fails on "op" instead of "action", which gives the
    // warn record.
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
    // FNV-1a written out here: the program's own start value and the usual prime.
    auto fnv = [&](uint64_t h) {
        for (unsigned char ch : real) h = (h ^ ch) * 0x100000001b3ull;
        return h;
    };
    char hash[17], published[17];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)fnv(0x14650fb0739d0383ull));
    snprintf(published, sizeof published, "%016llx", (unsigned long long)fnv(0xcbf29ce484222325ull));
    EXPECT_EQ(ok.str("data.args.gcode.hash"), hash);
    // Proves the hash does not use the usual FNV-1a offset basis.
    EXPECT_NE(ok.str("data.args.gcode.hash"), published);
    // 41: the 40 line breaks plus the empty text after the last one.
    EXPECT_EQ(ok.num("data.args.gcode.lines"), 41);
    EXPECT_EQ(ok.num("data.args.gcode.bytes"), (double)real.size());
    // The record keeps only the first 200 bytes of the program.
    EXPECT_EQ(ok.str("data.args.gcode.start"), real.substr(0, 200));
    // At the default level the result is not recorded.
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

// A tool that changes something says so in the user's language too; a read-only one has nothing to
// translate.
TEST_F(AiTools, TheRecordInTheUsersLanguage)
{
    handle("program_check");
    handle("setup_tool");
    // German is selected for the duration of both calls; English is selected again right after so
    // later tests read English.
    i18n_init("de", false);
    ASSERT_TRUE(call("setup_tool", "{}"));
    ASSERT_TRUE(call("program_check", "{}"));
    i18n_select("en");
    std::vector<Rec> recs = tool_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].str("msg"), "setup_tool (changes): done");
    // msg stays English and msg_loc carries the translation of "(changes)".
    EXPECT_EQ(recs[0].str("msg_loc"), "setup_tool (Änderungen): done");
    // A read-only tool's message has nothing to translate, so no msg_loc is written.
    EXPECT_FALSE(recs[1].has("msg_loc"));
}

// A secret's whole value is masked in the arguments, however long or whatever its kind, and in
// the result at the detailed level, also where the text repeats the structured result.
TEST_F(AiTools, SecretsNeverReachTheAuditLog)
{
    handle("program_check", [](ai_call *c) {
        jb_puts(&c->out, "{\"api_key\":\"r3sult-s3cr3t\",\"n\":2");
        // 20000 zero digits push the result past 20000 bytes, too long for the record to keep
        // whole.
        if (json_flag(json_get(c->args, "big"), false)) jb_putf(&c->out, ",\"pad\":\"%020000d\"", 0);
        jb_puts(&c->out, "}");
        say(c, "checked");
        return 1;
    });
    // The log may not hold even eight k's in a row from this 400-character value.
    std::string long_secret(400, 'k');
    std::string args = "{\"Auth_Token\":\"" + long_secret +
                       "\",\"PASSWORD\":{\"a\":\"nested-s3cr3t\"},\"client_secret\":[\"list-s3cr3t\"],"
                       "\"author\":\"me\"}";
    // The arguments are masked at both levels; level 3 also records the result.
    for (int level : {2, 3}) {
        SCOPED_TRACE(level);
        audit_set_level(level);
        ASSERT_TRUE(call("program_check", args.c_str()));
        std::vector<Rec> recs = tool_records();
        ASSERT_FALSE(recs.empty());
        const Rec &r = recs.back();
        EXPECT_EQ(r.str("data.args.Auth_Token"), "***");
        EXPECT_EQ(r.str("data.args.PASSWORD"), "***");
        EXPECT_EQ(r.str("data.args.client_secret"), "***");
        // "author" begins like "auth" but is not masked.
        EXPECT_EQ(r.str("data.args.author"), "me") << "a key that only begins like a secret's";
        // Masking touches only the audit record; the caller's result keeps the secret.
        EXPECT_EQ(text(), "checked\n\n{\"api_key\":\"r3sult-s3cr3t\",\"n\":2}") << "the caller gets it whole";
    }
    // A result too long to keep whole keeps its start, masked.
    ASSERT_TRUE(call("program_check", R"({"big":true})"));
    EXPECT_GT(tool_records().back().num("data.result.bytes"), 20000);
    // The start is the result's JSON text: the text content, holding the structured copy escaped.
    EXPECT_NE(tool_records().back().str("data.result.start").find("api_key\\\":\\\"***"), std::string::npos);
    // Scans the raw log file too, not just the parsed records.
    std::string log = audit_slurp(today_file());
    for (const char *secret : {"kkkkkkkk", "nested-s3cr3t", "list-s3cr3t", "r3sult-s3cr3t"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    std::vector<Rec> recs = tool_records();
    ASSERT_GE(recs.size(), 2u);
    // The second-last record is the level-3 call with the secret arguments; the last is the
    // big-result call.
    const Rec &whole = recs[recs.size() - 2];
    EXPECT_EQ(whole.str("data.result.structuredContent.api_key"), "***");
    // The masked value also appears inside the text item, which repeats the structured result.
    EXPECT_EQ(whole.str("data.result.content.0.text"), "checked\n\n{\"api_key\":\"***\",\"n\":2}");
}

TEST_F(AiTools, Sessions)
{
    char first[sizeof pool.window_file];
    memcpy(first, pool.window_file, sizeof first);
    // Only the first init sets the window file; the saved value is put back afterwards.
    ai_tools_init(nullptr, "/a/first.json");
    ai_tools_init(nullptr, "/a/second.json");
    EXPECT_STREQ(pool.window_file, "/a/first.json");
    memcpy(pool.window_file, first, sizeof first);

    // An empty client name becomes "AI".
    ai_session_client(s, "");
    EXPECT_STREQ(s->client, "AI");
    // While the window UI is on the client reads "user"; turning it off brings back the name that
    // was set.
    ai_session_window_ui(s, true);
    EXPECT_STREQ(s->client, "user");
    ai_session_client(s, "codex");
    ai_session_window_ui(s, false);
    EXPECT_STREQ(s->client, "codex");
    // An empty channel becomes "mcp".
    ai_session_via(s, "");
    EXPECT_STREQ(s->via, "mcp");

    jb_buf b{};
    ai_tools_describe(&b);
    // With no machines and no runs the description has two empty lists, and nothing is busy.
    EXPECT_STREQ(b.text, "{\"machines\":[],\"runs\":[]}");
    jb_free(&b);
    EXPECT_FALSE(ai_tools_busy());

    // "window" cannot be closed this way, and an unknown name gives false.
    EXPECT_FALSE(ai_tools_close_machine("window", "x"));
    EXPECT_FALSE(ai_tools_close_machine("nothing", "x"));
    ai_machine &held = pool.machines[0];
    snprintf(held.name, sizeof held.name, "sandbox");
    // A non-null twin and a nonzero busy count make the machine held, so closing must refuse and
    // leave both fields alone.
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
    // A finished run cannot be stopped.
    EXPECT_FALSE(ai_tools_stop_run("r9"));
    r->done = 0;
    // An unfinished run makes the tools busy and can be stopped.
    EXPECT_TRUE(ai_tools_busy());
    EXPECT_TRUE(ai_tools_stop_run("r9"));
    // Stopping sets the flag and the reason and writes exactly one ai.run_stopped record.
    EXPECT_EQ(r->stop_requested.load(), 1);
    EXPECT_STREQ(r->stop_reason, "the user, in the AI activity window");
    int stopped = 0;
    for (Rec &x : records()) stopped += x.str("act") == "ai.run_stopped";
    EXPECT_EQ(stopped, 1);
    r->done = 1;
}

TEST_F(AiTools, ManyThreadsThroughOneSession)
{
    handle("inspect_report", ai_tool_stand_in);
    handle("program_check", [](ai_call *c) {
        jb_puts(&c->out, "{\"ok\":1}");
        return 1;
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; t++)
        threads.emplace_back([this, t, &wrong] {
            for (int i = 0; i < 20; i++) {
                const char *tool = (t + i) % 2 ? "program_check" : "inspect_report";
                jb_buf out{};
                char err[400];
                json_node *a = json_parse("{\"gcode\":\"G0 X1\"}", nullptr, 0);
                // Every call must return true with a result text, failures included.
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
