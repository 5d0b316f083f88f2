// The library page on the tests' private X server: machine rows over a fixture registry, the
// short dates and work summaries, part rows over a fixture part library written with the part
// store, the save and load requests as the bridge carries them, and the part view's table and card.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/sizer.h>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "pages/parts_lib.h"
#include "prog/parts.h"
#include "prog/progstore.h"
#include "session/machines.h"
#include "studio/sm_private.h"
#include "ui/bridge.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"
#include "wx_env.h"

namespace {

// A private state folder (the machine registry) and work folder (the part library), set before
// anything reads them; one hour west of UTC.
struct lib_home {
    std::string dir;
    lib_home()
    {
        // mkdtemp rewrites the XXXXXX in the array itself, so on success `t` holds the created
        // folder; on failure everything falls back to "/tmp".
        char t[] = "/tmp/kr5-library-XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        (void)!system(("mkdir -p '" + dir + "/state' '" + dir + "/work'").c_str());
        // The global `home` is built during static initialisation, before any test runs, so the
        // machine registry under this state folder is the only one the tests ever see.
        setenv("FERROWVALE_STATE_DIR", (dir + "/state").c_str(), 1);
        // The quoted POSIX form lets the zone's name be "-01"; tzset makes later local-time
        // conversions pick it up, which is why 09:05Z reads back as 08:05 below.
        setenv("TZ", "<-01>1", 1);
        tzset();
    }
    // Runs at process exit and takes both folders, with every part library the tests made, with
    // it.
    ~lib_home() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
} home;

// ASSERT_TRUE in a void helper returns from the helper only; the failure is recorded, but the
// calling test carries on.
void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// Tests compare with UTF-8 literals such as "×", "·" and "—", so every wxString is turned into
// UTF-8 bytes before comparing.
std::string s(const wxString &w) { return std::string(w.utf8_str()); }

// Bridge commands the window sent, taken off the bridge's queue.
std::vector<std::pair<int, std::string>> sent;
// Keeps only kinds 33 (save) and 34 (load) and packs kind and request number into one int, e.g.
// kind 33 with request 7 gives 33007; tests split it again with / 1000 and % 1000, so this needs
// request numbers below 1000.
void take(const bridge_cmd_t *c)
{
    if (c->kind == 33 || c->kind == 34)
        sent.push_back({(int)c->kind * 1000 + (int)c->value, c->text ? c->text : ""});
}
std::vector<std::pair<int, std::string>> commands(void)
{
    // Each call empties `sent` and drains the bridge, so it returns only what was queued since the
    // previous call; tests call it once at the start to throw away older commands.
    if (!bridge_attached()) bridge_attach();
    sent.clear();
    bridge_run_commands(take);
    return sent;
}

// Returns a pointer into lib.rows, which is only good until the next fill rebuilds the vector.
Row *row_of(const char *id)
{
    for (Row &r : lib.rows)
        if (s(r.id) == id) return &r;
    return nullptr;
}

TEST(Library, DatesAndWorkSummaries)
{
    struct {
        const char *iso;
        const char *want;
    } dates[] = {
        {"2026-03-04T09:05:00Z", "3-4 08:05"},        // UTC shown in the zone an hour west
        {"2026-03-04T09:05:00+05:00", "3-4 09:05"},   // an offset is shown as written
        {"2026-03-04T09:05", "3-4 09:05"},
        {"2026-03-04T09:0", ""},   // 15 characters
        {"2028-02-29T00:30:00Z", "2-28 23:30"},   // a leap day back across midnight
        {nullptr, ""},
    };
    // A null or short timestamp gives an empty string rather than a partial date.
    for (auto &d : dates) EXPECT_EQ(s(when_short(d.iso)), d.want) << (d.iso ? d.iso : "null");
    // A string with no zone is read as UTC here (the epoch gives 0), and one without seconds is
    // refused with -1 even though when_short accepts it.
    EXPECT_EQ(iso_utc("1970-01-01T00:00:00"), 0);
    EXPECT_EQ(iso_utc("2000-03-01T00:00:01"), 951868801);
    EXPECT_EQ(iso_utc("2028-02-29T12:00:00Z"), 1835438400);
    EXPECT_EQ(iso_utc("2026-03-04T09:05"), -1);
    EXPECT_EQ(iso_utc(nullptr), -1);

    struct {
        const char *world;
        bool tool;   // the summary ends in the tool's label
        const char *starts;
    } works[] = {
        {R"({"setup":{"stock":{"material":"aluminium 6061","size":[60,40,20]}},"tool":"T1 D6 flat"})", true,
         "aluminium 6061 60×40×20 · "},
        {R"({"setup":{"stock":{"size":[60,40,20]}},"tool":"T1 D6 flat"})", true, ""},
        {R"({})", false, "—"},
    };
    // Each world is parsed, summarised and freed in turn; a summary that names a tool must start
    // with the stock text, run past it with the tool's label and contain no dash, while an empty
    // world gives exactly the dash.
    for (auto &w : works) {
        json_node *n = json_parse(w.world, nullptr, 0);
        std::string got = s(work_of(n));
        json_free(n);
        if (w.tool) {
            EXPECT_EQ(got.rfind(w.starts, 0), 0u) << got;
            EXPECT_GT(got.size(), strlen(w.starts)) << got;
            EXPECT_EQ(got.find("—"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, w.starts);
        }
    }
}

// The registry: the current "default" and three more, one saved at a UTC time, one without a
// world and one whose world.json does not parse.
struct Registry {
    // Ids of the machines at places 1, 2 and 3 in the registry, read again every time a Registry
    // is built.
    std::string saved, bare, broken;
    Registry()
    {
        mach_init("KR-5");
        // Several tests build a Registry in the same process; the count guard stops the three
        // extra machines from being added again, and the code relies on them taking places 1 to 3.
        if (mach_count() < 4) {
            mach_add("Shop mill", "KR-5", nullptr);
            mach_add("Bare mill", "KR-5", nullptr);
            mach_add("Odd mill", "KR-5", nullptr);
        }
        // Comma operators: three plain assignments in one statement.
        saved = mach_at(1)->id, bare = mach_at(2)->id, broken = mach_at(3)->id;
        char dir[1100];
        mach_world_dir(saved.c_str(), dir, sizeof dir);
        (void)!system(("mkdir -p '" + std::string(dir) + "'").c_str());
        write_file(std::string(dir) + "/world.json",
                   R"({"saved_at":"2026-03-04T09:05:00Z","setup":{"stock":{"material":"steel","size":[50,50,10]}}})");
        mach_world_dir(broken.c_str(), dir, sizeof dir);
        (void)!system(("mkdir -p '" + std::string(dir) + "'").c_str());
        write_file(std::string(dir) + "/world.json", "{not json");
        // The bare machine's world folder is removed on every build, so a world.json left by
        // another test cannot stop it reading as factory state.
        mach_world_dir(bare.c_str(), dir, sizeof dir);
        (void)!system(("rm -rf '" + std::string(dir) + "'").c_str());
        // An empty query and no design-shot variables make the next fill list every row.
        lib.query.clear();
        unsetenv("FERROWVALE_DESIGN_SHOTS");
        unsetenv("KR5TWIN_DESIGN_SHOTS");
    }
};

TEST(Library, MachineRowsFromTheRegistry)
{
    Registry reg;
    // A full fill reads every machine's saved world; the machine that is current is the one marked
    // as in the window.
    fill(nullptr, true);
    ASSERT_TRUE(mach_current());
    Row *cur = row_of(mach_current()->id);
    ASSERT_TRUE(cur);
    EXPECT_TRUE(cur->in_window);
    Row *m = row_of(reg.saved.c_str());
    ASSERT_TRUE(m);
    // The model is shown in lower case, and the UTC save time appears in the zone an hour west.
    EXPECT_EQ(s(m->line), "kr-5 · world saved 3-4 08:05");
    EXPECT_EQ(s(m->state), "Off");
    EXPECT_EQ(s(m->where), " · not homed (a controller starts cold)");
    EXPECT_EQ(s(m->work), "steel 50×50×10");
    EXPECT_FALSE(m->in_window);
    EXPECT_EQ(s(row_of(reg.bare.c_str())->line), "kr-5 · factory state");
    EXPECT_EQ(s(row_of(reg.bare.c_str())->work), "—");
    // A world.json that does not parse still counts as saved, but no time can be read from it, so
    // the text after "saved " stays empty.
    EXPECT_EQ(s(row_of(reg.broken.c_str())->line), "kr-5 · world saved ");
    EXPECT_EQ(s(row_of(reg.broken.c_str())->work), "—");
    // A row with id "real" appears besides the registry machines; its kind is 2.
    ASSERT_TRUE(row_of("real"));
    EXPECT_EQ(row_of("real")->kind, 2);

    lib.query = "KR-5";
    fill(nullptr, true);
    // "KR-5" matches every registry machine, and the one extra row stays too, hence the count plus
    // one.
    EXPECT_EQ((int)lib.rows.size(), mach_count() + 1);
    lib.query = "bare";
    fill(nullptr, true);
    // The lower-case query "bare" finds "Bare mill", so matching ignores case.
    ASSERT_EQ(lib.rows.size(), 1u);
    EXPECT_EQ(s(lib.rows[0].id), reg.bare);
    // a pick the search removed falls back to the first remaining row
    lib.pick = U(reg.saved.c_str());
    EXPECT_EQ(picked(), &lib.rows[0]);
    lib.pick.clear();
    lib.query.clear();

    // The KR5TWIN variable alone leaves the "real" row in place; only the FERROWVALE one removes
    // it.
    setenv("KR5TWIN_DESIGN_SHOTS", "site-a", 1);
    fill(nullptr, true);
    EXPECT_TRUE(row_of("real"));
    setenv("FERROWVALE_DESIGN_SHOTS", "site-a", 1);
    fill(nullptr, true);
    EXPECT_FALSE(row_of("real"));
    unsetenv("FERROWVALE_DESIGN_SHOTS");
    unsetenv("KR5TWIN_DESIGN_SHOTS");
}

TEST(Library, LightUpdateKeepsOtherMachinesUntilAFullOne)
{
    Registry reg;
    fill(nullptr, true);
    EXPECT_EQ(s(row_of(reg.bare.c_str())->line), "kr-5 · factory state");
    char dir[1100];
    mach_world_dir(reg.bare.c_str(), dir, sizeof dir);
    (void)!system(("mkdir -p '" + std::string(dir) + "'").c_str());
    write_file(std::string(dir) + "/world.json", R"({"saved_at":"2026-05-01T10:00:00Z"})");
    // A light fill keeps the row text it already has for machines other than the current one, so
    // the new world.json goes unnoticed until the full fill.
    fill(nullptr, false);
    EXPECT_EQ(s(row_of(reg.bare.c_str())->line), "kr-5 · factory state");
    fill(nullptr, true);
    // 10:00Z on 1 May, an hour west, gives "5-1 09:00".
    EXPECT_EQ(s(row_of(reg.bare.c_str())->line), "kr-5 · world saved 5-1 09:00");
    (void)!system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// A part library in a private work folder, its records written with the part store.
struct Parts {
    std::string root;
    explicit Parts(const std::string &sub)
    {
        // Every fixture gets its own sub-folder, so part records from one test never show up in
        // another.
        root = home.dir + "/" + sub;
        (void)!system(("mkdir -p '" + root + "'").c_str());
        progstore_set_root(root.c_str());
        // Resetting `pl` drops the rows, query, filter and pick from any earlier test.
        pl = PartsLib();
    }
    // Clearing the root on destruction hands the store back its default folder for the tests that
    // follow.
    ~Parts() { progstore_set_root(nullptr); }
    std::string add(const char *name, const std::string &members)
    {
        char id[200], msg[300];
        EXPECT_TRUE(parts_create(name, id, sizeof id, nullptr, 0, msg, sizeof msg)) << msg;
        // `members` begins with a comma and is spliced straight after the empty tags, e.g.
        // ",\"made_by\":\"x\"" gives {"part":1,"name":"n","tags":[],"made_by":"x"}.
        std::string rec = std::string("{\"part\":1,\"name\":\"") + name + "\",\"tags\":[]" + members + "}";
        // EXPECT rather than ASSERT, because ASSERT cannot return a value from this function; a
        // failed write is reported and the id is still returned.
        EXPECT_TRUE(parts_write(id, rec.c_str(), msg, sizeof msg)) << msg;
        return id;
    }
    // Each record keeps its files in its own folder, named by the id, under root/Parts.
    std::string dir(const std::string &id) { return root + "/Parts/" + id; }
};

PartRow *part_named(const char *name)
{
    for (PartRow &r : pl.rows)
        if (s(r.name) == name) return &r;
    return nullptr;
}

TEST(Library, PartRowsFromTheStore)
{
    Parts lib_parts("rows");
    lib_parts.add("ai part", R"(,"made_by":"ai:Cursor","machine":{"name":"window","label":"Mill A"})");
    lib_parts.add("window part", R"(,"machine":{"name":"window"},"inspection":{"passed":0},)"
                                 R"("program":{"name":"bracket.nc","version":3})");
    lib_parts.add("steel part", R"(,"setup":{"stock":{"material":"steel 1.0037","size":[60,40,20]}},)"
                                R"("tools":{"table":{"2":"T2 D6 flat","5":"T5 D3 ball"}},"results":{"machine_s":75})");
    // parts_fill reads back the three records parts_write just stored.
    parts_fill();
    ASSERT_EQ(library_parts_count(), 3);
    PartRow *ai = part_named("ai part");
    ASSERT_TRUE(ai);
    // A made_by beginning with "ai:" sets by_ai and is shown as "AI · " followed by the rest.
    EXPECT_TRUE(ai->by_ai);
    EXPECT_EQ(s(ai->made_by), "AI · Cursor");
    // The machine's label wins over its name; the window part has no label, so its name "window"
    // becomes the window's machine.
    EXPECT_EQ(s(ai->machine), "Mill A");
    // -1 marks a record with no inspection at all, while an inspection with nothing passed gives
    // 0.
    EXPECT_EQ(ai->checks, -1);
    PartRow *win = part_named("window part");
    EXPECT_EQ(s(win->machine), "the window's machine");
    EXPECT_EQ(s(win->made_by), "You");
    EXPECT_EQ(s(win->program), "bracket.nc v3");
    EXPECT_EQ(win->checks, 0);
    EXPECT_EQ(win->out_of_tolerance, 0);
    PartRow *steel = part_named("steel part");
    std::string tools = s(steel->tools);
    // Tools are joined with " · " in key order, so T2 comes first and T5 follows.
    EXPECT_EQ(tools.rfind("T2 ", 0), 0u) << tools;
    EXPECT_NE(tools.find(" · T5 "), std::string::npos) << tools;
    EXPECT_EQ(s(steel->size), "60 × 40 × 20");
    EXPECT_EQ(steel->machine_s, 75);
    EXPECT_FALSE(pl.folder.empty());

    // The query matches part of the name: "stee" keeps only the steel part.
    pl.query = "stee";
    std::vector<std::string> shown;
    for (PartRow &r : pl.rows)
        if (part_shown(r)) shown.push_back(s(r.name));
    EXPECT_EQ(shown, std::vector<std::string>{"steel part"});
    pl.query.clear();
    pl.filter = 2;
    // With filter 2 no fixture part is shown, and with nothing shown there is nothing to pick.
    for (PartRow &r : pl.rows) EXPECT_FALSE(part_shown(r));
    EXPECT_EQ(part_picked(), nullptr);
    pl.filter = 1;
    // With filter 1 the pick falls to the window part.
    EXPECT_EQ(part_picked(), part_named("window part"));
    pl.filter = 0;
}

TEST(Library, NoLibraryFolderGivesNoRows)
{
    progstore_set_root(nullptr);
    // A state folder that does not exist must not stop parts_fill; the real one is put back
    // straight after.
    setenv("FERROWVALE_STATE_DIR", "/nonexistent/kr5", 1);
    pl = PartsLib();
    parts_fill();
    setenv("FERROWVALE_STATE_DIR", (home.dir + "/state").c_str(), 1);
    // without a work folder the store falls back to the desktop's documents: only check that a
    // folder that is not there lists nothing
    Parts empty("empty");
    (void)!system(("rm -rf '" + empty.root + "'").c_str());
    parts_fill();
    EXPECT_EQ(library_parts_count(), 0);
}

TEST(Library, PartFilesStayInTheirFolder)
{
    Parts lib_parts("files");
    // The mesh entry tries to climb out of the part's folder, and the inspection report is a
    // dot-file.
    std::string id = lib_parts.add("mesh part", R"(,"files":{"stl":"../outside.stl"},"inspection":{"report":".r"})");
    std::string other = lib_parts.add("link part", R"(,"files":{"stl":"linked.stl"})");
    // A real file is placed where "../outside.stl" would lead, so refusing it cannot be put down
    // to a missing file.
    write_file(lib_parts.root + "/Parts/outside.stl", "solid x");
    write_file(lib_parts.dir(id) + "/workpiece.stl", "solid w");
    write_file(lib_parts.dir(id) + "/.r", "report");
    // The link points at a file that exists, so the empty result for it comes from the link
    // itself.
    ASSERT_EQ(symlink("/etc/hostname", (lib_parts.dir(other) + "/linked.stl").c_str()), 0);
    parts_fill();
    PartRow *mesh = part_named("mesh part");
    ASSERT_TRUE(mesh);
    // Parent steps, sub-folders, backslashes, dot-files and an empty name all give an empty path.
    for (const char *bad : {"../outside.stl", "sub/x", "a\\b", ".r", ""})
        EXPECT_TRUE(part_file(*mesh, bad).empty()) << bad;
    // Only a plain file sitting directly in the part's own folder resolves, to its full path.
    EXPECT_EQ(s(part_file(*mesh, "workpiece.stl")), lib_parts.dir(id) + "/workpiece.stl");
    EXPECT_TRUE(part_file(*part_named("link part"), "linked.stl").empty());
    EXPECT_TRUE(part_file(*mesh, "missing.stl").empty());
}

TEST(Library, SaveAndLoadRequests)
{
    commands();
    // Quotes in the notes must come out JSON-escaped; empty notes are left out of the request.
    part_save_send(wxString::FromUTF8("bracket"), wxString::FromUTF8("for Ana \"B\""));
    part_save_send(wxString::FromUTF8("plain"), wxString());
    part_load_send("p-1", false);
    part_load_send("p-2", true);
    auto got = commands();
    ASSERT_EQ(got.size(), 4u);
    // Request numbers are handed out in turn across saves and across loads, so each second request
    // is the first one's number plus one.
    int save1 = got[0].first % 1000, load1 = got[2].first % 1000;
    EXPECT_EQ(got[0].first / 1000, 33);
    EXPECT_EQ(got[0].second, R"({"name":"bracket","notes":"for Ana \"B\""})");
    EXPECT_EQ(got[1].first, 33000 + save1 + 1);
    EXPECT_EQ(got[1].second, R"({"name":"plain"})");
    EXPECT_EQ(got[2].first / 1000, 34);
    EXPECT_EQ(got[2].second, R"({"id":"p-1","force":false})");
    EXPECT_EQ(got[3].first, 34000 + load1 + 1);
    EXPECT_EQ(got[3].second, R"({"id":"p-2","force":true})");

    // an answer to the earlier load is dropped: no dialog, nothing resent
    part_answer_t a;
    memset(&a, 0, sizeof a);
    // This answers the first load after a second has already gone out, so it is stale.
    a.request = load1;
    a.flag = 1;
    snprintf(a.msg, sizeof a.msg, "a recording plays");
    // A load answer with flag 1 is one that force could lift; the later dialog test shows such an
    // answer being offered again.
    bridge_part_loaded(&a);
    // a failed save that was not asked through the dialog (an automatic one) shows nothing
    part_answer_t b;
    memset(&b, 0, sizeof b);
    b.request = save1;
    snprintf(b.msg, sizeof b.msg, "no workpiece");
    bridge_part_saved(&b);
    // parts_answers handles every answer queued so far; neither one opens a dialog or sends
    // anything.
    parts_answers(nullptr);
    EXPECT_TRUE(commands().empty());
    int32_t req;
    bool ok, flag;
    char msg[100];
    // The queue of load answers is empty because parts_answers has already taken the answer.
    EXPECT_EQ(bridge_take_part_loaded(&req, &ok, &flag, msg, sizeof msg), 0);
}

TEST(Library, AutosaveOncePerFinishedRun)
{
    commands();
    prefs_set_bool("parts.autosave", true);
    // This first call, and the drain after it, clear away whatever the history already held, so
    // only the run set up below can cause a save.
    parts_autosave(nullptr);
    commands();
    sm_run_t &r = sm_hist.runs[0];
    // Run 0 is zeroed and filled in as one finished run (end 1) of bracket.nc; each bump of rev
    // tells autosave the history changed.
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "bracket.nc");
    r.started_utc = 1.8e9;
    r.end = 1;
    sm_hist.count = 1;
    sm_hist.rev += 1;
    time_t now = time(nullptr);
    parts_autosave(nullptr);
    auto got = commands();
    ASSERT_EQ(got.size(), 1u);
    char want[80];
    struct tm tmv;
    localtime_r(&now, &tmv);
    // The name drops the ".nc" and adds local time to the minute, taken from `now` read just
    // before the call.
    strftime(want, sizeof want, "{\"name\":\"bracket %Y-%m-%d %H-%M\"}", &tmv);
    EXPECT_EQ(got[0].second, want);
    // A new rev with the same run start is not saved a second time; a check run and a stopped run
    // (end 2) are not saved either.
    sm_hist.rev += 1;   // the same run seen again
    parts_autosave(nullptr);
    r.started_utc = 1.8e9 + 60;
    r.check = true;   // a check run
    sm_hist.rev += 1;
    parts_autosave(nullptr);
    r.check = false;
    r.end = 2;   // stopped
    sm_hist.rev += 1;
    parts_autosave(nullptr);
    EXPECT_TRUE(commands().empty());
    // With the preference off, even a new finished run sends nothing.
    prefs_set_bool("parts.autosave", false);
    r.end = 1;
    r.started_utc = 1.8e9 + 120;
    sm_hist.rev += 1;
    parts_autosave(nullptr);
    EXPECT_TRUE(commands().empty());
    // Emptying the history keeps this run from reaching the tests that follow.
    sm_hist.count = 0;
}

// The page in a frame, switched to its part view.
struct PageFrame {
    wxFrame *top;
    PageFrame()
    {
        tokens_set(false);
        top = new wxFrame(nullptr, wxID_ANY, "library", wxDefaultPosition, wxSize(1400, 900));
        wxBoxSizer *box = new wxBoxSizer(wxVERTICAL);
        wxWindow *panel = library_create(top, nullptr);
        box->Add(panel, 1, wxEXPAND);
        top->SetSizer(box);
        // The panel starts hidden, so the page only appears once library_parts shows it.
        panel->Hide();
        top->Show();
        settle();
    }
    ~PageFrame()
    {
        top->Destroy();
        // Destroy only schedules deletion; settling lets the frame go before the next test builds
        // another.
        settle();
    }
};

// The column painted into a bitmap of its own, so its hit list is complete.
Drawn *column(wxWindow *w, int height = 9000)
{
    // Returns null when the window is not a Drawn; otherwise it returns the same object, now
    // rendered.
    Drawn *d = dynamic_cast<Drawn *>(w);
    if (!d) return nullptr;
    // Far taller than the frame, so even the 120-row table is laid out whole and every row gets a
    // hit entry.
    wxBitmap bmp(1000, height);
    wxMemoryDC dc(bmp);
    d->Render(dc, wxSize(1000, height));
    return d;
}

int hit_of(Drawn *d, const wxString &name)
{
    // Gives the id of the first hit with that exact name, or -1 when no hit has it.
    for (auto &h : d->hits)
        if (h.name == name) return h.id;
    return -1;
}

// Whether a paint of the window is pending, taken (and emptied) from the window system's update
// area: read straight after a call, before any event, it holds only what that call asked for and
// none of the paints a loaded window system adds of its own.
bool paint_asked(wxWindow *w)
{
    cairo_region_t *r = gdk_window_get_update_area(w->GTKGetDrawingWindow());
    // The region is only needed as a yes or no; taking it has already cleared the pending area,
    // and the copy is freed here.
    if (r) cairo_region_destroy(r);
    return r != nullptr;
}

TEST(Library, PartViewShowsTheTableAndCard)
{
    Parts lib_parts("view");
    for (int i = 0; i < 120; i++) {
        char name[32];
        snprintf(name, sizeof name, "part %03d", i);
        lib_parts.add(name, "");
    }
    PageFrame f;
    // -1 before the part view has been shown; 120 after, one per record.
    EXPECT_EQ(library_test_parts(), -1);
    library_parts(nullptr);
    f.top->Layout();   // the main window's part of showing the page
    settle();
    ASSERT_TRUE(library_shown(nullptr));
    EXPECT_FALSE(page.main->IsShown());
    EXPECT_TRUE(page.parts_main->IsShown());
    EXPECT_EQ(library_test_parts(), 120);
    EXPECT_FALSE(s(library_test_part()).empty());
    // rows 100 and 110 pick their parts; the key and the pills keep their own ids
    Drawn *table = column(page.parts_main);
    ASSERT_TRUE(table);
    for (int i : {100, 110}) {
        // Row i shows part 119 − i, e.g. row 100 is "part 019" and row 110 is "part 009".
        wxString name = wxString::Format("part %03d", 119 - i);   // newest first
        int id = hit_of(table, name);
        // Part rows get ids above 4112, clear of the fixed ids of the save key and the pills.
        ASSERT_GT(id, 4112) << i;
        table->Clicked(id);
        EXPECT_EQ(s(library_test_part()), s(name));
        // The click changes the pick, so the table is drawn again to refresh its hit list before
        // the next lookup.
        column(page.parts_main);
    }
    EXPECT_EQ(hit_of(table, wxString::FromUTF8("Save the current workpiece…")), 4100);
    EXPECT_EQ(hit_of(table, "All 120"), 4110);
    EXPECT_EQ(hit_of(table, "Out of tolerance 0"), 4112);
    // a light update with the machine bar unchanged asks for no paint; a full one does
    settle();
    // The first call only empties any pending area, so the checks below see just what each update
    // asks for.
    paint_asked(table);
    library_update(nullptr, false);
    EXPECT_FALSE(paint_asked(table));
    library_update(nullptr, true);
    EXPECT_TRUE(paint_asked(table));
    // The count of renders, taken before the next full update and the settle that lets it paint.
    uint64_t painted = table->renders;
    library_update(nullptr, true);
    settle();
    EXPECT_GT(table->renders, painted);
    // View 0 is the machine view: the next full update shows the main column again and hides the
    // part table.
    lib.view = 0;
    library_update(nullptr, true);
    EXPECT_TRUE(page.main->IsShown());
    EXPECT_FALSE(page.parts_main->IsShown());
    library_show(nullptr, false);
}

// The pill and the row under the pointer take the hover fill (the hovered mark is a place in
// the hit list, not an id); the rest of the table keeps its own.
TEST(Library, HoveredPillAndRowTakeTheHoverFill)
{
    Parts lib_parts("hover");
    for (const char *name : {"part a", "part b", "part c"}) lib_parts.add(name, "");
    PageFrame f;
    library_parts(nullptr);
    f.top->Layout();
    settle();
    Drawn *table = column(page.parts_main, 900);
    ASSERT_TRUE(table);
    // Gives a hit's place in the list, which is what `hovered` holds, unlike hit_of, which gives
    // its id.
    auto place_of = [table](const wxString &name) {
        for (size_t i = 0; i < table->hits.size(); i++)
            if (table->hits[i].name == name) return (int)i;
        return -1;
    };
    int pill = place_of("Inspected 0"), row = place_of("part b");
    ASSERT_GE(pill, 0);
    ASSERT_GE(row, 0);
    // left of the pill's text, inside its rounded ends; the row's left margin
    wxPoint in_pill(table->hits[pill].rect.x + 5, table->hits[pill].rect.y + 13);
    wxPoint in_row(table->hits[row].rect.x + 4, table->hits[row].rect.y + 4);
    auto paint = [table](int hovered) {
        table->hovered = hovered;
        wxBitmap bmp(1000, 900);
        {
            wxMemoryDC dc(bmp);
            table->Render(dc, wxSize(1000, 900));
        }
        return bmp.ConvertToImage();
    };
    auto at = [](const wxImage &im, wxPoint p) { return wxColour(im.GetRed(p.x, p.y), im.GetGreen(p.x, p.y), im.GetBlue(p.x, p.y)); };
    wxImage idle = paint(-1), pill_hot = paint(pill), row_hot = paint(row);
    table->hovered = -1;
    // Idle pills are drawn in the panel fill; a hovered one and a hovered row both take the raised
    // fill, and neither changes the other.
    EXPECT_EQ(at(idle, in_pill), tok.panel);
    EXPECT_EQ(at(pill_hot, in_pill), tok.raised);
    EXPECT_EQ(at(pill_hot, in_row), at(idle, in_row));
    EXPECT_NE(at(row_hot, in_row), at(idle, in_row));
    EXPECT_EQ(at(row_hot, in_row), tok.raised);
    EXPECT_EQ(at(row_hot, in_pill), tok.panel);
    library_show(nullptr, false);
}

TEST(Library, CardExportKeyFollowsTheMesh)
{
    Parts lib_parts("card");
    std::string with = lib_parts.add("with mesh", "");
    lib_parts.add("without mesh", "");
    write_file(lib_parts.dir(with) + "/workpiece.stl", "solid w\n");
    PageFrame f;
    library_parts(nullptr);
    settle();
    Drawn *card = column(page.parts_detail);
    ASSERT_TRUE(card);
    for (PartRow &r : pl.rows) {
        // Each pick is rendered again so the card's hits belong to that part.
        pl.pick = r.id;
        column(page.parts_detail, 900);
        bool has = s(r.name) == "with mesh";
        EXPECT_EQ(!part_file(r, "workpiece.stl").empty(), has) << s(r.name);
        // The export key keeps id 4200 whether the part has a mesh or not; only part_file tells
        // the two apart.
        EXPECT_EQ(hit_of(card, wxString::FromUTF8("Export STL…")), 4200);
    }
    library_show(nullptr, false);
}

}   // namespace

namespace {

// Answers the window's modal dialogs without showing them: each is handed to `answer`, which
// may fill it in and gives the key pressed.
struct Dialogs : wxModalDialogHook {
    // Gives the result of each modal dialog; with no function set, every dialog is cancelled.
    std::function<int(wxDialog *)> answer;
    std::vector<wxString> seen;   // title and message of each
    Dialogs() { Register(); }
    ~Dialogs() override { Unregister(); }
    // Runs instead of showing the dialog, and the value it returns becomes the dialog's result.
    int Enter(wxDialog *d) override
    {
        wxString text = d->GetTitle();
        if (auto *m = dynamic_cast<wxMessageDialog *>(d)) text += "\n" + m->GetMessage();
        seen.push_back(text);
        return answer ? answer(d) : wxID_CANCEL;
    }
    void Exit(wxDialog *) override {}
};

TEST(Library, CardRenameNotesAndDeleteGoThroughTheStore)
{
    Parts lib_parts("edit");
    std::string id = lib_parts.add("old name", "");
    PageFrame f;
    library_parts(nullptr);
    f.top->Layout();
    settle();
    Drawn *card = column(page.parts_detail, 900);
    ASSERT_TRUE(card);
    Dialogs dlg;
    dlg.answer = [](wxDialog *d) {
        static_cast<wxTextEntryDialog *>(d)->SetValue("   ");
        return wxID_OK;
    };
    // Id 4205 renames: a name of only spaces leaves the record as it was.
    card->Clicked(4205);   // blank: nothing
    EXPECT_EQ(s(pl.rows.at(0).name), "old name");
    dlg.answer = [](wxDialog *d) {
        static_cast<wxTextEntryDialog *>(d)->SetValue(" new name  ");
        return wxID_OK;
    };
    card->Clicked(4205);
    ASSERT_EQ(pl.rows.size(), 1u);
    // Only trailing spaces are trimmed from a new name; the leading one stays.
    EXPECT_EQ(s(pl.rows[0].name), " new name");
    dlg.answer = [](wxDialog *d) {
        static_cast<wxTextEntryDialog *>(d)->SetValue("line 1\nline 2 ");
        return wxID_OK;
    };
    // Id 4206 edits the notes, which are stored exactly as typed, newline and trailing space
    // included.
    card->Clicked(4206);
    EXPECT_EQ(s(pl.rows[0].notes), "line 1\nline 2 ");
    dlg.answer = [](wxDialog *) { return wxID_NO; };
    // Id 4204 deletes: No keeps the part, and Yes removes it and clears the pick.
    card->Clicked(4204);
    EXPECT_EQ(library_parts_count(), 1);
    dlg.answer = [](wxDialog *) { return wxID_YES; };
    card->Clicked(4204);
    EXPECT_EQ(library_parts_count(), 0);
    EXPECT_EQ(s(library_test_part()), "");
    library_show(nullptr, false);
}

TEST(Library, SaveDialogAndTheAnswersItWaitsFor)
{
    commands();
    Dialogs dlg;
    dlg.answer = [](wxDialog *d) {
        std::vector<wxTextCtrl *> fields;
        for (wxWindow *w : d->GetChildren())
            if (auto *t = dynamic_cast<wxTextCtrl *>(w)) fields.push_back(t);
        // Fills the fields only when the dialog has exactly two text fields, the first for the
        // name and the second for the notes.
        if (fields.size() == 2) {
            fields[0]->SetValue("  bracket  ");
            fields[1]->SetValue("for Ana");
        }
        return wxID_OK;
    };
    part_save_dialog(nullptr);
    auto got = commands();
    ASSERT_EQ(got.size(), 1u);
    // Unlike a rename, the save dialog trims the name at both ends.
    EXPECT_EQ(got[0].second, R"({"name":"bracket","notes":"for Ana"})");
    part_answer_t a;
    memset(&a, 0, sizeof a);
    a.request = got[0].first % 1000;
    snprintf(a.msg, sizeof a.msg, "no workpiece on the table");
    // A failed answer to a save asked for through the dialog is shown; one from an automatic save
    // is not.
    bridge_part_saved(&a);
    dlg.seen.clear();
    dlg.answer = [](wxDialog *) { return wxID_OK; };
    parts_answers(nullptr);
    ASSERT_EQ(dlg.seen.size(), 1u);
    EXPECT_NE(s(dlg.seen[0]).find("Not saved to the part library: no workpiece on the table"), std::string::npos);

    // a refusal that force lifts is offered again; Yes resends with force
    part_load_send("p-9", false);
    got = commands();
    ASSERT_EQ(got.size(), 1u);
    memset(&a, 0, sizeof a);
    a.request = got[0].first % 1000;
    a.flag = 1;
    snprintf(a.msg, sizeof a.msg, "the blank differs");
    bridge_part_loaded(&a);
    dlg.seen.clear();
    dlg.answer = [](wxDialog *) { return wxID_YES; };
    parts_answers(nullptr);
    ASSERT_EQ(dlg.seen.size(), 1u);
    // The refusal's own message comes first, followed by the question.
    EXPECT_NE(s(dlg.seen[0]).find("the blank differs\n\nSet it up this way all the same?"), std::string::npos);
    got = commands();
    ASSERT_EQ(got.size(), 1u);
    // Yes resends the same part id with force set.
    EXPECT_EQ(got[0].second, R"({"id":"p-9","force":true})");
}

TEST(Library, ExportWithoutAMeshOpensNothing)
{
    Parts lib_parts("export");
    lib_parts.add("bare", "");
    PageFrame f;
    library_parts(nullptr);
    f.top->Layout();
    settle();
    Drawn *card = column(page.parts_detail, 900);
    ASSERT_TRUE(card);
    Dialogs dlg;
    // Without a mesh the export key opens no dialog, not even a file chooser.
    card->Clicked(4200);
    EXPECT_TRUE(dlg.seen.empty());
    library_show(nullptr, false);
}

}   // namespace
