// Outgoing HTTP against a scripted server on the loopback address: how answers arrive (chunked,
// by length on a connection left open, refused with Retry-After), the request head sent, a cancel
// during a slow answer, the failures' messages, and https without the transfer library.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../support/loopback.h"
#include "ai/ai_agent.h"
#include "ai/ai_http.h"
#include "ai_fake_provider.h"
#include "foundation/plat.h"

namespace {

TEST(AiHttp, AnswersArriveWhole)
{
    // 70000 bytes in chunks of 7 means 10000 chunks, so the chunked decoder has to join many
    // pieces.
    std::string big(70000, 'z');
    // /open holds its connection for 30 s after the body, so only Content-Length can end the read
    // in time. /huge sends more than 64 MiB. /busy refuses with Retry-After.
    FakeProvider fake("{\"by_path\":{"
                      "\"/chunked\":{\"chunked\":true,\"chunk\":7,\"body\":{\"text\":\"" + big + "\"}},"
                      "\"/open\":{\"keep_open\":30,\"body\":{\"ok\":1}},"
                      "\"/busy\":{\"status\":429,\"headers\":{\"Retry-After\":\"20\"},\"body\":{\"error\":\"slow down\"}},"
                      "\"/huge\":{\"fill\":69206016}}}");
    // body is the exact text expected with the provider's spacing. retry is the expected
    // Retry-After in seconds, 0 when absent.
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
        // Extra headers are passed as one string with each line ending in CRLF.
        ASSERT_TRUE(ai_http_request("GET", url.c_str(), "X-Test: 1\r\n", nullptr, nullptr, &r, 20, err, sizeof err))
            << c.path << ": " << err;
        // Under 10 s for /open, whose connection stays open for 30 s, so the answer must have been
        // read by its length.
        EXPECT_LT(plat_now() - t0, 10) << c.path << ": the answer came by length but the request waited for the close";
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(std::string(r.body, r.length), c.body) << c.path;
        // The body is NUL-terminated just past its length, so it can be used as a C string.
        EXPECT_EQ(r.body[r.length], 0);
        EXPECT_EQ(r.retry_after, c.retry) << c.path;
        ai_http_resp_free(&r);
        // Freeing sets body to null.
        EXPECT_EQ(r.body, nullptr);
    }
    // A local server's answer stops at 64 MiB as on https.
    ai_http_resp r{};
    char err[300] = "";
    std::string url = "http://127.0.0.1:" + std::to_string(fake.port) + "/huge";
    // A 60 s timeout, so the size limit ends the request, not the clock.
    EXPECT_FALSE(ai_http_request("GET", url.c_str(), nullptr, nullptr, nullptr, &r, 60, err, sizeof err));
    EXPECT_STREQ(err, "the answer is too long");
    // On failure no partial body is left to free.
    EXPECT_EQ(r.body, nullptr);
}

TEST(AiHttp, RequestHeadAndBody)
{
    FakeProvider fake("{\"replies\":[{\"body\":{}}]}");
    std::string url = "http://127.0.0.1:" + std::to_string(fake.port) + "/v1/x";
    ai_http_resp r{};
    char err[300] = "";
    // The raw form takes the body as a pointer and length plus its own content type, with the
    // timeout placed before the cancel flag.
    ASSERT_TRUE(ai_http_request_raw("PUT", url.c_str(), "X-One: a\r\nX-Two: b\r\n", "abc", 3, "text/plain", 10, nullptr,
                                    &r, err, sizeof err))
        << err;
    ai_http_resp_free(&r);
    ASSERT_TRUE(ai_http_request("GET", url.c_str(), nullptr, nullptr, nullptr, &r, 10, err, sizeof err)) << err;
    ai_http_resp_free(&r);
    // The provider keys request headers in lower case.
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
    // A GET without a body still sends a content length of 0, but no content type.
    EXPECT_EQ(seen[1].headers["content-length"], "0");
    EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
}

TEST(AiHttp, CancelEndsASlowAnswer)
{
    FakeProvider fake("{\"replies\":[{\"stall\":30,\"body\":{}}]}");
    std::string url = "http://127.0.0.1:" + std::to_string(fake.port) + "/slow";
    std::atomic<int> cancel{0};
    // Records when the flag went up, so the delay is measured from the cancel and not from the
    // request's start.
    std::atomic<double> raised{0};
    std::thread t([&] {
        plat_sleep(0.4);
        raised = plat_now();
        cancel = 1;
    });
    ai_http_resp r{};
    char err[300] = "";
    bool ok = ai_http_request("GET", url.c_str(), nullptr, nullptr, &cancel, &r, 60, err, sizeof err);
    // Seconds from raising the flag to the request's return.
    double after = plat_now() - raised;
    t.join();
    EXPECT_FALSE(ok);
    EXPECT_STREQ(err, "cancelled");
    // Waits are 100 ms steps; without the flag the answer would take 30 s. The margin is for loaded machines.
    EXPECT_LT(after, 1.0);
    EXPECT_EQ(r.body, nullptr);
}

// A listener that answers every connection with a line that is not HTTP.
struct NotHttp {
    int sock = plat_listen(0, false);
    std::thread t{[this] {
        // Only one connection is served, and if none arrives within 10 s the thread just ends.
        int c = plat_accept_wait();
        if (c >= 0) {
            // A blank line after the text looks like the end of a head, but no HTTP status line
            // ever comes.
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
        // The thread is joined before the listener is closed, because it may still be polling it.
        t.join();
        plat_close(sock);
    }
};

TEST(AiHttp, FailuresSayWhy)
{
    // A port is taken and released at once, so connecting to it is refused.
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
        // The status is preset to 77 to show that every failure resets it to 0.
        r.status = 77;
        char err[300] = "";
        // Covers a wrong scheme, an empty host, port 0 counted as no host, a refused connect, a
        // non-HTTP answer, and a zero timeout that fails as "timed out" before the refusal is
        // seen.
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
    // The list is swapped for a name that cannot load, with a null end, before the first https
    // request, because the list is read only once.
    ai_http_curl_names[0] = "libkr5-no-such-transfer-library.so";
    ai_http_curl_names[1] = nullptr;
    FakeProvider fake("{\"replies\":[{\"body\":{\"ok\":true}}]}");
    ai_http_resp r{};
    char err[300] = "";
    EXPECT_FALSE(ai_http_request("GET", "https://127.0.0.1:9/v1/models", nullptr, nullptr, nullptr, &r, 5, err, sizeof err));
    EXPECT_STREQ(err, "https needs the system's libcurl (libcurl4 or libcurl3-gnutls); none was found");
    // After the failed load, https stays reported as unavailable.
    EXPECT_FALSE(ai_http_https());
    std::string url = fake.base() + "/models";
    // Plain http to the provider still works without the library.
    ASSERT_TRUE(ai_http_request("GET", url.c_str(), nullptr, nullptr, nullptr, &r, 10, err, sizeof err)) << err;
    EXPECT_EQ(r.status, 200);
    ai_http_resp_free(&r);
}

// A certificate authority of the test's own in the system's store while it lives (a hashed file in
// its certificate folder, which the library reads beside the bundle: a rebuild of the whole store
// takes tens of seconds), and a server certificate for 127.0.0.1 signed by it. Needs root; the
// library's own checks stay on.
struct TestCa {
    TempDir dir;
    // The path of the copied authority file in the system folder. It stays empty until a free slot
    // is found.
    std::string installed;
    bool ok = false;
    TestCa()
    {
        // Without root and a writable /etc/ssl/certs, ok stays false and the https test skips.
        if (geteuid() != 0 || access("/etc/ssl/certs", W_OK) != 0) return;
        std::string cmd =
            "cd '" + dir.path + "' && (printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=kr5sim test CA' "
            "-keyout ca.key -out ca.crt -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' -keyout server.key "
            "-out server.csr && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile ext.cnf -out server.crt && openssl x509 -hash -noout -in ca.crt > hash) >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return;
        std::string hash = text_of(dir / "hash");
        // Only the hash's first line is kept.
        hash = hash.substr(0, hash.find('\n'));
        // The first free slot of that hash: another authority may share it.
        for (int i = 0; i < 10 && installed.empty(); i++) {
            // Slots are tried from .0 to .9, and the first name with no file becomes the install
            // target.
            std::string name = "/etc/ssl/certs/" + hash + "." + std::to_string(i);
            if (access(name.c_str(), F_OK) != 0) installed = name;
        }
        ok = !installed.empty() && system(("cp '" + dir / "ca.crt" + "' '" + installed + "'").c_str()) == 0;
    }
    ~TestCa()
    {
        // Only the file this object installed is removed.
        if (!installed.empty()) unlink(installed.c_str());
    }
};

TEST(AiHttp, HttpsThroughTheSystemLibrary)
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC marks AddressSanitizer with this macro. Clang reports it through __has_feature below.
    GTEST_SKIP() << "LeakSanitizer's tracer crashes at exit once the system's TLS library has run here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "LeakSanitizer's tracer crashes at exit once the system's TLS library has run here";
#endif
#endif
    if (!ai_http_https()) GTEST_SKIP() << "no libcurl on this system (scripts/install-deps.sh installs libcurl4)";
    TestCa ca;
    if (!ca.ok) GTEST_SKIP() << "adding a test certificate authority to the system's store needs root";
    // /v1/huge sends one byte more than 64 MiB, just past the limit that https answers share.
    FakeProvider fake("{\"by_path\":{\"/v1/models\":{\"headers\":{\"Retry-After\":\"3\"},"
                      "\"body\":{\"data\":[{\"id\":\"tls-1\"}]}},\"/v1/huge\":{\"fill\":67108865}}}",
                      ca.dir / "server.crt", ca.dir / "server.key");
    std::string url = "https://127.0.0.1:" + std::to_string(fake.port) + "/v1/models";
    ai_http_resp r{};
    char err[300] = "";
    ASSERT_TRUE(ai_http_request("GET", url.c_str(), "Authorization: Bearer sk-tls\r\n", nullptr, nullptr, &r, 20, err,
                                sizeof err))
        << err;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(std::string(r.body, r.length), "{\"data\": [{\"id\": \"tls-1\"}]}");
    EXPECT_EQ(r.retry_after, 3);
    ai_http_resp_free(&r);
    // A body given as a string is sent with the JSON content type.
    ASSERT_TRUE(ai_http_request("POST", url.c_str(), nullptr, "{\"a\":1}", nullptr, &r, 20, err, sizeof err)) << err;
    ai_http_resp_free(&r);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-tls");
    EXPECT_EQ(seen[0].headers["user-agent"], "FerrowvaleStudio/1.2.1");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "{\"a\":1}");
    EXPECT_EQ(seen[1].headers["content-type"], "application/json");
    // The model list over https, its key allowed there.
    ai_model_cfg cfg{};
    snprintf(cfg.provider, sizeof cfg.provider, "openai");
    // The base ends in a slash, and the model list is fetched from it with the key over https.
    snprintf(cfg.base, sizeof cfg.base, "https://127.0.0.1:%d/v1/", fake.port);
    snprintf(cfg.key, sizeof cfg.key, "sk-tls");
    jb_buf ids{};
    ASSERT_TRUE(ai_models_list(&cfg, &ids, nullptr, err, sizeof err)) << err;
    // The ids are taken from the answer's data entries.
    EXPECT_STREQ(ids.text, "[\"tls-1\"]");
    jb_free(&ids);
    std::string huge = "https://127.0.0.1:" + std::to_string(fake.port) + "/v1/huge";
    EXPECT_FALSE(ai_http_request("GET", huge.c_str(), nullptr, nullptr, nullptr, &r, 60, err, sizeof err));
    EXPECT_STREQ(err, "the answer is too long");
    EXPECT_EQ(r.body, nullptr);
}

}   // namespace
