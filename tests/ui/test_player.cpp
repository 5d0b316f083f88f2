// The recording player over a small hand-made MCAP file: loading and its refusals, the timeline,
// what each turn shows after a seek (frame, whole path, console lines), the sound it feeds, and
// the command line of a branch.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/sound_out.h"
#include "mcap_file.h"
#include "test_files.h"
#include "ui/player.h"
#include "ui/ws.h"
#include "ws_peer.h"

namespace {

std::string sound_frame(double t, double steps)
{
    char s[600];
    snprintf(s, sizeof s,
             "{\"t\":%.6f,\"rps\":[1.000,0.000,0.000],\"steps\":[%.2f,0.00,0.00],\"load\":[0.300,0.000,0.000],"
             "\"hold\":[0,0,0],\"f1\":0.00,\"m\":0.000,\"amps\":0.000,\"fc\":0,\"frot\":0.00,\"tpf\":0.00,"
             "\"harm\":[0,0,0,0,0,0,0],\"mrr\":0.0,\"chat_hz\":0.0,\"chat\":0.000,\"pump\":0,"
             "\"mpos\":[1.000,2.000,3.000],\"km1\":false,\"estop\":false,\"probe\":false}",
             t, steps);
    return s;
}

// UI frames at 0, 1 and 2 s, path samples every half second, two console lines and an event,
// sound frames every 10 ms for the first 0.2 s, and a message on a channel it does not name at 3 s.
mcap recording(bool inputs)
{
    mcap m;
    m.channel(1, "/machine"), m.channel(7, "/serial/out"), m.channel(8, "/events"), m.channel(9, "/ui/state");
    m.channel(11, "/input"), m.channel(13, "/sound"), m.channel(2, "/drives");
    for (int k = 0; k < 3; k++)
        m.message(9, k, "{\"type\":\"state\",\"t\":" + std::to_string(k) + ",\"state\":\"Idle\",\"frame\":" +
                            std::to_string(k) + "}");
    for (int k = 1; k <= 4; k++) m.message(1, k * 0.5, "{\"t\":0,\"pos\":[" + std::to_string(k) + ",0,0],\"feed\":0}");
    m.message(7, 1.5, "{\"line\":\"ok\"}");
    m.message(7, 0.5, "{\"line\":\"Grbl 1.1h\"}");
    m.message(8, 1.0, "{\"text\":\"homed\"}");
    if (inputs) m.message(11, 0.2, "{\"line\":\"0.200000 G0 X1\"}"), m.message(11, 0.3, "{\"line\":\"0.300000 ?\"}");
    for (int k = 0; k <= 20; k++) m.message(13, k * 0.01, sound_frame(k * 0.01, 2.5));
    m.message(5, 3.0, "{}");
    return m;
}

std::string load_recording(const std::string &path)
{
    char msg[1400] = "";
    return player_load(path.c_str(), msg, sizeof msg) ? "" : msg;
}

}  // namespace

TEST(Player, LoadsARecordingAndRefusesWhatIsNotOne)
{
    TempDir dir;
    std::string rec = recording(true).write(dir, "rec.mcap");
    ASSERT_EQ(load_recording(rec), "");
    EXPECT_TRUE(player_active());
    EXPECT_DOUBLE_EQ(player_end(), 3.0);
    int n;
    player_samples(&n);
    EXPECT_EQ(n, 4);
    ASSERT_EQ(player_lines(), 3);
    EXPECT_STREQ(player_line(0), "Grbl 1.1h");   // sorted by time
    EXPECT_STREQ(player_line(1), ":: homed");

    mcap bare;
    bare.channel(1, "/machine");
    bare.message(1, 0.5, "{\"pos\":[1,2,3]}");
    std::string none = bare.write(dir, "none.mcap"), tiny = dir / "tiny.mcap";
    FILE *f = fopen(tiny.c_str(), "w");
    fputs("\x89MCAP0\r\n", f);
    fclose(f);
    EXPECT_EQ(load_recording(dir / "missing.mcap"), "cannot read " + dir / "missing.mcap");
    EXPECT_EQ(load_recording(tiny), tiny + " is not an MCAP file");
    EXPECT_EQ(load_recording(none), none + " holds no UI frames (/ui/state): record with --mcap");
    EXPECT_FALSE(player_active());
}

TEST(Player, TheTimelineStaysWithinTheRecording)
{
    TempDir dir;
    ASSERT_EQ(load_recording(recording(true).write(dir, "rec.mcap")), "");
    player_seek(-5);
    EXPECT_EQ(player_position(), 0);
    player_seek(99);
    EXPECT_EQ(player_position(), 3);
    player_play(true);   // at the end: starts again from 0
    EXPECT_EQ(player_position(), 0);
    EXPECT_TRUE(player_playing());
    player_set_speed(0);
    player_turn_t t;
    player_turn(100.0, &t);
    player_turn(100.5, &t);   // half a second at speed 1
    EXPECT_NEAR(player_position(), 0.5, 1e-9);
    player_turn(110.0, &t);   // runs out at the end and stops
    EXPECT_EQ(player_position(), 3);
    EXPECT_FALSE(player_playing());
}

TEST(Player, AfterASeekTheWholePathIsResentAndEarlierLinesAreNotShownAgain)
{
    TempDir dir;
    ASSERT_EQ(load_recording(recording(true).write(dir, "rec.mcap")), "");
    player_turn_t t;
    player_turn(200.0, &t);
    uint32_t epoch = t.epoch;
    player_seek(1.2);
    player_turn(201.0, &t);
    ASSERT_TRUE(t.published);
    EXPECT_GT(t.epoch, epoch);
    EXPECT_EQ(t.frame, 1);
    EXPECT_TRUE(t.whole_path);
    EXPECT_EQ(t.path_from, 0);
    EXPECT_EQ(t.path_count, 2);   // 0.5 and 1.0
    EXPECT_EQ(t.line_from, 2);    // the lines at 0.5 and 1.0 stay unshown
    EXPECT_EQ(t.line_to, 2);
    player_play(true);
    player_turn(201.4, &t);   // played on to 1.6 s
    ASSERT_TRUE(t.published);
    EXPECT_FALSE(t.whole_path);
    EXPECT_EQ(t.path_from, 2);   // only the sample at 1.5 is new
    EXPECT_EQ(t.path_count, 1);
    EXPECT_EQ(t.line_from, 2);
    EXPECT_EQ(t.line_to, 3);
    player_seek(1.7);            // a line before the new position stays unshown
    player_turn(202.0, &t);
    EXPECT_EQ(t.line_from, 3);
    EXPECT_EQ(t.line_to, 3);
}

TEST(Player, SoundIsFedAheadOfThePlayPosition)
{
    TempDir dir;
    ASSERT_EQ(load_recording(recording(true).write(dir, "rec.mcap")), "");
    sound_live_start();
    sound_live_enable(true);
    player_turn_t t;
    player_seek(0.05);
    player_turn(300.0, &t);
    EXPECT_EQ(t.fed_ms, 50);   // paused: up to the position
    uint64_t fed = sound_play_fed();
    player_set_speed(1);
    player_play(true);
    player_turn(300.0, &t);
    EXPECT_EQ(t.fed_ms, 150);   // 0.05 s ahead plus 0.05 s a unit of speed
    EXPECT_EQ(sound_play_fed() - fed, 100u);
    double v[SOUND_VOICES];
    ASSERT_TRUE(sound_live_voices(120, v));
    EXPECT_DOUBLE_EQ(v[60], 1);   // the recorded machine position
    EXPECT_DOUBLE_EQ(v[3], 50);   // 1 rev/s
    sound_live_enable(false);
}

TEST(Player, ABranchReplaysTheInputsUpToItsInstant)
{
    TempDir dir;
    std::string rec = recording(true).write(dir, "REC");
    ASSERT_EQ(load_recording(rec), "");
    std::vector<std::string> own = {"kr5sim", "--play", rec, "--ws", "8800"};
    std::vector<char *> argv;
    for (auto &s : own) argv.push_back(s.data());
    player_args((int)argv.size(), argv.data());
    char **out, msg[1400];
    int n = player_branch_argv(12.5, &out, msg, sizeof msg);
    ASSERT_EQ(n, 9) << msg;
    std::vector<std::string> got(out + 1, out + n);
    std::vector<std::string> want = {"--ws",   "8800", "--replay", rec + ".input.log", "--branch", "12.500000",
                                     "--record", rec + ".branch-12.500.log"};
    EXPECT_EQ(got, want);
    std::vector<uint8_t> log = file_bytes(rec + ".input.log");
    EXPECT_EQ(std::string(log.begin(), log.end()), "0.200000 G0 X1\n0.300000 ?\n");

    // Every argument is carried or none: a command line too long is refused.
    std::vector<std::string> many(90, "--echo");
    argv.clear();
    argv.push_back(own[0].data());
    for (auto &s : many) argv.push_back(s.data());
    player_args((int)argv.size(), argv.data());
    EXPECT_EQ(player_branch_argv(1, &out, msg, sizeof msg), 0);
    EXPECT_NE(std::string(msg).find("more than 86 arguments"), std::string::npos) << msg;

    ASSERT_EQ(load_recording(recording(false).write(dir, "old.mcap")), "");
    EXPECT_FALSE(player_branch(msg, sizeof msg, 1));
    EXPECT_STREQ(msg, "This recording has no input log (/input: an earlier version made it): it cannot branch from here");
}

// The browser port: its address with the token on standard error; each frame as a state message
// with the timeline and the new path samples, the console lines come due in one out message, and
// the browser's timeline messages act on the player.
TEST(Player, BrowsersGetTheFramesAndMoveTheTimeline)
{
    TempDir dir;
    ASSERT_EQ(load_recording(recording(true).write(dir, "rec.mcap")), "");
    player_opts o = {};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(player_listen(&o));
    std::string token = ws_token();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kr5sim: playing the recording in the UI: http://localhost:" + std::to_string(ws_port()) +
                  "/twin/web/?token=" + token + " (3 frames, 4 path samples, 3 lines, 3.0 s)\n");
    Peer browser(ws_port());
    join(browser);
    player_turn_t t;
    player_turn(400.0, &t);
    std::string first;
    ASSERT_TRUE(browser.pump([&] { return next_frame(browser.got, first); }));
    EXPECT_EQ(first, "{\"type\":\"state\",\"t\":0.0000,\"speed\":0.00,\"state\":\"Idle\",\"frame\":0,\"epoch\":" +
                         std::to_string(t.epoch) + ",\"play\":{\"end\":3.000,\"running\":0,\"speed\":1.00},\"path\":[]}");

    browser.send_all(frame(1, "{\"play\":1}"));
    ASSERT_TRUE(browser.pump([] { return player_playing(); }));
    player_turn(401.2, &t);
    std::string out, state;
    ASSERT_TRUE(browser.pump([&] { return next_frame(browser.got, out); }));
    ASSERT_TRUE(browser.pump([&] { return next_frame(browser.got, state); }));
    EXPECT_EQ(out, "{\"type\":\"out\",\"lines\":[\"Grbl 1.1h\",\":: homed\"]}");
    EXPECT_EQ(state, "{\"type\":\"state\",\"t\":1.2000,\"speed\":1.00,\"state\":\"Idle\",\"frame\":1,\"epoch\":" +
                         std::to_string(t.epoch) + ",\"play\":{\"end\":3.000,\"running\":1,\"speed\":1.00},\"path\":" +
                         "[[0.500000,1.0000,0.0000,0.0000],[1.000000,2.0000,0.0000,0.0000]]}");

    browser.send_all(frame(1, "{\"seek\":0.6}"));   // back: the whole path up to there, a new epoch
    ASSERT_TRUE(browser.pump([] { return player_position() < 1; }));
    player_turn(402.0, &t);   // played on to 1.4 s: the line at 1.0 s comes again, then the state
    ASSERT_TRUE(browser.pump([&] { return next_frame(browser.got, out) && next_frame(browser.got, state); }));
    EXPECT_EQ(out, "{\"type\":\"out\",\"lines\":[\":: homed\"]}");
    EXPECT_NE(state.find(",\"epoch\":" + std::to_string(t.epoch) + ","), std::string::npos) << state;
    EXPECT_NE(state.find(",\"path\":[[0.500000,1.0000,0.0000,0.0000],[1.000000,2.0000,"), std::string::npos) << state;
    ws_close_all();
    player_unload();
}
