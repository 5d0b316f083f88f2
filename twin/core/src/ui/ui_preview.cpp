// Program preview. The preview is rebuilt on the twin's thread when its inputs change (hashed, so
// that a publication does not rebuild it); the collision check runs on its own thread over a
// snapshot, so the simulation never waits for it. A rebuild always stops and joins a running
// check first: the check shares the preview's point arrays.
#include "ui/ui_preview.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/hy.h"
#include "machine/plant.h"
#include "machine/zone.h"
#include "prog/gprev_check.h"
#include "session/job.h"
#include "sim/sim.h"
#include "sim/trace.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "ui/api.h"
#include "ui/bridge.h"
#include "ui/player.h"
#include "ui/ui_output.h"
#include "ui/ws.h"

namespace {

// Points a browser receives are thinned towards this count. For example, 900001 points give
// preview_stride 4, which keeps about 225001 stride points plus the last point and each kind
// change.
constexpr int BROWSER_POINTS = 300000;

// State of the background collision check. The check thread works only on copy, ctx and snap,
// which are set before it starts, and reports through the atomics. The simulation thread reads
// copy's issues only after joining. Because copy's arrays belong to V.prev, V.prev must not be
// rebuilt while the thread runs.
struct check_t {
    plat_thread *thread;
    std::atomic<bool> stop;
    std::atomic<int32_t> progress;
    std::atomic<bool> done;
    gprev_t copy;          // shallow: its arrays are prev's
    gprev_ctx ctx;
    gprev_snap *snap;
    // fields maps these states to the views: 0 shows no check, 1 shows progress, and 2 shows the
    // issues in V.prev.
    int state;             // 0 none, 1 running, 2 done
    uint64_t hash;
    int32_t version;
    bool fresh;            // the program was new
    double start, elapsed;
};

struct preview_t {
    gprev_t prev;
    uint32_t prev_version;
    double prev_off;
    bool built;
    int32_t built_version;
    uint64_t built_hash;
    // Together with sim_now_s in preview_update, this limits rebuilds caused by an input change to
    // one per 0.25 s of virtual time.
    double hash_t;         // virtual time of the last rebuild the hash caused
    bool hashed;
    // Kept even when no rebuild follows, so fields can report a finished or running check as out
    // of date (state 3) once the inputs drift from chk.hash.
    uint64_t hash_now;     // the inputs' hash at the last update
    check_t chk;
};

preview_t V;

// Rounds to the nearest multiple of step. For example, round_to(12.34567, 0.01) gives 12.35.
double round_to(double v, double step) { return std::round(v / step) * step; }

// A 64-bit FNV-1a hash fed byte by byte; h starts at the FNV offset basis.
struct preview_hash {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const void *p, size_t n)
    {
        const uint8_t *b = (const uint8_t *)p;
        for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    }
};

// Hashes the context's raw bytes, padding included, which stays stable only because preview_ctx
// zeroes the whole struct first. It then adds the inputs the context lacks: the set-up and view
// versions, the tool's extra length, spec and environment, every defined tool-table entry from 1
// to 99, and the zone key.
uint64_t input_hash(const gprev_ctx &c)
{
    preview_hash f;
    f.add(&c, sizeof c);
    int32_t setup = setup_version();
    uint32_t view = (uint32_t)stock_view_version();
    double off = plant_cfg.tool_extra_mm;
    f.add(&setup, 4);
    f.add(&view, 4);
    f.add(&off, 8);
    const char *spec = stock_tool_spec();
    if (spec) f.add(spec, strlen(spec));
    double env = stock_tool_env();
    f.add(&env, 8);
    for (int32_t t = 1; t <= 99; t++) {
        const char *text = job_tool_table_get(t);
        if (!text) continue;
        // The tool number goes in too, so the same text under another number hashes differently.
        f.add(&t, 4);
        // The terminating zero is included, so "ab" followed by "c" cannot hash like "a" followed
        // by "bc".
        f.add(text, strlen(text) + 1);
    }
    uint64_t zones = plant_zone_key();
    f.add(&zones, 8);
    return f.h;
}

// Runs the snapshot check on its own thread. elapsed is written before done is set, so a reader
// that sees done also sees the time.
void check_thread(void *)
{
    plat_thread_name("kr5-check");
    check_t &c = V.chk;
    gprev_check_snap(&c.copy, &c.ctx, c.snap, &c.stop, &c.progress, false);
    c.elapsed = plat_now() - c.start;
    c.done.store(true);
}

// Safe to call with no thread running. It raises stop, joins the thread, frees the snapshot and
// drops to state 0, so a running check's issues are thrown away.
void check_stop(void)
{
    check_t &c = V.chk;
    if (c.thread) {
        c.stop.store(true);
        plat_thread_join(c.thread);
        c.thread = nullptr;
    }
    gprev_snap_free(c.snap);
    c.snap = nullptr;
    c.state = 0;
}

// Requires a started thread. Callers join only when done is set, except ui_preview_now, which
// blocks here until the check ends. The issues are copied back from copy because copy's issue
// array is its own, not prev's.
void check_collect(void)
{
    check_t &c = V.chk;
    plat_thread_join(c.thread);
    c.thread = nullptr;
    gprev_snap_free(c.snap);
    c.snap = nullptr;
    V.prev.n_issues = c.copy.n_issues;
    memcpy(V.prev.issues, c.copy.issues, sizeof V.prev.issues);
    gprev_issue_words(&V.prev);
    c.state = 2;
    preview_publish();
    // The completion note appears only for a new program or a check that took at least one second.
    // For example, a rebuild after a setting change that finishes in 0.3 s stays silent.
    if (!c.fresh && c.elapsed < 1.0) return;
    // The note names the first problem itself: a browser or a script has no program page to look at.
    char note[600];
    int n = V.prev.n_issues;
    if (n == 0)
        tr_snprintf(note, sizeof note, i18n_gettext(nullptr, ":: Program check done: no problems (%.1f s)"), c.elapsed);
    else
        tr_snprintf(note, sizeof note,
                    i18n_ngettext(nullptr, ":: Program check done: %d problem (%.1f s): %s",
                                  ":: Program check done: %d problems (%.1f s), the first: %s", (uint64_t)n),
                    n, c.elapsed, V.prev.issues[0].text);
    ui_note(note);
}

// Records version, hash and time before any early return, so even a preview without a check counts
// as built and restarts the 0.25 s limit. check_stop must come before gprev_build because a
// running check reads prev's arrays.
void rebuild(char *const *lines, const int *src, int count, const gprev_ctx &ctx, int32_t version, uint64_t hash,
             bool fresh)
{
    V.built = true;
    V.built_version = version;
    V.built_hash = hash;
    V.hash_t = sim_now_s();
    check_stop();
    gprev_build(&V.prev, lines, src, count, &ctx);
    V.prev_off = plant_cfg.tool_extra_mm;
    ctl_view_t v;
    check_t &c = V.chk;
    // Without power, a controller view or all axes homed, the check does not run: only the
    // geometry is published, and state stays 0.
    if (!sim.powered || !ctl_view(&v) || !v.all_homed) {
        preview_publish();
        return;
    }
    c.hash = hash;
    c.version = version;
    // With the API active, the check runs here synchronously, so its issues are in V.prev when
    // this returns.
    if (api_active()) {
        gprev_check(&V.prev, &ctx, job_tool_table_get);
        c.elapsed = 0;
        c.state = 2;
        preview_publish();
        return;
    }
    c.snap = gprev_snap_take(job_tool_table_get);
    if (!c.snap) {   // no memory for the snapshot: the check that needs none
        gprev_check(&V.prev, &ctx, job_tool_table_get);
        c.elapsed = 0;
        c.state = 2;
        preview_publish();
        return;
    }
    // A shallow copy: the thread reads prev's point arrays, which is why every rebuild stops the
    // check first.
    c.copy = V.prev;
    c.ctx = ctx;
    c.fresh = fresh;
    c.progress.store(0);
    c.done.store(false);
    c.stop.store(false);
    c.state = 1;
    c.start = plat_now();
    c.thread = plat_thread_try(check_thread, nullptr);
    // When no thread can be started, the check runs inline on the snapshot already taken, without
    // a stop flag or progress.
    if (!c.thread) {
        gprev_check_snap(&V.prev, &ctx, c.snap, nullptr, nullptr, true);
        gprev_snap_free(c.snap);
        c.snap = nullptr;
        c.state = 2;
        c.elapsed = plat_now() - c.start;
    }
    preview_publish();
}

// Fills the state record's preview fields. While a check runs, no issues are shown and
// check_progress is progress in thousandths; for example, 500 gives 0.5. check_state is 3 whenever
// the checked hash differs from the current inputs.
void fields(bridge_state_t *s)
{
    auto &j = s->job;
    check_t &c = V.chk;
    j.preview = V.prev_version;
    int shown = 0;
    if (c.state == 1) {
        j.issues = 0;
        j.check_state = V.hash_now == c.hash ? 1 : 3;
        j.check_progress = c.progress.load() / 1000.0;
        j.check_elapsed_s = plat_now() - c.start;
        j.check_version = (uint32_t)c.version;
    } else {
        j.issues = shown = V.prev.n_issues;
        if (c.state == 2) {
            j.check_state = V.hash_now == c.hash ? 2 : 3;
            j.check_progress = 1.0;
            j.check_version = (uint32_t)c.version;
        } else {
            j.check_state = 0;
            j.check_progress = 0;
            j.check_version = 0;
        }
        j.check_elapsed_s = c.elapsed;
    }
    j.skipped = V.prev.skipped;
    j.plan_s = V.prev.est_s;
    j.feed_mm = V.prev.feed_mm;
    j.rapid_mm = V.prev.rapid_mm;
    j.issue[0] = 0;
    j.check[0] = 0;
    size_t used = 0;
    // issue receives only the first text, while check joins all of them with newlines. A text that
    // does not fit stays truncated at the end, and the rest are dropped.
    for (int i = 0; i < shown; i++) {
        const char *text = V.prev.issues[i].text;
        if (i == 0) snprintf(j.issue, sizeof j.issue, "%s", text);
        int n = snprintf(j.check + used, sizeof j.check - used, "%s%s", i ? "\n" : "", text);
        if (n < 0 || used + (size_t)n >= sizeof j.check) break;
        used += (size_t)n;
    }
}

// The longest start of text, at most max bytes, that ends between UTF-8 characters.
size_t utf8_cut(const char *text, size_t max)
{
    // For example, for "aé" (bytes 'a', 0xC3, 0xA9) and max 2, byte 2 is a continuation byte, so
    // max steps back to 1 and the cut keeps "a" only.
    size_t n = strlen(text);
    if (n <= max) return n;
    while (max > 0 && ((uint8_t)text[max] & 0xC0) == 0x80) max--;
    return max;
}

// Broadcasts the thinned preview to the browsers as base64 floats, with Z lowered by prev_off. m
// counts the kept points. When an allocation fails, nothing is sent for this publication.
void message_preview(void)
{
    const gprev_t &p = V.prev;
    int32_t n = p.n;
    int32_t k = preview_stride(n);
    float *pts = n ? (float *)malloc((size_t)n * 3 * sizeof(float)) : nullptr;
    uint8_t *kinds = n ? (uint8_t *)malloc((size_t)n) : nullptr;
    if (n && (!pts || !kinds)) {
        free(pts);
        free(kinds);
        return;
    }
    int32_t m = 0;
    for (int32_t i = 0; i < n; i++) {
        if (!preview_sent(p.kind, n, k, i)) continue;
        pts[3 * m] = p.xyz[3 * i];
        pts[3 * m + 1] = p.xyz[3 * i + 1];
        pts[3 * m + 2] = (float)(p.xyz[3 * i + 2] - V.prev_off);
        // Only the two low bits of the kind are sent.
        kinds[m++] = p.kind[i] & 3;
    }
    jb_buf b = {};
    jb_putf(&b,
            "{\"type\":\"preview\",\"version\":%u,\"n\":%d,\"t_s\":%.1f,\"feed_mm\":%.1f,\"rapid_mm\":%.1f,"
            "\"skipped\":%d,\"off\":%.4f,\"p\":\"",
            V.prev_version, m, p.est_s, p.feed_mm, p.rapid_mm, p.skipped, V.prev_off);
    jb_base64(&b, pts, (size_t)m * 3 * sizeof(float));
    jb_puts(&b, "\",\"k\":\"");
    jb_base64(&b, kinds, (size_t)m);
    jb_puts(&b, "\",\"issues\":[");
    for (int i = 0; i < p.n_issues; i++) {
        const gprev_issue &is = p.issues[i];
        jb_putf(&b, "%s{\"line\":%d,\"at\":[%.3f,%.3f,%.3f],\"text\":", i ? "," : "", is.line, is.pos[0], is.pos[1],
                is.pos[2] - V.prev_off);
        // Issue texts are cut at 800 bytes on a character boundary, so the JSON never holds half a
        // UTF-8 sequence.
        jb_strn(&b, is.text, utf8_cut(is.text, 800));
        jb_puts(&b, "}");
    }
    jb_puts(&b, "]}");
    if (b.text) ws_broadcast(b.text, b.len);
    jb_free(&b);
    free(pts);
    free(kinds);
}

// The window gets every point, unthinned, together with the line and time arrays, but at most the
// first 16 issue positions.
void window_preview(void)
{
    const gprev_t &p = V.prev;
    float *pts = p.n ? (float *)malloc((size_t)p.n * 3 * sizeof(float)) : nullptr;
    uint8_t *kinds = p.n ? (uint8_t *)malloc((size_t)p.n) : nullptr;
    if (p.n && (!pts || !kinds)) {
        free(pts);
        free(kinds);
        return;
    }
    for (int32_t i = 0; i < p.n; i++) {
        pts[3 * i] = p.xyz[3 * i];
        pts[3 * i + 1] = p.xyz[3 * i + 1];
        pts[3 * i + 2] = (float)(p.xyz[3 * i + 2] - V.prev_off);
        kinds[i] = p.kind[i] & 3;
    }
    float issues[16][3];
    int n_issues = p.n_issues < 16 ? p.n_issues : 16;
    for (int i = 0; i < n_issues; i++) {
        issues[i][0] = (float)p.issues[i].pos[0];
        issues[i][1] = (float)p.issues[i].pos[1];
        issues[i][2] = (float)(p.issues[i].pos[2] - V.prev_off);
    }
    bridge_preview(V.prev_version, pts, kinds, p.line, p.time, p.n, issues, n_issues);
    free(pts);
    free(kinds);
}

}  // namespace

// A ceiling division. For example, 300000 points give 1 and 300001 points give 2.
int32_t preview_stride(int32_t n) { return n > BROWSER_POINTS ? (n + BROWSER_POINTS - 1) / BROWSER_POINTS : 1; }

// A point is kept when it falls on the stride, when it is the last point, or when its kind differs
// from the previous point's. With k 2, point 3 is kept only if its kind changed.
bool preview_sent(const uint8_t *kind, int32_t n, int32_t k, int32_t i)
{
    return i % k == 0 || i == n - 1 || (i > 0 && (kind[i] & 3) != (kind[i - 1] & 3));
}

// Zeroes the whole context first: fields the live twin does not provide stay zero, and input_hash
// gets stable padding. When the controller view fails, the context stays all zero.
void preview_ctx(gprev_ctx *c)
{
    memset(c, 0, sizeof *c);
    ctl_view_t v;
    if (!ctl_view(&v)) return;
    memcpy(c->wcs, v.offsets, sizeof c->wcs);
    c->wcs_active = v.wcs;
    memcpy(c->wcs_rot, v.coord_extra, sizeof c->wcs_rot);
    c->zmap_on = v.hm_on;
    c->zmap_ext[0] = v.hm[0];
    // With fewer than two columns, the extent collapses to hm[0]. Otherwise it spans cols−1 steps
    // of hm[2]; for example, 10 + 3·5 = 25 for four columns.
    c->zmap_ext[1] = v.hm_cols < 2 ? v.hm[0] : v.hm[0] + (v.hm_cols - 1) * v.hm[2];
    c->zmap_ext[2] = v.hm[1];
    c->zmap_ext[3] = v.hm_rows < 2 ? v.hm[1] : v.hm[1] + (v.hm_rows - 1) * v.hm[3];
    for (int a = 0; a < 3; a++) {
        c->g92[a] = v.g92[a];
        c->g28[a] = v.g28[a];
        c->g30[a] = v.g30[a];
        c->home[a] = v.home[a];
        // Positions are rounded to 0.1 µm, and the gap between the plant and the controller to
        // 0.01 mm, so tiny drift does not change the hash and force a rebuild.
        c->mpos[a] = round_to(v.mpos[a], 0.0001);
        c->disp[a] = round_to(plant_pos(a) - c->mpos[a], 0.01);
        c->travel_min[a] = v.travel_min[a];
        c->travel_max[a] = v.travel_max[a];
        c->rapid[a] = v.max_rate[a];
        c->accel[a] = v.accel[a];
    }
    c->tlo = v.tlo;
    c->inch = v.inch;
    c->incremental = v.incremental;
    c->plane = v.plane;
    c->motion = v.motion_full;
    c->feed = v.feed;
    c->speed = v.spindle_speed;
    c->spindle_on = v.spindle_on;
    c->flood_on = v.flood;
    c->soft_limits = 0;
    vfd_status_t vfd;
    hy_status(&vfd);
    // Only with vfd.present are the ramp times and the water cooling set; otherwise they stay zero
    // from the memset.
    if (vfd.present) {
        c->runup = hy_ramp_s(true, 1000);
        c->rundown = hy_ramp_s(false, 1000);
        c->water_cooled = 1;
    }
    c->tool = v.tool;
    c->spindle_min = v.spindle_min;
    c->spindle_max = v.spindle_max;
    c->planner_queue = v.planner_capacity;
    c->tool_d = stock_tool.diameter;
    if (stock_active()) {
        c->blank_known = 1;
        c->blank[0] = stock.bounds[0];
        c->blank[1] = stock.bounds[2];
        c->blank[2] = stock.bounds[1];
        c->blank[3] = stock.bounds[3];
    }
    // The watch is started only with power, but a change recorded earlier is still read below.
    if (sim.powered) zref_watch();
    double off0, tlo0;
    // For example, if the plant offset went from 0 to 0.5 and the TLO from 0 to 0.3 since the Z
    // offset changed, the difference is 0.2. Without a change, it stays 0.
    if (zref_changed(v.wcs, &off0, &tlo0)) c->tool_len_diff = (plant_cfg.tool_extra_mm - off0) - (v.tlo - tlo0);
    c->tc_mode = v.tc_mode;
    c->tc_opts = v.tc_options;
}

void ui_preview_ctx(gprev_ctx *c) { preview_ctx(c); }

// During playback, nothing is touched, not even the state fields. A finished check is collected
// first, so its issues count before any rebuild decision.
void preview_update(bridge_state_t *s)
{
    int count = 0;
    const int *src = nullptr;
    char *const *lines = job_lines(&count, &src);
    if (player_active()) return;
    if (V.chk.thread && V.chk.done.load()) check_collect();
    int32_t version = job_version();
    // An empty program clears the preview once per job version and stops any check.
    if (count == 0 || !lines) {
        if (V.built_version != version) {
            V.built = true;
            V.built_version = version;
            check_stop();
            gprev_clear(&V.prev);
            V.prev_off = 0;
            preview_publish();
        }
    } else if (sim.powered && !job_running()) {
        bool changed = !V.built || version != V.built_version;
        bool cycle = ctl_cycle();
        gprev_ctx ctx;
        preview_ctx(&ctx);
        uint64_t hash = input_hash(ctx);
        V.hash_now = hash;
        bool due = sim_now_s() - V.hash_t >= 0.25;
        if (changed || (hash != V.built_hash && !cycle && due)) rebuild(lines, src, count, ctx, version, hash, changed);
    }
    fields(s);
}

// The static record only serves to run the update; its fields are discarded.
const gprev_t *ui_preview_path(void)
{
    static bridge_state_t st;
    preview_update(&st);
    return &V.prev;
}

const gprev_t *ui_preview_now(void)
{
    const gprev_t *p = ui_preview_path();
    if (V.chk.thread) check_collect();
    return p;
}

const gprev_t *ui_preview_peek(void) { return &V.prev; }

bool ui_preview_time(int line, double *at, double *total)
{
    const gprev_t &p = V.prev;
    if (p.n <= 0 || !p.line || !p.time) return false;
    double t = 0;
    for (int32_t i = 0; i < p.n && p.line[i] <= line; i++) t = p.time[i];
    *at = t;
    *total = p.est_s;
    return true;
}

// The version rises on every publication, even with no viewer, so every view can tell a newer
// preview by its number.
void preview_publish(void)
{
    V.prev_version++;
    if (bridge_attached()) window_preview();
    if (ws_clients() > 0) message_preview();
}

// Splits on CR and LF and skips empty segments. The numbers therefore count only non-empty lines:
// a blank line does not advance them. Read or memory failures return -1.
int ui_precheck_file(const char *path)
{
    size_t len = 0;
    char *text = nullptr;
    if (!plat_read_regular(path, false, &text, &len)) return -1;
    int cap = 16, count = 0;
    char **lines = (char **)malloc(cap * sizeof *lines);
    int *nums = (int *)malloc(cap * sizeof *nums);
    int number = 0;
    bool ok = lines && nums;
    for (size_t i = 0; ok && i < len;) {
        size_t j = i;
        while (j < len && text[j] != '\r' && text[j] != '\n') j++;
        if (j > i) {
            text[j < len ? j : len] = 0;
            if (count == cap) {
                cap *= 2;
                char **l = (char **)realloc(lines, cap * sizeof *lines);
                if (l) lines = l;
                int *n = (int *)realloc(nums, cap * sizeof *nums);
                if (n) nums = n;
                ok = l && n;
                if (!ok) break;
            }
            lines[count] = text + i;
            nums[count++] = ++number;
        }
        i = j + 1;
    }
    if (!ok) {
        free(lines);
        free(nums);
        free(text);
        return -1;
    }
    gprev_ctx ctx;
    preview_ctx(&ctx);
    gprev_t p = {};
    gprev_build(&p, lines, nums, count, &ctx);
    ctl_view_t v;
    // The check runs synchronously and without a snapshot, and only when powered and homed;
    // otherwise only build issues are counted.
    if (sim.powered && ctl_view(&v) && v.all_homed) gprev_check(&p, &ctx, job_tool_table_get);
    for (int i = 0; i < p.n_issues; i++) {
        const gprev_issue &is = p.issues[i];
        trace_event("precheck %d %.4f %.4f %.4f %s", is.line, is.pos[0], is.pos[1], is.pos[2], is.text);
    }
    int n = p.n_issues;
    gprev_free(&p);
    free(lines);
    free(nums);
    free(text);
    return n;
}
