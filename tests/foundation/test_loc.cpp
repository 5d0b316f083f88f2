// Regional formats: numbers, money, dates, times and durations by the catalogue's pictures, the
// currencies, the settings and overrides that change them, and the locale JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/json.h"
#include "foundation/prefs.h"
#include "loc_fixture.h"

namespace {

std::string num(int decimals, double v)
{
    char buf[128];
    return loc_num(buf, sizeof buf, decimals, v);
}

std::string integer(int64_t v)
{
    char buf[128];
    return loc_int(buf, sizeof buf, v);
}

std::string money(double v)
{
    char buf[128];
    return loc_money(buf, sizeof buf, v);
}

// Seconds since 1970 of a local time.
double local(int year, int month, int day, int hour, int minute, int second)
{
    // Zero-initialising leaves tm_wday and tm_yday at 0, which is harmless because mktime ignores
    // both on input.
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A value of -1 lets mktime decide from the date whether daylight saving applies. The result
    // is then the wall-clock time in the test machine's zone. With 0, a summer date would come out
    // an hour off.
    t.tm_isdst = -1;
    // The seconds are returned as a double because the date functions take double seconds, where
    // NAN stands for no time.
    return (double)mktime(&t);
}

}  // namespace

TEST(Loc, EnglishDefaults)
{
    loc_start();
    EXPECT_EQ(num(1, 1234.5), "1,234.5");
    EXPECT_EQ(num(2, -0.004), "0.00");   // rounds to zero: no sign
    EXPECT_EQ(num(1, -1234.5), "-1,234.5");
    // With 0 decimals, 999.5 rounds up to 1000, and the carry adds a group mark: "1,000".
    EXPECT_EQ(num(0, 999.5), "1,000");
    EXPECT_EQ(num(12, 0.5), "0.500000000");   // at most 9 decimals
    EXPECT_EQ(integer(1234567), "1,234,567");
    EXPECT_EQ(integer(-42), "-42");
    // INT64_MIN has no positive counterpart in int64_t. Getting every digit back shows the
    // grouping does not fail on negating it.
    EXPECT_EQ(integer(INT64_MIN), "-9,223,372,036,854,775,808");
    EXPECT_EQ(money(1234.5), "$1,234.50");
    EXPECT_EQ(money(-0.001), "$0.00");
    // For money, the minus goes in front of the currency symbol.
    EXPECT_EQ(money(-3), "-$3.00");
    EXPECT_EQ(num(2, NAN), "—");
    EXPECT_EQ(num(2, INFINITY), "∞");
    // Negative infinity uses the minus sign U+2212, while finite negatives use the ASCII hyphen.
    EXPECT_EQ(num(2, -INFINITY), "−∞");
    // Money infinity carries no currency symbol.
    EXPECT_EQ(money(-INFINITY), "−∞");
    // loc_money_s returns its own string instead of writing into a caller's buffer.
    EXPECT_STREQ(loc_money_s(2), "$2.00");

    char small[6];
    // Six bytes hold five characters and the terminator, so "1,234,567" is cut to "1,234".
    EXPECT_STREQ(loc_num(small, sizeof small, 0, 1234567), "1,234");   // cut to the buffer
}

TEST(Loc, NumberPicturesSetMarksAndGroups)
{
    // group is the size of the rightmost group and group2 the size of every group further left; 0
    // means no grouping. For xa-IN, 12345678 gives 678, then pairs 45 and 23, then 1:
    // "1,23,45,678".
    struct {
        const char *tag, *picture, *dec, *grp;
        int group, group2;
        int64_t value;
        const char *shown;
    } cases[] = {
        {"xa-DE", "1.234,5", ",", ".", 3, 3, 1234567, "1.234.567"},
        {"xa-FR", "1 234,5", ",", " ", 3, 3, 1234567, "1 234 567"},
        {"xa-IN", "1,23,456.5", ".", ",", 3, 2, 12345678, "1,23,45,678"},
        {"xa-XX", "1234,5", ",", "", 0, 0, 1234567, "1234567"},
        {"xa-YY", "1,234", ".", ",", 3, 3, 1234, "1,234"},
    };
    for (auto &c : cases) {
        // The third argument maps the English picture "1,234.5" to this case's picture, and the
        // region's marks and group sizes are read from it.
        Pack pack(c.tag, {}, {{"1,234.5", c.picture}});
        const loc_region_info *r = loc_region();
        EXPECT_STREQ(r->dec, c.dec) << c.picture;
        EXPECT_STREQ(r->grp, c.grp) << c.picture;
        EXPECT_EQ(r->group, c.group) << c.picture;
        EXPECT_EQ(r->group2, c.group2) << c.picture;
        EXPECT_EQ(integer(c.value), c.shown) << c.picture;
    }
}

TEST(Loc, FrenchMoneyHasTheSymbolAfterANoBreakSpace)
{
    // The header line sets the catalogue currency to EUR, and the money picture puts ¤ after the
    // amount.
    Pack fr("xb-FR", {"X-KR5-Currency: EUR"}, {{"1,234.5", "1 234,5"}, {"¤1,234.50", "1 234,50 ¤"}});
    // The space before the symbol is shown as the no-break space U+00A0.
    EXPECT_EQ(money(1234.5), "1 234,50\u00A0€");
    // The minus stays in front of the number, not in front of the symbol.
    EXPECT_EQ(money(-1234.5), "-1 234,50\u00A0€");
    EXPECT_EQ(num(2, 1234.5), "1 234,50");
    const loc_region_info *r = loc_region();
    EXPECT_TRUE(r->after);
    EXPECT_TRUE(r->space);
    EXPECT_STREQ(r->cur, "EUR");
}

TEST(Loc, MoneyPictureTakesOnlyItsMarks)
{
    // Plain numbers group the Indian way; amounts keep those groups with the money picture's marks.
    Pack p("xc-CH", {}, {{"1,234.5", "1,23,456.5"}, {"¤1,234.50", "¤ 1'234.50"}});
    // Groups follow the number picture (3, then 2): 12345678 becomes 1'23'45'678. The apostrophe
    // comes from the money picture, and the space after ¤ becomes U+00A0. The symbol is "$"
    // because no currency header is given.
    EXPECT_EQ(money(12345678), "$\u00A01'23'45'678.00");
}

TEST(Loc, Currencies)
{
    Pack jp("xd-JP", {"X-KR5-Currency: JPY"}, {});
    // JPY is shown with no decimals, so 1234.6 rounds to 1,235.
    EXPECT_EQ(money(1234.6), "¥1,235");
    Overrides o;
    // The code is accepted in lower case and shown with its own symbol and two decimals.
    o.set("ui.currency", "eur");
    EXPECT_EQ(money(1234.6), "€1,234.60");
    o.set("ui.currency", "xyz");
    // An unknown code is upper-cased and used as the symbol.
    EXPECT_EQ(money(1234.6), "XYZ1,234.60");
    o.set("ui.currency", "jpy");   // the catalogue's own: its local symbol stays
    EXPECT_EQ(money(1234.6), "¥1,235");
    o.set("ui.currency", "cad");
    // Outside its own catalogue, CAD is shown as "CA$".
    EXPECT_EQ(money(1), "CA$1.00");
    o.set("ui.currency_symbol", "C$");
    EXPECT_EQ(money(1), "C$1.00");
    EXPECT_STREQ(loc_region()->cur, "CAD");
}

TEST(Loc, UnknownCatalogueCurrencyIsShownByItsCode)
{
    Pack p("xe-ZZ", {"X-KR5-Currency: ZZZ"}, {});
    EXPECT_EQ(money(5), "ZZZ5.00");
}

TEST(Loc, OverridesAtMostSixteen)
{
    loc_start();
    Overrides o;
    char key[32];
    for (int i = 0; i < 16; i++) {
        snprintf(key, sizeof key, "test.key%d", i);
        o.set(key, "x");
    }
    // Sixteen test keys fill every slot, so this set has no effect and money stays in dollars.
    o.set("ui.currency", "eur");   // a 17th: dropped
    EXPECT_EQ(money(1), "$1.00");
    loc_set("test.key3", nullptr);
    o.set("ui.currency", "eur");
    EXPECT_EQ(money(1), "€1.00");

    // loc_serial counts rebuilds. Removing a key that was never set still raises it by exactly
    // one.
    int32_t before = loc_serial();
    loc_set("test.never-set", nullptr);   // nothing to remove, but a rebuild all the same
    EXPECT_EQ(loc_serial(), before + 1);
}

TEST(Loc, AnOverrideReadBack)
{
    loc_start();
    Overrides o;
    EXPECT_EQ(loc_override("test.back"), nullptr);
    o.set("test.back", "one");
    // A second set of the same key replaces its value instead of taking a new slot.
    o.set("test.back", "two");
    EXPECT_STREQ(loc_override("test.back"), "two");
    loc_set("test.back", nullptr);
    EXPECT_EQ(loc_override("test.back"), nullptr);
    EXPECT_EQ(loc_override(nullptr), nullptr);
}

TEST(Loc, RegionNameAndRate)
{
    loc_start();
    Overrides o;
    o.set("ui.region", "de-CH");
    EXPECT_STREQ(loc_region()->name, "de-CH");
    // "lang" and "auto" both leave the region name empty.
    o.set("ui.region", "lang");
    EXPECT_STREQ(loc_region()->name, "");
    o.set("ui.region", "auto");
    EXPECT_STREQ(loc_region()->name, "");

    struct {
        const char *text;
        double rate;
    } rates[] = {{"25.5", 25.5}, {"20000000", 0}, {"ten", 0}, {"-3", 0}, {"10000000", 10000000}};
    for (auto &r : rates) {
        o.set("cost.rate", r.text);
        EXPECT_EQ(loc_rate(), r.rate) << r.text;
    }
    loc_set("cost.rate", nullptr);
    // With the override removed, the stored preference supplies the rate once loc_refresh has
    // rebuilt the state.
    prefs_set_num("cost.rate", 40);
    loc_refresh();
    EXPECT_EQ(loc_rate(), 40);
    // The preference is reset to 0 and rebuilt so later tests see no rate.
    prefs_set_num("cost.rate", 0);
    loc_refresh();

    int32_t n = 0;
    // loc_regions returns the tag list and stores its length in n.
    const char *const *tags = loc_regions(&n);
    ASSERT_EQ(n, 32);
    EXPECT_STREQ(tags[0], "en-US");
    EXPECT_STREQ(tags[11], "de-CH");
    EXPECT_STREQ(tags[31], "he-IL");
}

TEST(Loc, EnvironmentChoosesBelowTheOverride)
{
    loc_start();
    EnvGuard env;
    env.set("FERROWVALE_UNITS", "imperial");
    env.set("FERROWVALE_CURRENCY", "gbp");
    // The environment is read on the rebuild, so loc_refresh is needed after setting it.
    loc_refresh();
    EXPECT_STREQ(q_system(), "imperial");
    EXPECT_EQ(money(1), "£1.00");
    {
        Overrides o;
        o.set("ui.units", "metric");
        // The override outranks the environment while o is in scope.
        EXPECT_STREQ(q_system(), "metric");
    }
    env.set("FERROWVALE_UNITS", nullptr);
    env.set("FERROWVALE_CURRENCY", nullptr);
    // The Overrides block has already closed, so once the environment is cleared the rebuild
    // returns to metric.
    loc_refresh();
    EXPECT_STREQ(q_system(), "metric");
}

TEST(Loc, DatesAndTimesByPicture)
{
    // t is 00:30:07, so the 12-hour pictures must show 12 AM. pm is 13:05:09.
    double t = local(2024, 3, 5, 0, 30, 7), pm = local(2024, 11, 9, 13, 5, 9);
    char buf[64];
    {
        loc_start();
        EXPECT_STREQ(loc_date(buf, sizeof buf, t), "2024-03-05");
        EXPECT_STREQ(loc_time(buf, sizeof buf, true, t), "00:30:07");
        EXPECT_STREQ(loc_time(buf, sizeof buf, false, pm), "13:05");
        EXPECT_STREQ(loc_datetime(buf, sizeof buf, t), "2024-03-05 00:30:07");
        EXPECT_STREQ(loc_date(buf, sizeof buf, NAN), "—");
    }
    struct {
        const char *tag, *date, *time;
        double when;
        const char *date_shown, *time_shown;
    } cases[] = {
        {"xf-DE", "dd.MM.yyyy", "HH:mm:ss", t, "05.03.2024", "00:30:07"},
        {"xf-GB", "d/M/yy", "hh:mm tt", t, "5/3/24", "12:30 AM"},
        {"xf-US", "M/d/yyyy", "h:mm:ss tt", pm, "11/9/2024", "1:05:09 PM"},
        {"xf-JP", "yyyy'年'M'月'd'日'", "H'h'mm", t, "2024年3月5日", "0h30"},
        {"xf-QQ", "ddd dd''MM 'open", "s", t, " 0503 open", "7"},
    };
    for (auto &c : cases) {
        Pack p(c.tag, {}, {{"yyyy-MM-dd", c.date}, {"HH:mm:ss", c.time}});
        EXPECT_STREQ(loc_date(buf, sizeof buf, c.when), c.date_shown) << c.date;
        EXPECT_STREQ(loc_time(buf, sizeof buf, true, c.when), c.time_shown) << c.time;
    }
    // The catalogue also translates the AM and PM markers used by tt.
    Pack p("xf-AM", {}, {{"HH:mm:ss", "tt h"}, {"AM", "vorm."}, {"PM", "nachm."}});
    EXPECT_STREQ(loc_time(buf, sizeof buf, true, pm), "nachm. 1");
    char tiny[5];
    // Five bytes hold four characters, so "nachm. 1" is cut to "nach".
    EXPECT_STREQ(loc_time(tiny, sizeof tiny, true, pm), "nach");
}

TEST(Loc, Durations)
{
    loc_start();
    struct {
        double seconds;
        const char *shown;
    } cases[] = {
        {0, "0.0 s"},          {59.96, "60.0 s"},        {61.4, "1 min 01 s"},
        {3599.6, "60 min 00 s"}, {7260, "2 h 01 min"}, {-5, "0.0 s"},
        {NAN, "0.0 s"},        {INFINITY, "0.0 s"},
    };
    char buf[64];
    for (auto &c : cases) EXPECT_STREQ(loc_duration(buf, sizeof buf, c.seconds), c.shown) << c.seconds;
}

TEST(Loc, GermanPackFormatsItsWay)
{
    loc_start();
    // The shipped German pack brings its own pictures and currency.
    ASSERT_TRUE(i18n_select("de"));
    char buf[64];
    EXPECT_EQ(num(1, 1234.5), "1.234,5");
    EXPECT_EQ(money(1234.5), "1.234,50\u00A0€");
    EXPECT_STREQ(loc_date(buf, sizeof buf, local(2024, 3, 5, 12, 0, 0)), "05.03.2024");
    EXPECT_STREQ(loc_region()->display, "Deutsch");
    i18n_select("en");
    EXPECT_EQ(num(1, 1234.5), "1,234.5");   // the new language's serial rebuilt the state
}

TEST(Loc, JsonDescribesRegionAndUnits)
{
    loc_start();
    Overrides o;
    o.set("ui.units", "imperial");
    o.set("cost.rate", "12.5");
    jb_buf b = {};
    jb_puts(&b, "{");
    // loc_json writes members without enclosing braces, so the test adds them to get a parseable
    // object.
    loc_json(&b);
    jb_puts(&b, "}");
    char err[200] = "";
    json_node *root = json_parse(b.text, err, sizeof err);
    ASSERT_TRUE(root) << err << "\n" << b.text;
    json_node *region = json_get(root, "region");
    ASSERT_TRUE(region);
    const char *keys[] = {"name", "display", "dec", "grp", "group", "group2", "cur", "sym", "digits", "after",
                          "space", "paren", "mdec", "mgrp", "date", "time", "time_short", "am", "pm", "rate"};
    ASSERT_EQ(region->count, sizeof keys / sizeof keys[0]);
    // Checks the key order as well as the key set.
    for (size_t i = 0; i < region->count; i++) EXPECT_STREQ(region->keys[i], keys[i]);
    EXPECT_STREQ(json_str(json_get(region, "sym"), ""), "$");
    EXPECT_EQ(json_num(json_get(region, "rate"), 0), 12.5);
    EXPECT_EQ(json_get(region, "paren")->kind, JSON_BOOL);
    EXPECT_STREQ(json_str(json_path(root, "units.system"), ""), "imperial");
    json_node *q = json_path(root, "units.q");
    ASSERT_TRUE(q);
    ASSERT_EQ(q->count, 14u);
    // The fourteenth quantity, at index 13, is the last one.
    EXPECT_STREQ(q->keys[13], "accel");
    // The imperial temperature entry is checked field by field.
    EXPECT_STREQ(json_str(json_path(q, "temp.id"), ""), "F");
    EXPECT_STREQ(json_str(json_path(q, "temp.sym"), ""), "°F");
    EXPECT_EQ(json_num(json_path(q, "temp.o"), 0), 32);
    EXPECT_EQ(json_num(json_path(q, "torque.d"), 0), -1);
    // Frees both the parsed tree and the buffer loc_json filled.
    json_free(root);
    jb_free(&b);
}
