// Run summary: one JSON object on what a run did, written after every run but a play run.
#pragma once

#include <cstdio>

// Writes the summary with the wall seconds the run took, and flushes the file.
void summary_write(FILE *f, double wall_s);
