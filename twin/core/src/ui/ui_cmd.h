// Window commands: what each queued bridge command does, on the twin's thread.
#pragma once

#include "foundation/bridge.h"

long exec_command(const bridge_cmd_t *c);   // the called action's result where it has one, else 0
// ui_run_commands (ui_state.h) runs every queued command in order.
