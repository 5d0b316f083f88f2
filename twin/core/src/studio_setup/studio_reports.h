// The reports model: the probe panel's two report items, the inspection report of the last
// recorded inspection and the setup sheet of a program's CAM job. It reads files only.
#pragma once

#include <cstddef>

struct srt_item_t {
    char line[300];
    char why_not[300];
    char chip[80];
    bool chip_bad, chip_warn;
    char latest[2048];
    char target[2048];
};

struct srt_state_t {
    srt_item_t items[2];   // 0 the inspection report, 1 the setup sheet
    char program[200];
    char where[400];
};

const srt_state_t *srt_read(const char *program);
const srt_state_t *srt_state(void);
const char *srt_text(int i);
const char *srt_tool(int item);
void srt_args(int item, char *buf, size_t size);
bool srt_result_file(int item, const char *answer, char *buf, size_t size);
void srt_test_chip(int checks, int ok, int out, int not_judged, char *buf, size_t size, bool *bad, bool *warn);
