// Crash reporter: raw reports written by the crash handlers with no allocation, composed into
// text reports at the next start with the scrubbed audit records before the crash, and removed
// 30 days after; plus the scrubbing of personal data that reports and packages share.
#pragma once

#include <cstddef>

struct jb_buf;
struct json_node;

// ---- scrubbing --------------------------------------------------------------------------------
size_t scr_scrub_text(const char *src, char *out, size_t size);
size_t scr_scrub_line(const char *line, char *out, size_t size);
void str_out(jb_buf *b, const char *text);
void data_out(jb_buf *b, const json_node *v, int depth);

// ---- crash reports ----------------------------------------------------------------------------
void scr_install(void);
[[noreturn]] void scr_terminate(void);
void scr_write_now(const char *reason);
const char *scr_dir(void);
int scr_pending(char *path, size_t path_size, char *when, size_t when_size);
bool scr_compose(const char *raw_path, const char *display, char *txt_path, size_t txt_size);
void scr_housekeep(void);
const char *scr_text(int kind);
