// Recordings. Stand-in until the MCAP and VCD writers are built: nothing records, so every
// hook does nothing and no sample is ever due.
#include "sim/rec.h"

uint64_t rec_next = UINT64_MAX;

void rec_before_advance(uint64_t) {}
void rec_gpio(int, uint16_t, uint16_t) {}
void rec_gpio_reset(void) {}
void rec_line(int, int) {}
void rec_event(uint64_t, const char *) {}
void rec_out_line(const char *) {}
void rec_step(uint16_t) {}
void rec_rx(const uint8_t *, size_t) {}
bool rec_active(void) { return false; }
const char *rec_mcap_file(void) { return nullptr; }
void rec_input_line(const char *) {}
