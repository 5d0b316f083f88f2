// Finishing runs to moves: the nearest-end order, taking runs over, direct links and the retract
// over a ridge, level stretches fitted to lines and short ones fed point by point.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_mesh.h"
#include "cam/cam_runs.h"
#include "tp_record.h"

namespace {

// A mesh of the given triangles (unwelded), its drop-cutter built.
struct runs_mesh_t {
    cam_mesh_t m;
    cam_dc_t dc = {};
    explicit runs_mesh_t(const std::vector<std::array<double, 9>> &tris)
    {
        cam_mesh_init(&m);
        m.nv = 3 * (int)tris.size(), m.nt = (int)tris.size();
        m.vertices = (double *)malloc(sizeof(double) * 3 * m.nv);
        m.triangles = (int *)malloc(sizeof(int) * 3 * m.nt);
        for (int t = 0; t < m.nt; t++) {
            memcpy(m.vertices + 9 * t, tris[t].data(), sizeof(double) * 9);
            for (int k = 0; k < 3; k++) m.triangles[3 * t + k] = 3 * t + k;
        }
        char err[300];
        EXPECT_EQ(cam_dc_build(&dc, &m, err, sizeof err, 0), 1) << err;
    }
    ~runs_mesh_t() { cam_dc_free(&dc), cam_mesh_free(&m); }
};

// A floor at z 0 over -50..50, with a wall 5 high over x 4..5 when asked.
std::vector<std::array<double, 9>> runs_floor(bool wall)
{
    std::vector<std::array<double, 9>> t = {{-50, -50, 0, 50, -50, 0, 50, 50, 0}, {-50, -50, 0, 50, 50, 0, -50, 50, 0}};
    if (wall) t.push_back({4, -50, 5, 5, -50, 5, 5, 50, 5}), t.push_back({4, -50, 5, 5, 50, 5, 4, 50, 5});
    return t;
}

void runs_line(cam_line3_t *line, const std::vector<std::array<double, 3>> &pts)
{
    *line = {};
    for (const auto &p : pts) ASSERT_EQ(cam_line3_add(line, p[0], p[1], p[2]), 1);
}

cam_finish_t runs_finish()
{
    cam_finish_t f = {};
    f.spacing = 0.2, f.tolerance = 0.005, f.floor = -10;
    return f;
}

cam_cutter_t runs_ball()
{
    cam_cutter_t c;
    char err[200];
    EXPECT_EQ(cam_cutter(&c, CAM_CUT_BALL, err, sizeof err, 2, 0, 0), 1);
    return c;
}

}   // namespace

TEST(CamRuns, NearestEndOrderAndTakingOver)
{
    cam_lines3_t set = {};
    cam_lines3_t src = {};
    src.lines = (cam_line3_t *)calloc(4, sizeof(cam_line3_t));
    src.count = src.cap = 4;
    runs_line(&src.lines[0], {{0, 0, 0}, {10, 0, 0}});                  // A
    runs_line(&src.lines[2], {{15, 0, 0}, {25, 0, 0}});                 // B: 5 from A's end
    runs_line(&src.lines[3], {{10, 3, 0}, {20, 3, 0}, {10, 1, 0}});     // C: its last 1 away
    ASSERT_EQ(runs_take(&set, &src), 1);
    EXPECT_EQ(set.count, 4);
    EXPECT_EQ(set.cap, 64);
    EXPECT_EQ(src.lines[0].count, 0);
    EXPECT_EQ(src.lines[0].pts, nullptr);
    ASSERT_EQ(runs_order(&set), 1);
    EXPECT_EQ(set.lines[0].pts[0][0], 0);                               // A
    EXPECT_EQ(set.lines[1].pts[0][1], 1);                               // C, reversed
    EXPECT_EQ(set.lines[1].pts[2][1], 3);
    EXPECT_EQ(set.lines[2].pts[0][0], 15);                              // B
    EXPECT_EQ(set.lines[3].count, 0);                                   // the empty one last
    // A closed run is entered at its first point only.
    const double square[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}};
    EXPECT_TRUE(closed_run(square, 5));
    EXPECT_FALSE(closed_run(square, 2));
    cam_lines3_free(&set);
    cam_lines3_free(&src);
}

// A link within reach feeds straight over a clear floor; over a ridge it retracts, rapids and
// plunges.
TEST(CamRuns, DirectLinkOrRetractOverARidge)
{
    cam_cutter_t ball = runs_ball();
    cam_finish_t f = runs_finish();
    cam_cut_t cut = {};
    cut.feed = 600, cut.plunge = 200, cut.safe_z = 5;
    for (bool wall : {false, true}) {
        runs_mesh_t mesh(runs_floor(wall));
        TpRecord r;
        cam_tp_rapid(&r.tp, 0, 0, 5);
        cam_tp_feed(&r.tp, NAN, NAN, 0, 200);
        int before = r.tp.n;
        cam_line3_t line;
        runs_line(&line, {{8, 0, 0}, {9, 0, 0}});
        run(&r.tp, &cut, &mesh.dc, &ball, &f, &line, 10, 0, 0, false);
        if (!wall) {
            ASSERT_EQ(r.tp.n, before + 2);
            EXPECT_EQ(r.at(before).kind, CAM_MOVE_FEED);
            EXPECT_EQ(r.at(before).x, 8);
        } else {
            ASSERT_GE(r.tp.n, before + 4);
            EXPECT_EQ(r.at(before).kind, CAM_MOVE_RAPID);        // up to the clearance height
            EXPECT_EQ(r.at(before).z, 5);
            EXPECT_EQ(r.at(r.tp.n - 2).kind, CAM_MOVE_FEED);     // the plunge
            EXPECT_EQ(r.at(r.tp.n - 2).feed, 200);
        }
        // Beyond the link distance even a clear floor is left by retract, rapid and plunge.
        TpRecord far;
        cam_tp_rapid(&far.tp, 0, 0, 5);
        cam_tp_feed(&far.tp, NAN, NAN, 0, 200);
        run(&far.tp, &cut, &mesh.dc, &ball, &f, &line, 7, 0, 0, false);
        EXPECT_EQ(far.at(2).kind, CAM_MOVE_RAPID);
        free(line.pts);
    }
}

// A closed square at one height goes through the fit: four straight feeds back to its start. A
// level stretch of three points is fed point by point; four in a line become one feed.
TEST(CamRuns, LevelStretchesFittedOrFed)
{
    runs_mesh_t mesh(runs_floor(false));
    cam_cutter_t ball = runs_ball();
    cam_finish_t f = runs_finish();
    cam_cut_t cut = {};
    cut.feed = 600, cut.plunge = 200, cut.safe_z = 5;
    TpRecord r;
    cam_line3_t line;
    runs_line(&line, {{0, 0, 0}, {2.5, 0, 0}, {5, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {0, 0, 0}});
    ASSERT_TRUE(closed_run(line.pts, line.count));
    run(&r.tp, &cut, &mesh.dc, &ball, &f, &line, 3, 0, -1, true);
    std::vector<std::array<double, 3>> feeds;
    for (int i = 0; i < r.tp.n; i++) {
        EXPECT_NE(r.at(i).kind, CAM_MOVE_ARC);
        if (r.at(i).kind == CAM_MOVE_FEED && !std::isnan(r.at(i).x)) feeds.push_back({r.at(i).x, r.at(i).y, r.at(i).z});
    }
    const std::vector<std::array<double, 3>> want = {{10, 0, -1}, {10, 10, -1}, {0, 10, -1}, {0, 0, -1}};
    EXPECT_EQ(feeds, want);
    free(line.pts);
    struct row_t {
        int points;
        int feeds;
    } rows[] = {{3, 2}, {4, 1}};
    for (const row_t &row : rows) {
        TpRecord t;
        cam_line3_t l = {};
        for (int k = 0; k < row.points; k++) cam_line3_add(&l, k, 0, 0);
        run(&t.tp, &cut, &mesh.dc, &ball, &f, &l, 3, 0, 0, false);
        int n = 0;
        for (int i = 0; i < t.tp.n; i++) n += t.at(i).kind == CAM_MOVE_FEED && !std::isnan(t.at(i).x);
        EXPECT_EQ(n, row.feeds) << row.points << " points";
        free(l.pts);
    }
}
