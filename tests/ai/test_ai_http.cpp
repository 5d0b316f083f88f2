// Outgoing HTTP against a scripted server on the loopback address: how answers arrive (chunked,
// by length on a connection left open, refused with Retry-After), the request head sent, a cancel
// during a slow answer, the failures' messages, and https without the transfer library.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../support/loopback.h"
#include "ai/ai_http.h"
#include "ai_fake_provider.h"
#include "foundation/plat.h"

namespace {

TEST(AiHttp, AnswersArriveWhole)
{
    std::string big(70000, 'z');
    FakeProvider fake("{\"by_path\":{"
                      "\"/chunked\":{\"chunked\":true,\"chunk\":7,\"body\":{\"text\":\"" + big + "\"}},"
                      "\"/open\":{\"keep_open\":30,\"body\":{\"ok\":1}},"
                      "\"/busy\":{\"status\":429,\"headers\":{\"Retry-After\":\"20\"},\"body\":{\"error\":\"slow down\"}}}}");
    struct {
        const char *path;
        int status;
        std::string body;
        int retry;
    } cases[] = {
        {"/chunked", 200, "{\"text\": \"" + big + "\"}", 0},
        {"/open", 200, "{\"ok\": 1}", 0},
        {"/busy", 429, "{\"error\": \"slow down\"}", 20},
    };
    for (auto &c : cases) {
        ai_http_resp r{};
        char err[300] = "";
        double t0 = plat_now();
        std::string url = "http://127.0.0.1:" + std::to_string(fake.port) + c.path;
        ASSERT_TRUE(ai_http_request("GET", url.c_str(), "X-Test: 1\r\n", nullptr, nullptr, &r, 20, err, sizeof err))
            << c.path << ": " << err;
        EXPECT_LT(plat_now() - t0, 10) << c.path << ": the answer came by length but the request waited for the close";
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(std::string(r.body, r.length), c.body) << c.path;
        EXPECT_EQ(r.body[r.length], 0);
        EXPECT_EQ(r.retry_after, c.retry) << c.path;
        ai_http_resp_free(&r);
        EXPECT_EQ(r.body, nullptr);
    }
}

TEST(AiHttp, RequestHeadAndBody)
{
    FakeProvider fake("{\"replies\":[{\"body\":{}}]}");
    std::string url = "http://127.0.0.1:" + std::to_string(fake.port) + "/v1/x";
    ai_http_resp r{};
    char err[300] = "";
    ASSERT_TRUE(ai_http_request_raw("PUT", url.c_str(), "X-One: a\r\nX-Two: b\r\n", "abc", 3, "text/plain", 10, nullptr,
                                    &r, err, sizeof err))
        << err;
    ai_http_resp_free(&r);
    ASSERT_TRUE(ai_http_request("GET", url.c_str(), nullptr, nullptr, nullptr, &r, 10, err, sizeof err)) << err;
    ai_http_resp_free(&r);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].path, "/v1/x");
    EXPECT_EQ(seen[0].body, "abc");
    EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(fake.port));
    EXPECT_EQ(seen[0].headers["user-agent"], "FerrowvaleStudio/1.2.1");
    EXPECT_EQ(seen[0].headers["connection"], "close");
    EXPECT_EQ(seen[0].headers["content-type"], "text/plain");
    EXPECT_EQ(seen[0].headers["content-length"], "3");
    EXPECT_EQ(seen[0].headers["x-one"], "a");
    EXPECT_EQ(seen[0].headers["x-two"], "b");
    EXPECT_EQ(seen[1].headers["content-length"], "0");
    EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
}

TEST(AiHttp, CancelEndsASlowAnswer)
{
    FakeProvider fake("{\"replies\":[{\"stall\":30,\"body\":{}}]}");
    std::string url = "http://127.0.0.1:" + std::to_string(fake.port) + "/slow";
    std::atomic<int> cancel{0};
    std::atomic<double> raised{0};
    std::thread t([&] {
        plat_sleep(0.4);
        raised = plat_now();
        cancel = 1;
    });
    ai_http_resp r{};
    char err[300] = "";
    bool ok = ai_http_request("GET", url.c_str(), nullptr, nullptr, &cancel, &r, 60, err, sizeof err);
    double after = plat_now() - raised;
    t.join();
    EXPECT_FALSE(ok);
    EXPECT_STREQ(err, "cancelled");
    EXPECT_LT(after, 0.3);
    EXPECT_EQ(r.body, nullptr);
}

// A listener that answers every connection with a line that is not HTTP.
struct NotHttp {
    int sock = plat_listen(0, false);
    std::thread t{[this] {
        int c = plat_accept_wait();
        if (c >= 0) {
            const char junk[] = "hello there\r\n\r\n";
            if (write(c, junk, sizeof junk - 1) < 0) {
            }
            close(c);
        }
    }};
    int plat_accept_wait()
    {
        pollfd p = {sock, POLLIN, 0};
        return poll(&p, 1, 10000) > 0 ? accept(sock, nullptr, nullptr) : -1;
    }
    ~NotHttp()
    {
        t.join();
        plat_close(sock);
    }
};

TEST(AiHttp, FailuresSayWhy)
{
    int closed = plat_listen(0, false), closed_port = plat_sock_port(closed);
    plat_close(closed);
    NotHttp junk;
    int junk_port = plat_sock_port(junk.sock);
    std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/",
                not_http = "http://127.0.0.1:" + std::to_string(junk_port) + "/";
    struct {
        std::string url;
        double timeout;
        std::string want;
    } cases[] = {
        {"ftp://example.invalid/x", 5, "not an http:// URL: ftp://example.invalid/x"},
        {"http:///v1", 5, "no host in http:///v1"},
        {"http://127.0.0.1:0/", 5, "no host in http://127.0.0.1:0/"},
        {refused, 5, "cannot connect to 127.0.0.1:" + std::to_string(closed_port)},
        {not_http, 10, "no HTTP answer from 127.0.0.1:" + std::to_string(junk_port)},
        {refused, 0, "timed out"},
    };
    for (auto &c : cases) {
        ai_http_resp r{};
        r.status = 77;
        char err[300] = "";
        EXPECT_FALSE(ai_http_request("GET", c.url.c_str(), nullptr, nullptr, nullptr, &r, c.timeout, err, sizeof err))
            << c.url;
        EXPECT_EQ(err, c.want) << c.url;
        EXPECT_EQ(r.body, nullptr);
        EXPECT_EQ(r.status, 0);
    }
}

// Alone in its process: the library list is read once a process.
TEST(AiHttp, HttpsWithoutTheLibrary)
{
    ai_http_curl_names[0] = "libkr5-no-such-transfer-library.so";
    ai_http_curl_names[1] = nullptr;
    FakeProvider fake("{\"replies\":[{\"body\":{\"ok\":true}}]}");
    ai_http_resp r{};
    char err[300] = "";
    EXPECT_FALSE(ai_http_request("GET", "https://127.0.0.1:9/v1/models", nullptr, nullptr, nullptr, &r, 5, err, sizeof err));
    EXPECT_STREQ(err, "https needs the system's libcurl (libcurl4 or libcurl3-gnutls); none was found");
    EXPECT_FALSE(ai_http_https());
    std::string url = fake.base() + "/models";
    ASSERT_TRUE(ai_http_request("GET", url.c_str(), nullptr, nullptr, nullptr, &r, 10, err, sizeof err)) << err;
    EXPECT_EQ(r.status, 200);
    ai_http_resp_free(&r);
}

}   // namespace
