// Per-line run statistics: what the scheduler tells them.
#pragma once

void lstat_fg_poll(void);   // after a foreground turn, while the statistics ask for it
