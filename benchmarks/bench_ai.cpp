// Round trips of the assistant's twin connection: 10,000 "state" requests through rq on one
// background twin, beside a python3 client doing the same on the same twin. The connection
// should take at most 1.2 times the python client's time. Prints one JSON object.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ai/ai_helpers.h"
#include "foundation/plat.h"

namespace {

const int BENCH_AI_TRIPS = 10000;

const char *const BENCH_AI_PY = R"(
import json, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
def ask(line):
    s.sendall(line.encode() + b"\n")
    a = json.loads(f.readline())
    assert a.get("ok"), a
ask(json.dumps({"cmd": "hello", "token": sys.argv[2], "client": "py"}))
t = time.monotonic()
for _ in range(int(sys.argv[3])):
    ask('{"cmd":"state"}')
print(time.monotonic() - t)
)";

}   // namespace

int main(int argc, char **argv)
{
    const char *exe = argc > 1 ? argv[1] : KR5SIM_EXE;
    const char *token = "0123456789abcdef0123456789abcdef";
    std::string env = std::string("FERROWVALE_API_TOKEN=") + token;
    const char *args[] = {exe, "--lockstep", "0", "--drive", "L1", nullptr};
    plat_proc *p = plat_proc_start_env((char *const *)args, "/dev/null", env.c_str());
    char line[200];
    int port = 0;
    while (!port && p && plat_proc_read_line(p, line, sizeof line, 30) == 1) sscanf(line, "lockstep-port %d", &port);
    if (!port) {
        fprintf(stderr, "kr5_bench_ai: the twin named no port\n");
        return 1;
    }
    // The python client first: it leaves without "quit", which would end the twin.
    std::string py = std::string(plat_private_dir()) + "/bench_ai.py";
    std::ofstream(py) << BENCH_AI_PY;
    std::string cmd = "python3 " + py + " " + std::to_string(port) + " " + token + " " + std::to_string(BENCH_AI_TRIPS);
    FILE *out = popen(cmd.c_str(), "r");
    double py_s = -1;
    if (!out || fscanf(out, "%lf", &py_s) != 1) py_s = -1;
    if (out) pclose(out);

    std::string file = std::string(plat_private_dir()) + "/bench_ai.json";
    std::ofstream(file) << "{\"port\":" << port << ",\"token\":\"" << token << "\"}\n";
    char err[600];
    ai_twin *t = ai_twin_attach(file.c_str(), "bench", err, sizeof err);
    if (!t) {
        fprintf(stderr, "kr5_bench_ai: %s\n", err);
        return 1;
    }
    ai_tools_init(nullptr, nullptr);
    ai_call *c = new ai_call{};
    ai_machine m = {};
    m.twin = t;
    c->machine = &m;
    double start = plat_now();
    int ok = 0;
    for (int i = 0; i < BENCH_AI_TRIPS; i++) {
        json_node *a = rq(c, "{\"cmd\":\"state\"}", 30);
        ok += a != nullptr;
        json_free(a);
    }
    double ai_s = plat_now() - start;
    delete c;
    ai_twin_close(t);
    plat_proc_free(p);
    printf("{\"trips\":%d,\"answered\":%d,\"rq_s\":%.3f,\"python3_s\":%.3f,\"ratio\":%.3f,\"limit\":1.2}\n", BENCH_AI_TRIPS,
           ok, ai_s, py_s, py_s > 0 ? ai_s / py_s : -1.0);
    return 0;
}
