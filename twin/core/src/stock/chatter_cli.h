// The chatter methods on the command line: each mode prints one JSON object to out and returns
// the exit status (2 with a "kr5sim: " message on standard error). --lobes and --chatter-sim
// need the machine archive handed to the workpiece first.
#pragma once

#include <cstddef>
#include <cstdio>

// The value of "key=value" in a text of items separated by ";" (spaces and ";" before an item
// skipped; the first item with the key wins) into buf, cut to size - 1; null when missing.
char *spec_get(const char *spec, const char *key, char *buf, size_t size);

int chatter_cli_lobes(FILE *out, const char *spec);
int chatter_cli_sim(FILE *out, const char *spec);
int chatter_cli_check(FILE *out);
int chatter_cli_lattice(FILE *out);
