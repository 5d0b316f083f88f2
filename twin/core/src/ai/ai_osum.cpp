// Run summaries and the operations list: a program run to its end on a hidden twin and condensed
// into one summary; the same summary from a kept run, or narrowed to the lines an optimiser's plan
// changed; its JSON; and the "operations" list of a generated program with each operation's
// values, the reasons they have, its layers and passes, the optimiser's changes and its fit.
#include "ai/ai_osum.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "ai/ai_fit.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/cam_math.h"
#include "foundation/plat.h"
#include "prog/opt_out.h"

namespace {

bool os_is_array(const json_node *n)
{
    return n && n->kind == JSON_ARRAY;
}

// The members of a profile row the summaries read, in one pass over its keys (a 24 MiB profile
// has a hundred thousand rows and more); missing numbers read 0.
struct os_row {
    double line, t_s, force_n, ap_mm, chip_mm, margin, load_pct, removed_mm3, rpm, cut_mm;
    const json_node *limit, *events;
};

// Resets the row, then makes one pass over its keys, comparing each against the ten names.
// Non-numbers and non-finite numbers are skipped and stay 0; limit and events are kept as pointers
// into the row's tree, valid only while that tree lives.
void os_row_read(const json_node *row, os_row *r)
{
    *r = os_row{};
    if (!row || row->kind != JSON_OBJECT) return;
    static const struct {
        const char *key;
        size_t at;
    } keys[] = {{"line", offsetof(os_row, line)},         {"t_s", offsetof(os_row, t_s)},
                {"force_n", offsetof(os_row, force_n)},   {"ap_mm", offsetof(os_row, ap_mm)},
                {"chip_mm", offsetof(os_row, chip_mm)},   {"margin", offsetof(os_row, margin)},
                {"load_pct", offsetof(os_row, load_pct)}, {"removed_mm3", offsetof(os_row, removed_mm3)},
                {"rpm", offsetof(os_row, rpm)},           {"cut_mm", offsetof(os_row, cut_mm)}};
    for (size_t m = 0; m < row->count; m++) {
        const char *key = row->keys[m];
        const json_node *v = row->items[m];
        if (!strcmp(key, "limit")) {
            r->limit = v;
            continue;
        }
        if (!strcmp(key, "events")) {
            r->events = v;
            continue;
        }
        if (v->kind != JSON_NUMBER || !std::isfinite(v->number)) continue;
        for (const auto &k : keys)
            if (!strcmp(key, k.key)) {
                *(double *)((char *)r + k.at) = v->number;
                break;
            }
    }
    // A negative or too-large line reads 0, which every summary here treats as no line.
    if (!(r->line >= 0 && r->line <= 2147483647.0)) r->line = 0;   // no such line
}

int32_t os_int(double v)
{
    // Negative, NaN and values above INT32_MAX all give 0.
    return v >= 0 && v <= 2147483647.0 ? (int32_t)v : 0;
}

// ,"key":value rounded half away from zero to d decimals, trailing zeros cut.
void os_put_fixed(jb_buf *b, const char *key, double v, int d)
{
    char t[64];
    // A non-finite value is written as 0, so the output stays valid JSON: with d 3, 1.23456 gives
    // 1.235.
    if (!std::isfinite(v)) v = 0;
    cam_fmt(t, sizeof t, d, v);
    jb_putf(b, ",\"%s\":%s", key, t);
}

void os_put_fixed_or_null(jb_buf *b, const char *key, double v, int d)
{
    // Non-finite values become null instead of 0, so an allowance that was not given stays
    // distinguishable.
    if (std::isfinite(v)) os_put_fixed(b, key, v, d);
    else jb_putf(b, ",\"%s\":null", key);
}

void os_compare_into(osum_t *s, const json_node *pc)
{
    double cells = jnum(pc, "cells", 0);
    // Without a positive cell count the summary stays uncompared and put_osum omits the part
    // fields.
    if (!(cells > 0)) return;
    s->compared = true;
    // in_tol counts cells, so 950 of 1000 cells gives 95 %.
    s->in_tolerance_pct = jnum(pc, "in_tol", 0) * 100 / cells;
    s->max_left_mm = jnum(pc, "max_under_mm", 0);
    s->max_cut_in_mm = jnum(pc, "max_over_mm", 0);
}

// ---- the run on the twin ------------------------------------------------------------------------

void os_sync_take(ai_call *c, osum_t *s)
{
    // Each take drains the twin's output lines; count_lines adds their alarms and errors to the
    // summary.
    json_node *a = rq(c, "{\"cmd\":\"take\"}", 60);
    count_lines(s, a);
    json_free(a);
}

double os_twin_time(ai_call *c)
{
    return ai_twin_time(c->machine ? c->machine->twin : nullptr);
}

bool os_sync_stop(ai_call *c, const char *why)
{
    json_free(rq(c, "{\"cmd\":\"job_stop\"}", 30));
    until(c, "idle", 30, 30);
    return fail(c, "%s", why);
}

// Follows the job until it ends or its simulated time is spent; false with the call's error.
bool os_sync_follow(ai_call *c, ai_run *r, osum_t *s, double t0)
{
    // The wall clock is capped at 600 s, or at the run's deadline when that is sooner; simulated
    // time is capped at the run's timeout, 3600 s by default.
    double wall_end = plat_now() + 600, elapsed = 0;
    if (r && r->deadline > 0) wall_end = fmin(wall_end, r->deadline);
    double limit = r && r->timeout_s > 0 ? r->timeout_s : 3600;
    for (;;) {
        double remaining = fmax(limit - elapsed, 0);
        double wall = fmax(wall_end - plat_now(), 0);
        // Each wait asks for at most 20 s of simulated time, or what is left of the limit: at 3590
        // of 3600 s it asks for 10 s. The request itself may take up to 900 s.
        json_node *a = rq(c, "{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":%.3f,\"wall\":%.2f}", 900,
                          fmin(20, remaining), wall);
        if (!a) return fail(c, "the twin stopped answering: %s", c->twin_error);
        bool met = json_flag(json_get(a, "met"), false);
        json_free(a);
        // Elapsed is measured from t0, the twin time run_sync read before sending the job.
        elapsed = os_twin_time(c) - t0;
        os_sync_take(c, s);
        json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
        json_node *f = json_get(st, "frame");
        if (!f) {
            json_free(st);
            return fail(c, "%s", c->twin_error[0] ? c->twin_error : "no answer");
        }
        note_status(c, f);
        bool running = jnum(f, "job.running", 0) != 0;
        int32_t acked = os_int(jnum(f, "job.acked", 0)), lines = os_int(jnum(f, "job.lines", 0));
        json_free(st);
        if (r) {
            // Progress goes into the shared run under pool.lock, since the run is read from other
            // threads.
            plat_mutex_lock(pool.lock);
            r->lines_answered = acked, r->lines = lines, r->elapsed_s = elapsed;
            plat_mutex_unlock(pool.lock);
        }
        if (c->progress) {
            char text[160];
            snprintf(text, sizeof text, "trying it on a twin: line %d of %d, %.0f s simulated", acked, lines, elapsed);
            c->progress(c->progress_ctx, text);
        }
        // Ends successfully when the job is met, no longer running, or has used its simulated time
        // (with a small epsilon).
        if (met || !running || elapsed >= limit - 0.000001) return true;
        if (c->cancel && c->cancel->load()) return os_sync_stop(c, "the call was cancelled");
        if (r && r->stop_requested.load()) return os_sync_stop(c, "stopped");
        // Only a run with a deadline is stopped and failed when the wall clock runs out; under the
        // plain 600 s cap the loop returns true without stopping the job.
        if (r && r->deadline > 0 && plat_now() >= wall_end) return os_sync_stop(c, "not finished within the call's time");
        if (plat_now() >= wall_end) return true;
    }
}

}   // namespace

// Starts the job, follows it, drains late output, then builds the summary from the line profile,
// the replay hash and, when the machine has a design part, the part comparison. With profile
// given, the caller owns the returned tree.
bool run_sync(ai_call *c, ai_run *r, const char *program, osum_t *s, json_node **profile)
{
    double t0 = os_twin_time(c);
    *s = osum_t{};
    if (profile) *profile = nullptr;
    json_free(rq(c, "{\"cmd\":\"take\"}", 60));   // what the twin said before this program is not its
    jb_buf b{};
    jb_puts(&b, "{\"cmd\":\"job\",\"name\":");
    // The job is named after the run's program, or "generated"; a null program is sent as empty
    // text.
    jb_str(&b, r && r->program[0] ? r->program : "generated");
    jb_puts(&b, ",\"text\":");
    jb_str(&b, program ? program : "");
    jb_puts(&b, ",\"start\":true}");
    json_node *a = rqj(c, &b, 120);
    if (!a) return fail(c, "the program did not start: %s", c->twin_error);
    json_free(a);
    if (!os_sync_follow(c, r, s, t0)) return false;
    // After 0.2 s of settling a last take catches lines the twin printed at the end.
    settle(c, 0.2);
    os_sync_take(c, s);
    json_node *p = rq(c, "{\"cmd\":\"profile\",\"sort\":\"line\",\"limit\":0}", 120);
    if (!p) return fail(c, "%s", c->twin_error[0] ? c->twin_error : "no answer");
    json_node *prof = json_get(p, "profile");
    // The profile subtree is copied out as text and parsed again so it outlives the answer freed
    // below.
    jb_buf copy{};
    if (prof) jb_json(&copy, prof);
    else jb_puts(&copy, "{}");
    json_free(p);
    json_node *tree = json_parse(copy.text, nullptr, 0);
    jb_free(&copy);
    osum_lines(s, tree);
    if (profile) *profile = tree;
    else json_free(tree);
    json_node *sum = rq(c, "{\"cmd\":\"summary\"}", 60);
    snprintf(s->replay_hash, sizeof s->replay_hash, "%s", jstr(sum, "summary.hash.all", ""));
    json_free(sum);
    if (c->machine && c->machine->design_part[0]) {
        // Compared against the design part with a tolerance of 0.02.
        json_node *cmp = rq(c, "{\"cmd\":\"compare\",\"tol\":0.02}", 120);
        os_compare_into(s, cmp);
        json_free(cmp);
    }
    return true;
}

void count_lines(osum_t *s, const json_node *take)
{
    const json_node *lines = json_get((json_node *)take, "lines");
    for (size_t i = 0; os_is_array(lines) && i < lines->count; i++) {
        const json_node *l = json_at((json_node *)lines, i);
        if (!l || l->kind != JSON_STRING) continue;
        // ALARM:11 is not counted. The first counted alarm sets first_alarm only while alarms is
        // still 0, so repeated takes keep the earliest one: "ALARM:2" gives first_alarm 2. Codes
        // outside 1..999999 store 0.
        if (!strncmp(l->text, "ALARM:", 6) && strcmp(l->text, "ALARM:11") != 0) {
            long code = strtol(l->text + 6, nullptr, 10);
            if (!s->alarms) s->first_alarm = code > 0 && code < 1000000 ? (int32_t)code : 0;
            s->alarms++;
        } else if (!strncmp(l->text, "error:", 6)) {
            s->errors++;
        }
    }
}

void osum_lines(osum_t *s, const json_node *profile)
{
    s->time_s = jnum(profile, "total_s", 0);
    // Completed needs the profile's complete flag and no alarms, so count_lines must have run
    // first, as run_sync and osum_of_run both arrange.
    s->completed = json_flag(json_get((json_node *)profile, "complete"), false) && s->alarms == 0;
    const json_node *rows = json_get((json_node *)profile, "per_line");
    for (size_t i = 0; os_is_array(rows) && i < rows->count; i++) {
        os_row r;
        os_row_read(json_at((json_node *)rows, i), &r);
        s->max_force_n = fmax(s->max_force_n, r.force_n);
        // Chip thickness counts only rows cutting at least 0.01 mm deep.
        if (r.ap_mm >= 0.01) s->max_chip_mm = fmax(s->max_chip_mm, r.chip_mm);
        s->max_chatter_margin = fmax(s->max_chatter_margin, r.margin);
        s->max_load_pct = fmax(s->max_load_pct, r.load_pct);
        // last_line is the highest line that took at least 1 ms; put_osum reports it as the first
        // alarm's line.
        if (r.t_s >= 0.001 && (int32_t)r.line > s->last_line) s->last_line = (int32_t)r.line;
        s->removed_mm3 += r.removed_mm3;
        // Starved time adds the t_s of every row whose limit is "starved".
        if (r.limit && r.limit->kind == JSON_STRING && !strcmp(r.limit->text, "starved")) s->starved_s += r.t_s;
        for (size_t k = 0; os_is_array(r.events) && k < r.events->count; k++) {
            const char *e = json_str(json_at((json_node *)r.events, k), "");
            // Only these four event names are counted; any other event is ignored.
            if (!strcmp(e, "rapid_cut")) s->rapid_cuts++;
            else if (!strcmp(e, "stopped_cut")) s->stopped_cuts++;
            else if (!strcmp(e, "collision")) s->collisions++;
            else if (!strcmp(e, "near_miss")) s->near_misses++;
        }
    }
}

void osum_of_run(const ai_run *r, osum_t *s)
{
    *s = osum_t{};
    // A kept run counts alarms and errors as array lengths; first_alarm and replay_hash stay
    // empty. A null run gives an all-zero summary.
    json_node *result = r && r->result.text ? json_parse(r->result.text, nullptr, 0) : nullptr;
    json_node *profile = r && r->profile ? json_parse(r->profile, nullptr, 0) : nullptr;
    const json_node *al = json_get(result, "alarms"), *er = json_get(result, "errors");
    s->alarms = os_is_array(al) ? (int32_t)al->count : 0;
    s->errors = os_is_array(er) ? (int32_t)er->count : 0;
    osum_lines(s, profile);
    os_compare_into(s, json_get(result, "part_comparison"));
    json_free(profile);
    json_free(result);
}

// Narrows the summary to rows the plan changed, or whose spindle speed fell below 99.5 % of the
// first program's speed on the source line. The heaviest other row is compared with
// reference*1.05+1: above that, 0 is returned and the peak is reported; otherwise the limit is
// returned and the peak cleared.
double osum_by_plan(osum_t *s, const json_node *first_profile, const json_node *opt_profile, const opt_result_t *plan,
                    double *peak_force, int32_t *peak_line, double reference)
{
    // The first program's spindle speed by line, as (line, rpm) pairs in line order: a map the
    // size of the highest line could be 50 million entries for one stray row.
    std::vector<std::pair<int32_t, double>> speed;
    const json_node *rows = json_get((json_node *)first_profile, "per_line");
    bool sorted = true;
    for (size_t i = 0; os_is_array(rows) && i < rows->count; i++) {
        os_row r;
        os_row_read(json_at((json_node *)rows, i), &r);
        // Lines outside 1..49999999 are left out of the speed table.
        if (!(r.line > 0 && r.line <= 49999999)) continue;
        if (!speed.empty() && (int32_t)r.line < speed.back().first) sorted = false;
        speed.emplace_back((int32_t)r.line, r.rpm);
    }
    // lower_bound needs line order; a stable sort keeps the first row of a duplicated line first,
    // so speed_of returns that row's speed.
    if (!sorted) std::stable_sort(speed.begin(), speed.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    auto speed_of = [&](int32_t line) {
        auto at = std::lower_bound(speed.begin(), speed.end(), line, [](const auto &x, int32_t v) { return x.first < v; });
        return at != speed.end() && at->first == line ? at->second : 0.0;
    };
    double force = 0, chip = 0, load = 0, other = 0;
    int32_t other_line = 0;
    const json_node *opt = json_get((json_node *)opt_profile, "per_line");
    for (size_t i = 0; os_is_array(opt) && i < opt->count; i++) {
        os_row r;
        os_row_read(json_at((json_node *)opt, i), &r);
        // Rows cutting less than 1 mm of path or removing less than 0.5 mm³ are ignored.
        if (!(r.cut_mm >= 1 && r.removed_mm3 >= 0.5)) continue;
        int32_t line = (int32_t)r.line;
        bool changed = false;
        int32_t src = opt_line_src(plan, line, &changed);
        double before = src > 0 ? speed_of(src) : 0;
        // With 10000 rpm before, 9940 counts (below 9950) and 9960 does not; an unknown source
        // speed (0) never counts unless the plan changed the line.
        bool counts = changed || (r.rpm > 0 && before > 0 && r.rpm < 0.995 * before);
        double f = r.force_n;
        if (counts) {
            force = fmax(force, f);
            if (r.ap_mm >= 0.01) chip = fmax(chip, r.chip_mm);
            load = fmax(load, r.load_pct);
        } else if (f > other) {
            other = f, other_line = line;
        }
    }
    s->max_force_n = force, s->max_chip_mm = chip, s->max_load_pct = load;
    // With a reference of 800 N the limit is 841 N; an unchanged line at 900 N returns 0 with that
    // line as the peak.
    double limit = reference * 1.05 + 1;
    if (other > limit) {
        if (peak_force) *peak_force = other;
        if (peak_line) *peak_line = other_line;
        return 0;
    }
    if (peak_force) *peak_force = 0;
    if (peak_line) *peak_line = 0;
    return limit;
}

void put_osum(jb_buf *b, const osum_t *s)
{
    // Members are written in a fixed order; first_alarm appears only for a nonzero code, and the
    // part fields only after a comparison.
    jb_putf(b, "{\"completed\":%s", s->completed ? "true" : "false");
    os_put_fixed(b, "time_s", s->time_s, 3);
    os_put_fixed(b, "max_force_n", s->max_force_n, 1);
    os_put_fixed(b, "max_chip_mm", s->max_chip_mm, 5);
    os_put_fixed(b, "max_load_pct", s->max_load_pct, 1);
    os_put_fixed(b, "max_chatter_margin", s->max_chatter_margin, 3);
    os_put_fixed(b, "removed_mm3", s->removed_mm3, 1);
    jb_putf(b, ",\"rapid_cuts\":%d,\"stopped_cuts\":%d,\"collisions\":%d,\"near_misses\":%d,\"alarms\":%d,\"errors\":%d",
            s->rapid_cuts, s->stopped_cuts, s->collisions, s->near_misses, s->alarms, s->errors);
    if (s->first_alarm) {
        const char *text = ai_grbl_alarm(s->first_alarm);
        jb_putf(b, ",\"first_alarm\":{\"code\":%d,\"line\":%d,\"text\":", s->first_alarm, s->last_line);
        jb_str(b, text ? text : "unknown alarm");
        jb_puts(b, "}");
    }
    if (s->compared) {
        os_put_fixed(b, "part_in_tolerance_pct", s->in_tolerance_pct, 4);
        os_put_fixed(b, "part_max_cut_in_mm", s->max_cut_in_mm, 4);
        os_put_fixed(b, "part_max_left_mm", s->max_left_mm, 4);
    }
    char hash[24];
    // The hash is copied into 24 bytes, so at most 23 characters are written.
    snprintf(hash, sizeof hash, "%s", s->replay_hash);
    jb_puts(b, ",\"replay_hash\":");
    jb_str(b, hash);
    jb_puts(b, "}");
}

// ---- the operations list --------------------------------------------------------------------------

char pass_kind(const gen_info_t *info, const char *op, int32_t line)
{
    // No map or a line outside 1..lines gives 'o'. Tag cut 2 is a floor pass, any other nonzero
    // cut depends on the operation, and a non-cutting line on layer 1 or above is rough.
    if (!info->map || line < 1 || line > info->lines) return 'o';
    const cam_line_tag_t &t = info->map[line - 1];
    if (t.cut == 2) return 'f';
    if (t.cut != 0) return !strcmp(op, "finish3d") ? 's' : !strcmp(op, "rough3d") ? 'r' : 'w';
    return t.layer < 1 ? 'o' : 'r';
}

namespace {

const char *os_pass_name(char k)
{
    switch (k) {
    case 'r': return "rough";
    case 's': return "surface";
    case 'w': return "wall";
    case 'f': return "floor";
    default: return "other";
    }
}

void os_put_passes(jb_buf *b, const gen_info_t *info, const gen_feat_t &g)
{
    // Operations whose line range does not fit the map write no passes member.
    if (!info->map || g.first_line < 1 || g.last_line < g.first_line || g.last_line > info->lines) return;
    std::vector<char> k((size_t)(g.last_line - g.first_line + 1));
    bool any = false;
    for (int32_t l = g.first_line; l <= g.last_line; l++) {
        k[(size_t)(l - g.first_line)] = pass_kind(info, g.op, l);
        any |= k[(size_t)(l - g.first_line)] != 'o';
    }
    if (any) {
        // Other lines inside the operation join the run that follows them.
        char next = 0;
        // Scanning backwards, each 'o' takes the kind of the next classified line after it;
        // trailing 'o' lines stay other. Kinds r o o f o become r f f f o.
        for (size_t i = k.size(); i-- > 0;) {
            if (k[i] == 'o' && next) k[i] = next;
            else if (k[i] != 'o') next = k[i];
        }
    }
    jb_puts(b, ",\"passes\":[");
    size_t start = 0;
    // Runs of equal kinds become one entry each; i goes up to the size so that the last run is
    // flushed.
    for (size_t i = 1; i <= k.size(); i++) {
        if (i < k.size() && k[i] == k[start]) continue;
        jb_putf(b, "%s{\"kind\":\"%s\",\"lines\":[%d,%d]}", start ? "," : "", os_pass_name(k[start]),
                g.first_line + (int32_t)start, g.first_line + (int32_t)i - 1);
        start = i;
    }
    jb_puts(b, "]");
}

void os_put_layers(jb_buf *b, const gen_info_t *info, const gen_feat_t &g)
{
    bool any = false;
    // Layers run from layer_base over layer_count, stop at the first index outside the table, and
    // skip layers without lines; "layers" appears only when one was written.
    for (int32_t i = 0; info->layers && i < g.layer_count; i++) {
        int32_t at = g.layer_base + i;
        if (at < 0 || at >= info->layer_count) break;
        const gen_layer_t &l = info->layers[at];
        if (l.first_line < 1) continue;
        char z[40];
        cam_fmt(z, sizeof z, 4, l.z);
        jb_putf(b, "%s{\"z\":%s,\"lines\":[%d,%d]}", any ? "," : ",\"layers\":[", z, l.first_line, l.last_line);
        any = true;
    }
    if (any) jb_puts(b, "]");
}

void os_put_entry(jb_buf *b, const gen_feat_t &g)
{
    if (!g.entry_kind) return;
    // 'h' is a helix with diameter and angle, 'r' a ramp with angle; any other nonzero kind is a
    // plunge. Feed is always written.
    const char *kind = g.entry_kind == 'h' ? "helix" : g.entry_kind == 'r' ? "ramp" : "plunge";
    jb_putf(b, ",\"entry\":{\"kind\":\"%s\"", kind);
    if (g.entry_kind == 'h') os_put_fixed(b, "d", g.entry_d, 3);
    if (g.entry_kind == 'h' || g.entry_kind == 'r') os_put_fixed(b, "angle_deg", g.entry_angle, 2);
    os_put_fixed(b, "feed", g.entry_feed, 0);
    jb_puts(b, "}");
}

void os_put_reason(jb_buf *b, const why_t &w)
{
    jb_puts(b, "{\"code\":");
    jb_str(b, w.src);
    // The fragment is appended raw after a comma, so it has to be JSON members text.
    if (w.frag[0]) jb_putf(b, ",%s", w.frag);
    jb_puts(b, "}");
}

void os_put_why(jb_buf *b, const why_rec *why, bool own, const json_node *feature_cutting, const json_node *cutting,
             const gen_params_t *p, bool by_operator)
{
    static const char *const keys[5] = {"rpm", "feed", "ap", "ae", "finish_ap"};
    jb_puts(b, ",\"why\":{");
    bool first = true;
    for (int e = 0; e < 5; e++) {
        const why_t &w = why->e[e];
        if (e == WHY_FINISH) {
            // finish_ap is left out when nothing gives it: per operation, no source and no
            // finish_ap in the feature's cutting; job-wide, no positive finish_ap in the
            // parameters.
            bool none = own ? !w.src[0] && !cutting_gives(feature_cutting, "finish_ap") : !(p && p->finish_ap > 0);
            if (none) continue;
        }
        jb_putf(b, "%s\"%s\":", first ? "" : ",", keys[e]);
        first = false;
        // A value set in the feature's cutting, or job-wide in the job's cutting, is reported as
        // set by the operator or the AI instead of with a reason; with neither, it falls back to
        // "material".
        if (cutting_gives(feature_cutting, keys[e]) || (!own && cutting_gives(cutting, keys[e])))
            jb_putf(b, "{\"set_by\":\"%s\"}", by_operator ? "operator" : "ai");
        else if (w.src[0]) os_put_reason(b, w);
        else jb_puts(b, "{\"code\":\"material\"}");
    }
    const char *more[2] = {"allowance", "semi"};
    int entries[2] = {WHY_ALLOWANCE, WHY_SEMI};
    for (int i = 0; i < 2; i++) {
        const why_t &w = why->e[entries[i]];
        // Allowance and semi appear only when they have a source.
        if (!w.src[0]) continue;
        jb_putf(b, "%s\"%s\":", first ? "" : ",", more[i]);
        first = false;
        os_put_reason(b, w);
    }
    jb_puts(b, "}");
}

void os_put_optimised(jb_buf *b, const double *o)
{
    // o holds the time pair, then eight groups of five values: a line count, the from pair and the
    // to pair. Groups without a positive count are skipped.
    static const char *const codes[8] = {"chip", "force", "power", "air", "limit", "retract", "lobe", "chipload"};
    jb_puts(b, ",\"optimised\":{\"time_s\":[");
    char t[40];
    cam_fmt(t, sizeof t, 2, o[0]);
    jb_puts(b, t);
    cam_fmt(t, sizeof t, 2, o[1]);
    jb_putf(b, ",%s],\"changes\":[", t);
    bool first = true;
    for (int k = 0; k < 8; k++) {
        const double *c = o + 2 + 5 * k;
        if (!(c[0] > 0)) continue;
        jb_putf(b, "%s{\"code\":\"%s\",\"lines\":%.0f", first ? "" : ",", codes[k], c[0]);
        char v[4][40];
        for (int i = 0; i < 4; i++) cam_fmt(v[i], sizeof v[i], 3, c[1 + i]);
        jb_putf(b, ",\"from\":[%s,%s],\"to\":[%s,%s]}", v[0], v[1], v[2], v[3]);
        first = false;
    }
    jb_puts(b, "]}");
}

}   // namespace

void put_operations(jb_buf *b, const gen_info_t *info, const why_rec *job, const why_rec *per_op,
                    const json_node *features, const json_node *cutting, const gen_params_t *p, bool by_operator,
                    const double (*opt)[OSUM_OPT_VALUES])
{
    static const why_rec none{};
    jb_puts(b, "[");
    // At most REMEDY_FEATS operations are written; features is indexed alongside feats.
    int n = info->feat_count < REMEDY_FEATS ? info->feat_count : REMEDY_FEATS;
    for (int i = 0; i < n; i++) {
        const gen_feat_t &g = info->feats[i];
        const json_node *feature = json_at((json_node *)features, (size_t)i);
        const json_node *own = json_get((json_node *)feature, "cutting");
        jb_putf(b, "%s{\"feature\":%d,\"op\":", i ? "," : "", i + 1);
        jb_str(b, g.op);
        if (g.strategy[0]) {
            jb_puts(b, ",\"strategy\":");
            jb_str(b, g.strategy);
        }
        jb_putf(b, ",\"tool\":%d,\"lines\":[%d,%d]", g.tool_no, g.first_line, g.last_line);
        os_put_fixed(b, "rpm", g.rpm, 0);
        os_put_fixed(b, "feed", g.feed, 0);
        os_put_fixed(b, "ap", g.ap, 3);
        os_put_fixed(b, "ae", g.ae, 3);
        os_put_entry(b, g);
        if (std::isfinite(g.leave_wall) || std::isfinite(g.leave_floor)) {
            jb_puts(b, ",\"allowance\":{");
            jb_buf a{};
            os_put_fixed_or_null(&a, "side", g.leave_wall, 3);
            os_put_fixed_or_null(&a, "floor", g.leave_floor, 3);
            // a.text + 1 skips the leading comma os_put_fixed writes; both helpers always write,
            // so the text is never empty.
            jb_puts(b, a.text + 1);
            jb_free(&a);
            jb_puts(b, "}");
        }
        // Per-operation reasons win, then the job's, then an empty record; only per_op marks the
        // reasons as the operation's own.
        const why_rec *why = per_op ? &per_op[i] : job ? job : &none;
        if (g.fit_class[0]) put_fit(b, &g, why->e[WHY_FIT].src[0] ? &why->e[WHY_FIT] : nullptr, feature);
        os_put_why(b, why, per_op != nullptr, own, cutting, p, by_operator);
        os_put_layers(b, info, g);
        os_put_passes(b, info, g);
        // Optimiser changes are written only when they were given and the operation has lines.
        if (opt && g.first_line > 0) os_put_optimised(b, opt[i]);
        jb_puts(b, "}");
    }
    jb_puts(b, "]");
}
