// kr5sim with a chatter depth cache: the summary's counts across two runs, a place it cannot use.
#include <cstdlib>
#include <string>

#include "child.h"
#include "test_files.h"

namespace {

// Returns the summary's chatter_cache line, found by its two-space indent, or "" when the summary
// has none.
std::string cache_line(const std::string &out)
{
    size_t at = out.find("  \"chatter_cache\": {");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

long long member(const std::string &line, const char *key)
{
    size_t at = line.find(std::string("\"") + key + "\": ");
    // The offset skips the key, its two quotes, the colon and the space, which is strlen(key) + 4.
    // For "hits" that is 8 characters. A missing key gives -1.
    return at == std::string::npos ? -1 : atoll(line.c_str() + at + strlen(key) + 4);
}

// Returns the chatter object's text up to its first closing brace, for comparing two runs.
std::string margin_of(const std::string &out)
{
    size_t at = out.find("\"chatter\": {");
    return at == std::string::npos ? "" : out.substr(at, out.find('}', at) - at);
}

// A short slot 1 mm deep: a few time-domain searches, no best-window search.
const char *SLOT = "$H\nG21 G90\nG10 L2 P1 X-100 Y-75 Z-60\nG54\nS18000 M3\nG4 P1\nG0 X-60 Y0 Z2\n"
                   "G1 Z-1 F600\nG1 X-50 F1200\nG0 Z5\n";

}   // namespace

TEST(ChatterRun, SecondRunHitsWhatTheFirstMissed)
{
    TempDir dir;
    std::string nc = dir / "slot.nc", cache = dir / "depths.bin";
    FILE *f = fopen(nc.c_str(), "w");
    fputs(SLOT, f);
    fclose(f);
    std::vector<const char *> args = {"--chatter-cache", cache.c_str(), "--stock", "50,150,25,125,-60,-80,0.1",
                                      "--tool", "flat 6 n2", KR5_SCENARIOS "/kr5-settings.nc", nc.c_str()};
    // Both runs use one cache file, and b starts only after a has exited.
    Outcome a = run_child(KR5SIM_EXE, args), b = run_child(KR5SIM_EXE, args);
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(b.code, 0) << b.err;
    std::string la = cache_line(a.out), lb = cache_line(b.out);
    ASSERT_NE(la, "") << a.out;
    ASSERT_NE(lb, "") << b.out;
    // The first run starts empty, so every lookup misses and each miss adds one record. The second
    // run hits each of those records, misses none, adds none, and gives the same chatter margins.
    EXPECT_EQ(member(la, "hits"), 0) << la;
    EXPECT_EQ(member(la, "records"), member(la, "misses")) << la;
    EXPECT_EQ(member(lb, "hits"), member(la, "misses")) << la << "\n" << lb;
    EXPECT_EQ(member(lb, "misses"), 0) << lb;
    EXPECT_EQ(member(lb, "records"), member(la, "records")) << lb;
    EXPECT_EQ(margin_of(a.out), margin_of(b.out));
}

TEST(ChatterRun, CacheItCannotKeepIsToldAndTheRunGoesOn)
{
    TempDir dir;
    std::string plain = dir / "plain", nc = dir / "empty.nc";
    // Opening with "w" and closing at once creates both files empty.
    for (const std::string &p : {plain, nc}) fclose(fopen(p.c_str(), "w"));
    std::string bad = plain + "/depths.bin";
    // The cache path lies under a regular file. The run must say so on stderr, still exit 0, and
    // print no cache line.
    Outcome r = run_child(KR5SIM_EXE, {"--chatter-cache", bad.c_str(), nc.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "kr5sim: the chatter depths cannot be kept in " + bad + "\n");
    EXPECT_EQ(cache_line(r.out), "");
    // With "off" no cache is used, so the summary has no cache line either.
    r = run_child(KR5SIM_EXE, {"--chatter-cache", "off", nc.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(cache_line(r.out), "");
}
