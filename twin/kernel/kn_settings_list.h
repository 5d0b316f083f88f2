// Settings listings and help: "$$", "$$=<n>", "$ES", "$ESH", "$ESG", "$EG", "$SED" and the
// "$HELP" topics. The long ones are channel jobs; job->state[0] holds their parameter.
#pragma once

#include "kn_kernel.h"

#define KN_LISTING_LINE 1024   // the longest line a listing writes, with its NUL

// Writes the text of one item into line; false when the item prints nothing.
typedef bool (*kn_line_fn)(kn_kernel *k, int item, int32_t param, char *line);

// One job step: writes lines from job->step on while the output channel has room for them;
// done after the last of the items.
int kn_job_lines(kn_kernel *k, kn_job *job, int items, int room, kn_line_fn fn);
void kn_job_begin(kn_kernel *k, int ch, kn_job_fn handler, int32_t param);

int kn_job_settings(kn_kernel *k, kn_job *job);
int kn_job_setting_details(kn_kernel *k, kn_job *job);
int kn_job_settings_es(kn_kernel *k, kn_job *job);
int kn_job_settings_esh(kn_kernel *k, kn_job *job);
int kn_job_settings_esg(kn_kernel *k, kn_job *job);
int kn_job_groups(kn_kernel *k, kn_job *job);
int kn_job_help_settings(kn_kernel *k, kn_job *job);
int kn_job_help_group(kn_kernel *k, kn_job *job);

// "$SED=<n>": 0, or 53 when there is no such setting.
uint32_t kn_setting_describe(kn_kernel *k, int ch, uint32_t number);
bool kn_group_used(const kn_kernel *k, uint32_t group);
bool topic_fits(const char *topic, const char *name);
// "$HELP" and its topic (upper case, without spaces): 0, or KN_LATER when a job answers.
uint32_t kn_help(kn_kernel *k, int ch, const char *topic);
