// Audit log writer: finds the log folder, runs the writer thread that appends queued records,
// chained, to the day files under an exclusive lock (several processes share the folder), holds
// and retries them while the disk fails, reports the gap, and removes old day files.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/audit.h"
#include "foundation/audit_state.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"

static bool g_busy;   // guarded: the writer holds lines it took from the queue

// Where this writer left a day file: while it has that length nobody else appended, and the
// value to chain to is the last one written (the writer thread's own).
static char g_last_path[1200];
static long g_last_len = -1;
static char g_last_h[65];

// ---- the folder ------------------------------------------------------------------------------

static void folder_candidate(char *out, size_t size)
{
    char v[1100];
    out[0] = 0;
    if (audit_g.folder_set[0]) {
        snprintf(out, size, "%s", audit_g.folder_set);
    } else if (plat_env("LOGDIR", v, sizeof v)) {
        snprintf(out, size, "%s", v);
    } else if (prefs_str("audit.dir", "", v, sizeof v)[0]) {
        snprintf(out, size, "%s", v);
    } else if (plat_env("WORKDIR", v, sizeof v)) {
        snprintf(out, size, "%s-logs", v);
    } else if (const char *docs = plat_product_docs_dir()) {
        snprintf(out, size, "%s/logs", docs);
    }
}

bool audit_folder(void)
{
    if (audit_g.folder_known) return audit_g.folder[0] != 0;
    char dir[1100];
    folder_candidate(dir, sizeof dir);
    // Private to the user: the log holds operator commands, settings changes and AI calls.
    bool ok = dir[0] && plat_mkdir(dir);
    snprintf(audit_g.folder, sizeof audit_g.folder, "%s", ok ? dir : "");
    audit_g.folder_known = true;
    return ok;
}

const char *audit_dir(void) { return audit_folder() ? audit_g.folder : nullptr; }

// A log asked for whose folder cannot be made would lose every record unseen: said once.
static void folder_missing(void)
{
    static bool said;
    char dir[1100];
    folder_candidate(dir, sizeof dir);
    if (said || !dir[0]) return;
    said = true;
    // TRANSLATORS: %s is the audit log's folder (--log-dir).
    tr_complain(i18n_gettext("audit", "cannot make the audit log's folder %s: this run keeps no audit log"), dir);
}

void audit_set_dir(const char *dir)
{
    snprintf(audit_g.folder_set, sizeof audit_g.folder_set, "%s", dir ? dir : "");
    if (!audit_g.running) audit_g.folder_known = false;
}

void audit_set_retention(double days, double megabytes)
{
    audit_g.retention_days = days;
    audit_g.max_mb = megabytes;
}

// ---- records of the log itself ---------------------------------------------------------------

static void emit_system(int severity, const char *action, const char *data, const char *msg,
                        const char *loc)
{
    audit_emit_text(1, severity, "system", action, nullptr, data, msg, loc);
}

static void report_gap(double seconds, int64_t held, int64_t lost)
{
    const char *en, *tr;
    unsigned long n = (unsigned long)held;
    if (lost)
        audit_forms([n] {
            return i18n_ngettext("audit", "The audit log could not be written for %.0f s: %ld record written late, some were lost",
                                 "The audit log could not be written for %.0f s: %ld records written late, some were lost", n);
        }, &en, &tr);
    else
        audit_forms([n] {
            return i18n_ngettext("audit", "The audit log could not be written for %.0f s: %ld record written late",
                                 "The audit log could not be written for %.0f s: %ld records written late", n);
        }, &en, &tr);
    char msg[1200], loc[2400], data[200];
    snprintf(msg, sizeof msg, en, seconds, (long)held);
    tr_snprintf(loc, sizeof loc, tr, seconds, (long)held);
    snprintf(data, sizeof data, "{\"gap_s\":%.0f,\"records_held\":%ld,\"records_lost\":%ld}", seconds,
             (long)held, (long)lost);
    emit_system(1, "log.gap", data, msg, loc);
}

static void report_retention(int removed, const char *names)
{
    const char *en, *tr;
    unsigned long n = (unsigned long)removed;
    audit_forms([n] {
        return i18n_ngettext("audit", "Removed %d old audit log file (retention rules)",
                             "Removed %d old audit log files (retention rules)", n);
    }, &en, &tr);
    char msg[1200], loc[2400], data[400];
    snprintf(msg, sizeof msg, en, removed);
    tr_snprintf(loc, sizeof loc, tr, removed);
    snprintf(data, sizeof data, "{\"removed\":%.200s,\"retention_days\":%.0f,\"max_mb\":%.0f}", names,
             audit_g.retention_days, audit_g.max_mb);
    emit_system(0, "log.retention", data, msg, loc);
}

// ---- retention -------------------------------------------------------------------------------

static void retention_pass(const char *day)
{
    if (audit_g.retention_days <= 0 && audit_g.max_mb <= 0) return;
    audit_file_entry *files;
    int n = audit_list_days(audit_g.folder, &files);
    long long total = 0;
    for (int i = 0; i < n; i++) total += files[i].size;
    char current[40];
    snprintf(current, sizeof current, "audit-%.10s.jsonl", day);
    long today = (long)(plat_utc() / 86400.0);
    jb_buf names = {};
    int removed = 0;
    for (int i = 0; i < n && strcmp(files[i].name, current) < 0; i++) {
        long days;
        bool old = audit_g.retention_days > 0 && audit_date_days(files[i].name + 6, &days) &&
                   (double)(today - days) > audit_g.retention_days + 1;
        bool big = audit_g.max_mb > 0 && (double)total > audit_g.max_mb * 1048576.0;
        if (!old && !big) continue;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", audit_g.folder, files[i].name);
        if (!plat_remove(path)) continue;
        jb_puts(&names, removed++ ? "," : "[");
        jb_str(&names, files[i].name);
        total -= files[i].size;
    }
    free(files);
    if (removed) {
        jb_puts(&names, "]");
        report_retention(removed, names.text);
    }
    jb_free(&names);
}

// ---- one group of lines into one day file ----------------------------------------------------

static void day_path(char *buf, size_t size, const char *day)
{
    snprintf(buf, size, "%s/audit-%.10s.jsonl", audit_g.folder, day);
}

// The newest day file after `name` dated at most two days after `day`: records keep going to
// it when the clock or the time zone moved the local date back.
static bool newer_file(const char *day, char *newer)
{
    long base;
    if (!audit_date_days(day, &base)) return false;
    char name[40];
    snprintf(name, sizeof name, "audit-%.10s.jsonl", day);
    audit_file_entry *files;
    int n = audit_list_days(audit_g.folder, &files);
    bool found = false;
    for (int i = n - 1; i >= 0 && !found; i--) {
        long days;
        if (strcmp(files[i].name, name) <= 0) break;
        if (audit_date_days(files[i].name + 6, &days) && days <= base + 2) {
            snprintf(newer, 11, "%.10s", files[i].name + 6);
            found = true;
        }
    }
    free(files);
    return found;
}

// The last 65,536 bytes of an open file, for the value its next line chains to.
static void chain_from(FILE *f, char out[65])
{
    static char tail[65536];
    fseek(f, 0, SEEK_END);
    long len = ftell(f);
    long from = len > (long)sizeof tail ? len - (long)sizeof tail : 0;
    fseek(f, from, SEEK_SET);
    size_t n = len > 0 ? fread(tail, 1, (size_t)(len - from), f) : 0;
    audit_chain_tail(tail, n, out);
    fseek(f, 0, SEEK_END);
}

// The newest non-empty day file before `day`, and the value it ends with.
static void previous_file(const char *day, char *name, size_t size, char value[65])
{
    char mine[40];
    snprintf(mine, sizeof mine, "audit-%.10s.jsonl", day);
    memcpy(value, audit_zeros, 65);
    name[0] = 0;
    audit_file_entry *files;
    int n = audit_list_days(audit_g.folder, &files);
    for (int i = n - 1; i >= 0; i--) {
        if (strcmp(files[i].name, mine) >= 0 || files[i].size == 0) continue;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", audit_g.folder, files[i].name);
        FILE *f = plat_fopen_regular(path, false, nullptr);
        if (!f) continue;
        plat_file_lock(f);
        chain_from(f, value);
        plat_file_unlock(f);
        fclose(f);
        snprintf(name, size, "%s", files[i].name);
        break;
    }
    free(files);
}

static bool put_chained(FILE *f, const char *text, char prev[65])
{
    size_t len = strlen(text);
    if (len < 2) return true;
    char h[65];
    audit_chain(prev, text, len, h);
    memcpy(prev, h, 65);
    return fwrite(text, 1, len - 1, f) == len - 1 && fputs(",\"h\":\"", f) >= 0 && fputs(h, f) >= 0 &&
           fputs("\"}\n", f) >= 0;
}

static bool put_file_record(FILE *f, const char *previous, char prev[65])
{
    const char *en, *tr;
    audit_forms([] { return i18n_gettext("audit", "A new day of the audit log"); }, &en, &tr);
    jb_buf data = {};
    jb_puts(&data, "{\"previous\":");
    if (previous[0]) jb_str(&data, previous);
    else jb_puts(&data, "null");
    jb_puts(&data, ",\"previous_h\":");
    jb_str(&data, prev);
    jb_puts(&data, "}");
    audit_event ev = {};
    ev.level = 1;
    ev.category = "system";
    ev.action = "log.file";
    ev.who_kind = "system";
    ev.who_name = "audit log";
    ev.vt = -1;
    ev.msg = en;
    ev.msg_loc = tr;
    ev.data = data.text;
    ev.ok = -1;
    ev.ms = -1;
    char stamp[64];
    plat_time_iso(stamp, sizeof stamp, plat_utc());
    jb_buf line = {};
    audit_line_text(&line, &ev, stamp, 0);
    bool ok = line.text && put_chained(f, line.text, prev);
    jb_free(&line);
    jb_free(&data);
    return ok;
}

// Opens and locks the file the group goes to, following the newer-file rule.
static FILE *open_day(char *day, char *path, size_t size, char *problem)
{
    for (int attempt = 0;; attempt++) {
        day_path(path, size, day);
        FILE *f = plat_fopen_private(path, "a+b");
        if (!f) {
            snprintf(problem, 300, "cannot open %.250s", path);
            return nullptr;
        }
        if (!plat_file_lock(f)) {
            fclose(f);
            snprintf(problem, 300, "cannot lock %.250s", path);
            return nullptr;
        }
        char newer[11];
        if (attempt < 4 && newer_file(day, newer)) {
            plat_file_unlock(f);
            fclose(f);
            memcpy(day, newer, 11);
            continue;
        }
        return f;
    }
}

// Appends the lines from `first` up to (not including) `end`; false with the problem.
static bool write_group(const char *line_day, audit_line *first, audit_line *end, char *problem)
{
    char day[11], path[1200];
    memcpy(day, line_day, 11);
    FILE *f = open_day(day, path, sizeof path, problem);
    if (!f) return false;
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    fseek(f, 0, SEEK_END);
    long before = ftell(f);
    char prev[65];
    bool ok = true;
    if (before == 0) {
        char previous[40];
        previous_file(day, previous, sizeof previous, prev);
        ok = put_file_record(f, previous, prev);
    } else if (before == g_last_len && !strcmp(path, g_last_path)) {
        memcpy(prev, g_last_h, 65);
    } else {
        chain_from(f, prev);
    }
    for (audit_line *l = first; ok && l != end; l = l->next) ok = put_chained(f, l->json, prev);
    ok = fflush(f) == 0 && ok;
    g_last_len = ok ? ftell(f) : -1;
    snprintf(g_last_path, sizeof g_last_path, "%s", path);
    memcpy(g_last_h, prev, 65);
    // A group that failed part-way is taken back out, so its retry writes no line twice.
    if (!ok) {
        plat_file_cut(f, before);
        snprintf(problem, 300, "cannot write %.250s (disk full?)", path);
    }
    plat_file_unlock(f);
    fclose(f);
    if (ok && strcmp(day, audit_g.retention_day)) {
        memcpy(audit_g.retention_day, day, 11);
        retention_pass(day);
    }
    return ok;
}

static void free_lines(audit_line *from, audit_line *end)
{
    while (from != end) {
        audit_line *next = from->next;
        free(from);
        from = next;
    }
}

// Writes the taken lines group by group; on a failure *lines is the failed group onwards.
static bool write_all(audit_line **lines, char *problem)
{
    while (*lines) {
        audit_line *first = *lines, *end = first->next;
        while (end && !strcmp(end->day, first->day)) end = end->next;
        if (!write_group(first->day, first, end, problem)) return false;
        free_lines(first, end);
        *lines = end;
    }
    return true;
}

// ---- the writer thread -----------------------------------------------------------------------

// Failed lines go back ahead of anything queued meanwhile; the queue keeps its limit.
static void put_back(audit_line *lines)
{
    int64_t n = 0;
    audit_line *last = lines;
    for (audit_line *l = lines; l; l = l->next, n++) last = l;
    if (!lines) return;
    last->next = audit_g.head;
    if (!audit_g.head) audit_g.tail = last;
    audit_g.head = lines;
    audit_g.count += n;
    while (audit_g.count > AUDIT_QUEUE_MAX) {
        audit_line *old = audit_g.head;
        audit_g.head = old->next;
        audit_g.count--;
        audit_g.lost++;
        free(old);
    }
    if (!audit_g.head) audit_g.tail = nullptr;
}

static void one_pass(void)
{
    audit_lock();
    audit_line *lines = audit_g.head;
    audit_g.head = audit_g.tail = nullptr;
    audit_g.count = 0;
    g_busy = true;
    audit_unlock();

    char problem[300] = "";
    bool ok = write_all(&lines, problem);
    bool ended = false;
    double gap = 0;
    int64_t held = 0, lost = 0;
    audit_lock();
    if (ok) {
        ended = audit_g.failing;
        if (ended) {
            audit_g.failing = false;
            audit_g.problem[0] = 0;
            gap = plat_now() - audit_g.fail_since;
            held = audit_g.held;
            lost = audit_g.lost;
            audit_g.lost = 0;
        }
    } else {
        put_back(lines);
        if (!audit_g.failing) audit_g.fail_since = plat_now();
        audit_g.failing = true;
        snprintf(audit_g.problem, sizeof audit_g.problem, "%s", problem);
        audit_g.held = audit_g.count;
    }
    audit_unlock();
    // The gap record is queued before the pass counts as done, so that a flush waiting for this
    // pass also waits for the pass that writes it.
    if (ended) report_gap(gap, held, lost);
    audit_lock();
    audit_g.passes++;
    g_busy = false;
    audit_unlock();
}

static void writer(void *)
{
    plat_thread_name("audit log");
    for (;;) {
        audit_lock();
        bool stop = audit_g.stop, failing = audit_g.failing;
        audit_unlock();
        if (!stop) plat_event_wait(audit_g.wake, failing ? 10.0 : -1.0);
        one_pass();
        audit_lock();
        bool done = audit_g.stop && (!audit_g.head || audit_g.failing);
        audit_unlock();
        if (done) return;
    }
}

// ---- start, flush, stop ----------------------------------------------------------------------

void audit_init(const char *proc)
{
    if (audit_g.running) return;
    snprintf(audit_g.proc, sizeof audit_g.proc, "%s", proc ? proc : "kr5sim");
    audit_g.pid = plat_pid();
    audit_apply_settings();
    if (!audit_folder()) return folder_missing();
    if (!audit_g.lock) {
        audit_g.lock = plat_mutex_new();
        audit_g.wake = plat_event_new();
    }
    audit_g.stop = false;
    audit_g.retention_day[0] = 0;   // the first write of a started log runs the retention pass
    g_last_len = -1;
    audit_g.running = true;
    audit_g.thread = plat_thread_start(writer, nullptr);
}

void audit_close(void)
{
    if (!audit_g.running) return;
    audit_lock();
    audit_g.stop = true;
    audit_unlock();
    plat_event_set(audit_g.wake);
    plat_thread_join(audit_g.thread);
    audit_g.thread = nullptr;
    audit_g.running = false;
}

void audit_flush(void)
{
    if (!audit_g.running) return;
    audit_lock();
    bool queued = audit_g.head || g_busy;
    int32_t start = audit_g.passes;
    audit_unlock();
    if (!queued) return;
    plat_event_set(audit_g.wake);
    for (int i = 0; i < 500; i++) {
        audit_lock();
        bool done = audit_g.passes > start && ((!audit_g.head && !g_busy) || audit_g.failing);
        audit_unlock();
        if (done) return;
        plat_event_set(audit_g.wake);
        plat_sleep(0.01);
    }
}

bool audit_healthy(char *buf, size_t size)
{
    if (audit_g.running) {
        audit_lock();
        bool failing = audit_g.failing;
        if (buf && size) snprintf(buf, size, "%s", audit_g.problem);
        audit_unlock();
        return !failing;
    }
    bool known = audit_folder();
    if (buf && size) snprintf(buf, size, "%s", known ? "not started" : "no folder for the audit log");
    return known || audit_g.level == 0;
}
