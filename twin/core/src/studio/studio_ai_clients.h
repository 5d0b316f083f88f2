// Connecting AI clients (sai_, the AI switch's module): registers the program's MCP command with
// Claude Desktop and ChatGPT desktop by merging it into their configuration files, opens the install
// links of Cursor, VS Code and LM Studio, copies a ready configuration or the local URL with its
// token, and words every text of the connect dialog. Window thread only.
#pragma once

#include <cstddef>

enum { SAI_CLIENT_KINDS = 7 };   // 0 Claude Desktop, 1 ChatGPT desktop, 2 Cursor, 3 VS Code,
                                  // 4 LM Studio, 5 copy the configuration, 6 copy the local URL

// The dialog's rows: kinds 0 to 5 as many as fit, then 6 only while the local endpoint is open.
int sai_connect_entries(int *out, int capacity);
// A kind's title and note; four results stay valid at once. "" outside 0..6.
const char *sai_client_title(int kind);
const char *sai_client_note(int kind);
const char *sai_client_box_title(int kind);
// 1 with the change to confirm in buf, 2 with why it cannot be made, 0 when nothing is to confirm.
int sai_client_prepare(int kind, char *buf, size_t size);
// Carries the kind's action out; 1 on success; buf holds the message to show (may be empty).
int sai_client_run(int kind, char *buf, size_t size);
void sai_client_cancel(int kind, char *buf, size_t size);
const char *sai_connect_text(int which);   // 0 to 4: the dialog's fixed texts
const char *sai_connect_details(void);       // the command, the configuration, the local URL

// The whole JSON configuration {"mcpServers":{"ferrowvale":...}}, pretty-printed.
char *sai_server_json(char *buf, size_t size);
char *sai_command(char *buf, size_t size);    // "PATH" --mcp
int sai_local_url(char *buf, size_t size);    // 1 while the endpoint is open, else "" and 0
// The install link of kind 2, 3 or 4; "" and 0 for other kinds or when it does not fit.
int sai_deeplink(int kind, char *buf, size_t size);
