// Job streamer. Stand-in until the streamer is built: no program, no run, nothing to send.
#include "session/job.h"

bool job_running(void) { return false; }
void job_pump(void) {}
bool job_presses_on(void) { return false; }
bool job_tool_auto_on(void) { return false; }
int job_tool_change_pending(void) { return 0; }
const char *job_tool_table_get(int) { return nullptr; }
