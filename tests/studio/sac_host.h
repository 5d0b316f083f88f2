// A twin host of the tests' own on 127.0.0.1: it writes host.json into this process's state folder,
// takes the hello, answers admin lines with a canned status (after a configurable delay; an
// endpoint on port 40123 when one is asked for) and MCP
// tool calls with a canned tool result, and records every line it was sent.
#pragma once

#include <string>
#include <vector>

struct sac_fake_host;

sac_fake_host *sac_host_start(void);   // null when no port opens
void sac_host_stop(sac_fake_host *h);  // also removes host.json
void sac_host_status(sac_fake_host *h, const std::string &json);   // "" answers nothing parseable
void sac_host_delay(sac_fake_host *h, double seconds);
void sac_host_tool_result(sac_fake_host *h, const std::string &json);
std::vector<std::string> sac_host_lines(sac_fake_host *h);   // admin and MCP lines after the hello
void sac_host_forget(sac_fake_host *h);
