// The MCP server in this process: a line connection whose sends the test collects, with a tool
// row whose handler the test holds until it lets go, and Streamable HTTP on a port of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback.h"
#include "ai/ai_mcp.h"
#include "ai/ai_tools.h"
#include "foundation/plat.h"

namespace {

// Guards mcpt_sent, which mcpt_send fills from whichever thread answers and sent() reads; mcpt_cv
// is signalled after each append so a waiting test wakes as soon as the count it wants is reached.
std::mutex mcpt_mutex;
std::condition_variable mcpt_cv;
// Every message the fixture's connection sent, one string per send call, in the order the sends
// took the lock; it outlives each test, so SetUp empties it.
std::vector<std::string> mcpt_sent;

// Installed as the connection's send hook in SetUp: the bytes are kept exactly as handed over, so
// expectations compare them whole, and all waiters are woken because each may want a different
// count.
void mcpt_send(mcp_conn *, const char *bytes, size_t len)
{
    std::lock_guard<std::mutex> g(mcpt_mutex);
    mcpt_sent.emplace_back(bytes, len);
    mcpt_cv.notify_all();
}

// The slow tool: reports progress once, then holds until let go or cancelled.
std::atomic<int> mcpt_release{0}, mcpt_running{0}, mcpt_cancel_seen{0}, mcpt_calls{0};

// Takes the place of machine_status's handler while an AiMcpLines test runs. It counts the call,
// joins mcpt_running, reports "half way" only when the call carries a progress hook, then polls
// every 2 ms until the test sets mcpt_release or the call's cancel flag rises, so the test decides
// when each call may answer.
int mcpt_slow(ai_call *c)
{
    mcpt_calls++;
    mcpt_running++;
    if (c->progress) c->progress(c->progress_ctx, "half way");
    while (!mcpt_release && !c->cancel->load()) plat_sleep(0.002);
    // 1 means the cancel flag was up when the wait ended, 0 that a release ended it; the -1 set in
    // SetUp survives only if no call got this far.
    mcpt_cancel_seen = c->cancel->load();
    mcpt_running--;
    return 1;
}

// Finds a tool's row in the global tools table by exact name, or -1, which SetUp's ASSERT_GE turns
// into a failure.
int mcpt_row(const char *name)
{
    for (int i = 0; i < AI_TOOL_COUNT; i++)
        if (!strcmp(tools[i].name, name)) return i;
    return -1;
}

// One newline-ended tools/call line for machine_status with the given id; extra lands inside
// params right after the name, so it must start with a comma, as ",\"_meta\":{...}" in the
// progress test.
std::string mcpt_call(int id, const char *extra = "")
{
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"machine_status\"" + extra + "}}\n";
}

// Each test gets a connection with no real transport whose sends land in mcpt_sent, while
// machine_status's row in the shared tools table runs mcpt_slow.
class AiMcpLines : public ::testing::Test {
protected:
    mcp_reader *r = nullptr;
    int row = -1;
    ai_tool_fn kept = nullptr;

    void SetUp() override
    {
        row = mcpt_row("machine_status");
        ASSERT_GE(row, 0);
        // The real handler is kept so TearDown can put it back; the table is global, so without
        // that every later test calling machine_status would reach mcpt_slow.
        kept = tools[row].handler;
        tools[row].handler = mcpt_slow;
        // The globals carry over from the previous test, so they are reset before a call can
        // start.
        mcpt_release = 0;
        mcpt_cancel_seen = -1;
        mcpt_sent.clear();
        r = new mcp_reader();
        r->conn = mcp_new(nullptr, nullptr);
        ASSERT_NE(r->conn, nullptr);
        // Sends go to the collecting hook; the transport name is what ai_mcp_describe reports for
        // this connection.
        r->conn->send = mcpt_send;
        r->conn->transport = "stdio";
    }
    void TearDown() override
    {
        // Letting go first ends any handler still held, so ending the connection below, which
        // waits for running calls, cannot stall TearDown.
        mcpt_release = 1;
        // Skipped when the connection pointer is already null.
        if (r->conn) lines_end(r, 1);
        delete r;
        // Restored only after the connection has ended, when no call can still enter mcpt_slow.
        tools[row].handler = kept;
    }
    // Raw bytes, not whole lines: one feed may carry several lines, and one line may span several
    // feeds, as the long-line test does.
    void feed(const std::string &text) { lines_feed(r, text.data(), text.size()); }
    // Waits until n messages were sent; a copy of them.
    std::vector<std::string> sent(size_t n, double seconds = 20)
    {
        std::unique_lock<std::mutex> g(mcpt_mutex);
        // Gives up after the timeout, so the copy can hold fewer than n messages (callers ASSERT
        // the size) or more, if further sends came first.
        mcpt_cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return mcpt_sent.size() >= n; });
        return mcpt_sent;
    }
    static void wait_running(int n)
    {
        // Polls at most 5000 times 2 ms, about ten seconds, then demands the exact count; a
        // failing ASSERT here only leaves this helper, so the test carries on and reports more.
        for (int i = 0; i < 5000 && mcpt_running < n; i++) plat_sleep(0.002);
        ASSERT_EQ(mcpt_running.load(), n);
    }
};

TEST_F(AiMcpLines, APingIsAnsweredWhileTwoCallsRunAndTheCallsAnswerLater)
{
    // Two held calls and a ping in one feed; the ping's line ends in CRLF, so the carriage return
    // is dropped before parsing.
    feed(mcpt_call(1) + mcpt_call(2) + "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\r\n");
    wait_running(2);
    auto first = sent(1);
    ASSERT_EQ(first.size(), 1u);
    // The ping is the only answer while both handlers are held, so calls run apart from the reader
    // that answers pings.
    EXPECT_EQ(first[0], "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}");
    mcpt_release = 1;
    auto all = sent(3);
    ASSERT_EQ(all.size(), 3u);
    // Messages 1 and 2 are the two call results in either order; both carry content.
    for (int i = 1; i < 3; i++) EXPECT_NE(all[i].find("\"result\":{\"content\""), std::string::npos) << all[i];
}

TEST_F(AiMcpLines, CancelledNotificationRaisesOnlyThatCallsWord)
{
    feed(mcpt_call(7));
    wait_running(1);
    // No call has id 8, so this notice must leave call 7 alone; the 50 ms sleep gives a wrong
    // cancel time to show in mcpt_running.
    feed("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":8}}\n");
    plat_sleep(0.05);
    EXPECT_EQ(mcpt_running.load(), 1) << "another id cancelled the call";
    feed("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":7}}\n");
    // The cancelled call still yields one message, and the handler saw the cancel flag rather than
    // a release.
    auto all = sent(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(mcpt_cancel_seen.load(), 1);
}

TEST_F(AiMcpLines, EndingTheConnectionCancelsAndWaitsForTheCall)
{
    feed(mcpt_call(1));
    wait_running(1);
    // With 1, lines_end returns only after the handler saw the cancel flag and left, as the two
    // checks below show.
    lines_end(r, 1);
    EXPECT_EQ(mcpt_running.load(), 0);
    EXPECT_EQ(mcpt_cancel_seen.load(), 1);
}

TEST_F(AiMcpLines, ProgressComesBeforeTheResultOnlyWithAToken)
{
    // The progress token goes into params._meta; the handler's one report comes back as
    // notifications/progress with that token, progress 1 and the handler's message, before the
    // result.
    feed(mcpt_call(1, ",\"_meta\":{\"progressToken\":\"p1\"}"));
    auto first = sent(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progressToken\":"
                        "\"p1\",\"progress\":1,\"message\":\"half way\"}}");
    mcpt_release = 1;
    auto all = sent(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].rfind("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\"", 0), 0u) << all[1];
    // Cleared so the second call's messages start at index 0; mcpt_release is still 1, so that
    // call answers at once.
    mcpt_sent.clear();
    feed(mcpt_call(2));
    auto plain = sent(1);
    ASSERT_EQ(plain.size(), 1u);
    // Without a token the first message is already the result: no progress notice was sent.
    EXPECT_NE(plain[0].find("\"id\":2,\"result\""), std::string::npos);
}

TEST_F(AiMcpLines, CallsBeyondTheSlotsAndTheThreadsAreRefusedAtOnce)
{
    std::string lines;
    // 65 calls while every handler holds: with 32 slots, as the refusal text states, 32 run and
    // the other 33 must be refused.
    for (int i = 1; i <= 65; i++) lines += mcpt_call(i);
    feed(lines);   // returns: nothing blocks the reader
    wait_running(MCP_SLOTS);
    auto refused = sent(33);
    ASSERT_EQ(refused.size(), 33u);
    // Line 65 finds every thread busy, or one freed by a refused call and then no slot.
    int told = 0;
    for (auto &m : refused)
        told += m.find("\"error\":{\"code\":-32000,\"message\":\"too many calls at once on this connection (32): wait "
                       "for an answer\"}}") != std::string::npos ||
                m == "{\"jsonrpc\":\"2.0\",\"id\":65,\"error\":{\"code\":-32000,\"message\":\"too many calls at "
                     "once on this connection (64): wait for an answer\"}}";
    // All 33 messages are refusals and none is a result, since nothing was released; the running
    // count stays at the slot count.
    EXPECT_EQ(told, 33) << refused[0];
    EXPECT_EQ(mcpt_running.load(), MCP_SLOTS);
}

TEST_F(AiMcpLines, ALineTooLongIsRefusedAndTheNextOneAnswered)
{
    // The pad alone is 80 MiB plus 16 bytes, so the line exceeds 80 MiB before its newline
    // arrives; it comes in three feeds.
    std::string big((80u << 20) + 16, 'x');
    feed("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"pad\":\"");
    feed(big);
    feed("\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    auto all = sent(2);
    ASSERT_EQ(all.size(), 2u);
    // The oversize line is answered with -32700 and a null id, then the reader resumes after its
    // newline and answers ping 2.
    EXPECT_EQ(all[0], "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"message too long\"}}");
    EXPECT_EQ(all[1], "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}");
}

// ---- handling without a transport -----------------------------------------------------------------

std::string mcpt_answer(mcp_conn *c, const std::string &text, mcp_request *rq = nullptr)
{
    // Runs one message through handle_text with no transport, collecting the reply in a jb_buf; an
    // empty string means nothing was written, as for notifications, and the copy is taken before
    // jb_free releases the buffer.
    jb_buf b{};
    handle_text(c, text.c_str(), &b, rq);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

TEST(AiMcpHandle, SessionAndStatelessForms)
{
    mcp_conn *c = mcp_new(nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // These two _meta keys mark a request in the stateless form, which carries its protocol
    // version per request instead of one negotiated by initialize.
    const std::string meta = "\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
                             "\"io.modelcontextprotocol/clientCapabilities\":{}}";
    struct {
        std::string in, out;
    } cases[] = {
        {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"resources/templates/list\",\"params\":{" + meta + "}}",
         "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{\"resultType\":\"complete\",\"ttlMs\":3600000,\"cacheScope\":"
         "\"public\",\"_meta\":{\"io.modelcontextprotocol/serverInfo\":{\"name\":\"ferrowvale\",\"title\":"
         "\"Ferrowvale Studio\",\"version\":\"1.2.1\"}},\"resourceTemplates\":[]}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"prompts/get\",\"params\":{\"name\":\"nope\"," + meta + "}}",
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32602,\"message\":\"unknown prompt: nope\"}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"resources/read\",\"params\":{\"uri\":\"x\"," + meta + "}}",
         "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32602,\"message\":\"unknown resource: x\",\"data\":"
         "{\"uri\":\"x\"}}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\",\"params\":{" + meta + "}}",
         "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32601,\"message\":\"method not found in 2026-07-28: "
         "ping\"}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"resources/read\",\"params\":{\"uri\":\"ferrowvale://machine/\"}}",
         "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32002,\"message\":\"unknown resource: "
         "ferrowvale://machine/\"}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{}}",
         "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32602,\"message\":\"tools/call wants params.name\"}}"},
        {"[{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"},{\"jsonrpc\":\"2.0\",\"method\":"
         "\"notifications/cancelled\",\"params\":{\"requestId\":1}}]",
         ""},
        {"{\"jsonrpc\":\"2.0\",\"id\":7}", ""},
    };
    // As the table shows, stateless replies gain resultType, ttlMs, cacheScope and serverInfo; an
    // unknown resource is -32602 with data there but -32002 in the session form; ping is not a
    // method in the stateless version; a batch of notifications and a bare id with no method both
    // give no reply.
    for (auto &k : cases) EXPECT_EQ(mcpt_answer(c, k.in), k.out) << k.in;
    // An older protocol lists its tools without titles or output schemas.
    mcpt_answer(c, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                   "\"2025-03-26\"}}");
    // After initialize named an older version, this connection answers tools/list in that
    // version's form.
    std::string listing = mcpt_answer(c, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}");
    EXPECT_NE(listing.find("\"inputSchema\""), std::string::npos);
    EXPECT_EQ(listing.find("\"title\":\""), std::string::npos);   // program_generate has an argument "title"
    EXPECT_EQ(listing.find("\"outputSchema\""), std::string::npos);
    mcp_free(c);
}

// An empty blank counts as not given, so prepare-machine falls back to asking for it;
// explain-alarm gives the same text with blank and x as with no arguments at all; why receives the
// reason on failure.
TEST(AiMcpHandle, PromptArgumentsAndTheirDefaults)
{
    jb_buf a{}, b{}, c{};
    char why[200];
    json_node *empty = json_parse("{\"blank\":\"\"}", nullptr, 0);
    json_node *any = json_parse("{\"blank\":\"60 x 40\",\"x\":1}", nullptr, 0);
    ASSERT_TRUE(ai_prompts_get("prepare-machine", empty, &a, why, sizeof why));
    EXPECT_NE(std::string(a.text).find("setup_workpiece for the blank (ask me if unknown). 4) setup_tool (ask me which "
                                       "tool)"),
              std::string::npos);
    ASSERT_TRUE(ai_prompts_get("explain-alarm", any, &b, why, sizeof why));
    ASSERT_TRUE(ai_prompts_get("explain-alarm", nullptr, &c, why, sizeof why));
    EXPECT_STREQ(b.text, c.text);
    json_free(empty);
    json_free(any);
    jb_free(&a);
    jb_free(&b);
    jb_free(&c);
}

// Only connections whose initialize carried clientInfo appear in ai_mcp_describe; the quiet one
// must not show as a "?" client, and the named one reports its transport, protocol and zero calls.
TEST(AiMcpHandle, DescribeListsClientsThatSaidTheirName)
{
    mcp_conn *quiet = mcp_new(nullptr, nullptr), *named = mcp_new(nullptr, nullptr);
    named->transport = "host";
    mcpt_answer(named, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                       "\"2025-06-18\",\"clientInfo\":{\"name\":\"probe-client\",\"version\":\"9\"}}}");
    jb_buf b{};
    ai_mcp_describe(&b);
    std::string d = b.text;
    jb_free(&b);
    EXPECT_NE(d.find("{\"client\":\"probe-client\",\"version\":\"9\",\"transport\":\"host\",\"protocol\":"
                     "\"2025-06-18\",\"since\":"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("\"calls\":0,\"running\":0,\"last_tool\":\"\",\"last_call\":\"\"}"), std::string::npos) << d;
    EXPECT_EQ(d.find("\"client\":\"?\""), std::string::npos) << "a silent connection was listed: " << d;
    mcp_free(quiet);
    mcp_free(named);
}

// ---- Streamable HTTP in this process -------------------------------------------------------------

std::string mcpt_http(int port, const std::string &request)
{
    // One request per connection; "" when the connect fails.
    int fd = loopback_connect(port);
    if (fd < 0) return "";
    if (write(fd, request.data(), request.size()) != (ssize_t)request.size()) {
    }
    // Half-closing tells the server the request is complete; the reply is then read until the
    // server closes its side.
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    close(fd);
    return out;
}

// The fixture's rewired handler answers this call too, so HTTP reaches the same tools table; port
// 0 lets the system pick a free port, and a second start returns the running listener's port.
TEST_F(AiMcpLines, HttpSendsNoProgressAndSharesTheToolHost)
{
    int port = ai_mcp_http_start(0, "t0k", nullptr);
    ASSERT_GT(port, 0);
    EXPECT_EQ(ai_mcp_http_start(0, "other", nullptr), port) << "a second start must not listen again";
    // Released at once, so the call over HTTP answers without waiting.
    mcpt_release = 1;
    std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"machine_status\","
                       "\"_meta\":{\"progressToken\":1,\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
                       "\"io.modelcontextprotocol/clientCapabilities\":{}}}}";
    // Mcp-Method comes in its encoded-word form and still matches the body's method, since the
    // reply is 200.
    std::string reply = mcpt_http(port, "POST /mcp HTTP/1.1\r\nHost: localhost:1\r\nAuthorization: Bearer t0k\r\n"
                                        "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: =?base64?dG9vbHMvY2FsbA==?=\r\n"
                                        "Mcp-Name: machine_status\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
    // Stopped once the reply is in hand, before the checks, so no listener is left running
    // whatever they find.
    ai_mcp_http_stop();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    // The body asked for progress, yet none appears in the HTTP reply; the result is marked
    // complete with no ttlMs.
    EXPECT_EQ(reply.find("notifications/progress"), std::string::npos);
    EXPECT_NE(reply.find("{\"resultType\":\"complete\",\"_meta\""), std::string::npos) << reply;
    EXPECT_EQ(reply.find("ttlMs"), std::string::npos) << "a tool result is not cacheable";
}

TEST_F(AiMcpLines, HttpRefusalsNeverReachTheToolHost)
{
    int port = ai_mcp_http_start(0, "t0k", nullptr);
    ASSERT_GT(port, 0);
    mcpt_release = 1;
    // Counted from zero so any refused request that reached the tool would show.
    mcpt_calls = 0;
    std::string call = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"machine_status\","
                       "\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
                       "\"io.modelcontextprotocol/clientCapabilities\":{}}}}";
    std::string good = "Host: 127.0.0.1\r\nAuthorization: Bearer t0k\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                       "Mcp-Method: tools/call\r\nMcp-Name: machine_status\r\n";
    auto post = [&](const char *method, const char *target, const std::string &head, const std::string &body) {
        return mcpt_http(port, std::string(method) + " " + target + " HTTP/1.1\r\n" + head +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Each row breaks one check: a foreign Host or Origin gives 403, a missing or differently
    // cased token 401, another path 404, GET 405, a batch or an Mcp-Method unlike the body 400,
    // and a session id the server never issued 404.
    struct {
        const char *method, *target;
        std::string head, body, status;
    } refused[] = {
        {"POST", "/mcp", "Host: example.net\r\nAuthorization: Bearer t0k\r\n", call, "403"},
        {"POST", "/mcp", good + "Origin: http://evil.example\r\n", call, "403"},
        {"POST", "/mcp", "Host: localhost\r\nMCP-Protocol-Version: 2026-07-28\r\n", call, "401"},
        {"POST", "/mcp", "Host: localhost\r\nAuthorization: Bearer t0K\r\n", call, "401"},
        {"POST", "/tools", good, call, "404"},
        {"GET", "/mcp", good, call, "405"},
        {"POST", "/mcp", good, "[" + call + "]", "400"},
        {"POST", "/mcp", "Host: localhost\r\nAuthorization: Bearer t0k\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                         "Mcp-Method: tools/list\r\nMcp-Name: machine_status\r\n", call, "400"},
        {"POST", "/mcp", "Host: localhost\r\nAuthorization: Bearer t0k\r\nMcp-Session-Id: 00ff\r\n",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"machine_status\"}}", "404"},
    };
    for (auto &k : refused) {
        std::string reply = post(k.method, k.target, k.head, k.body);
        // The first 12 characters are "HTTP/1.1 " (9) plus the three-digit status.
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + k.status) << k.head << reply;
    }
    EXPECT_EQ(mcpt_calls.load(), 0) << "a refused request ran the tool";
    std::string reply = post("POST", "/mcp", good, call);
    ai_mcp_http_stop();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    // Only the final well-formed request runs the tool, exactly once.
    EXPECT_EQ(mcpt_calls.load(), 1);
}

} // namespace
