// Batch sender. A stand-in until the sender is built: it only checks that each scenario file
// can be read and counts the files, so that the command line can refuse one that cannot.
#include "sender.h"

#include <cstdio>

sender_stats_t sender_stats;

static int g_files;   // scenario files loaded so far; the file number of a line's tag

int sender_load(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    fgetc(f);   // a folder opens but cannot be read
    bool ok = !ferror(f);
    fclose(f);
    if (ok) g_files++;
    return ok;
}

// Stand-in: the sender does not count answers yet.
void sender_on_output(uint8_t) {}
