// The messages part: today's audit entries into messages with their icons, and when the part
// looks at the log again.
#include "panels_env.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"

// Each test gets a fresh temporary folder as the audit folder and today's UTC date, so file()
// names the one file that ReadMessages is expected to read.
struct ShopMessages : PanelTest {
    std::string dir, day;
    void SetUp() override
    {
        PanelTest::SetUp();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/kr5-shopmsg-XXXXXX";
        dir = mkdtemp(tmpl);
        char iso[64];
        plat_time_iso(iso, sizeof iso, plat_utc());
        // Keeps only the date part of the ISO stamp, its first ten characters, because the day
        // file and every record's ts begin with it.
        day.assign(iso, 10);
        audit_set_dir(dir.c_str());
    }
    void TearDown() override
    {
        // The audit folder is unset first. The file is then removed before the folder, because
        // removing a folder only works once it is empty.
        audit_set_dir(nullptr);
        std::remove(file().c_str());
        std::remove(dir.c_str());
        PanelTest::TearDown();
    }
    // Matches the daily file name that today's records are appended to, so put() and the part see
    // the same file.
    std::string file() const { return dir + "/audit-" + day + ".jsonl"; }
    // Appends records (lines without the time stamp's member) to today's file, oldest first.
    void put(const std::vector<std::string> &recs, const char *time = "T10:00:00+00:00")
    {
        FILE *f = fopen(file().c_str(), "a");
        // ASSERT_TRUE here only returns from put(), so a test that calls it goes on running after
        // the failure is recorded.
        ASSERT_TRUE(f);
        // Each record becomes one JSON line whose ts is the day plus the given time suffix. The
        // default suffix is what the part shows as "10:00:00".
        for (const std::string &r : recs) fprintf(f, "{\"ts\":\"%s%s\",%s}\n", day.c_str(), time, r.c_str());
        fclose(f);
    }
};

// Each case empties the file first, so msgs holds exactly that one record. The cases run from the
// most specific rule down: a severity outranks the ai category, and that outranks the act name.
TEST_F(ShopMessages, IconsAndColoursByTheFirstRuleThatMatches)
{
    struct {
        const char *rec, *icon;
        token_ref colour;
        bool ai;
    } cases[] = {
        {"\"sev\":\"error\",\"cat\":\"ai\",\"msg\":\"m\"", "alert", &Tokens::bad, true},
        {"\"sev\":\"warn\",\"cat\":\"ai\",\"msg\":\"m\"", "alert", &Tokens::warn, true},
        {"\"cat\":\"ai\",\"act\":\"job.done\",\"msg\":\"m\"", "ai", &Tokens::violet, true},
        {"\"act\":\"job.done\",\"msg\":\"m\"", "check", &Tokens::good, false},
        {"\"act\":\"machine.unhomed\",\"msg\":\"m\"", "check", &Tokens::good, false},
        {"\"act\":\"spindle.power_on\",\"msg\":\"m\"", "power", &Tokens::ink_faint, false},
        {"\"act\":\"operator.mains_off\",\"msg\":\"m\"", "power", &Tokens::ink_faint, false},
        {"\"act\":\"cycle.hold\",\"msg\":\"m\"", "play", &Tokens::good, false},
        {"\"act\":\"program.run_start\",\"msg\":\"m\"", "play", &Tokens::good, false},
        {"\"act\":\"settings.changed\",\"msg\":\"m\"", "info", &Tokens::ink_faint, false},
        {"\"msg\":\"m\"", "info", &Tokens::ink_faint, false},
    };
    for (auto &c : cases) {
        std::remove(file().c_str());
        put({c.rec});
        ShopPart part(top, pe_frame(), 6);
        part.ReadMessages();
        ASSERT_EQ(part.msgs.size(), 1u) << c.rec;
        EXPECT_EQ(part.msgs[0].icon, c.icon) << c.rec;
        // colour is a pointer to a Tokens member, applied to the live tok so the expectation
        // follows the current theme.
        EXPECT_EQ(part.msgs[0].colour, tok.*c.colour) << c.rec;
        EXPECT_EQ(part.msgs[0].ai, c.ai) << c.rec;
        EXPECT_EQ(part.msgs[0].time, "10:00:00");
    }
}

TEST_F(ShopMessages, TextsLanguageSkipsAndShortStamps)
{
    std::string long_note(2000, 'x');
    // Six records go in. A lang other than i18n_tag() shows msg, a matching lang shows msg_loc,
    // and the system-category record and the record without msg are left out. That leaves four.
    put({"\"msg\":\"english\",\"msg_loc\":\"deutsch\",\"lang\":\"de\"",
         "\"msg\":\"english\",\"msg_loc\":\"local\",\"lang\":\"" + std::string(i18n_tag()) + "\"",
         "\"cat\":\"system\",\"msg\":\"log rotated\"", "\"act\":\"x\"", "\"msg\":\"" + long_note + "\""});
    // A stamp too short to hold a time of day is still kept. Per the expectation below, it is
    // shown exactly as written.
    put({"\"msg\":\"short\""}, "T10");
    ShopPart part(top, pe_frame(), 6);
    part.ReadMessages();
    ASSERT_EQ(part.msgs.size(), 4u);
    EXPECT_EQ(part.msgs[0].time, day + "T10") << "newest first, shown unchanged";
    EXPECT_EQ(part.msgs[1].text, long_note);
    EXPECT_EQ(part.msgs[2].text, "local");
    EXPECT_EQ(part.msgs[3].text, "english");
    pe_render(&part, wxSize(420, 300));   // a 2,000-character message paints within the part
}

// The newest 24 of 40 come out newest first: n39 down to n39 - 23 = n16.
TEST_F(ShopMessages, FortyRecordsGiveTheTwentyFourNewest)
{
    std::vector<std::string> recs;
    for (int i = 0; i < 40; i++) recs.push_back("\"msg\":\"n" + std::to_string(i) + "\"");
    put(recs);
    ShopPart part(top, pe_frame(), 6);
    part.ReadMessages();
    ASSERT_EQ(part.msgs.size(), 24u);
    EXPECT_EQ(part.msgs.front().text, "n39");
    EXPECT_EQ(part.msgs.back().text, "n16");
}

TEST_F(ShopMessages, NoFolderGivesAnEmptyList)
{
    ShopPart part(top, pe_frame(), 6);
    // A placeholder entry shows that ReadMessages empties the list rather than only appending to
    // it.
    part.msgs.push_back({});
    audit_set_dir("/proc/kr5-none/audit");
    // Seeded with "x" so the check below proves audit_stamp overwrote it with an empty string for
    // a folder that cannot exist.
    char stamp[64] = "x";
    audit_stamp(stamp, sizeof stamp);
    EXPECT_STREQ(stamp, "");
    part.ReadMessages();
    EXPECT_TRUE(part.msgs.empty());
}

// Timeline of the test: at 0 s there is no file, at 1 s too soon, at 2 s one read, at 7 s an
// unchanged stamp, then a forced sync reads again. total() is the running count of reads.
TEST_F(ShopMessages, LooksEveryTwoSecondsOnlyOnAChangedStampUnlessForced)
{
    Counted<ShopPart> part(top, pe_frame(), 6);
    part.Sync(false);
    EXPECT_EQ(part.total(), 0) << "no file today: the stamp stays empty";
    put({"\"msg\":\"a\""});
    pe.now += 1;
    part.Sync(false);
    EXPECT_EQ(part.total(), 0) << "less than 2 s since the last look";
    pe.now += 1;
    part.Sync(false);
    EXPECT_EQ(part.total(), 1);
    EXPECT_EQ(part.msgs.size(), 1u);
    pe.now += 5;
    part.Sync(false);
    EXPECT_EQ(part.total(), 1) << "unchanged stamp";
    // The file changes behind the part's back but only a forced sync may read it at once.
    FILE *f = fopen(file().c_str(), "a");
    fputs("", f);
    fclose(f);
    // Emptying msgs by hand shows that the forced read rebuilds the list from the file instead of
    // keeping the old entries.
    part.msgs.clear();
    // true skips both the two-second wait and the stamp comparison.
    part.Sync(true);
    EXPECT_EQ(part.total(), 2);
    EXPECT_EQ(part.msgs.size(), 1u);
}
