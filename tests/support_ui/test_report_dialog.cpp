// The "Report a problem" dialog against our own stand-in of the support service (fake_support.py)
// on a private Xvfb: the assistant's draft, a blank text, sending with its outcomes, sending a
// kept file again, and keeping a report as a file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "fake_main.h"
#include "foundation/plat.h"
#include "studio_support/studio_tickets.h"
#include "support_ui/report_dialog.h"
#include "widgets/tokens.h"

extern char **environ;

namespace {

template <class T> void rpt_all(wxWindow *w, std::vector<T *> &out)
{
    for (wxWindow *c : w->GetChildren()) {
        if (auto *t = dynamic_cast<T *>(c)) out.push_back(t);
        rpt_all<T>(c, out);
    }
}

template <class T> T *rpt_labelled(wxWindow *w, const char *label)
{
    std::vector<T *> all;
    rpt_all<T>(w, all);
    for (T *t : all)
        if (t->GetLabel() == wxString::FromUTF8(label)) return t;
    return nullptr;
}

bool rpt_has_text(wxWindow *w, const std::string &part)
{
    std::vector<wxStaticText *> all;
    rpt_all<wxStaticText>(w, all);
    for (wxStaticText *t : all)
        if (t->IsShownOnScreen() && t->GetLabel().utf8_string().find(part) != std::string::npos) return true;
    return false;
}

void rpt_click(wxButton *b)
{
    ASSERT_NE(b, nullptr);
    wxCommandEvent e(wxEVT_BUTTON, b->GetId());
    e.SetEventObject(b);
    b->GetEventHandler()->ProcessEvent(e);
}

struct Report : testing::Test {
    static pid_t server;
    static std::string base, root;
    fake_main m;
    wxDialog *d = nullptr;

    static void SetUpTestSuite()
    {
        // The state folder may already be fixed by another case of this process.
        if (!getenv("FERROWVALE_STATE_DIR")) {
            char t[] = "/tmp/kr5-report-XXXXXX";
            root = mkdtemp(t) ? t : "/tmp";
            setenv("FERROWVALE_STATE_DIR", root.c_str(), 1);
            setenv("FERROWVALE_WORKDIR", (root + "/work").c_str(), 1);
        }
        char t[] = "/tmp/kr5-report-port-XXXXXX";
        std::string dir = mkdtemp(t) ? t : "/tmp";
        std::string port_file = dir + "/port";
        const char *argv[] = {"python3", FAKE_SUPPORT_PY, port_file.c_str(), nullptr};
        if (posix_spawnp(&server, "python3", nullptr, nullptr, (char **)argv, environ) != 0) server = 0;
        for (int k = 0; k < 500 && !plat_file_exists(port_file.c_str()); k++) usleep(10000);
        base = "http://127.0.0.1:" + sh("cat '" + port_file + "'");
        sh("rm -rf '" + dir + "'");
    }
    static void TearDownTestSuite()
    {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        if (!root.empty()) sh("rm -rf '" + root + "'");
    }
    static std::string ctl(const char *method, const char *path, const std::string &body = "")
    {
        return sh(std::string("curl -s -X ") + method + " --data-binary '" + body + "' '" + base + path + "'");
    }
    // The client references of the whole reports the stand-in received, in order.
    static std::string refs(void)
    {
        return sh("curl -s '" + base + "/_log' | python3 -c 'import json,sys\n"
                  "for r in json.load(sys.stdin)[\"requests\"]:\n"
                  "  for p in r.get(\"parts\") or []:\n"
                  "    if p.get(\"name\")==\"report\": print(json.loads(p[\"text\"])[\"client_ref\"])'");
    }
    static int requests(void)
    {
        return atoi(sh("curl -s '" + base + "/_log' | python3 -c 'import json,sys; "
                       "print(len(json.load(sys.stdin)[\"requests\"]))'")
                        .c_str());
    }
    void SetUp() override
    {
        ASSERT_GT(server, 0) << "python3 could not be started";
        setenv("FERROWVALE_SUPPORT_SERVER", (base + "/").c_str(), 1);
        ctl("POST", "/_reset", "{}");
        tokens_set(false);
        m.open(false);
    }
    void TearDown() override
    {
        pump(10000, [] { return !stk_busy(); });
        if (d) d->Destroy();
        m.close();
    }
    bool outcome(const char *words)
    {
        return pump(15000, [&] { return rpt_has_text(d, words); });
    }
};
pid_t Report::server;
std::string Report::base, Report::root;

TEST_F(Report, AssistantsDraft)
{
    d = report_test_open(m.frame(), wxString(), "It stopped.", 7, "assistant-1");
    settle();
    EXPECT_TRUE(rpt_has_text(d, "AI · assistant-1"));
    std::vector<Ground *> cards;
    rpt_all<Ground>(d, cards);
    ASSERT_FALSE(cards.empty());
    wxImage im = grab(d);
    wxPoint at = cards[0]->GetScreenPosition() - d->GetClientAreaOrigin() - d->GetScreenPosition() + wxPoint(5, 20);
    EXPECT_EQ(wxColour(im.GetRed(at.x, at.y), im.GetGreen(at.x, at.y), im.GetBlue(at.x, at.y)), tok.violet_ground);
    wxButton *save = rpt_labelled<wxButton>(d, "Save as a file…");
    ASSERT_NE(save, nullptr);
    EXPECT_FALSE(save->IsShown());
    EXPECT_NE(rpt_labelled<wxButton>(d, "Don't send"), nullptr);
    std::vector<wxCheckBox *> boxes;
    rpt_all<wxCheckBox>(d, boxes);
    ASSERT_EQ(boxes.size(), 2u);
    for (wxCheckBox *b : boxes) EXPECT_FALSE(b->GetValue());
    wxRadioButton *problem = rpt_labelled<wxRadioButton>(d, "A problem");
    ASSERT_NE(problem, nullptr);
    EXPECT_TRUE(problem->GetValue()) << "a kind outside 0 to 2";
}

TEST_F(Report, BlankTextSendsNothing)
{
    d = report_test_open(m.frame(), wxString(), " \n\t  ", 0, "");
    settle();
    rpt_click(rpt_labelled<wxButton>(d, "Send"));
    settle();
    EXPECT_FALSE(rpt_has_text(d, "Sending…"));
    std::vector<wxTextCtrl *> fields;
    rpt_all<wxTextCtrl>(d, fields);
    ASSERT_FALSE(fields.empty());
    EXPECT_TRUE(fields[0]->IsShownOnScreen()) << "the form stays";
    EXPECT_EQ(wxWindow::FindFocus(), fields[0]);
    EXPECT_EQ(requests(), 0);
}

TEST_F(Report, SentAndReceived)
{
    d = report_test_open(m.frame(), wxString(), "The spindle stops after a minute.", 0, "");
    settle();
    rpt_click(rpt_labelled<wxButton>(d, "Send"));
    EXPECT_TRUE(rpt_has_text(d, "Sending…"));
    ASSERT_TRUE(outcome("Received: ticket ")) << "the stand-in answers a whole report";
    std::vector<DoneMark *> marks;
    rpt_all<DoneMark>(d, marks);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks[0]->IsShownOnScreen());
    wxButton *centre = rpt_labelled<wxButton>(d, "Open the customer centre");
    ASSERT_NE(centre, nullptr);
    EXPECT_TRUE(centre->IsShown());
    wxButton *close = rpt_labelled<wxButton>(d, "Close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->GetId(), wxID_CANCEL);
    EXPECT_EQ(d->GetDefaultItem(), close);
}

TEST_F(Report, RefusedThenSentAgainWithTheSameReference)
{
    ctl("POST", "/_script", "[{\"status\":500,\"body\":{\"error\":\"down\"}}]");
    d = report_test_open(m.frame(), wxString(), "It stalls.", 0, "");
    settle();
    rpt_click(rpt_labelled<wxButton>(d, "Send"));
    ASSERT_TRUE(outcome("The support service did not answer"));
    std::vector<wxStaticText *> texts;
    rpt_all<wxStaticText>(d, texts);
    for (wxStaticText *t : texts)
        if (t->GetLabel() == "The support service did not answer") {
            EXPECT_EQ(t->GetForegroundColour(), tok.bad);
        }
    EXPECT_TRUE(rpt_has_text(d, "Kept as a file: "));
    wxButton *again = rpt_labelled<wxButton>(d, "Send again");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsShown() && again->IsEnabled());
    EXPECT_EQ(d->GetDefaultItem(), again);
    rpt_click(again);
    ASSERT_TRUE(outcome("Received: ticket "));
    std::string r = refs();
    size_t nl = r.find('\n');
    ASSERT_NE(nl, std::string::npos) << r;
    EXPECT_EQ(r.substr(0, nl), r.substr(nl + 1)) << "the kept report goes again as it was";
}

TEST_F(Report, KeptAsAFile)
{
    d = report_test_open(m.frame(), wxString(), "An idea for the jog keys.", 2, "");
    settle();
    rpt_click(rpt_labelled<wxButton>(d, "Save as a file…"));
    ASSERT_TRUE(outcome("Kept as a file"));
    EXPECT_TRUE(rpt_labelled<wxButton>(d, "Show its folder")->IsShown());
    EXPECT_TRUE(rpt_labelled<wxButton>(d, "Send again")->IsShown());
    EXPECT_EQ(requests(), 0);
}


}   // namespace
