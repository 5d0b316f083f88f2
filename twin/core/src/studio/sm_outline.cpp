// Program outline: the per-line time arrays that the program record fills, kept with the
// outline. So far an outline has no sections and its texts are empty.
#include <cstdlib>
#include <cstring>

#include "studio/sm_private.h"

outline_state_t sm_outl;

void outline_plan_times(void)
{
    free(sm_outl.plan_times);
    sm_outl.plan_times = nullptr;
    int32_t n = sm_prog.line_count;
    if (n <= 0 || sm_outl.sample_count <= 0) return;
    float *t = (float *)calloc((size_t)n + 1, sizeof *t);
    if (!t) return;
    for (int32_t k = 0; k < sm_outl.sample_count; k++) {
        int32_t line = sm_outl.sample_lines[k];
        float step = k ? sm_outl.sample_times[k] - sm_outl.sample_times[k - 1] : sm_outl.sample_times[0];
        if (line >= 1 && line <= n && step > 0) t[line] += step;
    }
    sm_outl.plan_times = t;
}

void outline_parse(void)
{
    free(sm_outl.done_times);
    free(sm_outl.run_times);
    free(sm_outl.pass_kinds);
    sm_outl.done_times = sm_outl.run_times = nullptr;
    sm_outl.pass_kinds = nullptr;
    sm_outl.done_total = 0;
    sm_outl.run_line = sm_outl.stop_line = 0;
    sm_outl.section_count = sm_outl.layer_count = 0;
    sm_outl.from_generator = gops_matches();
    outline_plan_times();
    sm_outl.rev++;
    sm_outl.pass_kinds_rev++;
}

char *outline_where(int32_t line, char *buf, size_t size)
{
    (void)line;
    if (buf && size) buf[0] = 0;
    return buf;
}

bool outline_layer_of(int32_t line, int32_t *layer, int32_t *count)
{
    (void)line;
    *layer = *count = 0;
    return false;
}

void outline_rows(void)
{
}
