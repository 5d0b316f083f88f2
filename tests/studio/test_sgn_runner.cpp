// The background tool runner, with a scripted tool host: one call at a time, a started run
// followed to its end, one stop request on cancel, completions on the window thread, the
// self-test's log. Built a second time with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio/sgn.h"

namespace {

// The scripted host: every call is recorded as "name args"; the answer is chosen by `answer`.
struct tool_script {
    std::mutex lock;
    std::vector<std::string> calls;
    int steps = 0;   // run_status answers "running" this many times more
    std::function<bool(const std::string &, jb_buf *, ai_progress_fn, std::atomic<int> *, char *, size_t)> answer;
} ts;

bool ts_call(ai_session *, const char *name, const json_node *args, jb_buf *out, ai_progress_fn progress, const void *,
             std::atomic<int> *cancel, char *err, size_t size)
{
    jb_buf a = {};
    jb_json(&a, args);
    {
        std::lock_guard<std::mutex> g(ts.lock);
        ts.calls.push_back(std::string(name) + " " + (a.text ? a.text : ""));
    }
    jb_free(&a);
    return ts.answer(name, out, progress, cancel, err, size);
}

// A tool that starts run r7, and run_status that answers "running" `steps` times.
bool ts_run_r7(const std::string &name, jb_buf *out, ai_progress_fn, std::atomic<int> *, char *, size_t)
{
    bool running = name != "run_status" || ts.steps-- > 0;
    jb_putf(out, R"({"structuredContent":{"status":"%s","run":"r7"}})", running ? "running" : "done");
    return true;
}

struct done_record {
    int calls = 0;
    uintptr_t value = 0;
    std::string result, error;
    bool result_null = true, error_null = true;
    std::thread::id thread;
} got;

void record_done(uintptr_t value, const char *result, const char *error)
{
    got.calls++;
    got.value = value;
    got.result_null = !result;
    got.error_null = !error;
    got.result = result ? result : "";
    got.error = error ? error : "";
    got.thread = std::this_thread::get_id();
}

std::atomic<int> wakes;

void host(const char *folder)
{
    ts.calls.clear();
    ts.steps = 0;
    ts.answer = ts_run_r7;
    got = done_record{};
    sgn_host_t h = {nullptr, [] { wakes++; }, folder, ts_call};
    sgn_init(&h);
}

void wait_idle()
{
    for (int i = 0; i < 20000 && sgn_tool_busy(); i++) {
        sgn_poll();
        if (sgn_tool_busy()) plat_sleep(0.001);
    }
}

int sessions_made, shutdowns;

}  // namespace

extern "C" ai_session *__real__Z14ai_session_newPKcS0_(const char *, const char *);
extern "C" ai_session *__wrap__Z14ai_session_newPKcS0_(const char *drive, const char *file)
{
    sessions_made++;
    return __real__Z14ai_session_newPKcS0_(drive, file);
}
extern "C" void __real__Z17ai_tools_shutdownPKc(const char *);
extern "C" void __wrap__Z17ai_tools_shutdownPKc(const char *reason)
{
    shutdowns++;
    __real__Z17ai_tools_shutdownPKc(reason);
}

TEST(SgnRunner, FollowsAStartedRunToItsEnd)
{
    host(nullptr);
    ts.steps = 2;
    int woken = wakes;
    ASSERT_TRUE(sgn_tool_start("program_run", R"({"name":"a.nc"})", record_done, 42));
    EXPECT_FALSE(sgn_tool_start("program_run", "{}", record_done, 1));
    EXPECT_TRUE(sgn_tool_busy());
    wait_idle();
    EXPECT_EQ(ts.calls, (std::vector<std::string>{R"(program_run {"name":"a.nc"})", R"(run_status {"run":"r7","wait_s":5})",
                                                  R"(run_status {"run":"r7","wait_s":5})",
                                                  R"(run_status {"run":"r7","wait_s":5})"}));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.value, 42u);
    EXPECT_EQ(got.result, R"({"structuredContent":{"status":"done","run":"r7"}})");
    EXPECT_TRUE(got.error_null);
    EXPECT_EQ(got.thread, std::this_thread::get_id());
    EXPECT_GT(wakes, woken);
    sgn_end();
}

TEST(SgnRunner, CancelSendsOneStopRequest)
{
    host(nullptr);
    // run_status waits until the stop flag is set, as a long wait would be cut short.
    ts.answer = [](const std::string &name, jb_buf *out, ai_progress_fn, std::atomic<int> *cancel, char *, size_t) {
        if (name == "run_status" && ts.calls.back().find("stop") == std::string::npos)
            while (!cancel->load()) std::this_thread::yield();
        bool stopped = ts.calls.back().find("stop") != std::string::npos;
        jb_putf(out, R"({"structuredContent":{"status":"%s","run":"r7"}})", stopped ? "stopped" : "running");
        return true;
    };
    ASSERT_TRUE(sgn_tool_start("probe_cycle", nullptr, record_done, 0));
    sgn_tool_cancel();
    wait_idle();
    ASSERT_GE(ts.calls.size(), 2u);
    EXPECT_EQ(ts.calls.front(), "probe_cycle {}");
    EXPECT_EQ(ts.calls.back(), R"(run_status {"run":"r7","stop":true,"wait_s":60})");
    int stops = 0;
    for (const std::string &c : ts.calls) stops += c.find("\"stop\"") != std::string::npos;
    EXPECT_EQ(stops, 1);
    EXPECT_NE(got.result.find("stopped"), std::string::npos);
    sgn_end();
}

namespace {
int chained;
void start_next(uintptr_t value, const char *result, const char *error)
{
    record_done(value, result, error);
    if (value == 1) chained = sgn_tool_start("second", nullptr, record_done, 2);
}
}  // namespace

TEST(SgnRunner, ACallbackMayStartTheNextCall)
{
    host(nullptr);
    ASSERT_TRUE(sgn_tool_start("first", nullptr, start_next, 1));
    wait_idle();
    EXPECT_TRUE(chained);
    wait_idle();
    EXPECT_EQ(got.calls, 2);
    EXPECT_EQ(got.value, 2u);
    sgn_end();
}

TEST(SgnRunner, FailuresReachTheCallback)
{
    struct row {
        const char *args;
        bool tool_ok;
        const char *tool_err;
        const char *want;
    };
    const row rows[] = {
        {"{\"a\":", true, "", "arguments: "},
        {"{}", false, "", "the call failed"},
        {"{}", false, "unknown tool: x", "unknown tool: x"},
    };
    for (const row &r : rows) {
        host(nullptr);
        ts.answer = [&r](const std::string &, jb_buf *, ai_progress_fn, std::atomic<int> *, char *err, size_t size) {
            snprintf(err, size, "%s", r.tool_err);
            return r.tool_ok;
        };
        ASSERT_TRUE(sgn_tool_start("x", r.args, record_done, 0));
        wait_idle();
        EXPECT_EQ(got.error.rfind(r.want, 0), 0u) << got.error;
        EXPECT_TRUE(got.result_null);
        EXPECT_FALSE(got.error_null);
    }
    sgn_end();
}

TEST(SgnRunner, ProgressIsCutOnWholeCharacters)
{
    host(nullptr);
    ts.answer = [](const std::string &, jb_buf *out, ai_progress_fn progress, std::atomic<int> *, char *, size_t) {
        std::string text;
        for (int i = 0; i < 200; i++) text += "é";
        progress(nullptr, text.c_str());
        jb_puts(out, "{}");
        return true;
    };
    ASSERT_TRUE(sgn_tool_start("x", nullptr, record_done, 0));
    wait_idle();
    char buf[400];
    sgn_tool_progress(buf, sizeof buf);
    EXPECT_EQ(strlen(buf), 298u);
    EXPECT_EQ(std::string(buf).substr(296), "é");
    sgn_tool_progress(buf, 1);
    EXPECT_STREQ(buf, "");
    sgn_end();
}

TEST(SgnRunner, EndFreesSessionsOnlyWhenThereAreSome)
{
    host(nullptr);
    sgn_end();
    int made = sessions_made, down = shutdowns;
    sgn_end();
    EXPECT_EQ(sessions_made, made);
    EXPECT_EQ(shutdowns, down);
    // Editor and window sessions are made once each and ended together.
    ASSERT_TRUE(sgn_tool_start("a", nullptr, record_done, 0));
    wait_idle();
    ASSERT_TRUE(sgn_tool_start_ui("b", nullptr, record_done, 0));
    wait_idle();
    ASSERT_TRUE(sgn_tool_start("c", nullptr, record_done, 0));
    wait_idle();
    EXPECT_EQ(sessions_made, made + 2);
    sgn_end();
    EXPECT_EQ(shutdowns, down + 1);
    EXPECT_FALSE(sgn_abandoned());
}

// The self-test's log: one JSON object a line, arguments that are not JSON as a string. With
// KR5_JQ_DIR set the log is left there for jq.
TEST(SgnRunner, SelfTestLogLinesParse)
{
    const char *keep = getenv("KR5_JQ_DIR");
    std::string dir = keep && *keep ? keep : plat_private_dir();
    std::string log = dir + "/tools.jsonl";
    remove(log.c_str());
    host(dir.c_str());
    ts.answer = [](const std::string &name, jb_buf *out, ai_progress_fn, std::atomic<int> *, char *err, size_t size) {
        if (name == "bad") {
            snprintf(err, size, "it \"failed\"\n");
            return false;
        }
        jb_puts(out, R"({"content":[{"type":"text","text":"ok"}]})");
        return true;
    };
    const char *args[] = {R"({"corner":"front-left-top"})", "not json \"at all", nullptr};
    for (const char *a : args) {
        ASSERT_TRUE(sgn_tool_start("setup_work_zero", a, record_done, 0));
        wait_idle();
    }
    ASSERT_TRUE(sgn_tool_start("bad", "{}", record_done, 0));
    wait_idle();
    std::ifstream f(log);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(f, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"({"tool":"setup_work_zero","args":{"corner":"front-left-top"},"result":{"content":[{"type":"text","text":"ok"}]},"err":""})");
    EXPECT_EQ(lines[2], R"({"tool":"setup_work_zero","args":{},"result":{"content":[{"type":"text","text":"ok"}]},"err":""})");
    for (const std::string &l : lines) {
        char err[200];
        json_node *n = json_parse(l.c_str(), err, sizeof err);
        EXPECT_NE(n, nullptr) << l << ": " << err;
        json_free(n);
    }
    EXPECT_NE(lines[3].find(R"("result":null,"err":"it \"failed\"\n")"), std::string::npos) << lines[3];
    sgn_end();
    sgn_init(nullptr);
    if (!keep || !*keep) remove(log.c_str());
}
