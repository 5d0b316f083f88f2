// The chatter check of each cut chunk: in line, or on the "kr5sim chatter" thread over a ring
// of 4,096 jobs that the simulation collects in submission order; surface-location estimates on
// up to two "kr5sim SLE" threads behind a cache of the last 8 keys, each thread taking up to eight
// waiting estimates at once; the chatter report; the
// tool-tip dynamics of the last limit found; the stability request of the lockstep API.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/plat.h"
#include "foundation/pool.h"
#include "sim/cost.h"
#include "sim/trace.h"
#include "stock/chatter_sle.h"
#include "stock/stock_cut.h"

// chatter_answer copies in.frf into a chatter_model_t with memcpy of the model's size, and
// stability_held copies a FRF_VALUES record into it, so both copies rely on the two sizes being
// equal.
static_assert(sizeof(chatter_model_t) == FRF_VALUES * sizeof(double), "the dynamics record is the modal model");

// ---- the job queue ------------------------------------------------------------------------------

// The answer of the last job collected, shown by later chunks of the same tool until their own
// jobs come back.
struct last_answer {
    // Set on the first collect; until then chatter_check gives a new chunk NaN values rather than
    // another job's answer.
    bool have;
    // The tool generation of that job: chatter_check reuses the answer only for a job of the same
    // generation.
    uint32_t gen;
    chatter_in_t in;
    chatter_res_t res;
};

static struct {
    // chatter_check tries the thread only when this is 1; a failed cq_start sets it to 0, so the
    // start is not tried again on every chunk.
    int mode = -1;                      // -1 unset, 0 in line, 1 on the thread
    bool running;                       // the thread and the ring exist
    // Set by cq_fail_start: the next cq_start acts as if the ring could not be allocated, and the
    // flag is cleared on use.
    bool fail_next;
    chatter_job *ring;
    plat_mutex *lock;
    // Counters that only grow; a job's slot is its number modulo CQ_JOBS. submitted minus consumed
    // is the backlog, which chatter_check keeps below CQ_JOBS before writing a slot.
    std::atomic<uint64_t> consumed, submitted, finished;
    // Bumped before each plat_wake_all: a waiter that read the old value leaves plat_wait_while at
    // once, even if the wake came before it slept.
    std::atomic<uint32_t> wake;
    // chatter_answer asks for a full best-speed search whenever a new margin exceeds this.
    double largest;                     // the largest margin the checks found
    double last_full;                   // virtual time of the last full best-speed search
    last_answer last;
    uint64_t awaited;                   // the workpiece's last chunk's job + 1, 0 when none
} cq_queue;

// Together with g_told_gen, this allows one chatter report per tool generation.
static bool g_told;                     // a chatter report was made for g_told_gen
static uint32_t g_told_gen;
// g_dyn holds FRF_VALUES model values followed by 13 cut values; stock_last_dynamics hands all 24
// doubles out as 12 pairs, so FRF_VALUES plus 13 must not exceed 24.
static bool g_have_dyn;
static double g_dyn[24];

// ---- surface-location estimates -------------------------------------------------------------------

enum { SLE_SLOTS = 8208, SLE_RESULTS = 8192, SLE_KEYS = 8, SLE_BATCH = 8 };

// done is 0 while the request waits and 1 once it is computed; sle_take waits on it.
struct sle_task {
    sle_req_t req;
    std::atomic<uint32_t> done;
};

// Written by whichever thread makes requests. Workers touch only taken and the done flags, and
// read the slots they claim.
static struct {
    bool started;
    int workers;
    sle_task *slots;
    // One entry per request, in order: the slot index, or -1 when no estimate was started (a
    // recent key, or no key), which sle_take skips.
    int32_t results[SLE_RESULTS];
    uint64_t res_in, res_out;           // the result ring: pushed, collected
    std::atomic<uint64_t> submitted, taken;
    std::atomic<uint32_t> wake;
    std::atomic<uint32_t> hurry;        // the simulation waits for results: no batching
    // A ring of the last SLE_KEYS keys: key_next is overwritten next, and nkeys stops growing at
    // SLE_KEYS.
    sle_key_t keys[SLE_KEYS];
    int nkeys, key_next;
    // Each is the estimate with the largest magnitude so far, with its sign kept; out values are
    // divided by 1000 before comparing.
    double max[2];                      // mm, by magnitude
} S;

// The in-line path when there are no workers: done is set, then waiters are woken.
static void sle_run(sle_task *k)
{
    sle_req_t &q = k->req;
    q.ok = chatter_sle_compute(&q.model, q.N, q.dir, q.out, q.rpm, q.pst, q.pex, q.Kt, q.Kr, q.ap, q.fz);
    k->done.exchange(1);
    plat_wake_all(&k->done);
}

// Up to eight waiting tasks at once: side by side they cost about what one does.
static void sle_run_many(uint64_t first, int n)
{
    sle_req_t *reqs[SLE_BATCH];
    // Slots follow the submitted count modulo SLE_SLOTS, so one batch may wrap from the end of the
    // array to its start.
    for (int i = 0; i < n; i++) reqs[i] = &S.slots[(first + i) % SLE_SLOTS].req;
    chatter_sle_compute_many(reqs, n);
    for (int i = 0; i < n; i++) {
        sle_task &k = S.slots[(first + i) % SLE_SLOTS];
        k.done.exchange(1);
        plat_wake_all(&k.done);
    }
}

static void sle_worker(void *)
{
    plat_thread_name("kr5sim SLE");
    plat_thread_lower();
    pool_alone(true);
    for (;;) {
        // wake is read before the counters, so a submission made after the check changes wake and
        // ends the wait below at once; otherwise the worker sleeps up to 1 s.
        uint32_t w = S.wake.load();
        uint64_t t = S.taken.load();
        if (t >= S.submitted.load()) {
            plat_wait_while(&S.wake, w, 1.0);
            continue;
        }
        // Example: 3 waiting, no hurry. The worker waits up to 0.05 s; if more arrived it looks
        // again, else it runs the 3.
        uint64_t sub = S.submitted.load(), waiting = sub - t;
        if (waiting < SLE_BATCH && !S.hurry.load()) {
            // Fewer than a batch: a little longer for more, unless none come or someone waits. A
            // part batch costs about what a full one does, and whoever reads the answers hurries us.
            plat_wait_while(&S.wake, w, 0.05);
            if (S.submitted.load() != sub) continue;
        }
        int n = waiting < SLE_BATCH ? (int)waiting : SLE_BATCH;
        // The exchange claims numbers t to t+n-1 for this worker alone; if another worker claimed
        // first, this one loops and reads the counters again.
        if (S.taken.compare_exchange_strong(t, t + n)) sle_run_many(t, n);
    }
}

// Workers by the pool's size: none with 1 thread, 1 with 2 or 3, 2 with 4 or more.
static void sle_start(void)
{
    // started is set before the allocation, so a failed allocation is not retried; sle_request
    // then returns because slots is null.
    S.started = true;
    S.nkeys = S.key_next = 0;
    S.slots = new (std::nothrow) sle_task[SLE_SLOTS]();
    // With no workers, sle_request computes each estimate itself.
    int want = pool_threads() >= 4 ? 2 : pool_threads() >= 2 ? 1 : 0;
    for (int k = 0; S.slots && k < want; k++)
        if (plat_thread_try(sle_worker, nullptr)) S.workers++;
}

// Finished results in order; with wait, every one.
static void sle_take(bool wait)
{
    // The destructor clears hurry on every return, including the early return when not waiting.
    struct calm {
        ~calm() { S.hurry.store(0); }
    } after;
    // Results are taken in request order. Without wait it stops at the first unfinished one and
    // leaves res_out there, so the next call resumes from it.
    for (; S.res_out < S.res_in; S.res_out++) {
        int32_t idx = S.results[S.res_out % SLE_RESULTS];
        if (idx < 0) continue;
        sle_task &k = S.slots[idx];
        while (!k.done.load()) {
            if (!wait) return;
            // Only the first time hurry is set does it bump wake; a worker in its batching pause
            // then runs a part batch at once.
            if (!S.hurry.exchange(1)) {
                S.wake.fetch_add(1);
                plat_wake_all(&S.wake);
            }
            plat_wait_while(&k.done, 0, 0.05);
        }
        // A failed computation adds nothing to max.
        if (!k.req.ok) continue;
        for (int e = 0; e < 2; e++)
            if (fabs(k.req.out[e] / 1000) > fabs(S.max[e])) S.max[e] = k.req.out[e] / 1000;
    }
}

static bool key_known(const sle_key_t &key)
{
    // Compares the keys' exact bytes, over at most SLE_KEYS entries.
    for (int k = 0; k < S.nkeys; k++)
        if (!memcmp(&S.keys[k], &key, sizeof key)) return true;
    return false;
}

static void sle_request(const chatter_model_t *model, const chatter_in_t &in)
{
    if (!S.started) sle_start();
    if (!S.slots) return;
    // The result ring is full: wait for every estimate first, so res_in - res_out never exceeds
    // SLE_RESULTS.
    if (S.res_in - S.res_out >= SLE_RESULTS) sle_take(true);
    sle_key_t key;
    int32_t idx = -1;
    bool keyed = chatter_sle_key(model, in.flutes, in.dir, &key, in.rpm, in.phi_in, in.phi_out, in.kt, in.kr, in.ap, in.fz);
    // A key among the last eight is not computed again; -1 is pushed in its place. A new key
    // overwrites the oldest one.
    if (keyed && !key_known(key)) {
        S.keys[S.key_next] = key;
        S.key_next = (S.key_next + 1) % SLE_KEYS;
        if (S.nkeys < SLE_KEYS) S.nkeys++;
        uint64_t n = S.submitted.load();
        idx = (int32_t)(n % SLE_SLOTS);
        sle_task &k = S.slots[idx];
        sle_req_t &q = k.req;
        q.model = *model, q.N = in.flutes, q.dir[0] = in.dir[0], q.dir[1] = in.dir[1];
        q.rpm = in.rpm, q.pst = in.phi_in, q.pex = in.phi_out, q.Kt = in.kt, q.Kr = in.kr, q.ap = in.ap, q.fz = in.fz;
        // The request and the cleared flag are written before submitted is published, so a worker
        // that claims this number sees the new request.
        k.done.store(0);
        S.submitted.store(n + 1);
        if (S.workers) {
            S.wake.fetch_add(1);
            plat_wake_all(&S.wake);
        } else {
            // No workers: claim the number here too, so taken keeps up with submitted, and compute
            // it now.
            S.taken.store(n + 1);
            sle_run(&k);
        }
    }
    // Queues the result, then takes whatever is already finished without waiting.
    S.results[S.res_in++ % SLE_RESULTS] = idx;
    sle_take(false);
}

void chatter_sle_max(double out[2]) { out[0] = S.max[0], out[1] = S.max[1]; }

// ---- one check --------------------------------------------------------------------------------------

void chatter_answer(chatter_job *job, double largest)
{
    const chatter_in_t &in = job->in;
    chatter_res_t &r = job->res;
    // Cleared first: if chatter_limit fails, found stays 0 and fill_from zeroes the chunk.
    r = chatter_res_t{};
    chatter_model_t model;
    memcpy(&model, in.frf, sizeof model);
    chatter_limit_t L;
    if (!chatter_limit(&model, in.flutes, in.dir, false, &L, in.rpm, in.phi_in, in.phi_out, in.kt, in.kr,
                       in.rpm_range[0], in.rpm_range[1], in.ap))
        return;
    r.found = 1;
    r.alim = L.limit, r.hz = L.freq, r.best_rpm = L.best_rpm, r.best_alim = L.best_limit;
    // Example: ap 3 mm over a 2 mm limit gives 1.5, which chatters; a zero or non-finite limit
    // gives 0.
    r.margin = std::isfinite(L.limit) && L.limit > 0 ? in.ap / L.limit : 0;
    // A stable cut asks for a surface-location estimate and skips the best-speed search.
    if (r.margin < 1) {
        sle_request(&model, in);
        return;
    }
    // It chatters: where in the spindle's range around the commanded speed it would not.
    bool full = r.margin > largest || in.t - cq_queue.last_full >= 2;
    if (full) cq_queue.last_full = in.t;
    // Example: no commanded speed and rpm 12,345 give s = 12,300; with a range of 5,000 to 15,000
    // the window is 8,610 to 15,000.
    double s = in.cmd_rpm > 0 ? in.cmd_rpm : round(in.rpm / 100) * 100;
    double lo = fmax(0.7 * s, in.rpm_range[0]), hi = fmin(1.8 * s, in.rpm_range[1]);
    chatter_limit_t B;
    if (chatter_best_window(&model, in.flutes, in.dir, full, &B, in.rpm, in.phi_in, in.phi_out, in.kt, in.kr, lo, hi,
                            0.1, in.ap))
        r.best_rpm = B.best_rpm, r.best_alim = B.best_limit;
}

static void fill_from(stock_cut_t *cut, const chatter_in_t &in, const chatter_res_t &r)
{
    // Not found: every value is zeroed, chat_rpm included.
    if (!r.found) {
        cut->alim = cut->margin = cut->chat_hz = cut->best_rpm = cut->best_alim = cut->best_cmd_rpm = cut->chat_rpm = 0;
        return;
    }
    cut->alim = r.alim, cut->margin = r.margin, cut->chat_hz = r.hz;
    cut->best_rpm = r.best_rpm, cut->best_alim = r.best_alim;
    // Scales the best speed by commanded over actual: best 9,000, commanded 10,000, actual 9,500
    // give about 9,474.
    cut->best_cmd_rpm = in.cmd_rpm > 0 && in.rpm > 0 ? r.best_rpm * in.cmd_rpm / in.rpm : r.best_rpm;
    cut->chat_rpm = in.cmd_rpm > 0 ? in.cmd_rpm : in.rpm;
}

void chatter_fill(stock_cut_t *cut, const chatter_job *job) { fill_from(cut, job->in, job->res); }

static void dynamics_note(const chatter_in_t &in, const chatter_res_t &r)
{
    // Model values first, then the 13 cut values at FRF_VALUES, the layout stock_last_dynamics
    // hands out.
    memcpy(g_dyn, in.frf, sizeof in.frf);
    double more[13] = {in.phi_in, in.phi_out, in.kt, in.kr, in.dir[0], in.dir[1], in.ap, in.ae,
                       in.rpm, r.margin, r.best_rpm, in.rpm_range[0], in.rpm_range[1]};
    memcpy(g_dyn + FRF_VALUES, more, sizeof more);
    g_have_dyn = true;
}

int stock_last_dynamics(double out[12][2])
{
    // 0 until a check has found a limit.
    if (!g_have_dyn) return 0;
    memcpy(out, g_dyn, sizeof g_dyn);
    return 1;
}

// The worst chunk stays for the summary; a margin above 1 is told once per mounted tool.
void chatter_told(const stock_cut_t *c, const char *label, uint32_t gen)
{
    // The summary keeps the chunk with the largest margin; a NaN margin never replaces it.
    if (c->margin > stock.chat_margin) {
        stock_t &s = stock;
        s.chat_margin = c->margin, s.chat_ap = c->ap, s.chat_ae = c->ae, s.chat_rpm = c->chat_rpm;
        s.chat_alim = c->alim, s.chat_hz = c->chat_hz;
        s.chat_best_rpm = c->best_rpm, s.chat_best_alim = c->best_alim, s.chat_best_cmd_rpm = c->best_cmd_rpm;
    }
    if (!(c->margin > 1) || (g_told && gen == g_told_gen)) return;
    g_told = true, g_told_gen = gen;
    // The line value packs two numbers: the bits above 21 and the low 21 bits, so (3 << 21) | 17
    // prints as 3:17.
    trace_event("chatter risk with %s: ap %.2f mm over the stable %.2f mm at %.0f rpm (%.0f Hz); most stable in the "
                "spindle's range: %.0f rpm (S%.0f), %.2f mm (line %u:%d)",
                label, c->ap, c->alim, c->chat_rpm, c->chat_hz, c->best_rpm, c->best_cmd_rpm, c->best_alim,
                c->line >> 21, (int)(c->line & 0x1FFFFF));
}

// ---- the thread ----------------------------------------------------------------------------------------

static void cq_thread(void *)
{
    plat_thread_name("kr5sim chatter");
    // An environment variable, in milliseconds, can delay the thread before it lowers its
    // priority.
    const char *delay = getenv("FERROWVALE_CHATTER_DELAY_MS");
    if (delay && atof(delay) > 0) plat_sleep(atof(delay) / 1000);
    plat_thread_lower();
    // Not alone: its time-domain searches spread over the worker pool whenever the pool is idle.
    for (;;) {
        uint32_t w = cq_queue.wake.load();
        uint64_t fin = cq_queue.finished.load();
        if (fin == cq_queue.submitted.load()) {
            plat_wait_while(&cq_queue.wake, w, 1.0);
            continue;
        }
        // Jobs are answered strictly in order. The mutex keeps a stability request held by
        // stock_chatter_lock from running during an answer, and guards largest and last_full.
        chatter_job &j = cq_queue.ring[fin % CQ_JOBS];
        plat_mutex_lock(cq_queue.lock);
        cost_chatter_bg.store(1);
        chatter_answer(&j, cq_queue.largest);
        if (j.res.margin > cq_queue.largest) cq_queue.largest = j.res.margin;
        cost_chatter_bg.store(0);
        plat_mutex_unlock(cq_queue.lock);
        // done is set before finished advances, so take_one may see a job done just before
        // finished counts it.
        j.done.store(1);
        cq_queue.finished.store(fin + 1);
        plat_wake_all(&j.done);
    }
}

void cq_fail_start(bool on) { cq_queue.fail_next = on; }

bool cq_running(void) { return cq_queue.running; }

// The ring, the mutex and the thread; on any failure the checks stay in line.
static bool cq_start(void)
{
    // Started once; later calls only report success.
    if (cq_queue.running) return true;
    bool fail = cq_queue.fail_next;
    cq_queue.fail_next = false;
    cq_queue.ring = fail ? nullptr : new (std::nothrow) chatter_job[CQ_JOBS]();
    if (cq_queue.ring && !cq_queue.lock) cq_queue.lock = plat_mutex_new();
    // On any failure the ring is freed and mode drops to 0, so later checks run in line.
    if (!cq_queue.ring || !plat_thread_try(cq_thread, nullptr)) {
        delete[] cq_queue.ring;
        cq_queue.ring = nullptr;
        cq_queue.mode = 0;
        return false;
    }
    cq_queue.running = true;
    return true;
}

static void collect(chatter_job &j, uint64_t id)
{
    fill_from(&j.cut, j.in, j.res);
    // id is the job's number + 1, the form awaited uses, so only the workpiece's latest chunk
    // updates last_cut.
    if (id == cq_queue.awaited) fill_from(&stock.last_cut, j.in, j.res);
    if (j.res.found) dynamics_note(j.in, j.res);
    cq_queue.last.have = true, cq_queue.last.gen = j.gen, cq_queue.last.in = j.in, cq_queue.last.res = j.res;
    if (j.report) chatter_told(&j.cut, j.label, j.gen);
    if (stock_hook.chunk_margin) {
        if (j.has_lines)
            stock_hook.chunk_margin(j.tags, j.mm3, j.nlines, &j.cut, j.stats_running);
        else if (j.flush)
            stock_hook.chunk_margin(nullptr, nullptr, 0, nullptr, false);
    }
    // Frees arrays that chatter_job_lines put on the heap, then points back at the job's own
    // buffers for the slot's next use.
    if (j.tags != j.tags_in) free(j.tags);
    if (j.mm3 != j.mm3_in) free(j.mm3);
    j.tags = j.tags_in, j.mm3 = j.mm3_in, j.nlines = 0, j.has_lines = 0;
}

// Collects one job, the oldest; false when it has not finished and waiting was not asked.
static bool take_one(bool wait)
{
    uint64_t k = cq_queue.consumed.load();
    if (k >= cq_queue.submitted.load()) return false;
    chatter_job &j = cq_queue.ring[k % CQ_JOBS];
    while (!j.done.load()) {
        if (!wait) return false;
        plat_wait_while(&j.done, 0, 0.05);
    }
    // The job is collected before consumed advances, so chatter_check cannot reuse the slot while
    // it is being read.
    collect(j, k + 1);
    cq_queue.consumed.store(k + 1);
    return true;
}

void cq_take(bool wait)
{
    if (!cq_queue.running) return;
    // Collects finished jobs in order until one is not ready, or until all are collected when
    // waiting.
    while (take_one(wait)) {
    }
}

chatter_job *chatter_check(const chatter_in_t *in, stock_cut_t *cut)
{
    // Thread path: collect what is ready, make room, queue the job and give the chunk an answer
    // for now.
    if (cq_queue.mode == 1 && cq_start()) {
        cq_take(false);
        if (cq_queue.submitted.load() - cq_queue.consumed.load() >= CQ_JOBS) {
            // The ring is full: wait for the oldest jobs under cost state 6, then restore the
            // state that was in force before.
            uint8_t was = cost_enter(6);
            while (cq_queue.submitted.load() - cq_queue.consumed.load() >= CQ_JOBS) take_one(true);
            cost_set(was);
        }
        uint64_t n = cq_queue.submitted.load();
        chatter_job &j = cq_queue.ring[n % CQ_JOBS];
        j.in = *in, j.res = chatter_res_t{};
        j.done.store(0);
        j.report = j.flush = j.has_lines = j.stats_running = 0;
        j.nlines = 0, j.tags = j.tags_in, j.mm3 = j.mm3_in;
        j.gen = stock_tool_gen();
        cq_queue.submitted.store(n + 1);
        cq_queue.wake.fetch_add(1);
        plat_wake_all(&cq_queue.wake);
        // Until its own job returns, the chunk shows the last answer of the same tool, or NaN when
        // there is none.
        if (cq_queue.last.have && cq_queue.last.gen == j.gen) {
            fill_from(cut, cq_queue.last.in, cq_queue.last.res);
        } else {
            cut->alim = cut->margin = cut->chat_hz = cut->best_rpm = cut->best_alim = cut->best_cmd_rpm = NAN;
            cut->chat_rpm = in->cmd_rpm > 0 ? in->cmd_rpm : in->rpm;
        }
        cq_queue.awaited = n + 1;
        return &j;
    }
    // In-line path: answered at once, and no job is awaited.
    chatter_job j{};
    j.in = *in;
    chatter_answer(&j, cq_queue.largest);
    if (j.res.margin > cq_queue.largest) cq_queue.largest = j.res.margin;
    fill_from(cut, j.in, j.res);
    if (j.res.found) dynamics_note(j.in, j.res);
    cq_queue.awaited = 0;
    return nullptr;
}

void chatter_job_lines(chatter_job *j, const uint32_t *tags, const double *mm3, int n)
{
    // More than CQ_LINES lines go to heap arrays. If allocation fails, only the first CQ_LINES are
    // kept in the job's own buffers: n = CQ_LINES + 5 keeps CQ_LINES.
    int keep = n;
    if (n > CQ_LINES) {
        uint32_t *t = (uint32_t *)malloc((size_t)n * sizeof *t);
        double *v = (double *)malloc((size_t)n * sizeof *v);
        if (t && v) {
            j->tags = t, j->mm3 = v;
        } else {
            free(t), free(v);
            keep = CQ_LINES;
        }
    }
    if (keep > 0) {
        memcpy(j->tags, tags, (size_t)keep * sizeof *tags);
        memcpy(j->mm3, mm3, (size_t)keep * sizeof *mm3);
    }
    j->nlines = keep;
    j->has_lines = keep > 0;
    // Taken at submission, so collect passes on the state as it was when the chunk was cut.
    j->stats_running = stock_hook.stats_running && stock_hook.stats_running();
}

bool chatter_pending(void)
{
    return cq_queue.mode == 1 && cq_queue.running && cq_queue.submitted.load() > cq_queue.consumed.load();
}

void chatter_pending_flush(void)
{
    // Marks the newest job, so when it is collected, chunk_margin is called with no lines even if
    // the job has none.
    if (chatter_pending()) cq_queue.ring[(cq_queue.submitted.load() - 1) % CQ_JOBS].flush = 1;
}

void chatter_awaited_clear(void) { cq_queue.awaited = 0; }

void chatter_reset(void)
{
    S.max[0] = S.max[1] = 0;
    cq_queue.awaited = 0;
}

// ---- the module's face --------------------------------------------------------------------------------

void stock_chatter_sync(void)
{
    // Chatter jobs first, since their answers can add estimate requests; then every estimate.
    cq_take(true);
    sle_take(true);
}

void stock_chatter_async(int mode)
{
    stock_chatter_sync();
    // Drained first, so no jobs are left behind under the old mode.
    cq_queue.mode = mode > 0 ? 1 : mode == 0 ? 0 : -1;
}

void stock_chatter_poll(void) { cq_take(false); }

uint64_t stock_chatter_backlog(void)
{
    return cq_queue.running ? cq_queue.submitted.load() - cq_queue.consumed.load() : 0;
}

void stock_chatter_lock(bool on)
{
    // Without the thread nothing else takes the mutex, so nothing is locked.
    if (!cq_queue.running) return;
    if (on)
        plat_mutex_lock(cq_queue.lock);
    else
        plat_mutex_unlock(cq_queue.lock);
}

int stock_chatter_in(int64_t n, double *margin)
{
    *margin = NAN;
    if (n <= 0 || !cq_queue.running) return 1;
    if ((uint64_t)(n - 1) >= cq_queue.consumed.load()) return 0;
    // True while the job's slot has not been reused by a later job; a job that found no limit
    // gives 0.
    if ((uint64_t)n + CQ_JOBS - 1 >= cq_queue.submitted.load()) {
        const chatter_job &j = cq_queue.ring[(uint64_t)(n - 1) % CQ_JOBS];
        *margin = j.res.found ? j.res.margin : 0;
    }
    return 1;
}

int64_t stock_chatter_awaited(void) { return (int64_t)cq_queue.awaited; }

// ---- the stability request ----------------------------------------------------------------------------

// Entry and exit angles of a straight cut, as the straight-cut load takes them.
static void angles_of(const stock_stab_cut_t &c, double *pst, double *pex)
{
    double R = stock_tool.radius, D = stock_tool.diameter;
    // ae is clamped to [0.01, D]. Example: R 5, ae 5 gives kap = acos(0) = π/2, so 'u' spans 0 to
    // π/2 and the other case π/2 to π; 's' or full width spans 0 to π.
    double ae = fmin(fmax(c.ae, 0.01), D), kap = acos(fmax(1 - ae / R, -1.0));
    if (c.milling == 's' || ae >= D - 1e-6)
        *pst = 0, *pex = M_PI;
    else if (c.milling == 'u')
        *pst = 0, *pex = kap;
    else
        *pst = M_PI - kap, *pex = M_PI;
}

static bool speed_near(const stock_stab_t *out, double rpm)
{
    // Within 200 rpm of a speed already listed.
    for (int k = 0; k < out->n; k++)
        if (fabs(out->rpm[k] - rpm) <= 200) return true;
    return false;
}

static const double DIRS[2][2] = {{1, 0}, {0, 1}};

struct stab_cut {
    chatter_model_t model;
    double pst, pex, ap;
};

static double smallest_limit(const stab_cut &c, double rpm, double window)
{
    const stock_tool_t &t = stock_tool;
    // The smallest limit over both directions: a window search around rpm, or point checks at rpm
    // and at 99% and 98% of it.
    double kt = stock_mat.ktc, kr = stock_mat.krc / stock_mat.ktc, best = HUGE_VAL;
    for (const auto &dir : DIRS) {
        chatter_limit_t L;
        if (window > 0) {
            if (chatter_limit_window(&c.model, t.flutes, dir, &L, rpm, window, c.pst, c.pex, kt, kr, c.ap))
                best = fmin(best, L.limit);
            continue;
        }
        for (double share : {1.0, 0.99, 0.98})
            if (chatter_limit(&c.model, t.flutes, dir, false, &L, rpm * share, c.pst, c.pex, kt, kr, 0, HUGE_VAL, c.ap))
                best = fmin(best, L.limit);
    }
    return best;
}

static int stability_held(const stock_stab_cut_t *cuts, int n, stock_stab_t *out, double rpm, double lo, double hi,
                          double window)
{
    const stock_tool_t &t = stock_tool;
    // 0 unless the tool kind is at most TOOL_BULL, radius and ktc are positive, and both stock_dyn
    // and stock_comp are on.
    if (t.kind > TOOL_BULL || !(t.radius > 0) || !(stock_mat.ktc > 0) || !stock_dyn.on || !stock_comp.on) return 0;
    lo = fmax(lo, stock_dyn.rpm_range[0]), hi = fmin(hi, stock_dyn.rpm_range[1]);
    stab_cut sc[STOCK_STAB_CUTS];
    for (int c = 0; c < n; c++) {
        double rec[FRF_VALUES];
        // Each cut's modal record is built for its own depth, at least 0.01.
        frf_fill(rec, fmax(cuts[c].ap, 0.01));
        memcpy(&sc[c].model, rec, sizeof rec);
        angles_of(cuts[c], &sc[c].pst, &sc[c].pex);
        sc[c].ap = cuts[c].ap;
    }
    out->n = 0;
    // The requested speed is always the first one.
    out->rpm[out->n++] = rpm;
    double kt = stock_mat.ktc, kr = stock_mat.krc / stock_mat.ktc;
    if (window > 0) {
        // Up to 15 speeds spaced by ratio from lo to hi: lo 5,000 and hi 20,000 give 10,000 at i =
        // 7. Speeds within 200 of rpm, or beyond STOCK_STAB_SPEEDS, are dropped.
        for (int i = 0; i <= 14 && lo > 0; i++) {
            double s = round(lo * pow(hi / lo, i / 14.0));
            if (fabs(s - rpm) > 200 && out->n < STOCK_STAB_SPEEDS) out->rpm[out->n++] = s;
        }
    } else {
        for (int c = 0; c < n; c++)
            for (const auto &dir : DIRS) {
                chatter_limit_t L;
                if (!chatter_limit(&sc[c].model, t.flutes, dir, true, &L, rpm, sc[c].pst, sc[c].pex, kt, kr, lo, hi,
                                   sc[c].ap) ||
                    !(L.best_rpm >= lo))
                    continue;
                // Example: a best speed of 9,900 gives 10,000, so the 99% point check in
                // smallest_limit lands on 9,900; it is capped at hi.
                double s = fmin(round(L.best_rpm / 0.99), hi);
                if (!speed_near(out, s) && out->n < STOCK_STAB_SPEEDS) out->rpm[out->n++] = s;
            }
    }
    for (int c = 0; c < n; c++)
        for (int k = 0; k < out->n; k++) out->alim[c][k] = smallest_limit(sc[c], out->rpm[k], window);
    return 1;
}

int stock_stability(const stock_stab_cut_t *cuts, int n, stock_stab_t *out, double rpm, double lo, double hi,
                    double window)
{
    if (n < 1 || n > STOCK_STAB_CUTS) return 0;
    // Drains every queued check, then holds the chatter mutex so the thread stays idle during the
    // request.
    stock_chatter_sync();
    stock_chatter_lock(true);
    int ok = stability_held(cuts, n, out, rpm, lo, hi, window);
    stock_chatter_lock(false);
    return ok;
}
