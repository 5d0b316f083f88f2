// Sound output: the frame clock the scheduler drives once a millisecond of virtual time, the WAV
// writer with its FNV-1a hash and meter, the live ring (single writer, readers on any thread
// through sequence counters) and the live player that renders from it at any speed, the sound
// player's WAV, the recording's sound frames and the playback of recorded frames.
#include "machine/sound_out.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/plant.h"
#include "machine/sndmeter.h"
#include "sim/rec.h"
#include "sim/sim.h"

uint64_t sound_next = UINT64_MAX;

// TICKS_MS is the number of simulation ticks in one millisecond, the length of one frame. RING
// slots hold the most recent 4096 milliseconds. The live player starts reading BEHIND milliseconds
// before the time it is asked for. At most KNOCKS knocks are kept for the summary.
constexpr uint64_t TICKS_MS = SIM_HZ / 1000;
constexpr int RING = 4096, BEHIND = 64, KNOCKS = 8;
static const uint64_t FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;

// Playback carries: the fraction of a step per axis not yet played, and the frames fed.
static struct {
    // The fractional steps per axis that are still owed. They are added to the next millisecond's
    // interpolated rate so that slow rates still produce whole steps.
    double carry[3];
    uint64_t fed;
} PB;

// ---- WAV files ----------------------------------------------------------------------------------

struct wav_file {
    FILE *f;
    char path[512];
    bool failed;
    plat_out out;
};

// Writes v as four little-endian bytes, the byte order that RIFF sizes use.
static void put32(uint8_t *b, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (8 * i));
}

// Every stereo frame takes 8 bytes (two 4-byte floats). So the RIFF size is the 58-byte header,
// minus the 8 bytes of "RIFF" and its size field, plus 8 per frame. For example, 48000 frames give
// 384050.
static void header(uint8_t h[58], uint32_t frames)
{
    memcpy(h, "RIFF", 4);
    put32(h + 4, 8 * frames + 50);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 18);
    const uint8_t fmt[18] = {3, 0, 2, 0, 0x80, 0xbb, 0, 0, 0, 0xdc, 5, 0, 8, 0, 32, 0, 0, 0};
    memcpy(h + 20, fmt, 18);
    memcpy(h + 38, "fact", 4);
    put32(h + 42, 4);
    put32(h + 46, frames);
    memcpy(h + 50, "data", 4);
    put32(h + 54, 8 * frames);
}

// The file is written under "%s.tmp" and moved over the path when it closes whole.
static bool wav_create(wav_file *w, const char *path)
{
    snprintf(w->path, sizeof w->path, "%s", path);
    w->failed = false;
    w->f = plat_out_open(&w->out, path, nullptr);
    if (!w->f) return false;
    uint8_t h[58];
    // The header is written first with zero frames so the samples land after it. wav_finish
    // rewrites it once the count is known.
    header(h, 0);
    // A short header write still returns true. The failure is kept in w->failed and reported later
    // through sound_failed.
    w->failed = fwrite(h, 1, sizeof h, w->f) != sizeof h;
    return true;
}

static void wav_write(wav_file *w, const float *x, size_t n)
{
    if (w->f && fwrite(x, sizeof(float), n, w->f) != n) w->failed = true;
}

static void wav_finish(wav_file *w, uint64_t frames)
{
    if (!w->f) return;
    uint8_t h[58];
    header(h, (uint32_t)frames);
    // The header is rewritten in place at offset 0 with the final frame count. Any flush, seek or
    // write error marks the file as failed, and plat_out_close is then told not to keep it.
    if (fflush(w->f) || fseek(w->f, 0, SEEK_SET) || fwrite(h, 1, sizeof h, w->f) != sizeof h) w->failed = true;
    if (!plat_out_close(&w->out, !w->failed)) w->failed = true;
    w->f = nullptr;
}

// ---- the live ring ------------------------------------------------------------------------------

struct ring_slot {
    // This is a sequence counter. It is odd while ring_put is copying into the slot and even when
    // the copy is whole, so a reader can tell whether it raced a write.
    std::atomic<int32_t> seq;
    std::atomic<int32_t> gen;
    std::atomic<int64_t> ms;
    double v[SOUND_VOICES];
    double e[SOUND_EDGES];
};

struct live_ring {
    bool started, enabled;
    // latest is the newest millisecond that was put, with 0 meaning the ring is empty. last_click
    // is the newest millisecond that carried a knock or an edge.
    std::atomic<int64_t> latest, last_click;
    // The ring's generation. A slot counts only if it was written in the current generation, so
    // bumping gen invalidates every slot at once.
    std::atomic<int32_t> gen;
    ring_slot slot[RING];
};
static live_ring &ring = plat_pages_of<live_ring>();   // mapped on first touch

static void ring_put(int64_t ms, const double v[SOUND_VOICES], const double e[SOUND_EDGES])
{
    // The slot is chosen by ms modulo RING, so a write for ms + 4096 overwrites ms. Readers detect
    // this through the stored ms.
    ring_slot &s = ring.slot[ms % RING];
    int32_t q = s.seq.load(std::memory_order_relaxed);
    // Making seq odd before the copy, and even again after it, lets ring_get retry a slot that it
    // read halfway through an update.
    s.seq.store(q + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);
    s.gen.store(ring.gen.load(), std::memory_order_relaxed);
    s.ms.store(ms, std::memory_order_relaxed);
    memcpy(s.v, v, sizeof s.v);
    memcpy(s.e, e, sizeof s.e);
    s.seq.store(q + 2, std::memory_order_release);
    ring.latest.store(ms, std::memory_order_release);
    // Voices 63 to 65, or any nonzero edge, mark the millisecond as a click for
    // sound_live_sounding.
    bool click = v[63] > 0 || v[64] > 0 || v[65] > 0;   // a knock
    for (int i = 0; i < SOUND_EDGES; i++) click = click || e[i] != 0;
    if (click) ring.last_click.store(ms);
}

// 1 found, 0 missing, -1 past the latest.
static int ring_get(int64_t ms, double v[SOUND_VOICES], double e[SOUND_EDGES])
{
    int64_t latest = ring.latest.load(std::memory_order_acquire);
    // A latest of 0 means nothing has been written since the start or a seek. A time ahead of the
    // writer tells the player to stop scanning rather than skip.
    if (latest == 0 || latest < ms) return -1;
    if (ms < 0) return 0;
    ring_slot &s = ring.slot[ms % RING];
    // The read is retried up to 8 times if the slot is odd or changes during the copy. If it never
    // settles, the millisecond is treated as missing.
    for (int tries = 0; tries < 8; tries++) {
        int32_t q = s.seq.load(std::memory_order_acquire);
        if (q & 1) continue;
        int32_t gen = s.gen.load(std::memory_order_relaxed);
        int64_t at = s.ms.load(std::memory_order_relaxed);
        memcpy(v, s.v, sizeof s.v);
        memcpy(e, s.e, sizeof s.e);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.seq.load(std::memory_order_relaxed) != q) continue;
        // The slot holds this millisecond only if its stored ms and generation both match. A slot
        // left over from 4096 ms earlier or from before a seek reads as missing.
        return at == ms && gen == ring.gen.load() ? 1 : 0;
    }
    return 0;
}

bool sound_live_voices(int64_t ms, double v[SOUND_VOICES])
{
    double e[SOUND_EDGES];
    return ring_get(ms, v, e) == 1;
}

bool sound_live_mpos(double out[3])
{
    double v[SOUND_VOICES], e[SOUND_EDGES];
    if (ring_get(ring.latest.load(), v, e) != 1) return false;
    // The position is taken from voices 60 to 62 of the newest frame.
    for (int k = 0; k < 3; k++) out[k] = v[60 + k];
    return true;
}

// ---- the live player ----------------------------------------------------------------------------

static struct {
    sound_synth_t synth;
    double prev[SOUND_VOICES], cur[SOUND_VOICES];
    int64_t pos;
    bool started;
    int32_t gen_seen;
    double gain, silence_s;
    uint64_t blocks, held;
    float block[2 * SOUND_BLOCK];
    int read;
    double edges[SOUND_EDGES];
} LP;

static void live_block(int64_t t, bool hold, const sound_listener_t *l, double volume, float out[2 * SOUND_BLOCK])
{
    int32_t gen = ring.gen.load();
    // On the first block, or after a seek bumped the generation, reading restarts BEHIND
    // milliseconds before t, clamped at 0. This keeps the player from replaying old frames.
    if (gen != LP.gen_seen || !LP.started) {
        LP.gen_seen = gen;
        LP.started = true;
        LP.pos = t < BEHIND ? 0 : t - BEHIND;
    }
    double edges[SOUND_EDGES] = {}, newest[SOUND_VOICES];
    bool found = false;
    if (!hold && LP.pos < t) {
        // The scan starts after the last frame played, but never earlier than t - BEHIND. For
        // example, with pos 100 and t 300 it reads milliseconds 236 to 300.
        for (int64_t m = LP.pos + 1 > t - BEHIND ? LP.pos + 1 : t - BEHIND; m <= t; m++) {
            double v[SOUND_VOICES], e[SOUND_EDGES];
            int r = ring_get(m, v, e);
            if (r < 0) break;
            if (!r) continue;
            // Edges from every millisecond read are summed, so clicks are kept even when one block
            // covers several milliseconds. For voices, only the newest frame is used.
            for (int i = 0; i < SOUND_EDGES; i++) edges[i] += e[i];
            memcpy(newest, v, sizeof newest);
            found = true;
            LP.pos = m;
        }
    }
    memcpy(LP.prev, LP.cur, sizeof LP.prev);
    if (found) memcpy(LP.cur, newest, sizeof LP.cur);
    else LP.held++;
    memcpy(LP.edges, edges, sizeof edges);
    sound_render(&LP.synth, LP.prev, LP.cur, edges, l, out);
    for (int i = 0; i < SOUND_BLOCK; i++) {
        // The gain ramps by 10 per second per sample, so a full fade in or out takes 4800 samples,
        // which is 100 blocks. hold fades the output out instead of cutting it.
        LP.gain += hold ? -10.0 / SOUND_RATE : 10.0 / SOUND_RATE;
        LP.gain = LP.gain < 0 ? 0 : LP.gain > 1 ? 1 : LP.gain;
        out[2 * i] = (float)(out[2 * i] * LP.gain * volume);
        out[2 * i + 1] = (float)(out[2 * i + 1] * LP.gain * volume);
    }
    // Each silent or fully faded block adds one millisecond of silence. sound_live_render reports
    // true until this reaches one second.
    if (sound_silent(LP.cur, edges) || LP.gain == 0) LP.silence_s += 0.001;
    else LP.silence_s = 0;
    LP.blocks++;
    // The new block is read from its first sample.
    LP.read = 0;
}

void sound_live_enable(bool on) { ring.enabled = on; }

void sound_live_restart(void)
{
    LP.started = false;
    LP.silence_s = 0;
    memset(LP.prev, 0, sizeof LP.prev);
    memset(LP.cur, 0, sizeof LP.cur);
    // Setting read to a full block forces the next sample to render a fresh block.
    LP.read = SOUND_BLOCK;
}

bool sound_live_render(float *out, int count, bool hold, double start, double step, double volume)
{
    sound_listener_t l;
    sound_listener_live(&l);
    // Each output sample i belongs to the time start + i × step. A block is rendered at the time
    // of the first sample that needs it. At 2× speed (step 2/48000) each 48-sample block advances
    // t by 2 ms, so live_block reads two frames per block.
    for (int i = 0; i < count; i++) {
        // A whole millisecond is not lost to the rounding of start + i × step.
        if (LP.read >= SOUND_BLOCK)
            live_block((int64_t)floor((start + i * step) * 1000 + 1e-9), hold, &l, volume, LP.block);
        out[2 * i] = LP.block[2 * LP.read];
        out[2 * i + 1] = LP.block[2 * LP.read + 1];
        LP.read++;
    }
    return LP.silence_s < 1;
}

bool sound_live_sounding(void)
{
    double v[SOUND_VOICES], e[SOUND_EDGES];
    int64_t latest = ring.latest.load();
    // A click later than the player's position counts as sounding even if the newest frame is
    // silent.
    if (ring.last_click.load() > LP.pos) return true;
    return latest > 0 && ring_get(latest, v, e) == 1 && !sound_silent(v, e);
}

void sound_live_stats(uint64_t *blocks, uint64_t *held)
{
    *blocks = LP.blocks;
    *held = LP.held;
}

void sound_live_seek(void)
{
    // Bumping the generation invalidates every slot and makes live_block reposition. Setting
    // latest to 0 makes ring_get answer "past the latest" until playback puts a new frame.
    // Clearing the carry keeps steps from before the seek out of the new playback.
    ring.gen.fetch_add(1);
    ring.latest.store(0);
    for (double &c : PB.carry) c = 0;
}

// ---- the run's WAV, the sound player's file, the recording --------------------------------------

static struct {
    wav_file file;
    bool open;
    sound_synth_t synth;
    sound_frame_t frame, prev_frame;
    double prev[SOUND_VOICES], cur[SOUND_VOICES], edges[SOUND_EDGES];
    bool have_prev, skipped, last_silent;
    // since counts the milliseconds since the last capture and is passed to sound_capture as n.
    // skipped marks that the clock ran with no consumer, so the next capture is fresh.
    int since;
    uint64_t frames;
    int n_knocks;
    double knock_t[KNOCKS], knock_e[KNOCKS];
    double tooth_min, tooth_max, tooth_sum;
    uint64_t tooth_n;
    uint64_t hash;
    sndmeter *meter;
    // the recording's frame steps
    int64_t rec_pulses_ms;
    // Plant pulse counts at the last recorded frame. The recording derives steps from them instead
    // of taking the frame's own steps.
    double rec_steps_from[3];
    bool rec_have;
} W;

static struct {
    wav_file file;
    bool open;
    // acc collects 1/factor per millisecond. Each whole unit produces one block of the player's
    // file.
    double factor, acc;
    uint64_t samples;
} P;

static bool recording_wants;

static void schedule_next_ms(void)
{
    // A frame that is already scheduled is left alone. Otherwise the next frame falls on the first
    // whole millisecond after now: at 2.5 ms it lands at 3 ms.
    if (sound_next != UINT64_MAX) return;
    sound_next = (sim.now / TICKS_MS + 1) * TICKS_MS;
}

bool sound_wav_open(const char *path, char *msg, size_t size)
{
    // The meter is freed before the memset because clearing W would otherwise lose its pointer.
    if (W.meter) sndmeter_free(W.meter);
    memset((void *)&W, 0, sizeof W);
    if (!wav_create(&W.file, path)) {
        // TRANSLATORS: %s is a file's path.
        tr_snprintf(msg, size, i18n_gettext("cli", "cannot write %s"), path);
        return false;
    }
    W.open = true;
    W.hash = FNV_BASIS;
    W.meter = sndmeter_new(SOUND_RATE);
    sound_synth_init(&W.synth);
    // The first frame is taken at the tick of 1 ms.
    sound_next = TICKS_MS;
    return true;
}

static void live_init(void)
{
    sound_synth_init(&LP.synth);
    LP.started = false;
    LP.gain = 0;
    LP.silence_s = 0;
    LP.blocks = LP.held = 0;
    LP.read = SOUND_BLOCK;
    memset(LP.prev, 0, sizeof LP.prev);
    memset(LP.cur, 0, sizeof LP.cur);
}

void sound_live_start(void)
{
    live_init();
    ring.started = true;
    schedule_next_ms();
}

bool sound_player_open(const char *path, char *msg, size_t size, double factor)
{
    // The test !(factor > 0) also rejects NaN.
    if (!(factor > 0) || !wav_create(&P.file, path)) {
        tr_snprintf(msg, size, i18n_gettext("cli", "cannot write %s (or the factor %g is not above 0)"), path, factor);
        return false;
    }
    P.open = true;
    P.factor = factor;
    P.acc = 0;
    P.samples = 0;
    // The player file is rendered through the live player, so the live ring has to run and be
    // enabled.
    sound_live_start();
    ring.enabled = true;
    return true;
}

void sound_frames_for_recording(bool on)
{
    recording_wants = on;
    if (on) schedule_next_ms();
}

static void note_knock(double t, double e)
{
    // A knock with no energy, or one beyond the first KNOCKS knocks, is not recorded.
    if (e <= 0 || W.n_knocks >= KNOCKS) return;
    W.knock_t[W.n_knocks] = t;
    W.knock_e[W.n_knocks++] = e;
}

static void note_tooth(double tpf)
{
    // Only tooth frequencies above 1 count. The first one counted sets both the minimum and the
    // maximum.
    if (!(tpf > 1)) return;
    if (!W.tooth_n || tpf < W.tooth_min) W.tooth_min = tpf;
    if (!W.tooth_n || tpf > W.tooth_max) W.tooth_max = tpf;
    W.tooth_sum += tpf;
    W.tooth_n++;
}

// One block of the run's WAV from the previous and current voices.
static void wav_block(void)
{
    sound_listener_t l;
    sound_listener_wav(&l);
    float out[2 * SOUND_BLOCK];
    sound_render(&W.synth, W.prev, W.cur, W.edges, &l, out);
    wav_write(&W.file, out, 2 * SOUND_BLOCK);
    const uint8_t *b = (const uint8_t *)out;
    // FNV-1a over the bytes of the float samples exactly as they were written.
    for (size_t i = 0; i < sizeof out; i++) W.hash = (W.hash ^ b[i]) * FNV_PRIME;
    sndmeter_add(W.meter, out, SOUND_BLOCK, 2);
}

static void player_blocks(int64_t ms)
{
    // With factor 2 a block is written every second millisecond. With factor 0.5 two blocks are
    // written per millisecond, and the second finds no new frame and holds.
    P.acc += 1 / P.factor;
    sound_listener_t l;
    sound_listener_wav(&l);
    while (P.acc >= 1) {
        P.acc -= 1;
        float out[2 * SOUND_BLOCK];
        live_block(ms, false, &l, 1, out);
        wav_write(&P.file, out, 2 * SOUND_BLOCK);
        P.samples += SOUND_BLOCK;
    }
}

static void record_frame(int64_t ms, const sound_frame_t *f)
{
    char text[1100];
    double steps[3];
    for (int a = 0; a < 3; a++) steps[a] = f->steps[a];
    const int64_t *pulses = plant.pulses;
    if (W.rec_have && ms > W.rec_pulses_ms)
        for (int a = 0; a < 3; a++) steps[a] = (double)(pulses[a] - (int64_t)W.rec_steps_from[a]) / (double)(ms - W.rec_pulses_ms);
    for (int a = 0; a < 3; a++) W.rec_steps_from[a] = (double)pulses[a];
    W.rec_pulses_ms = ms;
    W.rec_have = true;
    const char *T = "true", *F = "false";
    snprintf(text, sizeof text,
             "\"rps\":[%.3f,%.3f,%.3f],\"steps\":[%.2f,%.2f,%.2f],\"load\":[%.3f,%.3f,%.3f],\"hold\":[%.0f,%.0f,%.0f],"
             "\"f1\":%.2f,\"m\":%.3f,\"amps\":%.3f,\"fc\":%.0f,\"frot\":%.2f,\"tpf\":%.2f,"
             "\"harm\":[%.4g,%.4g,%.4g,%.4g,%.4g,%.4g,%.4g],\"mrr\":%.1f,\"chat_hz\":%.1f,\"chat\":%.3f,"
             "\"pump\":%.0f,\"mpos\":[%.3f,%.3f,%.3f],\"km1\":%s,\"estop\":%s,\"probe\":%s",
             f->rps[0], f->rps[1], f->rps[2], steps[0], steps[1], steps[2], f->load[0], f->load[1], f->load[2],
             f->hold[0], f->hold[1], f->hold[2], f->f1, f->m, f->amps, f->fc, f->frot, f->tpf, f->harm[0], f->harm[1],
             f->harm[2], f->harm[3], f->harm[4], f->harm[5], f->harm[6], f->mrr, f->chat_hz, f->chat, f->pump,
             f->mpos[0], f->mpos[1], f->mpos[2], f->km1 ? T : F, f->estop ? T : F, f->probe ? T : F);
    rec_sound((uint64_t)ms * TICKS_MS, text);
}

// One millisecond of the frame clock.
static void frame_ms(int64_t ms)
{
    bool live = ring.started && ring.enabled, rec = recording_wants && rec_mcap_file();
    // With no consumer the frame is skipped. latest is cleared once so live readers see an empty
    // ring rather than stale voices.
    if (!live && !W.open && !P.open && !rec) {
        if (!W.skipped) ring.latest.store(0);
        W.skipped = true;
        return;
    }
    W.since++;
    bool only_live = !W.open && !P.open && !rec;
    // When the only consumer is the live ring and the last frame was silent, a capture is taken
    // only every 8 ms until sound returns.
    if (only_live && W.last_silent && W.since < 8) return;
    // A capture after skipped milliseconds, or the very first one, is fresh. It gets no rates, no
    // knock and no edges.
    bool fresh = W.skipped || !W.have_prev;
    sound_capture(&W.frame, W.since, fresh);
    W.since = 0;
    W.skipped = false;
    sound_frame_t *f = &W.frame;
    if (!fresh) note_knock((double)ms / 1000, f->hit);
    note_tooth(f->tpf);
    sound_edges(fresh ? nullptr : &W.prev_frame, f, W.edges);
    W.prev_frame = *f;
    memcpy(W.prev, W.cur, sizeof W.prev);
    sound_voices(f, W.cur);
    // On the first frame the previous voices equal the current ones, so the first block does not
    // glide in from zero.
    if (!W.have_prev) memcpy(W.prev, W.cur, sizeof W.prev);
    W.have_prev = true;
    W.last_silent = sound_silent(W.cur, W.edges);
    if (live) ring_put(ms, W.cur, W.edges);
    if (P.open) player_blocks(ms);
    if (W.open) wav_block();
    // The recording keeps one frame every 10 ms.
    if (rec && ms % 10 == 0) record_frame(ms, f);
    W.frames++;
}

void sound_before_advance(uint64_t t)
{
    while (sound_next != UINT64_MAX && sound_next <= t) {
        frame_ms((int64_t)(sound_next / TICKS_MS));
        // The check keeps the "none wanted" value from being turned back into a real tick.
        if (sound_next != UINT64_MAX) sound_next += TICKS_MS;
    }
}

void sound_close(void)
{
    if (P.open) wav_finish(&P.file, P.samples);
    P.open = false;
    // The synthesiser's sample index counts the stereo frames written to the run's WAV.
    if (W.open) wav_finish(&W.file, W.synth.n);
    W.open = false;
    sound_next = UINT64_MAX;
}

bool sound_failed(void) { return W.file.failed || P.file.failed; }

// ---- playback of recorded frames ----------------------------------------------------------------

static void read3(json_node *o, const char *key, double out[3])
{
    json_node *a = json_get(o, key);
    for (int k = 0; k < 3; k++) out[k] = json_num(json_at(a, (size_t)k), 0);
}

static bool flag_of(json_node *o, const char *key)
{
    json_node *n = json_get(o, key);
    return n && n->kind == JSON_BOOL && n->flag;
}

bool sound_rec_parse(json_node *o, sound_frame_t *f, double seconds)
{
    // An object without "rps" is not a sound frame. Zeroing the frame leaves hit and
    // t_ms-independent fields at 0.
    if (!json_get(o, "rps")) return false;
    *f = sound_frame_t{};
    f->t_ms = (int64_t)llround(seconds * 1000);
    read3(o, "rps", f->rps);
    read3(o, "steps", f->steps);
    read3(o, "load", f->load);
    read3(o, "hold", f->hold);
    read3(o, "mpos", f->mpos);
    f->f1 = json_num(json_get(o, "f1"), 0);
    f->m = json_num(json_get(o, "m"), 0);
    f->amps = json_num(json_get(o, "amps"), 0);
    f->fc = json_num(json_get(o, "fc"), 0);
    f->frot = json_num(json_get(o, "frot"), 0);
    f->tpf = json_num(json_get(o, "tpf"), 0);
    json_node *h = json_get(o, "harm");
    for (int k = 0; k < 7; k++) f->harm[k] = json_num(json_at(h, (size_t)k), 0);
    f->mrr = json_num(json_get(o, "mrr"), 0);
    f->chat_hz = json_num(json_get(o, "chat_hz"), 0);
    f->chat = json_num(json_get(o, "chat"), 0);
    f->pump = json_num(json_get(o, "pump"), 0);
    f->km1 = flag_of(o, "km1");
    f->estop = flag_of(o, "estop");
    f->probe = flag_of(o, "probe");
    return true;
}

static double mix(double a, double b, double w) { return a + (b - a) * w; }
// Values that are 0 on either side are switched rather than blended, holding a until w reaches 1.
// For example, fc 0 → 8000 at w 0.5 stays 0 instead of gliding up from zero.
static double mix_set(double a, double b, double w) { return a > 0 && b > 0 ? mix(a, b, w) : w < 1 ? a : b; }

// The frame played this millisecond, its voices and edges.
static void played(const sound_frame_t *a, const sound_frame_t *b, const sound_frame_t *prev, double w,
                   double v[SOUND_VOICES], double e[SOUND_EDGES], double *hit)
{
    sound_frame_t f = *a;
    for (int k = 0; k < 3; k++) {
        f.rps[k] = mix(a->rps[k], b->rps[k], w);
        f.load[k] = mix(a->load[k], b->load[k], w);
        f.hold[k] = mix(a->hold[k], b->hold[k], w);
        f.mpos[k] = mix(a->mpos[k], b->mpos[k], w);
        double rate = mix(a->steps[k], b->steps[k], w) + PB.carry[k];
        // Only whole steps are played, and the remainder carries over. A rate of 0.4 per ms plays
        // 0, 0, 1, 0, 1.
        f.steps[k] = floor(rate);
        PB.carry[k] = rate - f.steps[k];
    }
    f.f1 = mix(a->f1, b->f1, w), f.m = mix(a->m, b->m, w), f.amps = mix(a->amps, b->amps, w);
    f.frot = mix(a->frot, b->frot, w), f.mrr = mix(a->mrr, b->mrr, w), f.chat = mix(a->chat, b->chat, w);
    f.pump = mix(a->pump, b->pump, w);
    for (int k = 0; k < 7; k++) f.harm[k] = mix(a->harm[k], b->harm[k], w);
    f.fc = mix_set(a->fc, b->fc, w), f.tpf = mix_set(a->tpf, b->tpf, w), f.chat_hz = mix_set(a->chat_hz, b->chat_hz, w);
    f.hit = 0;
    // The frames carry no knock energy, so a knock is made when tpf crosses 1. Its energy is the
    // sum of the first four harmonics on the cutting side.
    if (prev && prev->tpf <= 1 && a->tpf > 1) f.hit = a->harm[0] + a->harm[1] + a->harm[2] + a->harm[3];
    if (prev && prev->tpf > 1 && a->tpf <= 1) f.hit = prev->harm[0] + prev->harm[1] + prev->harm[2] + prev->harm[3];
    *hit = f.hit;
    sound_voices(&f, v);
    sound_edges(prev, a, e);
}

void sound_play_wav(const sound_frame_t *a, const sound_frame_t *b, const sound_frame_t *prev, double frac)
{
    if (!W.open) return;
    double v[SOUND_VOICES], hit;
    memcpy(W.prev, W.cur, sizeof W.prev);
    played(a, b, prev, frac, v, W.edges, &hit);
    memcpy(W.cur, v, sizeof W.cur);
    if (!W.have_prev) memcpy(W.prev, W.cur, sizeof W.prev);
    W.have_prev = true;
    // The knock time is the end of the millisecond this block renders.
    note_knock((double)(W.frames + 1) / 1000, hit);
    note_tooth(mix_set(a->tpf, b->tpf, frac));
    wav_block();
    W.frames++;
}

void sound_play_live(int64_t ms, const sound_frame_t *a, const sound_frame_t *b, const sound_frame_t *prev,
                     double frac)
{
    double v[SOUND_VOICES], e[SOUND_EDGES], hit;
    played(a, b, prev, frac, v, e, &hit);
    // Negative milliseconds are not put because the ring indexes by ms modulo RING.
    if (ring.started && ring.enabled && ms >= 0) ring_put(ms, v, e);
    PB.fed++;
}

uint64_t sound_play_fed(void) { return PB.fed; }

// ---- the run summary ----------------------------------------------------------------------------

static double dbfs(double x) { return x > 0 ? 20 * log10(x) : -300; }

void sound_summary(FILE *f)
{
    if (P.file.path[0]) {
        uint64_t blocks, held;
        sound_live_stats(&blocks, &held);
        fputs("  \"sound_player\": {\"wav\": ", f);
        json_fput_str(f, P.file.path);
        fprintf(f, ", \"factor\": %g, \"s\": %.3f, \"blocks\": %" PRIu64 ", \"held\": %" PRIu64 "},\n", P.factor,
                (double)P.samples / SOUND_RATE, blocks, held);
    }
    if (!W.file.path[0]) return;
    uint64_t n = W.synth.n;
    // sumsq is divided by 2n, the samples of both channels over n frames.
    double rms = n ? sqrt(W.synth.sumsq / (2.0 * (double)n)) : 0;
    char tooth[100] = "null";
    if (W.tooth_n)
        snprintf(tooth, sizeof tooth, "[%.3f, %.3f, %.3f]", W.tooth_min, W.tooth_sum / (double)W.tooth_n, W.tooth_max);
    double l[3];
    sound_listener_mm(l);
    fputs("  \"sound\": {\"wav\": ", f);
    json_fput_str(f, W.file.path);
    fprintf(f,
            ", \"s\": %.3f, \"peak_dbfs\": %.2f, \"rms_dbfs\": %.2f, \"clipped\": %" PRIu64
            ", \"tooth_hz\": %s, \"listener_mm\": [%.1f, %.1f, %.1f], \"room\": \"%s\", \"hash\": \"%016" PRIx64 "\"},\n",
            (double)n / SOUND_RATE, dbfs(W.synth.peak), dbfs(rms), W.synth.clipped, tooth, l[0], l[1], l[2],
            sound_room_name(W.synth.room < 0 ? sound_room() : W.synth.room), W.hash);
    fputs("  \"sound_hits\": [", f);
    for (int i = 0; i < W.n_knocks; i++) fprintf(f, "%s[%.3f, %.2f]", i ? ", " : "", W.knock_t[i], W.knock_e[i]);
    fputs("],\n  \"sound_meter\": ", f);
    sndmeter_json(W.meter, f, -20);
    fputs(",\n", f);
}
