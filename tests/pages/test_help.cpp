// The manual window, its page styling and the help key on the tests' private X server, over the
// fixture manual. Links to the web reach a browser handler of the test's own, registered with
// the desktop's XDG files before the toolkit starts.
#include <gtest/gtest.h>

#include <string>

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/htmllbox.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/json.h"
#include "pages/help_window.h"
#include "test_files.h"
#include "widgets/tokens.h"
#include "wx_env.h"

// Folder of the fixture manual; SetUp points FERROWVALE_MANUAL_DIR at it before each test, and the
// page-colour test copies its contents into a temporary folder of its own.
static const char *hw_fixture = MANUAL_FIXTURE;

// The browser handler: a desktop entry for https links that writes the link it was given.
static std::string hw_xdg_setup(void)
{
    // The lambda runs once per process, so every read of hw_xdg sees the same folder; mkdtemp
    // fills in the XXXXXX of t in place, and a failure falls back to /tmp itself.
    static std::string dir = [] {
        char t[] = "/tmp/kr5-help-xdg-XXXXXX";
        std::string d = mkdtemp(t) ? t : "/tmp";
        std::string cmd = "mkdir -p '" + d + "/data/applications' '" + d + "/config'";
        // If the folders cannot be made, the handler and the XDG variables are never set up, and
        // the link test's wait for "opened" runs out.
        if (system(cmd.c_str())) return d;
        // Exec hands the link to sh as $1 through %u, and the handler writes it, plus echo's
        // newline, to <dir>/opened, which the link test polls.
        file_put(d + "/data/applications/kr5-test-browser.desktop",
                 "[Desktop Entry]\nType=Application\nName=Test browser\nExec=sh -c 'echo \"$1\" > " + d +
                     "/opened' sh %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
        // Makes the entry above the default handler for both https and http links.
        file_put(d + "/config/mimeapps.list",
                 "[Default Applications]\nx-scheme-handler/https=kr5-test-browser.desktop\n"
                 "x-scheme-handler/http=kr5-test-browser.desktop\n");
        // Each XDG lookup now starts in the temporary folders; XDG_DATA_DIRS keeps the usual
        // system folders after it, so other associations can still be found.
        setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (d + "/data:/usr/local/share:/usr/share").c_str(), 1);
        // Clears any BROWSER choice inherited from the environment, leaving the XDG association
        // above as the one named here.
        unsetenv("BROWSER");
        return d;
    }();
    return dir;
}
// Initialised during static initialisation, before main and so before the toolkit starts; the link
// test reads the folder from it.
[[maybe_unused]] static const std::string hw_xdg = hw_xdg_setup();

// help_window() gives the single manual window, or null when none is open; the cast reaches the
// HelpWindow members the tests check.
static HelpWindow *hw_win(void) { return static_cast<HelpWindow *>(help_window()); }

// Parses the text and hands the tree to help_place_read, which sets the kept window place for the
// next open; the tree is freed afterwards.
static void hw_place(const char *json)
{
    json_node *doc = json_parse(json, nullptr, 0);
    help_place_read(doc);
    json_free(doc);
}

// Each test starts with light colours, no manual loaded, the fixture manual as the manual folder
// and an empty kept place, so help_place_json() starts as "".
struct Help : testing::Test {
    void SetUp() override
    {
        // As the program: pictures of pages load, and the toolkit's messages go to stderr
        // rather than into a dialog at the end.
        static bool once = [] {
            wxInitAllImageHandlers();
            // SetActiveTarget returns the previous target, which is deleted here.
            delete wxLog::SetActiveTarget(new wxLogStderr);
            return true;
        }();
        (void)once;
        tokens_set(false);
        shp_free();
        setenv("FERROWVALE_MANUAL_DIR", hw_fixture, 1);
        hw_place(R"({"help":{}})");
    }
    void TearDown() override
    {
        // Destroy only queues the deletion; settle() lets it finish before the next test opens the
        // window again.
        if (wxWindow *w = help_window()) w->Destroy();
        settle();
        tokens_set(false);
        unsetenv("FERROWVALE_MANUAL_DIR");
        shp_free();
    }
};

// Pixels of the given colour in the page view's cells, drawn as the view draws them.
static int hw_pixels(HelpWindow *w, const wxColour &c)
{
    // Only the client area is counted: the page is drawn from its top, so content scrolled below
    // the view is left out.
    wxSize size = w->doc->GetClientSize();
    wxBitmap shot(size.x, size.y, 24);
    {
        wxMemoryDC mem(shot);
        mem.SetBackground(*wxWHITE_BRUSH);
        mem.Clear();
        wxHtmlRenderingInfo info;
        wxDefaultHtmlRenderingStyle style;
        info.SetStyle(&style);
        // Draws the view's parsed cells straight into the bitmap with the default rendering style,
        // with no selection and the same highlight colours as on screen.
        w->doc->GetInternalRepresentation()->Draw(mem, 0, 0, 0, size.y, info);
    }
    wxImage im = shot.ConvertToImage();
    int n = 0;
    for (int y = 0; y < size.y; y++)
        for (int x = 0; x < size.x; x++) n += wxColour(im.GetRed(x, y), im.GetGreen(x, y), im.GetBlue(x, y)) == c;
    return n;
}

TEST_F(Help, PageColoursFollowTheThemeAndPrintingIsLight)
{
    ASSERT_EQ(shp_load("en"), 1);
    wxString light = page_of("user/probing.html#edge", "", false);
    EXPECT_NE(light.Find("<body bgcolor=\"#FFFFFF\" text=\"#0E1318\" link=\"#066A84\">"), wxNOT_FOUND);
    EXPECT_NE(light.Find("color:#E1F2F6"), wxNOT_FOUND);
    // The third argument asks for the printed page; it equals the light page built from the
    // "#edge" link, so the anchor does not change the page text.
    EXPECT_EQ(page_of("user/probing.html", "", true), light);

    tokens_set(true);
    wxString dark = page_of("user/probing.html", "spindle", false);
    EXPECT_NE(dark.Find("<body bgcolor=\"#11171D\" text=\"#E8EDF2\" link=\"#7FE3F6\">"), wxNOT_FOUND);
    EXPECT_NE(dark.Find("color:#0B2A35"), wxNOT_FOUND);
    // The highlighted word keeps the page's own case and is wrapped in the highlight colour.
    EXPECT_NE(dark.Find("<font bgcolor=\"#6B5410\">SPINDLE</font>"), wxNOT_FOUND);
    // The printed page stays light even while the screen is dark, and tok is left dark afterwards.
    EXPECT_EQ(page_of("user/probing.html", "", true), light);
    EXPECT_TRUE(tok.dark);
    EXPECT_EQ(tok.panel, wxColour(0x11, 0x17, 0x1D));
    EXPECT_TRUE(page_of("missing.html", "", false).empty());

    TempDir t;
    ASSERT_EQ(system(("cp -r '" + std::string(hw_fixture) + "/.' '" + t.path + "'").c_str()), 0);
    // The tokens are still dark here, so @note-bg@ becomes the dark note colour seen above; a body
    // that already has attributes is left as written, with no colours added.
    write_text(t / "en/classy.html", "<html><body class=\"x\"><p>@note-bg@</p></body></html>");
    shp_free();
    setenv("FERROWVALE_MANUAL_DIR", t.path.c_str(), 1);
    ASSERT_EQ(shp_load("en"), 1);
    // The copied manual takes effect only after shp_free() and a fresh load from the new folder.
    EXPECT_EQ(page_of("classy.html", "", false), "<html><body class=\"x\"><p>#0B2A35</p></body></html>");
}

TEST_F(Help, OpensAtTheFirstChapterAndFollowsTopicsAndLinks)
{
    help_open(nullptr, "");
    HelpWindow *w = hw_win();
    ASSERT_NE(w, nullptr);
    settle();
    EXPECT_TRUE(help_test_installed());
    EXPECT_EQ(help_test_file(), "user/start.html");
    // rfind(…, 0) == 0 checks only that the text starts with these lines.
    EXPECT_EQ(help_test_text().rfind("Getting started\nWelcome to the KR-5.\nPower on\n", 0), 0u) << help_test_text();
    EXPECT_NE(w->doc->ToText().Find("Welcome to the KR-5."), wxNOT_FOUND);
    EXPECT_EQ(help_test_crumb(), "User guide › Getting started");
    ASSERT_TRUE(w->tree->GetSelection().IsOk());
    EXPECT_EQ(w->tree->GetItemText(w->tree->GetSelection()), "Getting started");
    EXPECT_FALSE(w->back->IsEnabled());
    EXPECT_FALSE(w->forward->IsEnabled());

    help_open(nullptr, "probe.panel");
    EXPECT_EQ(hw_win(), w);   // the one window
    EXPECT_EQ(help_test_file(), "user/probing.html");
    EXPECT_EQ(w->anchor, "edge");
    EXPECT_EQ(help_test_crumb(), "User guide › Probing › Edge finding");
    EXPECT_EQ(w->tree->GetItemText(w->tree->GetSelection()), "Edge finding");
    EXPECT_TRUE(w->back->IsEnabled());

    // The unknown topic still adds a history entry, the shown page without its anchor: start,
    // probing#edge, probing.
    help_open(nullptr, "no.such.topic");   // the shown page, from its top
    EXPECT_EQ(help_test_file(), "user/probing.html");
    EXPECT_EQ(w->anchor, "");
    EXPECT_EQ(w->history.size(), 3u);

    // The link is resolved against user/probing.html, so "../other.html" lands at the manual's top
    // level.
    w->Follow("../other.html#a");
    EXPECT_EQ(help_test_file(), "other.html");
    EXPECT_EQ(w->anchor, "a");
    w->Follow("../../../user/start.html");   // climbing above the language folder stays inside
    EXPECT_EQ(help_test_file(), "user/start.html");
    size_t steps = w->history.size();
    int at = w->pos;
    // Web links go to the desktop's browser and leave the page, the history and its position as
    // they were.
    w->Follow("https://example.com/kr5");
    EXPECT_EQ(help_test_file(), "user/start.html");
    EXPECT_EQ(w->history.size(), steps);
    EXPECT_EQ(w->pos, at);
    std::string opened;
    // Polls for up to 300 × 10 ms, yielding so the launch can run, until the handler has written
    // the file.
    for (int i = 0; i < 300 && opened.empty(); i++) {
        wxMilliSleep(10);
        wxTheApp->Yield(true);
        auto bytes = file_bytes(hw_xdg + "/opened");
        opened.assign(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(opened, "https://example.com/kr5\n");

    // History is start, probing#edge, probing, other#a, start; two steps back leave pos on
    // probing, and following "#links" drops the two entries ahead, for 4 in all.
    w->Back();
    w->Back();
    EXPECT_EQ(help_test_file(), "user/probing.html");
    EXPECT_TRUE(w->forward->IsEnabled());
    w->Follow("#links");   // drops what was ahead
    EXPECT_EQ(w->history.back(), "user/probing.html#links");
    EXPECT_FALSE(w->forward->IsEnabled());
    EXPECT_EQ(w->history.size(), 4u);
}

TEST_F(Help, SearchShowsRowsHighlightsAndFollowsTheLanguage)
{
    help_open(nullptr, "");
    HelpWindow *w = hw_win();
    settle();
    wxColour mark(0xFF, 0xE5, 0x8F);
    // Before any search the page shows no pixel of the highlight colour.
    EXPECT_EQ(hw_pixels(w, mark), 0);
    // Blanks around the query are trimmed; the return value is the number of result pages, while
    // the label also counts the places.
    EXPECT_EQ(help_test_search("  spindle speed "), 3);
    EXPECT_EQ(std::string(w->count->GetLabel().utf8_str()), "“spindle speed”: 6 places, 3 pages");
    EXPECT_EQ(help_test_crumb(), "Search");
    // The fixture's page title holds angle brackets, which are escaped in the result row's markup.
    EXPECT_NE(w->results->GetString(2).Find("<b>Other &lt;page&gt;</b>"), wxNOT_FOUND);
    EXPECT_NE(w->results->GetString(0).Find("<font bgcolor=\"#FFE58F\">Spindle</font>"), wxNOT_FOUND);
    // A search leaves the shown page as it was; after settle() it shows highlighted matches.
    EXPECT_EQ(help_test_file(), "user/start.html");
    settle();
    EXPECT_GT(hw_pixels(w, mark), 20);

    EXPECT_EQ(help_test_search("spindel"), 0);
    EXPECT_EQ(std::string(w->count->GetLabel().utf8_str()), "Nothing found for “spindel”");
    // Changing the language reloads the shown file in that language and runs the last query again,
    // which finds 2 pages in the German manual.
    w->SetLang("de");
    EXPECT_STREQ(shp_lang()->lang, "de");
    EXPECT_EQ(w->results->GetItemCount(), 2u);
    EXPECT_EQ(help_test_file(), "user/start.html");
    EXPECT_NE(help_test_text().find("Die Spindeldrehzahl"), std::string::npos);
    EXPECT_EQ(w->lang->GetLabel(), wxString::FromUTF8("Deutsch ▾"));
    w->SetLang("pt-BR");   // listed, but not installed: nothing changes
    EXPECT_STREQ(shp_lang()->lang, "de");

    // An empty query returns the side panel to its first page and clears the highlight.
    help_test_search("");
    EXPECT_EQ(w->side->GetSelection(), 0);
    EXPECT_EQ(hw_pixels(w, mark), 0);
}

TEST_F(Help, WithoutAManualSearchAndPrintAreOff)
{
    TempDir empty;
    setenv("FERROWVALE_MANUAL_DIR", empty.path.c_str(), 1);
    // With an empty manual folder the window still opens for a topic, showing the text of
    // shp_text(9) in place of a page.
    help_open(nullptr, "setup.power");
    HelpWindow *w = hw_win();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(help_test_installed());
    EXPECT_NE(w->doc->ToText().Find(wxString::FromUTF8(shp_text(9))), wxNOT_FOUND);
    EXPECT_FALSE(w->box->IsEnabled());
    EXPECT_FALSE(w->print->IsEnabled());
    EXPECT_FALSE(w->lang->IsEnabled());
    EXPECT_EQ(help_test_search("spindle"), 0);
    EXPECT_EQ(help_test_file(), "");
    EXPECT_EQ(w->tree->GetCount(), 0u);
}

TEST_F(Help, KeptPlaceRoundTrips)
{
    EXPECT_STREQ(help_place_json(), "");
    // The fractional x is truncated to 100; the kept place is a fragment that starts with a comma,
    // to go inside an enclosing object.
    hw_place(R"({"help":{"x":100.9,"y":50,"w":640,"h":480}})");
    EXPECT_STREQ(help_place_json(), ",\"help\":{\"x\":100,\"y\":50,\"w\":640,\"h\":480}");
    help_open(nullptr, "");
    settle();
    EXPECT_EQ(hw_win()->GetSize(), wxSize(640, 480));
    hw_win()->SetSize(wxRect(120, 60, 700, 500));
    settle();
    std::string kept = help_place_json();
    // The fragment is wrapped in an object so it can be parsed to check the size recorded after
    // the resize.
    json_node *doc = json_parse(("{\"x\":0" + kept + "}").c_str(), nullptr, 0);
    ASSERT_NE(doc, nullptr) << kept;
    EXPECT_EQ(json_path_num(doc, "help.w"), 700);
    EXPECT_EQ(json_path_num(doc, "help.h"), 500);
    help_place_read(doc);
    json_free(doc);
    hw_win()->Destroy();
    settle();

    // Too small, or off every display: the default place at the display's right edge.
    for (const char *place : {R"({"help":{"x":10,"y":10,"w":300,"h":200}})",
                              R"({"help":{"x":5000,"y":10,"w":640,"h":480}})"}) {
        hw_place(place);
        help_open(nullptr, "");
        settle();
        wxRect area = wxDisplay(0u).GetClientArea();
        wxRect r = hw_win()->GetRect();
        // The default size is 1000 × 720, cut to the display's client area when that is smaller.
        EXPECT_EQ(r.GetSize(), wxSize(std::min(area.width, 1000), std::min(area.height, 720))) << place;
        // The right edge sits 24 px inside the client area's right edge.
        EXPECT_EQ(r.GetRight() + 1, area.GetRight() + 1 - 24) << place;
        hw_win()->Destroy();
        settle();
    }
}

TEST_F(Help, HelpKeyOpensItsTopicAndLightsWhenHovered)
{
    auto *top = new wxFrame(nullptr, wxID_ANY, "keys", wxDefaultPosition, wxSize(200, 100));
    top->SetBackgroundColour(*wxGREEN);
    // The key is made for the topic "probe.panel", the same topic that opens probing.html#edge
    // above.
    HelpKey *key = help_key(top, nullptr, "probe.panel");
    top->Show();
    settle();
    EXPECT_EQ(key->GetMinSize(), wxSize(18, 18));
    auto render = [key](int hover) {
        wxBitmap bm(18, 18, 24);
        {
            wxMemoryDC dc(bm);
            // hovered is -1 for none and 0 while the key is hovered, so the two renders differ
            // only in hover.
            key->hovered = hover;
            key->Render(dc, wxSize(18, 18));
        }
        return bm.ConvertToImage();
    };
    wxImage idle = render(-1), hot = render(0);
    // Inside the ring, clear of the "?": the parent's colour, or colour 2 while hovered.
    auto px = [](const wxImage &im, int x, int y) { return wxColour(im.GetRed(x, y), im.GetGreen(x, y), im.GetBlue(x, y)); };
    EXPECT_EQ(px(idle, 4, 9), *wxGREEN);
    EXPECT_EQ(px(hot, 4, 9), tok.raised);
    EXPECT_EQ(px(hot, 0, 0), *wxGREEN);   // a circle, not the square
    // The key answers to the id 1900; any other id has no tip.
    EXPECT_EQ(key->TipFor(1900), "Help on this (the manual)");
    EXPECT_EQ(key->TipFor(1), "");

    key->Clicked(1900);
    ASSERT_NE(hw_win(), nullptr);
    EXPECT_EQ(help_test_file(), "user/probing.html");
    EXPECT_EQ(hw_win()->anchor, "edge");
    top->Destroy();
}
