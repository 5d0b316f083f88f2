// Recordings: virtual time in nanoseconds, the VCD's pulses and change rule, the MCAP file's
// sampling, deduplication, sequences and statistics, and the escaping of the text channels.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/rec.h"
#include "sim/sim.h"
#include "test_files.h"

namespace {

// Reads n bytes as a little-endian unsigned value, the byte order MCAP uses for its integers.
uint64_t le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

struct Msg {
    int channel;
    uint32_t seq;
    uint64_t ns;
    std::string text;
};

struct Mcap {
    std::vector<Msg> messages;
    std::vector<uint8_t> stats;   // the Statistics record's body
    bool ends_with_magic = false;
};

// MCAP has magic at both ends and between them records of an opcode byte, an 8-byte length and a
// body; a Message (0x05) holds channel u16, sequence u32, log time u64, publish time u64 and then
// data at offset 22, and Statistics (0x0B) is kept raw.
Mcap read_mcap(const std::string &path)
{
    Mcap m;
    auto b = file_bytes(path);
    const uint8_t magic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
    EXPECT_GE(b.size(), 16u);
    if (b.size() < 16) return m;
    EXPECT_EQ(0, memcmp(b.data(), magic, 8));
    m.ends_with_magic = !memcmp(b.data() + b.size() - 8, magic, 8);
    size_t at = 8;
    // The loop stops before the trailing 8-byte magic, and at must land exactly on it or some
    // length was wrong.
    while (at + 9 <= b.size() - 8) {
        uint8_t op = b[at];
        uint64_t len = le(&b[at + 1], 8);
        const uint8_t *p = &b[at + 9];
        if (op == 0x05)
            m.messages.push_back({(int)le(p, 2), (uint32_t)le(p + 2, 4), le(p + 6, 8),
                                  std::string((const char *)p + 22, len - 22)});
        if (op == 0x0B) m.stats.assign(p, p + len);
        at += 9 + len;
    }
    EXPECT_EQ(at, b.size() - 8);
    return m;
}

rec_sample_t g_sample;
int g_samples;

// Sample source for the recorder: hands out g_sample and counts how often it was asked.
void fake_sample(rec_sample_t *s)
{
    *s = g_sample;
    g_samples++;
}

double pulse_5us(void) { return 5; }

struct RecTest : ::testing::Test {
    TempDir dir;
    void SetUp() override
    {
        // Recorder and simulation state are both reset, so each test starts at tick 0 with nothing
        // open.
        rec_reset();
        sim = sim_rec{};
        g_sample = rec_sample_t{};
        g_sample.state = "Idle";
        g_sample.fault = "";
        g_samples = 0;
        // Only sampling and the pulse length are hooked; the other hooks stay null.
        rec_hook = rec_source{fake_sample, nullptr, pulse_5us, nullptr, nullptr, nullptr};
    }
    void TearDown() override
    {
        rec_reset();
        rec_hook = rec_source{};
    }
    // The VCD's lines after its initial values.
    std::vector<std::string> vcd_changes(const std::string &path)
    {
        auto b = file_bytes(path);
        std::string text(b.begin(), b.end());
        // The value changes are the lines after the $end that closes $dumpvars.
        size_t at = text.find("$end\n", text.find("$dumpvars"));
        std::vector<std::string> lines;
        for (size_t i = at + 5; i < text.size();) {
            size_t nl = text.find('\n', i);
            lines.push_back(text.substr(i, nl - i));
            i = nl + 1;
        }
        return lines;
    }
};

TEST(RecTime, TicksToNanoseconds)
{
    const struct {
        uint64_t tick, ns;
    } cases[] = {{0, 0}, {1, 42}, {12, 500}, {24000000, 1000000000}, {24000001, 1000000042}, {23999999, 999999958}};
    for (auto &c : cases) EXPECT_EQ(rec_ns(c.tick), c.ns) << c.tick;
}

TEST_F(RecTest, AFiveMicrosecondPulseLasts120Ticks)
{
    ASSERT_TRUE(rec_open_vcd((dir / "a.vcd").c_str()));
    rec_start();
    rec_step(1);
    rec_finish();
    // The step at tick 0 raises ! at time 0; 5 µs is 120 ticks at 24 MHz, so it falls at #5000.
    EXPECT_EQ(vcd_changes(dir / "a.vcd"), (std::vector<std::string>{"1!", "#5000", "0!"}));
}

TEST_F(RecTest, ASecondStepCutsThePulseShort)
{
    ASSERT_TRUE(rec_open_vcd((dir / "a.vcd").c_str()));
    rec_start();
    rec_step(1);
    sim.now = 30;
    rec_step(2);   // Y's pulse falls after X's second rise
    sim.now = 60;
    rec_step(1);
    rec_finish();
    // Tick 30 is 1250 ns and tick 60 is 2500 ns; X's second step comes while its pulse is still
    // high, so at 2500 it drops and rises again at once and its new pulse ends at 7500, while Y's,
    // begun at 1250, ends at 6250.
    EXPECT_EQ(vcd_changes(dir / "a.vcd"), (std::vector<std::string>{"1!", "#1250", "1\"", "#2500", "0!", "1!",
                                                                     "#6250", "0\"", "#7500", "0!"}));
}

TEST_F(RecTest, AValueSetTwiceWritesOnceAndChangesInOneTickShareAStamp)
{
    ASSERT_TRUE(rec_open_vcd((dir / "a.vcd").c_str()));
    rec_start();
    sim.now = 24;
    rec_line(3, 1);
    rec_line(3, 1);
    rec_gpio(8, 0, 5);   // dir_x and dir_z
    // Tick 24 is 1000 ns; the repeated rec_line value is written once, and the two gpio bits of 5
    // (bits 0 and 2) change under the same #1000.
    rec_finish();
    auto lines = vcd_changes(dir / "a.vcd");
    // No max-end inputs here: rs485_de is the 25th signal.
    EXPECT_EQ(lines, (std::vector<std::string>{"#1000", "19", "1$", "1&"}));
}

TEST_F(RecTest, TwoSecondsAtRestSample2000TimesAndWriteOneMessagePerChannel)
{
    g_sample.drives = g_sample.spindle = g_sample.work = true;
    g_sample.ctl_on = true;
    ASSERT_TRUE(rec_open_mcap((dir / "a.mcap").c_str()));
    rec_start();
    g_samples = 0;
    // Samples come every millisecond of virtual time, so two seconds give 2000, and identical
    // samples yield one message per channel.
    rec_before_advance(2 * SIM_HZ);
    sim.now = 2 * SIM_HZ;
    rec_finish();
    EXPECT_EQ(g_samples, 2000);
    Mcap m = read_mcap(dir / "a.mcap");
    EXPECT_TRUE(m.ends_with_magic);
    std::map<int, int> per;
    for (auto &x : m.messages) per[x.channel]++;
    // machine, drives, spindle, controller, power, cut; the UI frame has no writer here.
    EXPECT_EQ(per, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {10, 1}}));
    EXPECT_EQ(m.messages[0].ns, 1000000u);   // the first sample, one period in
    EXPECT_EQ(m.messages[0].text.rfind("{\"t\":0.001000,\"pos\":[", 0), 0u);
}

TEST_F(RecTest, SequencesStartAtZeroAndStatisticsAddUp)
{
    ASSERT_TRUE(rec_open_mcap((dir / "a.mcap").c_str()));
    rec_start();
    for (int i = 0; i < 5; i++) {
        // Samples that differ keep deduplication from dropping any.
        g_sample.pos[0] = i;   // every sample differs
        // Each step is 24,000 ticks, 1 ms.
        sim.now = (uint64_t)(i + 1) * 24000;
        rec_before_advance(sim.now);
        rec_out_line("ok");
    }
    rec_finish();
    Mcap m = read_mcap(dir / "a.mcap");
    std::map<int, uint32_t> next;
    // Each channel's sequence numbers run 0, 1, 2 and so on with no gap.
    for (auto &x : m.messages) EXPECT_EQ(x.seq, next[x.channel]++) << x.channel;
    // Statistics body: message count 8, schema count 2, channel count 4, attachment, metadata and
    // chunk counts 4 each, start and end times 8 each, then a 4-byte length and 130 bytes of
    // per-channel counts, 13 entries of channel 2 + count 8.
    ASSERT_EQ(m.stats.size(), 8u + 2 + 4 + 4 + 4 + 4 + 8 + 8 + 4 + 130);
    uint64_t total = le(&m.stats[0], 8), sum = 0;
    // The entries start at byte 46, after the 4-byte map length at 42; each count sits 2 bytes
    // into its entry.
    for (int i = 0; i < 13; i++) sum += le(&m.stats[46 + 10 * i + 2], 8);
    EXPECT_EQ(total, m.messages.size());
    EXPECT_EQ(sum, total);
    EXPECT_EQ(next[1], 5u);
    EXPECT_EQ(next[7], 5u);
    EXPECT_EQ(le(&m.stats[26], 8), 1000000u);   // start time: the first sample
    // The last message comes with the fifth sample, at 5 ms.
    EXPECT_EQ(le(&m.stats[34], 8), 5000000u);
}

TEST_F(RecTest, ARunWithoutMessagesHasStartAndEndTimeZero)
{
    rec_hook.sample = nullptr;
    ASSERT_TRUE(rec_open_mcap((dir / "a.mcap").c_str()));
    rec_start();
    rec_finish();
    Mcap m = read_mcap(dir / "a.mcap");
    EXPECT_TRUE(m.messages.empty());
    // With no messages the statistics still list the 13 channels with zero counts, 176 bytes.
    ASSERT_EQ(m.stats.size(), 176u);
    EXPECT_EQ(le(&m.stats[0], 8), 0u);
    EXPECT_EQ(le(&m.stats[26], 8), 0u);
    EXPECT_EQ(le(&m.stats[34], 8), 0u);
}

TEST_F(RecTest, TextChannelsEscapeBytesThatAreNotTextAndCutOnlyBetweenCharacters)
{
    ASSERT_TRUE(rec_open_mcap((dir / "a.mcap").c_str()));
    rec_start();
    const uint8_t rx[] = {'G', '"', 0x18, 0xC3, 0xA9, 0x85};
    rec_rx(rx, sizeof rx);                    // bytes: everything outside 32..126 escaped
    rec_out_line("caf\xC3\xA9 \xFF\\");       // text: valid UTF-8 kept, a stray byte escaped
    std::string long_line(1015, 'a');
    // 1015 'a's plus the 3-byte character would end at byte 1018, past 1017, so the character is
    // left out whole rather than split.
    long_line += "\xE2\x82\xAC";              // a character that would end past 1,017
    rec_event(0, long_line.c_str());
    rec_finish();
    Mcap m = read_mcap(dir / "a.mcap");
    ASSERT_EQ(m.messages.size(), 3u);
    EXPECT_EQ(m.messages[0].text, "{\"text\":\"G\\\"\\u0018\\u00c3\\u00a9\\u0085\"}");
    EXPECT_EQ(m.messages[1].text, "{\"line\":\"caf\xC3\xA9 \\u00ff\\\\\"}");
    EXPECT_EQ(m.messages[2].text, "{\"text\":\"" + std::string(1015, 'a') + "\"}");
}

TEST_F(RecTest, AnUnwritableRecordingIsReported)
{
    EXPECT_FALSE(rec_open_mcap((dir / "no/such/a.mcap").c_str()));
    // Writes past 64 bytes fail, so the VCD opens but its output cannot all be written, and
    // rec_failed reports it after finish.
    FileSizeCap cap(64);   // the disk full after 64 bytes
    ASSERT_TRUE(rec_open_vcd((dir / "full.vcd").c_str()));
    rec_start();
    rec_finish();
    EXPECT_TRUE(rec_failed());
}

}  // namespace
