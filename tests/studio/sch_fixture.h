// The chat model in a state folder of the test's own, with the window's key hooks, and stand-ins
// for the twin host's client (a tool answers from the test's script) and for a worker thread that
// cannot start. Keys take the key file form unless a test asks for the keyring.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/test_files.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "studio/studio_chat.h"
#include "studio/studio_keys.h"

// What the stand-ins do; reset by every fixture.
struct sch_played_t {
    std::string tool_result;          // the twin host's answer to every tool call (MCP result JSON)
    std::vector<std::string> tools;   // tools called through the host
    std::string host_error = "no such tool here";   // the host's failure when there is no result
    bool no_thread = false;           // the next worker thread cannot start
    bool listing = false;             // ai_models_list answers `models` instead of asking a server
    std::string models;
    std::vector<std::string> opened;  // pictures shown in the viewer
    bool answer = true;               // the ask hook's answer
    int asked = 0;
};
extern sch_played_t sch_played;

std::string sch_read(const std::string &path);
std::string sch_all_files(const std::string &dir);   // every file under a folder, read whole
std::string sch_png(uint32_t width, uint32_t height);   // Base64 of a 24-byte PNG header
std::string sch_image_result(int pictures, uint32_t width = 30, uint32_t height = 20);

struct SchTest : testing::Test {
    TempDir logs;
    std::string state;
    sch_hooks_t hooks{};

    void SetUp() override;
    void TearDown() override;
    const sch_panel_t *panel() { return sch_panel(); }
    std::string status() { return sch_panel()->status; }
    std::string hint() { return sch_panel()->key_hint; }
    bool wait_idle(double seconds = 20);
    std::vector<sch_item_t> items();
    std::string state_file(const char *name) { return state + "/" + name; }
};
