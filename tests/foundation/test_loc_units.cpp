// Unit systems and quantities: metric and imperial texts, inch fractions and sizes, English
// forced on a thread, and the unit systems that "units.json" files add.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "loc_fixture.h"

TEST(LocUnits, Metric)
{
    loc_start();
    struct {
        std::string got, want;   // taken at once: ring and static buffers are reused
    } cases[] = {
        {Q(Q_LEN, 2, 12.5), "12.50 mm"},
        {Qn(Q_LEN, 2, -0.001), "0.00"},
        {Qg(Q_LEN, 12.5), "12.5 mm"},
        {Qg(Q_LEN, 1234567), "1.23457e+06 mm"},
        {Qgn(Q_FEED, 1500), "1500"},
        {Q(Q_TORQUE, 1, 2.25), "2.2 N·m"},
        {Q(Q_LEN, 2, NAN), "— mm"},
        {Qg(Q_TEMP, -INFINITY), "— °C"},
        {Qdims(2, 100, 50, -1), "100.00 × 50.00 mm"},
        {Qdims(-1, 100, 50, 20), "100 × 50 × 20 mm"},
        {Qsize(Q_LEN, 6), "6 mm"},
        {Qdia(Q_LEN, 6), "6"},
        {Qmargin(false, -1), "unknown"},
        {Qmargin(true, NAN), "computing…"},
        {Qmargin(false, 1.234), "1.23"},
        {Q(99, 1, 3), "3.0 mm"},   // a kind out of range is a length in mm
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_STREQ(q_system(), "metric");
    EXPECT_FALSE(q_imperial());
    EXPECT_STREQ(q_name(Q_MRR), "mrr");
    EXPECT_STREQ(q_name(14), "");
    EXPECT_EQ(q_systems(), 2);
    EXPECT_STREQ(q_system_at(1), "imperial");
    EXPECT_STREQ(q_system_at(2), "");
}

TEST(LocUnits, Imperial)
{
    loc_start();
    Overrides o;
    o.set("ui.units", "imperial");
    struct {
        std::string got, want;   // taken at once: ring and static buffers are reused
    } cases[] = {
        {Q(Q_LEN, 2, 25.4), "1.000 in"},
        {Q(Q_FINE, 0, 12.7), "0.00050 in"},
        {Qg(Q_TEMP, 20), "68 °F"},
        {Q(Q_FEED, 0, 254), "10.0 in/min"},
        {Qg(Q_POWER, 800), "1.072818 hp"},
        {Q(Q_TORQUE, 1, 1), "9 lbf·in"},   // a negative shift
        {Qsize(Q_LEN, 9.525), "3/8\""},
        {Qsize(Q_LEN, 31.75), "1 1/4\""},
        {Qsize(Q_LEN, 50.8), "2\""},
        {Qsize(Q_LEN, 10), "0.3937 in"},
        {Qdia(Q_LEN, 6.35), "1/4\""},
        {Qsize(Q_FZ, 0.0254), "0.001 in"},   // only lengths show inch sizes
        {Qdims(2, 101.6, 50.8, -1), "4\" × 2\""},
        {Qdims(2, 101.6, 50.8, 10), "4\" × 2\" × 0.3937 in"},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_NEAR(q_from(Q_TEMP, 68), 20, 1e-9);
    EXPECT_NEAR(q_to(Q_LEN, 25.4), 1, 1e-12);
    EXPECT_TRUE(q_imperial());
    EXPECT_TRUE(q_sizes_inch());
    EXPECT_STREQ(q_unit(Q_TORQUE), "lbf.in");
    EXPECT_STREQ(q_sym(Q_VOL), "in³");
    EXPECT_EQ(q_dec(Q_POWER, 0), 3);
    EXPECT_EQ(q_dec(Q_FINE, 7), 9);

    o.set("ui.units", "no-such-system");
    EXPECT_STREQ(q_system(), "metric");
}

TEST(LocUnits, CatalogueAsksForImperial)
{
    Pack us("xg-US", {"X-KR5-Units: imperial"}, {});
    EXPECT_TRUE(loc_region()->imperial);
    EXPECT_STREQ(q_system(), "imperial");
    Overrides o;
    o.set("ui.units", "metric");
    EXPECT_STREQ(q_system(), "metric");
}

TEST(LocUnits, InchFractions)
{
    struct {
        double inches;
        const char *text;
    } cases[] = {
        {0.375, "3/8\""}, {1.25, "1 1/4\""}, {2, "2\""}, {1.0 / 64, "1/64\""}, {0.37504, "3/8\""},
        {0, nullptr},     {-0.5, nullptr},   {2e6, nullptr}, {NAN, nullptr}, {0.3, nullptr},
    };
    char buf[32];
    for (auto &c : cases) {
        const char *got = q_frac(buf, sizeof buf, c.inches);
        if (c.text) EXPECT_STREQ(got, c.text) << c.inches;
        else EXPECT_EQ(got, nullptr) << c.inches;
    }
}

TEST(LocUnits, EnglishOnAThreadIsMetric)
{
    loc_start();
    Overrides o;
    o.set("ui.units", "imperial");
    i18n_english_begin();
    EXPECT_STREQ(Q(Q_LEN, 2, 25.4), "25.40 mm");
    EXPECT_STREQ(q_system(), "metric");
    std::string other;
    std::thread([&] { other = Q(Q_LEN, 2, 25.4); }).join();
    EXPECT_EQ(other, "1.000 in");
    i18n_english_end();
    EXPECT_STREQ(Q(Q_LEN, 2, 25.4), "1.000 in");
}

TEST(LocUnits, SymbolsAreTranslated)
{
    loc_start();
    ASSERT_TRUE(i18n_select("de"));
    EXPECT_STREQ(Qg(Q_SPEED, 12000), "12000 U/min");
    i18n_english_begin();   // records that stay English keep the symbol
    EXPECT_STREQ(Qg(Q_SPEED, 12000), "12000 rpm");
    i18n_english_end();
    i18n_select("en");
}

// The ring holds 16 results per thread; the 17th call reuses the first buffer.
TEST(LocUnits, RingOfSixteen)
{
    loc_start();
    const char *first = Qn(Q_LEN, 0, 1);
    for (int i = 2; i <= 16; i++) Qn(Q_LEN, 0, i);
    EXPECT_STREQ(first, "1");
    Qn(Q_LEN, 0, 17);
    EXPECT_STREQ(first, "17");
}

// The tables are made by the first rebuild, so this runs in a process of its own: the unit
// files of the language folders, a malformed one reported and skipped.
TEST(LocUnitsDeathTest, UnitsFilesAddUnitsAndSystems)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        char dir[] = "/tmp/kr5-units-XXXXXX";
        if (!mkdtemp(dir)) _exit(3);
        std::string bad = std::string(dir) + "/bad", good = std::string(dir) + "/good";
        mkdir(bad.c_str(), 0700);
        mkdir(good.c_str(), 0700);
        if (FILE *f = fopen((bad + "/units.json").c_str(), "w")) fputs("{\"units\": [", f), fclose(f);
        std::string systems = "\"cgs\":{\"base\":\"metric\",\"len\":\"cm\"},\"z\":{\"len\":\"zero\"},"
                              "\"us\":{\"base\":\"imperial\",\"temp\":\"C\"}";
        for (int i = 1; i <= 8; i++) systems += ",\"s" + std::to_string(i) + "\":{}";
        if (FILE *f = fopen((good + "/units.json").c_str(), "w")) {
            fprintf(f,
                    "{\"units\":[{\"q\":\"len\",\"id\":\"cm\",\"factor\":0.1,\"dshift\":-1.7,\"symbol\":\"cm\"},"
                    "{\"q\":\"len\",\"id\":\"zero\",\"factor\":0},"
                    "{\"q\":\"len\",\"id\":\"in\",\"factor\":1,\"symbol\":\"inch\"},"
                    "{\"q\":\"nope\",\"id\":\"x\",\"factor\":1},"
                    "{\"q\":\"mass\",\"id\":\"g\",\"factor\":1000}],"
                    "\"systems\":{%s}}",
                    systems.c_str());
            fclose(f);
        }
        setenv("FERROWVALE_STATE_DIR", dir, 1);
        for (const char *v : {"FERROWVALE_UNITS", "KR5TWIN_UNITS", "FERROWVALE_LANG_DIR", "KR5TWIN_LANG_DIR"})
            unsetenv(v);
        i18n_add_dir(bad.c_str());
        i18n_add_dir(good.c_str());
        i18n_init("en", false);
        int failed = 0;
        auto expect = [&](const char *got, const char *want) {
            if (strcmp(got, want)) fprintf(stderr, "got \"%s\", want \"%s\"\n", got, want), failed++;
        };
        char count[8];
        snprintf(count, sizeof count, "%d", q_systems());
        expect(count, "12");   // 2 built in and 10 added; s8 would be the 13th
        expect(q_system_at(11), "s7");
        loc_set("ui.units", "cgs");
        expect(Q(Q_LEN, 2, 25.4), "2.5 cm");   // the shift truncated toward zero
        expect(Qg(Q_MASS, 1), "1 kg");
        loc_set("ui.units", "z");
        expect(Q(Q_LEN, 1, 1), "1.0 mm");
        loc_set("ui.units", "us");
        expect(Q(Q_LEN, 2, 25.4), "1.000 in");   // the built-in inch is unchanged
        expect(Qg(Q_TEMP, 20), "20 °C");
        if (system((std::string("rm -rf ") + dir).c_str()) != 0) failed++;
        fprintf(stderr, "checks done\n");
        _exit(failed);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "kr5sim: /tmp/kr5-units-.*/bad/units\\.json: .*\n(.|\n)*checks done");
}

// Formatting on one thread while another switches the unit system: every text is whole, in one
// system or the other.
TEST(LocUnits, FormattingDuringRebuilds)
{
    loc_start();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string t = Q(Q_LEN, 2, 25.4);
            if (t != "25.40 mm" && t != "1.000 in") torn++;
        }
    });
    for (int i = 0; i < 400; i++) loc_set("ui.units", i % 2 ? "imperial" : "metric");
    stop = true;
    reader.join();
    loc_set("ui.units", nullptr);
    EXPECT_EQ(torn.load(), 0);
}
