// Browser messages: every text message a browser sends, on the simulation thread.
#pragma once

#include <cstddef>

void ui_on_message(const char *text, size_t len);
