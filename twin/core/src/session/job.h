// Job streamer: the twin's own G-code sender. It holds one loaded program, sends its lines to the
// controller through the host input path under character-counting flow control, interleaves
// manual lines (console, jog, macros), pairs every answer with the line it answers and tags
// program lines so that the executing block maps back to its source line. Run control, the check
// mode, the measuring macros, tool changes and single block are in job_run.cpp.
// Twin thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;
struct bridge_state_t;

// ---- the program ----------------------------------------------------------------------------------
void job_load(const char *name, const char *text);   // ignored while a run is active
// The cleaned lines of text with their 1-based source numbers, as job_load keeps them.
char **job_split(const char *text, int **src, int *count);
void job_split_free(char **lines, int *src, int count);
const char *job_text(void);                  // "" when none
char *const *job_lines(int *count, const int **src);
int32_t job_version(void);
uint32_t job_prog_id(void);                  // 1..2047
uint32_t job_exec_tag(int src_line);         // the tag a line of the loaded program is sent with
const char *job_name(void);

// ---- manual lines ----------------------------------------------------------------------------------
bool job_manual(const char *line);           // untracked, its "ok" shown
uint32_t job_manual_id(const char *line);    // tracked; its id, 0 when refused
// 0 untracked, 1 queued, 2 sent, 3 ok, 4 error, 5 dropped, 6 lost; code as the state says.
int job_manual_state(uint32_t id, int32_t *code);
void job_rt(uint8_t byte);                   // a real-time byte; 0x85 waits for the lines in flight
bool job_line_refused(const char *line, char *text, size_t size);
bool job_start_refused(char *text, size_t size);
bool job_mpg_mode(void);

// ---- runs ----------------------------------------------------------------------------------------
void job_start(void);
void job_stop(void);
void job_pump(void);                         // sends what flow control allows
// One line of controller output; true when it is an "ok" to a program, quiet or empty line,
// which the views then do not show.
bool job_output_line(const char *line);
bool job_running(void);
bool job_quiet(void);
bool job_all_sent(void);
bool job_lines_done(void);
void job_set_restart(int line);
int job_end_code(void);                      // 0 while none
const char *job_message(void);               // the last run's result
bool job_failed(void);

// ---- run control (job_run.cpp) ---------------------------------------------------------------------
int job_check(char *text, size_t size);
int job_tool_macro(bool reference, double x, double y, double z, char *text, size_t size, double clearance);
int job_probe_macro(int direction, double ox, double oy, double oz, char *text, size_t size, double radius);
bool job_macro_running(void);
bool job_macro_failed(void);
const char *job_macro_msg(void);             // "" once the language changed since it was written
bool job_have_tool_ref(void);

bool job_tool_table_set(int t, const char *text);
const char *job_tool_table_get(int t);       // the table's text for T, or null
void job_tool_table_clear(void);
void job_tool_table_json(const json_node *object);
int job_tool_table_text(char *out, size_t size);   // the table as a JSON object; its length
void job_tool_auto(bool on);
bool job_tool_auto_on(void);
int job_tool_change_pending(void);           // the followed tool change's tool number, 0 when none

bool job_single_block(bool on);
bool job_single_block_on(void);
bool job_step(char *text, size_t size);
bool job_run_to(int line, char *text, size_t size);
bool job_presses_on(void);                   // a run-to is under way, the current block not yet released

void job_watch(double t, const char *state);
const char *job_take_note(void);             // the pending note once, then null
// The check's errors: their count, and the first 64 as source line and error number.
int job_check_errors(int *lines, int *codes, int room);

// The job group of the twin's state record: the program, the run, its errors, the tool changes,
// single block and the macros.
void job_fill(bridge_state_t *s);
