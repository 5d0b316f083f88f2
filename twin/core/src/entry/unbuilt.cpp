// Entries of modes and modules that are not built yet, in one place.
#include "entry/unbuilt.h"

#include <cstdio>

int unbuilt(const char *what)
{
    fprintf(stderr, "kr5sim: not built yet: %s\n", what);
    return 2;
}

int ai_mcp_main(int, char **) { return unbuilt("the MCP server (--mcp, --mcp-http)"); }
int ai_host_main(int, char **) { return unbuilt("the twin host (--host)"); }
int ai_host_launch_main(int, char **) { return unbuilt("the twin host's launcher (--host-launch)"); }
int ai_chat_main(int, char **) { return unbuilt("the chat agent (--ai-chat)"); }
int opt_main(int, char **) { return unbuilt("the program optimiser (--opt-plan)"); }
int cam_cli_main(int, char **) { return unbuilt("the CAM and inspection command line (--cam-, --inspect-)"); }
