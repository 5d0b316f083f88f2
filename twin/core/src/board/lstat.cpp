// Per-line run statistics. Stand-in until they are built: nothing is collected.
#include "board/lstat.h"

void lstat_begin(uint32_t, int32_t) {}
void lstat_end(int) {}
void lstat_fg_poll(void) {}
void lstat_parser(int32_t) {}
void lstat_exec(int32_t) {}
void lstat_rate(float) {}
void lstat_idle(void) {}
void lstat_block(int32_t, const lstat_blk *) {}
void lstat_trimmed(int32_t, double) {}
void lstat_sync(double) {}
void lstat_plan_reset(double) {}

void lstat_chunk(const uint32_t *, const double *, const double *, int, const stock_cut_t *, bool, bool, bool) {}
bool lstat_running(void) { return false; }
void lstat_chunk_margin(const uint32_t *, const double *, int, const stock_cut_t *, bool) {}
void lstat_collision(const char *) {}
void lstat_near(double) {}

// No breakpoints can be armed yet, so none ever fires.
bool lstat_break_armed(void) { return false; }
const lstat_stop_t *lstat_break_last(void)
{
    static const lstat_stop_t none = {};
    return &none;
}
uint32_t lstat_break_count(void) { return 0; }
