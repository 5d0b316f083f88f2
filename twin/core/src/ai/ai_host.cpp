// Stand-in until the twin host is built: refuses its modes.
#include "ai/ai_host.h"

#include "foundation/unbuilt.h"

int ai_host_main(int, char **) { return unbuilt("the twin host (--host)"); }
int ai_host_launch_main(int, char **) { return unbuilt("the twin host's launcher (--host-launch)"); }
