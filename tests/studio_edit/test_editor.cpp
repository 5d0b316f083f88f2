// The editor's text beside the machine's program: settling, versions, loading, files, set-up,
// breakpoints and pause conditions.
#include <cstdio>
#include <cstring>

#include "editor_fixture.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

namespace {

// One way the machine's program meets the editor's text.
struct settle_case {
    const char *what;
    const char *ed_name, *ed_text;
    const char *typed;       // what the user typed at the end after opening, null: nothing
    bool loaded_here;        // the editor's text went to the machine first (breakpoint on line 2)
    uint32_t tag;            // the snapshot's program tag when the program arrives (0 none)
    int restart;             // the snapshot's start-from line
    const char *m_name, *m_text;
    // expected
    bool replaced;           // the editor shows the machine's text
    // differs is the model's flag after the arrival; pending means settling waits for a snapshot
    // carrying the new program's tag.
    bool differs, pending;
    const char *map;         // the line map, machine lines 1 on; null: not checked
    const char *brk;         // the last breakpoint command, null: none sent
};

const settle_case settle_cases[] = {
    {"CRLF editor text, same LF machine text, loaded from here", "part.nc", "G0 X1\r\nG1 Y2\r\nM2\r\n", nullptr,
     true, 0, 0, "part.nc", "G0 X1\nG1 Y2\nM2\n", false, false, false, "0 1 2",
     "{\"lines\":[2],\"when\":{}}"},
    {"older text of the same name while the snapshot shows the old program", "part.nc", "G0 X1\n", nullptr, false,
     4, 0, "part.nc", "G0 X9\nM2\n", false, false, true, nullptr, nullptr},
    {"user edits against a new program", "mine.nc", "A1\nB2\nX9\nX8\nD4\n", "E5\n", false, 0, 0, "other.nc",
     "A1\nB2\nC3\nD4\nE5\n", false, true, false, "0 1 -1 4 5", nullptr},
    {"a restart program of the editor's text", "part.nc", "G0 X1\nG1 Y2\nM2\n", nullptr, false, 5, 2,
     "part.nc (from line 2)", "G1 Y2\nM2\n", false, true, false, "1 2", nullptr},
    {"an unchanged text of another name", "old.nc", "G0 X1\n", nullptr, false, 0, 0, "new.nc", "G0 X2\nM2\n", true,
     false, false, "0 1", nullptr},
};

// Joins map[1] to map[count], machine lines from 1 with map[0] unused; a null map gives "".
std::string map_text(const sed_test_view &v)
{
    std::string s;
    for (int n = 1; v.map && n <= v.count; n++) s += (n > 1 ? " " : "") + std::to_string(v.map[n]);
    return s;
}

} // namespace

TEST_F(Editor, SettlingFollowsTheFiveCases)
{
    for (const auto &c : settle_cases) {
        SCOPED_TRACE(c.what);
        // SetUp and TearDown are called by hand so each case gets a fresh model, store and
        // controls inside one test.
        SetUp();
        open(c.ed_name, c.ed_text);
        std::string before = text();
        if (c.typed) {
            editor->AppendText(c.typed);
            before = text();
        }
        if (c.loaded_here) {
            editor->MarkerAdd(1, 3);
            ASSERT_TRUE(sed_test_load(true));
            // A load from the editor sends exactly two commands, the load and then a check.
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].kind, BRIDGE_JOB_LOAD);
            EXPECT_EQ(sent[0].name, c.ed_name);
            EXPECT_EQ(sent[1].kind, BRIDGE_CHECK);
        }
        snap->job.prog = c.tag;
        snap->job.restart = c.restart;
        // A zero tag hands the model a null snapshot, so it knows no program tag when the text
        // arrives.
        sed_state(c.tag ? snap.get() : nullptr);
        // Cleared so that breakpoints() sees only what the program's arrival sent.
        sent.clear();
        machine(5, c.m_name, c.m_text);
        auto v = sed_test_peek();
        EXPECT_EQ(text(), c.replaced ? std::string(c.m_text) : before);
        EXPECT_EQ(v.differs, c.differs);
        EXPECT_EQ(v.settle_pending, c.pending);
        if (c.map) {
            EXPECT_EQ(map_text(v), c.map);
        }
        auto brk = breakpoints();
        if (c.brk) {
            ASSERT_EQ(brk.size(), 1u);
            EXPECT_EQ(brk[0], c.brk);
            EXPECT_FALSE(editor->GetModify());
            EXPECT_TRUE(sed_brk_on(2));
            EXPECT_FALSE(sed_brk_on(1));
        } else {
            EXPECT_TRUE(brk.empty());
        }
        if (c.pending) {
            // The snapshot catches up: the next tick settles, replacing the untouched older text.
            snap->job.prog = 5;
            sed_state(snap.get());
            EXPECT_FALSE(sed_test_peek().settle_pending);
            EXPECT_EQ(text(), c.m_text);
            // The settled text is recorded as the store's latest version of part.nc.
            EXPECT_EQ(sed_test_peek().version, progstore_last("part.nc"));
        }
        TearDown();
    }
}

TEST_F(Editor, SavingTwiceStoresOneVersionAndATakenProgramUndoes)
{
    open("cut.nc", "G0 X1\n");
    // The second save finds the same text, so no version 2 is stored. The note starts with the
    // "same as" text, and the log carries it after "» ".
    sed_test_save();
    EXPECT_EQ(sed_test_peek().version, 1);
    sed_test_save();
    EXPECT_EQ(progstore_last("cut.nc"), 1);
    char expect[64];
    snprintf(expect, sizeof expect, "The same as version 1, not saved again (");
    EXPECT_EQ(note().rfind(expect, 0), 0u) << note();
    EXPECT_EQ(logged.back().rfind(std::string("» ") + expect, 0), 0u);

    // A null name comes out as "generated.nc" and the version -3 as 0. The description is logged
    // just before the last line, and the replacement undoes as one step.
    sed_take_program(nullptr, "G1 X2 F100\n", -3, "generated: one pocket");
    auto v = sed_test_peek();
    EXPECT_EQ(v.version, 0);
    EXPECT_STREQ(v.name, "generated.nc");
    EXPECT_EQ(text(), "G1 X2 F100\n");
    EXPECT_EQ(logged[logged.size() - 2], "generated: one pocket");
    editor->Undo();
    EXPECT_EQ(text(), "G0 X1\n");
}

TEST_F(Editor, EditsAreKeptAsAVersionBeforeAGeneratedProgram)
{
    open("cut.nc", "G0 X1\n");
    editor->AppendText("G0 X2\n");
    sed_take_program("gen.nc", "G1 X2\n", 7, "");
    char msg[200];
    // Version 0 here returns the edited text, stored before the generated program replaced it.
    char *kept = progstore_load("cut.nc", 0, msg, sizeof msg);
    ASSERT_NE(kept, nullptr) << msg;
    EXPECT_STREQ(kept, "G0 X1\nG0 X2\n");
    free(kept);
    EXPECT_EQ(sed_test_peek().version, 7);
}

TEST_F(Editor, LoadingRefusesARunningJobAndAnEmptyEditor)
{
    // The running state reaches the model only through a snapshot, so it is sent before the
    // refused load.
    snap->job.running = 1;
    sed_state(snap.get());
    open("a.nc", "G0 X1\n");
    EXPECT_FALSE(sed_test_load(true));
    EXPECT_EQ(note(), "A program is running: stop it (Stop) before loading the editor's program");
    snap->job.running = 0;
    sed_state(snap.get());
    editor->ClearAll();
    EXPECT_FALSE(sed_test_load(true));
    EXPECT_EQ(note(), "The editor is empty: nothing to load");
    // Neither refusal sent a command.
    EXPECT_TRUE(sent.empty());
}

TEST(EditorUnready, EntriesBeforeInitDoNothingButStore)
{
    // A plain test with no fixture: the model is reset by hand at both ends, and init fails for
    // null hooks and for empty ones.
    sed_test_reset();
    EXPECT_EQ(sed_init(nullptr), 0);
    sed_hooks_t h{};
    EXPECT_EQ(sed_init(&h), 0);
    EXPECT_FALSE(sed_test_peek().ready);
    EXPECT_EQ(sed_text(), nullptr);
    EXPECT_FALSE(sed_save_file("/tmp/never-written.nc"));
    EXPECT_FALSE(sed_mark(1, false));
    EXPECT_FALSE(sed_comparing());
    sed_take_program("g.nc", "G0\n", 1, "line");
    sed_take_version("g.nc", "G0\n", 1);
    sed_show(true);
    EXPECT_FALSE(sed_test_peek().shown);
    // The program and its flags are kept for the listings without any view.
    sed_program(1, 3, "p.nc", "G0\nG1 X1");
    EXPECT_EQ(sed_test_peek().count, 2);
    sed_brk_toggle(2);
    EXPECT_TRUE(sed_brk_on(2));
    sed_test_reset();
}

TEST_F(Editor, LinesOutsideTheProgramAndOtherProfilesAreIgnored)
{
    machine(5, "p.nc", "G0 X1\nG1 X2\n");
    sed_brk_toggle(0);
    sed_brk_toggle(3);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(sed_brk_on(0) || sed_brk_on(3));
    sed_show(true);
    sed_select(99);
    EXPECT_EQ(editor->GetCurrentLine(), 0);
    bridge_pline_t lines[3]{};
    lines[1].t = 2;
    // A profile for program 6 while program 5 is shown leaves the margin empty.
    profile(6, lines, 2, false);
    EXPECT_EQ(editor->MarginGetText(0), "");
}

TEST_F(Editor, SavingToAFileAndItsFailures)
{
    open("a.nc", "G0 X1\n");
    size_t before = logged.size();
    // Null and empty paths are refused without a log line.
    EXPECT_FALSE(sed_save_file(nullptr));
    EXPECT_FALSE(sed_save_file(""));
    EXPECT_EQ(logged.size(), before);
    std::string path = store / "out.nc";
    ASSERT_TRUE(sed_save_file(path.c_str()));
    EXPECT_EQ(note(), "Written: " + path);
    // Six bytes: exactly "G0 X5\n" with no added line end or marker, so "G0 X1\n" is written as
    // is.
    EXPECT_EQ(file_bytes(path).size(), 6u);
    std::string bad = store / "missing/out.nc";
    EXPECT_FALSE(sed_save_file(bad.c_str()));
    EXPECT_EQ(note(), "Could not write: " + bad);
}

// A full disk, shown by a file-size limit (mounting a full tmpfs needs privileges the tests lack):
// the write fails part-way and the old file stays whole.
TEST_F(Editor, AFullDiskLeavesTheOldFileWhole)
{
    // An existing file whose content must survive the failed write.
    std::string path = store / "keep.nc";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("G0 X0\n", f);
    fclose(f);
    std::string big(20000, 'X');
    big += "\n";
    open("a.nc", big.c_str());
    {
        // The cap holds only inside this block. The text of 20001 bytes goes beyond 4096, so the
        // write fails, and the checks below find the old content kept and no leftover .tmp beside
        // it.
        FileSizeCap cap(4096);
        EXPECT_FALSE(sed_save_file(path.c_str()));
    }
    EXPECT_EQ(note(), "Could not write: " + path);
    auto kept = file_bytes(path);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "G0 X0\n");
    EXPECT_FALSE(plat_file_exists((path + ".tmp").c_str()));
}

TEST_F(Editor, SetUpConfiguresBothViews)
{
    // 65001 is Scintilla's UTF-8 code page.
    EXPECT_EQ(editor->GetCodePage(), 65001);
    EXPECT_EQ(editor->GetMarginType(0), wxSTC_MARGIN_NUMBER);
    EXPECT_EQ(editor->GetMarginType(1), wxSTC_MARGIN_SYMBOL);
    EXPECT_EQ(editor->GetMarginType(2), wxSTC_MARGIN_RTEXT);
    // 0x1F lets markers 0 to 4 draw in the symbol margin.
    EXPECT_EQ(editor->GetMarginMask(1), 0x1F);
    EXPECT_TRUE(editor->GetMarginSensitive(2));
    EXPECT_FALSE(compare->GetMarginSensitive(2));
    EXPECT_EQ(editor->GetTabWidth(), 4);
    EXPECT_FALSE(editor->GetUseTabs());
    // 3 is Scintilla's insert-text bit plus delete-text bit, the only changes the model is told
    // of.
    EXPECT_EQ(editor->GetModEventMask(), 3);
    EXPECT_EQ(editor->GetLayoutCache(), wxSTC_CACHE_PAGE);
    EXPECT_EQ(editor->AnnotationGetVisible(), wxSTC_ANNOTATION_BOXED);
    EXPECT_TRUE(compare->GetReadOnly());
    EXPECT_EQ(editor->GetMarginWidth(2), 46);
    EXPECT_EQ(compare->GetMarginWidth(2), 0);
    EXPECT_EQ(editor->GetMarkerSymbolDefined(3), wxSTC_MARK_CIRCLE);
    EXPECT_EQ(editor->GetMarkerSymbolDefined(16), wxSTC_MARK_BACKGROUND);
    EXPECT_EQ(editor->GetMarkerSymbolDefined(0), wxSTC_MARK_LEFTRECT);
    EXPECT_EQ(editor->StyleGetForeground(1), wxColour(0x00, 0x5c, 0xc5));
    EXPECT_EQ(editor->StyleGetBackground(43), wxColour(0xf6, 0xf8, 0xfa));
    EXPECT_TRUE(editor->StyleGetBold(45));
    EXPECT_FALSE(editor->StyleGetBold(43));
    EXPECT_EQ(editor->StyleGetFaceName(32), "Monospace");
    EXPECT_EQ(editor->StyleGetSize(40), 9);
    EXPECT_TRUE(editor->GetCaretLineVisible());
    EXPECT_EQ(editor->IndicatorGetStyle(8), wxSTC_INDIC_BOX);
    EXPECT_EQ(editor->IndicatorGetForeground(8), wxColour(0xaa, 0xb9, 0xcd));
    EXPECT_EQ(editor->GetCaretLineBackground(), wxColour(0xaa, 0xb9, 0xcd));
    EXPECT_EQ(editor->GetMarginLeft(), 4);
    // The number margin fits "_99999" in the line-number style 33, plus 4 pixels.
    EXPECT_EQ(editor->GetMarginWidth(0), editor->TextWidth(33, "_99999") + 4);
    EXPECT_TRUE(editor->GetScrollWidthTracking());

    // A dark palette, then null: the built-in light palette is back.
    uint32_t dark[SED_COLOURS];
    // Every colour is the same value, so any style shows whether the palette reached both views.
    for (auto &c : dark) c = 0x102030;
    sed_colours(dark);
    EXPECT_EQ(editor->StyleGetForeground(1), wxColour(0x10, 0x20, 0x30));
    EXPECT_EQ(compare->StyleGetForeground(1), wxColour(0x10, 0x20, 0x30));
    sed_colours(nullptr);
    EXPECT_EQ(editor->StyleGetForeground(1), wxColour(0x00, 0x5c, 0xc5));

    // Annotations never go below 6 points.
    sed_test_reset();
    // Init again at size 6 to show the annotation style never goes below 6 points.
    hooks.font_size = 6;
    ASSERT_EQ(sed_init(&hooks), 1);
    EXPECT_EQ(editor->StyleGetSize(40), 6);
    EXPECT_EQ(editor->StyleGetSize(32), 6);
}

// ---- breakpoints and pause conditions -------------------------------------------------------------

TEST_F(Editor, PauseConditionsAreSentInTheirFixedForm)
{
    struct {
        std::vector<int> ids;
        const char *json;   // the last command; null: nothing sent
    } cases[] = {
        {{102, 152}, "{\"lines\":[],\"when\":{\"rapid_cut\":true,\"modal\":[\"plane\"]}}"},
        {{107, 142}, "{\"lines\":[],\"when\":{\"state\":true,\"ferr_mm\":0.2}}"},
        {{103}, "{\"lines\":[],\"when\":{\"near_mm\":1}}"},
        {{103, 103}, "{\"lines\":[],\"when\":{}}"},
        {{151}, "{\"lines\":[],\"when\":{\"modal\":[\"units\"]}}"},
        {{131, 121}, "{\"lines\":[],\"when\":{\"force_n\":50,\"load_pct\":80}}"},
        {{101, 105, 106, 157, 150, 199}, "{\"lines\":[],\"when\":{}}"},
        {{108, 200, 0, 119}, nullptr},
    };
    // Each case first sends 199 (clear all) so no condition carries over, then empties `sent` so
    // only this case's commands count. Every known id sends one command and a repeated id switches
    // its condition off; ids 108, 200, 0 and 119 send nothing.
    for (auto &c : cases) {
        SCOPED_TRACE(c.json ? c.json : "unknown ids");
        sent.clear();
        sed_test_when_do(199);
        sent.clear();
        for (int id : c.ids) sed_test_when_do(id);
        auto brk = breakpoints();
        if (!c.json) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(brk.size(), c.ids.size());
        EXPECT_EQ(brk.back(), c.json);
    }
}

TEST_F(Editor, FlaggedLinesGoWithTheConditions)
{
    machine(5, "p.nc", "G0\nG0\nG0\nG0\nG0\nG0\n");
    sed_brk_toggle(2);
    sed_brk_toggle(5);
    // Bit 8 is marker 3 on the 0-based editor line, one below the program line.
    EXPECT_TRUE(editor->MarkerGet(1) & 8);
    EXPECT_TRUE(editor->MarkerGet(4) & 8);
    sed_test_when_do(104);
    EXPECT_EQ(breakpoints().back(), "{\"lines\":[2,5],\"when\":{\"collision\":true}}");
    EXPECT_TRUE(sed_mark(2, false));
    EXPECT_EQ(pauses_changed, 3 + 1);   // the program's arrival, then each send
    sed_brk_clear();
    EXPECT_EQ(breakpoints().back(), "{\"lines\":[],\"when\":{}}");
    EXPECT_EQ(editor->MarkerGet(1) & 8, 0);
}

TEST_F(Editor, TheEditorsToggleOnAnEditedTextOnlyMarks)
{
    machine(5, "p.nc", "G0 X1\nG0 X2\n");
    editor->AppendText("G0 X3\n");
    sent.clear();
    sed_test_brk_line(2);
    EXPECT_TRUE(editor->MarkerGet(2) & 8);
    EXPECT_EQ(note(), "Breakpoint on line 3: it takes effect once the program is in the machine (Ctrl+K)");
    EXPECT_TRUE(sent.empty());

    // On the machine's own text the flag follows and the set goes out.
    editor->Undo();
    ASSERT_FALSE(editor->GetModify());
    sed_test_brk_line(1);
    EXPECT_TRUE(sed_brk_on(2));
    EXPECT_EQ(breakpoints().back(), "{\"lines\":[2],\"when\":{}}");
    sed_test_brk_line(1);
    EXPECT_FALSE(sed_brk_on(2));
    EXPECT_EQ(note(), "Breakpoint on line 2 removed");
}

TEST_F(Editor, PauseMenuItemsShowTheConditions)
{
    sed_item_t items[40];
    // The menu has 34 rows; row 33, "Clear all conditions", is disabled while no condition is set.
    EXPECT_EQ(sed_test_when_items(items, 40, 1), 34);
    EXPECT_FALSE(items[33].enabled);   // nothing to clear yet
    sed_test_when_do(103);
    sed_test_when_do(121);
    sed_test_when_do(151);
    ASSERT_EQ(sed_test_when_items(items, 40, 1), 34);
    struct {
        int index, id, level;
        bool mark;
        const char *text;
    } rows[] = {
        {0, 101, 1, false, "Tool starts cutting material"},
        {2, 103, 1, true, "Near miss (gap under 1 mm)"},
        {3, 104, 1, false, "Collision"},
        {7, 0, 1, false, "Cutting force above"},
        {9, 121, 2, true, "50 N"},
        {12, 124, 2, false, "Off"},
        {14, 130, 2, false, "50 %"},
        {17, 133, 2, true, "Off"},
        {20, 141, 2, false, "0.05 mm"},
        {25, 151, 2, true, "Units (G20 / G21)"},
        {32, 0, 1, false, ""},
        {33, 199, 1, false, "Clear all conditions"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(items[r.index].id, r.id);
        EXPECT_EQ(items[r.index].level, r.level);
        EXPECT_EQ(items[r.index].mark, r.mark);
        EXPECT_STREQ(items[r.index].text, r.text);
    }
    EXPECT_TRUE(items[33].enabled);
    // A capacity of 5 fills and returns only 5 rows.
    EXPECT_EQ(sed_test_when_items(items, 5, 0), 5);
}

TEST_F(Editor, EditsShiftTheLineMap)
{
    struct {
        const char *what;
        int line, column;            // where the edit starts
        int removed_lines;           // whole lines deleted there
        const char *inserted;
        const char *map;             // machine lines 1 to 8 after it
    } cases[] = {
        {"three whole lines deleted", 2, 0, 3, "", "0 1 2 2 2 2 3 4"},
        {"two lines inserted at a line's start", 3, 0, 0, "X\nY\n", "0 1 2 5 6 7 8 9"},
        {"two lines inserted inside a line", 3, 2, 0, "a\nb\n", "0 1 2 3 6 7 8 9"},
        {"a line's text changed", 4, 1, 0, "Z", "0 1 2 3 4 5 6 7"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Each case starts from the same eight-line program, mapped one to one.
        machine(5, "p.nc", "L1\nL2\nL3\nL4\nL5\nL6\nL7\nL8\n");
        int pos = editor->PositionFromLine(c.line) + c.column;
        int before = editor->GetLineCount();
        if (c.removed_lines) editor->DeleteRange(pos, editor->PositionFromLine(c.line + c.removed_lines) - pos);
        if (*c.inserted) editor->InsertText(pos, c.inserted);
        sed_test_modified(pos, editor->GetLineCount() - before);
        std::string got;
        for (int n = 1; n <= 8; n++) got += (n > 1 ? " " : "") + std::to_string(sed_test_peek().map[n]);
        EXPECT_EQ(got, c.map);
        TearDown();
    }
}

TEST_F(Editor, AStoredVersionIsDescribedByItsLocalTimeAndReason)
{
    open("when.nc", "G0 X1\n");
    sed_test_save();
    // The text is "MM-DD HH:MM, reason", 11 characters before the reason; version 2 does not exist
    // and gives "".
    std::string d = sed_test_version_when(1);
    time_t now = time(nullptr);
    tm l{};
    localtime_r(&now, &l);
    char head[8];
    // The month and day are the local ones, taken from localtime_r.
    snprintf(head, sizeof head, "%02d-%02d ", l.tm_mon + 1, l.tm_mday);
    EXPECT_EQ(d.substr(0, 6), head);
    EXPECT_EQ(d.size(), 11 + strlen(", Saved in the editor"));
    EXPECT_EQ(d.substr(11), ", Saved in the editor");
    EXPECT_EQ(std::string(sed_test_version_when(2)), "");
}

TEST_F(Editor, AMachineProgramKeepsItsLineEndsAndLinesAreSelected)
{
    machine(5, "p.nc", "G0 X1\r\nG0 X2\r\nG0 X3\r\n");
    EXPECT_EQ(editor->GetEOLMode(), wxSTC_EOL_CRLF);
    sed_select(3);
    // Before the editor is shown, a selection is ignored.
    EXPECT_EQ(editor->GetCurrentLine(), 0);   // not shown yet
    sed_show(true);
    sed_select(3);
    EXPECT_EQ(editor->GetCurrentLine(), 2);
    machine(6, "q.nc", "G0 X1\n");
    // A program with LF ends sets the view back to LF.
    EXPECT_EQ(editor->GetEOLMode(), wxSTC_EOL_LF);
}
