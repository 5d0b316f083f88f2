// Translations. Owns the language list (English first, then one entry per language pointing at
// its newest layer), the language folders, the program's template and the current language.
// List entries and the current language are single atomic pointers replaced whole; catalogues
// are never freed, so lookups on any thread read them without a lock. Loading, rescans and
// selections take one mutex; the pseudo-language grows under a lock of its own.
// Packs are placed by their headers alone, which is all the list needs; a pack's entries are
// parsed under the mutex when its language is first selected, reached through a fallback of the
// current language, or counted, always before a lookup can reach them. The template, needed
// only for counts and the tools, is read on first use too.
#include "foundation/i18n.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "foundation/ascii.h"
#include "foundation/builtin.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"

enum {
    MAX_LANGS = 64,
    MAX_DIRS = 8,
    MAX_DIR_FILES = 64,
    PSEUDO_ENTRIES = 32768,
    PSEUDO_SLOTS = 65536,
};
static const long long MAX_PACK_BYTES = 16777216;     // a folder file above this is skipped
static const size_t MAX_TEMPLATE_BYTES = 16777215;
static const char *const ENGLISH_RULE = "nplurals=2; plural=(n != 1);";

static struct {
    std::atomic<i18n_catalog *> langs[MAX_LANGS];
    std::atomic<int> count;
    std::atomic<i18n_catalog *> templ;
    std::atomic<bool> templ_read;   // the template was looked for (it may not exist)
    char *dirs[MAX_DIRS];       // in search order
    int dir_count;
    char *added[MAX_DIRS];      // added before start-up (the command line's --lang-dir)
    int added_count;
    std::atomic<bool> started;
    std::atomic<bool> named;   // the language was named, not chosen automatically
    std::atomic<i18n_catalog *> current;   // null before start-up
    std::atomic<int32_t> serial;
    i18n_catalog **retired;     // layers taken out of the list, kept for readers still on them
    int retired_count, retired_cap;
} i18n_g;

static thread_local int32_t t_english_depth;

// Guards loading, rescans and selections; lookups never take it.
static plat_mutex *list_lock(void)
{
    static plat_mutex *m = plat_mutex_new();
    return m;
}

// Layer and fallback links change during rescans while other threads follow them.
static i18n_catalog *link_get(i18n_catalog *const &field)
{
    return std::atomic_ref<i18n_catalog *>(const_cast<i18n_catalog *&>(field))
        .load(std::memory_order_acquire);
}

static void link_set(i18n_catalog *&field, i18n_catalog *to)
{
    std::atomic_ref<i18n_catalog *>(field).store(to, std::memory_order_release);
}

static uint32_t fnv1a(const char *bytes, size_t len)
{
    uint32_t h = 0x811c9dc5u;
    for (size_t i = 0; i < len; i++) h = (h ^ (uint8_t)bytes[i]) * 16777619u;
    return h;
}

static int ascii_casecmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        int d = (uint8_t)ascii_lower(*a) - (uint8_t)ascii_lower(*b);
        if (d || !*a) return d;
    }
}

// The tag up to its first "-", at most 23 bytes.
static void language_part(const char *tag, char *out)
{
    size_t n = strcspn(tag, "-");
    if (n > 23) n = 23;
    memcpy(out, tag, n);
    out[n] = 0;
}

// ---- built-in catalogues ---------------------------------------------------------------------

static i18n_catalog *builtin_catalog(i18n_catalog *c, const char *tag, const char *name,
                                     const char *source)
{
    snprintf(c->tag, sizeof c->tag, "%s", tag);
    snprintf(c->name, sizeof c->name, "%s", name);
    snprintf(c->english_name, sizeof c->english_name, "%s", name);
    snprintf(c->source, sizeof c->source, "%s", source);
    snprintf(c->font, sizeof c->font, "Segoe UI");
    snprintf(c->units, sizeof c->units, "metric");
    plural_compile(&c->plural, ENGLISH_RULE);
    c->plural_count = c->plural.form_count;
    return c;
}

static i18n_catalog *english(void)
{
    static i18n_catalog storage;
    static i18n_catalog *en = builtin_catalog(&storage, "en", "English", "source");
    return en;
}

static plat_mutex *pseudo_lock(void)
{
    static plat_mutex *m = plat_mutex_new();
    return m;
}

// Room for its entries is taken once, so entries never move while other threads read them.
static i18n_catalog *pseudo(void)
{
    static i18n_catalog storage;
    static i18n_catalog *p = [] {
        i18n_catalog *c =
            builtin_catalog(&storage, "qps-ploc", "Pseudo-language (layout test)", "test");
        c->pseudo = true;
        c->entries = (i18n_entry *)calloc(PSEUDO_ENTRIES, sizeof(i18n_entry));
        c->slots = (int32_t *)calloc(PSEUDO_SLOTS, sizeof(int32_t));
        if (c->entries && c->slots) {
            c->capacity = PSEUDO_ENTRIES;
            c->slot_count = PSEUDO_SLOTS;
        } else {
            free(c->entries);
            free(c->slots);
            c->entries = nullptr;
            c->slots = nullptr;
        }
        return c;
    }();
    return p;
}

// ---- the pseudo-language ---------------------------------------------------------------------

static const char *const ACCENTED[26][2] = {
    {"å", "Å"}, {"ƀ", "Ɓ"}, {"ç", "Ç"}, {"ð", "Ð"}, {"é", "É"}, {"ƒ", "Ƒ"}, {"ĝ", "Ĝ"},
    {"ĥ", "Ĥ"}, {"î", "Î"}, {"ĵ", "Ĵ"}, {"ķ", "Ķ"}, {"ļ", "Ļ"}, {"ɱ", "Ṁ"}, {"ñ", "Ñ"},
    {"ö", "Ö"}, {"þ", "Þ"}, {"ǫ", "Ǫ"}, {"ŕ", "Ŕ"}, {"š", "Š"}, {"ţ", "Ţ"}, {"û", "Û"},
    {"ṽ", "Ṽ"}, {"ŵ", "Ŵ"}, {"ẋ", "Ẋ"}, {"ý", "Ý"}, {"ž", "Ž"},
};

// Accented, bracketed and lengthened; conversions are copied whole, so it stays a format
// taking the same arguments.
static char *pseudo_text(const char *s)
{
    size_t len = strlen(s);
    char *out = (char *)malloc(3 * len + 2 * (len / 3 + 1) + 8);
    if (!out) return nullptr;
    size_t o = 0;
    auto put = [&](const char *t, size_t n) {
        memcpy(out + o, t, n);
        o += n;
    };
    put("«", strlen("«"));
    int letters = 0, unnumbered = 0, mode = 0;
    for (size_t i = 0; i < len;) {
        char c = s[i];
        bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            const char *t = ACCENTED[lower ? c - 'a' : c - 'A'][upper];
            put(t, strlen(t));
            letters++;
            i++;
            continue;
        }
        tr_spec sp;
        size_t at = i;
        if (c == '%' && spec_parse(s, &at, &sp, &unnumbered, &mode)) {
            put(s + i, at - i);
            i = at;
            continue;
        }
        put(s + i, 1);
        i++;
    }
    for (int k = 0; letters && k < letters / 3 + 1; k++) put("·", strlen("·"));
    put("»", strlen("»"));
    out[o] = 0;
    return out;
}

static bool pseudo_fill(i18n_entry *e, const char *context, const char *msgid, const char *plural)
{
    if (context && *context && !(e->context = strdup(context))) return false;
    e->msgid = strdup(msgid);
    e->forms[0] = pseudo_text(msgid);
    if (!e->msgid || !e->forms[0]) return false;
    e->form_count = 1;
    if (plural) {
        e->msgid_plural = strdup(plural);
        e->forms[1] = pseudo_text(plural);
        if (!e->msgid_plural || !e->forms[1]) return false;
        e->form_count = 2;
    }
    return true;
}

static void pseudo_clear(i18n_entry *e)
{
    free(e->context);
    free(e->msgid);
    free(e->msgid_plural);
    for (char *&f : e->forms) free(f);
    *e = {};
}

// The pseudo-language's entry for a text, made on first use; null when it is full.
static const i18n_entry *pseudo_entry(const char *context, const char *msgid, const char *plural)
{
    i18n_catalog *p = pseudo();
    uint32_t key = key_hash(context, msgid);
    plat_mutex_lock(pseudo_lock());
    i18n_entry *e = cat_get(p, context, msgid, key);
    if (!e && p->count < p->capacity) {
        i18n_entry *fresh = &p->entries[p->count];
        fresh->key = key;
        if (pseudo_fill(fresh, context, msgid, plural)) {
            uint64_t mask = (uint64_t)p->slot_count - 1, i = key & mask;
            while (p->slots[i]) i = (i + 1) & mask;
            p->slots[i] = (int32_t)(++p->count);
            e = fresh;
        } else {
            pseudo_clear(fresh);
        }
    }
    plat_mutex_unlock(pseudo_lock());
    return e;
}

// ---- folders ---------------------------------------------------------------------------------

static bool dir_add(char **list, int *count, const char *dir)
{
    if (!dir || !*dir || *count >= MAX_DIRS) return false;
    for (int i = 0; i < *count; i++)
        if (!strcmp(list[i], dir)) return false;
    char *copy = strdup(dir);
    if (!copy) return false;
    list[(*count)++] = copy;
    return true;
}

static void dir_add_beside_exe(const char *name)
{
    char *path = plat_beside_exe(name);
    dir_add(i18n_g.dirs, &i18n_g.dir_count, path);
    free(path);
}

// The folder list in search order: beside the program, the state folder, the environment,
// then what the command line added.
static void standard_dirs(void)
{
    for (int i = 0; i < i18n_g.dir_count; i++) free(i18n_g.dirs[i]);
    i18n_g.dir_count = 0;
    dir_add_beside_exe("../../lang");
    dir_add_beside_exe("lang");
    if (const char *state = plat_state_dir()) {
        char path[1200];
        snprintf(path, sizeof path, "%s/lang", state);
        dir_add(i18n_g.dirs, &i18n_g.dir_count, path);
    }
    char env[1024];
    dir_add(i18n_g.dirs, &i18n_g.dir_count, plat_env("LANG_DIR", env, sizeof env));
    for (int i = 0; i < i18n_g.added_count; i++) dir_add(i18n_g.dirs, &i18n_g.dir_count, i18n_g.added[i]);
}

void i18n_add_dir(const char *dir)
{
    plat_mutex_lock(list_lock());
    if (!i18n_g.started) dir_add(i18n_g.added, &i18n_g.added_count, dir);
    dir_add(i18n_g.dirs, &i18n_g.dir_count, dir);
    plat_mutex_unlock(list_lock());
}

void i18n_dirs(void (*cb)(const char *dir, void *user), void *user)
{
    plat_mutex_lock(list_lock());
    int n = i18n_g.dir_count;
    char *dirs[MAX_DIRS];
    memcpy(dirs, i18n_g.dirs, sizeof dirs);
    plat_mutex_unlock(list_lock());
    for (int i = 0; i < n; i++) cb(dirs[i], user);
}

// ---- the language list -----------------------------------------------------------------------

static i18n_catalog *lang_at(int i) { return i18n_g.langs[i].load(std::memory_order_acquire); }

// English alone, the state every list starts from.
static void list_begin(void)
{
    if (i18n_g.count.load() > 0) return;
    i18n_g.langs[0].store(english(), std::memory_order_release);
    i18n_g.count.store(1, std::memory_order_release);
}

int lang_index(const char *tag)
{
    int n = i18n_g.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (!ascii_casecmp(lang_at(i)->tag, tag)) return i;
    return -1;
}

static bool is_refused_tag(const char *tag)
{
    return !ascii_casecmp(tag, "en") || !ascii_casecmp(tag, "qps-ploc");
}

// Fields the newer layer leaves at their defaults come from the layer below it.
static void inherit(i18n_catalog *c, const i18n_catalog *below)
{
    bool name_default = !strcmp(c->name, c->tag);
    bool english_default = !strcmp(c->english_name, c->tag) || !strcmp(c->english_name, c->name);
    if (name_default) memcpy(c->name, below->name, sizeof c->name);
    if (english_default) memcpy(c->english_name, below->english_name, sizeof c->english_name);
    if (!c->font[0]) memcpy(c->font, below->font, sizeof c->font);
    if (!c->fallback_tag[0]) memcpy(c->fallback_tag, below->fallback_tag, sizeof c->fallback_tag);
    if (!c->currency[0]) memcpy(c->currency, below->currency, sizeof c->currency);
    if (!c->units[0]) memcpy(c->units, below->units, sizeof c->units);
}

// Layers taken out stay allocated, and owned here: another thread may still be reading them.
static void retire(i18n_catalog *c)
{
    if (i18n_g.retired_count == i18n_g.retired_cap) {
        int cap = i18n_g.retired_cap ? 2 * i18n_g.retired_cap : 16;
        auto **grown = (i18n_catalog **)realloc(i18n_g.retired, (size_t)cap * sizeof *i18n_g.retired);
        if (!grown) return;
        i18n_g.retired = grown;
        i18n_g.retired_cap = cap;
    }
    i18n_g.retired[i18n_g.retired_count++] = c;
}

static uint32_t layer_hash(i18n_catalog *c)
{
    if (!c->hashed) {
        c->content_hash = fnv1a(c->text, c->text_len);
        c->hashed = true;
    }
    return c->content_hash;
}

// Reads the entries of a layer placed by its header; a no-op once done. Lookups reach a layer
// only through pointers stored (release) after this, so they never see it half-built.
static void parse_layer(i18n_catalog *c)
{
    if (std::atomic_ref<bool>(c->parsed).load(std::memory_order_acquire)) return;
    if (c->text) {
        if (c->text_owned) layer_hash(c);   // the bytes go below; a built-in text stays to hash later
        po_report quiet;
        po_report_init(&quiet, c->file, false);
        cat_move_entries(c, po_read(c->text, c->text_len, &quiet, nullptr));
        cat_validate(c, &quiet);
        if (c->text_owned) {
            free((void *)c->text);
            c->text = nullptr;
            c->text_owned = false;
        }
    }
    std::atomic_ref<bool>(c->parsed).store(true, std::memory_order_release);
}

static void parse_language(i18n_catalog *top)
{
    for (i18n_catalog *l = top; l; l = l->next_layer) parse_layer(l);
}

// Whether lookups can reach the language whose newest layer is `top`.
static bool in_use(const i18n_catalog *top)
{
    const i18n_catalog *at = i18n_g.current.load(std::memory_order_acquire);
    for (int steps = 0; at && steps < I18N_CHAIN_MAX; steps++, at = at->fallback)
        if (at == top) return true;
    return false;
}

// Puts `c` over the layers of listed language `index`; false when the same text was read before.
static bool add_layer(int index, i18n_catalog *c)
{
    i18n_catalog *top = lang_at(index);
    for (i18n_catalog *l = top; l; l = l->next_layer)
        if (layer_hash(l) == layer_hash(c)) return false;
    if (in_use(top)) parse_layer(c);
    i18n_catalog *below = top;
    if (!strcmp(top->file, c->file)) {
        below = top->next_layer;
        retire(top);
    } else {
        for (i18n_catalog *l = top; l->next_layer; l = l->next_layer)
            if (!strcmp(l->next_layer->file, c->file)) {
                retire(l->next_layer);
                link_set(l->next_layer, l->next_layer->next_layer);
                break;
            }
    }
    c->next_layer = below;
    if (below) inherit(c, below);
    c->fallback = top->fallback;
    i18n_g.langs[index].store(c, std::memory_order_release);
    i18n_catalog *was = top;
    i18n_g.current.compare_exchange_strong(was, c, std::memory_order_acq_rel);
    return true;
}

// With `later` the text is read only as far as its header and kept for parse_layer: it must
// outlive the catalogue, or be handed over in *give (set to null when the catalogue took it).
static bool load_text_locked(const char *bytes, size_t len, const char *source, const char *file,
                             po_report *report, bool later, char **give)
{
    po_report quiet;
    po_report_init(&quiet, file, false);
    po_report *r = report ? report : &quiet;
    char *header = nullptr;
    i18n_catalog *c = later ? po_read_header(bytes, len, &header) : po_read(bytes, len, r, &header);
    if (!c) return false;
    if (later) {
        cat_move_entries(c, nullptr);   // those before the header come back with the full read
        c->text = bytes;
        c->text_len = len;
        if (give && *give == bytes) {
            c->text_owned = true;
            *give = nullptr;
        }
    }
    read_header(c, header, r);
    free(header);
    if (!c->tag[0]) {
        po_problem(r, 0, "no Language in the header: not used");
        cat_free(c);
        return false;
    }
    if (is_refused_tag(c->tag)) {
        cat_free(c);
        return false;
    }
    snprintf(c->source, sizeof c->source, "%s", source);
    snprintf(c->file, sizeof c->file, "%s", file);
    c->translated = -1;   // counted on demand
    if (!later) {
        cat_validate(c, r);
        c->content_hash = fnv1a(bytes, len);
        c->hashed = true;
        c->parsed = true;
    }

    list_begin();
    int index = lang_index(c->tag);
    if (index >= 0) {
        if (!add_layer(index, c)) cat_free(c);
        return true;
    }
    int n = i18n_g.count.load();
    if (n >= MAX_LANGS) {
        cat_free(c);
        return false;
    }
    i18n_g.langs[n].store(c, std::memory_order_release);
    i18n_g.count.store(n + 1, std::memory_order_release);
    return true;
}

bool load_text(const char *bytes, size_t len, const char *source, const char *file,
               po_report *report)
{
    plat_mutex_lock(list_lock());
    bool ok = load_text_locked(bytes, len, source, file, report, false, nullptr);
    plat_mutex_unlock(list_lock());
    return ok;
}

// The file's bytes (NUL-terminated) or null; `limit` caps what is read.
static char *read_file(const char *path, size_t limit, size_t *len)
{
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return nullptr;
    struct stat st;
    char *buf = nullptr;
    if (fstat(fileno(f), &st) == 0) {
        size_t want = (size_t)st.st_size < limit ? (size_t)st.st_size : limit;
        buf = (char *)malloc(want + 1);
        if (buf) {
            *len = fread(buf, 1, want, f);
            buf[*len] = 0;
        }
    }
    fclose(f);
    return buf;
}

namespace {
struct dir_files {
    char names[MAX_DIR_FILES][128];
    int count;
};
}  // namespace

static void take_po_name(const char *name, long long size, void *user)
{
    auto *d = (dir_files *)user;
    size_t n = strlen(name);
    if (n < 4 || n > 127 || size <= 0 || d->count >= MAX_DIR_FILES) return;
    if (strcasecmp(name + n - 3, ".po")) return;
    memcpy(d->names[d->count++], name, n + 1);
}

static int by_bytes(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }

static void load_dir(const char *dir)
{
    dir_files d;
    d.count = 0;
    plat_list_dir(dir, take_po_name, &d);
    qsort(d.names, (size_t)d.count, sizeof d.names[0], by_bytes);
    for (int i = 0; i < d.count; i++) {
        char path[1200];
        if (snprintf(path, sizeof path, "%s/%s", dir, d.names[i]) >= (int)sizeof path) continue;
        struct stat st;
        if (stat(path, &st) != 0 || st.st_size > MAX_PACK_BYTES) continue;
        size_t len = 0;
        char *bytes = read_file(path, (size_t)MAX_PACK_BYTES, &len);
        if (bytes) load_text_locked(bytes, len, "file", path, nullptr, true, &bytes);
        free(bytes);
    }
}

// The template, read on first use after start-up; null without one.
static i18n_catalog *template_locked(void)
{
    if (!i18n_g.started || i18n_g.templ_read.load(std::memory_order_acquire))
        return i18n_g.templ.load(std::memory_order_acquire);
    po_report quiet;
    po_report_init(&quiet, "kr5sim.pot", false);
    i18n_catalog *t = nullptr;
    const builtin_file *f = builtin_find("@lang/kr5sim.pot");
    if (f && f->end > f->begin) {
        t = po_read(f->begin, (size_t)(f->end - f->begin), &quiet, nullptr);
    } else if (char *path = plat_beside_exe("../../lang/kr5sim.pot")) {
        size_t len = 0;
        char *bytes = read_file(path, MAX_TEMPLATE_BYTES, &len);
        if (bytes) t = po_read(bytes, len, &quiet, nullptr);
        free(bytes);
        free(path);
    }
    i18n_g.templ.store(t, std::memory_order_release);
    i18n_g.templ_read.store(true, std::memory_order_release);
    return t;
}

static void load_builtin_packs(void)
{
    int n = 0;
    const builtin_file *files = builtin_list(&n);
    for (int i = 0; i < n; i++) {
        const char *name = files[i].name;
        if (strncmp(name, "@lang/", 6) || !strstr(name, ".po") || strstr(name, ".pot")) continue;
        load_text_locked(files[i].begin, (size_t)(files[i].end - files[i].begin), "built-in",
                         name + 1, nullptr, true, nullptr);
    }
}

// English stays first; the others by English name, ignoring ASCII case.
static void sort_languages(void)
{
    int n = i18n_g.count.load();
    for (int i = 2; i < n; i++) {
        i18n_catalog *c = lang_at(i);
        int j = i;
        for (; j > 1 && ascii_casecmp(lang_at(j - 1)->english_name, c->english_name) > 0; j--)
            i18n_g.langs[j].store(lang_at(j - 1), std::memory_order_release);
        i18n_g.langs[j].store(c, std::memory_order_release);
    }
}

// The language `index` falls back to, by its fallback tag or its language part; -1 for none.
static int fallback_of(int index, int n)
{
    const i18n_catalog *c = lang_at(index);
    if (c->fallback_tag[0]) {
        int fb = lang_index(c->fallback_tag);
        if (fb >= 0) return fb;
    }
    char part[24];
    language_part(c->tag, part);
    if (strcmp(part, c->tag)) {
        int fb = lang_index(part);
        if (fb >= 0) return fb;
    }
    for (int j = 1; j < n; j++) {
        const i18n_catalog *o = lang_at(j);
        char other[24];
        language_part(o->tag, other);
        if (j != index && !ascii_casecmp(other, part) && !o->fallback_tag[0]) return j;
    }
    return -1;
}

static void set_fallback(i18n_catalog *top, i18n_catalog *fb)
{
    for (i18n_catalog *l = top; l; l = l->next_layer) link_set(l->fallback, fb);
}

// A chain that is still going after I18N_CHAIN_MAX steps has run into a cycle.
static bool chain_cycles(const int *fb, int from)
{
    int at = fb[from];
    for (int steps = 0; at >= 0 && steps < I18N_CHAIN_MAX; steps++) at = fb[at];
    return at >= 0;
}

static int32_t count_translated(i18n_catalog *top)
{
    const i18n_catalog *templ = template_locked();
    parse_language(top);
    int32_t translated = 0;
    for (int64_t k = 0; templ && k < templ->count; k++) {
        const i18n_entry *t = &templ->entries[k];
        for (const i18n_catalog *l = top; l; l = l->next_layer) {
            const i18n_entry *e = cat_get(l, t->context, t->msgid, t->key);
            if (e && e->forms[0]) {
                translated++;
                break;
            }
        }
    }
    return translated;
}

// Links every language to its fallback (-1 for none: English ends every chain). The languages
// the current one will reach are parsed before any link to them is stored.
static void resolve_locked(void)
{
    int n = i18n_g.count.load();
    int fb[MAX_LANGS];
    fb[0] = -1;
    for (int i = 1; i < n; i++) {
        fb[i] = fallback_of(i, n);
        if (fb[i] <= 0 || fb[i] == i) fb[i] = -1;
    }
    for (int i = 1; i < n; i++)   // in list order, so a cycle is cut at its first language
        if (chain_cycles(fb, i)) fb[i] = -1;
    const i18n_catalog *cur = i18n_g.current.load(std::memory_order_acquire);
    int at = -1;
    for (int i = 1; i < n && at < 0; i++)
        if (lang_at(i) == cur) at = i;
    for (int steps = 0; at >= 0 && steps < I18N_CHAIN_MAX; steps++, at = fb[at])
        parse_language(lang_at(at));
    for (int i = 1; i < n; i++) {
        set_fallback(lang_at(i), fb[i] >= 0 ? lang_at(fb[i]) : nullptr);
        lang_at(i)->translated = -1;   // its layers may have changed
    }
}

void resolve_fallbacks(void)
{
    plat_mutex_lock(list_lock());
    resolve_locked();
    plat_mutex_unlock(list_lock());
}

static void load_all(void)
{
    load_builtin_packs();
    for (int i = 0; i < i18n_g.dir_count; i++) load_dir(i18n_g.dirs[i]);
    sort_languages();
    resolve_locked();
}

void i18n_rescan(void)
{
    plat_mutex_lock(list_lock());
    if (i18n_g.started) {
        for (int i = 0; i < i18n_g.dir_count; i++) load_dir(i18n_g.dirs[i]);
        resolve_locked();
    }
    plat_mutex_unlock(list_lock());
}

int i18n_count(void) { return i18n_g.started ? i18n_g.count.load(std::memory_order_acquire) : 1; }

const i18n_catalog *i18n_lang(int index)
{
    if (index == -2) return pseudo();
    if (!i18n_g.started) return english();
    if (index < 0 || index >= i18n_g.count.load(std::memory_order_acquire)) return nullptr;
    return lang_at(index);
}

const i18n_catalog *i18n_template(void)
{
    if (i18n_g.templ_read.load(std::memory_order_acquire))
        return i18n_g.templ.load(std::memory_order_acquire);
    plat_mutex_lock(list_lock());
    const i18n_catalog *t = template_locked();
    plat_mutex_unlock(list_lock());
    return t;
}

int i18n_texts(void)
{
    const i18n_catalog *t = i18n_template();
    return t ? (int)t->count : 0;
}

int32_t i18n_translated(int index)
{
    plat_mutex_lock(list_lock());
    int32_t translated = 0;
    if (i18n_g.started && index > 0 && index < i18n_g.count.load()) {
        i18n_catalog *top = lang_at(index);
        if (top->translated < 0) top->translated = count_translated(top);
        translated = top->translated;
    }
    plat_mutex_unlock(list_lock());
    return translated;
}

// ---- selection -------------------------------------------------------------------------------

void i18n_init(const char *tag, bool use_settings)
{
    plat_mutex_lock(list_lock());
    if (!i18n_g.started) {
        list_begin();
        i18n_g.current.store(english(), std::memory_order_release);
        i18n_g.started = true;
        standard_dirs();
        load_all();
    }
    plat_mutex_unlock(list_lock());
    i18n_g.named = tag && *tag && strcmp(tag, "auto");
    if (i18n_g.named) {
        i18n_select(tag);
        return;
    }
    char choice[64];
    i18n_select(i18n_auto(choice, sizeof choice, use_settings));
}

int i18n_find(const char *tag)
{
    char t[64], part[24];
    norm_tag(tag, t, sizeof t);
    if (!t[0]) return -1;
    if (!ascii_casecmp(t, "qps-ploc")) return -2;
    language_part(t, part);
    if (!i18n_g.started) return !ascii_casecmp(part, "en") ? 0 : -1;
    int index = lang_index(t);
    if (index < 0) index = lang_index(part);
    int n = i18n_g.count.load(std::memory_order_acquire);
    for (int i = 0; index < 0 && i < n; i++) {
        char own[24];
        language_part(lang_at(i)->tag, own);
        if (!ascii_casecmp(own, part)) index = i;
    }
    return index;
}

bool i18n_select(const char *tag)
{
    if (!i18n_g.started) i18n_init("en", false);
    plat_mutex_lock(list_lock());
    int index = i18n_find(tag);
    i18n_catalog *to = index == -2 ? pseudo() : index >= 0 ? lang_at(index) : english();
    i18n_catalog *at = index > 0 ? to : nullptr;
    for (int steps = 0; at && steps < I18N_CHAIN_MAX; steps++, at = at->fallback) parse_language(at);
    if (i18n_g.current.exchange(to, std::memory_order_acq_rel) != to) i18n_g.serial.fetch_add(1);
    plat_mutex_unlock(list_lock());
    return index != -1;
}

// FERROWVALE_LANG when it names a language rather than "auto"; null otherwise.
static const char *env_choice(char *buf, size_t cap)
{
    const char *v = plat_env("LANG", buf, cap);
    return v && strcmp(v, "auto") ? v : nullptr;
}

const char *i18n_auto(char *out, size_t cap, bool use_settings)
{
    char v[64];
    if (env_choice(v, sizeof v)) {
        norm_tag(v, out, cap);
        return out;
    }
    if (use_settings) {
        prefs_str("ui.language", "", v, sizeof v);
        if (v[0] && strcmp(v, "auto")) {
            if (!strcmp(v, "zh")) snprintf(out, cap, "zh-CN");
            else norm_tag(v, out, cap);
            return out;
        }
    }
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        char value[1024];
        if (!plat_getenv(name, value, sizeof value)) continue;
        size_t n = strcspn(value, ":");
        if (n > 63) n = 63;
        memcpy(v, value, n);
        v[n] = 0;
        norm_tag(v, out, cap);
        if (out[0]) return out;
    }
    snprintf(out, cap, "en");
    return out;
}

void i18n_follow_prefs(void)
{
    char v[64];
    if (i18n_g.named || !i18n_g.started || env_choice(v, sizeof v)) return;
    prefs_load();
    char choice[64];
    i18n_select(i18n_auto(choice, sizeof choice, true));
}

const i18n_catalog *i18n_current(void)
{
    const i18n_catalog *c = i18n_g.current.load(std::memory_order_acquire);
    return c ? c : english();
}

const char *i18n_tag(void) { return i18n_current()->tag; }

int32_t i18n_serial(void) { return i18n_g.serial.load(std::memory_order_acquire); }

// ---- lookups ---------------------------------------------------------------------------------

void i18n_english_begin(void) { t_english_depth++; }

int32_t i18n_english_end(void)
{
    if (t_english_depth > 0) t_english_depth--;
    return t_english_depth;
}

bool i18n_english(void) { return t_english_depth > 0; }

// The entry that translates msgid in the current language or its fallbacks, with the layer
// that holds it; null for the English.
static const i18n_entry *i18n_find(const char *context, const char *msgid, const char *plural,
                              const i18n_catalog **layer)
{
    if (t_english_depth > 0) return nullptr;
    const i18n_catalog *cur = i18n_g.current.load(std::memory_order_acquire);
    if (!cur) return nullptr;
    if (cur->pseudo) {
        *layer = cur;
        return pseudo_entry(context, msgid, plural);
    }
    if (!cur->count && !link_get(cur->next_layer) && !link_get(cur->fallback)) return nullptr;
    uint32_t key = key_hash(context, msgid);
    const i18n_catalog *lang = cur;
    for (int steps = 0; lang && steps < I18N_CHAIN_MAX; steps++, lang = link_get(lang->fallback))
        for (const i18n_catalog *l = lang; l; l = link_get(l->next_layer)) {
            const i18n_entry *e = cat_get(l, context, msgid, key);
            if (e && e->forms[0]) {
                *layer = l;
                return e;
            }
        }
    return nullptr;
}

const char *i18n_gettext(const char *context, const char *english_text)
{
    if (!english_text) return "";
    if (!*english_text) return english_text;
    const i18n_catalog *layer = nullptr;
    const i18n_entry *e = i18n_find(context, english_text, nullptr, &layer);
    return e ? e->forms[0] : english_text;
}

const char *i18n_ngettext(const char *context, const char *singular, const char *plural,
                          uint64_t count)
{
    if (!singular) return count != 1 && plural ? plural : "";
    const char *english_text = count == 1 ? singular : plural ? plural : "";
    if (!*singular) return english_text;
    const i18n_catalog *layer = nullptr;
    const i18n_entry *e = i18n_find(context, singular, plural, &layer);
    if (!e) return english_text;
    // A rule that did not compile takes the first form, as the reader's problem text says.
    uint64_t form = 0;
    if (layer->plural.form_count > 0) {
        form = p_eval(&layer->plural, layer->plural.root, count);
        if (form >= (uint64_t)layer->plural.form_count) form = 0;
    }
    if (form < (uint64_t)e->form_count && e->forms[form]) return e->forms[form];
    return english_text;
}
