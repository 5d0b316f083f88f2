// Translations: every user-facing text is looked up by a context word and its English text.
#pragma once

const char *i18n_gettext(const char *context, const char *english);
