// The twin host: a long-lived background kr5sim per state folder that keeps the assistant's
// practice machines and runs alive between clients (ai_host.cpp), the line protocol its clients
// speak and the clients themselves (ai_host_line.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/json.h"

int ai_host_main(int argc, char **argv);          // --host, with the rest of the command line
int ai_host_launch_main(int argc, char **argv);   // --host-launch
const char *ai_host_file(void);                   // host.json's path; null without a state folder

// A greeted connection to the host of this state folder, started when missing and allowed (args:
// the host's options, a null-terminated list, or null); -1 with the reason in msg.
int ai_host_connect(const char *role, const char *client, bool may_start, const char *const *args, char *msg,
                    size_t size);
// One admin line and its parsed answer (the caller frees it); null with the reason.
json_node *ai_host_admin(const char *line, bool may_start, const char *const *args, char *msg, size_t size,
                         double timeout_s);

// The in-process MCP client of the host; one thread at a time uses a client.
struct ai_host_client;
ai_host_client *ai_host_client_open(const char *client, const char *const *args, char *msg, size_t size);
// True with the tool's MCP result appended to result; cancel raised sends one cancellation and
// still waits for the answer.
bool ai_host_client_call(ai_host_client *c, const char *tool, const json_node *args, jb_buf *result,
                         const std::atomic<int> *cancel, char *msg, size_t size);
void ai_host_client_close(ai_host_client *c);   // null allowed
