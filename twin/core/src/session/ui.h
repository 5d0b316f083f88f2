// What the real-time loop and the input path hand to the twin's views, which sit in a layer above
// this one: the browser server, the publishers and the controller's output. Filled at run set-up;
// a null entry is skipped, and notes then go to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

struct ui_hooks {
    void (*note)(const char *text);             // a note for every user channel
    void (*output_byte)(uint8_t byte);          // every byte the controller sends
    void (*job_tick)(void);                     // after each simulation slice
    void (*sample)(void);                       // after each slice, before the output is flushed
    void (*flush_output)(void);
    void (*publish)(double speed);              // 30 times a second
    void (*frame)(void);                        // 60 times a second
    // The browser port: false when it cannot be opened (the message is out); then its poll
    // entries, one pass of serving it, and closing it.
    bool (*open)(int port, bool any, const char *root);
    int (*pollfds)(pollfd *fds, int room);
    void (*poll)(void);
    void (*close)(void);
    int (*precheck_file)(const char *path);
    void (*commands)(void);                     // the window's queued commands, each pass     // issues written as trace events; -1 unreadable
    // The lockstep API: opening its listener (false when it cannot, the message out), its poll
    // entries, serving it (the tick the twin may run to), after each slice whether the client's
    // run is over, answering a run that is over, and closing.
    bool (*api_listen)(int port);
    int (*api_pollfds)(pollfd *fds, int room);
    uint64_t (*api_poll)(void);
    bool (*api_slice_done)(void);
    void (*api_answer_if_done)(void);
    void (*api_close)(void);
    // The control port for AI clients: opening it (the port, or -1 when it cannot listen), its
    // poll entries, serving it, and closing it.
    int (*ctl_open)(int port, const char *token, const char *file, int policy);
    int (*ctl_pollfds)(pollfd *fds, int room);
    void (*ctl_poll)(void);
    void (*ctl_close)(void);
    // The window's own endpoint: its token made at start, its listener closed at the end.
    void (*own_init)(void);
    void (*own_close)(void);
    // Shadow mode: whether it is on (the sender then drives the real machine, not the twin), its
    // poll entries, one pass with the sender's socket (-1 without one), the sender's bytes, and
    // its end.
    bool (*shadow_on)(void);
    int (*shadow_pollfds)(pollfd *fds, int room);
    void (*shadow_poll)(int sender_fd);
    void (*shadow_from_sender)(const uint8_t *bytes, size_t len);
    void (*shadow_stop)(void);
    // Computing the program to its end: an example or part-library record still being set up,
    // the program's preview brought up to date, the preview's run time up to a program line (at
    // its last point not after that line) and its total, false without a preview, and the
    // window's Stop.
    bool (*example_busy)(void);
    void (*preview_path)(void);
    bool (*preview_time)(int line, double *at, double *total);
    void (*stop)(void);
};
extern ui_hooks ui_hook;

// The MTConnect adapter: opening its port (false when it cannot, the message out), its poll
// entries, serving it, its port, and closing it.
struct mtc_hooks {
    bool (*listen)(int port, bool any);
    int (*pollfds)(pollfd *fds, int room);
    void (*poll)(void);
    int (*port)(void);
    void (*close)(void);
};
extern mtc_hooks mtc_hook;

// A note through the hook, else on standard error.
void ui_hook_note(const char *text);
