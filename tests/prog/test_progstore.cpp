// Program store: versions, side records, folder names, extras.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"
#include "test_files.h"

namespace {

struct Store {
    TempDir dir;
    Store() { progstore_set_root(dir.path.c_str()); }
    ~Store() { progstore_set_root(nullptr); }
    // Returns the version number the store gives the save; *unchanged is written only if asked
    // for.
    int save(const char *name, const char *text, bool *unchanged = nullptr)
    {
        char path[1200], msg[400];
        bool u = false;
        int v = progstore_save(name, text, "", "r", 0, nullptr, &u, path, sizeof path, msg, sizeof msg);
        if (unchanged) *unchanged = u;
        return v;
    }
    std::string meta(const char *folder, int v)
    {
        char p[64];
        snprintf(p, sizeof p, "%s/v%04d.json", folder, v);
        auto b = file_bytes(dir / p);
        return std::string(b.begin(), b.end());
    }
};

TEST(ProgStore, SameTextIsUnchangedAndAFinalLineFeedIsANewVersion)
{
    Store s;
    bool u = true;
    EXPECT_EQ(s.save("Bracket rev.NC", "G0 X1\nM30", &u), 1);
    EXPECT_FALSE(u);
    // A leading directory and the extension's case are ignored, so this is the same program and
    // stays version 1.
    EXPECT_EQ(s.save("/x/Bracket rev.nc", "G0 X1\nM30", &u), 1);
    EXPECT_TRUE(u);
    EXPECT_EQ(s.save("Bracket rev.nc", "G0 X1\nM30\n", &u), 2);
    EXPECT_FALSE(u);
    EXPECT_TRUE(plat_dir_is((s.dir / "Bracket_rev").c_str()));
    EXPECT_NE(s.meta("Bracket_rev", 1).find("\"author\":\"user\",\"reason\":\"r\",\"parent\":0,\"hash\":\""),
              std::string::npos);
    // "G0 X1\nM30" has 2 lines and 5+1+3=9 bytes.
    EXPECT_NE(s.meta("Bracket_rev", 1).find("\"lines\":2,\"bytes\":9}\n"), std::string::npos);
    char msg[200];
    // Version 0 loads the latest version.
    char *t = progstore_load("Bracket rev.nc", 0, msg, sizeof msg);
    ASSERT_TRUE(t);
    EXPECT_STREQ(t, "G0 X1\nM30\n");
    free(t);
    EXPECT_EQ(progstore_load("Bracket rev.nc", 3, msg, sizeof msg), nullptr);
    EXPECT_STREQ(msg, "Bracket rev.nc has no version 3");
    // No temporary is left beside the versions.
    int files = 0;
    plat_list_dir((s.dir / "Bracket_rev").c_str(), [](const char *, long long, void *u) { ++*(int *)u; }, &files);
    // Two versions, each with one .nc and one .json file, make 4 entries.
    EXPECT_EQ(files, 4);
}

TEST(ProgStore, LinesAndHash)
{
    // A final line without a line feed still counts; a trailing feed does not add an empty line.
    EXPECT_EQ(progstore_lines("a\nb", 3), 2);
    EXPECT_EQ(progstore_lines("a\n", 2), 1);
    EXPECT_EQ(progstore_lines("", 0), 0);
    EXPECT_EQ(progstore_hash("", 0), 0x14650fb0739d0383ull);
    // Each byte is XORed into the running value, which is then multiplied; one step is traced here
    // for "a".
    EXPECT_EQ(progstore_hash("a", 1), (0x14650fb0739d0383ull ^ 'a') * 0x100000001b3ull);
}

TEST(ProgStore, FolderNames)
{
    // Directories under either slash are dropped, and .nc or .tap is removed in any case. Other
    // extensions stay, and only the last dot is considered. ".nc" alone is kept. Empty or
    // dots-only names become "program".
    const char *cases[][2] = {{"Bracket rev.nc", "Bracket_rev"}, {"C:\\x\\Bracket rev.NC", "Bracket_rev"},
                              {"...", "program"},          {"a.b.c.nc", "a.b.c"},
                              {"x.toolong", "x.toolong"},  {"notes.backup", "notes.backup"},
                              {".nc", ".nc"},              {"Ø6 part.tap", "Ø6_part"},
                              {"", "program"}};
    for (auto &c : cases) {
        char buf[200];
        progstore_folder_name(c[0], buf, sizeof buf);
        EXPECT_STREQ(buf, c[1]) << c[0];
    }
}

TEST(ProgStore, GapEndsTheVersionsAndTheNextSaveFillsIt)
{
    Store s;
    ASSERT_EQ(s.save("p", "1"), 1);
    ASSERT_EQ(s.save("p", "2"), 2);
    ASSERT_EQ(s.save("p", "3"), 3);
    ASSERT_TRUE(plat_remove((s.dir / "p/v0002.nc").c_str()));
    // With v0002.nc gone, the versions end at 1 even though v0003 exists, so the next save fills
    // 2.
    EXPECT_EQ(progstore_last("p"), 1);
    EXPECT_EQ(s.save("p", "again"), 2);
}

TEST(ProgStore, TwoWritersNeverShareAVersion)
{
    Store s;
    std::vector<int> got[2];
    auto run = [&](int w) {
        for (int i = 0; i < 25; i++) {
            char text[32], path[1200], msg[400];
            snprintf(text, sizeof text, "w%d %d\n", w, i);
            bool u;
            got[w].push_back(progstore_save("p", text, "", "", 0, nullptr, &u, path, sizeof path, msg, sizeof msg));
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    std::set<int> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // 50 distinct numbers ending at 50 show that no version was handed out twice or skipped.
    EXPECT_EQ(all.size(), 50u);
    EXPECT_EQ(progstore_last("p"), 50);
}

TEST(ProgStore, ListsProgramsAndExtras)
{
    Store s;
    s.save("a.nc", "x");
    s.save("a.nc", "y");
    char msg[200];
    EXPECT_TRUE(progstore_put_extra("a.nc", 2, "ops", "{\"k\":1}", msg, sizeof msg));
    // Extras attach only to existing versions, and names with path parts are refused.
    EXPECT_FALSE(progstore_put_extra("a.nc", 3, "ops", "{}", msg, sizeof msg));
    EXPECT_STREQ(msg, "no version 3 of a.nc");
    EXPECT_FALSE(progstore_put_extra("a.nc", 1, "../x", "{}", msg, sizeof msg));
    char *e = progstore_get_extra("a.nc", 2, "ops");
    ASSERT_TRUE(e);
    EXPECT_STREQ(e, "{\"k\":1}");
    free(e);
    jb_buf b = {};
    progstore_list("a", &b);
    char err[64];
    json_node *l = json_parse(b.text, err, sizeof err);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->count, 2u);
    EXPECT_EQ(json_num(json_get(json_at(l, 1), "version"), 0), 2);
    json_free(l);
    jb_free(&b);
    EXPECT_EQ(progstore_programs(&b), 1);
    // Programs are listed by folder name, so "a.nc" appears as "a".
    EXPECT_EQ(std::string(b.text).rfind("[{\"name\":\"a\",\"versions\":2,\"time\":", 0), 0u);
    jb_free(&b);
}

}  // namespace
