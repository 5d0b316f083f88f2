// Error and alarm codes as the controller answers them ("error:N", "ALARM:N"). Senders know
// them by number, so the numbers never change; each name says what its text in kn_sys_text.cpp
// says.
#pragma once

enum {
    KN_E_NO_LETTER = 1,             // a word has no letter
    KN_E_BAD_NUMBER = 2,            // a number is missing or not valid
    KN_E_UNKNOWN_DOLLAR = 3,        // unknown or unsupported "$" command
    KN_E_NEGATIVE = 4,
    KN_E_HOMING_DISABLED = 5,
    KN_E_STEP_PULSE_SHORT = 6,
    KN_E_SETTINGS_READ = 7,         // stored settings could not be read
    KN_E_IDLE_ONLY = 8,             // "$" command only while idle
    KN_E_ALARM_OR_JOG = 9,          // no G-code during an alarm or a jog
    KN_E_SOFT_LIMIT_HOMING = 10,    // soft limits need homing
    KN_E_LINE_TOO_LONG = 11,
    KN_E_STEP_RATE = 12,
    KN_E_DOOR_OPEN = 13,
    KN_E_TEXT_TOO_LONG = 14,        // startup line or build info
    KN_E_JOG_TRAVEL = 15,           // jog target outside the travel
    KN_E_JOG_FORM = 16,             // "=" missing or not only jog words
    KN_E_LASER_PWM = 17,            // laser mode needs a PWM spindle
    KN_E_RESET = 18,
    KN_E_NOT_ABOVE_ZERO = 19,
    KN_E_BAD_COMMAND = 20,          // unsupported or invalid G-code command
    KN_E_MODAL_GROUP = 21,          // two commands of one modal group
    KN_E_NO_FEED = 22,
    KN_E_NOT_WHOLE = 23,
    KN_E_AXIS_OWNERS = 24,          // two commands want the axis words
    KN_E_WORD_TWICE = 25,
    KN_E_NO_AXIS_WORDS = 26,
    KN_E_LINE_NUMBER = 27,
    KN_E_VALUE_MISSING = 28,
    KN_E_G59_X = 29,                // G59.1 to G59.3 not supported
    KN_E_G53_MOTION = 30,           // G53 only with G0 and G1
    KN_E_UNUSED_AXES = 31,
    KN_E_ARC_NO_AXIS = 32,          // no axis word in the arc's plane
    KN_E_BAD_TARGET = 33,
    KN_E_ARC_RADIUS = 34,
    KN_E_ARC_NO_OFFSET = 35,        // no I, J or K in the arc's plane
    KN_E_UNUSED_WORDS = 36,
    KN_E_G43_1_AXIS = 37,           // G43.1 needs the tool length axis
    KN_E_TOOL_NUMBER = 38,
    KN_E_OUT_OF_RANGE = 39,
    KN_E_TOOL_CHANGE_WAITING = 40,
    KN_E_SPINDLE_STOPPED = 41,      // the motion needs the spindle running
    KN_E_THREAD_PLANE = 42,         // threading needs G18
    KN_E_FEED_TOO_HIGH = 43,
    KN_E_SPINDLE_SPEED = 44,
    KN_E_LIMIT_ACTIVE = 45,
    KN_E_NOT_HOMED = 46,
    KN_E_TOOL_UNKNOWN = 47,         // current tool unknown, set it with M61
    KN_E_VALUE_CONFLICT = 48,       // conflicting value words
    KN_E_SELF_TEST = 49,
    KN_E_ESTOP = 50,
    KN_E_MOTOR_FAULT = 51,
    KN_E_SETTING_RANGE = 52,
    KN_E_NO_SETTING = 53,
    KN_E_RETRACT_DEPTH = 54,        // retract below the drilling depth
    KN_E_SQUARED_TOGETHER = 55,     // two auto-squared axes homed together
    KN_E_COORD_LOCKED = 56,
    KN_E_PROGRAM_MARK = 57,         // unexpected "%"
    KN_E_PORT_UNAVAILABLE = 58,
    KN_E_CARD_MOUNT = 60,
    KN_E_DIR_LIST = 62,
    KN_E_NO_DIR = 63,
    KN_E_CARD_NOT_MOUNTED = 64,
    KN_E_NO_FILE_SYSTEM = 65,
    KN_E_READ_ONLY = 66,
    KN_E_EXPR_UNKNOWN = 71,         // unknown operator or function
    KN_E_EXPR_DIV_ZERO = 72,
    KN_E_EXPR_ARG_RANGE = 73,
    KN_E_EXPR_ARG = 74,             // invalid argument
    KN_E_EXPR_SYNTAX = 75,
    KN_E_EXPR_NAN = 76,
    KN_E_AUTH_REQUIRED = 77,
    KN_E_ACCESS_DENIED = 78,
    KN_E_CRITICAL = 79,             // a critical event is active
    KN_E_OWORD_REREAD = 80,         // needs a program that can be read again
    KN_E_OWORD_UNKNOWN = 81,        // unknown or misplaced O-word statement
    KN_E_OWORD_DEPTH = 82,          // too many blocks or calls open
    KN_E_OWORD_ROOM = 83,
    KN_E_FILE_OPEN = 84,
    KN_E_FORMAT = 85,               // the file system could not be formatted
    KN_E_PORT_UNUSABLE = 86,
    KN_E_TOOL_IN_SPINDLE = 87,
    KN_E_NO_TOOL_IN_SPINDLE = 88,
    KN_E_FILE_DELETE = 89,
    KN_E_USER = 253,                // user-defined error
};

enum {
    KN_A_HARD_LIMIT = 1,
    KN_A_SOFT_LIMIT = 2,
    KN_A_RESET_IN_MOTION = 3,       // reset or emergency stop while moving
    KN_A_PROBE_START = 4,           // probe not in the expected state at the start
    KN_A_PROBE_NO_CONTACT = 5,
    KN_A_HOMING_RESET = 6,
    KN_A_HOMING_DOOR = 7,
    KN_A_HOMING_PULLOFF = 8,        // the pull-off did not clear the switch
    KN_A_HOMING_NO_SWITCH = 9,      // no switch within the search distance
    KN_A_ESTOP = 10,
    KN_A_HOMING_REQUIRED = 11,
    KN_A_LIMIT_ACTIVE = 12,
    KN_A_PROBE_PROTECT = 13,        // probe triggered outside a probing cycle
    KN_A_SPINDLE_AT_SPEED = 14,     // the spindle did not reach its speed in time
    KN_A_HOMING_SECOND_SWITCH = 15, // auto-squared axis: second switch not found
    KN_A_SELF_TEST = 16,
    KN_A_MOTOR_FAULT = 17,
    KN_A_HOMING_SETTINGS = 18,
    KN_A_MODBUS = 19,
    KN_A_IO_EXPANDER = 20,
    KN_A_NVS = 21,                  // the settings memory failed
    KN_A_OVERFLOW = 22,
};
