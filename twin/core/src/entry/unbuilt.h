// Entries of modes and modules that are not built yet. Each says so and ends with status 2;
// a module that gets built takes its entry out of here.
#pragma once

// "kr5sim: not built yet: " and what, on standard error; returns 2.
int unbuilt(const char *what);

// Front ends of other subsystems, each given the whole remaining command line.
int ai_mcp_main(int argc, char **argv);          // --mcp, --mcp-http: the MCP server
int ai_host_main(int argc, char **argv);         // --host: the twin host
int ai_host_launch_main(int argc, char **argv);  // --host-launch: the twin host's launcher
int ai_chat_main(int argc, char **argv);         // --ai-chat: the chat agent
int opt_main(int argc, char **argv);             // --opt-plan: the program optimiser
int cam_cli_main(int argc, char **argv);         // --cam-*, --inspect-*: CAM and inspection
