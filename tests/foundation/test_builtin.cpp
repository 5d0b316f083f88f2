// The embedded file table and the packer that builds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/builtin.h"
#include "test_util.h"

namespace {

// A second table packed from tests/foundation/data/packed.txt by the same build step.
#include "packed_table.inc"

// Checks the table of embedded files that builtin_list returns and builtin_find searches, and a
// second table, files, packed from a small list by the same build step. Each entry is a name and a
// begin/end byte range, and content turns that range into a string that keeps any NUL bytes inside
// it. The order test pins a few indices, the content test walks BUILTIN_LIST line by line against
// the table, and the packer test fixes the bytes of the four packed entries.
std::string content(const builtin_file &f) { return std::string(f.begin, f.end - f.begin); }

}  // namespace

TEST(Builtin, ListHoldsEveryFileInOrder)
{
    int n = -1;
    const builtin_file *first = builtin_list(&n);
    // The table holds 90 entries in a fixed order; the spot checks break if an entry is added,
    // removed or moved.
    ASSERT_EQ(n, 90);
    EXPECT_STREQ(first[0].name, "/twin/web/index.html");
    EXPECT_STREQ(first[18].name, "/out/web/kr5.glb");
    EXPECT_STREQ(first[19].name, "/twin/examples/index.json");
    EXPECT_STREQ(first[20].name, "/twin/examples/e01_motor_mount/example.json");
    EXPECT_STREQ(first[39].name, "/twin/examples/e14_isogrid_panel/e14_isogrid_panel.nc");
    EXPECT_STREQ(first[60].name, "@lang/de.po");
    EXPECT_STREQ(first[65].name, "@lang/kr5sim.pot");
    EXPECT_STREQ(first[66].name, "@notices/parts.json");
    EXPECT_STREQ(first[87].name, "@kr5-kernel.nvs");
    EXPECT_STREQ(first[88].name, "@fonts/NotoSans-Regular.ttf");
    EXPECT_STREQ(first[89].name, "@machine/hero.png");
    EXPECT_TRUE(builtin_available());
}

TEST(Builtin, FindTakesTheExactName)
{
    int n;
    const builtin_file *first = builtin_list(&n);
    EXPECT_EQ(builtin_find("/twin/web/index.html"), first);
    EXPECT_EQ(builtin_find("@kr5-kernel.nvs"), first + 87);
    // builtin_find compares the whole name byte for byte: no slash is added or removed, case is
    // not folded, the path is not cleaned up, and an empty or partial name finds nothing.
    for (const char *name : {"twin/web/index.html", "/TWIN/web/index.html", "/twin/web/Index.html",
                             "/twin/web/../web/index.html", "//twin/web/index.html", "", "@lang"})
        EXPECT_EQ(builtin_find(name), nullptr) << name;
    // Every name finds its own entry, so no name appears earlier in the table under a lower index.
    for (int i = 0; i < n; i++) EXPECT_EQ(builtin_find(first[i].name), first + i) << first[i].name;
}

// Each entry holds exactly the bytes of its file (empty while the file does not exist yet),
// followed by a NUL outside the content.
TEST(Builtin, EntriesHoldTheirFilesFollowedByNul)
{
    // BUILTIN_LIST gives one file per line as a name, a tab and a source path, in table order.
    std::ifstream list(BUILTIN_LIST);
    ASSERT_TRUE(list) << BUILTIN_LIST;
    int n;
    const builtin_file *f = builtin_list(&n);
    std::string line;
    int i = 0;
    while (std::getline(list, line)) {
        ASSERT_LT(i, n);
        size_t tab = line.find('\t');
        EXPECT_EQ(line.substr(0, tab), f[i].name);
        // want is the source file's bytes, compared with the entry's range.
        std::string want = slurp(line.substr(tab + 1));
        EXPECT_EQ(content(f[i]), want) << f[i].name;
        // The byte at end lies outside the content and must be NUL.
        EXPECT_EQ(*f[i].end, '\0') << f[i].name;
        i++;
    }
    // The list and the table must end together.
    EXPECT_EQ(i, n);
}

TEST(Builtin, PackerKeepsBytesAndPacksMissingFilesEmpty)
{
    // packed_table.inc defines files with exactly four entries.
    ASSERT_EQ(sizeof files / sizeof files[0], 4u);
    struct { const char *name, *bytes; size_t size; } want[] = {
        {"/hello.txt", "hello, table\n", 13},
        {"@bytes.bin", "\x00\x01\xff\x00" "binary", 10},
        {"@empty.txt", "", 0},
        {"@missing.txt", "", 0},
    };
    for (size_t i = 0; i < 4; i++) {
        EXPECT_STREQ(files[i].name, want[i].name);
        // The std::string built with an explicit size keeps the NUL bytes of the binary entry, 10
        // bytes in all.
        EXPECT_EQ(content(files[i]), std::string(want[i].bytes, want[i].size)) << want[i].name;
        EXPECT_EQ(*files[i].end, '\0') << want[i].name;
    }
    // Thanks to the trailing NUL, begin works as a C string for text content.
    EXPECT_STREQ(files[0].begin, "hello, table\n");
}
