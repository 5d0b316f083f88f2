// The browser server in this process against raw sockets: requests and their replies, the
// handshake and its gates (Host, Origin, token), frames and the limits that drop a client while
// the others go on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha1.h"
#include "ui/ws.h"
#include "ws_peer.h"

namespace {

std::vector<std::string> g_msgs;
double g_wall;   // the server's wall clock, moved by the tests that need it

double stepped_wall(void) { return g_wall; }

void on_message(const char *text, size_t len)
{
    EXPECT_EQ(text[len], 0);   // the handler gets a terminated text
    g_msgs.emplace_back(text, len);
}

struct Server : ::testing::Test {
    int port = 0;
    void SetUp() override
    {
        g_msgs.clear();
        ASSERT_TRUE(ws_listen(0, false, nullptr, on_message));
        port = ws_port();
    }
    void TearDown() override
    {
        ws_close_all();
        ws_set_clock(nullptr);
    }
};

TEST(Sha1, KnownDigests)
{
    const struct {
        std::string text;
        const char *hex;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    for (auto &c : cases) {
        uint8_t d[20];
        sha1(c.text.data(), c.text.size(), d);
        char hex[41];
        for (int i = 0; i < 20; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, c.hex) << c.text.size();
    }
}

TEST_F(Server, RequestsGetTheirReplies)
{
    const struct {
        std::string request;
        const char *head, *type, *body;
    } cases[] = {
        {get("/twin/web/"), "HTTP/1.1 200 OK", "text/html; charset=utf-8", nullptr},
        {get("/twin/web/?v=2"), "HTTP/1.1 200 OK", "text/html; charset=utf-8", nullptr},
        {get("twin/web/"), "HTTP/1.1 403 Forbidden", "text/plain", "forbidden\n"},
        {get("/twin/%2e%2e/x"), "HTTP/1.1 403 Forbidden", "text/plain", "forbidden\n"},
        {get("/twin\\web/"), "HTTP/1.1 403 Forbidden", "text/plain", "forbidden\n"},
        {get("/twin/web/nothing.js"), "HTTP/1.1 404 Not Found", "text/plain", "not found\n"},
        {"POST /twin/web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "text/plain",
         "GET only\n"},
        // a name that leads a stranger's page here is not this computer
        {get("/twin/web/", "attacker.example:8765"), "HTTP/1.1 403 Forbidden", "text/plain", "forbidden\n"},
        {"GET /twin/web/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "text/plain", "forbidden\n"},
    };
    for (auto &c : cases) {
        Peer p(port);
        p.send_all(c.request);
        ASSERT_TRUE(p.until_closed()) << c.request;
        EXPECT_EQ(p.got.compare(0, strlen(c.head), c.head), 0) << c.request << p.got;
        EXPECT_NE(p.got.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << p.got;
        if (c.body) {
            EXPECT_EQ(p.got.substr(p.got.find("\r\n\r\n") + 4), c.body) << c.request;
        }
    }
    Peer p(port);
    p.send_all(get("/"));
    ASSERT_TRUE(p.until_closed());
    EXPECT_EQ(p.got, "HTTP/1.1 302 Found\r\nLocation: /twin/web/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(p.got.size(), 82u);
}

TEST_F(Server, FilesFromAFolderTakeTheirTypeFromTheExtension)
{
    ws_close_all();
    char dir[] = "/tmp/kr5-ws-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    for (const char *name : {"/a.PNG", "/noext", "/index.html"}) {
        FILE *f = fopen((std::string(dir) + name).c_str(), "wb");
        fputs("xyz", f);
        fclose(f);
    }
    ASSERT_TRUE(ws_listen(0, false, dir, on_message));
    const struct {
        const char *target, *type;
    } cases[] = {{"/a.PNG", "image/png"}, {"/noext", "application/octet-stream"}, {"/", nullptr},
                 {"/?x=1", nullptr}};
    for (auto &c : cases) {
        Peer p(ws_port());
        p.send_all(get(c.target));
        ASSERT_TRUE(p.until_closed());
        if (!c.type) continue;   // "/" is always the redirect
        EXPECT_NE(p.got.find(std::string("Content-Type: ") + c.type), std::string::npos) << p.got;
        EXPECT_EQ(p.got.substr(p.got.find("\r\n\r\n") + 4), "xyz");
    }
    for (const char *name : {"/a.PNG", "/noext", "/index.html"}) unlink((std::string(dir) + name).c_str());
    rmdir(dir);
}

TEST_F(Server, HandshakeGivesTheAcceptOfTheRfcAndAFrameInTheSameReadIsHandled)
{
    Peer p(port);
    p.send_all(upgrade(with_token()) + frame(1, "{\"a\":1}"));
    ASSERT_TRUE(p.pump([&] { return !g_msgs.empty(); }));
    EXPECT_NE(p.got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << p.got;
    EXPECT_EQ(g_msgs[0], "{\"a\":1}");
    EXPECT_EQ(ws_clients(), 1);
    EXPECT_EQ(ws_accepted() > 0, true);
}

TEST_F(Server, OnlyThePagesOwnOriginWithTheTokenGetsIn)
{
    Peer first(port);
    join(first);
    uint64_t accepted = ws_accepted();
    const struct {
        std::string request;
        const char *first_message;   // null: none sent
        bool in;
    } cases[] = {
        {upgrade(with_token(), "Origin: http://evil.example\r\n"), nullptr, false},
        {upgrade(with_token(), "Origin: http://127.0.0.1\r\n"), nullptr, true},
        {upgrade("?token=0123"), nullptr, false},
        {upgrade(""), "{\"job_start\":1}", false},
        {upgrade(""), "{\"token\":\"00000000000000000000000000000000\"}", false},
        {upgrade(""), "token", true},   // replaced below by the right token message
    };
    for (auto &c : cases) {
        Peer p(port);
        p.send_all(c.request);
        ASSERT_TRUE(p.pump([&] { return handshaken(p) || p.closed; }));
        std::string msg = c.first_message ? c.first_message : "";
        if (msg == "token") msg = std::string("{\"token\":\"") + ws_token() + "\"}";
        if (!msg.empty()) p.send_all(frame(1, msg));
        for (int i = 0; i < 20; i++) ws_poll(), p.take(), usleep(500);
        EXPECT_EQ(!p.closed && p.got.compare(0, 12, "HTTP/1.1 101") == 0, c.in) << c.request << msg << p.got;
        EXPECT_EQ(ws_clients(), c.in ? 2 : 1) << c.request << msg;
        if (c.in) {
            EXPECT_EQ(ws_accepted(), accepted + 1);
        }
        accepted = ws_accepted();
    }
    // the first client was not disturbed, and no refused message reached the handler
    ws_broadcast("hi", 2);
    ASSERT_TRUE(first.pump([&] { return first.got.size() >= 4; }));
    EXPECT_EQ(first.got, std::string("\x81\x02hi", 4));
    EXPECT_TRUE(g_msgs.empty());
}

// Seven strangers (silent, a header without its end, upgraded without the token) and one page
// take every slot; once 5 s of wall time have passed only the page is left, and a newcomer gets in.
TEST_F(Server, ConnectionsWithoutTheTokenAreClosedAfterFiveSeconds)
{
    g_wall = 1000;
    ws_set_clock(stepped_wall);
    Peer page(port);
    join(page);
    const std::string openings[] = {"", "GET /twin/web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n", upgrade("")};
    std::vector<std::unique_ptr<Peer>> strangers;
    for (int i = 0; i < 7; i++) {
        strangers.emplace_back(new Peer(port));
        if (!openings[i % 3].empty()) strangers.back()->send_all(openings[i % 3]);
    }
    for (int i = 0; i < 50; i++) ws_poll(), usleep(200);
    g_wall += 4.9;
    for (auto &p : strangers) {
        p->pump([] { return false; });
        EXPECT_FALSE(p->closed);
    }
    g_wall += 0.2;
    for (auto &p : strangers) EXPECT_TRUE(p->until_closed());
    Peer newcomer(port);
    join(newcomer);
    EXPECT_EQ(ws_clients(), 2);
    ws_broadcast("hi", 2);
    for (Peer *p : {&page, &newcomer}) {
        ASSERT_TRUE(p->pump([&] { return p->got.size() >= 4; }));
        EXPECT_EQ(p->got, std::string("\x81\x02hi", 4));
    }
}

// A frame announced longer than the token message is not waited for: its client goes at once.
// The token message itself may come in pieces.
TEST_F(Server, BeforeTheTokenNoLongFrameIsBuffered)
{
    Peer announcing(port), token(port);
    for (Peer *p : {&announcing, &token}) {
        p->send_all(upgrade(""));
        ASSERT_TRUE(p->pump([&] { return handshaken(*p); }));
    }
    std::string header = frame(1, "", false);
    header[1] = 127;
    for (int k = 7; k >= 0; k--) header += (char)((uint64_t)33554432 >> (8 * k));
    announcing.send_all(header);
    EXPECT_TRUE(announcing.until_closed());
    std::string msg = frame(1, std::string("{ \"token\" : \"") + ws_token() + "\" }");
    token.send_all(msg.substr(0, 5));
    for (int i = 0; i < 20; i++) ws_poll(), usleep(200);
    token.send_all(msg.substr(5));
    EXPECT_TRUE(token.pump([] { return ws_clients() == 1; }));
    EXPECT_FALSE(token.closed);
}

TEST_F(Server, PingIsAnsweredAndCloseEndsTheConnection)
{
    Peer p(port);
    join(p);
    p.send_all(frame(9, "x"));
    ASSERT_TRUE(p.pump([&] { return p.got.size() >= 3; }));
    EXPECT_EQ(p.got, std::string("\x8a\x01x", 3));
    p.got.clear();
    p.send_all(frame(8, ""));
    ASSERT_TRUE(p.until_closed());
    EXPECT_EQ(p.got, std::string("\x88\x00", 2));
    EXPECT_EQ(ws_clients(), 0);
}

TEST_F(Server, FramesUpTo32MiBArriveLargerOnesDropTheClient)
{
    Peer big(port), too_big(port);
    join(big);
    join(too_big);
    std::string over = frame(1, "", false);
    over[1] = 127;
    uint64_t n = 33554433;
    for (int k = 7; k >= 0; k--) over += (char)(n >> (8 * k));
    too_big.send_all(over);
    ASSERT_TRUE(too_big.until_closed());
    std::string payload(33554432, 'a');
    big.send_all(frame(1, payload));
    ASSERT_TRUE(big.pump([&] { return !g_msgs.empty(); }));
    EXPECT_EQ(g_msgs[0].size(), 33554432u);
    EXPECT_EQ(ws_clients(), 1);
    // the input shrinks back, and the next small frame still comes through
    big.send_all(frame(1, "{}"));
    ASSERT_TRUE(big.pump([&] { return g_msgs.size() == 2; }));
    EXPECT_EQ(g_msgs[1], "{}");
}

TEST_F(Server, AHeaderWithoutItsEndWithin256KiBDropsTheClient)
{
    Peer p(port);
    p.send_all("GET / HTTP/1.1\r\nX: " + std::string(262144, 'x'));
    EXPECT_TRUE(p.until_closed());
}

TEST_F(Server, ANinthClientIsClosedAndTheEightGoOn)
{
    std::vector<Peer *> peers;
    for (int i = 0; i < 8; i++) {
        peers.push_back(new Peer(port));
        join(*peers.back());
    }
    Peer ninth(port);
    ninth.send_all(upgrade(with_token()));
    EXPECT_TRUE(ninth.until_closed());
    EXPECT_EQ(ninth.got, "");
    EXPECT_EQ(ws_clients(), 8);
    ws_broadcast("8", 1);
    for (Peer *p : peers) {
        EXPECT_TRUE(p->pump([&] { return p->got.size() >= 3; }));
        EXPECT_EQ(p->got, std::string("\x81\x01" "8", 3));
        delete p;
    }
}

TEST_F(Server, AReaderStalledPast64MiBIsDroppedAndTheOthersGoOn)
{
    Peer stalled(port), reader(port);
    join(stalled);
    join(reader);
    std::string mib(1 << 20, 'x');
    size_t got = 0;
    for (int i = 0; i < 100 && ws_clients() == 2; i++) {
        ws_broadcast(mib.data(), mib.size());
        reader.take();
        got += reader.got.size();
        reader.got.clear();
        for (int k = 0; k < 20; k++) ws_poll(), reader.take(), got += reader.got.size(), reader.got.clear();
    }
    EXPECT_EQ(ws_clients(), 1);
    EXPECT_TRUE(stalled.until_closed());
    EXPECT_GT(got, (size_t)64 << 20);
}

TEST_F(Server, ExportsNeedTheTokenAndAHook)
{
    ws_set_http([](const char *path, const char *query, char **body, size_t *len, const char **type, char *name,
                   size_t size) {
        EXPECT_STREQ(path, "/export/x.bin");
        std::string q = query;
        *body = strdup(q.c_str());
        *len = q.size();
        *type = "application/x-test";
        snprintf(name, size, "x.bin");
        return true;
    });
    Peer without(port);
    without.send_all(get("/export/x.bin?res=1"));
    ASSERT_TRUE(without.until_closed());
    EXPECT_EQ(without.got.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << without.got;
    Peer with(port);
    std::string query = std::string("res=1&token=") + ws_token();
    with.send_all(get(("/export/x.bin?" + query).c_str()));
    ASSERT_TRUE(with.until_closed());
    EXPECT_NE(with.got.find("Content-Disposition: attachment; filename=\"x.bin\"\r\n"), std::string::npos) << with.got;
    EXPECT_EQ(with.got.substr(with.got.find("\r\n\r\n") + 4), query);
    ws_set_http(nullptr);
}

TEST(ServerPort, ABusyPortIsRefusedAndTheServerStaysOff)
{
    int held = plat_listen(0, false);
    ASSERT_GE(held, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ws_listen(plat_sock_port(held), false, nullptr, on_message));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot listen on port"), std::string::npos) << err;
    EXPECT_EQ(ws_slots(), 0);
    EXPECT_EQ(ws_clients(), 0);
    ws_broadcast("x", 1);   // nothing to send to, nothing breaks
    plat_close(held);
}

}  // namespace
