// Recording player: loading an MCAP recording (UI frames, path samples, console lines, host
// inputs, sound frames), the timeline (seek, play, speed), which frame, path samples and console
// lines each turn shows to the window and the browsers, the recorded sound fed to the live ring
// or rendered into the WAV, and branching a live run from an instant. Frames, samples and lines
// are found by binary search.
#include "ui/player.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/sound_out.h"
#include "session/rt.h"
#include "ui/api_control.h"
#include "ui/bridge.h"
#include "ui/ui_msg.h"
#include "ui/ui_state.h"
#include "ui/ws.h"

// The most entries the branch argv may hold before its tail. The check in player_branch_argv lets
// n reach MAX_ARGS + 1, counting the executable. The six tail entries and the null end then use at
// most MAX_ARGS + 8 of the MAX_ARGS + 9 slots.
enum { MAX_ARGS = 86 };

// A recorded time in seconds and a heap string that the vector owns; player_unload frees it.
struct timed_text {
    double t;
    char *text;
};

// A growable array. realloc moves the elements as bytes, so it is used here only with plain
// structs and pointers.
template <typename T>
struct player_vec {
    T *p = nullptr;
    int n = 0, cap = 0;
    bool push(const T &v)
    {
        if (n == cap) {
            // Capacity goes 1024, 2048, 4096 and so on. If realloc fails, push returns false and
            // p, n and cap stay as they were.
            int c = cap ? cap * 2 : 1024;
            T *q = (T *)realloc((void *)p, sizeof(T) * (size_t)c);
            if (!q) return false;
            p = q, cap = c;
        }
        p[n++] = v;
        return true;
    }
};

// The one player state. player_load fills the vectors and resets the playback fields; the turn,
// seek and sound code all read and move the same cursors.
static struct {
    bool loaded;
    char mcap[1024];
    player_vec<timed_text> frames, lines;
    player_vec<player_sample_t> samples;
    player_vec<char *> inputs;
    player_vec<sound_frame_t> srec;
    // The latest message log time seen on any channel, in seconds, even on topics the player
    // ignores; it is the timeline's end.
    double end_t;
    // playback
    double play_t, speed, pub_t, last_wall, next_pub;
    // resend_all makes the next publication start its path range at sample 0. s_reseek makes
    // feed_sound find the sound cursor again from play_t. started records that the first turn has
    // anchored the wall clocks.
    bool playing, resend_all, s_reseek, started;
    // Counts seeks; it goes to browsers and the bridge with each state.
    uint32_t epoch;
    // line_i is the first console line not yet shown. s_i is the last sound frame at or before the
    // fed millisecond, or -1 before the first.
    int line_i, s_i;
    // The last millisecond already fed to the live sound.
    int64_t s_fed;
    // Atomic because the interrupt handler sets it while player_run's loop reads it.
    std::atomic<bool> stop;
    int argc;
    char **argv;
} PL;

// ---- loading ------------------------------------------------------------------------------------

static uint64_t le(const uint8_t *b, int n)
{
    // Little-endian read of n bytes: {0x34, 0x12} with n = 2 gives 0x1234.
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[i];
    return v;
}

static char *dup_n(const char *s, size_t n)
{
    // Payloads in the file buffer are not zero-terminated, so they are copied with a terminator.
    // It returns null if malloc fails.
    char *d = (char *)malloc(n + 1);
    if (d) memcpy(d, s, n), d[n] = 0;
    return d;
}

// The member of a one-member JSON message ("line" or "text").
static char *member_text(const char *data, size_t n, const char *key)
{
    // Returns a heap copy of the string member, or null when the copy, the parse or the lookup
    // gives nothing.
    char *text = dup_n(data, n), err[200];
    json_node *root = text ? json_parse(text, err, sizeof err) : nullptr;
    free(text);
    const char *s = json_str(json_get(root, key), nullptr);
    char *out = s ? strdup(s) : nullptr;
    json_free(root);
    return out;
}

static void take_message(const char *topic, double t, const char *data, size_t n)
{
    // Keeps the payload from its first "state": up to the final closing brace, leaving that brace
    // out. For {"t":1,"state":{…}} this keeps "state":{…}, a member list that browser_state and
    // player_publish splice into their own objects. A payload not ending in '}' is dropped.
    if (!strcmp(topic, "/ui/state")) {
        const char *s = (const char *)memmem(data, n, "\"state\":", 8);
        size_t len = s ? n - (size_t)(s - data) : 0;
        if (len && s[len - 1] == '}') PL.frames.push({t, dup_n(s, len - 1)});
    } else if (!strcmp(topic, "/machine")) {
        char *text = dup_n(data, n);
        const char *p = text ? strstr(text, "\"pos\":[") : nullptr;
        player_sample_t s = {t, 0, 0, 0};
        if (p && sscanf(p + 7, "%lf,%lf,%lf", &s.x, &s.y, &s.z) == 3) PL.samples.push(s);
        free(text);
    } else if (!strcmp(topic, "/sound")) {
        char *text = dup_n(data, n), err[200];
        json_node *root = text ? json_parse(text, err, sizeof err) : nullptr;
        sound_frame_t f;
        if (root && sound_rec_parse(root, &f, t)) PL.srec.push(f);
        json_free(root);
        free(text);
    } else if (!strcmp(topic, "/input")) {
        if (char *line = member_text(data, n, "line")) PL.inputs.push(line);
    } else if (!strcmp(topic, "/serial/out")) {
        if (char *line = member_text(data, n, "line")) PL.lines.push({t, line});
    } else if (!strcmp(topic, "/events")) {
        // Events join the console lines with a ":: " prefix. The +4 covers the three prefix
        // characters and the terminator.
        if (char *text = member_text(data, n, "text")) {
            size_t len = strlen(text) + 4;
            char *line = (char *)malloc(len);
            if (line) snprintf(line, len, ":: %s", text), PL.lines.push({t, line});
            free(text);
        }
    }
}

// Walks MCAP records after the 8-byte magic. Each record is a 1-byte opcode, an 8-byte
// little-endian length and then the body. The walk stops at the first record whose length runs
// past the buffer.
static void walk(const uint8_t *b, size_t size)
{
    // Topic names by channel id. Only ids below 64 and names up to 31 bytes are kept, so messages
    // on other channels, or on channels not yet declared, are skipped.
    char topics[64][32] = {};
    for (size_t at = 8; at + 9 <= size;) {
        uint8_t op = b[at];
        uint64_t len = le(b + at + 1, 8);
        // Written as a subtraction so that a huge length cannot wrap the sum; the loop condition
        // already ensures at + 9 <= size.
        if (len > size - at - 9) break;
        const uint8_t *body = b + at + 9;
        // Channel record: the id is at offset 0 and the topic length at 4, with the topic text at
        // 8.
        if (op == 0x04 && len >= 8) {
            uint64_t id = le(body, 2), tl = le(body + 4, 4);
            if (id < 64 && tl <= 31 && 8 + tl <= len) memcpy(topics[id], body + 8, tl), topics[id][tl] = 0;
        } else if (op == 0x05 && len > 22) {
            uint64_t id = le(body, 2);
            double t = (double)le(body + 6, 8) / 1e9;
            if (t > PL.end_t) PL.end_t = t;
            if (id < 64 && topics[id][0]) take_message(topics[id], t, (const char *)body + 22, (size_t)len - 22);
        }
        at += 9 + len;
    }
}

static int by_time(const void *a, const void *b)
{
    double x = ((const timed_text *)a)->t, y = ((const timed_text *)b)->t;
    return x < y ? -1 : x > y;
}

void player_unload(void)
{
    // Frames, lines and inputs own their strings; samples and sound frames own nothing. Playback
    // fields are left alone and player_load resets them.
    for (int i = 0; i < PL.frames.n; i++) free(PL.frames.p[i].text);
    for (int i = 0; i < PL.lines.n; i++) free(PL.lines.p[i].text);
    for (int i = 0; i < PL.inputs.n; i++) free(PL.inputs.p[i]);
    free(PL.frames.p), free(PL.lines.p), free(PL.inputs.p), free(PL.samples.p), free(PL.srec.p);
    PL.frames = {}, PL.lines = {}, PL.inputs = {}, PL.samples = {}, PL.srec = {};
    PL.loaded = false;
    PL.end_t = 0;
}

bool player_load(const char *path, char *msg, size_t size)
{
    player_unload();
    int why = 0;
    FILE *f = plat_fopen_regular(path, false, &why);
    uint8_t *b = nullptr;
    long n = -1;
    if (f && !fseek(f, 0, SEEK_END) && (n = ftell(f)) >= 0 && !fseek(f, 0, SEEK_SET)) {
        // The +1 keeps malloc from getting a size of zero. An empty file then fails the length
        // check below and does not fail as a read error.
        b = (uint8_t *)malloc((size_t)n + 1);
        if (b && fread(b, 1, (size_t)n, f) != (size_t)n) free(b), b = nullptr;
    }
    if (f) fclose(f);
    // Any open, seek, tell, allocation or read failure ends here, reported with the reason
    // plat_fopen_regular gave.
    if (!b) {
        plat_read_error(msg, size, path, why);
        return false;
    }
    static const uint8_t MAGIC[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
    // Only the leading magic is compared. The 16-byte minimum rejects files too short to hold more
    // than it.
    if (n < 16 || memcmp(b, MAGIC, 8)) {
        free(b);
        tr_snprintf(msg, size, i18n_gettext("cli", "%s is not an MCAP file"), path);
        return false;
    }
    walk(b, (size_t)n);
    free(b);
    // A recording without frames is refused because player_publish always indexes a frame.
    if (!PL.frames.n) {
        player_unload();
        tr_snprintf(msg, size, i18n_gettext("cli", "%s holds no UI frames (/ui/state): record with --mcap"), path);
        return false;
    }
    // Only console lines are sorted, since they merge /serial/out and /events. Frames, samples and
    // sound frames are searched in file order, and count_upto takes that order as rising time.
    if (PL.lines.n > 1) qsort(PL.lines.p, (size_t)PL.lines.n, sizeof(timed_text), by_time);
    snprintf(PL.mcap, sizeof PL.mcap, "%s", path);
    PL.loaded = true;
    // A new load starts paused at 0 at speed 1. Its first publication resends the whole path, and
    // the sound cursor is found again.
    PL.play_t = 0, PL.playing = false, PL.speed = 1, PL.epoch = 0;
    PL.resend_all = true, PL.pub_t = -1, PL.line_i = 0, PL.s_i = -1, PL.s_fed = 0, PL.s_reseek = true;
    PL.started = false;
    PL.stop = false;
    return true;
}

bool player_active(void) { return PL.loaded; }
double player_end(void) { return PL.end_t; }
double player_position(void) { return PL.play_t; }
bool player_playing(void) { return PL.playing; }
int player_lines(void) { return PL.lines.n; }
const char *player_line(int i) { return i >= 0 && i < PL.lines.n ? PL.lines.p[i].text : nullptr; }

// The pointer stays valid only until the next load or unload.
const player_sample_t *player_samples(int *count)
{
    *count = PL.samples.n;
    return PL.samples.p;
}

// Keeps the pointers, not copies; player_branch_argv reads them later.
void player_args(int argc, char **argv)
{
    PL.argc = argc;
    PL.argv = argv;
}

// ---- the timeline -------------------------------------------------------------------------------

// How many of the n entries have their time at or before t.
template <typename T>
static int count_upto(const T *a, int n, double t, double (*time)(const T &))
{
    // Upper-bound search. For times {1, 2, 2, 3}, t = 2 gives 3 and t = 0.5 gives 0. Callers
    // subtract 1 to get the last entry at or before t.
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (time(a[mid]) <= t) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

static double text_t(const timed_text &x) { return x.t; }
static double sample_t(const player_sample_t &x) { return x.t; }
// Returns milliseconds, so the sound search passes its bound in milliseconds.
static double frame_ms(const sound_frame_t &x) { return (double)x.t_ms; }

void player_seek(double t)
{
    // Clamps to [0, end_t]: -3 becomes 0. line_i then skips every line at or before the new
    // position, so lines passed over by a seek are not shown.
    PL.play_t = t < 0 ? 0 : t > PL.end_t ? PL.end_t : t;
    PL.resend_all = true;
    PL.epoch++;
    PL.s_reseek = true;
    PL.pub_t = -1;
    PL.line_i = count_upto(PL.lines.p, PL.lines.n, PL.play_t, text_t);
}

void player_play(bool on)
{
    // Pressing play at the end starts again from 0.
    if (on && PL.play_t >= PL.end_t) player_seek(0);
    PL.playing = on;
}

void player_set_speed(double factor)
{
    // Factors of zero or below are ignored.
    if (factor > 0) PL.speed = factor;
}

void player_stop(void) { PL.stop = true; }

// ---- sound --------------------------------------------------------------------------------------

// The sound of millisecond m, live or into the WAV.
static void sound_ms(int64_t m, bool live)
{
    int n = PL.srec.n, before = PL.s_i;
    while (PL.s_i + 1 < n && PL.srec.p[PL.s_i + 1].t_ms <= m) PL.s_i++;
    static const sound_frame_t silence = {};
    const sound_frame_t *a = &silence, *b = &silence, *prev = nullptr;
    double w = 0;
    if (PL.s_i >= 0) {
        a = &PL.srec.p[PL.s_i];
        b = PL.s_i + 1 < n ? &PL.srec.p[PL.s_i + 1] : a;
        // Weight of the next frame, ramping over the 10 ms before it. With the next frame at 104
        // and m = 100, w is 0.6. Before the first frame both a and b are silence and w stays 0.
        if (b->t_ms - m < 10) w = 1 - (double)(b->t_ms - m) / 10;
        // prev is given only on the millisecond where s_i advanced, and only when a has a
        // predecessor.
        if (PL.s_i != before && PL.s_i > 0) prev = &PL.srec.p[PL.s_i - 1];
    }
    if (live) sound_play_live(m, a, b, prev, w);
    else sound_play_wav(a, b, prev, w);
}

static void feed_sound(void)
{
    if (!PL.srec.n) return;
    // After a load or seek, the cursor is set to the last frame at or before floor(play_t × 1000).
    // Feeding then resumes at the next millisecond.
    if (PL.s_reseek) {
        int64_t at = (int64_t)floor(PL.play_t * 1000);
        PL.s_i = count_upto(PL.srec.p, PL.srec.n, (double)at, frame_ms) - 1;
        PL.s_fed = at;
        PL.s_reseek = false;
        sound_live_seek();
    }
    // While playing, sound is fed ahead of the position: 0.1 s at speed 1, 0.25 s at speed 4.
    // While paused it is fed only up to play_t. Either way it stops at end_t.
    double lead = PL.playing ? 0.05 * (1 + PL.speed) : 0;
    int64_t upto = (int64_t)floor(fmin(PL.end_t, PL.play_t + lead) * 1000);
    for (int64_t m = PL.s_fed + 1; m <= upto; m++) sound_ms(m, true);
    // Each millisecond is fed once; s_fed moves back only through a reseek.
    if (upto > PL.s_fed) PL.s_fed = upto;
}

void player_render_wav(void)
{
    // Walks every millisecond from 1 to the end from the first frame on, writing to the WAV.
    PL.s_i = -1;
    int64_t last = (int64_t)floor(PL.end_t * 1000);
    for (int64_t m = 1; m <= last; m++) sound_ms(m, false);
}

// ---- one turn -----------------------------------------------------------------------------------

// The console lines [from, to) in one out message.
static void browser_lines(int from, int to)
{
    // An empty range sends no message.
    if (from >= to) return;
    jb_buf b = {};
    jb_puts(&b, "{\"type\":\"out\",\"lines\":[");
    for (int i = from; i < to; i++) {
        if (i > from) jb_puts(&b, ",");
        jb_str(&b, PL.lines.p[i].text);
    }
    jb_puts(&b, "]}");
    if (b.text) ws_broadcast(b.text, b.len);
    jb_free(&b);
}

// The frame as a state message with the timeline and the path samples [from, to).
static void browser_state(int f, double shown, int from, int to)
{
    jb_buf b = {};
    // shown is 0 while paused; play.speed carries the chosen factor either way.
    jb_putf(&b, "{\"type\":\"state\",\"t\":%.4f,\"speed\":%.2f,", PL.play_t, shown);
    jb_puts(&b, PL.frames.p[f].text);
    jb_putf(&b, ",\"epoch\":%u,\"play\":{\"end\":%.3f,\"running\":%d,\"speed\":%.2f},\"path\":[", PL.epoch,
            PL.end_t, PL.playing ? 1 : 0, PL.speed);
    for (int i = from; i < to; i++) {
        const player_sample_t &p = PL.samples.p[i];
        jb_putf(&b, "%s[%.6f,%.4f,%.4f,%.4f]", i > from ? "," : "", p.t, p.x, p.y, p.z);
    }
    jb_puts(&b, "]}");
    if (b.text) ws_broadcast(b.text, b.len);
    jb_free(&b);
}

static void player_publish(player_turn_t *out)
{
    // The last frame at or before play_t, or the first frame when play_t precedes them all.
    int f = count_upto(PL.frames.p, PL.frames.n, PL.play_t, text_t) - 1;
    if (f < 0) f = 0;
    // After a load or seek the browsers get the whole path up to play_t. Otherwise they get only
    // the samples after the previous publication's position, so consecutive ranges meet without
    // overlap.
    int from = PL.resend_all ? 0 : count_upto(PL.samples.p, PL.samples.n, PL.pub_t, sample_t);
    int to = count_upto(PL.samples.p, PL.samples.n, PL.play_t, sample_t);
    if (to < from) to = from;
    int l0 = PL.line_i;
    while (PL.line_i < PL.lines.n && PL.lines.p[PL.line_i].t <= PL.play_t) bridge_line(PL.lines.p[PL.line_i++].text);
    double shown = PL.playing ? PL.speed : 0;
    if (ws_clients()) {
        browser_lines(l0, PL.line_i);
        browser_state(f, shown, from, to);
    }
    // The frame's members are wrapped in a state object for ui_state_from_json. If malloc fails, s
    // stays zeroed, but the timeline fields below are still set.
    size_t len = strlen(PL.frames.p[f].text) + 64;
    char *text = (char *)malloc(len);
    bridge_state_t s = {};
    if (text) {
        snprintf(text, len, "{\"type\":\"state\",\"t\":%.4f,\"speed\":%.2f,%s}", PL.play_t, shown, PL.frames.p[f].text);
        ui_state_from_json(text, &s);
        free(text);
    }
    s.t = PL.play_t;
    s.speed = shown;
    s.play.replay = 1;
    s.play.playing = PL.playing;
    s.play.epoch = (int32_t)PL.epoch;
    s.play.end_t = PL.end_t;
    s.play.speed = PL.speed;
    // After a load or seek no samples go to the bridge. Only the increments since the previous
    // publication are added.
    if (!PL.resend_all)
        for (int i = from; i < to; i++) {
            path_sample_t p = {};
            p.t = PL.samples.p[i].t, p.x = PL.samples.p[i].x, p.y = PL.samples.p[i].y, p.z = PL.samples.p[i].z;
            p.margin = NAN;
            bridge_sample(&p);
        }
    bridge_publish(&s);
    *out = {true, f, from, to - from, PL.resend_all, l0, PL.line_i, out->fed_ms, PL.epoch};
    PL.resend_all = false;
    PL.pub_t = PL.play_t;
}

void player_turn(double wall, player_turn_t *out)
{
    ws_poll();
    // Browser messages and commands run first, so a seek or play command takes effect in this same
    // turn.
    ui_run_commands();
    // The first turn anchors both clocks to its wall time, so the first frame is due at once.
    if (!PL.started) PL.started = true, PL.last_wall = wall, PL.next_pub = wall;
    if (PL.playing) {
        // Wall time scaled by speed: 0.5 s of wall time at speed 2 moves the position 1 s.
        // Reaching the end clamps the position and pauses.
        PL.play_t += (wall - PL.last_wall) * PL.speed;
        if (PL.play_t >= PL.end_t) PL.play_t = PL.end_t, PL.playing = false;
    }
    PL.last_wall = wall;
    feed_sound();
    rt_clock_play(!PL.playing, PL.play_t, PL.speed);
    *out = player_turn_t{false, -1, 0, 0, false, PL.line_i, PL.line_i, PL.srec.n ? PL.s_fed : -1, PL.epoch};
    if (wall < PL.next_pub) return;
    // Frames go out at 30 per second. A turn more than one period late restarts the schedule from
    // now and does not send a burst.
    PL.next_pub += 1.0 / 30;
    if (PL.next_pub < wall) PL.next_pub = wall + 1.0 / 30;
    player_publish(out);
}

// Only sets the flag; the loop in player_run ends at its next check.
static void on_interrupt(int) { player_stop(); }

bool player_listen(const player_opts *o)
{
    ws_set_http(nullptr);   // nothing to export: the machine is not there
    if (!ws_listen(o->port, o->bind_any, o->www, ui_on_message)) {
        // A busy port is fatal unless port_busy_ok, in which case the console notes it and
        // playback goes on without browsers.
        if (!o->port_busy_ok) return false;
        char line[200];
        tr_snprintf(line, sizeof line, i18n_gettext("cli", ":: Port %d is in use: viewing in a browser is not available"),
                    o->port);
        bridge_line(line);
        return true;
    }
    const char *host = o->bind_any ? i18n_gettext("twin", "<this host>") : "localhost";
    // TRANSLATORS: the address to open in a browser (with its access token), then what the recording holds.
    tr_complain(i18n_gettext("cli", "playing the recording in the UI: http://%s:%d/twin/web/?token=%s (%d frames, %d "
                                    "path samples, %d lines, %.1f s)"),
                host, ws_port(), ws_token(), PL.frames.n, PL.samples.n, PL.lines.n, PL.end_t);
    if (o->open) {
        char url[300];
        // The URL opened locally always uses localhost, even when bound to any address.
        snprintf(url, sizeof url, "http://localhost:%d/twin/web/?token=%s", ws_port(), ws_token());
        plat_open_url(url);
    }
    return true;
}

bool player_run(const player_opts *o)
{
    // A speed of zero or below in the options keeps the loaded speed.
    if (o->speed > 0) PL.speed = o->speed;
    if (o->port > 0 && !player_listen(o)) return false;
    plat_on_interrupt(on_interrupt);
    char line[300];
    tr_snprintf(line, sizeof line,
                i18n_gettext("cli", ":: Playing a recording (%.1f s): the machine takes no commands, look through it "
                                    "with the timeline"),
                PL.end_t);
    bridge_line(line);
    while (!PL.stop) {
        player_turn_t t;
        player_turn(plat_now(), &t);
        // Until the next frame is due, a browser has something to say or Ctrl-C comes.
        double wait = PL.next_pub - plat_now();
        pollfd fds[16];
        // Asks for at most 15 descriptors so that one slot stays for the interrupt descriptor.
        int n = ws_pollfds(fds, 15);
        fds[n++] = pollfd{plat_interrupt_fd(), POLLIN, 0};
        // The wait is rounded up to whole milliseconds: 12.3 ms becomes 0.013 s. When a frame is
        // already due, there is no wait.
        if (wait > 0) plat_poll_s(fds, n, ceil(wait * 1000) / 1000);
        plat_interrupt_poll();
    }
    ws_close_all();
    api_own_close();
    return true;
}

// ---- branching ----------------------------------------------------------------------------------

static bool write_inputs(const char *path)
{
    plat_out o;
    FILE *f = plat_out_open(&o, path, nullptr);
    if (!f) return false;
    for (int i = 0; i < PL.inputs.n; i++) fprintf(f, "%s\n", PL.inputs.p[i]);
    return plat_out_close(&o, true);
}

// Builds the argv for a branch run: this run's arguments without --play and its value, then
// --replay with the written input log, --branch with the time and --record with a new log. For
// run.mcap at t = 12.5, this gives run.mcap.input.log, 12.500000 and run.mcap.branch-12.500.log.
// It returns the count, or 0 with msg set.
int player_branch_argv(double t, char ***argv_out, char *msg, size_t size)
{
    // Static so that the returned argv stays valid after return, until the next call. Its other
    // entries point into the stored command line.
    static char log[1100], at[32], record[1100];
    static char *argv[MAX_ARGS + 9];
    if (!PL.inputs.n) {
        snprintf(msg, size, "%s",
                 i18n_gettext("cli", "This recording has no input log (/input: an earlier version made it): it cannot "
                                     "branch from here"));
        return 0;
    }
    int n = 0;
    argv[n++] = (char *)plat_exe_path_kept();
    for (int i = 1; i < PL.argc; i++) {
        // Skips --play together with the argument that follows it.
        if (!strcmp(PL.argv[i], "--play")) {
            i++;
            continue;
        }
        if (n > MAX_ARGS) {
            // The new run must carry every option of this one, or it is not the same run.
            tr_snprintf(msg, size,
                        i18n_gettext("cli", "Cannot branch: the command line has more than %d arguments; start "
                                            "the branch by hand with --replay and --branch"),
                        MAX_ARGS);
            return 0;
        }
        argv[n++] = PL.argv[i];
    }
    snprintf(log, sizeof log, "%s.input.log", PL.mcap);
    if (!write_inputs(log)) {
        tr_snprintf(msg, size, i18n_gettext("file", "Cannot write %s"), log);
        return 0;
    }
    snprintf(at, sizeof at, "%.6f", t);
    snprintf(record, sizeof record, "%s.branch-%.3f.log", PL.mcap, t);
    const char *tail[] = {"--replay", log, "--branch", at, "--record", record};
    for (const char *s : tail) argv[n++] = (char *)s;
    argv[n] = nullptr;
    *argv_out = argv;
    return n;
}

bool player_branch(char *msg, size_t size, double t)
{
    char **argv;
    int n = player_branch_argv(t, &argv, msg, size);
    if (!n) return false;
    // argv[n - 5], argv[n - 3] and argv[n - 1] are the log, time and record entries of the
    // six-entry tail.
    fprintf(stderr, "kr5sim: branching at t = %.3f s: %s --replay %s --branch %s --record %s\n", t, argv[0],
            argv[n - 5], argv[n - 3], argv[n - 1]);
    // Once the new session has started, this process flushes every stream and exits with status 0.
    if (plat_spawn_detached(argv)) {
        fflush(nullptr);
        exit(0);
    }
    tr_snprintf(msg, size, i18n_gettext("cli", "Cannot start the new session (%s)"), argv[0]);
    return false;
}
