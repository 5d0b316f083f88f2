// Settings store. Owns the in-memory table of settings and "settings.json". Values are kept as
// JSON text and parsed by the getters outside the lock. A save locks the file, reads it again and
// writes back what other processes saved together with this process's own changes, so two
// processes saving at once lose nothing.
#include "foundation/prefs.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"

static const int MAX_SETTINGS = 128;

struct prefs_setting {
    char key[64];
    char *value;      // JSON text, or null
    char *saved;      // the text last read from or written to the file: the change baseline
};

static struct {
    prefs_setting settings[MAX_SETTINGS];
    int count;
    bool loaded;
    bool no_import;
    char path[1200];
} prefs_g;

static plat_mutex *store_lock(void)
{
    static plat_mutex *m = plat_mutex_new();
    return m;
}

static void prefs_lock(void) { plat_mutex_lock(store_lock()); }
static void prefs_unlock(void) { plat_mutex_unlock(store_lock()); }

static char *dup(const char *s) { return s ? strdup(s) : nullptr; }

// ---- the table (callers hold the lock) -------------------------------------------------------

static prefs_setting *prefs_find(const char *key)
{
    char k[64];
    snprintf(k, sizeof k, "%s", key);
    for (int i = 0; i < prefs_g.count; i++)
        if (!strcmp(prefs_g.settings[i].key, k)) return &prefs_g.settings[i];
    return nullptr;
}

static prefs_setting *add(const char *key)
{
    if (prefs_g.count >= MAX_SETTINGS) return nullptr;
    prefs_setting *s = &prefs_g.settings[prefs_g.count++];
    snprintf(s->key, sizeof s->key, "%s", key);
    s->value = s->saved = nullptr;
    return s;
}

static void drop_all(void)
{
    for (int i = 0; i < prefs_g.count; i++) {
        free(prefs_g.settings[i].value);
        free(prefs_g.settings[i].saved);
    }
    prefs_g.count = 0;
}

static bool unchanged(const prefs_setting *s)
{
    return s->saved && s->value && !strcmp(s->saved, s->value);
}

// A value as the file holds it: both the value and the baseline.
static void set_from_file(const char *key, const char *text)
{
    prefs_setting *s = prefs_find(key);
    if (!s && !(s = add(key))) return;
    free(s->value);
    free(s->saved);
    s->value = dup(text);
    s->saved = dup(text);
}

// ---- the file --------------------------------------------------------------------------------

// Writes the path into buf and the store; false without a state folder.
static bool settings_path(char *buf, size_t size)
{
    const char *dir = plat_state_dir();
    if (dir) snprintf(buf, size, "%s/settings.json", dir);
    else buf[0] = 0;
    prefs_lock();
    snprintf(prefs_g.path, sizeof prefs_g.path, "%s", buf);
    prefs_unlock();
    return dir != nullptr;
}

// Calls fn(key, compact JSON text) for every setting in a parsed file.
template <class Fn>
static void each_in_file(json_node *root, Fn fn)
{
    if (!root || root->kind != JSON_OBJECT) return;
    for (size_t i = 0; i < root->count; i++) {
        json_node *section = root->items[i];
        if (section->kind != JSON_OBJECT) continue;
        for (size_t j = 0; j < section->count; j++) {
            char key[64];
            snprintf(key, sizeof key, "%s.%s", root->keys[i], section->keys[j]);
            jb_buf text = {};
            jb_json(&text, section->items[j]);
            fn(key, text.text);
            jb_free(&text);
        }
    }
}

static void ensure_loaded(void)
{
    prefs_lock();
    bool loaded = prefs_g.loaded;
    prefs_unlock();
    if (!loaded) prefs_load();
}

void prefs_load(void)
{
    char path[1200];
    json_node *root = settings_path(path, sizeof path) ? json_load(path, nullptr, 0) : nullptr;
    prefs_lock();
    drop_all();
    each_in_file(root, set_from_file);
    prefs_g.loaded = true;
    prefs_unlock();
    json_free(root);
}

const char *prefs_file(void)
{
    char path[1200];
    return settings_path(path, sizeof path) ? prefs_g.path : nullptr;
}

// ---- reading ---------------------------------------------------------------------------------

static char *copy_value(const char *key)
{
    if (!key) return nullptr;
    ensure_loaded();
    prefs_lock();
    prefs_setting *s = prefs_find(key);
    char *v = s ? dup(s->value) : nullptr;
    prefs_unlock();
    return v;
}

static json_node *parsed(const char *key)
{
    char *text = copy_value(key);
    json_node *n = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    return n;
}

bool prefs_raw(const char *key, char *buf, size_t cap)
{
    char *text = copy_value(key);
    if (text && cap) snprintf(buf, cap, "%s", text);
    free(text);
    return text != nullptr;
}

int prefs_count(void)
{
    ensure_loaded();
    prefs_lock();
    int n = prefs_g.count;
    prefs_unlock();
    return n;
}

bool prefs_at(int index, char *key, size_t keycap, char *value, size_t valuecap)
{
    ensure_loaded();
    prefs_lock();
    bool ok = index >= 0 && index < prefs_g.count;
    if (ok) {
        const prefs_setting *s = &prefs_g.settings[index];
        if (keycap) snprintf(key, keycap, "%s", s->key);
        if (valuecap) snprintf(value, valuecap, "%s", s->value ? s->value : "");
    }
    prefs_unlock();
    return ok;
}

bool prefs_has(const char *key)
{
    json_node *n = parsed(key);
    json_free(n);
    return n != nullptr;
}

double prefs_num(const char *key, double def)
{
    json_node *n = parsed(key);
    double v = def;
    if (n && n->kind == JSON_NUMBER) v = n->number;
    else if (n && n->kind == JSON_BOOL) v = n->flag ? 1 : 0;
    json_free(n);
    return v;
}

bool prefs_bool(const char *key, bool def)
{
    json_node *n = parsed(key);
    bool v = def;
    if (n && n->kind == JSON_BOOL) v = n->flag;
    else if (n && n->kind == JSON_NUMBER) v = n->number != 0;
    json_free(n);
    return v;
}

const char *prefs_str(const char *key, const char *def, char *buf, size_t cap)
{
    json_node *n = parsed(key);
    const char *v = n && n->kind == JSON_STRING ? n->text : def ? def : "";
    if (cap) snprintf(buf, cap, "%s", v);
    json_free(n);
    return buf;
}

// ---- changing --------------------------------------------------------------------------------

static void set_text(const char *key, const char *text)
{
    if (!key || !text) return;
    ensure_loaded();
    prefs_lock();
    prefs_setting *s = prefs_find(key);
    if (!s) s = add(key);
    if (s) {
        free(s->value);
        s->value = dup(text);
    }
    prefs_unlock();
}

// Not-a-number and infinities have no JSON form; "nan" in the file would lose every setting.
void prefs_set_num(const char *key, double value)
{
    char text[64];
    if (!std::isfinite(value))
        snprintf(text, sizeof text, "null");
    else if (value == std::trunc(value) && value >= -9223372036854775808.0 &&
             value < 9223372036854775808.0)
        snprintf(text, sizeof text, "%lld", (long long)value);
    else
        snprintf(text, sizeof text, "%.6g", value);
    set_text(key, text);
}

void prefs_set_bool(const char *key, bool value) { set_text(key, value ? "true" : "false"); }

void prefs_set_str(const char *key, const char *text)
{
    jb_buf b = {};
    jb_str(&b, text);
    set_text(key, b.text);
    jb_free(&b);
}

// One rule for the settings store and the audit log's masking: in any case, a name that holds
// secret, password, passphrase or credential, or whose last word (after ".", "_" or "-") is a
// token or key word. "author" and the usage count "tokens" are not secrets.
bool prefs_secret(const char *key)
{
    if (!key) return false;
    char low[128];
    size_t n = 0;
    for (; key[n] && n < sizeof low - 1; n++) low[n] = (char)tolower((unsigned char)key[n]);
    low[n] = 0;
    for (const char *part : {"secret", "password", "passphrase", "credential"})
        if (strstr(low, part)) return true;
    const char *last = low;
    for (const char *p = low; *p; p++)
        if (*p == '.' || *p == '_' || *p == '-') last = p + 1;
    for (const char *word : {"token", "key", "keys", "apikey", "auth", "authorization"})
        if (!strcmp(last, word)) return true;
    return false;
}

void prefs_no_import(void)
{
    prefs_lock();
    prefs_g.no_import = true;
    prefs_unlock();
}

// ---- saving ----------------------------------------------------------------------------------

// Settings another process saved since we read the file: taken for every key this process has
// not changed itself.
static void take_from_file(json_node *root)
{
    each_in_file(root, [](const char *key, const char *text) {
        prefs_setting *s = prefs_find(key);
        if (!s || unchanged(s)) set_from_file(key, text);
    });
}

static int by_key(const void *a, const void *b)
{
    return strcmp(((const prefs_setting *)a)->key, ((const prefs_setting *)b)->key);
}

static void note_change(jb_buf *changes, const prefs_setting *s)
{
    jb_puts(changes, changes->len ? "," : "{");
    jb_str(changes, s->key);
    if (prefs_secret(s->key)) {
        jb_puts(changes, ":{\"from\":\"***\",\"to\":\"***\"}");
        return;
    }
    jb_puts(changes, ":{\"from\":");
    jb_puts(changes, s->saved ? s->saved : "null");
    jb_puts(changes, ",\"to\":");
    jb_puts(changes, s->value);
    jb_puts(changes, "}");
}

// The file text, one line per section; the changes since the last save go into `changes` and
// become the new baseline.
static void write_text(jb_buf *text, jb_buf *changes)
{
    const char *section = nullptr;
    size_t section_len = 0;
    jb_puts(text, "{");
    for (int i = 0; i < prefs_g.count; i++) {
        prefs_setting *s = &prefs_g.settings[i];
        const char *dot = strchr(s->key, '.');
        if (!dot || !s->value) continue;
        size_t len = (size_t)(dot - s->key);
        if (section && len == section_len && !strncmp(section, s->key, len)) {
            jb_puts(text, ", ");
        } else {
            jb_puts(text, section ? "},\n " : "\n ");
            jb_strn(text, s->key, len);
            jb_puts(text, ": {");
            section = s->key;
            section_len = len;
        }
        jb_str(text, dot + 1);
        jb_puts(text, ": ");
        jb_puts(text, s->value);
        if (unchanged(s)) continue;
        note_change(changes, s);
        free(s->saved);
        s->saved = dup(s->value);
    }
    jb_puts(text, section ? "}\n}\n" : "}\n");
}

// Written beside the file and moved over it, so the file is always whole.
static bool write_file(const char *path, const char *text, size_t len)
{
    char tmp[1300];
    snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path, (unsigned long)plat_pid());
    plat_out o;
    FILE *f = plat_out_open(&o, path, tmp);
    if (!f) return false;
    if (plat_out_close(&o, fwrite(text, 1, len, f) == len)) return true;
    plat_remove(tmp);
    return false;
}

static FILE *lock_file(const char *path)
{
    char name[1300];
    snprintf(name, sizeof name, "%s.lock", path);
    FILE *f = plat_fopen_private(name, "a");
    if (f && !plat_file_lock(f)) {
        fclose(f);
        f = nullptr;
    }
    return f;
}

static void emit_change(const char *kind, const char *who, const char *data, bool ok)
{
    audit_event ev = {};
    ev.level = 1;
    ev.severity = 0;
    ev.category = "system";
    ev.action = "settings.change";
    ev.who_kind = kind;
    ev.who_name = who;
    ev.vt = -1;
    ev.msg = "Settings changed";
    ev.msg_loc = i18n_gettext("audit", "Settings changed");
    ev.data = data;
    ev.ok = ok ? 1 : 0;
    ev.ms = -1;
    audit_emit(&ev);
}

bool prefs_save(const char *who) { return prefs_save_as(who ? "user" : "system", who); }

bool prefs_save_as(const char *kind, const char *who)
{
    ensure_loaded();
    char path[1200];
    if (!settings_path(path, sizeof path)) return false;
    FILE *held = lock_file(path);
    json_node *on_disk = json_load(path, nullptr, 0);

    jb_buf text = {}, changes = {};
    prefs_lock();
    take_from_file(on_disk);
    qsort(prefs_g.settings, (size_t)prefs_g.count, sizeof prefs_g.settings[0], by_key);
    write_text(&text, &changes);
    prefs_unlock();
    json_free(on_disk);

    bool ok = write_file(path, text.text, text.len);
    if (held) {
        plat_file_unlock(held);
        fclose(held);
    }
    if (changes.len) {
        jb_puts(&changes, "}");
        emit_change(kind && *kind ? kind : "system", who, changes.text, ok);
    }
    jb_free(&text);
    jb_free(&changes);
    return ok;
}
