// Reading typed numbers and quantities: decimal comma or point, digits of other scripts, a unit
// after the number and, for inches, fractions. A comma that could be a thousands separator is
// never taken silently: the text is refused with both readings. The hints and refusals are for
// the window thread and live in static buffers.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/loc_share.h"
#include "foundation/tr_format.h"

namespace {

enum cls { DIGIT, PLUS, MINUS, COMMA, POINT, SPACE, OTHER };

struct ch {
    uint32_t cp;
    int len;
    cls kind;
    int digit;
};

// One UTF-8 character; a malformed byte is one character of its own.
ch loc_decode(const char *s)
{
    // The default is the raw first byte as its own code point, one byte long and of class OTHER; a
    // malformed sequence keeps this, so the caller steps one byte and reads the next byte on its
    // own.
    const unsigned char *p = (const unsigned char *)s;
    ch c = {p[0], 1, OTHER, 0};
    auto cont = [&](int i) { return (p[i] & 0xC0) == 0x80; };
    // The lead 0xC2..0xDF leaves out the overlong leads 0xC0 and 0xC1; because && short-circuits,
    // a NUL in p[1] fails cont(1) before any later byte is read.
    if (p[0] >= 0xC2 && p[0] <= 0xDF && cont(1)) {
        c.cp = (uint32_t)(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
        c.len = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF && cont(1) && cont(2)) {
        uint32_t cp = (uint32_t)(p[0] & 0x0F) << 12 | (uint32_t)(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        // Overlong forms below 0x800 and UTF-16 surrogates are not taken, so c.len stays 1 and the
        // check below returns the lead byte as OTHER.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) c.cp = cp, c.len = 3;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        // No class below lists any code point from 0x10000 up, so four-byte characters are
        // returned early as OTHER and end a number.
        c.cp = 0x10000;   // every four-byte character is "other"
        c.len = 4;
        return c;
    }
    if (c.len == 1 && p[0] >= 0x80) return c;
    uint32_t cp = c.cp;
    // Digits are ASCII, fullwidth, Arabic-Indic and extended Arabic-Indic, each mapped to 0..9;
    // the Arabic decimal separator 0x066B counts as a comma, and no-break, thin and ideographic
    // spaces count as SPACE.
    if (cp >= '0' && cp <= '9') c.kind = DIGIT, c.digit = (int)(cp - '0');
    else if (cp >= 0xFF10 && cp <= 0xFF19) c.kind = DIGIT, c.digit = (int)(cp - 0xFF10);
    else if (cp >= 0x0660 && cp <= 0x0669) c.kind = DIGIT, c.digit = (int)(cp - 0x0660);
    else if (cp >= 0x06F0 && cp <= 0x06F9) c.kind = DIGIT, c.digit = (int)(cp - 0x06F0);
    else if (cp == '+' || cp == 0xFF0B) c.kind = PLUS;
    else if (cp == '-' || cp == 0x2212 || cp == 0xFF0D) c.kind = MINUS;
    else if (cp == ',' || cp == 0xFF0C || cp == 0x066B) c.kind = COMMA;
    else if (cp == '.' || cp == 0xFF0E) c.kind = POINT;
    else if (cp == '\t' || cp == ' ' || cp == 0xA0 || cp == 0x2009 || cp == 0x202F || cp == 0x3000)
        c.kind = SPACE;
    return c;
}

// Slashes: ASCII, fullwidth and the fraction slash U+2044.
bool is_slash(const ch &c) { return c.cp == '/' || c.cp == 0xFF0F || c.cp == 0x2044; }

const char *skip_spaces(const char *p)
{
    // The NUL test comes first, so the loop stops at the end of the text.
    for (ch c = loc_decode(p); *p && c.kind == SPACE; c = loc_decode(p)) p += c.len;
    return p;
}

// The digit run at p: its length in digits (0 when there is none), its value and its end.
int digit_run(const char *p, double *value, const char **end)
{
    // For example, "123/8" gives 3 digits, value 123 and an end pointing at the slash; callers cap
    // the run at 6 digits, so the double stays exact.
    int n = 0;
    double v = 0;
    for (ch c = loc_decode(p); *p && c.kind == DIGIT; c = loc_decode(p)) {
        v = v * 10 + c.digit;
        n++;
        p += c.len;
    }
    *value = v;
    *end = p;
    return n;
}

// "N/D" at p with 1 to 6 digits each, D > 0 and D > N: true, N / D and the end.
bool proper_fraction(const char *p, double *frac, const char **end)
{
    double n, d;
    // p is both input and output here: after each run it points past the digits just read, e.g.
    // "3/8" yields 0.375.
    if (int len = digit_run(p, &n, &p); len < 1 || len > 6) return false;
    ch s = loc_decode(p);
    if (!is_slash(s)) return false;
    if (int len = digit_run(p + s.len, &d, &p); len < 1 || len > 6) return false;
    // A zero denominator and an improper fraction such as 5/4 fail, because this form only follows
    // a whole number: "1 3/8" is 1 + 0.375 = 1.375.
    if (!(d > 0) || !(d > n)) return false;
    *frac = n / d;
    *end = p;
    return true;
}

// Inch fractions after the whole number w (at p): 3/8, 5/4, 1 3/8, 1-3/8.
bool fraction(const char *p, double w, double *value, const char **end)
{
    ch c = loc_decode(p);
    // A slash straight after the digits makes w the numerator, and an improper value is allowed:
    // "5/4" reads 1.25.
    if (is_slash(c)) {
        double d;
        const char *e;
        int len = digit_run(p + c.len, &d, &e);
        if (len < 1 || len > 6 || !(d > 0)) return false;
        *value = w / d;
        *end = e;
        return true;
    }
    double f;
    // Any run of spaces may sit between the whole number and the fraction; with "1-3/8" the minus
    // is a joiner, not a sign.
    if (c.kind == SPACE) {
        const char *q = skip_spaces(p);
        if (!proper_fraction(q, &f, end)) return false;
    } else if (c.kind == MINUS) {
        if (!proper_fraction(p + c.len, &f, end)) return false;
    } else {
        return false;
    }
    *value = w + f;
    return true;
}

// The inch unit is "in", the ASCII double quote or the double prime ″.
bool is_inch(const char *u) { return u && (!strcmp(u, "in") || !strcmp(u, "\"") || !strcmp(u, "″")); }

// The symbol as a prefix of p, ASCII letters in any case: the end of it, or null.
const char *after_symbol(const char *p, const char *sym)
{
    // An empty or null symbol never matches, so the caller goes on to the next symbol.
    if (!sym || !*sym) return nullptr;
    for (; *sym; p++, sym++) {
        char a = *p, b = *sym;
        // Only ASCII letters are folded, so "MM" matches "mm"; bytes of multibyte symbols must
        // match exactly.
        if (a >= 'A' && a <= 'Z') a = (char)(a + 32);
        if (b >= 'A' && b <= 'Z') b = (char)(b + 32);
        if (!*p || a != b) return nullptr;
    }
    return p;
}

// from_chars reads a fixed "." regardless of the C locale and leaves v as NaN when nothing parses;
// number_why feeds it only "-", digits and at most one ".".
double decimal(const char *text)
{
    double v = NAN;
    std::from_chars(text, text + strlen(text), v);
    return v;
}

// Reads the text against up to two unit symbols; the result code, the value and, for an
// ambiguous comma, the two readings.
int number_why(const char *text, const char *sym1, const char *sym2, double *value, double *ra,
               double *rb)
{
    // A null text and a text of spaces only are both EMPTY.
    if (!text) return LOC_EMPTY;
    const char *p = skip_spaces(text);
    if (!*p) return LOC_EMPTY;
    bool neg = false;
    // At most one sign is taken; a sign with nothing after it is not a number.
    if (ch c = loc_decode(p); c.kind == PLUS || c.kind == MINUS) {
        neg = c.kind == MINUS;
        p += c.len;
        if (!*p) return LOC_NOT_NUMBER;
    }

    // a keeps the mark as a decimal point and b drops it as a group separator, so "1,250" gives a
    // = "1.250" and b = "1250"; digits from every script are stored as ASCII.
    char a[64], b[64];
    // before and after count digits on each side of the mark, and first is the leading digit,
    // which tells "0,250" apart from "1,250".
    int na = 0, nb = 0, before = 0, after = 0, first = -1;
    bool mark = false, comma = false;
    if (neg) a[na++] = b[nb++] = '-';
    for (ch c = loc_decode(p); *p; c = loc_decode(p)) {
        if (c.kind == DIGIT) {
            // The 62 limit keeps the sign, digits, point and NUL inside the 64-byte buffers.
            if (na >= 62) return LOC_NOT_NUMBER;
            a[na++] = b[nb++] = (char)('0' + c.digit);
            (mark ? after : before)++;
            if (first < 0) first = c.digit;
        } else if (c.kind == COMMA || c.kind == POINT) {
            // A second mark, as in "1.234,5" or "1,234,567", is refused rather than guessed.
            if (mark) return LOC_TWO_MARKS;
            if (na >= 62) return LOC_NOT_NUMBER;
            mark = true;
            comma = c.kind == COMMA;
            a[na++] = '.';
        } else {
            // Any other character ends the number; what follows must be an inch fraction or a unit
            // symbol.
            break;
        }
        p += c.len;
    }
    a[na] = b[nb] = 0;
    // With no digit at all (".", "abc") the text is not a number.
    if (first < 0) return LOC_NOT_NUMBER;

    bool inch = is_inch(sym1) || is_inch(sym2);
    double frac = 0;
    const char *fend;
    // Fractions are tried only for inch units and only without a mark; the whole number is taken
    // from b past its sign, so "-1 3/8" yields 1.375 and the sign is applied below.
    bool has_frac = inch && !mark && fraction(p, decimal(neg ? b + 1 : b), &frac, &fend);
    if (has_frac) p = fend;

    p = skip_spaces(p);
    // Trailing text must be exactly one accepted symbol followed only by spaces: "12 mm" reads,
    // "12 mmx" does not; inch fields also accept the two inch marks.
    if (*p) {
        const char *rest = after_symbol(p, sym1);
        if (!rest) rest = after_symbol(p, sym2);
        if (!rest && inch) rest = after_symbol(p, "\"");
        if (!rest && inch) rest = after_symbol(p, "″");
        if (!rest || *skip_spaces(rest)) return LOC_NOT_NUMBER;
    }

    // A comma is ambiguous when exactly three digits follow it, at least one digit precedes it,
    // the first digit is not 0 and the region's decimal mark is not a comma: "1,250" gives 1.25 or
    // 1250, while "0,250" and "1,25" read as decimals.
    if (comma && after == 3 && before >= 1 && first != 0 && loc_region()->dec[0] != ',') {
        if (ra) *ra = decimal(a);
        if (rb) *rb = decimal(b);
        return LOC_AMBIGUOUS;
    }
    // A value that did not parse leaves NaN, which is refused here.
    double v = has_frac ? (neg ? -frac : frac) : decimal(a);
    if (!std::isfinite(v)) return LOC_NOT_NUMBER;
    if (value) *value = v;
    return LOC_READ;
}

// The sentence that says why a text was refused; "" for codes 0 and 1.
const char *why_of(int code, const char *text, bool length, double ra, double rb)
{
    // One static buffer serves every call, so each result is overwritten by the next call.
    static char out[320];
    out[0] = 0;
    if (code == LOC_AMBIGUOUS) {
        char a[40], b[40];
        // "%g" shows the two readings compactly, e.g. 1.25 and 1250.
        snprintf(a, sizeof a, "%g", ra);
        snprintf(b, sizeof b, "%g", rb);
        tr_snprintf(out, sizeof out,
                    i18n_gettext(nullptr, "“%s”: %s or %s? Write the one you mean (a machine's numbers "
                                          "have no thousands separator)"),
                    text, a, b);
    } else if (code == LOC_TWO_MARKS) {
        tr_snprintf(out, sizeof out,
                    length ? i18n_gettext(nullptr, "“%s” is not a length: one decimal point in a number, "
                                                   "no thousands separator")
                           : i18n_gettext(nullptr, "“%s” is not a number: one decimal point in it, no "
                                                   "thousands separator"),
                    text);
    } else if (code == LOC_NOT_NUMBER) {
        tr_snprintf(out, sizeof out,
                    length ? i18n_gettext(nullptr, "“%s” is not a length")
                           : i18n_gettext(nullptr, "“%s” is not a number"),
                    text);
    }
    return out;
}

// Shared by reads_as and the fraction hint in q_reads.
char reads_out[96];

const char *reads_as(const char *shown)
{
    tr_snprintf(reads_out, sizeof reads_out, i18n_gettext(nullptr, "reads as %s"), shown);
    return reads_out;
}

// A displayed value with the kind's decimals (3 and the unit's shift), as q_num prints it.
void print_shown(char *buf, size_t size, unsigned int kind, double v)
{
    // A negative value that rounds to zero, such as -0.0001 printed as "-0.000", loses its minus;
    // memmove moves strlen(buf) bytes, which include the NUL.
    snprintf(buf, size, "%.*f", q_dec(kind, 3), v);
    if (buf[0] == '-' && strspn(buf + 1, "0.") == strlen(buf + 1)) memmove(buf, buf + 1, strlen(buf));
}

bool has_slash(const char *text)
{
    // The same three slashes as is_slash, searched for as bytes.
    return strchr(text, '/') || strstr(text, "／") || strstr(text, "⁄");
}

}  // namespace

bool loc_number(const char *text, const char *unit, double *value)
{
    return number_why(text, unit, nullptr, value, nullptr, nullptr) == LOC_READ;
}

int loc_number_why(const char *text, const char *unit, double *value, double *reading_a,
                   double *reading_b)
{
    return number_why(text, unit, nullptr, value, reading_a, reading_b);
}

bool loc_number_plain(const char *text)
{
    if (!text) return false;
    // A leading "-", digits and at most one "." are all that is allowed: "12." and "-3" pass,
    // "+1", "1,5", "-" and "." fail.
    const char *p = text + (*text == '-');
    int digits = 0, points = 0;
    for (; *p; p++) {
        if (*p >= '0' && *p <= '9') digits++;
        else if (*p == '.' && !points) points++;
        else return false;
    }
    return digits > 0;
}

const char *loc_reads(const char *text, const char *unit)
{
    double v;
    // A hint is given only when the text read but is not already written as a machine would write
    // it, e.g. "1,5" gives "reads as 1.5".
    if (number_why(text, unit, nullptr, &v, nullptr, nullptr) != LOC_READ || loc_number_plain(text)) return "";
    char shown[40];
    snprintf(shown, sizeof shown, "%g", v);
    return reads_as(shown);
}

const char *loc_why(const char *text, const char *unit)
{
    double a = 0, b = 0;
    // The value itself is not needed; a and b collect the two readings for an ambiguous text.
    int code = number_why(text, unit, nullptr, nullptr, &a, &b);
    return why_of(code, text ? text : "", false, a, b);
}

// The reader with the kind's current symbols, translated and as written in the unit table.
static int read_kind(unsigned int kind, const char *text, double *shown, double *ra, double *rb)
{
    // Both the translated symbol and the unit table's own symbol are accepted, so either may be
    // typed.
    const unit_def *u = loc_unit(kind);
    return number_why(text, q_sym(kind), u->symbol, shown, ra, rb);
}

bool q_parse(unsigned int kind, const char *text, double *value)
{
    double shown;
    if (read_kind(kind, text, &shown, nullptr, nullptr) != LOC_READ) return false;
    // The reader works in the displayed unit; q_from turns the result into the base unit.
    if (value) *value = q_from(kind, shown);
    return true;
}

const char *q_reads(unsigned int kind, const char *text)
{
    double v;
    if (read_kind(kind, text, &v, nullptr, nullptr) != LOC_READ) return "";
    // Outside inch lengths, the hint is the general number of the value and is skipped for plain
    // machine-style input.
    if (!(kind == Q_LEN && q_sizes_inch())) {
        if (loc_number_plain(text)) return "";
        char shown[48];
        loc_gnum(shown, sizeof shown, loc_unit(kind), v);
        return reads_as(shown);
    }
    char shown[48], frac[32];
    // For inch lengths the value is printed with the kind's fixed decimals; typing exactly that
    // gives no hint, and a value on a 1/64 step also shows its fraction, e.g. "(1 3/8")".
    print_shown(shown, sizeof shown, kind, v);
    if (!strcmp(text, shown)) return "";
    if (!q_frac(frac, sizeof frac, v)) return reads_as(shown);
    tr_snprintf(reads_out, sizeof reads_out, i18n_gettext(nullptr, "reads as %s (%s)"), shown, frac);
    return reads_out;
}

const char *q_why(unsigned int kind, const char *text)
{
    double a = 0, b = 0, inches;
    int code = read_kind(kind, text, nullptr, &a, &b);
    // A length field whose unit is not the inch, given a text that is refused, contains a slash
    // and reads as inches, suggests the millimetre value instead: "3/8" gives 9.525 and "1/2"
    // gives 12.7.
    if (kind == Q_LEN && strcmp(loc_unit(Q_LEN)->id, "in") && code == LOC_NOT_NUMBER && text &&
        has_slash(text) && number_why(text, "in", nullptr, &inches, nullptr, nullptr) == LOC_READ) {
        static char out[200];
        char mm[48];
        snprintf(mm, sizeof mm, "%.4f", inches * 25.4);
        char *end = mm + strlen(mm);
        while (end[-1] == '0') end--;
        if (end[-1] == '.') end--;
        *end = 0;
        tr_snprintf(out, sizeof out,
                    i18n_gettext(nullptr, "Millimetre fields take no fractions: write %s or switch to inch"), mm);
        return out;
    }
    // The length flag picks the "not a length" wording.
    return why_of(code, text ? text : "", kind == Q_LEN, a, b);
}
