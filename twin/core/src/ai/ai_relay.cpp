// Stand-in for the relay until the twin host lands: serves in this process, as the relay does
// when it cannot reach a host.
#include "ai/ai_relay.h"

#include <cstdio>
#include <cstring>

#include "ai/ai_mcp.h"

int ai_relay_main(int argc, char **argv)
{
    const char *drive = nullptr, *window_file = nullptr;
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "--drive")) drive = argv[i + 1];
        if (!strcmp(argv[i], "--window-file")) window_file = argv[i + 1];
    }
    fprintf(stderr, "kr5sim: no twin host is running - serving in this process instead\n");
    return ai_mcp_serve_stdio(drive, window_file);
}
