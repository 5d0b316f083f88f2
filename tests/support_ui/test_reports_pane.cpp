// "My reports" against our own stand-in of the support service (fake_support.py) on a private
// Xvfb: the empty store, three tickets with the status and conversation requests, the drawing of
// an unread ticket and of the service's messages, picking, blank replies, a reply with the
// diagnostics package, leaving the package out, failed and unreadable answers; and the relative
// time words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include <gtk/gtk.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/textctrl.h>

#include "fake_main.h"
#include "fake_support_server.h"
#include "foundation/plat.h"
#include "studio_support/studio_tickets.h"
#include "support_ui/reports_pane.h"
#include "widgets/tokens.h"

namespace {

int bells = 0;

// Answers the first native message box that opens with its OK button.
struct box_ok {
    wxTimer timer;
    box_ok()
    {
        timer.Bind(wxEVT_TIMER, [](wxTimerEvent &) {
            GList *all = gtk_window_list_toplevels();
            for (GList *l = all; l; l = l->next)
                if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
            g_list_free(all);
        });
        timer.Start(50);
    }
};

const char *const three_tickets =
    "{\"tickets\":["
    "{\"id\":\"T3\",\"token\":\"k3\",\"title\":\"The spindle stops\",\"kind\":\"problem\",\"status\":\"answered\","
    "\"updated_at\":\"2026-12-15T10:00:00Z\",\"unread\":1},"
    "{\"id\":\"T2\",\"token\":\"k2\",\"title\":\"Jog keys\",\"kind\":\"idea\",\"status\":\"in_progress\","
    "\"updated_at\":\"2026-12-01T10:00:00Z\",\"unread\":2},"
    "{\"id\":\"T1\",\"token\":\"k1\",\"title\":\"Probing\",\"kind\":\"howto\",\"status\":\"new\","
    "\"updated_at\":\"2026-11-01T10:00:00Z\",\"unread\":0}]}";

struct Reports : testing::Test, FakeSupport {
    fake_main m;
    void (*bell_before)(void) = nullptr;

    static void SetUpTestSuite() { start("reports"); }
    static void TearDownTestSuite() { stop(); }
    // The paths the stand-in was asked, one a line, with the names of their parts after a blank.
    static std::string asked(void)
    {
        return sh("curl -s '" + base + "/_log' | python3 -c 'import json,sys\n"
                  "for r in json.load(sys.stdin)[\"requests\"]:\n"
                  "  print(r[\"path\"], \",\".join(p[\"name\"] for p in r.get(\"parts\") or []))'");
    }
    static void store(const char *json)
    {
        std::string path = std::string(plat_state_dir()) + "/support.json";
        if (FILE *f = fopen(path.c_str(), "w")) {
            fputs(json, f);
            fclose(f);
        }
        stk_reload();
    }
    void SetUp() override
    {
        ASSERT_GT(server, 0) << "python3 could not be started";
        setenv("FERROWVALE_SUPPORT_SERVER", (base + "/").c_str(), 1);
        ctl("POST", "/_reset", "{}");
        tokens_set(false);
        bells = 0;
        bell_before = reports_bell;
        reports_bell = [] { bells++; };
        m.open(false);
    }
    void TearDown() override
    {
        pump(10000, [] { return !stk_busy(); });
        reports_test_close();
        reports_bell = bell_before;
        m.close();
        store("{\"tickets\":[]}");
    }
    ReportsPane *open()
    {
        wxDialog *d = reports_test_open(m.frame(), wxString());
        for (wxWindow *c : d->GetChildren())
            if (auto *p = dynamic_cast<ReportsPane *>(c)) return p;
        return nullptr;
    }
    static bool idle(int ms = 15000)
    {
        return pump(ms, [] { return reports_test_idle() == 1; });
    }
};

wxColour at(const wxImage &im, int x, int y)
{
    return wxColour(im.GetRed(x, y), im.GetGreen(x, y), im.GetBlue(x, y));
}

TEST_F(Reports, EmptyStore)
{
    store("{\"tickets\":[]}");
    ReportsPane *p = open();
    ASSERT_NE(p, nullptr);
    settle();
    grab(p);
    EXPECT_EQ(reports_test_look(), "rows 0, picked , said 0");
    EXPECT_EQ(reports_test_idle(), 1);
    EXPECT_EQ(p->heading, "No report yet");
    EXPECT_FALSE(p->send->IsEnabled());
    EXPECT_FALSE(p->attach->IsEnabled());
    EXPECT_FALSE(p->reply->IsEnabled());
    EXPECT_EQ(asked(), "") << "nothing to ask the service";
    reports_test_close();
    EXPECT_EQ(reports_test_look(), "closed");
    EXPECT_EQ(reports_test_window(), nullptr);
}

TEST_F(Reports, NewestPickedAskedAndScrolledToItsEnd)
{
    store(three_tickets);
    std::string thread = "[";
    for (int k = 0; k < 12; k++)
        thread += std::string(k ? "," : "") + "{\"from\":\"" + (k % 2 ? "support" : "you") +
                  "\",\"at\":\"2026-12-0" + std::to_string(1 + k % 9) + "T10:00:00Z\",\"text\":\"Message " +
                  std::to_string(k) + " with a few words\"" + (k == 0 ? ",\"attachments\":[{\"name\":\"bundle.zip\"}]" : "") + "}";
    thread += "]";
    ctl("POST", "/_script",
        "[{\"delay\":0.6,\"body\":{\"tickets\":[]}},{\"delay\":0.6,\"body\":{\"messages\":" + thread + "}}]");
    ReportsPane *p = open();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->picked, "T3") << "the newest";
    EXPECT_EQ(p->pending, REPORTS_STATUS);
    EXPECT_EQ(p->status, wxString::FromUTF8("Asking the support service…"));
    ASSERT_TRUE(pump(5000, [p] { return p->pending == REPORTS_THREAD; }));
    EXPECT_EQ(p->status, wxString::FromUTF8("Asking the support service…"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(reports_test_look(), "rows 3, picked T3, said 12");
    EXPECT_TRUE(p->status.empty());
    EXPECT_EQ(asked(), "/api/support/status \n/api/support/thread ");

    wxImage im = grab(p);
    EXPECT_EQ(p->heading, "The spindle stops");
    ASSERT_GT(p->conv_content, p->conv_view);
    EXPECT_DOUBLE_EQ(p->conv_scroll, p->conv_content - p->conv_view) << "the last bubble shows";
    EXPECT_TRUE(p->messages[0].has_package);
    EXPECT_FALSE(p->messages[1].mine);

    // The second ticket is still unread (the first was read with its conversation): its dot, and
    // its title from x 30 on.
    auto first_ink = [&im](int row) {
        for (int x = 0; x < 200; x++)
            for (int y = row + 9; y < row + 28; y++)
                // Dark and grey: the title's ink, not the dot's blue edge.
                if (wxColour c = at(im, x, y); c.Red() < 120 && abs(c.Red() - c.Blue()) < 40) return x;
        return -1;
    };
    EXPECT_EQ(at(im, 18, 40 + 56 + 18), tok.accent);
    EXPECT_GE(first_ink(40 + 56), 30);
    EXPECT_LT(first_ink(40 + 56), 34);
    EXPECT_GE(first_ink(40 + 112), 14) << "a read ticket";
    EXPECT_LT(first_ink(40 + 112), 18);
    // The service's bubbles have their own outline; the user's the rule colour.
    int service = 0, own = 0;
    for (int y = 60; y < im.GetHeight() - 60; y++) {
        service += at(im, 348, y) == wxColour(177, 217, 227);
        own += at(im, 348, y) == tok.line;
    }
    EXPECT_GT(service, 10);
    EXPECT_GT(own, 10);
    EXPECT_NE(p->AccText().Find("Message 11 with a few words"), wxNOT_FOUND);

    // A notch up over the conversation moves it 48 px toward its start; the list fits and stays.
    double end = p->conv_scroll;
    p->Wheel(1064, 1, false);
    EXPECT_DOUBLE_EQ(p->conv_scroll, end - 48);
    p->Wheel(1000, -1, false);
    EXPECT_EQ(p->list_scroll, 0);
    p->Wheel(1064, -5, false);
    EXPECT_DOUBLE_EQ(p->conv_scroll, end) << "no further than its end";
}

TEST_F(Reports, PickingAndABlankReply)
{
    store(three_tickets);
    ctl("POST", "/_script",
        "[{\"body\":{\"tickets\":[]}},{\"body\":{\"messages\":[{\"from\":\"support\",\"text\":\"Hello\"}]}}]");
    ReportsPane *p = open();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(idle());
    ASSERT_EQ(reports_test_look(), "rows 3, picked T3, said 1");
    p->Clicked(1000);
    EXPECT_EQ(reports_test_look(), "rows 3, picked T3, said 1") << "the picked one again: nothing";
    EXPECT_EQ(reports_test_idle(), 1);
    p->Clicked(1001);
    EXPECT_EQ(reports_test_look(), "rows 3, picked T2, said 0") << "cleared at once";
    ASSERT_TRUE(idle());
    EXPECT_EQ(asked(), "/api/support/status \n/api/support/thread \n/api/support/thread ");

    p->reply->SetValue("   ");
    EXPECT_FALSE(p->send->IsEnabled());
    wxCommandEvent enter(wxEVT_TEXT_ENTER, p->reply->GetId());
    enter.SetEventObject(p->reply);
    p->reply->GetEventHandler()->ProcessEvent(enter);
    EXPECT_EQ(bells, 1);
    p->reply->SetValue("It works now.");
    EXPECT_TRUE(p->send->IsEnabled());
}

TEST_F(Reports, ReplyWithThePackage)
{
    store(three_tickets);
    ReportsPane *p = open();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(idle());
    {
        box_ok box;
        p->Attach();
    }
    ASSERT_FALSE(p->attachment.empty()) << p->status;
    wxString package = p->attachment;
    EXPECT_TRUE(wxFileExists(package));
    EXPECT_FALSE(p->attach->IsEnabled());
    ctl("POST", "/_reset", "{}");
    reports_test_reply("The log is attached.");
    EXPECT_EQ(p->pending, REPORTS_REPLY);
    EXPECT_EQ(p->status, wxString::FromUTF8("Sending…"));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(p->reply->GetValue().empty());
    EXPECT_TRUE(p->attachment.empty());
    EXPECT_FALSE(wxFileExists(package));
    EXPECT_EQ(asked(), "/api/support/reply reply,bundle\n/api/support/thread ");
}

TEST_F(Reports, LeaveItOutAndAFailedReplyKeepsThePackage)
{
    store(three_tickets);
    ReportsPane *p = open();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(idle());
    {
        box_ok box;
        p->Attach();
    }
    ASSERT_FALSE(p->attachment.empty());
    wxString package = p->attachment;
    ctl("POST", "/_script", "[{\"status\":500,\"body\":{\"error\":\"down\"}}]");
    reports_test_reply("Still there.");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(p->failed);
    EXPECT_EQ(p->status, "The support service did not answer: down (HTTP 500)");
    EXPECT_EQ(p->reply->GetValue(), "Still there.");
    EXPECT_EQ(p->attachment, package);
    EXPECT_TRUE(wxFileExists(package)) << "the package waits for the next try";

    p->Clicked(1064);
    EXPECT_TRUE(p->attachment.empty());
    EXPECT_FALSE(wxFileExists(package));
    EXPECT_TRUE(p->attach->IsEnabled());
}

TEST_F(Reports, UnreadableConversationIsEmpty)
{
    store(three_tickets);
    ctl("POST", "/_script", "[{\"body\":{\"tickets\":[]}},{\"body\":{\"messages\":\"not a list\"}}]");
    ReportsPane *p = open();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(idle());
    EXPECT_EQ(reports_test_look(), "rows 3, picked T3, said 0");
    EXPECT_FALSE(p->failed);
}

// Opened while another request runs: the tickets come, and the newest is picked, when it ends;
// that request's conversation of another ticket is not shown.
TEST_F(Reports, OpenedWhileTheStoreIsBusy)
{
    store(three_tickets);
    ctl("POST", "/_script",
        "[{\"delay\":1.0,\"body\":{\"messages\":[{\"text\":\"a\"},{\"text\":\"b\"}]}},"
        "{\"body\":{\"messages\":[{\"from\":\"support\",\"text\":\"Hello\"}]}}]");
    ASSERT_TRUE(stk_thread("T1"));
    ReportsPane *p = open();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reports_test_look(), "rows 0, picked , said 0");
    ASSERT_TRUE(idle());
    EXPECT_EQ(reports_test_look(), "rows 3, picked T3, said 1");
}

TEST(ReportsWhen, Words)
{
    std::string tz = getenv("TZ") ? getenv("TZ") : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct tm t = {};
    t.tm_year = 2026 - 1900, t.tm_mon = 11, t.tm_mday = 16, t.tm_hour = 15, t.tm_isdst = -1;
    time_t now = mktime(&t);   // 2026-12-16 15:00 in Berlin
    const struct {
        const char *text;
        bool with_time;
        const char *want;
    } cases[] = {
        {"2026-12-16T08:05:00Z", false, "Today 09:05"},
        {"2026-12-16T09:05:00", true, "Today 09:05"},
        {"2026-12-15T22:10:00Z", false, "Yesterday"},
        {"2026-12-15T22:10:00Z", true, "Yesterday 23:10"},
        {"2019-11-02T08:00:00Z", false, "11-2"},
        {"2019-11-02T08:00:00Z", true, "11-2 09:00"},
        {"2026-12-16T01:30:00+02:00", true, "Today 00:30"},
        {"2026-12-15T23:30:00Z", true, "Today 00:30"},
        {"2026-12-15T22:30:00-01:00", true, "Today 00:30"},
        {"2026-12-20T12:00", false, "12-20"},
        {"2026-13-01T00:00", false, ""},
        {"2026-12-32T00:00", false, ""},
        {"2026-12-01", false, ""},
        {"yesterday", false, ""},
        {"", true, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(when_words(c.text, c.with_time, now).utf8_string(), c.want) << c.text;
    EXPECT_EQ(when_words(nullptr, true, now), "");
    if (tz.empty()) unsetenv("TZ");
    else setenv("TZ", tz.c_str(), 1);
    tzset();
}

}   // namespace
