// Program edits: only the numbers an edit changes move; the rest of each line stays as written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "prog/progedit.h"

namespace {

// Drives progedit_apply through run, which gathers the returned text, summary, error and changed
// count into an edit_out. The first test checks that each kind of edit rewrites only the numbers
// it targets and reports how many lines it touched. The second lists inputs the editor refuses,
// with their exact messages. The third follows a split of one pass into layers, and shows that a
// later edit's line range counts in the text the split produced.
struct edit_out {
    bool ok;
    std::string text, summary, err;
    int32_t changed;
};

// changed starts at -1 so a call that never writes it shows. The text is copied into o before it
// is freed, and an empty string is kept when there is no text.
edit_out run(const char *prog, std::initializer_list<progedit_intent> in)
{
    char sum[512], err[256];
    int32_t changed = -1;
    char *t = progedit_apply(prog, in.begin(), (int32_t)in.size(), &changed, sum, sizeof sum, err, sizeof err);
    edit_out o{t != nullptr, t ? t : "", sum, err, changed};
    free(t);
    return o;
}

TEST(ProgEdit, WordEditsChangeOnlyTheirNumbers)
{
    // In each intent the second number is the value. The third is a split's layer count, and the
    // fourth and fifth a line range, with 0 meaning the whole program. The last asks for every Z.
    // Scaling F keeps the spacing of "f 200", leaves comments alone and ends lines with LF only.
    // Shifting Z moves only cuts unless every Z is asked for.
    struct {
        const char *prog;
        progedit_intent in;
        const char *want, *summary;
    } cases[] = {
        {"G1 X1 F1000 (F1000 here)\r\nG1 X2 f 200\n", {PROGEDIT_SCALE_F, 1.15, 0, 0, 0, 0},
         "G1 X1 F1150 (F1000 here)\nG1 X2 f 230\n", "F scaled by 1.15 on 2 line(s)"},
        {"G1 Z-1\nG0 Z5\n", {PROGEDIT_SHIFT_Z, -0.5, 0, 0, 0, 0}, "G1 Z-1.5\nG0 Z5\n",
         "Z of the cuts moved by -0.5 on 1 line(s)"},
        {"G1 Z-1\nG0 Z5\n", {PROGEDIT_SHIFT_Z, -0.5, 0, 0, 0, 1}, "G1 Z-1.5\nG0 Z4.5\n",
         "Z of the cuts moved by -0.5 on 2 line(s) (every Z)"},
        {"S12000 M3\nG0 Z5\n", {PROGEDIT_SET_S, 12000, 0, 0, 0, 0}, "S12000 M3\nG0 Z5\n", "S set to 12000 on 0 line(s)"},
        {"G0 Z5\nG1 Z-2\nG28 Z5\nG53 G0 Z10\nG92 Z3\nG30 Z4\nG0 Z0\n", {PROGEDIT_SAFE_Z, 12.5, 0, 0, 0, 0},
         "G0 Z12.5\nG1 Z-2\nG28 Z5\nG53 G0 Z10\nG92 Z3\nG30 Z4\nG0 Z0\n", "clearance height set to Z12.5 on 1 line(s)"},
        {"G1 Z-1\nG1 Z-2\nG1 Z-3\n", {PROGEDIT_SCALE_Z, 0.5, 0, 2, 5, 0}, "G1 Z-1\nG1 Z-1\nG1 Z-1.5\n",
         "Z of the cuts scaled by 0.5 on 2 line(s)"},
        {"G91 G28 Z0\nG1 X1 F100\n", {PROGEDIT_SET_F, 250, 0, 0, 0, 0}, "G91 G28 Z0\nG1 X1 F250\n",
         "F set to 250 on 1 line(s)"},
    };
    for (auto &c : cases) {
        edit_out o = run(c.prog, {c.in});
        ASSERT_TRUE(o.ok) << c.prog << o.err;
        EXPECT_EQ(o.text, c.want) << c.prog;
        EXPECT_EQ(o.summary, c.summary) << c.prog;
    }
}

TEST(ProgEdit, RefusesWhatItCannotEditSafely)
{
    progedit_intent f = {PROGEDIT_SET_F, 100, 0, 0, 0, 0};
    struct {
        const char *prog;
        progedit_intent in;
        // The whole edit is refused if G91 or G20 appears, naming its line. A range starting past
        // the end, or starting above its end, names the edit and the program's length. Fewer than
        // 2 or more than 20 layers is refused, and so is a NaN value. A split range must begin at
        // its plunge and must cut below Z0.
        const char *err;
    } cases[] = {
        {"G90\nG91\nG1 X1\n", f, "line 2: G91 - program_edit changes programs in absolute millimetres (G90 G21)"},
        {"G1 X1\nG20\n", f, "line 2: G20 - program_edit changes programs in absolute millimetres (G90 G21)"},
        {"G1 X1\nG1 X2\n", {PROGEDIT_SET_F, 100, 0, 3, 0, 0}, "edit 1: lines 3-2 - the program has 2 lines"},
        {"G1 X1\nG1 X2\n", {PROGEDIT_SET_F, 100, 0, 2, 1, 0}, "edit 1: lines 2-1 - the program has 2 lines"},
        {"G1 Z-1\n", {PROGEDIT_SPLIT, 0, 1, 1, 1, 0}, "edit 1: split into 2 to 20 layers"},
        {"G1 Z-1\n", {PROGEDIT_SHIFT_Z, NAN, 0, 0, 0, 0}, "edit 1: the value must be a finite number"},
        {"G0 X0 Y0 Z5\nG1 X10 F300\nG1 Z-2\n", {PROGEDIT_SPLIT, 0, 2, 2, 3, 0},
         "split: lines 2-3 move sideways at feed (line 2) before they go down - give the whole pass from its plunge "
         "or ramp on, its approach included"},
        {"G0 Z5\nG1 Z1 F100\nG1 X5\n", {PROGEDIT_SPLIT, 0, 2, 2, 3, 0},
         "split: lines 2-3 cut nothing below Z0 (no Z under the program's zero)"},
    };
    for (auto &c : cases) {
        edit_out o = run(c.prog, {c.in});
        EXPECT_FALSE(o.ok) << c.prog;
        EXPECT_EQ(o.err, c.err) << c.prog;
    }
    char err[64];
    // A null program is refused with a message even when the other outputs are null or of zero
    // size.
    EXPECT_EQ(progedit_apply(nullptr, &f, 1, nullptr, nullptr, 0, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no program text");
}

TEST(ProgEdit, SplitCutsThePassInLayersFromTheClearance)
{
    const char *prog = "G0 Z5\nG0 X1 Y2\nG1 Z-3 F200\nG1 X20\nG0 Z5\nM5\n";
    edit_out o = run(prog, {{PROGEDIT_SPLIT, 0, 3, 3, 5, 0}});
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.text, "G0 Z5\nG0 X1 Y2\n"
                      "G1 Z-1 F200\nG1 X20\nG0 Z5\n"
                      "G0 Z5 (split: layer 2 of 3)\nG0 X1 Y2\nG1 Z-2 F200\nG1 X20\nG0 Z5\n"
                      "G0 Z5 (split: layer 3 of 3)\nG0 X1 Y2\nG1 Z-3 F200\nG1 X20\nG0 Z5\n"
                      "M5\n");
    EXPECT_EQ(o.changed, 10);
    EXPECT_EQ(o.summary, "lines 3-5 cut in 3 layers (steps of 1 mm, 10 lines added)");
    // Line numbers of a later edit count in the program the split left; a `to` past the end is the end.
    o = run(prog, {{PROGEDIT_SPLIT, 0, 3, 3, 5, 0}, {PROGEDIT_SET_F, 300, 0, 13, 99, 0}});
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_NE(o.text.find("G1 Z-2 F200\n"), std::string::npos);
    EXPECT_NE(o.text.find("G1 Z-3 F300\n"), std::string::npos);
    EXPECT_EQ(o.changed, 11);
    EXPECT_EQ(o.summary, "lines 3-5 cut in 3 layers (steps of 1 mm, 10 lines added); F set to 300 on 1 line(s)");
}

}   // namespace
