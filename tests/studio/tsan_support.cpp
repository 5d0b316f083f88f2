// What the tool runner's ThreadSanitizer program takes from the translation layer, which it does
// not build: the English texts as written, formatted without positions.
#include <cstdarg>
#include <cstdio>

#include "foundation/i18n.h"
#include "foundation/tr_format.h"

const char *i18n_gettext(const char *, const char *english)
{
    return english;
}

int tr_snprintf(char *buf, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}
