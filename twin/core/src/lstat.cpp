// Per-line run statistics. Stand-in until they are built: nothing is collected.
#include "lstat.h"

void lstat_fg_poll(void) {}
