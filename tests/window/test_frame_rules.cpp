// The main frame's rules that need no window: frame pacing, the frame-rate switch, the listings'
// current-line key and error-mark digest, the machine's name and the locale rule.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/bridge.h"
#include "window/frame_logic.h"
#include "window/gui_app.h"

TEST(FramePace, FollowsTheDisplayTheSwitchAndSoftwareGl)
{
    // swap is the number of display refreshes per frame, (refresh + fps / 4) / fps in integer
    // maths: 144 Hz at 60 fps gives (144 + 15) / 60 = 2. Unknown rates and rates below 20 Hz count
    // as 60 fps, and software GL caps the rate at 30.
    struct {
        int refresh, override_fps;
        bool software;
        int fps, swap;
    } cases[] = {
        {120, 0, false, 120, 1},   // the display's own rate
        {120, 40, false, 40, 3},   // (120 + 10) / 40
        {75, 0, true, 30, 2},      // software GL at most 30: (75 + 7) / 30
        {240, 100, false, 100, 2}, // (240 + 25) / 100
        {144, 60, false, 60, 2},
        {0, 0, false, 60, 1},      // no rate known
        {19, 0, false, 60, 1},     // below 20 Hz the rate is not believed
        {30, 0, false, 30, 1},
    };
    for (auto &c : cases) {
        frame_pace_t p = frame_pace(c.refresh, c.override_fps, true, c.software);
        EXPECT_EQ(p.fps, c.fps) << c.refresh << " Hz, override " << c.override_fps;
        EXPECT_EQ(p.swap, c.swap) << c.refresh << " Hz, override " << c.override_fps;
        EXPECT_DOUBLE_EQ(p.period, 1.0 / c.fps);
    }
    // With the third argument false the swap interval is 0, while fps still follows the display.
    EXPECT_EQ(frame_pace(120, 0, false, false).swap, 0) << "no renderer, no swap interval";
}

TEST(FramePace, RateSwitchIsClampedAndNonNumbersReadAsTheLeast)
{
    struct {
        const char *value;
        int fps;
    } cases[] = {{nullptr, 0}, {"7", 10}, {"5", 10}, {"500", 240}, {"1000", 240}, {"60", 60}, {"abc", 10}};
    for (auto &c : cases) EXPECT_EQ(frame_fps_override(c.value), c.fps) << (c.value ? c.value : "unset");
}

TEST(FrameTick, CurrentLineKeyFollowsTheBarElseTheStopLineShaded)
{
    struct {
        int32_t bar, stop, key, line;
        bool shade;
    } cases[] = {
        {0, 12, -12, 12, true},
        {0, 37, -37, 37, true},
        {5, 12, 5, 5, false},
        {0, 0, 0, 0, false},
    };
    for (auto &c : cases) {
        line_mark_t m = frame_line_mark(c.bar, c.stop);
        EXPECT_EQ(m.key, c.key) << c.bar << "/" << c.stop;
        EXPECT_EQ(m.line, c.line);
        EXPECT_EQ(m.shade, c.shade);
    }
}

TEST(FrameTick, ErrorMarksDigestTheCheckRunsErrorsOnly)
{
    // Static and zeroed with memset, so every field outside the error list starts at 0.
    static bridge_state_t s;
    memset(&s, 0, sizeof s);
    s.job.n_err = 3;
    for (int i = 0; i < 3; i++) s.job.err_line[i] = 10 + i, s.job.err_code[i] = 20 + i;
    // checkrun is 0 here, so three stored errors still give no digest and no count.
    EXPECT_EQ(frame_err_hash(&s), 0u) << "outside a check run no marks";
    EXPECT_EQ(frame_err_count(&s), 0);
    s.job.checkrun = 1;
    uint32_t h = 2166136261u;
    // The expected digest is computed the same way: from the 32-bit FNV offset basis, each error
    // XORs in its code shifted up 20 bits and its line, then multiplies by the FNV prime.
    for (int i = 0; i < 3; i++) h = (h ^ ((uint32_t)(20 + i) << 20) ^ (uint32_t)(10 + i)) * 16777619u;
    EXPECT_EQ(frame_err_hash(&s), h);
    EXPECT_EQ(frame_err_count(&s), 3);
    uint32_t three = frame_err_hash(&s);
    s.job.err_code[2] = 99;
    EXPECT_NE(frame_err_hash(&s), three) << "a changed code is a change";
    // 65 errors are counted as 64.
    s.job.n_err = 65;
    EXPECT_EQ(frame_err_count(&s), 64) << "only the first 64 are marked";
}

TEST(GuiStart, MachineNameFromTheArchiveElseKr5)
{
    struct {
        const char *json, *name;
    } cases[] = {
        {"{\"name\":\"KR-5 Pro\"}", "KR-5 Pro"},
        {"{\"axes\":{}}", "KR-5"},
        {"not json", "KR-5"},
        {nullptr, "KR-5"},
        {"{\"name\":7}", "KR-5"},
    };
    char buf[96];
    for (auto &c : cases) EXPECT_STREQ(gui_model_name(c.json, buf, sizeof buf), c.name) << (c.json ? c.json : "null");
}

TEST(GuiStart, LocaleWithoutUtf8GivesWay)
{
    struct {
        const char *name;
        bool needs;
    } cases[] = {{"C", true}, {"POSIX", true}, {nullptr, true}, {"en_US.utf8", false},
                 {"de_DE.UTF-8", false}, {"C.UTF8", false}, {"en_US.ISO-8859-1", true}};
    for (auto &c : cases) EXPECT_EQ(gui_locale_needs_utf8(c.name), c.needs) << (c.name ? c.name : "null");
}
