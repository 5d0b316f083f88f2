// Positional formatting and format signatures. A numbered format is taken apart into its
// conversions, its arguments are fetched once in number order by their classes, and each
// conversion is rebuilt unnumbered and handed to snprintf with its one value. Nothing here
// allocates.
#include "foundation/tr_format.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/ascii.h"
#include "foundation/i18n_po.h"

namespace {

// Widths, precisions and argument numbers stop at MAX_NUMBER; signatures use indexes 1 to
// MAX_ARGS, with index 0 unused; tr_vsnprintf keeps at most MAX_SPECS conversions.
enum { MAX_NUMBER = 100000, MAX_ARGS = 32, MAX_SPECS = 64 };

// Reads decimal digits at fmt[*i]; false when there are none or the number exceeds 100000.
bool read_number(const char *fmt, size_t *i, int32_t *out)
{
    size_t j = *i;
    long v = 0;
    for (; ascii_is_digit(fmt[j]); j++)
        if (v <= MAX_NUMBER) v = v * 10 + (fmt[j] - '0');
    // On failure *i is left where it was, so the caller can read the same characters again another
    // way.
    if (j == *i || v > MAX_NUMBER) return false;
    *i = j;
    *out = (int32_t)v;
    return true;
}

// "N$" at fmt[*i] with N positive.
bool read_position(const char *fmt, size_t *i, int32_t *out)
{
    size_t j = *i;
    // "%5d" fails here, since '5' is not followed by '$', and *i stays put, so spec_parse reads
    // the 5 again as a width.
    if (!read_number(fmt, &j, out) || fmt[j] != '$' || *out <= 0) return false;
    *i = j + 1;
    return true;
}

// A '*' width or precision: "*N$" in a numbered format, the next argument otherwise.
bool read_star(const char *fmt, size_t *i, bool numbered, int *unnumbered, int32_t *arg)
{
    (*i)++;
    // Unnumbered stars take the next argument in turn: in "%*d" the width is argument 1 and the
    // value argument 2.
    if (numbered) return read_position(fmt, i, arg);
    *arg = ++*unnumbered;
    return true;
}

void read_length(const char *fmt, size_t *i, char *out)
{
    // Longer modifiers come first, so "I64" is not read as "I" and "hh" or "ll" not as "h" or "l".
    static const char *const mods[] = {"I64", "I32", "hh", "ll", "h", "l", "L", "j", "q", "t", "z", "I"};
    for (const char *m : mods) {
        size_t n = strlen(m);
        if (strncmp(fmt + *i, m, n) == 0) {
            memcpy(out, m, n + 1);
            *i += n;
            return;
        }
    }
    out[0] = 0;
}

// The argument class of a conversion with its length modifier, or 0 when they do not fit.
char class_of(const char *len, char conv)
{
    auto is = [len](const char *m) { return strcmp(len, m) == 0; };
    if (strchr("diouxX", conv)) {
        // "h" and "hh" share class 'i' with a plain int, because varargs promote short and char
        // arguments to int.
        if (is("") || is("h") || is("hh") || is("I32")) return 'i';
        if (is("l")) return 'l';
        if (is("ll") || is("q") || is("I64")) return 'q';
        if (is("z") || is("I")) return 'z';
        if (is("j")) return 'j';
        if (is("t")) return 't';
        return 0;
    }
    // For floating conversions "l" changes nothing, so "%lf" and "%f" both take a double; "L"
    // takes a long double.
    if (strchr("aAeEfFgG", conv)) return is("") || is("l") ? 'd' : is("L") ? 'D' : 0;
    switch (conv) {
    // "%lc" and "%C" get their own letter 'c', so a signature tells them apart from "%c", although
    // fetch_args reads both as int.
    case 'c': return is("") ? 'i' : is("l") ? 'c' : 0;
    case 'C': return is("") ? 'c' : 0;
    case 's': return is("") ? 's' : is("l") ? 'S' : 0;
    case 'S': return is("") ? 'S' : 0;
    case 'p': return is("") ? 'p' : 0;
    }
    return 0;
}

}  // namespace

bool spec_parse(const char *fmt, size_t *pos, tr_spec *sp, int *unnumbered, int *mode)
{
    size_t i = *pos;
    *sp = {};
    sp->start = (int64_t)i;
    sp->width = sp->prec = -1;
    i++;
    // "%%" reads no argument and leaves *mode untouched, so it may stand in either kind of format.
    if (fmt[i] == '%') {
        sp->conv = '%';
        sp->end = (int64_t)(*pos = i + 1);
        return true;
    }
    bool numbered = read_position(fmt, &i, &sp->arg);
    // A format must number all of its conversions or none: in "%1$s %d" the second conversion
    // fails here.
    if (*mode && *mode != (numbered ? 1 : 2)) return false;
    *mode = numbered ? 1 : 2;

    // At most seven flags are taken, so flags[8], zeroed above, keeps its terminator.
    for (int n = 0; n < 7 && fmt[i] && strchr("-+ #0'", fmt[i]); n++) sp->flags[n] = fmt[i++];
    if (fmt[i] == '*') {
        if (!read_star(fmt, &i, numbered, unnumbered, &sp->width_arg)) return false;
    } else if (ascii_is_digit(fmt[i]) && !read_number(fmt, &i, &sp->width)) {
        return false;
    }
    if (fmt[i] == '.') {
        i++;
        if (fmt[i] == '*') {
            if (!read_star(fmt, &i, numbered, unnumbered, &sp->prec_arg)) return false;
        } else if (!ascii_is_digit(fmt[i])) {
            sp->prec = 0;
        } else if (!read_number(fmt, &i, &sp->prec)) {
            return false;
        }
    }
    read_length(fmt, &i, sp->length);
    char conv = fmt[i];
    // 'n' is not in the accepted set, so a format holding "%n" has no valid signature.
    if (!conv || !strchr("diouxXeEfFgGaAcspSC", conv)) return false;
    sp->conv = conv;
    sp->cls = class_of(sp->length, conv);
    if (!sp->cls) return false;
    // The value's number comes after any star numbers, so "%*.*f" gives width 1, precision 2 and
    // value 3, the order printf reads them in.
    if (!numbered) sp->arg = ++*unnumbered;
    sp->end = (int64_t)(*pos = i + 1);
    return true;
}

static bool record_class(char *sig, int *n, int arg, char cls)
{
    // An argument number above 32, or a second use of one number with another class, as in "%1$d
    // %1$s", makes the signature invalid.
    if (arg > MAX_ARGS || (sig[arg] && sig[arg] != cls)) return false;
    sig[arg] = cls;
    if (arg > *n) *n = arg;
    return true;
}

int specs_of(const char *fmt, tr_spec *specs, int cap, char *sig, int *n)
{
    char local[MAX_ARGS + 1];
    if (!sig) sig = local;
    memset(sig, 0, MAX_ARGS + 1);
    int top = 0, count = 0, unnumbered = 0, mode = 0;
    if (n) *n = 0;
    for (size_t i = 0; fmt[i];) {
        if (fmt[i] != '%') {
            i++;
            continue;
        }
        tr_spec sp;
        if (!spec_parse(fmt, &i, &sp, &unnumbered, &mode)) return -1;
        // count keeps growing past cap, so a caller can see that conversions were dropped;
        // tr_vsnprintf checks count > MAX_SPECS.
        if (specs && count < cap) specs[count] = sp;
        count++;
        if (sp.conv == '%') continue;
        if (!record_class(sig, &top, sp.arg, sp.cls)) return -1;
        if (sp.width_arg && !record_class(sig, &top, sp.width_arg, 'i')) return -1;
        if (sp.prec_arg && !record_class(sig, &top, sp.prec_arg, 'i')) return -1;
    }
    // Every number up to the highest must be used: "%1$d %3$d" fails, since argument 2's class is
    // unknown and va_arg cannot step over it.
    for (int k = 1; k <= top; k++)
        if (!sig[k]) return -1;
    if (n) *n = top;
    return count;
}

bool has_positional(const char *fmt)
{
    // A "%%" is skipped whole, so the text "%%1$" does not count as positional.
    for (const char *p = strchr(fmt, '%'); p; p = strchr(p, '%')) {
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        const char *d = ++p;
        while (ascii_is_digit(*d)) d++;
        if (d > p && *d == '$') return true;
    }
    return false;
}

bool forms_ok(const char *english, const char *translation)
{
    char es[MAX_ARGS + 1], ts[MAX_ARGS + 1];
    int en, tn;
    // An English format without a valid signature gives nothing to compare, so any translation is
    // accepted.
    if (specs_of(english, nullptr, 0, es, &en) < 0) return true;
    if (specs_of(translation, nullptr, 0, ts, &tn) < 0) return false;
    // With equal argument counts, the classes must match one by one, in number order.
    if (tn == en) return memcmp(es + 1, ts + 1, (size_t)en) == 0;
    if (tn > en) return false;
    // A translation with fewer arguments passes only when it uses no "%N$" and its classes match
    // the English's first ones: "%d of %s" (is) accepts "%d" (i).
    return !has_positional(translation) && memcmp(es + 1, ts + 1, (size_t)tn) == 0;
}

int i18n_format_sig(const char *fmt, char *out, size_t cap)
{
    char sig[MAX_ARGS + 1];
    int n;
    if (cap) out[0] = 0;
    if (specs_of(fmt, nullptr, 0, sig, &n) < 0) return -1;
    if (cap) {
        // The letters are cut to cap - 1, but the full count is still returned: "%d %s %f" with
        // cap 3 writes "is" and returns 3.
        size_t k = (size_t)n < cap - 1 ? (size_t)n : cap - 1;
        memcpy(out, sig + 1, k);
        out[k] = 0;
    }
    return n;
}

// ---- formatting -------------------------------------------------------------------------------

namespace {

union arg_value {
    long double ld;
    double d;
    int i;
    long l;
    long long ll;
    size_t z;
    intmax_t j;
    ptrdiff_t t;
    const void *p;
};

// Output with snprintf's truncation: bytes past cap - 1 are dropped, `total` counts them all.
struct sink {
    char *buf;
    size_t cap;
    size_t total;
};

void put_text(sink *o, const char *s, size_t n)
{
    // total counts every byte, including dropped ones; a byte is stored only while room for the
    // terminator remains.
    for (size_t k = 0; k < n; k++, o->total++)
        if (o->total + 1 < o->cap) o->buf[o->total] = s[k];
}

template <typename T>
void put_value(sink *o, const char *conv, T value)
{
    // Once the buffer is full, snprintf gets a null buffer and size 0 and only measures, so total
    // still grows by the length that output would take.
    char *at = o->total < o->cap ? o->buf + o->total : nullptr;
    int k = snprintf(at, at ? o->cap - o->total : 0, conv, value);
    // A negative result from snprintf adds nothing to the total.
    if (k > 0) o->total += (size_t)k;
}

void fetch_args(arg_value *args, const char *sig, int n, va_list ap)
{
    // A va_list can only be read forward, so each argument is fetched once, in number order, by
    // its class; conversions then read args[] by number, as often as they refer to it.
    for (int k = 1; k <= n; k++) {
        arg_value &a = args[k];
        switch (sig[k]) {
        case 'D': a.ld = va_arg(ap, long double); break;
        case 'd': a.d = va_arg(ap, double); break;
        case 'i': case 'c': a.i = va_arg(ap, int); break;
        case 'l': a.l = va_arg(ap, long); break;
        case 'q': a.ll = va_arg(ap, long long); break;
        case 'z': a.z = va_arg(ap, size_t); break;
        case 'j': a.j = va_arg(ap, intmax_t); break;
        case 't': a.t = va_arg(ap, ptrdiff_t); break;
        // Classes 's', 'S' and 'p' all arrive as pointers.
        default: a.p = va_arg(ap, const void *); break;
        }
    }
}

// The platform formatter's own spelling of a length modifier.
const char *platform_length(const char *len)
{
    // Modifiers the platform formatter may not know are turned into their C99 spellings.
    if (!strcmp(len, "q") || !strcmp(len, "I64")) return "ll";
    if (!strcmp(len, "I32")) return "";
    if (!strcmp(len, "I")) return "z";
    return len;
}

// The conversion without argument numbers, with star widths and precisions filled in.
void tr_rebuild(const tr_spec &sp, const arg_value *args, char *out, size_t cap)
{
    int n = snprintf(out, cap, "%%%s", sp.flags);
    auto add = [&](const char *f, auto v) {
        if (n >= 0 && (size_t)n < cap) n += snprintf(out + n, cap - (size_t)n, f, v);
    };
    // A star width comes from its int argument; a negative value is written with its minus sign,
    // which snprintf reads as the '-' flag, as printf does for a negative star width.
    int width = sp.width_arg ? args[sp.width_arg].i : sp.width;
    if (sp.width_arg || width >= 0) add("%d", width);
    int prec = sp.prec_arg ? args[sp.prec_arg].i : sp.prec;
    if (prec >= 0) add(".%d", prec);   // a negative star precision means none, as in printf
    add("%s", platform_length(sp.length));
    add("%c", sp.conv);
}

void put_spec(sink *o, const tr_spec &sp, const arg_value *args)
{
    char conv[64];
    tr_rebuild(sp, args, conv, sizeof conv);
    // Several conversions may refer to one argument number; each reads the same stored value.
    const arg_value &a = args[sp.arg];
    switch (sp.cls) {
    case 'D': put_value(o, conv, a.ld); break;
    case 'd': put_value(o, conv, a.d); break;
    case 'i': case 'c': put_value(o, conv, a.i); break;
    case 'l': put_value(o, conv, a.l); break;
    case 'q': put_value(o, conv, a.ll); break;
    case 'z': put_value(o, conv, a.z); break;
    case 'j': put_value(o, conv, a.j); break;
    case 't': put_value(o, conv, a.t); break;
    case 'p': put_value(o, conv, a.p); break;
    // A null string argument prints as "(null)" rather than being passed to snprintf.
    case 's': put_value(o, conv, a.p ? (const char *)a.p : "(null)"); break;
    case 'S': put_value(o, conv, a.p ? (const wchar_t *)a.p : L"(null)"); break;
    }
}

}  // namespace

int tr_vsnprintf(char *buf, size_t cap, const char *fmt, va_list ap)
{
    // Formats without "%N$" go straight to vsnprintf and behave exactly as the platform's.
    if (!has_positional(fmt)) return vsnprintf(buf, cap, fmt, ap);
    tr_spec specs[MAX_SPECS];
    char sig[MAX_ARGS + 1];
    int n;
    int count = specs_of(fmt, specs, MAX_SPECS, sig, &n);
    // Without a valid signature, or with more than 64 conversions, the format is printed as its
    // own text and no argument is read.
    if (count < 0 || count > MAX_SPECS) return snprintf(buf, cap, "%s", fmt);

    arg_value args[MAX_ARGS + 1] = {};
    fetch_args(args, sig, n, ap);
    sink o = {buf, cap, 0};
    size_t at = 0;
    for (int k = 0; k < count; k++) {
        const tr_spec &sp = specs[k];
        // The literal text between the previous conversion and this one is copied unchanged.
        put_text(&o, fmt + at, (size_t)sp.start - at);
        if (sp.conv == '%') put_text(&o, "%", 1);
        else put_spec(&o, sp, args);
        at = (size_t)sp.end;
    }
    put_text(&o, fmt + at, strlen(fmt + at));
    // The terminator goes after the output or at cap - 1 when it was cut: with cap 4, "hello"
    // leaves "hel" and returns 5.
    if (cap) buf[o.total < cap ? o.total : cap - 1] = 0;
    return o.total > INT_MAX ? -1 : (int)o.total;
}

int tr_snprintf(char *buf, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = tr_vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

void tr_vcomplain(const char *fmt, va_list ap)
{
    // Longer messages are cut to 1399 bytes.
    char text[1400];
    tr_vsnprintf(text, sizeof text, fmt, ap);
    fprintf(stderr, "kr5sim: %s\n", text);
}

void tr_complain(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tr_vcomplain(fmt, ap);
    va_end(ap);
}

// ---- catalogue check --------------------------------------------------------------------------

static bool form_fits(const i18n_entry *e, const char *form)
{
    const char *english = e->msgid_plural ? e->msgid_plural : e->msgid;
    // A plural form fits when it matches the plural English or, failing that, the singular.
    return forms_ok(english, form) || (e->msgid_plural && forms_ok(e->msgid, form));
}

void cat_validate(i18n_catalog *c, po_report *r)
{
    for (int64_t k = 0; k < c->count; k++) {
        i18n_entry *e = &c->entries[k];
        if (e->form_count <= 0) continue;
        const char *english = e->msgid_plural ? e->msgid_plural : e->msgid;
        // Only the first six forms are checked.
        for (int f = 0; f < e->form_count && f < 6; f++) {
            if (!e->forms[f] || form_fits(e, e->forms[f])) continue;
            char ts[MAX_ARGS + 1], es[MAX_ARGS + 1];
            // A translation without a valid signature is reported with the word "invalid" in place
            // of its letters.
            if (i18n_format_sig(e->forms[f], ts, sizeof ts) < 0) snprintf(ts, sizeof ts, "invalid");
            i18n_format_sig(english, es, sizeof es);
            po_problem(r, 0, "\"%.60s\": the translation's conversions (%s) do not match the "
                             "English (%s); the English is shown", e->msgid, ts, es);
            // The form's string is released and its slot set to null, so the English is shown, as
            // the report says.
            free(e->forms[f]);
            e->forms[f] = nullptr;
        }
        // A plural entry with the wrong number of forms is only reported; its forms are kept.
        if (e->msgid_plural && c->plural_count > 0 && e->form_count != c->plural_count)
            po_problem(r, 0, "\"%.60s\": %d forms, the language has %d (Plural-Forms)", e->msgid,
                       e->form_count, c->plural_count);
    }
}
