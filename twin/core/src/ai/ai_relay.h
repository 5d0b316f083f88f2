// The MCP relay: joins a client's standard input and output to the twin host, so that machines
// and runs outlive the client.
#pragma once

int ai_relay_main(int argc, char **argv);   // `kr5sim --mcp` with the whole command line
