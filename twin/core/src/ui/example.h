// Example parts: loading a ready-made part (set-up, tool table, homing, work zero, program and
// comparison mesh) into the twin, or a part from the part library, in stages driven by the job
// tick. All on the simulation thread but the file readers.
#pragma once

#include <cstddef>

bool example_load(const char *id, char *msg, size_t size);
// On true the loader owns text (malloc'd); on false the caller keeps it. wcs above 8: no zero.
bool example_load_part(const char *title, const char *setup_cmd, const char *tool, const char *table_json,
                       const char *program, char *text, double rot, int wcs, const double zero[3], char *msg,
                       size_t size);
bool example_busy(void);              // a load is under way
bool example_ready(void);             // the last load finished and nothing was changed since
const char *example_message(void);    // the last message, "" when none
// True when no load is in progress; else false with the reason.
bool example_allows(char *msg, size_t size);
void example_tick(void);              // advances a load, about 30 times a second of virtual time
void example_cancel(void);            // Stop while a load is under way

// An example file ("/twin/examples/..."), FERROWVALE_EXAMPLES_DIR first: a new NUL-terminated
// buffer the caller frees, or null. Any thread.
char *example_asset(const char *path, size_t *len);
char *example_asset_shipped(const char *path, size_t *len);
// Whether a name from example.json may name a file in the example's folder.
bool example_name_ok(const char *name);
