// The run collection and run_profile. A 40,000-line program run on a practice machine three
// times in turns each way, from a twin with nothing left untaken (as a run starts): followed by
// the collection (take, thinning, state, the final reading) and by a bare loop of job waits
// alone; the collection's share of the run's wall time, best against best, should stay within
// 5 %. Then run_profile sorting a 24 MiB kept profile, beside python3's json.load of the same
// text: under 0.5 s and at least twice as fast. Prints one JSON object.
// Usage: kr5_bench_ai_collect [kr5sim [lines]]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_collect.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_profile.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "bench_ai_profile.h"
#include "foundation/plat.h"

namespace {

int bench_collect_lines = 40000;   // a second argument runs a shorter program
const size_t BENCH_PROFILE_BYTES = 24u << 20;

// Short feed moves in air in a square: the planner busy, samples on every line.
std::string bench_collect_program(void)
{
    std::string p = "G21 G91 F1500\n";   // from the homed corner: inwards first
    static const char *const moves[] = {"G1 X-0.4\n", "G1 Y-0.4\n", "G1 X0.4\n", "G1 Y0.4\n"};
    for (int i = 0; i < bench_collect_lines - 1; i++) p += moves[i % 4];
    return p;
}

bool bench_collect_load(ai_call *c, const std::string &program)
{
    // What the twin said before this job is not its own, as a run's start leaves it.
    json_free(rq(c, "{\"cmd\":\"take\"}", 60));
    jb_buf b{};
    jb_puts(&b, "{\"cmd\":\"job\",\"name\":\"bench.nc\",\"text\":");
    jb_str(&b, program.c_str());
    jb_puts(&b, ",\"start\":true}");
    json_node *a = rqj(c, &b, 120);
    json_free(a);
    if (!a) fprintf(stderr, "kr5_bench_ai_collect: the program was not taken: %s\n", c->twin_error);
    return a != nullptr;
}

// The job's wall time with only its waits: what the twin itself takes.
double bench_collect_bare(ai_call *c, const std::string &program)
{
    if (!bench_collect_load(c, program)) return -1;
    double t0 = plat_now();
    for (;;) {
        json_node *a = rq(c, "{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":20,\"wall\":5.0}", 900);
        bool met = json_flag(json_get(a, "met"), false);
        json_free(a);
        json_node *st = a && !met ? rq(c, "{\"cmd\":\"state\"}", 60) : nullptr;
        bool running = st && jnum(st, "frame.job.running", 0) != 0;
        json_free(st);
        if (!running) break;
    }
    double took = plat_now() - t0;
    until(c, "idle", 60, 60);
    return took;
}

// The same job followed by the collection, from its start to its result.
double bench_collect_followed(ai_call *c, const std::string &program, int *samples)
{
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    json_node *s = rq(c, "{\"cmd\":\"summary\"}", 60);
    jb_buf base{};
    if (json_node *sum = json_get(s, "summary")) jb_json(&base, sum);
    r->baseline = base.text ? json_parse(base.text, nullptr, 0) : nullptr;
    jb_free(&base);
    json_free(s);
    r->machine = c->machine;
    r->timeout_s = 36000;
    r->lines = bench_collect_lines;
    snprintf(r->id, sizeof r->id, "b1");
    snprintf(r->program, sizeof r->program, "bench.nc");
    if (!bench_collect_load(c, program)) return -1;
    r->start_t = ai_twin_time(c->machine->twin);
    double t0 = plat_now();
    run_collect(r, c);
    double took = plat_now() - t0;
    *samples = r->sample_count;
    fprintf(stderr, "kr5_bench_ai_collect: %.300s\n", r->words);
    if (r->error[0]) fprintf(stderr, "kr5_bench_ai_collect: %s\n", r->error);
    run_free(r);
    return took;
}

}   // namespace

int main(int argc, char **argv)
{
    char state[] = "/tmp/kr5-bench-collect-XXXXXX";
    if (!mkdtemp(state)) return 1;
    setenv("FERROWVALE_STATE_DIR", state, 1);
    ai_twin_program(argc > 1 ? argv[1] : KR5SIM_EXE);
    if (argc > 2 && atoi(argv[2]) > 10) bench_collect_lines = atoi(argv[2]);
    ai_tools_init(nullptr, nullptr);

    ai_call c{};
    c.call_no = 1;
    c.args = json_parse("{\"machine\":\"sandbox\"}", nullptr, 0);
    snprintf(c.client, sizeof c.client, "bench");
    std::string program = bench_collect_program();
    double bare = -1, followed = -1;
    int samples = 0;
    if (use_twin(&c, true) && ready_did(&c, nullptr)) {
        // Taken in turns and the best of each, so that a twin warming up or a busy machine
        // weighs on neither alone.
        for (int round = 0; round < 3; round++) {
            double b = bench_collect_bare(&c, program), f = bench_collect_followed(&c, program, &samples);
            if (b > 0 && (bare < 0 || b < bare)) bare = b;
            if (f > 0 && (followed < 0 || f < followed)) followed = f;
        }
    } else {
        fprintf(stderr, "kr5_bench_ai_collect: no practice machine: %s\n", c.error);
    }
    release_twin(&c);
    double share = bare > 0 && followed > 0 ? (followed - bare) / followed : -1;

    int rows = 0;
    std::string profile = bench_ai::profile_text(BENCH_PROFILE_BYTES, &rows);
    std::string path = std::string(state) + "/profile.json";
    if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(profile.data(), 1, profile.size(), f);
        fclose(f);
    }
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    snprintf(r->id, sizeof r->id, "p1");
    r->done = 1;
    r->profile = strdup(profile.c_str());
    r->text = strdup(program.c_str());
    pool.runs[AI_RUNS - 1] = r;
    double profile_s = 1e9;
    for (int i = 0; i < 3; i++) {
        ai_call q{};
        q.args = json_parse("{\"run\":\"p1\",\"sort\":\"risk\",\"limit\":50}", nullptr, 0);
        double t0 = plat_now();
        if (!t_run_profile(&q)) fprintf(stderr, "kr5_bench_ai_collect: %s\n", q.error);
        profile_s = fmin(profile_s, plat_now() - t0);
        json_free(q.args);
        jb_free(&q.out);
    }
    double python_s = bench_ai::python_json_load_s(path);
    ai_tools_shutdown("the benchmark ended");
    json_free(c.args);
    jb_free(&c.out);
    jb_free(&c.machine_json);
    std::string rm = std::string("rm -rf '") + state + "'";
    if (system(rm.c_str())) {
    }
    bool ok = share >= 0 && share <= 0.05 && profile_s < 0.5 && python_s > 0 && python_s >= 2 * profile_s;
    printf("{\"lines\":%d,\"bare_run_s\":%.3f,\"collected_run_s\":%.3f,\"samples_kept\":%d,\"collection_share\":%.4f,"
           "\"share_limit\":0.05,\"profile_mib\":%.1f,\"profile_rows\":%d,\"run_profile_s\":%.4f,\"python_json_load_s\":"
           "%.4f,\"run_profile_limit_s\":0.5,\"ok\":%s}\n",
           bench_collect_lines, bare, followed, samples, share, profile.size() / 1048576.0, rows, profile_s, python_s,
           ok ? "true" : "false");
    return 0;
}
