// Apparatus for the editor view tests: a shown frame to hold the controls, the studio port with
// only the entries a test sets, and program texts of n lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <wx/frame.h>
#include <wx/stc/stc.h>

#include "editor/listing.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "wx_env.h"

struct EditorTest : testing::Test {
    wxFrame *top = nullptr;
    void SetUp() override
    {
        studio_hook = {};
        tokens_set(false);
        sizes_set(false);
        listing_set_follow(true);
        top = new wxFrame(nullptr, wxID_ANY, "editor", wxDefaultPosition, wxSize(700, 400));
        top->Show();
    }
    void TearDown() override
    {
        top->Destroy();
        settle();
        studio_hook = {};
    }
    // A listing filling the frame, laid out, with the program loaded.
    wxStyledTextCtrl *listing(const std::string &program)
    {
        wxStyledTextCtrl *c = listing_create(top);
        top->SendSizeEvent();
        settle();
        listing_program(c, program.c_str());
        return c;
    }
};

// n lines of "G1 X<i>".
inline std::string ed_lines(int n)
{
    std::string s;
    for (int i = 1; i <= n; i++) s += "G1 X" + std::to_string(i) + "\n";
    return s;
}
