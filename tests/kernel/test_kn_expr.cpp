// Expressions and the parameter table: values and error codes of word texts as an operator
// writes them (blanks and lower case included; the interpreter normalises them first).
#include <gtest/gtest.h>

#include <string>

#include "kn_expr.h"
#include "kn_ngc_read.h"
#include "test_board.h"

namespace {

struct ExprTest : ::testing::Test {
    test_board board;
    void SetUp() override { board.start(); }

    // The word value of `text` after normalising; the error code, or 0 with *out set.
    int word(const std::string &text, double *out)
    {
        // kn_ngc_normalize works in a writable buffer, so the text is copied first. The pointer it
        // returns is the text handed to the word reader.
        std::string line = text;
        char *t = kn_ngc_normalize(board.k, line.data(), nullptr, 0);
        size_t pos = 0;
        // The reader yields a float, which is why the value cases compare with a 1e-5 tolerance
        // rather than exactly.
        float f = 0;
        int err = kn_expr_word(board.k, t, &pos, &f);
        // A word that reads without error but leaves characters behind returns -1, a code no case
        // expects, so a half-read text never passes as a value.
        if (!err && t[pos]) return -1;   // text left over
        *out = f;
        return err;
    }
    int set(const std::string &assignment)
    {
        std::string line = assignment;
        char *t = kn_ngc_normalize(board.k, line.data(), nullptr, 0);
        ngc_block b;
        // The block is started before read_words fills it. Assignments collected in it are applied
        // only afterwards.
        kn_ngc_block_start(board.k, &b, false);
        int err = read_words(board.k, t, &b);
        // Assignments are applied in the order written, and the first refused one stops the rest
        // and is returned.
        for (int i = 0; !err && i < b.assign_count; i++)
            err = kn_param_set(board.k, (uint32_t)b.assign[i].number, b.assign[i].name,
                               b.assign[i].value);
        return err;
    }
};

TEST_F(ExprTest, Values)
{
    // Powers group left to right: [2 ** 3 ** 2] is [8 ** 2] = 64. Unary minus binds before **, so
    // [-2 ** 2] is 4. -7 MOD 3 gives 2 and 7 MOD -3 gives 1. ATAN[1]/[-1] is 135 degrees. FIX
    // takes the floor (-2) and FUP the ceiling (-1) of -1.5. An unset numbered parameter such as
    // #31 reads 0.
    struct {
        const char *text;
        double value;
    } cases[] = {
        {"[1+2*3]", 7},          {"[2 ** 3 ** 2]", 64},   {"[[2+3]*4]", 20},
        {"[10-2-3]", 5},         {"[7 MOD 3]", 1},        {"[-7 MOD 3]", 2},
        {"[7 MOD -3]", 1},       {"[-8 ** 3]", -512},     {"[-2 ** 2]", 4},
        {"[-[2] ** 2]", 4},      {"ATAN[1]/[-1]", 135},   {"ROUND[-2.5]", -2},
        {"FIX[-1.5]", -2},       {"FUP[-1.5]", -1},       {"sqrt[16]", 4},
        {"abs[-3]", 3},          {"[1 LT 2 AND 3 GT 2]", 1}, {"[1 EQ 2 OR 0]", 0},
        {"[1 XOR 1]", 0},        {"[2 GE 2]", 1},         {"[2 NE 2]", 0},
        {"COS[60]", 0.5},        {"SIN[30]", 0.5},        {"[ACOS[0]]", 90},
        {"-[2]", -2},            {"EXISTS[#123]", 1},     {"EXISTS[#<foo>]", 0},
        {"[1 + 2 * 3 - 4 / 2]", 5}, {"[[[[[[1]]]]]]", 1},  {"12.5", 12.5},
        {"-3", -3},              {"#31", 0},
    };
    for (auto &c : cases) {
        double v = 0;
        ASSERT_EQ(word(c.text, &v), 0) << c.text;
        EXPECT_NEAR(v, c.value, 1e-5) << c.text;
    }
}

TEST_F(ExprTest, Errors)
{
    // Six bracket levels read (see Values) but seven give 75. Division and MOD by zero share 72.
    // COSH gives 71 inside brackets and 2 as a bare word. An unset name such as #<x> gives 39,
    // whereas an unset number reads 0. #[2.001] is too far from a whole number to index.
    struct {
        const char *text;
        int code;
    } cases[] = {
        {"[5 MOD 0]", 72},   {"[1/0]", 72},      {"[-8 ** [1/3]]", 73}, {"ATAN[1]", 75},
        {"SQRT[-1]", 73},    {"LN[0]", 73},      {"ACOS[1.0001]", 73},  {"[COSH[1]]", 71},
        {"[SIN 30]", 71},  {"COSH[1]", 2},      {"EXISTS[5]", 75},  {"#<>", 75},           {"#0", 39},
        {"#100000", 39},     {"#[2.001]", 39},   {"#<x>", 39},          {"[1+2", 75},
        {"[[[[[[[1]]]]]]]", 75}, {"[1+]", 75},   {"", 2},               {"[EXP[1000]]", 76},
        {"#5231", 39},
    };
    for (auto &c : cases) {
        double v = 0;
        EXPECT_EQ(word(c.text, &v), c.code) << c.text;
    }
}

// A word value beyond the range of a float is no number, whether written or computed.
TEST_F(ExprTest, ValuesBeyondSinglePrecisionAreRefused)
{
    // One followed by 39 zeros is 1e39, above the largest float (about 3.4e38), while 10 ** 38
    // still fits. 2 ** 127 * 4 is 2 ** 129, also above it.
    std::string digits = "1" + std::string(39, '0');
    // A written overflow gives 2, a bracketed literal 75 and a computed result 76.
    struct {
        std::string text;
        int code;
    } cases[] = {
        {digits, 2},          {"-" + digits, 2},           {"[" + digits + "]", 75},
        {"[10 ** 39]", 76},   {"-[10 ** 39]", 76},         {"[2 ** 127 * 4]", 76},
        {"[10 ** 38]", 0},
    };
    for (auto &c : cases) {
        double v = 0;
        EXPECT_EQ(word(c.text, &v), c.code) << c.text;
    }
}

TEST_F(ExprTest, ParametersKeepSinglePrecision)
{
    // The stored 0.1 reads back as the float nearest 0.1 widened to double, not as the double 0.1.
    ASSERT_EQ(set("#1=0.1"), 0);
    double v = 0;
    ASSERT_EQ(word("#1", &v), 0);
    EXPECT_EQ(v, (double)0.1f);
    EXPECT_NEAR(v, 0.100000001490116, 1e-15);
}

TEST_F(ExprTest, ReferencesAndNames)
{
    // ##2 reads #2 (7) as an index and so yields #7, 42.
    ASSERT_EQ(set("#2=7 #7=42 #<Foo>=3 #5599=1"), 0);
    double v = 0;
    ASSERT_EQ(word("##2", &v), 0);
    EXPECT_EQ(v, 42);
    // 2.00001 lies close enough to 2 to index #2, whereas 2.001 in the error cases is refused with
    // 39.
    ASSERT_EQ(word("#[2.00001]", &v), 0);
    EXPECT_EQ(v, 7);
    // A name set as Foo is found again when written in capitals.
    ASSERT_EQ(word("#<FOO>", &v), 0);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(word("EXISTS[#<foo>]", &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(word("#5599", &v), 0);
    EXPECT_EQ(v, 1);
    // A 32-character name is refused with 39. So is setting #5220, although #5599 could be set
    // above.
    std::string name32 = "#<" + std::string(32, 'a') + ">";
    EXPECT_EQ(word(name32, &v), 39);
    EXPECT_EQ(set("#5220=1"), 39);
}

TEST_F(ExprTest, ScopesFollowTheCallLevel)
{
    kn_kernel *k = board.k;
    // At level 0 three values are set: numbered #2, plain name n and underscore name _n.
    ASSERT_EQ(kn_param_set(k, 2, "", 5), 0);
    ASSERT_EQ(kn_param_set(k, 0, "n", 6), 0);
    ASSERT_EQ(kn_param_set(k, 0, "_n", 7), 0);
    // At call level 1 the plain name from level 0 is not found (39), while the underscore name and
    // the caller's #2 still read.
    k->ow.call_level = 1;
    double v = 0;
    ASSERT_EQ(kn_param_get(k, 2, "", &v), 0);
    EXPECT_EQ(v, 5);                       // the caller's #2
    EXPECT_EQ(kn_param_get(k, 0, "n", &v), 39);
    ASSERT_EQ(kn_param_get(k, 0, "_n", &v), 0);
    EXPECT_EQ(v, 7);
    // Setting #2 at level 1 shadows the caller's value. Dropping level 1 and returning to level 0
    // brings 5 back.
    ASSERT_EQ(kn_param_set(k, 2, "", 9), 0);
    ASSERT_EQ(kn_param_get(k, 2, "", &v), 0);
    EXPECT_EQ(v, 9);
    kn_param_drop(k, 1);
    k->ow.call_level = 0;
    ASSERT_EQ(kn_param_get(k, 2, "", &v), 0);
    EXPECT_EQ(v, 5);
}

TEST_F(ExprTest, TableHoldsOneHundredSixtyParameters)
{
    kn_kernel *k = board.k;
    // Numbers 100 to 259 fill 160 new entries. A 161st distinct number is refused with 2, and
    // param_count shows the table full.
    for (uint32_t n = 100; n < 260; n++) ASSERT_EQ(kn_param_set(k, n, "", 1), 0) << n;
    EXPECT_EQ(kn_param_set(k, 260, "", 1), 2);
    EXPECT_EQ(k->param_count, KN_PARAMS);
    EXPECT_EQ(kn_param_set(k, 100, "", 2), 0);   // replacing still works
}

}  // namespace
