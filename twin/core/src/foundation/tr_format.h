// Positional formatting and format signatures. tr_snprintf is the formatter for translated
// formats: it accepts printf conversions numbered with "%N$" (translators may reorder them)
// and never reads an argument for a format it cannot check. A signature is the list of
// argument classes a format consumes; it decides whether a translation may stand in for its
// English text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct i18n_catalog;
struct po_report;

// One conversion as parsed ("%%" included, with conversion '%' and no argument).
struct tr_spec {
    int64_t start;       // index of its '%'
    int64_t end;         // index just after its conversion character
    int32_t arg;         // argument number, from 1
    int32_t width_arg;   // argument of a '*' width, 0 when none
    int32_t prec_arg;    // argument of a ".*" precision, 0 when none
    int32_t width;       // literal width, -1 when none
    int32_t prec;        // literal precision, -1 when none
    char flags[8];       // from "-+ #0'" in the order written
    char length[4];      // "", h, hh, l, ll, L, j, q, t, z, I, I32 or I64
    char conv;           // one of "diouxXeEfFgGaAcspSC", or '%'
    char cls;            // signature letter: i l q z j t d D c s S p
};

// Reads the conversion at fmt[*pos] (a '%'); true with *pos moved past it when it is valid.
// *unnumbered counts the unnumbered arguments taken so far; *mode is the format's numbering
// (0 undecided, 1 numbered, 2 unnumbered).
bool spec_parse(const char *fmt, size_t *pos, tr_spec *sp, int *unnumbered, int *mode);

// Reads every conversion; stores at most `cap` of them in `specs` (may be null), the class of
// argument k in sig[k] (sig holds 33 bytes) and the highest argument number in *n. Returns the
// number of conversions, or -1 when the format has no valid signature.
int specs_of(const char *fmt, tr_spec *specs, int cap, char *sig, int *n);

// True when the format holds a "%N$" conversion.
bool has_positional(const char *fmt);

// True when `translation` may be used in place of the English format.
bool forms_ok(const char *english, const char *translation);

// Writes the signature letters ("%d %s %.2f" -> "isd") and returns the argument count, or -1
// with an empty output when the format has no valid signature.
int i18n_format_sig(const char *fmt, char *out, size_t cap);

// snprintf that also takes numbered conversions; a numbered format without a valid signature
// prints as its own text. Returns the length the whole output would have had.
int tr_vsnprintf(char *buf, size_t cap, const char *fmt, va_list ap);
int tr_snprintf(char *buf, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// A message of the program on standard error: "kr5sim: ", the formatted text, a new line.
void tr_vcomplain(const char *fmt, va_list ap);
void tr_complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Removes translations whose conversions do not fit their English text and reports each, and
// reports plural entries whose form count differs from the language's.
void cat_validate(i18n_catalog *c, po_report *r);
