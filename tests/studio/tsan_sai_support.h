// The stand-ins' knobs for the AI switch's ThreadSanitizer program.
#pragma once

#include <atomic>
#include <string>
#include <vector>

extern std::atomic<int> tsan_host_delay_ms;   // how long the played twin host takes to answer
extern std::atomic<int> tsan_host_calls;
extern std::string tsan_dir;                  // the folder of the host's file
std::vector<std::string> tsan_words(void);    // the control words sent, in order
