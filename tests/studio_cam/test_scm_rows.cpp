// The job tree: a plain job before and after a blank is set up, a job in setups, a nest, the
// selection kept across rebuilds, and the tick's revisions.
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "scm_job_fixture.h"

namespace {

// Checks the job tree the page builds as rows, each with a kind, a title, a detail line and a bad
// flag. scm_rows_expect compares the whole list in order. Tests change scm_c or call the scm_add_*
// functions, then set rows_stale or call scm_poll so the rows are rebuilt before row, find and
// select read them. They cover a plain job, a job in setups with its turn and output rows, and a
// nest with its parts and cut out. They also check that the selection stays with its operation,
// and how edits, a language change and the twin's document raise the view's revision counters.
struct ScmRowWant {
    int kind;
    const char *title, *line;
    bool bad;
};

void scm_rows_expect(const std::vector<ScmRowWant> &want)
{
    // ASSERT_EQ stops the test on a wrong count, before the loop reads rows that do not exist.
    ASSERT_EQ(scm_rows(), static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); i++) {
        scm_row_t r = {};
        ASSERT_TRUE(scm_row(static_cast<int>(i), &r));
        EXPECT_EQ(r.kind, want[i].kind) << i;
        EXPECT_STREQ(r.title, want[i].title) << i;
        // A null line in the wanted row skips the line check for that row.
        if (want[i].line) {
            EXPECT_STREQ(r.line, want[i].line) << i;
        }
        // bad is compared as a bool, so any non-zero value counts as bad.
        EXPECT_EQ(r.bad != 0, want[i].bad) << i;
    }
}

}   // namespace

TEST_F(ScmJob, APlainJobBeforeAndAfterABlankIsSetUp)
{
    store_shape("lid", 20, 10);
    copy(scm_c.program, sizeof scm_c.program, "shelf.nc");
    scm_add_op(0);
    // A tick with no setup document; the status text is only made by a tick.
    scm_poll(nullptr);
    // Tools (kind 6) comes before Output (kind 5), and the Setup row stays bad until a blank
    // exists.
    scm_rows_expect({
        {0, "Setup", "No blank on the table: set one up in the Setup workspace first", true},
        {1, "Shapes", "1 shape in the programs' folder", false},
        {2, "lid v1", nullptr, false},
        {3, "Operations", "1 operation, in this order", false},
        {4, "1 Pocket", "lid · 2 mm deep", false},
        {6, "Tools", nullptr, false},
        {5, "Output", "shelf.nc · not made yet (Generate)", false},
    });
    EXPECT_STREQ(scm_view()->status, "1 operation · shelf.nc");
    // Adding an operation selects its row.
    EXPECT_EQ(row(scm_selected()).kind, 4);   // the new pocket is selected
}

TEST_F(ScmJob, TheSetupRowNamesTheBlankTheToolAndTheOffset)
{
    blank(R"({"material":"6061-T6","size":[40,30,10]})");
    scm_row_t r = row(0);
    // The expected line is built with Qdims, so its sizes take the same form as the row's.
    std::string want = std::string("6061-T6 ") + Qdims(1, 40, 30, 10) + " · tool 6 mm end mill · G54";
    EXPECT_EQ(std::string(r.line), want);
    EXPECT_FALSE(r.bad);
    EXPECT_TRUE(r.ok);
    // Here wcs 2 is shown as G56 and an empty tool spec as "tool none"; rows_stale forces the
    // rebuild.
    twin.ctl.wcs = 2;
    twin.tool_spec[0] = 0;
    scm_c.rows_stale = 1;
    EXPECT_EQ(std::string(row(0).line), std::string("6061-T6 ") + Qdims(1, 40, 30, 10) + " · tool none · G56");
}

TEST_F(ScmJob, AnEmptyJobHasFiveRows)
{
    // With nothing added, five rows remain and the program is named generated.nc.
    scm_rows_expect({
        {0, "Setup", nullptr, true},
        {1, "Shapes", "0 shapes in the programs' folder", false},
        {3, "Operations", "0 operations, in this order", false},
        {6, "Tools", "", false},
        {5, "Output", "generated.nc · not made yet (Generate)", false},
    });
}

TEST_F(ScmJob, AJobInSetups)
{
    blank(R"({"material":"6061-T6","size":[40,30,10],"fixture":"vise"})");
    copy(scm_c.program, sizeof scm_c.program, "bracket.nc");
    scm_add_op(3);
    scm_add_op(5);
    ASSERT_TRUE(scm_add_setup(0));
    ASSERT_TRUE(scm_add_setup(2));
    // Setup 3's fixture 2 is shown as "the clamps".
    scm_c.setups[2].fixture = 2;
    scm_c.rows_stale = 1;
    std::string blank_line = std::string("Vise · zero G54 · 6061-T6 ") + Qdims(1, 40, 30, 10);
    // Each setup gets its own output, bracket-1.nc onward. A kind 8 row between setups says how
    // the next one is turned. A setup with no operations is bad, and a Total row closes the list.
    scm_rows_expect({
        {0, "Setup 1 · front", blank_line.c_str(), false},
        {4, "1 Face", nullptr, false},
        {4, "2 Drill", "1 hole · 5 mm deep", false},
        {5, "bracket-1.nc", "Not made yet (Generate)", false},
        {8, "Turn over: about U, 180°", "zero at the front left top corner (set again) · fixture not changed", false},
        {0, "Setup 2 · back", "No operations yet: add one, or remove the setup", true},
        {5, "bracket-2.nc", nullptr, false},
        {8, "Not turned over: held another way", "zero at the front left top corner (set again) · fixture: the clamps", false},
        {0, "Setup 3 · back", "No operations yet: add one, or remove the setup", true},
        {5, "bracket-3.nc", nullptr, false},
        {1, "Shapes", "0 shapes in the programs' folder", false},
        {6, "Tools", nullptr, false},
        {9, "Total", "3 setups · not made yet", false},
    });
    scm_poll(&twin);
    // The status counts setups and operations, made on this tick.
    EXPECT_STREQ(scm_view()->status, "3 setups · 2 operations · bracket.nc");
    // An operation brought into setup 2 gives it the fixture and turn line.
    select(4, 1);
    // Moving the drill down puts it into setup 2 as its operation 1, and that setup's row gains
    // the fixture and turn line.
    scm_move(1);
    EXPECT_EQ(std::string(row(find(0, 1)).line), "Vise · zero at the front left top corner · turned over about U");
    EXPECT_EQ(row(find(4, 1)).number, 1);
}

TEST_F(ScmJob, ANest)
{
    store_shape("washer", 20, 20);
    ASSERT_TRUE(scm_add_part(0));
    scm_add_op(5);
    ASSERT_TRUE(scm_part_count(0, "4"));
    scm_row_t nest = row(find(10, -1));
    EXPECT_STREQ(nest.line, "Laying the parts out…");
    scm_row_t part = row(find(11, 0));
    EXPECT_STREQ(part.title, "washer × 4");
    // A new part is expected to take all four turns; the count 4 shows in both the title and the
    // line.
    EXPECT_STREQ(part.line, "4 copies · turns 0/90/180/270 · drill 1 hole");
    scm_row_t op = row(find(4, 0));
    EXPECT_STREQ(op.title, "1 Drill");
    EXPECT_STREQ(op.line, "washer × 4 · 1 hole each");
    scm_row_t cut = row(find(12, -1));
    EXPECT_STREQ(cut.title, "2 Cut out");
    EXPECT_STREQ(cut.line, "4 parts, outside · 3 tabs each");
    EXPECT_EQ(cut.count, 2);
    EXPECT_EQ(op.count, 2);
    // The shapes group is closed in a nest; its header toggles it.
    scm_row_t shapes = row(find(1, -1));
    // While closed, the shapes header carries the shape names in its line instead of child rows.
    EXPECT_FALSE(shapes.open);
    EXPECT_STREQ(shapes.line, "washer v1");
    select(1, -1);
    // Selecting the header opens it, so the shape row is found again.
    EXPECT_GE(find(2, 0), 0);
    // A part whose shape left the library.
    copy(scm_c.nest.parts[0].shape, sizeof scm_c.nest.parts[0].shape, "gone");
    scm_c.rows_stale = 1;
    part = row(find(11, 0));
    EXPECT_TRUE(part.bad);
    EXPECT_STREQ(part.line, "No shape gone in the programs' folder: pick one");
}

TEST_F(ScmJob, TheSelectionFollowsItsOperation)
{
    scm_add_op(3);
    scm_add_op(5);
    select(4, 0);
    scm_move(1);   // the face is now the second operation
    EXPECT_EQ(row(scm_selected()).kind, 4);
    EXPECT_EQ(row(scm_selected()).index, 1);
    EXPECT_STREQ(row(scm_selected()).title, "2 Face");
    scm_add_op(2);   // added rows above it would move the row: it stays on the engraving just made
    EXPECT_STREQ(row(scm_selected()).title, "3 Engrave");
    // An index beyond the rows leaves nothing selected, which reads as -1.
    scm_select(999);
    EXPECT_EQ(scm_selected(), -1);
}

TEST_F(ScmJob, AnEditRaisesTheRevisionsAndALanguageChangeRemakesTheTexts)
{
    scm_poll(nullptr);
    int rev = scm_view()->rev, rows_rev = scm_view()->rows_rev;
    scm_add_op(3);
    // An edit raises rev and rows_rev at once.
    EXPECT_GT(scm_view()->rev, rev);
    EXPECT_GT(scm_view()->rows_rev, rows_rev);
    EXPECT_STREQ(scm_view()->status, "0 operations · generated.nc");   // the status waits for the tick
    scm_poll(nullptr);
    EXPECT_STREQ(scm_view()->status, "1 operation · generated.nc");
    std::string english = row(find(5, -1)).line;
    rows_rev = scm_view()->rows_rev;
    // The German rows differ and the English line returns after switching back, so the row texts
    // are remade on each change of language.
    ASSERT_TRUE(i18n_select("de"));
    scm_poll(nullptr);
    EXPECT_GT(scm_view()->rows_rev, rows_rev);
    std::string german = row(find(5, -1)).line;
    std::string status = scm_view()->status;
    i18n_select("en");
    scm_poll(nullptr);
    EXPECT_NE(german, english);
    EXPECT_NE(status, "1 operation · generated.nc");
    EXPECT_EQ(std::string(row(find(5, -1)).line), english);
}

TEST_F(ScmJob, ATickTakesANewSetupDocumentAndTheCheckingState)
{
    scm_poll(nullptr);
    int rows_rev = scm_view()->rows_rev, checks_rev = scm_view()->checks_rev;
    scm_poll(&twin);   // an empty document is no change
    EXPECT_EQ(scm_view()->rows_rev, rows_rev);
    blank(R"({"material":"6061-T6","size":[40,30,10]})");
    EXPECT_GT(scm_view()->rows_rev, rows_rev);
    EXPECT_FALSE(row(0).bad);
    static bool checking;
    checking = true;
    // A captureless lambda reading a static, so the test can change what the port reports between
    // ticks.
    scm_port_get()->sgn_checking = [] { return checking; };
    scm_poll(&twin);
    // checks_rev rises once when checking starts, and not again on a tick with no change.
    EXPECT_EQ(scm_view()->checks_rev, checks_rev + 1);
    EXPECT_STREQ(scm_view()->status, "Checking the setups on the twin, one after another, each on what the one before left");
    scm_poll(&twin);
    EXPECT_EQ(scm_view()->checks_rev, checks_rev + 1);
}

TEST_F(ScmJob, TheToolsLineAndANestOperationsTool)
{
    // A two-tool table: T1 "flat 6" is current and T2 is "drill 3"; any row past 1 ends the table.
    scm_port_get()->sm_tool_table = [](int row, int *number, bool *current) -> const char * {
        static const char *const specs[] = {"flat 6", "drill 3"};
        if (row > 1) return nullptr;
        *number = row + 1;
        *current = row == 0;
        return specs[row];
    };
    scm_port_get()->sm_tool_name = [](const char *spec) -> const char * {
        static char name[80];
        snprintf(name, sizeof name, "the %s", spec);
        return name;
    };
    blank(R"({"material":"6061-T6","size":[40,30,10]})", "flat 4");
    scm_add_op(5);
    scm_add_op(3);
    scm_add_op(5);
    scm_c.ops[0].tool = scm_c.ops[2].tool = 2;
    // T2 appears once in the tools line although two operations use it; tool 7 is not in the table
    // and is named as the spindle's "flat 4".
    scm_c.ops[1].tool = 7;   // not in the table: the spindle's tool
    scm_c.rows_stale = 1;
    EXPECT_STREQ(row(find(6, -1)).line, "T2 the drill 3 · the flat 4");
    // In a nest the detail names the tool and its diameter; without a tool of its own, the
    // table's tool in the spindle.
    store_shape("plate", 30, 20);
    select(4, 1);
    // The face is removed before the part is added, which leaves two drills in the nest.
    ASSERT_TRUE(scm_remove());
    ASSERT_TRUE(scm_add_part(0));
    // With tool 0 the second drill has no tool of its own, so its line names T1, the table's
    // current tool, with diameter 6.
    scm_c.ops[1].tool = 0;
    scm_c.rows_stale = 1;
    std::string drill = std::string("plate × 1 · 1 hole each · T2 Ø") + Qdia(Q_LEN, 3);
    EXPECT_EQ(std::string(row(find(4, 0)).line), drill);
    EXPECT_EQ(std::string(row(find(4, 1)).line), std::string("plate × 1 · 1 hole each · T1 Ø") + Qdia(Q_LEN, 6));
}

TEST_F(ScmJob, SelectingTheShapesHeaderOnlyTogglesItInSetupsOrANest)
{
    store_shape("lid", 20, 10);
    EXPECT_FALSE(scm_add_setup(5));
    copy(scm_c.view.error, sizeof scm_c.view.error, "left over");
    select(1, -1);
    EXPECT_STREQ(scm_view()->error, "");   // a selection clears the sentence
    EXPECT_EQ(scm_c.shapes_open, -1);      // a plain job lists its shapes always
    EXPECT_GE(find(2, 0), 0);
    // The shapes header cannot be removed.
    EXPECT_FALSE(scm_removable());
    scm_add_op(0);
    ASSERT_TRUE(scm_add_setup(0));
    EXPECT_EQ(find(2, 0), -1);   // closed in a job in setups
    EXPECT_STREQ(row(find(1, -1)).line, "lid");
    select(1, -1);
    // In a job with setups, each selection of the header flips shapes_open between 1 and 0.
    EXPECT_EQ(scm_c.shapes_open, 1);
    EXPECT_GE(find(2, 0), 0);
    select(1, -1);
    EXPECT_EQ(scm_c.shapes_open, 0);
    // Setup 1 and its output row are not removable while setup 1 holds the pocket; the empty setup
    // 2 is.
    select(0, 0);
    EXPECT_FALSE(scm_removable());   // setup 1 still has the pocket
    select(5, 0);
    EXPECT_FALSE(scm_removable());
    select(0, 1);
    EXPECT_TRUE(scm_removable());
}
