// The assistant's part-library tools: the machine's workpiece kept as a record, records listed,
// read, exported, renamed and tagged, and moved into the trash (only with the user's yes in the
// window) or brought back.
#pragma once

struct ai_call;
struct json_node;

// The record's parsed "part.json" (the caller frees it); null with the call failed.
json_node *part_of(ai_call *c, const char *id);

int tool_part_save(ai_call *c);
int tool_part_export(ai_call *c);
int tool_part_list(ai_call *c);
int tool_part_get(ai_call *c);
int tool_part_update(ai_call *c);
int tool_part_delete(ai_call *c);
