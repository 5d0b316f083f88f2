// Audit log. Nothing starts the log yet, and a process that never starts it writes nothing.
#include "audit.h"

void audit_emit(const audit_event *ev)
{
    (void)ev;
}
