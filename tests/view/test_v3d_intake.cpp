// The view model's intake and tick: the work zero, when workpiece copies are applied and how they
// merge with carving, the tool history, the display switches, fine detail, program line colours,
// the set-up's meshes, the motor routes and the dump file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fail_alloc.h"
#include "session/job.h"
#include "v3d_fixture.h"

namespace {

// Members are initialised in declaration order, so the scene exists before v3d_new takes its
// address; the destructor frees the view.
struct View {
    scene_t s = v3d_test_scene();
    view3d *v = v3d_new(&s);
    ~View() { v3d_free(v); }
};

// Everything not set here stays zero, including homed, so a bare snapshot never yields a known
// work zero.
bridge_state_t snap(double t, double speed = 1)
{
    bridge_state_t s = {};
    s.t = t;
    s.speed = speed;
    // The machine position sits at 100, 75, -20 in every snapshot; tests change only what they
    // examine.
    s.pos[0] = 100, s.pos[1] = 75, s.pos[2] = -20;
    return s;
}

// Shorthand for a playback sample at time t and position x, y, z; the last field carries the tag
// as a double.
path_sample_t sample(double t, double x, double y, double z, int32_t tag = 0)
{
    return path_sample_t{t, x, y, z, 600, 10, 5, 0.5, (double)tag};
}

// The work zero is the machine position less the work position, with Z further lowered by the tool
// offset: X 100.2 - 10.1 = 90.1, Y 50.3 - 20.2 = 30.1, Z -20.1 + 5.3 - 5 = -19.8.
TEST(V3dIntake, WorkZeroNeedsAllThreeAxesHomed)
{
    View w;
    bridge_state_t s = snap(1);
    s.pos[0] = 100.2, s.pos[1] = 50.3, s.pos[2] = -20.1;
    s.wpos[0] = 10.1, s.wpos[1] = 20.2, s.wpos[2] = -5.3;
    s.tool_offset = 5;
    // A homed mask of 3 has only the two low bits set, so one axis is missing and the zero stays
    // unknown.
    s.homed = 3;
    v3d_take(w.v, &s);
    EXPECT_FALSE(w.v->zero_known);
    // With a mask of 7 all three bits are set and the zero is taken.
    s.homed = 7;
    v3d_take(w.v, &s);
    ASSERT_TRUE(w.v->zero_known);
    EXPECT_NEAR(w.v->zero[0], 90.1, 1e-9);
    EXPECT_NEAR(w.v->zero[1], 30.1, 1e-9);
    EXPECT_NEAR(w.v->zero[2], -19.8, 1e-9);   // less the tool length
    srnd_frame_t f;
    v3d_frame(w.v, &f, false);
    EXPECT_TRUE(f.show_tip_axes);
    EXPECT_DOUBLE_EQ(f.tip[0], w.v->zero[0]);

    // Marking a frame drawn clears the dirty flag, so the next check shows only what the following
    // take caused.
    v3d_drawn(w.v, 1);
    for (int a = 0; a < 3; a++) s.wpos[a] += 0.0004;   // rounds to the same thousandth
    v3d_take(w.v, &s);
    EXPECT_FALSE(v3d_is_dirty(w.v));
    EXPECT_NEAR(w.v->zero[0], 90.1, 1e-9);
    // A mask of 5 lacks the middle bit: the known zero is dropped and the view is marked for
    // redraw.
    s.homed = 5;
    v3d_take(w.v, &s);
    EXPECT_FALSE(w.v->zero_known);
    EXPECT_TRUE(v3d_is_dirty(w.v));
    v3d_frame(w.v, &f, false);
    EXPECT_FALSE(f.show_tip_axes);
}

TEST(V3dIntake, AWorkpieceCopyFarAheadIsAppliedAtOnceANearOneWaitsForThePlayback)
{
    // At speed 2 a copy is applied at once from 2 + 2 x 2 = 6 s ahead of the shown time.
    struct { double ahead; bool at_once; } cases[] = {{7, true}, {5, false}, {-1, true}};
    for (auto &c : cases) {
        View w;
        bridge_state_t s = snap(100, 2);
        v3d_take(w.v, &s);
        v3d_tick(w.v, false, 1.0);   // the display clock starts: 100 - 0.075 x 2
        double shown = w.v->pb.display_time;
        ASSERT_NEAR(shown, 99.85, 1e-9);
        TestGrid g(40, 30, 2);
        // The copy's time is set relative to the shown time, not the twin's time, since that is
        // what the threshold is measured from.
        g.c.t = shown + c.ahead;
        ASSERT_TRUE(bridge_stock(&g.c));
        v3d_take(w.v, &s);
        // A take only queues the copy; the tick decides whether to apply it now.
        ASSERT_TRUE(w.v->stock_pending);
        v3d_tick(w.v, false, 1.01);
        EXPECT_EQ(!w.v->stock_pending, c.at_once) << c.ahead;
        // A column count of 0 means no workpiece has been applied yet.
        EXPECT_EQ(v3d_stock(w.v)->nx, c.at_once ? 40 : 0) << c.ahead;
        if (c.at_once) continue;
        s.t = shown + c.ahead + 0.2;   // the twin moves on; the playback reaches the copy
        v3d_take(w.v, &s);
        v3d_tick(w.v, false, 1.02);
        EXPECT_FALSE(w.v->stock_pending);
        EXPECT_EQ(v3d_stock(w.v)->nx, 40);
        // Two tiles: 40 columns need two 32-cell tiles across and 30 rows need one down.
        EXPECT_EQ(v3d_stock_tiles(w.v), 2);
    }
}

TEST(V3dIntake, ACopyMergedBehindTheCarverKeepsCarvedCells)
{
    View w;
    TestGrid g(40, 40, 2);
    ASSERT_TRUE(bridge_stock_copy(&w.v->stock, &g.c));
    // On a 40 x 40 grid of 32-cell tiles, cell 0 lies in tile 0, cell 39 in tile 1 and the last
    // cell in tile 3; their dirty marks are cleared so the apply's marks can be seen.
    stock_tiles_reset(&w.v->tiles, 40, 40);
    w.v->tiles.dirty[0] = w.v->tiles.dirty[1] = w.v->tiles.dirty[3] = 0;
    w.v->stock.top[0] = 5;        // carved in tile 0
    w.v->tiles.cut[0] = 1;
    w.v->stock.top[39] = 5;       // lower, but its tile was not carved
    // The carving is newer than the copy at t = 40 but older than the one at t = 60.
    w.v->carver.time = 50;

    TestGrid n(40, 40, 2);        // the twin's copy from before the carving
    n.c.t = 40;
    n.top[39 * 40 + 39] = 12;     // a change of its own in tile 3
    ASSERT_TRUE(bridge_stock_copy(&w.v->incoming, &n.c));
    // The copy is older than the carving: tiles marked cut keep their cells, and every other tile
    // takes the copy's values.
    stock_apply(w.v);
    EXPECT_FLOAT_EQ(w.v->stock.top[0], 5);
    // Cell 39 is back at the copy's 20 because its tile carries no cut mark.
    EXPECT_FLOAT_EQ(w.v->stock.top[39], 20);
    EXPECT_FLOAT_EQ(w.v->stock.top[39 * 40 + 39], 12);
    // Tiles whose cells the copy changed are marked dirty again.
    EXPECT_EQ(w.v->tiles.dirty[1], 1);
    EXPECT_EQ(w.v->tiles.dirty[3], 1);
    EXPECT_EQ(w.v->tiles.cut[0], 1);   // still ahead: the carve marks stay

    n.c.t = 60;                   // a copy newer than the carving replaces it
    ASSERT_TRUE(bridge_stock_copy(&w.v->incoming, &n.c));
    stock_apply(w.v);
    EXPECT_FLOAT_EQ(w.v->stock.top[0], 20);
    // A copy newer than the carving overwrites even cut tiles and clears their cut marks.
    EXPECT_EQ(w.v->tiles.cut[0], 0);
}

TEST(V3dIntake, SamplesBeforeAToolChangeUseTheOldTool)
{
    View w;
    bridge_state_t s = snap(0);
    snprintf(s.tool_spec, sizeof s.tool_spec, "flat 6 n2");
    s.tool_offset = 10;
    v3d_take(w.v, &s);
    s.t = 5;
    snprintf(s.tool_spec, sizeof s.tool_spec, "ball 4");
    s.tool_offset = 20;
    v3d_take(w.v, &s);
    ASSERT_EQ(w.v->n_tools, 2);
    // The first tool covers all earlier times, so samples from before any tool change still find a
    // length.
    EXPECT_EQ(w.v->tools[0].from, -INFINITY);
    EXPECT_EQ(w.v->tools[1].from, 5);
    for (int i = 1; i <= 9; i++) {
        // Samples at t = 1 to 4 have Z 0 and those from t = 5 have Z 1, matching the tool change
        // at t = 5.
        path_sample_t p = sample(i, 100 + i, 75, i < 5 ? 0 : 1);
        pb_push(&w.v->pb, &p);
    }
    s.t = 9.5;
    v3d_take(w.v, &s);
    v3d_tick(w.v, false, 1);
    const trail_t *tr = v3d_trail(w.v);
    ASSERT_GE(tr->count, 3);
    // The tip drawn: Z less the tool length of each sample's time.
    auto z_mm = [&](int i) { return tr->pos[3 * i + 2] * 1000 - 59 - 80; };
    // A sample with Z 0 under the old tool length of 10 gives -10; the last sample, Z 1 under the
    // new length of 20, gives -19.
    EXPECT_NEAR(z_mm(1), -10, 1e-3);    // a sample before the change
    EXPECT_NEAR(z_mm(tr->count - 1), 1 - 20, 1e-3);
    EXPECT_STREQ(v3d_tool_drawn(w.v), "ball 4");
    // The carver follows the newest tool in the history.
    EXPECT_EQ(w.v->carver.tool_id, w.v->tools[w.v->n_tools - 1].serial);
}

TEST(V3dIntake, ToolHistoryKeepsSixteenAndSkipsUnparsableTools)
{
    View w;
    bridge_state_t s = snap(0);
    snprintf(s.tool_spec, sizeof s.tool_spec, "bogus 7");
    v3d_take(w.v, &s);
    // An unparsable spec adds nothing to the history.
    EXPECT_EQ(w.v->n_tools, 0);
    snprintf(s.tool_spec, sizeof s.tool_spec, "flat 6 n2");
    // Each take brings a new offset, so each adds an entry: 17 in all, of which the oldest (length
    // 1) is dropped to keep 16.
    for (int i = 1; i <= 17; i++) {
        s.t = i, s.tool_offset = i;
        v3d_take(w.v, &s);
    }
    ASSERT_EQ(w.v->n_tools, 16);
    EXPECT_EQ(w.v->tools[0].length, 2);
    EXPECT_EQ(w.v->tools[15].length, 17);
    EXPECT_EQ(w.v->tools[15].serial, 17);
    // A later unparsable spec leaves the history untouched, even with a new offset.
    snprintf(s.tool_spec, sizeof s.tool_spec, "bogus 7");
    s.tool_offset = 30;
    v3d_take(w.v, &s);
    EXPECT_EQ(w.v->n_tools, 16);
    EXPECT_EQ(w.v->tools[15].length, 17);
}

TEST(V3dIntake, ModesOutOfRangeChangeNothing)
{
    View w;
    v3d_drawn(w.v, 0);
    // Stock mode 3 and trail mode 6 lie past the valid ranges (up to 2 and 5) and are ignored;
    // setting 0 and the show flags again leaves the view clean.
    v3d_stock_mode(w.v, 3);
    v3d_trail_mode(w.v, 6);
    v3d_stock_mode(w.v, 0);
    v3d_trail_mode(w.v, 0);
    v3d_show(w.v, true, true);
    EXPECT_FALSE(v3d_is_dirty(w.v));
    EXPECT_EQ(v3d_stock_mode_of(w.v), 0u);
    EXPECT_EQ(v3d_trail_mode_of(w.v), 0u);
    v3d_stock_mode(w.v, 2);
    v3d_trail_mode(w.v, 5);
    EXPECT_EQ(v3d_stock_mode_of(w.v), 2u);
    EXPECT_EQ(v3d_trail_mode_of(w.v), 5u);
    EXPECT_TRUE(v3d_is_dirty(w.v));
}

// Panels and sashes ask for a frame through the model; a drawn frame clears the request.
TEST(V3dIntake, AskingForAFrameMarksTheViewUntilItIsDrawn)
{
    View w;
    v3d_drawn(w.v, 0);
    EXPECT_FALSE(v3d_is_dirty(w.v));
    // v3d_dirty both marks the view and returns true.
    EXPECT_TRUE(v3d_dirty(w.v));
    EXPECT_TRUE(v3d_is_dirty(w.v));
    v3d_drawn(w.v, 1);
    EXPECT_FALSE(v3d_is_dirty(w.v));
}

TEST(V3dIntake, LineColoursFollowTheStreamersTags)
{
    View w;
    job_load("pocket.nc", "G0 X1\nG1 X2 F300\nG1 X3\n");
    uint32_t tag = job_exec_tag(2);
    ASSERT_NE(tag >> 21, 0u);
    // Trail mode 5 colours points by program line, and v3d_program tells the view which program
    // version the tags belong to.
    v3d_trail_mode(w.v, 5);
    v3d_program(w.v, (uint32_t)job_version());
    pb_sample_t p = {0, 10, 10, 0, 300, 1, 1, 0.5f, (int32_t)tag};
    trail_add(&w.v->trail, &w.s, &p);
    float want[3], other[3];
    scene_line_color(2, want);
    ASSERT_EQ(w.v->trail.count, 1);
    for (int i = 0; i < 3; i++) EXPECT_FLOAT_EQ(w.v->trail.col[i], want[i]);
    // A tag of another program stays grey.
    trail_color(&w.v->trail, w.v->trail.val, tag + (1u << 21), other);
    EXPECT_NE(memcmp(other, want, sizeof want), 0);
}

// Fine detail close to a blank whose own cells are four times finer than the view's.
struct Detail : View {
    bridge_state_t s = snap(0);
    Detail()
    {
        // The blank has cell 2 and base cell 0.5; a time of -1 lies behind the shown time, so it
        // is applied on the first tick.
        bridge_attach();
        v3d_take(v, &s);
        TestGrid g(250, 250, 2);
        g.c.base_cell = 0.5;
        g.c.t = -1;
        EXPECT_TRUE(bridge_stock(&g.c));
        v3d_take(v, &s);
        v3d_tick(v, false, 1);
        // A window of 0 x 0 puts the pointer outside, so only the distance changes, down to its
        // lower limit.
        v3d_zoom(v, 40, -1, -1, 0, 0);   // closest
    }
};

TEST(V3dIntake, FineDetailIsAskedShownAndMergedWithMarkedVersions)
{
    Detail d;
    // The permission is process-wide, taking no view, so it is switched back off at the end of the
    // test.
    v3d_r5_detail_allow(true);
    v3d_tick(d.v, false, 2);
    bridge_detail_t asked;
    ASSERT_TRUE(bridge_detail_wanted(&asked));
    EXPECT_EQ(asked.request, d.v->req.serial);
    EXPECT_DOUBLE_EQ(asked.cell, 0.5);
    // Six tiles of 32 coarse cells, each split four ways, give 768 fine columns; the window starts
    // on a tile boundary.
    EXPECT_EQ(asked.cols, 192 * 4);   // a window of 6 x 6 tiles
    EXPECT_EQ(asked.col % (32 * 4), 0);

    TestGrid fine(asked.cols, asked.rows, 0.5);
    // A reply whose version is older than the request is ignored.
    fine.c.version = asked.request - 1;   // stale
    ASSERT_TRUE(bridge_stock_detail(&fine.c));
    v3d_tick(d.v, false, 3);
    EXPECT_FALSE(d.v->detail_shown);

    fine.c.version = asked.request;
    ASSERT_TRUE(bridge_stock_detail(&fine.c));
    v3d_tick(d.v, false, 4);
    ASSERT_TRUE(d.v->detail_shown);
    // The hole in the coarse grid is the fine window divided by four.
    EXPECT_EQ(d.v->stock.hole[0], asked.col / 4);
    EXPECT_EQ(d.v->stock.hole[2], (asked.col + asked.cols) / 4);
    uint64_t cells;
    int32_t tris;
    v3d_r5_detail(d.v, &cells, &tris);
    EXPECT_EQ(cells, (uint64_t)asked.cols * asked.rows);
    srnd_frame_t f;
    // The merged frame list holds the coarse tiles followed by the fine meshes.
    int32_t nc = v3d_stock_tiles(d.v), nf = d.v->fine.across * d.v->fine.down;
    fail_alloc_from(sizeof(vmesh_t) * (size_t)(nc + 1));   // no room to merge: the coarse tiles alone
    v3d_frame(d.v, &f, false);
    // Zero turns the allocation failure back off.
    fail_alloc_from(0);
    EXPECT_EQ(f.n_tiles, nc);
    // Without a merge the frame points straight at the coarse tile array.
    EXPECT_EQ(f.tiles, d.v->tiles.mesh);
    v3d_frame(d.v, &f, false);
    ASSERT_EQ(f.n_tiles, nc + nf);
    // The request serial, shifted 20 bits, is XORed into each fine mesh's version and generation,
    // so the same mesh under a new request carries different numbers; coarse tiles stay unmarked.
    uint32_t mark = (uint32_t)asked.request << 20;
    EXPECT_EQ(f.tiles[nc].version, d.v->fine.mesh[0].version ^ mark);
    EXPECT_EQ(f.tiles[nc].generation, d.v->fine.mesh[0].generation ^ mark);
    EXPECT_EQ(f.tiles[0].version, d.v->tiles.mesh[0].version);

    // A new blank of the same cell counts comes whole and has no hole yet: detail is asked again.
    TestGrid other(250, 250, 2, 25);
    other.c.base_cell = 0.5;
    other.c.t = -1;
    ASSERT_TRUE(bridge_stock(&other.c));
    v3d_take(d.v, &d.s);
    // The new blank clears the hole and detail, and a new request goes out with the next serial.
    v3d_tick(d.v, false, 4.5);
    EXPECT_FALSE(d.v->detail_shown);
    EXPECT_EQ(d.v->stock.hole[2], 0);
    EXPECT_EQ(d.v->req.serial, asked.request + 1);
    EXPECT_GT(d.v->req.w, 0);

    // Leaving the blank asks again, clears the hole and stops showing detail.
    v3d_preset(d.v, 0);
    v3d_tick(d.v, false, 5);
    EXPECT_FALSE(d.v->detail_shown);
    EXPECT_EQ(d.v->stock.hole[2], 0);
    // A zero window width means no detail is being asked for.
    EXPECT_EQ(d.v->req.w, 0);
    v3d_r5_detail_allow(false);
}

TEST(V3dIntake, FineDetailNeedsThePermission)
{
    Detail d;
    int serial = d.v->req.serial;
    v3d_tick(d.v, false, 2);
    // Without the permission the tick neither bumps the serial nor opens a window.
    EXPECT_EQ(d.v->req.serial, serial);
    EXPECT_EQ(d.v->req.w, 0);
}

TEST(V3dIntake, FixtureFromTheSetUpAndItsFailures)
{
    View w;
    bridge_state_t s = snap(0);
    snprintf(s.setup.place, sizeof s.setup.place, "{\"fixture\":");   // unparsable
    s.setup.version = 1;
    v3d_take(w.v, &s);
    // An unparsable set-up still counts as built for its version, with an empty mesh, so the
    // frame's fixture slot has no mesh.
    EXPECT_TRUE(w.v->fixture_built);
    EXPECT_EQ(w.v->fixture_mesh.n_indices, 0);
    srnd_frame_t f;
    v3d_frame(w.v, &f, false);
    EXPECT_EQ(f.overlay[0].mesh, nullptr);
    snprintf(s.setup.place, sizeof s.setup.place, "{\"fixture\":\"clamps\",\"size\":[120,40,20]}");
    // A new set-up version with valid text is built again and its mesh goes to overlay slot 0.
    s.setup.version = 2;
    v3d_take(w.v, &s);
    EXPECT_GT(w.v->fixture_mesh.n_indices, 0);
    v3d_frame(w.v, &f, false);
    EXPECT_EQ(f.overlay[0].mesh, &w.v->fixture_mesh);
}

TEST(V3dIntake, FlipBlockIsEmptyForAnEmptyBox)
{
    View w;
    // The first box has zero extent along one axis, so no faces are made; the second gives 36
    // indices, two triangles on each of six faces.
    const double empty[6] = {0, 0, 0, 10, 0, 10}, box[6] = {0, 0, 0, 10, 20, 5};
    v3d_flip_block(w.v, empty);
    EXPECT_EQ(w.v->flip_mesh.n_indices, 0);
    v3d_flip_block(w.v, box);
    EXPECT_EQ(w.v->flip_mesh.n_indices, 36);
    srnd_frame_t f;
    v3d_frame(w.v, &f, false);
    EXPECT_FLOAT_EQ(f.overlay[4].alpha, 0.45f);
    // A null box clears the block.
    v3d_flip_block(w.v, nullptr);
    EXPECT_EQ(w.v->flip_mesh.n_indices, 0);
}

TEST(V3dIntake, MotorRoutesFromTheArchive)
{
    View w;
    v3d_motors(w.v, R"({"viewer":{"routes":{"x_motor":[[100,200,300],[0,0,0]],"y_motor":[[1,2]],
                       "x_chain_in_zmotor":[[5,6,7]]},"route_groups":{"x_motor":"x","x_chain_in_zmotor":"q"}}})");
    float p[3];
    // Routes are indexed in their order in the text: x_motor 0, y_motor 1, x_chain_in_zmotor 2;
    // there is no index 3.
    ASSERT_TRUE(v3d_motor_scene(w.v, 0, p));
    EXPECT_EQ(w.v->route_group[0], SCENE_X_CARRIAGE);
    EXPECT_FALSE(v3d_motor_scene(w.v, 1, p));   // fewer than three numbers
    ASSERT_TRUE(v3d_motor_scene(w.v, 2, p));
    EXPECT_EQ(w.v->route_group[2], SCENE_FIXED);
    // The first point's 5 comes out as 0.005, a thousandth.
    EXPECT_FLOAT_EQ(p[0], 0.005f);
    EXPECT_FALSE(v3d_motor_scene(w.v, 3, p));
    // Text that is not JSON drops every route.
    v3d_motors(w.v, "not json");
    EXPECT_FALSE(v3d_motor_scene(w.v, 0, p));
}

TEST(V3dIntake, DumpWritesTheGridWholeOrNothing)
{
    View w;
    TestGrid g(3, 2, 1.5);
    g.top[4] = 7;
    ASSERT_TRUE(bridge_stock_copy(&w.v->stock, &g.c));
    std::string path = testing::TempDir() + "v3d_dump.bin";
    // The file holds two int32 counts and a double cell size, 16 bytes, then 15 bytes per cell in
    // all, with the top heights first.
    v3d_r5_dump(w.v, path.c_str());
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int32_t nx, ny;
    double cell;
    float top[6];
    ASSERT_EQ(fread(&nx, 4, 1, f), 1u);
    ASSERT_EQ(fread(&ny, 4, 1, f), 1u);
    ASSERT_EQ(fread(&cell, 8, 1, f), 1u);
    ASSERT_EQ(fread(top, 4, 6, f), 6u);
    fseek(f, 0, SEEK_END);
    EXPECT_EQ(ftell(f), 16 + 6 * (4 * 3 + 3));
    fclose(f);
    EXPECT_EQ(nx, 3);
    EXPECT_EQ(ny, 2);
    EXPECT_EQ(cell, 1.5);
    EXPECT_EQ(top[4], 7);
    // No temporary file is left beside the finished dump.
    EXPECT_EQ(fopen((path + ".tmp").c_str(), "rb"), nullptr);
    remove(path.c_str());
    v3d_r5_dump(w.v, (testing::TempDir() + "no/such/dir/x.bin").c_str());   // silently nothing
}

}  // namespace
