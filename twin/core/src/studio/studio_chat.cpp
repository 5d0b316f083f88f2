// The assistant's chat model: the conversation items and their display texts, the worker thread
// "AI assistant" that runs a turn of the chat agent (or a model listing) and queues its events,
// the agent's tools through the twin host (in process when no host answers), the pictures tools
// return, the panel record, and the protected key file "ai_keys.json". The connection half is in
// studio_chat_conn.cpp.
#include "studio/studio_chat.h"
#include "studio/studio_chat_state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_host.h"
#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"
#include "studio/studio_ai.h"
#include "studio/studio_ai_copy.h"
#include "ui/bridge.h"

namespace chat {

// The one chat model, shared by the window thread and the "AI assistant" worker. Only the event
// list (head, tail) and the done flag are read and written under lock; the worker's result and
// error are read only after job_done has turned true and the thread is joined.
state s;

namespace {

// MAX_PICTURES caps the picture files kept on disk; sides above MAX_SIDE are reported as 0; a key
// file longer than KEY_FILE_MAX is not parsed; KEY_CAP is the key buffer size, terminator
// included.
enum { MAX_PICTURES = 256, MAX_SIDE = 16384, KEY_FILE_MAX = 16777215, KEY_CAP = 400 };

// Back to the start of a character that the cut split.
char *whole(char *buf)
{
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the last lead byte. For example, a
    // text ending in E2 82, the first two of three bytes, stops at E2; 2 bytes remain and 3 are
    // needed, so the text is cut at E2.
    size_t n = strlen(buf), i = n;
    while (i > 0 && ((unsigned char)buf[i - 1] & 0xC0) == 0x80) i--;
    // An empty text, or one made only of continuation bytes, is returned unchanged.
    if (i == 0) return buf;
    unsigned char lead = (unsigned char)buf[i - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && n - (i - 1) < need) buf[i - 1] = 0;
    return buf;
}

char *dup_text(const char *t)
{
    // A null text becomes an empty copy; the result is null only when strdup fails.
    return strdup(t ? t : "");
}

// A new text of a translated format; null when memory ran out.
char *format_new(const char *f, ...)
{
    va_list ap, again;
    va_start(ap, f);
    va_copy(again, ap);
    // The first pass only measures and uses up ap, which is why the second pass needs the copy
    // made by va_copy.
    int n = tr_vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    char *out = n >= 0 ? (char *)malloc((size_t)n + 1) : nullptr;
    if (out) tr_vsnprintf(out, (size_t)n + 1, f, again);
    va_end(again);
    return out;
}

// At most n bytes of the text (after at most 1,399) and "..." when it was longer.
void cut(const char *text, size_t n, char *out, size_t size)
{
    // The first copy caps the text at 1,399 bytes on a whole character. first[n] is written only
    // when the text is longer than n, so n is always below 1,399 there.
    char first[1400];
    copy(first, sizeof first, text);
    if (strlen(first) <= n) {
        copy(out, size, first);
        return;
    }
    // For example, 250 bytes with n = 200 keep the first 200 bytes, less any split character,
    // followed by "...".
    first[n] = 0;
    whole(first);
    snprintf(out, size, "%s...", first);
}

const char *label_of(int kind)
{
    if (kind == 0) return i18n_gettext("chat", "You: ");
    if (kind == 1) return i18n_gettext("chat", "AI: ");
    return "";
}

// Indexed by item kind 0..7, giving an index into sch_colour's table; sch_item uses 0 for any kind
// outside the table.
const int colour_of[8] = {1, 0, 2, 3, 4, 2, 4, 4};

void compose(entry *e)
{
    char part[1400];
    char *d = nullptr;
    // Kinds 2, 3 and 4 (tool call, tool result, tool failure) cut the text to 200, 400 and 600
    // bytes. Picture items (kind 5) and any unknown kind get an empty display text.
    switch (e->kind) {
    case 0:
    case 1: d = format_new("%s\n\n", e->text); break;
    case 2: cut(e->text, 200, part, sizeof part); d = format_new("  → %s  %s\n", e->tool, part); break;
    case 3: cut(e->text, 400, part, sizeof part); d = format_new("    ✓ %s\n", part); break;
    case 4:
        cut(e->text, 600, part, sizeof part);
        d = format_new(i18n_gettext("chat", "    ✗ %s: %s\n"), e->tool, part);
        break;
    case 6: d = format_new(i18n_gettext("chat", "(Stopped: %s)\n\n"), e->text); break;
    case 7: d = format_new(i18n_gettext("chat", "(Error: %s)\n\n"), e->text); break;
    default: d = dup_text(""); break;
    }
    if (!d) return;   // out of memory: the old display text stays
    free(e->display);
    e->display = d;
}

entry *add_item(int kind, const char *tool, const char *text)
{
    // The array starts at 64 entries and doubles; when realloc fails the item is dropped and the
    // array stays as it was.
    if (s.count == s.cap) {
        int cap = s.cap ? s.cap * 2 : 64;
        entry *grown = (entry *)realloc(s.items, (size_t)cap * sizeof *grown);
        if (!grown) return nullptr;
        s.items = grown;
        s.cap = cap;
    }
    entry *e = &s.items[s.count];
    *e = entry{};
    e->kind = kind;
    // -1 marks an item that is not a picture; add_picture numbers pictures from 0.
    e->number = -1;
    e->tool = dup_text(tool);
    e->text = dup_text(text);
    // count has not grown yet, so the slot is simply reused by the next add.
    if (!e->tool || !e->text) {
        free(e->tool);
        free(e->text);
        return nullptr;
    }
    compose(e);
    // compose leaves display null when its very first formatting runs out of memory.
    if (!e->display) e->display = dup_text("");
    s.count++;
    return e;
}

void items_clear(void)
{
    for (int i = 0; i < s.count; i++) {
        // A picture item that still owns a file has that file deleted along with it.
        if (s.items[i].path[0]) plat_remove(s.items[i].path);
        free(s.items[i].tool);
        free(s.items[i].text);
        free(s.items[i].display);
    }
    // The array keeps its capacity. Picture numbering starts over, but file_counter does not, so
    // file names stay unique within the process.
    s.count = 0;
    s.next_picture = 0;
    s.kept = 0;
}

void relang(void)
{
    // Recomposes only when the language serial has moved. Bumping conversation changes the panel
    // record, so the view redraws with the new texts.
    if (s.serial == i18n_serial()) return;
    s.serial = i18n_serial();
    for (int i = 0; i < s.count; i++) compose(&s.items[i]);
    s.conversation++;
}

// ---- pictures ------------------------------------------------------------------------------------

// The conversation's picture folder; without a state folder this process's private one.
bool pictures_dir(char *out, size_t size)
{
    // A host-given folder wins. Otherwise the state folder's "chat" subfolder is used, or the
    // state folder itself when that subfolder cannot be made, or the private folder when there is
    // no state folder.
    if (s.folder[0]) {
        copy(out, size, s.folder);
        return true;
    }
    const char *state = plat_state_dir();
    const char *dir = state;
    char sub[900];
    if (state) {
        // The separator is a backslash only when the base path already contains one.
        snprintf(sub, sizeof sub, "%s%schat", state, strchr(state, '\\') ? "\\" : "/");
        if (plat_mkdir(sub)) dir = sub;
    } else {
        dir = plat_private_dir();
    }
    if (!dir) return false;
    copy(out, size, dir);
    return true;
}

void join(char *out, size_t size, const char *dir, const char *name)
{
    snprintf(out, size, "%s%s%s", dir, strchr(dir, '\\') ? "\\" : "/", name);
}

size_t base64_decode(const char *text, uint8_t *out)
{
    uint32_t acc = 0;
    int bits = 0;
    size_t n = 0;
    for (const char *p = text; *p; p++) {
        char c = *p;
        // Any character outside the Base64 alphabet is skipped, "=" padding and line breaks
        // included.
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (v < 0) continue;
        // Only the low bits of acc matter, so older bits shifted off the top do no harm. For
        // example, "TWE=" gives 19, 22 and 4: 18 bits, which make 2 bytes.
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = (uint8_t)(acc >> bits);
        }
    }
    // At most 3 bytes come out for every 4 characters taken in, which is how callers size out.
    return n;
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

bool write_picture(const char *path, const uint8_t *bytes, size_t len)
{
    FILE *f = plat_fopen_new(path);
    if (!f) return false;
    // Both the write and the close must succeed; otherwise the partly written file is removed.
    bool ok = fwrite(bytes, 1, len, f) == len;
    ok = fclose(f) == 0 && ok;
    if (!ok) plat_remove(path);
    return ok;
}

// Past the limit the oldest picture that still has a file gives it up.
void drop_oldest_file(void)
{
    // Items are in conversation order, so the first picture item that still has a path is the
    // oldest file.
    for (int i = 0; i < s.count; i++) {
        if (s.items[i].kind != 5 || !s.items[i].path[0]) continue;
        plat_remove(s.items[i].path);
        // The item stays in the conversation, but with no path sch_open_picture no longer opens
        // it.
        s.items[i].path[0] = 0;
        s.kept--;
        s.conversation++;
        return;
    }
}

void add_picture(const char *tool, const char *b64)
{
    // Enough room for 3 bytes per 4 characters of the Base64 text.
    size_t cap = strlen(b64) * 3 / 4 + 4;
    uint8_t *png = (uint8_t *)malloc(cap);
    if (!png) return;
    size_t len = base64_decode(b64, png);
    static const uint8_t sig[4] = {0x89, 'P', 'N', 'G'};
    // Needs at least 24 bytes and the PNG signature's first four bytes; anything else adds no
    // item.
    entry *e = len >= 24 && !memcmp(png, sig, 4) ? add_item(5, tool, "") : nullptr;
    if (e) {
        // Width and height are the big-endian words at bytes 16 and 20, where a PNG's IHDR chunk
        // holds them.
        uint32_t w = be32(png + 16), h = be32(png + 20);
        e->width = w > MAX_SIDE ? 0 : (int)w;
        e->height = h > MAX_SIDE ? 0 : (int)h;
        // The picture number is given even when the file cannot be written; such an item then has
        // no path.
        e->number = s.next_picture++;
        s.file_counter++;
        char dir[800], name[64], path[1024];
        snprintf(name, sizeof name, "chat-%lu-%u.png", (unsigned long)plat_pid(), s.file_counter);
        if (pictures_dir(dir, sizeof dir)) {
            join(path, sizeof path, dir, name);
            if (write_picture(path, png, len)) {
                copy(e->path, sizeof e->path, path);
                // Once more than MAX_PICTURES files are kept, the oldest gives its file up, so at
                // most 256 stay on disk.
                if (++s.kept > MAX_PICTURES) drop_oldest_file();
            }
        }
    }
    free(png);
}

// Pictures that earlier processes of this program left behind.
void stale(void)
{
    char dir[800];
    if (!pictures_dir(dir, sizeof dir)) return;
    DIR *d = opendir(dir);
    if (!d) return;
    while (struct dirent *de = readdir(d)) {
        const char *name = de->d_name;
        size_t n = strlen(name);
        unsigned long pid = 0;
        int used = 0;
        // Only names of the form "chat-<number>-….png" count. used stays 0 unless the dash after
        // the number matched.
        if (n <= 4 || strcmp(name + n - 4, ".png") || sscanf(name, "chat-%lu-%n", &pid, &used) != 1 || !used) continue;
        // Files of this process, and of a process that is still alive, are kept. A number above
        // the int range is not checked for life and counts as stale.
        if (pid == (unsigned long)plat_pid() || (pid <= 0x7fffffffUL && plat_pid_alive((int)pid))) continue;
        char path[1024];
        join(path, sizeof path, dir, name);
        struct stat st;
        // lstat plus S_ISREG means only regular files are deleted, never links or folders.
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) plat_remove(path);
    }
    closedir(d);
}

// ---- the worker ----------------------------------------------------------------------------------

void queue_event(int kind, const char *a, const char *b)
{
    // Runs on the worker thread. When any allocation fails, the event is dropped without notice.
    event *ev = (event *)malloc(sizeof *ev);
    char *ca = dup_text(a), *cb = dup_text(b);
    if (!ev || !ca || !cb) {
        free(ev);
        free(ca);
        free(cb);
        return;
    }
    *ev = event{kind, ca, cb, nullptr};
    plat_mutex_lock(s.lock);
    if (s.tail) s.tail->next = ev;
    else s.head = ev;
    s.tail = ev;
    // wake is called after unlocking, so the window thread can take the lock at once.
    plat_mutex_unlock(s.lock);
    if (s.hooks.wake) s.hooks.wake();
}

void on_event(void *, int kind, const char *a, const char *b)
{
    queue_event(kind, a, b);
}

const char *control_file(void)
{
    return s.control[0] ? s.control : nullptr;
}

// The twin host first, so the panel's practice machines outlive the window; in process otherwise.
bool host_tool(void *, const char *tool, const json_node *args, jb_buf *result, const std::atomic<int> *cancel,
               char *msg, size_t size)
{
    // The host client is opened once. After a failed open, host_failed stops further tries until
    // sch_end resets it.
    if (!s.host && !s.host_failed) {
        const char *file = control_file();
        const char *with[] = {"--window-file", file, nullptr};
        char why[300] = "";
        s.host = ai_host_client_open("KR-5 AI panel", file ? with : nullptr, why, sizeof why);
        if (!s.host) s.host_failed = true;
    }
    bool ran = false;
    if (s.host) {
        size_t before = result->len;
        msg[0] = 0;
        ran = ai_host_client_call(s.host, tool, args, result, cancel, msg, size);
        // A host error that wrote nothing, carries a message and does not say "went away" is
        // reported as the tool's failure.
        if (!ran && result->len == before && msg[0] && !strstr(msg, "went away")) return false;
        if (!ran) {
            // Any partial output from the host is cut back to its earlier length before the
            // in-process tools write into the same buffer.
            result->len = before;
            if (result->text) result->text[before] = 0;
        }
    }
    if (!ran) {
        msg[0] = 0;
        if (!ai_tools_call(s.session, tool, args, result, nullptr, nullptr, &s.cancel, msg, size)) return false;
    }
    // Each "image" element of the result's content array becomes a picture event (kind 100)
    // carrying its Base64 data.
    if (result->text && strstr(result->text, "\"type\":\"image\"")) {
        json_node *root = json_parse(result->text, nullptr, 0);
        json_node *content = json_get(root, "content");
        for (size_t i = 0; content && content->kind == JSON_ARRAY && i < content->count; i++) {
            json_node *el = content->items[i];
            if (!strcmp(json_str(json_get(el, "type")), "image")) queue_event(100, tool, json_str(json_get(el, "data")));
        }
        json_free(root);
    }
    return true;
}

void worker(void *)
{
    plat_thread_name("AI assistant");
    bool ok;
    // Job 1 lists the server's models into s.listing; any other job runs one chat turn with
    // s.message and s.context.
    if (s.job == 1) {
        s.listing.len = 0;
        if (s.listing.text) s.listing.text[0] = 0;
        ok = ai_models_list(&s.active, &s.listing, &s.cancel, s.error, sizeof s.error);
    } else {
        ai_agent_model(s.agent, &s.active);
        ok = ai_agent_turn(s.agent, s.message, s.context, on_event, nullptr, &s.cancel, s.error, sizeof s.error);
    }
    // s.result is written before done is set under lock, and the window thread reads it only after
    // it sees done.
    s.result = ok;
    plat_mutex_lock(s.lock);
    s.done = true;
    plat_mutex_unlock(s.lock);
    if (s.hooks.wake) s.hooks.wake();
}

void take_event(const event *ev)
{
    char part[600];
    switch (ev->kind) {
    // Worker event kinds map onto item kinds. Event 0 is AI text (item 1), 1 a tool call (item 2,
    // and the status names the tool), 2 a tool result (item 3), 3 a tool failure (item 4, only
    // with a tool name). Event 4 only sets status 1.
    case 0: add_item(1, "", ev->b); break;
    case 1:
        add_item(2, ev->a, ev->b);
        copy(part, sizeof part, ev->a);
        set_status(3, 0, part);
        break;
    case 2: add_item(3, ev->a, ev->b); break;
    case 3:
        if (ev->a[0]) add_item(4, ev->a, ev->b);
        break;
    case 4:
        copy(part, sizeof part, ev->a);
        set_status(1, 0, part);
        break;
    case 100: add_picture(ev->a, ev->b); break;
    default: break;
    }
}

void take_events(void)
{
    plat_mutex_lock(s.lock);
    // The whole list is detached under lock and worked through without it, so the worker is never
    // held up while items are built and files written.
    event *ev = s.head;
    s.head = s.tail = nullptr;
    plat_mutex_unlock(s.lock);
    while (ev) {
        event *next = ev->next;
        take_event(ev);
        free(ev->a);
        free(ev->b);
        free(ev);
        ev = next;
    }
}

bool job_done(void)
{
    plat_mutex_lock(s.lock);
    bool done = s.done;
    plat_mutex_unlock(s.lock);
    return done;
}

void finish_job(void)
{
    // The join comes first: after it no more events can arrive, and s.result and s.error are
    // final.
    plat_thread_join(s.thread);
    s.thread = nullptr;
    take_events();   // what the worker said after the last look, before the turn's end is shown
    s.busy = false;
    if (s.job == 1) {
        listing_done();
        return;
    }
    s.turns++;
    // A set cancel flag turns a failed turn into "Stopped" (item 6, status 16) instead of an error
    // (item 7, status 17).
    bool stopped = s.cancel.load() != 0;
    if (!s.result) add_item(stopped ? 6 : 7, "", s.error);
    char detail[600];
    copy(detail, sizeof detail, s.error);
    set_status(s.result ? 15 : stopped ? 16 : 17, ai_agent_messages(s.agent), detail);
}

// ---- the panel ------------------------------------------------------------------------------------

const char *status_format(int code, int number)
{
    // number only picks the plural form; a negative number counts as 0.
    uint64_t n = (uint64_t)(number < 0 ? 0 : number);
    switch (code) {
    case 1: return i18n_gettext(nullptr, "Waiting for %s to answer…");
    case 2: return i18n_gettext(nullptr, "Asking the server for its models…");
    case 3: return i18n_gettext(nullptr, "The twin is working on %s…");
    case 4: return i18n_gettext("chat", "Stopping…");
    case 5: return i18n_gettext(nullptr, "New conversation started");
    case 6: return i18n_gettext(nullptr, "Not started (the twin's tools could not start)");
    case 7: return i18n_gettext(nullptr, "Enter the API's base URL (…/v1)");
    case 8: return i18n_gettext(nullptr, "Choose a model (\"List models\" gets the ones the server has)");
    case 9:
        return i18n_gettext(nullptr, "A key is needed: enter it under \"API key\" (\"Save key\" keeps it on this "
                                     "computer, encrypted for your user account)");
    case 10: return i18n_gettext(nullptr, "The key for %s is deleted");
    case 11:
        if (s.hooks.in_keyring && s.hooks.in_keyring())
            return i18n_gettext(nullptr, "The key for %s is saved in the system's key store (only your user account "
                                         "can read it); it never goes into the settings");
        return i18n_gettext(nullptr, "The key for %s is saved on this computer, encrypted with a key in a file only "
                                     "your user account can read (the system's key store is not available); it never "
                                     "goes into the settings");
    case 12: return i18n_gettext(nullptr, "The key was not saved");
    case 13:
        return i18n_ngettext(nullptr, "The server has %d model: choose it under \"Model\"",
                             "The server has %d models: choose one under \"Model\"", n);
    case 14: return i18n_gettext(nullptr, "Could not get the models: %s");
    case 15:
        return i18n_ngettext(nullptr, "Ready (%d message in this conversation)", "Ready (%d messages in this conversation)",
                             n);
    case 16: return i18n_gettext(nullptr, "Stopped: %s");
    case 17: return i18n_gettext(nullptr, "Error: %s");
    default:
        return i18n_gettext(nullptr, "Choose the provider and the model; local models (LM Studio, Ollama) need no key. "
                                     "The AI asks in the window before it changes the window's machine.");
    }
}

void status_line(char *out, size_t size)
{
    const char *f = status_format(s.status, s.number);
    int c = s.status;
    // Codes 10 and 11 take the preset label (an out-of-range number falls back to preset 0). Codes
    // 13 and 15 take the number; codes 1, 3, 14, 16 and 17 take the detail. All other codes use
    // the text as it stands.
    if (c == 10 || c == 11) {
        int p = s.number >= 0 && s.number < PRESETS ? s.number : 0;
        tr_snprintf(out, size, f, sch_preset_label(p));
    } else if (c == 13 || c == 15) {
        tr_snprintf(out, size, f, s.number);
    } else if (c == 1 || c == 3 || c == 14 || c == 16 || c == 17) {
        tr_snprintf(out, size, f, s.detail);
    } else {
        copy(out, size, f);
    }
    whole(out);
}

}  // namespace

char *copy(char *dst, size_t size, const char *src)
{
    // A zero size writes nothing; otherwise the copy is cut to size and any split character is
    // trimmed.
    if (!size) return dst;
    snprintf(dst, size, "%s", src ? src : "");
    return whole(dst);
}

void set_status(int code, int number, const char *detail)
{
    // Only records the status; panel_done turns it into text.
    s.status = code;
    s.number = number;
    copy(s.detail, sizeof s.detail, detail);
}

void panel_done(void)
{
    sch_panel_t p{};
    p.conversation = s.conversation;
    p.count = s.count;
    p.preset = s.preset;
    copy(p.base, sizeof p.base, s.base);
    copy(p.model, sizeof p.model, s.model);
    p.models_rev = s.models_rev;
    p.key_rev = s.key_rev;
    // The key field is offered only when the preset needs a key. The hint tells whether a saved
    // key would be used when the field is left empty.
    bool need = needs_key();
    copy(p.key_hint, sizeof p.key_hint,
         !need ? i18n_gettext(nullptr, "Local model: no key needed")
         : s.saved_key ? i18n_gettext(nullptr, "Saved (encrypted): leave empty to use it")
                       : i18n_gettext(nullptr, "Your API key"));
    p.key_ok = need;
    p.attach = s.attach;
    p.busy = s.busy;
    // Send, list and new are offered only while idle, and stop only while busy.
    p.send_ok = p.list_ok = p.new_ok = !s.busy;
    p.stop_ok = s.busy;
    status_line(p.status, sizeof p.status);
    p.policy = s.policy;
    // The new record carries the old revision, so the comparison sees only real changes. For
    // example, busy turning true takes rev from n to n + 1, and an unchanged record keeps n.
    p.rev = s.published.rev;
    if (memcmp(&p, &s.published, sizeof p)) {
        p.rev++;
        memcpy(&s.published, &p, sizeof p);   // padding too, so the next comparison sees no change
    }
    s.panel = s.published;
}

bool start(int job)
{
    // One job at a time. The session is made lazily; if it cannot be made but an agent already
    // exists, the job still runs.
    if (s.busy) return false;
    if (!s.session) {
        s.session = ai_session_new(nullptr, control_file());
        if (s.session) {
            ai_session_client(s.session, "KR-5 AI panel");
            ai_session_via(s.session, "panel");
        } else if (!s.agent) {
            return false;
        }
    }
    if (!s.agent) {
        s.agent = ai_agent_new(s.session, &s.active);
        if (!s.agent) return false;
        // Tools go through host_tool, so they use the twin host first and the in-process tools
        // otherwise.
        ai_agent_tools(s.agent, host_tool, nullptr);
    }
    s.job = job;
    // cancel, error and done are reset before the thread starts, because the worker and finish_job
    // read them.
    s.cancel.store(0);
    s.error[0] = 0;
    s.busy = true;
    s.done = false;
    s.thread = plat_thread_try(worker, nullptr);
    // When no thread could be started, busy goes back to false and the caller gets false.
    if (!s.thread) s.busy = false;
    return s.thread != nullptr;
}

// ---- the key file --------------------------------------------------------------------------------

namespace {

bool keys_path(char *out, size_t size)
{
    // Uses the host-given folder or the state folder; the separator rule is the same as for
    // pictures.
    const char *dir = s.folder[0] ? s.folder : plat_state_dir();
    if (!dir) return false;   // never the current folder: keys stay in a folder of the user's own
    join(out, size, dir, "ai_keys.json");
    return true;
}

json_node *keys_read(void)
{
    char path[1200];
    char *body = nullptr;
    size_t len = 0;
    if (!keys_path(path, sizeof path) || !plat_read_regular(path, true, &body, &len)) return nullptr;
    // A file longer than KEY_FILE_MAX is not parsed. A root that is not an object counts as no
    // file.
    json_node *root = len <= KEY_FILE_MAX ? json_parse(body, nullptr, 0) : nullptr;
    free(body);
    if (root && root->kind != JSON_OBJECT) {
        json_free(root);
        return nullptr;
    }
    return root;
}

// The stored bytes of a member (Base64 up to the first "="); the caller frees them.
uint8_t *entry_bytes(const char *b64, size_t *len)
{
    // Reading stops at the first "=", so padding never reaches the decoder; the buffer is sized as
    // in add_picture.
    size_t n = strcspn(b64, "=");
    char *part = strndup(b64, n);
    uint8_t *out = part ? (uint8_t *)malloc(n * 3 / 4 + 4) : nullptr;
    *len = out ? base64_decode(part, out) : 0;
    free(part);
    return out;
}

bool write_keys(const char *path, const char *text)
{
    plat_out o;
    FILE *f = plat_out_open(&o, path, nullptr);
    if (!f) return false;
    size_t len = strlen(text);
    // The text must be written whole, flushed and synced. plat_out_close is given that outcome and
    // returns the final result.
    bool ok = fwrite(text, 1, len, f) == len && fflush(f) == 0 && fsync(fileno(f)) == 0;
    return plat_out_close(&o, ok);
}

void forget(const char *b64)
{
    // Nothing is done without a forget hook or without an entry.
    if (!s.hooks.forget || !b64) return;
    size_t len = 0;
    uint8_t *bytes = entry_bytes(b64, &len);
    if (bytes) s.hooks.forget(bytes, len);
    free(bytes);
}

}  // namespace

bool key_load(const char *id, char out[KEY_CAP])
{
    // Zeroed first, so every failure leaves an empty key.
    explicit_bzero(out, KEY_CAP);
    json_node *root = keys_read();
    json_node *member = json_get(root, id);
    bool ok = false;
    if (member && member->kind == JSON_STRING && s.hooks.unprotect) {
        size_t len = 0, key_len = 0;
        uint8_t *bytes = entry_bytes(member->text, &len);
        uint8_t *key = nullptr;
        // The plain key must be under KEY_CAP bytes (at most 399) to fit with its terminator; it
        // is wiped before it is freed.
        if (bytes && s.hooks.unprotect(bytes, len, &key, &key_len) && key_len < KEY_CAP) {
            memcpy(out, key, key_len);
            out[key_len] = 0;
            ok = true;
        }
        if (key) {
            explicit_bzero(key, key_len);
            free(key);
        }
        free(bytes);
    }
    json_free(root);
    return ok;
}

bool key_save(const char *id, const char *key)
{
    char path[1200];
    if (!keys_path(path, sizeof path)) return false;
    json_node *root = keys_read();
    jb_buf b{};
    jb_puts(&b, "{");
    int members = 0;
    const char *old = nullptr;
    // The file is rebuilt from every string member except id, whose old value is remembered.
    // Members of any other kind are dropped.
    for (size_t i = 0; root && i < root->count; i++) {
        if (root->items[i]->kind != JSON_STRING) continue;
        if (!strcmp(root->keys[i], id)) {
            old = root->items[i]->text;
            continue;
        }
        if (members++) jb_puts(&b, ",");
        jb_str(&b, root->keys[i]);
        jb_puts(&b, ":");
        jb_str(&b, root->items[i]->text);
    }
    bool ok = true;
    uint8_t *prot = nullptr;
    size_t prot_len = 0;
    // A null or empty key only deletes the entry. A new key needs the protect hook, and a failed
    // protect leaves the file unwritten.
    if (key && key[0]) {
        ok = s.hooks.protect && s.hooks.protect((const uint8_t *)key, strlen(key), &prot, &prot_len);
        if (ok) {
            if (members++) jb_puts(&b, ",");
            jb_str(&b, id);
            jb_puts(&b, ":\"");
            jb_base64(&b, prot, prot_len);
            jb_puts(&b, "\"");
        }
    }
    jb_puts(&b, "}\n");
    ok = ok && b.text && write_keys(path, b.text);
    // The keyring item of the entry that went (or of the new one that never got into the file).
    if (ok) forget(old);
    else if (prot && s.hooks.forget) s.hooks.forget(prot, prot_len);
    free(prot);
    jb_free(&b);
    json_free(root);
    return ok;
}

}  // namespace chat

using namespace chat;

// ---- lifecycle ----------------------------------------------------------------------------------------

static void take_hooks(const sch_hooks_t *hooks)
{
    // A null hooks pointer clears every hook.
    s.hooks = hooks ? *hooks : sch_hooks_t{};
    copy(s.folder, sizeof s.folder, s.hooks.dir);
    // The folder text is copied into s.folder, and the hook's pointer is cleared so it is not used
    // again.
    s.hooks.dir = nullptr;
    if (s.folder[0]) {
        // The control file is ai.json in the given folder; without a folder it is the twin's
        // window file.
        snprintf(s.control, sizeof s.control, "%s%sai.json", s.folder, strchr(s.folder, '\\') ? "\\" : "/");
    } else {
        const char *f = ai_twin_window_file();
        copy(s.control, sizeof s.control, f);
    }
}

void sch_init(const sch_hooks_t *hooks)
{
    // A second call only swaps the hooks and republishes the panel.
    if (s.started) {
        take_hooks(hooks);
        panel_done();
        return;
    }
    if (!s.lock) s.lock = plat_mutex_new();
    // Without a mutex the model stays unstarted, and every other entry point returns early.
    if (!s.lock) return;
    take_hooks(hooks);
    s.started = true;
    s.attach = true;
    s.serial = i18n_serial();
    // Only a stored 1 counts as policy 1; anything else gives 0.
    s.policy = prefs_num("ai.confirm", 0) == 1 ? 1 : 0;
    int preset = 0;
    char base[300] = "", model[128] = "";
    // Saved preset, base URL and model are read only when there is no host-given folder; a stored
    // preset outside 0..PRESETS-1 falls back to 0.
    if (!s.folder[0]) {
        double p = prefs_num("chat.preset", 0);
        preset = p >= 0 && p < (double)PRESETS ? (int)p : 0;
        prefs_str("chat.base", "", base, sizeof base);
        prefs_str("chat.model", "", model, sizeof model);
        whole(base);
        whole(model);
    }
    preset_show(preset, base, model);
    stale();
    set_status(0, 0, "");
    panel_done();
}

void sch_poll(void)
{
    if (!s.started) return;
    // The order matters: retranslate, take the worker's events, end a finished job, then publish
    // the panel.
    relang();
    take_events();
    if (s.busy && job_done()) finish_job();
    panel_done();
}

void sch_end(void)
{
    if (!s.started) return;
    if (s.busy) {
        s.cancel.store(1);
        // Waits up to 30 s in 20 ms steps for the worker to see the cancel flag.
        for (double waited = 0; !job_done() && waited < 30; waited += 0.02) plat_sleep(0.02);
        // A worker that is still running leaves everything allocated, and started stays true.
        if (!job_done()) return;   // still running: left as it is
        plat_thread_join(s.thread);
        s.thread = nullptr;
        s.busy = false;
    }
    // Takes the last events and publishes before the agent, host client and session are freed.
    sch_poll();
    ai_agent_free(s.agent);
    s.agent = nullptr;
    ai_host_client_close(s.host);
    s.host = nullptr;
    // Cleared so a later start may try the host again.
    s.host_failed = false;
    ai_session_free(s.session);
    s.session = nullptr;
    ai_tools_shutdown("the window closed");
    if (s.hooks.view_end) s.hooks.view_end();
    items_clear();
    choices_clear();
    jb_free(&s.listing);
    free(s.message);
    free(s.context);
    s.message = s.context = nullptr;
    // Key copies are wiped in place.
    explicit_bzero(s.active.key, sizeof s.active.key);
    explicit_bzero(s.direct_cfg.key, sizeof s.direct_cfg.key);
    explicit_bzero(s.key, sizeof s.key);
}

// ---- what the view reads ------------------------------------------------------------------------------

const sch_panel_t *sch_panel(void)
{
    relang();
    panel_done();
    return &s.panel;
}

bool sch_item(int index, sch_item_t *out)
{
    relang();
    if (!out || index < 0 || index >= s.count) return false;
    const entry *e = &s.items[index];
    bool picture = e->kind == 5;
    *out = sch_item_t{};
    out->kind = e->kind;
    // Kinds outside 0..7 get colour index 0.
    out->colour = e->kind >= 0 && e->kind < 8 ? colour_of[e->kind] : 0;
    out->label = label_of(e->kind);
    out->text = e->display;
    out->tool = e->tool;
    out->path = e->path;
    out->width = picture ? e->width : 0;
    out->height = picture ? e->height : 0;
    out->number = e->number;
    // Only pictures get a caption, alt text and a size; other items get empty texts and zero
    // sizes.
    out->caption = picture ? i18n_gettext("chat", "\n    (Double-click the picture to enlarge it or save it)\n") : "";
    out->alt = picture ? i18n_gettext("chat", "Result picture") : "";
    return true;
}

uint32_t sch_colour(int index)
{
    static const uint32_t col[6] = {0x202428, 0x164696, 0x6e747c, 0x28783c, 0xb92323, 0x5a5a5a};
    // An index outside 0..5 gets the first colour.
    return index >= 0 && index < 6 ? col[index] : col[0];
}

const char *sch_label(int number)
{
    switch (number) {
    case 0: return i18n_gettext(nullptr, "AI assistant (the twin's tools; your own key or a local model)");
    case 1: return i18n_gettext("chat", "Provider");
    case 2: return i18n_gettext("chat", "Base URL");
    case 3: return i18n_gettext("chat", "Model");
    case 4: return i18n_gettext("chat", "List models");
    case 5: return i18n_gettext("chat", "API key");
    case 6: return i18n_gettext("chat", "Save key");
    case 7: return i18n_gettext(nullptr, "Attach the window's program, setup and check results (when they changed)");
    case 8: return i18n_gettext("chat", "New conversation");
    case 9:
        return i18n_gettext(nullptr, "Ask about the twin, e.g. \"check the program in the window\" or \"optimize the "
                                     "feeds after line 20\" (Enter sends, Shift+Enter starts a new line)");
    case 10: return i18n_gettext("chat", "Send");
    case 11: return i18n_gettext("chat", "Stop");
    case 12: return i18n_gettext("", "Before the AI changes the window's machine");
    case 13: return i18n_gettext("", "Ask me every time");
    case 14: return i18n_gettext("", "Do not ask (the AI works the window directly)");
    case 15: return i18n_gettext("chat", "What goes to %s");
    case 16: return i18n_gettext("chat", "Your message");
    case 17: return i18n_gettext("chat", "The window's program, setup and check results (\"Attach…\" is ticked)");
    case 18: return i18n_gettext("chat", "The results of the twin's tools the AI uses");
    case 19:
        return i18n_gettext("chat", "It goes to the service under your account and its terms. A local model (LM "
                                    "Studio, Ollama) keeps everything on this computer.");
    case 20: return i18n_gettext("chat", "Asked once for each cloud service");
    case 21: return i18n_gettext("chat", "Use a local model…");
    case 22: return i18n_gettext("chat", "Send");
    default: return "";
    }
}

char *sch_transcript(void)
{
    relang();
    jb_buf b{};
    jb_puts(&b, "");
    for (int i = 0; i < s.count; i++) {
        sch_item_t it;
        sch_item(i, &it);
        jb_puts(&b, it.label);
        // A picture has no label and no display text; the transcript writes a placeholder
        // character and the caption in its place.
        if (it.kind == 5) {
            jb_puts(&b, "    \xEF\xBF\xBC");
            jb_puts(&b, it.caption);
        } else {
            jb_puts(&b, it.text);
        }
    }
    return jb_take(&b);
}

bool sch_busy(void)
{
    return s.busy;
}

int sch_turns(void)
{
    return s.turns;
}

int sch_pictures(void)
{
    return s.next_picture;
}

bool sch_ready(void)
{
    // sch_panel republishes first, so the flags tested here are current.
    const sch_panel_t *p = sch_panel();
    return s.started && !s.busy && p->send_ok && p->new_ok && p->list_ok && !p->stop_ok;
}

bool sch_attached(void)
{
    return s.attach;
}

int sch_policy(void)
{
    return s.policy;
}

char *sch_context(const char *name, const char *text, const bridge_state_t *st)
{
    return sai_context(name, text, st);
}

// ---- what the view does ------------------------------------------------------------------------------

bool sch_send(const char *text)
{
    if (!s.started || s.busy || !text || !text[0]) return false;
    // model_now decides whether a model can be used; on refusal the panel is republished so the
    // view sees the resulting status.
    if (!model_now(true)) {
        panel_done();
        return false;
    }
    char *message = strdup(text);
    if (!message) return false;
    // The chosen preset, base URL and model are saved only when the model is not direct and there
    // is no host-given folder.
    if (!s.direct && !s.folder[0]) {
        prefs_set_num("chat.preset", s.preset);
        prefs_set_str("chat.base", s.base);
        prefs_set_str("chat.model", s.active.model);
        prefs_save("operator");
    }
    if (s.hooks.access) s.hooks.access();
    free(s.context);
    // The window's context is asked for only when "Attach" is on; otherwise the turn goes without
    // it.
    s.context = s.attach && s.hooks.context ? s.hooks.context() : nullptr;
    free(s.message);
    s.message = message;
    add_item(0, "", message);
    // The user's item is in the conversation either way, so the result is true even when the
    // worker did not start (status 6).
    if (start(0)) set_status(1, 0, s.active.model);
    else set_status(6, 0, "");
    panel_done();
    return true;
}

void sch_stop(void)
{
    if (!s.busy) return;
    // Only raises the flag; the worker ends on its own, and finish_job then reports the turn as
    // stopped.
    s.cancel.store(1);
    set_status(4, 0, "");
    panel_done();
}

void sch_new(void)
{
    // Not while a job runs. The agent's history, the items and their picture files all go.
    if (!s.started || s.busy) return;
    if (s.agent) ai_agent_clear(s.agent);
    items_clear();
    s.conversation++;
    set_status(5, 0, "");
    panel_done();
}

void sch_open_picture(int number)
{
    for (int i = 0; i < s.count; i++) {
        const entry *e = &s.items[i];
        if (e->kind != 5 || e->number != number) continue;
        if (!e->path[0] || !s.hooks.view_open) return;
        char title[600];
        // number is the 0-based picture number; the title shows it from 1, so picture 0 is "no.
        // 1".
        tr_snprintf(title, sizeof title, i18n_gettext("chat", "Picture from %s (no. %d in the conversation)"), e->tool,
                    number + 1);
        s.hooks.view_open(e->path, whole(title));
        return;
    }
}

void sch_set_attach(bool on)
{
    s.attach = on;
    panel_done();
}

void sch_set_policy(int policy)
{
    // Any value other than 1 becomes 0. It is sent to the bridge as the "policy" control and saved
    // only when there is no host-given folder.
    s.policy = policy == 1 ? 1 : 0;
    bridge_cmd_t c = {};
    c.kind = BRIDGE_CONTROL;
    c.value = s.policy;
    copy(c.name, sizeof c.name, "policy");
    bridge_command(&c);
    if (!s.folder[0]) {
        prefs_set_num("ai.confirm", s.policy);
        prefs_save("operator");
    }
    panel_done();
}
