// Recordings (MCAP and VCD): the hooks the twin calls as things happen.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint64_t rec_next;   // tick of the next sample; all ones while nothing records

void rec_before_advance(uint64_t t);
void rec_gpio(int port, uint16_t old_level, uint16_t new_level);
void rec_gpio_reset(void);
void rec_line(int line, int level);
void rec_event(uint64_t t, const char *text);
void rec_out_line(const char *line);
void rec_step(uint16_t step_bits);
void rec_rx(const uint8_t *bytes, size_t count);

bool rec_active(void);
const char *rec_mcap_file(void);        // the MCAP path while a recording runs, else null
void rec_input_line(const char *line);  // a line of the input log, on its channel
