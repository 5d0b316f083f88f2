// The one dispatcher every tool call goes through: it finds the row, rewrites and checks the
// arguments, reads a named program file, runs the handler with a fresh context, lets go of the
// machine, wraps the answer as an MCP tool result, remembers repeated failures per session and
// audits the call. Also the listing of the table and the controller's own error texts.
#include "ai/ai_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ai/ai_fnv.h"
#include "ai/ai_helpers.h"
#include "ai/ai_runs.h"
#include "board/ctl.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"
#include "prog/progstore.h"

// Largest program file `ai_program_read` accepts: 32 << 20 bytes, so 33554432. Its refusal message
// prints the literal 32 as MB, which has to be kept in step with this value.
enum : long { TOOLS_FILE_MAX = 32L << 20 };

// ---- listing -----------------------------------------------------------------------------------

static const char *tools_bool(bool on)
{
    return on ? "true" : "false";
}

// Writes the whole tools table as one JSON object. A null version, or one that sorts before the
// string in the code, gets only name, description, inputSchema and the annotations with the three
// hints. Versions that sort at or after it also get the title, in two places, and any
// outputSchema. openWorldHint is written false for every tool.
void ai_tools_list(jb_buf *b, const char *version)
{
    bool current = version && strcmp(version, "2025-06-18") >= 0;
    jb_puts(b, "{\"tools\":[");
    for (int i = 0; i < AI_TOOL_COUNT; i++) {
        const ai_tool &t = tools[i];
        // Every element after the first is preceded by a comma.
        jb_puts(b, i ? ",{\"name\":" : "{\"name\":");
        jb_str(b, t.name);
        if (current) {
            jb_puts(b, ",\"title\":");
            jb_str(b, t.title);
        }
        jb_puts(b, ",\"description\":");
        jb_str(b, t.description);
        jb_puts(b, ",\"inputSchema\":");
        // The schemas are written raw rather than quoted, so each row must hold valid JSON text.
        jb_puts(b, t.input_schema);
        if (current && t.output_schema) {
            jb_puts(b, ",\"outputSchema\":");
            jb_puts(b, t.output_schema);
        }
        jb_puts(b, ",\"annotations\":{");
        if (current) {
            jb_puts(b, "\"title\":");
            jb_str(b, t.title);
            jb_puts(b, ",");
        }
        jb_putf(b, "\"readOnlyHint\":%s,\"destructiveHint\":%s,\"idempotentHint\":%s,\"openWorldHint\":false}}",
                tools_bool(t.hints & AI_HINT_READ_ONLY), tools_bool(t.hints & AI_HINT_DESTRUCTIVE),
                tools_bool(t.hints & AI_HINT_IDEMPOTENT));
    }
    jb_puts(b, "]}");
}

const char *ai_grbl_error(int code)
{
    // An empty text counts as unknown, so a caller only has to test the pointer.
    const char *t = ctl_error_doc(code);
    return t && *t ? t : nullptr;
}

const char *ai_grbl_alarm(int code)
{
    const char *t = ctl_alarm_doc(code);
    return t && *t ? t : nullptr;
}

// ---- the program file ----------------------------------------------------------------------------

static size_t tools_blanks(const char *t, size_t i, size_t end)
{
    while (i < end && (t[i] == ' ' || t[i] == '\t')) i++;
    return i;
}

// Length is compared before the case-insensitive match, so a word must match a keyword exactly:
// "sub" and "ENDSUB" pass, "subx" and "su" do not.
static bool tools_flow_word(const char *w, size_t n)
{
    static const char *const words[] = {"sub",   "endsub",   "call", "if",        "elseif", "else",   "endif",   "while",
                                        "endwhile", "do", "repeat", "endrepeat", "return", "break", "continue"};
    for (const char *k : words)
        if (strlen(k) == n && !strncasecmp(k, w, n)) return true;
    return false;
}

// One line; *gm set when it holds a G or M word.
static bool tools_line_ok(const char *t, size_t i, size_t end, bool *gm)
{
    // A blank line, or one starting with '%' as a tape marker, is accepted as it stands.
    i = tools_blanks(t, i, end);
    if (i == end || t[i] == '%') return true;
    // A line starting with '$' is a controller command. It passes when every later character is
    // alphanumeric or in the listed set. It never sets *gm, so a file of only '$' lines still
    // fails the G/M test.
    if (t[i] == '$') {
        for (i++; i < end; i++)
            if (!isalnum((unsigned char)t[i]) && !strchr("=$#.-+*_ []<>", t[i])) return false;
        return true;
    }
    // A single leading '/' (block delete) is skipped before the words.
    if (t[i] == '/') i++;
    while (true) {
        i = tools_blanks(t, i, end);
        // ';' starts a comment that runs to the end of the line.
        if (i == end || t[i] == ';') return true;
        char ch = t[i];
        // A parenthesised comment must close on the same line; an unclosed '(' rejects the line.
        if (ch == '(') {
            const void *close = memchr(t + i, ')', end - i);
            if (!close) return false;
            i = (size_t)((const char *)close - t) + 1;
        } else if (ch == '#') {
            size_t j = gc_value(t, i, end);
            if (j == i) return false;
            j = tools_blanks(t, j, end);
            if (j == end || t[j] != '=') return false;
            j = tools_blanks(t, j + 1, end);
            size_t k = gc_value(t, j, end);
            if (k == j) return false;
            i = k;
        } else if (ch == '[') {
            size_t j = gc_value(t, i, end);
            if (j == i) return false;
            i = j;
        } else if (isalpha((unsigned char)ch)) {
            bool o = ch == 'O' || ch == 'o';
            size_t j = tools_blanks(t, i + 1, end);
            if (o && j < end && t[j] == '<') {
                const void *close = memchr(t + j, '>', end - j);
                if (!close) return false;
                j = (size_t)((const char *)close - t) + 1;
            } else {
                size_t k = gc_value(t, j, end);
                if (k == j) return false;
                j = k;
            }
            if (ch == 'G' || ch == 'g' || ch == 'M' || ch == 'm') *gm = true;
            i = j;
            // After an O word an alphabetic word must be a flow keyword. "O100 sub" passes, then
            // scanning resumes after "sub", so "o100 while [#1 lt 3]" goes on to the bracket
            // branch. "O100 foo" rejects the line.
            if (o) {
                j = tools_blanks(t, j, end);
                size_t w = j;
                while (w < end && isalpha((unsigned char)t[w])) w++;
                if (w > j) {
                    if (!tools_flow_word(t + j, w - j)) return false;
                    i = w;
                }
            }
        } else {
            // Any other character starting a word rejects the line, for example a bare digit or
            // '*'.
            return false;
        }
    }
}

bool ai_program_check(const char *path, const char *text, size_t len, char *err, size_t size)
{
    if (memchr(text, 0, len)) {
        snprintf(err, size, "%s does not read as G-code (line %d is not G-code's): the twin reads programs only", path, 1);
        return false;
    }
    // A UTF-8 byte order mark at the start is skipped, so it does not fail the first line.
    size_t i = len >= 3 && !memcmp(text, "\xEF\xBB\xBF", 3) ? 3 : 0;
    bool gm = false;
    int line = 1;
    // A line ends at '\n' or '\r'. A CRLF pair counts as one break, so line numbers match what an
    // editor shows for either ending.
    while (i < len) {
        size_t e = i;
        while (e < len && text[e] != '\n' && text[e] != '\r') e++;
        if (!tools_line_ok(text, i, e, &gm)) {
            snprintf(err, size, "%s does not read as G-code (line %d is not G-code's): the twin reads programs only",
                     path, line);
            return false;
        }
        if (e < len && text[e] == '\r' && e + 1 < len && text[e + 1] == '\n') e++;
        i = e + 1;
        line++;
    }
    // At least one G or M word must appear somewhere, so a file of only comments or '$' commands
    // is refused.
    if (!gm) {
        snprintf(err, size, "%s does not read as G-code (no G or M word in it): the twin reads programs only", path);
        return false;
    }
    return true;
}

// Returns a malloc'd, NUL-terminated text that the caller frees, or null with the reason written
// to err. *line_feeds counts '\n' bytes only, so three lines without a final newline report 2, and
// a CR-only file reports 0.
char *ai_program_read(const char *path, int *line_feeds, char *err, size_t size)
{
    // Checked on the descriptor itself: a path swapped after a check is never read as a FIFO.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // O_NONBLOCK keeps the open from hanging on a FIFO. The S_ISREG test on the open descriptor
    // then refuses FIFOs, devices and directories.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        snprintf(err, size, "cannot read %s (no such file, or not allowed)", path);
        return nullptr;
    }
    long want = (long)st.st_size;
    if (want > TOOLS_FILE_MAX) {
        close(fd);
        snprintf(err, size, "%s is %ld bytes: a program is read up to %d MB", path, want, 32);
        return nullptr;
    }
    // One extra byte is allocated for the terminator written after the read.
    char *text = (char *)malloc((size_t)want + 1);
    if (!text) {
        close(fd);
        snprintf(err, size, "out of memory");
        return nullptr;
    }
    long got = 0;
    // Short reads are looped over; a zero or error return stops the loop, which is caught as got <
    // want below.
    while (got < want) {
        ssize_t n = read(fd, text + got, (size_t)(want - got));
        if (n <= 0) break;
        got += n;
    }
    char extra;
    // The size came from fstat, so one more read detects growth since then. If fstat said 100 and
    // the file now has 120 bytes, got is 100, the extra byte reads, and the message says "more
    // than 100 bytes".
    bool more = got == want && read(fd, &extra, 1) == 1;
    close(fd);
    if (got < want || more) {
        snprintf(err, size, "%s changed while it was read (%s %ld bytes): read it again once it is written", path,
                 more ? "more than" : "less than", want);
        free(text);
        return nullptr;
    }
    text[got] = 0;
    // The text is checked after it is terminated and before any line count, so a refused file
    // costs no more work.
    if (!ai_program_check(path, text, (size_t)got, err, size)) {
        free(text);
        return nullptr;
    }
    int lines = 0;
    for (long i = 0; i < got; i++) lines += text[i] == '\n';
    *line_feeds = lines;
    return text;
}

// ---- argument rewrites -----------------------------------------------------------------------------

static json_node *tools_parse(jb_buf *b)
{
    // Consumes the buffer: it is freed whether or not parsing succeeds, and an empty buffer gives
    // null.
    json_node *n = b->text ? json_parse(b->text, nullptr, 0) : nullptr;
    jb_free(b);
    return n;
}

static bool tools_is(const json_node *n, const char *text)
{
    return n && n->kind == JSON_STRING && !strcmp(n->text, text);
}

static bool tools_latest(const json_node *n)
{
    return tools_is(n, "latest") || tools_is(n, "last");
}

// A copy of the arguments that a rewrite may change in place.
static json_node *tools_copy(const json_node *args)
{
    // Deep copy made by writing the tree out and parsing it back. The caller owns the result,
    // which `tools_replace` frees.
    jb_buf b{};
    jb_json(&b, args);
    return tools_parse(&b);
}

// Step 3: "\n" written out as two characters becomes a line break.
static json_node *tools_unescape(const json_node *args)
{
    json_node *g = json_get((json_node *)args, "gcode");
    // Rewrites only a string gcode that has no real line break and at least one literal
    // backslash-n. Text mixing real breaks with escapes is left alone, and null means there is
    // nothing to change.
    if (!g || g->kind != JSON_STRING || strchr(g->text, '\n') || !strstr(g->text, "\\n")) return nullptr;
    jb_buf t{};
    // Each backslash-n becomes a line break and each backslash-r is dropped. For example "G0
    // X1\nG1 Y2" written with a literal backslash becomes two lines.
    for (const char *p = g->text; *p; p++) {
        if (p[0] == '\\' && p[1] == 'n') jb_puts(&t, "\n"), p++;
        else if (p[0] == '\\' && p[1] == 'r') p++;
        else jb_put(&t, p, 1);
    }
    json_node *copy = tools_copy(args);
    if (copy) json_set_text(json_get(copy, "gcode"), t.text ? t.text : "");
    jb_free(&t);
    return copy;
}

// Step 5: "latest" or "last" as a run becomes the newest run, the caller's own first.
static json_node *tools_latest_run(const json_node *args, const char *client)
{
    json_node *run = json_get((json_node *)args, "run");
    json_node *runs = json_get((json_node *)args, "runs");
    // Matches "latest"/"last" in the single run argument and in every element of a runs array.
    bool wanted = tools_latest(run);
    for (size_t i = 0; runs && runs->kind == JSON_ARRAY && i < runs->count; i++) wanted |= tools_latest(runs->items[i]);
    if (!wanted) return nullptr;
    char id[16] = "";
    // The pool lock is held only while the newest run is chosen. The id is copied out so the run
    // is not touched after unlocking.
    plat_mutex_lock(pool.lock);
    const ai_run *own = nullptr, *any = nullptr;
    // `own` is the newest run started by this client, `any` the newest overall; `own` wins. With
    // equal start times the first one met is kept.
    for (const ai_run *r : pool.runs) {
        if (!r) continue;
        if (!any || r->started_utc > any->started_utc) any = r;
        if (!strcmp(r->client, client) && (!own || r->started_utc > own->started_utc)) own = r;
    }
    if (own || any) snprintf(id, sizeof id, "%s", (own ? own : any)->id);
    plat_mutex_unlock(pool.lock);
    // With no runs at all the arguments are left holding "latest", and the handler deals with
    // that.
    if (!id[0]) return nullptr;
    json_node *copy = tools_copy(args);
    json_node *r = json_get(copy, "run"), *rs = json_get(copy, "runs");
    // Every "latest"/"last" in run and runs gets the same id.
    if (tools_latest(r)) json_set_text(r, id);
    for (size_t i = 0; rs && rs->kind == JSON_ARRAY && i < rs->count; i++)
        if (tools_latest(rs->items[i])) json_set_text(rs->items[i], id);
    return copy;
}

// Arguments rebuilt with the program text first; the keys left out are dropped.
static json_node *tools_with_text(const json_node *args, const char *text, const char *name,
                                  const char *const *drop, int drops)
{
    // Writes gcode first, then name when one is given, then each other key in its original order,
    // minus gcode and the keys in drop. A caller passing name must also drop "name" or the key
    // would appear twice.
    jb_buf b{};
    jb_puts(&b, "{\"gcode\":");
    jb_str(&b, text);
    if (name) {
        jb_puts(&b, ",\"name\":");
        jb_str(&b, name);
    }
    for (size_t i = 0; i < args->count; i++) {
        bool skip = !strcmp(args->keys[i], "gcode");
        for (int k = 0; k < drops; k++) skip |= !strcmp(args->keys[i], drop[k]);
        if (skip) continue;
        jb_puts(&b, ",");
        jb_str(&b, args->keys[i]);
        jb_puts(&b, ":");
        jb_json(&b, args->items[i]);
    }
    jb_puts(&b, "}");
    return tools_parse(&b);
}

static bool tools_one_of(const char *name, const char *const *list, int n)
{
    for (int i = 0; i < n; i++)
        if (!strcmp(name, list[i])) return true;
    return false;
}

static bool tools_ext_ok(const char *path)
{
    // The extension is taken from the last dot of the base name, so a dot in a folder name does
    // not count. The match ignores case: "PART.NC" passes, "part" and "dir.nc/part" do not.
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char *dot = strrchr(base, '.');
    static const char *const exts[] = {".nc",  ".ngc", ".gcode", ".gc",  ".g",   ".tap",
                                       ".cnc", ".nci", ".mpf",   ".eia", ".ncc", ".iso"};
    for (const char *e : exts)
        if (dot && !strcasecmp(dot, e)) return true;
    return false;
}

// Step 7: a named program file read, checked, stored, and put in the arguments as its text.
static json_node *tools_file(ai_call *c, const json_node *args, char *message, size_t msize)
{
    // The checks run in order: a non-empty path, no gcode beside it, a G-code extension, a local
    // path, then the read and content check. Each refusal returns null with c->error set, and the
    // dispatcher counts any null as a refusal.
    json_node *f = json_get((json_node *)args, "file");
    if (!f || f->kind != JSON_STRING || !*f->text) {
        fail(c, "file: the program's path on this computer (a .nc, .ngc, .gcode, .tap ... file)");
        return nullptr;
    }
    const char *path = f->text;
    if (json_get((json_node *)args, "gcode")) {
        fail(c, "give gcode (the text) or file (its path), not both");
        return nullptr;
    }
    if (!tools_ext_ok(path)) {
        fail(c, "%s is not a G-code file by its name (.nc .ngc .gcode .gc .g .tap .cnc .nci .mpf .eia .ncc .iso): the "
                "twin reads programs only", path);
        return nullptr;
    }
    if (!path_local(path, false, c->error, sizeof c->error)) return nullptr;
    int lines = 0;
    char *text = ai_program_read(path, &lines, c->error, sizeof c->error);
    if (!text) return nullptr;
    // Without a name argument the program is stored under the file's base name.
    const char *name = arg_str(args, "name", "");
    if (!*name) {
        const char *slash = strrchr(path, '/');
        name = slash ? slash + 1 : path;
    }
    char author[80], note[760], where[700], msg[300] = "";
    snprintf(author, sizeof author, "ai:%s", c->client);
    snprintf(note, sizeof note, "read from %s", path);
    bool same = false;
    // A positive return is the stored version; `same` reports that the text equals that version,
    // so nothing new was written.
    int v = progstore_save(name, text, author, note, 0, nullptr, &same, where, sizeof where, msg, sizeof msg);
    if (v > 0)
        snprintf(message, msize, "read %s (%d lines): %s version %d in the programs' folder%s", path, lines, name, v,
                 same ? " (the same text as that version: not saved again)" : "");
    else
        snprintf(message, msize, "read %s (%d lines) - not kept in the programs' folder: %s", path, lines, msg);
    // name is dropped and then written again as the chosen name, so a name derived from the path
    // replaces any empty one.
    static const char *const drop[] = {"file", "name", "version"};
    json_node *out = tools_with_text(args, text, name, drop, 3);
    free(text);
    return out;
}

// Step 8: a stored version named instead of a text.
static json_node *tools_stored(ai_call *c, const json_node *args)
{
    json_node *name = json_get((json_node *)args, "name");
    // A null return with no error leaves the arguments as they are. That happens when gcode is
    // given, or name is missing or not a string.
    if (json_get((json_node *)args, "gcode") || !name || name->kind != JSON_STRING) return nullptr;
    json_node *ver = json_get((json_node *)args, "version");
    int version = 0;
    // An explicit version is used as given.
    if (ver) {
        version = (int)json_num(ver, 0);
    } else {
        // Without a version only program_check and program_simulate look the name up, and only
        // when there is no example argument and the store holds that name. Other tools keep a bare
        // name untouched.
        bool looks = !strcmp(c->tool, "program_check") || !strcmp(c->tool, "program_simulate");
        if (!looks || json_get((json_node *)args, "example") || !progstore_has(name->text)) return nullptr;
    }
    char msg[300];
    char *text = progstore_load(name->text, version, msg, sizeof msg);
    if (!text) {
        fail(c, "no version %d of %s in the working folder (program_versions {action: \"list\"} lists the programs "
                "and their versions)", version, name->text);
        return nullptr;
    }
    // Only version is dropped; the original name key stays in the rebuilt arguments.
    static const char *const drop[] = {"version"};
    json_node *out = tools_with_text(args, text, nullptr, drop, 1);
    free(text);
    return out;
}

// ---- the result ----------------------------------------------------------------------------------

static const char *tools_first_line(const ai_call *c, char *buf, size_t size)
{
    // No machine name means no header line.
    if (!c->machine_name[0]) return nullptr;
    // There are four headers: the visible window machine, a hidden copy of it, a hidden copy of a
    // practice machine, and a visible practice machine. A leading '~' is stripped only in the
    // hidden practice case, so "~bench" becomes "a hidden copy of bench".
    bool window = !strcmp(c->machine_name, "window");
    if (window && !c->hidden) snprintf(buf, size, "[window: the user's machine]");
    else if (window) snprintf(buf, size, "[a hidden copy of window, the user's machine: that machine did not change]");
    else if (c->hidden)
        snprintf(buf, size, "[a hidden copy of %s, a practice machine: that machine did not change]",
                 c->machine_name[0] == '~' ? c->machine_name + 1 : c->machine_name);
    else snprintf(buf, size, "[%s: a practice machine - the user does not see it]", c->machine_name);
    return buf;
}

// Step 13: the structured object with the machine block and the notice in front.
static void tools_structured(ai_call *c, bool ok, jb_buf *s)
{
    // Leading whitespace is skipped so an object body is recognised by its first character;
    // `inner` is the text after its opening brace.
    const char *body = c->out.text ? c->out.text : "";
    while (*body == ' ' || *body == '\t' || *body == '\n' || *body == '\r') body++;
    bool object = *body == '{';
    const char *inner = object ? body + 1 : "";
    while (*inner == ' ' || *inner == '\t' || *inner == '\n' || *inner == '\r') inner++;
    bool members = object && *inner != '}';
    bool machine = c->machine_json.len > 0, notice = c->notice[0] != 0;
    // With no machine block, and no notice on a success, the body passes through unchanged when it
    // is an object. Any other body, such as an array or plain text, becomes {}.
    if (!machine && !(notice && ok)) {
        jb_puts(s, object ? body : "{}");
        return;
    }
    jb_puts(s, "{");
    if (machine) {
        jb_puts(s, "\"machine\":");
        jb_puts(s, c->machine_json.text);
    }
    if (notice) {
        jb_puts(s, machine ? ",\"notice\":" : "\"notice\":");
        jb_str(s, c->notice);
    }
    // The merge reuses the handler's own members and closing brace. A body of {"a":1} with machine
    // M gives {"machine":M,"a":1}; an empty object is closed here instead.
    if (members) {
        jb_puts(s, ",");
        jb_puts(s, inner);
    } else {
        jb_puts(s, "}");
    }
}

// Step 14: the notice and the first line put in front of the text.
static void tools_text_front(ai_call *c)
{
    // The notice goes in first and the header in front of it, so the final order is header, NOTE
    // line, then the handler's text. Each step keeps a bounded copy of the earlier text, and the
    // result is cut to the size of c->text.
    if (c->notice[0]) {
        char old[581];
        snprintf(old, sizeof old, "%s", c->text);
        snprintf(c->text, sizeof c->text, "NOTE: %.900s%s%s", c->notice, old[0] ? "\n" : "", old);
    }
    char first[200];
    if (tools_first_line(c, first, sizeof first)) {
        char old[1331];
        snprintf(old, sizeof old, "%s", c->text);
        snprintf(c->text, sizeof c->text, "%s%s%s", first, old[0] ? "\n" : "", old);
    }
}

// Hashes the tool name, then the serialised arguments, so two calls match only when their JSON
// text is identical, key order included. Null arguments hash the name alone.
static uint64_t tools_fingerprint(const char *name, const json_node *args)
{
    jb_buf b{};
    if (args) jb_json(&b, args);
    uint64_t h = ai_fnv_more(ai_fnv(name, strlen(name)), b.text ? b.text : "", b.len);
    jb_free(&b);
    return h;
}

// ---- the audit record -------------------------------------------------------------------------------

// A value for the audit record: a secret's whole value masked, long strings summarised.
static void tools_audit_value(jb_buf *b, const json_node *v, size_t limit)
{
    // Recurses through objects and arrays. Under an object key that prefs_secret marks, the whole
    // value is written as "***", even a nested object.
    if (v->kind == JSON_OBJECT || v->kind == JSON_ARRAY) {
        bool obj = v->kind == JSON_OBJECT;
        jb_puts(b, obj ? "{" : "[");
        for (size_t i = 0; i < v->count; i++) {
            if (i) jb_puts(b, ",");
            if (obj) {
                jb_str(b, v->keys[i]);
                jb_puts(b, ":");
            }
            if (obj && prefs_secret(v->keys[i])) jb_str(b, "***");
            else tools_audit_value(b, v->items[i], limit);
        }
        jb_puts(b, obj ? "}" : "]");
    } else if (v->kind == JSON_STRING && strlen(v->text) > limit) {
        size_t n = strlen(v->text), lines = 1;
        for (size_t i = 0; i < n; i++) lines += v->text[i] == '\n';
        jb_putf(b, "{\"lines\":%zu,\"bytes\":%zu,\"hash\":\"%016llx\",\"start\":", lines, n,
                (unsigned long long)ai_fnv(v->text, n));
        jb_strn(b, v->text, 200);
        jb_puts(b, "}");
    } else {
        jb_json(b, v);
    }
}

// The text content ends with the structured result written out: that copy is masked as well.
static void tools_audit_mask_text(json_node *result, const char *structured)
{
    // The success path writes the structured object as the tail of the first text content. When
    // that tail matches exactly it is swapped for its masked form, with no length limit. Any
    // mismatch leaves the text alone.
    size_t n = structured ? strlen(structured) : 0;
    json_node *first = json_path(result, "content.0.text");
    if (!n || !first || first->kind != JSON_STRING) return;
    size_t len = strlen(first->text);
    if (len < n || strcmp(first->text + len - n, structured)) return;
    json_node *parsed = json_parse(structured, nullptr, 0);
    if (!parsed) return;
    jb_buf t{};
    jb_put(&t, first->text, len - n);
    tools_audit_value(&t, parsed, (size_t)-1);
    json_free(parsed);
    json_set_text(first, t.text ? t.text : "");
    jb_free(&t);
}

static void tools_audit(ai_call *c, const ai_tool *row, bool ok, const char *result, const char *structured,
                        double started)
{
    // Level 2 is needed for any record; level 3 adds the result and raises the argument summary
    // limit from 300 to 16384.
    if (!audit_wants(2, "ai")) return;
    bool detailed = audit_wants(3, "ai");
    bool error = !ok || c->is_error;
    // The summary is the handler's text, "done" when it wrote none, or the error on failure.
    const char *said = ok ? (c->text[0] ? c->text : "done") : c->error;
    bool read_only = row->hints & AI_HINT_READ_ONLY;
    char msg[1200], loc[2400] = "";
    // The English message always names the tool. A translated copy is made only for tools not
    // marked read-only.
    snprintf(msg, sizeof msg, read_only ? "%s: %.1000s" : "%s (changes): %.1000s", row->name, said);
    if (!read_only)
        tr_snprintf(loc, sizeof loc, i18n_gettext("audit", "%s (changes): %.1000s"), row->name, said);
    // Line breaks become spaces so each message stays on one line.
    for (char *text : {msg, loc})
        for (char *p = text; *p; p++)
            if (*p == '\n' || *p == '\r') *p = ' ';
    jb_buf data{};
    jb_puts(&data, "{\"tool\":");
    jb_str(&data, row->name);
    jb_puts(&data, ",\"args\":");
    if (c->args) tools_audit_value(&data, c->args, detailed ? 16384 : 300);
    else jb_puts(&data, "{}");
    if (detailed) {
        jb_puts(&data, ",\"result\":");
        // Masked before it is cut: the start of a long result keeps no secret either.
        size_t n = strlen(result);
        json_node *parsed = json_parse(result, nullptr, 0);
        jb_buf masked{};
        if (parsed) {
            tools_audit_mask_text(parsed, structured);
            tools_audit_value(&masked, parsed, (size_t)-1);
            json_free(parsed);
        }
        // The masked result is kept whole only if it parsed, is at most 16384 bytes and holds no
        // image. Otherwise the record gets its size and the first 4000 characters of the masked
        // form. An unparsable result gets an empty start, so its raw text is never recorded.
        if (parsed && n <= 16384 && !strstr(result, "\"type\":\"image\"")) {
            jb_put(&data, masked.text, masked.len);
        } else {
            jb_putf(&data, "{\"bytes\":%zu,\"start\":", n);
            jb_strn(&data, masked.text ? masked.text : "", masked.len < 4000 ? masked.len : 4000);
            jb_puts(&data, "}");
        }
        jb_free(&masked);
    }
    jb_puts(&data, "}");
    char via[16];
    // The session's channel is copied under its lock, like the other session fields read here.
    plat_mutex_lock(c->session->lock);
    snprintf(via, sizeof via, "%s", c->session->via);
    plat_mutex_unlock(c->session->lock);
    char action[80];
    snprintf(action, sizeof action, "ai.tool.%s", row->name);
    audit_event ev{};
    ev.level = 2;
    ev.severity = error ? 1 : 0;
    ev.category = "ai";
    ev.action = action;
    ev.who_kind = "ai";
    ev.who_name = c->client;
    ev.via = via;
    // Calls with no machine carry a null machine in the record.
    ev.machine = c->machine_name[0] ? c->machine_name : nullptr;
    ev.vt = -1;
    ev.msg = msg;
    ev.msg_loc = loc[0] ? loc : nullptr;
    ev.data = data.text;
    ev.ok = error ? 0 : 1;
    // Duration in milliseconds from just before the handler ran, so the argument rewrites are not
    // included.
    ev.ms = (plat_now() - started) * 1000.0;
    ev.corr = c->corr;
    audit_emit(&ev);
    jb_free(&data);
}

// ---- the dispatcher -------------------------------------------------------------------------------

static void tools_failure(ai_call *c, const char *name, jb_buf *result)
{
    // Repeated identical failures are counted per session. The same fingerprint as the last
    // failure increments the count; any other call restarts it at 1, and success clears it. A bad
    // call made three times in a row reads "failed 3 times".
    uint64_t h = tools_fingerprint(name, c->args);
    uint32_t count;
    plat_mutex_lock(c->session->lock);
    if (c->session->fail_count && c->session->fail_hash == h) {
        count = ++c->session->fail_count;
    } else {
        c->session->fail_hash = h;
        count = c->session->fail_count = 1;
    }
    plat_mutex_unlock(c->session->lock);
    jb_buf t{};
    char first[200];
    if (tools_first_line(c, first, sizeof first)) jb_putf(&t, "%s\n", first);
    jb_puts(&t, c->error[0] ? c->error : "failed");
    if (count >= 2)
        jb_putf(&t, " (The same call failed %u times in a row: unchanged it fails again - change it as this says.)",
                count);
    // The notice follows the error, so the reason stays first when the text is cut.
    if (c->notice[0]) jb_putf(&t, "\n\nNOTE: %.1400s", c->notice);
    // The text is cut at 2599 bytes before escaping. A failure carries isError true and no
    // structuredContent.
    size_t n = t.len < 2599 ? t.len : 2599;
    jb_puts(result, "{\"content\":[{\"type\":\"text\",\"text\":");
    jb_strn(result, t.text, n);
    jb_puts(result, "}],\"isError\":true}");
    jb_free(&t);
}

// The structured object is left in s: the audit masks its copy in the text.
static void tools_success(ai_call *c, jb_buf *result, jb_buf *s)
{
    // Success ends any run of repeated failures for the session.
    plat_mutex_lock(c->session->lock);
    c->session->fail_hash = 0;
    c->session->fail_count = 0;
    plat_mutex_unlock(c->session->lock);
    tools_structured(c, true, s);
    jb_puts(result, "{\"content\":[{\"type\":\"text\",\"text\":");
    // The handler's text is followed by a blank line and the structured JSON; the audit masks that
    // copy.
    if (c->text[0]) {
        jb_buf t{};
        jb_putf(&t, "%s\n\n%s", c->text, s->text);
        jb_str(result, t.text);
        jb_free(&t);
    } else {
        jb_str(result, s->text);
    }
    jb_puts(result, "}");
    // The image data is written between quotes without escaping, so it must already be encoded
    // text.
    if (c->image.len) {
        jb_puts(result, ",{\"type\":\"image\",\"mimeType\":\"image/png\",\"data\":\"");
        jb_puts(result, c->image.text);
        jb_puts(result, "\"}");
    }
    jb_puts(result, "],\"structuredContent\":");
    jb_puts(result, s->text);
    // isError follows the handler's own flag, so a handler can succeed yet report a tool error.
    jb_putf(result, ",\"isError\":%s}", c->is_error ? "true" : "false");
}

// A rewrite's result replaces the arguments; the old copy is freed when it was one of ours.
static void tools_replace(json_node **args, json_node **owned, json_node *fresh)
{
    // A null rewrite keeps the current arguments. The first replacement frees nothing, since the
    // caller's arguments are never owned.
    if (!fresh) return;
    json_free(*owned);
    *owned = fresh;
    *args = fresh;
}

// Returns false only for no session, an unknown tool, non-object arguments or out of memory, with
// the reason in err. Every tool failure returns true with an isError result appended to out.
bool ai_tools_call(ai_session *s, const char *name, const json_node *args, jb_buf *out, ai_progress_fn progress,
                   const void *ctx, std::atomic<int> *cancel, char *err, size_t size)
{
    if (!s || !out) {
        snprintf(err, size, "no session");
        return false;
    }
    const ai_tool *row = nullptr;
    for (const ai_tool &t : tools)
        if (name && !strcmp(t.name, name)) row = &t;
    if (!row) {
        snprintf(err, size, "unknown tool: %s", name ? name : "");
        return false;
    }
    // Null arguments are allowed: the rewrites are skipped and the handler sees null args.
    if (args && args->kind != JSON_OBJECT) {
        snprintf(err, size, "arguments must be an object");
        return false;
    }
    json_node *owned = nullptr, *use = (json_node *)args;
    if (use) tools_replace(&use, &owned, tools_unescape(use));
    // A shared flag that stays zero, so handlers can always read c->cancel when the caller passes
    // none.
    static std::atomic<int> tools_never{0};
    // calloc leaves every buffer and string in the call empty, which the cleanup at the end relies
    // on.
    ai_call *c = (ai_call *)calloc(1, sizeof(ai_call));
    if (!c) {
        snprintf(err, size, "out of memory");
        json_free(owned);
        return false;
    }
    c->session = s;
    c->tool = row->name;
    c->progress = progress;
    c->progress_ctx = ctx;
    c->cancel = cancel ? cancel : &tools_never;
    plat_mutex_lock(s->lock);
    snprintf(c->client, sizeof c->client, "%s", s->client);
    plat_mutex_unlock(s->lock);
    char file_msg[900] = "";
    bool refused = false;
    if (use) {
        // The "latest" rewrite runs before args_safe, so the check sees the real run id.
        tools_replace(&use, &owned, tools_latest_run(use, c->client));
        refused = !args_safe(use, nullptr, c->error, sizeof c->error);
        // All six tools accept a file path; only the first four (check, simulate, run, load) take
        // a stored program by name.
        static const char *const readers[] = {"program_check",   "program_simulate", "program_run",
                                              "program_load",    "program_debug",    "program_optimize"};
        if (!refused && json_get(use, "file") && tools_one_of(row->name, readers, 6)) {
            json_node *fresh = tools_file(c, use, file_msg, sizeof file_msg);
            refused = !fresh;
            tools_replace(&use, &owned, fresh);
        }
        // c->error is cleared first because `tools_stored` signals refusal only through it; its
        // null return can also mean there was nothing to rewrite.
        if (!refused && tools_one_of(row->name, readers, 4)) {
            c->error[0] = 0;
            json_node *fresh = tools_stored(c, use);
            refused = c->error[0] != 0;
            tools_replace(&use, &owned, fresh);
        }
    }
    c->args = use;
    plat_mutex_lock(pool.lock);
    // The call number comes from the pool counter under its lock. With it the correlation id reads
    // "c<pid in hex>-<number>", for example "c1a2b-7".
    c->call_no = ++pool.call_counter;
    plat_mutex_unlock(pool.lock);
    snprintf(c->corr, sizeof c->corr, "c%lx-%u", (unsigned long)plat_pid(), c->call_no);
    double started = plat_now();
    // A refused call skips the handler and goes down the failure path with the error already in
    // c->error.
    bool ok = !refused && row->handler(c) != 0;
    // The machine is released after every call, refused ones included.
    release_twin(c);
    // The file message is added after the handler runs, so the handler's own notice comes first,
    // joined with "; ".
    if (file_msg[0]) {
        size_t n = strlen(c->notice);
        snprintf(c->notice + n, sizeof c->notice - n, "%s%s", n ? "; " : "", file_msg);
    }
    // out may already hold text, so the audit is given only the part this call appends.
    size_t mark = out->len;
    jb_buf structured{};
    if (ok) {
        tools_text_front(c);
        tools_success(c, out, &structured);
    } else {
        tools_failure(c, row->name, out);
    }
    tools_audit(c, row, ok, out->text ? out->text + mark : "", structured.text, started);
    jb_free(&structured);
    // The owned argument copy is freed only after the audit, since c->args still points at it.
    json_free(owned);
    jb_free(&c->out);
    jb_free(&c->image);
    jb_free(&c->issues);
    jb_free(&c->machine_json);
    free(c->shape_points);
    free(c->shape_heights);
    free(c);
    return true;
}
