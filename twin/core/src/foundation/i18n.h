// Translations: the languages the program knows and the lookups every user-facing text goes
// through. A language is one or more catalogues (layers) read from PO files built into the
// program or found in language folders; a text a language lacks comes from its fallback
// language and finally is the English of the code. Lookups take no lock and allocate nothing
// (new entries of the pseudo-language excepted); the texts they return live as long as the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/i18n_po.h"

// ---- start-up and selection ------------------------------------------------------------------

// Loads every language on the first call, then selects `tag`, or the automatic choice when the
// tag is null, empty or "auto" (consulting "ui.language" when `use_settings` is set).
void i18n_init(const char *tag, bool use_settings);

// Makes the language of `tag` current; false when no language fits (English is then used).
bool i18n_select(const char *tag);

// Index into the language list, -1 when none fits, -2 for the pseudo-language "qps-ploc".
int i18n_find(const char *tag);

// The language the environment and the settings ask for, normalised ("en" when nothing does).
const char *i18n_auto(char *out, size_t cap, bool use_settings);

// Re-reads the settings and selects their choice, unless a language was named explicitly.
void i18n_follow_prefs(void);

const char *i18n_tag(void);               // "en" before start-up
const i18n_catalog *i18n_current(void);   // English before start-up
int32_t i18n_serial(void);                // moves whenever the current language changes

// ---- lookups ---------------------------------------------------------------------------------

// Marks a text for the template without looking it up; the lookup happens where it is shown.
constexpr const char *i18n_mark(const char *, const char *text) { return text; }

// The text to show for `english` in `context` (null or empty for none).
const char *i18n_gettext(const char *context, const char *english);
const char *i18n_ngettext(const char *context, const char *singular, const char *plural,
                          uint64_t count);

// Forces English on the calling thread for records that must stay English; pairs nest.
void i18n_english_begin(void);
int32_t i18n_english_end(void);           // the remaining depth
bool i18n_english(void);

// ---- the language list -----------------------------------------------------------------------

void i18n_add_dir(const char *dir);       // a folder of language packs, read at start-up or rescan
void i18n_dirs(void (*cb)(const char *dir, void *user), void *user);
void i18n_rescan(void);                   // reads the language folders again
int i18n_count(void);                     // 1 before start-up
// -2: the pseudo-language; null outside the list. Its header fields are always there; its
// entries only once the language has been selected or counted.
const i18n_catalog *i18n_lang(int index);
int i18n_texts(void);                     // texts in the program's template, 0 without one
// How many of the template's texts language `index` translates in its own layers (0 for English).
int32_t i18n_translated(int index);
const i18n_catalog *i18n_template(void);  // the program's own texts; null without a template

// Adds one PO text as a language or a layer over one; true when it is (or already was) used.
// `report` may be null.
bool load_text(const char *bytes, size_t len, const char *source, const char *file,
               po_report *report);
int lang_index(const char *tag);          // listed language with exactly this tag, or -1
void resolve_fallbacks(void);             // after load_text: links fallbacks, recounts on demand
