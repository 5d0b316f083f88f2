// The assistant window on the tests' private X server over the real chat model, which talks to
// the scripted provider on the loopback address; the twin host's client is played by the chat
// model's fixture (tool results from sch_played). Every check reads the controls' content.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/mstream.h>
#include <wx/richtext/richtextctrl.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "../ai/ai_fake_provider.h"
#include "../studio/sch_fixture.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/prefs.h"
#include "pages/assistant.h"
#include "pages/pages.h"
#include "studio/studio_ai.h"
#include "studio/studio_chat.h"
#include "studio_support/studio_viewer.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "wx_env.h"

namespace {

// A state and log folder of the process's own, set before anything reads the settings.
struct assistant_folders {
    std::string dir;
    assistant_folders()
    {
        char t[] = "/tmp/kr5-assistant-XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        (void)!system(("mkdir -p '" + dir + "/state' '" + dir + "/logs'").c_str());
        setenv("FERROWVALE_STATE_DIR", (dir + "/state").c_str(), 1);
        setenv("FERROWVALE_LOGDIR", (dir + "/logs").c_str(), 1);
    }
    ~assistant_folders() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
} folders;

int inits = 0;                  // sch_init calls
std::vector<std::string> said;  // the AI switch's log lines

}  // namespace

extern "C" void __real__Z8sch_initPK11sch_hooks_t(const sch_hooks_t *hooks);
extern "C" void __wrap__Z8sch_initPK11sch_hooks_t(const sch_hooks_t *hooks)
{
    inits++;
    __real__Z8sch_initPK11sch_hooks_t(hooks);
}

namespace {

std::string png_b64(int width, int height)
{
    wxImage im(width, height);
    im.SetRGB(wxRect(0, 0, width, height), 40, 120, 200);
    wxMemoryOutputStream out;
    if (!im.SaveFile(out, wxBITMAP_TYPE_PNG)) return "";
    std::string bytes(out.GetLength(), 0);
    out.CopyTo(bytes.data(), bytes.size());
    jb_buf b{};
    jb_base64(&b, bytes.data(), bytes.size());
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

// A tool result with a wide picture, one that does not decode, and a small one.
std::string pictures_result(void)
{
    auto image = [](const std::string &data) {
        return ",{\"type\":\"image\",\"data\":\"" + data + "\",\"mimeType\":\"image/png\"}";
    };
    return "{\"content\":[{\"type\":\"text\",\"text\":\"drawn\"}" + image(png_b64(1500, 90)) + image(sch_png(30, 20)) +
           image(png_b64(40, 10)) + "],\"isError\":false}";
}

std::string tool_call(const char *name)
{
    return openai_reply("\"\"", std::string("[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"") + name +
                                    "\",\"arguments\":\"{}\"}}]");
}

wxFrame *main_top = nullptr;
studio_vars vars;
wxStyledTextCtrl *listing = nullptr;
bridge_state_t snapshot{};

StudioFrame *frame(void) { return reinterpret_cast<StudioFrame *>(&vars); }

// The main window as the assistant sees it: a frame, its listing and its snapshot.
void main_window(void)
{
    if (main_top) return;
    prefs_load();
    i18n_select("en");
    tokens_set(false);
    main_top = new wxFrame(nullptr, wxID_ANY, "main", wxPoint(100, 50), wxSize(1100, 800));
    listing = new wxStyledTextCtrl(main_top, wxID_ANY);
    studio_hook.vars = [](StudioFrame *f) { return reinterpret_cast<studio_vars *>(f); };
    studio_hook.top = [](StudioFrame *) { return (wxTopLevelWindow *)main_top; };
    studio_hook.listing = [](StudioFrame *, int k) { return k == 0 ? listing : nullptr; };
    studio_hook.state = [] { return (const bridge_state_t *)&snapshot; };
    sai_on_log([](const char *line) { said.push_back(line); });
    main_top->Show();
    settle();
}

void choose(wxChoice *c, int index)
{
    c->SetSelection(index);
    wxCommandEvent e(wxEVT_CHOICE, c->GetId());
    e.SetInt(index);
    e.SetEventObject(c);
    c->ProcessWindowEvent(e);
}

void click(wxButton *b)
{
    wxCommandEvent e(wxEVT_BUTTON, b->GetId());
    e.SetEventObject(b);
    b->ProcessWindowEvent(e);
}

struct Assistant : testing::Test {
    AssistantWindow *w = nullptr;

    void SetUp() override
    {
        main_window();
        sch_played = sch_played_t{};
        assistant_open(frame());
        w = assistant_window();
        ASSERT_TRUE(w);
        w->HideSheet();
        click(w->new_conversation);
        w->message->ChangeValue("");
        settle();
    }
    // Provider, base URL and model typed into the window's fields.
    void local(const FakeProvider &fake, int preset = 7)
    {
        choose(w->provider, preset);
        w->base->SetValue(fake.base());
        w->model->SetValue("m1");
    }
    // Until the turn ended and the window shows every item.
    bool turn_shown(int at_least)
    {
        return pump(20000, [&] {
            const sch_panel_t *p = sch_panel();
            return !sch_busy() && p->count >= at_least && w->items_shown == p->count;
        });
    }
    std::string text() { return std::string(w->view->GetValue().utf8_str()); }
    // A text's position in the view: the view's text leaves out the pictures, which take one place each.
    long at(const char *what)
    {
        size_t found = w->view->GetValue().find(wxString::FromUTF8(what));
        if (found == wxString::npos) return -1;
        long pos = (long)found;
        for (const auto &picture : w->pictures)
            if (picture.first <= pos) pos++;
        return pos;
    }
    wxRichTextAttr style(long pos)
    {
        wxRichTextAttr a;
        w->view->GetStyle(pos, a);
        return a;
    }
    // The pictures in the conversation view, in order, with their stored sizes.
    std::vector<wxSize> images()
    {
        std::vector<wxSize> out;
        wxRichTextObjectList &paras = w->view->GetBuffer().GetChildren();
        for (wxRichTextObject *p : paras)
            for (wxRichTextObject *o : static_cast<wxRichTextCompositeObject *>(p)->GetChildren())
                if (auto *im = dynamic_cast<wxRichTextImage *>(o)) {
                    wxImage data;
                    im->GetImageBlock().Load(data);
                    out.push_back(data.GetSize());
                }
        return out;
    }
    // A double-click on the character at a text position, as the view receives it.
    void double_click(long pos)
    {
        wxRect r;
        ASSERT_TRUE(w->view->GetCaretPositionForIndex(pos, r));
        wxPoint p = w->view->GetPhysicalPoint(wxPoint(r.x + 2, r.y + r.height / 2));
        wxMouseEvent e(wxEVT_LEFT_DCLICK);
        e.SetPosition(p);
        e.SetEventObject(w->view);
        w->view->ProcessWindowEvent(e);
    }
};

bool same_colour(const wxColour &c, uint32_t rgb)
{
    return c.IsOk() && ((uint32_t)c.Red() << 16 | (uint32_t)c.Green() << 8 | c.Blue()) == rgb;
}

// In a process of its own (see CMakeLists.txt): the first open starts the model from the settings.
TEST(AssistantFirst, OpenShowsTheSettingsAndPlacesTheWindow)
{
    if (assistant_window()) GTEST_SKIP() << "needs a process of its own";
    main_window();
    prefs_set_num("chat.preset", 7);
    prefs_set_str("chat.base", "http://127.0.0.1:9/v1");
    prefs_set_str("chat.model", "m0");
    ASSERT_EQ(assistant_window(), nullptr);
    assistant_open(frame());
    AssistantWindow *w = assistant_window();
    ASSERT_TRUE(w);
    settle();
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(w->provider->GetSelection(), 7);
    EXPECT_EQ(w->provider->GetString(7), "Ollama (local)");
    EXPECT_EQ(w->base->GetValue(), "http://127.0.0.1:9/v1");
    EXPECT_EQ(w->model->GetValue(), "m0");
    EXPECT_EQ(w->key->GetHint(), wxString::FromUTF8(sch_panel()->key_hint));
    EXPECT_TRUE(w->view->IsEmpty());
    EXPECT_EQ(w->GetTitle(), "AI assistant (the twin's tools; your own key or a local model)");
    EXPECT_EQ(w->message->GetHint(), wxString::FromUTF8(sch_label(9)));
    EXPECT_EQ(w->GetMinSize(), wxSize(640, 420));
    EXPECT_EQ(w->GetSize(), wxSize(760, 640));
    wxPoint m = main_top->GetPosition();
    EXPECT_EQ(w->GetPosition(), wxPoint(m.x + main_top->GetSize().x - 760 - 24, m.y + 80));
    EXPECT_TRUE(w->IsShown());
}

// In a process of its own: during the window's self-test the model gets a folder of its own, so it
// neither reads nor writes the user's settings, and the window stays where the toolkit put it.
TEST(AssistantFirst, SelfTestKeepsTheSettingsAlone)
{
    if (assistant_window()) GTEST_SKIP() << "needs a process of its own";
    main_window();
    prefs_set_num("chat.preset", 7);
    vars.self_test = true;
    assistant_open(frame());
    AssistantWindow *w = assistant_window();
    ASSERT_TRUE(w);
    settle();
    EXPECT_EQ(w->provider->GetSelection(), 0) << "the settings' provider is not read";
    wxPoint m = main_top->GetPosition();
    EXPECT_NE(w->GetPosition(), wxPoint(m.x + main_top->GetSize().x - 760 - 24, m.y + 80));
    FakeProvider fake("{\"replies\":[" + openai_reply("\"ok\"") + "]}");
    choose(w->provider, 6);
    w->base->SetValue(fake.base());
    w->model->SetValue("m1");
    w->message->ChangeValue("hi");
    w->Send();
    EXPECT_TRUE(pump(20000, [&] { return !sch_busy() && w->items_shown == 2; }));
    EXPECT_EQ(prefs_num("chat.preset", -1), 7) << "the self-test's choice is not saved";
    assistant_end();
    vars.self_test = false;
}

// In a process of its own: the assistant window goes with the main window, and a poll or a wake
// from the model afterwards reaches no window.
TEST(AssistantFirst, ClosingTheMainWindowTakesTheAssistantAlong)
{
    main_window();
    assistant_open(frame());
    ASSERT_TRUE(assistant_window());
    main_top->Destroy();
    settle();
    main_top = nullptr;
    EXPECT_EQ(assistant_window(), nullptr);
    assistant_poll();
    wxTheApp->CallAfter([] { assistant_poll(); });
    settle();
    EXPECT_FALSE(assistant_test_cloud_sheet("x"));
    assistant_end();
}

// A turn with a tool's pictures: the labels in their colours, a picture scaled to the view, one
// shown as its alt text, one whose file went, and the captions; double-clicks open pictures.
TEST_F(Assistant, TurnShowsLabelsPicturesAndCaptions)
{
    FakeProvider fake("{\"replies\":[" + tool_call("result_image") + "," + openai_reply("\"All done.\"") + "]}");
    sch_played.tool_result = pictures_result();
    local(fake);
    w->message->ChangeValue("Show me the part");
    click(w->send);
    EXPECT_EQ(w->message->GetValue(), "");
    // The turn runs to its end before the window draws it, so that one picture's file can go first.
    for (double end = plat_now() + 20; plat_now() < end && (sch_poll(), sch_busy());) plat_sleep(0.01);
    sch_item_t small;
    ASSERT_TRUE(sch_item(4, &small));
    ASSERT_EQ(small.kind, 5);
    ASSERT_EQ(unlink(small.path), 0);
    ASSERT_TRUE(turn_shown(7));

    std::string t = text();
    EXPECT_EQ(t.rfind("You: Show me the part\n", 0), 0u) << t;
    EXPECT_TRUE(same_colour(style(0).GetTextColour(), 0x164696));
    EXPECT_EQ(style(0).GetFontWeight(), wxFONTWEIGHT_BOLD);
    long ai = at("AI: All done.");
    ASSERT_GE(ai, 0) << t;
    EXPECT_TRUE(same_colour(style(ai).GetTextColour(), 0x202428));
    EXPECT_EQ(style(ai).GetFontWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_NE(style(ai + 6).GetFontWeight(), wxFONTWEIGHT_BOLD) << "the answer itself is not bold";

    std::vector<wxSize> pics = images();
    ASSERT_EQ(pics.size(), 1u) << "one picture decodes; the others show their alt text";
    // Scaled to the view's width when it was drawn (before or after its scroll bar came).
    int widest = pics[0].x;
    EXPECT_GE(widest, w->view->GetClientSize().x - 40);
    EXPECT_LE(widest, w->view->GetSize().x - 40);
    EXPECT_EQ(pics[0].y, std::max(1, 90 * widest / 1500));
    ASSERT_EQ(w->pictures.size(), 1u);
    long picture = w->pictures.begin()->first;
    EXPECT_EQ(w->pictures.begin()->second, 0);
    size_t alts = 0;
    for (size_t p = 0; (p = t.find("Result picture\n\n    (Double-click", p)) != std::string::npos; p++) alts++;
    EXPECT_EQ(alts, 2u) << t;
    long caption = at("(Double-click the picture to enlarge it or save it)");
    ASSERT_GT(caption, picture);
    EXPECT_TRUE(same_colour(style(caption).GetTextColour(), 0x6e747c));

    sch_item_t first;
    ASSERT_TRUE(sch_item(2, &first));
    int opened = siv_count();
    double_click(picture + 1);
    ASSERT_EQ(siv_count(), opened + 1) << "the character after the picture opens it";
    EXPECT_STREQ(siv_path(siv_current()), first.path);
    EXPECT_NE(std::string(siv_title(siv_current())).find("no. 1"), std::string::npos) << siv_title(siv_current());
    double_click(ai + 8);
    EXPECT_EQ(siv_count(), opened + 1) << "ordinary text opens nothing";
}

// The first send with the switch off turns it on without a question and says so; with attaching
// on, the provider gets the listing under the program's file name.
TEST_F(Assistant, FirstSendTurnsTheSwitchOnAndAttachesTheProgram)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"fine\"") + "]}");
    local(fake);
    sai_switch(false);
    said.clear();
    listing->SetText("G21 G90\nG0 X5\n");
    snprintf(snapshot.job.name, sizeof snapshot.job.name, "/work/jobs/bracket.nc");
    w->attach->SetValue(true);
    wxCommandEvent tick(wxEVT_CHECKBOX, w->attach->GetId());
    tick.SetInt(1);
    w->attach->ProcessWindowEvent(tick);
    w->message->ChangeValue("check it");
    w->Send();
    ASSERT_TRUE(turn_shown(2));
    EXPECT_TRUE(sai_settings()->on);
    std::string line = "» The AI panel turned the AI switch on: the model can read the window's program; before it changes the "
                       "machine, the window asks you";
    EXPECT_NE(std::find(said.begin(), said.end(), line), said.end());
    std::vector<FakeRequest> r = fake.requests();
    ASSERT_FALSE(r.empty());
    EXPECT_NE(r[0].body.find("Program bracket.nc"), std::string::npos) << r[0].body;
    EXPECT_NE(r[0].body.find("G0 X5"), std::string::npos);
    sai_switch(false);
    snapshot = bridge_state_t{};
}

// Opening again shows the same window and conversation; the model is not started again; New
// conversation starts the view over; a language change keeps the chosen provider.
TEST_F(Assistant, ReopenNewConversationAndLanguage)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"one\"") + "," + openai_reply("\"two\"") + "]}");
    local(fake);
    w->message->ChangeValue("first");
    w->Send();
    ASSERT_TRUE(turn_shown(2));
    std::string before = text();
    int started = inits;
    w->Close();   // the window manager's close hides it
    settle();
    EXPECT_FALSE(w->IsShown());
    assistant_open(frame());
    EXPECT_EQ(assistant_window(), w);
    EXPECT_TRUE(w->IsShown());
    EXPECT_EQ(inits, started);
    EXPECT_EQ(text(), before);

    click(w->new_conversation);
    EXPECT_TRUE(w->view->IsEmpty());
    EXPECT_EQ(w->items_shown, 0);
    w->message->ChangeValue("second");
    w->Send();
    ASSERT_TRUE(turn_shown(2));
    EXPECT_EQ(text().rfind("You: second\n", 0), 0u) << text();

    ASSERT_TRUE(i18n_select("de"));
    assistant_relang();
    EXPECT_EQ(w->provider->GetSelection(), 7);
    EXPECT_EQ(w->GetTitle(), wxString::FromUTF8(sch_label(0)));
    EXPECT_EQ(w->send->GetLabel(), "Senden");
    i18n_select("en");
    assistant_relang();
}

// Keys typed into the message field: Enter sends, Shift+Enter starts a line, Enter with the
// sheet shown does nothing, Escape closes the sheet.
TEST_F(Assistant, KeysInTheMessageField)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"ok\"") + "]}");
    local(fake);
    w->Raise();
    w->message->SetFocus();
    ASSERT_TRUE(pump(3000, [&] { return wxWindow::FindFocus() == w->message; }));
    wxUIActionSimulator sim;
    sim.Text("ab");
    sim.Char(WXK_RETURN, wxMOD_SHIFT);
    sim.Text("c");
    ASSERT_TRUE(pump(3000, [&] { return w->message->GetValue() == "ab\nc"; })) << w->message->GetValue();
    EXPECT_EQ(sch_panel()->count, 0);
    sim.Char(WXK_RETURN);
    ASSERT_TRUE(turn_shown(2));
    EXPECT_EQ(w->message->GetValue(), "");
    EXPECT_EQ(text().rfind("You: ab\nc\n", 0), 0u) << text();

    // A cloud service not agreed to holds the message in the sheet.
    choose(w->provider, 8);
    w->base->SetValue("http://models.example.net/v1");
    w->message->SetFocus();
    sim.Text("xy");
    sim.Char(WXK_RETURN);
    ASSERT_TRUE(pump(3000, [&] { return w->sheet->IsShown(); }));
    int count = sch_panel()->count;
    w->message->SetFocus();
    ASSERT_TRUE(pump(3000, [&] { return wxWindow::FindFocus() == w->message; }));
    sim.Char(WXK_RETURN);
    settle();
    EXPECT_TRUE(w->sheet->IsShown());
    EXPECT_EQ(w->message->GetValue(), "xy") << "no new line, nothing sent";
    EXPECT_EQ(sch_panel()->count, count);
    sim.Char(WXK_ESCAPE);
    ASSERT_TRUE(pump(3000, [&] { return !w->sheet->IsShown(); }));
    EXPECT_EQ(w->message->GetValue(), "xy");
    char kept[300] = "";
    EXPECT_STREQ(prefs_str("chat.cloud_ok.custom@models.example.net", "", kept, sizeof kept), "");
}

// The sheet: the self-test's check, its list with and without attaching, Escape in the sheet,
// "Use a local model…", and Send that agrees and sends the held message.
TEST_F(Assistant, CloudSheet)
{
    choose(w->provider, 8);
    w->base->SetValue("http://models.example.net/v1");
    EXPECT_TRUE(assistant_test_cloud_sheet("Check this"));
    EXPECT_FALSE(w->sheet->IsShown());
    EXPECT_EQ(w->message->GetValue(), "");

    for (bool on : {false, true}) {
        sch_set_attach(on);
        w->message->ChangeValue("hello");
        w->Send();
        ASSERT_TRUE(w->sheet->IsShown());
        EXPECT_EQ(w->sheet_title->GetLabel(), "What goes to models.example.net");
        wxString list = w->sheet_list->GetLabel();
        EXPECT_EQ(list.Freq('\n') + 1, on ? 3 : 2) << list;
        EXPECT_TRUE(list.StartsWith(wxString::FromUTF8("\u2022 Your message")));
        EXPECT_EQ(w->message->GetValue(), "hello");
        EXPECT_EQ(sch_panel()->count, 0);
        // Escape with the focus in the sheet closes it and records nothing.
        ASSERT_TRUE(pump(3000, [&] { return wxWindow::FindFocus() == w->sheet_send; }));
        wxUIActionSimulator().Char(WXK_ESCAPE);
        ASSERT_TRUE(pump(3000, [&] { return !w->sheet->IsShown(); }));
    }
    char kept[300] = "";
    EXPECT_STREQ(prefs_str("chat.cloud_ok.custom@models.example.net", "", kept, sizeof kept), "");

    w->Send();
    ASSERT_TRUE(w->sheet->IsShown());
    click(w->sheet_local);
    EXPECT_FALSE(w->sheet->IsShown());
    EXPECT_EQ(w->provider->GetStringSelection(), "LM Studio (local)");
    EXPECT_EQ(w->message->GetValue(), "hello");
    EXPECT_TRUE(pump(3000, [&] { return wxWindow::FindFocus() == w->message; }));

    // 127.1 is this computer but does not read as a local model: the model takes the message and
    // its connection refuses the key over plain http, so nothing leaves the computer.
    choose(w->provider, 8);
    w->base->SetValue("http://127.1:9/v1");
    w->model->SetValue("m1");
    w->key->SetValue("sk-test");
    w->Send();
    ASSERT_TRUE(w->sheet->IsShown());
    click(w->sheet_send);
    EXPECT_FALSE(w->sheet->IsShown());
    EXPECT_STREQ(prefs_str("chat.cloud_ok.custom@127.1", "", kept, sizeof kept), "127.1");
    ASSERT_TRUE(turn_shown(2));
    EXPECT_EQ(w->message->GetValue(), "");
    EXPECT_EQ(text().rfind("You: hello\n", 0), 0u) << text();
    EXPECT_NE(text().find("(Error: "), std::string::npos) << text();
    w->message->ChangeValue("again");
    w->Send();
    EXPECT_FALSE(w->sheet->IsShown()) << "asked once for the service";
    EXPECT_EQ(w->message->GetValue(), "");
    ASSERT_TRUE(turn_shown(4));
}

// List models refills the box's list and keeps what the user typed; a saved key leaves the key
// field; in the dark theme the answers take the theme's text colour, the rest keep theirs.
TEST_F(Assistant, ModelListKeyAndDarkTheme)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"dark\"") + "]}");
    local(fake);
    sch_played.listing = true;
    sch_played.models = "[\"m1\",\"m2\",\"m3\"]";
    w->model->SetValue("typed-model");
    click(w->list_models);
    ASSERT_TRUE(pump(10000, [&] { return !sch_busy() && w->model->GetCount() == 3; })) << w->model->GetCount();
    EXPECT_EQ(w->model->GetString(2), "m3");
    EXPECT_EQ(w->model->GetValue(), "typed-model");
    EXPECT_STREQ(sch_panel()->model, "typed-model") << "refilling the list did not echo into the model";

    choose(w->provider, 8);
    EXPECT_TRUE(w->key->IsEnabled());
    w->key->SetValue("sk-saved");
    click(w->save_key);
    EXPECT_EQ(w->key->GetValue(), "");
    EXPECT_EQ(w->key->GetHint(), wxString::FromUTF8(sch_panel()->key_hint));

    local(fake);
    w->model->SetValue("m1");
    EXPECT_FALSE(w->key->IsEnabled()) << "a local model needs no key";
    tokens_set(true);
    w->message->ChangeValue("in the dark");
    w->Send();
    bool shown = turn_shown(2);
    tokens_set(false);
    ASSERT_TRUE(shown);
    long ai = at("AI: dark");
    ASSERT_GE(ai, 0) << text();
    EXPECT_TRUE(same_colour(style(ai + 5).GetTextColour(), 0xE8EDF2));
    EXPECT_TRUE(same_colour(style(0).GetTextColour(), 0x164696));
}

// The sheet as the screen shows it: its ground, a 1 px border and a 3 px band across the top.
TEST_F(Assistant, SheetPaintsItsBorderAndBand)
{
    choose(w->provider, 8);
    w->base->SetValue("http://models.example.net/v1");
    w->message->ChangeValue("paint");
    w->Send();
    ASSERT_TRUE(w->sheet->IsShown());
    w->Raise();
    settle();
    wxSize size = w->sheet->GetClientSize();
    wxPoint origin = w->sheet->ClientToScreen(wxPoint(0, 0));
    wxBitmap shot(size.x, size.y, 24);
    {
        wxScreenDC screen;
        wxMemoryDC into(shot);
        into.Blit(0, 0, size.x, size.y, &screen, origin.x, origin.y);
    }
    wxImage im = shot.ConvertToImage();
    auto at = [&](int x, int y) { return (uint32_t)im.GetRed(x, y) << 16 | (uint32_t)im.GetGreen(x, y) << 8 | im.GetBlue(x, y); };
    EXPECT_EQ(at(size.x / 2, 0), 0x6B4FD8u) << "the band in colour 13";
    EXPECT_EQ(at(size.x / 2, 2), 0x6B4FD8u);
    EXPECT_EQ(at(0, size.y / 2), 0xC3CBD3u) << "the border in colour 5";
    EXPECT_EQ(at(size.x - 1, size.y / 2), 0xC3CBD3u);
    EXPECT_EQ(at(size.x / 2, size.y - 1), 0xC3CBD3u);
    EXPECT_EQ(at(size.x - 3, 5), 0xFFFFFFu) << "the ground in colour 1";
    w->HideSheet();
}

// In a view narrower than 240 px the widest picture is 200 px; a narrower picture keeps its size
// and a flat wide one keeps a height of 1 px.
TEST_F(Assistant, PictureLimitsInANarrowView)
{
    FakeProvider fake("{\"replies\":[" + tool_call("result_image") + "," + openai_reply("\"ok\"") + "]}");
    sch_played.tool_result = "{\"content\":[{\"type\":\"image\",\"data\":\"" + png_b64(3000, 1) +
                             "\",\"mimeType\":\"image/png\"},{\"type\":\"image\",\"data\":\"" + png_b64(40, 10) +
                             "\",\"mimeType\":\"image/png\"}],\"isError\":false}";
    local(fake);
    w->message->ChangeValue("flat");
    w->Send();
    for (double end = plat_now() + 20; plat_now() < end && (sch_poll(), sch_busy());) plat_sleep(0.01);
    ASSERT_FALSE(sch_busy());
    wxSize before = w->view->GetSize();
    w->view->SetSize(wxSize(180, before.y));   // drawn before the window lays the view out again
    ASSERT_LT(w->view->GetClientSize().x, 240);
    assistant_poll();
    std::vector<wxSize> pics = images();
    ASSERT_EQ(pics.size(), 2u) << text();
    EXPECT_EQ(pics[0], wxSize(200, 1));
    EXPECT_EQ(pics[1], wxSize(40, 10));
    w->panel->Layout();
}

// What the model refuses stays in the field; an empty field sends nothing.
TEST_F(Assistant, RefusedSendKeepsTheMessage)
{
    choose(w->provider, 7);
    w->base->SetValue("http://127.0.0.1:9/v1");
    w->model->SetValue("");
    w->message->ChangeValue("keep me");
    w->Send();
    EXPECT_EQ(w->message->GetValue(), "keep me");
    EXPECT_EQ(sch_panel()->count, 0);
    EXPECT_EQ(w->status->GetLabel(), wxString::FromUTF8(sch_panel()->status));
    w->message->ChangeValue("");
    w->model->SetValue("m1");
    w->Send();
    EXPECT_EQ(sch_panel()->count, 0);
    EXPECT_FALSE(w->sheet->IsShown());
}

}  // namespace
