// What the support tickets' ThreadSanitizer program takes from the layers it does not build: a
// support service that answers every request with a ticket after a short wait, no audit log, no
// reports folder, the About texts as constants and texts that pass unscrubbed.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ai/ai_http.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/tr_format.h"
#include "prog/progstore.h"
#include "studio_support/studio_about.h"
#include "studio_support/studio_crash.h"

const char *i18n_gettext(const char *, const char *english) { return english; }

int tr_snprintf(char *buf, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

const char *i18n_tag(void) { return "en"; }
const char *audit_dir(void) { return nullptr; }
bool progstore_reports_dir(char *, size_t) { return false; }
const char *sab_version(void) { return "1.2.1"; }
const char *sab_build(void) { return "test"; }
const char *sab_os(void) { return "Linux"; }

size_t scr_scrub_text(const char *src, char *out, size_t size)
{
    return (size_t)snprintf(out, size, "%s", src);
}

bool ai_http_request_raw(const char *, const char *, const char *, const void *, size_t, const char *, double,
                         const std::atomic<int> *, ai_http_resp *out, char *, size_t)
{
    usleep(3000);
    *out = ai_http_resp();
    out->status = 200;
    out->body = strdup("{\"ticket\":\"T1\",\"token\":\"k1\"}");
    out->length = out->body ? strlen(out->body) : 0;
    return out->body != nullptr;
}

void ai_http_resp_free(ai_http_resp *r)
{
    free(r->body);
    r->body = nullptr;
}
