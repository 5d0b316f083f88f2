// Quantity texts and the number reader. Stand-in until the locale module lands: the metric
// system only, and the number rules of an English region.
#include "foundation/loc.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const symbols[14] = {"mm",  "µm", "mm/min", "rpm", "m/min", "mm",    "N",
                                        "N·m", "W",  "°C",     "kg",  "mm³",   "mm³/s", "mm/s²"};

static const char *symbol(unsigned int kind) { return symbols[kind < 14 ? kind : 0]; }

static char *ring_next(void)
{
    static thread_local char ring[16][96];
    static thread_local unsigned next;
    return ring[next++ % 16];
}

static void fixed(char *buf, size_t size, int decimals, double v)
{
    if (!std::isfinite(v)) {
        snprintf(buf, size, "—");
        return;
    }
    snprintf(buf, size, "%.*f", decimals < 0 ? 0 : decimals > 9 ? 9 : decimals, v);
    if (buf[0] == '-' && strspn(buf + 1, "0.") == strlen(buf + 1)) memmove(buf, buf + 1, strlen(buf));
}

static void general(char *buf, size_t size, double v)
{
    if (!std::isfinite(v)) snprintf(buf, size, "—");
    else snprintf(buf, size, "%g", v);
}

const char *Qn(unsigned int, int decimals, double value)
{
    char *out = ring_next();
    fixed(out, 96, decimals, value);
    return out;
}

const char *Q(unsigned int kind, int decimals, double value)
{
    char num[48], *out = ring_next();
    fixed(num, sizeof num, decimals, value);
    snprintf(out, 96, "%s %s", num, symbol(kind));
    return out;
}

const char *Qgn(unsigned int, double value)
{
    char *out = ring_next();
    general(out, 96, value);
    return out;
}

const char *Qg(unsigned int kind, double value)
{
    char num[48], *out = ring_next();
    general(num, sizeof num, value);
    snprintf(out, 96, "%s %s", num, symbol(kind));
    return out;
}

// ---- reading ---------------------------------------------------------------------------------

static bool inch_unit(const char *u) { return u && (!strcmp(u, "in") || !strcmp(u, "\"") || !strcmp(u, "″")); }

static const char *skip_spaces(const char *p)
{
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// 1 to 6 digits at *p: their value, *p moved past them; -1 otherwise.
static long digits6(const char **p)
{
    const char *s = *p;
    long v = 0;
    int n = 0;
    while (isdigit((unsigned char)s[n])) {
        if (n == 6) return -1;
        v = v * 10 + (s[n] - '0');
        n++;
    }
    if (!n) return -1;
    *p = s + n;
    return v;
}

// A fraction after the whole number w ends at *p: W/D, W N/D or W-N/D. True with the value.
static bool fraction(const char **p, double w, double *out)
{
    const char *s = *p;
    if (*s == '/') {
        s++;
        long d = digits6(&s);
        if (d <= 0) return false;
        *out = w / (double)d;
        *p = s;
        return true;
    }
    if (*s == ' ' || *s == '\t' || *s == '-') {
        s = *s == '-' ? s + 1 : skip_spaces(s);
        long n = digits6(&s);
        if (n < 0 || *s != '/') return false;
        s++;
        long d = digits6(&s);
        if (d <= 0 || d <= n) return false;
        *out = w + (double)n / (double)d;
        *p = s;
        return true;
    }
    return false;
}

static bool unit_prefix(const char *rest, const char *sym, const char **after)
{
    size_t n = strlen(sym);
    for (size_t i = 0; i < n; i++) {
        unsigned char a = (unsigned char)rest[i], b = (unsigned char)sym[i];
        if (!a || (a < 128 && b < 128 ? tolower(a) != tolower(b) : a != b)) return false;
    }
    *after = rest + n;
    return true;
}

bool loc_number(const char *text, const char *unit, double *value)
{
    if (!text) return false;
    const char *p = skip_spaces(text);
    if (!*p) return false;
    bool minus = false;
    if (*p == '+' || *p == '-') minus = *p++ == '-';
    char a[64];
    size_t n = 0;
    int marks = 0, ndigits = 0, after_mark = 0, before_mark = 0;
    char mark = 0, first = 0;
    for (; isdigit((unsigned char)*p) || *p == '.' || *p == ','; p++) {
        if (n >= 62) return false;
        if (*p == '.' || *p == ',') {
            if (++marks > 1) return false;
            mark = *p;
            a[n++] = '.';
            continue;
        }
        if (!ndigits++) first = *p;
        (marks ? after_mark : before_mark)++;
        a[n++] = *p;
    }
    a[n] = 0;
    if (!ndigits) return false;
    bool inch = inch_unit(unit);
    double v = strtod(a, nullptr), frac;
    if (inch && !marks && fraction(&p, v, &frac)) v = frac;
    const char *rest = skip_spaces(p), *after = rest;
    if (*rest && !(unit && *unit && unit_prefix(rest, unit, &after)) &&
        !(inch && (unit_prefix(rest, "\"", &after) || unit_prefix(rest, "″", &after))))
        return false;
    if (*skip_spaces(after)) return false;
    if (mark == ',' && after_mark == 3 && before_mark > 0 && first != '0') return false;   // 1,234: which?
    if (minus) v = -v;
    if (!std::isfinite(v)) return false;
    *value = v;
    return true;
}
