// Command line of kr5sim: the passes over the arguments, the one-shot modes that need no twin,
// the option record the run set-up reads, and the settling of the kind of run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stock/chatter_cli.h"   // spec_get

enum run_kind {
    RUN_NONE = 0,
    RUN_WINDOW,      // the window, the real-time loop on a simulation thread
    RUN_REALTIME,    // the real-time loop on the main thread
    RUN_REPLAY,      // an input log replayed as fast as possible
    RUN_BRANCH,      // an input log replayed to --branch, then live
    RUN_PLAY,        // the recording player
    RUN_HIL,         // the machine driven by a HIL log
    RUN_BATCH,       // scenario files through the batch sender
};

enum { CLI_MAX_LINK_PARAMS = 16, CLI_MAX_FAULTS = 8, CLI_MAX_OWN_CALLS = 12 };

// Every option of a run. Texts point into the argument vector. Where zero would be a value of
// its own, -1 means "not given".
struct cli_opts {
    // the machine
    const char *machine;
    double max_time_s;                 // -1: none given
    double fg_quantum_us;
    const char *link;
    double baud;
    const char *link_params[CLI_MAX_LINK_PARAMS];
    int n_link_params;
    bool fg_cost_given;
    double fg_cost_us[3];              // a line parsed, a block planned, a step segment prepared
    bool pos_given;
    double pos_mm[3];
    double sw_delay_us;                // -1: the archive's
    double tool_offset_mm;
    int drive;                         // 0..3 for L0..L3, -1: the archive's
    bool geom;
    int chatter_async;                 // 0 off, 1 on, -1: settled
    const char *chatter_cache;         // as given; the settled path is chatter_cache_path
    int mpg;                           // 0 or 2, -1: the archive's
    int mpg_port;
    const char *panel;
    const char *faults[CLI_MAX_FAULTS];
    int n_faults;
    bool seed_given;
    uint64_t seed;
    int fidelity;                      // 0 batch, 1 live, -1: settled
    const char *engine;

    // EEPROM, world and files written at the end
    const char *nvs, *save_nvs, *nvs_through;
    const char *world;
    bool world_reset;
    double world_off_s;                // -1: the wall clock's time since
    const char *params_trace, *steps, *events, *spindle_trace;
    const char *hil_log, *hil_replay;
    const char *wav, *sound_player, *sound_listener, *sound_room;
    int argc;      // the program's own arguments, for a player that branches
    char **argv;
    bool echo;

    // ports and the real-time loop
    int tcp, ws;
    const char *www;
    bool bind_any, open;
    bool factor_given;
    double factor;
    const char *record, *replay;
    double branch_s;                   // -1: none
    const char *mcap, *vcd;
    double rec_period_ms;
    const char *play;
    int lockstep, control;             // -1: off; 0: any free port
    const char *api_token, *api_token_file;
    bool exit_with_client;
    const char *control_file, *control_token;
    int control_confirm;               // 1 yes, 2 no, 0 ask
    const char *own_calls[CLI_MAX_OWN_CALLS];
    int n_own_calls;
    const char *workdir;
    int mtconnect;
    const char *shadow;
    bool shadow_guard;
    const char *predict;

    // the workpiece, tool and part
    const char *stock, *setup, *tool, *part, *stock_stl, *stock_png;

    // the window
    bool gui, ai;
    const char *selftest;
    int selftest_kind;                 // 1 for --selftest-setup

    // analyses that run after the loop
    const char *lobes, *chatter_sim;

    int n_scenarios;                   // scenario files handed to the batch sender

    // settled after the loop
    run_kind kind;
    bool window;
    bool realtime;
    char chatter_cache_path[1024];     // "" for none
};

// The options a command line with arguments starts from.
void cli_defaults(cli_opts *o);

// The whole entry of kr5sim: every pass over the command line, then the run. The exit status.
int cli_main(int argc, char **argv);

// "kr5sim: " and a translated format (positional conversions allowed) with its arguments, on
// standard error.
void cli_complain(const char *format, ...);

// The guard and the prediction act only on a real machine's runs: taken without --shadow they
// would be silently ignored. -1 to go on, else the exit status (the reason is out).
int cli_shadow_options_alone(const cli_opts *o);

// Writes the usage text to standard error and exits with status 2.
[[noreturn]] void usage(void);

// The work item of --pool-check: counts one hit at its index.
void pool_check_item(void *context, int32_t index, int32_t worker);

// The watchdog's question: the foreground runs now and has not been resumed since last asked.
bool fg_stuck(void);

// Reads the machine archive: --machine, else the built-in one, else the file beside the
// program. False with "kr5sim: " and the loader's reason on standard error.
bool cli_read_machine(const cli_opts *o);
