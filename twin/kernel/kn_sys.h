// System commands and code texts: every line that begins with "$" is run here, by its row of
// the command table or as a setting number; and the texts of error, alarm and group codes.
#pragma once

#include "kn_kernel.h"

#define KN_ERROR_CODES 85
#define KN_ALARM_CODES 22
#define KN_COMMANDS 57

// 0, an error code, KN_BUSY or KN_LATER. The line starts with "$" and is edited in place
// (left as it can be run again when the answer is KN_BUSY).
uint32_t kn_sys_exec(kn_kernel *k, int ch, char *line);

// Texts of the codes; none for an unknown code. Error 0 has the empty text.
const char *kn_text_error(uint32_t code);
const char *kn_text_alarm(uint32_t code);
const char *kn_text_group(uint32_t group);
bool kn_error_listed(const kn_kernel *k, uint32_t code);

// Listing jobs.
int job_alarms(kn_kernel *k, kn_job *job);          // "$EA"
int job_alarms_csv(kn_kernel *k, kn_job *job);      // "$EAG"
int job_errors(kn_kernel *k, kn_job *job);          // "$EE"
int job_errors_csv(kn_kernel *k, kn_job *job);      // "$EEG"
int job_help_commands(kn_kernel *k, kn_job *job);   // "$HELP COMMANDS"
int job_enumerate_all(kn_kernel *k, kn_job *job);   // "$E*"
