// Texts the probing and inspection modules share.
#include "cam/insp_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int insp_say(char *msg, size_t msgsz, const char *fmt, ...)
{
    if (msg && msgsz) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, msgsz, fmt, ap);
        va_end(ap);
    }
    return 0;
}

void insp_copy_cut(char *dst, size_t size, const char *src, size_t n)
{
    // When the n bytes do not fit, the cut falls at size - 1 and then steps back over UTF-8
    // continuation bytes (10xxxxxx), so a multibyte character is dropped whole rather than split;
    // dst is always terminated.
    if (n >= size) {
        n = size - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    memcpy(dst, src, n);
    dst[n] = 0;
}

void insp_copy(char *dst, size_t size, const char *src)
{
    insp_copy_cut(dst, size, src, strlen(src));
}
