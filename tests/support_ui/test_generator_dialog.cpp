// The Generate-program dialog on a private Xvfb over a stand-in tool call: Ctrl+Enter generates,
// Enter starts a new line, typing after adding a feature keeps the caret, and a refused Generate
// shows its reason and keeps the dialog.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "fake_main.h"
#include "foundation/i18n.h"
#include "studio/sgn.h"
#include "studio_support/studio_gen.h"
#include "support_ui/generator_dialog.h"

namespace gen_dialog_test {

int gd_calls;

bool gd_call(ai_session *, const char *, const json_node *, jb_buf *out, ai_progress_fn, const void *,
             std::atomic<int> *, char *, size_t)
{
    gd_calls++;
    jb_puts(out, R"({"structuredContent":{"setups":[{"name":"one","features":1,"lines":20}]}})");
    return true;
}

void gd_idle()
{
    for (int i = 0; i < 20000 && sgn_tool_busy(); i++) {
        sgn_poll();
        if (sgn_tool_busy()) plat_sleep(0.001);
    }
}

} // namespace gen_dialog_test
using namespace gen_dialog_test;

struct GenDialog : testing::Test {
    fake_main m;
    GeneratorDialog *d = nullptr;
    void SetUp() override
    {
        i18n_init("en", false);
        gd_calls = 0;
        sgn_host_t h = {nullptr, nullptr, nullptr, gd_call};
        sgn_init(&h);
        m.open(false);
        d = generator_test_dialog(m.frame());
        ASSERT_NE(d, nullptr);
        pump(2000, [this] { return d->IsShownOnScreen(); });
        settle();
        sh("xdotool windowfocus --sync " + std::to_string(xid_of(d)));
        d->features->SetFocus();
        pump(2000, [this] { return wxWindow::FindFocus() == d->features; });
    }
    void TearDown() override
    {
        if (d) d->Destroy();
        m.close();
        gd_idle();
        sgn_close();
        sgn_end();
    }
};

TEST_F(GenDialog, OpensOnTheTemplate)
{
    EXPECT_EQ(d->GetSize(), wxSize(780, 640));
    EXPECT_EQ(d->features->GetValue().utf8_string(), sgn_dialog()->features_view);
    EXPECT_EQ(d->name->GetValue(), "generated.nc");
    EXPECT_FALSE(d->verify->IsEnabled());
    EXPECT_FALSE(d->verify->GetValue());
    EXPECT_EQ(d->GetTitle(), "Generate program (from features)");
}

TEST_F(GenDialog, EnterAddsALineAndCtrlEnterGenerates)
{
    ASSERT_EQ(wxWindow::FindFocus(), d->features);
    long lines = d->features->GetNumberOfLines();
    sh("xdotool key Return");
    pump(1000, [this, lines] { return d->features->GetNumberOfLines() > lines; });
    EXPECT_EQ(d->features->GetNumberOfLines(), lines + 1);
    EXPECT_TRUE(sgn_dialog()->open);
    int generated = sgn_generated();
    sh("xdotool key ctrl+Return");
    ASSERT_TRUE(pump(2000, [] { return !sgn_dialog()->open; }));
    gd_idle();
    EXPECT_EQ(gd_calls, 1);
    EXPECT_EQ(sgn_generated(), generated + 1);
}

TEST_F(GenDialog, TypingAfterAddingAFeatureKeepsTheCaret)
{
    ASSERT_TRUE(sgn_add_feature(3));
    d->Sync();
    EXPECT_NE(d->features->GetValue().Find("\"op\": \"slot\""), wxNOT_FOUND);
    EXPECT_EQ(d->features->GetInsertionPoint(), d->features->GetLastPosition());
    d->features->SetInsertionPoint(1);
    sh("xdotool type --delay 30 'ab'");
    pump(1000, [this] { return d->features->GetValue().StartsWith("[ab"); });
    EXPECT_TRUE(d->features->GetValue().StartsWith("[ab"));
    d->Sync();
    EXPECT_EQ(d->features->GetInsertionPoint(), 3);
    EXPECT_TRUE(std::string(sgn_dialog()->features_view).rfind("[ab", 0) == 0);
}

TEST_F(GenDialog, ARefusedGenerateShowsItsReason)
{
    d->features->ChangeValue("{}");
    sgn_set_features("{}");
    d->Generate();
    EXPECT_TRUE(d->IsShown());
    EXPECT_EQ(d->reason->GetLabel(), "The features must be a list: [{...}, {...}]");
    EXPECT_EQ(gd_calls, 0);
}
