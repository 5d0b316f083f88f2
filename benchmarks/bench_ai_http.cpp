// The MCP server's Streamable HTTP transport under load: 32 keep-alive connections over 16
// sessions calling machine_status on one practice machine. What the transport costs a status call
// is the round trip as the client sees it less the time the call spent in the tool's handler
// (taking its turn on the machine included), as a share of the round trip: it should stay under
// 5 %. Beside it: the same 32 callers calling through the dispatcher without HTTP (their mean is
// lower mostly because a caller without a round trip takes the machine again the moment it lets
// it go, where an HTTP caller's turn passes to a waiter that must be woken first), a ping's round
// trip on one connection and under the load, and a status call alone. Every call must be
// answered. Prints one JSON object.
//   kr5_bench_ai_http [KR5SIM]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ai/ai_mcp.h"
#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/plat.h"

namespace {

const int BENCH_HTTP_CONNS = 32, BENCH_HTTP_SESSIONS = 16, BENCH_HTTP_PINGS = 400, BENCH_HTTP_STATUS = 30,
          BENCH_HTTP_DIRECT = 200;
const char BENCH_HTTP_TOKEN[] = "0123456789abcdef0123456789abcdef";
const char BENCH_HTTP_STATUS_CALL[] = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":"
                                      "\"machine_status\",\"arguments\":{\"machine\":\"sandbox\"}}}";

// machine_status timed around its handler: the part of a call that is not transport.
ai_tool_fn bench_http_status_handler;
std::atomic<long long> bench_http_handler_ns{0};
std::atomic<int> bench_http_handler_calls{0};

int bench_http_timed_status(ai_call *c)
{
    double t0 = plat_now();
    int ok = bench_http_status_handler(c);
    bench_http_handler_ns += (long long)((plat_now() - t0) * 1e9);
    bench_http_handler_calls++;
    return ok;
}

ai_tool *bench_http_row(const char *name)
{
    for (ai_tool &t : tools)
        if (!strcmp(t.name, name)) return &t;
    return nullptr;
}

// One keep-alive connection: a request and its whole answer at a time.
struct BenchHttpConn {
    int fd = -1, port = 0;
    std::string pending;
    explicit BenchHttpConn(int p) : port(p)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~BenchHttpConn() { close(fd); }
    // The status and, when asked, the session header; the body in *body.
    int post(const std::string &body_out, const std::string &session, std::string *body, std::string *session_in)
    {
        std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + BENCH_HTTP_TOKEN +
                          "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
        if (!session.empty()) req += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
        req += "Content-Length: " + std::to_string(body_out.size()) + "\r\n\r\n" + body_out;
        for (size_t at = 0; at < req.size();) {
            ssize_t n = write(fd, req.data() + at, req.size() - at);
            if (n <= 0) return -1;
            at += (size_t)n;
        }
        size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return -1;
        std::string head = pending.substr(0, head_end + 2);
        size_t len = 0, at = head.find("\r\nContent-Length: ");
        if (at != std::string::npos) len = (size_t)atol(head.c_str() + at + 18);
        while (pending.size() < head_end + 4 + len)
            if (!fill()) return -1;
        if (body) *body = pending.substr(head_end + 4, len);
        if (session_in && (at = head.find("\r\nMcp-Session-Id: ")) != std::string::npos)
            *session_in = head.substr(at + 18, head.find("\r\n", at + 18) - at - 18);
        pending.erase(0, head_end + 4 + len);
        return atoi(head.c_str() + 9);
    }
    bool fill()
    {
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, (size_t)n);
        return true;
    }
};

std::string bench_http_session(int port)
{
    BenchHttpConn c(port);
    std::string session, body;
    int st = c.post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
                    "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}",
                    "", &body, &session);
    if (st != 200 || session.empty()) return "";
    c.post("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", session, nullptr, nullptr);
    return session;
}

// Every one of `conns` connections sends `count` requests in turn; the mean round trip in
// seconds, and the answers that were not 200 with a result.
double bench_http_load(int port, const std::vector<std::string> &sessions, const char *request, int count, int conns,
                       int *bad)
{
    std::atomic<int> failed{0};
    std::vector<double> spent((size_t)conns, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; i++)
        threads.emplace_back([&, i] {
            BenchHttpConn c(port);
            const std::string &session = sessions[(size_t)i % sessions.size()];
            std::string body;
            double t0 = plat_now();
            for (int k = 0; k < count; k++)
                if (c.post(request, session, &body, nullptr) != 200 || body.find("\"result\":") == std::string::npos ||
                    body.find("\"isError\":true") != std::string::npos)
                    failed++;
            spent[(size_t)i] = plat_now() - t0;
        });
    for (auto &t : threads) t.join();
    double sum = 0;
    for (double s : spent) sum += s;
    *bad += failed;
    return sum / (conns * (double)count);
}

// machine_status through the dispatcher without HTTP, `count` calls on each of `callers` threads
// (two threads a session, as the connections share them): the mean time of a call in seconds.
double bench_http_direct(int count, int callers, int *bad)
{
    std::vector<ai_session *> sessions;
    for (int i = 0; i < (callers + 1) / 2; i++) sessions.push_back(ai_session_new(nullptr, nullptr));
    json_node *args = json_parse("{\"machine\":\"sandbox\"}", nullptr, 0);
    std::atomic<int> failed{0};
    std::vector<double> spent((size_t)callers, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; t++)
        threads.emplace_back([&, t] {
            double t0 = plat_now();
            for (int i = 0; i < count; i++) {
                jb_buf out{};
                char err[400];
                if (!ai_tools_call(sessions[(size_t)t / 2], "machine_status", args, &out, nullptr, nullptr, nullptr, err,
                                   sizeof err) ||
                    !out.text || strstr(out.text, "\"isError\":true"))
                    failed++;
                jb_free(&out);
            }
            spent[(size_t)t] = plat_now() - t0;
        });
    for (auto &t : threads) t.join();
    double sum = 0;
    for (double v : spent) sum += v;
    json_free(args);
    for (ai_session *s : sessions) ai_session_free(s);
    *bad += failed;
    return sum / (callers * (double)count);
}

}   // namespace

int main(int argc, char **argv)
{
    char state[] = "/tmp/kr5-bench-http-XXXXXX";
    if (!mkdtemp(state)) return 1;
    setenv("FERROWVALE_STATE_DIR", state, 1);
    ai_twin_program(argc > 1 ? argv[1] : KR5SIM_EXE);
    ai_tools_init(nullptr, nullptr);
    ai_mcp_init();
    int port = ai_mcp_http_start(0, BENCH_HTTP_TOKEN, nullptr);
    if (port <= 0) {
        fprintf(stderr, "kr5_bench_ai_http: the HTTP endpoint did not open\n");
        return 1;
    }
    std::vector<std::string> sessions;
    for (int i = 0; i < BENCH_HTTP_SESSIONS; i++) sessions.push_back(bench_http_session(port));
    for (auto &s : sessions)
        if (s.empty()) {
            fprintf(stderr, "kr5_bench_ai_http: a session did not open\n");
            return 1;
        }
    int bad_direct = 0, bad_ping = 0, bad_status = 0;
    bench_http_direct(BENCH_HTTP_DIRECT, 1, &bad_direct);   // starts the practice machine's twin
    bad_direct = 0;
    double status_s = bench_http_direct(BENCH_HTTP_DIRECT, 1, &bad_direct);
    double direct_loaded_s = bench_http_direct(BENCH_HTTP_STATUS, BENCH_HTTP_CONNS, &bad_direct);
    const char *ping = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}";
    double alone_s = bench_http_load(port, sessions, ping, BENCH_HTTP_PINGS, 1, &bad_ping);
    double ping_s = bench_http_load(port, sessions, ping, BENCH_HTTP_PINGS, BENCH_HTTP_CONNS, &bad_ping);
    ai_tool *status_row = bench_http_row("machine_status");
    if (!status_row) {
        fprintf(stderr, "kr5_bench_ai_http: no machine_status in the tool table\n");
        return 1;
    }
    bench_http_status_handler = status_row->handler;
    status_row->handler = bench_http_timed_status;
    double loaded_s =
        bench_http_load(port, sessions, BENCH_HTTP_STATUS_CALL, BENCH_HTTP_STATUS, BENCH_HTTP_CONNS, &bad_status);
    status_row->handler = bench_http_status_handler;
    double inside_s = bench_http_handler_calls ? bench_http_handler_ns * 1e-9 / bench_http_handler_calls : 0;
    ai_mcp_http_stop();
    ai_tools_shutdown("the benchmark ended");
    std::string rm = std::string("rm -rf '") + state + "'";
    if (system(rm.c_str())) {
    }
    double share = loaded_s > 0 && inside_s > 0 ? (loaded_s - inside_s) / loaded_s : 1;
    double share_direct = loaded_s > 0 ? (loaded_s - direct_loaded_s) / loaded_s : 1;
    int bad = bad_direct + bad_ping + bad_status;
    if (bench_http_handler_calls != BENCH_HTTP_STATUS * BENCH_HTTP_CONNS) bad++;
    printf("{\"connections\":%d,\"sessions\":%d,\"status_round_trip_ms\":%.3f,\"status_in_handler_ms\":%.3f,"
           "\"transport_share\":%.4f,\"share_limit\":0.05,\"direct_status_ms\":%.3f,\"share_vs_direct\":%.4f,"
           "\"status_call_alone_ms\":%.4f,\"ping_ms\":%.4f,\"ping_one_connection_ms\":%.4f,\"failed\":%d,"
           "\"ok\":%s}\n",
           BENCH_HTTP_CONNS, BENCH_HTTP_SESSIONS, loaded_s * 1000, inside_s * 1000, share, direct_loaded_s * 1000,
           share_direct, status_s * 1000, ping_s * 1000, alone_s * 1000, bad, share < 0.05 && !bad ? "true" : "false");
    return 0;
}
