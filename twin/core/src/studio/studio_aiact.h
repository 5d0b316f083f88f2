// The AI activity model (sac_): what AI clients do outside the window, as the twin host reports
// it every 2 s while a view shows it: a status line and three tables (background machines, runs,
// connected AI clients), the user's admin commands to the host, and a run's result picture as a
// PNG file. The host is asked on worker threads; the window thread polls with sac_tick.
#pragma once

#include <cstdint>

// Installed by the window; either may be null. wake may be called on any thread and must only
// post work to the window thread.
struct sac_host_t {
    void (*wake)(void);
    void (*picture)(const char *png_path, const char *title);
};

struct sac_view_t {
    int32_t revision;      // grows whenever any other field changes
    int32_t rows_serial;   // grows once for every table that changed
    bool answered;         // a status ask has completed at least once
    bool host_running;     // the last status answer parsed
    char status[1400];
    char window_line[800];
    bool ai_on;
    char message[600];
    int32_t machines;      // rows of the machines table, -1 until answered
    int32_t clients;       // rows of the clients table, -1 until answered
    bool asking;           // an ask runs or a command waits
    bool drawing;          // a run's picture is being drawn
};

enum { SAC_MACHINES = 0, SAC_RUNS = 1, SAC_CLIENTS = 2 };

void sac_set_host(const sac_host_t *host);   // null clears both hooks
void sac_show(bool shown);
// The periodic step; the seconds until it wants to run again (0 when not shown).
double sac_tick(double now);
void sac_end(void);

const sac_view_t *sac_view(void);
int sac_rows(int table);
const char *sac_cell(int table, int row, int column);   // "" out of range
int sac_row_of(int table, const char *name);            // -1 for none
int sac_columns(int table);
const char *sac_column(int table, int column);
int sac_column_width(int table, int column);
const char *sac_text(int kind);      // 0..6
const char *sac_button(int kind);    // 0..5
bool sac_button_enabled(int kind);

// User actions; true when a request went out.
bool sac_stop_run(int row);
bool sac_close_machine(int row);
bool sac_run_image(int row, const char *kind);   // kind null or "" for the default workpiece
bool sac_stop_host(void);
bool sac_start_host(void);
bool sac_refresh(void);
void sac_set_ai(bool on);
// Takes a status text as a tick takes the host's answer and rebuilds the rows (benchmarks).
void sac_rows_from(const char *status_json);
