// The assistant's program-versions tool: programs kept as numbered versions in the program store,
// read back, and two texts or versions compared, with their runs' results side by side when both
// ran on this host.
#pragma once

struct ai_call;

int tool_program_versions(ai_call *c);
