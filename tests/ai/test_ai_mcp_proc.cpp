// `kr5sim --mcp` as an AI client starts it: lines over its standard input and output with fresh
// state and work folders, and Streamable HTTP on a port it picks, spoken to over raw sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "../support/child.h"
#include "../support/loopback.h"
#include "foundation/json.h"

namespace {

// kr5sim with pipes to its standard input and output; standard error to a file.
struct McppChild {
    // A fresh folder per child; the state and work folders inside it keep runs from sharing files.
    TempDir dir;
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string pending;

    // The child reads requests from one pipe, writes replies to another and sends standard error
    // to a file that err() reads later.
    explicit McppChild(std::vector<std::string> args)
    {
        plat_mkdir((dir / "state").c_str());
        plat_mkdir((dir / "work").c_str());
        int to[2], from[2];
        // On pipe failure pid stays -1 and both fds -1, so the destructor neither waits nor kills.
        if (pipe(to) || pipe(from)) return;
        std::string state = dir / "state", err = dir / "stderr";
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            // Descriptors above 2 are closed in the child, among them its copies of the pipe ends;
            // if the child kept the write end of its own input pipe, close_input would never bring
            // it end of input.
            for (int fd = 3; fd < 256; fd++) close(fd);
            // The state folder comes through the environment, so the child's state files land
            // under this test's folder, where the relay test finds host.json.
            setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
            std::vector<char *> argv = {(char *)KR5SIM_EXE};
            for (auto &a : args) {
                // The placeholder becomes this child's own work folder; args is the constructor's
                // copy, so the change stays local.
                if (a == "{work}") a = dir / "work";   // the work folder of its own
                argv.push_back((char *)a.c_str());
            }
            argv.push_back(nullptr);
            execv(KR5SIM_EXE, argv.data());
            // _exit skips the forked copy's atexit handlers and destructors; 127 tells a failed
            // exec apart.
            _exit(127);
        }
        // The parent drops the child's ends, so its reads see end of file once the child exits.
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
    }
    // Input is closed first so the child can end on its own; it is killed only when still running
    // after KR5_CHILD_WAIT_S, and its standard error is then checked for sanitizer reports.
    ~McppChild()
    {
        close_input();
        if (out >= 0) close(out);
        if (pid > 0 && wait_exit(KR5_CHILD_WAIT_S) == -2) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        expect_no_sanitizer_report("kr5sim --mcp", err());
    }
    void send(const std::string &text)
    {
        // Writes until every byte is out, stopping silently on an error or a zero write.
        for (size_t at = 0; at < text.size();) {
            ssize_t n = write(in, text.data() + at, text.size() - at);
            if (n <= 0) return;
            at += (size_t)n;
        }
    }
    // A second call does nothing, since in is -1 after the first.
    void close_input()
    {
        if (in >= 0) close(in);
        in = -1;
    }
    // The next line of standard output; "" after the time or at its end.
    std::string line(double seconds = KR5_CHILD_WAIT_S)
    {
        // Lines already buffered come first; only then does it poll, with the remaining time in
        // milliseconds plus one so a fraction of a millisecond still waits. A line comes back
        // without its newline but with any carriage return, and a final part with no newline is
        // never returned.
        double end = plat_now() + seconds;
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            struct pollfd pf = {out, POLLIN, 0};
            double left = end - plat_now();
            if (left <= 0 || poll(&pf, 1, (int)(left * 1000) + 1) <= 0) return "";
            char buf[65536];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, (size_t)n);
        }
    }
    // The exit code; -2 while it runs after the time.
    int wait_exit(double seconds)
    {
        // Checks every 20 ms without blocking; a child killed by SIGKILL (9) gives 128 + 9 = 137,
        // and pid is cleared once reaped so the destructor leaves it alone.
        double end = plat_now() + seconds;
        int status = 0;
        while (plat_now() < end) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            plat_sleep(0.02);
        }
        return -2;
    }
    std::string err() const
    {
        // Read whole at each call, so it shows what the child wrote so far.
        std::vector<uint8_t> b = file_bytes(dir / "stderr");
        return std::string(b.begin(), b.end());
    }
};

// The two _meta keys that make a request stateless; shared by several tests below.
const char MCPP_META[] = "\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
                         "\"io.modelcontextprotocol/clientCapabilities\":{}}";

TEST(AiMcpStdio, RequestLinesAndTheirReplies)
{
    McppChild k({"--mcp", "--standalone", "--workdir", "{work}"});
    // The table shows: an unknown requested version gets the server's own version back while a
    // supported older one is echoed; broken JSON gives -32700 and a wrong jsonrpc -32600, both
    // with a null id; an empty batch gives nothing; a stateless request naming an unsupported
    // version gets -32022 with the supported list; one without clientCapabilities gets -32602;
    // whitespace around a line is ignored.
    struct {
        std::string in, out;   // out: the whole reply, or its start when it ends in "..."
    } cases[] = {
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2030-01-01\"}}",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-11-25\",\"capabilities\":{\"tools\":{"
         "\"listChanged\":false},\"resources\":{\"listChanged\":false,\"subscribe\":false},\"prompts\":{"
         "\"listChanged\":false},\"logging\":{}},\"serverInfo\":{\"name\":\"ferrowvale\",\"title\":\"Ferrowvale "
         "Studio\",\"version\":\"1.2.1\"},\"instructions\":\"This server (Ferrowvale Studio) runs..."},
        {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}",
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"protocolVersion\":\"2024-11-05\",..."},
        {"{\"jsonrpc\":\"2.0\",", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error: ..."},
        {"{\"jsonrpc\":\"1.0\",\"id\":3,\"method\":\"ping\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid request (JSON-RPC 2.0 object "
         "expected)\"}}"},
        {"[]", ""},
        {"[{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"prompts/list\"},{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}]",
         "[{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"prompts\":[{\"name\":\"verify-program\",..."},
        {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"prompts/list\",\"params\":{\"_meta\":{\"io.modelcontextprotocol/"
         "protocolVersion\":\"2024-11-05\",\"io.modelcontextprotocol/clientCapabilities\":{}}}}",
         "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32022,\"message\":\"Unsupported protocol version\",\"data\":"
         "{\"supported\":[\"2026-07-28\",\"2025-11-25\",\"2025-06-18\",\"2025-03-26\",\"2024-11-05\"],\"requested\":"
         "\"2024-11-05\"}}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"resources/list\",\"params\":{\"_meta\":{\"io.modelcontextprotocol/"
         "protocolVersion\":\"2026-07-28\"}}}",
         "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32602,\"message\":\"params._meta must carry "
         "io.modelcontextprotocol/clientCapabilities (an object; {} will do)\"}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"nope/x\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"method not found: nope/x\"}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"nope/x\",\"params\":{" + std::string(MCPP_META) + "}}",
         "{\"jsonrpc\":\"2.0\",\"id\":8,\"error\":{\"code\":-32601,\"message\":\"method not found in 2026-07-28: "
         "nope/x\"}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"resources/read\",\"params\":{\"uri\":\"ferrowvale://Machine\"}}",
         "{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32002,\"message\":\"unknown resource: "
         "ferrowvale://Machine\"}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"resources/read\",\"params\":{\"uri\":\"kr5twin://examples\"}}",
         "{\"jsonrpc\":\"2.0\",\"id\":10,\"result\":{\"contents\":[{\"uri\":\"kr5twin://examples\",\"mimeType\":"
         "\"application/json\",\"text\":\"{\\\"examples\\\":[{\\\"id\\\":..."},
        {"{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"resources/read\",\"params\":{\"uri\":\"kr5twin://grbl-codes\"}}",
         "{\"jsonrpc\":\"2.0\",\"id\":11,\"result\":{\"contents\":[{\"uri\":\"kr5twin://grbl-codes\",\"mimeType\":"
         "\"application/json\",\"text\":\"{\\\"errors\\\":{\\\"1\\\":..."},
        {"{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"prompts/get\",\"params\":{\"name\":\"explain-alarm\","
         "\"arguments\":{\"code\":\"9\"}}}",
         "{\"jsonrpc\":\"2.0\",\"id\":12,\"result\":{\"description\":\"Explain an alarm\",\"messages\":[{\"role\":"
         "\"user\",\"content\":{\"type\":\"text\",\"text\":\"Look at the machine (machine_status, detail \\\"full\\\"): "
         "explain its alarm in plain words, what probably caused it, and the operator's way out (machine_control: "
         "reset, unlock or home - and why). Do it only after I agree.\"}}]}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":13,\"method\":\"prompts/get\",\"params\":{\"name\":\"verify-program\","
         "\"arguments\":{\"blank\":\"\",\"gcode\":\"G0 X1\"}}}",
         "{\"jsonrpc\":\"2.0\",\"id\":13,\"result\":{\"description\":\"Verify a program in the KR-5 twin\",..."},
        {"   \t{\"jsonrpc\":\"2.0\",\"id\":14,\"method\":\"ping\"}\r", "{\"jsonrpc\":\"2.0\",\"id\":14,\"result\":{}}"},
    };
    std::string all;
    // All lines go out in one write, followed by a line of spaces and ping 99; replies are read
    // back in case order, so cases whose out is empty add nothing to read.
    for (auto &c : cases) all += c.in + "\n";
    k.send(all + "   \n{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"ping\"}\n");
    for (auto &c : cases) {
        if (c.out.empty()) continue;
        std::string got = k.line();
        // A trailing "..." marks an expected start: only the part before the dots is compared with
        // the reply's start.
        bool start = c.out.size() > 3 && !c.out.compare(c.out.size() - 3, 3, "...");
        if (start) {
            EXPECT_EQ(got.substr(0, c.out.size() - 3), c.out.substr(0, c.out.size() - 3)) << c.in;
        } else {
            EXPECT_EQ(got, c.out) << c.in;
        }
        // A batch holding a request and a response yields an array with one reply, for the request
        // only.
        if (c.in.rfind("[{", 0) == 0) {
            json_node *batch = json_parse(got.c_str(), nullptr, 0);
            EXPECT_TRUE(batch && batch->kind == JSON_ARRAY && batch->count == 1) << "one reply in the array: " << got;
            json_free(batch);
        }
        // An empty blank falls back to asking for it, and the gcode argument is embedded in a
        // fenced block at the end of the message.
        if (c.in.find("verify-program") != std::string::npos) {
            EXPECT_NE(got.find("setup_workpiece for the blank (ask me if unknown)"), std::string::npos);
            EXPECT_NE(got.find("\\n\\n```gcode\\nG0 X1\\n```\"}}]}}"), std::string::npos) << got;
        }
    }
    // Ping 99 must come straight after the last case, proving neither "[]" nor the line of spaces
    // produced output.
    EXPECT_EQ(k.line(), "{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}") << "[] or a blank line answered something";
    k.close_input();
    // End of input ends the server with exit code 0; its standard error opens with a banner naming
    // this test's state folder and reports the client gone.
    EXPECT_EQ(k.wait_exit(KR5_CHILD_WAIT_S), 0);
    std::string err = k.err();
    EXPECT_EQ(err.rfind("kr5sim: MCP server on standard input and output (protocols 2026-07-28 and 2024-11-05 .. "
                        "2025-11-25), machines in this process; the window's AI switch writes " +
                            (k.dir / "state") + "/ai.json\n",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("kr5sim: MCP client gone: ending\n"), std::string::npos) << err;
}

TEST(AiMcpStdio, AnUnknownToolIsAnErrorAndTheServerCarriesOn)
{
    McppChild k({"--mcp", "--standalone"});
    k.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"no_such_tool\"}}\n");
    // An unknown tool is a -32602 error, not a tool result, and the ping after it is still
    // answered.
    EXPECT_EQ(k.line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"unknown tool: "
                        "no_such_tool\"}}");
    k.send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(k.line(), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}");
}

TEST(AiMcpStdio, ClosingInputWhileAToolRunsWaitsForItsAnswer)
{
    McppChild k({"--mcp", "--standalone", "--workdir", "{work}"});
    // The practice machine's twin starts first: the call is still running when the input ends.
    k.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"machine_status\","
           "\"arguments\":{\"machine\":\"sandbox\"}}}\n");
    // Input ends while the call runs; the reply must still arrive before the process exits with 0.
    k.close_input();
    std::string reply = k.line();
    EXPECT_EQ(reply.rfind("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":", 0), 0u) << reply << k.err();
    EXPECT_EQ(k.wait_exit(KR5_CHILD_WAIT_S), 0) << k.err();
    EXPECT_NE(k.err().find("kr5sim: MCP client gone: ending\n"), std::string::npos) << k.err();
}

TEST(AiMcpStdio, WithoutStandaloneItRelaysToATwinHost)
{
    // Without --standalone the child relays to a twin host whose record lands in state/host.json,
    // and the ping is answered through it.
    McppChild k({"--mcp"});
    k.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(k.line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
    k.close_input();
    EXPECT_EQ(k.wait_exit(KR5_CHILD_WAIT_S), 0);
    EXPECT_EQ(k.err().rfind("kr5sim: MCP relay to the twin host (" + (k.dir / "state/host.json") + ")", 0), 0u)
        << k.err();
    // The host it started stays; it is ended by its pid.
    std::vector<uint8_t> f = file_bytes(k.dir / "state/host.json");
    int pid = atoi(std::string(f.begin(), f.end()).c_str() + 7);   // {"pid":N,...
    ASSERT_GT(pid, 0);
    // The host was started by the child, not by this test, so waitpid cannot reap it; the loop
    // waits, up to KR5_CHILD_WAIT_S, until kill with signal 0 fails.
    kill(pid, SIGTERM);
    for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end && !kill(pid, 0);) plat_sleep(0.05);
}

TEST(AiMcpStdio, UsageErrorsExitWithTwo)
{
    // Every case must exit with 2, print nothing on standard output and start standard error with
    // the given text; an option missing its value, as --workdir at the end, is reported as
    // unknown, and the last two texts are only prefixes.
    struct {
        std::vector<const char *> args;
        const char *err;
    } cases[] = {
        {{"--mcp", "--standalone", "--drive", "L7"}, "kr5sim --mcp: --drive L0, L1, L2 or L3\n"},
        {{"--mcp", "--standalone", "--workdir"},
         "kr5sim --mcp: unknown option --workdir (--standalone, --mcp-http PORT, --mcp-token T, --mcp-token-file FILE, "
         "--drive L0..L3, --window-file FILE, --workdir DIR, --host-idle S, --engine E)\n"},
        {{"--mcp", "--mcp-http"}, "kr5sim --mcp: unknown option --mcp-http ("},
        {{"--mcp", "--bogus"}, "kr5sim --mcp: unknown option --bogus ("},
    };
    for (auto &c : cases) {
        Outcome o = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(o.code, 2) << c.err;
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

// ---- Streamable HTTP ------------------------------------------------------------------------------

struct McppReply {
    // status comes from the status line, head runs through the last header's CRLF, body holds
    // Content-Length bytes.
    int status = 0;
    std::string head, body;
    std::string header(const char *name) const
    {
        // The key starts with CRLF, so a name that merely ends like the wanted one does not match;
        // lookup is by exact case with one space after the colon, "" when absent. Since head keeps
        // the last header's CRLF, the end search always finds one.
        std::string key = std::string("\r\n") + name + ": ";
        size_t at = head.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// One connection kept open: requests in turn, each answer read by its length.
struct McppConn {
    int fd = -1;
    std::string pending;
    // A failed connect leaves fd below zero, and the destructor then closes nothing.
    explicit McppConn(int port) : fd(loopback_connect(port)) {}
    ~McppConn()
    {
        if (fd >= 0) close(fd);
    }
    void put(const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return;
            at += (size_t)n;
        }
    }
    bool fill(double end)
    {
        // One read with whatever time is left until end; false on timeout, end of file or error,
        // leaving pending as it was.
        struct pollfd pf = {fd, POLLIN, 0};
        double left = end - plat_now();
        if (left <= 0 || poll(&pf, 1, (int)(left * 1000) + 1) <= 0) return false;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, (size_t)n);
        return true;
    }
    McppReply get(double seconds = KR5_CHILD_WAIT_S)
    {
        // Reads until the blank line, then until Content-Length body bytes follow it; bytes beyond
        // stay in pending for the next reply on this connection. On timeout it returns what it
        // has, status 0 if the head never came.
        McppReply r;
        double end = plat_now() + seconds;
        size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end)) return r;
        r.head = pending.substr(0, head_end + 2);
        // "HTTP/1.1 " is 9 characters, so for "HTTP/1.1 404 Not Found" atoi reads 404.
        r.status = atoi(r.head.c_str() + 9);
        // A reply with no Content-Length counts as an empty body.
        size_t len = (size_t)atol(r.header("Content-Length").c_str());
        while (pending.size() < head_end + 4 + len)
            if (!fill(end)) return r;
        r.body = pending.substr(head_end + 4, len);
        pending.erase(0, head_end + 4 + len);
        return r;
    }
    bool closed(double seconds = 5)
    {
        // True once a read reports end of file or an error within the time; any data that arrives
        // meanwhile is discarded.
        double end = plat_now() + seconds;
        while (plat_now() < end) {
            struct pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 100) > 0) {
                char b[256];
                if (read(fd, b, sizeof b) <= 0) return true;
            }
        }
        return false;
    }
};

// The child speaks HTTP on a port it picks and prints "mcp-port N" and then "mcp-token T" as its
// first two output lines; SetUp reads both, and TearDown stops it with SIGINT, which must end it
// with exit code 0.
class AiMcpHttp : public ::testing::Test {
protected:
    McppChild *k = nullptr;
    int port = 0;
    std::string token;

    void SetUp() override
    {
        k = new McppChild({"--mcp", "--mcp-http", "0"});
        std::string l = k->line();
        ASSERT_EQ(l.rfind("mcp-port ", 0), 0u) << l << k->err();
        // 9 skips "mcp-port ", and 10 below skips "mcp-token ".
        port = atoi(l.c_str() + 9);
        l = k->line();
        ASSERT_EQ(l.rfind("mcp-token ", 0), 0u) << l;
        token = l.substr(10);
        EXPECT_EQ(token.size(), 32u);
        // The printed token is 32 characters and must not appear in standard error.
        EXPECT_EQ(k->err().find(token), std::string::npos) << "the token reached standard error";
    }
    void TearDown() override
    {
        kill(k->pid, SIGINT);
        EXPECT_EQ(k->wait_exit(KR5_CHILD_WAIT_S), 0) << k->err();
        delete k;
    }
    std::string request(const char *method, const char *target, const std::string &body, const std::string &extra = "")
    {
        return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAuthorization: Bearer " + token + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    McppReply ask(const char *method, const char *target, const std::string &body, const std::string &extra = "")
    {
        // A new connection per request, closed when c leaves scope.
        McppConn c(port);
        c.put(request(method, target, body, extra));
        return c.get();
    }
    std::string initialize(const char *version = "2025-11-25")
    {
        McppReply r = ask("POST", "/mcp",
                          std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{"
                                      "\"protocolVersion\":\"") + version + "\"}}");
        EXPECT_EQ(r.status, 200) << r.head;
        // The Mcp-Session-Id the server assigned, or "" when the reply had none.
        return r.header("Mcp-Session-Id");
    }
};

// No _meta, so this ping is in the session form and needs an Mcp-Session-Id.
const char MCPP_PING[] = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}";

TEST_F(AiMcpHttp, SessionsAreMadeFoundDeletedAndEvicted)
{
    std::string id = initialize("2025-03-26");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The same session: it lists for the version it negotiated, without titles.
    McppReply list = ask("POST", "/mcp?a=b", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}",
                         "Mcp-Session-Id: " + id + "\r\n");
    EXPECT_EQ(list.status, 200);
    // The session id is echoed on each reply, and a query string after /mcp still reaches the
    // endpoint.
    EXPECT_EQ(list.header("Mcp-Session-Id"), id);
    EXPECT_NE(list.body.find("\"inputSchema\""), std::string::npos);
    EXPECT_EQ(list.body.find("\"title\":\""), std::string::npos);
    McppReply note = ask("POST", "/mcp", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}",
                         "Mcp-Session-Id: " + id + "\r\n");
    // A notification gets 202 and an empty body.
    EXPECT_EQ(note.status, 202);
    EXPECT_EQ(note.body, "");
    EXPECT_EQ(ask("DELETE", "/mcp", "", "Mcp-Session-Id: " + id + "\r\n").status, 204);
    // After DELETE the id is unknown (404, asked to initialize again); a session-form request with
    // no id at all is 400.
    McppReply gone = ask("POST", "/mcp", MCPP_PING, "Mcp-Session-Id: " + id + "\r\n");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "{\"error\":\"unknown session: initialize again\"}");
    McppReply none = ask("POST", "/mcp", MCPP_PING);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "{\"error\":\"Mcp-Session-Id missing: initialize first\"}");

    std::vector<std::string> ids;
    // Sixteen fresh sessions fill the table; using ids[0] again leaves ids[1] the least recently
    // used, so the seventeenth initialize evicts it while ids[0] and ids[2] remain. Were the table
    // smaller, ids[0] would already be gone.
    for (int i = 0; i < 16; i++) ids.push_back(initialize());
    // The first is used again: the second is now the least recently used.
    EXPECT_EQ(ask("POST", "/mcp", MCPP_PING, "Mcp-Session-Id: " + ids[0] + "\r\n").status, 200);
    initialize();
    EXPECT_EQ(ask("POST", "/mcp", MCPP_PING, "Mcp-Session-Id: " + ids[1] + "\r\n").status, 404);
    EXPECT_EQ(ask("POST", "/mcp", MCPP_PING, "Mcp-Session-Id: " + ids[0] + "\r\n").status, 200);
    EXPECT_EQ(ask("POST", "/mcp", MCPP_PING, "Mcp-Session-Id: " + ids[2] + "\r\n").status, 200);
}

TEST_F(AiMcpHttp, RefusalsByHostOriginTokenPathAndMethod)
{
    auto with = [&](const std::string &head) {
        McppConn c(port);
        // Every request carries body "{}", so 400 means the host, origin and token checks all
        // passed and only the body was refused.
        c.put("POST /mcp HTTP/1.1\r\n" + head + "Content-Length: 2\r\n\r\n{}");
        return c.get();
    };
    std::string auth = "Authorization: Bearer " + token + "\r\n";
    // Host must name the local machine exactly: names that merely begin with a local name, and a
    // missing Host, get 403; a local Origin with a path, or https on [::1], passes; no token, one
    // with an extra character, or the lowercase header and scheme get 401.
    struct {
        std::string head;
        int status;
    } cases[] = {
        {"Host: localhost.example.net\r\n" + auth, 403},
        {"Host: localhostile:80\r\n" + auth, 403},
        {"Host: 127.0.0.1.nip.io\r\n" + auth, 403},
        {auth, 403},
        {"Host: [::1]:9\r\nOrigin: http://127.0.0.1.example.net\r\n" + auth, 403},
        {"Host: localhost\r\nOrigin: https://[::1]:8443\r\n" + auth, 400},
        {"Host: localhost\r\nOrigin: http://localhost/page\r\n" + auth, 400},
        {"Host: localhost\r\n", 401},
        {"Host: localhost\r\nAuthorization: Bearer " + token + "x\r\n", 401},
        {"Host: localhost\r\nauthorization: bearer " + token + "\r\n", 401},
    };
    // 403 and 401 each have their own fixed body; a 401 also carries WWW-Authenticate: Bearer.
    for (auto &c : cases) {
        McppReply r = with(c.head);
        EXPECT_EQ(r.status, c.status) << c.head;
        if (c.status == 403) {
            EXPECT_EQ(r.body, "{\"error\":\"only local clients\"}");
        }
        if (c.status == 401) {
            EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
            EXPECT_EQ(r.body, "{\"error\":\"Authorization: Bearer <token> (the window shows it)\"}");
        }
    }
    // Any path other than /mcp is 404; GET is 405 with Allow naming POST and DELETE.
    McppReply other = ask("POST", "/api", "{}");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "{\"error\":\"the MCP endpoint is /mcp\"}");
    McppReply get = ask("GET", "/mcp", "");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("Allow"), "POST, DELETE");
    EXPECT_EQ(get.body, "");
}

TEST_F(AiMcpHttp, StatelessRequests)
{
    // The version header selects the stateless form for each request below.
    std::string v = "MCP-Protocol-Version: 2026-07-28\r\n";
    // Leading whitespace does not hide a batch: the array is still refused with -32600.
    McppReply batch = ask("POST", "/mcp", " \n[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", v);
    EXPECT_EQ(batch.status, 400);
    EXPECT_EQ(batch.body, "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"one request or "
                          "notification per POST (no batches in 2026-07-28)\"}}");
    McppReply note = ask("POST", "/mcp",
                         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{" +
                             std::string(MCPP_META) + "}}",
                         v);
    EXPECT_EQ(note.status, 202);
    std::string list = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"prompts/list\",\"params\":{" + std::string(MCPP_META) + "}}";
    // Mcp-Method disagrees with the body's method, so -32020 and 400.
    McppReply differs = ask("POST", "/mcp", list, v + "Mcp-Method: tools/list\r\n");
    EXPECT_EQ(differs.status, 400);
    EXPECT_EQ(differs.body, "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32020,\"message\":\"the "
                            "MCP-Protocol-Version, Mcp-Method and Mcp-Name headers must match the request's body\"}}");
    // The same header in encoded-word form matches the body and is accepted; the result carries
    // the cache fields and serverInfo ahead of the prompts.
    McppReply ok = ask("POST", "/mcp", list, v + "Mcp-Method: =?base64?cHJvbXB0cy9saXN0?=\r\n");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body.rfind("{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"resultType\":\"complete\",\"ttlMs\":3600000,"
                            "\"cacheScope\":\"public\",\"_meta\":{\"io.modelcontextprotocol/serverInfo\":{",
                            0),
              0u)
        << ok.body;
    EXPECT_NE(ok.body.find("}},\"prompts\":[{\"name\":\"verify-program\""), std::string::npos) << ok.body;
    // With the version header set, a session id does not bring back the session form: the request
    // still needs protocolVersion in _meta.
    McppReply missing = ask("POST", "/mcp", MCPP_PING, v + "Mcp-Session-Id: x\r\n");
    EXPECT_EQ(missing.status, 400);
    EXPECT_NE(missing.body.find("\"code\":-32602,\"message\":\"params._meta must carry "
                                "io.modelcontextprotocol/protocolVersion\""),
              std::string::npos)
        << missing.body;
    McppReply unknown = ask("POST", "/mcp",
                            "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"x/y\",\"params\":{" + std::string(MCPP_META) + "}}",
                            v + "Mcp-Method: x/y\r\n");
    // An unknown method here is a 404, not a JSON-RPC error under 200.
    EXPECT_EQ(unknown.status, 404);
    std::string listen = "{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"subscriptions/listen\",\"params\":{" +
                         std::string(MCPP_META) + "}}";
    // subscriptions/listen answers as an event stream with buffering turned off: first an
    // acknowledged notification carrying the request id as subscription id, then the result with
    // that id.
    McppReply sse = ask("POST", "/mcp", listen, v + "Mcp-Method: subscriptions/listen\r\n");
    EXPECT_EQ(sse.status, 200);
    EXPECT_EQ(sse.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(sse.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(sse.body.rfind("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/subscriptions/"
                             "acknowledged\",\"params\":{\"notifications\":{},\"_meta\":{\"io.modelcontextprotocol/"
                             "subscriptionId\":\"s1\"}}}\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"s1\","
                             "\"result\":{\"resultType\":\"complete\",\"_meta\":{",
                             0),
              0u)
        << sse.body;
}

TEST_F(AiMcpHttp, OversizeRequestsAndTooManyConnections)
{
    {
        McppConn c(port);
        // 67108865 is 64 MiB (67108864) plus one; the server refuses with 413 on the head alone,
        // before any token check, and closes.
        c.put("POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108865\r\n\r\n");
        McppReply r = c.get();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(c.closed());
    }
    {
        McppConn c(port);
        // 70000 bytes of one header with no end of head gets 431, and the connection is closed.
        c.put("POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(70000, 'p'));
        EXPECT_EQ(c.get().status, 431);
        EXPECT_TRUE(c.closed());
    }
    std::vector<McppConn *> held;
    for (int i = 0; i < 32; i++) held.push_back(new McppConn(port));
    // Each is served once before the 33rd comes, so all 32 hold a thread.
    for (McppConn *c : held) {
        c->put(request("POST", "/mcp", MCPP_PING));
        // Each ping lacks a session id and _meta, so 400, which still proves the connection was
        // served.
        EXPECT_EQ(c->get().status, 400);
    }
    McppConn extra(port);
    // The 33rd connection sends nothing yet gets 503 and is closed, so at most 32 connections are
    // served at once.
    McppReply r = extra.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(extra.closed());
    for (McppConn *c : held) delete c;
}

// A token from the environment is used and never printed; one on the command line is used with a
// warning that the process list shows it.
TEST(AiMcpHttpToken, FromTheEnvironmentOrTheCommandLine)
{
    struct {
        const char *env;
        std::vector<std::string> args;
        const char *token;
        bool warned;
    } cases[] = {
        {"3nv-t0ken", {"--mcp", "--mcp-http", "0"}, "3nv-t0ken", false},
        {nullptr, {"--mcp", "--mcp-http", "0", "--mcp-token", "cl1-t0ken"}, "cl1-t0ken", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.token);
        // Set only around the fork and unset at once, so the next case and later tests start
        // without it; the child keeps its copy.
        if (c.env) setenv("FERROWVALE_MCP_TOKEN", c.env, 1);
        McppChild k(c.args);
        unsetenv("FERROWVALE_MCP_TOKEN");
        // With a token supplied only the port line is printed.
        std::string l = k.line();
        ASSERT_EQ(l.rfind("mcp-port ", 0), 0u) << l << k.err();
        int port = atoi(l.c_str() + 9);
        auto status = [&](const std::string &auth) {
            McppConn conn(port);
            conn.put("POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + auth + "Content-Length: 2\r\n\r\n{}");
            return conn.get().status;
        };
        // No token gives 401; the right token gets past the checks to the invalid "{}" body, hence
        // 400.
        EXPECT_EQ(status(""), 401);
        EXPECT_EQ(status(std::string("Authorization: Bearer ") + c.token + "\r\n"), 400);
        kill(k.pid, SIGINT);
        EXPECT_EQ(k.wait_exit(KR5_CHILD_WAIT_S), 0);
        // After exit, no further line: an "mcp-token" line would show here.
        EXPECT_EQ(k.line(1), "") << "a token given was printed";
        std::string err = k.err();
        EXPECT_EQ(err.find(c.token), std::string::npos) << err;
        // Only the command-line case warns that other users can see the token.
        EXPECT_EQ(err.find("--mcp-token shows the token to every user of this computer") != std::string::npos,
                  c.warned)
            << err;
    }
}

TEST(AiMcpHttpToken, AFileOthersCanReadIsRefusedAndAPrivateOneUsed)
{
    TempDir d;
    std::string file = d / "token";
    FILE *f = fopen(file.c_str(), "w");
    fputs("f11e70c3n\n", f);
    fclose(f);
    // Readable by others, so the child must refuse the file with exit code 2.
    chmod(file.c_str(), 0644);
    Outcome o = run_child(KR5SIM_EXE, {"--mcp", "--mcp-http", "0", "--mcp-token-file", file.c_str()});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("must be a file only you can read"), std::string::npos) << o.err;
    // Once private, the file is used; the bearer without the file's trailing newline gets 400, not
    // 401, so the newline is not part of the token.
    chmod(file.c_str(), 0600);
    McppChild k({"--mcp", "--mcp-http", "0", "--mcp-token-file", file});
    std::string l = k.line();
    ASSERT_EQ(l.rfind("mcp-port ", 0), 0u) << l << k.err();
    int port = atoi(l.c_str() + 9);
    auto ping = [&](const char *auth) {
        McppConn c(port);
        c.put(std::string("POST /mcp HTTP/1.1\r\nHost: localhost\r\n") + auth + "Content-Length: 2\r\n\r\n{}");
        return c.get().status;
    };
    EXPECT_EQ(ping(""), 401);
    EXPECT_EQ(ping("Authorization: Bearer f11e70c3n\r\n"), 400);
    kill(k.pid, SIGINT);
    EXPECT_EQ(k.wait_exit(KR5_CHILD_WAIT_S), 0);
    EXPECT_EQ(k.line(1), "") << "a token given was printed";
}

} // namespace

// program_generate's generator reports each operation it plans as the call's progress.
TEST(AiMcpStdio, GenerationProgressReachesTheClient)
{
    McppChild k({"--mcp", "--standalone", "--workdir", "{work}"});
    // initialize and the initialized notice go first; the two features, a face and a circular
    // pocket, give two operations to plan.
    k.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\"}}\n"
           "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
           "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"program_generate\","
           "\"_meta\":{\"progressToken\":\"g\"},\"arguments\":{\"setup\":{\"spec\":{\"material\":\"6061-T6\"},"
           "\"tool\":\"flat 6\"},\"verify\":false,\"name\":\"progress.nc\",\"features\":[{\"op\":\"face\",\"x0\":0,"
           "\"y0\":0,\"x1\":20,\"y1\":20,\"depth\":0.5},{\"op\":\"pocket\",\"shape\":\"circle\",\"cx\":10,\"cy\":10,"
           "\"d\":10,\"depth\":1}]}}}\n");
    std::vector<std::string> progress;
    std::string result;
    // Reads until call 2's reply, keeping progress notices; the initialize reply is read and
    // dropped. An empty line, after timeout or end of output, stops the loop, and the empty result
    // then fails below.
    for (std::string got = k.line(); !got.empty(); got = k.line()) {
        if (got.find("notifications/progress") != std::string::npos) progress.push_back(got);
        if (got.rfind("{\"jsonrpc\":\"2.0\",\"id\":2,", 0) == 0) {
            result = got;
            break;
        }
    }
    EXPECT_NE(result.find("\"result\""), std::string::npos) << result;
    EXPECT_EQ(result.find("\"isError\":true"), std::string::npos) << result;
    std::string all;
    for (auto &p : progress) all += p + "\n";
    // Each planned operation is reported as "planning operation i of n" with its op name, here 1
    // and 2 of 2.
    EXPECT_NE(all.find("\"message\":\"planning operation 1 of 2: face\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"message\":\"planning operation 2 of 2: pocket\""), std::string::npos) << all;
    k.close_input();
    EXPECT_EQ(k.wait_exit(KR5_CHILD_WAIT_S), 0);
}
