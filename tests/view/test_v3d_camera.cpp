// The view model's camera: presets, orbit and zoom limits, zoom about the pointer, framing and
// frame back, projection, glides.
#include <gtest/gtest.h>

#include "v3d_fixture.h"

namespace {

struct Cam {
    scene_t s = v3d_test_scene();
    view3d *v = v3d_new(&s);
    ~Cam() { v3d_free(v); }
};

TEST(V3dCamera, PresetOutOfRangeActsAsTheFirst)
{
    Cam c;
    view3d ref = *c.v;
    v3d_preset(c.v, 2);
    EXPECT_EQ(v3d_preset_of(c.v), 2);
    EXPECT_DOUBLE_EQ(v3d_preset(c.v, 7), 1.4);
    EXPECT_EQ(v3d_preset_of(c.v), 0);
    EXPECT_DOUBLE_EQ(c.v->yaw, ref.yaw);
    EXPECT_DOUBLE_EQ(c.v->pitch, ref.pitch);
    EXPECT_NEAR(c.v->pitch, asin(0.95 / sqrt(1 + 0.95 * 0.95 + 1.45 * 1.45)), 1e-12);
    v3d_orbit(c.v, 3, 0, 100);
    EXPECT_EQ(v3d_preset_of(c.v), -1);
}

TEST(V3dCamera, PitchStopsAtItsLimitWhateverTheDrag)
{
    Cam c;
    for (double dy : {1e6, 80.0, 3000.0}) {
        v3d_orbit(c.v, 0, dy, 100);
        EXPECT_DOUBLE_EQ(c.v->pitch, 1.55);
    }
    v3d_orbit(c.v, 0, -1e9, 0.5);   // a scale below 1 counts as 1
    EXPECT_DOUBLE_EQ(c.v->pitch, -1.55);
    double yaw = c.v->yaw;
    v3d_orbit(c.v, 400, 0, 400);    // the whole height turns once round
    EXPECT_NEAR(c.v->yaw, yaw - 2 * M_PI, 1e-12);
}

TEST(V3dCamera, ZoomStaysInItsRangeAndOutsideTheWindowOnlyTheDistanceChanges)
{
    Cam c;
    float t0[3];
    memcpy(t0, c.v->target, sizeof t0);
    EXPECT_EQ(v3d_zoom(c.v, -1000, -1, 10, 800, 600), 0);
    EXPECT_DOUBLE_EQ(c.v->dist, 4);
    EXPECT_EQ(v3d_zoom(c.v, 1000, 800, 10, 800, 600), 0);   // x = width is outside
    EXPECT_DOUBLE_EQ(c.v->dist, 0.04);
    EXPECT_EQ(memcmp(t0, c.v->target, sizeof t0), 0);
    v3d_preset(c.v, 0);
    v3d_zoom(c.v, 1, 10, 10, 800, 0);                        // no height: outside
    EXPECT_NEAR(c.v->dist, 1.4 * 0.9, 1e-12);
    EXPECT_EQ(memcmp(t0, c.v->target, sizeof t0), 0);
}

TEST(V3dCamera, ZoomKeepsThePointUnderThePointer)
{
    Cam c;
    const float W = 800, H = 600;
    float px = 0, py = 0;
    // A point on the plane through the target facing the camera lands where the pointer is.
    float eye[3];
    camera_eye(c.v->yaw, c.v->pitch, c.v->dist, c.v->target, eye);
    float p[3] = {c.v->target[0] + 0.1f, c.v->target[1] - 0.05f, c.v->target[2]};
    ASSERT_TRUE(v3d_project(c.v, p, &px, &py, W, H));
    // Move p along the view ray onto the target plane so the pointer sees it at that depth.
    double z[3] = {eye[0] - c.v->target[0], eye[1] - c.v->target[1], eye[2] - c.v->target[2]};
    double zl = sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    double d = ((p[0] - c.v->target[0]) * z[0] + (p[1] - c.v->target[1]) * z[1] + (p[2] - c.v->target[2]) * z[2]) / zl;
    for (int i = 0; i < 3; i++) p[i] -= (float)(d * z[i] / zl);
    ASSERT_TRUE(v3d_project(c.v, p, &px, &py, W, H));
    double nx = v3d_zoom(c.v, 3, px - 0.5, py - 0.5, W, H);
    EXPECT_NE(nx, 0);
    float qx, qy;
    ASSERT_TRUE(v3d_project(c.v, p, &qx, &qy, W, H));
    EXPECT_NEAR(qx, px, 0.05);
    EXPECT_NEAR(qy, py, 0.05);
    EXPECT_NEAR(c.v->dist, 1.4 * pow(0.9, 3), 1e-12);
}

TEST(V3dCamera, FramingNeedsCellsAndFrameBackReturnsToTheCameraBeforeTheFirst)
{
    Cam c;
    view3d before = *c.v;
    EXPECT_FALSE(v3d_frame_stock(c.v));
    EXPECT_FALSE(v3d_frame_stock_top(c.v));
    EXPECT_EQ(memcmp(&before, c.v, sizeof before), 0);
    EXPECT_FALSE(v3d_frame_back(c.v));

    TestGrid g(40, 20, 2.5);
    ASSERT_TRUE(bridge_stock_copy(&c.v->stock, &g.c));
    v3d_follow(c.v, true);
    view3d first = *c.v;
    ASSERT_TRUE(v3d_frame_stock(c.v));
    EXPECT_FALSE(v3d_following(c.v));
    EXPECT_EQ(v3d_preset_of(c.v), -1);
    EXPECT_DOUBLE_EQ(c.v->dist, 100 * 4.5 / 1000);
    // The centre of a centred grid is the placement origin at half the blank's height.
    double mm[3] = {100, 75, -60 + 10};
    float sc[3];
    v3d_mm_scene(c.v, mm, sc);
    for (int i = 0; i < 3; i++) EXPECT_FLOAT_EQ(c.v->target[i], sc[i]);
    ASSERT_TRUE(v3d_frame_stock_top(c.v));
    EXPECT_EQ(v3d_preset_of(c.v), 3);
    EXPECT_DOUBLE_EQ(c.v->dist, 0.24);
    ASSERT_TRUE(v3d_frame_stock_close(c.v));
    EXPECT_DOUBLE_EQ(c.v->dist, 0.26);

    ASSERT_TRUE(v3d_frame_back(c.v));
    EXPECT_DOUBLE_EQ(c.v->yaw, first.yaw);
    EXPECT_DOUBLE_EQ(c.v->dist, first.dist);
    EXPECT_EQ(memcmp(c.v->target, first.target, sizeof first.target), 0);
    EXPECT_EQ(v3d_preset_of(c.v), 0);
    EXPECT_TRUE(v3d_following(c.v));
    EXPECT_FALSE(v3d_frame_back(c.v));

    // A small grid is framed from no closer than 0.12.
    TestGrid tiny(4, 4, 1);
    ASSERT_TRUE(bridge_stock_copy(&c.v->stock, &tiny.c));
    ASSERT_TRUE(v3d_frame_stock(c.v));
    EXPECT_DOUBLE_EQ(c.v->dist, 0.12);
}

TEST(V3dCamera, ProjectionRefusesPointsBehindOrAtTheEye)
{
    Cam c;
    float x, y;
    ASSERT_TRUE(v3d_project(c.v, c.v->target, &x, &y, 800, 600));
    EXPECT_NEAR(x, 400, 1e-3);
    EXPECT_NEAR(y, 300, 1e-3);
    float eye[3];
    camera_eye(c.v->yaw, c.v->pitch, c.v->dist, c.v->target, eye);
    auto along = [&](double k, float out[3]) {   // eye + k * (target - eye) / |target - eye|
        for (int i = 0; i < 3; i++) out[i] = (float)(eye[i] + k * (c.v->target[i] - eye[i]) / c.v->dist);
    };
    float p[3];
    struct { double k; bool ok; } cases[] = {{-0.5, false}, {0, false}, {0.008, false}, {0.012, true}, {3, true}};
    for (auto &k : cases) {
        along(k.k, p);
        EXPECT_EQ(v3d_project(c.v, p, &x, &y, 800, 600), k.ok) << k.k;
    }
    EXPECT_FALSE(v3d_project(c.v, c.v->target, &x, &y, 0, 600));
    EXPECT_FALSE(v3d_project(c.v, c.v->target, &x, &y, 800, 0));
    // Straight from the top the up direction falls back and projection still works.
    v3d_preset(c.v, 3);
    v3d_orbit(c.v, 0, 1e6, 100);
    EXPECT_TRUE(v3d_project(c.v, c.v->target, &x, &y, 800, 600));
}

TEST(V3dCamera, GlidesEaseOverAFifthOfASecondOnlyWhenAllowed)
{
    Cam c;
    auto shown_yaw = [&] {
        double y, p, d;
        float t[3];
        camera_shown(c.v, &y, &p, &d, t);
        return y;
    };
    double yaw0 = c.v->yaw;
    v3d_preset(c.v, 1);   // glides are off at start: immediate
    EXPECT_FALSE(c.v->gliding);
    EXPECT_DOUBLE_EQ(shown_yaw(), 0);

    v3d_glides(c.v, true);
    v3d_preset(c.v, 0);
    EXPECT_TRUE(c.v->gliding);
    EXPECT_TRUE(v3d_moving(c.v));
    EXPECT_DOUBLE_EQ(shown_yaw(), 0);   // before its first tick: the start
    v3d_tick(c.v, false, 10.0);
    EXPECT_DOUBLE_EQ(shown_yaw(), 0);
    v3d_tick(c.v, false, 10.1);
    EXPECT_NEAR(shown_yaw(), yaw0 * (1 - 0.125), 1e-9);   // k = 1 - 0.5^3
    v3d_tick(c.v, false, 10.21);
    EXPECT_FALSE(c.v->gliding);
    EXPECT_DOUBLE_EQ(shown_yaw(), yaw0);

    v3d_preset(c.v, 2);
    ASSERT_TRUE(c.v->gliding);
    v3d_glides(c.v, false);   // stops the glide in progress
    EXPECT_FALSE(c.v->gliding);
    EXPECT_DOUBLE_EQ(shown_yaw(), c.v->yaw);
    v3d_follow(c.v, true);
    EXPECT_FALSE(c.v->gliding);
}

TEST(V3dCamera, CloseUpLooksAtTheTipFromTheMainCamerasSide)
{
    Cam c;
    c.v->pos[0] = 120, c.v->pos[1] = 80, c.v->pos[2] = -10;
    float eye[3], target[3], tip[3];
    v3d_pip_camera(c.v, eye, target);
    tip_scene(c.v, tip);
    EXPECT_FLOAT_EQ(target[1], tip[1] - 0.004f);
    EXPECT_NEAR(eye[0] - target[0], 0.052 * sin(c.v->yaw), 1e-6);
    EXPECT_NEAR(eye[1] - target[1], 0.047, 1e-6);
    EXPECT_TRUE(v3d_pip_on(c.v));
    v3d_pip_set(c.v, false);
    EXPECT_FALSE(v3d_pip_on(c.v));
}

}  // namespace
