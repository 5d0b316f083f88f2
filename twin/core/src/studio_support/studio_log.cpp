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

enum { slg_MAX_DAYS = 400 };

// The raw lines, one after another with their NULs, in large blocks: a search is then one memmem
// over each block rather than one call per line.
struct slg_block_t {
    slg_block_t *next;
    size_t used, cap;
    int lines;   // records whose line is here
    char data[];
};

// What the filters look at, kept beside the records: a filter change then reads 4 bytes a record
// instead of a record's own cache lines and pages.
struct slg_key_t {
    char sev, who_kind;
    uint8_t cat;   // 1 to 6 for the category keys, 0 for any other
};

struct slg_store_t {
    slg_block_t *first, *last;
};

struct slg_state_t {
    slg_store_t lines;   // the raw lines, each ended by its NUL, and nothing else
    slg_store_t texts;   // the messages
    slg_record_t *recs;
    slg_key_t *keys;
    int total, cap;
    int *rows;
    int n_rows, rows_cap;
    int *hits;   // records holding the search text, in load order
    int n_hits, hits_cap;
    audit_reader *reader;
    bool day_period;
    int chosen;
    char (*days)[40];
    int n_days;
    int filter[3];
    char search[600];
    char corr[32];
    bool follow;
    audit_check_result check;
    bool checked;
    char verdict[1600];
    char status[3200];
    int32_t serial;
    jb_buf detail;
    int rev;
};

slg_state_t slg_s = {{nullptr, nullptr}, {nullptr, nullptr}, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, false, 0, nullptr, 0, {0, 0, 0}, "", "", true, {}, false, "", "", 0, {}, 1};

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

void slg_free_store(slg_store_t *st)
{
    while (st->first) {
        slg_block_t *next = st->first->next;
        free(st->first);
        st->first = next;
    }
    st->last = nullptr;
}

// The records own nothing outside the two stores, so they are dropped without being read: a
// million of them are pages the processor has long forgotten.
void slg_free_records(void)
{
    slg_free_store(&slg_s.lines);
    slg_free_store(&slg_s.texts);
    slg_s.total = 0;
    slg_s.n_rows = 0;
    slg_s.n_hits = 0;
}

// A copy of `len` bytes and a NUL at the end of the store; null when memory ran out.
char *slg_keep(slg_store_t *st, const char *text, size_t len)
{
    slg_block_t *b = st->last;
    if (!b || b->cap - b->used < len + 1) {
        size_t cap = len + 1 > (1u << 20) ? len + 1 : (1u << 20);
        b = (slg_block_t *)malloc(sizeof *b + cap);
        if (!b) return nullptr;
        b->next = nullptr;
        b->used = 0;
        b->cap = cap;
        b->lines = 0;
        if (st->last) st->last->next = b;
        else st->first = b;
        st->last = b;
    }
    char *kept = b->data + b->used;
    memcpy(kept, text, len);
    kept[len] = 0;
    b->used += len + 1;
    b->lines++;
    return kept;
}

void slg_add_line(const char *line, void *)
{
    json_node *root = json_parse(line, nullptr, 0);
    if (!root || root->kind != JSON_OBJECT) return json_free(root);
    if (slg_s.total == slg_s.cap) {
        int cap = slg_s.cap ? slg_s.cap * 2 : 4096;
        void *p = realloc(slg_s.recs, (size_t)cap * sizeof *slg_s.recs);
        if (!p) return json_free(root);
        slg_s.recs = (slg_record_t *)p;
        void *k = realloc(slg_s.keys, (size_t)cap * sizeof *slg_s.keys);
        if (!k) return json_free(root);
        slg_s.keys = (slg_key_t *)k;
        slg_s.cap = cap;
    }
    slg_record_t *r = &slg_s.recs[slg_s.total];
    memset(r, 0, sizeof *r);
    const char *s;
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
    r->raw_len = strlen(line);
    s = slg_str_of(root, "msg");
    r->msg = slg_keep(&slg_s.texts, s ? s : "", s ? strlen(s) : 0);
    s = slg_str_of(root, "msg_loc");
    bool loc_ok = true;
    if (s && *s) loc_ok = (r->msg_loc = slg_keep(&slg_s.texts, s, strlen(s))) != nullptr;
    json_free(root);
    // The line goes last, so that the line store holds only kept records' lines.
    if (!r->msg || !loc_ok || !(r->raw = slg_keep(&slg_s.lines, line, r->raw_len))) return;
    slg_key_t &key = slg_s.keys[slg_s.total];
    key.sev = r->sev;
    key.who_kind = r->who_kind;
    key.cat = 0;
    for (uint8_t c = 1; c < 7; c++)
        if (!strcmp(r->cat, slg_cat_keys[c])) key.cat = c;
    slg_s.total++;
}

bool slg_passes(int record)
{
    const slg_key_t &k = slg_s.keys[record];
    if (slg_s.corr[0] && strcmp(slg_s.corr, slg_s.recs[record].corr)) return false;
    if (slg_s.filter[0] == 1 && k.sev == 'i') return false;
    if (slg_s.filter[0] == 2 && k.sev != 'e') return false;
    if (slg_s.filter[1] > 0 && k.cat != slg_s.filter[1]) return false;
    static const char who_letter[4] = {0, 'u', 'a', 's'};
    if (slg_s.filter[2] > 0 && k.who_kind != who_letter[slg_s.filter[2]]) return false;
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

// Lists the records whose line holds the search text. A block holds its records' lines one after
// another, each ended by its NUL, so a hit's record is the block's first plus the NULs before it:
// the records themselves are not touched, as a million of them are far beyond the caches.
bool slg_find_all(void)
{
    size_t n = strlen(slg_s.search);
    int first = 0;
    slg_s.n_hits = 0;
    for (slg_block_t *b = slg_s.lines.first; b; first += b->lines, b = b->next) {
        const char *end = b->data + b->used, *p = b->data, *line = b->data;
        int at = first;
        while (p < end) {
            const char *q = slg_find(p, end, slg_s.search, n);
            if (!q) break;
            for (const char *nul; (nul = (const char *)memchr(line, 0, (size_t)(q - line))); line = nul + 1) at++;
            if (!slg_add_hit(at)) return false;
            const char *nul = (const char *)memchr(q, 0, (size_t)(end - q));
            if (!nul) break;
            p = line = nul + 1;
            at++;
        }
    }
    return true;
}

// Records before `from` keep the rows they have: following only tests what was appended.
void slg_refilter(int from = 0)
{
    if (slg_s.rows_cap < slg_s.total) {
        int cap = slg_s.total + 4096;
        void *p = realloc(slg_s.rows, (size_t)cap * sizeof *slg_s.rows);
        if (!p) return;
        slg_s.rows = (int *)p;
        slg_s.rows_cap = cap;
    }
    if (slg_s.search[0] && from == 0) {
        if (!slg_find_all()) return;
    } else if (slg_s.search[0]) {
        // Hits before `from` stay; the appended records are searched one by one.
        while (slg_s.n_hits > 0 && slg_s.hits[slg_s.n_hits - 1] >= from) slg_s.n_hits--;
        for (int i = from; i < slg_s.total; i++)
            if (strstr(slg_s.recs[i].raw, slg_s.search) && !slg_add_hit(i)) return;
    }
    if (from == 0) slg_s.n_rows = 0;
    if (slg_s.search[0]) {
        int h = 0;
        while (h < slg_s.n_hits && slg_s.hits[h] < from) h++;
        for (; h < slg_s.n_hits; h++)
            if (slg_passes(slg_s.hits[h])) slg_s.rows[slg_s.n_rows++] = slg_s.hits[h];
    } else {
        for (int i = from; i < slg_s.total; i++)
            if (slg_passes(i)) slg_s.rows[slg_s.n_rows++] = i;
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
    audit_reader_more(slg_s.reader, slg_add_line, nullptr);
    slg_refilter();
}

void slg_fresh_status(void)
{
    if (slg_s.serial != i18n_serial()) slg_make_status();
}

const slg_record_t *slg_row_rec(int row)
{
    return row >= 0 && row < slg_s.n_rows ? &slg_s.recs[slg_s.rows[row]] : nullptr;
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
    if (audit_reader_more(slg_s.reader, slg_add_line, nullptr) < 0) {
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
    free(slg_s.recs);
    free(slg_s.keys);
    free(slg_s.rows);
    free(slg_s.hits);
    free(slg_s.days);
    jb_free(&slg_s.detail);
    audit_reader_close(slg_s.reader);
    int rev = slg_s.rev;
    slg_s = slg_state_t{};
    slg_s.follow = true;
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
    const slg_record_t *r = slg_row_rec(row);
    if (!r) return 0;
    return (r->who_kind == 'a' ? 1 : 0) + (r->sev == 'e' ? 4 : r->sev == 'w' ? 2 : 0);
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
        const slg_record_t *r = &slg_s.recs[slg_s.rows[i]];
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
