// The inspect_part tool: a finished part checked with the touch probe against its design and
// tolerances, predicted on the twin's workpiece, judged and kept as an inspection record.
#pragma once

struct ai_call;

int t_inspect_part(ai_call *c);
