// Recording player: shows an MCAP recording without simulating anything. Loads its UI frames,
// path samples, console lines, host inputs and sound frames, keeps a timeline that plays at any
// speed, pauses and seeks, shows it to the window and on the browser port, feeds the recorded
// sound to the live ring or a WAV, and branches a new live run from any instant.
#pragma once

#include <cstddef>
#include <cstdint>

struct player_sample_t {
    double t;         // s
    double x, y, z;   // machine mm
};

struct player_opts {
    int port;              // browser port, 0 for none
    const char *www;
    double speed;          // 1 when not above 0
    bool bind_any, open, port_busy_ok;
};

// What one turn of the loop decided; texts and samples point into the player.
struct player_turn_t {
    bool published;              // a frame was due
    int frame;                   // the UI frame shown, -1 none
    int path_from, path_count;   // the new path samples
    bool whole_path;             // sent again from the start (after a seek)
    int line_from, line_to;      // console lines shown: [from, to)
    int64_t fed_ms;              // the last millisecond fed to the sound, -1 none yet
    uint32_t epoch;
};

bool player_load(const char *path, char *msg, size_t size);
void player_unload(void);
bool player_active(void);
double player_end(void);
const player_sample_t *player_samples(int *count);
void player_args(int argc, char **argv);

void player_seek(double t);
void player_play(bool on);
void player_set_speed(double factor);
void player_stop(void);
double player_position(void);
bool player_playing(void);
int player_lines(void);
const char *player_line(int i);

// One turn at the wall time given (seconds): the play clock, the sound feed and, when due, the
// frame for the window.
void player_turn(double wall, player_turn_t *out);
// Opens the browser port and says where (the page's address with its token); false when the
// port cannot be had and that is not tolerated (the message is out).
bool player_listen(const player_opts *o);
// The playback loop until player_stop or an interrupt; false when the browser port failed.
bool player_run(const player_opts *o);
void player_render_wav(void);

// The new command line of a branch at t (the input log written beside the recording); its
// argument count, or 0 with the reason. The texts live until the next call.
int player_branch_argv(double t, char ***argv, char *msg, size_t size);
// Starts that command line and ends this process; returns only on failure, with the reason.
bool player_branch(char *msg, size_t size, double t);
