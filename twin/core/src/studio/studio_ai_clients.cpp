// Connecting AI clients: each client starts our MCP server itself, so registering means writing
// `"PATH" --mcp` where the client looks. A configuration file is the user's own: the change is
// planned once to show it and once to write it, everything else in the file is copied as it was
// written (a JSON member's own text, a TOML line), the old text is kept as "%s.bak-kr5", and both
// files are written beside themselves and renamed over, keeping their mode.
#include "studio/studio_ai_clients.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio/studio_ai.h"
#include "studio/studio_ai_state.h"

namespace {

// The first name is what every entry is written under; the second is only ever removed, so
// rewriting a file drops an entry left under the older name instead of keeping both.
const char *const SAI_SERVER = "ferrowvale", *const SAI_OLD_SERVER = "kr5-twin";
// 8u << 20 is 8,388,608 bytes; a kind 0 file larger than this is refused before parsing, and
// nothing is written.
const size_t SAI_CONFIG_MAX = 8u << 20;   // no client writes a settings file near this

// The two lines of each kind; translated whole, then split at the first newline.
const char *sai_kind_text(int kind)
{
    // Each text is a title, a newline, then a note; callers split it at the first newline, so a
    // translation must keep exactly that one break.
    switch (kind) {
    case 0: return i18n_gettext(nullptr, "Claude Desktop\nWrite the command into Claude Desktop's configuration (shown to you "
                                         "first), then restart Claude Desktop");
    case 1: return i18n_gettext(nullptr, "ChatGPT desktop (Codex and Work modes)\nWrite the command into its MCP configuration, "
                                         "config.toml (shown to you first), then restart ChatGPT desktop");
    case 2: return i18n_gettext(nullptr, "Cursor\nOpen Cursor's install link; Cursor asks you to confirm");
    case 3: return i18n_gettext(nullptr, "VS Code (GitHub Copilot)\nOpen VS Code's install link; VS Code asks you to confirm");
    case 4: return i18n_gettext(nullptr, "LM Studio (local open models)\nOpen LM Studio's install link");
    case 5: return i18n_gettext(nullptr, "Other clients: copy the configuration\nClaude Code, Cherry Studio, Trae, Kimi Code and "
                                         "others: paste it into their MCP settings");
    case 6: return i18n_gettext(nullptr, "Copy the local URL (HTTP)\nFor clients that only take a URL: the URL and its token");
    default: return "";
    }
}

// A ring of four static buffers keeps up to four returned lines valid at once; the fifth call
// reuses the first buffer, so callers must copy a line they keep longer.
const char *sai_kind_line(int kind, bool note)
{
    static char ring[4][400];
    static unsigned next;
    char *out = ring[next++ % 4];
    const char *t = sai_kind_text(kind), *nl = strchr(t, '\n');
    if (note) return sai_in::put(out, sizeof ring[0], nl ? nl + 1 : "");
    size_t n = nl ? (size_t)(nl - t) : strlen(t);
    snprintf(out, sizeof ring[0], "%.*s", (int)n, t);
    return sai_in::whole(out);
}

// Moves the builder's text into the caller's buffer and frees the builder's copy, so the builder
// must not be used afterwards.
char *sai_take_into(jb_buf *b, char *buf, size_t size)
{
    char *t = jb_take(b);
    sai_in::put(buf, size, t);
    free(t);
    return buf;
}

// ---- entry texts ------------------------------------------------------------------------------------

// {"command":PATH,"args":["--mcp"]} with `blanks` blanks after the brace (the install links need them).
void sai_entry(jb_buf *b, int blanks)
{
    // The blanks go right after the brace; they change no meaning but shift the bytes, which
    // changes the Base64 form the install links carry.
    jb_puts(b, "{");
    for (int i = 0; i < blanks; i++) jb_puts(b, " ");
    jb_puts(b, "\"command\":");
    jb_str(b, plat_exe_path_kept());
    jb_puts(b, ",\"args\":[\"--mcp\"]}");
}

// The blanks the JSON reader skips between tokens.
bool sai_ws(char c)
{
    // Matches space and the bytes 9 to 13 (tab, newline, vertical tab, form feed, carriage
    // return).
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The end of the string token at p (its opening quote).
const char *sai_skip_string(const char *p)
{
    // A backslash skips the next byte, so an escaped quote does not end the string; a backslash
    // right before the text's end is not skipped past.
    for (p++; *p && *p != '"'; p++)
        if (*p == '\\' && p[1]) p++;
    // Returns just past the closing quote; an unterminated string ends at the terminating NUL, so
    // callers never walk past the text.
    return *p ? p + 1 : p;
}

const char *sai_skip_space(const char *p)
{
    while (sai_ws(*p)) p++;
    return p;
}

// The end of the value at p, in a text the JSON reader already took.
const char *sai_skip_value(const char *p)
{
    if (*p == '"') return sai_skip_string(p);
    // A scalar (number, true, false, null) runs to the next comma, closing bracket or blank; for
    // example "12, " ends before the comma.
    if (*p != '{' && *p != '[') {
        while (*p && !strchr(",}]", *p) && !sai_ws(*p)) p++;
        return p;
    }
    // Depth counts braces and brackets together, and strings are skipped whole, so a "]" inside a
    // string does not close anything; for {"a":["]"]} the walk ends just past the final brace.
    int depth = 0;
    do {
        if (*p == '"') {
            p = sai_skip_string(p);
            continue;
        }
        if (*p == '{' || *p == '[') depth++;
        else if (*p == '}' || *p == ']') depth--;
        p++;
    } while (depth > 0 && *p);
    return p;
}

// A value's own text without the blanks between its tokens: numbers keep their digits.
void sai_compact(jb_buf *b, const char *p, const char *end)
{
    // Quoted strings are copied byte for byte, blanks included; only blanks between tokens are
    // dropped, so [1, "a b"] becomes [1,"a b"].
    while (p < end) {
        const char *from = p;
        if (*p == '"') {
            p = sai_skip_string(p);
            jb_put(b, from, (size_t)(p - from));
            continue;
        }
        while (p < end && *p != '"' && !sai_ws(*p)) p++;
        jb_put(b, from, (size_t)(p - from));
        while (p < end && sai_ws(*p)) p++;
    }
}

void sai_indent(jb_buf *b, int n)
{
    // Writes at most 64 blanks a time; depth 3 asks for 6 blanks, one put of 6.
    static const char blanks[] = "                                                                ";
    for (; n > 0; n -= 64) jb_put(b, blanks, (size_t)(n < 64 ? n : 64));
}

// Compact JSON laid out two blanks a level; empty containers and scalars stay compact.
void sai_pretty(jb_buf *b, const char *p)
{
    // Expects compact input: the empty-container check looks only at the very next byte, so "{ }"
    // with a blank inside would be split over lines.
    int depth = 0;
    while (*p) {
        const char *from = p;
        switch (*p) {
        // Strings are copied whole so commas, colons and brackets inside them are not laid out.
        case '"':
            p = sai_skip_string(p);
            jb_put(b, from, (size_t)(p - from));
            continue;
        case '{':
        case '[':
            // An empty pair stays on one line: {"b":{}} prints "b": {} rather than an opened
            // block.
            if (p[1] == (*p == '{' ? '}' : ']')) {
                jb_put(b, p, 2);
                p += 2;
                continue;
            }
            // An opening bracket ends its line and the next line is indented one level deeper, two
            // blanks a level.
            jb_put(b, p, 1);
            jb_puts(b, "\n");
            sai_indent(b, ++depth * 2);
            break;
        case '}':
        case ']':
            // A closing bracket starts its own line one level back; for {"a":[1]} the "]" lands at
            // two blanks and the "}" at none.
            jb_puts(b, "\n");
            sai_indent(b, --depth * 2);
            jb_put(b, p, 1);
            break;
        case ',':
            jb_puts(b, ",\n");
            sai_indent(b, depth * 2);
            break;
        case ':': jb_puts(b, ": "); break;
        default: jb_put(b, p, 1);
        }
        p++;
    }
}

// The members of the object at p, in order, with the reader's decoded keys beside their raw text.
struct sai_member {
    // key is the reader's decoded key, used for comparisons; key_raw to key_end is the key as
    // written, so escapes in the user's keys are copied back unchanged.
    const char *key, *key_raw, *key_end, *value, *value_end;
};

template <typename Fn> void sai_members(const char *p, json_node *obj, Fn fn)
{
    // Steps past the opening brace; the walk trusts the parsed node's member count and order to
    // match the raw text, which holds because both come from the same parse.
    p = sai_skip_space(p) + 1;
    for (size_t i = 0; i < obj->count; i++) {
        sai_member m;
        m.key = obj->keys[i];
        m.key_raw = sai_skip_space(p);
        m.key_end = sai_skip_string(m.key_raw);
        m.value = sai_skip_space(sai_skip_space(m.key_end) + 1);
        m.value_end = sai_skip_value(m.value);
        fn(m, obj->items[i]);
        // After a value, blanks and one comma are skipped so the next round starts at the next
        // key's quote.
        p = sai_skip_space(m.value_end);
        if (*p == ',') p++;
    }
}

void sai_servers(jb_buf *b, const char *raw, json_node *servers, const char *entry)
{
    jb_puts(b, "{");
    bool first = true;
    sai_members(raw, servers, [&](const sai_member &m, json_node *) {
        // Existing entries under either of our names are dropped here and one fresh entry is
        // appended at the end, so repeated connects leave one entry.
        if (!strcmp(m.key, SAI_SERVER) || !strcmp(m.key, SAI_OLD_SERVER)) return;
        if (!first) jb_puts(b, ",");
        first = false;
        jb_put(b, m.key_raw, (size_t)(m.key_end - m.key_raw));
        jb_puts(b, ":");
        sai_compact(b, m.value, m.value_end);
    });
    // With no other members the result is just {"NAME":ENTRY}; otherwise a comma precedes it.
    jb_putf(b, "%s\"%s\":%s}", first ? "" : ",", SAI_SERVER, entry);
}

// The old document with our entry in every object "mcpServers", or in a new one at the end.
void sai_claude_merge(jb_buf *b, const char *old, json_node *root, const char *entry)
{
    // Each top-level member is copied with its raw key and compacted value; only an object-valued
    // "mcpServers" is rewritten.
    jb_puts(b, "{");
    bool placed = false;
    size_t n = 0;
    // A null root (missing or blank file) yields a document holding only "mcpServers" with our
    // entry.
    if (root)
        sai_members(old, root, [&](const sai_member &m, json_node *v) {
            if (n++) jb_puts(b, ",");
            jb_put(b, m.key_raw, (size_t)(m.key_end - m.key_raw));
            jb_puts(b, ":");
            if (!strcmp(m.key, "mcpServers") && v->kind == JSON_OBJECT) {
                sai_servers(b, m.value, v, entry);
                placed = true;
            } else {
                sai_compact(b, m.value, m.value_end);
            }
        });
    // Added only when no object "mcpServers" was met, with a comma only if members came before it.
    if (!placed) jb_putf(b, "%s\"mcpServers\":{\"%s\":%s}", n ? "," : "", SAI_SERVER, entry);
    jb_puts(b, "}");
}

bool sai_blank(const char *t)
{
    // A file of only spaces, tabs, CRs and LFs is treated like a missing file and replaced by a
    // fresh document.
    return t[strspn(t, " \t\r\n")] == 0;   // the only blanks that make a file "empty"
}

// ---- TOML -----------------------------------------------------------------------------------------------

// A literal string unless the path holds a quote or a control character, which only a basic
// string can carry.
void sai_toml_path(jb_buf *b, const char *path)
{
    // A TOML literal string ('...') cannot hold a single quote or a control character, so any of
    // those sends the path to the escaped basic string below.
    bool plain = !strchr(path, '\'');
    for (const char *p = path; *p && plain; p++) plain = (unsigned char)*p >= 0x20 && *p != 0x7F;
    if (plain) {
        jb_putf(b, "'%s'", path);
        return;
    }
    jb_puts(b, "\"");
    for (const char *p = path; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '\\' || c == '"') jb_putf(b, "\\%c", c);
        else if (c < 0x20 || c == 0x7F) jb_putf(b, "\\u%04X", c);
        else jb_put(b, p, 1);
    }
    jb_puts(b, "\"");
}

void sai_toml_section(jb_buf *b)
{
    jb_putf(b, "[mcp_servers.%s]\ncommand = ", SAI_SERVER);
    sai_toml_path(b, plat_exe_path_kept());
    jb_puts(b, "\nargs = [\"--mcp\"]\n");
}

// A table header naming our server or its old name, whatever blanks and quotes it is written with.
bool sai_toml_ours(const char *line, size_t len)
{
    // Blanks and both kinds of quote are dropped before comparing, so [ mcp_servers."NAME" ]
    // compares as [mcp_servers.NAME]; only the first 199 bytes of the line are looked at.
    char key[200];
    size_t n = 0;
    for (size_t i = 0; i < len && i < 199; i++)
        if (!strchr(" \t\"'", line[i])) key[n++] = line[i];
    key[n] = 0;
    for (const char *name : {"[mcp_servers.ferrowvale", "[mcp_servers.kr5-twin"}) {
        size_t k = strlen(name);
        // The byte after the name must be "]" or ".", so a sub-table such as
        // [mcp_servers.NAME.env] is ours too, while a longer name sharing the prefix is not.
        if (!strncmp(key, name, k) && (key[k] == ']' || key[k] == '.')) return true;
    }
    return false;
}

void sai_codex_merge(jb_buf *b, const char *old)
{
    // Dropping starts at one of our headers and lasts until the next line whose first non-blank
    // byte is "[", so our table and its sub-tables vanish while every other line is copied as
    // written.
    bool dropping = false;
    for (const char *p = old ? old : ""; *p;) {
        const char *nl = strchr(p, '\n'), *end = nl ? nl + 1 : p + strlen(p);
        const char *first = p + strspn(p, " \t");
        if (*first == '[') dropping = sai_toml_ours(first, (size_t)((nl ? nl : end) - first));
        if (!dropping) jb_put(b, p, (size_t)(end - p));
        p = end;
    }
    while (b->len > 1 && b->text[b->len - 1] == '\n' && b->text[b->len - 2] == '\n') b->text[--b->len] = 0;
    if (b->len) {
        if (b->text[b->len - 1] != '\n') jb_puts(b, "\n");
        jb_puts(b, "\n");
    }
    sai_toml_section(b);
}

// ---- plans --------------------------------------------------------------------------------------------

struct sai_plan {
    // path is the file that is read and shown; folder is set only when the file lives under HOME,
    // so the write creates it first.
    char path[1000];
    char folder[900];    // to create first; empty when none
    char *old_text;      // null when the file is missing
    size_t old_len;
    char *new_text;
    char *entry;         // what the user is shown
};

// Resets the plan to zero after freeing, so a second call frees nothing twice.
void sai_plan_free(sai_plan *p)
{
    free(p->old_text);
    free(p->new_text);
    free(p->entry);
    *p = sai_plan{};
}

// The old text, null for a missing file; false when it is there but cannot be read.
bool sai_plan_read(sai_plan *p, char *err, size_t errsz)
{
    // The file is opened once only to tell a missing file, which is fine and leaves old_text null,
    // from one that exists but cannot be opened, which fails the plan.
    int why = 0;
    FILE *f = plat_fopen_regular(p->path, false, &why);
    if (!f) {
        if (why == PLAT_NO_FILE) return true;
        plat_read_error(err, errsz, p->path, why);
        return false;
    }
    fclose(f);
    if (!plat_read_regular(p->path, false, &p->old_text, &p->old_len)) {
        plat_read_error(err, errsz, p->path, PLAT_UNREADABLE);
        return false;
    }
    return true;
}

bool sai_claude_path(sai_plan *p, char *err, size_t errsz)
{
    const char *dir = sai_in::folder();
    // The test folder replaces the user's configuration folder, so tests never touch real files.
    if (dir[0]) {   // the test folder is at most 699 bytes
        snprintf(p->path, sizeof p->path, "%s/claude_desktop_config.json", dir);
        return true;
    }
    char env[900], folder[900];
    int n = -1;   // a folder cut to the buffer would name another file: such a name counts as none
    if (plat_getenv("XDG_CONFIG_HOME", env, sizeof env)) n = snprintf(folder, sizeof folder, "%s/Claude", env);
    else if (plat_getenv("HOME", env, sizeof env)) n = snprintf(folder, sizeof folder, "%s/.config/Claude", env);
    // The 30 bytes leave room for "/claude_desktop_config.json" (27 bytes) and the NUL; a cut
    // folder name is reported as not found rather than used.
    if (n < 0 || (size_t)n + 30 >= sizeof folder) {
        sai_in::put(err, errsz, i18n_gettext(nullptr, "Claude Desktop's settings folder was not found (XDG_CONFIG_HOME or HOME)"));
        return false;
    }
    snprintf(p->path, sizeof p->path, "%s/claude_desktop_config.json", folder);
    // The folder is not created: without it the client is taken as not installed and nothing is
    // written.
    if (!plat_dir_is(folder)) {
        sai_in::fmt(err, errsz, i18n_gettext(nullptr, "Claude Desktop does not seem to be installed (there is no folder for %s). "
                                                      "Connect it here once it is installed."), p->path);
        return false;
    }
    return true;
}

bool sai_claude_plan(sai_plan *p, char *err, size_t errsz)
{
    if (!sai_claude_path(p, err, errsz) || !sai_plan_read(p, err, errsz)) return false;
    jb_buf entry{};
    sai_entry(&entry, 0);
    char *e = jb_take(&entry);
    json_node *root = nullptr;
    // Any reason fills why and refuses the file before anything is written: over 8 MB, a NUL byte
    // (strlen shorter than the length read), a parse error, or a top level that is not an object.
    if (p->old_text && !sai_blank(p->old_text)) {
        char why[300] = "";
        if (p->old_len > SAI_CONFIG_MAX) snprintf(why, sizeof why, "larger than 8 MB");
        else if (strlen(p->old_text) != p->old_len) snprintf(why, sizeof why, "a NUL byte in the text");
        else if (!(root = json_parse(p->old_text, why, sizeof why))) {
            if (!why[0]) snprintf(why, sizeof why, "it does not parse");
        } else if (root->kind != JSON_OBJECT) {
            snprintf(why, sizeof why, "not an object");
        }
        if (!root || root->kind != JSON_OBJECT) {
            json_free(root);
            free(e);
            sai_in::fmt(err, errsz, i18n_gettext(nullptr, "%s is not valid JSON (%s): nothing changed. Fix it first, or add the "
                                                          "entry by hand (\"copy the configuration\")."), p->path, why);
            return false;
        }
    }
    jb_buf merged{}, out{}, shown{};
    sai_claude_merge(&merged, p->old_text, root, e ? e : "");
    json_free(root);
    char *compact = jb_take(&merged);
    // The merged text is parsed again before laying it out; if it does not parse, new_text stays
    // null and the plan fails, so only text the reader accepts is ever written.
    json_node *check = json_parse(compact, nullptr, 0);   // what the pretty printer walks is JSON
    if (!check) {
        free(compact);
        compact = nullptr;
    }
    json_free(check);
    bool compact_ok = compact != nullptr;
    sai_pretty(&out, compact ? compact : "");
    jb_puts(&out, "\n");
    free(compact);
    // The shown entry is "NAME": {...}, the member as it goes into "mcpServers", not the whole
    // file.
    jb_putf(&shown, "\"%s\": %s", SAI_SERVER, e ? e : "");
    free(e);
    p->new_text = compact_ok ? jb_take(&out) : nullptr;
    if (!compact_ok) jb_free(&out);
    p->entry = jb_take(&shown);
    return p->new_text && p->entry;
}

bool sai_codex_plan(sai_plan *p, char *err, size_t errsz)
{
    const char *dir = sai_in::folder();
    char home[800];
    if (dir[0]) {
        snprintf(p->path, sizeof p->path, "%s/config.toml", dir);
    } else if (plat_getenv("HOME", home, sizeof home) && strlen(home) + 20 < sizeof home) {
        snprintf(p->folder, sizeof p->folder, "%s/.codex", home);
        snprintf(p->path, sizeof p->path, "%s/config.toml", p->folder);
    } else {
        sai_in::put(err, errsz, i18n_gettext(nullptr, "The user folder (HOME) was not found."));
        return false;
    }
    if (!sai_plan_read(p, err, errsz)) return false;
    // A NUL byte would end the copied text early and drop the rest of the file, so such a file is
    // refused like an unreadable one.
    if (p->old_text && strlen(p->old_text) != p->old_len) {   // no TOML holds one; the rest would be lost
        plat_read_error(err, errsz, p->path, PLAT_UNREADABLE);
        return false;
    }
    jb_buf entry{}, out{};
    sai_toml_section(&entry);
    sai_codex_merge(&out, p->old_text);
    p->entry = jb_take(&entry);
    p->new_text = jb_take(&out);
    return p->new_text && p->entry;
}

bool sai_plan_make(int kind, sai_plan *p, char *err, size_t errsz)
{
    *p = sai_plan{};
    // Every kind other than 0 plans the TOML file; callers pass only 0 or 1.
    bool ok = kind == 0 ? sai_claude_plan(p, err, errsz) : sai_codex_plan(p, err, errsz);
    // A plan function that failed without a message failed on allocation.
    if (!ok && !err[0]) sai_in::put(err, errsz, "out of memory");
    return ok;
}

// Written beside the file, given the file's mode, and renamed over: a failed write leaves it whole.
bool sai_write_as(const char *path, const char *text, size_t len, mode_t mode)
{
    plat_out o;
    FILE *f = plat_out_open(&o, path, nullptr);
    // The mode is set on the new file before its text goes in; ok is passed on so a failed step
    // leaves the old file in place.
    bool ok = f && fchmod(fileno(f), mode) == 0;
    ok = ok && (len == 0 || fwrite(text, 1, len, f) == len);
    return plat_out_close(&o, ok) && ok;
}

// The file the path names: a link the user keeps (a dotfile manager's) stays a link.
const char *sai_target(const char *path, char *buf)
{
    struct stat st;
    // A symlink is resolved so the rename replaces the file it points to, not the link itself; a
    // dangling or unresolvable link falls back to the path as given.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, buf)) return buf;
    return path;
}

// false with the path that failed in `failed`.
bool sai_plan_write(const sai_plan *p, char *failed, size_t size)
{
    if (p->folder[0]) plat_mkdir(p->folder);
    char real[PATH_MAX];
    const char *target = sai_target(p->path, real);
    struct stat st;
    // Existing files keep their permission bits (setuid and sticky included); a new file gets
    // 0600.
    mode_t mode = stat(target, &st) == 0 ? (st.st_mode & 07777) : 0600;
    // The backup is written first and beside the path as named, not the link's target; if it
    // fails, the configuration is left untouched.
    if (p->old_text) {
        char backup[1100];
        snprintf(backup, sizeof backup, "%s.bak-kr5", p->path);
        if (!sai_write_as(backup, p->old_text, p->old_len, mode)) {
            sai_in::put(failed, size, backup);
            return false;
        }
    }
    if (!sai_write_as(target, p->new_text, strlen(p->new_text), mode)) {
        sai_in::put(failed, size, p->path);
        return false;
    }
    return true;
}

// ---- links ----------------------------------------------------------------------------------------------

void sai_url_escape(jb_buf *b, const char *s, bool vscode)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        // Letters, digits and "-._~" stay as they are; every other byte becomes %XX in uppercase
        // hex, so a space is %20 and "/" is %2F.
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9');
        // For the vscode link a literal "%" becomes "%2525", which decodes twice to a single "%".
        if (plain || (*p && strchr("-._~", *p))) jb_put(b, p, 1);
        else if (*p == '%' && vscode) jb_puts(b, "%2525");
        else jb_putf(b, "%%%02X", *p);
    }
}

// The entry in Base64 with the fewest leading blanks that keep "+" out of it: some clients read
// the link's "+" as a blank.
char *sai_entry_base64(void)
{
    char *best = nullptr;
    // Each extra blank shifts which bytes share a 3-byte Base64 group, so the encoded text
    // changes; the first of eight tries without "+" wins, and if all eight hold one the last is
    // returned.
    for (int n = 0; n < 8; n++) {
        jb_buf e{}, b64{};
        sai_entry(&e, n);
        char *json = jb_take(&e);
        if (json) jb_base64(&b64, json, strlen(json));
        free(json);
        free(best);
        best = jb_take(&b64);
        if (!best || !strchr(best, '+')) break;
    }
    return best;
}

const char *sai_link_name(int kind)
{
    // Only kinds 2 to 4 reach this; 2 and 3 are named, anything else gets the last name.
    return kind == 2 ? "Cursor" : kind == 3 ? "VS Code" : "LM Studio";
}

// ---- running a kind -------------------------------------------------------------------------------------

int sai_run_file(int kind, char *buf, size_t size)
{
    // sai_plan_make zeroes the plan first, so freeing it after a failed plan is valid; buf then
    // holds the plan's error.
    sai_plan p;
    if (!sai_plan_make(kind, &p, buf, size)) {
        sai_plan_free(&p);
        return 0;
    }
    char failed[1100];
    bool ok = sai_plan_write(&p, failed, sizeof failed);
    if (!ok) sai_in::fmt(buf, size, i18n_gettext("AI clients", "Could not write %s."), failed);
    else if (kind == 0)
        sai_in::fmt(buf, size, i18n_gettext(nullptr, "Written to %s. Quit Claude Desktop completely and open it again; then ask it to "
                                                     "\"check this program on the KR-5 twin\"."), p.path);
    else
        sai_in::fmt(buf, size, i18n_gettext(nullptr, "Written to %s. Restart ChatGPT desktop (its Codex and Work modes use local "
                                                     "MCP servers)."), p.path);
    sai_plan_free(&p);
    return ok ? 1 : 0;
}

int sai_run_link(int kind, char *buf, size_t size)
{
    char link[2400];
    bool made = sai_deeplink(kind, link, sizeof link);
    // With the test folder set, a link that was built counts as opened, so tests never launch a
    // handler.
    if (made && sai_in::folder()[0]) return 1;
    const sai_host_t *h = sai_in::hooks();
    if (made && h->open_url && h->open_url(link)) return 1;
    sai_in::fmt(buf, size, i18n_gettext(nullptr, "Could not open the link: %s does not seem to be installed. You can also add it "
                                                 "by hand with \"copy the configuration\"."), sai_link_name(kind));
    return 0;
}

bool sai_clip(const char *text)
{
    const sai_host_t *h = sai_in::hooks();
    return h->set_clipboard && h->set_clipboard(text);
}

int sai_run_copy(int kind, char *buf, size_t size)
{
    bool ok = false;
    if (kind == 5) {
        // The text is copied only when it is shorter than 1,200 bytes, whatever the 9,000-byte
        // buffer could hold.
        char json[9000];   // a cut configuration would be no configuration: it fits 1,199 bytes or is not copied
        ok = strlen(sai_server_json(json, sizeof json)) < 1200 && sai_clip(json);
    } else if (sai_http_now() > 0) {
        char url[80], both[500];
        sai_local_url(url, sizeof url);
        snprintf(both, sizeof both, "%s\nAuthorization: Bearer %s", url, sai_settings()->token);
        ok = sai_clip(both);
        // The stack copy of the token is overwritten once it has been handed to the clipboard.
        memset(both, 0, sizeof both);
    }
    if (!ok) sai_in::put(buf, size, i18n_gettext("AI clients", "Could not copy."));
    else if (kind == 5)
        sai_in::put(buf, size, i18n_gettext(nullptr, "The configuration is copied. Paste it into the client's MCP settings (some "
                                                     "want only the command: it is under \"The command and configuration\" above)."));
    else sai_in::put(buf, size, i18n_gettext(nullptr, "The URL and its token are copied (the second line is the header)."));
    return ok ? 1 : 0;
}

}  // namespace

// ---- the dialog's rows and texts --------------------------------------------------------------------------

int sai_connect_entries(int *out, int capacity)
{
    int n = 0;
    // Kinds 0 to 5 are listed in order as far as the capacity allows; kind 6 is added last and
    // only while the endpoint is open.
    for (int kind = 0; kind < 6 && n < capacity; kind++) out[n++] = kind;
    if (n < capacity && sai_http_now() > 0) out[n++] = 6;
    return n;
}

const char *sai_client_title(int kind)
{
    return sai_kind_line(kind, false);
}

const char *sai_client_note(int kind)
{
    return sai_kind_line(kind, true);
}

const char *sai_client_box_title(int kind)
{
    if (kind == 0) return i18n_gettext(nullptr, "Connect Claude Desktop");
    if (kind == 1) return i18n_gettext(nullptr, "Connect ChatGPT desktop");
    return i18n_gettext(nullptr, "Connect AI clients");
}

int sai_client_prepare(int kind, char *buf, size_t size)
{
    // Returns 2 on bad arguments or a failed plan, 0 for kinds with no preview (the link and copy
    // kinds), and 1 with the planned change in buf.
    if (!buf || !size) return 2;
    buf[0] = 0;
    if (kind < 0 || kind >= SAI_CLIENT_KINDS) return 2;
    if (kind > 1) return 0;
    sai_plan p;
    if (!sai_plan_make(kind, &p, buf, size)) {
        sai_plan_free(&p);
        return 2;
    }
    const char *f;
    if (kind == 0)
        f = p.old_text ? i18n_gettext(nullptr, "Add to the mcpServers of Claude Desktop's configuration\n%s\n\n%s\n\nEverything else in "
                                               "the file stays; the old file is kept as .bak-kr5. Then quit Claude Desktop completely "
                                               "(tray icon → Quit) and open it again.")
                       : i18n_gettext(nullptr, "Add to the mcpServers of Claude Desktop's configuration\n%s\n\n%s\n\nEverything else in "
                                               "the file stays. Then quit Claude Desktop completely (tray icon → Quit) and open it again.");
    else
        f = p.old_text ? i18n_gettext(nullptr, "Add to ChatGPT desktop's (Codex) MCP configuration\n%s\n\n%s\nEverything else in the "
                                               "file stays; the old file is kept as .bak-kr5. Then restart ChatGPT desktop; Settings → "
                                               "MCP servers lists ferrowvale.")
                       : i18n_gettext(nullptr, "Add to ChatGPT desktop's (Codex) MCP configuration\n%s\n\n%s\nEverything else in the "
                                               "file stays. Then restart ChatGPT desktop; Settings → MCP servers lists ferrowvale.");
    // The text is built from a fresh plan; sai_client_run plans again when writing, so a file
    // changed in between is merged as it is then.
    sai_in::fmt(buf, size, f, p.path, p.entry);
    sai_plan_free(&p);
    return 1;
}

int sai_client_run(int kind, char *buf, size_t size)
{
    char scratch[8];
    // Null or empty buffers are swapped for an 8-byte scratch one, so the result message is cut
    // short and discarded while the return value still tells success.
    if (!buf || !size) buf = scratch, size = sizeof scratch;
    buf[0] = 0;
    if (kind == 0 || kind == 1) return sai_run_file(kind, buf, size);
    if (kind >= 2 && kind <= 4) return sai_run_link(kind, buf, size);
    if (kind == 5 || kind == 6) return sai_run_copy(kind, buf, size);
    return 0;
}

void sai_client_cancel(int kind, char *buf, size_t size)
{
    if (!buf || !size) return;
    // Only the file kinds report "Nothing changed"; the others leave an empty message.
    sai_in::put(buf, size, kind == 0 || kind == 1 ? i18n_gettext("AI clients", "Nothing changed.") : "");
}

const char *sai_connect_text(int which)
{
    static char intro[1600];
    switch (which) {
    case 0: return i18n_gettext(nullptr, "Connect AI clients");
    case 1: return i18n_gettext(nullptr, "Let AI clients use this twin");
    case 2: {
        // The shown name is the executable's last path part, split at "/" or "\\", so
        // "/opt/twin/bin/run" shows as "run".
        const char *exe = plat_exe_path_kept(), *base = exe;
        for (const char *p = exe; *p; p++)
            if (*p == '/' || *p == '\\') base = p + 1;
        return sai_in::fmt(intro, sizeof intro,
                           i18n_gettext(nullptr, "An AI client (Claude, ChatGPT, Cursor and others) has to know where the twin is: "
                                                 "register the command below once in the client, and the client starts it in the "
                                                 "background (%s --mcp). From then on, while the AI switch here is on, the AI can look "
                                                 "at the machine in this window and work with it, and it asks here before it changes "
                                                 "anything; to try programs it starts twins of its own in the background, which leave "
                                                 "this one alone."),
                           base);
    }
    case 3: return i18n_gettext(nullptr, "The command and configuration");
    case 4: return i18n_gettext(nullptr, "The AI never reaches the real machine. Its changes to this window wait for your \"Allow\" in "
                                         "the bar at the window's bottom (the AI ▾ menu changes that).");
    default: return "";
    }
}

// The token stays off the screen: copying the local URL puts it on the clipboard.
const char *sai_connect_details(void)
{
    static char details[4096];
    char cmd[1100], json[2400], url[80];
    sai_command(cmd, sizeof cmd);
    sai_server_json(json, sizeof json);
    // The URL and header appear only while the endpoint is open; the header shows a note in place
    // of the token.
    if (sai_local_url(url, sizeof url))
        return sai_in::fmt(details, sizeof details,
                           i18n_gettext(nullptr, "Command: %s\n\nConfiguration (JSON, the format most clients use):\n%s\n\nLocal URL: "
                                                 "%s\nHeader: Authorization: Bearer %s"),
                           cmd, json, url, i18n_gettext(nullptr, "(the token: \"Copy the local URL (HTTP)\" copies it)"));
    return sai_in::fmt(details, sizeof details, i18n_gettext(nullptr, "Command: %s\n\nConfiguration (JSON, the format most clients use):\n%s"),
                       cmd, json);
}

// ---- entry texts and links ----------------------------------------------------------------------------------

char *sai_server_json(char *buf, size_t size)
{
    if (!buf || !size) return buf;
    jb_buf compact{}, out{};
    // The same entry as written into kind 0's file, wrapped in a whole {"mcpServers":{...}}
    // document and then laid out over lines.
    jb_putf(&compact, "{\"mcpServers\":{\"%s\":", SAI_SERVER);
    sai_entry(&compact, 0);
    jb_puts(&compact, "}}");
    char *c = jb_take(&compact);
    sai_pretty(&out, c ? c : "");
    free(c);
    return sai_take_into(&out, buf, size);
}

char *sai_command(char *buf, size_t size)
{
    if (!buf || !size) return buf;
    // The path is quoted so a path with blanks stays one word when pasted into a shell-like
    // command field.
    snprintf(buf, size, "\"%s\" --mcp", plat_exe_path_kept());
    return sai_in::whole(buf);
}

int sai_local_url(char *buf, size_t size)
{
    if (!buf || !size) return 0;
    buf[0] = 0;
    if (sai_http_now() <= 0) return 0;
    // sai_http_now is read once for the check and once for the port, so a port that closes in
    // between can still be printed.
    snprintf(buf, size, "http://127.0.0.1:%d/mcp", sai_http_now());
    return 1;
}

int sai_deeplink(int kind, char *buf, size_t size)
{
    if (!buf || !size) return 0;
    buf[0] = 0;
    if (kind < 2 || kind > 4) return 0;
    jb_buf link{};
    // The vscode link carries URL-escaped JSON with a "name" member; the other two carry the entry
    // in Base64 with the name as its own query field.
    if (kind == 3) {
        jb_buf e{};
        jb_putf(&e, "{\"name\":\"%s\",\"command\":", SAI_SERVER);
        jb_str(&e, plat_exe_path_kept());
        jb_puts(&e, ",\"args\":[\"--mcp\"]}");
        char *json = jb_take(&e);
        jb_puts(&link, "vscode:mcp/install?");
        sai_url_escape(&link, json ? json : "", true);
        free(json);
    } else {
        char *b64 = sai_entry_base64();
        jb_puts(&link, kind == 2 ? "cursor://anysphere.cursor-deeplink/mcp/install?name=ferrowvale&config="
                                 : "lmstudio://add_mcp?name=ferrowvale&config=");
        sai_url_escape(&link, b64 ? b64 : "", false);
        free(b64);
    }
    char *t = jb_take(&link);
    // The link is copied only when it fits whole with its NUL; otherwise buf stays empty and 0 is
    // returned, since a cut link would install nothing.
    bool fits = t && strlen(t) < size;
    if (fits) memcpy(buf, t, strlen(t) + 1);
    free(t);
    return fits ? 1 : 0;
}
