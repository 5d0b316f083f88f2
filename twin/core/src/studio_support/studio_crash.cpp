// Crash reporter: the fatal-signal, abort and terminate handlers write a raw report into the
// crash folder from a static buffer with plain descriptor writes (nothing in them allocates,
// locks or formats through the C library); the next start composes it into a text report with
// the scrubbed audit records before the crash. Also the scrubbing of personal data.
#include "studio_support/studio_crash.h"
#include "studio_support/studio_about.h"

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <string>
#include <unistd.h>
#include <vector>

// ---- scrubbing of free text ---------------------------------------------------------------------

static const char *const scr_exts[] = {".nc",  ".ngc",  ".gcode", ".tap", ".cnc",  ".txt", ".stl",
                                       ".step", ".stp", ".dxf",   ".svg", ".json", ".jsonl", ".3mf",
                                       ".pdf",  ".html", ".zip",  ".mcap", ".png", ".jpg",  ".jpeg",
                                       ".csv",  ".log", ".xml",   ".obj", ".ttf",  ".otf"};
// Letters that may start a G-code word, for scr_word_at. Both cases are listed, so no case folding
// is needed.
static const char scr_gcode_letters[] = "GgMmXxYyZzFfSsIiJjKkRrPpTtHhDdAaBbCcNnQqLl";

static bool scr_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static bool scr_digit(unsigned char c) { return c >= '0' && c <= '9'; }
static bool scr_alnum(unsigned char c) { return scr_alpha(c) || scr_digit(c); }
static bool scr_hexd(unsigned char c) { return scr_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Space, and the control characters from tab through carriage return.
static bool scr_white(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
// A path run stops only at these separators, quotes and brackets, or at the terminator; spaces
// stay inside it, so a path with spaces is replaced whole.
static bool scr_path_char(unsigned char c) { return c && !strchr("\t\n\r\"'(),;<>|", c); }
static bool scr_gcode_letter(unsigned char c) { return c && strchr(scr_gcode_letters, c); }

// End of a path run that starts at p (rule P).
static size_t scr_path_end(const char *s, size_t len, size_t p)
{
    // Starts past p, because the rule that chose the path has already matched the first character.
    size_t q = p + 1;
    while (q < len && scr_path_char((unsigned char)s[q])) q++;
    return q;
}

// True when r starts a word: a G-code letter followed by a digit, or by a sign or point and then a
// digit, as in X-1 or F.5.
static bool scr_word_at(const char *s, size_t len, size_t r)
{
    if (r + 1 >= len || !scr_gcode_letter((unsigned char)s[r])) return false;
    unsigned char a = (unsigned char)s[r + 1];
    if (scr_digit(a)) return true;
    return (a == '-' || a == '.') && r + 2 < len && scr_digit((unsigned char)s[r + 2]);
}

// End of the G-code run at p, or p when fewer than two words are there.
static size_t scr_gcode_end(const char *s, size_t len, size_t p)
{
    // Each pass skips spaces, then takes a letter and its run of digits, signs and points. q is
    // set after the skipped spaces, so the run also takes the blanks before the first non-word.
    // Example: "G1 X10 Y-2.5 done" counts three words and ends at the d of done. "G1 done" has one
    // word and is copied as is.
    size_t q = p;
    int words = 0;
    for (;;) {
        size_t r = q;
        while (r < len && s[r] == ' ') r++;
        q = r;
        if (!scr_word_at(s, len, r)) break;
        r++;
        while (r < len && (scr_digit((unsigned char)s[r]) || s[r] == '-' || s[r] == '.')) r++;
        words++;
        q = r;
    }
    return words >= 2 ? q : p;
}

// Reads letters, digits and +-._ from p, and a second @ ends the run. The run is taken only when
// it holds an @ past p with at least one point after it. Text with no point after the @ returns p
// and is copied.
static size_t scr_email_end(const char *s, size_t len, size_t p)
{
    size_t q = p, at = SIZE_MAX;
    for (; q < len; q++) {
        unsigned char c = (unsigned char)s[q];
        if (c == '@') {
            if (at != SIZE_MAX) break;
            at = q;
        } else if (!scr_alnum(c) && !strchr("+-._", c)) {
            break;
        }
    }
    if (at == SIZE_MAX || at == p) return p;
    for (size_t k = at + 1; k < q; k++)
        if (s[k] == '.') return q;
    return p;
}

// A run of name characters is taken as a file name only when it ends in one of scr_exts, matched
// without case from some point to the run's end. Bytes of 0x80 and above count as name characters,
// so non-ASCII names stay whole. "report.v2.PDF" matches at ".PDF", while "v1.2" matches nothing.
static size_t scr_file_end(const char *s, size_t len, size_t p)
{
    size_t q = p;
    while (q < len) {
        unsigned char c = (unsigned char)s[q];
        if (!(scr_alnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80)) break;
        q++;
    }
    for (size_t d = p; d < q; d++) {
        if (s[d] != '.') continue;
        for (const char *e : scr_exts)
            if (strlen(e) == q - d && strncasecmp(s + d, e, q - d) == 0) return q;
    }
    return p;
}

// A slash begins a path only at the text's start or after white space, a quote, an opening
// bracket, a colon or an equals sign. A letter or digit must follow it, and another slash must
// come within the next 63 characters. So "/usr/lib" is caught and a lone "/x" is not.
static bool scr_slash_path(const char *s, size_t len, size_t p)
{
    if (s[p] != '/') return false;
    if (p > 0) {
        unsigned char b = (unsigned char)s[p - 1];
        if (!scr_white(b) && !strchr("\"'(:=", b)) return false;
    }
    if (p + 1 >= len || !scr_alnum((unsigned char)s[p + 1])) return false;
    for (size_t k = 1; k <= 63 && p + k < len; k++)
        if (s[p + k] == '/') return true;
    return false;
}

// Output cursor for scr_emit: n bytes written out of size, with one byte kept for the terminator.
// stop is set once something has been cut.
struct scr_out_t {
    char *out;
    size_t size, n;
    bool stop;
};

// Copies as much of t as fits and then stops the scrub, so a token is cut short rather than
// written past the buffer.
static void scr_emit(scr_out_t *o, const char *t, size_t tl)
{
    size_t room = o->size - 1 - o->n;
    if (tl > room) {
        memcpy(o->out + o->n, t, room);
        o->n += room;
        o->stop = true;
        return;
    }
    memcpy(o->out + o->n, t, tl);
    o->n += tl;
}

// The end of the run replaced at word start p, or p when p is copied; *token is set.
static size_t scr_rule_at(const char *s, size_t len, size_t p, size_t last_at, const char **token)
{
    // Rules are tried in this order, and the first match wins: a long hex run, a drive-letter
    // path, a home or double-backslash path, a slash path, an e-mail, a G-code run, then a file
    // name with a known extension. The token defaults to <path> for the three path rules.
    unsigned char c = (unsigned char)s[p];
    unsigned char n1 = p + 1 < len ? (unsigned char)s[p + 1] : 0;
    *token = "<path>";
    if (scr_hexd(c)) {
        size_t q = p;
        while (q < len && scr_hexd((unsigned char)s[q])) q++;
        // Example: 40 hex digits followed by a space become <hex>. The same digits followed by "g"
        // are left to the later rules.
        if (q - p >= 24 && !(q < len && scr_alnum((unsigned char)s[q]))) {
            *token = "<hex>";
            return q;
        }
    }
    if (scr_alpha(c) && n1 == ':' && p + 2 < len && (s[p + 2] == '\\' || s[p + 2] == '/'))
        return scr_path_end(s, len, p);
    if ((c == '~' && n1 == '/') || (c == '\\' && n1 == '\\')) return scr_path_end(s, len, p);
    if (scr_slash_path(s, len, p)) return scr_path_end(s, len, p);
    size_t q;
    // The e-mail scan is tried only at or before the text's last @, so the words after it cost no
    // scan.
    if (last_at != SIZE_MAX && p <= last_at && (q = scr_email_end(s, len, p)) > p) {
        *token = "<email>";
        return q;
    }
    // Only G or M followed by a digit starts a G-code run, so "X10 Y5" on its own is copied.
    if ((c == 'G' || c == 'g' || c == 'M' || c == 'm') && scr_digit(n1) && (q = scr_gcode_end(s, len, p)) > p) {
        *token = "<gcode>";
        return q;
    }
    if ((q = scr_file_end(s, len, p)) > p) {
        *token = "<file>";
        return q;
    }
    return p;
}

// Copies src into out with personal runs replaced by tokens, and returns the written length; out
// is terminated whenever size is non-zero. Rules are tried only at a word start, which is the
// text's start or after a non-alphanumeric byte. Inside a word, only a double backslash or "~/"
// starts a path. A replaced run is skipped whole, other bytes are copied one at a time, and the
// output ends at the first cut.
size_t scr_scrub_text(const char *src, char *out, size_t size)
{
    if (size == 0) return 0;
    out[0] = 0;
    if (!src || !*src || size == 1) return 0;
    size_t len = strlen(src);
    const char *at = strrchr(src, '@');
    size_t last_at = at ? (size_t)(at - src) : SIZE_MAX;
    scr_out_t o = {out, size, 0, false};
    size_t p = 0;
    while (p < len && !o.stop) {
        const char *token = nullptr;
        size_t end = p;
        if (p == 0 || !scr_alnum((unsigned char)src[p - 1])) {
            end = scr_rule_at(src, len, p, last_at, &token);
        } else if ((src[p] == '\\' && p + 1 < len && src[p + 1] == '\\') ||
                   (src[p] == '~' && p + 1 < len && src[p + 1] == '/')) {
            token = "<path>";
            end = scr_path_end(src, len, p);
        }
        if (end > p) {
            scr_emit(&o, token, strlen(token));
            p = end;
        } else {
            scr_emit(&o, src + p, 1);
            p++;
        }
    }
    out[o.n] = 0;
    return o.n;
}

// ---- scrubbing of audit records -----------------------------------------------------------------

static const char *const scr_plain[] = {"ts", "seq", "pid", "proc", "lvl", "sev", "cat", "act", "via", "vt", "ok", "ms"};
// In a record's data, the values of these keys become "<removed>" at any object level that
// data_out reaches. The match is exact and case-sensitive.
static const char *const scr_drop_keys[] = {
    "gcode", "program", "programs", "text",  "lines", "line", "content", "prompt", "reply",
    "message", "messages", "body",  "code",  "request", "fp",  "fingerprint", "key", "token",
    "secret", "password", "authorization", "holder", "email", "user", "name", "file", "path",
    "dir",   "folder", "stl",  "part",  "setup"};

// Scrubs into 81 bytes, so a value keeps at most 80 characters, then writes it as a JSON string.
void str_out(jb_buf *b, const char *text)
{
    char buf[81];
    scr_scrub_text(text, buf, sizeof buf);
    jb_str(b, buf);
}

static bool scr_dropped(const char *key)
{
    for (const char *k : scr_drop_keys)
        if (strcmp(k, key) == 0) return true;
    return false;
}

// Writes a reduced copy of a record's data. Strings are scrubbed and cut, other scalars go through
// jb_json, and dropped keys become "<removed>". At depth 0 an array shows only its first 8 items,
// and any nested array becomes an item count. An object at depth 2 becomes a field count. Example:
// {"a":{"b":{"c":1}}} gives {"a":{"b":"<1 fields>"}}.
void data_out(jb_buf *b, const json_node *v, int depth)
{
    if (!v) {
        jb_puts(b, "null");
    } else if (v->kind == JSON_STRING) {
        str_out(b, v->text);
    } else if (v->kind == JSON_ARRAY) {
        if (depth >= 1) {
            jb_putf(b, "\"<%u items>\"", (unsigned)v->count);
            return;
        }
        jb_puts(b, "[");
        for (size_t i = 0; i < v->count && i < 8; i++) {
            if (i) jb_puts(b, ",");
            data_out(b, v->items[i], depth + 1);
        }
        jb_puts(b, "]");
    } else if (v->kind == JSON_OBJECT) {
        if (depth == 2) {
            jb_putf(b, "\"<%u fields>\"", (unsigned)v->count);
            return;
        }
        jb_puts(b, "{");
        for (size_t i = 0; i < v->count; i++) {
            if (i) jb_puts(b, ",");
            jb_str(b, v->keys[i]);
            jb_puts(b, ":");
            if (scr_dropped(v->keys[i])) jb_puts(b, "\"<removed>\"");
            else data_out(b, v->items[i], depth + 1);
        }
        jb_puts(b, "}");
    } else {
        jb_json(b, v);
    }
}

// Writes a comma before every member but the first, then the key and a colon.
static void scr_member(jb_buf *b, bool *first, const char *key)
{
    if (!*first) jb_puts(b, ",");
    *first = false;
    jb_str(b, key);
    jb_puts(b, ":");
}

// Keeps the actor's kind and its model; a missing or non-string kind reads as "system". The name
// is dropped for users and operators and scrubbed for any other kind.
static void scr_who(jb_buf *b, const json_node *who)
{
    const json_node *kind = json_get((json_node *)who, "kind");
    const char *k = kind && kind->kind == JSON_STRING ? kind->text : "system";
    jb_puts(b, "{\"kind\":");
    jb_str(b, k);
    const json_node *name = json_get((json_node *)who, "name");
    if (strcmp(k, "user") != 0 && strcmp(k, "operator") != 0 && name) {
        jb_puts(b, ",\"name\":");
        str_out(b, json_str((json_node *)name, ""));
    }
    if (const json_node *model = json_get((json_node *)who, "model")) {
        jb_puts(b, ",\"model\":");
        str_out(b, json_str((json_node *)model, ""));
    }
    jb_puts(b, "}");
}

// Copies len bytes, cut to size - 1, terminates them and returns the copied count.
static size_t scr_put_out(const char *text, size_t len, char *out, size_t size)
{
    if (size == 0) return 0;
    size_t n = std::min(len, size - 1);
    memcpy(out, text, n);
    out[n] = 0;
    return n;
}

// Rebuilds one audit line from an allow list rather than copying it. The plain fields keep their
// values, with strings scrubbed; the actor goes through scr_who and the machine becomes a fixed
// token. Other records keep a scrubbed message and data, but for actions starting with ai.chat any
// message, translated or not, becomes "<message>" and data is left out. A line that does not parse
// to an object becomes {"unreadable":true}, and the result is cut to the buffer.
size_t scr_scrub_line(const char *line, char *out, size_t size)
{
    static const char unreadable[] = "{\"unreadable\":true}";
    char err[80];
    json_node *rec = line ? json_parse(line, err, sizeof err) : nullptr;
    if (!rec || rec->kind != JSON_OBJECT) {
        json_free(rec);
        return scr_put_out(unreadable, sizeof unreadable - 1, out, size);
    }
    const char *act = json_str(json_get(rec, "act"), "");
    bool chat = strncmp(act, "ai.chat", 7) == 0;
    jb_buf b = {};
    bool first = true;
    jb_puts(&b, "{");
    for (const char *key : scr_plain) {
        json_node *v = json_get(rec, key);
        if (!v) continue;
        scr_member(&b, &first, key);
        if (v->kind == JSON_STRING) str_out(&b, v->text);
        else jb_json(&b, v);
    }
    if (json_node *who = json_get(rec, "who")) {
        scr_member(&b, &first, "who");
        scr_who(&b, who);
    }
    if (json_get(rec, "mc")) {
        scr_member(&b, &first, "mc");
        jb_puts(&b, "\"<machine>\"");
    }
    if (!chat) {
        if (json_node *msg = json_get(rec, "msg")) {
            scr_member(&b, &first, "msg");
            str_out(&b, json_str(msg, ""));
        }
        if (json_node *data = json_get(rec, "data")) {
            scr_member(&b, &first, "data");
            data_out(&b, data, 0);
        }
    } else if (json_get(rec, "msg") || json_get(rec, "msg_loc")) {
        scr_member(&b, &first, "msg");
        jb_puts(&b, "\"<message>\"");
    }
    jb_puts(&b, "}");
    size_t n = scr_put_out(b.text ? b.text : "{}", b.text ? b.len : 2, out, size);
    jb_free(&b);
    json_free(rec);
    return n;
}

// ---- the raw report, written with nothing but the static buffer ------------------------------------

enum { SCR_RAW = 24000, SCR_MAPS = 256 * 1024, SCR_MODS = 1024, SCR_ALT = 256 * 1024 };

// Crash folder, fixed at install so the handlers need not look it up.
static char scr_g_dir[1100];
// The raw report being built; scr_g_raw_n counts its bytes, and scr_put keeps one byte spare.
static char scr_g_raw[SCR_RAW];
static uint64_t scr_g_raw_n;
// Counts entries into the handlers; only the first entry writes.
static std::atomic<int> scr_g_crashed;
static bool scr_g_done;
static char scr_g_version[200];   // "version: ... (build ...)\n", made at install
// The text of /proc/self/maps, read at crash time; the names in scr_g_mods point into it.
static char scr_g_maps[SCR_MAPS];
// Alternate signal stack for the thread that installs the handlers.
static char scr_g_alt[SCR_ALT];

// One mapping line that names a file: its address range and the name after the last slash.
struct scr_module_t {
    uintptr_t lo, hi;
    const char *name;   // inside scr_g_maps, up to the line end
    size_t name_len;
};
static scr_module_t scr_g_mods[SCR_MODS];
static int scr_g_nmods;

// Appends to the raw report and cuts what does not fit; once the buffer is full, later text is
// dropped.
static void scr_put(const char *text, size_t len)
{
    if (scr_g_raw_n + 1 > SCR_RAW - 1) return;
    size_t room = SCR_RAW - 1 - scr_g_raw_n;
    size_t n = std::min(len, room);
    memcpy(scr_g_raw + scr_g_raw_n, text, n);
    scr_g_raw_n += n;
}

static void scr_puts(const char *text) { scr_put(text, strlen(text)); }

// Writes v in the given base with at least width digits, padded with zeros. Digits are made lowest
// first and then reversed. Example: v 7, base 10, width 2 gives "07", and v 255, base 16 gives
// "ff". It stands in for printf, which a signal handler must not call.
static void scr_put_num(uint64_t v, unsigned base, int width)
{
    char d[24];
    int n = 0;
    do {
        d[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v && n < 24);
    while (n < width && n < 24) d[n++] = '0';
    char r[24];
    for (int i = 0; i < n; i++) r[i] = d[n - 1 - i];
    scr_put(r, (size_t)n);
}

// The UTC calendar of t, by the civil-from-days rule (gmtime_r is no handler's call).
struct scr_civil_t {
    int y, mo, d, h, mi, s;
};
// Floor division splits t into days and seconds, so a negative t goes to the earlier day. Days are
// counted in 400-year eras of 146097 days, with months numbered from March (mp 0), so February
// ends the year. Example: t = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is day
// 1 of month 1.
static scr_civil_t scr_civil(int64_t t)
{
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int d = (int)(doy - (153 * mp + 2) / 5 + 1);
    int mo = (int)(mp < 10 ? mp + 3 : mp - 9);
    int y = (int)(yoe + era * 400 + (mo <= 2));
    return {y, mo, d, (int)(secs / 3600), (int)(secs % 3600 / 60), (int)(secs % 60)};
}

// Resetting the byte count starts a fresh report. Every report opens with the format line, the UTC
// time as YYYY-MM-DDTHH:MM:SSZ, the version line made at install, and the reason. scr_compose
// later finds the time by its "\nwhen: " prefix.
static void scr_head(const char *why)
{
    scr_g_raw_n = 0;
    scr_civil_t c = scr_civil((int64_t)time(nullptr));
    scr_puts("ferrowvale-crash 1\nwhen: ");
    scr_put_num((uint64_t)c.y, 10, 4), scr_puts("-"), scr_put_num((uint64_t)c.mo, 10, 2), scr_puts("-");
    scr_put_num((uint64_t)c.d, 10, 2), scr_puts("T"), scr_put_num((uint64_t)c.h, 10, 2), scr_puts(":");
    scr_put_num((uint64_t)c.mi, 10, 2), scr_puts(":"), scr_put_num((uint64_t)c.s, 10, 2), scr_puts("Z\n");
    scr_puts(scr_g_version);
    scr_puts("why: "), scr_puts(why), scr_puts("\n");
}

// Reads lowercase hex digits and leaves *p on the first other character.
static uintptr_t scr_hex_field(const char **p)
{
    uintptr_t v = 0;
    for (;; (*p)++) {
        char c = **p;
        if (c >= '0' && c <= '9') v = v * 16 + (uintptr_t)(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + (uintptr_t)(c - 'a' + 10);
        else return v;
    }
}

// Reads the memory map into the static buffer and lists the mapped files' ranges.
static void scr_read_maps(void)
{
    // Reads the whole map, cut at 256 KiB, with plain read calls. Each line that holds a slash is
    // then recorded as a file mapping, up to 1024 of them. The range comes from the leading
    // "lo-hi" fields, and the name runs from after the last slash to the line's end.
    scr_g_nmods = 0;
    size_t n = 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        for (;;) {
            ssize_t r = read(fd, scr_g_maps + n, SCR_MAPS - 1 - n);
            if (r <= 0) break;
            n += (size_t)r;
        }
        close(fd);
    }
    scr_g_maps[n] = 0;
    for (const char *line = scr_g_maps; *line && scr_g_nmods < SCR_MODS;) {
        const char *end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        const char *slash = (const char *)memrchr(line, '/', (size_t)(end - line));
        if (slash) {
            const char *p = line;
            scr_module_t *m = &scr_g_mods[scr_g_nmods++];
            m->lo = scr_hex_field(&p);
            if (*p == '-') p++;
            m->hi = scr_hex_field(&p);
            m->name = slash + 1;
            m->name_len = (size_t)(end - slash - 1);
        }
        // The last line may lack a newline; the loop then stops at the terminator.
        line = *end ? end + 1 : end;
    }
}

static bool scr_same_name(const scr_module_t *a, const scr_module_t *b)
{
    return a->name_len == b->name_len && memcmp(a->name, b->name, a->name_len) == 0;
}

// For each return address, the first file mapping that holds it is found. The offset is taken from
// the lowest mapping with the same file name, because one file may be mapped in several pieces.
// Example: pc 0x7f0000012345, in a file also mapped at 0x7f0000000000, prints "name+0x12345". An
// address in no file mapping prints as ?+0x and the full address.
static void scr_frames(void)
{
    void *pc[64];
    int n = backtrace(pc, 64);
    scr_puts("frames:\n");
    for (int i = 0; i < n; i++) {
        uintptr_t a = (uintptr_t)pc[i];
        const scr_module_t *hit = nullptr;
        for (int k = 0; k < scr_g_nmods && !hit; k++)
            if (a >= scr_g_mods[k].lo && a < scr_g_mods[k].hi) hit = &scr_g_mods[k];
        scr_puts("#"), scr_put_num((uint64_t)i, 10, 1);
        if (!hit) {
            scr_puts(" ?+0x"), scr_put_num(a, 16, 1), scr_puts("\n");
            continue;
        }
        uintptr_t base = hit->lo;   // the module's load address: its lowest mapping
        for (int k = 0; k < scr_g_nmods; k++)
            if (scr_g_mods[k].lo < base && scr_same_name(&scr_g_mods[k], hit)) base = scr_g_mods[k].lo;
        scr_puts(" "), scr_put(hit->name, hit->name_len), scr_puts("+0x"), scr_put_num(a - base, 16, 1);
        scr_puts("\n");
    }
}

// Lists the file name and address range of each mapping that is readable and executable, or
// read-only at file offset 0.
static void scr_modules(void)
{
    scr_puts("modules:\n");
    for (const char *line = scr_g_maps; *line;) {
        const char *end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        size_t len = (size_t)(end - line);
        const char *slash = (const char *)memrchr(line, '/', len);
        const char *blank = (const char *)memchr(line, ' ', len);
        if (slash && blank && (memmem(line, len, " r-xp ", 6) || memmem(line, len, " r--p 00000000 ", 15))) {
            scr_put(slash + 1, (size_t)(end - slash - 1)), scr_puts(" ");
            scr_put(line, (size_t)(blank - line)), scr_puts("\n");
        }
        line = *end ? end + 1 : end;
    }
}

// Names the file crash-YYYYMMDD-HHMMSS.raw in the crash folder, or in the current folder before
// install, and writes the report in one call with mode 0600. If the open fails, the report is
// lost. scr_stamp reads the same digits back.
static void scr_raw_write(void)
{
    char path[1300];
    size_t n = 0;
    const char *dir = scr_g_dir[0] ? scr_g_dir : ".";
    auto add = [&](const char *t) {
        size_t l = strlen(t);
        // Cuts the path at its buffer, so a long folder name cannot write past it.
        if (n + l >= sizeof path) l = sizeof path - 1 - n;
        memcpy(path + n, t, l);
        n += l;
    };
    auto num = [&](int v, int width) {
        char d[8];
        for (int i = width - 1; i >= 0; i--, v /= 10) d[i] = (char)('0' + v % 10);
        d[width] = 0;
        add(d);
    };
    scr_civil_t c = scr_civil((int64_t)time(nullptr));
    add(dir), add("/crash-"), num(c.y, 4), num(c.mo, 2), num(c.d, 2), add("-");
    num(c.h, 2), num(c.mi, 2), num(c.s, 2), add(".raw");
    path[n] = 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, scr_g_raw, scr_g_raw_n);
    (void)w;
    close(fd);
}

// Set once: later calls keep the first folder.
static void scr_set_dir(void)
{
    if (scr_g_dir[0]) return;
    const char *state = plat_state_dir();
    snprintf(scr_g_dir, sizeof scr_g_dir, "%s/crash", state ? state : ".");
    plat_mkdir(scr_g_dir);
}

static void scr_make_version(void)
{
    snprintf(scr_g_version, sizeof scr_g_version, "version: %s (build %s)\n", sab_version(), sab_build());
}

// scr_head resets the buffer, so it must come first, and the maps must be read before scr_frames
// can name modules.
static void scr_write_raw(const char *reason, int sig)
{
    scr_head(reason);
    if (sig) scr_puts("exception: signal "), scr_put_num((uint64_t)sig, 10, 1), scr_puts("\n");
    scr_read_maps();
    scr_frames();
    scr_modules();
    scr_raw_write();
}

// Can also be called outside a crash; the version line is made first if install has not run.
void scr_write_now(const char *reason)
{
    if (!scr_g_version[0]) scr_make_version();
    scr_write_raw(reason ? reason : "", 0);
}

static std::atomic<long> scr_g_writer;     // the thread that writes the report
static std::atomic<bool> scr_g_written;

// True for the first entry, which writes. A later entry from another thread waits (5 s at most)
// for that report to stand before the process ends; one from the writing thread itself (a
// fault inside the handler) goes on at once.
static bool scr_enter(void)
{
    // fetch_add gives 0 to exactly one caller, so only one report is written even when several
    // threads fault together. The wait below is 500 naps of 10 ms, which is 5 s.
    long me = (long)syscall(SYS_gettid);
    if (scr_g_crashed.fetch_add(1) == 0) {
        scr_g_writer.store(me);
        return true;
    }
    if (scr_g_writer.load() == me) return false;
    timespec nap = {0, 10000000};
    for (int i = 0; i < 500 && !scr_g_written.load(); i++) nanosleep(&nap, nullptr);
    return false;
}

// After the report, a symbolic trace goes to standard error. The default action is then restored
// and the signal raised again, so the process ends as it would have without the handler.
static void scr_on_signal(int sig)
{
    if (scr_enter()) {
        scr_write_raw("signal", sig);
        scr_g_written.store(true);
        void *pc[64];
        backtrace_symbols_fd(pc, backtrace(pc, 64), 2);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// abort raises SIGABRT again; with the default restored first, that second signal ends the process
// instead of coming back here.
static void scr_on_abort(int)
{
    if (scr_enter()) {
        scr_write_raw("abort", 0);
        scr_g_written.store(true);
    }
    signal(SIGABRT, SIG_DFL);
    abort();
}

// Each thread needs a stack of its own for the handler: a stack overflow leaves none. A thread
// that already has one keeps it: its owner (a sanitizer's runtime) frees it at the thread's end
// and would free ours in its place.
static void scr_alt_stack(char *mem, size_t size)
{
    // A stack that is present, enabled and at least 16 KiB is kept.
    stack_t old = {};
    if (sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE) && old.ss_size >= 16384) return;
    stack_t ss = {};
    ss.ss_sp = mem;
    ss.ss_size = size;
    sigaltstack(&ss, nullptr);
}

// Each thread gets 64 KiB of thread_local storage as its own signal stack, installed through
// plat_thread_hook.
static void scr_thread_alt_stack(void)
{
    enum { SCR_THREAD_ALT = 64 * 1024 };
    static thread_local char mem[SCR_THREAD_ALT];
    scr_alt_stack(mem, sizeof mem);
}

// Runs once, and prepares everything a handler needs: the crash folder, the version line and a
// first backtrace. SA_ONSTACK runs the handlers on the alternate stack. SA_NODEFER lets a fault
// inside a handler be taken at once rather than blocked, and scr_enter then lets that fault end
// the process.
void scr_install(void)
{
    if (scr_g_done) return;
    scr_g_done = true;
    scr_set_dir();
    scr_make_version();
    void *warm[4];
    backtrace(warm, 4);   // loads the unwinder now: it allocates on its first call
    scr_alt_stack(scr_g_alt, sizeof scr_g_alt);
    plat_thread_hook = scr_thread_alt_stack;
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    sa.sa_handler = scr_on_signal;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = scr_on_abort;
    sigaction(SIGABRT, &sa, nullptr);
}

// For a terminate handler, and it never returns. The abort that follows reaches scr_on_abort,
// which finds the report already claimed by this thread and writes no second one.
void scr_terminate(void)
{
    if (scr_enter()) {
        scr_write_now("terminate");
        scr_g_written.store(true);
    }
    abort();
}

// Also creates the folder on first use.
const char *scr_dir(void)
{
    scr_set_dir();
    return scr_g_dir;
}

// ---- finding, composing and removing reports ------------------------------------------------------

static bool scr_stamp(const char *name, time_t *out)
{
    // Reads the time from a name made by scr_raw_write as UTC. Because only the prefix is matched,
    // .txt and .raw.done names read as well; names that do not fit give false.
    int y, mo, d, h, mi, s;
    if (sscanf(name, "crash-%4d%2d%2d-%2d%2d%2d", &y, &mo, &d, &h, &mi, &s) != 6) return false;
    struct tm tm = {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
    tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    *out = timegm(&tm);
    return true;
}

// Keeps the greatest .raw name in the 300-byte buffer; the fixed-width time in the names makes
// that the newest report. .txt and .raw.done files are passed over.
static void scr_find_raw(const char *name, long long, void *user)
{
    char *best = (char *)user;
    size_t n = strlen(name);
    if (n < 5 || n >= 300 || strcmp(name + n - 4, ".raw") != 0) return;
    if (strcmp(name, best) > 0) snprintf(best, 300, "%s", name);
}

// Returns 1 with the newest unhandled report's path and its local time as "%Y-%m-%d %H:%M", or 0
// when there is none. A name whose time does not read gives "?".
int scr_pending(char *path, size_t path_size, char *when, size_t when_size)
{
    scr_set_dir();
    char best[300] = "";
    plat_list_dir(scr_g_dir, scr_find_raw, best);
    if (!best[0]) return 0;
    if (path && path_size) snprintf(path, path_size, "%s/%s", scr_g_dir, best);
    if (when && when_size) {
        time_t t;
        struct tm local;
        if (scr_stamp(best, &t) && localtime_r(&t, &local)) strftime(when, when_size, "%Y-%m-%d %H:%M", &local);
        else snprintf(when, when_size, "?");
    }
    return 1;
}

// The whole file, or its last `tail` bytes when it is longer (0: no limit).
static bool scr_slurp(const char *path, size_t tail, std::string *out)
{
    // Seeks to the end for the length, then reads from len - tail. Example: a 3 MiB file with tail
    // 2097152 is read from byte 1048576. A short read keeps only what was read.
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return false;
    fseeko(f, 0, SEEK_END);
    off_t len = ftello(f);
    off_t from = tail && len > (off_t)tail ? len - (off_t)tail : 0;
    fseeko(f, from, SEEK_SET);
    out->resize((size_t)(len - from));
    size_t got = out->empty() ? 0 : fread(&(*out)[0], 1, out->size(), f);
    fclose(f);
    out->resize(got);
    return true;
}

// Keeps the 8 greatest audit-*.jsonl names of at most 63 characters; once 8 are held, a greater
// name replaces the least one kept.
static void scr_find_logs(const char *name, long long, void *user)
{
    auto *kept = (std::vector<std::string> *)user;
    if (strncmp(name, "audit-", 6) != 0 || !strstr(name, ".jsonl") || strlen(name) > 63) return;
    if (kept->size() < 8) {
        kept->push_back(name);
        return;
    }
    auto least = std::min_element(kept->begin(), kept->end());
    if (*least < name) *least = name;
}

// An audit stamp ("2026-05-01T10:00:00.123+04:00") in UTC seconds; false when it does not read.
static bool scr_audit_utc(const char *ts, int64_t *out)
{
    int y, mo, d, h, mi, s, ms, oh, om;
    char sign;
    if (sscanf(ts, "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &ms, &sign, &oh, &om) != 10)
        return false;
    if (sign != '+' && sign != '-') return false;
    struct tm tm = {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
    tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    // The offset is subtracted to reach UTC, so 10:00 at +04:00 is 06:00 UTC.
    int64_t off = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    *out = (int64_t)timegm(&tm) - off;
    return true;
}

// A record counts as after the crash only when both the crash time and the record's ts read; a
// record whose time does not read is kept.
static bool scr_after(const char *line, bool known, int64_t crash)
{
    const char *ts = strstr(line, "\"ts\":\"");
    int64_t t;
    return known && ts && scr_audit_utc(ts + 6, &t) && t > crash;
}

// The last 200 records before the crash, newest first.
static void scr_records(const char *crash_when, std::vector<std::string> *held)
{
    // Walks the files from the greatest name down, and each file from its last line up, reading at
    // most the last 2 MiB of each. Lines under 3 characters and lines stamped after the crash are
    // skipped. The crash time is the report's when field, read as UTC; if it does not read, every
    // line is kept.
    const char *adir = audit_dir();
    if (!adir) return;
    std::vector<std::string> names;
    plat_list_dir(adir, scr_find_logs, &names);
    std::sort(names.begin(), names.end());
    int y, mo, d, h, mi, s;
    bool known = sscanf(crash_when, "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s) == 6;
    struct tm tm = {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    int64_t crash = known ? (int64_t)timegm(&tm) : 0;
    for (size_t i = names.size(); i-- > 0 && held->size() < 200;) {
        std::string text;
        if (!scr_slurp((std::string(adir) + "/" + names[i]).c_str(), 2097152, &text)) continue;
        size_t end = text.size();
        while (end > 0 && held->size() < 200) {
            size_t start = text.rfind('\n', end - 1);
            start = start == std::string::npos ? 0 : start + 1;
            std::string line = text.substr(start, end - start);
            // end steps over the newline before this line, so the next rfind finds the line above
            // it.
            end = start > 0 ? start - 1 : 0;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.size() >= 3 && !scr_after(line.c_str(), known, crash)) held->push_back(line);
            if (start == 0) break;
        }
    }
}

// Joins the raw report, the version block and the scrubbed records, oldest first, each record cut
// to 4095 bytes. The result is written beside the raw file, with .txt in place of .raw.
bool scr_compose(const char *raw_path, const char *display, char *txt_path, size_t txt_size)
{
    std::string raw;
    if (!raw_path || !scr_slurp(raw_path, 0, &raw)) return false;
    char when[40] = "";
    // %39s stops at the first blank, so only the stamp is taken.
    if (const char *w = strstr(raw.c_str(), "\nwhen: ")) sscanf(w + 7, "%39s", when);
    std::string text = raw + "\nversion information:\n" + sab_copy(display ? display : "");
    char head[200];
    snprintf(head, sizeof head,
             "\nlog (the last %d records before it, scrubbed: no paths, file names, G-code, AI messages, codes):\n",
             200);
    text += head;
    std::vector<std::string> held;
    scr_records(when, &held);
    char line[4096];
    for (size_t i = held.size(); i-- > 0;) {
        scr_scrub_line(held[i].c_str(), line, sizeof line);
        text += line;
        text += "\n";
    }
    size_t n = strlen(raw_path);
    // Drops the last four characters, the ".raw".
    std::string txt = std::string(raw_path, n >= 4 ? n - 4 : n) + ".txt";
    if (txt_path && txt_size) snprintf(txt_path, txt_size, "%s", txt.c_str());
    bool ok = plat_write_file(txt.c_str(), text.data(), text.size(), nullptr);
    // Moved only once its report stands whole, so that a failed write is tried again.
    if (ok) plat_rename(raw_path, (std::string(raw_path) + ".done").c_str());
    return ok;
}

// Removes any file in the crash folder whose name carries a time more than 30 days (2592000 s)
// before now, whether it is raw, done or composed.
static void scr_old_one(const char *name, long long, void *user)
{
    int64_t now = *(int64_t *)user;
    time_t t;
    if (!scr_stamp(name, &t) || t <= 0 || now - (int64_t)t <= 2592000) return;
    char path[1500];
    snprintf(path, sizeof path, "%s/%s", scr_g_dir, name);
    plat_remove(path);
}

void scr_housekeep(void)
{
    scr_set_dir();
    int64_t now = (int64_t)plat_utc();
    plat_list_dir(scr_g_dir, scr_old_one, &now);
}

// Each number picks one text of the crash notice window in the current language. Text 1 holds a %s
// for the local time that scr_pending gives.
const char *scr_text(int kind)
{
    switch (kind) {
    case 0: return i18n_gettext(nullptr, "Ferrowvale Studio");
    // TRANSLATORS: %s is the local date and time of the unexpected end.
    case 1: return i18n_gettext("crash", "Ferrowvale Studio closed unexpectedly last time (%s)");
    case 2: return i18n_gettext("crash", "A report was kept on this computer that our support can look into. Nothing is sent anywhere.");
    case 3: return i18n_gettext("crash", "The report has");
    case 4: return i18n_gettext("crash", "Version");
    case 5: return i18n_gettext("crash", "the version, build and commit; the system and the graphics card");
    case 6: return i18n_gettext("crash", "Where");
    case 7: return i18n_gettext("crash", "where it failed, the call order and the module table (the program's addresses, nothing of what was in memory)");
    case 8: return i18n_gettext("crash", "Log");
    case 9: return i18n_gettext("crash", "the last 200 records of the log, paths and file names replaced");
    case 10: return i18n_gettext("crash", "It holds none of your programs, parts, set-ups, G-code or AI conversations. It is deleted by itself after 30 days.");
    case 11: return i18n_gettext("crash", "Open the report's folder");
    case 12: return i18n_gettext("crash", "Save as a file…");
    case 13: return i18n_gettext("crash", "Save the report");
    case 14: return i18n_gettext("crash", "OK");
    default: return "";
    }
}
