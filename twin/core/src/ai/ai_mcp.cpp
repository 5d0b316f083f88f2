// Stand-in until the MCP server is built: refuses its mode.
#include "ai/ai_mcp.h"

#include "foundation/unbuilt.h"

int ai_mcp_main(int, char **) { return unbuilt("the MCP server (--mcp, --mcp-http)"); }
