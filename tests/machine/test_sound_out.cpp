// Sound output driven by the frame clock alone: the WAV holds a block for every whole
// millisecond, the sound player writes blocks at its factor, a WAV whose writes fail is reported,
// and played-back frames rebuild whole steps with their fractions carried.
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "machine/sound_out.h"
#include "sim/sim.h"
#include "test_files.h"

namespace {

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

}  // namespace

TEST(SoundOut, AWavHoldsOneBlockForEveryWholeMillisecond)
{
    TempDir dir;
    std::string path = dir / "run.wav";
    char msg[700];
    ASSERT_TRUE(sound_wav_open(path.c_str(), msg, sizeof msg)) << msg;
    sound_before_advance(SIM_MS / 2);        // before the first frame at 1 ms
    sound_before_advance(10 * SIM_MS + 7);   // 1 .. 10 ms
    sound_close();
    EXPECT_FALSE(sound_failed());
    std::vector<uint8_t> b = file_bytes(path);
    ASSERT_EQ(b.size(), 58u + 10 * 48 * 8);
    EXPECT_EQ(memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(le32(b, 4), 8u * 480 + 50);
    EXPECT_EQ(le32(b, 46), 480u);   // the fact chunk's frames
    EXPECT_EQ(le32(b, 54), 8u * 480);
    EXPECT_EQ(sound_next, UINT64_MAX);   // the clock stopped with the WAV
    EXPECT_FALSE(file_bytes(path + ".tmp").size());
}

TEST(SoundOut, TheSoundPlayerWritesBlocksAtItsFactor)
{
    const struct {
        double factor;
        uint64_t blocks, held;
    } cases[] = {{2, 10, 0}, {0.5, 40, 20}, {1, 20, 0}};
    for (auto &c : cases) {
        TempDir dir;
        std::string path = dir / "player.wav";
        char msg[700];
        sim.now = 0;
        sound_next = UINT64_MAX;
        ASSERT_TRUE(sound_player_open(path.c_str(), msg, sizeof msg, c.factor)) << msg;
        sound_before_advance(20 * SIM_MS);
        uint64_t blocks, held;
        sound_live_stats(&blocks, &held);
        sound_close();
        EXPECT_EQ(blocks, c.blocks) << c.factor;
        EXPECT_EQ(held, c.held) << c.factor;
        std::vector<uint8_t> b = file_bytes(path);
        ASSERT_GE(b.size(), 58u);
        EXPECT_EQ(le32(b, 46), c.blocks * 48) << c.factor;
        sound_live_enable(false);
    }
    char msg[700];
    EXPECT_FALSE(sound_player_open("/tmp/x.wav", msg, sizeof msg, 0));
    EXPECT_STREQ(msg, "cannot write /tmp/x.wav (or the factor 0 is not above 0)");
}

TEST(SoundOut, AWavWhoseWritesFailIsReported)
{
    TempDir dir;
    std::string path = dir / "full.wav";
    char msg[700];
    sim.now = 0;
    {
        FileSizeCap cap(1024);   // the disk full after 1 KiB
        ASSERT_TRUE(sound_wav_open(path.c_str(), msg, sizeof msg)) << msg;
        sound_before_advance(200 * SIM_MS);
        sound_close();
    }
    EXPECT_TRUE(sound_failed());
    EXPECT_FALSE(file_bytes(path).size());
    EXPECT_FALSE(sound_wav_open((dir / "no/such.wav").c_str(), msg, sizeof msg));
    EXPECT_EQ(std::string(msg), "cannot write " + dir / "no/such.wav");
}

TEST(SoundOut, PlayedFramesRebuildStepsWithTheirFractionsCarried)
{
    sim.now = 0;
    sound_next = UINT64_MAX;
    sound_live_start();
    sound_live_enable(true);
    sound_live_seek();
    sound_frame_t a = {}, b = {};
    a.steps[0] = b.steps[0] = 2.5;
    a.t_ms = 0, b.t_ms = 10;
    double total = 0;
    for (int m = 1; m <= 10; m++) {
        sound_play_live(m, &a, &b, nullptr, m / 10.0);
        double v[SOUND_VOICES];
        ASSERT_TRUE(sound_live_voices(m, v)) << m;
        EXPECT_TRUE(v[54] == 2 || v[54] == 3) << v[54];
        total += v[54];
    }
    EXPECT_DOUBLE_EQ(total, 25);
    sound_live_enable(false);
}

TEST(SoundOut, ALivePlayerPullsBlocksFadesInAndHolds)
{
    sim.now = 0;
    sound_next = UINT64_MAX;
    sound_live_start();
    sound_live_enable(true);
    sound_live_seek();
    sound_frame_t f = {};
    f.rps[0] = 8, f.mpos[0] = 100;
    for (int m = 1; m <= 400; m++) sound_play_live(m, &f, &f, nullptr, 0);
    std::vector<float> out(2 * 48 * 300);
    // 0.3 s of samples from 0.1 s: a block a millisecond, faded in over the first 0.1 s.
    EXPECT_TRUE(sound_live_render(out.data(), 48 * 300, false, 0.1, 1.0 / 48000, 1));
    uint64_t blocks, held;
    sound_live_stats(&blocks, &held);
    EXPECT_EQ(blocks, 300u);
    EXPECT_EQ(held, 0u);
    float early = 0, late = 0;
    for (int i = 0; i < 2 * 48; i++) early = fmaxf(early, fabsf(out[i]));
    for (size_t i = out.size() - 2 * 480; i < out.size(); i++) late = fmaxf(late, fabsf(out[i]));
    EXPECT_GT(late, 0);
    EXPECT_LT(early, late / 10);
    // Held, the gain falls to nothing within 0.1 s and no new frame is taken.
    sound_live_render(out.data(), 48 * 200, true, 0.4, 1.0 / 48000, 1);
    sound_live_stats(&blocks, &held);
    EXPECT_EQ(held, 200u);
    float tail = 0;
    for (size_t i = out.size() / 3 * 2; i < 2 * 48 * 200; i++) tail = fmaxf(tail, fabsf(out[i]));
    EXPECT_EQ(tail, 0);
    sound_live_enable(false);
}
