// The window's AI views on the tests' private X server: the request bar over a view record the
// test sets (the AI switch's view and answer are wrapped at link time), the AI menu from a table,
// the connect dialog, the clipboard hook read and written by xclip, and the URL hook reaching
// handlers registered in a private XDG data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <wx/commandlinkbutton.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>

#include "foundation/bridge.h"
#include "foundation/plat.h"
#include "pages/ai_bar.h"
#include "pages/pages.h"
#include "panels/panel_port.h"
#include "sac_host.h"
#include "studio/studio_ai.h"
#include "studio/studio_ai_clients.h"
#include "studio/studio_ai_copy.h"
#include "studio/studio_ai_menu.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "wx_env.h"

namespace {

// A private state folder and desktop: handlers for the install links' schemes that write the
// link they were given into a file of the scheme's name.
struct ai_desktop {
    std::string dir;
    ai_desktop()
    {
        // mkdtemp fills `t` in place, as for the activity tests' folder.
        char t[] = "/tmp/kr5-aipages-XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        // data/applications under XDG_DATA_HOME is where desktop entries are looked up.
        std::string apps = dir + "/data/applications";
        (void)!system(("mkdir -p '" + apps + "' '" + dir + "/config' '" + dir + "/state'").c_str());
        std::string list = "[Default Applications]\n";
        for (const char *scheme : {"vscode", "cursor", "lmstudio"}) {
            std::string name = std::string("kr5-test-") + scheme + ".desktop";
            FILE *f = fopen((apps + "/" + name).c_str(), "w");
            if (!f) continue;
            // In the file, "%%%%s" becomes "%%s" and "%%u" becomes "%u". Under the desktop entry
            // rules "%%" is a literal % and %u is the link, so sh runs printf %s with the link and
            // writes it to opened-<scheme>.
            fprintf(f, "[Desktop Entry]\nType=Application\nName=Test %s\nExec=sh -c 'printf %%%%s \"$1\" > %s/opened-%s' sh %%u\n"
                       "MimeType=x-scheme-handler/%s;\n",
                    scheme, dir.c_str(), scheme, scheme);
            fclose(f);
            // mimeapps.list makes each test entry the default handler for its scheme.
            list += std::string("x-scheme-handler/") + scheme + "=" + name + "\n";
        }
        FILE *f = fopen((dir + "/config/mimeapps.list").c_str(), "w");
        if (f) {
            fputs(list.c_str(), f);
            fclose(f);
        }
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        // The system folders stay after the private one, so the usual handler tools still resolve.
        setenv("XDG_DATA_DIRS", (dir + "/data:/usr/local/share:/usr/share").c_str(), 1);
        setenv("FERROWVALE_STATE_DIR", (dir + "/state").c_str(), 1);
        // BROWSER is removed so only the registered handlers are in play.
        unsetenv("BROWSER");
    }
    ~ai_desktop() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
} desk;

// The AI switch's view as the bar sees it, and its answers.
sai_view_t bar_view;
// Each allow or refuse that the bar sends, in order.
std::vector<bool> answers;

// Returns an empty string for a missing file, so the pump checks keep waiting until a handler has
// written it.
std::string file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace

// The bar's view query returns bar_view, which the tests fill through request().
extern "C" const sai_view_t *__wrap__Z8sai_viewv(void) { return &bar_view; }
// Records the answer instead of passing it on and reports success.
extern "C" int __wrap__Z10sai_answerb(bool allow)
{
    answers.push_back(allow);
    return 1;
}

namespace {

struct AiPages : testing::Test {
    studio_vars vars;
    wxFrame *top = nullptr;
    // The frame is opaque to the pages: only the hooks below are asked about it.
    StudioFrame *frame = reinterpret_cast<StudioFrame *>(&vars);
    // Static because the capture-less hook lambda can't reach the fixture.
    static std::vector<bool> yields;

    void SetUp() override
    {
        tokens_set(false);
        bar_view = sai_view_t{};
        answers.clear();
        yields.clear();
        vars.self_test = false;
        top = new wxFrame(nullptr, wxID_ANY, "ai pages", wxDefaultPosition, wxSize(900, 300));
        studio_hook.vars = [](StudioFrame *f) { return reinterpret_cast<studio_vars *>(f); };
        // Static for the same reason: the hook can't capture `top`, so `shown` is reassigned in
        // each SetUp.
        static wxFrame *shown;
        shown = top;
        studio_hook.top = [](StudioFrame *) { return (wxTopLevelWindow *)shown; };
        panel_hook.dock_yield = [](StudioFrame *, bool y) { yields.push_back(y); };
        top->Show();
    }
    void TearDown() override
    {
        top->Destroy();
        settle();
        studio_hook = {};
        panel_hook = {};
    }
    // A bar in the frame's sizer, 900 px wide.
    AiBar *bar()
    {
        // A stretch spacer above pushes the bar to the frame's bottom, and wxEXPAND gives it the
        // frame's full width.
        wxBoxSizer *s = new wxBoxSizer(wxVERTICAL);
        s->AddStretchSpacer();
        AiBar *b = static_cast<AiBar *>(aibar_create(top, frame));
        s->Add(b, 0, wxEXPAND);
        top->SetSizer(s);
        top->Layout();
        return b;
    }
    void request(const char *title, const char *text, double left_s)
    {
        // The revision bump makes Sync see a change, and the new ask_seq marks a new request. The
        // deadline is left_s seconds from now.
        bar_view.revision++;
        bar_view.bar = true;
        bar_view.ask_seq++;
        bar_view.deadline = plat_now() + left_s;
        // snprintf truncates a title that is too long for the view's buffer.
        snprintf(bar_view.bar_title, sizeof bar_view.bar_title, "%s", title);
        snprintf(bar_view.bar_text, sizeof bar_view.bar_text, "%s", text);
    }
    wxImage paint(AiBar *b)
    {
        // 48 px is the bar's minimum height.
        wxBitmap bm(900, 48, 24);
        {
            wxMemoryDC dc(bm);
            b->Render(dc, wxSize(900, 48));
        }
        return bm.ConvertToImage();
    }
};
std::vector<bool> AiPages::yields;

// Allows up to 2 in each channel, for rounding in the painted colours.
bool near(const wxImage &im, int x, int y, const wxColour &c)
{
    return abs(im.GetRed(x, y) - c.Red()) <= 2 && abs(im.GetGreen(x, y) - c.Green()) <= 2 && abs(im.GetBlue(x, y) - c.Blue()) <= 2;
}

TEST_F(AiPages, BarShowsARequestOnceAndCountsDown)
{
    AiBar *b = bar();
    EXPECT_FALSE(b->IsShown());
    request("Claude", "wants to load a program", 59.3);
    // The alert count before the request, so that exactly one new alert can be checked.
    int alerts = aibar_alerts();
    b->Sync(false);
    EXPECT_TRUE(b->IsShown());
    EXPECT_EQ(b->GetMinSize().y, 48);
    EXPECT_EQ(yields, std::vector<bool>{true}) << "the dock makes room";
    // 59.3 s left shows as 60; the countdown rounds up.
    EXPECT_EQ(b->shown_left, 60);
    settle();
    // A second Sync on the same request must not announce it again.
    b->Sync(false);
    settle();
    EXPECT_EQ(aibar_alerts(), alerts + 1) << "announced once";
    EXPECT_EQ(b->AccAlert(), "Claude: wants to load a program");
    // Half a second past the deadline.
    bar_view.deadline = plat_now() - 0.5;
    b->Sync(false);
    EXPECT_EQ(b->shown_left, 0) << "no countdown after the deadline";
    EXPECT_TRUE(b->IsShown()) << "the bar stays until the twin drops the request";
    // The bar hides only when the view drops the request with a new revision. The dock is then
    // given back its room.
    bar_view.bar = false;
    bar_view.revision++;
    b->Sync(false);
    EXPECT_FALSE(b->IsShown());
    EXPECT_EQ(yields, (std::vector<bool>{true, false}));
}

TEST_F(AiPages, AllowSendsOneAnswer)
{
    AiBar *b = bar();
    request("Claude", "wants to home the machine", 30);
    b->Sync(false);
    // Painting fills `hits`, the clickable rectangles, which are looked up next.
    paint(b);
    int allow = -1;
    for (const Drawn::Hit &h : b->hits)
        if (h.id == 1100) allow = h.id;
    ASSERT_EQ(allow, 1100);
    EXPECT_EQ(b->AccName(1100), "Allow");
    EXPECT_EQ(b->AccName(1101), "Refuse");
    // A click of the pointer on the painted button, as the user gives it.
    settle();
    wxRect r;
    for (const Drawn::Hit &h : b->hits)
        if (h.id == 1100) r = h.rect;
    wxPoint at = b->ClientToScreen(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
    // A real pointer click at the button's centre, moved into screen coordinates for xdotool.
    ASSERT_EQ(system(("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 1").c_str()), 0);
    EXPECT_TRUE(pump(3000, [] { return !answers.empty(); }));
    settle();
    EXPECT_EQ(answers, std::vector<bool>{true});
    // Answering leaves the bar shown, because it follows the view and the view has not changed.
    EXPECT_TRUE(b->IsShown());
}

TEST_F(AiPages, LongTitleIsCutAndTheBarIsInItsColours)
{
    AiBar *b = bar();
    // A 60-character title, so long that it has to be cut.
    request(std::string(60, 'W').c_str(), "wants to run", 30);
    b->Sync(false);
    wxImage im = paint(b);
    EXPECT_EQ(b->text_box.x, 290) << "40 + 240 + 10";
    // Sampled points: the left strip, the ground near the bottom and the top row.
    EXPECT_TRUE(near(im, 2, 24, tok.violet)) << "the accent strip in colour 13";
    EXPECT_TRUE(near(im, 12, 44, tok.violet_ground)) << "the ground in colour 30";
    EXPECT_TRUE(near(im, 450, 0, tok.violet_line)) << "the rule in colour 31";
}

TEST_F(AiPages, MenuFromATable)
{
    // In the table, id 0 with an empty label is a separator and id 0 with a label opens a submenu.
    // Entries whose second field is 1 go into that submenu. The third field is enabled, the fourth
    // checked.
    sai_menu_entry_t table[] = {
        {1, 0, true, true, "Switch"},  {0, 0, true, false, ""},      {3, 0, false, false, "Activity"},
        {0, 0, true, false, "Before"}, {7, 1, true, true, "Ask"},    {8, 1, true, false, "Do not ask"},
        {9, 0, true, false, "Local URL"},
    };
    wxMenu popup;
    ai_menu_fill(&popup, table, 7);
    wxMenu *in = nullptr;
    // Items are found under 100 plus the table's id, so 1 becomes 101.
    wxMenuItem *sw = popup.FindItem(101, &in);
    ASSERT_TRUE(sw);
    EXPECT_TRUE(sw->IsCheckable() && sw->IsChecked());
    EXPECT_EQ(in, &popup);
    EXPECT_TRUE(popup.FindItemByPosition(1)->IsSeparator());
    EXPECT_FALSE(popup.FindItem(103)->IsEnabled());
    wxMenuItem *ask = popup.FindItem(107, &in);
    ASSERT_TRUE(ask);
    EXPECT_NE(in, &popup) << "inside the submenu";
    EXPECT_EQ(popup.FindItemByPosition(3)->GetItemLabelText(), "Before");
    EXPECT_TRUE(ask->IsChecked());
    EXPECT_FALSE(popup.FindItem(108)->IsCheckable());
    popup.FindItem(109, &in);
    EXPECT_EQ(in, &popup) << "back at the top level after the submenu";
    // Five top-level items: Switch, the separator, Activity, the Before submenu and Local URL.
    EXPECT_EQ(popup.GetMenuItemCount(), 5u);
}

int link_buttons(wxWindow *w)
{
    // Counts command-link buttons through the whole child tree.
    int n = dynamic_cast<wxCommandLinkButton *>(w) ? 1 : 0;
    for (wxWindow *c : w->GetChildren()) n += link_buttons(c);
    return n;
}

// A zeroed snapshot lets the switch take its endpoint's answer.
void endpoint_wait(void)
{
    // Feeds up to 500 updates 10 ms apart, about 5 s, until the endpoint reports its port.
    static bridge_state_t s{};
    for (int i = 0; i < 500 && sai_http_now() <= 0; i++) {
        sai_update(&s);
        wxMilliSleep(10);
    }
}

TEST_F(AiPages, ConnectDialogHasOneButtonPerWay)
{
    // With the endpoint off, the dialog has six ways.
    wxDialog *closed = ai_connect_test(frame);
    settle();
    EXPECT_EQ(link_buttons(closed), 6);
    sac_fake_host *host = sac_host_start();
    ASSERT_TRUE(host);
    // Turning on the HTTP setting and the switch starts the endpoint; 40123 is the port it must
    // report.
    sai_settings()->http = true;
    sai_switch(true);
    endpoint_wait();
    EXPECT_EQ(sai_http_now(), 40123);
    wxDialog *open = ai_connect_test(frame);
    settle();
    // One more button once the endpoint is up.
    EXPECT_EQ(link_buttons(open), 7);
    EXPECT_EQ(link_buttons(closed), 6) << "a dialog built earlier keeps its buttons";
    sai_switch(false);
    sai_settings()->http = false;
    sac_host_stop(host);
    open->Destroy();
    closed->Destroy();
    settle();
}

TEST_F(AiPages, ClipboardBothWays)
{
    std::string out = desk.dir + "/clip.txt";
    ASSERT_TRUE(clip_set("G0 X1 — ok"));
    // xclip runs in the background so system returns at once. The window can then serve the
    // clipboard from its event loop, which pump keeps running.
    ASSERT_EQ(system(("xclip -o -selection clipboard > '" + out + "' 2>/dev/null &").c_str()), 0);
    EXPECT_TRUE(pump(5000, [&] { return file_text(out) == "G0 X1 — ok"; })) << file_text(out);

    // A program put there by another program reaches the paste check (nothing shown in the self-test).
    vars.self_test = true;
    // A reply with a fenced gcode block, put on the clipboard by another program.
    ASSERT_EQ(system("printf 'Here:\\n```gcode\\nG21 G90\\nG0 X5\\nM30\\n```\\n' | xclip -i -selection clipboard"), 0);
    settle();   // the window hears that it no longer owns the clipboard
    ai_paste(frame);
    // One program found and held for loading.
    EXPECT_EQ(sai_paste_load(), 1) << "the program waited for the user's OK";
    ASSERT_EQ(system("printf 'I cannot help with that.' | xclip -i -selection clipboard"), 0);
    settle();
    ai_paste(frame);
    // Text with no program loads nothing.
    EXPECT_EQ(sai_paste_load(), 0);
}

TEST_F(AiPages, InstallLinksReachTheirHandlers)
{
    ai_start(frame, nullptr, false);
    for (int kind : {2, 3, 4}) {
        char link[2000];
        ASSERT_TRUE(sai_deeplink(kind, link, sizeof link));
        // The scheme is the text before the link's first colon.
        std::string scheme(link, strchr(link, ':') - link);
        std::string opened = desk.dir + "/opened-" + scheme;
        // Removes the previous output so the check waits for this open only.
        unlink(opened.c_str());
        EXPECT_TRUE(open_url(link)) << link;
        // Launching a handler can take a while, so the test waits up to 10 s.
        EXPECT_TRUE(pump(10000, [&] { return file_text(opened) == link; })) << scheme << ": " << file_text(opened);
    }
    vars.self_test = true;
    EXPECT_FALSE(open_url("vscode:extension/x")) << "no link opens during the self-test";
    ai_end();
}

}  // namespace
