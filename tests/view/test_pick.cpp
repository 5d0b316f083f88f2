// What a click in the 3D view picks: line wording, a workpiece cell under the ray, the nearest
// trail point, and texts cut on a character boundary.
#include <gtest/gtest.h>

#include <string>

#include "v3d_fixture.h"
#include "view/pickbar.h"
#include "view/ss_camera.h"

namespace {

const char *line_40(int line, StudioFrame *) { return line == 40 ? "\tG0 Z5" : nullptr; }

TEST(Pick, TagsWordTheirLine)
{
    struct {
        uint32_t tag;
        int version;
        const char *want;
        int line;
    } cases[] = {
        {(3u << 21) | 40, 3, "Line 40: G0 Z5", 40},
        {(3u << 21) | 40, 4, "another program loaded before", 0},
        {(3u << 21) | 41, 3, "Line 41: ", 41},
        {3u << 21, 3, "another program loaded before", 0},
        {0, 3, "a manual command (not a line of the program)", 0},
    };
    for (auto &c : cases) {
        char buf[600];
        int line = -1;
        tag_text(c.tag, c.version, line_40, nullptr, buf, sizeof buf, &line);
        EXPECT_STREQ(buf, c.want) << c.tag;
        EXPECT_EQ(line, c.line) << c.tag;
    }
}

TEST(Pick, LongTextsAreCutOnACharacterBoundary)
{
    static std::string cjk;
    cjk.clear();
    for (int i = 0; i < 400; i++) cjk += "\xe5\x88\x87";   // 切, three bytes
    char buf[600];
    int line = 0;
    tag_text((3u << 21) | 7, 3, [](int, StudioFrame *) { return cjk.c_str(); }, nullptr, buf,
             sizeof buf, &line);
    std::string s = buf;
    ASSERT_LE(s.size(), 599u);
    ASSERT_GE(s.size(), 590u);
    EXPECT_EQ(s.substr(0, 9), "Line 7: \xe5");
    EXPECT_EQ(s.substr(s.size() - 3), "\xe2\x80\xa6");
    // Whole characters only before the ellipsis: the body after "Line 7: " is a multiple of 3.
    EXPECT_EQ((s.size() - 3 - 8) % 3, 0u);
}

struct PickScene {
    scene_t s = v3d_test_scene();
    view3d *v = v3d_new(&s);
    ss_camera_t cam = {};
    ~PickScene() { v3d_free(v); }

    // Looks down on the machine point (mm) from above, slightly tilted.
    void look_at(const double mm[3])
    {
        float p[3], off[SCENE_GROUPS * 3];
        scene_tip_on_table(&s, mm, p);
        scene_offsets(&s, cam.pos, off);
        for (int i = 0; i < 3; i++) cam.target[i] = p[i] + off[3 * SCENE_Y_TABLE + i];
        cam.eye[0] = cam.target[0] + 0.05f;
        cam.eye[1] = cam.target[1] + 0.02f;
        cam.eye[2] = cam.target[2] + 0.5f;
        cam.fov = 30, cam.width = 800, cam.height = 600, cam.scale = 1;
    }
};

TEST(Pick, RayAndProjectionAgree)
{
    PickScene p;
    double centre[3] = {100, 75, -40};
    p.look_at(centre);
    p.cam.scene = &p.s;
    double x, y;
    ASSERT_TRUE(ss_to_screen(&p.cam, centre, &x, &y));
    EXPECT_NEAR(x, 400, 1e-3);
    EXPECT_NEAR(y, 300, 1e-3);
    double o[3], d[3], q[3] = {130, 60, -45};
    ASSERT_TRUE(ss_to_screen(&p.cam, q, &x, &y));
    ASSERT_TRUE(ss_ray(&p.cam, o, d, x, y));
    // q lies on the ray through its own pixel.
    double t = (q[0] - o[0]) * d[0] + (q[1] - o[1]) * d[1] + (q[2] - o[2]) * d[2];
    for (int i = 0; i < 3; i++) EXPECT_NEAR(o[i] + t * d[i], q[i], 1e-3);
    // The view model's own camera projects the same way.
    camera_eye(p.v->yaw, p.v->pitch, p.v->dist, p.v->target, p.cam.eye);
    memcpy(p.cam.target, p.v->target, sizeof p.cam.target);
    memcpy(p.cam.pos, p.v->pos, sizeof p.cam.pos);
    float vx, vy;
    ASSERT_TRUE(v3d_project_mm(p.v, q, &vx, &vy, 800, 600));
    ASSERT_TRUE(ss_to_screen(&p.cam, q, &x, &y));
    EXPECT_NEAR(x, vx, 0.05);
    EXPECT_NEAR(y, vy, 0.05);
    p.cam.scene = nullptr;
    EXPECT_FALSE(ss_to_screen(&p.cam, q, &x, &y));
}

TEST(Pick, CellsAndTrailPointsAreWorded)
{
    PickScene p;
    TestGrid g(20, 20, 2);   // 40 x 40 mm round (100, 75), top at Z -40
    int k = 10 * 20 + 10;
    g.tags[k] = (3u << 21) | 40;
    ASSERT_TRUE(bridge_stock_copy(&p.v->stock, &g.c));
    double top_centre[3] = {100.5, 75.5, -40};
    p.look_at(top_centre);
    sp_pick_t r;

    // Never cut, though it carries a tag.
    ASSERT_TRUE(sp_pick(p.v, &p.s, &p.cam, 3, true, line_40, 400, 300, nullptr, &r));
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.line, 0);
    EXPECT_NEAR(r.z, -40, 1e-6);
    EXPECT_NE(strstr(r.text, "Not cut here yet"), nullptr) << r.text;

    p.v->stock.cut[k] = 1;
    ASSERT_TRUE(sp_pick(p.v, &p.s, &p.cam, 3, true, line_40, 400, 300, nullptr, &r));
    EXPECT_EQ(r.line, 40);
    EXPECT_NE(strstr(r.text, "Last cut here by Line 40: G0 Z5"), nullptr) << r.text;
    ASSERT_TRUE(sp_pick(p.v, &p.s, &p.cam, 4, true, line_40, 400, 300, nullptr, &r));
    EXPECT_EQ(r.line, 0);
    EXPECT_NE(strstr(r.text, "another program loaded before"), nullptr) << r.text;

    // With a part placed the cell's deviation is worded by what is wrong, or said to be missing.
    std::string plain = r.text;
    p.v->stock.part = 1;
    struct {
        float lo, hi;
        const char *want;
    } devs[] = {
        {-0.05f, 0.03f, "\nAgainst the part: gouge 0.050 mm (this cell -0.050 … 0.030 mm)"},
        {-0.01f, 0.03f, "\nAgainst the part: stock left 0.030 mm (this cell -0.010 … 0.030 mm)"},
        {-0.02f, 0.02f, "\nAgainst the part: within tolerance, deviation 0.020 mm (this cell -0.020 … 0.020 mm)"},
        {NAN, NAN, "\nAgainst the part: the part is not here"},
    };
    for (auto &d : devs) {
        p.v->stock.dlo[k] = d.lo, p.v->stock.dhi[k] = d.hi;
        ASSERT_TRUE(sp_pick(p.v, &p.s, &p.cam, 4, true, line_40, 400, 300, nullptr, &r));
        EXPECT_EQ(std::string(r.text), plain + d.want);
    }
    p.v->stock.part = 0;

    // Off the workpiece: the trail point near the pointer, made while not cutting.
    double far[3] = {300, 75, -40};
    p.look_at(far);
    EXPECT_FALSE(sp_pick(p.v, &p.s, &p.cam, 3, true, line_40, 400, 300, nullptr, &r));
    EXPECT_EQ(r.kind, 0);
    pb_sample_t at = {};
    at.x = far[0], at.y = far[1], at.z = far[2], at.feed = 1200, at.margin = -1;
    at.tag = (3u << 21) | 40;
    trail_add(&p.v->trail, &p.s, &at);
    ASSERT_EQ(p.v->trail.count, 1);
    ASSERT_TRUE(sp_pick(p.v, &p.s, &p.cam, 3, true, line_40, 403, 302, nullptr, &r));
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.line, 40);
    std::string text = r.text;
    EXPECT_EQ(text.substr(text.size() - strlen(" · not cutting")), " · not cutting") << text;
    EXPECT_FALSE(sp_pick(p.v, &p.s, &p.cam, 3, false, line_40, 403, 302, nullptr, &r));

    // Missing pieces: nothing found, a zero result.
    r.kind = 9;
    EXPECT_FALSE(sp_pick(nullptr, &p.s, &p.cam, 3, true, line_40, 400, 300, nullptr, &r));
    EXPECT_EQ(r.kind, 0);
    EXPECT_FALSE(sp_pick(p.v, nullptr, &p.cam, 3, true, line_40, 400, 300, nullptr, &r));
    EXPECT_FALSE(sp_pick(p.v, &p.s, nullptr, 3, true, line_40, 400, 300, nullptr, &r));
}

}   // namespace
