// Parameter provenance trace: which archive entries the loaders read, where each comes from by
// the archive's "provenance" patterns, what it feeds and whether it is in use.
#pragma once

#include <cstdio>

struct json_node;

struct param_counts_t {
    int in_use, assumption, literature, measured, set;   // among the entries in use now
};

// Collects the entries the loaders read, at the end of every archive load.
void ptrace_collect(json_node *root, const char *const *overrides, int n);
void ptrace_counts(param_counts_t *out);
void ptrace_summary(FILE *f);                 // the run summary's "params" part
bool ptrace_write(const char *path);          // "-": standard output; false when it cannot be written
// The score of a provenance pattern against a dotted path; 0 when it does not match.
int ptrace_score(const char *pattern, const char *path);
