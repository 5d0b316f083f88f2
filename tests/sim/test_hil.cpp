// HIL log and follower: what the log writes for steps and directions, how the follower groups
// them again, and the logs it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fg_test.h"
#include "sim/hil.h"
#include "sim/hil_frame.h"
#include "sim/sim.h"
#include "test_files.h"

namespace {

// One step as the follower handed it on: the twin's tick at that moment, with the axis bits and
// direction mask it passed.
struct Step {
    uint64_t tick;
    uint16_t bits, dir;
};
// These are filled by the hooks below and emptied in SetUp, so each test sees only its own replay.
std::vector<Step> g_steps;
std::vector<std::string> g_directives;

void on_step(uint16_t bits, uint16_t dir) { g_steps.push_back({sim.now, bits, dir}); }
// Records each directive line the follower passes on and returns 1 for every one.
int directive(const char *line)
{
    g_directives.push_back(line);
    return 1;
}

// Each test gets its own temporary folder with the log at run.hil. err receives the message from a
// failed open or load.
struct HilTest : ::testing::Test {
    TempDir dir;
    std::string log = dir / "run.hil";
    char err[400] = "";
    void SetUp() override
    {
        fresh();
        g_steps.clear();
        g_directives.clear();
    }
    // A fresh twin that records what the follower hands on.
    void fresh()
    {
        twin_reset();
        // The hook is reset to its default before the two callbacks are set, so nothing from an
        // earlier test stays attached.
        hil_hook = hil_source{};
        hil_hook.on_step = on_step;
        hil_hook.directive = directive;
    }
    // Frees any loaded replay and clears the hook, so later tests in the binary do not call into
    // these recorders.
    void TearDown() override
    {
        hil_replay_free();
        hil_hook = hil_source{};
    }
    // Overwrites the log with raw bytes. The tests use it to plant truncated or hand-built logs.
    void write_bytes(const std::vector<uint8_t> &b)
    {
        FILE *f = fopen(log.c_str(), "wb");
        fwrite(b.data(), 1, b.size(), f);
        fclose(f);
    }
};

// Items of every state frame of a log, in order, and the frames' period ends.
std::vector<hf_item_t> g_items;
std::vector<uint64_t> g_ends;
// hf_feed calls this once per frame. A frame with a state period adds its end to g_ends, and every
// item in it is appended in order.
void collect(void *, const hf_view *v)
{
    uint64_t start, end;
    if (hf_state_period(v, &start, &end)) g_ends.push_back(end);
    size_t pos = 0;
    uint64_t tick;
    hf_item_t it;
    while (hf_state_next(v, &pos, &tick, &it)) g_items.push_back(it);
}

// Parses the whole file in one feed with a fresh reader and returns a copy of the collected items.
std::vector<hf_item_t> items_of(const std::string &path)
{
    g_items.clear();
    g_ends.clear();
    auto b = file_bytes(path);
    hf_reader r;
    hf_reader_init(&r);
    hf_feed(&r, b.data(), b.size(), collect, nullptr);
    return g_items;
}

TEST_F(HilTest, TwoAxesAtOneTickAreOneGroupAndADirectionChangeIsLoggedBeforeTheNextGroup)
{
    ASSERT_TRUE(hil_log_open(log.c_str(), err, sizeof err)) << err;
    sim.now = 100;
    // Bits 3 are X and Y. Direction mask 2 marks Y backwards.
    hil_log_step(3, 2);   // X and Y, Y backwards
    sim.now = 200;
    hil_log_step(1, 2);   // the same directions: none logged
    sim.now = 30000;      // the next millisecond
    hil_log_step(4, 4);   // Z backwards, Y forwards again (no step on Y): logged once
    hil_log_close();

    auto items = items_of(log);
    // Three step groups give six items: the direction masks 2 and 4 appear, as flags, ahead of the
    // groups logged at 100 and 30000.
    const struct {
        uint8_t kind, index, flag;
        uint64_t tick;
    } want[] = {{3, 1, 2, 100}, {1, 0, 0, 100}, {8, 1, 1, 100}, {1, 0, 0, 200}, {3, 1, 4, 30000}, {1, 2, 1, 30000}};
    ASSERT_EQ(items.size(), std::size(want));
    for (size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(items[i].kind, want[i].kind) << i;
        EXPECT_EQ(items[i].index, want[i].index) << i;
        EXPECT_EQ(items[i].flag, want[i].flag) << i;
        EXPECT_EQ(items[i].tick, want[i].tick) << i;
    }

    // The twin is reset again so the replay starts from a clean state and only the follower's
    // steps are recorded.
    fresh();
    ASSERT_TRUE(hil_replay_load(log.c_str(), err, sizeof err)) << err;
    hil_replay_run(UINT64_MAX);
    ASSERT_EQ(g_steps.size(), 3u);
    EXPECT_EQ(g_steps[0].tick, 100u);
    EXPECT_EQ(g_steps[0].bits, 3);
    EXPECT_EQ(g_steps[0].dir, 2);
    EXPECT_EQ(g_steps[2].bits, 4);
    EXPECT_EQ(g_steps[2].dir, 4);
    EXPECT_EQ(sim.now, 30000u + SIM_HZ);   // one second past the last item
    EXPECT_FALSE(sim.powered);
}

TEST_F(HilTest, ABusyMillisecondGoesOnInFurtherFrames)
{
    ASSERT_TRUE(hil_log_open(log.c_str(), err, sizeof err)) << err;
    // All 3000 bytes fall in ticks 24000 to 26999, inside one 24000-tick millisecond. At the
    // twin's 24 MHz, that millisecond ends at 48000.
    for (int i = 0; i < 3000; i++) {
        sim.now = 24000 + (uint64_t)i;
        hil_log_bus((uint8_t)i, 19200, 0);
    }
    hil_log_close();
    auto items = items_of(log);
    EXPECT_EQ(items.size(), 3001u);   // the line settings once, then every byte
    // One millisecond is split over three frames that share the period end 48000.
    EXPECT_EQ(g_ends, (std::vector<uint64_t>{48000, 48000, 48000}));   // one millisecond, three frames
    ASSERT_TRUE(hil_replay_load(log.c_str(), err, sizeof err)) << err;
}

TEST_F(HilTest, ALogCutInsideItsLastFrameLoadsWithoutIt)
{
    ASSERT_TRUE(hil_log_open(log.c_str(), err, sizeof err)) << err;
    // The two steps sit in different milliseconds, so the second lands in a later frame. Cutting
    // the file's last 3 bytes damages only that frame.
    sim.now = 10;
    hil_log_step(1, 0);
    sim.now = 50000;
    hil_log_step(1, 0);
    hil_log_close();
    auto b = file_bytes(log);
    b.resize(b.size() - 3);
    write_bytes(b);
    fresh();
    ASSERT_TRUE(hil_replay_load(log.c_str(), err, sizeof err)) << err;
    hil_replay_run(UINT64_MAX);
    EXPECT_EQ(g_steps.size(), 1u);
}

TEST_F(HilTest, DamagedAndForeignLogsAreRefused)
{
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    // Each frame is copied out of the shared buffer by the length its writer call returns.
    auto frame = [&](size_t n) { return std::vector<uint8_t>(buf, buf + n); };
    hf_writer_init(&w, buf);
    // A log that ticks at 1000000 Hz differs from the twin's 24000000 Hz, so it must be refused.
    hf_hello_t mhz = {1, 1000000, 3, {0, 0, 0}};
    auto hello = frame(hf_hello(&w, &mhz));
    // The first frame holds an item at tick 500 and the second an item at tick 100. Putting them
    // in that order makes item 1 go back in time.
    hf_state_begin(&w, 0, 24000);
    hf_item_t it = {};
    it.kind = 1;
    it.tick = 500;
    hf_state_add(&w, &it);
    auto late = frame(hf_state_end(&w));
    hf_state_begin(&w, 0, 24000);
    it.tick = 100;
    hf_state_add(&w, &it);
    auto early = frame(hf_state_end(&w));
    auto pc = frame(hf_pc(&w, 0, "%plant_init"));

    const struct {
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {hello, "the log ticks at 1000000 Hz, this twin at 24000000 Hz"},
        {[&] {
             auto b = pc;
             // Three stray bytes before a valid frame must be reported as non-frame bytes.
             b.insert(b.begin() + 0, {1, 2, 3});
             return b;
         }(),
         "3 bytes that are not frames (a damaged log?)"},
        {[&] {
             auto b = late;
             b.insert(b.end(), early.begin(), early.end());
             return b;
         }(),
         "out of time order at item 1"},
    };
    for (auto &c : cases) {
        write_bytes(c.bytes);
        EXPECT_FALSE(hil_replay_load(log.c_str(), err, sizeof err));
        EXPECT_NE(std::string(err).find(c.error), std::string::npos) << err;
        // rfind at position 0 checks that the message starts with the log's path.
        EXPECT_EQ(std::string(err).rfind(log, 0), 0u) << err;   // the path first
        EXPECT_FALSE(hil_replaying());
    }
    EXPECT_FALSE(hil_replay_load((dir / "none.hil").c_str(), err, sizeof err));
    EXPECT_NE(std::string(err).find("cannot read"), std::string::npos) << err;
}

TEST_F(HilTest, AStateFrameThatBreaksOffIsRefused)
{
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    hf_writer_init(&w, buf);
    hf_state_begin(&w, 0, 24000);
    // A kind byte with none of its data makes the frame end inside an item. The error names byte
    // 16 of the 17.
    buf[w.pos++] = 2;   // kind 2 without its data
    size_t n = hf_state_end(&w);
    write_bytes(std::vector<uint8_t>(buf, buf + n));
    EXPECT_FALSE(hil_replay_load(log.c_str(), err, sizeof err));
    EXPECT_NE(std::string(err).find("a state frame (seq 0) breaks off at byte 16 of 17"), std::string::npos) << err;
}

TEST_F(HilTest, OnlyTheLoggedDirectivesRunAndTheirFilesStayInTheLogsFolder)
{
    // An empty part.stl inside the log's folder lets one %part directive resolve.
    fclose(fopen((dir / "part.stl").c_str(), "w"));
    ASSERT_TRUE(hil_log_open(log.c_str(), err, sizeof err)) << err;
    // Of these eight directives only %tool, %stock and the %part naming a file in the folder reach
    // the hook. The other five, such as the precheck, the ../ path, the absolute path, the setup
    // and the sleep, are skipped. That matches the summary's 8 and 5.
    const char *texts[] = {"%precheck /etc/passwd", "%tool flat 6 n2", "%part part.stl 1 2",
                           "%part ../part.stl 1 2", "%part /etc/passwd 0 0", "%stock 0 10 0 10 0 -5",
                           "%setup {\"stl\":\"/etc/hosts\"}", "%sleep 1"};
    for (const char *t : texts) hil_log_pc(t);
    hil_log_close();
    ASSERT_TRUE(hil_replay_load(log.c_str(), err, sizeof err)) << err;
    testing::internal::CaptureStderr();
    hil_replay_run(UINT64_MAX);
    std::string said = testing::internal::GetCapturedStderr();
    // The %part that is passed on carries the file's resolved absolute path, so the expected text
    // is built with realpath.
    char real[PATH_MAX];
    ASSERT_TRUE(realpath((dir / "part.stl").c_str(), real));
    EXPECT_EQ(g_directives, (std::vector<std::string>{"%tool flat 6 n2", std::string("%part ") + real + " 1 2",
                                                      "%stock 0 10 0 10 0 -5"}));
    EXPECT_NE(said.find("%precheck /etc/passwd skipped"), std::string::npos) << said;
    EXPECT_NE(said.find("%part ../part.stl 1 2 skipped"), std::string::npos) << said;
    std::string summary;
    char *text = nullptr;
    size_t len = 0;
    // open_memstream gathers the summary into a malloc'd buffer, which is freed after the check.
    FILE *f = open_memstream(&text, &len);
    hil_summary(f);
    fclose(f);
    EXPECT_NE(std::string(text).find("\"pc\": 8, \"pc_skipped\": 5}"), std::string::npos) << text;
    free(text);
}

}  // namespace
