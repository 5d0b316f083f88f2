// The manual backend: the folder search, one loaded language (contents, topic map, search
// index), the search with its hits and snippets, and the two page readers. Everything is in
// process-wide state; the loaded language's arrays are replaced whole by the next load, so a
// failed load leaves whatever points into the old one valid.
#include "manual/studio_help.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/ascii.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"

// Reads a manifest.json's language list from the first candidate folder that has one, then loads
// one listed language's index.json and search.json into the single shp_s.idx record. The previous
// record is freed only after the new index.json has parsed. Books, chapters, sections, topics and
// search entries each get an array sized to their JSON list, with the count raised per filled
// element, so a failed allocation leaves a shorter list whose count still matches. Lookups,
// crumbs, searches and page paths all read that record, and the folder search runs lazily on first
// use until shp_free resets it.
enum { SHP_MAX_LANGS = 8, SHP_MAX_WORDS = 8, SHP_WORD = 96, SHP_SNIP_STOP = 352 };
// A page or index larger than this is no manual page: the reader refuses it.
static const long SHP_MAX_FILE = 256L << 20;

// Process-wide state: tried marks that the folder search has run, so a failed search is not
// repeated until shp_free; an empty dir means no manual was found; langs holds the manifest's
// tags.
static struct {
    bool tried;
    char dir[1200];
    char langs[SHP_MAX_LANGS][16];
    int lang_count;
    shp_index_t idx;
} shp_s;

// The order here is shp_text's numbering, and shp_title falls back to entry 0, so new texts belong
// at the end.
static const char *const shp_texts[] = {
    i18n_mark("help", "Ferrowvale Studio manual"),
    i18n_mark("help", "Back (Alt+Left)"),
    i18n_mark("help", "Forward (Alt+Right)"),
    i18n_mark("help", "Contents"),
    i18n_mark("help", "Search the manual (Ctrl+F)"),
    i18n_mark("help", "Print…"),
    i18n_mark("help", "“%s”: %d places, %d pages"),
    i18n_mark("help", "Nothing found for “%s”"),
    i18n_mark("help", "Search"),
    i18n_mark("help", "The manual is not installed with this copy of Ferrowvale Studio."),
    i18n_mark("help", "Help on this (the manual)"),
};

const char *shp_text(int n)
{
    // The element count bounds n, so an unknown number yields "" rather than reading past the
    // table.
    if (n < 0 || n >= (int)(sizeof shp_texts / sizeof *shp_texts)) return "";
    return i18n_gettext("help", shp_texts[n]);
}

// ---- small helpers ---------------------------------------------------------------------------

static bool shp_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Copies text into a field of `size` bytes, cut back to a whole UTF-8 character.
static void shp_copy(char *dst, size_t size, const char *src)
{
    // When the text does not fit, n starts at size - 1 and steps back over continuation bytes. For
    // example, with size 4 and "ab€" (€ takes 3 bytes), n = 3 lands on a continuation byte and
    // drops to 2, so "ab" is copied. size must be at least 1.
    size_t n = strlen(src);
    if (n >= size) {
        n = size - 1;
        while (n > 0 && shp_cont((unsigned char)src[n])) n--;
    }
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Formatted text into a field, cut back the same way.
static void shp_fmt(char *dst, size_t size, const char *a, const char *sep, const char *b)
{
    // The three parts are joined in a 1024-byte scratch first, then cut to the field by shp_copy.
    char tmp[1024];
    snprintf(tmp, sizeof tmp, "%s%s%s", a, sep, b);
    shp_copy(dst, size, tmp);
}

struct shp_buf {   // a growable text; a failed growth drops that append
    char *p;
    size_t len, cap;
};

static void shp_put(shp_buf *b, const char *bytes, size_t n)
{
    // Growth asks for twice the needed length, and the + 1 keeps a byte for the terminator. For
    // example, len 10 plus n 5 gives cap 32.
    if (b->len + n + 1 > b->cap) {
        size_t cap = (b->len + n + 1) * 2;
        char *p = (char *)realloc(b->p, cap);
        // On a failed realloc the old text stays whole and terminated; only this append is lost.
        if (!p) return;
        b->p = p, b->cap = cap;
    }
    memcpy(b->p + b->len, bytes, n);
    b->len += n;
    b->p[b->len] = 0;
}

static char *shp_take(shp_buf *b)
{
    // A buffer that never grew gives a separately allocated empty string, so callers free the
    // result the same way in both cases.
    if (!b->p) return (char *)calloc(1, 1);
    return b->p;
}

// A whole file as a terminated text; null when it cannot be opened, sized or held.
static char *shp_read(const char *path, size_t *len)
{
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return nullptr;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    // Sizes below 0 (ftell failed) or above SHP_MAX_FILE are refused, and the rewind must succeed
    // before reading.
    if (size < 0 || size > SHP_MAX_FILE || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return nullptr;
    }
    char *text = (char *)malloc((size_t)size + 1);
    if (!text) {
        fclose(f);
        return nullptr;
    }
    size_t got = fread(text, 1, (size_t)size, f);
    fclose(f);
    // The text ends where fread stopped, and len is measured with strlen, so a NUL byte inside the
    // file shortens the text callers see.
    text[got] = 0;
    if (len) *len = strlen(text);
    return text;
}

// The string of a member, or "" for a missing one or another type.
static const char *shp_str(json_node *obj, const char *key)
{
    json_node *n = json_get(obj, key);
    return n && n->kind == JSON_STRING && n->text ? n->text : "";
}

static json_node *shp_arr(json_node *obj, const char *key)
{
    json_node *n = json_get(obj, key);
    return n && n->kind == JSON_ARRAY ? n : nullptr;
}

static bool shp_true(json_node *obj, const char *key)
{
    json_node *n = json_get(obj, key);
    return n && n->kind == JSON_BOOL && n->flag;
}

// ---- folder and languages ----------------------------------------------------------------------

static bool shp_try_folder(const char *dir)
{
    char path[1250];
    snprintf(path, sizeof path, "%s/manifest.json", dir);
    // At most SHP_MAX_LANGS string items are taken; non-string items are skipped without using a
    // slot.
    json_node *root = json_load(path, nullptr, 0);
    json_node *list = root && root->kind == JSON_OBJECT ? shp_arr(root, "languages") : nullptr;
    int n = 0;
    for (size_t i = 0; list && i < list->count && n < SHP_MAX_LANGS; i++) {
        json_node *item = list->items[i];
        if (item->kind != JSON_STRING || !item->text) continue;
        shp_copy(shp_s.langs[n++], sizeof shp_s.langs[0], item->text);
    }
    json_free(root);
    // A folder counts only with at least one language, and only then are lang_count and dir
    // overwritten.
    if (n == 0) return false;
    shp_s.lang_count = n;
    shp_copy(shp_s.dir, sizeof shp_s.dir, dir);
    return true;
}

const char *shp_dir(void)
{
    if (!shp_s.tried) {
        shp_s.tried = true;
        char exe[1100];
        const char *path = plat_exe_path();
        shp_copy(exe, sizeof exe, path ? path : "");
        // The program path is cut at its last separator of either kind, whichever comes later. For
        // example, "/opt/x/bin/app" leaves "/opt/x/bin".
        char *cut = strrchr(exe, '/');
        char *back = strrchr(exe, '\\');
        if (back && (!cut || back > cut)) cut = back;
        if (cut) *cut = 0;
        char env[1100], cand[1200];
        bool found = false;
        // The candidates are MANUAL_DIR, then <exe>/manual, then <exe>/../manual; the first with a
        // usable manifest wins.
        if (plat_env("MANUAL_DIR", env, sizeof env)) {
            snprintf(cand, sizeof cand, "%s", env);
            found = shp_try_folder(cand);
        }
        if (!found) {
            snprintf(cand, sizeof cand, "%s/manual", exe);
            found = shp_try_folder(cand);
        }
        if (!found) {
            snprintf(cand, sizeof cand, "%s/../manual", exe);
            shp_try_folder(cand);
        }
    }
    return shp_s.dir[0] ? shp_s.dir : nullptr;
}

int shp_languages(void)
{
    shp_dir();
    return shp_s.lang_count;
}

const char *shp_language(int index)
{
    // shp_languages also triggers the folder search, so the bound is right on a first call.
    if (index < 0 || index >= shp_languages()) return "";
    return shp_s.langs[index];
}

const char *shp_language_name(const char *tag)
{
    // A tag missing from this table is returned as its own name.
    static const char *const names[][2] = {
        {"en", "English"}, {"zh-CN", "简体中文"}, {"de", "Deutsch"},
        {"es", "Español"}, {"fr", "Français"},   {"ja", "日本語"},
    };
    if (!tag) return "";
    for (auto &n : names)
        if (!strcmp(tag, n[0])) return n[1];
    return tag;
}

const char *shp_language_for(const char *tag)
{
    int n = shp_languages();
    // The tag is matched exactly first, then a two-letter tag matches any listed tag with that
    // prefix. For example, "de" finds "de-AT", but "de-AT" does not find "de" and gets "en". "en"
    // is returned even when the manifest does not list it.
    if (!tag) return "en";
    for (int i = 0; i < n; i++)
        if (!strcmp(shp_s.langs[i], tag)) return shp_s.langs[i];
    if (strlen(tag) == 2)
        for (int i = 0; i < n; i++)
            if (!strncmp(shp_s.langs[i], tag, 2)) return shp_s.langs[i];
    return "en";
}

// ---- loading a language ------------------------------------------------------------------------

static void shp_index_free(shp_index_t *x)
{
    // Zeroing the record afterwards resets every count and the tag, so shp_load's already-loaded
    // test cannot match a freed language.
    for (int b = 0; b < x->book_count; b++) {
        for (int c = 0; c < x->books[b].chapter_count; c++) free(x->books[b].chapters[c].sections);
        free(x->books[b].chapters);
    }
    free(x->books);
    free(x->topic_keys);
    free(x->topic_pages);
    for (int i = 0; i < x->entry_count; i++) {
        shp_entry_t *e = &x->entries[i];
        free(e->f), free(e->a), free(e->t), free(e->c), free(e->b), free(e->x), free(e->low);
    }
    free(x->entries);
    memset(x, 0, sizeof *x);
}

static void shp_fill_sections(shp_chapter_t *ch, json_node *list)
{
    if (!list || !list->count) return;
    // calloc zeroes each section, and section_count rises per filled element, so a missing key
    // leaves an empty string.
    ch->sections = (shp_section_t *)calloc(list->count, sizeof *ch->sections);
    if (!ch->sections) return;
    for (size_t i = 0; i < list->count; i++) {
        json_node *s = list->items[i];
        shp_section_t *sec = &ch->sections[ch->section_count++];
        shp_copy(sec->anchor, sizeof sec->anchor, shp_str(s, "a"));
        shp_copy(sec->title, sizeof sec->title, shp_str(s, "t"));
        json_node *l = json_get(s, "l");
        // The level defaults to 2 and is clamped before conversion, because converting a double
        // outside int32 range is undefined.
        double level = l && l->kind == JSON_NUMBER ? l->number : 2;
        sec->level = level > 1e9 ? 1000000000 : level < -1e9 ? -1000000000 : (int32_t)level;
    }
}

static void shp_fill_chapters(shp_book_t *book, json_node *list)
{
    if (!list || !list->count) return;
    book->chapters = (shp_chapter_t *)calloc(list->count, sizeof *book->chapters);
    if (!book->chapters) return;
    for (size_t i = 0; i < list->count; i++) {
        json_node *c = list->items[i];
        shp_chapter_t *ch = &book->chapters[book->chapter_count++];
        shp_copy(ch->id, sizeof ch->id, shp_str(c, "id"));
        shp_copy(ch->title, sizeof ch->title, shp_str(c, "title"));
        shp_copy(ch->file, sizeof ch->file, shp_str(c, "file"));
        ch->fallback = shp_true(c, "fallback");
        ch->stale = shp_true(c, "stale");
        ch->preview = shp_true(c, "preview");
        shp_fill_sections(ch, shp_arr(c, "sections"));
    }
}

static void shp_fill_books(shp_index_t *x, json_node *list)
{
    if (!list || !list->count) return;
    x->books = (shp_book_t *)calloc(list->count, sizeof *x->books);
    if (!x->books) return;
    for (size_t i = 0; i < list->count; i++) {
        json_node *b = list->items[i];
        shp_book_t *book = &x->books[x->book_count++];
        shp_copy(book->id, sizeof book->id, shp_str(b, "id"));
        shp_copy(book->title, sizeof book->title, shp_str(b, "title"));
        shp_fill_chapters(book, shp_arr(b, "chapters"));
    }
}

static void shp_fill_topics(shp_index_t *x, json_node *map)
{
    if (!map || map->kind != JSON_OBJECT || !map->count) return;
    // The two arrays are parallel by index. If either allocation fails, topic_count stays 0 and
    // shp_help finds nothing.
    x->topic_keys = (char (*)[48])calloc(map->count, sizeof *x->topic_keys);
    x->topic_pages = (char (*)[220])calloc(map->count, sizeof *x->topic_pages);
    if (!x->topic_keys || !x->topic_pages) return;
    for (size_t i = 0; i < map->count; i++) {
        json_node *v = map->items[i];
        shp_copy(x->topic_keys[i], sizeof x->topic_keys[0], map->keys[i] ? map->keys[i] : "");
        shp_copy(x->topic_pages[i], sizeof x->topic_pages[0],
                 v->kind == JSON_STRING && v->text ? v->text : "");
        x->topic_count++;
    }
}

static char *shp_dup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *d = (char *)malloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

static void shp_fill_entries(shp_index_t *x, json_node *list)
{
    if (!list || list->kind != JSON_ARRAY || !list->count) return;
    x->entries = (shp_entry_t *)calloc(list->count, sizeof *x->entries);
    if (!x->entries) return;
    for (size_t i = 0; i < list->count; i++) {
        json_node *o = list->items[i];
        // Each of the six texts is duplicated, and low gets its own copy of x to be lowered in
        // place.
        shp_entry_t e = {shp_dup(shp_str(o, "f")), shp_dup(shp_str(o, "a")), shp_dup(shp_str(o, "t")),
                         shp_dup(shp_str(o, "c")), shp_dup(shp_str(o, "b")), shp_dup(shp_str(o, "x")),
                         nullptr};
        if (e.x) e.low = shp_dup(e.x);
        // If any copy failed, that entry's texts are freed and filling stops, so entry_count
        // covers only complete entries.
        if (!e.f || !e.a || !e.t || !e.c || !e.b || !e.x || !e.low) {
            free(e.f), free(e.a), free(e.t), free(e.c), free(e.b), free(e.x), free(e.low);
            return;
        }
        for (char *p = e.low; *p; p++) *p = ascii_lower(*p);
        x->entries[x->entry_count++] = e;
    }
}

int shp_load(const char *tag)
{
    if (!shp_dir() || !tag) return 0;
    // Asking for the loaded tag again returns 1 without rereading the files.
    if (shp_s.idx.lang[0] && !strcmp(tag, shp_s.idx.lang)) return 1;
    // Only a listed tag becomes a folder name: a caller's text never reaches the path.
    bool listed = false;
    for (int i = 0; i < shp_s.lang_count; i++) listed = listed || !strcmp(shp_s.langs[i], tag);
    if (!listed) return 0;
    char path[1300], err[120];
    snprintf(path, sizeof path, "%s/%s/index.json", shp_s.dir, tag);
    json_node *index = json_load(path, err, sizeof err);
    // A missing or unparsable index.json returns before anything is freed, so the loaded language
    // stays.
    if (!index) return 0;
    snprintf(path, sizeof path, "%s/%s/search.json", shp_s.dir, tag);
    // search.json is optional; without it the language loads with no search entries.
    json_node *search = json_load(path, nullptr, 0);
    shp_index_free(&shp_s.idx);
    shp_index_t *x = &shp_s.idx;
    shp_copy(x->lang, sizeof x->lang, tag);
    shp_copy(x->title, sizeof x->title, shp_str(index, "title"));
    shp_fill_books(x, shp_arr(index, "books"));
    shp_fill_topics(x, json_get(index, "help"));
    shp_fill_entries(x, search);
    json_free(index);
    json_free(search);
    return 1;
}

const shp_index_t *shp_lang(void) { return &shp_s.idx; }

const char *shp_title(void)
{
    return shp_s.idx.title[0] ? shp_s.idx.title : shp_text(0);
}

int shp_books(void) { return shp_s.idx.book_count; }

const shp_book_t *shp_book(int index)
{
    if (index < 0 || index >= shp_s.idx.book_count) return nullptr;
    return &shp_s.idx.books[index];
}

// Length of a page's file part: the text before its first "#".
static size_t shp_file_len(const char *page)
{
    const char *hash = strchr(page, '#');
    return hash ? (size_t)(hash - page) : strlen(page);
}

int shp_find(const char *page, int *book, int *chapter)
{
    if (!page) return 0;
    size_t n = shp_file_len(page);
    if (!n) return 0;
    // Books and chapters are scanned in order, and the anchor part of the page is ignored.
    for (int b = 0; b < shp_s.idx.book_count; b++)
        for (int c = 0; c < shp_s.idx.books[b].chapter_count; c++) {
            const char *file = shp_s.idx.books[b].chapters[c].file;
            if (strlen(file) != n || memcmp(file, page, n)) continue;
            if (book) *book = b;
            if (chapter) *chapter = c;
            return 1;
        }
    return 0;
}

const char *shp_help(const char *key)
{
    if (!key) return nullptr;
    for (int i = 0; i < shp_s.idx.topic_count; i++)
        if (!strcmp(shp_s.idx.topic_keys[i], key)) return shp_s.idx.topic_pages[i];
    return nullptr;
}

void shp_path(const char *page, char *buf, size_t size)
{
    // The page's anchor is dropped, and a null page gives the language folder with a trailing
    // slash. For example, "user/probing.html#x" with "en" loaded gives
    // "<dir>/en/user/probing.html".
    if (!size) return;
    const char *dir = shp_dir();
    if (!page) {
        snprintf(buf, size, "%s/%s/", dir ? dir : "", shp_s.idx.lang);
        return;
    }
    snprintf(buf, size, "%s/%s/%.*s", dir ? dir : "", shp_s.idx.lang, (int)shp_file_len(page), page);
}

void shp_crumb(const char *page, const char *anchor, char *buf, size_t size)
{
    if (!size) return;
    buf[0] = 0;
    int b, c;
    if (!shp_find(page, &b, &c)) return;
    const shp_book_t *book = &shp_s.idx.books[b];
    const shp_chapter_t *ch = &book->chapters[c];
    char tmp[1024];
    // The crumb is "Book › Chapter", extended with the section title only when the anchor names
    // one of the chapter's sections.
    snprintf(tmp, sizeof tmp, "%s › %s", book->title, ch->title);
    if (anchor && anchor[0])
        for (int i = 0; i < ch->section_count; i++)
            if (!strcmp(ch->sections[i].anchor, anchor)) {
                size_t n = strlen(tmp);
                snprintf(tmp + n, sizeof tmp - n, " › %s", ch->sections[i].title);
                break;
            }
    shp_copy(buf, size, tmp);
}

// ---- search ----------------------------------------------------------------------------------

struct shp_words {
    char w[SHP_MAX_WORDS][SHP_WORD];
    size_t len[SHP_MAX_WORDS];
    int n;
};

static bool shp_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static void shp_split(const char *q, shp_words *out)
{
    out->n = 0;
    // Up to SHP_MAX_WORDS words are kept, each lowered and cut to SHP_WORD - 1 bytes, with len
    // holding the cut length; text after the last kept word is ignored.
    while (q && *q && out->n < SHP_MAX_WORDS) {
        while (shp_blank(*q)) q++;
        if (!*q) break;
        size_t n = 0;
        char *w = out->w[out->n];
        for (; *q && !shp_blank(*q); q++)
            if (n < SHP_WORD - 1) w[n++] = ascii_lower(*q);
        w[n] = 0;
        out->len[out->n++] = n;
    }
}

static int shp_count(const char *text, const char *word, size_t n)
{
    int count = 0;
    // The search resumes n bytes past each hit, so overlapping hits are not counted. For example,
    // "aaaa" holds "aa" twice.
    for (const char *p = strstr(text, word); p; p = strstr(p + n, word)) count++;
    return count;
}

static void shp_snippet(const shp_entry_t *e, const char *word, size_t n, char *out)
{
    const char *hit = strstr(e->low, word);
    size_t p = hit ? (size_t)(hit - e->low) : 0, len = strlen(e->x);
    const unsigned char *x = (const unsigned char *)e->x;
    // The window runs from 60 bytes before the hit to 140 bytes after its end, widened to whole
    // characters. For example, with the hit at 100, n 4 and len 500, it covers 40 to 244, with an
    // ellipsis on each side.
    size_t s = p >= 60 ? p - 60 : 0;
    if (s > 0 && shp_cont(x[s]))
        while (s > 0 && shp_cont(x[s])) s--;
    size_t end = p + n + 140 < len ? p + n + 140 : len;
    while (end < len && shp_cont(x[end])) end++;
    size_t k = 0;
    if (s > 0) memcpy(out, "…", 3), k = 3;
    for (size_t i = s; i < end; i++) {
        // Stops only at a character's first byte, so no character is cut.
        if (k >= SHP_SNIP_STOP && !shp_cont(x[i])) break;
        // Byte 1 opens and byte 2 closes the hit. When the word is not in low, the snippet starts
        // at 0 without marks.
        if (hit && i == p) out[k++] = 1;
        char c = (char)x[i];
        out[k++] = c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
        if (hit && i + 1 == p + n) out[k++] = 2;
    }
    if (end < len) memcpy(out + k, "…", 3), k += 3;
    out[k] = 0;
}

static void shp_hit_fill(shp_hit_t *h, const shp_entry_t *e, const shp_words *w, int places)
{
    memset(h, 0, sizeof *h);
    shp_copy(h->page, sizeof h->page, e->f);
    shp_copy(h->anchor, sizeof h->anchor, e->a);
    shp_copy(h->title, sizeof h->title, e->c);
    // The crumb shows "book › heading" only for an entry with an anchor whose heading differs from
    // the chapter title; otherwise it is the book alone.
    if (e->a[0] && strcmp(e->t, e->c)) shp_fmt(h->crumb, sizeof h->crumb, e->b, " › ", e->t);
    else shp_copy(h->crumb, sizeof h->crumb, e->b);
    shp_snippet(e, w->w[0], w->len[0], h->snippet);
    h->places = places;
}

int shp_search(const char *query, shp_hit_t *hits, int max, int *places, int *pages)
{
    shp_words w;
    shp_split(query, &w);
    int nhits = 0, nplaces = 0, npages = 0;
    const char *last_page = nullptr;
    for (int i = 0; w.n && i < shp_s.idx.entry_count; i++) {
        const shp_entry_t *e = &shp_s.idx.entries[i];
        bool all = true;
        // Every query word must occur as a substring of the entry's lowered text, but the places
        // counted come from the first word only.
        for (int k = 0; k < w.n && all; k++) all = strstr(e->low, w.w[k]) != nullptr;
        if (!all) continue;
        int here = shp_count(e->low, w.w[0], w.len[0]);
        nplaces += here;
        // Consecutive entries of the same page are merged into one hit, and last_page moves on
        // even after max is reached, so the totals stay whole. For example, entries A, A, B with
        // max 1 give one hit, 2 pages and every place counted. The same page reappearing later
        // counts again.
        if (last_page && !strcmp(last_page, e->f)) {
            // Places are added only when the last written hit is this page, which it is not once
            // max stopped new hits.
            if (nhits && !strcmp(hits[nhits - 1].page, e->f)) hits[nhits - 1].places += here;
            continue;
        }
        last_page = e->f;
        npages++;
        if (nhits < max) shp_hit_fill(&hits[nhits++], e, &w, here);
    }
    if (places) *places = nplaces;
    if (pages) *pages = npages;
    return nhits;
}

// ---- pages -----------------------------------------------------------------------------------

// The token named between the '@' at `at` and the next '@', last name winning; -1 for none.
static int shp_token_at(const char *at, const char *const *names, int count, const char **after)
{
    // The text between the two '@' must equal a name exactly, and names are tried from the end, so
    // a later duplicate wins. With no match, the '@' is copied as plain text.
    const char *close = strchr(at + 1, '@');
    if (!close || count <= 0) return -1;
    size_t n = (size_t)(close - at - 1);
    for (int i = count - 1; i >= 0; i--)
        if (names[i] && strlen(names[i]) == n && !memcmp(names[i], at + 1, n)) {
            *after = close + 1;
            return i;
        }
    return -1;
}

static int shp_word_at(const char *at, const shp_words *w)
{
    for (int k = 0; k < w->n; k++) {
        // Page bytes are lowered and compared with the word, stopping at '<' so a highlight never
        // runs into a tag. The first matching word in query order wins, not the longest.
        size_t n = w->len[k], i = 0;
        if (!n) continue;
        for (; i < n; i++)
            if (!at[i] || at[i] == '<' || ascii_lower(at[i]) != w->w[k][i]) break;
        if (i == n) return k;
    }
    return -1;
}

char *shp_page_html(const char *page, const char *const *names, const char *const *values, int count,
                    const char *query, const char *colour)
{
    shp_words w;
    shp_split(query, &w);
    char path[1400];
    shp_path(page, path, sizeof path);
    size_t len = 0;
    char *text = page ? shp_read(path, &len) : nullptr;
    if (!text || !len) {
        free(text);
        return nullptr;
    }
    char open[80];
    snprintf(open, sizeof open, "<font bgcolor=\"%s\">", colour && colour[0] ? colour : "#FFE58F");
    size_t open_len = strlen(open);
    shp_buf out = {};
    bool in_tag = false;
    for (const char *p = text; *p;) {
        const char *after;
        int t;
        // Tokens are filled in before the in-tag test, so they also fill attribute values; the
        // inserted values are not scanned for tags or words.
        if (*p == '@' && (t = shp_token_at(p, names, count, &after)) >= 0) {
            const char *v = values && values[t] ? values[t] : "";
            shp_put(&out, v, strlen(v));
            p = after;
            continue;
        }
        // in_tag follows the '<' and '>' copied so far, so words inside tags are never
        // highlighted.
        if (!in_tag && w.n && (t = shp_word_at(p, &w)) >= 0) {
            shp_put(&out, open, open_len);
            shp_put(&out, p, w.len[t]);
            shp_put(&out, "</font>", 7);
            p += w.len[t];
            continue;
        }
        if (*p == '<') in_tag = true;
        else if (*p == '>') in_tag = false;
        shp_put(&out, p, 1);
        p++;
    }
    free(text);
    return shp_take(&out);
}

static bool shp_ends(const shp_buf *b, char c) { return b->len && b->p[b->len - 1] == c; }

// Line breaks come from these tags; cells only part their texts with a space.
static bool shp_breaks(const char *name)
{
    static const char *const tags[] = {"p", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "pre"};
    for (const char *t : tags)
        if (!strcmp(name, t)) return true;
    return false;
}

char *shp_page_text(const char *html)
{
    static const char *const refs[][2] = {{"&amp;", "&"},   {"&lt;", "<"},    {"&gt;", ">"},
                                          {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"}};
    shp_buf out = {};
    bool space = false;
    // Tag names are read as up to 7 lowered letters or digits after an optional '/', so "</p>"
    // breaks a line just as "<p>" does. A '<' with no '>' ends the text.
    for (const char *p = html ? html : ""; *p;) {
        if (*p == '<') {
            const char *close = strchr(p, '>');
            if (!close) break;
            const char *q = p + 1;
            if (*q == '/') q++;
            char name[8];
            size_t n = 0;
            while (n < 7 && ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || ascii_is_digit(*q)))
                name[n++] = ascii_lower(*q++);
            name[n] = 0;
            p = close + 1;
            // Everything up to "</title>" is skipped, so the document title does not reach the
            // text.
            if (!strcmp(name, "title")) {
                const char *end = strstr(p, "</title>");
                if (end) p = end + 8;
            } else if (shp_breaks(name)) {
                // A break adds a newline only when the text does not already end one, and it
                // cancels any pending space.
                if (out.len && !shp_ends(&out, '\n')) shp_put(&out, "\n", 1);
                space = false;
            } else if (!strcmp(name, "td") || !strcmp(name, "th")) {
                // As for blanks: a space only between texts, never leading a line.
                space = out.len && !shp_ends(&out, ' ') && !shp_ends(&out, '\n');
            }
            continue;
        }
        if (shp_blank(*p)) {
            // A run of blanks becomes one pending space, written only before the next visible
            // character, so text never ends in or starts a line with a space.
            space = out.len && !shp_ends(&out, ' ') && !shp_ends(&out, '\n');
            p++;
            continue;
        }
        const char *emit = p;
        size_t emit_len = 1, skip = 1;
        // Only the listed references are decoded, each to one byte; any other '&' is copied as it
        // stands.
        if (*p == '&')
            for (auto &r : refs)
                if (!strncmp(p, r[0], strlen(r[0]))) {
                    emit = r[1], emit_len = 1, skip = strlen(r[0]);
                    break;
                }
        if (space) shp_put(&out, " ", 1);
        space = false;
        shp_put(&out, emit, emit_len);
        p += skip;
    }
    return shp_take(&out);
}

void shp_free(void)
{
    // Clearing tried and dir makes the next shp_dir call search the folders again.
    shp_index_free(&shp_s.idx);
    shp_s.tried = false;
    shp_s.dir[0] = 0;
    shp_s.lang_count = 0;
}
