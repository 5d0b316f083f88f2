// Formulas and formula curves: precedence and implicit multiplication, the functions' domains,
// each parse error's reason and position, and curves that keep to the tolerance.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_expr.h"

namespace {

// Parses text and reports a failed parse together with its error text, then evaluates at t and
// frees the program before returning the value.
double eval(const char *text, double t = 0)
{
    char err[400] = "";
    cam_expr_t *ex = cam_expr_parse(text, err, sizeof err);
    EXPECT_NE(ex, nullptr) << text << ": " << err;
    double v = cam_expr_eval(ex, t);
    cam_expr_free(ex);
    return v;
}

// Returns the parser's error sentence for text, or "(parsed)" when the parse gives a program;
// after the free, the pointer is only compared with null.
std::string parse_error(const char *text)
{
    char err[400] = "";
    cam_expr_t *ex = cam_expr_parse(text, err, sizeof err);
    cam_expr_free(ex);
    return ex ? "(parsed)" : err;
}

// Used for curves that must fail: it checks that the failed call leaves the path with no points,
// frees the path either way, and returns the error sentence, or "(curve)" when the call succeeds;
// the false here is the open form that the parabola test also uses.
std::string curve_error(const char *x, const char *y, double t0, double t1, double tol = 0.01)
{
    char err[600] = "";
    cam_path_t p;
    bool ok = cam_expr_curve(x, y, false, &p, err, sizeof err, t0, t1, tol);
    EXPECT_EQ(p.n, 0);
    cam_path_free(&p);
    return ok ? "(curve)" : err;
}

// The start of s as long as want, so a failure shows both.
std::string head(const std::string &s, const std::string &want) { return s.substr(0, want.size()); }

}  // namespace

// Each case fixes one rule by its value: -3^2 = -9 puts the sign below the power, 2^2^3 = 256
// groups from the right as 2^8, and 2^-2 = 0.25 lets an exponent carry a sign; 1 - 2 - 3 = -4 and
// 8/2/2 = 2 group from the left; "3tau", "2 t" and "(t)(t+1)" multiply side by side, the last
// giving 3 * 4 at t = 3.
TEST(CamExpr, ValuesFollowPrecedenceAndTheFunctionRules)
{
    struct {
        const char *text;
        double t, want;
    } cases[] = {
        {"3tau", 0, 6 * M_PI},      {"-3^2", 0, -9},        {"2^2^3", 0, 256},     {"2^-2", 0, 0.25},
        {"Tau", 0, 2 * M_PI},       {"2**3", 0, 8},         {"2 t", 4, 8},         {"(t)(t+1)", 3, 12},
        {"3sin(t)", M_PI / 2, 3},   {"sign(0/0)", 0, 0},    {"max(0/0, 2)", 0, 2}, {"min(3, 0/0)", 0, 3},
        {"atan2(1, 0)", 0, M_PI / 2}, {"log10(1000)", 0, 3}, {"floor(-2.5)", 0, -3}, {"ceil(2.1)", 0, 3},
        {"round(-2.5)", 0, -3},     {"1 - 2 - 3", 0, -4},   {"8/2/2", 0, 2},       {"PI*e", 0, M_PI * M_E},
    };
    // A NaN argument is passed over by max and min and gives 0 from sign, round takes -2.5 away
    // from zero to -3, and names are read in any case, as Tau and PI show.
    for (auto &c : cases) EXPECT_NEAR(eval(c.text, c.t), c.want, 1e-12) << c.text;
    // Outside a function's domain the result is NaN rather than a parse error, while 1/0 gives
    // infinity.
    EXPECT_TRUE(std::isnan(eval("acos(3)")));
    EXPECT_TRUE(std::isnan(eval("sqrt(-1)")));
    EXPECT_EQ(eval("1/0"), INFINITY);
    // A value too large to hold a fraction comes back from floor unchanged.
    EXPECT_EQ(eval("floor(1e17+1)"), 1e17 + 1);
}

// There are 100 nested brackets, each "1+(", around t, so the value at t = 5 is 5 + 100 = 105.
TEST(CamExpr, DeepProgramsUseALargerStack)
{
    std::string text;
    for (int i = 0; i < 100; i++) text += "1+(";
    text += "t";
    for (int i = 0; i < 100; i++) text += ")";
    EXPECT_EQ(eval(text.c_str(), 5), 105);
}

// Every message shares one frame: the formula quoted, the reason, the 1-based character where
// reading stopped, and an example. "cos t" stops at 5, on the t, and a formula that ends too soon
// stops one past its end, at 1 for "" and at 3 for "2*".
TEST(CamExpr, ErrorsNameTheReasonAndWhereReadingStopped)
{
    struct {
        const char *text, *reason;
        int at;
    } cases[] = {
        {"cos t", "a function without '(' after it", 5},
        {"atan2(1)", "this function takes two arguments (a, b)", 8},
        {"1 2", "something after the end of the formula (an operator missing?)", 3},
        {"(1+t", "a ')' is missing", 5},
        {"abcdefghijklmnop", "a name that is not known", 17},
        {"foo(t)", "a name that is not known (t, pi, e, tau and the functions sin cos tan asin acos atan "
                   "atan2 sqrt abs exp ln log10 pow floor ceil round min max sign)", 4},
        {"t)", "a ')' without its '('", 2},
        {"sin(t", "a ')' is missing after a function's arguments", 6},
        {"2*", "the formula ends too soon", 3},
        {"2 $ 3", "something after the end of the formula (an operator missing?)", 3},
        {"2+#", "a character that does not belong in a formula", 3},
        {"", "the formula ends too soon", 1},
    };
    for (auto &c : cases) {
        std::string want = std::string("the formula \"") + c.text + "\": " + c.reason + " at character " +
                           std::to_string(c.at) + " - e.g. {\"x\": \"16*sin(t)^3\"";
        // head cuts the message to the expected length, so only the start, up to the example's
        // first words, is compared.
        EXPECT_EQ(head(parse_error(c.text), want), want);
    }
    // 2100 repeats of "t+" and a final t make 4201 characters, refused with a "too long" reason
    // wherever its position falls.
    std::string many;
    for (int i = 0; i < 2100; i++) many += "t+";
    EXPECT_NE(parse_error((many + "t").c_str()).find(": too long at"), std::string::npos);
}

// With the closed flag set, the path is marked closed and its last point stays apart from the
// first, so the start is not written again at the end.
TEST(CamExpr, HeartIsOneClosedPathWithoutRepeatedEnd)
{
    char err[600] = "";
    cam_path_t p;
    ASSERT_TRUE(cam_expr_curve("16*sin(t)^3", "13*cos(t) - 5*cos(2*t) - 2*cos(3*t) - cos(4*t)", true, &p, err,
                               sizeof err, 0, 2 * M_PI, 0.005))
        << err;
    EXPECT_EQ(p.closed, 1);
    EXPECT_GT(p.n, 50);
    EXPECT_GT(hypot(p.v[p.n - 1][0] - p.v[0][0], p.v[p.n - 1][1] - p.v[0][1]), 1e-6);
    cam_path_free(&p);
}

// Samples 15 points inside each chord and holds each within tol of x*x at that x, beyond checking
// the vertices; the first and last x must land exactly on the range ends -1 and 1.
TEST(CamExpr, ParabolaStaysWithinTheTolerance)
{
    char err[600] = "";
    cam_path_t p;
    double tol = 0.001;
    ASSERT_TRUE(cam_expr_curve("t", "t^2", false, &p, err, sizeof err, -1, 1, tol)) << err;
    EXPECT_EQ(p.closed, 0);
    EXPECT_EQ(p.v[0][0], -1);
    EXPECT_EQ(p.v[p.n - 1][0], 1);
    for (int i = 0; i + 1 < p.n; i++) {
        for (int k = 1; k < 16; k++) {   // the parabola between the chord's ends lies within tol
            double x0 = p.v[i][0], x1 = p.v[i + 1][0], x = x0 + (x1 - x0) * k / 16;
            double chord = p.v[i][1] + (p.v[i + 1][1] - p.v[i][1]) * k / 16;
            ASSERT_LE(fabs(chord - x * x), tol) << x;
        }
    }
    cam_path_free(&p);
}

// Each failure gives its own sentence: an empty range from 2 to 2; a sample that is not a number
// (1/t at t = 0); a constant curve; a parse error in y, prefixed with "y: "; and a formula that
// would need more than 200000 points at tolerance 1e-6 over t from 0 to 100.
TEST(CamExpr, CurveFailuresSayWhy)
{
    struct {
        const char *x, *y;
        double t0, t1, tol;
        std::string want;
    } cases[] = {
        {"t", "t", 2, 2, 0.01, "the curve's t runs from 2 to 2: give t as [from, to] with from < to - e.g. {\"x\":"},
        {"1/t", "t", 0, 1, 0.01,
         "the curve is not a number at t = 0 (a division by zero, the root or the log of a negative number?) - e.g. {"},
        {"0", "2", -1, 1, 0.01, "the curve is a single point over t -1 .. 1 - e.g. {\"x\": \"16*sin(t)^3"},
        {"1", "1", 0, 2 * M_PI, 0.01, "the curve is a single point over t 0 .. 6.28319 - e.g."},
        {"t", "sin(t", 0, 1, 0.01, "y: the formula \"sin(t\": a ')' is missing after a function's arguments at"},
        {"t", "sin(1e6*t)", 0, 100, 1e-6,
         "the curve needs more than 200000 points at a tolerance of 1e-06 (a finer curve than a machine can cut, or "
         "a formula that jumps about): a larger tolerance, or a smaller range of t"},
    };
    for (auto &c : cases) EXPECT_EQ(head(curve_error(c.x, c.y, c.t0, c.t1, c.tol), c.want), c.want);
}

// Numbers are written with six significant digits in printf's %g form: 6.283185307 becomes
// 6.28319, 999999.7 rounds up to 1e+06, and 1234567 switches to exponent form.
TEST(CamExpr, NumbersAreWrittenAsPrintfG)
{
    struct {
        double x;
        const char *want;
    } cases[] = {{0, "0"}, {1, "1"}, {6.283185307, "6.28319"}, {-0.5, "-0.5"}, {1e9, "1e+09"},
                 {1234567, "1.23457e+06"}, {999999.7, "1e+06"}, {0.0001, "0.0001"}, {1e-6, "1e-06"},
                 {123456, "123456"}, {-2.5e-7, "-2.5e-07"}};
    for (auto &c : cases) {
        char buf[32];
        // Writes into a 32-byte buffer, and each expected form fits well within it.
        cam_expr_g(buf, sizeof buf, c.x);
        EXPECT_STREQ(buf, c.want) << c.x;
    }
}
