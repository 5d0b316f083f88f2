// Language tools for translators and the build (the language table, checking a PO file, the
// template, the translations' self-test) and the current language's catalogue as JSON members
// for the browser view.
#pragma once

#include <cstddef>
#include <cstdint>

struct jb_buf;

// "--lang-list", "--lang-check FILE...", "--lang-template FILE" or "--i18n-test": the first of
// them in argv decides; the exit status (2 with the usage line when none fits).
int i18n_main(int argc, char **argv);

// Checks a PO file against the program's texts; the report (cut to cap) counts missing texts
// and problems. True when the file could be used as a language.
bool i18n_check_file(const char *path, char *report, size_t cap, int32_t *missing,
                     int32_t *problems);

// Writes the program's template to `path`; true when all of it was written.
bool i18n_write_template(const char *path);

// Appends "lang", "name", "english", "dir", "nplurals", "plural" and "messages" (no braces);
// returns the builder's text.
const char *i18n_catalog_json(jb_buf *b);

// The translations' own checks, printed one per line; 0 when every one passes, else 1.
int self_test(void);

// Prints the text and pads it with spaces to `width` display columns (wide characters count 2).
void put_col(const char *text, int width);
