// Talking to a started test board as a host does: bytes in, foreground passes, answers out.
#pragma once

#include <string>

#include "kn_init.h"
#include "test_board.h"

// The controller's greeting, and the line that follows it while homing is required.
inline const std::string BANNER = "\r\nGrbl 1.1f ['$' or '$HELP' for help]\r\n";
inline const std::string UNLOCK = "[MSG:'$H'|'$X' to unlock]\r\n";

// Sends the bytes to a channel, runs a few foreground passes and returns what the channel got.
inline std::string talk(test_board &b, int ch, const std::string &bytes)
{
    b.send(ch, bytes);
    for (int i = 0; i < 4; i++) kn_poll(b.k);
    return b.drain(ch);
}

inline void drain_all(test_board &b)
{
    for (int ch = 0; ch < KN_CHANNELS; ch++) b.drain(ch);
}
