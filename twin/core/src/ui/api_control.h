// Control port for AI clients: the rules that decide which requests of a control client change
// the window's machine and which are refused before any reaches the request table, and the
// control file that tells the assistant's server where the port is. Simulation thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

struct json_node;

// What the gate knows of the client and the twin when a request arrives.
struct api_ctl_who {
    bool own;            // the window's own endpoint: trusted as the user
    bool confirmed;      // within the 120 s an allowing decision gives
    bool shadow;         // a real machine is attached
};

// Whether the request acts on the window's machine.
bool api_control_changes(const char *cmd, json_node *root);
// The refusal of the gate's fixed rules, or null when the request may go on.
const char *api_control_refusal(const char *cmd, json_node *root, const api_ctl_who *who);
// Whether a client's path lies in the temporary folder: no "..", its folder resolved inside it.
bool api_control_in_temp(const char *path);
// The control file: one line with the port, token, process and program, 0600, written through
// "%s.tmp" and a rename; its folder is made 0700 when missing. False when it could not be written.
bool api_control_write_file(const char *path, int port, const char *token);
// A settings text "key=value;..." of the keys the window lets a client change.
bool api_control_settings_ok(const char *text);

// ---- the live port, polled by the real-time loop ---------------------------------------------------
// Listens on 127.0.0.1 (0: a free port); the token a client's hello must give; the control file
// written when a path is given. The port, or -1 when it cannot listen.
int api_control_open(int port, const char *token, const char *file);
void api_control_close(void);                  // also removes the control file
void api_control_policy(int policy);           // 0 ask the user, 1 allow, 2 refuse
int api_control_port(void);
int api_control_clients(void);
int api_control_pollfds(pollfd *fds, int room);
void api_control_poll(void);
void api_control_set_clock(double (*now)(void));   // null: the monotonic clock; tests move it
// The question the window should show now, null for none.
const char *api_control_asking(uint32_t *id, const char **loc, const char **lang);
void api_control_answer(uint32_t id, bool yes);     // the user's answer from the window
const char *api_control_settings(int32_t *seq);
const char *api_control_show(int32_t *seq);
const char *api_control_draft(int32_t *seq, int32_t *kind, const char **client);
const char *api_control_activity(const char **client, const char **loc, const char **lang);

// ---- the own endpoint: the window's own tool calls, trusted as the user; any thread --------------
void api_own_init(void);                         // its token, once, from the random source
int api_own_endpoint(char *token, size_t size);  // opens it when needed; its port, 0 for none
void api_own_close(void);                        // the simulation thread: drops its clients too
void api_own_digest(char out[65]);               // SHA-256 of the token in hex, "" for none
