// The program editor's model: the editor's text beside the machine's program. The main frame's
// tick feeds it snapshots, programs, profiles, lint reports and log lines; the window's tool runner
// hands it generated and optimised programs. Window thread only.
#pragma once

struct bridge_state_t;
struct bridge_profile_t;
struct lint_report_t;
struct jb_buf;

void sed_log(const char *line);
void sed_state(const bridge_state_t *s);
void sed_program(int version, int program_id, const char *name, const char *text);
void sed_profile(const bridge_profile_t *p);
void sed_lint(const lint_report_t *r);
void sed_select(int line);
void sed_relang(void);
bool sed_big(void);
void sed_tool_note(int activity);   // 0 none, 2 a generation or a set-up check runs
void sed_take_program(const char *name, const char *text, int version, const char *log_line);
bool sed_setup_json(const bridge_state_t *s, jb_buf *b);
void sed_optimize_done(const char *result, const char *error);
