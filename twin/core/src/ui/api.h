// Lockstep API: a local client drives the twin's virtual time over one TCP connection, one JSON
// object per line each way, and collects what the twin produced meanwhile. The real-time loop
// polls it; the publishers hand it lines, samples and curves. Simulation thread only, except
// api_random_token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <poll.h>

#include "ui/bridge.h"

// What the API needs from the program entry above it; filled at run set-up.
struct api_hooks {
    void (*summary)(FILE *f, double wall_s);   // the run summary
};
extern api_hooks api_hook;

// ---- for the program entry and the real-time loop -----------------------------------------------
enum { API_TOKEN_ROOM = 80 };            // a token and its terminating zero
void api_set_token(const char *token);   // null: none (no client gets in), cut to 79 characters
void api_show_token(bool on);            // a made-up token goes to standard output with the port
void api_exit_with_client(bool on);     // only a client that showed the token ends the run
// The wall clock of the hello's 5 s wait and the 30 s wait for a client; null: plat_now.
void api_set_clock(double (*now)(void));
bool api_listen(int port);               // 0: any free port; false (with the message out) when it cannot
void api_close(void);
bool api_active(void);                   // the listener is open: the client owns the clock
int api_pollfds(pollfd *fds, int room);
uint64_t api_poll(void);                 // the tick the twin may run to
bool api_slice_done(void);               // after each slice of a pending run: stop early
bool api_running(void);
void api_answer_if_done(void);
// 16 random bytes as lower-case hexadecimal, as many as fit; false (and "") without a random
// source: a guessable token would be worse than none.
bool api_random_token(char *buf, size_t size);

// The "scene" answer's fields as a text of their own, {"ok":true,...}; the caller frees it.
char *api_scene_text(int max);

// ---- for the publishers -----------------------------------------------------------------------
bool api_wants_data(void);               // some client takes lines, samples or curves
void api_line(const char *text);
void api_sample(const path_sample_t *p);
void api_curve(const curve_row_t *r);
void api_curve_patch(double t, double value);
void api_event(uint64_t tick, int kind, const char *text);   // the trace listener
void api_pad_line(const char *line);     // the gamepad's lines while "pad" drives the twin
