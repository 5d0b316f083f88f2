// Background twins for the assistant. The token reaches the child through its environment, as a
// command line is readable by every user of the computer. A request whose answer is late leaves
// that answer owed: it is read and dropped before the next one, so answers never shift.
#include "ai/ai_twin.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

#include "foundation/plat.h"

struct ai_twin {
    plat_proc *proc;
    int fd;
    std::string in;           // bytes after the last answer line
    int owed;                 // answers of requests that timed out, still to come
    bool gone;
    double t;
};

namespace {

const double START_S = 60, CONNECT_S = 10, HELLO_S = 30, CLOSE_S = 5;
const char *g_exe;

const char *const GONE = "the twin is gone (a new one starts on the next call)";

// False when the twin is gone or takes nothing until the deadline.
bool send_all(ai_twin *t, const char *text, size_t len, double deadline)
{
    while (len) {
        long n = plat_send(t->fd, text, len);
        if (n > 0) {
            text += n;
            len -= (size_t)n;
            continue;
        }
        double left = deadline - plat_now();
        if (n == 0 || !(plat_would_block() || errno == EINTR) || left <= 0) return false;
        pollfd p = {t->fd, POLLOUT, 0};
        poll(&p, 1, left > 1 ? 1000 : (int)(left * 1000) + 1);
    }
    return true;
}

// 1 a line, 0 the time ran out, -1 the connection is gone.
int read_line(ai_twin *t, std::string *line, double deadline)
{
    for (;;) {
        size_t lf = t->in.find('\n');
        if (lf != std::string::npos) {
            line->assign(t->in, 0, lf);
            t->in.erase(0, lf + 1);
            return 1;
        }
        char buf[65536];
        long n = plat_recv(t->fd, buf, sizeof buf);
        if (n > 0) {
            t->in.append(buf, (size_t)n);
            continue;
        }
        if (n == 0 || !(plat_would_block() || errno == EINTR)) return -1;
        double left = deadline - plat_now();
        if (left <= 0) return 0;
        pollfd p = {t->fd, POLLIN, 0};
        poll(&p, 1, left > 1 ? 1000 : (int)(left * 1000) + 1);
    }
}

bool random_token(char *out, size_t size)
{
    unsigned char raw[24];
    if (size < 2 * sizeof raw + 1 || !plat_random(raw, sizeof raw)) return false;
    for (size_t i = 0; i < sizeof raw; i++) snprintf(out + 2 * i, 3, "%02x", raw[i]);
    return true;
}

// The port the child announces on its standard output; 0 when it says none in time.
int announced_port(plat_proc *p)
{
    double deadline = plat_now() + START_S;
    char line[512];
    for (;;) {
        double left = deadline - plat_now();
        if (left <= 0 || plat_proc_read_line(p, line, sizeof line, left) != 1) return 0;
        int port;
        if (sscanf(line, "lockstep-port %d", &port) == 1 && port > 0 && port < 65536) return port;
    }
}

int connect_to(int port)
{
    int fd = plat_connect_start("127.0.0.1", port);
    double deadline = plat_now() + CONNECT_S;
    while (fd >= 0) {
        int done = plat_connect_done(fd);
        if (done > 0) return fd;
        if (done < 0 || plat_now() > deadline) break;
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    if (fd >= 0) plat_close(fd);
    return -1;
}

void fail(char *err, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fail(char *err, size_t size, const char *fmt, ...)
{
    if (!err || !size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, size, fmt, ap);
    va_end(ap);
}

}   // namespace

void ai_twin_program(const char *exe) { g_exe = exe; }

ai_twin *ai_twin_start_nvs(const char *level, const char *nvs, char *err, size_t size)
{
    char token[64], env[96];
    if (!random_token(token, sizeof token)) {
        fail(err, size, "no background twin: the system gives no random numbers for its token");
        return nullptr;
    }
    snprintf(env, sizeof env, "FERROWVALE_API_TOKEN=%s", token);
    const char *exe = g_exe ? g_exe : plat_exe_path();
    const char *argv[12] = {exe, "--lockstep", "0", "--exit-with-client", "--drive", level && *level ? level : "L0"};
    int n = 6;
    if (nvs && *nvs) argv[n++] = "--nvs", argv[n++] = nvs;
    argv[n] = nullptr;
    plat_proc *p = plat_proc_start_env((char *const *)argv, nullptr, env);
    if (!p) {
        fail(err, size, "the background twin could not be started (%s)", exe);
        return nullptr;
    }
    int port = announced_port(p);
    int fd = port ? connect_to(port) : -1;
    if (fd < 0) {
        fail(err, size, port ? "the background twin's port %d could not be reached" : "the background twin named no port",
             port);
        plat_proc_free(p);
        return nullptr;
    }
    ai_twin *t = new ai_twin{p, fd, std::string(), 0, false, 0};
    char hello[160];
    snprintf(hello, sizeof hello, "{\"cmd\":\"hello\",\"token\":\"%s\",\"client\":\"assistant\"}", token);
    json_node *a = ai_twin_request(t, hello, err, size, HELLO_S);
    if (!a) {
        ai_twin_close(t);
        return nullptr;
    }
    json_free(a);
    return t;
}

json_node *ai_twin_request(ai_twin *t, const char *line, char *err, size_t size, double limit_s)
{
    if (!t || t->gone) {
        fail(err, size, "%s", GONE);
        return nullptr;
    }
    double deadline = plat_now() + limit_s;
    std::string text = line;
    text += '\n';
    std::string answer;
    int r = send_all(t, text.data(), text.size(), deadline) ? 0 : -1;
    while (r >= 0 && t->owed > 0) {
        r = read_line(t, &answer, deadline);
        if (r == 0) break;
        if (r == 1) t->owed--;
    }
    if (r >= 0 && !t->owed) r = read_line(t, &answer, deadline);
    if (r < 0) {
        t->gone = true;
        fail(err, size, "%s", GONE);
        return nullptr;
    }
    if (r == 0) {
        t->owed++;
        fail(err, size, "the twin did not answer within %.0f s (it is still working on it)", limit_s);
        return nullptr;
    }
    char why[200];
    json_node *root = json_parse(answer.c_str(), why, sizeof why);
    if (!root || root->kind != JSON_OBJECT) {
        json_free(root);
        fail(err, size, "the twin's answer is not JSON: %.300s", answer.c_str());
        return nullptr;
    }
    json_node *tn = json_get(root, "t");
    if (tn && tn->kind == JSON_NUMBER) t->t = tn->number;
    json_node *ok = json_get(root, "ok");
    if (ok && ok->kind == JSON_BOOL && ok->flag) return root;
    fail(err, size, "%s", json_str(json_get(root, "error"), "the twin refused the request"));
    json_free(root);
    return nullptr;
}

json_node *ai_twin_requestf(ai_twin *t, char *err, size_t size, double limit_s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        fail(err, size, "the request could not be written");
        return nullptr;
    }
    std::string line((size_t)n + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    line.resize((size_t)n);
    return ai_twin_request(t, line.c_str(), err, size, limit_s);
}

double ai_twin_time(const ai_twin *t) { return t ? t->t : 0; }

void ai_twin_close(ai_twin *t)
{
    if (!t) return;
    if (!t->gone) {
        static const char quit[] = "{\"cmd\":\"quit\"}\n";
        send_all(t, quit, sizeof quit - 1, plat_now() + CLOSE_S);
    }
    plat_close(t->fd);
    // Its standard output is read to the end, so that a long run summary cannot hold it up.
    double deadline = plat_now() + CLOSE_S;
    char line[1024];
    while (plat_now() < deadline && plat_proc_read_line(t->proc, line, sizeof line, deadline - plat_now()) == 1) {
    }
    double left = deadline - plat_now();
    plat_proc_wait(t->proc, left > 0 ? left : 0);
    plat_proc_free(t->proc);
    delete t;
}
