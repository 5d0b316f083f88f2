// The twin host's records of its background machines ("background-machines.json" in the state
// folder): each machine's latest generation, when it started, which host runs it, and when and
// why it ended. Also the cycle-start button of a call's machine.
#pragma once

#include <cstdint>

#include "foundation/json.h"

struct ai_call;

// The file's content before the change (the caller frees it), or null without a state folder or
// a file; with a record (JSON text), the name's record is replaced by it.
json_node *gen_update(const char *name, const char *record);
// Audits a machine's end; in tool-host mode also marks its record ended, once.
void gen_ended(const char *name, uint32_t gen, const char *reason);
// Presses and releases cycle start; true when both inputs were answered.
bool pulse(ai_call *c);
