// Board port: the simulated controller board the firmware runs on. It owns the port record the
// kernel reaches its hardware through, the kernel record itself (both in the firmware's RAM),
// the board's interrupt handlers, and the firmware's main as the board runs it.
#pragma once

#include <cstdint>

#include "kn_channel.h"
#include "kn_kernel.h"
#include "board/ctl.h"
#include "kn_view.h"

// What the port is built from: the machine archive's controller board.
struct board_desc {
    int32_t debounce_ms;          // 0: the control inputs are not debounced
    int32_t debounced;            // reset 1, feed_hold 2, cycle_start 4, safety_door 8
    int32_t signals;              // as debounced, and estop 16, motor_fault 32, motor_warning 64
    uint8_t reboot;               // the board can reboot itself
    uint8_t rtc;                  // the board has a clock chip
    uint8_t encoder;              // the machine has a spindle encoder
    int32_t mpg;                  // handwheel UART mode; 2 is the firmware's MPG mode
    double fg_cost_line_us;       // foreground processor time per parsed line
    double fg_cost_plan_block_us; // and per planned block
    char driver_options[32];
    char board[32];
    char plugin[32];
};

// The board's copy of the settings it simulates, refreshed whenever they change.
struct board_settings {
    int16_t step_invert, dir_invert, enable_invert, limit_invert, control_invert, coolant_invert;
    double pulse_us, pulse_delay_us;
    double steps_per_mm[3], max_rate[3], accel[3];
    double arc_tolerance;
    uint8_t soft_limits;   // $20
    int32_t tool_change_mode, tool_change_options;
};

struct board_state {
    board_settings cfg;
    int32_t in_kernel;            // calls into the kernel under way; views are then not cached
    uint16_t ctl_on;              // control inputs seen last
    uint16_t db_pending;          // control inputs waiting for their debounce
    uint32_t fg_lines, fg_blocks; // foreground work charged so far
    int32_t ls_parser_seen;
    kn_view_rec view;
    int32_t view_stamp;
    uint64_t view_until;
    uint8_t view_valid;
    kn_rx_lex rx_ahead;           // the receive lexer past the bytes waiting behind a full ring
};

// The machine as the board meets it, filled at run set-up; the board sits below nothing that
// knows the plant, so it reaches it only through this. A null entry is skipped.
struct board_plant {
    void (*init)(void);                                  // at every firmware start
    void (*on_step)(uint16_t step_bits, uint16_t dir_bits);
    void (*on_enable)(uint8_t bits);                     // drive-enable outputs
    void (*foreground)(void);                            // from the firmware's main loop
    uint16_t (*max_inputs)(void);                        // axes with a max-limit input of their own
    void (*reboot)(void);                                // the firmware asks for a reboot
    void (*homed)(uint16_t axes);                        // the axes homed, before each foreground call
    void (*limit_invert)(uint16_t axes);                 // $5, whenever the settings change
    void (*encoder)(uint64_t tick, int32_t out[3]);      // the spindle encoder's reading
    void (*coolant)(bool on);                            // the flood output, which switches the pump's relay
};
extern board_plant board_plant_hook;

// Attaches the board's firmware to the scheduler and the host link: the foreground runs
// kn_twin_enter, and the link's bytes reach the kernel's channel 0.
void board_attach(void);

extern kn_kernel kn;
// Calls into the kernel from outside its foreground pass (interrupts, the link, the step
// tick, bytes taken for sending): a pass left calm is not repeated while this stands still.
extern uint32_t board_kernel_calls;
extern kn_port port;
extern board_state board;

// ctl_critical without the call, for the batch sender, which asks after every turn.
inline bool board_critical(void) { return twin_engine == 1 && kn_view_critical(&kn); }

double board_setting(uint32_t number);   // the controller's $number

extern const char kr5_factory[];

board_desc board_desc_builtin(void);      // the KR-5 controller board
void board_describe(const board_desc *d); // the board the next firmware start uses
const board_desc *board_description(void);
void board_port_describe(kn_port *p);     // the board's texts, axes, inputs and options
// The foreground's costs in microseconds: a line parsed, a block planned, a step segment prepared.
void board_set_fg_costs(const double us[3]);

void kn_twin_enter(void);                 // the firmware's main; never returns
const kn_view_rec *kn_twin_view(void);    // the kernel's state view, cached between changes
// The same view when it is kept or worth keeping; null while the machine moves, when a built view
// would serve only this read, so that a reader of a few words asks the kernel for them alone.
const kn_view_rec *kn_twin_view_kept(void);
void kn_twin_dev_in(const uint8_t *bytes, int count);   // to the firmware's device channel
