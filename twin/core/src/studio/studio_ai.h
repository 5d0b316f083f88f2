// The window's AI access switch (sai_): whether AI clients may work this window's machine, the
// twin's control port and the twin host's local HTTP endpoint behind it, the request an AI client
// waits on, the line about practice machines, and the one view record the chip, the request bar,
// the title and the settings window read. Window thread only; two short worker threads inside.
#pragma once

#include <cstddef>
#include <cstdint>

struct bridge_state_t;

// Kept in the settings file under "ai.on", "ai.confirm", "ai.http", "ai.http_port", "ai.token".
struct sai_settings_t {
    bool on;
    int32_t confirm;      // 0 ask before every change, 1 do not ask
    bool http;            // the local HTTP endpoint is wanted
    int32_t http_port;    // 1..65535, 8766 by default
    char token[80];       // the endpoint's bearer token, 32 lowercase hex
};

struct sai_view_t {
    int32_t revision;     // grows whenever any other field changes
    bool on;
    int32_t state;        // 0 off, 1 on, 2 clients connected, 3 practice machines at work, 4 a request waits
    char label[64];
    char sub[300];
    int32_t asking;       // 1 while a request waits
    char text[1400];
    bool bar;             // the request bar is to be shown
    int32_t ask_id;
    int32_t ask_seq;      // grows whenever a new request shows up
    double deadline;      // plat_now seconds
    char bar_title[64];
    char bar_text[1600];
    char window_title[400];
    char practice[300];
};

// The window's services; each may be null.
struct sai_host_t {
    bool (*set_clipboard)(const char *text);   // true when the text reached the clipboard
    bool (*open_url)(const char *url);         // true when a handler took it
};

void sai_init(bool on_at_start);
void sai_end(void);
void sai_update(const bridge_state_t *s);
void sai_switch(bool on);
void sai_policy(int policy);
void sai_http(bool on);
void sai_http_port(unsigned port);
void sai_token_new(void);
void sai_settings_applied(void);   // after the settings window applied its changes

sai_settings_t *sai_settings(void);
void sai_settings_load(void);
void sai_settings_save(void);

int sai_http_now(void);            // the endpoint's port, 0 or less when closed
bool sai_http_busy(void);          // a request to the twin host is under way
const char *sai_http_error(void);

int sai_answer(bool allow);        // 0 when no request waits
void sai_assistant_access(void);
void sai_host_answer(const char *status_json);   // a twin-host status someone else fetched; null for none

const sai_view_t *sai_view(void);
const char *sai_window_file(void);                // the control file's path, "" without a state folder
char *sai_window_line(char *buf, size_t size);

void sai_program(const char *name, const char *text);
// The window's program text ("" when none) and its name (at most 95 bytes).
const char *sai_program_text(const char **name);

const char *sai_tip(void);
const char *sai_bar_button(bool allow);

void sai_on_log(void (*fn)(const char *line));
void sai_set_host(const sai_host_t *host);
void sai_test_dir(const char *folder);
