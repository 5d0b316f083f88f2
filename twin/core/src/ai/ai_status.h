// The machine_status tool and the status view every machine tool ends its result with.
#pragma once

struct ai_call;
struct jb_buf;
struct json_node;

// The status view of a state frame (null: every field missing); with_clock on the user's window.
void put_status_view(jb_buf *b, const json_node *frame, bool with_clock);
int t_machine_status(ai_call *c);
