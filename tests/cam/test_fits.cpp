// ISO 286 fits: the module's tables against a second copy typed here by grade and by deviation,
// the class rules on the standard's examples, the deviation and fit texts, reading fit texts and
// the fitted sizes of features, and rewriting feature lists.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "cam/fits.h"

namespace {

// ISO 286-1, typed again grade by grade (rows IT4 .. IT11, columns the 13 size ranges).
const int tfits_it[8][13] = {
    {3, 4, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18, 20},
    {4, 5, 6, 8, 9, 11, 13, 15, 18, 20, 23, 25, 27},
    {6, 8, 9, 11, 13, 16, 19, 22, 25, 29, 32, 36, 40},
    {10, 12, 15, 18, 21, 25, 30, 35, 40, 46, 52, 57, 63},
    {14, 18, 22, 27, 33, 39, 46, 54, 63, 72, 81, 89, 97},
    {25, 30, 36, 43, 52, 62, 74, 87, 100, 115, 130, 140, 155},
    {40, 48, 58, 70, 84, 100, 120, 140, 160, 185, 210, 230, 250},
    {60, 75, 90, 110, 130, 160, 190, 220, 250, 290, 320, 360, 400},
};
// Size range by size range: es of f and g, ei of k, n and p.
const int tfits_dev[13][5] = {
    {-6, -2, 0, 4, 6},     {-10, -4, 1, 8, 12},   {-13, -5, 1, 10, 15},  {-16, -6, 1, 12, 18},
    {-20, -7, 2, 15, 22},  {-25, -9, 2, 17, 26},  {-30, -10, 2, 20, 32}, {-36, -12, 3, 23, 37},
    {-43, -14, 3, 27, 43}, {-50, -15, 4, 31, 50}, {-56, -17, 4, 34, 56}, {-62, -18, 4, 37, 62},
    {-68, -20, 5, 40, 68},
};
// ei of s by its finer ranges: upper bound, deviation.
const int tfits_s[22][2] = {
    {3, 14},    {6, 19},    {10, 23},   {18, 28},   {30, 35},   {50, 43},   {65, 53},   {80, 59},
    {100, 71},  {120, 79},  {140, 92},  {160, 100}, {180, 108}, {200, 122}, {225, 130}, {250, 140},
    {280, 158}, {315, 170}, {355, 190}, {400, 208}, {450, 232}, {500, 252},
};

// Turns a result into text: "" on success, else the message. A refusal case can then compare the
// message, and a success shows up as an empty string.
std::string tfits_msg(int ok, const char *msg)
{
    return ok ? "" : msg;
}

// The same record, field by field.
void tfits_same(const fits_t &a, const fits_t &b)
{
    // Every field is compared. class_text and label go through STREQ so that their text is
    // compared.
    EXPECT_EQ(a.nominal, b.nominal);
    EXPECT_EQ(a.lower, b.lower);
    EXPECT_EQ(a.upper, b.upper);
    EXPECT_STREQ(a.class_text, b.class_text);
    EXPECT_EQ(a.hole, b.hole);
    EXPECT_EQ(a.grade, b.grade);
    EXPECT_STREQ(a.label, b.label);
}

// Zero-initialises the record so that any field fits_class leaves alone reads 0. The size argument
// goes last. A failure prints the class and message but still returns the record.
fits_t tfits_class(const char *cls, double size)
{
    fits_t f = {};
    char msg[400] = "";
    EXPECT_EQ(fits_class(cls, &f, msg, sizeof msg, size), 1) << cls << " " << msg;
    return f;
}

} // namespace

// The module indexes it_um as [range][grade - 4], while the copy here is [grade - 4][range], so
// the loop swaps the indices. For example, it_um[0][3] (IT7, first range) must equal
// tfits_it[3][0] = 10.
TEST(Fits, TablesAgreeWithTheSecondCopyAndTheAnchors)
{
    for (int r = 0; r < 13; r++) {
        for (int g = 0; g < 8; g++) EXPECT_EQ(fits_tab::it_um[r][g], tfits_it[g][r]) << "range " << r << " IT" << g + 4;
        EXPECT_EQ(fits_tab::dev_f[r], tfits_dev[r][0]) << r;
        EXPECT_EQ(fits_tab::dev_g[r], tfits_dev[r][1]) << r;
        EXPECT_EQ(fits_tab::dev_k[r], tfits_dev[r][2]) << r;
        EXPECT_EQ(fits_tab::dev_n[r], tfits_dev[r][3]) << r;
        EXPECT_EQ(fits_tab::dev_p[r], tfits_dev[r][4]) << r;
    }
    for (int r = 0; r < 22; r++) {
        EXPECT_EQ(fits_tab::s_upto[r], tfits_s[r][0]) << r;
        EXPECT_EQ(fits_tab::dev_s[r], tfits_s[r][1]) << r;
    }
    // The anchors: the first and last ranges.
    const int first[8] = {3, 4, 6, 10, 14, 25, 40, 60}, last[8] = {20, 27, 40, 63, 97, 155, 250, 400};
    // fits_it takes the grade and a size. Size 2 falls in the first range and 450 in the last, so
    // the results must be each row's first and last entries in µm.
    for (int g = 0; g < 8; g++) {
        EXPECT_EQ(fits_it(g + 4, 2), first[g]);
        EXPECT_EQ(fits_it(g + 4, 450), last[g]);
    }
    const int dev_first[5] = {-6, -2, 0, 4, 6}, dev_last[5] = {-68, -20, 5, 40, 68};
    const int *module_devs[5] = {fits_tab::dev_f, fits_tab::dev_g, fits_tab::dev_k, fits_tab::dev_n, fits_tab::dev_p};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(module_devs[i][0], dev_first[i]) << i;
        EXPECT_EQ(module_devs[i][12], dev_last[i]) << i;
    }
    EXPECT_EQ(fits_tab::dev_s[0], 14);
    EXPECT_EQ(fits_tab::dev_s[21], 252);
    // Grade 12 is above IT11 and 501 mm is above the last range, so both give NaN.
    EXPECT_TRUE(std::isnan(fits_it(12, 10)));
    EXPECT_TRUE(std::isnan(fits_it(7, 501)));
}

// The expected limits are in mm. H8 on 25 is 0 to IT8 (33 µm). f7 on 40 is es -25 with lower es -
// IT7 = -25 - 25 = -50 µm. G7 on 12 is the mirror of g: EI = +6, ES = 6 + 18 = 24. N8 on 15 is ES
// = -12 + (IT8 - IT7) = -12 + 9 = -3. K6 on 40 is ES = -2 + (16 - 11) = 3. N9, K9 and k8 take a
// zero deviation instead.
TEST(Fits, ClassRules)
{
    struct {
        const char *cls;
        double size, lower, upper;
    } cases[] = {
        {"H8", 25, 0, 0.033},        {"f7", 40, -0.050, -0.025}, {"G7", 12, 0.006, 0.024},  {"p6", 20, 0.022, 0.035},
        {"JS8", 5, -0.009, 0.009},   {"N8", 15, -0.030, -0.003}, {"K6", 40, -0.013, 0.003}, {"s7", 100, 0.071, 0.106},
        {"H7", 8, 0, 0.015},         {"g6", 8, -0.014, -0.005},  {"N9", 6, -0.030, 0},      {"P9", 6, -0.042, -0.012},
        {"JS9", 6, -0.015, 0.015},   {"K7", 10, -0.010, 0.005},  {"K9", 10, -0.036, 0},     {"N7", 2, -0.014, -0.004},
        {"P6", 10, -0.021, -0.012},  {"k8", 10, 0, 0.022},       {"s6", 45, 0.043, 0.059},  {"js7", 20, -0.0105, 0.0105},
        {"H7", 6, 0, 0.012},         {"H7", 6.01, 0, 0.015},     {"h6", 500, -0.040, 0},    {"F8", 3, 0.006, 0.020},
    };
    for (auto &c : cases) {
        fits_t f = tfits_class(c.cls, c.size);
        EXPECT_NEAR(f.lower, c.lower, 1e-12) << c.cls << " on " << c.size;
        EXPECT_NEAR(f.upper, c.upper, 1e-12) << c.cls << " on " << c.size;
        EXPECT_STREQ(f.class_text, c.cls);
        // The class's first letter decides hole or shaft: upper case is a hole.
        EXPECT_EQ(f.hole, c.cls[0] >= 'A' && c.cls[0] <= 'Z');
    }
    fits_t f = tfits_class("G7", 12);
    char text[64];
    fits_text(&f, text, sizeof text);
    // fits_text writes the diameter sign Ø (UTF-8 C3 98), the nominal, the class and then the
    // upper and lower deviation, each signed with three decimals.
    EXPECT_STREQ(text, "\xC3\x98" "12 G7 (+0.024/+0.006)");
    f = tfits_class("N9", 6);
    fits_text_size(&f, text, sizeof text);
    // fits_text_size omits the Ø, and a zero deviation is written as a bare 0.
    EXPECT_STREQ(text, "6 N9 (0/-0.030)");
}

// A signed value such as 0.03 gets three decimals, as +0.030. A fourth decimal is kept where
// needed (-0.0135, +0.0105), and 0.00049 rounds to +0.0005. 2.5e-7 prints as a bare 0 while 6e-7
// prints as +0.000. 12.5 prints as +12.50.
TEST(Fits, DeviationTexts)
{
    struct {
        double dev;
        const char *text;
    } cases[] = {{-0.0135, "-0.0135"}, {2, "+2.000"}, {0.03, "+0.030"}, {0.00049, "+0.0005"}, {2.5e-7, "0"},
                 {6e-7, "+0.000"},     {12.5, "+12.50"}, {-0.02, "-0.020"}, {0.0105, "+0.0105"}, {0.015, "+0.015"}};
    for (auto &c : cases) {
        char buf[32];
        fits_dev(buf, sizeof buf, c.dev);
        EXPECT_STREQ(buf, c.text) << c.dev;
    }
}

TEST(Fits, ReadingFitTexts)
{
    char msg[400];
    fits_t a, b;
    // "12G7" without sign or space and "Ø12 G7" must give the same record.
    ASSERT_EQ(fits_parse("12G7", &a, msg, sizeof msg), 1) << msg;
    ASSERT_EQ(fits_parse("\xC3\x98" "12 G7", &b, msg, sizeof msg), 1) << msg;
    tfits_same(a, b);
    // Leading and trailing spaces and the ⌀ sign (E2 8C 80) are accepted. For a pair, the class
    // taken is the hole's H7, and the label keeps the whole pair.
    ASSERT_EQ(fits_parse("  \xE2\x8C\x80" "8 H7/g6 ", &a, msg, sizeof msg), 1) << msg;
    EXPECT_STREQ(a.class_text, "H7");
    EXPECT_STREQ(a.label, "H7/g6");

    // A common fit read for a shaft takes the shaft's class of its pair.
    json_node *shaft = json_parse(R"({"op":"contour","shape":"circle","side":"outside","d":10,"fit":"locating"})", msg, sizeof msg);
    int has = 0;
    // An outside circle contour is a shaft, so "locating" (H7/h6) gives h6. The label names the
    // pair and the fit's name.
    ASSERT_EQ(fits_of_feature(shaft, &a, &has, msg, sizeof msg), 1) << msg;
    EXPECT_STREQ(a.class_text, "h6");
    EXPECT_STREQ(a.label, "H7/h6 (locating)");
    EXPECT_FALSE(a.hole);
    json_free(shaft);

    // Given tolerances in either order.
    ASSERT_EQ(fits_given("-0.005/-0.014", &a, msg, sizeof msg, 10), 1);
    ASSERT_EQ(fits_given(" -0.014 / -0.005 ", &b, msg, sizeof msg, 10), 1);
    tfits_same(a, b);
    ASSERT_EQ(fits_given("\xC2\xB1" "0.01", &a, msg, sizeof msg, 10), 1);
    EXPECT_EQ(a.lower, -0.01);
    EXPECT_EQ(a.upper, 0.01);

    struct {
        const char *text, *why;
    } refused[] = {
        {"8 +0.1/+0.1", "tolerance '+0.1/+0.1' on 8 mm: two different deviations in mm, at most 2 mm off - "
                        "\"+0.015/0\", \"\xC2\xB1" "0.01\""},
        {"8 3/0", "tolerance '3/0' on 8 mm: two different deviations in mm, at most 2 mm off - \"+0.015/0\", "
                  "\"\xC2\xB1" "0.01\""},
        {"8 +0.1", "tolerance '+0.1': its upper and lower deviation in mm - \"+0.015/0\", \"-0.005/-0.014\", "
                   "\"\xC2\xB1" "0.01\""},
        {"8 H4", "fit 'H4': the grades here are IT5 .. IT11"},
        {"8 H12", "fit 'H12': the grades here are IT5 .. IT11"},
        {"8 X7", "fit 'X7': the classes here are the holes' H, G, F, JS, K, N, P and the shafts' h, g, f, js, k, n, "
                 "p, s (ISO 286; a hole's upper case, a shaft's lower case)"},
        {"500.5 H7", "fit 'H7' on 500.5 mm: nominal sizes above 0 up to 500 mm here"},
        {"8 H7x", "fit 'H7x': a class is its letters and its grade (ISO 286) - H7, g6, JS8; or a pair, H7/g6 (a hole "
                  "takes the hole's class, a shaft the shaft's), or a common fit: sliding (H7/g6), locating (H7/h6), "
                  "transition (H7/k6), press (H7/p6)"},
        {"\xC3\x98", "'\xC3\x98': a diameter and its fit - \"\xC3\x98" "8 H7\", \"8H7\", \"\xC3\x98" "10 g6\", \"\xC3\x98"
                     "8 +0.015/0\""},
        {"\xC3\x98" "8 ", "'\xC3\x98" "8 ': no fit in it - \"\xC3\x98" "8 H7\", \"\xC3\x98" "8 +0.015/0\""},
        {"", "'': a diameter and its fit - \"\xC3\x98" "8 H7\", \"8H7\", \"\xC3\x98" "10 g6\", \"\xC3\x98" "8 +0.015/0\""},
        {"1234567890123456789012345678901234567890 H7", nullptr},
        {"8 /g6", nullptr},
    };
    for (auto &c : refused) {
        // msg is emptied before each call, so a refusal that writes no message compares as ""
        // instead of the previous case's text.
        msg[0] = 0;
        std::string why = tfits_msg(fits_parse(c.text, &a, msg, sizeof msg), msg);
        if (c.why) {
            EXPECT_EQ(why, c.why) << c.text;
        } else {
            EXPECT_NE(why, "") << c.text;
        }
    }
}

// fits_sizes returns how many sizes carry a fit: 0 for none, 1 or 2, and -1 for a refusal with a
// message. axes gets one letter per size. The outside contour adds its offset on both sides: 30 +
// 2·0.5 = 31 and 12 + 2·0.5 = 13. The pocket keeps 20 and 10. An array such as [1] gives 0 with no
// message.
TEST(Fits, FittedSizesOfFeatures)
{
    struct {
        const char *feature;
        int n;
        const char *axes;
        double size0, size1;
        int hole;
        const char *why;
    } cases[] = {
        {R"({"op":"slot","width":"8 P9"})", 1, "w", 8, 0, 1, ""},
        {R"({"op":"contour","side":"outside","x0":0,"x1":30,"y0":0,"y1":12,"offset":0.5,"fit":"h9"})", 2, "xy", 31, 13, 0, ""},
        {R"({"op":"pocket","x0":0,"x1":20,"y0":0,"y1":10,"fit":"H9"})", 2, "xy", 20, 10, 1, ""},
        {R"({"op":"bore","d":"Ø8 H7"})", 1, "d", 8, 0, 1, ""},
        {R"({"op":"drill","d":3})", 0, "", 0, 0, 0, ""},
        {R"({"op":"contour","side":"on","x0":0,"x1":30,"fit":"h9"})", -1, "", 0, 0, 0,
         "contour: a contour on the line takes no fit - its sizes are where the tool's middle went: side inside (a "
         "hole's sizes) or outside (a shaft's, a key's)"},
        {R"({"op":"drill","d":3,"fit":"H7"})", -1, "", 0, 0, 0,
         "drill: a drilled hole takes no fit (ISO 286) - bore it (op bore with d and its fit), or ream it after the "
         "drilling (op ream, a reamer of its class)"},
        {R"({"op":"contour","shape":"circle","side":"inside","d":8,"fit":"g6"})", -1, "", 0, 0, 0,
         "contour: g6 is a shaft's class here on a hole - a hole's are upper case (H7), a shaft's lower case (g6)"},
        {R"({"op":"bore","d":"g"})", -1, "", 0, 0, 0,
         "'g': a diameter and its fit - \"\xC3\x98" "8 H7\", \"8H7\", \"\xC3\x98" "10 g6\", \"\xC3\x98" "8 +0.015/0\""},
        {R"({"op":"bore","d":true,"fit":"H7"})", -1, "", 0, 0, 0,
         "bore: d, the diameter (a number with fit or tol beside it, or \"\xC3\x98" "8 H7\")"},
        {R"({"op":"bore","d":8,"fit":7})", -1, "", 0, 0, 0,
         "bore: fit, its class as text (\"H7\", \"g6\"), a pair (\"H7/g6\") or a common fit (\"sliding\", "
         "\"locating\", \"transition\", \"press\")"},
        {R"({"op":"bore","d":"8 H7","tol":"+0.01/0"})", -1, "", 0, 0, 0, "bore: its fit twice - in d (\"8 H7\") and in tol"},
        {R"({"op":"slot","width":"6 N9","fit":"N9"})", -1, "", 0, 0, 0,
         "slot: its fit twice - in width and in fit or tol: one of them"},
        {R"({"op":"slot","fit":"N9"})", -1, "", 0, 0, 0,
         "slot: a fit wants its width - \"width\": 6, \"fit\": \"N9\" (or \"width\": \"6 N9\"; a keyway's N9, P9 or JS9)"},
        {R"({"op":"slot","width":6,"fit":"h9"})", -1, "", 0, 0, 0,
         "slot: h9 is a shaft's class here on a slot's width (a hole across it) - a hole's are upper case (H7, a "
         "keyway's N9, P9, JS9), a shaft's lower case (h9, g6)"},
        {R"({"op":"face","fit":"H7"})", -1, "", 0, 0, 0,
         "face: a fit (ISO 286) goes on a circle's pocket or contour (inside: a hole; outside: a shaft), a bore's or "
         "a reaming's holes, a slot's width or a rectangle's pocket or contour"},
        {R"([1])", 0, "", 0, 0, 0, ""},
    };
    for (auto &c : cases) {
        char msg[400] = "";
        json_node *f = json_parse(c.feature, msg, sizeof msg);
        ASSERT_NE(f, nullptr) << c.feature;
        fits_t fits[2] = {};
        char axes[2] = {0, 0};
        int n = fits_sizes(f, fits, axes, msg, sizeof msg);
        json_free(f);
        EXPECT_EQ(n, c.n) << c.feature;
        EXPECT_EQ(std::string(msg), c.why) << c.feature;
        // For 0 or -1 nothing was filled in, so only the count and message are checked.
        if (n < 1) continue;
        // axes has no terminating NUL, so the string is built from exactly n characters.
        EXPECT_EQ(std::string(axes, (size_t)n), c.axes) << c.feature;
        EXPECT_EQ(fits[0].nominal, c.size0) << c.feature;
        if (n == 2) {
            EXPECT_EQ(fits[1].nominal, c.size1) << c.feature;
        }
        EXPECT_EQ(fits[0].hole, c.hole == 1) << c.feature;
    }
}

// fits_features splits a size text such as "6 N9" into a number and a fit, or into a number and a
// tol. The d and its fit or tol come after the feature's other keys, as with "x" above. A list
// that needs no change gives null with error 0. A refused feature is named by its 1-based place.
TEST(Fits, RewritingFeatureLists)
{
    struct {
        const char *features, *out, *why;
    } cases[] = {
        {R"([{"op":"slot","width":"6 N9"},{"op":"drill","d":3}])", R"([{"op":"slot","width":6,"fit":"N9"},{"op":"drill","d":3}])", ""},
        {R"([{"op":"bore","d":"Ø8 H7"}])", R"([{"op":"bore","d":8,"fit":"H7"}])", ""},
        {R"([{"op":"bore","d":"8 +0.015/0","x":1}])", R"([{"op":"bore","x":1,"d":8,"tol":"+0.015/0"}])", ""},
        {R"([{"op":"bore","d":8,"fit":"H7"},{"op":"drill","d":3}])", nullptr, ""},
        {R"([{"op":"drill","d":3},{"op":"drill","d":3,"fit":"H7"}])", nullptr,
         "feature 2: drill: a drilled hole takes no fit (ISO 286) - bore it (op bore with d and its fit), or ream it "
         "after the drilling (op ream, a reamer of its class)"},
    };
    for (auto &c : cases) {
        char msg[400] = "";
        json_node *in = json_parse(c.features, msg, sizeof msg);
        // error starts at -1 so the check proves that the call set it.
        int error = -1;
        json_node *out = fits_features(in, &error, msg, sizeof msg);
        EXPECT_EQ(error, c.why[0] ? 1 : 0) << c.features;
        EXPECT_EQ(std::string(msg), c.why) << c.features;
        jb_buf b = {};
        if (out) jb_json(&b, out);
        // A null result compares as the text "(null)".
        EXPECT_EQ(std::string(b.text ? b.text : "(null)"), c.out ? c.out : "(null)") << c.features;
        jb_free(&b);
        json_free(out);
        json_free(in);
    }

    char err[100];
    json_node *f = json_parse(R"({"op":"bore","d":"Ø8 H7","fit":"H7","tol":"+0.01/0","x":2})", err, sizeof err);
    // fits_with_d returns a separate node in which d is the given number and fit and tol are gone.
    // The remaining keys keep their order and d is placed last.
    json_node *w = fits_with_d(f, 8);
    jb_buf b = {};
    jb_json(&b, w);
    EXPECT_STREQ(b.text, R"({"op":"bore","x":2,"d":8})");
    jb_free(&b);
    json_free(w);
    // f is still freed and read separately afterwards, and fits_d reads 8 from its text "Ø8 H7".
    EXPECT_EQ(fits_d(f), 8);
    json_free(f);
    json_node *arr = json_parse("[1]", err, sizeof err);
    // Given a non-object such as [1], the result is an object holding only d.
    w = fits_with_d(arr, 5);
    jb_json(&b, w);
    EXPECT_STREQ(b.text, R"({"d":5})");
    jb_free(&b);
    json_free(w);
    json_free(arr);
}
