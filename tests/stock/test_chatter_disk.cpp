// The chatter depth cache file: its header, its records, its repair, and the lattice's hash.
#include <cstring>
#include <unistd.h>

#include "chatter_util.h"
#include "test_files.h"

using namespace chatter;

namespace {

// Each i gives a different record: key word 1 is i and rpm is 10000 + 200i. For example, rec(2)
// has rpm 10400, kind 2 and result 1.0. Lookups ignore result, so it can carry the answer that is
// checked.
depth_rec_t rec(int i)
{
    depth_rec_t r = {};
    r.key.v[0] = 2, r.key.v[1] = i;
    r.rpm = 10000 + 200.0 * i, r.kind = i % 3, r.here = 8, r.threads = 8;
    r.result = 0.5 * i;
    return r;
}

// A cache of n records under path, closed again.
void filled(const std::string &path, int n)
{
    // The cache starts empty only when path does not exist yet. Every record is both appended and
    // inserted, and the later size checks count 168 appended bytes per record.
    ASSERT_TRUE(chatter_disk_open(path.c_str()));
    for (int i = 0; i < n; i++) {
        depth_rec_t r = rec(i);
        ASSERT_TRUE(disk_append(&r));
        ASSERT_TRUE(disk_insert(&r));
    }
    // Closing here makes each caller reopen the file, so the load path reads the records back from
    // disk.
    chatter_disk_close();
}

// Returns how many records the open kept and checks that stats reports this path. The cache is
// left open, so the caller must close it.
int records_after_open(const std::string &path)
{
    EXPECT_TRUE(chatter_disk_open(path.c_str()));
    int n;
    const char *p;
    chatter_disk_stats(&n, nullptr, nullptr, &p);
    EXPECT_STREQ(p, path.c_str());
    return n;
}

// Writes exactly these bytes over path, to plant damaged or hand-built cache files.
void put(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

}   // namespace

TEST(ChatterDisk, NewFileIsItsHeader)
{
    TempDir dir;
    std::string path = dir / "c.bin";
    EXPECT_EQ(records_after_open(path), 0);
    std::vector<uint8_t> b = file_bytes(path);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(memcmp(b.data(), "FVCHDEP1", 8), 0);
    chatter_disk_close();
    // p starts non-null so that the stats call is seen to write nullptr once the cache is closed.
    const char *p = "x";
    chatter_disk_stats(nullptr, nullptr, nullptr, &p);
    EXPECT_EQ(p, nullptr);
}

TEST(ChatterDisk, RecordsSurviveAndAreFound)
{
    TempDir dir;
    std::string path = dir / "c.bin";
    filled(path, 3);
    // Three records of 168 bytes follow the 16-byte header, which makes 520 bytes.
    EXPECT_EQ(file_bytes(path).size(), 16u + 3 * 168);
    EXPECT_EQ(records_after_open(path), 3);
    depth_rec_t want = rec(1);
    want.result = -1;   // not part of the request
    // Because result is -1 in the request, a match returning 0.5 (rec(1)'s result) shows the
    // answer came from the reloaded file.
    const depth_rec_t *got = disk_find(&want);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->result, 0.5);
    depth_rec_t other = rec(1);
    other.threads = 2;   // another worker count is another entry
    EXPECT_EQ(disk_find(&other), nullptr);
    chatter_disk_close();
}

TEST(ChatterDisk, RepairsDamagedAndForeignFiles)
{
    TempDir dir;
    std::string path = dir / "c.bin";
    struct {
        const char *what;
        int keep;
        void (*spoil)(std::vector<uint8_t> &b);
    } cases[] = {
        {"third record cut short", 2, [](std::vector<uint8_t> &b) { b.resize(16 + 2 * 168 + 100); }},
        {"second record's checksum", 1, [](std::vector<uint8_t> &b) { b[16 + 168 + 152] ^= 1; }},
        {"another key hash", 0, [](std::vector<uint8_t> &b) { b[9] ^= 0x40; }},
        {"another magic", 0, [](std::vector<uint8_t> &b) { b[7] = '2'; }},
        {"short header", 0, [](std::vector<uint8_t> &b) { b.resize(12); }},
    };
    // Each case spoils a fresh three-record file and reopens it. The file must shrink to its
    // original header plus the kept records, with no .tmp file left over. A third record cut to
    // 100 bytes keeps 2, giving 16 + 336 = 352 bytes. A bad checksum in the second record keeps
    // only 1, so the intact third record after it is dropped too.
    for (auto &c : cases) {
        filled(path, 3);
        std::vector<uint8_t> b = file_bytes(path);
        std::vector<uint8_t> head(b.begin(), b.begin() + 16);
        c.spoil(b);
        put(path, b);
        EXPECT_EQ(records_after_open(path), c.keep) << c.what;
        chatter_disk_close();
        std::vector<uint8_t> now = file_bytes(path);
        ASSERT_EQ(now.size(), 16u + 168 * c.keep) << c.what;
        EXPECT_TRUE(std::equal(head.begin(), head.end(), now.begin())) << c.what;
        EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << c.what;
        // Without removing the file, the next case's filled would add to this repaired cache
        // instead of starting anew.
        unlink(path.c_str());
    }
}

TEST(ChatterDisk, DuplicatesAreStoredOnce)
{
    TempDir dir;
    std::string path = dir / "c.bin";
    // Appending a copy of the first record gives three records on disk, 520 bytes, of which two
    // are distinct.
    filled(path, 2);
    std::vector<uint8_t> b = file_bytes(path);
    b.insert(b.end(), b.begin() + 16, b.begin() + 16 + 168);
    put(path, b);
    EXPECT_EQ(records_after_open(path), 2);
    chatter_disk_close();
    EXPECT_EQ(file_bytes(path).size(), b.size());   // a good file is left as it is
}

// The parent of the cache path is a regular file, so nothing can be created there. The open fails
// and the cache has no path.
TEST(ChatterDisk, UnwritablePlaceIsRefused)
{
    TempDir dir;
    std::string file = dir / "plain";
    put(file, {1, 2, 3});
    EXPECT_FALSE(chatter_disk_open((file + "/c.bin").c_str()));
    const char *p = "x";
    chatter_disk_stats(nullptr, nullptr, nullptr, &p);
    EXPECT_EQ(p, nullptr);
}

TEST(ChatterDisk, LatticeHash)
{
    int n = 0;
    uint64_t a = chatter_lattice_fnv(&n);
    EXPECT_EQ(n, 4400);
    EXPECT_EQ(chatter_lattice_fnv(nullptr), a);
    // FNV-1a over the depths, from this cache's own basis.
    uint64_t h = 0x14650fb0739d0383ull;
    // Depth i is 0.01 * 1.004^i, built by square-and-multiply, and its rounding must match the
    // library bit for bit. For example, i = 5 (binary 101) gives 0.01 * 1.004 * 1.004^4. Each
    // depth's 8 bytes are folded in memory order, using the well-known 64-bit FNV prime.
    for (int i = 0; i < 4400; i++) {
        double v = 0.01, f = 1.004;
        for (int bit = i; bit; bit >>= 1) {
            if (bit & 1) v *= f;
            f *= f;
        }
        uint8_t bytes[8];
        memcpy(bytes, &v, 8);
        for (uint8_t x : bytes) h = (h ^ x) * 0x100000001b3ull;
    }
    EXPECT_EQ(a, h);
    EXPECT_EQ(fnv("", 0), 0x14650fb0739d0383ull);
}
