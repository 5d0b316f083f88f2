// Starts the translations once per process in English, with a private state folder and no
// language folders from the environment.
#pragma once

#include <cstdlib>

#include "../foundation/test_util.h"
#include "foundation/i18n.h"

inline void start()
{
    static Scratch state;
    static bool once = [] {
        setenv("FERROWVALE_STATE_DIR", state.dir.c_str(), 1);
        unsetenv("FERROWVALE_LANG_DIR");
        unsetenv("KR5TWIN_LANG_DIR");
        i18n_init("en", false);
        return true;
    }();
    (void)once;
}
