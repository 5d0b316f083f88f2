// Stand-in until files are built: no file system, so every file command is refused.
#include "kn_file.h"

#include "kn_error.h"

uint32_t kn_file_cmd(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_all(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_rewind(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_dump(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_delete(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_mkdir(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_rmdir(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_format(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_info(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_mount(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_unmount(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }
uint32_t kn_file_cmd_cwd(kn_kernel *, int, char *) { return KN_E_UNKNOWN_DOLLAR; }

int kn_file_line(kn_kernel *, int) { return 0; }
void kn_file_close(kn_kernel *, int) {}
void kn_file_close_all(kn_kernel *) {}
void kn_file_job_dropped(kn_kernel *, int) {}
void kn_file_failed(kn_kernel *, int) {}
void kn_file_program_end(kn_kernel *) {}
bool kn_file_cycle_start(kn_kernel *) { return false; }
char *kn_file_report(kn_kernel *, char *dst) { return dst; }
