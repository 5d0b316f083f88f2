// The assistant's tools on the window's own things: six of its settings and its machine library;
// and the example parts that come with the twin.
#pragma once

struct ai_call;
struct jb_buf;

int tool_settings(ai_call *c);
int tool_machine_library(ai_call *c);

// {"examples":[{"id","title","material","material_name","blank_mm","summary"}...]}
void put_examples(jb_buf *b);
// Whether the example index names the id.
bool example_known(const char *id);
