// Settings importer: storage record checks and the private kernel's one-call-at-a-time rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/imp.h"
#include "foundation/crc16.h"

namespace {

// A record as the kernel stores it: "10NK", 12 bytes, length, CRC, then the contents.
std::vector<uint8_t> record(size_t n)
{
    // Bytes 4 to 15 stay zero. The length and CRC are little-endian, and the CRC covers only the
    // contents from byte 20 on.
    std::vector<uint8_t> r(20 + n);
    memcpy(r.data(), "10NK", 4);
    for (size_t i = 0; i < n; i++) r[20 + i] = (uint8_t)(i * 7 + 1);
    uint16_t crc = crc16_ccitt(r.data() + 20, n);
    r[16] = (uint8_t)n;
    r[17] = (uint8_t)(n >> 8);
    r[18] = (uint8_t)crc;
    r[19] = (uint8_t)(crc >> 8);
    return r;
}

TEST(Imp, Crc16CcittFalse)
{
    // The standard check value of CRC-16/CCITT-FALSE for "123456789" is 0x29B1. With no input, the
    // CRC is its initial value 0xFFFF.
    EXPECT_EQ(crc16_ccitt((const uint8_t *)"123456789", 9), 0x29B1);
    EXPECT_EQ(crc16_ccitt(nullptr, 0), 0xFFFF);
}

TEST(Imp, RecordCheck)
{
    struct Case {
        const char *what;
        size_t n;
        void (*spoil)(std::vector<uint8_t> &r);
        bool reads;
    } cases[] = {
        {"well formed", 404, nullptr, true},
        {"shortest", 1, nullptr, true},
        {"longest", 1004, nullptr, true},
        {"wrong mark", 404, [](std::vector<uint8_t> &r) { r[0] = 'X'; }, false},
        {"mark in the other byte order", 404, [](std::vector<uint8_t> &r) { memcpy(r.data(), "KN01", 4); }, false},
        {"length 0", 404, [](std::vector<uint8_t> &r) { r[16] = r[17] = 0; }, false},
        {"length 1005", 1005, nullptr, false},
        {"shorter than its length", 404, [](std::vector<uint8_t> &r) { r.pop_back(); }, false},
        {"bad CRC", 404, [](std::vector<uint8_t> &r) { r[18] ^= 1; }, false},
        {"contents changed", 404, [](std::vector<uint8_t> &r) { r[100] ^= 0x40; }, false},
        {"shorter than the head", 404, [](std::vector<uint8_t> &r) { r.resize(19); }, false},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> r = record(c.n);
        if (c.spoil) c.spoil(r);
        EXPECT_EQ(kn_twin_flash_reads(r.data(), r.size()), c.reads) << c.what;
    }
    // Bytes after the record do not matter.
    std::vector<uint8_t> r = record(404);
    // Padding with erased-flash bytes beyond the stated length must not affect the check.
    r.resize(4096, 0xFF);
    EXPECT_TRUE(kn_twin_flash_reads(r.data(), r.size()));
}

TEST(Imp, SecondCallWhileOneRunsFailsAtOnce)
{
    std::vector<uint8_t> r = record(404);
    char text[64] = "untouched";
    // Setting imp_busy pretends a call is already running. Both calls that need the private kernel
    // must refuse at once, and they must leave the output buffer alone.
    imp_busy.store(1);
    EXPECT_EQ(kn_twin_settings_text(r.data(), r.size(), text, sizeof text), 0);
    EXPECT_STREQ(text, "untouched");
    EXPECT_FALSE(kn_twin_flash_generic(r.data(), r.size()));
    EXPECT_TRUE(kn_twin_flash_reads(r.data(), r.size()));   // needs no private kernel
    imp_busy.store(0);
}

TEST(Imp, ListingAsksFourQuestionsAndFitsTheBuffer)
{
    std::vector<char> text(8192);
    // With no record given, the listing still succeeds and must show the four commands in this
    // order, each at the start of a line.
    ASSERT_EQ(kn_twin_settings_text(nullptr, 0, text.data(), text.size()), 1);
    std::string t = text.data();
    size_t at = 0;
    for (const char *cmd : {"> $I", "> $$", "> $#", "> $N"}) {
        size_t p = t.find(cmd, at);
        ASSERT_NE(p, std::string::npos) << cmd << " in " << t;
        EXPECT_TRUE(p == 0 || t[p - 1] == '\n') << cmd;
        at = p + 1;
    }
    // The busy flag must be clear again after a finished call, or every later call would fail.
    EXPECT_EQ(imp_busy.load(), 0);

    char small[10];
    // A 10-byte buffer receives the first 9 characters of the same listing plus the terminator.
    ASSERT_EQ(kn_twin_settings_text(nullptr, 0, small, sizeof small), 1);
    EXPECT_EQ(std::string(small), t.substr(0, 9));
}

}  // namespace
