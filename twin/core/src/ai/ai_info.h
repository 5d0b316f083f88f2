// The assistant's tools on what the system keeps besides machines: the audit log, the manual, the
// problem reports sent from this computer and a report drafted for the user in the window.
#pragma once

struct ai_call;

int tool_log_query(ai_call *c);
int tool_manual_search(ai_call *c);
int tool_report_list(ai_call *c);
int tool_report_draft(ai_call *c);
