// What the assistant tells of the window's settings and machine library, and the example parts
// that come with the twin.
#pragma once

struct jb_buf;

// {"examples":[{"id","title","material","material_name","blank_mm","summary"}...]}
void put_examples(jb_buf *b);
// Whether the example index names the id.
bool example_known(const char *id);
