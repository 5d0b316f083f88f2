// The renderer on a real OpenGL 4.1 core context (Mesa, offscreen): creation and its refusals,
// the upload rules counted through the kit's trace, and pictures checked by region colour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <epoxy/gl.h>

#include "foundation/builtin.h"
#include "foundation/img.h"
#include "foundation/plat.h"
#include "fail_alloc.h"
#include "gl_env.h"
#include "view/scene.h"
#include "view/srnd.h"
#include "view/trail.h"
#include "view/view3d.h"
#include "view/vmesh.h"

namespace {

// Size of the offscreen context and of every renderer the fixtures create. The pixel loops below
// scan exactly this area.
const int W = 320, H = 240;

// Counts each "op label" pair that the kit reports through sg_trace, for example "update vmesh" or
// "make vmesh-idx". Tests clear it just before the step they count, then compare single keys or
// the whole map.
std::map<std::string, int> traced;
void trace(const char *op, const char *label) { traced[std::string(op) + " " + label]++; }

// The GL environment is started once per suite. Each test gets a fresh renderer, created with the
// first option field set to 1 and the rest zero.
class Srnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gl_env_start(W, H)); }
    static void TearDownTestSuite() { gl_env_stop(); }
    srnd_t *r = nullptr;
    char err[200] = "";
    void SetUp() override
    {
        srnd_options_t o = {1};
        r = srnd_create(&o, nullptr, W, H, err, sizeof err);
        ASSERT_NE(r, nullptr) << err;
        // Tracing is hooked only after creation, so the uploads done while creating are never
        // counted.
        traced.clear();
        sg_trace = trace;
    }
    void TearDown() override
    {
        // These hooks are globals that outlive the fixture. Tests that set a break code, a
        // renderer name or the whole-trail flag must not leak them into the next test.
        sg_trace = nullptr;
        srnd_destroy(r);
        srnd_test_break = 0;
        srnd_test_renderer = nullptr;
        srnd_trail_whole = false;
    }
};

// A frame looking down at the table origin from the front, nothing in it.
srnd_frame_t empty_frame()
{
    // Zero-initialised, so the target stays at the origin and the background colours stay zero.
    // The tests still expect a light middle (red above 150) from this frame. read_back must be on
    // for at() and shot() to have pixels.
    srnd_frame_t f = {};
    f.eye[1] = 0.3f, f.eye[2] = 0.6f;
    f.fov = 30;
    f.read_back = true;
    return f;
}

struct Px { int r, g, b; };

// Reads one pixel from the read-back buffer: 3 bytes per pixel, rows of w pixels, row 0 at the
// top, which the gizmo's bottom-left check relies on. For example, (10, 2) at width 320 starts at
// byte (2*320+10)*3 = 1950. There is no bounds or null check.
Px at(const srnd_t *r, int x, int y)
{
    int w, h;
    const uint8_t *p = srnd_pixels(r, &w, &h);
    const uint8_t *q = p + ((size_t)y * w + x) * 3;
    return {q[0], q[1], q[2]};
}

// Saves the current read-back picture as a PNG under KR5_SHOTS, for looking at by eye. Without
// pixels, or if encoding fails, it quietly does nothing. The mkdir result is ignored, so an
// existing directory is fine.
void shot(const srnd_t *r, const char *name)
{
    int w, h;
    const uint8_t *p = srnd_pixels(r, &w, &h);
    if (!p) return;
    mkdir(KR5_SHOTS, 0755);
    img_t im = {w, h, (uint8_t *)p, nullptr, 0};
    uint8_t *png = nullptr;
    size_t n = 0;
    if (!img_png(&im, &png, &n)) return;
    std::string path = std::string(KR5_SHOTS "/srnd_") + name + ".png";
    if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(png, 1, n, f);
        fclose(f);
    }
    free(png);
}

// A flat square of side 2a metres at height y, facing up, in one sRGB colour.
void square(vmesh_t *m, float a, float y, const float srgb[3])
{
    // Vertex colours are stored linear, so the sRGB input is converted first.
    float lin[3];
    vmesh_linear(srgb, lin);
    vmesh_begin(m);
    // An ASSERT inside a void helper returns from square() only, not from the calling test.
    ASSERT_TRUE(mesh_room(m, 4, 6));
    const float xz[4][2] = {{-a, a}, {a, a}, {a, -a}, {-a, -a}};
    for (int i = 0; i < 4; i++) {
        // Nine floats per vertex: position, an upward normal, then the linear colour.
        float *v = m->vertices + 9 * i;
        const float p[9] = {xz[i][0], y, xz[i][1], 0, 1, 0, lin[0], lin[1], lin[2]};
        memcpy(v, p, sizeof p);
    }
    const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    memcpy(m->indices, idx, sizeof idx);
    // The counts are set by hand because the data was written straight into the arrays that
    // mesh_room reserved.
    m->n_vertices = 4;
    m->n_indices = 6;
    vmesh_end(m);
}

TEST_F(Srnd, SizesAreRaisedToSixteenAndResizeKeepsTheLogicalSize)
{
    srnd_destroy(r);
    srnd_options_t o = {0};
    r = srnd_create(&o, nullptr, 12, 300, err, sizeof err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->samples, 1);
    // Creation raises the logical width from 12 to 16, while resize below keeps a logical 10x5 and
    // raises only the pixel size to 16x16. At scale 1.5, 800x600 becomes 1200x900 pixels.
    EXPECT_EQ(r->width, 16);
    EXPECT_EQ(r->height, 300);
    EXPECT_EQ(r->pixel_w, 16);
    srnd_resize(r, 800, 600, 1.5f);
    EXPECT_EQ(r->pixel_w, 1200);
    EXPECT_EQ(r->pixel_h, 900);
    EXPECT_EQ(r->width, 800);
    EXPECT_EQ(r->height, 600);
    srnd_resize(r, 10, 5, 1);
    EXPECT_EQ(r->width, 10);
    EXPECT_EQ(r->height, 5);
    EXPECT_EQ(r->pixel_w, 16);
    EXPECT_EQ(r->pixel_h, 16);
}

TEST_F(Srnd, ASecondRendererIsRefusedAndTheFirstStaysUsable)
{
    srnd_options_t o = {1};
    char e2[200] = "";
    // Only one renderer may exist at a time. The refusal must leave the fixture's renderer
    // working, as the draw below shows.
    EXPECT_EQ(srnd_create(&o, nullptr, 100, 100, e2, sizeof e2), nullptr);
    EXPECT_STREQ(e2, "one 3D view at a time");
    srnd_frame_t f = empty_frame();
    srnd_draw(r, &f);
    EXPECT_GT(at(r, W / 2, H / 2).r, 150);
}

TEST_F(Srnd, QueriesOfTheRecord)
{
    EXPECT_STREQ(srnd_describe(nullptr), "");
    EXPECT_EQ(strncmp(srnd_describe(r), "OpenGL ", 7), 0);
    EXPECT_FALSE(srnd_occluded(r));
    double ms = -1, other = -1;
    srnd_frame_t f = empty_frame();
    srnd_draw(r, &f);
    srnd_timing(r, &ms, &other);
    EXPECT_GE(ms, 0);
    EXPECT_EQ(other, 0);
    // Each pair is a requested interval and the kept value: 0 and -3 become 1, 3 stays 3, 9
    // becomes 4.
    const int cases[][2] = {{0, 1}, {-3, 1}, {3, 3}, {9, 4}};
    for (auto &c : cases) {
        srnd_swap_interval(r, c[0]);
        EXPECT_EQ(r->swap_interval, c[1]) << c[0];
    }
    // No close-up texture exists until a close-up has been rendered.
    EXPECT_EQ(srnd_pip_texture(nullptr), 0u);
    EXPECT_EQ(srnd_pip_texture(r), 0u);
}

TEST_F(Srnd, TheSoftwareFlagFollowsTheRendererString)
{
    // srnd_test_renderer replaces the renderer string that creation reads. Only the listed
    // software names set the flag; the bare word "software" does not. The describe string must
    // contain the name either way.
    const struct { const char *name; bool soft; } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true}, {"softpipe", true}, {"Apple Software Renderer", true},
        {"AMD Radeon RX 6600 (radeonsi, navi23)", false}, {"software", false}};
    for (auto &c : cases) {
        srnd_destroy(r);
        srnd_test_renderer = c.name;
        r = srnd_create(nullptr, nullptr, W, H, err, sizeof err);
        ASSERT_NE(r, nullptr) << err;
        EXPECT_EQ(srnd_software(r), c.soft) << c.name;
        EXPECT_NE(strstr(srnd_describe(r), c.name), nullptr);
    }
}

TEST_F(Srnd, BrokenProgramsAndPipelinesAreRefusedWithTheirMessage)
{
    srnd_destroy(r);
    r = nullptr;
    // Break code 1 fails the shaders. 100+k fails pipeline k-1, so 101 names pipeline 0 and 108
    // names pipeline 7. Stderr is captured so that the shader case's log line can be checked.
    const struct { int brk; const char *msg; } cases[] = {
        {1, "sokol_gfx: the shaders were not accepted (see the log)"},
        {101, "sokol_gfx: pipeline 0 was not accepted (see the log)"},
        {108, "sokol_gfx: pipeline 7 was not accepted (see the log)"}};
    for (auto &c : cases) {
        srnd_test_break = c.brk;
        testing::internal::CaptureStderr();
        EXPECT_EQ(srnd_create(nullptr, nullptr, W, H, err, sizeof err), nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(err, c.msg);
        if (c.brk == 1) {
            EXPECT_NE(log.find("sokol_gfx error "), std::string::npos) << log;
        }
    }
    srnd_test_break = 0;
    r = srnd_create(nullptr, nullptr, W, H, err, sizeof err);   // the kit was shut down each time
    ASSERT_NE(r, nullptr) << err;
}

TEST_F(Srnd, TheLogPrintsLevelsZeroToTwoOnly)
{
    testing::internal::CaptureStderr();
    // Level 1 is given a null message, which prints as empty. Levels 3 and 4 print nothing at all.
    for (uint32_t level = 0; level < 5; level++) slog("sg", level, 7, level == 1 ? nullptr : "m", 12, "f", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sokol_gfx panic 7 (line 12): m\nsokol_gfx error 7 (line 12): \nsokol_gfx warning 7 (line 12): m\n");
}

TEST_F(Srnd, AMeshMirrorRewritesVerticesOnlyUntilItGrows)
{
    vmesh_t m = {};
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    square(&m, 0.01f, 0, grey);
    srnd_vslot_t slot = {};
    srnd_upload_vslot(&slot, &m);
    EXPECT_EQ(slot.draw_count, 6);
    // Committing ends the frame, so the next upload to the same buffers is allowed. Sokol takes
    // one update per buffer per frame.
    sg_commit();
    traced.clear();
    // Float 6 is the first vertex's red component. Raising version is what makes the slot look
    // again, and a same-size change must update the vertex buffer only.
    m.vertices[6] = 1;   // a colour changes
    m.version++;
    srnd_upload_vslot(&slot, &m);
    EXPECT_EQ(traced, (std::map<std::string, int>{{"update vmesh", 1}}));
    sg_commit();
    traced.clear();
    // Growing past the slot's capacity remakes both the vertex and index buffers, even though the
    // indices are unchanged.
    ASSERT_TRUE(mesh_room(&m, 5, 6));
    m.n_vertices = 5;   // one more vertex, indices as they were
    m.version++;
    srnd_upload_vslot(&slot, &m);
    EXPECT_EQ(traced["make vmesh"], 1);
    EXPECT_EQ(traced["make vmesh-idx"], 1);
    EXPECT_EQ(slot.vcap, 5);
    // A null mesh leaves the slot drawing nothing.
    srnd_upload_vslot(&slot, nullptr);
    EXPECT_EQ(slot.draw_count, 0);
    vmesh_free(&m);
}

// n points spaced one metre apart along x, all grey, with the whole range marked dirty.
struct TestTrail {
    std::vector<float> pos, col;
    trail_t t = {};
    explicit TestTrail(int n) : pos((size_t)n * 3), col((size_t)n * 3, 0.5f)
    {
        for (int i = 0; i < n; i++) pos[3 * (size_t)i] = (float)i;
        t.pos = pos.data(), t.col = col.data(), t.count = t.capacity = n;
        t.dirty_first = 0, t.dirty_last = n - 1;
    }
};

TEST_F(Srnd, TrailChunksShareTheirJoiningPoint)
{
    TestTrail a(32769);
    // A chunk holds up to 32,769 points, and chunk k starts at point 32,768k. So 32,769 points fit
    // in one chunk, and the upload empties the dirty range by setting dirty_last to -1.
    srnd_upload_trail(r, &a.t);
    EXPECT_EQ(r->n_chunks, 1);
    EXPECT_EQ(r->chunks[0].count, 32769);
    EXPECT_EQ(a.t.dirty_last, -1);
    sg_commit();
    TestTrail b(32770);
    srnd_upload_trail(r, &b.t);
    ASSERT_EQ(r->n_chunks, 2);
    EXPECT_EQ(r->chunks[0].count, 32769);
    EXPECT_EQ(r->chunks[1].count, 2);   // points 32,768 and 32,769
}

TEST_F(Srnd, ADirtyRangeRewritesOnlyTheChunksItTouches)
{
    // Chunk 0 holds points 0 to 32,768, chunk 1 holds 32,768 to 65,536, and chunk 2 holds 65,536
    // to 89,999.
    TestTrail a(90000);   // chunks 0, 1, 2
    srnd_upload_trail(r, &a.t);
    ASSERT_EQ(r->n_chunks, 3);
    sg_commit();
    traced.clear();
    a.t.dirty_first = 65536, a.t.dirty_last = 89999;
    srnd_upload_trail(r, &a.t);
    EXPECT_EQ(traced["update trail"], 2);   // chunks 1 and 2: point 65,536 also ends chunk 1
    sg_commit();
    traced.clear();
    srnd_upload_trail(r, &a.t);   // empty range: nothing, even when asked for the whole
    srnd_trail_whole = true;
    srnd_upload_trail(r, &a.t);
    EXPECT_EQ(traced["update trail"], 0);
    // A single dirty point with srnd_trail_whole set rewrites the positions and colours of all
    // three chunks.
    a.t.dirty_first = 89999, a.t.dirty_last = 89999;
    srnd_upload_trail(r, &a.t);
    EXPECT_EQ(traced["update trail"], 3);
    EXPECT_EQ(traced["update trail-col"], 3);
}

TEST_F(Srnd, TheLightBackgroundIsLighterAtTheUpperMiddle)
{
    srnd_frame_t f = empty_frame();
    srnd_draw(r, &f);
    shot(r, "light");
    // The sum at 30% down the middle must beat the bottom-left corner by over 30. Blue must come
    // out near 251.
    Px mid = at(r, W / 2, (int)(H * 0.3)), corner = at(r, 0, H - 1);
    EXPECT_GT(mid.r + mid.g + mid.b, corner.r + corner.g + corner.b + 30);
    EXPECT_NEAR(mid.b, 0.984 * 255, 3);   // written without gamma encoding
    // background holds two colours, the first three values for the centre and the last three for
    // the edges.
    f.background[0] = 1, f.background[5] = 1;   // red centre, blue edges
    srnd_draw(r, &f);
    shot(r, "colours");
    EXPECT_GT(at(r, W / 2, (int)(H * 0.3)).r, 240);
    EXPECT_GT(at(r, 0, H - 1).b, 240);
    EXPECT_LT(at(r, 0, H - 1).r, 10);
}

TEST_F(Srnd, TheGizmoSitsBottomLeftAndNotWithEyeOnTarget)
{
    srnd_frame_t f = empty_frame();
    f.show_gizmo = true;
    // On white, any pixel below 250 in some channel was drawn by the gizmo. The corner box is x <
    // 82 and y > 158 (240-72-8-2).
    f.background[0] = f.background[1] = f.background[2] = 1;
    f.background[3] = f.background[4] = f.background[5] = 1;
    srnd_draw(r, &f);
    shot(r, "gizmo");
    int size = 72, coloured = 0, elsewhere = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            Px p = at(r, x, y);
            bool col = p.r < 250 || p.g < 250 || p.b < 250;
            bool corner = x < 8 + size + 2 && y > H - size - 8 - 2;
            (corner ? coloured : elsewhere) += col;
        }
    EXPECT_GT(coloured, 20);
    EXPECT_EQ(elsewhere, 0);
    // With the eye on the target nothing is drawn: the gizmo's centre (44, 196) stays fully green,
    // as does the rest of the frame.
    memcpy(f.eye, f.target, sizeof f.eye);
    srnd_draw(r, &f);
    EXPECT_EQ(at(r, 8 + size / 2, H - 8 - size / 2).g, 255);
    int drawn = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) drawn += at(r, x, y).g < 250;
    EXPECT_EQ(drawn, 0);
}

TEST_F(Srnd, OverlayEntriesOnTopShowAndBlend)
{
    vmesh_t floor = {}, mark = {};
    const float green[3] = {0, 1, 0}, red[3] = {1, 0, 0};
    // The green floor is 2 cm above the red mark, so it hides the mark unless the overlay draws on
    // top.
    square(&floor, 0.2f, 0.02f, green);   // in front of the mark
    square(&mark, 0.05f, 0.0f, red);
    srnd_frame_t f = empty_frame();
    f.tiles = &floor;
    f.n_tiles = 1;
    f.overlay[0] = {&mark, 1.0f, false};
    srnd_draw(r, &f);
    shot(r, "hidden");
    Px hidden = at(r, W / 2, H / 2);
    EXPECT_GT(hidden.g, hidden.r);
    // Only the floor's two triangles are counted. The overlay entry adds none.
    EXPECT_EQ(srnd_stock_triangles(r), 2);
    f.overlay[0].on_top = true;
    srnd_draw(r, &f);
    shot(r, "on_top");
    Px top = at(r, W / 2, H / 2);
    EXPECT_GT(top.r, top.g + 40);
    f.overlay[0].alpha = 0.5f;
    srnd_draw(r, &f);
    Px half = at(r, W / 2, H / 2);
    // At alpha 0.5 the mark is mixed with the floor: redder than when hidden, greener than when
    // fully on top.
    EXPECT_GT(half.r, hidden.r + 20);
    EXPECT_GT(half.g, top.g + 20);
    vmesh_free(&floor);
    vmesh_free(&mark);
}

TEST_F(Srnd, APathBehindAMeshStillTintsItsPixels)
{
    vmesh_t floor = {};
    const float grey[3] = {0.8f, 0.8f, 0.8f};
    square(&floor, 0.2f, 0.02f, grey);
    // The line lies at height 0, under a floor at 2 cm. A pixel counts as tinted when its red
    // exceeds its green by more than 15, within the central 40 columns.
    float pts[] = {-0.1f, 0, 0, 0.1f, 0, 0};   // under the floor
    path_lines_t line = {pts, 2, 2, 1};
    srnd_frame_t f = empty_frame();
    f.tiles = &floor;
    f.n_tiles = 1;
    f.show_paths = true;
    f.paths[0] = &line;
    f.path_colors[0] = 0xff0000;
    srnd_draw(r, &f);
    shot(r, "path_behind");
    int tinted = 0;
    for (int x = W / 2 - 20; x < W / 2 + 20; x++)
        for (int y = 0; y < H; y++) {
            Px p = at(r, x, y);
            tinted += p.r > p.g + 15;
        }
    EXPECT_GT(tinted, 10);
    f.show_paths = false;
    srnd_draw(r, &f);
    tinted = 0;
    for (int x = W / 2 - 20; x < W / 2 + 20; x++)
        for (int y = 0; y < H; y++) {
            Px p = at(r, x, y);
            tinted += p.r > p.g + 15;
        }
    EXPECT_EQ(tinted, 0);
    vmesh_free(&floor);
}

TEST_F(Srnd, TheCloseUpRendersAtMostFifteenTimesASecondAndNeverOnSoftware)
{
    vmesh_t tool = {};
    const float red[3] = {1, 0, 0};
    square(&tool, 0.01f, 0, red);
    srnd_frame_t f = empty_frame();
    f.tool = &tool;
    f.pip_on = true;
    f.pip_w = f.pip_h = 64;
    f.pip_eye[1] = 0.03f, f.pip_eye[2] = 0.03f;
    // With the software flag set, no close-up is made at all.
    r->software = true;
    srnd_draw(r, &f);
    EXPECT_EQ(srnd_pip_texture(r), 0u);
    r->software = false;
    srnd_draw(r, &f);
    ASSERT_NE(srnd_pip_texture(r), 0u);
    // Software GL draws slowly, so the last render is put at a known distance instead of timing.
    r->pip.last = plat_now() + 10;   // the next frame comes sooner than 1/15 s after it
    double first = r->pip.last;
    srnd_draw(r, &f);
    EXPECT_EQ(r->pip.last, first);
    // A second ago is far enough back, so this draw renders and sets last near the current time.
    // That time is about first - 10, so anything above it passes.
    r->pip.last = plat_now() - 1;
    srnd_draw(r, &f);
    EXPECT_GT(r->pip.last, first - 10);
    // The picture holds the tool: read the texture back.
    std::vector<uint8_t> px(64 * 64 * 4);
    // The close-up is a 64x64 RGBA texture. A pixel counts as red when red beats green by more
    // than 40.
    glBindTexture(GL_TEXTURE_2D, sg_view_gl_texture(r->pip.texture));
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    int red_px = 0;
    for (size_t i = 0; i < px.size(); i += 4) red_px += px[i] > px[i + 1] + 40;
    EXPECT_GT(red_px, 50);
    vmesh_free(&tool);
}

TEST_F(Srnd, ACloseUpTargetThatCannotBeMadeIsSkipped)
{
    // Break code 200 makes the close-up target fail to be made. The frame must still be drawn
    // without it.
    srnd_test_break = 200;
    srnd_frame_t f = empty_frame();
    f.pip_on = true;
    f.pip_w = f.pip_h = 64;
    r->software = false;
    srnd_draw(r, &f);
    EXPECT_EQ(srnd_pip_texture(r), 0u);
    EXPECT_GT(at(r, W / 2, H / 2).r, 150);   // the frame is still drawn
}

}  // namespace

namespace {

std::string builtin(const char *name)
{
    // Returns the built-in file's bytes, or an empty string when no such file exists.
    const builtin_file *f = builtin_find(name);
    return f ? std::string(f->begin, f->end) : std::string();
}

// The built-in machine seen from preset 0, the frame filled by the view model.
class SrndScene : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gl_env_start(W, H)); }
    static void TearDownTestSuite() { gl_env_stop(); }
    scene_t s = {};
    view3d *v = nullptr;
    srnd_t *r = nullptr;
    void SetUp() override
    {
        char err[300];
        std::string glb = builtin("/out/web/kr5.glb"), archive = builtin("/twin/machine/kr5.machine.json");
        ASSERT_TRUE(scene_load(&s, glb.data(), glb.size(), archive.c_str(), err, sizeof err)) << err;
        v = v3d_new(&s);
        v3d_preset(v, 0);
    }
    void TearDown() override
    {
        srnd_destroy(r);
        v3d_free(v);
        scene_free(&s);
    }
    std::vector<uint8_t> draw(bool machine_only_in_box)
    {
        // Moving every part into SCENE_BOX checks that this group is never drawn.
        if (machine_only_in_box)
            for (int i = 0; i < s.n_parts; i++) s.parts[i].group = SCENE_BOX;
        char err[200];
        // Created inside draw() rather than in SetUp, because differing() needs its own renderer
        // and only one may exist at a time. Callers destroy r first.
        r = srnd_create(nullptr, &s, W, H, err, sizeof err);
        EXPECT_NE(r, nullptr) << err;
        if (!r) return {};
        v3d_tick(v, false, plat_now());
        srnd_frame_t f;
        v3d_frame(v, &f, true);
        // The gizmo and tip axes are turned off so that only the scene differs from the
        // background-only frame.
        f.show_gizmo = false;
        f.show_tip_axes = false;
        srnd_draw(r, &f);
        int w, h;
        const uint8_t *p = srnd_pixels(r, &w, &h);
        return std::vector<uint8_t>(p, p + (size_t)w * h * 3);
    }
};

// What differs from the background-only frame, in pixels.
int differing(const std::vector<uint8_t> &a)
{
    // Draws the empty frame in a fresh renderer and compares red only, with a tolerance of 8. x
    // and y are recovered from the byte offset as (i/3) % W and (i/3) / W.
    srnd_t *r = srnd_create(nullptr, nullptr, W, H, nullptr, 0);
    srnd_frame_t f = empty_frame();
    srnd_draw(r, &f);
    int n = 0;
    for (size_t i = 0; i + 2 < a.size(); i += 3)
        n += abs(a[i] - at(r, (int)(i / 3 % W), (int)(i / 3 / W)).r) > 8;
    srnd_destroy(r);
    return n;
}

TEST_F(SrndScene, TheMachineShows)
{
    std::vector<uint8_t> px = draw(false);
    shot(r, "machine");
    srnd_destroy(r);
    r = nullptr;
    // More than a tenth of the frame, 7,680 pixels, must change.
    EXPECT_GT(differing(px), W * H / 10);
}

TEST_F(SrndScene, PartsOfTheControlBoxGroupNeverAppear)
{
    std::vector<uint8_t> px = draw(true);
    shot(r, "box_only");
    srnd_destroy(r);
    r = nullptr;
    // The chains, cables and loop are still drawn; the parts are not: far fewer pixels change.
    EXPECT_LT(differing(px), W * H / 10);
}

}  // namespace

namespace {

TEST_F(Srnd, TheGhostNeedsAToolAndAVisibleBlur)
{
    vmesh_t tool = {}, ghost = {};
    const float red[3] = {1, 0, 0};
    square(&tool, 0.01f, 0, red);
    square(&ghost, 0.02f, 0, red);
    // The ghost's six indices are drawn only with a tool present and alpha 0.5. Alpha 0.005 is
    // treated as invisible.
    const struct { bool tool; float alpha; int32_t drawn; } cases[] = {
        {true, 0.5f, 6}, {true, 0.005f, 0}, {false, 0.5f, 0}};
    for (auto &c : cases) {
        srnd_frame_t f = empty_frame();
        // No pixels are read here; only the ghost slot's draw count is checked.
        f.read_back = false;
        f.tool = c.tool ? &tool : nullptr;
        f.ghost = &ghost;
        f.ghost_alpha = c.alpha;
        srnd_draw(r, &f);
        EXPECT_EQ(r->ghost.draw_count, c.drawn) << c.tool << " " << c.alpha;
    }
    vmesh_free(&tool);
    vmesh_free(&ghost);
}

TEST_F(Srnd, TheRapidsSlotIsDrawnLighter)
{
    float pts[] = {-0.1f, 0, 0, 0.1f, 0, 0};
    path_lines_t line = {pts, 2, 2, 1};
    int darkest[2];
    for (int slot = 0; slot < 2; slot++) {
        srnd_frame_t f = empty_frame();
        for (int i = 0; i < 6; i++) f.background[i] = 1;
        f.show_paths = true;
        f.paths[slot] = &line;
        // The same near-black line is drawn in slot 0, then alone in slot 1, on white. The darkest
        // green along the centre column is kept for each.
        f.path_colors[slot] = 0x000000 + 1;   // near black
        srnd_draw(r, &f);
        darkest[slot] = 255;
        for (int y = 0; y < H; y++) darkest[slot] = std::min(darkest[slot], at(r, W / 2, y).g);
    }
    EXPECT_LT(darkest[0], 10);
    EXPECT_NEAR(darkest[1], 255 * 0.2, 12);   // alpha 0.8 over white
}

TEST_F(Srnd, FailedGrowthKeepsThePreviousArrays)
{
    TestTrail a(40000);   // two chunks
    srnd_upload_trail(r, &a.t);
    ASSERT_EQ(r->n_chunks, 2);
    sg_commit();
    TestTrail b(100000);
    // The failure is armed at three chunk records, below the four that 100,000 points need (chunks
    // start at 0, 32,768, 65,536 and 98,304). Zero disarms it. The count and capacity must stay at
    // two.
    fail_alloc_from(3 * sizeof(srnd_chunk_t));
    srnd_upload_trail(r, &b.t);
    fail_alloc_from(0);
    EXPECT_EQ(r->n_chunks, 2);
    EXPECT_EQ(r->chunk_cap, 2);
    sg_commit();

    std::vector<vmesh_t> tiles(200);
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    for (auto &t : tiles) square(&t, 0.05f, 0, grey);
    srnd_frame_t f = empty_frame();
    f.tiles = tiles.data();
    f.n_tiles = 1;
    srnd_draw(r, &f);
    ASSERT_EQ(r->n_tiles, 1);
    f.n_tiles = 200;
    // Armed at 100 slot records, below the 200 tiles asked for. The renderer keeps its single tile
    // slot and still draws its two triangles.
    fail_alloc_from(100 * sizeof(srnd_vslot_t));
    srnd_draw(r, &f);
    fail_alloc_from(0);
    EXPECT_EQ(r->n_tiles, 1);
    EXPECT_EQ(srnd_stock_triangles(r), 2);   // the frame is still drawn with what exists
    for (auto &t : tiles) vmesh_free(&t);
}

}  // namespace

namespace {

TEST_F(Srnd, AReadBackThatCannotGrowKeepsThePreviousPicture)
{
    srnd_resize(r, 32, 32, 1);
    srnd_frame_t f = empty_frame();
    srnd_draw(r, &f);
    int w = 0, h = 0;
    const uint8_t *small = srnd_pixels(r, &w, &h);
    ASSERT_EQ(w, 32);
    srnd_resize(r, W, H, 1);
    // Armed at exactly the full-size buffer of W*H*3 = 230,400 bytes. The draw must keep returning
    // the 32x32 picture and pointer.
    fail_alloc_from((size_t)W * H * 3);
    srnd_draw(r, &f);
    fail_alloc_from(0);
    EXPECT_EQ(srnd_pixels(r, &w, &h), small);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
    // Once allocations work again, the next draw reads back at full width.
    srnd_draw(r, &f);
    srnd_pixels(r, &w, &h);
    EXPECT_EQ(w, W);
}

}  // namespace
