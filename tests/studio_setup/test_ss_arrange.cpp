// Arranging the draft in the 3D view over the built-in KR-5 scene: picking handles at the
// display's scale, keys, drags of the body, the turn and the sizes, and live drags of the
// workpiece in force.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ss_fixture.h"
#include "view/scene.h"

namespace {

// Adds the built-in scene and a camera to SsTest; ss_init ties the set-up model to this scene, and
// TearDown leaves arrange mode and unties the model before the scene is freed.
struct SsArrange : SsTest {
    scene_t scene = {};
    ss_camera_t cam = {};
    void SetUp() override
    {
        SsTest::SetUp();
        const builtin_file *glb = builtin_find("/out/web/kr5.glb");
        const builtin_file *arch = builtin_find("/twin/machine/kr5.machine.json");
        ASSERT_TRUE(glb && arch);
        std::string archive(arch->begin, arch->end);
        char err[300];
        ASSERT_TRUE(scene_load(&scene, glb->begin, (size_t)(glb->end - glb->begin), archive.c_str(), err, sizeof err))
            << err;
        ss_init(&scene);
    }
    void TearDown() override
    {
        ss_arrange(false);
        ss_init(nullptr);
        scene_free(&scene);
        SsTest::TearDown();
    }
    // Maps a machine point in mm into the scene. It takes the tip-on-table point, adds the table
    // group's offset at the camera's axis positions, then turns the result by the upper-left 3×3
    // of root, row r at root[4r..4r+2]; root's translation is not applied.
    void world(const double mm[3], float out[3])
    {
        float p[3], off[SCENE_GROUPS * 3];
        scene_tip_on_table(&scene, mm, p);
        scene_offsets(&scene, cam.pos, off);
        double q[3];
        for (int i = 0; i < 3; i++) q[i] = (double)p[i] + off[3 * SCENE_Y_TABLE + i];
        for (int r = 0; r < 3; r++)
            out[r] = (float)(scene.root[4 * r] * q[0] + scene.root[4 * r + 1] * q[1] + scene.root[4 * r + 2] * q[2]);
    }
    // Looks at the draft's top from above, in front and a little to the right.
    void look(double scale = 1)
    {
        double top = su.build.bottom + su.draft.size[2];
        // The target is the draft's top centre; the eye is 40 mm toward +X, 150 mm toward −Y and
        // 350 mm above it.
        double t[3] = {su.draft.at[0], su.draft.at[1], top}, e[3] = {t[0] + 40, t[1] - 150, t[2] + 350};
        cam.scene = &scene;
        world(t, cam.target);
        world(e, cam.eye);
        // scale is the display scale that the pick radius follows; the viewport is 1000 × 800 at a
        // 30° field of view.
        cam.fov = 30, cam.width = 1000, cam.height = 800, cam.scale = scale;
    }
    void screen(double x, double y, double z, double *px, double *py)
    {
        double p[3] = {x, y, z};
        // An ASSERT inside a void helper returns only from the helper, so the caller goes on with
        // px and py unset.
        ASSERT_TRUE(ss_to_screen(&cam, p, px, py));
    }
    double top() { return su.build.bottom + su.draft.size[2]; }
    void start(bool arrange = true)
    {
        // The snapshot is read before arrange mode starts, and look() runs after it because look()
        // reads su's draft and build.
        ss_update(&s);
        if (arrange) ss_arrange(true);
        look();
    }
};

TEST_F(SsArrange, ThePickRadiusGrowsWithTheDisplayScale)
{
    start();
    EXPECT_TRUE(logged("» Arrange workpiece: drag the workpiece"));
    double hx = su.draft.size[0] / 2, x2, y2, x3, y3;
    // A point 14 mm beyond the +X edge at top height still hovers handle 2; the second point is
    // the edge itself and gives the outward direction on screen.
    screen(su.draft.at[0] + hx + 14, su.draft.at[1], top(), &x2, &y2);
    screen(su.draft.at[0] + hx, su.draft.at[1], top(), &x3, &y3);
    EXPECT_EQ(ss_hover(&cam, x2, y2), 2);
    // px, py lies 12 pixels further outward from the hovered point: out of reach at scale 1 and
    // caught again at scale 2.
    double d = std::hypot(x2 - x3, y2 - y3), px = x2 + 12 * (x2 - x3) / d, py = y2 + 12 * (y2 - y3) / d;
    EXPECT_EQ(ss_hover(&cam, px, py), 0);
    cam.scale = 2;
    EXPECT_EQ(ss_hover(&cam, px, py), 2);
    ss_arrange(false);
    // Once arrange mode is off, no handle is hovered.
    EXPECT_EQ(ss_hover(&cam, x2, y2), 0);
}

TEST_F(SsArrange, KeysNudgeByTheirSteps)
{
    start();
    struct {
        int key, mods;
        // Steps read from the cases: modifier 1 moves 0.1, modifier 2 moves 10 and no modifier
        // moves 1; 'Q' with modifier 1 turns +1°, 'q' turns +15° and 'E' turns −15°.
        double dx, dy, dangle;
    } cases[] = {
        {0x10001, 1, 0.1, 0, 0}, {0x10001, 2, 10, 0, 0}, {0x10001, 0, 1, 0, 0}, {0x10002, 0, 0, 1, 0},
        {0x10000, 0, -1, 0, 0},  {'Q', 1, 0, 0, 1},      {'q', 0, 0, 0, 15},    {'E', 0, 0, 0, -15},
    };
    for (auto &c : cases) {
        setup_spec_t before = su.draft;
        ASSERT_TRUE(ss_key(c.key, c.mods));
        EXPECT_NEAR(su.draft.at[0] - before.at[0], c.dx, 1e-9) << c.key << " " << c.mods;
        EXPECT_NEAR(su.draft.at[1] - before.at[1], c.dy, 1e-9) << c.key << " " << c.mods;
        EXPECT_NEAR(su.draft.angle - before.angle, c.dangle, 1e-9) << c.key << " " << c.mods;
    }
    EXPECT_TRUE(ss_selftest().dirty);
    su.draft.angle = 170;
    ss_key('Q', 0);
    // 170 + 15 = 185 wraps by 360 to −175.
    EXPECT_DOUBLE_EQ(su.draft.angle, -175);
    EXPECT_FALSE(ss_key('x', 0));
    ss_arrange(false);
    // Once arrange mode is off, the same key is not taken.
    EXPECT_FALSE(ss_key(0x10001, 0));
}

TEST_F(SsArrange, EnterWithAnUnchangedDraftIsTakenAndSendsNothing)
{
    setup_spec_t spec;
    setup_default(&spec);
    in_force(spec);
    start();
    ASSERT_FALSE(ss_selftest().changed);
    // The draft equals the set-up in force, since both come from setup_default, so key 0x10004 is
    // taken but queues nothing; after one nudge, the same key queues exactly one move command.
    EXPECT_TRUE(ss_key(0x10004, 0));
    EXPECT_TRUE(ss_test_take().empty());
    ss_key(0x10001, 0);
    EXPECT_TRUE(ss_key(0x10004, 0));
    auto cmds = ss_test_take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].text.rfind("{\"op\":\"move\"", 0), 0u) << cmds[0].text;
    EXPECT_TRUE(ss_key(0x10005, 0));   // Esc puts the set-up in force back
    EXPECT_FALSE(ss_selftest().dirty);
    EXPECT_FALSE(ss_selftest().changed);
}

TEST_F(SsArrange, SizeHandlesStopAtTheirLimits)
{
    start();
    double hx = su.draft.size[0] / 2, x, y, cx, cy;
    screen(su.draft.at[0] + hx, su.draft.at[1], top(), &x, &y);
    screen(su.draft.at[0], su.draft.at[1], top(), &cx, &cy);
    ASSERT_TRUE(ss_drag_begin(&cam, x, y));
    // A pick on the +X edge at top height starts drag 3; dragged to the centre, size[0] stops at
    // 2.
    EXPECT_EQ(ss_selftest().drag, 3);
    ss_drag_move(&cam, 0, cx, cy);
    ss_drag_end();
    EXPECT_DOUBLE_EQ(su.draft.size[0], 2);

    look();
    hx = su.draft.size[0] / 2;
    double base = su.build.bottom;
    // A pick 7 mm above the top at the −X edge starts drag 5; dragged to 300 mm above the build
    // bottom, size[2] stops at 150.
    screen(su.draft.at[0] - hx, su.draft.at[1], top() + 7, &x, &y);
    ASSERT_TRUE(ss_drag_begin(&cam, x, y));
    EXPECT_EQ(ss_selftest().drag, 5);
    screen(su.draft.at[0], su.draft.at[1], base + 300, &cx, &cy);
    ss_drag_move(&cam, 0, cx, cy);
    ss_drag_end();
    EXPECT_DOUBLE_EQ(su.draft.size[2], 150);

    // For a tube the same edge drag stops size[0] at size[1] + 1.
    ASSERT_TRUE(ss_set_shape(SETUP_TUBE));
    look();
    screen(su.draft.at[0] + su.draft.size[0] / 2, su.draft.at[1], top(), &x, &y);
    screen(su.draft.at[0], su.draft.at[1], top(), &cx, &cy);
    ASSERT_TRUE(ss_drag_begin(&cam, x, y));
    ss_drag_move(&cam, 0, cx, cy);
    ss_drag_end();
    EXPECT_DOUBLE_EQ(su.draft.size[0], su.draft.size[1] + 1);
}

TEST_F(SsArrange, EachShapeShowsItsOwnHandles)
{
    start();
    // The block shape shown at start has 4 handles, so a quarter of its triangles is the count for
    // one handle.
    int per = ss_selftest().handle_triangles / 4;
    ASSERT_GT(per, 0);
    struct {
        int shape, handles;
    } cases[] = {{SETUP_CYLINDER, 3}, {SETUP_TUBE, 3}, {SETUP_HEX, 3}, {SETUP_ROD, 3}, {SETUP_BLOCK, 4}};
    for (auto &c : cases) {
        ASSERT_TRUE(ss_set_shape(c.shape));
        EXPECT_EQ(ss_selftest().handle_triangles, c.handles * per) << c.shape;
    }
    ASSERT_TRUE(ss_set_shape(SETUP_CYLINDER));
    look();
    double x, y;
    screen(su.draft.at[0], su.draft.at[1] + su.draft.size[0] / 2, top(), &x, &y);
    // On the cylinder, a point on the +Y edge must not hover handle 4.
    EXPECT_NE(ss_hover(&cam, x, y), 4);   // no width handle on a round bar
}

TEST_F(SsArrange, ALiveDragSendsOneMoveOrPutsTheWorkpieceBack)
{
    setup_spec_t spec;
    setup_default(&spec);
    in_force(spec);
    start();
    double x0 = su.draft.at[0], cx, cy, tx, ty;
    screen(x0, su.draft.at[1], top(), &cx, &cy);
    screen(x0 + 20, su.draft.at[1], top(), &tx, &ty);
    ASSERT_TRUE(ss_drag_begin(&cam, cx, cy));
    // With a set-up in force and setting up allowed the drag is live: the draft follows the
    // pointer, here 20 mm along X, to within 0.51 mm.
    EXPECT_TRUE(ss_selftest().live);
    ss_drag_move(&cam, 0, tx, ty);
    EXPECT_NEAR(su.draft.at[0], x0 + 20, 0.51);
    float m[16];
    // During a live drag ss_stock_xform gives a row-major matrix; m[0], m[1], m[3] and m[4], m[5],
    // m[7] are its X and Y rows with their translations.
    ASSERT_TRUE(ss_stock_xform(nullptr, m));
    // The matrix carries the place in force onto the draft's (scene metres from the origin).
    double a = (su.pose[0] - scene.x_centre) * 0.001, b = (su.pose[1] - scene.y_centre) * 0.001;
    EXPECT_NEAR(m[0] * a + m[1] * b + m[3], (su.build.at[0] - scene.x_centre) * 0.001, 1e-6);
    EXPECT_NEAR(m[4] * a + m[5] * b + m[7], (su.build.at[1] - scene.y_centre) * 0.001, 1e-6);
    // Nothing is queued while the drag goes on; ss_drag_end sends the one move command, and the
    // transform is gone after it.
    EXPECT_TRUE(ss_test_take().empty());
    ss_drag_end();
    auto cmds = ss_test_take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].text.rfind("{\"op\":\"move\"", 0), 0u) << cmds[0].text;
    EXPECT_FALSE(ss_stock_xform(nullptr, m));

    // The same drag while setting up is not allowed.
    s.setup.allowed = 0;
    // Esc puts the set-up in force back, and ss_update reads allowed = 0 before the next drag.
    ss_key(0x10005, 0);
    ss_update(&s);
    look();
    ASSERT_TRUE(ss_drag_begin(&cam, cx, cy));
    ss_drag_move(&cam, 0, tx, ty);
    ss_drag_end();
    EXPECT_TRUE(ss_test_take().empty());
    EXPECT_TRUE(logged(":: No setting up now: the workpiece stays where it was"));
    // The refused drag leaves the draft at its starting place and not dirty.
    EXPECT_DOUBLE_EQ(su.draft.at[0], x0);
    EXPECT_FALSE(ss_selftest().dirty);
}

}   // namespace
