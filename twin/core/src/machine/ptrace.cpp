// Parameter provenance trace. For now only the entry the machine archive loader calls.
#include "machine/ptrace.h"

void ptrace_collect(json_node *, const char *const *, int) {}
