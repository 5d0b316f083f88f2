// The twin host the AI switch's tests play in this process (test_studio_ai.cpp wraps its admin line).
#pragma once

#include <string>
#include <vector>

// Forgets the lines so far and answers as a host whose endpoint opens on port 40123.
void sai_played_reset(void);
std::vector<std::string> sai_played_lines(void);   // every admin line since the reset, in order
// Ends the twin host of this process's state folder, if one runs: "quit", then its pid.
void sai_host_quit(void);
