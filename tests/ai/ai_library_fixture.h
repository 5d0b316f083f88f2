// The program-versions and part-library tools' fixture: the tool pool's, with a home folder of
// the test's own holding "Documents", whose "Ferrowvale Studio" folder is the working folder of
// this process (the documents folder is resolved once a process) and, through HOME, of the
// twins the test starts; one handler call with its answer parsed; and the user's window as a
// headless kr5sim with its control port.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ai/ai_helpers.h"
#include "ai_pool_fixture.h"
#include "child.h"
#include "prog/progstore.h"

class AiLibraryTest : public AiPoolTest {
protected:
    std::string home, studio;

    void SetUp() override
    {
        AiPoolTest::SetUp();
        home = scratch.dir + "/home";
        studio = home + "/Documents/Ferrowvale Studio";
        plat_mkdir(home.c_str());
        plat_mkdir((home + "/Documents").c_str());
        env.set("HOME", home.c_str());
        env.set("FERROWVALE_WORKDIR", nullptr);
        env.set("KR5TWIN_WORKDIR", nullptr);
        progstore_set_root(studio.c_str());
    }
    void TearDown() override
    {
        progstore_set_root(nullptr);
        AiPoolTest::TearDown();
    }
};

// One call of a tool's handler, its machine let go after it as the dispatcher does.
struct LibCall {
    PoolCall call;
    bool ok = false;
    json_node *answer = nullptr;

    LibCall(ai_tool_fn handler, const char *tool, const char *args, uint32_t no = 1) : call(no)
    {
        call.args(args);
        call.c.tool = tool;
        ok = handler(&call.c) != 0;
        release_twin(&call.c);
        answer = json_parse(call.out().c_str(), nullptr, 0);
    }
    ~LibCall() { json_free(answer); }
    LibCall(const LibCall &) = delete;
    LibCall &operator=(const LibCall &) = delete;

    std::string text() const { return call.c.text; }
    std::string error() const { return call.c.error; }
    json_node *at(const char *path) const { return json_path(answer, path); }
    std::string str(const char *path) const { return json_str(at(path), "<none>"); }
    double num(const char *path) const { return json_num(at(path), -999); }
};

// A kr5sim with its control port and its control file, the user's answer fixed by the policy.
struct LibWindow {
    ChildTwin child;
    std::string state = child.dir / "state", file = state + "/ai.json";
    explicit LibWindow(const char *policy)
    {
        plat_mkdir(state.c_str());
        {
            EnvGuard child_env;
            child_env.set("FERROWVALE_STATE_DIR", state.c_str());
            child.start({"--tcp", "0", "--control", "0", "--control-file", file, "--control-confirm", policy});
        }
        for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end && !plat_file_exists(file.c_str());)
            plat_sleep(0.05);
    }
};
