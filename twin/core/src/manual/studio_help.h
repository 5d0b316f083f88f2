// The installed manual: finds its folder beside the program, lists its languages, loads one
// language's contents, topic map and search index, answers searches with hits and snippets, and
// reads pages as themed HTML or as plain text. One loaded language per process, shared by the
// manual window and the assistant's manual search; unguarded, so callers on other threads than
// the window's hold the assistant's manual lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct shp_section_t {   // one heading of a page
    char anchor[64];
    char title[200];
    int32_t level;
};

struct shp_chapter_t {   // one page
    char id[40];
    char title[200];
    char file[160];   // relative to the language folder, such as "user/probing.html"
    bool fallback, stale, preview;
    shp_section_t *sections;
    int32_t section_count;
};

struct shp_book_t {
    char id[24];
    char title[120];
    shp_chapter_t *chapters;
    int32_t chapter_count;
};

struct shp_entry_t {   // one searchable piece of a page, texts owned
    char *f, *a, *t, *c, *b, *x;
    char *low;   // x with A-Z lowered: its byte offsets are those of x
};

struct shp_index_t {   // the loaded language; the tag comes first so the record prints as it
    char lang[16];
    char title[200];
    shp_book_t *books;
    int32_t book_count;
    int32_t topic_count;
    char (*topic_keys)[48];
    char (*topic_pages)[220];
    shp_entry_t *entries;
    int32_t entry_count;
};

struct shp_hit_t {
    char page[160];
    char anchor[64];
    char title[200];
    char crumb[200];
    char snippet[360];   // 0x01 and 0x02 bracket the first word's first occurrence
    int32_t places;
};

// The window's texts 0-10, translated; "" for any other number.
const char *shp_text(int n);

// The manual folder, or null; looked for once per process.
const char *shp_dir(void);
int shp_languages(void);
const char *shp_language(int index);   // "" outside the list
const char *shp_language_name(const char *tag);
// The manual language for a user-interface language: exact, or a two-letter prefix; else "en".
const char *shp_language_for(const char *tag);

// 1 when that language is loaded (or already was); 0 without a folder, for a tag the manifest
// does not list, or when its index cannot be read (the loaded language then stays).
int shp_load(const char *tag);
const shp_index_t *shp_lang(void);
const char *shp_title(void);
int shp_books(void);
const shp_book_t *shp_book(int index);   // null out of range
// 1 and the indexes of the first chapter whose file is the page's file part; either may be null.
int shp_find(const char *page, int *book, int *chapter);
const char *shp_help(const char *key);   // the topic's page, or null
void shp_path(const char *page, char *buf, size_t size);
void shp_crumb(const char *page, const char *anchor, char *buf, size_t size);

// Hits written (at most `max`, one per run of a page's matching pieces); the totals of places
// and pages count every match, also beyond the maximum. Either total may be null.
int shp_search(const char *query, shp_hit_t *hits, int max, int *places, int *pages);

// The page with its "@name@" tokens filled in and the query's words highlighted; the caller
// frees it. Null when the page is missing or empty. A null or empty colour is "#FFE58F".
char *shp_page_html(const char *page, const char *const *names, const char *const *values, int count,
                    const char *query, const char *colour);
// Plain text of an HTML page; the caller frees it; never null.
char *shp_page_text(const char *html);

// Frees the loaded language and forgets the folder search, so that the next call looks again.
void shp_free(void);
