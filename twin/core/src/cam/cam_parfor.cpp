// Parallel loop: equal chunks of an index range on new threads, chunk 0 on the caller; a thread
// that cannot start leaves its chunk to the caller at its turn in the join.
#include "cam/cam_parfor.h"

#include <atomic>

#include "foundation/plat.h"

namespace {
// Each chunk covers the half-open range begin to end of the index range.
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
    // There is one thread per grain of work, held to the processor count and 16. Fewer than two
    // run the whole range inline. For example, n 100, grain 10 and 8 processors give 8 chunks
    // starting at 0, 12, 25 and 37.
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
    // The caller runs chunk 0 while the others start.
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

namespace {
struct parfor_shared_t {
    std::atomic<int64_t> next{0};
    int32_t n, block;
    cam_par_body_t body;
    void *ctx;
};
}   // namespace

// Each worker ignores its own range and claims blocks from the shared counter until it passes n.
// The last block is clipped to n.
static void parfor_take(void *arg, int32_t, int32_t)
{
    parfor_shared_t *s = (parfor_shared_t *)arg;
    for (;;) {
        int64_t begin = s->next.fetch_add(s->block, std::memory_order_relaxed);
        if (begin >= s->n) return;
        s->body(s->ctx, (int32_t)begin, begin + s->block < s->n ? (int32_t)(begin + s->block) : s->n);
    }
}

void cam_par_for_shared(int32_t n, int32_t grain, int32_t block, cam_par_body_t body, void *ctx)
{
    if (n <= 0) return;
    parfor_shared_t s;
    // The chunk ranges of cam_par_for only start the workers. All of them are joined before `s`
    // goes out of scope.
    s.n = n, s.block = block > 0 ? block : 1, s.body = body, s.ctx = ctx;
    cam_par_for(n, grain, parfor_take, &s);
}
