// The model of the window's AI switch (sai_) that the main frame feeds. Window thread only.
#pragma once

#include <cstdint>

struct bridge_state_t;

struct sai_view_t {
    int32_t rev;
    char title[200];   // the window's title while AI clients act, "" for the usual one
    int32_t bar_state;     // 0 off, 1 on, 2 connected, 3 practice machines, 4 a request waits
    char bar_label[64];    // "AI off" …
    char detail[300];
    int32_t waiting;       // requests awaiting the user's answer
    char status[1400];
};

void sai_on_log(void (*fn)(const char *line));
void sai_update(const bridge_state_t *s);
void sai_program(const char *name, const char *text);
// The window's program text ("" when none) and its name (at most 95 bytes).
const char *sai_program_text(const char **name);
const sai_view_t *sai_view(void);
void sai_switch(bool on);          // switches the window's AI access
void sai_settings_applied(void);   // re-reads the AI settings after the settings window applied
const char *sai_tip(void);   // the AI switch's tooltip

