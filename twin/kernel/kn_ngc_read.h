// Block reading: a G-code line is normalised (blanks and comments out, letters upper case, the
// first message comment captured) and its words are read into a fresh `ngc_block`. The block
// record also carries the values the checks resolve, so every interpreter stage shares it.
#pragma once

#include <math.h>

#include "kn_kernel.h"

#define NGC_WORD_DOLLAR 26     // word mask bit and value index of the '$' word
#define NGC_MESSAGE_SIZE 256

// Letters as word-mask bits.
#define NGC_W(c) (1u << ((c) - 'A'))

// Motion modes.
enum {
    NGC_G0 = 0, NGC_G1, NGC_G2, NGC_G3, NGC_G5, NGC_G5_1, NGC_G33, NGC_G33_1, NGC_G76,
    NGC_G38_2, NGC_G38_3, NGC_G38_4, NGC_G38_5, NGC_G73, NGC_G81, NGC_G82, NGC_G83, NGC_G84,
    NGC_G85, NGC_G86, NGC_G89, NGC_G80
};

// Non-modal commands.
enum {
    NGC_NM_NONE = 0, NGC_NM_G4, NGC_NM_G10, NGC_NM_G28, NGC_NM_G28_1, NGC_NM_G30, NGC_NM_G30_1,
    NGC_NM_G53, NGC_NM_G92, NGC_NM_G92_1, NGC_NM_G92_2, NGC_NM_G92_3, NGC_NM_G52
};

// Who consumes the axis words.
enum { NGC_OWN_NONE = 0, NGC_OWN_NONMODAL, NGC_OWN_MOTION, NGC_OWN_G43_1, NGC_OWN_SCALING };

// Command groups of the group mask.
enum {
    NGC_GR_NONMODAL = 0x1, NGC_GR_MOTION = 0x2, NGC_GR_PLANE = 0x4, NGC_GR_DISTANCE = 0x8,
    NGC_GR_ARC_DISTANCE = 0x10, NGC_GR_FEED_MODE = 0x20, NGC_GR_UNITS = 0x40,
    NGC_GR_COMP = 0x80, NGC_GR_TLO = 0x100, NGC_GR_RETURN = 0x200, NGC_GR_SCALING = 0x400,
    NGC_GR_COORD = 0x800, NGC_GR_PATH = 0x1000, NGC_GR_DIAMETER = 0x2000,
    NGC_GR_MACRO = 0x4000, NGC_GR_CSS = 0x8000, NGC_GR_STOP = 0x10000, NGC_GR_TOOL = 0x20000,
    NGC_GR_SPINDLE = 0x40000, NGC_GR_COOLANT = 0x80000, NGC_GR_OVERRIDE = 0x100000,
    NGC_GR_IO = 0x200000
};

// Program stops.
enum { NGC_STOP_NONE = 0, NGC_STOP_M0, NGC_STOP_M1, NGC_STOP_M2, NGC_STOP_M30, NGC_STOP_M60 };

// Message kinds (first byte of the captured message).
enum { NGC_MSG_NONE = 0, NGC_MSG_TEXT, NGC_MSG_DEBUG, NGC_MSG_PRINT, NGC_MSG_PROBE_OPEN,
       NGC_MSG_PROBE_CLOSE };

struct ngc_assign {
    int16_t number;            // 0 for a named parameter
    char name[32];
    float value;
};

struct ngc_block {
    // read from the line
    uint32_t words;            // bit n: letter 'A'+n; bit 26: '$'
    float value[27];
    uint32_t groups;
    int32_t non_modal;
    int32_t axis_owner;
    uint8_t scale_had_owner;
    uint8_t axis_mask;         // X 0 ... C 5, configured axes only
    uint8_t offset_mask;       // I, J, K
    // modal fields, copied from the modal state before reading
    uint8_t motion;
    uint8_t coord_system;
    uint8_t plane;
    uint8_t inch;
    uint8_t incremental;
    uint8_t feed_mode;
    uint8_t tlo_mode;
    uint8_t retract_r;
    uint8_t scaling;
    uint8_t spindle;
    uint8_t coolant;
    uint8_t cycle;
    uint8_t override_disable;
    uint8_t diameter;
    uint8_t css;
    uint8_t path_control;
    uint8_t cutter_comp;
    // further commands
    int32_t stop;
    int32_t tool_change;       // 0 none, 1 M6, 2 M61
    uint8_t override_m;
    uint8_t modal_m;           // 70..73
    uint8_t m25;
    uint8_t macro_call;        // G65
    uint8_t modal_macro;       // 1 G66, 2 G66.1
    uint8_t macro_cancel;      // G67
    uint8_t sub_call;          // M98
    uint8_t sub_return;        // M99 inside a subprogram
    uint8_t io_m;              // 62..66
    uint8_t polar;             // bit 0 '@', bit 1 '^'
    float polar_r, polar_a;
    uint8_t assign_count;
    ngc_assign assign[10];
    uint8_t jog;
    uint8_t motion_changed;
    uint8_t dynamic_comp;

    // resolved by the checks
    int32_t line_number;
    uint32_t tag;
    double target[KN_AXES_MAX];
    double arc_offset[3];
    double arc_radius;
    double spline[4];          // G5/G5.1: I, J, P, Q in mm, scaled and turned
    uint8_t spline_ij;         // I or J given
    int32_t turns;
    uint8_t clockwise;
    double feed;
    double speed;
    double tool;
    double dwell;
    double surface_speed, css_limit;
    int32_t g10_system;        // -1 when G10 writes the tool table
    double g10_values[KN_AXES_MAX];
    double g10_rotation;
    uint16_t g43_tool;
    uint16_t g10_tool;
    float g10_tool_offset[KN_AXES_MAX];
    float g10_tool_radius;
    double g92[KN_AXES_MAX];
    double g28_target[KN_AXES_MAX];
    double pitch;
    kn_cycle_params cycle_params;
    float comp_radius;
    uint8_t wait_mode;
    float wait_timeout;
    uint8_t aux_port;
    float scale[3];
    double scale_centre[KN_AXES_MAX];
    uint8_t scale_changed;
    float path_tol;
    uint8_t axis1, axis2, axis_lin;   // plane axes
    uint32_t used;             // words consumed by the checks
    double values[KN_AXES_MAX];       // axis words in mm after scaling and conversion
    char message[NGC_MESSAGE_SIZE];   // kind byte, then the text
};

// Word-mask bit and value index of a letter or '$'.
static inline int ngc_slot(char letter) { return letter == '$' ? NGC_WORD_DOLLAR : letter - 'A'; }

static inline bool ngc_has(const ngc_block *b, char letter)
{
    return (b->words >> ngc_slot(letter)) & 1;
}

// The value of a word, which the checks have now used.
static inline float ngc_take(ngc_block *b, char letter)
{
    b->used |= 1u << ngc_slot(letter);
    return b->value[ngc_slot(letter)];
}

static inline double ngc_mm(const ngc_block *b, double v) { return b->inch ? v * 25.4 : v; }
static inline bool ngc_whole(double v) { return fabs(v - floor(v + 0.5)) <= 0.001; }

// Normalises `line` in place and returns the normalised text (inside `line`). When `message`
// is given, its first byte gets the kind of the first message comment and the rest its text.
char *kn_ngc_normalize(kn_kernel *k, char *line, char *message, size_t message_size);

// Copies the modal state into a cleared block (jog lines: G1 and G94).
void kn_ngc_block_start(const kn_kernel *k, ngc_block *b, bool jog);

// Reads the normalised words into the block: 0 or the code of the first refusal.
int read_words(kn_kernel *k, const char *text, ngc_block *b);

// A "%" line toggles the program mark; true when the text was one.
bool kn_ngc_program_mark(kn_kernel *k, const char *text);

// Expands the parameters of a DEBUG or PRINT message in place.
void kn_ngc_message_format(const kn_kernel *k, char *message);
// Sends or carries out a captured message.
void kn_ngc_message_act(kn_kernel *k, const char *message);
