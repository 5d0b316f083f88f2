// Speed of the binary frames: one frame with a second's worth of path samples and curve rows
// built and sent to 8 mode-2 browsers on loopback, which read it all. Reports frames per wall
// second and how many times the 60 a second of the real-time loop that is (the target is 20).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ui/ui_binary.h"
#include "ui/ws.h"

namespace {

int peer(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) return -1;
    std::string up = std::string("GET /?token=") + ws_token() +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // {"binary":2}, masked with a zero key
    const char msg[] = "\x81\x8c\0\0\0\0{\"binary\":2}";
    up.append(msg, sizeof msg - 1);
    send(fd, up.data(), up.size(), 0);
    return fd;
}

void drain(int fd)
{
    static char buf[1 << 16];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
}

void BM_BinaryFramesTo8Browsers(benchmark::State &state)
{
    if (!ws_listen(0, false, nullptr, [](const char *, size_t) { ws_want_binary(2); })) {
        state.SkipWithError("cannot listen");
        return;
    }
    int fds[8];
    for (int &fd : fds) fd = peer(ws_port());
    for (int i = 0; i < 200 && ws_binary_clients_v(2) < 8; i++) ws_poll(), usleep(1000);
    if (ws_binary_clients_v(2) < 8) {
        state.SkipWithError("the browsers did not subscribe");
        return;
    }
    for (int fd : fds) drain(fd);
    for (auto _ : state) {
        for (int i = 0; i < 1000; i++) {
            path_sample_t s = {i * 0.001, i * 0.01, 0, 10, 600, 50, 20, 0.5, (double)i};
            ui_binary_sample(&s);
        }
        for (int i = 0; i < 100; i++) {
            curve_row_t r = {};
            for (int k = 0; k < 15; k++) r.v[k] = i * 0.01 + k;
            ui_binary_row(&r);
        }
        ui_publish_binary();
        for (int k = 0; k < 4; k++) {
            ws_poll();
            for (int fd : fds) drain(fd);
        }
    }
    int left = ws_binary_clients_v(2);
    for (int fd : fds) close(fd);
    ws_close_all();
    if (left < 8) state.SkipWithError("a browser was dropped");
    double per_s = (double)state.iterations();
    state.counters["frames"] = benchmark::Counter(per_s, benchmark::Counter::kIsRate);
    state.counters["over_60"] = benchmark::Counter(per_s / 60, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_BinaryFramesTo8Browsers)->Unit(benchmark::kMicrosecond);
