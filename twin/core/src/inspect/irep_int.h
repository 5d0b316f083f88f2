// Texts shared by the inspection record's CSV and PDF reports: the header block, numbers,
// tolerance bases, verdicts, the summary and the fixed notes.
#pragma once

#include <cstddef>

#include "inspect/irep.h"

struct json_node;

namespace irep_text {

struct row {
    const char *label;   // translated
    char text[700];
};

enum { header_rows = 18 };

int header(json_node *record, const char *sha256, const irep_opts_t *o, row *rows);
void fmt_len(char *buf, size_t size, double mm, bool inch, bool sign);
void fmt_val(char *buf, size_t size, const char *key, double v, bool inch, bool sign);
void fmt_fit(char *buf, size_t size, json_node *check, bool inch);
void basis_text(char *buf, size_t size, json_node *check, bool inch, bool long_form);
void note_text(char *buf, size_t size, json_node *check, bool inch);
const char *verdict_label(const char *verdict);
const char *check_label(const char *key);
void summary_text(char *buf, size_t size, json_node *record);
bool has_check(json_node *record, const char *member);
// The notes to print: the three fixed ones, then the fits and form notes when they apply.
int notes(json_node *record, const char *out[5]);
bool is_angle(const char *key);
double num_of(json_node *n);   // NaN when missing or not a number
int int_of(json_node *n, int def);   // clamped to int

}   // namespace irep_text
