// libFuzzer target for the plain-http answer reader: whatever a server sends back, a request
// either fails with a message and no body left, or returns a NUL-terminated body no longer than
// what was sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ai/ai_http.h"
#include "foundation/plat.h"

static int listener = -1, port = 0;

// Reads the request head, answers with the bytes and closes.
static void answer(const uint8_t *data, size_t size)
{
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, (size_t)n);
    }
    for (size_t at = 0; at < size;) {
        ssize_t n = send(c, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += (size_t)n;
    }
    shutdown(c, SHUT_WR);
    close(c);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 20)) return 0;
    if (listener < 0) {
        listener = plat_listen(0, false);
        port = plat_sock_port(listener);
        if (listener < 0 || port <= 0) abort();
    }
    std::thread server(answer, data, size);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    ai_http_resp r{};
    char err[300] = "";
    bool ok = ai_http_request("GET", url.c_str(), nullptr, nullptr, nullptr, &r, 10, err, sizeof err);
    server.join();
    if (ok && (!r.body || r.body[r.length] != 0 || r.length > size)) abort();
    if (!ok && (r.body || !err[0])) abort();
    ai_http_resp_free(&r);
    return 0;
}
