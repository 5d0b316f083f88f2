// The editor model's test bench: a hidden editor and compare view (wxStyledTextCtrl) that the
// model drives through its hooks, a recording bridge, a private program store and a stepped clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/stc/stc.h>

#include "studio_edit/studio_edit.h"
#include "test_files.h"
#include "ui/bridge.h"

// One command the model sent to the twin.
struct sent_cmd {
    int kind;
    std::string name;
    std::string text;
    double value;
};
extern std::vector<sent_cmd> sent;   // filled by the test build's bridge_command

// The clock plat_now answers once stepped: seconds, moved by the tests.
extern double test_now;

struct Editor : testing::Test {
    static wxStyledTextCtrl *editor;
    static wxStyledTextCtrl *compare;
    static std::vector<std::string> logged;
    static int pauses_changed;
    static int statuses, starts, relayouts;
    static std::vector<std::string> boxes;   // "kind:text" of each find box asked for; "kind" alone for null
    static std::vector<std::string> menus;   // "line x y" of each line menu asked for

    TempDir store;
    std::unique_ptr<bridge_state_t> snap{new bridge_state_t()};
    sed_hooks_t hooks{};

    void SetUp() override;
    void TearDown() override;

    // The editor holds `text` as a freshly opened document of that name (unmodified).
    void open(const char *name, const char *text);
    // The machine announces a program; the snapshot (program tag) follows when `tag` is set.
    void machine(int id, const char *name, const char *text);
    std::string text() const { return editor->GetText().utf8_string(); }
    std::string note() const { return sed_test_peek().note; }
    // Hands the model a run profile of lines 0 to max_line: a finished run when `complete`, else
    // one still running.
    static void profile(int prog, bridge_pline_t *lines, int max_line, bool complete, double total = 0);
    // The texts of the breakpoint commands sent, oldest first.
    std::vector<std::string> breakpoints() const;
};
