// The overlay without a window: frames built by Dear ImGui without OpenGL, the unit of measure,
// the faces for each script, glyph coverage, bar item widths, small texts and the input queries.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "imgui.h"
#include "view/overlay.h"
#include "view/view3d.h"
#include "widgets/tokens.h"
#include "v3d_fixture.h"

namespace {

// Each test starts in English with a fresh view and an overlay at scale 1. The teardown shuts the
// overlay down and selects English again, because tests switch languages.
struct Overlay : testing::Test {
    scene_t s = v3d_test_scene();
    view3d *v = nullptr;
    void SetUp() override
    {
        i18n_init("en", false);
        ASSERT_TRUE(i18n_select("en"));
        tokens_set(false);
        v = v3d_new(&s);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(overlay_setup(1.0));
    }
    void TearDown() override
    {
        overlay_shutdown();
        v3d_free(v);
        i18n_select("en");
    }
    void frame(int w = 800, int h = 600)
    {
        // Builds and renders one frame with no window, so no input events or GL calls take part.
        overlay_frame(nullptr, v, w, h, 1.0f);
        overlay_render(nullptr);
    }
};

TEST_F(Overlay, FrameTimeIsClamped)
{
    // A last frame 1 s ago is clamped to 0.25 s. Exactly 0.25 s stays 0.25 s. A last time 10 s in
    // the future falls to the 0.001 s floor instead of going negative.
    struct { double ago, dt; } cases[] = {{1.0, 0.25}, {0.25, 0.25}, {-10.0, 0.001}};
    for (auto &c : cases) {
        ov.last_time = plat_now() - c.ago;
        frame();
        EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, (float)c.dt) << c.ago;
    }
}

TEST_F(Overlay, RectanglesAreThoseOfThisFrame)
{
    // A stale full-screen rectangle is planted to show that the frame rebuilds the list.
    ov.rects.push_back({0, 0, 800, 600});
    frame();
    ASSERT_EQ(ov.rects.size(), 1u);   // the views bar only
    EXPECT_FLOAT_EQ(ov.rects[0].x, 12);
    EXPECT_FLOAT_EQ(ov.rects[0].y, 12);
    // (400, 300) is outside the bar that starts at (12, 12), so the view keeps the mouse. (14, 14)
    // is inside the bar.
    EXPECT_FALSE(overlay_mouse(0, 400, 300, 0, 0));
    EXPECT_FALSE(overlay_hot());
    EXPECT_TRUE(overlay_mouse(0, 14, 14, 0, 0));
}

TEST_F(Overlay, CssPixelsFollowTheIdeographWidth)
{
    ImFont *cjk = ov.regular;
    // The regular face must contain U+4E2D, so it covers ideographs.
    ASSERT_TRUE(cjk->IsGlyphInFont(0x4E2D));
    ov.css_ratio = 0;
    float with_cjk = css_px(12);
    EXPECT_GT(with_cjk, 12.5f);   // CJK faces are sized by their line, wider than CSS ems
    // This expects DejaVu Sans at its usual system path. The test fails there if the font is not
    // installed.
    ImFont *latin = ImGui::GetIO().Fonts->AddFontFromFileTTF("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 13.5f);
    ASSERT_NE(latin, nullptr);
    ASSERT_FALSE(latin->IsGlyphInFont(0x4E2D));
    ov.regular = latin;
    ov.css_ratio = 0;
    // A face without the ideograph leaves 12 at 12, and so does having no regular face at all.
    EXPECT_FLOAT_EQ(css_px(12), 12.0f);
    ov.regular = nullptr;
    EXPECT_FLOAT_EQ(css_px(12), 12.0f);
    // The fixture's face is put back so teardown and later frames use it.
    ov.regular = cjk;
}

TEST_F(Overlay, ScaleAndScriptTests)
{
    // A second setup while up returns true and keeps scale 1. So 1.005 still counts as the same
    // scale, 1.02 does not, and 0 matches.
    EXPECT_TRUE(overlay_setup(2.0));   // already up: unchanged
    EXPECT_TRUE(overlay_scale_is(1.005));
    EXPECT_FALSE(overlay_scale_is(1.02));
    EXPECT_TRUE(overlay_scale_is(0));
    EXPECT_TRUE(overlay_script_now());
    ASSERT_TRUE(i18n_select("de"));
    EXPECT_TRUE(overlay_script_now());   // Latin counts as Simplified Chinese
    ASSERT_TRUE(i18n_select("ja"));
    EXPECT_FALSE(overlay_script_now());
    overlay_shutdown();
    // After shutdown, any scale matches and any script is current.
    EXPECT_TRUE(overlay_scale_is(3));
    EXPECT_TRUE(overlay_script_now());
}

// Returns the text after the last '/'. Without a slash, rfind gives npos and npos + 1 wraps to 0,
// so the whole string comes back.
static std::string base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

TEST_F(Overlay, FacesForEachScript)
{
    Face sc = fc_face("sans-serif:lang=zh-cn"), ja = fc_face("sans-serif:lang=ja");
    ASSERT_FALSE(sc.file.empty());
    ASSERT_TRUE(i18n_select("de"));
    overlay_shutdown();
    overlay_setup(1.0);
    // German loads script 1, whose first source is the Simplified Chinese face by file name and
    // collection index.
    EXPECT_EQ(ov.script, 1);
    ASSERT_GE(ov.regular->Sources.Size, 1);
    EXPECT_EQ(std::string(ov.regular->Sources[0]->Name), base(sc.file));
    EXPECT_EQ((int)ov.regular->Sources[0]->FontNo, sc.index);

    ASSERT_TRUE(i18n_select("ja"));
    overlay_shutdown();
    overlay_setup(1.0);
    // Japanese, script 3, puts the Japanese face first and the Simplified Chinese face second.
    // DejaVu Sans is always the last fallback source.
    EXPECT_EQ(ov.script, 3);
    ASSERT_GE(ov.regular->Sources.Size, 3);
    EXPECT_EQ((int)ov.regular->Sources[0]->FontNo, ja.index);
    bool identical = ja.file == sc.file && ja.index == sc.index;
    ASSERT_FALSE(identical);   // Noto's collection: one file, a face each
    EXPECT_EQ((int)ov.regular->Sources[1]->FontNo, sc.index);
    EXPECT_EQ(std::string(ov.regular->Sources[ov.regular->Sources.Size - 1]->Name), "DejaVuSans.ttf");
    EXPECT_NE(ov.bold, ov.regular);   // the collection has a bold face
}

TEST_F(Overlay, FaceFileNamesTheCollectionIndex)
{
    int indexed = 0;
    for (int script = 1; script <= 5; script++) {
        Face f = font_face(false, script);
        std::string name = overlay_face_file(script);
        // A face at index 0 is named by its file alone. Any other index is written as
        // "file#index".
        if (f.index == 0) EXPECT_EQ(name, f.file);
        else {
            indexed++;
            EXPECT_EQ(name, f.file + "#" + std::to_string(f.index));
        }
    }
    EXPECT_GT(indexed, 0);
}

TEST_F(Overlay, SeenTestsEachKeyOnce)
{
    ASSERT_NE(ov.bold, ov.regular);
    // A key is the code point with the face number in the top byte: é (0xE9) in the bold face is
    // 0xE9 | 1 << 24.
    uint32_t key = 0xE9u | 1u << 24;
    ov.tested.erase(key);
    size_t before = ov.tested.size();
    seen(wxString::FromUTF8("abc"), ov.bold);
    // Plain ASCII adds no key.
    EXPECT_EQ(ov.tested.size(), before);
    seen(wxString::FromUTF8("é"), ov.bold);
    EXPECT_EQ(ov.tested.size(), before + 1);
    EXPECT_EQ(ov.tested.count(key), 1u);
    // Seeing é again does not add a second key.
    seen(wxString::FromUTF8("é"), ov.bold);
    EXPECT_EQ(ov.tested.size(), before + 1);
    seen(wxString::FromUTF8("\xF0\x9F\x98\x80"), nullptr);   // above U+FFFF: never tested
    EXPECT_EQ(ov.tested.size(), before + 1);
}

TEST_F(Overlay, PseudoLanguageNotesNothing)
{
    ASSERT_TRUE(i18n_select("qps-ploc"));
    ASSERT_STREQ(i18n_tag(), "qps-ploc");
    size_t tested = ov.tested.size();
    // Under the pseudo language, even non-Latin characters are not noted.
    seen(wxString::FromUTF8("\xEA\xB0\x80\xE2\x98\x83"), nullptr);
    EXPECT_EQ(ov.tested.size(), tested);
}

TEST_F(Overlay, MissingCharactersInOrder)
{
    std::set<uint32_t> keep = ov.missing;
    ov.missing = {0x0E01, 0xE9};
    // A std::set lists é (0xE9) before U+0E01. Each entry is the character, then U+ and four hex
    // digits, joined by ", ".
    EXPECT_EQ(overlay_missing().utf8_string(), "é U+00E9, ก U+0E01");
    ov.missing.clear();
    EXPECT_TRUE(overlay_missing().empty());
    ov.missing = keep;
}

TEST_F(Overlay, BarItemWidths)
{
    overlay_frame(nullptr, v, 800, 600, 1.0f);   // measured inside a frame, in its current font
    wxString label = "Display";
    float text = ImGui::CalcTextSize("Display").x;
    // Text plus 35 per item; the second flag adds 17; icon-only items are 30 wide, or 47 with the
    // second flag.
    EXPECT_FLOAT_EQ(bar_item_w(label, false, false), text + 35);
    EXPECT_FLOAT_EQ(bar_item_w(label, true, false), text + 52);
    EXPECT_FLOAT_EQ(bar_item_w(label, false, true), 30);
    EXPECT_FLOAT_EQ(bar_item_w(label, true, true), 47);
    overlay_render(nullptr);
}

TEST_F(Overlay, SmallTexts)
{
    struct { double s; const char *text; } cases[] = {
        {61, "1:01"}, {3661.5, "1:01:02"}, {0.4, "0:00"}, {59.5, "1:00"}, {3599.4, "59:59"},
        {3600, "1:00:00"}, {0, "0:00"}, {-5, "0:00"}, {NAN, "0:00"},
    };
    for (auto &c : cases) {
        char buf[24];
        ov_minsec(c.s, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.s;
    }
    // Near-zero, zero and infinite angles give no text. Other angles show one decimal, so -3.04
    // reads -3.0°.
    EXPECT_TRUE(overlay_rot_text(1e-7).empty());
    EXPECT_TRUE(overlay_rot_text(0).empty());
    EXPECT_TRUE(overlay_rot_text(INFINITY).empty());
    EXPECT_NE(overlay_rot_text(-3.04).utf8_string().find("-3.0°"), std::string::npos);
    EXPECT_NE(overlay_rot_text(12.5).utf8_string().find("12.5°"), std::string::npos);
    // The fill colours repeat every four indices.
    EXPECT_EQ(nest_fill(0), nest_fill(4));
}

TEST(OverlayText, CutTextsEndOnAWholeCharacter)
{
    struct { const char *in, *out; } cases[] = {
        {"abc", "abc"}, {"ab\xC3\xA9", "ab\xC3\xA9"}, {"ab\xC3", "ab"}, {"a\xE4\xB8", "a"},
        {"a\xE4\xB8\xAD", "a\xE4\xB8\xAD"}, {"\xF0\x9F\x98", ""}, {"\xB8\xAD", ""}, {"", ""},
    };
    for (auto &c : cases) {
        char buf[16];
        snprintf(buf, sizeof buf, "%s", c.in);
        ov_fit(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char small[14];
    // tr_snprintf truncates to the 14-byte buffer mid-sequence, and ov_fit must then drop the
    // partial ideograph.
    tr_snprintf(small, sizeof small, "%s", "Größe: 中中中");   // cut inside the third ideograph
    ov_fit(small);
    EXPECT_STREQ(small, "Größe: 中");
}

TEST_F(Overlay, MouseInsideLastFrameRectanglesOrWhileActive)
{
    frame();
    // The rectangles are replaced after the frame, so the queries below read exactly this one.
    ov.rects = {{10, 10, 100, 40}};
    EXPECT_TRUE(overlay_mouse(0, 10, 10, 0, 0));
    EXPECT_TRUE(overlay_hot());
    // The rectangle is x, y, width, height with its right edge excluded: 10 + 100 = 110 is
    // outside.
    EXPECT_FALSE(overlay_mouse(0, 110, 10, 0, 0));   // the right edge is outside
    EXPECT_FALSE(overlay_mouse(0, -FLT_MAX, -FLT_MAX, 0, 0));
    ov.active = 1;
    // While an overlay item is active, every mouse event goes to it, even far outside every
    // rectangle.
    EXPECT_TRUE(overlay_mouse(3, 500, 500, 0, 1));
    ov.active = 0;
    float x = 1, y = 2, w = 3, h = 4;
    EXPECT_FALSE(overlay_rect(93, &x, &y, &w, &h));
    // A missing item leaves the outputs untouched.
    EXPECT_EQ(x, 1);
    ov.items[93] = {5, 6, 7, 8};
    EXPECT_TRUE(overlay_rect(93, &x, &y, &w, &h));
    EXPECT_EQ(h, 8);
    ov.items.erase(93);
}

TEST_F(Overlay, NothingBeforeSetUp)
{
    overlay_shutdown();
    // Shut down, with a full-screen rectangle and replay on, the overlay must still claim nothing.
    // Render and colours must run without a set-up context.
    ov.rects = {{0, 0, 1000, 1000}};
    ov.replay_playing = 1;
    EXPECT_FALSE(overlay_mouse(1, 5, 5, 0, 0));
    EXPECT_FALSE(overlay_hot());
    EXPECT_FALSE(overlay_busy());
    overlay_render(nullptr);
    overlay_colours();
    overlay_shutdown();
    ov.replay_playing = 0;
    ov.rects.clear();
}

}  // namespace
