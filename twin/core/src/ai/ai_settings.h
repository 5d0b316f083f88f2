// The assistant's tools on the window's own things: six of its settings and its machine library.
#pragma once

struct ai_call;

int tool_settings(ai_call *c);
int tool_machine_library(ai_call *c);
