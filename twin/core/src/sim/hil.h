// Hardware-in-the-loop log: with --hil-log the twin writes what crosses between the controller
// and the machine as HIL frames; with --hil-replay such a log drives the machine instead of the
// controller, which stays off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What the log and the follower reach above this layer, filled at run set-up.
struct hil_source {
    void (*steps_per_mm)(double out[3]);
    void (*on_step)(uint16_t step_bits, uint16_t dir_bits);
    void (*on_enable)(uint8_t bits);
    void (*coolant)(bool on);
    void (*from_bus)(uint8_t byte, uint32_t baud, uint8_t parity);
    void (*plant_init)(void);
    int (*directive)(const char *line);   // 1 finished, 0 not yet
};
extern hil_source hil_hook;

// ---- the log ------------------------------------------------------------------------------------
int hil_log_open(const char *path, char *err, size_t errlen);
extern bool hil_logging;   // a log is being written
void hil_log_step_to(uint16_t step_bits, uint16_t dir_bits);
// Every step pulse passes here: without a log it costs one test.
inline void hil_log_step(uint16_t step_bits, uint16_t dir_bits)
{
    if (hil_logging) hil_log_step_to(step_bits, dir_bits);
}
void hil_log_enable(uint16_t bits);
void hil_log_coolant(uint16_t bits);
void hil_log_bus(uint8_t byte, uint32_t baud, uint8_t parity);
void hil_log_input(int port, uint16_t level);
void hil_log_pc(const char *text);   // an action of the PC side ("%plant_init", a directive)
void hil_log_close(void);
bool hil_pc_directive(const char *name);   // whether a directive of this name is logged

// ---- the follower -------------------------------------------------------------------------------
int hil_replay_load(const char *path, char *err, size_t errlen);
void hil_replay_run(uint64_t until);
bool hil_replaying(void);
void hil_summary(FILE *f);
void hil_replay_free(void);
