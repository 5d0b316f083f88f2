// A private X server (Xvfb) and a wx application on it, for code that needs a display: the
// widget tests and benchmarks run the same way on a desktop and on a headless machine.
#pragma once

// Starts Xvfb, points DISPLAY at it and starts the toolkit; false with a message on stderr.
bool wx_env_start(const char *argv0);
// Ends the toolkit and the server.
void wx_env_stop(void);
