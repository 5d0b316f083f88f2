// The controller's alarm texts as the program shows them, translated in the context "alarm".
#pragma once

#include <cstdint>

// The text of a controller alarm (English inside i18n_english_begin); "" for an unknown code.
const char *txt_alarm(int32_t code);
