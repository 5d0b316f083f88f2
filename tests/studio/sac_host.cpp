/*
 * Plays a host on a free loopback port: sac_host_start binds it, writes the port into host.json in
 * the state folder and starts one thread that serves connections one at a time. The hello's role
 * picks the mode: an admin connection gets one answer and is closed, while an MCP one answers
 * every request with an id until the peer leaves. The canned answers, the delay and the received
 * lines sit in one struct behind a mutex, so the test thread may set or read them while the server
 * runs. sac_host_stop joins the thread before closing the socket and removing host.json.
 */
#include "sac_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "ai/ai_host_line.h"
#include "foundation/json.h"
#include "foundation/plat.h"

struct sac_fake_host {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex m;
    std::string status = "{}";
    std::string tool = "{\"content\":[]}";
    double delay = 0;
    std::vector<std::string> lines;
};

namespace {

// One line from the socket, waiting at most 5 s; false at the end or on stop.
bool read_line(sac_fake_host *h, int fd, std::string &buf, std::string &line)
{
    // 100 empty polls of 50 ms give the 5 s limit; data arriving resets nothing, so the limit
    // counts only idle time.
    for (int waited = 0; waited < 100 && !h->stop;) {
        size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            waited++;
            continue;
        }
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // Zero is the peer closing and a negative value an error; both end the connection.
        if (n <= 0) return false;
        buf.append(chunk, (size_t)n);
    }
    return false;
}

void say(int fd, const std::string &text)
{
    // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE in the test process.
    std::string t = text + "\n";
    (void)!send(fd, t.data(), t.size(), MSG_NOSIGNAL);
}

void serve(sac_fake_host *h, int fd)
{
    std::string buf, line;
    if (!read_line(h, fd, buf, line)) return;
    json_node *hello = json_parse(line.c_str(), nullptr, 0);
    // A missing or unparsable hello counts as an admin connection.
    bool mcp = !strcmp(json_str(json_get(hello, "role"), ""), "mcp");
    json_free(hello);
    say(fd, "{\"ok\":true}");
    while (read_line(h, fd, buf, line)) {
        std::string status, tool;
        double delay;
        {
            // The settings are copied under the lock so that the setters running on the test
            // thread never race with this answer.
            std::lock_guard<std::mutex> l(h->m);
            h->lines.push_back(line);
            status = h->status;
            tool = h->tool;
            delay = h->delay;
        }
        // An admin connection carries one request: after its answer serve returns and accept_loop
        // closes the socket.
        if (!mcp) {
            if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            bool is_status = line.find("\"status\"") != std::string::npos;
            bool http_on = line.find("\"http\",\"on\":true") != std::string::npos;
            // An empty canned status answers with text that does not parse as JSON.
            say(fd, is_status ? (status.empty() ? "not json" : status)
                              : http_on ? "{\"ok\":true,\"http_port\":40123}" : "{\"ok\":true}");
            return;
        }
        json_node *m = json_parse(line.c_str(), nullptr, 0);
        json_node *id = json_get(m, "id");
        // Lines without an id get no answer; requests echo their id, and only "tools/call" gets
        // the canned tool result, every other method an empty object.
        if (id) {
            char head[80];
            snprintf(head, sizeof head, "{\"jsonrpc\":\"2.0\",\"id\":%.0f,\"result\":", json_num(id, 0));
            bool call = !strcmp(json_str(json_get(m, "method"), ""), "tools/call");
            say(fd, head + (call ? tool : std::string("{}")) + "}");
        }
        json_free(m);
    }
}

void accept_loop(sac_fake_host *h)
{
    // Polling every 50 ms lets the loop see the stop flag; a connection being served delays the
    // stop until read_line gives up.
    while (!h->stop) {
        pollfd p{h->listener, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(h->listener, nullptr, nullptr);
        if (fd < 0) continue;
        serve(h, fd);
        close(fd);
    }
}

std::string host_json_path(void) { return std::string(plat_state_dir()) + "/host.json"; }

}  // namespace

// Binding port 0 lets the system choose the port, which getsockname then reads back into the
// address.
sac_fake_host *sac_host_start(void)
{
    sac_fake_host *h = new sac_fake_host;
    h->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (h->listener < 0 || bind(h->listener, (sockaddr *)&a, sizeof a) != 0 || listen(h->listener, 8) != 0 ||
        getsockname(h->listener, (sockaddr *)&a, &len) != 0) {
        if (h->listener >= 0) close(h->listener);
        delete h;
        return nullptr;
    }
    h->port = ntohs(a.sin_port);
    FILE *f = fopen(host_json_path().c_str(), "w");
    if (!f) {
        close(h->listener);
        delete h;
        return nullptr;
    }
    fprintf(f, "{\"pid\":%d,\"port\":%d,\"token\":\"t0k\",\"build\":", (int)getpid(), h->port);
    json_fput_str(f, build_id());
    fprintf(f, "}\n");
    fclose(f);
    // The thread starts only after host.json is written, so a client that finds the file can
    // connect.
    h->thread = std::thread(accept_loop, h);
    return h;
}

void sac_host_stop(sac_fake_host *h)
{
    if (!h) return;
    h->stop = true;
    // Joining first means the thread is no longer polling the listener when it is closed.
    h->thread.join();
    close(h->listener);
    unlink(host_json_path().c_str());
    delete h;
}

void sac_host_status(sac_fake_host *h, const std::string &json)
{
    std::lock_guard<std::mutex> l(h->m);
    h->status = json;
}

void sac_host_delay(sac_fake_host *h, double seconds)
{
    std::lock_guard<std::mutex> l(h->m);
    h->delay = seconds;
}

void sac_host_tool_result(sac_fake_host *h, const std::string &json)
{
    std::lock_guard<std::mutex> l(h->m);
    h->tool = json;
}

std::vector<std::string> sac_host_lines(sac_fake_host *h)
{
    std::lock_guard<std::mutex> l(h->m);
    return h->lines;
}

void sac_host_forget(sac_fake_host *h)
{
    std::lock_guard<std::mutex> l(h->m);
    h->lines.clear();
}
