// libFuzzer target for touch probing: any text read as a probe job is refused with a sentence
// or planned into a program whose lines keep to 199 characters and whose G38 moves keep to 100,
// and a run answering every move is evaluated; the text read as a controller report (after
// "[PRB:") is a report or not, never more.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "inspect/probe.h"

static void fuzz_probe_job(const char *text)
{
    char err[300], msg[600] = "";
    json_node *root = json_parse(text, err, sizeof err);
    if (!root) return;
    probe_job_t job;
    int ok = probe_job_read(root, &job, msg, sizeof msg);
    json_free(root);
    if (!ok) {
        if (!msg[0]) abort();
        return;
    }
    if (job.n_touches < 1 || job.n_touches > PROBE_TOUCHES) abort();
    jb_buf prog = {}, map = {};
    if (probe_program(&job, &prog, &map, msg, sizeof msg)) {
        size_t run = 0;
        for (const char *p = prog.text; p && *p; p++) {
            run = *p == '\n' ? 0 : run + 1;
            if (run > 199) abort();
        }
        char jerr[200];
        json_node *m = json_parse(map.text, jerr, sizeof jerr);
        if (!m) abort();
        json_free(m);
    }
    jb_free(&prog);
    jb_free(&map);
    probe_seconds(&job, 1500);
    probe_build_t st;
    if (!probe_in::build(&job, nullptr, nullptr, &st, msg, sizeof msg)) return;
    if (st.n_g38 > PROBE_MOVES) abort();
    // Every move answered where the job expects its surface, and one report short.
    std::vector<probe_prb_t> reps;
    for (int i = 0; i < st.n_g38; i++) {
        const probe_touch_t &t = job.touches[st.touch[i]];
        double way = st.role[i] == PROBE_PROTECT ? 0 : t.reach - job.search;
        reps.push_back({{t.from[0] + t.dir[0] * way, t.from[1] + t.dir[1] * way, t.from[2] + t.dir[2] * way},
                        st.role[i] == PROBE_PROTECT ? 0 : 1});
    }
    for (int n : {(int)reps.size(), (int)reps.size() - 1}) {
        jb_buf out = {};
        if (!probe_eval(&job, reps.data(), n, &out, msg, sizeof msg) && !msg[0]) abort();
        jb_free(&out);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    fuzz_probe_job(text.c_str());
    std::string line = "[PRB:" + text;
    probe_prb_t r;
    if (probe_prb_parse(line.c_str(), &r) && r.ok != 0 && r.ok != 1) abort();
    return 0;
}
