// What the statistics and the breakpoints share: the run, and the breakpoint tests the
// statistics' hooks call. Private to the two modules.
#pragma once

#include "board/lstat.h"

struct lstat_run_t {
    bool have, running;
    int32_t prog;
    uint32_t version;
    int32_t max_line;
    lstat_line_t *lines;
    uint64_t begin_tick, end_tick;
    bool first_line_seen;
    uint64_t start_ticks, other_ticks;
    uint8_t end_code;
    uint32_t cur;   // the current tag
};
extern lstat_run_t lstat_run;

bool lstat_of_run(uint32_t tag);
int32_t lstat_cur_line(void);   // the current line of the run, 0 when none
void lstat_note_alarm(void);    // the alarm event on the current line while collecting

void lstat_brk_begin(void);
void lstat_brk_line(int32_t line);
void lstat_brk_modal(uint16_t was, uint16_t now);
// A chunk's figures for the conditions: removed volume, force, spindle load, following error.
struct lstat_chunk_t {
    double removed, force, load, ferr;
    const stock_cut_t *cut;
    bool rapid, slow, later;
};
void lstat_brk_chunk(const lstat_chunk_t *k);
void lstat_brk_margin(const stock_cut_t *cut);
void lstat_brk_near(double d);
void lstat_brk_collision(const char *text);
void lstat_brk_block_started(void);
