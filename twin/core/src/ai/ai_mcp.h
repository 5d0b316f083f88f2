// The MCP server over standard input/output and Streamable HTTP.
#pragma once

int ai_mcp_main(int argc, char **argv);   // --mcp, --mcp-http, with the rest of the command line
