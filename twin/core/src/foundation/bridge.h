// The records the window and its twin exchange through the bridge: a command from the window and
// the twin's state snapshot. Plain records without pointers in the snapshot, so a byte copy is a
// whole copy; every text is NUL-terminated inside its buffer.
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

// Zero-filled by its sender before the fields it needs are set.
struct bridge_cmd_t {
    bridge_cmd_kind_t kind;
    uint8_t byte;             // the real-time command byte
    uint8_t flag;             // on/off or a choice
    double value;             // a time, speed, factor, line or request id
    char name[96];            // input, wire, program, macro or example name, "open"/"close"/"policy"
    char arg[16];             // a second short text, such as a fault mode
    char *text;               // may be null: a line, program, set-up, tool, part, export, ...
};

// The twin's state at one moment of virtual time. Positions in mm (machine coordinates unless
// said), times in seconds of virtual time, flags 0 or 1.
struct bridge_state_t {
    // run and time
    uint32_t rev;             // 0 as filled; the bridge's mailbox counts its stores
    double t;
    double speed;             // measured virtual seconds per wall second
    double factor;
    uint8_t paused;
    char busiest[16];
    double busiest_share;
    uint8_t lite, to_end;
    double to_end_frac, to_end_left_s;
    int32_t break_count, break_line;
    char break_kind[16];
    char break_text[400];
    double break_t;
    uint8_t break_armed;
    // model provenance and position validity
    struct {
        int32_t used, assumed, literature, measured, set;
    } params;
    uint32_t pos_valid;
    char pos_why[3][32];
    char state[12];
    uint8_t mains, v24, mcu;
    // controller view, zero without the controller
    int32_t alarm;
    struct {
        int32_t pending;
        int32_t ov[3];
        uint8_t flood, mist, sp, ccw;
        double s;
        int32_t wcs;
        double wcs_off[3], g92[3];
        double tlo, wcs_rot;
        uint8_t hm;
        int32_t tool;
        struct {
            int32_t motion, plane, feed_mode;
            uint8_t incremental, inch;
            double feed;
        } modal;
        uint8_t soft;
        double env_min[3], env_max[3], home[3];
    } ctl;
    // homing expectation
    uint8_t home_known;
    double home_shift[3], home_mpos[3];
    struct {
        double min[3], max[3];
    } home_env;
    char home_shift_from[3][10];
    double max_rate[3];
    // positions and inputs
    double pos[3], mpos[3], wpos[3], mpos_lag[3];
    double feed;
    uint32_t homed, limits, max_inputs;
    uint8_t probe, estop, motorfault, door, estop_button;
    uint64_t lost[3];
    uint8_t setter_pressed, setter_crash;
    int32_t n_wires;
    char wire_name[12][16];
    char wire_mode[12][16];
    // drives, accuracy, touch probe, probe calibration
    struct {
        uint8_t present, km1, bus;
        char state[3][10];
        char code[3][24];
        double ferr[3], ferr_max[3];
    } drives;
    struct {
        uint8_t on;
        double err[3];        // the tool tip's error vector
    } geom;
    struct {
        uint8_t present, typical, on, open;
        double defl, p;
    } tp;
    struct {
        uint8_t have;
        double ball_d, ring_d;
        char when[40];
        char by[64];
    } probe_cal;
    // spindle drive
    struct {
        uint8_t present;
        char vfd[8];
        uint8_t mains, run, pump, talks;
        char fault[4];
        double f, rpm, amps, load, dry_s, cmd;
    } spindle;
    // collisions
    uint32_t collisions;
    struct {
        uint32_t count;
        double gap;
        char parts[40];
    } near;
    char collision[40];
    uint64_t underruns;
    // job
    struct {
        char name[256];
        int32_t lines, sent, acked, line;
        uint32_t prog, exec;
        uint8_t running, stopping, mpg;
        int32_t tc;
        uint8_t tool_auto;
        char tools[1600];
        struct {
            uint8_t on;
            int32_t next, after, run_to;
        } sb;
        char msg[1024];
        uint8_t failed;
        int32_t end, restart;
        uint8_t checkrun;
        int32_t n_err;
        int32_t err_line[64], err_code[64];
        uint32_t preview;
        struct {
            uint8_t running, ref, failed;
            char msg[800];
        } macro;
        double plan_s, feed_mm, rapid_mm;
        int32_t skipped, issues;
        char issue[800];
        char check[3000];
        int32_t check_state;  // 0 none, 1 running, 2 done, 3 stale
        double check_progress, check_elapsed_s;
        uint32_t check_version;
    } job;
    struct {
        uint8_t busy;
        char msg[1024];
    } example;
    // workpiece and tool
    struct {
        uint8_t active, cutting;
        char tool[64];
        double removed, mrr, ap, ae, fz, force, torque, power;
        double phi[2];        // degrees
        char mill[8];
        double margin, alim, best_s;
        double vc, ktc, tpf;
        double harm[8];
        struct {
            int32_t k;
            double f, mode_f;
        } res;
        uint32_t rapid, stopped;
    } cut;
    char tool_spec[64];
    double tool_offset;
    char part_path[520];
    struct {
        char place[1000];
        int32_t version;
        char description[600];
        char warning[600];
        double mass;
        char msg[800];
        double slip[2];
        int32_t slips;
        double margin[2];
        uint8_t allowed, refused;
        char why[400];
    } setup;
    // playback
    struct {
        uint8_t replay, playing;
        double end_t, speed;
        int32_t epoch;
    } play;
    // shadow mode and run prediction
    struct {
        uint8_t on, link;
        char host[72];
        char state[12];
        double mpos[3];
        double age, dev, dev_max, lag;
        uint32_t lines, mismatch;
        char note[600];
        char settings[700];
        int32_t settings_diff;
        char ident[400];
        int32_t ident_diff;
        double run[3];
    } shadow;
    struct {
        int32_t state;
        double s, progress, real;
        char msg[240];
    } predict;
    // assistant access
    struct {
        int32_t port, clients, ask_id;
        char ask_text[800], ask_loc[1600], ask_lang[24];
        char activity[480], activity_loc[960], activity_lang[24], activity_client[64];
        int32_t draft_seq, draft_kind;
        char draft_client[64];
        char draft[4001];
        int32_t show_seq;
        char show[512];
        int32_t settings_seq;
        char settings[400];
    } ai;
    // shadow guard
    struct {
        uint8_t on, held;
        uint32_t held_lines, checked, stops;
        char msg[600];
    } guard;
};
