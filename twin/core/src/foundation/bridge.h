// The records the window and its twin exchange through the bridge: a command from the window and
// the twin's state snapshot. Plain records, copied by value; only the fields read so far.
#pragma once

#include <cstdint>

// 0 to 36; the kinds named here are those the audit log records.
enum bridge_cmd_kind_t : int32_t {
    BRIDGE_LINE = 0,
    BRIDGE_RT = 1,
    BRIDGE_INPUT = 2,
    BRIDGE_FAULT = 3,
    BRIDGE_JOB_LOAD = 4,
    BRIDGE_JOB_START = 5,
    BRIDGE_JOB_STOP = 6,
    BRIDGE_SETUP = 11,
    BRIDGE_TOOL = 12,
    BRIDGE_FACTOR = 13,
    BRIDGE_PAUSE = 14,
    BRIDGE_BRANCH = 15,
    BRIDGE_MACRO = 18,
    BRIDGE_PART = 19,
    BRIDGE_CHECK = 20,
    BRIDGE_EXPORT = 21,
    BRIDGE_EXAMPLE = 22,
    BRIDGE_SINGLE_BLOCK = 23,
    BRIDGE_STEP = 24,
    BRIDGE_RUN_TO = 25,
    BRIDGE_CONTROL = 26,
    BRIDGE_BREAKPOINTS = 27,
    BRIDGE_RESTART = 28,
    BRIDGE_TOOL_TABLE = 32,
    BRIDGE_KIND_LAST = 36,
};

struct bridge_cmd_t {
    bridge_cmd_kind_t kind;
    int32_t byte;             // the realtime byte of kind 1
    bool flag;                // input value, pause, single block, automatic
    double number;            // factor, line, policy
    char arg[96];             // input, wire, program name, macro, example, "open"/"close"/"policy"
    char mode[16];            // the fault's mode (kind 3)
    char *text;               // owned, may be null: line, program, set-up, tool, part, export, ...
};

struct bridge_state_t {
    double vt;                // virtual time in seconds
    char state[12];           // the controller state's name: "Idle", "Alarm", ...
    uint32_t power;           // lowest byte: main switch; third byte: controller running
    int32_t alarm;            // 0 none
    int32_t homing;           // 7 homed
    bool estop;
    char vfd_fault[8];        // empty when none
    uint32_t collisions;
    uint32_t near_misses;
    double closest_mm;
    char closest_what[64];
    char program[128];
    int32_t lines;
    int32_t answered;
    bool running;
    char end_msg[320];
    bool failed;
    int32_t end_kind;         // 2 stopped, 3 reset, 4 error, 5 alarm, 6 checked, 7 check stopped, 8 refused
    bool check;
    double slip_x, slip_y;    // mm
    uint32_t slips;
};
