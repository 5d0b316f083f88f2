// A private X server (Xvfb) and a wx application on it, for code that needs a display: the
// widget tests and benchmarks run the same way on a desktop and on a headless machine.
#pragma once

#include <wx/app.h>
#include <wx/utils.h>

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
