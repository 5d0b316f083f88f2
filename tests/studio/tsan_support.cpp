// What the tool runner's ThreadSanitizer program takes from the translation layer and the editor
// model, which it does not build, and the run pool's table: the English texts as written, formatted without positions, and
// an editor that takes no optimised program, and no window's control file.
#include <cstdarg>
#include <cstdio>

#include "ai/ai_runs.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/tr_format.h"
#include "studio_edit/studio_edit.h"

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

void sed_optimize_done(const char *, const char *) {}

// The kept run reports belong to the run pool, not built here.
void kept_init(void) {}

// The twin connection is not built here: no window's control file.
const char *ai_twin_window_file(void)
{
    return nullptr;
}
