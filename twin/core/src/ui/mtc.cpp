// MTConnect adapter. Stand-in until the adapter exists: it never listens, so nothing is sent.
#include "ui/mtc.h"

void mtc_line(const char *) {}
void mtc_publish(const bridge_state_t *) {}
