// The curves view's rings: adding, emptying on a step back, late margin patches, reading back,
// paced repaints and the CSV export.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/loc.h"
#include "panels_env.h"

struct Curves : PanelTest {
    // Builds n rows of 15 values, all 1.0 except column 0, which holds the time t0 + i * dt.
    static std::vector<double> rows(int n, double t0, double dt)
    {
        std::vector<double> r((size_t)n * 15, 1.0);
        for (int i = 0; i < n; i++) r[(size_t)i * 15] = t0 + i * dt;
        return r;
    }
    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The directory is named after the process id, so runs at the same time do not share files.
    // TearDown removes the directory.
    std::string dir = wxString::Format("/tmp/kr5_curves_%d", (int)getpid()).ToStdString();
    void SetUp() override
    {
        PanelTest::SetUp();
        mkdir(dir.c_str(), 0700);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        PanelTest::TearDown();
    }
};

TEST_F(Curves, AStepBackOfMoreThanASecondEmptiesFirst)
{
    CurvesView v(top, pe_frame());
    std::vector<double> r = rows(10, 10, 0.1);
    // Ten samples from 10.0 to 10.9 s.
    v.Add(r.data(), 10);
    ASSERT_EQ(v.count, 10);
    std::vector<double> back = rows(1, 10.9 - 0.8, 0);
    // 10.1 s is 0.8 s before the newest sample, so it is added behind the others.
    v.Add(back.data(), 1);
    EXPECT_EQ(v.count, 11) << "0.8 s back is added";
    // This goes 1.2 s back from the newest sample, now 10.1, to 8.9 s. The ring empties and keeps
    // just this sample, with head at 1.
    back = rows(1, 10.1 - 1.2, 0);
    v.Add(back.data(), 1);
    EXPECT_EQ(v.count, 1) << "1.2 s back starts over";
    EXPECT_EQ(v.head, 1);
    // Adding zero rows from a null pointer changes nothing.
    v.Add(nullptr, 0);
    EXPECT_EQ(v.count, 1);
}

TEST_F(Curves, AFullRingKeepsTheNewestAndExportsFromTheOldest)
{
    CurvesView v(top, pe_frame());
    std::vector<double> r = rows(16400, 0, 0.001);
    // The ring holds 16384 rows, so the 16 oldest of 16400 are dropped. The first row kept is at
    // 0.016 s.
    v.Add(r.data(), 16400);
    EXPECT_EQ(v.count, 16384);
    std::string path = dir + "/full.csv";
    EXPECT_EQ(v.Export(path), 16384);
    std::string csv = slurp(path);
    size_t first = csv.find("\r\n") + 2;
    // The export runs from oldest to newest, so the first row after the header is at 0.016 s.
    EXPECT_EQ(csv.compare(first, 6, "0.016,"), 0) << csv.substr(first, 20);
    // The dropped time 0.015 s reads NaN.
    EXPECT_TRUE(std::isnan(v.at(1, 0.015)));
    EXPECT_EQ(v.at(1, 0.016), 1.0f);
}

TEST_F(Curves, PatchFillsOnlyMissingMarginsAtHeldTimes)
{
    CurvesView v(top, pe_frame());
    std::vector<double> r = rows(3, 1, 1);
    // Column 9 holds the margin. It is NaN at t = 2 and t = 3.
    r[1 * 15 + 9] = NAN;
    r[2 * 15 + 9] = NAN;
    v.Add(r.data(), 3);
    v.dirty = v.changing = false;
    const double pairs[] = {1, 0.5, 2, 0.7, 2.5, 0.9};
    // The pair at t = 1 is ignored because its margin is already finite. The pair at 2 fills 0.7,
    // and 2.5 matches no sample, so one cell changes.
    EXPECT_EQ(v.Patch(pairs, 3), 1);
    EXPECT_TRUE(v.dirty && v.changing);
    EXPECT_EQ(v.at(9, 1), 1.0f) << "a finite margin stays";
    EXPECT_FLOAT_EQ(v.at(9, 2), 0.7f);
    EXPECT_TRUE(std::isnan(v.at(9, 3)));
    // at() needs an exact sample time, so 1.5 s reads NaN.
    EXPECT_TRUE(std::isnan(v.at(5, 1.5))) << "between samples";
    // Curve indices 0 and 15 read NaN and the peak of 15 is 0. The peak of curve 9 is the larger
    // of 1.0 and 0.7.
    EXPECT_TRUE(std::isnan(v.at(0, 1)));
    EXPECT_TRUE(std::isnan(v.at(15, 1)));
    EXPECT_EQ(v.peak(15), 0.0f);
    EXPECT_EQ(v.peak(9), 1.0f);
    v.dirty = false;
    // Patching t = 1 alone changes nothing, returns 0 and leaves dirty false.
    EXPECT_EQ(v.Patch(pairs, 1), 0);
    EXPECT_FALSE(v.dirty);
}

TEST_F(Curves, TickPacesRepaintsAndWaitsWhileHidden)
{
    Counted<CurvesView> v(top, pe_frame());
    settle();
    std::vector<double> r = rows(1, 0, 0);
    double t = 0;
    // Adds 100 samples 10 ms apart, ticking after each one, and returns how many whole repaints
    // that took.
    auto run = [&](bool vary) {
        v.forget();
        for (int i = 0; i < 100; i++) {
            t += 0.01;
            r[0] = t, r[1] = vary ? t : 1.0;
            v.Add(r.data(), 1);
            pe.now += 0.01;
            v.Tick();
        }
        return v.whole;
    };
    // The first run only absorbs the change from the empty view.
    run(false);
    // Changing values repaint 9 to 10 times per second, about every 0.1 s. Constant values repaint
    // at most twice.
    EXPECT_LE(run(true), 10);
    EXPECT_GE(v.whole, 9);
    EXPECT_LE(run(false), 2);
    EXPECT_GE(v.whole, 1);
    v.Hide();
    // A hidden view does not repaint but keeps dirty set, so the changes are drawn once it shows
    // again.
    EXPECT_EQ(run(true), 0);
    EXPECT_TRUE(v.dirty);
}

TEST_F(Curves, ExportWritesNamesUnitsAndNanCells)
{
    CurvesView v(top, pe_frame());
    std::vector<double> r = rows(1, 2.25, 0);
    r[1] = 1500;
    r[9] = NAN;
    v.Add(r.data(), 1);
    std::string path = dir + "/one.csv";
    EXPECT_EQ(v.Export(path), 1);
    std::string csv = slurp(path);
    // The file starts with the UTF-8 byte order mark, then the header with names and units. Lines
    // end in CRLF.
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBFt_s,Feed (controller) (mm/min),Actual speed (mm/min),", 0), 0u) << csv;
    EXPECT_NE(csv.find(",Chatter margin,"), std::string::npos);
    std::string line = csv.substr(csv.find("\r\n") + 2);
    // Time has three decimals. A NaN cell is written as nan.
    EXPECT_EQ(line.rfind("2.250,1500,", 0), 0u) << line;
    EXPECT_NE(line.find(",nan,"), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");

    setenv("FERROWVALE_UNITS", "imperial", 1);
    loc_refresh();
    EXPECT_EQ(v.Export(path), 1);
    csv = slurp(path);
    unsetenv("FERROWVALE_UNITS");
    loc_refresh();
    EXPECT_NE(csv.find(std::string("Feed (controller) (") + "in/min" + ")"), std::string::npos) << csv;
    line = csv.substr(csv.find("\r\n") + 2);
    // With imperial units, 1500 mm/min becomes 1500 / 25.4 = 59.0551 in/min and the header says
    // in/min.
    EXPECT_EQ(line.rfind("2.250,59.0551,", 0), 0u) << line;

    CurvesView empty(top, pe_frame());
    EXPECT_EQ(empty.Export(path), 0);
    csv = slurp(path);
    // An empty view writes only the header line and returns 0 rows.
    EXPECT_EQ(csv.find("\r\n"), csv.size() - 2);
}

TEST_F(Curves, AnExportThatCannotBeWrittenLeavesNoFile)
{
    CurvesView v(top, pe_frame());
    // An unwritable target returns -1 and leaves no temporary file behind.
    EXPECT_EQ(v.Export(dir + "/missing/x.csv"), -1);
    EXPECT_EQ(slurp(dir + "/missing/x.csv.tmp"), "");
    // A directory in the way: the file is written, the rename fails and the temporary goes.
    mkdir((dir + "/taken").c_str(), 0700);
    EXPECT_EQ(v.Export(dir + "/taken"), -1);
    EXPECT_NE(access((dir + "/taken.tmp").c_str(), F_OK), 0);
}

TEST_F(Curves, LegendAndWindowClicksAndTheirStates)
{
    CurvesView v(top, pe_frame());
    // Legend chip 2000 starts in state 2 and a click turns it to 0.
    EXPECT_EQ(v.AccState(2000), 2);
    v.Clicked(2000);
    EXPECT_EQ(v.AccState(2000), 0);
    EXPECT_EQ(v.AccState(2101), 2);
    // Clicking window choice 2102 selects window 2, which is named 120 s.
    v.Clicked(2102);
    EXPECT_EQ(v.window, 2);
    EXPECT_EQ(v.AccName(2102), "120 s");
    EXPECT_EQ(v.AccName(2008), "Chatter margin");
}

TEST_F(Curves, DrawingHitsTheLegendAndWindowsAndPlotsColumns)
{
    CurvesView v(top, pe_frame());
    pe_render(&v, wxSize(1600, 300));
    // 14 legend chips (2000 to 2013) and three window choices (2100 to 2102) give 17 hits.
    ASSERT_EQ(v.hits.size(), 17u);
    EXPECT_EQ(v.hits[0].id, 2000);
    EXPECT_EQ(v.hits[13].id, 2013);
    EXPECT_EQ(v.hits[16].id, 2102);
    std::vector<double> r = rows(600, 0, 0.05);
    // Curve 1 becomes a sawtooth from 0 to 49 over 30 s of samples, so the plot must ink more than
    // 10 columns of row 60.
    for (int i = 0; i < 600; i++) r[(size_t)i * 15 + 1] = i % 50;
    v.Add(r.data(), 600);
    wxImage im = pe_render(&v, wxSize(1200, 300));
    int inked = 0;
    for (int x = 20; x < 1180; x++)
        if (pe_px(im, x, 60) != tok.panel) inked++;
    EXPECT_GT(inked, 10);
}

TEST(CurvesColumn, FirstMovesOnceThenLinesThroughLowHighLast)
{
    wxImage im(10, 10);
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(im));
    wxGraphicsPath p = gc->CreatePath();
    bool open = false;
    const float v[4] = {1, 0, 2, 1};
    // The four values are the column's samples. The path ends at the last value, 1, which is half
    // of the maximum 2, so y = 108 - 3 - 0.5 * 100 = 55.
    curves_column(p, open, 5, v, 0, 108, 2);
    EXPECT_TRUE(open);
    wxPoint2DDouble end = p.GetCurrentPoint();
    EXPECT_DOUBLE_EQ(end.m_x, 5);
    EXPECT_DOUBLE_EQ(end.m_y, 108 - 3 - 0.5 * 100);
}

// The export as other programs read it: Python's csv module, csvkit and LibreOffice Calc.
static std::string cv_run(const std::string &cmd, int *rc)
{
    // Reads all of the command's output. rc receives pclose's status, or -1 when popen fails.
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return *rc = -1, out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    *rc = pclose(p);
    return out;
}

static bool cv_have(const char *tool)
{
    int rc = 0;
    // command -v through the shell exits 0 only when the tool is found on PATH.
    cv_run(std::string("command -v ") + tool + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

TEST_F(Curves, PeersReadTheExport)
{
    CurvesView v(top, pe_frame());
    std::vector<double> r = rows(3, 2.25, 0.5);
    r[1] = 1500, r[9] = NAN;
    v.Add(r.data(), 3);
    std::string path = dir + "/peer.csv";
    ASSERT_EQ(v.Export(path), 3);
    int rc = 0;
    // Python opens the file as utf-8-sig so the byte order mark is stripped. It expects the header
    // plus three rows, 15 fields in each.
    std::string py = "python3 -c '\n"
                     "import csv, sys\n"
                     "rows = list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8-sig\")))\n"
                     "assert rows[0][0] == \"t_s\", rows[0][0]\n"
                     "assert rows[0][1] == \"Feed (controller) (mm/min)\", rows[0][1]\n"
                     "assert all(len(x) == 15 for x in rows), [len(x) for x in rows]\n"
                     "assert len(rows) == 4 and rows[1][9] == \"nan\" and rows[1][1] == \"1500\", rows[1]\n"
                     "print(\"ok\")' '" + path + "' 2>&1";
    EXPECT_EQ(cv_run(py, &rc), "ok\n");
    EXPECT_EQ(rc, 0);
    if (cv_have("csvstat")) {
        std::string out = cv_run("csvstat -e utf-8-sig --names '" + path + "' 2>&1", &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.rfind("  1: t_s\n", 0), 0u) << out;
        EXPECT_NE(out.find(" 15: Torque in use (%)"), std::string::npos) << out;
        out = cv_run("csvstat -e utf-8-sig --count '" + path + "' 2>&1", &rc);
        EXPECT_NE(out.find("3"), std::string::npos) << out;
    } else {
        // A missing tool counts as a failure, not a skip.
        ADD_FAILURE() << "csvstat (csvkit) is not installed: run scripts/install-deps.sh";
    }
    if (cv_have("soffice")) {
        // HOME and the LibreOffice profile point inside the test directory, so TearDown removes
        // the profile with the rest.
        std::string out = cv_run("cd '" + dir + "' && HOME='" + dir + "' soffice -env:UserInstallation=file://" +
                                     dir + "/lo --headless --convert-to ods --outdir '" + dir + "' '" + path +
                                     "' 2>&1",
                                 &rc);
        EXPECT_EQ(rc, 0) << out;
        struct stat st = {};
        EXPECT_EQ(stat((dir + "/peer.ods").c_str(), &st), 0) << out;
        EXPECT_GT(st.st_size, 0);
    } else {
        ADD_FAILURE() << "soffice (libreoffice-calc-nogui) is not installed: run scripts/install-deps.sh";
    }
}
