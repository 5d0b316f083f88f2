// Shadow comparison: where the real machine and the twin part. Answers line by line, alarms,
// $-settings and the controller's identity once per link, the reported position against the
// twin's path (aligned by the time offset homing and the path give), and each run's duration.
// Differences are counted and told, never errors; the first one becomes the note.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "ui/predict.h"
#include "ui/shadow.h"
#include "ui/shadow_int.h"

namespace {

// True when `s` begins with `prefix`; an empty prefix always matches.
bool cmp_starts(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }
// Only an exact "ok" or a line beginning "error:" counts as an answer, and answers are what the
// line-by-line comparison pairs up.
bool is_answer(const char *line) { return !strcmp(line, "ok") || cmp_starts(line, "error:"); }
// While either side is resynchronising, answers are not compared and a run cannot end on the
// machine's side.
bool resync_pending(void) { return SH.real_resync || SH.twin_resync; }

// Truncates to size - 1 bytes and always terminates, so `size` must be at least 1; for example
// size 12 and len 20 copies 11 bytes.
void copy(char *dst, size_t size, const char *src, size_t len)
{
    if (len >= size) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Appends "; " (translated) and the item while the list stays shorter than `limit`.
void list_add(char *list, size_t size, const char *item, size_t limit)
{
    // A full list is left alone. An append that runs past `limit` is cut at `limit`, even in the
    // middle of an item: with limit 299, a 290-character list plus "; " and a 30-character item
    // becomes 322 characters and is cut back to 299.
    size_t n = strlen(list);
    if (n >= limit) return;
    snprintf(list + n, size - n, "%s%s", n ? i18n_gettext("settings list", "; ") : "", item);
    if (strlen(list) > limit) list[limit] = 0;
}

// Every difference is counted and said, but only the first one since the note was cleared becomes
// the note.
void difference(const char *text)
{
    SH.mismatches++;
    if (!SH.note[0]) snprintf(SH.note, 400, "%s", text);
    char say[700];
    tr_snprintf(say, sizeof say, i18n_gettext("ui", "Shadow: %s"), text);
    sh_say(say);
}

// ---- settings and identity -----------------------------------------------------------------------

void collect(sh_side *side, const char *line)
{
    // "$N=value" stores the value in slot N when N is below SH_SETS. A "$N" without "=", or an N
    // out of range, is ignored. "$110=500.000" puts "500.000" in set[110].
    if (line[0] == '$' && line[1] >= '0' && line[1] <= '9') {
        char *end;
        long n = strtol(line + 1, &end, 10);
        if (*end != '=' || n < 0 || n >= SH_SETS) return;
        snprintf(side->set[n], sizeof side->set[n], "%s", end + 1);
        return;
    }
    // Each bracket tag maps to the field it fills. The value runs to the closing "]", or to the
    // end of the line when there is none.
    const struct {
        const char *tag;
        char *dst;
        size_t size;
    } tags[] = {{"[FIRMWARE:", side->firmware, sizeof side->firmware},
                {"[KERNEL:", side->kernel, sizeof side->kernel},
                {"[KNCAP:", side->caps, sizeof side->caps}};
    // The three tags share no prefix, so at most one of them matches a line.
    for (auto &t : tags) {
        if (!cmp_starts(line, t.tag)) continue;
        const char *v = line + strlen(t.tag);
        const char *close = strchr(v, ']');
        copy(t.dst, t.size, v, close ? (size_t)(close - v) : strlen(v));
    }
}

// Slots empty on both sides are skipped; equal slots count as matches. Only the first four
// differences are listed, but counting goes on so the message can give the total.
void compare_settings(void)
{
    int matches = 0, diffs = 0;
    char list[400] = "";
    for (int n = 0; n < SH_SETS; n++) {
        const char *r = SH.real_side.set[n], *t = SH.twin_side.set[n];
        if (!*r && !*t) continue;
        if (!strcmp(r, t)) {
            matches++;
            continue;
        }
        // Differences past the fourth still raise `diffs` but add nothing to the list.
        if (++diffs > 4) continue;
        const char *none = i18n_gettext("setting", "(none)");
        char item[120];
        tr_snprintf(item, sizeof item, i18n_gettext("ui", "$%d real machine %s / twin %s"), n, *r ? r : none,
                    *t ? t : none);
        list_add(list, sizeof list, item, 299);
    }
    // There are three message shapes: all match, up to four differences listed, or four listed
    // plus the total.
    if (!diffs)
        tr_snprintf(SH.set_msg, sizeof SH.set_msg,
                    i18n_ngettext("ui", "Settings match (%d setting)", "Settings match (%d settings)", (uint64_t)matches),
                    matches);
    else if (diffs <= 4)
        tr_snprintf(SH.set_msg, sizeof SH.set_msg, i18n_gettext("ui", "Settings differ: %s"), list);
    else
        tr_snprintf(SH.set_msg, sizeof SH.set_msg, i18n_gettext("ui", "Settings differ: %s and more, %d in all"), list,
                    diffs);
    // set_diff holds the number of differing slots; -1, set elsewhere, means the settings were not
    // compared.
    SH.set_diff = diffs;
}

// A reported kernel string names the side first; otherwise the firmware value does, and then a
// fixed default name when there is no firmware either.
void side_name(const sh_side *s, char *out, size_t size)
{
    if (s->kernel[0])
        tr_snprintf(out, size, i18n_gettext("ui", "Ferrowvale's own kernel %s"), s->kernel);
    else
        snprintf(out, size, "%s", s->firmware[0] ? s->firmware : "Grbl");
}

// The value of `key` in a "k=v,k=v" list; false when the key is not there.
bool cap_value(const char *caps, const char *key, char *out, size_t size)
{
    // Walks the comma-separated entries. The key must be the whole name followed by "=". With caps
    // "aux=4,sd=1" and key "sd", "aux=4" fails, p moves 6 bytes on, and "sd=1" yields "1". Key "s"
    // does not match "sd=1".
    size_t klen = strlen(key);
    for (const char *p = caps; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > klen && !strncmp(p, key, klen) && p[klen] == '=') {
            copy(out, size, p + klen + 1, len - klen - 1);
            return true;
        }
        p += len + (end ? 1 : 0);
    }
    return false;
}

// Walks the real machine's capabilities and looks each key up on the twin. It skips entries with
// no "=", keys of 24 characters or more, and values of 64 or more. It also skips port, pv and
// view, keys the twin lacks, and equal values. aux and sd go to the unmodelled list and are not
// counted; every other difference is listed and counted.
int compare_caps(char *items, size_t isize, char *unmodelled, size_t usize)
{
    int diffs = 0;
    const char *caps = SH.real_side.caps;
    for (const char *p = caps; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        const char *eq = (const char *)memchr(p, '=', len);
        char key[24], real[64], twin[64];
        size_t klen = eq ? (size_t)(eq - p) : 0;
        size_t vlen = eq ? len - klen - 1 : 0;
        // p moves past the entry before any skip test, so the `continue` lines cannot loop on the
        // same entry.
        p += len + (end ? 1 : 0);
        if (!eq || klen >= sizeof key || vlen >= sizeof real) continue;
        // eq - klen is where the entry began, the old value of p.
        copy(key, sizeof key, eq - klen, klen);
        copy(real, sizeof real, eq + 1, vlen);
        if (!strcmp(key, "port") || !strcmp(key, "pv") || !strcmp(key, "view")) continue;
        if (!cap_value(SH.twin_side.caps, key, twin, sizeof twin) || !strcmp(real, twin)) continue;
        char item[200];
        const char *what = !strcmp(key, "aux") ? i18n_gettext("controller", "auxiliary ports")
                           : !strcmp(key, "sd") ? i18n_gettext("controller", "SD card")
                                                : nullptr;
        if (what) {
            tr_snprintf(item, sizeof item, i18n_gettext("ui", "%s (real machine %s)"), what, real);
            // The unmodelled list may fill its whole buffer, unlike the 299-character cap on the
            // differences list.
            list_add(unmodelled, usize, item, usize - 1);
            continue;
        }
        tr_snprintf(item, sizeof item, i18n_gettext("ui", "%s real machine %s / twin %s"), key, real, twin);
        list_add(items, isize, item, 299);
        diffs++;
    }
    return diffs;
}

// Builds the identity message and the count of identity differences stored in id_diff.
void compare_identity(void)
{
    const sh_side &r = SH.real_side, &t = SH.twin_side;
    char rn[120], tn[120], items[400] = "", note[300] = "", unmodelled[300] = "", item[300];
    side_name(&r, rn, sizeof rn);
    side_name(&t, tn, sizeof tn);
    int diffs = 0;
    bool plain = false;   // neither names its kernel
    // The `!` turns each kernel string into a yes/no. The sides differ when only one of them names
    // a kernel, or when neither does and their firmware values differ.
    if (!r.kernel[0] != !t.kernel[0] || (!r.kernel[0] && strcmp(r.firmware, t.firmware))) {
        tr_snprintf(item, sizeof item, i18n_gettext("ui", "the real machine runs %s, the twin %s"), rn, tn);
        list_add(items, sizeof items, item, 299);
        diffs = 1;
    } else if (!r.kernel[0]) {
        plain = true;
    } else {
        // Both name a kernel: only the part before "+" has to agree. "2.1+abc" against "2.1+def"
        // gives a note and no difference. "2.1+dev" against "2.1+abc" gives neither. "2.1" against
        // "2.2" is a difference.
        const char *rp = strchr(r.kernel, '+'), *tp = strchr(t.kernel, '+');
        size_t rb = rp ? (size_t)(rp - r.kernel) : strlen(r.kernel), tb = tp ? (size_t)(tp - t.kernel) : strlen(t.kernel);
        if (rb == tb && !strncmp(r.kernel, t.kernel, rb)) {
            if (rp && tp && strcmp(rp, "+dev") && strcmp(tp, "+dev") && strcmp(rp, tp))
                tr_snprintf(note, sizeof note,
                            i18n_gettext("ui", "the same version, another build: real machine %s / twin %s"), r.kernel,
                            t.kernel);
        } else {
            tr_snprintf(item, sizeof item, i18n_gettext("ui", "version real machine %s / twin %s"), r.kernel, t.kernel);
            list_add(items, sizeof items, item, 299);
            diffs = 1;
        }
        // Capabilities are compared only when both sides name a kernel and the real machine
        // reported some.
        if (r.caps[0]) diffs += compare_caps(items, sizeof items, unmodelled, sizeof unmodelled);
    }
    char text[1200];
    if (diffs)
        tr_snprintf(text, sizeof text, i18n_gettext("ui", "Controller differs: %s"), items);
    else if (plain)
        tr_snprintf(text, sizeof text, i18n_gettext("ui", "Controller matches (%s); it does not say what its board has"),
                    tn);
    else
        tr_snprintf(text, sizeof text, i18n_gettext("ui", "Controller matches (%s)"), tn);
    // The build note and the unmodelled list are appended after the main sentence, each only when
    // present.
    size_t n = strlen(text);
    if (note[0]) tr_snprintf(text + n, sizeof text - n, i18n_gettext("ui", "; note: %s"), note);
    n = strlen(text);
    if (unmodelled[0])
        tr_snprintf(text + n, sizeof text - n, i18n_gettext("ui", "; not modelled by the twin: %s"), unmodelled);
    snprintf(SH.id_msg, sizeof SH.id_msg, "%s", text);
    SH.id_diff = diffs;
}

// Both sides have answered both query lines: compare and say.
void settings_check(void)
{
    // Runs only while collecting. The query answers are expected at lines set_line and set_line +
    // 1. With set_line 10, both n_real and n_twin must reach 12.
    if (SH.set_phase != 1) return;
    uint32_t least = SH.n_real < SH.n_twin ? SH.n_real : SH.n_twin;
    if (!(SH.set_line + 1 < least)) return;
    compare_settings();
    compare_identity();
    // Phase 2 makes the comparison happen once per link, and shadow_fill publishes the messages
    // only from then on.
    SH.set_phase = 2;
    char say[1200];
    tr_snprintf(say, sizeof say, i18n_gettext("ui", "Shadow: %s"), SH.set_msg);
    sh_say(say);
    tr_snprintf(say, sizeof say, i18n_gettext("ui", "Shadow: %s"), SH.id_msg);
    sh_say(say);
}

// ---- the machine's status reports ------------------------------------------------------------------

bool field3(const char *line, const char *tag, double v[3])
{
    // Reads the first occurrence of the tag and needs all three numbers; a report with fewer axes
    // gives false.
    const char *p = strstr(line, tag);
    return p && sscanf(p + strlen(tag), "%lf,%lf,%lf", &v[0], &v[1], &v[2]) == 3;
}

// The text after a field's tag up to the next "|" or ">", or null without the field.
const char *field_text(const char *line, const char *tag, char *out, size_t size)
{
    // `out` is cut at the next "|" or ">", or at its own size.
    const char *p = strstr(line, tag);
    if (!p) return nullptr;
    p += strlen(tag);
    copy(out, size, p, strcspn(p, "|>"));
    return out;
}

// A sample is comparable only when the twin runs with all three axes homed (mask 7), the machine
// is not in Home, and the twin's state is not 4.
void push_sample(double now, const double pos[3], double speed)
{
    bool running = shadow_twin.running();
    bool comparable = running && (shadow_twin.homed() & 7) == 7 && strcmp(SH.state, "Home") &&
                      shadow_twin.state() != 4;
    // The ring holds SH_MSAMPLES samples; when it is full, the oldest is dropped by moving the
    // head.
    if (SH.ms_count == SH_MSAMPLES) {
        SH.ms_head = (SH.ms_head + 1) % SH_MSAMPLES;
        SH.ms_count--;
    }
    // New samples go at head + count, wrapping.
    sh_msample &m = SH.ms[(SH.ms_head + SH.ms_count++) % SH_MSAMPLES];
    m = {now, {pos[0], pos[1], pos[2]}, speed, (uint8_t)comparable};
}

// Reads a "<State|...>" report into the real machine's live values, and feeds the run and path
// comparisons.
void status_report(const char *line)
{
    double now = sh_now();
    char word[12];
    // The state word runs from after "<" to the first "|", ":" or ">", at most 11 characters:
    // "<Hold:0|..." gives "Hold".
    copy(word, sizeof word, line + 1, strcspn(line + 1, "|:>"));
    // The report in which the state leaves Home marks the end of the machine's homing, which
    // cmp_homing uses to find the lag.
    if (!strcmp(SH.state, "Home") && strcmp(word, "Home")) SH.real_homed_t = now;
    memcpy(SH.state, word, sizeof word);
    double v[3];
    // The last WCO is kept, because WPos is turned into a machine position with the last known
    // offset.
    if (field3(line, "WCO:", v)) memcpy(SH.wco, v, sizeof v);
    double pos[3];
    // A report with neither MPos nor WPos stops here, so its feed, accessories, pins, alarm and
    // Idle state are not read.
    if (field3(line, "MPos:", v)) {
        memcpy(pos, v, sizeof v);
    } else if (field3(line, "WPos:", v)) {
        for (int i = 0; i < 3; i++) pos[i] = v[i] + SH.wco[i];
    } else {
        return;
    }
    double speed = 0;
    // Speed is the straight-line distance between consecutive reports over the time between them:
    // 1 unit in 0.025 s gives 40 per second. It is zero on the first report or when the time has
    // not advanced.
    if (SH.have_status && SH.status_t < now)
        speed = std::sqrt((pos[0] - SH.mpos[0]) * (pos[0] - SH.mpos[0]) + (pos[1] - SH.mpos[1]) * (pos[1] - SH.mpos[1]) +
                          (pos[2] - SH.mpos[2]) * (pos[2] - SH.mpos[2])) /
                (now - SH.status_t);
    memcpy(SH.mpos, pos, sizeof pos);
    SH.status_t = now;
    SH.have_status = 1;
    const char *p;
    // "FS:" gives feed and spindle speed; "F:" gives only feed, so the spindle speed keeps its
    // last value.
    if ((p = strstr(line, "|FS:"))) sscanf(p + 4, "%lf,%lf", &SH.feed, &SH.speed);
    else if ((p = strstr(line, "|F:"))) sscanf(p + 3, "%lf", &SH.feed);
    if ((p = strstr(line, "|Ov:"))) sscanf(p + 4, "%d,%d,%d", &SH.ov[0], &SH.ov[1], &SH.ov[2]);
    if ((p = strstr(line, "|Sl:"))) sscanf(p + 4, "%lf", &SH.load);
    char acc[32];
    bool has_acc = field_text(line, "|A:", acc, sizeof acc);
    // Without an "A:" field, spindle, flood and mist are all off.
    SH.spindle = has_acc && strpbrk(acc, "SC");
    SH.flood = has_acc && strchr(acc, 'F');
    SH.mist = has_acc && strchr(acc, 'M');
    // A report without "Pn:" clears the pins.
    if (!field_text(line, "|Pn:", SH.pins, sizeof SH.pins)) SH.pins[0] = 0;
    // "<Alarm:N" sets the code. A bare "Alarm" keeps the code an "ALARM:" line may have set, and
    // any other state clears it.
    if (cmp_starts(line, "<Alarm:")) SH.alarm = atoi(line + 7);
    else if (strcmp(word, "Alarm")) SH.alarm = 0;
    SH.estop = !strcmp(word, "E-stop") || strchr(SH.pins, 'E');
    // The machine's run ends at an Idle report after every sender line is answered, with no
    // resync, and after the last answer came in. Any other state clears the end, so only a lasting
    // Idle counts.
    if (!strcmp(word, "Idle")) {
        if (SH.run_on && !SH.run_real_end && SH.n_real >= SH.n_lines && !resync_pending() && SH.real_ack_t < now)
            SH.run_real_end = now;
    } else {
        SH.run_real_end = 0;
    }
    push_sample(now, pos, speed);
}

// ---- alarms ----------------------------------------------------------------------------------------

void push_alarm(sh_alarm *ring, uint32_t *count, const char *line)
{
    // Entries are indexed by the ever-growing count modulo SH_ALARMS. The code is read after
    // "ALARM:" and the time kept for the two-second wait.
    ring[*count % SH_ALARMS] = {atoi(line + 6), sh_now()};
    (*count)++;
}

// Pairs the k-th alarm of each side. A lone alarm waits up to 2 s for its partner. After that it
// is told, and the other side's count is moved to k + 1, so that side's next alarm pairs with slot
// k + 1 instead.
void compare_alarms(double now)
{
    char text[300];
    for (;;) {
        uint32_t k = SH.n_al_cmp;
        const sh_alarm &r = SH.al_real[k % SH_ALARMS], &t = SH.al_twin[k % SH_ALARMS];
        bool has_r = SH.n_al_real > k, has_t = SH.n_al_twin > k;
        if (has_r && has_t) {
            if (r.code != t.code) {
                tr_snprintf(text, sizeof text, i18n_gettext("ui", "Alarms differ: real machine ALARM:%d, twin ALARM:%d"),
                            r.code, t.code);
                difference(text);
            }
        } else if (has_r && now - r.t > 2) {
            tr_snprintf(text, sizeof text, i18n_gettext("ui", "Real machine ALARM:%d, the twin has no alarm"), r.code);
            difference(text);
            SH.n_al_twin = k + 1;
        } else if (has_t && now - t.t > 2) {
            tr_snprintf(text, sizeof text, i18n_gettext("ui", "Twin ALARM:%d, the real machine has no alarm"), t.code);
            difference(text);
            SH.n_al_real = k + 1;
        } else {
            return;
        }
        SH.n_al_cmp = k + 1;
    }
}

// ---- homing, path and deviation ----------------------------------------------------------------------

void cmp_homing(double now)
{
    // While the twin is in state 4, twin_homed_t is set to -1, so a fresh homing time is taken
    // when it leaves that state, even though the mask may already be 7.
    bool running = shadow_twin.running();
    if (running && shadow_twin.state() == 4) {
        SH.twin_mask = (uint32_t)shadow_twin.homed();
        SH.twin_homed_t = -1;
        return;
    }
    uint32_t mask = running ? (uint32_t)shadow_twin.homed() & 7 : 0;
    // Completing homing resets lag and deviation, which were measured against the earlier
    // reference.
    if (mask == 7 && ((SH.twin_mask & 7) != 7 || SH.twin_homed_t == -1)) {
        SH.twin_homed_t = now;
        SH.lag = SH.dev_now = SH.dev_max = 0;
        SH.lag_valid = 0;
    }
    SH.twin_mask = mask;
    // Both homing ends are needed; real_homed_t comes from status_report.
    if (!(SH.twin_homed_t > 0 && SH.real_homed_t > 0)) return;
    double later = SH.twin_homed_t > SH.real_homed_t ? SH.twin_homed_t : SH.real_homed_t;
    // The lag is taken only between 0.5 and 1 s after the later homing end. real_homed_t is then
    // cleared, so this happens once per homing of the machine.
    if (!(now - later > 0.5 && now - later < 1)) return;
    // A positive lag means the twin finished later: twin at 12.4 s and machine at 11.9 s gives
    // 0.5, which is told as "0.5 s later".
    SH.lag = SH.twin_homed_t - SH.real_homed_t;
    SH.lag_valid = 1;
    SH.real_homed_t = 0;
    // Lags up to 0.3 s are kept for alignment but not told.
    if (std::fabs(SH.lag) <= 0.3) return;
    char text[600];
    if (SH.lag > 0)
        tr_snprintf(text, sizeof text,
                    i18n_gettext("ui", "Shadow: the twin's homing ended %.1f s later than the real machine's (after "
                                       "power-on the two stood in different places); the sender goes by the "
                                       "machine's answers, so the twin will stay this much behind, and the path "
                                       "comparison is aligned by this time difference"),
                    std::fabs(SH.lag));
    else
        tr_snprintf(text, sizeof text,
                    i18n_gettext("ui", "Shadow: the twin's homing ended %.1f s earlier than the real machine's (after "
                                       "power-on the two stood in different places); the sender goes by the "
                                       "machine's answers, so the twin will stay this much ahead, and the path "
                                       "comparison is aligned by this time difference"),
                    std::fabs(SH.lag));
    sh_say(text);
}

// i counts from the oldest stored twin sample.
sh_tsample &twin_at(uint32_t i) { return SH.ts[(SH.ts_head + i) % SH_TSAMPLES]; }

void twin_path(double now)
{
    // With no buffer (after cmp_stop) or no running twin, nothing is recorded.
    if (!SH.ts || !shadow_twin.running()) return;
    double p[3];
    shadow_twin.mpos(p);
    if (SH.ts_count) {
        const sh_tsample &last = twin_at(SH.ts_count - 1);
        double dt = now - last.t;
        bool same = p[0] == last.pos[0] && p[1] == last.pos[1] && p[2] == last.pos[2];
        // Samples closer than 0.5 ms are skipped, and so are unchanged positions within 0.1 s. A
        // standing twin still gets a sample every 0.1 s, so its path keeps covering the time axis.
        if (dt < 0.0005 || (dt < 0.1 && same)) return;
    }
    // When the ring is full, the oldest sample is dropped.
    if (SH.ts_count == SH_TSAMPLES) {
        SH.ts_head = (SH.ts_head + 1) % SH_TSAMPLES;
        SH.ts_count--;
    }
    twin_at(SH.ts_count++) = {now, {p[0], p[1], p[2]}};
}

// Looks for the twin segment nearest the machine sample, among segments within 1 s of m.t plus the
// lag. Cost adds the squared distance to the squared time error times 0.2. A 0.5 s time error
// costs 0.01, like a 0.1 distance.
void match_sample(const sh_msample &m)
{
    double L = SH.lag_valid ? SH.lag : 0;
    double lo = m.t + L - 1, hi = m.t + L + 1;
    double best = INFINITY, best_d2 = 0, best_tau = 0, best_speed = 0;
    for (uint32_t i = 0; i + 1 < SH.ts_count; i++) {
        const sh_tsample &a = twin_at(i), &b = twin_at(i + 1);
        if (b.t < lo || a.t > hi) continue;
        double ab[3], ap[3], len2 = 0, dot = 0;
        for (int k = 0; k < 3; k++) {
            ab[k] = b.pos[k] - a.pos[k];
            ap[k] = m.pos[k] - a.pos[k];
            len2 += ab[k] * ab[k];
            dot += ab[k] * ap[k];
        }
        // s is the clamped fraction along the segment; a zero-length segment uses its start point.
        double s = len2 > 0 ? dot / len2 : 0;
        s = s < 0 ? 0 : s > 1 ? 1 : s;
        double d2 = 0;
        for (int k = 0; k < 3; k++) d2 += (a.pos[k] + s * ab[k] - m.pos[k]) * (a.pos[k] + s * ab[k] - m.pos[k]);
        // tau is the twin's time at the nearest point, interpolated along the segment.
        double tau = a.t + s * (b.t - a.t);
        double cost = ((tau - m.t - L) * 0.2) * ((tau - m.t - L) * 0.2) + d2;
        if (cost >= best) continue;
        best = cost;
        best_d2 = d2;
        best_tau = tau;
        double dt = b.t - a.t;
        best_speed = std::sqrt(len2) / (dt > 1e-6 ? dt : 1e-6);
    }
    // With no segment in the window, deviation and lag stay as they were.
    if (best == INFINITY) return;
    SH.dev_now = std::sqrt(best_d2);
    if (SH.dev_now > SH.dev_max) SH.dev_max = SH.dev_now;
    // The lag is refined only while both move (machine above 1, twin segment above 0.5 per
    // second), since a standing position has no clear time.
    if (!(m.speed > 1 && best_speed > 0.5)) return;
    double estimate = best_tau - m.t;
    // Smoothing takes 20 % of each new estimate: lag 0.40 with estimate 0.50 becomes 0.42. The
    // first estimate is taken whole.
    SH.lag = SH.lag_valid ? 0.2 * estimate + 0.8 * SH.lag : estimate;
    SH.lag_valid = 1;
}

// A machine sample is matched once it is older than 1 s plus any positive lag. By then the twin
// path has reached the far end of the sample's window. With lag 0.5, a sample waits 1.5 s.
void deviation(double now)
{
    while (SH.ms_count) {
        // The sample is copied before the head moves past it.
        const sh_msample m = SH.ms[SH.ms_head];
        double lag = SH.lag_valid && SH.lag > 0 ? SH.lag : 0;
        if (m.t > now - (1 + lag)) return;
        SH.ms_head = (SH.ms_head + 1) % SH_MSAMPLES;
        SH.ms_count--;
        // Samples that are not comparable are dropped unmatched.
        if (m.comparable) match_sample(m);
    }
}

// ---- runs ------------------------------------------------------------------------------------------

bool twin_idle(void) { return shadow_twin.running() && shadow_twin.state() == 0; }

// The caller reports only runs over 1 s, so the division by run_real is never by zero. Time the
// twin spent waiting for the next line is split out when over 5 ms.
void run_report(void)
{
    char text[900];
    const char *dev = Q(Q_LEN, 3, SH.dev_max);
    if (SH.twin_wait > 0.005)
        tr_snprintf(text, sizeof text,
                    i18n_gettext("ui", "Shadow: this run took %.2f s on the real machine and %.2f s in the twin, %.2f s "
                                       "of it waiting for the machine's next line (the twin itself about %.2f s, "
                                       "%+.1f %%); the tool was at most %s off the twin's path"),
                    SH.run_real, SH.run_twin, SH.twin_wait, SH.run_twin - SH.twin_wait,
                    ((SH.run_twin - SH.twin_wait) / SH.run_real - 1) * 100, dev);
    else
        tr_snprintf(text, sizeof text,
                    i18n_gettext("ui", "Shadow: this run took %.2f s on the real machine and %.2f s in the twin (%+.1f "
                                       "%%); the tool was at most %s off the twin's path"),
                    SH.run_real, SH.run_twin, (SH.run_twin / SH.run_real - 1) * 100, dev);
    sh_tell(text);
    predict_status_t ps;
    predict_status(&ps);
    // The predictor's figure is added only when predict_status reports state 4.
    if (ps.state != 4) return;
    tr_snprintf(text, sizeof text,
                i18n_gettext("ui", "Shadow: the predictor lane gave %.2f s for this run (%+.1f %% against the machine)"),
                ps.s, (ps.s / SH.run_real - 1) * 100);
    sh_tell(text);
}

// The twin's run ends at the first pass that finds all lines handed over, no twin resync, q_head
// zero and the twin idle. Otherwise that end is cleared. With run_t0 100, machine end 160.2 and
// twin end 161.0, the results come at 161.3 or later: 60.2 s and 61.0 s.
void runs(double now)
{
    if (!SH.run_on) return;
    if (SH.n_twin < SH.n_lines || SH.twin_resync || SH.q_head || !twin_idle()) SH.run_twin_end = 0;
    else if (!SH.run_twin_end) SH.run_twin_end = now;
    if (!SH.run_twin_end || !SH.run_real_end) return;
    double later = SH.run_twin_end > SH.run_real_end ? SH.run_twin_end : SH.run_real_end;
    if (now - later < 0.3) return;
    SH.run_on = 0;
    SH.run_twin = SH.run_twin_end - SH.run_t0;
    SH.run_real = SH.run_real_end - SH.run_t0;
    SH.twin_wait = SH.run_wait;
    SH.run_twin_end = SH.run_real_end = 0;
    predict_run_end(SH.run_real);
    // predict_run_end is called for every finished run; only runs over 1 s are reported.
    if (SH.run_real > 1) run_report();
}

}   // namespace

// ---- inside the relay ----------------------------------------------------------------------------------

void cmp_link_up(void)
{
    // Resets everything compared per link. Line counters are not touched here. load -1 means not
    // reported, and set_diff and id_diff of -1 mean not compared.
    SH.mismatches = 0;
    SH.n_al_real = SH.n_al_twin = SH.n_al_cmp = 0;
    SH.note[0] = 0;
    SH.have_status = 0;
    SH.state[0] = 0;
    SH.load = -1;
    SH.ms_count = 0;
    SH.lag = SH.dev_now = SH.dev_max = 0;
    SH.lag_valid = 0;
    SH.run_on = 0;
    SH.run_twin_end = SH.run_real_end = 0;
    SH.set_phase = 0;
    memset(&SH.real_side, 0, sizeof SH.real_side);
    memset(&SH.twin_side, 0, sizeof SH.twin_side);
    SH.set_msg[0] = SH.id_msg[0] = 0;
    SH.set_diff = SH.id_diff = -1;
}

bool cmp_collecting(void) { return SH.set_phase == 1; }

// Handles one line from the real machine: reports, answers, alarms, banners and identity.
void cmp_machine_line(const char *line)
{
    // The alarm code is taken at once, for shadow_machine, whether or not the sides are synced.
    if (cmp_starts(line, "ALARM:")) SH.alarm = atoi(line + 6);
    if (line[0] == '<') {
        status_report(line);
    } else if (is_answer(line)) {
        SH.real_ack_t = sh_now();
        // During a resync, answers are not stored because no twin line matches them, but
        // real_ack_t still moves on.
        if (!SH.real_resync) {
            snprintf(SH.ans_real[SH.n_real % SH_RING], sizeof SH.ans_real[0], "%s", line);
            SH.n_real++;
        }
        // The settings check comes before the answer comparison, which waits while a resync is
        // pending.
        settings_check();
        if (!resync_pending()) cmp_answers();
    } else if (cmp_starts(line, "ALARM:")) {
        if (SH.synced) push_alarm(SH.al_real, &SH.n_al_real, line);
    } else if (ctl_banner(line)) {
        if (SH.real_resync) {
            SH.real_resync = 0;
            SH.n_real = SH.reset_lines;
        }
    } else if (cmp_starts(line, "[FIRMWARE:")) {
        // real_ours records whether the firmware value starts with the name tested here.
        SH.real_ours = cmp_starts(line + 10, "Ferrowvale");
    }
    // While collecting, the machine's "$N" and bracket lines go to the real side; the twin side
    // comes through cmp_twin_collect.
    if (cmp_collecting() && ((line[0] == '$' && line[1] >= '0' && line[1] <= '9') || line[0] == '['))
        collect(&SH.real_side, line);
}

// Twin answers are always stored; this path has no resync check.
void cmp_twin_answer(const char *line)
{
    snprintf(SH.ans_twin[SH.n_twin % SH_RING], sizeof SH.ans_twin[0], "%s", line);
    SH.n_twin++;
    settings_check();
    if (!resync_pending()) cmp_answers();
}

void cmp_twin_alarm(const char *line)
{
    if (SH.synced) push_alarm(SH.al_twin, &SH.n_al_twin, line);
}

void cmp_twin_collect(const char *line) { collect(&SH.twin_side, line); }

// Compares each line number both sides have answered. The rings hold SH_RING answers, so
// comparison must stay within SH_RING lines of the sides. Every mismatch is counted; only the
// first five are told, and the first one since the note was cleared becomes the note.
void cmp_answers(void)
{
    while (SH.n_cmp < SH.n_real && SH.n_cmp < SH.n_twin) {
        uint32_t i = SH.n_cmp % SH_RING;
        if (strcmp(SH.ans_real[i], SH.ans_twin[i])) {
            SH.mismatches++;
            char text[400];
            tr_snprintf(text, sizeof text, i18n_gettext("ui", "Line %u \"%s\": real machine %s, twin %s"), SH.n_cmp + 1,
                        SH.text[i], SH.ans_real[i], SH.ans_twin[i]);
            if (!SH.note[0]) snprintf(SH.note, 400, "%s", text);
            if (SH.mismatches <= 5) {
                char say[600];
                tr_snprintf(say, sizeof say, i18n_gettext("ui", "Shadow: the answers differ: %s"), text);
                sh_tell(say);
            }
        }
        SH.n_cmp++;
    }
}

// Runs at most once per link. If the sender is already connected, the settings are marked as not
// compared.
void cmp_settings_start(int sender_fd)
{
    if (SH.set_phase != 0) return;
    if (sender_fd >= 0) {
        snprintf(SH.set_msg, sizeof SH.set_msg, "%s",
                 i18n_gettext("ui", "The sender connected first: the settings were not compared"));
        SH.set_diff = -1;
        SH.set_phase = 2;
        return;
    }
    // It waits for a first status report and for twin_ready.
    if (!SH.have_status || !SH.twin_ready) return;
    // Both queries go straight to the machine and are queued for the twin. set_line is taken
    // before the lines are queued, so the answers are expected at set_line and set_line + 1.
    sh_to_mach("$$\n$I\n", 6);
    SH.set_line = SH.n_lines;
    sh_add_line("$$\n", 3, false);
    sh_add_line("$I\n", 3, false);
    SH.set_phase = 1;
}

// Homing comes first, so a lag reset takes effect before matching. The twin path is recorded
// before deviation reads it, and runs are checked last.
void cmp_pass(void)
{
    double now = sh_now();
    cmp_homing(now);
    twin_path(now);
    deviation(now);
    compare_alarms(now);
    runs(now);
}

// A run starts only when everything is quiet: every line answered by both sides, q_head zero, and
// the twin idle. Any other line is passed to the predictor as missed.
void cmp_sender_line(const char *line)
{
    double now = sh_now();
    if (!SH.run_on && SH.n_lines == SH.n_real && SH.n_real == SH.n_twin && !SH.q_head && twin_idle()) {
        SH.run_on = 1;
        SH.run_t0 = now;
        SH.run_wait = 0;
        SH.dev_max = 0;
        SH.run_twin_end = SH.run_real_end = 0;
        predict_run_start(line);
    } else {
        predict_run_missed(line);
    }
    // If the twin had already finished when another line of the run arrives, the gap is added to
    // run_wait as time spent waiting for the sender, and both ends are cleared.
    if (SH.run_on && SH.run_twin_end > 0) {
        SH.run_wait += now - SH.run_twin_end;
        SH.run_twin_end = SH.run_real_end = 0;
    }
}

void cmp_run_drop(void)
{
    SH.run_on = 0;
    SH.run_twin_end = SH.run_real_end = 0;
}

// Quiet means both sides have answered every line and the twin is idle.
bool cmp_quiet(void) { return SH.n_real >= SH.n_lines && SH.n_twin >= SH.n_lines && twin_idle(); }

// Status is queried every 25 ms while the machine moves or holds, or while a run waits for its
// final Idle; otherwise every 200 ms.
double cmp_query_interval(void)
{
    for (const char *busy : {"Run", "Jog", "Home", "Hold"})
        if (!strcmp(SH.state, busy)) return 0.025;
    if (SH.run_on) return SH.n_real >= SH.n_lines ? 0.025 : 0.2;
    return 0.2;
}

// Frees the twin path, after which twin_path records nothing.
void cmp_stop(void)
{
    free(SH.ts);
    SH.ts = nullptr;
    SH.ts_count = SH.ts_head = 0;
}

// ---- outward -------------------------------------------------------------------------------------------

void shadow_fill(bridge_state_t *s)
{
    // With shadow mode off, s->shadow and s->guard are left as they were.
    if (!SH.on) return;
    auto &h = s->shadow;
    h.on = 1;
    h.link = SH.up;
    if (SH.serial) snprintf(h.host, sizeof h.host, "%s", SH.host);
    else snprintf(h.host, sizeof h.host, "%s:%d", SH.host, SH.port);
    snprintf(h.state, sizeof h.state, "%s", SH.state);
    memcpy(h.mpos, SH.mpos, sizeof h.mpos);
    // age is -1 until the first status report.
    h.age = SH.have_status ? sh_now() - SH.status_t : -1;
    h.dev = SH.dev_now;
    h.dev_max = SH.dev_max;
    h.lag = SH.lag_valid ? SH.lag : 0;
    h.lines = SH.n_cmp;
    h.mismatch = SH.mismatches;
    snprintf(h.note, sizeof h.note, "%s", SH.note);
    // Settings and identity stay empty and -1 until the comparison is done.
    bool done = SH.set_phase == 2;
    snprintf(h.settings, sizeof h.settings, "%s", done ? SH.set_msg : "");
    snprintf(h.ident, sizeof h.ident, "%s", done ? SH.id_msg : "");
    h.settings_diff = done ? SH.set_diff : -1;
    h.ident_diff = done ? SH.id_diff : -1;
    h.run[0] = SH.run_real;
    h.run[1] = SH.run_twin;
    h.run[2] = SH.twin_wait;
    predict_fill(s);
    auto &g = s->guard;
    g.on = SH.guard;
    g.held = SH.guard_held;
    g.held_lines = SH.g_held_n;
    g.checked = SH.g_checked;
    g.stops = SH.g_stops;
    snprintf(g.msg, sizeof g.msg, "%s", SH.g_msg);
}

// Starts from a zeroed record; the work position is the machine position minus the last WCO.
void shadow_machine(shadow_mach_t *m)
{
    *m = {};
    m->link = SH.up;
    m->have_status = SH.have_status;
    snprintf(m->state, sizeof m->state, "%s", SH.state);
    m->alarm = SH.alarm;
    for (int i = 0; i < 3; i++) {
        m->mpos[i] = SH.mpos[i];
        m->wpos[i] = SH.mpos[i] - SH.wco[i];
        m->ov[i] = SH.ov[i];
    }
    m->feed = SH.feed;
    m->speed = SH.speed;
    m->load = SH.load;
    m->flood = SH.flood;
    m->mist = SH.mist;
    m->spindle = SH.spindle;
    m->estop = SH.estop;
    snprintf(m->pins, sizeof m->pins, "%s", SH.pins);
}
