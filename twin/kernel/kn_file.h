// Files and programs on the controller: the "$F" family of commands and the file sources that
// feed a channel's lines.
#pragma once

#include "kn_kernel.h"

// "$" command handlers; value null when no "=" was given.
uint32_t kn_file_cmd(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_all(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_rewind(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_dump(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_delete(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_mkdir(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_rmdir(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_format(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_info(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_mount(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_unmount(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_cwd(kn_kernel *k, int ch, char *value);

// A path against the channel's working directory: absolute, without ".", ".." or a final "/".
bool kn_file_path(kn_kernel *k, int ch, const char *text, char *out, int size);

int kn_file_line(kn_kernel *k, int ch);   // 1: a line from the channel's file is in its buffer

// Sources for O-word flow: positions to go back to, lookups ahead, and stacked files.
bool kn_file_seek(kn_kernel *k, int ch, int32_t offset, int32_t line);
int kn_file_read_at(kn_kernel *k, int ch, int32_t offset, char *buf, int len);   // -1: no source
bool kn_file_sub_open(kn_kernel *k, int ch, const char *name);
bool kn_file_sub_back(kn_kernel *k, int ch, int32_t offset, int32_t line);
bool kn_file_macro_exists(kn_kernel *k, int32_t p);
bool kn_file_macro_open(kn_kernel *k, int ch, int32_t p);
bool kn_file_mem_open(kn_kernel *k, int ch, uint16_t start, bool loop);

void kn_file_close(kn_kernel *k, int ch);
void kn_file_close_all(kn_kernel *k);
void kn_file_reset(kn_kernel *k);
bool kn_file_program_open(const kn_kernel *k);   // a file program is open on some channel
void kn_file_job_dropped(kn_kernel *k, int ch);
void kn_file_failed(kn_kernel *k, int ch);
void kn_file_program_end(kn_kernel *k);
bool kn_file_cycle_start(kn_kernel *k);    // true: a rerun was waiting
char *kn_file_report(kn_kernel *k, char *dst);
