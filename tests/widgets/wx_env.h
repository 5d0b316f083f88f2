// A private X server (Xvfb) and a wx application on it, for code that needs a display: the
// widget tests and benchmarks run the same way on a desktop and on a headless machine.
#pragma once

#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/utils.h>

#include "foundation/plat.h"

// Starts Xvfb, points DISPLAY at it and starts the toolkit; false with a message on stderr.
bool wx_env_start(const char *argv0);
// Ends the toolkit and the server.
void wx_env_stop(void);

// Lets the toolkit map, lay out and paint what is shown: twenty turns of its event loop, 10 ms apart.
inline void settle(void)
{
    for (int i = 0; i < 20; i++) {
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
}

// Turns the event loop until `done` holds or `ms` have passed; whether it held.
template <class F> bool pump(int ms, F done)
{
    double end = plat_now() + ms / 1000.0;
    do {
        wxTheApp->Yield(true);
        if (done()) return true;
        wxMilliSleep(10);
    } while (plat_now() < end);
    return done();
}

// What a shell command prints, without its last line ends.
inline std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
