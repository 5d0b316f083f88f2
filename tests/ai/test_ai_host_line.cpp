// The twin host's line protocol in this process: the line reader, the token compare, the files'
// former names, and the in-process client against a scripted host of the test's own that
// publishes itself in host.json as a real one does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_files.h"
#include "ai/ai_host.h"
#include "ai/ai_host_line.h"
#include "foundation/plat.h"

namespace {

// FERROWVALE_STATE_DIR pointed at a fresh folder while this lives.
struct AhlState {
    TempDir dir;
    // dir is declared before state, so it already exists when state is built from it; C++
    // initializes members in declaration order.
    std::string state = dir / "state";
    AhlState()
    {
        // The state folder is made before the variable points at it, so the code under test finds
        // an existing folder rather than a missing one.
        plat_mkdir(state.c_str());
        // Overwrite set to 1, so a value from the surrounding environment is replaced for this
        // object's lifetime.
        setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
    }
    // The variable is removed, not restored, so later tests in this process do not see this
    // object's folder.
    ~AhlState() { unsetenv("FERROWVALE_STATE_DIR"); }
    std::string file(const char *name) const { return state + "/" + name; }
    // Opening with "w" replaces any earlier content of the file, so a test can rewrite the same
    // file between steps.
    void put(const char *name, const std::string &text) const
    {
        FILE *f = fopen(file(name).c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
};

TEST(AiHostLine, LinesAreCutAtLineFeeds)
{
    int sv[2];
    // The read end is non-blocking, so lr_line has to do its own waiting, bounded by the seconds
    // it is given.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    // Cut at each LF this gives "one\r", "two", "\r", "" and an unfinished "last". The expected
    // lines show the CR of "one\r\n" dropped, while the line that is only "\r\n" comes back as
    // "\r".
    const char bytes[] = "one\r\ntwo\n\r\n\nlast";
    ASSERT_EQ(write(sv[1], bytes, sizeof bytes - 1), (ssize_t)sizeof bytes - 1);
    host_reader r{sv[0], nullptr, 0, 0};
    for (const char *want : {"one", "two", "\r", ""}) {
        char *line = nullptr;
        // 1 means a whole line was handed out in a malloc'd string that the caller frees.
        ASSERT_EQ(lr_line(&r, &line, nullptr, 1), 1);
        EXPECT_STREQ(line, want);
        free(line);
    }
    char *line = nullptr;
    // 0 is a timeout. The partial "last" stays in the reader for the next call.
    EXPECT_EQ(lr_line(&r, &line, nullptr, 0.05), 0);   // "last" is not whole yet
    std::atomic<uint32_t> stop{1};
    // With the stop flag up and no whole line buffered, the call gives up with -1 instead of
    // waiting the 5 s.
    EXPECT_EQ(lr_line(&r, &line, &stop, 5), -1);
    // send_line ends the line, which completes the buffered "last".
    ASSERT_TRUE(send_line(sv[1], ""));
    EXPECT_EQ(lr_line(&r, &line, &stop, 5), 1);         // data waiting is read despite the stop
    EXPECT_STREQ(line, "last");
    free(line);
    close(sv[1]);
    // Once the peer has closed and nothing is buffered, lr_line returns -1 even without a stop
    // flag.
    EXPECT_EQ(lr_line(&r, &line, nullptr, 5), -1);
    lr_reset(&r, -1);
    close(sv[0]);
}

TEST(AiHostLine, TokensCompareWhole)
{
    struct {
        const char *given, *want;
        bool same;
    } cases[] = {{"abc", "abc", true}, {"abd", "abc", false}, {"ab", "abc", false},
                 {"abcd", "abc", false}, {"", "", false}, {"", "abc", false}};
    // A failing case prints its pair. Prefixes and extensions do not match, and an empty token
    // never matches, not even an empty wanted token.
    for (auto &c : cases) EXPECT_EQ(host_token_equal(c.given, c.want), c.same) << c.given << " / " << c.want;
}

TEST(AiHostLine, FormerFileNamesAreTakenOver)
{
    AhlState s;
    // Only the old name exists. Asking for the file's path moves it to host.json, and the 3 bytes
    // of "old" show the content came along.
    s.put("host-kernel.json", "old");
    EXPECT_STREQ(ai_host_file(), s.file("host.json").c_str());
    EXPECT_EQ(file_bytes(s.file("host.json")).size(), 3u);
    EXPECT_FALSE(plat_file_exists(s.file("host-kernel.json").c_str()));

    // Here both names exist. The new log keeps its 3 bytes of "new", and the old one's 5 bytes of
    // "older" end up under host-kernel.log.preview instead of overwriting it.
    s.put("host-kernel.log", "older");
    s.put("host.log", "new");
    char path[1200];
    ASSERT_TRUE(engine_file("host", "log", path, sizeof path));
    EXPECT_EQ(file_bytes(s.file("host.log")).size(), 3u);
    EXPECT_EQ(file_bytes(s.file("host-kernel.log.preview")).size(), 5u);
}

// A host played by the test: greets, takes the client's initialize, then follows `script` for
// each tools/call it gets, and notes every line it reads.
struct AhlHost {
    // The state object must outlive the host, since host.json is written into its folder.
    AhlState &s;
    int listener = -1;
    std::thread thread;
    // Every whole line the host read, in order. It is filled only by the serve thread, and tests
    // read it after joining that thread.
    std::vector<std::string> seen;
    std::atomic<int> accepted{0};
    // Sent after the client's first line. The admin test swaps it for a refusal.
    std::string greeting = "{\"ok\":true,\"pid\":1,\"protocol\":1}";
    // For the n-th call (from 0): "answer" after reading lines for 2.5 s, "error" at once, or "drop"
    // the connection; a client that sends no initialize ends the play.
    std::vector<std::string> script;

    explicit AhlHost(AhlState &state) : s(state)
    {
        // Port 0 lets the system pick a free port, which plat_sock_port then reads back for
        // host.json.
        listener = plat_listen(0, false);
        // host.json carries this process's pid and its own build_id(), so a client sees a live
        // host of its own build. The token "tok" is what the client must send back in its hello.
        s.put("host.json", "{\"pid\":" + std::to_string(getpid()) + ",\"port\":" +
                               std::to_string(plat_sock_port(listener)) + ",\"token\":\"tok\",\"build\":\"" +
                               build_id() + "\",\"exe\":\"x\",\"started\":\"s\",\"protocol\":1}\n");
    }
    // The serve thread is joined before the listener is closed, so it never waits on a closed
    // socket.
    ~AhlHost()
    {
        if (thread.joinable()) thread.join();
        plat_close(listener);
    }
    void start()
    {
        thread = std::thread([this] { serve(); });
    }
    // Returns "" on timeout and "<closed>" when the peer is gone. Only real lines are recorded in
    // seen.
    std::string read(host_reader *r, double seconds)
    {
        char *line = nullptr;
        int rc = lr_line(r, &line, nullptr, seconds);
        std::string l = rc == 1 ? line : rc == 0 ? "" : "<closed>";
        free(line);
        if (rc == 1) seen.push_back(l);
        return l;
    }
    void serve()
    {
        size_t call = 0;
        while (call < script.size()) {
            int sock = -1;
            // plat_accept is retried every 10 ms for up to 20 s. A negative result means no
            // connection yet.
            for (double end = plat_now() + 20; sock < 0 && plat_now() < end; plat_sleep(0.01))
                sock = plat_accept(listener);
            if (sock < 0) return;
            accepted++;
            host_reader r{sock, nullptr, 0, 0};
            // The client's hello, which is recorded so the token and role it carries can be
            // counted.
            read(&r, 10);
            send_line(sock, greeting.c_str());
            // A client that sends no initialize, such as an admin connection, ends the whole play,
            // not just this connection.
            if (read(&r, 10).find("\"initialize\"") == std::string::npos) {
                lr_reset(&r, -1);
                plat_close(sock);
                return;
            }
            // A notification arrives before the initialize result, and that result ends in CR, so
            // the client must skip notifications and tolerate a CR before the LF.
            send_line(sock, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}");
            send_line(sock, "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\r");
            read(&r, 10);   // initialized
            while (call < script.size()) {
                std::string req = read(&r, 10);
                if (req.find("tools/call") == std::string::npos) break;
                // The id is the text between "id": and the next comma, which relies on the client
                // writing id before method.
                size_t at = req.find("\"id\":") + 5;
                std::string id = req.substr(at, req.find(',', at) - at), step = script[call++];
                // The step is consumed before the drop, so the next call on a new connection gets
                // the following step.
                if (step == "drop") break;
                if (step == "answer")   // long enough for the client to cancel more than once
                    for (double end = plat_now() + 2.5; plat_now() < end;) read(&r, 0.1);
                // A result for id 99 comes first, so the client has to match answers by id rather
                // than take the next result.
                send_line(sock, "{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{\"other\":1}}");
                // The error's message is what the client is expected to pass on as its own error
                // text.
                std::string reply = step == "error" ? "{\"jsonrpc\":\"2.0\",\"id\":" + id +
                                                          ",\"error\":{\"code\":-32602,\"message\":\"unknown tool: x\"}}"
                                                    : "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"isError\":false}}";
                send_line(sock, reply.c_str());
            }
            lr_reset(&r, -1);
            plat_close(sock);
        }
    }
    int count(const std::string &text) const
    {
        int n = 0;
        // Each recorded line counts at most once, however often the text occurs in it.
        for (auto &l : seen) n += l.find(text) != std::string::npos;
        return n;
    }
};

TEST(AiHostLine, TheClientCancelsOnceAndKeepsItsIdsAcrossHosts)
{
    AhlState s;
    AhlHost host(s);
    // Script: the first call is answered slowly, the second is dropped, and the third gets an
    // error on a second connection.
    host.script = {"answer", "drop", "error"};
    host.start();
    char msg[300] = "";
    ai_host_client *c = ai_host_client_open("chat", nullptr, msg, sizeof msg);
    ASSERT_NE(c, nullptr) << msg;

    // The flag is up from the start and stays up for the whole 2.5 s answer, yet only one cancel
    // notification may be sent.
    std::atomic<int> cancel{1};
    jb_buf result{};
    // Despite the cancel, the host's result still arrives and the call succeeds.
    EXPECT_TRUE(ai_host_client_call(c, "machine_status", nullptr, &result, &cancel, msg, sizeof msg)) << msg;
    EXPECT_STREQ(result.text, "{\"isError\":false}");
    jb_free(&result);

    // The dropped call fails. The next call opens a new connection, which is why two connections
    // are accepted.
    EXPECT_FALSE(ai_host_client_call(c, "machine_status", nullptr, &result, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, "the twin host went away during the call (a new one starts on the next call)");
    EXPECT_FALSE(ai_host_client_call(c, "x", nullptr, &result, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, "unknown tool: x");
    ai_host_client_close(c);
    // Closing the client ends the host's reads, and with its script spent the serve thread
    // returns.
    host.thread.join();

    EXPECT_EQ(host.accepted, 2);
    // The cancel names request 1, the first tools/call.
    EXPECT_EQ(host.count("\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}"), 1);
    EXPECT_EQ(host.count("notifications/cancelled"), 1);
    EXPECT_EQ(host.count("\"method\":\"initialize\""), 2);
    // id 3 on the second connection shows the call ids kept counting 1, 2, 3 across hosts rather
    // than starting over.
    EXPECT_EQ(host.count("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"x\",\"arguments\":{}}}"), 1);
    // Both hellos carry the token from host.json and the client name given to ai_host_client_open.
    EXPECT_EQ(host.count("\"kr5host\":1,\"token\":\"tok\",\"role\":\"mcp\",\"client\":\"chat\""), 2);
}

TEST(AiHostLine, AdminFindsNoHostOrARefusal)
{
    AhlState s;
    char msg[300] = "";
    // No host.json exists yet, so there is no host to reach.
    EXPECT_EQ(ai_host_admin("{\"cmd\":\"status\"}", false, nullptr, msg, sizeof msg, 2), nullptr);
    EXPECT_STREQ(msg, "no twin host is running");

    AhlHost host(s);
    // The greeting itself refuses. Its error text is what the admin call reports after "the twin
    // host refused: ".
    host.greeting = "{\"ok\":false,\"error\":\"wrong token\"}";
    host.script = {"drop"};
    host.start();
    EXPECT_EQ(ai_host_admin("{\"cmd\":\"status\"}", false, nullptr, msg, sizeof msg, 2), nullptr);
    EXPECT_STREQ(msg, "the twin host refused: wrong token");
    // The admin sends no initialize, so serve returns after this one connection.
    host.thread.join();
    plat_close(host.listener);
    host.listener = -1;

    // The pid is alive but the build differs, so the admin refuses before trying port 1.
    s.put("host.json", "{\"pid\":" + std::to_string(getpid()) + ",\"port\":1,\"token\":\"t\",\"build\":\"other\"}");
    EXPECT_EQ(ai_host_admin("{\"cmd\":\"status\"}", false, nullptr, msg, sizeof msg, 2), nullptr);
    EXPECT_STREQ(msg, "the twin host runs another build of kr5sim");
}

}   // namespace
