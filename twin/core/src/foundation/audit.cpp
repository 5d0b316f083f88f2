// Audit records: levels and categories that filter records at the source, the line a record
// becomes (members in a fixed order, secrets masked), the chain rule, and the queue the writer
// thread takes lines from. Emitting never touches the disk.
#include "foundation/audit.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/audit_state.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/sha256.h"
#include "foundation/tr_format.h"

audit_state audit_g;
audit_hooks audit_hook;

static const char *const k_categories[] = {"machine", "operator", "program", "setup", "ai", "system"};
static const char *const k_severity[] = {"info", "warn", "error"};
void audit_lock(void)
{
    if (audit_g.lock) plat_mutex_lock(audit_g.lock);
}

void audit_unlock(void)
{
    if (audit_g.lock) plat_mutex_unlock(audit_g.lock);
}

static int clamp_level(long v) { return v < 0 ? 0 : v > 4 ? 4 : (int)v; }

static int general_level(void) { return audit_g.level; }

// ---- levels ----------------------------------------------------------------------------------

static int cat_level(const char *category)
{
    if (!category) return 0;
    int n = audit_g.n_slots;
    for (int i = 0; i < n; i++)   // slot names are cut to 15 bytes, so are the names looked up
        if (!strncmp(audit_g.slots[i].name, category, 15)) return audit_g.slots[i].level;
    return 0;
}

int audit_level(const char *category)
{
    int own = cat_level(category);
    return own > 0 ? own : general_level();
}

bool audit_wants(int level, const char *category)
{
    if (!audit_g.running) return false;
    int eff = audit_level(category);
    return eff > 0 && eff >= level;
}

void audit_set_level(int level)
{
    audit_g.level = clamp_level(level);
    audit_g.level_by_option = true;
}

void audit_set_cat_level(const char *category, int level)
{
    if (!category) return;
    audit_lock();
    char name[16];
    snprintf(name, sizeof name, "%s", category);
    int n = audit_g.n_slots, i = 0;
    while (i < n && strcmp(audit_g.slots[i].name, name)) i++;
    if (i == n && n < AUDIT_SLOTS) {
        memcpy(audit_g.slots[i].name, name, sizeof name);
        audit_g.slots[i].level = 0;
        audit_g.n_slots = n + 1;
    }
    if (i < AUDIT_SLOTS) audit_g.slots[i].level = clamp_level(level);
    audit_unlock();
}

// AUDIT_LEVEL: a level's name or a number that starts with a digit; -1 for anything else.
static int env_level(void)
{
    char v[64];
    if (!plat_env("AUDIT_LEVEL", v, sizeof v)) return -1;
    static const char *const names[] = {"off", "essential", "standard", "detailed", "debug"};
    for (int i = 0; i < 5; i++)
        if (!strcmp(v, names[i])) return i;
    if (!isdigit((unsigned char)v[0])) return -1;
    return clamp_level(strtol(v, nullptr, 10));
}

void audit_apply_settings(void)
{
    int env = env_level();
    if (env >= 0) audit_g.level = env;
    else if (!audit_g.level_by_option) audit_g.level = clamp_level((long)prefs_num("audit.level", 2));
    audit_g.retention_days = prefs_num("audit.retention_days", audit_g.retention_days);
    audit_g.max_mb = prefs_num("audit.max_mb", audit_g.max_mb);
    for (const char *c : k_categories) {
        char key[40];
        snprintf(key, sizeof key, "audit.cat_%s", c);
        audit_set_cat_level(c, (int)prefs_num(key, 0));
    }
}

void audit_settings_changed(void)
{
    int before = general_level();
    audit_apply_settings();
    int after = audit_g.level;
    if (after == before || !audit_wants(1, "system")) return;
    const char *en, *tr;
    audit_forms([] { return i18n_gettext("audit", "Audit log detail level: %d → %d (settings changed)"); },
                &en, &tr);
    char msg[1200], loc[2400];
    snprintf(msg, sizeof msg, en, before, after);
    tr_snprintf(loc, sizeof loc, tr, before, after);
    audit_emit_text(1, 0, "system", "audit.level", nullptr, nullptr, msg, loc);
}

// ---- the record line -------------------------------------------------------------------------

// Members whose key names a secret keep their key; the whole value becomes "***".
static void put_masked(jb_buf *b, const json_node *n)
{
    if (n && n->kind == JSON_OBJECT) {
        jb_puts(b, "{");
        for (size_t i = 0; i < n->count; i++) {
            if (i) jb_puts(b, ",");
            jb_str(b, n->keys[i]);
            jb_puts(b, ":");
            if (prefs_secret(n->keys[i])) jb_puts(b, "\"***\"");
            else put_masked(b, n->items[i]);
        }
        jb_puts(b, "}");
    } else if (n && n->kind == JSON_ARRAY) {
        jb_puts(b, "[");
        for (size_t i = 0; i < n->count; i++) {
            if (i) jb_puts(b, ",");
            put_masked(b, n->items[i]);
        }
        jb_puts(b, "]");
    } else {
        jb_json(b, n);
    }
}

static void put_data(jb_buf *b, const char *data)
{
    json_node *root = json_parse(data, nullptr, 0);
    if (root && (root->kind == JSON_OBJECT || root->kind == JSON_ARRAY)) {
        put_masked(b, root);
    } else {
        jb_puts(b, "{\"text\":");
        jb_str(b, data);
        jb_puts(b, "}");
    }
    json_free(root);
}

static void put_member(jb_buf *b, const char *key, const char *text)
{
    jb_puts(b, ",\"");
    jb_puts(b, key);
    jb_puts(b, "\":");
    jb_str(b, text);
}

void audit_line_text(jb_buf *b, const audit_event *ev, const char *stamp, uint64_t seq)
{
    jb_puts(b, "{\"ts\":");
    jb_str(b, stamp);
    jb_putf(b, ",\"seq\":%llu,\"pid\":%d", (unsigned long long)seq, audit_g.pid ? audit_g.pid : plat_pid());
    put_member(b, "proc", audit_g.proc[0] ? audit_g.proc : "kr5sim");
    int sev = ev->severity >= 0 && ev->severity <= 2 ? ev->severity : 0;
    jb_putf(b, ",\"lvl\":%d,\"sev\":\"%s\"", ev->level, k_severity[sev]);
    put_member(b, "cat", ev->category ? ev->category : "system");
    put_member(b, "act", ev->action ? ev->action : "?");
    jb_puts(b, ",\"who\":{\"kind\":");
    jb_str(b, ev->who_kind ? ev->who_kind : "system");
    jb_puts(b, ",\"name\":");
    jb_str(b, ev->who_name ? ev->who_name : audit_g.proc[0] ? audit_g.proc : "kr5sim");
    if (audit_given(ev->who_model)) put_member(b, "model", ev->who_model);
    jb_puts(b, "}");
    if (audit_given(ev->via)) put_member(b, "via", ev->via);
    if (audit_given(ev->machine)) put_member(b, "mc", ev->machine);
    if (ev->vt >= 0) jb_putf(b, ",\"vt\":%.3f", ev->vt);
    if (audit_given(ev->msg)) put_member(b, "msg", ev->msg);
    if (audit_given(ev->msg_loc) && strcmp(ev->msg_loc, ev->msg ? ev->msg : "")) {
        put_member(b, "msg_loc", ev->msg_loc);
        put_member(b, "lang", i18n_tag());
    }
    if (audit_given(ev->data)) {
        jb_puts(b, ",\"data\":");
        put_data(b, ev->data);
    }
    if (ev->ok == 0 || ev->ok == 1) jb_puts(b, ev->ok ? ",\"ok\":true" : ",\"ok\":false");
    if (ev->ms >= 0) jb_putf(b, ",\"ms\":%.0f", ev->ms);
    if (audit_given(ev->corr)) put_member(b, "corr", ev->corr);
    jb_puts(b, "}");
}

// The line being built, kept by each emitting thread so that building allocates nothing.
struct line_buf {
    jb_buf b = {};
    ~line_buf() { jb_free(&b); }
};
static thread_local line_buf t_line;

static void drop_oldest(void)
{
    audit_line *old = audit_g.head;
    audit_g.head = old->next;
    if (!audit_g.head) audit_g.tail = nullptr;
    audit_g.count--;
    audit_g.lost++;
    free(old);
}

// The local time stamp of now; the part up to the seconds is formatted once a second.
static void time_stamp(char *out, size_t size)
{
    static thread_local double t_second = -1;
    static thread_local char t_stamp[64];
    double now = plat_utc(), second = floor(now);
    if (second != t_second) {
        plat_time_iso(t_stamp, sizeof t_stamp, second);
        t_second = second;
    }
    snprintf(out, size, "%s", t_stamp);
    int ms = (int)((now - second) * 1000.0);
    ms = ms < 0 ? 0 : ms > 999 ? 999 : ms;
    if (strlen(out) > 23 && out[19] == '.') {
        out[20] = (char)('0' + ms / 100);
        out[21] = (char)('0' + ms / 10 % 10);
        out[22] = (char)('0' + ms % 10);
    }
}

void audit_emit(const audit_event *ev)
{
    if (!ev || !audit_wants(ev->level, ev->category)) return;
    char stamp[64];
    time_stamp(stamp, sizeof stamp);
    audit_lock();
    uint64_t seq = ++audit_g.seq;
    audit_unlock();

    // One allocation per queued line; the text is built in a buffer the thread keeps.
    jb_buf &b = t_line.b;
    b.len = 0;
    audit_line_text(&b, ev, stamp, seq);
    audit_line *line = b.text ? (audit_line *)malloc(sizeof *line + b.len + 1) : nullptr;
    if (!line) {
        audit_lock();
        audit_g.lost++;
        audit_unlock();
        return;
    }
    snprintf(line->day, sizeof line->day, "%.10s", stamp);
    line->json = (char *)(line + 1);
    memcpy(line->json, b.text, b.len + 1);
    line->next = nullptr;

    audit_lock();
    while (audit_g.count >= AUDIT_QUEUE_MAX) drop_oldest();
    bool was_empty = !audit_g.head;
    if (audit_g.tail) audit_g.tail->next = line;
    else audit_g.head = line;
    audit_g.tail = line;
    audit_g.count++;
    audit_unlock();
    // A queue that held lines already woke the writer, which has not taken them yet.
    if (was_empty && audit_g.wake) plat_event_set(audit_g.wake);
}

void audit_emit_text(int level, int severity, const char *category, const char *action,
                      const char *machine, const char *data, const char *msg, const char *loc)
{
    audit_event ev = {};
    ev.level = level;
    ev.severity = severity;
    ev.category = category;
    ev.action = action;
    ev.machine = machine;
    ev.vt = -1;
    ev.msg = msg;
    ev.msg_loc = loc;
    ev.data = data;
    ev.ok = -1;
    ev.ms = -1;
    audit_emit(&ev);
}

void audit(int level, int severity, const char *category, const char *action, const char *machine,
           const char *data, const char *format, ...)
{
    if (!audit_wants(level, category)) return;
    char msg[1200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    audit_emit_text(level, severity, category, action, machine, data, msg, nullptr);
}

void audit_tr(int level, int severity, const char *category, const char *action,
              const char *machine, const char *data, const char *format, ...)
{
    if (!audit_wants(level, category)) return;
    char msg[1200], loc[2400];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    i18n_english_begin();
    vsnprintf(msg, sizeof msg, format, ap);
    i18n_english_end();
    tr_vsnprintf(loc, sizeof loc, i18n_gettext("audit", format), again);
    va_end(again);
    va_end(ap);
    audit_emit_text(level, severity, category, action, machine, data, msg, loc);
}

// ---- short texts for data --------------------------------------------------------------------

static size_t char_start(const char *text, size_t at)
{
    while (at > 0 && ((unsigned char)text[at] & 0xC0) == 0x80) at--;
    return at;
}

void audit_str(char *buf, size_t size, const char *text, size_t limit)
{
    if (!buf || !size) return;
    if (!text) text = "";
    size_t len = strlen(text);
    jb_buf b = {};
    if (len <= limit) {
        jb_strn(&b, text, len);
    } else {
        size_t cut = char_start(text, limit);
        char note[48];
        snprintf(note, sizeof note, "... (%lu bytes)", (unsigned long)len);
        jb_buf raw = {};
        jb_put(&raw, text, cut);
        jb_puts(&raw, note);
        jb_strn(&b, raw.text, raw.len);
        jb_free(&raw);
    }
    snprintf(buf, size, "%s", b.text ? b.text : "\"\"");
    jb_free(&b);
}

void audit_json_brief(const json_node *n, size_t limit, jb_buf *out)
{
    if (n && n->kind == JSON_STRING && n->text && strlen(n->text) > limit) {
        size_t len = strlen(n->text), lines = 1;
        for (const char *p = n->text; *p; p++) lines += *p == '\n';
        size_t start = char_start(n->text, limit < 200 ? limit : 200);
        jb_putf(out, "{\"bytes\":%lu,\"lines\":%lu,\"start\":", (unsigned long)len, (unsigned long)lines);
        jb_strn(out, n->text, start);
        jb_puts(out, "}");
    } else if (n && (n->kind == JSON_OBJECT || n->kind == JSON_ARRAY)) {
        bool obj = n->kind == JSON_OBJECT;
        jb_puts(out, obj ? "{" : "[");
        for (size_t i = 0; i < n->count; i++) {
            if (i) jb_puts(out, ",");
            if (obj) {
                jb_str(out, n->keys[i]);
                jb_puts(out, ":");
            }
            audit_json_brief(n->items[i], limit, out);
        }
        jb_puts(out, obj ? "}" : "]");
    } else {
        jb_json(out, n);
    }
}

// ---- the chain -------------------------------------------------------------------------------

void audit_chain(const char prev[65], const char *text, size_t len, char out[65])
{
    sha256_ctx c;
    uint8_t d[32];
    sha256_init(&c);
    sha256_add(&c, prev, 64);
    sha256_add(&c, "\n", 1);
    sha256_add(&c, text, len);
    sha256_end(&c, d);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[64] = 0;
}

bool audit_has_suffix(const char *line, size_t len)
{
    if (len < 73) return false;
    const char *s = line + len - 72;
    if (memcmp(s, ",\"h\":\"", 6) || memcmp(s + 70, "\"}", 2)) return false;
    for (int i = 6; i < 70; i++)
        if (s[i] == '"' || s[i] == '\\') return false;
    return true;
}

void audit_chain_tail(const char *tail, size_t len, char out[65])
{
    while (len && (tail[len - 1] == '\n' || tail[len - 1] == '\r')) len--;
    if (!len) {
        memcpy(out, audit_zeros, 65);
        return;
    }
    size_t start = len;
    while (start && tail[start - 1] != '\n') start--;
    const char *line = tail + start;
    size_t n = len - start;
    if (audit_has_suffix(line, n)) {
        memcpy(out, line + n - 66, 64);
        out[64] = 0;
    } else {
        audit_chain(audit_zeros, line, n, out);
    }
}

bool audit_day_name(const char *name)
{
    if (strlen(name) != 22 || strncmp(name, "audit-", 6) || strcmp(name + 16, ".jsonl")) return false;
    for (int i = 6; i < 16; i++) {
        bool dash = i == 10 || i == 13;
        if (dash ? name[i] != '-' : !isdigit((unsigned char)name[i])) return false;
    }
    return true;
}

static int by_name(const void *a, const void *b)
{
    return strcmp(((const audit_file_entry *)a)->name, ((const audit_file_entry *)b)->name);
}

struct day_list {
    audit_file_entry *items;
    int count, cap;
};

static void add_day(const char *name, long long size, void *user)
{
    day_list *l = (day_list *)user;
    if (!audit_day_name(name)) return;
    if (l->count == l->cap) {
        int cap = l->cap ? l->cap * 2 : 16;
        void *p = realloc(l->items, (size_t)cap * sizeof *l->items);
        if (!p) return;
        l->items = (audit_file_entry *)p;
        l->cap = cap;
    }
    audit_file_entry *e = &l->items[l->count++];
    snprintf(e->name, sizeof e->name, "%s", name);
    e->size = size;
}

int audit_list_days(const char *dir, audit_file_entry **out)
{
    day_list l = {};
    if (dir) plat_list_dir(dir, add_day, &l);
    if (l.count) qsort(l.items, (size_t)l.count, sizeof *l.items, by_name);
    *out = l.items;
    return l.count;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
long audit_days_from_civil(int y, int m, int d)
{
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool audit_date_days(const char *date, long *days)
{
    int y, m, d;
    if (!date || sscanf(date, "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    *days = audit_days_from_civil(y, m, d);
    return true;
}
