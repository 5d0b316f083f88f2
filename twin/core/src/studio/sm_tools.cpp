// Tool texts. So far the short text of a tool is its specification as written.
#include "studio/sm_private.h"

char *tool_short(const char *spec, char *out, size_t size)
{
    return sm_copy(out, size, spec ? spec : "");
}
