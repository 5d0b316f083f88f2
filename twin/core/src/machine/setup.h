// Workpiece set-up: the material catalogue and workholding kit from the machine archive.
#pragma once

struct json_node;

// Reads "cutting.materials", the wear data and "workholding"; never fails.
void setup_load(json_node *root);

// Set-up commands as the input log brings them. Stand-ins until the set-up exists: changes are
// allowed, but every command and restore is refused.
#include <cstddef>
bool setup_allowed(char *reason, size_t size);
bool setup_command(const char *text, char *reason, size_t size);
bool setup_restore(const char *text, char *err, size_t size);
const char *setup_message(void);
