// Part library: slugs, ids, listing, update, the trash and its purge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/parts.h"
#include "prog/progstore.h"
#include "test_files.h"

namespace {

// Exercises the part library: slugs made from names, ids with a prefix and a count suffix for
// repeats, path checks on ids, in-place updates, the trash and its purge. Library points the
// program store at a work folder inside a temporary directory and installs fake_now as the
// library's clock, so each test sets the time through g_now. The destructor undoes both. g_now is
// shared across tests and starts at 1.8e9 seconds; the trash tests move it forward past the
// thirty-day limit.
double g_now = 1.8e9;
double fake_now(void) { return g_now; }

struct Library {
    TempDir dir;
    Library()
    {
        progstore_set_root((dir / "work").c_str());
        parts_set_clock(fake_now);
    }
    ~Library()
    {
        progstore_set_root(nullptr);
        parts_set_clock(nullptr);
    }
    // Creates an id for name, then writes a minimal record with no tags under it.
    std::string make(const char *name)
    {
        char id[200], msg[300];
        EXPECT_TRUE(parts_create(name, id, sizeof id, nullptr, 0, msg, sizeof msg)) << msg;
        std::string rec = std::string("{\"part\":1,\"name\":\"") + name + "\",\"tags\":[]}";
        EXPECT_TRUE(parts_write(id, rec.c_str(), msg, sizeof msg)) << msg;
        return id;
    }
    // Returns the live list or the trash list as JSON text. Listing the trash also drops entries
    // past the limit, which the purge test relies on.
    std::string list(bool trash = false)
    {
        jb_buf b = {};
        if (trash) parts_trash_list(&b);
        else parts_list(0, &b);
        std::string s = b.text;
        jb_free(&b);
        return s;
    }
};

TEST(Parts, Slugs)
{
    std::string l45(45, 'a');
    std::string cross = std::string(39, 'b') + "Ø";   // the two-byte letter would end at byte 41
    // Spaces and punctuation collapse into one underscore, and invalid bytes are dropped. A name
    // with no letters or digits left becomes "part".
    const char *cases[][2] = {{"Ø6 H7 bushing, front", "Ø6_H7_bushing_front"},
                              {"?!, .", "part"},
                              {l45.c_str(), nullptr},
                              {cross.c_str(), nullptr},
                              {"a\xff\xfe b", "a_b"}};
    for (auto &c : cases) {
        char buf[64];
        parts_slug(c[0], buf, sizeof buf);
        // Cases with no expected slug have their lengths checked after the loop instead.
        if (c[1]) {
            EXPECT_STREQ(buf, c[1]) << c[0];
        }
    }
    char buf[64];
    parts_slug(l45.c_str(), buf, sizeof buf);
    // Slugs keep at most 40 bytes. In the cross case the two-byte letter would straddle that
    // limit, so it is dropped whole and 39 bytes remain.
    EXPECT_EQ(strlen(buf), 40u);
    parts_slug(cross.c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(39, 'b'));
}

TEST(Parts, IdsAreCheckedAndSameSecondNamesCount)
{
    Library lib;
    std::string a = lib.make("Ø6 H7 bushing, front"), b = lib.make("Ø6 H7 bushing, front"),
                c = lib.make("Ø6 H7 bushing, front");
    // Three parts with the same name, created within one clock second, get -2 and -3 suffixes on
    // the first id.
    EXPECT_EQ(b, a + "-2");
    EXPECT_EQ(c, a + "-3");
    // The id's first 16 bytes come before the slug; the two-byte Ø starts the slug.
    EXPECT_EQ(a.substr(16), "Ø6_H7_bushing_front");
    char p[1400];
    std::string long_id(200, 'x');
    // These are rejected: a leading dot, either kind of slash, an empty id and a 200-byte id. The
    // next line shows that 199 bytes is accepted.
    for (const char *bad : {".x", "a/b", "a\\b", "", long_id.c_str()})
        EXPECT_FALSE(parts_path(bad, nullptr, p, sizeof p)) << bad;
    EXPECT_TRUE(parts_path(std::string(199, 'x').c_str(), "part.json", p, sizeof p));
    EXPECT_NE(std::string(p).find("/work/Parts/"), std::string::npos);
}

TEST(Parts, UpdateRewritesMembersInPlace)
{
    Library lib;
    std::string id = lib.make("plate");
    char msg[300];
    // Tags must be a list of strings, so a number in the list is refused with an example in the
    // message.
    EXPECT_FALSE(parts_update(id.c_str(), nullptr, "[\"a\", 2]", nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, "tags: a list of words, e.g. [\"customer A\", \"aluminium\"]");
    char *before = parts_read(id.c_str());
    // An update with every member null leaves the file byte for byte the same.
    EXPECT_TRUE(parts_update(id.c_str(), nullptr, nullptr, nullptr, msg, sizeof msg));
    char *same = parts_read(id.c_str());
    EXPECT_STREQ(before, same);
    free(before);
    free(same);
    EXPECT_TRUE(parts_update(id.c_str(), "Plate 2", "[\"x\"]", "hi", msg, sizeof msg)) << msg;
    char *after = parts_read(id.c_str());
    // The record is rewritten with one-space indentation, and existing members keep their order.
    // Notes, absent before, is appended at the end.
    EXPECT_STREQ(after, "{\n \"part\": 1,\n \"name\": \"Plate 2\",\n \"tags\": [\"x\"],\n \"notes\": \"hi\"\n}\n");
    free(after);
    EXPECT_FALSE(parts_update("nope", "n", nullptr, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, "no such record: nope");
}

TEST(Parts, TrashKeepsRecordsThirtyDays)
{
    Library lib;
    // g_now is shared by all tests, so it is reset before any times are compared.
    g_now = 1.8e9;
    char msg[300];
    std::string a = lib.make("a"), b = lib.make("b");
    ASSERT_TRUE(parts_delete(a.c_str(), msg, sizeof msg)) << msg;
    g_now += 1;
    ASSERT_TRUE(parts_delete(b.c_str(), msg, sizeof msg)) << msg;
    // deleted_s holds the clock's seconds at deletion; b was deleted one second after a.
    EXPECT_NE(lib.list(true).find("\"deleted_s\":1800000001"), std::string::npos);
    EXPECT_EQ(lib.list(), "[]");
    // Restored and deleted again: the trash holds it once.
    ASSERT_TRUE(parts_restore(b.c_str(), msg, sizeof msg)) << msg;
    EXPECT_EQ(lib.list().find("deleted"), std::string::npos);
    ASSERT_TRUE(parts_delete(b.c_str(), msg, sizeof msg)) << msg;
    // 30 days and a second after a's deletion, exactly 30 days after b's.
    g_now = 1.8e9 + 2592001;
    std::string trash = lib.list(true);
    EXPECT_EQ(trash.find("\"id\":\"" + a + "\""), std::string::npos);
    EXPECT_NE(trash.find("\"id\":\"" + b + "\""), std::string::npos);
    EXPECT_FALSE(parts_restore(a.c_str(), msg, sizeof msg));
    EXPECT_EQ(std::string(msg), "no record " + a + " in the trash");
}

TEST(Parts, PurgeNeverFollowsALinkOutOfTheTrash)
{
    Library lib;
    std::string a = lib.make("a");
    char dir[1400], msg[300];
    ASSERT_TRUE(parts_path(a.c_str(), nullptr, dir, sizeof dir));
    std::string outside = lib.dir / "outside";
    ASSERT_TRUE(plat_mkdir(outside.c_str()));
    FILE *f = fopen((outside + "/keep").c_str(), "w");
    fclose(f);
    // A link inside the part's folder points at a directory outside the library.
    ASSERT_EQ(symlink(outside.c_str(), (std::string(dir) + "/link").c_str()), 0);
    ASSERT_TRUE(parts_delete(a.c_str(), msg, sizeof msg));
    // Past the 30-day limit, so the next trash listing purges the record.
    g_now += 2592000 + 100;
    lib.list(true);
    // The purge removed the link, but left the file it pointed to in place.
    EXPECT_TRUE(plat_file_exists((outside + "/keep").c_str()));
    EXPECT_EQ(lib.list(true), "[]");
}

}  // namespace
