// Audit log reading: the filtered query (newest first, with paging), the reader that follows
// the day files as they grow, the verification of the hash chain across all day files with its
// worded verdict, and the command-line modes --audit-verify and --audit-search. Only reads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/audit.h"
#include "foundation/audit_state.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"

// ---- time of a line --------------------------------------------------------------------------

// Wall-clock seconds of a line that starts with its "ts"; false when it has none.
static bool line_time(const char *line, double *t)
{
    // Only lines that begin exactly with {"ts":" have a time.
    if (strncmp(line, "{\"ts\":\"", 7)) return false;
    const char *p = line + 7;
    int y, mo, d, h, mi, s, n = 0;
    // The writer's own stamps are read digit by digit, as sscanf is slow beside a million lines.
    static const char shape[] = "dddd-dd-ddTdd:dd:dd";
    // Short-circuits at the first character that does not fit the shape. A NUL never fits, so the
    // check cannot read past the end of a short line.
    bool plain = true;
    for (int i = 0; i < 19 && plain; i++)
        plain = shape[i] == 'd' ? p[i] >= '0' && p[i] <= '9' : p[i] == shape[i];
    if (plain) {
        auto num = [p](int at, int len) {
            int v = 0;
            for (int i = at; i < at + len; i++) v = v * 10 + (p[i] - '0');
            return v;
        };
        y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2), n = 19;
    } else if (sscanf(p, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6) {
        return false;
    }
    p += n;
    double frac = 0;
    if (*p == '.') {
        double scale = 0.1;
        for (p++; *p >= '0' && *p <= '9'; p++, scale /= 10) frac += (*p - '0') * scale;
    }
    long off = 0;
    // The offset is subtracted to reach UTC. "+02:00" gives off = 7200, so 10:00:00+02:00 becomes
    // 08:00:00. A sign is applied to the whole offset.
    if (*p == '+' || *p == '-') {
        int oh, om;
        if (sscanf(p + 1, "%2d:%2d", &oh, &om) != 2) return false;
        off = (oh * 3600L + om * 60L) * (*p == '-' ? -1 : 1);
    } else if (*p != 'Z') {
        return false;
    }
    *t = (double)audit_days_from_civil(y, mo, d) * 86400.0 + h * 3600.0 + mi * 60.0 + s + frac - (double)off;
    return true;
}

// ---- whole files -----------------------------------------------------------------------------

static char *slurp(const char *path, size_t *len)
{
    // Reads the whole file into a jb_buf. An empty file returns a one-byte zeroed string with len
    // 0, so callers always get text unless the open fails.
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return nullptr;
    jb_buf b = {};
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) jb_put(&b, chunk, n);
    fclose(f);
    *len = b.len;
    if (!b.text) return (char *)calloc(1, 1);
    return jb_take(&b);
}

// Points into the buffer returned by slurp; it is valid only while that buffer lives.
struct line_ref {
    const char *text;
    size_t len;
};

// Lines without their line ends, empty ones dropped; longer than 64 KiB: pieces of that size.
static int split_lines(char *text, size_t len, line_ref **out)
{
    int count = 0, cap = 0;
    line_ref *lines = nullptr;
    size_t at = 0;
    while (at < len) {
        size_t end = at;
        while (end < len && text[end] != '\n' && end - at < 65536) end++;
        size_t next = end < len && text[end] == '\n' ? end + 1 : end;
        size_t stop = end;
        while (stop > at && text[stop - 1] == '\r') stop--;
        if (stop > at) {
            if (count == cap) {
                cap = cap ? cap * 2 : 256;
                line_ref *p = (line_ref *)realloc(lines, (size_t)cap * sizeof *lines);
                // If the array cannot grow, the lines gathered so far are returned.
                if (!p) break;
                lines = p;
            }
            text[stop] = 0;
            lines[count++] = {text + at, stop - at};
        }
        at = next;
    }
    *out = lines;
    return count;
}

// ---- query -----------------------------------------------------------------------------------

struct query {
    const char *since, *until, *category, *action, *who, *machine, *text;
    // offset and limit page through the matches. matches counts every record that passes, while
    // appended counts only those written to out.
    int min_severity, offset, limit;
    int matches, appended;
    jb_buf *out;
};

static int severity_rank(const char *sev)
{
    // Any string other than info, warn or error ranks 3, above error.
    if (!strcmp(sev, "info")) return 0;
    if (!strcmp(sev, "warn")) return 1;
    if (!strcmp(sev, "error")) return 2;
    return 3;
}

static bool passes(const query *q, json_node *rec, const char *raw)
{
    const char *ts = json_str(json_get(rec, "ts"), "");
    // since and until compare only as many characters as they hold. A stamp that starts with the
    // until prefix is therefore not past it, so until "…T10" keeps the whole of that hour.
    if (audit_given(q->since) && strncmp(ts, q->since, strlen(q->since)) < 0) return false;
    if (audit_given(q->until) && strncmp(ts, q->until, strlen(q->until)) > 0) return false;
    // Category must match exactly, while action and machine match by prefix. who matches the kind
    // exactly or appears anywhere in the name.
    if (audit_given(q->category) && strcmp(json_str(json_get(rec, "cat"), ""), q->category)) return false;
    if (audit_given(q->action) && strncmp(json_str(json_get(rec, "act"), ""), q->action, strlen(q->action)))
        return false;
    if (audit_given(q->who)) {
        json_node *who = json_get(rec, "who");
        bool kind = !strcmp(json_str(json_get(who, "kind"), ""), q->who);
        if (!kind && !strstr(json_str(json_get(who, "name"), ""), q->who)) return false;
    }
    if (audit_given(q->machine) && strncmp(json_str(json_get(rec, "mc"), ""), q->machine, strlen(q->machine)))
        return false;
    // Any minimum above 0 always drops "info" records, even where the rank comparison alone would
    // keep them.
    if (q->min_severity > 0) {
        const char *sev = json_str(json_get(rec, "sev"), "info");
        if (!strcmp(sev, "info") || severity_rank(sev) < q->min_severity) return false;
    }
    // The text filter is a substring search on the raw line, so it also matches keys and escaped
    // text.
    return !audit_given(q->text) || strstr(raw, q->text);
}

static void query_file(query *q, const char *path)
{
    size_t len;
    char *text = slurp(path, &len);
    if (!text) return;
    line_ref *lines;
    int n = split_lines(text, len, &lines);
    // Goes backwards, so the last line of the file is considered first.
    for (int i = n - 1; i >= 0; i--) {
        json_node *rec = json_parse(lines[i].text, nullptr, 0);
        if (rec && rec->kind == JSON_OBJECT && passes(q, rec, lines[i].text)) {
            // With offset 20 and limit 10, matches 0–19 are skipped and 20–29 are written. matches
            // keeps counting, so *count reports the total.
            if (q->matches >= q->offset && q->appended < q->limit) {
                if (q->appended++) jb_puts(q->out, ",");
                jb_json(q->out, rec);
            }
            q->matches++;
        }
        json_free(rec);
    }
    free(lines);
    free(text);
}

void audit_query(const char *since, const char *until, const char *category, const char *action,
                 const char *who, const char *machine, const char *text, int min_severity,
                 int offset, int limit, jb_buf *out, int *count)
{
    if (count) *count = 0;
    // While the writer runs it is flushed first, so records still held in its buffer appear in the
    // result.
    if (audit_g.running) audit_flush();
    jb_puts(out, "[");
    if (!audit_folder()) {
        jb_puts(out, "]");
        return;
    }
    query q = {since, until, category, action, who, machine, text, min_severity, offset, limit, 0, 0, out};
    audit_file_entry *files;
    int n = audit_list_days(audit_g.folder, &files);
    // Starts from the last entry of the list, the one the reader treats as newest. When since
    // holds at least a full day, the loop stops at the first file whose day (name + 6, 10
    // characters) sorts before it.
    for (int i = n - 1; i >= 0; i--) {
        if (audit_given(since) && strlen(since) >= 10 && strncmp(files[i].name + 6, since, 10) < 0) break;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", audit_g.folder, files[i].name);
        query_file(&q, path);
    }
    free(files);
    jb_puts(out, "]");
    if (count) *count = q.matches;
}

void audit_stamp(char *buf, size_t size)
{
    // buf is empty whenever there is no folder or plat_file_sig fails.
    if (size) buf[0] = 0;
    if (!size || !audit_folder()) return;
    char day[64], path[1200], sig[80];
    plat_time_iso(day, sizeof day, plat_utc());
    // %.10s keeps the day part of the ISO stamp, naming today's UTC day file.
    snprintf(path, sizeof path, "%s/audit-%.10s.jsonl", audit_g.folder, day);
    if (plat_file_sig(path, sig, sizeof sig)) snprintf(buf, size, "%s %s", path, sig);
}

// ---- the following reader --------------------------------------------------------------------

static bool add_entry(audit_reader *r, const char *name)
{
    // The array grows one entry at a time. Each new entry is zeroed, so it starts at offset 0 with
    // no partial line.
    void *p = realloc(r->files, (size_t)(r->count + 1) * sizeof *r->files);
    if (!p) return false;
    r->files = (audit_reader_file_t *)p;
    audit_reader_file_t *e = &r->files[r->count++];
    memset(e, 0, sizeof *e);
    snprintf(e->name, sizeof e->name, "%s", name);
    return true;
}

// The time of a file's last line; false when it has none.
static bool last_time(const char *name, double *t)
{
    char path[1200];
    snprintf(path, sizeof path, "%s/%s", audit_g.folder, name);
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return false;
    // Reads at most the last TAIL - 1 bytes, which leaves room for the NUL.
    enum { TAIL = 65536 };
    char *tail = (char *)malloc(TAIL);
    if (!tail) {
        fclose(f);
        return false;
    }
    fseek(f, 0, SEEK_END);
    long len = ftell(f);
    long from = len > TAIL - 1 ? len - TAIL + 1 : 0;
    fseek(f, from, SEEK_SET);
    size_t n = len > 0 ? fread(tail, 1, (size_t)(len - from), f) : 0;
    fclose(f);
    while (n && (tail[n - 1] == '\n' || tail[n - 1] == '\r')) n--;
    tail[n] = 0;
    size_t start = n;
    while (start && tail[start - 1] != '\n') start--;
    bool timed = line_time(tail + start, t);
    free(tail);
    return timed;
}

audit_reader *audit_reader_open(const char *day, double since)
{
    audit_reader *r = (audit_reader *)calloc(1, sizeof *r);
    if (!r) return nullptr;
    r->since = since;
    // With a fixed day, the reader holds only that file whether or not it exists, and pass_line
    // applies no time filter.
    if (audit_given(day)) {
        snprintf(r->fixed_day, sizeof r->fixed_day, "%.10s", day);
        char name[40];
        snprintf(name, sizeof name, "audit-%.10s.jsonl", day);
        add_entry(r, name);
        return r;
    }
    if (!audit_folder()) return r;
    audit_file_entry *files;
    int n = audit_list_days(audit_g.folder, &files);
    // Remembers the newest name, so audit_reader_more_at can report when a newer day file appears.
    if (n) snprintf(r->newest, sizeof r->newest, "%s", files[n - 1].name);
    int first = n;
    for (int i = n - 1; i >= 0; i--) {
        double t;
        // Walks back from the newest file and stops at the first whose last line is older than
        // since; that file and all before it are skipped. A file with no readable last time is
        // kept.
        if (last_time(files[i].name, &t) && t < since) break;
        first = i;
    }
    for (int i = first; i < n; i++) add_entry(r, files[i].name);
    free(files);
    return r;
}

struct read_on {
    audit_reader *r;
    void (*cb)(const char *, size_t, int, int64_t, void *);
    void *user;
    int file;
    int passed;
};

// One line without its line end: a trailing CR goes, a NUL takes its place, an empty line is not passed.
static void pass_line(read_on *ro, char *line, size_t len, int64_t at)
{
    if (len && line[len - 1] == '\r') len--;
    line[len] = 0;
    if (!len) return;
    double t;
    // A line passes when the day is fixed, when it has no time, or when its time is at or after
    // since.
    if (ro->r->fixed_day[0] || !line_time(line, &t) || t >= ro->r->since) {
        ro->cb(line, len, ro->file, at, ro->user);
        ro->passed++;
    }
}

// Splits a piece read after the kept partial line; keeps the new partial line. Lines wholly inside
// the piece are passed where they lie: a day file holds a million of them.
static void split_piece(read_on *ro, audit_reader_file_t *e, char *piece, size_t n)
{
    char *p = piece, *end = piece + n;
    // The line kept from the previous piece is completed with this piece's head, up to the first
    // newline.
    if (e->partial) {
        char *nl = (char *)memchr(p, '\n', n);
        size_t head = nl ? (size_t)(nl - p) : n, len = e->partial_len + head;
        char *joined = (char *)realloc(e->partial, len + 1);
        // If realloc fails, the stored head is freed and the line is lost. When the piece has a
        // newline, reading resumes after it.
        if (!joined) {
            // No room for the line: it is dropped, as a line that cannot be stored is.
            free(e->partial);
            e->partial = nullptr;
            e->partial_len = 0;
            if (!nl) return;
        } else {
            memcpy(joined + e->partial_len, p, head);
            e->partial = joined;
            e->partial_len = len;
            if (!nl) return;
            // Gives the line's start offset in the file. partial_len already includes head, so
            // this equals e->offset minus the old partial length. For example, a 30-byte partial
            // before a piece at 65536 gives 65506.
            pass_line(ro, joined, len, e->offset - (int64_t)e->partial_len + (int64_t)head);
            free(e->partial);
            e->partial = nullptr;
            e->partial_len = 0;
        }
        p = nl + 1;
    }
    // Lines wholly inside the piece are passed in place; pass_line writes its NUL over the '\n' or
    // '\r'.
    for (char *nl; p < end && (nl = (char *)memchr(p, '\n', (size_t)(end - p))); p = nl + 1)
        pass_line(ro, p, (size_t)(nl - p), e->offset + (p - piece));
    // The unterminated tail becomes the new partial line and waits for its newline in a later
    // call. If malloc fails, the tail is dropped.
    if (p < end && (e->partial = (char *)malloc((size_t)(end - p) + 1))) {
        memcpy(e->partial, p, (size_t)(end - p));
        e->partial_len = (size_t)(end - p);
    }
}

// Returns the number of lines passed, or -1 when the caller must reopen: either a file shrank
// below the read offset, or, without a fixed day, a day file newer than newest has appeared. Files
// that cannot be opened are skipped. Offsets advance, so each call reads only bytes added since
// the last one.
int audit_reader_more_at(audit_reader *r, void (*cb)(const char *, size_t, int, int64_t, void *), void *user)
{
    if (!r) return 0;
    read_on ro = {r, cb, user, 0, 0};
    const char *dir = audit_dir();
    char piece[65536];   // a piece, not the file: the partial line carries over between pieces
    for (int i = 0; i < r->count && dir; i++) {
        audit_reader_file_t *e = &r->files[i];
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", dir, e->name);
        FILE *f = plat_fopen_regular(path, false, nullptr);
        if (!f) continue;
        fseek(f, 0, SEEK_END);
        long len = ftell(f);
        if (len < e->offset) {
            fclose(f);
            return -1;
        }
        fseek(f, (long)e->offset, SEEK_SET);
        ro.file = i;
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, f)) > 0) {
            split_piece(&ro, e, piece, n);
            e->offset += (int64_t)n;
        }
        fclose(f);
    }
    if (!r->fixed_day[0] && dir) {
        audit_file_entry *files;
        int n = audit_list_days(dir, &files);
        bool newer = n && strcmp(files[n - 1].name, r->newest) > 0;
        free(files);
        if (newer) return -1;
    }
    return ro.passed;
}

struct read_plain {
    void (*cb)(const char *, void *);
    void *user;
};

// Adapts the plain callback by dropping the length, file index and offset.
static void plain_line(const char *line, size_t, int, int64_t, void *user)
{
    read_plain *rp = (read_plain *)user;
    rp->cb(line, rp->user);
}

int audit_reader_more(audit_reader *r, void (*cb)(const char *, void *), void *user)
{
    read_plain rp = {cb, user};
    return audit_reader_more_at(r, plain_line, &rp);
}

const char *audit_reader_file(const audit_reader *r, int index)
{
    return r && index >= 0 && index < r->count ? r->files[index].name : nullptr;
}

void audit_reader_close(audit_reader *r)
{
    if (!r) return;
    for (int i = 0; i < r->count; i++) free(r->files[i].partial);
    free(r->files);
    free(r);
}

// ---- verification ----------------------------------------------------------------------------

static void problem(audit_check_result *out, int kind, const char *file, const char *previous, int64_t line)
{
    // Every problem is counted, but only the first one is described.
    if (out->mismatches++) return;
    out->kind = kind;
    snprintf(out->file, sizeof out->file, "%s", file);
    snprintf(out->previous, sizeof out->previous, "%s", previous ? previous : "");
    out->line = line;
}

// fgets of a line of up to max - 1 bytes into a buffer that grows as the line needs: day files
// hold short lines, and a buffer of the longest line's size for each file costs more than the
// reading. A longer line is passed in pieces, as fgets passes it. False at the end of the file or
// when the buffer cannot grow.
static bool read_line(FILE *f, char **buf, size_t *cap, size_t max)
{
    size_t from = 0;
    for (;;) {
        // The buffer starts at 4096 bytes and doubles while a line goes on, never past max.
        if (!*cap || from) {
            size_t grown = *cap ? *cap * 2 : 4096;
            char *p = (char *)realloc(*buf, grown < max ? grown : max);
            if (!p) return false;
            *buf = p;
            *cap = grown < max ? grown : max;
        }
        (*buf)[*cap - 1] = 1;   // fgets leaves it alone unless it filled the buffer
        if (!fgets(*buf + from, (int)(*cap - from), f)) return from > 0;
        // fgets writes a NUL into the sentinel byte only when it filled the buffer. A full buffer
        // whose second-to-last byte is not '\n' means the line continues, and reading resumes over
        // that NUL at cap - 1.
        bool full = (*buf)[*cap - 1] == 0 && (*buf)[*cap - 2] != '\n';
        if (!full || *cap >= max) return true;
        from = *cap - 1;
    }
}

// Verifies one file on the running value; false when its first line does not follow on.
static bool check_file(audit_check_result *out, const char *path, const char *name, char running[65],
                       bool *start_zero)
{
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) {
        problem(out, 1, name, nullptr, 0);
        return true;
    }
    enum { LINE_MAX_BYTES = 4 << 20 };
    char *buf = nullptr;
    size_t cap = 0;
    bool linked = true;
    int64_t number = 0;
    while (read_line(f, &buf, &cap, LINE_MAX_BYTES)) {
        number++;
        size_t len = strlen(buf);
        // Empty lines and lone line ends are skipped and not counted as records.
        if (len <= 1) continue;
        out->records++;
        size_t n = len;
        while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
        // A line with no suffix is reported as kind 2. Its text is still chained into running, so
        // the lines after it are checked against a value that includes it.
        if (!audit_has_suffix(buf, n)) {
            problem(out, 2, name, nullptr, number);
            audit_chain(running, buf, strcspn(buf, "\r\n"), running);
            continue;
        }
        char stored[65];
        // The 64 hash characters start 66 bytes before the line's end, and the record without its
        // 72-byte suffix is hashed. The '}' written at text_len closes that record again.
        memcpy(stored, buf + n - 66, 64);
        stored[64] = 0;
        size_t text_len = n - 72;
        buf[text_len] = '}';
        // The first line's data.previous_h must equal the running value, unless running still
        // equals audit_zeros, as it does for the first file. A previous_h of length 64 then
        // becomes the running value, and start_zero tells whether it equalled audit_zeros.
        if (number == 1) {
            // Cuts the line after the '}', so json_parse sees only the record.
            buf[text_len + 1] = 0;
            json_node *rec = json_parse(buf, nullptr, 0);
            json_node *ph = json_path(rec, "data.previous_h");
            if (ph && ph->kind == JSON_STRING) {
                if (strcmp(ph->text, running) && strcmp(running, audit_zeros)) linked = false;
                if (strlen(ph->text) == 64) {
                    if (start_zero) *start_zero = !strcmp(ph->text, audit_zeros);
                    memcpy(running, ph->text, 65);
                }
            }
            json_free(rec);
        }
        char h[65];
        // The hash covers text_len + 1 bytes, through the '}', chained from running.
        audit_chain(running, buf, text_len + 1, h);
        if (strcmp(h, stored)) problem(out, 3, name, nullptr, number);
        // Running takes the stored hash even after a mismatch. One altered line is then reported
        // once, not at every line after it.
        memcpy(running, stored, 65);
    }
    free(buf);
    fclose(f);
    return linked;
}

// Verifies the given files of a folder (or one file); fills the result.
static void check_files(audit_check_result *out, const char *dir, audit_file_entry *files, int n)
{
    char running[65];
    // running carries across files, so each day's first previous_h must equal the last stored hash
    // of the day before.
    memcpy(running, audit_zeros, 65);
    out->start_verified = true;
    out->days_linked = true;
    for (int i = 0; i < n; i++) {
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", dir, files[i].name);
        bool *start = i == 0 ? &out->start_verified : nullptr;
        // An unreadable file returns true, so it is reported only as kind 1 and not also as
        // unlinked; running stays where the previous file left it.
        if (!check_file(out, path, files[i].name, running, start) && i > 0) {
            out->days_linked = false;
            problem(out, 4, files[i].name, files[i - 1].name, 0);
        }
    }
    out->files = n;
}

bool audit_check(audit_check_result *out)
{
    // found stays false when there is no folder, and the result is otherwise zeroed.
    memset(out, 0, sizeof *out);
    if (!audit_folder()) return false;
    out->found = true;
    audit_file_entry *files;
    int n = audit_list_days(audit_g.folder, &files);
    check_files(out, audit_g.folder, files, n);
    free(files);
    return out->mismatches == 0;
}

static void problem_text(const audit_check_result *r, char *buf, size_t size)
{
    char text[1200];
    switch (r->kind) {
    case 1: tr_snprintf(text, sizeof text, i18n_gettext("audit", "%s: cannot read"), r->file); break;
    case 2:
        tr_snprintf(text, sizeof text, i18n_gettext("audit", "%s line %ld: no hash (damaged or added by hand)"),
                    r->file, (long)r->line);
        break;
    case 3:
        tr_snprintf(text, sizeof text,
                    i18n_gettext("audit", "%s line %ld: the hash does not match (this record or one before it "
                                          "was changed, removed or inserted)"),
                    r->file, (long)r->line);
        break;
    default:
        tr_snprintf(text, sizeof text,
                    i18n_gettext("audit", "%s: does not follow on from %s (a day's file was removed or changed)"),
                    r->file, r->previous);
        break;
    }
    snprintf(buf, size, "%s", text);
}

void audit_check_text(const audit_check_result *r, char *buf, size_t size)
{
    if (!r->found) {
        snprintf(buf, size, "%s", i18n_gettext("audit", "No folder for the audit log"));
        return;
    }
    char files[200], records[200];
    // The count is cast for the plural choice and passed again as the number to print.
    tr_snprintf(files, sizeof files, i18n_ngettext("audit", "%d file", "%d files", (uint64_t)r->files), r->files);
    tr_snprintf(records, sizeof records, i18n_ngettext("audit", "%ld record", "%ld records", (uint64_t)r->records),
                (long)r->records);
    if (!r->mismatches) {
        tr_snprintf(buf, size, i18n_gettext("audit", "Intact: %s, %s, the hash chain matches from start to end"),
                    files, records);
        return;
    }
    char count[200], first[1200];
    tr_snprintf(count, sizeof count, i18n_ngettext("audit", "%ld mismatch", "%ld mismatches", (uint64_t)r->mismatches),
                (long)r->mismatches);
    problem_text(r, first, sizeof first);
    tr_snprintf(buf, size, i18n_gettext("audit", "Chain broken: %s, %s, %s; the first: %s"), files, records, count,
                first);
}

bool audit_verify(char *buf, size_t size)
{
    audit_check_result r;
    bool ok = audit_check(&r);
    audit_check_text(&r, buf, size);
    return ok;
}

// ---- command-line modes ----------------------------------------------------------------------

static void print_first(const audit_check_result *r)
{
    if (!r->mismatches) {
        fputs("null", stdout);
        return;
    }
    char text[1200];
    // Machine-readable output always carries the English wording.
    i18n_english_begin();
    problem_text(r, text, sizeof text);
    i18n_english_end();
    json_fput_str(stdout, text);
}

static int verify_one_file(const char *target)
{
    const char *name = target;
    // The name is whatever follows the last '/' or '\\'.
    for (const char *p = target; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    audit_check_result r = {};
    r.found = true;
    char running[65];
    memcpy(running, audit_zeros, 65);
    r.start_verified = true;
    // On its own, the file's first previous_h is accepted as given. start_verified reports whether
    // it equalled audit_zeros.
    check_file(&r, target, name, running, &r.start_verified);
    printf("{\"files\":1,\"records\":%ld,\"broken\":%ld,\"first\":", (long)r.records, (long)r.mismatches);
    print_first(&r);
    if (!r.start_verified) fputs(",\"start_verified\":false", stdout);
    fputs("}\n", stdout);
    return r.mismatches ? 1 : 0;
}

int audit_main(int argc, char **argv)
{
    const char *target = nullptr;
    // The last argument other than --audit-verify becomes the target. A target containing ".jsonl"
    // is checked as one file; any other target is set as the folder.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--audit-verify")) target = argv[i];
    if (target && strstr(target, ".jsonl")) return verify_one_file(target);
    if (target) audit_set_dir(target);
    if (!audit_folder()) {
        puts("{\"error\":\"no log folder\"}");
        return 2;
    }
    audit_check_result r;
    audit_check(&r);
    fputs("{\"folder\":", stdout);
    json_fput_str(stdout, audit_g.folder);
    printf(",\"files\":%d,\"records\":%ld,\"broken\":%ld,\"days_linked\":%s,\"first\":", r.files, (long)r.records,
           (long)r.mismatches, r.days_linked ? "true" : "false");
    print_first(&r);
    // start_verified is printed only when it is false and at least one file exists.
    if (r.files && !r.start_verified) fputs(",\"start_verified\":false", stdout);
    fputs("}\n", stdout);
    // The exit code is 0 when intact, 1 on any mismatch and 2 when there is no folder.
    return r.mismatches ? 1 : 0;
}

struct search {
    const char *text;
    long records, matching;
    jb_buf found;
};

static void search_line(const char *line, void *user)
{
    search *s = (search *)user;
    json_node *rec = json_parse(line, nullptr, 0);
    // Only lines that parse as JSON objects count as records. A match is a substring found in the
    // raw line.
    bool object = rec && rec->kind == JSON_OBJECT;
    json_free(rec);
    if (!object) return;
    s->records++;
    if (!strstr(line, s->text)) return;
    jb_puts(&s->found, s->matching++ ? ",\n" : "\n");
    jb_puts(&s->found, line);
}

int audit_search_main(int argc, char **argv)
{
    const char *text = "", *day = nullptr;
    double hours = 24;
    for (int i = 1; i < argc; i++) {
        // An option that needs a value is ignored when it comes last; a final --day ends parsing.
        bool has = i + 1 < argc;
        if (!strcmp(argv[i], "--day")) {
            if (!has) break;
            day = argv[++i];
        } else if (!strcmp(argv[i], "--audit-search") && has) {
            text = argv[++i];
        } else if (!strcmp(argv[i], "--hours") && has) {
            hours = strtod(argv[++i], nullptr);
        }
    }
    if (!audit_folder()) {
        puts("{\"error\":\"no log folder\"}");
        return 2;
    }
    // The window starts the given number of hours back from now; with --day, the reader ignores
    // it.
    double since = plat_utc() - hours * 3600.0;
    audit_reader *r = audit_reader_open(day, since);
    search s = {text, 0, 0, {}};
    audit_reader_more(r, search_line, &s);

    fputs("{\"folder\":", stdout);
    json_fput_str(stdout, audit_g.folder);
    if (day) {
        fputs(",\"day\":", stdout);
        json_fput_str(stdout, day);
    } else {
        char stamp[64];
        plat_time_iso(stamp, sizeof stamp, since);
        fputs(",\"since\":", stdout);
        json_fput_str(stdout, stamp);
    }
    fputs(",\"files\":[", stdout);
    // r is null when the reader could not be allocated, and then no files are listed.
    for (int i = 0; r && i < r->count; i++) {
        if (i) fputs(",", stdout);
        json_fput_str(stdout, r->files[i].name);
    }
    printf("],\"records\":%ld,\"matching\":%ld,\"found\":[%s\n]}\n", s.records, s.matching,
           s.found.text ? s.found.text : "");
    jb_free(&s.found);
    audit_reader_close(r);
    // The exit code is 0 when at least one record matched and 1 otherwise.
    return s.matching ? 0 : 1;
}
