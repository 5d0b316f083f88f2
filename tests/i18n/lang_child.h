// kr5sim as a child process with the language variables cleared and a private state folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../foundation/test_util.h"
#include "../support/child.h"

// Every variable that chooses the language or adds a language folder.
inline const char *const LANG_VARS[] = {"FERROWVALE_LANG", "KR5TWIN_LANG", "FERROWVALE_LANG_DIR",
                                        "KR5TWIN_LANG_DIR", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Clears them (a test may set some again through env) for kr5sim runs in a private state folder.
struct Kr5sim {
    Scratch state;
    EnvGuard env;
    Kr5sim()
    {
        for (const char *v : LANG_VARS) env.set(v, nullptr);
        env.set("FERROWVALE_STATE_DIR", state.dir.c_str());
    }
    Outcome run(std::vector<const char *> args) { return run_child(KR5SIM_EXE, args); }
    // The usage text, which carries translated texts.
    std::string usage(std::vector<const char *> args)
    {
        args.push_back("--nvs");   // without its value: the usage text
        Outcome r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        return r.err;
    }
};
