// SHA-256 against the FIPS 180-4 examples, fed whole and in pieces, through the CPU's SHA
// instructions where there are any and through the portable code.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/sha256.h"

namespace {

// One-shot digest as 64 lowercase hex characters.
std::string hex(const std::string &s)
{
    char out[65];
    sha256_hex(s.data(), s.size(), out);
    return out;
}

// Formats a 32-byte digest the same way as sha256_hex, so piecewise digests compare with hex().
std::string hex_of(const uint8_t d[32])
{
    char out[65];
    for (int i = 0; i < 32; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// Feeds msg in pieces of 0 to most bytes drawn from rng; empty pieces are allowed, and the loop
// ends only once every byte is added.
std::string digest_in_pieces(const std::string &msg, std::mt19937 &rng, size_t most)
{
    sha256_ctx c;
    uint8_t d[32];
    sha256_init(&c);
    for (size_t at = 0; at < msg.size();) {
        size_t n = std::min(msg.size() - at, (size_t)(rng() % (most + 1)));
        sha256_add(&c, msg.data() + at, n);
        at += n;
    }
    sha256_end(&c, d);
    return hex_of(d);
}

// Runs a check once per way of compressing blocks that this machine has.
template <class Fn>
void each_path(Fn check)
{
    // The instruction path runs first and only when sha256_hardware reports it; the portable path
    // always runs.
    for (bool portable : {false, true}) {
        if (!portable && !sha256_hardware()) continue;
        SCOPED_TRACE(portable ? "portable" : "SHA instructions");
        sha256_force_portable(portable);
        check();
    }
    // Puts the default choice back so later tests use it.
    sha256_force_portable(false);
}

}  // namespace

TEST(Sha256, KnownDigests)
{
    struct { std::string in; const char *hex; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    each_path([&] {
        for (auto &c : cases) EXPECT_EQ(hex(c.in), c.hex) << c.in.substr(0, 60);
    });
}

// Every pair of cut points 0 ≤ i ≤ j ≤ 150, empty pieces included, must give the one-shot digest.
// 150 bytes cross the block boundaries at 64 and 128, so pieces both end inside a block and span
// one.
TEST(Sha256, AnySplitGivesTheSameDigest)
{
    std::string msg;
    // Bytes depend on their position, so a piece added in the wrong place changes the digest.
    for (int i = 0; i < 150; i++) msg += (char)(i * 37 + 11);
    each_path([&] {
        const std::string whole = hex(msg);
        for (size_t i = 0; i <= msg.size(); i++) {
            for (size_t j = i; j <= msg.size(); j++) {
                sha256_ctx c;
                uint8_t d[32];
                sha256_init(&c);
                sha256_add(&c, msg.data(), i);
                sha256_add(&c, msg.data() + i, j - i);
                sha256_add(&c, msg.data() + j, msg.size() - j);
                sha256_end(&c, d);
                ASSERT_EQ(hex_of(d), whole) << "split at " << i << " and " << j;
            }
        }
    });
}

// Random messages fed in random pieces, some many blocks long, come out the same either way.
TEST(Sha256, BothPathsAgreeOnRandomPieces)
{
    if (!sha256_hardware()) GTEST_SKIP() << "no SHA instructions here: only the portable code runs";
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        // The first 200 rounds use messages under 300 bytes; the rest go up to 19999 bytes, which
        // is many 64-byte blocks.
        std::string msg(rng() % (round < 200 ? 300 : 20000), 0);
        for (char &ch : msg) ch = (char)rng();
        // Piece limits cycle through 8, 100 and 5000 bytes: well inside a block, across one or
        // two, and across many.
        size_t most = round % 3 == 0 ? 8 : round % 3 == 1 ? 100 : 5000;
        // Seeded with the round, so the split of a failing round can be replayed alone.
        std::mt19937 split(round);
        std::string fast = digest_in_pieces(msg, split, most);
        // Only the one-shot portable digest is computed with the override on; it is switched off
        // again before the next round's pieces.
        sha256_force_portable(true);
        std::string portable = hex(msg);
        sha256_force_portable(false);
        ASSERT_EQ(fast, portable) << "length " << msg.size() << ", pieces up to " << most;
    }
}
