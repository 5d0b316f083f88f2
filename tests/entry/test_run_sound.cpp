// The machine's sound as the command line runs it: the WAV of a scenario (a block a millisecond,
// the same hash twice), its refusals, a WAV that cannot be written ending the run with status 2,
// a recording's sound rendered by the player, and the level meter's one-shot mode.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <unistd.h>

#include "child.h"
#include "scenarios.h"
#include "test_files.h"

namespace {

std::string between(const std::string &s, const std::string &from, const std::string &to)
{
    size_t a = s.find(from);
    if (a == std::string::npos) return "";
    a += from.size();
    return s.substr(a, s.find(to, a) - a);
}

uint32_t frames_of(const std::string &wav)
{
    std::vector<uint8_t> b = file_bytes(wav);
    if (b.size() < 58) return 0;
    return b[46] | b[47] << 8 | b[48] << 16 | (uint32_t)b[49] << 24;
}

}  // namespace

TEST(RunSound, AScenarioWavHasABlockAMillisecondAndTheSameHashTwice)
{
    TempDir dir;
    std::string a = dir / "a.wav", b = dir / "b.wav", player = dir / "player.wav", player_arg = player + ",2";
    Outcome one = run_child(KR5SIM_EXE, {"--wav", a.c_str(), "--sound-room", "small", "--sound-player",
                                         player_arg.c_str(), MOVES.c_str()});
    Outcome two = run_child(KR5SIM_EXE, {"--wav", b.c_str(), "--sound-room", "small", MOVES.c_str()});
    ASSERT_EQ(one.code, 0) << one.err;
    ASSERT_EQ(two.code, 0) << two.err;
    std::string hash = between(one.out, "\"hash\": \"", "\"");
    EXPECT_EQ(hash.size(), 16u) << one.out;
    EXPECT_EQ(between(two.out, "\"hash\": \"", "\""), hash);
    double sim_s = atof(between(one.out, "\"sim_s\": ", ",").c_str());
    EXPECT_EQ(frames_of(a), 48 * (uint32_t)floor(sim_s * 1000 + 1e-6));
    EXPECT_EQ(file_bytes(a).size(), 58 + 8 * (size_t)frames_of(a));
    EXPECT_NE(one.out.find("\"room\": \"small\""), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("  \"sound_hits\": ["), std::string::npos);
    EXPECT_NE(one.out.find("  \"sound_meter\": {\"seconds\": "), std::string::npos);
    // The sound player without a device: a block every two milliseconds into its WAV.
    uint32_t blocks = (uint32_t)atoi(between(one.out, "\"blocks\": ", ",").c_str());
    EXPECT_EQ(blocks, (uint32_t)floor(sim_s * 1000 + 1e-6) / 2) << one.out;
    EXPECT_EQ(frames_of(player), 48 * blocks);
    EXPECT_NE(one.out.find("\"sound_player\": {\"wav\": \"" + player + "\", \"factor\": 2, "), std::string::npos);
}

TEST(RunSound, BadSoundOptionsEndTheRunBeforeItStarts)
{
    TempDir dir;
    std::string nowhere = dir / "no/such.wav";
    const struct {
        const char *option, *value;
        std::string said;
    } cases[] = {
        {"--sound-room", "hall", "kr5sim: --sound-room off|small|workshop, not hall"},
        {"--sound-listener", "1,2", "kr5sim: --sound-listener X,Y,Z (model mm), not 1,2"},
        {"--wav", nowhere.c_str(), "kr5sim: --wav cannot write " + nowhere},
        {"--sound-player", "x.wav,-1", "kr5sim: --sound-player cannot write x.wav (or the factor -1 is not above 0)"},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, {c.option, c.value, SETTINGS.c_str()});
        EXPECT_EQ(r.code, 2) << c.option;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(RunSound, AWavThatCannotBeWrittenEndsTheRunWithStatusTwo)
{
    TempDir dir;
    std::string wav = dir / "full.wav";
    Outcome r;
    {
        FileSizeCap cap(1024);   // the disk full after 1 KiB
        r = run_child(KR5SIM_EXE, {"--wav", wav.c_str(), SETTINGS.c_str()});
    }
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("\"sound\": {"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("kr5sim: cannot write " + wav), std::string::npos) << r.err;
}

TEST(RunSound, ARecordingsSoundIsRenderedByThePlayer)
{
    TempDir dir;
    std::string rec = dir / "run.mcap", wav = dir / "played.wav";
    Outcome run = run_child(KR5SIM_EXE, {"--mcap", rec.c_str(), MOVES.c_str()});
    ASSERT_EQ(run.code, 0) << run.err;
    Outcome play = run_child(KR5SIM_EXE, {"--play", rec.c_str(), "--wav", wav.c_str()});
    ASSERT_EQ(play.code, 0) << play.err;
    EXPECT_EQ(play.out.rfind("{\n  \"sound\": {\"wav\": ", 0), 0u) << play.out;
    double played = atof(between(play.out, "\"played_s\": ", "\n").c_str());
    EXPECT_GT(played, 0.5);
    EXPECT_EQ(frames_of(wav), 48 * (uint32_t)floor(played * 1000 + 1e-6));
    EXPECT_EQ(play.out.substr(play.out.size() - 2), "}\n");
    Outcome refused = run_child(KR5SIM_EXE, {"--play", (dir / "none.mcap").c_str(), "--wav", wav.c_str()});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("kr5sim: cannot read " + dir / "none.mcap"), std::string::npos) << refused.err;
}

TEST(RunSound, TheMeterMeasuresARunsWavAndRefusesOtherFiles)
{
    TempDir dir;
    std::string wav = dir / "run.wav", text = dir / "text.wav";
    ASSERT_EQ(run_child(KR5SIM_EXE, {"--wav", wav.c_str(), MOVES.c_str()}).code, 0);
    Outcome ok = run_child(KR5SIM_EXE, {"--sound-analyse", wav.c_str()});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out.rfind("{\"sound_meter\": {\"seconds\": ", 0), 0u) << ok.out;
    FILE *f = fopen(text.c_str(), "w");
    fputs("hello", f);
    fclose(f);
    Outcome bad = run_child(KR5SIM_EXE, {"--sound-analyse", text.c_str()});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("kr5sim: --sound-analyse " + text + ": not a WAV file"), std::string::npos) << bad.err;
}

TEST(RunSound, ACutIsHeardWithItsToothPassingAndAKnockInAndOut)
{
    TempDir dir;
    std::string nc = dir / "cut.nc", wav = dir / "cut.wav";
    FILE *f = fopen(nc.c_str(), "w");
    // Through a small block at 12,000 rpm with two flutes: 400 Hz while the tool is in it.
    fputs("$H\nG21 G90\n%stock 50 70 65 85 -60 -80 0.2\n%tool flat 6 n2\nM3 S12000\nG4 P2\n"
          "G0 X-155 Y-75\nG0 Z-61\nG1 X-125 F600\nM5\n",
          f);
    fclose(f);
    Outcome r = run_child(KR5SIM_EXE, {"--wav", wav.c_str(), SETTINGS.c_str(), nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string tooth = between(r.out, "\"tooth_hz\": [", "]");
    double lo = 0, mean = 0, hi = 0;
    ASSERT_EQ(sscanf(tooth.c_str(), "%lf, %lf, %lf", &lo, &mean, &hi), 3) << r.out;
    EXPECT_GT(lo, 350);
    EXPECT_LE(hi, 400.5);
    std::string hits = between(r.out, "\"sound_hits\": [", "],\n");
    double t_in, e_in, t_out, e_out;
    ASSERT_EQ(sscanf(hits.c_str(), "[%lf, %lf], [%lf, %lf]", &t_in, &e_in, &t_out, &e_out), 4) << hits;
    EXPECT_LT(t_in, t_out);
    EXPECT_GT(e_in, 0);
    EXPECT_GT(e_out, 0);
}
