// Browser messages. Stand-in until the browser protocol's actions exist: a message acts on
// nothing, as a text that is not JSON would.
#include "ui/ui_msg.h"

void ui_on_message(const char *, size_t) {}
