// The tool-call helpers. A handler never talks to its twin directly: every request goes through
// rq or rqj here, which refuse once the call let go of its machine and mark the window's
// requests with the call's correlation id for the window's audit records.
#include "ai/ai_helpers.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "ai/ai_mcp.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "ui/example.h"

namespace {

// json_get and json_path take a non-const node, so the getters below cast const away here. They
// only read through the result.
json_node *helper_mut(const json_node *j) { return const_cast<json_node *>(j); }

// A null call, or a call without a machine, yields a null twin.
ai_twin *helper_call_twin(const ai_call *c) { return c && c->machine ? c->machine->twin : nullptr; }

bool helper_on_window(const ai_call *c) { return ai_twin_is_window(helper_call_twin(c)); }

// A call without a cancel flag is never cancelled. Any nonzero value in the flag counts as a
// cancel.
bool helper_cancelled(const ai_call *c) { return c->cancel && c->cancel->load() != 0; }

// True for two leading separators in any mix, such as \\server\share or //?/C:/. s[1] is read only
// when s[0] is a separator, so a one-character string stops at its terminator.
bool helper_lead_slashes(const char *s) { return (s[0] == '/' || s[0] == '\\') && (s[1] == '/' || s[1] == '\\'); }

// The list ends at its nullptr entry, and a null key matches nothing.
bool helper_in_list(const char *key, const char *const *list)
{
    for (; key && *list; list++)
        if (!strcmp(key, *list)) return true;
    return false;
}

// String values under these keys go through path_safe in args_safe.
const char *const HELPER_PATH_KEYS[] = {"path", "file", "folder", "dir", "directory", "stl", "out", "output", "src",
                                        "dest", "export", "import", "csv", "filename", "file_path", "files", "paths",
                                        nullptr};
// String values under these keys skip every check in args_safe, even the leading-slash one. This
// list is tested before the path list.
const char *const HELPER_TEXT_KEYS[] = {"gcode", "text", "notes", "note", "reason", "description", "why", "detail",
                                        "message", "svg", "svg_path", "dxf", "meaning", "summary", "title", "name",
                                        nullptr};

// The request with the call's correlation id before its final "}", on the window only.
json_node *helper_send_text(ai_call *c, const char *text, size_t len, double timeout_s)
{
    // The corr is added only to a request that ends in "}". For example, {"cmd":"state"} with corr
    // ab12 is sent as {"cmd":"state","corr":"ab12"}. Other machines, and calls without a corr, get
    // the text unchanged.
    std::string line(text, len);
    if (c->corr[0] && helper_on_window(c) && len && text[len - 1] == '}') {
        line.pop_back();
        line += ",\"corr\":\"";
        line += c->corr;
        line += "\"}";
    }
    // c->twin_error is handed to the twin for its failure text, which send_lines and confirm_ask
    // quote in their own messages.
    return ai_twin_request(helper_call_twin(c), line.c_str(), c->twin_error, sizeof c->twin_error, timeout_s);
}

bool helper_let_go(ai_call *c)
{
    // Refuses only once c->released is set. The text left in twin_error is what callers of rq and
    // rqj then report.
    if (!c->released) return false;
    snprintf(c->twin_error, sizeof c->twin_error, "this call let go of its twin already (a tool's bug: ask before release_twin)");
    return true;
}

// Appends a part of the status line only when it fits whole.
void helper_status_part(std::string *line, const char *part)
{
    // 159 characters is the status line's limit. A part that would overflow is dropped whole,
    // while a later, shorter part may still be added.
    if (line->size() + strlen(part) <= 159) *line += part;
}

bool helper_confirm_v(ai_call *c, const char *kind, bool always, const char *fmt, va_list ap)
{
    // The translated copy gets twice the English room.
    char english[800], translated[1600];
    texts_v(english, sizeof english, translated, sizeof translated, fmt, ap);
    return confirm_ask(c, kind, english, translated, always);
}

}   // namespace

// ---- answers and texts ------------------------------------------------------------------------

bool fail(ai_call *c, const char *fmt, ...)
{
    // Always returns false, so a handler can end with return fail(...). The message is cut to fit
    // c->error.
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->error, sizeof c->error, fmt, ap);
    va_end(ap);
    return false;
}

// Overwrites c->text rather than adding to it, so only a call's last say remains.
void say(ai_call *c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->text, sizeof c->text, fmt, ap);
    va_end(ap);
}

void did(jb_buf *b, const char *text)
{
    // A comma goes before every item but the first, judged by whether the buffer is still empty.
    // The buffer must therefore hold only the list's items.
    if (b->len) jb_puts(b, ",");
    jb_str(b, text);
}

void put_texts(jb_buf *b, const char *english, const char *translated)
{
    // Starts with a comma, so it must follow a member already written, as "cmd" does in note_texts
    // and confirm_ask.
    jb_puts(b, ",\"text\":");
    jb_str(b, english);
    jb_puts(b, ",\"text_loc\":");
    jb_str(b, translated);
    jb_puts(b, ",\"lang\":");
    jb_str(b, i18n_tag());
}

void texts_v(char *english, size_t esize, char *translated, size_t tsize, const char *fmt, va_list ap)
{
    va_list again;
    // The first vsnprintf consumes ap, so the translated formatting needs its own copy of the same
    // arguments.
    va_copy(again, ap);
    i18n_english_begin();
    vsnprintf(english, esize, fmt, ap);
    i18n_english_end();
    // The translation is looked up in the "ai" domain with the English format string itself as the
    // key.
    tr_vsnprintf(translated, tsize, i18n_gettext("ai", fmt), again);
    va_end(again);
}

void note(ai_call *c, const char *fmt, ...)
{
    // Notes appear only in the window. On any other machine they are dropped without a request.
    if (!helper_on_window(c)) return;
    char english[600], translated[1200];
    va_list ap;
    va_start(ap, fmt);
    texts_v(english, sizeof english, translated, sizeof translated, fmt, ap);
    va_end(ap);
    note_texts(c, english, translated);
}

void note_texts(ai_call *c, const char *english, const char *translated)
{
    if (!helper_on_window(c)) return;
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"note\"");
    put_texts(&b, english, translated);
    jb_puts(&b, "}");
    char keep[sizeof c->twin_error];
    memcpy(keep, c->twin_error, sizeof keep);   // a lost note is no failure of the call
    // rqj frees b whatever the outcome, and the reply is discarded unread.
    json_free(rqj(c, &b, 10));
    memcpy(c->twin_error, keep, sizeof keep);
}

const char *who(const ai_call *c)
{
    // Three static slots taken in turn let up to three results be used in one formatted message,
    // such as who(a) and who(b) in the same printf. A fourth call reuses the first slot.
    static char texts[3][140];
    static std::atomic<unsigned> next;
    char *out = texts[next++ % 3];
    // Only the name "window" is the user's machine. Any other name is described as a practice
    // machine, and an empty name is shown as sandbox.
    if (!strcmp(c->machine_name, "window")) snprintf(out, 140, "the user's machine (window)");
    else snprintf(out, 140, "practice machine %s (the user does not see it)", c->machine_name[0] ? c->machine_name : "sandbox");
    return out;
}

const char *error_next(int code)
{
    // Only these codes have a suggested next step. For any other code the result is nullptr, so
    // callers must check before printing it.
    switch (code) {
    case 8: return "only while the machine is idle: wait, or machine_control {action: \"stop\"}";
    case 9:
        return "the controller is in an alarm or jogging: machine_control {action: \"home\"} (or \"reset\", then "
               "\"unlock\" if the position is still known)";
    case 20: return "this controller does not support that command";
    case 46: return "the machine must be homed first: machine_control {action: \"home\"}";
    default: return nullptr;
    }
}

void range_add(char *record, int first, int last, int *counter)
{
    // Appends first, or first-last, to a record that the writes take as 120 bytes: after (3,3) and
    // (5,8) it reads "3, 5-8". The fifth range adds ", ..." instead, and later ranges add nothing,
    // though the counter keeps counting. A first of 0 or less is ignored without counting, and
    // nothing is added once the record passes 95 characters.
    size_t len = strlen(record);
    if (first <= 0 || len > 95) return;
    int n = ++*counter;
    if (n > 5) return;
    if (n == 5) {
        snprintf(record + len, 120 - len, ", ...");
        return;
    }
    const char *sep = len ? ", " : "";
    if (first == last) snprintf(record + len, 120 - len, "%s%d", sep, first);
    else snprintf(record + len, 120 - len, "%s%d-%d", sep, first, last);
}

size_t gc_value(const char *text, size_t start, size_t end)
{
    // Returns the index just past a value that begins at start, or start itself when none is
    // there. A value is a bracketed expression with nested brackets, a parameter written #<name>
    // or #digits, or a number with an optional sign and decimals. In "X-1.5Y", starting from 1, it
    // returns 5. An unclosed bracket or #<, a lone #, or a sign or dot with no digit all return
    // start.
    size_t i = start;
    if (i >= end) return start;
    if (text[i] == '[') {
        int depth = 0;
        for (; i < end; i++) {
            if (text[i] == '[') depth++;
            else if (text[i] == ']' && --depth == 0) return i + 1;
        }
        return start;
    }
    if (text[i] == '#') {
        if (i + 1 < end && text[i + 1] == '<') {
            for (i += 2; i < end; i++)
                if (text[i] == '>') return i + 1;
            return start;
        }
        size_t d = i + 1;
        while (d < end && text[d] >= '0' && text[d] <= '9') d++;
        return d > i + 1 ? d : start;
    }
    if (text[i] == '+' || text[i] == '-') i++;
    size_t digits = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') i++, digits++;
    if (i < end && text[i] == '.') {
        i++;
        while (i < end && text[i] >= '0' && text[i] <= '9') i++, digits++;
    }
    return digits ? i : start;
}

// ---- arguments ----------------------------------------------------------------------------------

const char *arg_str(const json_node *args, const char *key, const char *def)
{
    // A null args, a missing key or a value of another JSON kind all give def; a number under a
    // string key is one such case. The returned text belongs to the node.
    json_node *v = args ? json_get(helper_mut(args), key) : nullptr;
    return v && v->kind == JSON_STRING ? v->text : def;
}

double arg_num(const json_node *args, const char *key, double def)
{
    json_node *v = args ? json_get(helper_mut(args), key) : nullptr;
    return v && v->kind == JSON_NUMBER ? v->number : def;
}

bool arg_bool(const json_node *args, const char *key, bool def)
{
    // Numbers count as flags too: 0 is false and any other number is true. Other kinds give def.
    json_node *v = args ? json_get(helper_mut(args), key) : nullptr;
    if (v && v->kind == JSON_BOOL) return v->flag;
    if (v && v->kind == JSON_NUMBER) return v->number != 0;
    return def;
}

const char *jstr(const json_node *j, const char *path, const char *def)
{
    // Unlike arg_str, the path may reach into nested objects, as "job.name" does in note_status.
    json_node *v = j ? json_path(helper_mut(j), path) : nullptr;
    return v && v->kind == JSON_STRING ? v->text : def;
}

double jnum(const json_node *j, const char *path, double def)
{
    json_node *v = j ? json_path(helper_mut(j), path) : nullptr;
    return v && v->kind == JSON_NUMBER ? v->number : def;
}

bool jflag(const json_node *j, const char *path)
{
    // Missing values, and kinds other than bool or number, read as false. There is no default.
    json_node *v = j ? json_path(helper_mut(j), path) : nullptr;
    return v && ((v->kind == JSON_BOOL && v->flag) || (v->kind == JSON_NUMBER && v->number != 0));
}

bool args_safe(const json_node *value, const char *key, char *err, size_t size)
{
    // Walks the whole argument tree. Object members are checked under their own keys, while array
    // items inherit their array's key, so each entry of "files": [...] is checked as a path.
    // Non-string scalars pass.
    if (!value) return true;
    if (value->kind == JSON_OBJECT) {
        for (size_t i = 0; i < value->count; i++)
            if (!args_safe(value->items[i], value->keys[i], err, size)) return false;
        return true;
    }
    if (value->kind == JSON_ARRAY) {
        for (size_t i = 0; i < value->count; i++)
            if (!args_safe(value->items[i], key, err, size)) return false;
        return true;
    }
    // Free-text keys pass as they are, and path keys get the full path_safe check. Any other
    // string is refused only when it starts with two slashes.
    if (value->kind != JSON_STRING || helper_in_list(key, HELPER_TEXT_KEYS)) return true;
    const char *k = key ? key : "";
    if (helper_in_list(key, HELPER_PATH_KEYS)) {
        char why[1000];
        if (path_safe(value->text, why, sizeof why)) return true;
        snprintf(err, size, "%s: %s", k, why);
        return false;
    }
    if (!helper_lead_slashes(value->text)) return true;
    snprintf(err, size, "%s: %s is a network or device path: only files on this computer's own disks", k, value->text);
    return false;
}

void set_input(ai_call *c, const char *name, int value)
{
    // The reply is freed unread, so a failed input change is not reported to the caller.
    json_free(rq(c, "{\"cmd\":\"input\",\"name\":\"%s\",\"value\":%d}", 30, name, value));
}

// ---- paths and files ---------------------------------------------------------------------------

bool path_safe(const char *path, char *err, size_t size)
{
    // A null or empty path passes here; path_local is what refuses it.
    if (!path || !*path) return true;
    if (helper_lead_slashes(path)) {
        snprintf(err, size, "%s is a network or device path: only files on this computer's own disks", path);
        return false;
    }
    // A colon is allowed only as the second character, after a letter. "C:\data" passes, while
    // "C:\a:b" and "notes.txt:x" fail.
    for (const char *p = strchr(path, ':'); p; p = strchr(p + 1, ':')) {
        bool drive = p == path + 1 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
        if (!drive) {
            snprintf(err, size, "%s: a colon only after a drive letter (C:\\...)", path);
            return false;
        }
    }
    // The part of the base name before its first dot is upper-cased and compared with device
    // names, so "dir/Com1.txt" gives the stem COM1 and is refused. Stems longer than 7 characters
    // skip the test, since no listed name is longer.
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    size_t len = strcspn(base, ".");
    if (len > 7) return true;
    char stem[8];
    for (size_t i = 0; i < len; i++) stem[i] = (char)(base[i] >= 'a' && base[i] <= 'z' ? base[i] - 32 : base[i]);
    stem[len] = 0;
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", nullptr};
    bool device = helper_in_list(stem, devices) ||
                  (len == 4 && (!strncmp(stem, "COM", 3) || !strncmp(stem, "LPT", 3)) && stem[3] >= '1' && stem[3] <= '9');
    if (!device) return true;
    snprintf(err, size, "%s names a device, not a file", path);
    return false;
}

bool path_local(const char *path, bool folder_ok, char *err, size_t size)
{
    if (!path_safe(path, err, size)) return false;
    // Refuses the empty path that path_safe let through.
    if (!path || !*path) {
        snprintf(err, size, "no path given");
        return false;
    }
    struct stat st;
    // A path that does not exist yet passes, so a file about to be written is accepted. Only an
    // existing folder (unless folder_ok) or a non-plain file is refused.
    if (stat(path, &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
        if (folder_ok) return true;
        snprintf(err, size, "%s is a folder, not a file", path);
        return false;
    }
    if (S_ISREG(st.st_mode)) return true;
    snprintf(err, size, "%s is not a plain file", path);
    return false;
}

bool copy_file(const char *from, const char *to)
{
    int why = 0;
    FILE *in = plat_fopen_regular(from, false, &why);
    if (!in) return false;
    // The copy goes to a temporary name beside the target, kept distinct across concurrent copies
    // in one process by the pid and this counter. plat_out_close receives ok, so any read, write
    // or allocation failure is handed to it, and its result is the answer.
    static std::atomic<unsigned> seq;
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.%lu-%u.tmp", to, (unsigned long)plat_pid(), ++seq);
    plat_out o;
    FILE *out = plat_out_open(&o, to, tmp);
    if (!out) {
        fclose(in);
        return false;
    }
    // Blocks of 64 KiB on the heap: calls run on thread stacks of their own.
    char *block = (char *)malloc(65536);
    bool ok = block != nullptr;
    size_t n;
    while (ok && (n = fread(block, 1, 65536, in)) > 0) ok = fwrite(block, 1, n, out) == n;
    ok = ok && !ferror(in);
    free(block);
    fclose(in);
    return plat_out_close(&o, ok);
}

bool name_ok(const char *name)
{
    size_t len = name ? strlen(name) : 0;
    // Allows 1 to 20 ASCII letters, digits, '-' or '_'. "bracket_2" passes, while "my part" and an
    // empty name fail.
    if (len < 1 || len > 20) return false;
    for (size_t i = 0; i < len; i++) {
        char ch = name[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

bool file_name_ok(const char *name)
{
    size_t len = name ? strlen(name) : 0;
    // Allows 1 to 100 characters from letters, digits, '-', '_', '.' and space, with no leading
    // dot and no "..". Since no slash is allowed, a name cannot point into another folder. "part
    // 1.nc" passes, while ".hidden" and "a..b" fail.
    if (len < 1 || len > 100 || name[0] == '.' || strstr(name, "..")) return false;
    for (size_t i = 0; i < len; i++) {
        char ch = name[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_' || ch == '.' || ch == ' ';
        if (!ok) return false;
    }
    return true;
}

bool ends_ci(const char *text, const char *ending)
{
    // An ASCII case-insensitive suffix test: "Part.STL" ends with ".stl". An ending longer than
    // the text never matches.
    size_t a = strlen(text), b = strlen(ending);
    if (b > a) return false;
    for (size_t i = 0; i < b; i++) {
        char x = text[a - b + i], y = ending[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (char)(y + 32);
        if (x != y) return false;
    }
    return true;
}

// ---- requests ---------------------------------------------------------------------------------------

json_node *rq(ai_call *c, const char *fmt, double timeout_s, ...)
{
    // Refuses before any formatting once the call has let go of its machine.
    if (helper_let_go(c)) return nullptr;
    char first[2048];
    va_list ap;
    va_start(ap, timeout_s);
    int n = vsnprintf(first, sizeof first, fmt, ap);
    va_end(ap);
    if (n < 0) {
        snprintf(c->twin_error, sizeof c->twin_error, "the request could not be written");
        return nullptr;
    }
    // Most requests fit the 2 KB stack buffer. When one does not, vsnprintf still returns its full
    // length n, so the text is formatted again into a string of n + 1 bytes. va_start is redone
    // because the first pass consumed ap.
    if ((size_t)n < sizeof first) return helper_send_text(c, first, (size_t)n, timeout_s);
    std::string whole((size_t)n + 1, '\0');
    va_start(ap, timeout_s);
    vsnprintf(whole.data(), whole.size(), fmt, ap);
    va_end(ap);
    return helper_send_text(c, whole.data(), (size_t)n, timeout_s);
}

json_node *rqj(ai_call *c, jb_buf *b, double timeout_s)
{
    json_node *a = nullptr;
    // An empty buffer is sent as {}. b is freed in every case, including a refusal.
    if (!helper_let_go(c)) a = b->len ? helper_send_text(c, b->text, b->len, timeout_s) : helper_send_text(c, "{}", 2, timeout_s);
    jb_free(b);
    return a;
}

void settle(ai_call *c, double seconds)
{
    // On the window at least 0.05 s is advanced, with a 10 s wall allowance. Elsewhere the given
    // seconds are advanced as they are, under a 60 s request timeout.
    if (helper_on_window(c)) json_free(rq(c, "{\"cmd\":\"advance\",\"s\":%.4f,\"wall\":10}", 30, seconds > 0.05 ? seconds : 0.05));
    else json_free(rq(c, "{\"cmd\":\"advance\",\"s\":%.4f}", 60, seconds));
}

bool until(ai_call *c, const char *what, double timeout_s, double wall_s)
{
    if (!helper_on_window(c)) {
        // Off the window a single request does the waiting. Its own timeout is at least 600 s, so
        // a simulated wait up to that long is not cut short by the request.
        json_node *a = rq(c, "{\"cmd\":\"until\",\"what\":\"%s\",\"timeout\":%.3f}", timeout_s > 600 ? timeout_s : 600,
                          what, timeout_s);
        bool met = jflag(a, "met");
        json_free(a);
        return met;
    }
    // The window runs in real time: slices of at most a wall second, so a cancel is seen soon.
    for (double start = plat_now(); plat_now() - start < wall_s && !helper_cancelled(c);) {
        // With wall_s of 45 this makes up to about 45 one-second requests, each allowed 31 s. A
        // failed request ends the wait as not met.
        json_node *a = rq(c, "{\"cmd\":\"until\",\"what\":\"%s\",\"timeout\":%.3f,\"wall\":%.2f}", 31, what, timeout_s, 1.0);
        if (!a) return false;
        bool met = jflag(a, "met");
        json_free(a);
        if (met) return true;
    }
    return false;
}

double wait_max(void)
{
    // WAIT_MAX_S is read once per process. Only a whole finite number above 0 and up to 600
    // counts, so "120" gives 120, while "120s", "0" or "900" give 45.
    static const double kept = [] {
        char buf[64];
        const char *v = plat_env("WAIT_MAX_S", buf, sizeof buf);
        char *end = nullptr;
        double s = v ? strtod(v, &end) : 0;
        bool number = v && end != v && *end == 0 && std::isfinite(s);
        return number && s > 0 && s <= 600 ? s : 45.0;
    }();
    return kept;
}

bool send_lines(ai_call *c, const char *const *lines, int count)
{
    // Stops at the first line that is not sent or not queued. The lines before it stay sent.
    for (int i = 0; i < count; i++) {
        jb_buf b = {};
        jb_puts(&b, "{\"cmd\":\"line\",\"text\":");
        jb_str(&b, lines[i]);
        jb_puts(&b, "}");
        json_node *a = rqj(c, &b, 30);
        if (!a) return fail(c, "not sent: %s (%s)", lines[i], c->twin_error);
        bool queued = jflag(a, "queued");
        json_free(a);
        if (!queued) return fail(c, "not sent: %s (%s)", lines[i], "a program runs or the input is full");
    }
    return true;
}

// ---- consent, refusals, status ---------------------------------------------------------------------

bool confirm_ask(ai_call *c, const char *kind, const char *english, const char *translated, bool always)
{
    // Asks nothing off the window and refuses in shadow mode. When the call or its session has
    // window_ui set, the answer is yes without a dialog. The session's flag is read under its
    // lock.
    if (!helper_on_window(c)) return true;
    if (shadow_refuses(c, false)) return false;
    bool window_ui = c->window_ui;
    if (!window_ui && c->session) {
        plat_mutex_lock(c->session->lock);
        window_ui = c->session->window_ui;
        plat_mutex_unlock(c->session->lock);
    }
    if (window_ui) return true;
    jb_buf b = {};
    jb_puts(&b, always ? "{\"cmd\":\"confirm\",\"always\":true,\"kind\":" : "{\"cmd\":\"confirm\",\"kind\":");
    jb_str(&b, kind);
    put_texts(&b, english, translated);
    jb_puts(&b, "}");
    // The request waits up to 90 s. A reply whose "by" is "timeout" is reported as no answer
    // rather than as declined.
    json_node *a = rqj(c, &b, 90);
    if (!a) return fail(c, "The window did not answer: %s%s", c->twin_error, "");
    bool yes = jflag(a, "yes");
    bool timeout = !strcmp(jstr(a, "by", ""), "timeout");
    json_free(a);
    if (yes) return true;
    return fail(c, "The user did not allow this in the window (%s): %s", timeout ? "no answer within 60 s" : "declined",
                english);
}

bool confirm(ai_call *c, const char *kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool yes = helper_confirm_v(c, kind, false, fmt, ap);
    va_end(ap);
    return yes;
}

bool confirm_always(ai_call *c, const char *kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool yes = helper_confirm_v(c, kind, true, fmt, ap);
    va_end(ap);
    return yes;
}

bool shadow_refuses(ai_call *c, bool stopping)
{
    // Returns true when refused, with the reason in c->error: fail always returns false, so !fail
    // is true. It also refreshes the machine's status line from the same state reply.
    if (!helper_on_window(c)) return false;
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *frame = a ? json_get(a, "frame") : nullptr;
    if (frame) note_status(c, frame);
    bool shadow = frame && json_get(frame, "shadow");
    json_free(a);
    if (!shadow) return false;
    // A stop gets its own refusal. Otherwise the wording depends on whether the call came from the
    // window's UI.
    if (stopping)
        return !fail(c, "refused: the window's twin follows a real machine (shadow mode) and cannot stop it - a hold, "
                        "stop or E-stop here would stop only the twin, which would then no longer follow the machine. "
                        "Stop the real machine with its own E-stop or feed hold, or in the sender that drives it.");
    if (c->window_ui)
        return !fail(c, "refused: the window's twin follows a real machine (shadow mode) - while it follows, it moves "
                        "nothing and changes no work offsets or setup. Do this on the real machine itself, or end "
                        "shadow mode first.");
    return !fail(c, "refused: the window's twin follows a real machine (shadow mode) - there the AI only reads and "
                    "analyses; it moves nothing and changes no work offsets or setup. Try this on a practice machine "
                    "(machine \"sandbox\") or on another twin.");
}

void note_status(ai_call *c, const json_node *frame)
{
    // Builds a line such as "Idle, not homed, part 120/400 running", with the alarm number after
    // the state when it is nonzero. Homed is reported only when the frame's value is exactly 7,
    // and the job name is cut to 60 characters. The line is stored under pool.lock together with
    // the current UTC time.
    if (!c->machine) return;
    std::string line = jstr(frame, "state", "?");
    char part[200];
    double alarm = jnum(frame, "alarm", 0);
    if (alarm != 0) {
        snprintf(part, sizeof part, " %d", (int)alarm);
        helper_status_part(&line, part);
    }
    helper_status_part(&line, jnum(frame, "homed", 0) == 7 ? ", homed" : ", not homed");
    const char *job = jstr(frame, "job.name", "");
    if (*job) {
        snprintf(part, sizeof part, ", %.60s %.0f/%.0f%s", job, jnum(frame, "job.acked", 0), jnum(frame, "job.lines", 0),
                 jnum(frame, "job.running", 0) != 0 ? " running" : "");
        helper_status_part(&line, part);
    }
    if (jnum(frame, "estop", 0) != 0) helper_status_part(&line, ", E-stop");
    if (line.size() > 159) line.resize(159);
    plat_mutex_lock(pool.lock);
    snprintf(c->machine->status, sizeof c->machine->status, "%s", line.c_str());
    c->machine->status_time = plat_utc();
    plat_mutex_unlock(pool.lock);
}

bool speed_helps(double best, double limit_best, double limit_now, double programmed, double loaded, double *margin)
{
    // The margin is the larger of 0.5 % of programmed and programmed minus loaded when both are
    // above zero. Otherwise it is the larger of 1 % of best and 1. Programmed 1000 and loaded 900
    // give max(5, 100) = 100.
    double m = programmed > 0 && loaded > 0 ? fmax(0.005 * programmed, programmed - loaded) : fmax(0.01 * best, 1);
    if (margin) *margin = m;
    double now = programmed > 0 ? programmed : loaded;
    // True only when the new limit is at least 1.5 times the current one and best differs from the
    // current speed by more than the margin. Best 1200 against 1000, with limits 3 and 2, gives 3
    // >= 3 and 200 > 100, so the result is true.
    return best > 0 && limit_now > 0 && limit_best >= 1.5 * limit_now && fabs(best - now) > m;
}
