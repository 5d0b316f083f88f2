// Translation catalogues and the PO reader: one language's messages keyed by context and
// English text, read from the text of a PO file (UTF-8 only), with the header fields that
// describe the language and the problems the reader reports in its own words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/i18n_plural.h"

struct i18n_entry {
    char *context;        // msgctxt; null when the entry had none (may be empty)
    char *msgid;
    char *msgid_plural;   // null unless the entry had msgid_plural
    char *forms[6];       // msgstr[0..5]; null when missing, empty or fuzzy
    int32_t form_count;   // highest msgstr index read, plus one
    uint32_t key;         // key_hash(context, msgid)
    bool fuzzy;
};

// A fallback chain still going after this many steps has run into a cycle.
enum { I18N_CHAIN_MAX = 65 };

struct i18n_catalog {
    char tag[24];
    char name[64];
    char english_name[64];
    char source[12];
    char file[600];
    char font[64];
    char fallback_tag[24];
    char currency[8];
    char units[16];
    char version[40];
    bool right_to_left;
    int32_t translated;    // of a listed language: -1 until i18n_translated counts it
    int32_t plural_count;
    i18n_entry *entries;   // in file order
    int64_t count, capacity;
    int32_t *slots;        // entry number + 1 per slot, 0 for empty; slot_count is a power of two
    int64_t slot_count;
    plural_prog plural;
    uint32_t content_hash;
    i18n_catalog *next_layer;
    i18n_catalog *fallback;
    bool pseudo;
    // A pack placed by its header alone keeps its PO text here until its entries are first
    // needed (a built-in pack's text, which never goes, stays for its hash); `parsed` is set
    // (release) once the entries are in place. Only the language list uses these.
    const char *text;
    size_t text_len;
    bool text_owned;     // text is the catalogue's own copy, freed once parsed
    bool hashed;         // content_hash is known
    bool parsed;
};

// Collects the problems of one file: with `keep` set each problem adds a line
// "name:line: message\n" (or "name: message\n") to `text`; the count always grows.
struct po_report {
    char *text;
    size_t len, cap;
    bool keep;
    const char *name;
    int32_t count;
};

void po_report_init(po_report *r, const char *name, bool keep);
void po_report_free(po_report *r);

// Records one problem; line 0 when it has none.
void po_problem(po_report *r, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// FNV-1a 32 over the context, the byte 0x04 and the msgid; over the msgid alone when the
// context is null or empty.
uint32_t key_hash(const char *context, const char *msgid);

i18n_entry *cat_get(const i18n_catalog *c, const char *context, const char *msgid, uint32_t key);
i18n_entry *cat_add(i18n_catalog *c);   // a zeroed entry at the end, or null
void cat_index(i18n_catalog *c);
void cat_free(i18n_catalog *c);         // frees the catalogue and everything it owns
// Gives `to` the entries and index of `from` (none when null), dropping its own; frees `from`.
void cat_move_entries(i18n_catalog *to, i18n_catalog *from);

// Reads a PO text into a new catalogue, or null when the text holds no msgid line. *header
// (when not null) receives the header entry's text, empty when there is none; free() it.
i18n_catalog *po_read(const char *text, size_t len, po_report *r, char **header);

// Reads a PO text only as far as its header entry: a catalogue without the entries after it,
// with *header as po_read gives it (empty when the text has none). Reports nothing.
i18n_catalog *po_read_header(const char *text, size_t len, char **header);

// Fills the descriptive fields and the plural rule from the header text.
void read_header(i18n_catalog *c, const char *header, po_report *r);
void header_field(const char *header, const char *field, char *out, size_t cap);

// Normalises a language tag or locale name: zh_cn -> zh-CN, de_DE.UTF-8 -> de-DE, C -> en.
void norm_tag(const char *text, char *out, size_t cap);
