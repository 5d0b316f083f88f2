// Control port for AI clients: the rules that decide which requests of a control client change
// the window's machine and which are refused before any reaches the request table, and the
// control file that tells the assistant's server where the port is. Simulation thread only.
#pragma once

#include <cstddef>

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
