// Parameter provenance trace: which archive entries the loaders read and where they come from.
#pragma once

struct json_node;

// Collects the entries the loaders read, at the end of every archive load.
void ptrace_collect(json_node *root, const char *const *overrides, int n);
