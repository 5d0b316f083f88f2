// The library page's machine columns: the table's and cards' geometry, the layout self-test, the
// table's hits past a hundred rows, the machine card's states and actions, and the navigation
// column with the host line against the tests' own twin host. Painted texts are recorded through
// the linker's wrap of `text_in`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/modalhook.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>

#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "sac_host.h"
#include "session/machines.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio/studio_aiact.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "wx_env.h"

// Every text the columns paint while `painted_on` is set.
static bool painted_on = false;
static std::vector<std::string> painted;

// With the linker's --wrap, calls to text_in reach the __wrap_ function below and __real_ names
// the original; both use the C++ mangled name under extern "C" so the symbols match.
extern "C" void __real__Z7text_inP17wxGraphicsContext8wxStringddddi(wxGraphicsContext *gc, const wxString &text,
                                                                     double x, double y, double w, double h,
                                                                     int align);
extern "C" void __wrap__Z7text_inP17wxGraphicsContext8wxStringddddi(wxGraphicsContext *gc, const wxString &text,
                                                                     double x, double y, double w, double h,
                                                                     int align)
{
    // Texts are kept only while paint() has painted_on set, and every call is passed on unchanged.
    if (painted_on) painted.push_back(std::string(text.utf8_str()));
    __real__Z7text_inP17wxGraphicsContext8wxStringddddi(gc, text, x, y, w, h, align);
}

// Named: the unity build puts this file beside the other library tests.
namespace lib_columns {

// UTF-8 std::string, so comparisons and failure messages work on plain strings.
std::string s(const wxString &w) { return std::string(w.utf8_str()); }

bool was_painted(const std::string &text)
{
    // Exact match against one painted text.
    return std::find(painted.begin(), painted.end(), text) != painted.end();
}

bool painted_starting(const std::string &text)
{
    // Prefix match: rfind(text, 0) == 0 holds only when t starts with text.
    for (const std::string &t : painted)
        if (t.rfind(text, 0) == 0) return true;
    return false;
}

// Paints a column at a size of its own and records what it painted.
Drawn *paint(wxWindow *w, int width, int height)
{
    // A window that is not a Drawn paints nothing and gives null.
    Drawn *d = dynamic_cast<Drawn *>(w);
    if (!d) return nullptr;
    wxBitmap bmp(width, height);
    wxMemoryDC dc(bmp);
    // Cleared on each call, so `painted` holds only this render; the size given here, not the
    // window's, sets the layout.
    painted.clear();
    painted_on = true;
    d->Render(dc, wxSize(width, height));
    painted_on = false;
    return d;
}

const Drawn::Hit *hit(Drawn *d, int id)
{
    // First hit with the id, or null when the last render made none.
    for (auto &h : d->hits)
        if (h.id == id) return &h;
    return nullptr;
}

// Commands the columns ran, recorded through the frame's hook.
std::vector<int> ran;
// Installed as studio_hook.command, so each command a click would run is only recorded.
void record_command(StudioFrame *, int id) { ran.push_back(id); }

// The columns' owner frame: only ever handed to the hooks, which the tests set.
char frame_stand_in;
StudioFrame *const owner = reinterpret_cast<StudioFrame *>(&frame_stand_in);

// The page in a frame of the self-test's size; it stays hidden, so updates leave the rows alone.
struct Columns {
    wxFrame *top;
    Columns()
    {
        tokens_set(false);
        // Resets the library's shared state: user level 3, the first view, no pick or query, and
        // reset_at at -10, the value the reset test reads as not armed.
        sm_set.level = 3;
        lib.view = 0;
        lib.pick.clear();
        lib.query.clear();
        lib.reset_at = -10;
        top = new wxFrame(nullptr, wxID_ANY, "library", wxDefaultPosition, wxSize(1280, 1024));
        wxBoxSizer *box = new wxBoxSizer(wxVERTICAL);
        wxWindow *panel = library_create(top, owner);
        box->Add(panel, 1, wxEXPAND);
        top->SetSizer(box);
        panel->Hide();
        top->Show();
        settle();
        // The hook is set and ran cleared only after settle(), so only commands from the test's
        // own clicks are recorded.
        studio_hook.command = record_command;
        ran.clear();
    }
    ~Columns()
    {
        // The hook is removed before the frame goes, and the level and rows are restored for the
        // next test.
        studio_hook.command = nullptr;
        top->Destroy();
        settle();
        sm_set.level = 3;
        lib.rows.clear();
    }
};

// The registry: the current machine and one more.
void two_machines(void)
{
    mach_init("KR-5");
    // The second machine is added only when the registry holds fewer than two, so repeated calls
    // add it once.
    if (mach_count() < 2) mach_add("Second mill", "KR-5", nullptr);
    // Without FERROWVALE_DESIGN_SHOTS all three cards and the real-machine entry appear.
    unsetenv("FERROWVALE_DESIGN_SHOTS");
    lib.query.clear();
    // Rebuilds lib.rows from the registry with no query.
    fill(nullptr, true);
}

const Row *other_machine(void)
{
    // First row of kind 0 that is not the window's own, or null.
    for (const Row &r : lib.rows)
        if (r.kind == 0 && !r.in_window) return &r;
    return nullptr;
}

TEST(LibColumns, TableColumnsAndCardHeights)
{
    struct {
        double w, col[5];
    } tables[] = {
        {900, {208.5, 158.1, 208.5, 151.0, 174}},
        {1200, {232, 176, 232, 168, 392}},
        {982, {232, 176, 232, 168, 174}},
        {578, {116, 88, 116, 84, 174}},
        {400, {116, 88, 116, 84, 0}},   // the last column never goes below nothing
    };
    // Examples: at 1200 the first four columns take 232, 176, 232 and 168 and the last the
    // remaining 392; at 900 they scale to fit 900 − 174; at 578 and below they stop at half, 404
    // in all, so at 400 the last gets 0.
    for (auto &t : tables) {
        double c[5];
        libmain_columns(t.w, c);
        for (int k = 0; k < 5; k++) EXPECT_NEAR(c[k], t.col[k], 0.05) << t.w << " column " << k;
    }
    struct {
        double w;
        int cards;
        double h;
    } cards[] = {{640, 2, 330}, {600, 3, 1030}, {627.4, 3, 1030}, {627.5, 3, 680}, {951.4, 3, 680}, {951.5, 3, 330}};
    // Three cards stand 1030 high below 627.5 px, 680 up to 951.4 and 330 from 951.5; the height
    // steps by 350 each time.
    for (auto &c : cards) EXPECT_EQ(libmain_cards_h(c.w, c.cards), c.h) << c.w << " with " << c.cards;
    unsetenv("FERROWVALE_DESIGN_SHOTS");
    EXPECT_EQ(libmain_card_count(), 3);
    setenv("FERROWVALE_DESIGN_SHOTS", "site-1", 1);
    EXPECT_EQ(libmain_card_count(), 2);
    unsetenv("FERROWVALE_DESIGN_SHOTS");
}

TEST(LibColumns, ModelPictureIsAnEmbeddedPng)
{
    const builtin_file *f = builtin_find("@machine/hero.png");
    ASSERT_TRUE(f);
    // The PNG handler is added only when missing, as this test may run before any code that
    // registers it.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream in(f->begin, (size_t)(f->end - f->begin));
    wxImage image;
    ASSERT_TRUE(image.LoadFile(in, wxBITMAP_TYPE_PNG));
    EXPECT_EQ(image.GetWidth(), image.GetHeight()) << "drawn 196 px wide, its height in proportion";
}

TEST(LibColumns, KeysFitInEveryLanguage)
{
    two_machines();
    lib.key_w = 0;
    EXPECT_STREQ(library_test_keys(nullptr), "not drawn");
    Columns c;
    for (const char *lang : {"en", "de", "es", "fr", "ja", "zh-CN"}) {
        i18n_init(lang, false);
        fill(nullptr, true);
        // The main column's width is the 1280 px frame minus the 240 px navigation and the 360 px
        // card columns painted below.
        paint(page.main, 1280 - 240 - 360, 1024);
        // library_test_keys gives "" when every key fits its label, and "not drawn" before the
        // main column has been painted.
        EXPECT_STREQ(library_test_keys(nullptr), "") << lang;
        EXPECT_TRUE(was_painted(s(T("lib", "Machine library")))) << lang;
    }
    i18n_init("en", false);
    // a key too narrow for its label is named with both widths
    lib.key_need = lib.key_w + 10;
    EXPECT_EQ(std::string(library_test_keys(nullptr)).rfind("the new machine's key ", 0), 0u);
}

TEST(LibColumns, RowHitsPastAHundredRowsKeepTheirOwnIds)
{
    Columns c;
    two_machines();
    std::vector<Row> rows = lib.rows;
    Row practice;
    practice.kind = 1;
    for (int i = 0; i < 120; i++) {
        practice.id = practice.name = wxString::Format("practice %03d", i);
        practice.practice = i;
        rows.push_back(practice);
    }
    lib.rows = rows;
    Drawn *main = paint(page.main, 1000, 9000);
    ASSERT_TRUE(main);
    // Index of the first practice row, after the registry's rows; each row's hit ids are 100000
    // plus its index, with 120000 and 130000 for its view and close actions.
    int first = (int)rows.size() - 120;
    // Indexes 100 and 110 check ids beyond a hundred rows and the row each names.
    for (int i : {100, 110}) {
        const Drawn::Hit *row = hit(main, 100000 + first + i);
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(s(row->name), s(wxString::Format("practice %03d", i)));
        EXPECT_EQ(s(hit(main, 120000 + first + i)->name), s(wxString::Format("View practice %03d", i)));
        EXPECT_EQ(s(hit(main, 130000 + first + i)->name), s(wxString::Format("Close practice %03d", i)));
        // Clicking a row picks it by its id.
        main->Clicked(100000 + first + i);
        EXPECT_EQ(s(lib.pick), s(wxString::Format("practice %03d", i)));
    }
    EXPECT_EQ(s(hit(main, 3400)->name), "New machine…");
    EXPECT_EQ(s(hit(main, 3401)->name), "New machine");
    EXPECT_EQ(s(hit(main, 3402)->name), "Import a model's archive…");
    // The import key acts on no click but still explains itself in a tip.
    EXPECT_FALSE(main->Acts(3402));
    EXPECT_FALSE(main->TipFor(3402).empty());
    // the other registered machine offers "Open"; the window's own none
    const Row *other = other_machine();
    ASSERT_TRUE(other);
    int opens = 0;
    for (auto &h : main->hits)
        if (h.id >= 110000 && h.id < 120000) {
            opens++;
            EXPECT_EQ(s(h.name).rfind("Open ", 0), 0u) << s(h.name);
        }
    EXPECT_EQ(opens, mach_count() - 1);
    // a click on the window's own row picks it by the empty pick
    for (size_t i = 0; i < rows.size(); i++)
        if (rows[i].in_window) main->Clicked(100000 + (int)i);
    EXPECT_TRUE(lib.pick.empty());
    // a click past the rows shown changes nothing
    lib.pick = "kept";
    // An index beyond the rows is ignored and the pick is kept.
    main->Clicked(100000 + (int)rows.size() + 5);
    EXPECT_EQ(s(lib.pick), "kept");
    // a view of the real machine only: its row has no hit, so no row hit at all
    lib.view = 3;
    paint(page.main, 1000, 2000);
    // With view 3 no painted row has a hit, so every id is below 100000.
    for (auto &h : main->hits) EXPECT_TRUE(h.id < 100000) << h.id;
    EXPECT_TRUE(was_painted("0 · viewing “" + std::string(mach_current()->name) + "”"));
    lib.view = 0;
}

TEST(LibColumns, WheelScrollsWithinTheContent)
{
    Columns c;
    two_machines();
    Drawn *main = dynamic_cast<Drawn *>(page.main);
    page.main->SetSize(680, 400);
    paint(page.main, 680, 400);
    // Positive steps scroll toward the top and stop at 0, where the new-machine key sits at y 21.
    main->WheelElsewhere(1);   // toward the top: stays at 0
    paint(page.main, 680, 400);
    const Drawn::Hit *key = hit(main, 3400);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->rect.y, 21);
    // One step down moves the content 48 px.
    main->WheelElsewhere(-1);
    paint(page.main, 680, 400);
    EXPECT_EQ(hit(main, 3400)->rect.y, 21 - 48);
    main->WheelElsewhere(-1000);   // never past the end
    paint(page.main, 680, 400);
    int scrolled = 21 - hit(main, 3400)->rect.y;
    EXPECT_GT(scrolled, 48);
    // Once at the end, a further step down moves nothing.
    main->WheelElsewhere(-1);
    paint(page.main, 680, 400);
    EXPECT_EQ(21 - hit(main, 3400)->rect.y, scrolled);
    main->WheelElsewhere(1000);
    paint(page.main, 680, 400);
    EXPECT_EQ(hit(main, 3400)->rect.y, 21);
}

// Answers modal dialogs without showing them.
struct Dialogs : wxModalDialogHook {
    std::function<int(wxDialog *)> answer;
    int seen = 0;
    Dialogs() { Register(); }
    ~Dialogs() override { Unregister(); }
    // Each modal dialog is counted and answered without being shown, with wxID_CANCEL when no
    // answer is set.
    int Enter(wxDialog *d) override
    {
        seen++;
        return answer ? answer(d) : wxID_CANCEL;
    }
    void Exit(wxDialog *) override {}
};

TEST(LibColumns, CardOfTheWindowsMachineAndAnother)
{
    Columns c;
    two_machines();
    lib.pick.clear();
    // With no pick the card shows the window's own machine.
    Drawn *card = paint(page.detail, 360, 900);
    ASSERT_TRUE(card);
    for (const char *t : {"In the window", "Viewing", "AI calls it window", "Workspaces (restored when you come back)",
                          "This machine's world", "Factory reset… (two clicks within 5 s)"})
        EXPECT_TRUE(was_painted(t)) << t;
    EXPECT_EQ(s(hit(card, 3501)->name), "Viewing");
    ASSERT_TRUE(hit(card, 3500));
    EXPECT_EQ(s(card->TipFor(3500)), "Rename…");

    const Row *other = other_machine();
    ASSERT_TRUE(other);
    lib.pick = other->id;
    paint(page.detail, 360, 900);
    EXPECT_TRUE(was_painted("In the window"));
    for (const char *t : {"Viewing", "AI calls it window", "Workspaces (restored when you come back)"})
        EXPECT_FALSE(was_painted(t)) << t;
    EXPECT_EQ(s(hit(card, 3501)->name), "Open");
    // Another machine's card shows either its factory state or the time of its last saved world.
    EXPECT_TRUE(was_painted("Factory state") || painted_starting("As the window closes (last "));
    // a world that does not load fills only "Saved"
    char dir[1100];
    ASSERT_TRUE(mach_world_dir(s(other->id).c_str(), dir, sizeof dir));
    std::string world = std::string(dir) + "/world.json";
    (void)!system(("mkdir -p '" + std::string(dir) + "'; cp -p '" + world + "' '" + world + ".kept' 2>/dev/null").c_str());
    FILE *f = fopen(world.c_str(), "wb");
    ASSERT_TRUE(f);
    // A cut-off JSON text, so the world fails to load.
    fputs("{\"pos\":[1,2", f);
    fclose(f);
    paint(page.detail, 360, 900);
    // Gives the text painted right after a label, or "none" when the label is missing or painted
    // last.
    auto value_of = [](const char *key) {
        auto at = std::find(painted.begin(), painted.end(), std::string(key));
        return at == painted.end() || at + 1 == painted.end() ? std::string("none") : *(at + 1);
    };
    for (const char *key : {"Table position", "Tool in the spindle", "Workholding", "Odometer"})
        EXPECT_EQ(value_of(key), "") << key;
    EXPECT_EQ(value_of("Saved").rfind("As the window closes (last ", 0), 0u) << value_of("Saved");
    remove(world.c_str());
    rename((world + ".kept").c_str(), world.c_str());
    // the window's machine never saved: "not yet"
    lib.pick.clear();
    char saved[64];
    // The "not yet" text is checked only when the window's machine has no saved world.
    if (!mach_world_saved(mach_current()->id, saved, sizeof saved)) {
        paint(page.detail, 360, 900);
        EXPECT_TRUE(was_painted("As the window closes (last not yet)"));
    }
}

TEST(LibColumns, CardPracticeAndRealRows)
{
    Columns c;
    Row practice;
    practice.id = practice.name = "sandbox-a";
    practice.kind = 1;
    practice.dot = 1;
    practice.state = "Busy";
    practice.where = wxString::FromUTF8(" · Run");
    practice.practice = 0;
    Row real;
    real.id = "real";
    real.name = "Real KR-5";
    real.kind = 2;
    real.state = "Later: compared with the twin, read-only";
    lib.rows = {practice, real};
    lib.pick = "sandbox-a";
    Drawn *card = paint(page.detail, 360, 900);
    EXPECT_TRUE(was_painted("Practice · AI"));
    EXPECT_TRUE(was_painted(" · Run"));
    EXPECT_FALSE(was_painted("This machine's world"));
    // A practice card has a single hit, 3200, and no world section.
    ASSERT_EQ(card->hits.size(), 1u);
    EXPECT_EQ(card->hits[0].id, 3200);
    card->Clicked(3200);
    settle();
    // The click runs command 124 through the hook.
    EXPECT_EQ(ran, std::vector<int>{124});
    // the real row: picked only when nothing else is left
    lib.rows = {real};
    paint(page.detail, 360, 900);
    // A card for the real row has no hits at all.
    EXPECT_TRUE(card->hits.empty());
    EXPECT_TRUE(was_painted("Later: compared with the twin, read-only"));
    EXPECT_FALSE(was_painted("In the window"));
}

TEST(LibColumns, CardKeysFollowTheUserLevel)
{
    Columns c;
    two_machines();
    lib.pick.clear();
    Dialogs dlg;
    // At level 1 the copy and reset keys do nothing: no dialog, no command and no arming.
    sm_set.level = 1;   // Operator
    Drawn *card = paint(page.detail, 360, 900);
    card->Clicked(3502);
    card->Clicked(3504);
    EXPECT_EQ(dlg.seen, 0);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(lib.reset_at, -10);
    sm_set.level = 2;
    card->Clicked(3502);
    // At level 2 the copy key opens a dialog, which the hook cancels.
    EXPECT_EQ(dlg.seen, 1) << "the copy dialog";

    // the factory reset: a second click within 5 s runs the reset, one 6 s later only re-arms
    card->Clicked(3504);
    // The first click arms the reset by storing the time in reset_at.
    EXPECT_GT(lib.reset_at, 0);
    paint(page.detail, 360, 900);
    EXPECT_TRUE(was_painted("Click again to reset to the factory state"));
    // Armed 3 s ago, within the 5 s, so this click runs the reset and disarms it to -10.
    lib.reset_at = plat_now() - 3;
    card->Clicked(3504);
    EXPECT_EQ(lib.reset_at, -10);
    paint(page.detail, 360, 900);
    EXPECT_TRUE(was_painted("Factory reset… (two clicks within 5 s)"));
    // Armed 6 s ago, too late: the click only arms it again at the current time.
    lib.reset_at = plat_now() - 6;
    card->Clicked(3504);
    EXPECT_NEAR(lib.reset_at, plat_now(), 1);
    // Each of the three reset clicks recorded command 118.
    EXPECT_EQ(ran, (std::vector<int>{118, 118, 118}));
    // another machine: the reset is not offered
    lib.reset_at = -10;
    // Another machine's card offers no reset, so the click arms nothing and runs nothing.
    lib.pick = other_machine()->id;
    card->Clicked(3504);
    EXPECT_EQ(lib.reset_at, -10);
    EXPECT_EQ(ran.size(), 3u);
}

TEST(LibColumns, CardRenameKeepsLeadingSpaces)
{
    Columns c;
    two_machines();
    const Row *other = other_machine();
    ASSERT_TRUE(other);
    std::string id = s(other->id);
    lib.pick = other->id;
    Drawn *card = paint(page.detail, 360, 900);
    Dialogs dlg;
    dlg.answer = [](wxDialog *d) {
        static_cast<wxTextEntryDialog *>(d)->SetValue("   ");
        return wxID_OK;
    };
    std::string before = mach_find(id.c_str())->name;
    // A name of only blanks is refused and the old name stays.
    card->Clicked(3500);
    EXPECT_EQ(mach_find(id.c_str())->name, before);
    dlg.answer = [](wxDialog *d) {
        static_cast<wxTextEntryDialog *>(d)->SetValue("  Back mill \t ");
        return wxID_OK;
    };
    // Trailing blanks and tabs are trimmed while leading spaces are kept.
    card->Clicked(3500);
    EXPECT_STREQ(mach_find(id.c_str())->name, "  Back mill");
    mach_rename(id.c_str(), before.c_str());
    // the window's own machine: the top bar's name follows at once
    std::string own = mach_current()->id, own_name = mach_current()->name;
    lib.pick.clear();
    fill(nullptr, true);
    paint(page.detail, 360, 900);
    dlg.answer = [](wxDialog *d) {
        static_cast<wxTextEntryDialog *>(d)->SetValue("Front mill");
        return wxID_OK;
    };
    card->Clicked(3500);
    // Renaming the window's own machine changes the top bar's name at once.
    EXPECT_STREQ(sm_top_bar()->machine, "Front mill");
    mach_rename(own.c_str(), own_name.c_str());
    // The names are restored and the top bar reads them again, so later tests see the originals.
    sm_top_bar_names();
}

TEST(LibColumns, NavigationViewsAndEntries)
{
    Columns c;
    two_machines();
    Drawn *nav = paint(page.nav, 240, 900);
    ASSERT_TRUE(nav);
    std::vector<int> ids;
    for (auto &h : nav->hits) ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 4, 6, 50})) << "the later entries have no hit";
    EXPECT_TRUE(was_painted("Real (shadow mode)"));
    EXPECT_TRUE(was_painted("Lathe"));
    lib.view = 2;
    nav->Clicked(4);
    // The Mill entry shows all machines by setting the view back to 0.
    EXPECT_EQ(lib.view, 0) << "Mill shows all machines";
    nav->Clicked(50);
    // Entry 50 changes no view but has a tip.
    EXPECT_EQ(lib.view, 0);
    EXPECT_FALSE(nav->TipFor(50).empty());
    nav->Clicked(6);
    EXPECT_EQ(lib.view, 6);
    lib.view = 0;
    // a search that keeps one practice machine: the counts follow the rows left
    Row practice;
    practice.id = practice.name = "sandbox-a";
    practice.kind = 1;
    lib.rows = {practice};
    paint(page.nav, 240, 900);
    // Gives the text painted right after a label, or "none" when the label is missing or painted
    // last.
    auto count_of = [](const char *label) {
        auto at = std::find(painted.begin(), painted.end(), std::string(label));
        return at == painted.end() || at + 1 == painted.end() ? std::string("none") : *(at + 1);
    };
    // The counts follow the single practice row left, and Lathe shows "later" in place of a count.
    EXPECT_EQ(count_of("All"), "1");
    EXPECT_EQ(count_of("In the window"), "0");
    EXPECT_EQ(count_of("Practice (AI)"), "1");
    EXPECT_EQ(count_of("Lathe"), "later");
    setenv("FERROWVALE_DESIGN_SHOTS", "site", 1);
    paint(page.nav, 240, 900);
    EXPECT_FALSE(was_painted("Real (shadow mode)"));
    const Drawn::Hit *mill = hit(nav, 4);
    // With FERROWVALE_DESIGN_SHOTS set the real entry is gone, and Mill's key sits at 14 + 33 + 3
    // × 32 + 8 + 33 = 184.
    EXPECT_EQ(mill->rect.y, 14 + 33 + 3 * 32 + 8 + 33);
    unsetenv("FERROWVALE_DESIGN_SHOTS");
}

TEST(LibColumns, NavigationHostLine)
{
    Columns c;
    // Any open connection to a twin host is ended first, so the line reads "not running" with no
    // connection count.
    sac_end();
    paint(page.nav, 240, 900);
    EXPECT_TRUE(was_painted("Twin host not running"));
    for (auto &t : painted) EXPECT_EQ(t.find("AI connections"), std::string::npos) << t;

    sac_fake_host *host = sac_host_start();
    ASSERT_TRUE(host);
    // The fake host reports 2 connections, which the line shows once an answer arrives.
    sac_host_status(host, "{\"pid\":4242,\"connections\":2,\"pool\":{\"machines\":[],\"runs\":[]},\"clients\":["
                          "{\"client\":\"Claude\",\"transport\":\"stdio\",\"calls\":1},"
                          "{\"client\":\"Cursor\",\"transport\":\"http\",\"calls\":2}]}");
    sac_show(true);
    // Ticks for up to 1000 × 10 ms until the status has been asked for and answered.
    for (int i = 0; i < 1000 && (sac_view()->asking || !sac_view()->answered); i++) {
        sac_tick(plat_now());
        wxMilliSleep(10);
    }
    paint(page.nav, 240, 900);
    EXPECT_TRUE(was_painted("Twin host running"));
    EXPECT_TRUE(was_painted("2 AI connections"));
    // Status display is turned off, the connection ended and the fake host stopped, in that order.
    sac_show(false);
    sac_end();
    sac_host_stop(host);
}

}   // namespace lib_columns
