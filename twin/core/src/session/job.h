// Job streamer: the loaded program sent to the controller line by line under flow control.
// Stand-in until the streamer is built: no program is ever loaded, so no job runs.
#pragma once

bool job_running(void);
void job_pump(void);               // sends what flow control allows
bool job_presses_on(void);         // a run-to is under way, the current block not yet released
bool job_tool_auto_on(void);       // the job changes tools itself
int job_tool_change_pending(void); // the followed tool change's tool number, 0 when none
const char *job_tool_table_get(int t);   // the tool table's text for T, or null
