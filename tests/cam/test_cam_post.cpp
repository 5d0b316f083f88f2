// The G-code writer: modal words, repeated axes left out, arc centres from the numbers written,
// feeds only when they change, raw-line flags, the line map, and lines the controller cannot take.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_post.h"
#include "cam/cam_tp.h"
#include "foundation/cam_math.h"

namespace {

// One writer run: its text, the line count it reports (-1 if never set), whether it gave null, its
// two too-long values, and the line map, count entries long.
struct PostOut {
    std::string text;
    int32_t count = -1;
    bool null = false;
    int32_t too_long[2] = {};
    std::vector<cam_line_tag_t> map;
};

// Each call builds a fresh record through the callback. The text and map are copied into owned
// storage and the C buffers and the record are freed, so a null result leaves o.text empty.
PostOut post_run(const std::function<void(cam_tp_t *)> &build)
{
    cam_tp_t tp;
    cam_tp_init(&tp);
    build(&tp);
    PostOut o;
    cam_line_tag_t *map = nullptr;
    char *text = cam_post_grbl(&tp, &map, &o.count, o.too_long);
    o.null = text == nullptr;
    if (text) o.text = text;
    if (map) o.map.assign(map, map + o.count);
    free(text);
    free(map);
    cam_tp_free(&tp);
    return o;
}

TEST(CamPost, WritesWhatTheControllerNeedsAndNoMore)
{
    struct Case {
        const char *name;
        std::function<void(cam_tp_t *)> build;
        const char *want;
    } cases[] = {
        {"repeated axis and modal G1",
         [](cam_tp_t *tp) {
             cam_tp_feed(tp, 10, 0, NAN, 600);
             // X 10.0002 prints as the X already written, so only Y5 follows; G1 and F600 are
             // still in force and are left out.
             cam_tp_feed(tp, 10.0002, 5, NAN, 600);
         },
         "G1 X10 Y0 F600\nY5\n"},
        {"a rapid between equal feeds",
         [](cam_tp_t *tp) {
             cam_tp_feed(tp, 1, NAN, NAN, 600);
             cam_tp_rapid(tp, 2, NAN, NAN);
             // The rapid changes the motion word, so G1 comes back, but it does not change the
             // feed, so no F is written.
             cam_tp_feed(tp, 3, NAN, NAN, 600);
         },
         "G1 X1 F600\nG0 X2\nG1 X3\n"},
        {"an arc with all its axes and both centre words",
         [](cam_tp_t *tp) {
             cam_tp_rapid(tp, 10, 0, -1);
             cam_tp_arc(tp, 1, 0, 0, NAN, 5, 0, 300);
             cam_tp_arc(tp, 0, 10, 0, -1.5, 5, 0, 300);
         },
         "G0 X10 Y0 Z-1\nG2 X0 Y0 I-5 J0 F300\nG3 X10 Y0 Z-1.5 I5 J0\n"},
        {"centres from the last written numbers",
         [](cam_tp_t *tp) {
             cam_tp_rapid(tp, 1.00049, 0, NAN);
             cam_tp_arc(tp, 0, -1, 0, NAN, 0, 0, 100);
         },
         "G0 X1 Y0\nG3 X-1 Y0 I-1 J0 F100\n"},
        {"a raw line that moves the machine",
         [](cam_tp_t *tp) {
             cam_tp_rapid(tp, 4, 5, 6);
             // The LOST and MODE flags make the writer write G0 and every axis again, though the
             // point has not changed.
             cam_tp_line(tp, CAM_LINE_LOST | CAM_LINE_MODE, "T2 M6", -1);
             cam_tp_rapid(tp, 4, 5, 6);
         },
         "G0 X4 Y5 Z6\nT2 M6\nG0 X4 Y5 Z6\n"},
        {"a raw line that sets the feed",
         [](cam_tp_t *tp) {
             // The last argument is the feed the raw line sets, so the next feed at 250 carries no
             // F.
             cam_tp_line(tp, 0, "G1 F250", 250);
             cam_tp_feed(tp, 1, NAN, NAN, 250);
         },
         "G1 F250\nG1 X1\n"},
        {"a feed that prints as before",
         [](cam_tp_t *tp) {
             cam_tp_feed(tp, 1, 1, NAN, 100);
             cam_tp_feed(tp, 1.0004, 1.0006, NAN, 100);   // stored, but prints "1", "1.001"
             // 1.0004 printed as the X1 already written and was left out. 1.0012 prints 1.001 and
             // is written, while Y 1.0006 prints as the 1.001 already written.
             cam_tp_feed(tp, 1.0012, 1.0006, NAN, 100);
         },
         "G1 X1 Y1 F100\nY1.001\nX1.001\n"},
        {"comments", [](cam_tp_t *tp) { cam_tp_comment(tp, "x (y)"); }, "(x [y])\n"},
        {"an empty record", [](cam_tp_t *) {}, ""},
    };
    for (const Case &c : cases) {
        PostOut o = post_run(c.build);
        EXPECT_EQ(o.text, c.want) << c.name;
        int lines = 0;
        for (char ch : o.text) lines += ch == '\n';
        EXPECT_EQ(o.count, lines) << c.name;
    }
}

// By the checks below, a tag's layer is 0 before any cam_tp_layer call, and after one it is one
// more than the last call's first argument.
TEST(CamPost, OneTagPerLineInLineOrder)
{
    PostOut o = post_run([](cam_tp_t *tp) {
        cam_tp_comment(tp, "start");
        cam_tp_layer(tp, 0, -1);
        cam_tp_feed(tp, 1, 0.9996, -1, 100);
        cam_tp_layer(tp, 1, -2);
        cam_tp_feed(tp, 1, 1.0004, -1, 100);   // stored, but no line and no entry
        cam_tp_feed(tp, 1, 1, -2, 100);
    });
    ASSERT_EQ(o.count, 3);
    ASSERT_EQ(o.map.size(), 3u);
    EXPECT_EQ(o.map[0].layer, 0);
    EXPECT_EQ(o.map[1].layer, 1);
    EXPECT_EQ(o.map[2].layer, 2);
    EXPECT_EQ(o.map[2].layer_z, -2);
}

TEST(CamPost, LinesStayWithinWhatTheControllerTakes)
{
    std::string long_text(470, 'a');
    PostOut comment = post_run([&](cam_tp_t *tp) { cam_tp_comment(tp, "%s", long_text.c_str()); });
    // Comments are cut to 253 characters, which makes 255 with the parentheses.
    EXPECT_EQ(comment.text, "(" + std::string(253, 'a') + ")\n");

    PostOut raw = post_run([&](cam_tp_t *tp) {
        cam_tp_comment(tp, "ok");
        cam_tp_line(tp, 0, "G4 P%s", -1, std::string(300, '1').c_str());
    });
    // An over-long raw line refuses the whole program: the count is 0, and too_long holds the
    // line, 2 after the comment, and its length, 4 + 300.
    EXPECT_TRUE(raw.null);
    EXPECT_EQ(raw.count, 0);
    EXPECT_EQ(raw.too_long[0], 2);
    EXPECT_EQ(raw.too_long[1], 304);

    PostOut fits = post_run([&](cam_tp_t *tp) { cam_tp_line(tp, 0, "%s", -1, std::string(255, 'G').c_str()); });
    EXPECT_FALSE(fits.null);
    EXPECT_EQ(fits.count, 1);
}

TEST(CamPost, OnlyPrintableAsciiLeavesTheWriter)
{
    PostOut o = post_run([](cam_tp_t *tp) {
        cam_tp_comment(tp, "caf\xc3\xa9 \x01\t~?\x7f\xff");
        cam_tp_line(tp, 0, "M3 S1000 ; \xe2\x82\xac\n", -1);
    });
    // The newline in the raw text must not make a third line. No byte outside 32 to 126 may
    // remain, and neither may '~' or '?'.
    ASSERT_EQ(o.count, 2);
    for (unsigned char c : o.text) EXPECT_TRUE(c == '\n' || (c >= 32 && c < 127)) << (int)c << " in " << o.text;
    EXPECT_EQ(o.text.find('~'), std::string::npos);
    EXPECT_EQ(o.text.find('?'), std::string::npos);
}

}  // namespace

namespace {

// The writer's numbers read as cam_fmt writes them at 3 decimals, halves and signs included.
TEST(CamPost, NumbersAsTheCamWritesThem)
{
    // Both zeros, halves at the third decimal, large values and infinity, then 2000 values
    // alternately within ±100 and within ±0.01.
    const double some[] = {0, -0.0, 0.0004, -0.0005, 0.0005, 0.001, 0.01, 0.1, 1.0005, -2.5, 10, 123.4567, -1000.0996,
                           1e6 + 0.0015, 9.99951, 1e14 + 0.125, 2e15, -3e18, INFINITY};
    uint64_t s = 12345;
    std::vector<double> values(std::begin(some), std::end(some));
    for (int k = 0; k < 2000; k++) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        values.push_back(((double)(s >> 11) / 9007199254740992.0 - 0.5) * (k % 2 ? 200 : 0.02));
    }
    for (double v : values) {
        // X is set on the move directly, so v reaches the writer without going through
        // cam_tp_rapid.
        PostOut o = post_run([&](cam_tp_t *tp) { cam_tp_line(tp, 0, "G0", -1), tp->moves[0].kind = CAM_MOVE_RAPID, tp->moves[0].x = v; });
        char want[64];
        cam_fmt(want, sizeof want, 3, v);
        EXPECT_EQ(o.text, std::string("G0 X") + want + "\n") << v;
    }
}

}  // namespace
