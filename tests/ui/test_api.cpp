// The lockstep API's pieces that need no connection: the collection buffers with their cap and
// what "take" makes of them, and the random tokens.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "foundation/json.h"
#include "loopback.h"
#include "ui/api.h"
#include "ui/api_int.h"

namespace {

std::string out_of(api_client &c) { return c.out.text ? std::string(c.out.text, c.out.len) : ""; }

void free_client(api_client &c)
{
    for (jb_buf *b : {&c.in, &c.out, &c.lines.b, &c.samples.b, &c.curves.b, &c.events.b, &c.patches.b}) jb_free(b);
}

double g_api_wall;
double api_wall(void) { return g_api_wall; }

// The peer's end is closed: the end of the stream, or a reset when it left bytes unread.
bool closed(int fd, int wait_ms)
{
    pollfd p = {fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, wait_ms) <= 0) return false;
    long n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace

TEST(ApiCollect, AFullBufferKeepsItsItemsAndCountsTheDroppedUntilTake)
{
    api_client c = {};
    api_cur = &c;
    std::string item = "\"" + std::string((1 << 20) - 2, 'x') + "\"";   // 1 MiB, a JSON string
    int kept = 0;
    for (int i = 0; i < 70; i++) kept += api_collect(&c.lines, item.data(), item.size());
    EXPECT_EQ(kept, 63);   // 64 items and their commas would pass 64 MiB
    EXPECT_EQ(c.lines.dropped, 7u);
    EXPECT_TRUE(api_collect(&c.samples, "[1]", 3));
    EXPECT_TRUE(api_collect(&c.samples, "[2]", 3));

    api_answer_take();
    std::string answer = out_of(c);
    ASSERT_EQ(answer.back(), '\n');
    char err[200];
    json_node *root = json_parse(answer.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    EXPECT_EQ(json_num(json_get(root, "dropped"), -1), 7);
    EXPECT_EQ(json_get(root, "lines")->count, 63u);
    EXPECT_EQ(json_get(root, "samples")->count, 2u);
    EXPECT_EQ(json_get(root, "curve_patches")->count, 0u);
    EXPECT_STREQ(json_str(json_get(root, "state"), ""), "Off");
    json_free(root);

    // Emptied: the next take has nothing and no drops.
    c.out.len = 0;
    api_answer_take();
    EXPECT_NE(out_of(c).find(",\"dropped\":0,\"lines\":[],\"samples\":[],\"curves\":[],\"curve_patches\":[]}\n"),
              std::string::npos)
        << out_of(c);
    EXPECT_TRUE(api_collect(&c.lines, item.data(), item.size()));
    free_client(c);
    api_cur = nullptr;
}

TEST(ApiAnswer, TextsAreValidJsonWhateverTheBytes)
{
    api_client c = {};
    api_cur = &c;
    api_answer_error("bad %s", "a\"b\\c\nd\x01\xff\xc3\xa9");
    EXPECT_EQ(out_of(c), "{\"ok\":false,\"error\":\"bad a\\\"b\\\\c\\nd\\u0001\xEF\xBF\xBD\xC3\xA9\"}\n");
    free_client(c);
    api_cur = nullptr;
}

TEST(ApiToken, SixteenRandomBytesInLowerCaseHex)
{
    char a[API_TOKEN_ROOM], b[API_TOKEN_ROOM], small[7];
    ASSERT_TRUE(api_random_token(a, sizeof a));
    ASSERT_TRUE(api_random_token(b, sizeof b));
    EXPECT_EQ(strlen(a), 32u);
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
    EXPECT_STRNE(a, b);
    ASSERT_TRUE(api_random_token(small, sizeof small));
    EXPECT_EQ(strlen(small), 6u);
}

// Before its hello a connection holds the lockstep slot for 5 s of wall time at most, and no line
// longer than a hello could be; the client that says hello stays however long it waits.
TEST(ApiServer, AConnectionWithoutItsHelloGoesAfterFiveSeconds)
{
    g_api_wall = 1000;
    api_set_clock(api_wall);
    api_set_token("lockstep-test-token");
    int port = loopback_spare_port();
    ASSERT_GT(port, 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(api_listen(port));
    const struct {
        std::string sends;
        double wait_s;   // 0: it goes at once
    } cases[] = {{"", 5}, {"{\"cmd\":\"hel", 5}, {std::string(2000, ' '), 0}};
    for (auto &c : cases) {
        int fd = loopback_connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.sends.data(), c.sends.size(), 0), (long)c.sends.size());
        for (int i = 0; i < 20; i++) api_poll(), usleep(200);
        if (c.wait_s > 0) {
            g_api_wall += c.wait_s - 0.1;
            api_poll();
            EXPECT_FALSE(closed(fd, 20)) << c.sends;
            g_api_wall += 0.2;
            api_poll();
        }
        EXPECT_TRUE(closed(fd, 1000)) << c.sends;
        close(fd);
        api_poll();
    }
    int fd = loopback_connect(port);
    std::string hello = "{\"cmd\":\"hello\",\"token\":\"lockstep-test-token\"}\n";
    ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), (long)hello.size());
    std::string got;
    char buf[4096];
    for (int i = 0; i < 2000 && got.find('\n') == std::string::npos; i++) {
        api_poll();
        long n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, (size_t)n);
        usleep(200);
    }
    EXPECT_EQ(got.rfind("{\"ok\":true,", 0), 0u) << got;
    g_api_wall += 60;
    api_poll();
    EXPECT_FALSE(closed(fd, 20));
    close(fd);
    api_close();
    testing::internal::GetCapturedStderr();
    api_set_clock(nullptr);
    api_set_token(nullptr);
}
