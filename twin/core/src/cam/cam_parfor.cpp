// Parallel loop: equal chunks of an index range on new threads, chunk 0 on the caller; a thread
// that cannot start leaves its chunk to the caller at its turn in the join.
#include "cam/cam_parfor.h"

#include "foundation/plat.h"

namespace {
struct parfor_chunk_t {
    cam_par_body_t body;
    void *ctx;
    int32_t begin, end;
};
}   // namespace

static void parfor_run(void *arg)
{
    parfor_chunk_t *c = (parfor_chunk_t *)arg;
    c->body(c->ctx, c->begin, c->end);
}

void cam_par_for_on(int32_t n, int32_t grain, cam_par_body_t body, void *ctx, int processors)
{
    if (n <= 0) return;
    if (grain <= 0) grain = 1;
    int32_t threads = n / grain;
    if (threads > processors) threads = processors;
    if (threads > 16) threads = 16;
    if (threads < 2) {
        body(ctx, 0, n);
        return;
    }
    parfor_chunk_t chunks[16];
    plat_thread *handles[16] = {};
    for (int32_t k = 0; k < threads; k++)
        chunks[k] = {body, ctx, (int32_t)((int64_t)k * n / threads), (int32_t)((int64_t)(k + 1) * n / threads)};
    for (int32_t k = 1; k < threads; k++) handles[k] = plat_thread_try(parfor_run, &chunks[k]);
    parfor_run(&chunks[0]);
    for (int32_t k = 1; k < threads; k++) {
        if (handles[k]) plat_thread_join(handles[k]);
        else parfor_run(&chunks[k]);
    }
}

void cam_par_for(int32_t n, int32_t grain, cam_par_body_t body, void *ctx)
{
    if (n <= 0) return;
    cam_par_for_on(n, grain, body, ctx, plat_cpus());
}
