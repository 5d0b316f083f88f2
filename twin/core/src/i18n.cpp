// Translations. No language packs are loaded yet, so every text is its English original.
#include "i18n.h"

const char *i18n_gettext(const char *context, const char *english)
{
    (void)context;
    return english ? english : "";
}
