// The AI activity model: one static record, two worker threads ("ai activity" asks the twin host
// for its status and sends the user's commands, "ai activity picture" fetches a run's picture),
// each handing its result over through a done flag that it sets last and the tick reads first.
#include "studio/studio_aiact.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/ai_host.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio/studio_ai.h"

namespace {

// cells holds count × columns strings; bytes holds one flag per row, which is 1 for an ended run.
// cap is the number of rows allocated. columns survives sac_t_free, so a freed table can be filled
// again.
struct sac_table {
    int count;
    int columns;
    char **cells;            // count × columns, row-major
    unsigned char *bytes;    // one per row
    int cap;
};

// Drops a UTF-8 sequence cut short at the end of a bounded copy.
void sac_utf8_tail(char *s)
{
    size_t n = strlen(s);
    size_t i = n;
    int back = 0;
    while (i > 0 && back < 4 && ((unsigned char)s[i - 1] & 0xC0) == 0x80) i--, back++;
    if (i == 0) return;
    unsigned char lead = (unsigned char)s[i - 1];
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (want > 1 && n - (i - 1) < want) s[i - 1] = 0;
}

// A size of 0 writes nothing; a null source gives "".
void sac_put(char *dst, size_t size, const char *src)
{
    if (!size) return;
    snprintf(dst, size, "%s", src ? src : "");
    sac_utf8_tail(dst);
}

// The format attribute lets the compiler check each call's arguments against its format.
void sac_fmt(char *dst, size_t size, const char *f, ...) __attribute__((format(printf, 3, 4)));
void sac_fmt(char *dst, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    vsnprintf(dst, size, f, ap);
    va_end(ap);
    sac_utf8_tail(dst);
}

// Frees every cell and the arrays, then resets the table but keeps columns, which sac_t_add needs
// for the next row.
void sac_t_free(sac_table *t)
{
    for (int i = 0; i < t->count * t->columns; i++) free(t->cells[i]);
    free(t->cells);
    free(t->bytes);
    int columns = t->columns;
    *t = sac_table{};
    t->columns = columns;
}

// Appends a row (missing cells are empty); a row that cannot be stored is dropped.
void sac_t_add(sac_table *t, const char *const *cells, unsigned char byte)
{
    // Capacity doubles from 8 rows. If the cells grow but the bytes cannot, the larger cells block
    // is kept, cap stays unchanged and the row is dropped; a later call tries again.
    if (t->count == t->cap) {
        int cap = t->cap ? t->cap * 2 : 8;
        char **c = (char **)realloc(t->cells, sizeof(char *) * (size_t)cap * (size_t)t->columns);
        if (!c) return;
        t->cells = c;
        unsigned char *b = (unsigned char *)realloc(t->bytes, (size_t)cap);
        if (!b) return;
        t->bytes = b;
        t->cap = cap;
    }
    // cells must point at least at `columns` entries; null entries become empty strings.
    char **row = t->cells + (size_t)t->count * (size_t)t->columns;
    for (int i = 0; i < t->columns; i++) {
        row[i] = strdup(cells[i] ? cells[i] : "");
        // When a copy fails, the cells of this row made so far are freed and count is unchanged,
        // so the table holds only whole rows.
        if (!row[i]) {
            for (int j = 0; j < i; j++) free(row[j]);
            return;
        }
    }
    t->bytes[t->count++] = byte;
}

// Compares shape, every cell as text and every row flag; sac_rows_make uses this to keep an
// unchanged table and its pointers.
bool sac_t_equal(const sac_table *a, const sac_table *b)
{
    if (a->count != b->count || a->columns != b->columns) return false;
    for (int i = 0; i < a->count * a->columns; i++)
        if (strcmp(a->cells[i] ? a->cells[i] : "", b->cells[i] ? b->cells[i] : "")) return false;
    for (int i = 0; i < a->count; i++)
        if (a->bytes[i] != b->bytes[i]) return false;
    return true;
}

// The headers are English keys marked for translation and translated when read through sac_tr.
// Each width array runs parallel to its header array.
const char *const sac_mcols[] = {
    i18n_mark("AI activity", "Machine"),       i18n_mark("AI activity", "Generation"),
    i18n_mark("AI activity", "State (as last read)"), i18n_mark("AI activity", "Read at"),
    i18n_mark("AI activity", "Now"),           i18n_mark("AI activity", "Last used by"),
    i18n_mark("AI activity", "Last used"),     i18n_mark("AI activity", "Started"),
    i18n_mark("AI activity", "Drive model")};
const int sac_mw[] = {80, 56, 300, 70, 50, 150, 70, 90, 90};
const char *const sac_rcols[] = {
    i18n_mark("AI activity", "Run"),        i18n_mark("AI activity", "Program"),
    i18n_mark("AI activity", "Machine"),    i18n_mark("AI activity", "Started by"),
    i18n_mark("AI activity", "State"),      i18n_mark("AI activity", "Progress"),
    i18n_mark("AI activity", "Stage")};
const int sac_rw[] = {60, 170, 80, 150, 50, 170, 250};
const char *const sac_ccols[] = {
    i18n_mark("AI activity", "AI client"),  i18n_mark("AI activity", "Version"),
    i18n_mark("AI activity", "Transport"),  i18n_mark("AI activity", "Protocol"),
    i18n_mark("AI activity", "Connected"),  i18n_mark("AI activity", "Calls"),
    i18n_mark("AI activity", "Active runs"), i18n_mark("AI activity", "Last tool"),
    i18n_mark("AI activity", "Last call")};
const int sac_cw[] = {170, 80, 70, 90, 80, 50, 50, 170, 90};

struct sac_col_list {
    const char *const *headers;
    const int *widths;
    int count;
};
// The counts 9, 7 and 9 must match the header and width arrays and the column counts in sac_A's
// tables.
const sac_col_list sac_lists[3] = {{sac_mcols, sac_mw, 9}, {sac_rcols, sac_rw, 7}, {sac_ccols, sac_cw, 9}};

// Window-thread state, except that answer belongs to the ask thread until done is set. pending
// queues one command while a thread runs, and a later one replaces it. status is the last status
// JSON taken. serial_at is the language serial the rows were built in; rows_serial grows with each
// changed table. counts hold machines and clients, -1 while unknown. wake is 1 until sac_end.
struct sac_model {
    sac_host_t hooks;
    bool shown;
    double next_ask;
    plat_thread *thread;
    std::atomic<bool> done;
    char command[200];
    bool start;
    char *answer;          // the thread's, until done
    char pending[200];
    bool pending_start;
    char *status;
    bool answered;
    int32_t serial_at;
    sac_table tables[3];
    int32_t rows_serial;
    int32_t counts[2];
    bool host_running;
    char status_line[1400];
    const char *message_id;
    char message_text[600];
    std::atomic<int> wake;
    sac_view_t view;
};

// The start state: no thread, not answered, serial_at -1 so the first build records the language,
// counts -1, wake on, and tables of 9, 7 and 9 columns.
sac_model sac_A = {{}, false, 0, nullptr, {false}, "", false, nullptr, "", false, nullptr, false, -1,
               {{0, 9, nullptr, nullptr, 0}, {0, 7, nullptr, nullptr, 0}, {0, 9, nullptr, nullptr, 0}},
               0, {-1, -1}, false, "", nullptr, "", {1}, {}};

// run, program, kind, path_flag, window_file and png are filled by sac_run_image before the thread
// starts. ok and error are the thread's output, read by sac_tick only after done.
struct sac_picture_job {
    plat_thread *thread;
    std::atomic<bool> done;
    char run[64];
    char program[200];
    char kind[24];
    bool path_flag;
    char window_file[1200];
    char png[1100];
    bool ok;
    char error[400];
};

sac_picture_job sac_img = {nullptr, {false}, "", "", "", false, "", "", false, ""};

void sac_wake_window(void)
{
    // Both threads call this. Once sac_end has cleared wake, a thread that finishes late no longer
    // wakes the window.
    if (sac_A.wake.load() && sac_A.hooks.wake) sac_A.hooks.wake();
}

void sac_set_message_id(const char *id)
{
    // An id is an English key translated each time the view is built, so the message follows a
    // language change; the free text is cleared so only one of the two shows.
    sac_A.message_id = id;
    sac_A.message_text[0] = 0;
}

// ---- asking the host ---------------------------------------------------------------------------

void sac_ask_thread(void *)
{
    plat_thread_name("ai activity");
    char err[300];
    // A queued command is sent first and its reply freed unread; start is passed to this call
    // only. The status is always asked afterwards, so every ask ends with fresh rows.
    if (sac_A.command[0]) json_free(ai_host_admin(sac_A.command, sac_A.start, nullptr, err, sizeof err, 20));
    json_node *reply = ai_host_admin("{\"cmd\":\"status\"}", false, nullptr, err, sizeof err, 5);
    char *text = nullptr;
    if (reply) {
        jb_buf b{};
        jb_json(&b, reply);
        text = jb_take(&b);
        json_free(reply);
    }
    // The answer is stored before the release store of done; the acquire load in sac_tick then
    // sees it. The reverse order could let the tick read a stale pointer.
    sac_A.answer = text;
    sac_A.done.store(true, std::memory_order_release);
    sac_wake_window();
}

// With no thread running, starts one for the command, or for a status ask only. While one runs, a
// non-empty command waits in pending and replaces any earlier one. A plain status ask is dropped,
// because the running thread fetches the status anyway.
void sac_ask(const char *command, bool start)
{
    if (!sac_A.thread) {
        sac_put(sac_A.command, sizeof sac_A.command, command);
        sac_A.start = start;
        free(sac_A.answer);
        sac_A.answer = nullptr;
        sac_A.done.store(false);
        // The next periodic ask is set 2 past now on plat_now's clock, counted from when this ask
        // starts.
        sac_A.next_ask = plat_now() + 2;
        sac_A.thread = plat_thread_start(sac_ask_thread, nullptr);
    } else if (command && command[0]) {
        sac_put(sac_A.pending, sizeof sac_A.pending, command);
        sac_A.pending_start = start;
    }
}

// A JSON string of at most `limit` bytes of text, within a command line.
void sac_command_with(char *out, size_t size, const char *head, const char *value, size_t limit)
{
    // limit must stay below 80; the callers use 60 and 40. The value is cut at a whole character,
    // escaped by jb_str and closed with "}". For example, the head plus "r7" gives
    // {"cmd":"stop_run","run":"r7"}.
    char cut[80];
    snprintf(cut, sizeof cut, "%.*s", (int)limit, value);
    sac_utf8_tail(cut);
    jb_buf b{};
    jb_puts(&b, head);
    jb_str(&b, cut);
    jb_puts(&b, "}");
    // If the buffer could not be allocated, b.text is null and the command becomes "".
    sac_put(out, size, b.text);
    jb_free(&b);
}

// ---- the rows ------------------------------------------------------------------------------------

// A local ISO time as HH:MM:SS when it is today's, else "MM-DD HH:MM".
void sac_when(char *out, size_t size, const char *iso, const char *today)
{
    // For text in the form YYYY-MM-DDTHH:MM:SS…, the first 10 bytes are compared with today's. On
    // the same day, the 8 bytes from index 11 give the time; on another day, bytes 5 to 9 and 11
    // to 15 give month-day and hour:minute. Text of 18 bytes or fewer is shown unchanged.
    size_t n = iso ? strlen(iso) : 0;
    if (!n) {
        sac_put(out, size, "");
    } else if (n <= 18) {
        sac_put(out, size, iso);
    } else if (!strncmp(iso, today, 10)) {
        sac_fmt(out, size, "%.8s", iso + 11);
    } else {
        sac_fmt(out, size, "%.5s %.5s", iso + 5, iso + 11);
    }
}

void sac_when_of(char *out, size_t size, json_node *o, const char *key, const char *today)
{
    sac_when(out, size, json_str(json_get(o, key), ""), today);
}

// Only a JSON boolean true counts; true as a string or 1 as a number does not.
bool sac_json_true(json_node *n) { return n && n->kind == JSON_BOOL && n->flag; }

const char *sac_tr(const char *english) { return i18n_gettext("AI activity", english); }

// Parses status into fresh tables and swaps in only the tables that changed. serial_at records the
// language, because the cells hold translated words and sac_tick rebuilds after a change. A
// missing or unparsable status counts as host not running and leaves all three tables empty.
void sac_rows_make(void)
{
    sac_table fresh[3] = {{0, 9, nullptr, nullptr, 0}, {0, 7, nullptr, nullptr, 0}, {0, 9, nullptr, nullptr, 0}};
    sac_A.serial_at = i18n_serial();
    json_node *s = sac_A.status ? json_parse(sac_A.status, nullptr, 0) : nullptr;
    sac_A.host_running = s != nullptr;
    if (!s) {
        sac_put(sac_A.status_line, sizeof sac_A.status_line,
            i18n_gettext(nullptr, "The twin host is not running: it starts by itself when an AI client connects, and "
                                  "its background machines with it."));
    } else {
        char today[48], started[40];
        plat_time_iso(today, sizeof today, plat_utc());
        const char *st = json_str(json_get(s, "started"), "");
        if (st[0]) sac_when(started, sizeof started, st, today);
        else sac_put(started, sizeof started, "?");
        // idle_exit_s is divided by 60 to give the minutes the sentence names. The two optional
        // parts are empty unless http_port is above 0 or retiring is true.
        sac_fmt(sac_A.status_line, sizeof sac_A.status_line,
            i18n_gettext(nullptr, "The twin host is running: process %.0f, started %s; connections: %.0f; unused for %.0f s "
                                  "(it quits after %.0f min)%s%s"),
            json_num(json_get(s, "pid"), 0), started, json_num(json_get(s, "connections"), 0),
            json_num(json_get(s, "idle_s"), 0), json_num(json_get(s, "idle_exit_s"), 0) / 60,
            json_num(json_get(s, "http_port"), 0) > 0 ? i18n_gettext(nullptr, "; local URL open") : "",
            sac_json_true(json_get(s, "retiring")) ? i18n_gettext(nullptr, "; making way for a new version") : "");
        json_node *machines = json_path(s, "pool.machines");
        for (size_t i = 0; machines && machines->kind == JSON_ARRAY && i < machines->count; i++) {
            json_node *m = machines->items[i];
            const char *kind = json_str(json_get(m, "kind"), "");
            // Machines of kind "hidden copy" get no row.
            if (!strcmp(kind, "hidden copy")) continue;
            bool window = !strcmp(kind, "window");
            char gen[32], read_at[40], used[40], start[40];
            // The window's machine has no generation, so a dash stands in its column.
            if (window) sac_put(gen, sizeof gen, "—");
            else sac_fmt(gen, sizeof gen, "%.0f", json_num(json_get(m, "generation"), 0));
            const char *state = json_str(json_get(m, "status"), "");
            sac_when_of(read_at, sizeof read_at, m, "status_at", today);
            sac_when_of(used, sizeof used, m, "last_used", today);
            sac_when_of(start, sizeof start, m, "started", today);
            const char *drive = json_str(json_get(m, "drive_model"), "");
            const char *cells[9] = {json_str(json_get(m, "name"), ""), gen, state[0] ? state : i18n_gettext("AI activity", "(not read yet)"),
                                    read_at, sac_json_true(json_get(m, "busy")) ? i18n_gettext("AI activity", "Busy") : i18n_gettext("AI activity", "Idle"),
                                    json_str(json_get(m, "last_client"), ""), used, start,
                                    window ? i18n_gettext("AI activity", "(the window's)") : drive[0] ? drive : i18n_gettext("AI activity", "Default (L1)")};
            sac_t_add(&fresh[0], cells, 0);
        }
        json_node *runs = json_path(s, "pool.runs");
        for (size_t i = 0; runs && runs->kind == JSON_ARRAY && i < runs->count; i++) {
            json_node *r = runs->items[i];
            bool done = sac_json_true(json_get(r, "done"));
            int lines = (int)json_num(json_get(r, "lines"), 0);
            char progress[120];
            // The plural form follows the total line count, with a negative count taken as 0.
            sac_fmt(progress, sizeof progress,
                i18n_ngettext(nullptr, "%d / %d line, %.1f s", "%d / %d lines, %.1f s", (uint64_t)(lines < 0 ? 0 : lines)),
                (int)json_num(json_get(r, "lines_answered"), 0), lines, json_num(json_get(r, "simulated_s"), 0));
            const char *cells[7] = {json_str(json_get(r, "run"), ""), json_str(json_get(r, "program"), ""),
                                    json_str(json_get(r, "machine"), ""), json_str(json_get(r, "client"), ""),
                                    done ? i18n_gettext("AI activity", "Ended") : i18n_gettext("AI activity", "Running"), progress, json_str(json_get(r, "stage"), "")};
            // Row flag 1 marks an ended run for the view.
            sac_t_add(&fresh[1], cells, done ? 1 : 0);
        }
        json_node *clients = json_get(s, "clients");
        for (size_t i = 0; clients && clients->kind == JSON_ARRAY && i < clients->count; i++) {
            json_node *c = clients->items[i];
            char since[40], last[40], calls[32], running[32];
            sac_when_of(since, sizeof since, c, "since", today);
            sac_when_of(last, sizeof last, c, "last_call", today);
            sac_fmt(calls, sizeof calls, "%.0f", json_num(json_get(c, "calls"), 0));
            sac_fmt(running, sizeof running, "%.0f", json_num(json_get(c, "running"), 0));
            // A client without a name shows "?".
            const char *cells[9] = {json_str(json_get(c, "client"), "?"), json_str(json_get(c, "version"), ""),
                                    json_str(json_get(c, "transport"), ""), json_str(json_get(c, "protocol"), ""),
                                    since, calls, running, json_str(json_get(c, "last_tool"), ""), last};
            sac_t_add(&fresh[2], cells, 0);
        }
        json_free(s);
    }
    // An unchanged table keeps its old strings, so pointers from sac_cell stay valid. Each
    // replaced table raises rows_serial, up to three times per build.
    for (int t = 0; t < 3; t++) {
        if (sac_t_equal(&fresh[t], &sac_A.tables[t])) {
            sac_t_free(&fresh[t]);
        } else {
            sac_t_free(&sac_A.tables[t]);
            sac_A.tables[t] = fresh[t];
            sac_A.rows_serial++;
        }
    }
    sac_A.counts[0] = sac_A.tables[0].count;
    // The second count is the clients table; runs are not counted.
    sac_A.counts[1] = sac_A.tables[2].count;
}

// ---- the view ------------------------------------------------------------------------------------

void sac_view_make(void)
{
    // Builds the view afresh and keeps it only when some field differs; then revision grows by
    // one, so the window can redraw exactly when revision changes. The message is translated again
    // on each build.
    sac_view_t v{};
    v.revision = sac_A.view.revision;
    v.rows_serial = sac_A.rows_serial;
    v.answered = sac_A.answered;
    v.host_running = sac_A.host_running;
    if (sac_A.answered) sac_put(v.status, sizeof v.status, sac_A.status_line);
    else sac_put(v.status, sizeof v.status, i18n_gettext(nullptr, "Asking the twin host…"));
    sai_window_line(v.window_line, sizeof v.window_line);
    sac_utf8_tail(v.window_line);
    v.ai_on = sai_settings()->on;
    if (sac_A.message_id) sac_put(v.message, sizeof v.message, i18n_gettext(nullptr, sac_A.message_id));
    else sac_put(v.message, sizeof v.message, sac_A.message_text);
    // -1 stands for unknown until the first answer.
    v.machines = sac_A.answered ? sac_A.counts[0] : -1;
    v.clients = sac_A.answered ? sac_A.counts[1] : -1;
    // Asking stays true while a thread runs or a command waits in pending.
    v.asking = sac_A.thread != nullptr || sac_A.pending[0];
    v.drawing = sac_img.thread != nullptr;
    bool same = v.rows_serial == sac_A.view.rows_serial && v.answered == sac_A.view.answered &&
                v.host_running == sac_A.view.host_running && !strcmp(v.status, sac_A.view.status) &&
                !strcmp(v.window_line, sac_A.view.window_line) && v.ai_on == sac_A.view.ai_on &&
                !strcmp(v.message, sac_A.view.message) && v.machines == sac_A.view.machines && v.clients == sac_A.view.clients &&
                v.asking == sac_A.view.asking && v.drawing == sac_A.view.drawing;
    if (!same) {
        v.revision++;
        sac_A.view = v;
    }
}

// ---- the run picture ---------------------------------------------------------------------------------

int sac_b64_value(unsigned char c)
{
    // The standard alphabet maps to 0 to 63. Any other character gives -1 and is skipped by the
    // decoder; "=" never gets here, because it ends the loop.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet; other characters are skipped, the first "=" ends the data.
unsigned char *sac_b64_decode(const char *in, size_t *len)
{
    size_t n = strlen(in);
    // Every 4 characters give at most 3 bytes, and the 3 extra bytes cover a last partial group.
    // Skipped characters only make the output shorter.
    unsigned char *out = (unsigned char *)malloc(n / 4 * 3 + 3);
    if (!out) return nullptr;
    uint32_t acc = 0;
    int bits = 0;
    size_t o = 0;
    for (size_t i = 0; i < n && in[i] != '='; i++) {
        int v = sac_b64_value((unsigned char)in[i]);
        if (v < 0) continue;
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        // Each character adds 6 bits, and a byte is taken whenever 8 are ready: 4 characters give
        // 24 bits and 3 bytes, while 2 characters give 12 bits, one byte and 4 bits dropped. Only
        // the newest bits + 8 bits of acc are read, so old bits shifting out of 32 do no harm.
        if (bits >= 8) {
            bits -= 8;
            out[o++] = (unsigned char)(acc >> bits);
        }
    }
    *len = o;
    return out;
}

// Keeps ASCII letters, digits and hyphens and turns every other byte into '_', so a multi-byte
// character gives one '_' per byte. At most limit bytes are kept, and no more than size - 1.
void sac_name_safe(char *out, size_t size, const char *in, size_t limit)
{
    size_t i = 0;
    for (; in[i] && i < limit && i + 1 < size; i++) {
        unsigned char c = (unsigned char)in[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out[i] = ok ? (char)c : '_';
    }
    out[i] = 0;
}

// The pictures folder: private to the user, never the shared temporary folder.
bool sac_picture_dir(char *out, size_t size)
{
    // The state folder's pictures subfolder is created with mode 0700, or an existing one is
    // reused. lstat does not follow links, so it is used only as a real directory owned by the
    // effective user; otherwise the private folder is used. %.900s keeps the path within the
    // caller's 1000 bytes.
    const char *state = plat_state_dir();
    if (state) {
        snprintf(out, size, "%.900s/pictures", state);
        if (mkdir(out, 0700) == 0 || errno == EEXIST) {
            struct stat st;
            if (lstat(out, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return true;
        }
    }
    const char *priv = plat_private_dir();
    if (!priv) return false;
    snprintf(out, size, "%.900s", priv);
    return true;
}

// A fresh file beside the final name, then renamed over it: an existing file or link of that
// name is replaced, never written through.
bool sac_write_png(const char *path, const unsigned char *bytes, size_t len)
{
    char tmp[1200];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    // A stale temporary file is removed first, because O_EXCL would make the open fail on it.
    // O_NOFOLLOW refuses a link at that name, and the file is created with mode 0600.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t at = 0;
    // Partial writes continue from where they stopped and EINTR retries; an error or a zero write
    // stops the loop, and the size check below reports it.
    while (at < len) {
        ssize_t w = write(fd, bytes + at, len - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        at += (size_t)w;
    }
    bool ok = at == len;
    // A failed close also counts as a failed write, since buffered data may be lost; on any
    // failure the temporary file is removed and the old picture stays.
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp, path) != 0) ok = false;
    if (!ok) unlink(tmp);
    return ok;
}

// When the text starts with '[', its first line is dropped. Breaks become spaces so the error fits
// in one message line, and an empty result gets a fixed text.
void sac_picture_error_text(const char *text)
{
    const char *t = text;
    if (t[0] == '[') {
        const char *nl = strchr(t, '\n');
        if (nl) t = nl + 1;
    }
    sac_put(sac_img.error, sizeof sac_img.error, t);
    for (char *p = sac_img.error; *p; p++)
        if (*p == '\r' || *p == '\n') *p = ' ';
    if (!sac_img.error[0]) sac_put(sac_img.error, sizeof sac_img.error, "the call failed");
}

// Takes the first image entry and the first non-empty text entry of the content array. The image
// is used unless isError is true; otherwise the text becomes the error, and a reply with neither
// gets a fixed error. A reply that does not parse gives the parser's own message.
void sac_picture_result(const char *text)
{
    char err[200] = "";
    json_node *r = json_parse(text, err, sizeof err);
    if (!r) {
        sac_put(sac_img.error, sizeof sac_img.error, err);
        return;
    }
    const char *data = nullptr, *said = nullptr;
    json_node *content = json_get(r, "content");
    for (size_t i = 0; content && content->kind == JSON_ARRAY && i < content->count; i++) {
        json_node *e = content->items[i];
        const char *type = json_str(json_get(e, "type"), "");
        if (!data && !strcmp(type, "image")) data = json_str(json_get(e, "data"), "");
        if (!said && !strcmp(type, "text")) {
            const char *t = json_str(json_get(e, "text"), "");
            if (t[0]) said = t;
        }
    }
    if (data && !sac_json_true(json_get(r, "isError"))) {
        size_t len = 0;
        unsigned char *bytes = sac_b64_decode(data, &len);
        // An empty decode and a failed write both end with "could not write" and the file's path.
        if (bytes && len && sac_write_png(sac_img.png, bytes, len)) sac_img.ok = true;
        else sac_fmt(sac_img.error, sizeof sac_img.error, "could not write %.300s", sac_img.png);
        free(bytes);
    } else if (said) {
        sac_picture_error_text(said);
    } else {
        sac_put(sac_img.error, sizeof sac_img.error, "no picture in the answer");
    }
    json_free(r);
}

// Builds {"run":…,"kind":…} with "path":true added when asked, opens a client, with the window
// file as an option when there is one, and calls result_image. done is stored last, with release,
// so the tick reads ok, error and png only after the thread has written them.
void sac_img_thread(void *)
{
    plat_thread_name("ai activity picture");
    jb_buf a{};
    jb_puts(&a, "{\"run\":");
    jb_str(&a, sac_img.run);
    jb_puts(&a, ",\"kind\":");
    jb_str(&a, sac_img.kind);
    if (sac_img.path_flag) jb_puts(&a, ",\"path\":true");
    jb_puts(&a, "}");
    // If building the arguments fails, args is null and no call is made; the error is then the
    // client's message or the fixed text.
    json_node *args = a.text ? json_parse(a.text, nullptr, 0) : nullptr;
    jb_free(&a);
    const char *opts[] = {"--window-file", sac_img.window_file, nullptr};
    char msg[400] = "";
    ai_host_client *c = ai_host_client_open("Ferrowvale Studio window", sac_img.window_file[0] ? opts : nullptr, msg, sizeof msg);
    jb_buf result{};
    bool called = c && args && ai_host_client_call(c, "result_image", args, &result, nullptr, msg, sizeof msg);
    ai_host_client_close(c);
    json_free(args);
    if (called && result.text) sac_picture_result(result.text);
    else sac_put(sac_img.error, sizeof sac_img.error, msg[0] ? msg : "the call failed");
    jb_free(&result);
    sac_img.done.store(true, std::memory_order_release);
    sac_wake_window();
}

// The run must be a row of the runs table with a non-empty run id. sac_cell returns "" for a bad
// row, so reading the cell before the range test gives "" rather than an out-of-range read.
bool sac_run_row(int row, const char **run)
{
    *run = sac_cell(SAC_RUNS, row, 0);
    return row >= 0 && row < sac_A.tables[1].count && (*run)[0];
}

}  // namespace

// ---- the interface -----------------------------------------------------------------------------------

void sac_set_host(const sac_host_t *host) { sac_A.hooks = host ? *host : sac_host_t{}; }

// Showing starts a status ask unless one is running. Hiding only stops sac_tick from scheduling
// new asks; a running ask still finishes.
void sac_show(bool shown)
{
    sac_A.shown = shown;
    if (shown && !sac_A.thread) sac_ask(nullptr, false);
    sac_view_make();
}

// Order: take a finished status ask, take a finished picture, rebuild the rows after a language
// change, start a due periodic ask, then rebuild the view. Returns the wait until the next tick:
// 0.1 while a thread runs, 0 when hidden and idle, or else the time left to the next ask, at least
// 0.05. For example, next_ask 12.0 and now 10.5 give 1.5.
double sac_tick(double now)
{
    // The acquire load pairs with the thread's release store, so the answer it wrote is visible
    // here.
    if (sac_A.thread && sac_A.done.load(std::memory_order_acquire)) {
        plat_thread_join(sac_A.thread);
        sac_A.thread = nullptr;
        free(sac_A.status);
        // The answer becomes the status. A null answer, when the host did not reply, is shown as
        // "host not running".
        sac_A.status = sac_A.answer;
        sac_A.answer = nullptr;
        sac_A.answered = true;
        sac_rows_make();
        sai_host_answer(sac_A.status);
        if (sac_A.pending[0]) {
            // The queued command is copied because pending is emptied before sac_ask runs; with no
            // thread left, sac_ask now starts a new one with it.
            char cmd[200];
            sac_put(cmd, sizeof cmd, sac_A.pending);
            sac_A.pending[0] = 0;
            sac_ask(cmd, sac_A.pending_start);
        }
    }
    if (sac_img.thread && sac_img.done.load(std::memory_order_acquire)) {
        plat_thread_join(sac_img.thread);
        sac_img.thread = nullptr;
        // On success, the message is cleared and the picture hook, if set, gets the file path and
        // a translated title.
        if (sac_img.ok) {
            sac_set_message_id(nullptr);
            char title[400];
            sac_fmt(title, sizeof title, i18n_gettext("AI activity", "Result picture of run %s (%s)"), sac_img.run, sac_img.program);
            if (sac_A.hooks.picture) sac_A.hooks.picture(sac_img.png, title);
        } else {
            sac_A.message_id = nullptr;
            sac_fmt(sac_A.message_text, sizeof sac_A.message_text,
                i18n_gettext("AI activity", "The run's picture could not be drawn: %s"), sac_img.error);
        }
    }
    // The rows hold translated words, so a language change rebuilds them from the status already
    // held.
    if (sac_A.answered && sac_A.serial_at != i18n_serial()) sac_rows_make();
    // Periodic asks run only while the view is shown.
    if (sac_A.shown && !sac_A.thread && now >= sac_A.next_ask) sac_ask(nullptr, false);
    sac_view_make();
    if (sac_A.thread || sac_img.thread) return 0.1;
    if (!sac_A.shown) return 0;
    double left = sac_A.next_ask - now;
    return left < 0.05 ? 0.05 : left;
}

void sac_end(void)
{
    // wake is cleared first, so a thread that finishes during shutdown does not wake the window.
    sac_A.wake.store(0);
    sac_A.shown = false;
    // Waits at most 200 × 0.05 = 10 of plat_sleep's units for both threads. Only a thread that has
    // finished is joined below; one still working keeps its pointer.
    for (int i = 0; i < 200; i++) {
        bool working = (sac_A.thread && !sac_A.done.load(std::memory_order_acquire)) ||
                       (sac_img.thread && !sac_img.done.load(std::memory_order_acquire));
        if (!working) break;
        plat_sleep(0.05);
    }
    if (sac_A.thread && sac_A.done.load(std::memory_order_acquire)) {
        plat_thread_join(sac_A.thread);
        sac_A.thread = nullptr;
        free(sac_A.answer);
        sac_A.answer = nullptr;
    }
    if (sac_img.thread && sac_img.done.load(std::memory_order_acquire)) {
        plat_thread_join(sac_img.thread);
        sac_img.thread = nullptr;
    }
    // The queued command, the status text and all tables are dropped, and counts return to -1, so
    // a later show starts from nothing.
    sac_A.pending[0] = 0;
    free(sac_A.status);
    sac_A.status = nullptr;
    for (sac_table &t : sac_A.tables) sac_t_free(&t);
    // Back to the state of a fresh start, so a later start asks anew.
    sac_A.answered = false;
    sac_A.host_running = false;
    sac_A.counts[0] = sac_A.counts[1] = -1;
    sac_set_message_id(nullptr);
    sac_view_make();
}

const sac_view_t *sac_view(void) { return &sac_A.view; }

int sac_rows(int table) { return table >= 0 && table < 3 ? sac_A.tables[table].count : 0; }

// Returns "" for any table, row or column out of range. The pointer stays valid until
// sac_rows_make replaces that table or sac_end frees it.
const char *sac_cell(int table, int row, int column)
{
    if (table < 0 || table > 2) return "";
    const sac_table &t = sac_A.tables[table];
    if (row < 0 || row >= t.count || column < 0 || column >= t.columns) return "";
    const char *c = t.cells[(size_t)row * (size_t)t.columns + (size_t)column];
    return c ? c : "";
}

// Returns the first row whose first column equals name, or -1 when there is none or the arguments
// are out of range.
int sac_row_of(int table, const char *name)
{
    if (!name || table < 0 || table > 2) return -1;
    for (int r = 0; r < sac_A.tables[table].count; r++)
        if (!strcmp(sac_cell(table, r, 0), name)) return r;
    return -1;
}

// The column counts come from sac_lists: 9, 7 and 9.
int sac_columns(int table) { return table >= 0 && table < 3 ? sac_lists[table].count : 0; }

const char *sac_column(int table, int column)
{
    if (column < 0 || column >= sac_columns(table)) return "";
    return sac_tr(sac_lists[table].headers[column]);
}

int sac_column_width(int table, int column)
{
    if (column < 0 || column >= sac_columns(table)) return 0;
    return sac_lists[table].widths[column];
}

const char *sac_text(int kind)
{
    // Kinds 0 to 6 are the dialog's fixed texts; they are translated on each call in the empty
    // context.
    static const char *const texts[] = {
        i18n_mark("", "AI activity (background machines, runs, connected AI clients)"),
        i18n_mark("", "The window's AI switch"),
        i18n_mark("", "Background machines (the AI's, not seen in the window; \"window\" is the machine in your window)"),
        i18n_mark("", "Runs (simulations, optimizations; the last 16)"),
        i18n_mark("", "Connected AI clients (through the twin host)"),
        i18n_mark("", "AI activity"),
        i18n_mark("", "Stop the twin host? Its background machines and the runs going on end; the next call of an AI "
                           "client starts a new host, and the client is told that the machines are new.")};
    return kind >= 0 && kind < 7 ? i18n_gettext(nullptr, texts[kind]) : "";
}

const char *sac_button(int kind)
{
    // Kinds 0 to 5 are the dialog's buttons, in the order of sac_button_enabled's cases.
    static const char *const labels[] = {
        i18n_mark("AI activity", "Stop selected run"),      i18n_mark("AI activity", "Picture of selected run"),
        i18n_mark("AI activity", "Close selected machine"), i18n_mark("AI activity", "Stop host"),
        i18n_mark("AI activity", "Start host"),             i18n_mark("AI activity", "Refresh")};
    return kind >= 0 && kind < 6 ? sac_tr(labels[kind]) : "";
}

bool sac_button_enabled(int kind)
{
    switch (kind) {
    // Stop run, close machine and refresh stay enabled because each one reports when no row is
    // selected. Picture waits for the running picture to end, and start and stop host follow
    // host_running.
    case 0: case 2: case 5: return true;
    case 1: return sac_img.thread == nullptr;
    case 3: return sac_A.host_running;
    case 4: return !sac_A.host_running;
    default: return false;
    }
}

bool sac_stop_run(int row)
{
    const char *run;
    // The run id goes into the command cut to 60 bytes; without a valid row, only the hint is set.
    bool ok = sac_run_row(row, &run);
    if (ok) {
        char cmd[200];
        sac_command_with(cmd, sizeof cmd, "{\"cmd\":\"stop_run\",\"run\":", run, 60);
        sac_ask(cmd, false);
        sac_set_message_id(i18n_mark("", "Asked the host to stop the selected run"));
    } else {
        sac_set_message_id(i18n_mark("", "First select a row under \"Runs\""));
    }
    sac_view_make();
    return ok;
}

bool sac_close_machine(int row)
{
    bool ok = false;
    const char *name = sac_cell(SAC_MACHINES, row, 0);
    // The machine named "window" is refused with its own message; any other named row in range is
    // sent cut to 40 bytes.
    if (row >= 0 && row < sac_A.tables[0].count && !strcmp(name, "window")) {
        sac_set_message_id(i18n_mark("", "\"window\" is the machine in your window; it cannot be closed from here"));
    } else if (row >= 0 && row < sac_A.tables[0].count && name[0]) {
        char cmd[200];
        sac_command_with(cmd, sizeof cmd, "{\"cmd\":\"close_machine\",\"name\":", name, 40);
        sac_ask(cmd, false);
        sac_set_message_id(i18n_mark("", "Asked the host to close the selected machine: when the AI uses that name "
                                          "again, it gets a new one and is told so"));
        ok = true;
    } else {
        sac_set_message_id(i18n_mark("", "First select a row under \"Background machines\""));
    }
    sac_view_make();
    return ok;
}

bool sac_run_image(int row, const char *kind)
{
    // Only one picture at a time: a second request is ignored without a message while the first
    // one draws.
    if (sac_img.thread) return false;
    const char *run;
    if (!sac_run_row(row, &run)) {
        sac_set_message_id(i18n_mark("", "First select a row under \"Runs\""));
        sac_view_make();
        return false;
    }
    char dir[1000];
    if (!sac_picture_dir(dir, sizeof dir)) {
        sac_A.message_id = nullptr;
        sac_fmt(sac_A.message_text, sizeof sac_A.message_text, i18n_gettext("AI activity", "The run's picture could not be drawn: %s"),
            "no private folder for pictures");
        sac_view_make();
        return false;
    }
    sac_put(sac_img.run, sizeof sac_img.run, run);
    sac_put(sac_img.program, sizeof sac_img.program, sac_cell(SAC_RUNS, row, 1));
    // An empty or null kind asks for the workpiece picture with the path flag set.
    sac_img.path_flag = !kind || !kind[0];
    sac_put(sac_img.kind, sizeof sac_img.kind, sac_img.path_flag ? "workpiece" : kind);
    sac_put(sac_img.window_file, sizeof sac_img.window_file, sai_window_file());
    char r[64], k[24];
    // The run and kind are reduced to letters, digits and hyphens, so they cannot put separators
    // into the file path. For example, run "r 7/a" with no kind gives the parts "r_7_a" and
    // "workpiece".
    sac_name_safe(r, sizeof r, sac_img.run, 63);
    sac_name_safe(k, sizeof k, sac_img.kind, 23);
    snprintf(sac_img.png, sizeof sac_img.png, "%.900s/ferrowvale-run-%s-%s.png", dir, r, k);
    sac_img.done.store(false);
    sac_img.ok = false;
    sac_img.error[0] = 0;
    // Every input and the ok and error fields are set before the thread starts, because the thread
    // reads sac_img without a lock.
    sac_img.thread = plat_thread_start(sac_img_thread, nullptr);
    sac_set_message_id(i18n_mark("", "Drawing the selected run's picture…"));
    sac_view_make();
    return true;
}

bool sac_stop_host(void)
{
    // The quit command goes through the usual ask, so the status read after it shows whether the
    // host is gone.
    sac_ask("{\"cmd\":\"quit\",\"why\":\"the user stopped it in the window's AI activity\"}", false);
    sac_set_message_id(i18n_mark("", "Asked the host to quit"));
    sac_view_make();
    return true;
}

bool sac_start_host(void)
{
    // The ping is sent with start true, the only caller that passes it, and the status follows in
    // the same ask.
    sac_ask("{\"cmd\":\"ping\"}", true);
    sac_set_message_id(i18n_mark("", "Starting the twin host"));
    sac_view_make();
    return true;
}

bool sac_refresh(void)
{
    // A refresh while an ask runs is skipped and returns false; the running ask brings fresh rows
    // anyway.
    bool asked = !sac_A.thread;
    if (asked) sac_ask(nullptr, false);
    sac_view_make();
    return asked;
}

void sac_set_ai(bool on)
{
    // sai_switch is called only when the setting actually changes.
    if (sai_settings()->on != on) sai_switch(on);
    sac_view_make();
}

void sac_rows_from(const char *status_json)
{
    free(sac_A.status);
    // The caller's status is copied and shown without asking the host; null is shown as "host not
    // running".
    sac_A.status = status_json ? strdup(status_json) : nullptr;
    sac_A.answered = true;
    sac_rows_make();
    sac_view_make();
}
