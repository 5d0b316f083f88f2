// Reading typed numbers and quantities: marks, scripts, units, inch fractions, the ambiguous
// comma, and the hints and refusals shown beside a field.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "loc_fixture.h"

namespace {

// Pairs a text with its expected result code. value is checked only when that code is LOC_READ.
struct reading {
    const char *text;
    int code;
    double value;
};

void expect_readings(const char *unit, std::initializer_list<reading> cases)
{
    for (auto &c : cases) {
        // The -999 sentinels make a value left unwritten stand out.
        double v = -999, a = -999, b = -999;
        int code = loc_number_why(c.text, unit, &v, &a, &b);
        EXPECT_EQ(code, c.code) << "\"" << c.text << "\" with " << (unit ? unit : "no unit");
        // The value is compared only when both codes are LOC_READ, so a wrong code does not also
        // report a value mismatch.
        if (code == LOC_READ && c.code == LOC_READ) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
        // loc_number must succeed exactly when the detailed reading is LOC_READ.
        EXPECT_EQ(loc_number(c.text, unit, &v), c.code == LOC_READ) << c.text;
    }
}

}  // namespace

TEST(LocParse, MetricLengths)
{
    loc_start();
    // Unit suffixes match in any case and may have trailing blanks; another unit, exponents and
    // fractions are refused. Full-width, Arabic-Indic and Extended Arabic-Indic digits read, as do
    // the U+066B decimal mark, U+2212 minus and no-break blanks. Sixty-two digits read, and
    // sixty-three are refused.
    expect_readings("mm", {
                              {"12.5", LOC_READ, 12.5},
                              {"12,5", LOC_READ, 12.5},
                              {"0,125", LOC_READ, 0.125},
                              {",125", LOC_READ, 0.125},
                              {"1,234", LOC_AMBIGUOUS, 0},
                              {"1.234,5", LOC_TWO_MARKS, 0},
                              {"12 mm", LOC_READ, 12},
                              {"12MM", LOC_READ, 12},
                              {"12mm  ", LOC_READ, 12},
                              {"12 mmx", LOC_NOT_NUMBER, 0},
                              {"12 in", LOC_NOT_NUMBER, 0},
                              {"", LOC_EMPTY, 0},
                              {" \t\u3000", LOC_EMPTY, 0},
                              {"\u22123", LOC_READ, -3},
                              {"+5", LOC_READ, 5},
                              {"-", LOC_NOT_NUMBER, 0},
                              {".", LOC_NOT_NUMBER, 0},
                              {"1e3", LOC_NOT_NUMBER, 0},
                              {"\uFF11\uFF12", LOC_READ, 12},
                              {"\u0663\u066B\u0665", LOC_READ, 3.5},
                              {"\u06F7", LOC_READ, 7},
                              {"\u00A07\u202F", LOC_READ, 7},
                              {"3/8", LOC_NOT_NUMBER, 0},
                              {"1\xFF", LOC_NOT_NUMBER, 0},
                              {"12345678901234567890123456789012345678901234567890123456789012", LOC_READ,
                               12345678901234567890123456789012345678901234567890123456789012.0},
                              {"123456789012345678901234567890123456789012345678901234567890123",
                               LOC_NOT_NUMBER, 0},
                          });
    double v = 0, a = 0, b = 0;
    // Both readings of an ambiguous text are returned in a and b, each keeping the sign.
    EXPECT_EQ(loc_number_why("-1,234", "mm", &v, &a, &b), LOC_AMBIGUOUS);
    EXPECT_DOUBLE_EQ(a, -1.234);
    EXPECT_DOUBLE_EQ(b, -1234);
    EXPECT_EQ(loc_number_why("0,234", "mm", &v, &a, &b), LOC_READ);   // a leading 0 is no thousand
    // Four digits after the comma cannot be a thousands group, so the comma is the decimal mark.
    EXPECT_EQ(loc_number_why("1,2345", "mm", &v, &a, &b), LOC_READ);

    double mm = 0;
    // q_parse converts the reading into the quantity's base unit and stores it in mm.
    EXPECT_TRUE(q_parse(Q_LEN, "25,4 mm", &mm));
    EXPECT_DOUBLE_EQ(mm, 25.4);
    mm = 7;
    EXPECT_FALSE(q_parse(Q_LEN, "1,234", &mm));
    EXPECT_EQ(mm, 7);   // untouched
}

TEST(LocParse, DecimalCommaRegion)
{
    loc_start();
    ASSERT_TRUE(i18n_select("de"));
    // With a decimal-comma region, "1,234" is a plain decimal, and a point still reads as the
    // decimal mark.
    expect_readings("mm", {{"1,234", LOC_READ, 1.234}, {"1.234", LOC_READ, 1.234}, {"1.234,5", LOC_TWO_MARKS, 0}});
    double rpm = 0;
    EXPECT_TRUE(q_parse(Q_SPEED, "12000 U/min", &rpm));   // the translated symbol
    EXPECT_TRUE(q_parse(Q_SPEED, "12000 rpm", &rpm));     // and the one in the unit table
    EXPECT_EQ(rpm, 12000);
    i18n_select("en");
}

TEST(LocParse, InchFractions)
{
    loc_start();
    // An improper fraction reads alone, like "5/4", but not after a whole number, as in "1 5/4". A
    // zero denominator, a denominator of 1234567 and a decimal numerator are refused. The marks "
    // and U+2033 count as inches.
    expect_readings("in", {
                              {"3/8", LOC_READ, 0.375},
                              {"1 3/8", LOC_READ, 1.375},
                              {"1-3/8 in", LOC_READ, 1.375},
                              {"5/4", LOC_READ, 1.25},
                              {"-1 1/2\"", LOC_READ, -1.5},
                              {"2\"", LOC_READ, 2},
                              {"2\u2033", LOC_READ, 2},
                              {"3\uFF0F4", LOC_READ, 0.75},
                              {"1 5/4", LOC_NOT_NUMBER, 0},
                              {"3/0", LOC_NOT_NUMBER, 0},
                              {"1/1234567", LOC_NOT_NUMBER, 0},
                              {"1.5/2", LOC_NOT_NUMBER, 0},
                              {"0.375 IN", LOC_READ, 0.375},
                          });
    Overrides o;
    o.set("ui.units", "imperial");
    double mm = 0;
    // In imperial, lengths are read in inches and stored in mm: 3/8 × 25.4 = 9.525, and 1.25 ×
    // 25.4 = 31.75.
    EXPECT_TRUE(q_parse(Q_LEN, "3/8", &mm));
    EXPECT_DOUBLE_EQ(mm, 9.525);
    EXPECT_TRUE(q_parse(Q_LEN, "1 1/4\"", &mm));
    EXPECT_DOUBLE_EQ(mm, 31.75);
    double c = 0;
    // 68 °F is stored as (68 − 32) × 5/9 = 20 °C.
    EXPECT_TRUE(q_parse(Q_TEMP, "68 °F", &c));
    EXPECT_NEAR(c, 20, 1e-9);
}

TEST(LocParse, ReadingHints)
{
    loc_start();
    // A hint appears only when the reading differs from the text as typed; unreadable text gets
    // none.
    EXPECT_STREQ(loc_reads("1,5", nullptr), "reads as 1.5");
    EXPECT_STREQ(loc_reads("1.5", nullptr), "");
    EXPECT_STREQ(loc_reads("x", nullptr), "");
    EXPECT_STREQ(q_reads(Q_LEN, "12,5"), "reads as 12.5");
    EXPECT_STREQ(q_reads(Q_LEN, "12.5"), "");
    EXPECT_STREQ(q_reads(Q_LEN, "12 mm"), "reads as 12");

    Overrides o;
    o.set("ui.units", "imperial");
    // Imperial hints use four decimals and add the inch fraction when the value is one. "0.3750"
    // already matches that form, so it gets no hint, and 0.3 has no fraction to add.
    EXPECT_STREQ(q_reads(Q_LEN, "0.375"), "reads as 0.3750 (3/8\")");
    EXPECT_STREQ(q_reads(Q_LEN, "0.3750"), "");
    EXPECT_STREQ(q_reads(Q_LEN, "1 1/4"), "reads as 1.2500 (1 1/4\")");
    EXPECT_STREQ(q_reads(Q_LEN, "0.3"), "reads as 0.3000");
    EXPECT_STREQ(q_reads(Q_LEN, "1,5"), "reads as 1.5000 (1 1/2\")");
    EXPECT_STREQ(q_reads(Q_FEED, "1,5"), "reads as 1.5");   // only lengths show inch sizes
}

TEST(LocParse, Refusals)
{
    loc_start();
    struct {
        std::string got, want;   // taken at once: ring and static buffers are reused
    } cases[] = {
        {q_why(Q_LEN, "1,234"),
         "“1,234”: 1.234 or 1234? Write the one you mean (a machine's numbers have no thousands separator)"},
        {q_why(Q_LEN, "1.2.3"), "“1.2.3” is not a length: one decimal point in a number, no thousands separator"},
        {loc_why("1.2.3", nullptr), "“1.2.3” is not a number: one decimal point in it, no thousands separator"},
        {q_why(Q_LEN, "abc"), "“abc” is not a length"},
        {q_why(Q_FEED, "abc"), "“abc” is not a number"},
        {loc_why("12 kg", "mm"), "“12 kg” is not a number"},
        {q_why(Q_LEN, "1/4"), "Millimetre fields take no fractions: write 6.35 or switch to inch"},
        {q_why(Q_LEN, "3/8"), "Millimetre fields take no fractions: write 9.525 or switch to inch"},
        {q_why(Q_LEN, "1 1/2"), "Millimetre fields take no fractions: write 38.1 or switch to inch"},
        {q_why(Q_LEN, "3/0"), "“3/0” is not a length"},
        {q_why(Q_LEN, "12"), ""},
        {q_why(Q_LEN, "  "), ""},
        {loc_why("", nullptr), ""},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LocParse, RefusalsAreTranslated)
{
    loc_start();
    ASSERT_TRUE(i18n_select("de"));
    EXPECT_STREQ(q_why(Q_LEN, "abc"), "„abc“ ist keine Länge");
    i18n_select("en");
}

TEST(LocParse, PlainMachineNumbers)
{
    struct {
        const char *text;
        bool plain;
    } cases[] = {{"-12.5", true}, {"12", true},   {"0.", true},   {".5", true},  {"+12.5", false},
                 {"1,5", false},  {".", false},   {"", false},    {"-", false},  {"1.2.3", false},
                 {" 1", false},   {"1e3", false}, {nullptr, false}};
    for (auto &c : cases) EXPECT_EQ(loc_number_plain(c.text), c.plain) << (c.text ? c.text : "null");
}
