// The audit-log viewer's model over the incremental audit reader; one state per process.
#include "studio_support/studio_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"

namespace {

enum { slg_MAX_DAYS = 400, slg_GROUP = 256, slg_CACHE = 64, slg_WINDOW = 256 << 10 };

// What the filters look at, one byte a record: the severity letter's class (bits 0-1: i, w, e,
// other), the who-kind letter's class (bits 2-3: s, u, a, other), the category (bits 4-6: 1 to 6
// for the six keys, 0 for any other) and whether the record has a correlation id (bit 7).
enum : uint8_t { slg_WHO_SHIFT = 2, slg_CAT_SHIFT = 4, slg_HAS_CORR = 0x80 };

// The lines stay in the day files: a record is where its line begins, kept as a run of records in
// one file from a base offset with 16-bit steps between line starts. A million records then cost
// three bytes each instead of their lines and parsed fields, which is what makes opening a day as
// quick as reading it.
struct slg_group_t {
    int first;      // the run's first record
    int file;       // in the reader's files
    int64_t base;   // where the first record's line begins
};

// A record's correlation id, as a hash of the stored 31 bytes; only records that have one.
struct slg_corr_t {
    int record;
    uint64_t hash;
};

// A record parsed again for a shown row; its texts in one block it owns.
struct slg_cached_t {
    int record;   // -1: empty
    slg_record_t rec;
    char *owned;
};

// A window of one day file, read again for rows, searches and the export.
struct slg_win_t {
    FILE *f;
    int file;
    int64_t from;
    size_t len, cap;
    char *buf;
};

// Walks the records' places in load order; seeking backwards starts again from the run.
struct slg_cursor_t {
    int g = 0, k = -1;
    int64_t at = 0;
};

struct slg_state_t {
    uint8_t *keys = nullptr;
    uint16_t *steps = nullptr;   // from the previous record's line start; 0 for a run's first
    int total = 0, cap = 0;
    slg_group_t *groups = nullptr;
    int n_groups = 0, groups_cap = 0;
    int64_t last_at = 0;
    slg_corr_t *corrs = nullptr;
    int n_corrs = 0, corrs_cap = 0;
    int *rows = nullptr;
    int n_rows = 0, rows_cap = 0;
    bool rows_all = true;   // row i is record i: nothing filters, and no array is needed
    int *hits = nullptr;    // records holding the search text, in load order
    int n_hits = 0, hits_cap = 0;
    char hits_for[600] = "";   // the search text the hits are for; empty when they are stale
    int hits_upto = 0;         // the records they cover
    audit_reader *reader = nullptr;
    bool day_period = false;
    int chosen = 0;
    char (*days)[40] = nullptr;
    int n_days = 0;
    int filter[3] = {0, 0, 0};
    char search[600] = "";
    char corr[32] = "";
    uint64_t corr_hash = 0;
    bool follow = true;
    audit_check_result check = {};
    bool checked = false;
    char verdict[1600] = "";
    char status[3200] = "";
    int32_t serial = 0;
    jb_buf detail = {};
    int rev = 1;
    slg_cached_t cache[slg_CACHE];
    int cache_next = 0;
    slg_win_t win = {nullptr, -1, 0, 0, 0, nullptr};
    jb_buf line = {};   // the line read last
    slg_cursor_t line_at;
    slg_state_t()
    {
        for (slg_cached_t &c : cache) c = {-1, {}, nullptr};
    }
};

slg_state_t slg_s;

const char *const slg_cat_keys[7] = {"", "machine", "operator", "program", "setup", "ai", "system"};
const char *const slg_cat_texts[7] = {i18n_mark("audit category", "All"), i18n_mark("audit category", "Machine"), i18n_mark("audit category", "Operator"), i18n_mark("audit category", "Program"), i18n_mark("audit category", "Setup"), i18n_mark("audit category", "AI"), i18n_mark("audit category", "System")};
const char *const slg_sev_texts[3] = {i18n_mark("audit log", "All"), i18n_mark("audit log", "Warnings and errors"), i18n_mark("audit log", "Errors only")};
const char *const slg_who_texts[4] = {i18n_mark("audit who", "All"), i18n_mark("audit who", "Operator"), i18n_mark("audit who", "AI"), i18n_mark("audit who", "System")};

// A copy cut to the width minus one byte, as the record's fixed fields keep it.
void slg_put(char *dst, size_t n, const char *src)
{
    size_t len = strlen(src);
    if (len >= n) len = n - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// A string member of an object, else null.
const char *slg_str_of(json_node *obj, const char *key)
{
    json_node *v = json_get(obj, key);
    return v && v->kind == JSON_STRING ? v->text : nullptr;
}

uint64_t slg_hash(const char *s, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)s[i]) * 1099511628211ull;
    return h;
}

uint8_t slg_key_of(char sev, char who, const char *cat, size_t cat_len, bool has_corr)
{
    uint8_t k = sev == 'i' ? 0 : sev == 'w' ? 1 : sev == 'e' ? 2 : 3;
    k |= (uint8_t)((who == 's' ? 0 : who == 'u' ? 1 : who == 'a' ? 2 : 3) << slg_WHO_SHIFT);
    static const size_t lens[7] = {0, 7, 8, 7, 5, 2, 6};
    for (uint8_t c = 1; c < 7; c++)
        if (lens[c] == cat_len && !memcmp(cat, slg_cat_keys[c], cat_len)) {
            k |= (uint8_t)(c << slg_CAT_SHIFT);
            break;
        }
    return has_corr ? (uint8_t)(k | slg_HAS_CORR) : k;
}

// ---- the scan of a line at loading ------------------------------------------------------------
// A line is taken exactly when json_parse reads it as an object; the scan below accepts the same
// texts without building a tree, and notes the raw values the key needs. A key or one of those
// values with an escape in it sends the line to json_parse instead, as its text is not the raw one.

struct slg_scan_t {
    const char *sev, *kind, *cat, *corr;   // raw texts of the first such members that are strings
    size_t sev_len, kind_len, cat_len, corr_len;
    bool seen[5];                          // sev, cat, corr, who at the top; kind inside "who"
    bool odd;
};

inline bool slg_space(char c) { return c == ' ' || (unsigned char)(c - '\t') <= '\r' - '\t'; }

inline const char *slg_skip(const char *p)
{
    while (slg_space(*p)) p++;
    return p;
}

long slg_hex4(const char *s)
{
    long v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The escapes of [s, q) as the reader decodes them: only a \u without four hex digits fails.
bool slg_escapes_ok(const char *s, const char *q)
{
    while (s < q) {
        if (*s != '\\') {
            s++;
            continue;
        }
        char e = s[1];
        s += 2;
        if (e != 'u') continue;
        long cp = slg_hex4(s);
        if (cp < 0) return false;
        s += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && s[0] == '\\' && s[1] == 'u') {
            long low = slg_hex4(s + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) s += 6;
        }
    }
    return true;
}

// The first quote mark, backslash or NUL in [q, end), or end; never reads at or past end.
inline const char *slg_stop(const char *q, const char *end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), zero = _mm_setzero_si128();
    for (; end - q >= 16; q += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)q);
        unsigned m = (unsigned)_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmpeq_epi8(v, zero)));
        if (m) return q + __builtin_ctz(m);
    }
#endif
    while (q < end && *q && *q != '"' && *q != '\\') q++;
    return q;
}

// p on the opening quote: the place after the closing one, or null. The line's NUL, or a NUL
// inside it, ends the text as it ends json_parse's; `end` is the line's end.
inline const char *slg_string(const char *p, const char *end, bool *esc)
{
    const char *q = p + 1;
    *esc = false;
    for (;;) {
        q = slg_stop(q, end);
        if (q >= end || !*q) return nullptr;
        if (*q == '"') break;
        *esc = true;
        if (q + 1 >= end || !q[1]) return nullptr;
        q += 2;
    }
    if (*esc && !slg_escapes_ok(p + 1, q)) return nullptr;
    return q + 1;
}

// A number ends where json_parse's reading of it ends: its quick reading of plain decimals, else strtod's.
const char *slg_number(const char *p)
{
    const char *s = p;
    if (*s == '-' || *s == '+') s++;
    if (!(s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))) {
        uint64_t w = 0;
        long digits = 0, scale = 0;
        for (; *s >= '0' && *s <= '9'; s++, digits++)
            if (digits < 20) w = w * 10 + (uint64_t)(*s - '0');
        if (*s == '.')
            for (s++; *s >= '0' && *s <= '9'; s++, digits++, scale--)
                if (digits < 20) w = w * 10 + (uint64_t)(*s - '0');
        if (digits >= 1 && digits <= 19) {
            if (*s == 'e' || *s == 'E') {
                const char *t = s + 1;
                bool below = *t == '-';
                if (*t == '-' || *t == '+') t++;
                if (*t >= '0' && *t <= '9') {
                    long x = 0;
                    for (; *t >= '0' && *t <= '9'; t++)
                        if (x < 100000) x = x * 10 + (*t - '0');
                    scale += below ? -x : x;
                    s = t;
                }
            }
            if (w == 0 || (w <= ((uint64_t)1 << 53) && scale >= -22 && scale <= 22)) return s;
        }
    }
    char *e;
    strtod(p, &e);
    return e == p ? nullptr : e;
}

const char *slg_value(const char *p, const char *end, int depth, slg_scan_t *sc, int role);

// role 1: the top object; role 2: the object of its first "who".
const char *slg_container(const char *p, const char *end, int depth, slg_scan_t *sc, int role)
{
    bool object = *p == '{';
    char close = object ? '}' : ']';
    p = slg_skip(p + 1);
    if (*p == close) return p + 1;
    if (!object) role = 0;
    for (;;) {
        int field = -1;
        if (object) {
            p = slg_skip(p);
            if (*p != '"') return nullptr;
            bool esc;
            const char *key = p + 1, *after = slg_string(p, end, &esc);
            if (!after) return nullptr;
            size_t n = (size_t)(after - 1 - key);
            if (role && esc) sc->odd = true;
            else if (role == 1 && n == 3 && !memcmp(key, "sev", 3)) field = 0;
            else if (role == 1 && n == 3 && !memcmp(key, "cat", 3)) field = 1;
            else if (role == 1 && n == 4 && !memcmp(key, "corr", 4)) field = 2;
            else if (role == 1 && n == 3 && !memcmp(key, "who", 3)) field = 3;
            else if (role == 2 && n == 4 && !memcmp(key, "kind", 4)) field = 4;
            p = slg_skip(after);
            if (*p != ':') return nullptr;
            p++;
        }
        if (depth + 1 > 64) return nullptr;
        p = slg_skip(p);
        bool first = field >= 0 && !sc->seen[field];
        if (first) sc->seen[field] = true;
        if (*p == '"') {
            bool esc;
            const char *after = slg_string(p, end, &esc);
            if (!after) return nullptr;
            if (first && field != 3) {
                if (esc) sc->odd = true;
                const char *text = p + 1;
                size_t n = (size_t)(after - 1 - text);
                if (field == 0) sc->sev = text, sc->sev_len = n;
                else if (field == 1) sc->cat = text, sc->cat_len = n;
                else if (field == 2) sc->corr = text, sc->corr_len = n;
                else sc->kind = text, sc->kind_len = n;
            }
            p = after;
        } else if (!(p = slg_value(p, end, depth + 1, sc, first && field == 3 && *p == '{' ? 2 : 0))) {
            return nullptr;
        }
        p = slg_skip(p);
        if (*p == close) return p + 1;
        if (*p != ',') return nullptr;
        p++;
    }
}

const char *slg_value(const char *p, const char *end, int depth, slg_scan_t *sc, int role)
{
    if (depth > 64) return nullptr;
    p = slg_skip(p);
    bool esc;
    switch (*p) {
    case '"': return slg_string(p, end, &esc);
    case '[':
    case '{': return slg_container(p, end, depth, sc, role);
    case 't': return strncmp(p, "true", 4) ? nullptr : p + 4;
    case 'f': return strncmp(p, "false", 5) ? nullptr : p + 5;
    case 'n': return strncmp(p, "null", 4) ? nullptr : p + 4;
    default: return slg_number(p);
    }
}

// The filter key of a line and the hash of its correlation id; false when the line is no JSON object.
bool slg_line_key(const char *line, size_t len, uint8_t *key, uint64_t *corr_hash)
{
    slg_scan_t sc = {};
    const char *p = slg_skip(line);
    bool object = *p == '{';
    p = slg_value(p, line + len, 0, &sc, 1);
    if (!p || *slg_skip(p) || !object) return false;
    if (!sc.odd) {
        size_t corr_len = sc.corr_len < 31 ? sc.corr_len : 31;
        *key = slg_key_of(sc.sev && sc.sev_len ? sc.sev[0] : 'i', sc.kind && sc.kind_len ? sc.kind[0] : 's',
                          sc.cat ? sc.cat : "", sc.cat ? sc.cat_len : 0, corr_len > 0);
        *corr_hash = corr_len ? slg_hash(sc.corr, corr_len) : 0;
        return true;
    }
    json_node *root = json_parse(line, nullptr, 0);
    if (!root || root->kind != JSON_OBJECT) {
        json_free(root);
        return false;
    }
    const char *s;
    char sev = (s = slg_str_of(root, "sev")) && *s ? *s : 'i';
    char who = (s = slg_str_of(json_get(root, "who"), "kind")) && *s ? *s : 's';
    char cat[12], corr[32];
    slg_put(cat, sizeof cat, (s = slg_str_of(root, "cat")) ? s : "");
    slg_put(corr, sizeof corr, (s = slg_str_of(root, "corr")) ? s : "");
    json_free(root);
    *key = slg_key_of(sev, who, cat, strlen(cat), corr[0] != 0);
    *corr_hash = corr[0] ? slg_hash(corr, strlen(corr)) : 0;
    return true;
}

// ---- the records -------------------------------------------------------------------------------

void slg_cache_clear(void)
{
    for (slg_cached_t &c : slg_s.cache) {
        free(c.owned);
        c = {-1, {}, nullptr};
    }
}

void slg_win_close(void)
{
    if (slg_s.win.f) fclose(slg_s.win.f);
    slg_s.win.f = nullptr;
    slg_s.win.file = -1;
    slg_s.win.len = 0;
}

void slg_free_records(void)
{
    slg_s.total = 0;
    slg_s.n_groups = 0;
    slg_s.n_corrs = 0;
    slg_s.n_rows = 0;
    slg_s.n_hits = 0;
    slg_s.hits_for[0] = 0;
    slg_s.hits_upto = 0;
    slg_s.rows_all = true;
    slg_s.line_at = slg_cursor_t{};
    slg_cache_clear();
    slg_win_close();
}

template <typename T> bool slg_grow(T **arr, int *cap, int need, int first)
{
    if (need <= *cap) return true;
    int grown = *cap ? *cap * 2 : first;
    if (grown < need) grown = need;
    void *p = realloc(*arr, (size_t)grown * sizeof **arr);
    if (!p) return false;
    *arr = (T *)p;
    *cap = grown;
    return true;
}

void slg_take_line(const char *line, size_t len, int file, int64_t at, void *)
{
    uint8_t key;
    uint64_t hash;
    if (!slg_line_key(line, len, &key, &hash)) return;
    int n = slg_s.total;
    if (n == slg_s.cap) {
        int cap = slg_s.cap ? slg_s.cap * 2 : 4096;
        void *k = realloc(slg_s.keys, (size_t)cap);
        if (!k) return;
        slg_s.keys = (uint8_t *)k;
        void *st = realloc(slg_s.steps, (size_t)cap * sizeof *slg_s.steps);
        if (!st) return;
        slg_s.steps = (uint16_t *)st;
        slg_s.cap = cap;
    }
    const slg_group_t *g = slg_s.n_groups ? &slg_s.groups[slg_s.n_groups - 1] : nullptr;
    bool fresh = !g || n - g->first >= slg_GROUP || g->file != file || at < slg_s.last_at || at - slg_s.last_at > 65535;
    if (fresh && !slg_grow(&slg_s.groups, &slg_s.groups_cap, slg_s.n_groups + 1, 256)) return;
    if ((key & slg_HAS_CORR) && !slg_grow(&slg_s.corrs, &slg_s.corrs_cap, slg_s.n_corrs + 1, 4096)) return;
    if (fresh) slg_s.groups[slg_s.n_groups++] = {n, file, at};
    slg_s.steps[n] = fresh ? 0 : (uint16_t)(at - slg_s.last_at);
    if (key & slg_HAS_CORR) slg_s.corrs[slg_s.n_corrs++] = {n, hash};
    slg_s.keys[n] = key;
    slg_s.last_at = at;
    slg_s.total++;
}

void slg_seek(slg_cursor_t *c, int k)
{
    if (c->k < 0 || k < c->k || (c->g + 1 < slg_s.n_groups && k >= slg_s.groups[c->g + 1].first)) {
        int lo = 0, hi = slg_s.n_groups - 1;
        while (lo < hi) {
            int mid = (lo + hi + 1) / 2;
            if (slg_s.groups[mid].first <= k) lo = mid;
            else hi = mid - 1;
        }
        c->g = lo;
        c->k = slg_s.groups[lo].first;
        c->at = slg_s.groups[lo].base;
    }
    while (c->k < k) c->at += slg_s.steps[++c->k];
}

// The bytes of a line from the window: a pointer to its start and its length up to its line end
// (the CR before it removed); null when its file cannot be read. A file cut shorter than the line
// gives what is left of it.
const char *slg_win_line(int file, int64_t at, size_t *len)
{
    slg_win_t &w = slg_s.win;
    if (w.file != file || !w.f) {
        slg_win_close();
        const char *dir = audit_dir(), *name = audit_reader_file(slg_s.reader, file);
        if (!dir || !name) return nullptr;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", dir, name);
        if (!(w.f = plat_fopen_regular(path, false, nullptr))) return nullptr;
        w.file = file;
    }
    const char *nl = nullptr;
    if (at >= w.from && at < w.from + (int64_t)w.len)
        nl = (const char *)memchr(w.buf + (at - w.from), '\n', (size_t)(w.from + (int64_t)w.len - at));
    if (!nl) {
        w.len = 0;
        w.from = at;
        if (fseek(w.f, (long)at, SEEK_SET)) return nullptr;
        for (;;) {
            if (w.len == w.cap) {
                size_t cap = w.cap ? w.cap * 2 : (size_t)slg_WINDOW;
                char *p = (char *)realloc(w.buf, cap);
                if (!p) return nullptr;
                w.buf = p;
                w.cap = cap;
            }
            size_t n = fread(w.buf + w.len, 1, w.cap - w.len, w.f);
            size_t old = w.len;
            w.len += n;
            if ((nl = (const char *)memchr(w.buf + old, '\n', n)) || n == 0) break;
        }
    }
    const char *line = w.buf + (at - w.from);
    size_t n = nl ? (size_t)(nl - line) : (size_t)(w.from + (int64_t)w.len - at);
    if (nl && n && line[n - 1] == '\r') n--;
    *len = n;
    return line;
}

// A record's line as the reader gave it: up to a NUL inside it, if any; empty when it is gone.
const char *slg_line_of(int record)
{
    slg_cursor_t &c = slg_s.line_at;
    slg_seek(&c, record);
    size_t n = 0;
    const char *p = slg_win_line(slg_s.groups[c.g].file, c.at, &n);
    slg_s.line.len = 0;
    jb_put(&slg_s.line, p ? p : "", p ? strnlen(p, n) : 0);
    return slg_s.line.text ? slg_s.line.text : "";
}

// A record parsed from its line; its texts go into one block that *owned receives. A line that
// no longer reads as an object (its file changed) gives the line alone.
void slg_parse_record(const char *line, slg_record_t *r, char **owned)
{
    *r = slg_record_t{};
    r->sev = 'i';
    r->who_kind = 's';
    json_node *root = json_parse(line, nullptr, 0);
    if (root && root->kind != JSON_OBJECT) {
        json_free(root);
        root = nullptr;
    }
    const char *s, *msg = root && (s = slg_str_of(root, "msg")) ? s : "";
    const char *loc = root && (s = slg_str_of(root, "msg_loc")) && *s ? s : nullptr;
    size_t raw_len = strlen(line), msg_len = strlen(msg), loc_len = loc ? strlen(loc) : 0;
    char *block = (char *)malloc(raw_len + msg_len + loc_len + 3);
    *owned = block;
    if (block) {
        r->raw = (char *)memcpy(block, line, raw_len + 1);
        r->raw_len = raw_len;
        r->msg = (char *)memcpy(block + raw_len + 1, msg, msg_len + 1);
        if (loc) r->msg_loc = (char *)memcpy(block + raw_len + msg_len + 2, loc, loc_len + 1);
    } else {
        static char empty[1];
        r->raw = r->msg = empty;
    }
    if (!root) return;
    slg_put(r->ts, sizeof r->ts, (s = slg_str_of(root, "ts")) ? s : "");
    r->sev = (s = slg_str_of(root, "sev")) && *s ? *s : 'i';
    json_node *who = json_get(root, "who");
    r->who_kind = (s = slg_str_of(who, "kind")) && *s ? *s : 's';
    slg_put(r->cat, sizeof r->cat, (s = slg_str_of(root, "cat")) ? s : "");
    slg_put(r->act, sizeof r->act, (s = slg_str_of(root, "act")) ? s : "");
    slg_put(r->who_name, sizeof r->who_name, (s = slg_str_of(who, "name")) ? s : "");
    slg_put(r->who_model, sizeof r->who_model, (s = slg_str_of(who, "model")) ? s : "");
    slg_put(r->mc, sizeof r->mc, (s = slg_str_of(root, "mc")) ? s : "");
    slg_put(r->corr, sizeof r->corr, (s = slg_str_of(root, "corr")) ? s : "");
    slg_put(r->lang, sizeof r->lang, (s = slg_str_of(root, "lang")) ? s : "");
    json_free(root);
}

// The parsed record of a shown row, kept among the last few so that painting parses each once.
const slg_record_t *slg_record(int record)
{
    for (slg_cached_t &c : slg_s.cache)
        if (c.record == record) return &c.rec;
    slg_cached_t &c = slg_s.cache[slg_s.cache_next++ % slg_CACHE];
    free(c.owned);
    slg_parse_record(slg_line_of(record), &c.rec, &c.owned);
    c.record = record;
    return &c.rec;
}

// *ci walks the correlation ids beside the records, which are asked in load order.
bool slg_passes(int record, int *ci)
{
    uint8_t k = slg_s.keys[record];
    if (slg_s.corr[0]) {
        if (!(k & slg_HAS_CORR)) return false;
        while (*ci < slg_s.n_corrs && slg_s.corrs[*ci].record < record) ++*ci;
        if (*ci >= slg_s.n_corrs || slg_s.corrs[*ci].hash != slg_s.corr_hash) return false;
    }
    int sev = k & 3, who = (k >> slg_WHO_SHIFT) & 3, cat = (k >> slg_CAT_SHIFT) & 7;
    if (slg_s.filter[0] == 1 && sev == 0) return false;
    if (slg_s.filter[0] == 2 && sev != 2) return false;
    if (slg_s.filter[1] > 0 && cat != slg_s.filter[1]) return false;
    static const int who_class[4] = {0, 1, 2, 0};
    if (slg_s.filter[2] > 0 && who != who_class[slg_s.filter[2]]) return false;
    return true;
}

void slg_make_status(void)
{
    char count[800];
    uint64_t n = (uint64_t)slg_s.n_rows;
    const char *fmt;
    if (slg_s.corr[0] && slg_s.day_period)
        fmt = i18n_ngettext(nullptr, "%d record of one AI call (of %d on this day)",
                            "%d records of one AI call (of %d on this day)", n);
    else if (slg_s.corr[0])
        fmt = i18n_ngettext(nullptr, "%d record of one AI call (of %d in the last 24 hours)",
                            "%d records of one AI call (of %d in the last 24 hours)", n);
    else if (slg_s.day_period)
        fmt = i18n_ngettext(nullptr, "%d record (of %d on this day)", "%d records (of %d on this day)", n);
    else
        fmt = i18n_ngettext(nullptr, "%d record (of %d in the last 24 hours)", "%d records (of %d in the last 24 hours)", n);
    tr_snprintf(count, sizeof count, fmt, slg_s.n_rows, slg_s.total);
    if (slg_s.checked) {
        audit_check_text(&slg_s.check, slg_s.verdict, sizeof slg_s.verdict);
        tr_snprintf(slg_s.status, sizeof slg_s.status, i18n_gettext("audit log", "%s. %s"), count, slg_s.verdict);
    } else {
        snprintf(slg_s.status, sizeof slg_s.status, "%s", count);
    }
    slg_s.serial = i18n_serial();
    slg_s.rev++;
}

// The first place of `needle` (m >= 1 bytes) in [p, end), or null. Lines are long and hits rare,
// so sixteen places are tried at once on the needle's first and last bytes, as grep does.
const char *slg_find(const char *p, const char *end, const char *needle, size_t m)
{
    if ((size_t)(end - p) < m) return nullptr;
#if defined(__SSE2__)
    if (m >= 2) {
        const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[m - 1]);
        for (const char *stop = end - m + 1; p + 16 <= stop; p += 16) {
            __m128i a = _mm_loadu_si128((const __m128i *)p), z = _mm_loadu_si128((const __m128i *)(p + m - 1));
            unsigned mask = (unsigned)_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(z, last)));
            for (; mask; mask &= mask - 1) {
                const char *at = p + __builtin_ctz(mask);
                if (!memcmp(at + 1, needle + 1, m - 2)) return at;
            }
        }
    }
#endif
    return (const char *)memmem(p, (size_t)(end - p), needle, m);
}

bool slg_add_hit(int record)
{
    if (slg_s.n_hits == slg_s.hits_cap) {
        int cap = slg_s.hits_cap ? slg_s.hits_cap * 2 : 4096;
        void *p = realloc(slg_s.hits, (size_t)cap * sizeof *slg_s.hits);
        if (!p) return false;
        slg_s.hits = (int *)p;
        slg_s.hits_cap = cap;
    }
    slg_s.hits[slg_s.n_hits++] = record;
    return true;
}

// Whether a line holds the search text within the part the reader gave (up to a NUL in it).
bool slg_holds(const char *line, size_t len, const char *needle, size_t m)
{
    const char *q = slg_find(line, line + len, needle, m);
    return q && !memchr(line, 0, (size_t)(q + m - line));
}

// Lists the records from `from` on whose line holds the search text, reading the day files again
// in order, as grep would: each window of whole lines is searched at once, and a hit's record is
// the last that begins before it, when the hit lies inside its line.
bool slg_find_from(int from)
{
    size_t m = strlen(slg_s.search);
    const char *needle = slg_s.search;
    slg_cursor_t c;
    int k = from;
    while (k < slg_s.total) {
        slg_seek(&c, k);
        int file = slg_s.groups[c.g].file;
        size_t n;
        const char *line = slg_win_line(file, c.at, &n);
        const slg_win_t &w = slg_s.win;
        const char *last = line ? (const char *)memrchr(line, '\n', (size_t)(w.buf + w.len - line)) : nullptr;
        if (!last) {   // unreadable, or the file ends inside this line
            if (line && slg_holds(line, n, needle, m) && !slg_add_hit(k)) return false;
            k++;
            continue;
        }
        int64_t last_at = w.from + (last - w.buf);
        int end = k + 1;
        for (slg_cursor_t e = c; end < slg_s.total; end++) {
            slg_seek(&e, end);
            if (slg_s.groups[e.g].file != file || e.at > last_at) break;
        }
        slg_cursor_t h = c;
        int hk = k;
        for (const char *p = line, *q; p < last && (q = slg_find(p, last, needle, m));) {
            int64_t at = w.from + (q - w.buf);
            for (slg_cursor_t t = h; hk + 1 < end; h = t, hk++) {
                slg_seek(&t, hk + 1);
                if (t.at > at) break;
            }
            const char *start = w.buf + (h.at - w.from), *nl = (const char *)memchr(q, '\n', (size_t)(last + 1 - q));
            const char *stop = nl > start && nl[-1] == '\r' ? nl - 1 : nl;
            if (!memchr(start, '\n', (size_t)(q - start)) && q + m <= stop && !memchr(start, 0, (size_t)(q + m - start)) &&
                !slg_add_hit(hk))
                return false;
            p = nl + 1;
        }
        k = end;
    }
    return true;
}

// Records before `from` keep the rows they have: following only tests what was appended.
void slg_refilter(int from = 0)
{
    if (!slg_s.filter[0] && !slg_s.filter[1] && !slg_s.filter[2] && !slg_s.search[0] && !slg_s.corr[0]) {
        slg_s.rows_all = true;
        slg_s.n_rows = slg_s.total;
        slg_make_status();
        return;
    }
    if (slg_s.rows_cap < slg_s.total) {
        int cap = slg_s.total + 4096;
        void *p = realloc(slg_s.rows, (size_t)cap * sizeof *slg_s.rows);
        if (!p) return;
        slg_s.rows = (int *)p;
        slg_s.rows_cap = cap;
    }
    if (slg_s.rows_all) from = 0;
    if (slg_s.search[0]) {
        // The hits of the same text stay, as a new text reads the day files again; records added
        // since are searched.
        if (strcmp(slg_s.hits_for, slg_s.search) || slg_s.hits_upto > slg_s.total) {
            slg_s.n_hits = 0;
            slg_s.hits_upto = 0;
        }
        slg_s.hits_for[0] = 0;
        if (!slg_find_from(slg_s.hits_upto)) return;
        slg_s.hits_upto = slg_s.total;
        snprintf(slg_s.hits_for, sizeof slg_s.hits_for, "%s", slg_s.search);
    }
    if (slg_s.corr[0]) slg_s.corr_hash = slg_hash(slg_s.corr, strlen(slg_s.corr));
    slg_s.rows_all = false;
    if (from == 0) slg_s.n_rows = 0;
    int ci = 0;
    if (slg_s.search[0]) {
        int h = 0;
        while (h < slg_s.n_hits && slg_s.hits[h] < from) h++;
        for (; h < slg_s.n_hits; h++)
            if (slg_passes(slg_s.hits[h], &ci)) slg_s.rows[slg_s.n_rows++] = slg_s.hits[h];
    } else {
        for (int i = from; i < slg_s.total; i++)
            if (slg_passes(i, &ci)) slg_s.rows[slg_s.n_rows++] = i;
    }
    slg_make_status();
}

void slg_day_name(const char *name, long long, void *)
{
    if (slg_s.n_days >= slg_MAX_DAYS || strlen(name) != 22 || strncmp(name, "audit-", 6) || strcmp(name + 16, ".jsonl")) return;
    if (!slg_s.days && !(slg_s.days = (char (*)[40])calloc(slg_MAX_DAYS, 40))) return;
    slg_put(slg_s.days[slg_s.n_days++], 40, name);
}

int slg_newest_first(const void *a, const void *b)
{
    return strcmp((const char *)b, (const char *)a);
}

void slg_fill_days(void)
{
    slg_s.n_days = 0;
    const char *dir = audit_dir();
    if (dir) plat_list_dir(dir, slg_day_name, nullptr);
    if (slg_s.n_days) qsort(slg_s.days, (size_t)slg_s.n_days, 40, slg_newest_first);
    slg_s.chosen = 0;
}

void slg_load_view(void)
{
    slg_free_records();
    audit_reader_close(slg_s.reader);
    slg_s.day_period = slg_s.chosen >= 1 && slg_s.chosen <= slg_s.n_days;
    char day[11] = "";
    if (slg_s.day_period) snprintf(day, sizeof day, "%.10s", slg_s.days[slg_s.chosen - 1] + 6);
    slg_s.reader = slg_s.day_period ? audit_reader_open(day, 0) : audit_reader_open(nullptr, plat_utc() - 86400);
    audit_reader_more_at(slg_s.reader, slg_take_line, nullptr);
    slg_refilter();
}

void slg_fresh_status(void)
{
    if (slg_s.serial != i18n_serial()) slg_make_status();
}

int slg_row_record(int row)
{
    if (row < 0 || row >= slg_s.n_rows) return -1;
    return slg_s.rows_all ? row : slg_s.rows[row];
}

const slg_record_t *slg_row_rec(int row)
{
    int k = slg_row_record(row);
    return k < 0 ? nullptr : slg_record(k);
}

const char *slg_process_name(const char *name)
{
    static const char *const table[7][2] = {
        {"window", i18n_mark("audit process", "window")},         {"machine", i18n_mark("audit process", "machine")},
        {"host", i18n_mark("audit process", "twin host")},        {"mcp", i18n_mark("audit process", "MCP server")},
        {"cli", i18n_mark("audit process", "command line")},      {"control", i18n_mark("audit process", "control port")},
        {"ai-chat", i18n_mark("audit process", "AI assistant")},
    };
    for (auto &e : table)
        if (!strcmp(name, e[0])) return i18n_gettext("audit process", e[1]);
    return name;
}

void slg_who_text(const slg_record_t *r, char *out, size_t n)
{
    if (r->who_kind == 'u') {
        snprintf(out, n, "%s", strcmp(r->who_name, "operator") ? r->who_name : i18n_gettext("audit who", "Operator"));
        return;
    }
    bool ai = r->who_kind == 'a';
    snprintf(out, n, "%s · %s%s%s", i18n_gettext("audit who", ai ? "AI" : "System"),
             ai ? r->who_name : slg_process_name(r->who_name), r->who_model[0] ? " / " : "", r->who_model);
}

const char *slg_summary(const slg_record_t *r)
{
    return r->msg_loc && !strcmp(r->lang, i18n_tag()) ? r->msg_loc : r->msg;
}

const char *slg_cat_text(const char *cat)
{
    for (int k = 1; k < 7; k++)
        if (!strcmp(cat, slg_cat_keys[k])) return i18n_gettext("audit category", slg_cat_texts[k]);
    return "";
}

void slg_pretty(jb_buf *b, const json_node *v, int depth)
{
    if (v->kind == JSON_OBJECT || v->kind == JSON_ARRAY) {
        bool obj = v->kind == JSON_OBJECT;
        jb_puts(b, obj ? "{" : "[");
        for (size_t i = 0; i < v->count; i++) {
            jb_puts(b, i ? ",\n" : "\n");
            for (int d = 0; d <= depth; d++) jb_puts(b, "  ");
            if (obj) {
                jb_str(b, v->keys[i]);
                jb_puts(b, ": ");
            }
            slg_pretty(b, v->items[i], depth + 1);
        }
        jb_puts(b, "\n");
        for (int d = 0; d < depth; d++) jb_puts(b, "  ");
        jb_puts(b, obj ? "}" : "]");
    } else if (v->kind == JSON_STRING) {
        jb_str(b, v->text);
    } else {
        jb_json(b, v);
    }
}

// One CSV field in quotes; a text cell that a spreadsheet would take for a formula gets an apostrophe.
void slg_csv_field(FILE *f, const char *text, bool guard, bool last)
{
    fputc('"', f);
    if (guard && strchr("=+-@\t\r", text[0]) && text[0]) fputc('\'', f);
    for (const char *p = text; *p; p++) {
        if (*p == '"') fputs("\"\"", f);
        else if (*p == '\r' || *p == '\n') fputc(' ', f);
        else fputc(*p, f);
    }
    fputs(last ? "\"\r\n" : "\",", f);
}

} // namespace

void slg_open(void)
{
    audit_flush();
    slg_fill_days();
    slg_load_view();
}

int slg_tick(void)
{
    if (!slg_s.follow || !slg_s.reader) return 0;
    int before = slg_s.total;
    if (audit_reader_more_at(slg_s.reader, slg_take_line, nullptr) < 0) {
        if (!slg_s.day_period) slg_fill_days();
        slg_load_view();
        return 2;
    }
    if (slg_s.total == before) return 0;
    slg_refilter(before);
    return 1;
}

void slg_end(void)
{
    slg_free_records();
    free(slg_s.keys);
    free(slg_s.steps);
    free(slg_s.groups);
    free(slg_s.corrs);
    free(slg_s.win.buf);
    jb_free(&slg_s.line);
    free(slg_s.rows);
    free(slg_s.hits);
    free(slg_s.days);
    jb_free(&slg_s.detail);
    audit_reader_close(slg_s.reader);
    int rev = slg_s.rev;
    slg_s = slg_state_t{};
    slg_s.serial = i18n_serial();   // the status stays empty until something makes it
    slg_s.rev = rev + 1;
}

const char *slg_label(int index)
{
    static const char *const texts[11] = {
        "", i18n_mark("audit log", "Date"), i18n_mark("audit log", "Severity"), i18n_mark("audit log", "Category"), i18n_mark("audit log", "Who"), i18n_mark("audit log", "Find"), i18n_mark("audit log", "Show all"), i18n_mark("audit log", "Follow"), i18n_mark("audit log", "Export…"), i18n_mark("audit log", "Verify"), i18n_mark("audit log", "Open folder")};
    if (index < 0 || index > 10) return "";
    return index ? i18n_gettext("audit log", texts[index]) : i18n_gettext(nullptr, "Audit log (who did what, when, on which machine)");
}

int slg_days(void) { return slg_s.n_days + 1; }

const char *slg_day(int entry)
{
    static char buf[4][11];
    static int next;
    if (entry == 0) return i18n_gettext("audit log", "Last 24 hours");
    if (entry < 0 || entry > slg_s.n_days) return "";
    char *out = buf[next++ & 3];
    snprintf(out, 11, "%.10s", slg_s.days[entry - 1] + 6);
    return out;
}

int slg_day_chosen(void) { return slg_s.chosen; }

void slg_choose_day(int entry)
{
    if (entry < 0 || entry > slg_s.n_days) return;
    slg_s.chosen = entry;
    slg_load_view();
}

int slg_filter_items(int f) { return f == 0 ? 3 : f == 1 ? 7 : f == 2 ? 4 : 0; }

const char *slg_filter_item(int f, int entry)
{
    if (entry < 0 || entry >= slg_filter_items(f)) return "";
    if (f == 0) return i18n_gettext("audit log", slg_sev_texts[entry]);
    if (f == 1) return i18n_gettext("audit category", slg_cat_texts[entry]);
    return i18n_gettext("audit who", slg_who_texts[entry]);
}

int slg_filter(int f) { return f >= 0 && f < 3 ? slg_s.filter[f] : 0; }

void slg_set_filter(int f, int entry)
{
    if (f < 0 || f > 2 || entry < 0 || entry >= slg_filter_items(f)) return;
    slg_s.filter[f] = entry;
    slg_refilter();
}

void slg_search(const char *text)
{
    slg_put(slg_s.search, sizeof slg_s.search, text ? text : "");
    slg_refilter();
}

const char *slg_search_text(void) { return slg_s.search; }

void slg_show_all(void)
{
    slg_s.filter[0] = slg_s.filter[1] = slg_s.filter[2] = 0;
    slg_s.search[0] = 0;
    slg_s.corr[0] = 0;
    slg_refilter();
}

int slg_same_call(int row)
{
    const slg_record_t *r = slg_row_rec(row);
    if (!r || !r->corr[0]) return 0;
    snprintf(slg_s.corr, sizeof slg_s.corr, "%s", r->corr);
    slg_refilter();
    return 1;
}

bool slg_one_call(void) { return slg_s.corr[0] != 0; }
void slg_follow(bool on) { slg_s.follow = on; }
bool slg_following(void) { return slg_s.follow; }

const char *slg_column(int column)
{
    static const char *const heads[7] = {i18n_mark("audit log column", "Time"), i18n_mark("audit log column", "Severity"), i18n_mark("audit log column", "Category"), i18n_mark("audit log column", "Who"), i18n_mark("audit log column", "Machine"), i18n_mark("audit log column", "Event"), i18n_mark("audit log column", "Summary")};
    return column >= 0 && column < 7 ? i18n_gettext("audit log column", heads[column]) : "";
}

int slg_column_width(int column)
{
    static const int widths[7] = {120, 44, 44, 170, 70, 180, 492};
    return column >= 0 && column < 7 ? widths[column] : 0;
}

const char *slg_column_fit(int column, int i)
{
    if (column < 0 || column > 6 || i < 0) return nullptr;
    if (i == 0) return slg_column(column);
    if (column == 0 && i == 1) return "00-00 00:00:00.000";
    if (column == 1 && i <= 2) return i18n_gettext("audit log", i == 1 ? "Error" : "Warning");
    if (column == 2 && i <= 6) return i18n_gettext("audit category", slg_cat_texts[i]);
    return nullptr;
}

int slg_rows(void) { return slg_s.n_rows; }
int slg_total(void) { return slg_s.total; }

const char *slg_cell(int row, int column)
{
    static char buf[2][400];
    static int next;
    const slg_record_t *r = slg_row_rec(row);
    if (!r) return "";
    switch (column) {
    case 0: {
        size_t len = strlen(r->ts);
        if (len < 12) return r->ts;
        char *out = buf[next++ & 1];
        // ISO stamps: the month at byte 5, the time of day at byte 11.
        if (slg_s.day_period) snprintf(out, sizeof buf[0], "%.12s", r->ts + 11);
        else snprintf(out, sizeof buf[0], "%.5s %.12s", r->ts + 5, r->ts + 11);
        return out;
    }
    case 1:
        return r->sev == 'e' ? i18n_gettext("audit log", "Error") : r->sev == 'w' ? i18n_gettext("audit log", "Warning") : "·";
    case 2: return slg_cat_text(r->cat);
    case 3: {
        char *out = buf[next++ & 1];
        slg_who_text(r, out, sizeof buf[0]);
        return out;
    }
    case 4: return r->mc;
    case 5: return r->act;
    case 6: return slg_summary(r);
    default: return "";
    }
}

int slg_row_flags(int row)
{
    int k = slg_row_record(row);
    if (k < 0) return 0;
    int sev = slg_s.keys[k] & 3, who = (slg_s.keys[k] >> slg_WHO_SHIFT) & 3;
    return (who == 2 ? 1 : 0) + (sev == 2 ? 4 : sev == 1 ? 2 : 0);
}

const char *slg_detail(int row)
{
    jb_free(&slg_s.detail);
    slg_s.detail = jb_buf{};
    const slg_record_t *r = slg_row_rec(row);
    if (!r) return "";
    json_node *v = json_parse(r->raw, nullptr, 0);
    if (v) slg_pretty(&slg_s.detail, v, 0);
    else jb_puts(&slg_s.detail, r->raw);
    json_free(v);
    return slg_s.detail.text ? slg_s.detail.text : "";
}

const char *slg_status(void)
{
    slg_fresh_status();
    return slg_s.status;
}

int slg_rev(void)
{
    slg_fresh_status();
    return slg_s.rev;
}

slg_save_dialog_t slg_export_dialog(void)
{
    return {"", i18n_gettext(nullptr, "Audit log.csv"), "csv", i18n_gettext(nullptr, "CSV (*.csv)"), "*.csv"};
}

int slg_export(const char *path)
{
    if (!path || !*path) return 0;
    FILE *f = fopen(path, "wb");
    if (!f) return 0;
    fputs("\xEF\xBB\xBFtime,severity,category,who,machine,action,message,correlation\r\n", f);
    char who[400];
    for (int i = 0; i < slg_s.n_rows; i++) {
        slg_record_t rec;
        char *owned;
        slg_parse_record(slg_line_of(slg_row_record(i)), &rec, &owned);
        const slg_record_t *r = &rec;
        char sev[2] = {r->sev, 0};
        slg_who_text(r, who, sizeof who);
        slg_csv_field(f, r->ts, false, false);
        slg_csv_field(f, sev, false, false);
        slg_csv_field(f, r->cat, false, false);
        slg_csv_field(f, who, true, false);
        slg_csv_field(f, r->mc, true, false);
        slg_csv_field(f, r->act, true, false);
        slg_csv_field(f, slg_summary(r), true, false);
        slg_csv_field(f, r->corr, false, true);
        free(owned);
    }
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed) {
        remove(path);
        return 0;
    }
    tr_snprintf(slg_s.status, sizeof slg_s.status,
                i18n_ngettext(nullptr, "Exported %d record to %s", "Exported %d records to %s", (uint64_t)slg_s.n_rows),
                slg_s.n_rows, path);
    slg_s.serial = i18n_serial();
    slg_s.rev++;
    return 1;
}

void slg_verify(void)
{
    audit_flush();
    slg_s.check = audit_check_result{};
    audit_check(&slg_s.check);
    slg_s.checked = true;
    slg_make_status();
}

bool slg_verify_ok(void) { return slg_s.checked && slg_s.check.found && slg_s.check.mismatches == 0; }

const char *slg_verify_text(void)
{
    if (slg_s.checked && slg_s.serial != i18n_serial()) slg_make_status();
    return slg_s.verdict;
}

const char *slg_folder(void)
{
    const char *dir = audit_dir();
    return dir ? dir : "";
}

const char *slg_test_process_names(void)
{
    static char out[200];
    char a[400], b[400];
    slg_record_t r = {};
    r.who_kind = 's';
    snprintf(r.who_name, sizeof r.who_name, "host");
    slg_who_text(&r, a, sizeof a);
    if (!strstr(a, i18n_gettext("audit process", "twin host"))) {
        snprintf(out, sizeof out, "%s", a);
        return out;
    }
    snprintf(r.who_name, sizeof r.who_name, "kernel-x");
    slg_who_text(&r, a, sizeof a);
    r.who_kind = 'a';
    snprintf(r.who_name, sizeof r.who_name, "window");
    slg_who_text(&r, b, sizeof b);
    if (strstr(a, "kernel-x") && strstr(b, " · window")) return "";
    snprintf(out, sizeof out, "%.90s | %.90s", a, b);
    return out;
}
