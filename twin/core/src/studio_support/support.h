// The support service's models without a toolkit: when to ask about open problem reports.
#pragma once

bool stk_due(double now);   // a poll of the support service is due
void stk_status(void);      // asks the service for the state of open reports
