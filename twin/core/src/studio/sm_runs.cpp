// Run history and the fits refinement request. The snapshot update keeps the history of the last
// 64 program runs here; the getters come with the pages that read them.
#include <cstring>

#include "foundation/plat.h"
#include "studio/sm_private.h"

sm_runs_state_t sm_hist;
fits_request_t sm_fits;

static bool sm_runs_was_running;

// The file name after the last '/' or '\', cut on a character boundary.
static void sm_runs_base_name(char *dst, size_t size, const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    sm_copy(dst, size, base);
}

static void sm_runs_open(const bridge_state_t *s)
{
    if (sm_hist.count == 64) {
        memmove(&sm_hist.runs[0], &sm_hist.runs[1], sizeof sm_hist.runs[0] * 63);
        sm_hist.count = 63;
    }
    sm_run_t &r = sm_hist.runs[sm_hist.count++];
    memset(&r, 0, sizeof r);
    sm_runs_base_name(r.name, sizeof r.name, s->job.name);
    r.started_utc = plat_utc();
    r.started_t = s->t;
    r.check = s->job.checkrun;
    sm_hist.rev++;
}

void sm_runs_update(const bridge_state_t *s)
{
    bool running = s->job.running;
    if (running && !sm_runs_was_running) sm_runs_open(s);
    sm_run_t *last = sm_hist.count ? &sm_hist.runs[sm_hist.count - 1] : nullptr;
    if (last && last->end == 0) {
        double d = s->t - last->started_t;
        if (d < 0) d = 0;
        if (!running) {
            last->duration = d;
            last->end = s->job.end ? s->job.end : 2;
            sm_copy(last->msg, s->job.msg);
            sm_hist.rev++;
        } else if (d - last->duration >= 0.5 || last->duration - d >= 0.5) {
            last->duration = d;
            sm_hist.rev++;
        }
    }
    sm_runs_was_running = running;
}
