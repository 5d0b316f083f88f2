// The audit-log window on a private Xvfb over a private audit folder: columns wide enough in
// English and German, the colours of an AI error row read back from the screen, a double click on
// an AI call's row (xdotool), following a record the log writer appends, the export through the
// toolkit's save dialog, and reopening after a day was chosen.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "fake_main.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "studio_support/studio_log.h"
#include "support_ui/audit_window.h"
#include "widgets/tokens.h"

namespace audit_win_test {

std::string aw_stamp(double ago)
{
    char buf[64];
    plat_time_iso(buf, sizeof buf, plat_utc() - ago);
    return buf;
}

std::string aw_today(void)
{
    time_t t = (time_t)plat_utc();
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "audit-%Y-%m-%d.jsonl", &tm);
    return buf;
}

void aw_write(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fputs(text.c_str(), f);
    fclose(f);
}

void aw_click(wxButton *b)
{
    wxCommandEvent e(wxEVT_BUTTON, b->GetId());
    e.SetEventObject(b);
    b->ProcessWindowEvent(e);
}

} // namespace audit_win_test
using namespace audit_win_test;

struct AuditWin : testing::Test {
    fake_main m;
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kr5-auditwin-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("FERROWVALE_STATE_DIR", dir.c_str(), 1);
        prefs_load();
        i18n_init("en", false);
        tokens_set(false);
        slg_end();
        audit_set_dir((dir + "/audit").c_str());
        plat_mkdir((dir + "/audit").c_str());
        std::string t = aw_stamp(120);
        std::string lines;
        for (int i = 0; i < 6; i++)
            lines += "{\"ts\":\"" + t + "\",\"sev\":\"info\",\"cat\":\"operator\",\"act\":\"op." + std::to_string(i) +
                     "\",\"who\":{\"kind\":\"user\",\"name\":\"operator\"}}\n";
        lines += "{\"ts\":\"" + t + "\",\"sev\":\"warn\",\"cat\":\"ai\",\"act\":\"ai.call\",\"who\":{\"kind\":\"ai\","
                 "\"name\":\"bot\"},\"corr\":\"c-7\"}\n";
        lines += "{\"ts\":\"" + t + "\",\"sev\":\"error\",\"cat\":\"ai\",\"act\":\"ai.fail\",\"who\":{\"kind\":\"ai\","
                 "\"name\":\"bot\"},\"corr\":\"c-7\",\"msg\":\"the call failed\"}\n";
        aw_write(dir + "/audit/" + aw_today(), lines);
        aw_write(dir + "/audit/audit-2026-01-05.jsonl",
                 "{\"ts\":\"2026-01-05T08:00:00.000+00:00\",\"sev\":\"info\",\"cat\":\"setup\",\"act\":\"s.old\"}\n");
        m.open(false);
    }
    void TearDown() override
    {
        m.close();
        EXPECT_EQ(auditlog_window(), nullptr) << "the window goes with the main window";
        slg_end();
        audit_close();
        audit_set_dir(nullptr);
        i18n_select("en");
        unsetenv("FERROWVALE_STATE_DIR");
        prefs_load();
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    AuditLogWindow *opened()
    {
        auditlog_open(m.frame());
        AuditLogWindow *w = auditlog_window();
        if (w) pump(2000, [w] { return w->IsShownOnScreen(); });
        settle();
        return w;
    }
};

TEST_F(AuditWin, ColumnsFitInEnglishAndGerman)
{
    EXPECT_STREQ(auditlog_test_columns(), "no log");
    AuditLogWindow *w = opened();
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(auditlog_test_columns(), "");
    EXPECT_EQ(w->List()->GetItemCount(), 8);
    EXPECT_EQ(w->GetSize(), wxSize(1180, 720));
    std::vector<int> before;
    for (int c = 0; c < 7; c++) before.push_back(w->List()->GetColumnWidth(c));
    ASSERT_TRUE(i18n_select("de"));
    auditlog_relang();
    EXPECT_STREQ(auditlog_test_columns(), "");
    for (int c = 0; c < 7; c++) EXPECT_GE(w->List()->GetColumnWidth(c), before[c]) << c;
    EXPECT_GT(w->List()->GetColumnWidth(1), before[1]) << "\"Schweregrad\" is wider than \"Severity\"";
    EXPECT_EQ(w->GetTitle().utf8_string(), slg_label(0));
    EXPECT_EQ(w->day->GetString(0).utf8_string(), "Letzte 24 Stunden");
    EXPECT_NE(w->status->GetLabel().utf8_string().find("Einträge"), std::string::npos);
}

TEST_F(AuditWin, AnAIErrorRowIsRedOnLightBlue)
{
    AuditLogWindow *w = opened();
    ASSERT_NE(w, nullptr);
    LogList *list = w->List();
    EXPECT_EQ(list->OnGetItemAttr(0), nullptr);
    wxItemAttr *a = list->OnGetItemAttr(7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetBackgroundColour(), wxColour(232, 242, 255));
    EXPECT_EQ(a->GetTextColour(), wxColour(190, 20, 20));
    list->EnsureVisible(7);
    wxRect r;
    ASSERT_TRUE(list->GetItemRect(7, r));
    wxImage im = grab(list);
    int ground = 0, red = 0;
    for (int y = r.y + 1; y < r.GetBottom() && y < im.GetHeight(); y++)
        for (int x = r.x + 2; x < r.GetRight() && x < im.GetWidth(); x++) {
            int R = im.GetRed(x, y), G = im.GetGreen(x, y), B = im.GetBlue(x, y);
            if (R == 232 && G == 242 && B == 255) ground++;
            if (R > 130 && G < 90 && B < 90) red++;
        }
    EXPECT_GT(ground, 100);
    EXPECT_GT(red, 5);
}

TEST_F(AuditWin, DoubleClickShowsOneCallAndShowAllBringsAllBack)
{
    AuditLogWindow *w = opened();
    ASSERT_NE(w, nullptr);
    w->search->ChangeValue("x");
    LogList *list = w->List();
    list->SetItemState(6, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    pump(300, [] { return false; });
    ASSERT_NE(w->detail->GetValue(), "");
    wxRect r;
    ASSERT_TRUE(list->GetItemRect(6, r));
    wxPoint p = list->ClientToScreen(wxPoint(r.x + 40, r.y + r.height / 2));
    sh("xdotool windowfocus --sync " + std::to_string(xid_of(w)));
    sh("xdotool mousemove --sync " + std::to_string(p.x) + " " + std::to_string(p.y) + " click --repeat 2 --delay 80 1");
    ASSERT_TRUE(pump(3000, [list] { return list->GetItemCount() == 2; })) << list->GetItemCount();
    EXPECT_TRUE(slg_one_call());
    EXPECT_EQ(list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), -1);
    EXPECT_EQ(w->detail->GetValue(), "");
    EXPECT_NE(w->status->GetLabel().Find("one AI call"), wxNOT_FOUND);
    aw_click(w->show_all);
    EXPECT_EQ(list->GetItemCount(), 8);
    EXPECT_EQ(w->search->GetValue(), "");
}

TEST_F(AuditWin, FollowingShowsANewRecordAtTheBottom)
{
    audit_init("window");
    AuditLogWindow *w = opened();
    ASSERT_NE(w, nullptr);
    int before = w->List()->GetItemCount();
    audit_tr(1, 0, "program", "program.open", nullptr, nullptr, "Opened %s", "a.nc");
    // The writer's first write may add its own retention record after ours.
    auto has_open = [w, before] {
        for (int r = before; r < w->List()->GetItemCount(); r++)
            if (w->List()->GetItemText(r, 5) == "program.open") return true;
        return false;
    };
    ASSERT_TRUE(pump(3000, has_open)) << w->List()->GetItemCount();
    int rows = w->List()->GetItemCount();
    EXPECT_GE(w->List()->GetTopItem() + w->List()->GetCountPerPage(), rows) << "the last row is in view";
    // Without following the list stays.
    w->follow->SetValue(false);
    wxCommandEvent e(wxEVT_CHECKBOX, w->follow->GetId());
    e.SetInt(0);
    e.SetEventObject(w->follow);
    w->follow->ProcessWindowEvent(e);
    EXPECT_FALSE(slg_following());
    audit_tr(1, 0, "program", "program.close", nullptr, nullptr, "Closed %s", "a.nc");
    audit_flush();
    pump(1500, [] { return false; });
    EXPECT_EQ(w->List()->GetItemCount(), rows);
}

TEST_F(AuditWin, ExportAddsTheExtensionUnlessItIsThere)
{
    AuditLogWindow *w = opened();
    ASSERT_NE(w, nullptr);
    struct {
        const char *typed, *file;
    } cases[] = {{"x", "x.csv"}, {"A.CSV", "A.CSV"}};
    for (auto &c : cases) {
        std::string path = dir + "/" + c.typed;
        // The toolkit's save dialog is modal: a helper fills its name field once it shows.
        std::string script = "(xdotool search --sync --onlyvisible --name 'Select a file' windowfocus --sync; sleep 0.3; "
                             "xdotool key ctrl+a; xdotool type --delay 10 '" + path + "'; sleep 0.2; xdotool key Return) "
                             ">/dev/null 2>&1 &";
        sh(script);
        aw_click(w->export_button);
        std::string file = dir + "/" + c.file;
        EXPECT_TRUE(plat_file_exists(file.c_str())) << file;
        EXPECT_EQ(w->status->GetLabel().utf8_string(), "Exported 8 records to " + file);
    }
    EXPECT_FALSE(plat_file_exists((dir + "/x").c_str()));
}

TEST_F(AuditWin, ReopeningShowsTheLastDayWithTheFiltersKept)
{
    AuditLogWindow *w = opened();
    ASSERT_NE(w, nullptr);
    w->filters[0]->SetSelection(1);
    wxCommandEvent f(wxEVT_CHOICE, w->filters[0]->GetId());
    f.SetInt(1);
    f.SetEventObject(w->filters[0]);
    w->filters[0]->ProcessWindowEvent(f);
    EXPECT_EQ(w->List()->GetItemCount(), 2);
    ASSERT_EQ(w->day->GetCount(), 3u);
    w->day->SetSelection(2);
    wxCommandEvent d(wxEVT_CHOICE, w->day->GetId());
    d.SetInt(2);
    d.SetEventObject(w->day);
    w->day->ProcessWindowEvent(d);
    EXPECT_EQ(slg_total(), 1);
    w->Close();
    EXPECT_FALSE(w->IsShown());
    EXPECT_FALSE(w->timer->IsRunning());
    auditlog_open(m.frame());
    EXPECT_EQ(auditlog_window(), w);
    EXPECT_EQ(w->day->GetSelection(), 0);
    EXPECT_EQ(w->filters[0]->GetSelection(), 1);
    EXPECT_EQ(w->List()->GetItemCount(), 2);
    EXPECT_TRUE(w->timer->IsRunning());
}
