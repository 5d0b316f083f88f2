// Event trace: hashes, counts, positions, the event and step files, listeners.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim.h"
#include "sim/trace.h"

namespace {

// Reads the whole temp file from its start; the flush first makes buffered writes readable.
std::string file_text(FILE *f)
{
    std::string s;
    fflush(f);
    rewind(f);
    int c;
    while ((c = fgetc(f)) != EOF) s += (char)c;
    return s;
}

// Splits text at each '\n'; text after the last newline is dropped.
std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> v;
    size_t at = 0, nl;
    while ((nl = s.find('\n', at)) != std::string::npos) {
        v.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

// Feeds each byte to the trace as firmware output.
void output(const std::string &s)
{
    for (char c : s) trace_output((uint8_t)c);
}

// Reference 64-bit FNV-1a: start from the offset basis, then xor in each byte and multiply by the
// prime. The trace's hashes are checked against it.
uint64_t fnv(const std::string &s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) h = (h ^ (uint8_t)c) * 0x100000001b3ull;
    return h;
}

// Each test starts from sim_init(50) and trace_init with fresh temp files for events and steps;
// the files are closed and the pointers cleared afterwards.
struct Trace : testing::Test {
    void SetUp() override
    {
        sim_init(50);
        trace.event_file = tmpfile();
        trace.step_file = tmpfile();
        trace_init();
    }
    void TearDown() override
    {
        fclose(trace.event_file);
        fclose(trace.step_file);
        trace.event_file = trace.step_file = nullptr;
    }
};

TEST_F(Trace, LongOutputLineIsSplitIntoEventLinesOf255)
{
    sim.now = 77;
    output("banner\r\nok\r\n" + std::string(600, 'x') + "\r\n");
    std::vector<std::string> lines = lines_of(file_text(trace.event_file));
    // Two short lines, then the 600 x's split into lines of 255, 255 and 90.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "77 out banner");
    EXPECT_EQ(lines[1], "77 out ok");
    std::string prefix = "77 out ";
    EXPECT_EQ(lines[2], prefix + std::string(255, 'x'));
    EXPECT_EQ(lines[3], prefix + std::string(255, 'x'));
    EXPECT_EQ(lines[4], prefix + std::string(90, 'x'));
    // The hash line keeps all 600 characters; the banner came before the first answer.
    EXPECT_EQ(trace.others_hash, fnv(std::string(600, 'x') + "\n"));
    EXPECT_EQ(trace.answers_hash, fnv("ok\n"));
    // Every byte fed is counted, CR and LF included: 8 for the banner line, 4 for ok and 602 for
    // the x's.
    EXPECT_EQ(trace.output_bytes, 8u + 4u + 602u);
}

TEST_F(Trace, StatusReportsChangeTheOutputHashButNotFpA)
{
    // Each run reinitialises the trace and feeds a banner, the given number of status reports, an
    // error, a message, a blank line and ok.
    auto run = [](int reports) {
        trace_init();
        output("Grbl 1.1h ['$' for help]\r\nok\r\n");
        for (int i = 0; i < reports; i++) output("<Idle|MPos:0.000,0.000,0.000>\r\n");
        output("error:20\r\n[MSG:Reset to continue]\r\n\r\nok\r\n");
        return std::make_pair(trace.output_hash, trace_fp_a());
    };
    auto few = run(1), many = run(5);
    // The output hash covers every byte, so more reports change it.
    EXPECT_NE(few.first, many.first);
    // fp_a is the same with one report or five, so status reports do not enter it.
    EXPECT_EQ(few.second, many.second);
    // Answers are ok, error:20 and ok, each ending in LF alone. The banner and status reports are
    // in neither this hash nor the other lines' hash.
    EXPECT_EQ(trace.answers_hash, fnv("ok\nerror:20\nok\n"));
    EXPECT_EQ(trace.others_hash, fnv("[MSG:Reset to continue]\n\n"));
}

TEST_F(Trace, OutputHashTakesTheTickOfEveryByte)
{
    sim.now = 1;
    output("ok\n");
    uint64_t at1 = trace.output_hash;
    trace_init();
    sim.now = 2;
    output("ok\n");
    // The same bytes fed at tick 1 and at tick 2 give different output hashes.
    EXPECT_NE(trace.output_hash, at1);
}

TEST_F(Trace, StepsMovePositionsAndFillTheStepFile)
{
    sim.now = 1234;
    // Step bits 0b101 move axes 0 and 2; dir bit 2 sends axis 2 backwards. So axis 0 goes to +1,
    // axis 2 to -1, and axis 1 stays at 0.
    trace_step(0b101, 0b100);
    EXPECT_EQ(trace.pos[0], 1);
    EXPECT_EQ(trace.pos[1], 0);
    EXPECT_EQ(trace.pos[2], -1);
    EXPECT_EQ(trace.step_events, 1u);
    // A step file line holds the tick, then step and dir in decimal.
    EXPECT_EQ(file_text(trace.step_file), "1234 5 4\n");

    // tick 1234, then dir << 16 | step, each as 8 little-endian bytes
    std::string bytes;
    for (uint64_t v : {(uint64_t)1234, (uint64_t)(0b100 << 16 | 0b101)})
        for (int i = 0; i < 8; i++) bytes += (char)(v >> (8 * i));
    EXPECT_EQ(trace.steps_hash, fnv(bytes));
}

// The step hash is plain FNV-1a over both words at any tick and with any pins set.
TEST_F(Trace, StepHashIsPlainFnvAtEveryTickAndPin)
{
    // Cases include ticks at and past 2^40 and pins with their top bits set, so every bit of both
    // words must reach the hash.
    struct {
        uint64_t tick;
        uint16_t step, dir;
    } cases[] = {{0, 0, 0}, {(1ull << 40) - 1, 0xffff, 0x8001}, {1ull << 40, 7, 2}, {0xfedcba9876543210ull, 0x8000, 0xffff},
                 {1234, 5, 4}, {5000, 0x100, 3}, {77, 5, 0x200}};
    for (const auto &c : cases) {
        trace_init();
        sim.now = c.tick;
        trace_step(c.step, c.dir);
        std::string bytes;
        // The second word holds dir from bit 16 up and step in the low 16 bits.
        for (uint64_t v : {c.tick, (uint64_t)c.dir << 16 | c.step})
            for (int i = 0; i < 8; i++) bytes += (char)(v >> (8 * i));
        EXPECT_EQ(trace.steps_hash, fnv(bytes)) << c.tick;
    }
}

TEST_F(Trace, InputsAndEventsGoToTheEventFile)
{
    sim.now = 50;
    // Port 3 with value 5 is written in hex as 0x0005.
    trace_input(3, 0x5);
    trace_event("probe %s", "touched");
    // trace_event_at writes the tick it is given, 40, rather than now, which is 50.
    trace_event_at(40, "marker %d", 2);
    EXPECT_EQ(file_text(trace.event_file), "50 in port3=0x0005\n50 probe touched\n40 marker 2\n");
    // Only trace_input counts as an input event.
    EXPECT_EQ(trace.input_events, 1u);
}

std::vector<std::string> g_heard;

void listener(uint64_t tick, int kind, const char *text)
{
    g_heard.push_back(std::to_string(tick) + " " + std::to_string(kind) + " " + text);
}

TEST_F(Trace, ListenersHearLinesAndEventsOnce)
{
    g_heard.clear();
    trace_listen(listener);
    // Registering the same listener twice still gives one call per line, as the expected list
    // shows.
    trace_listen(listener);
    sim.now = 9;
    output("ok\r\n");
    trace_event("e");
    // An output line reaches listeners as kind 1 without its CR LF; a trace event arrives as kind
    // 0.
    EXPECT_EQ(g_heard, (std::vector<std::string>{"9 1 ok", "9 0 e"}));
}

TEST_F(Trace, FingerprintsStartFromTheBasis)
{
    // 24 zero bytes are three 64-bit words of zero.
    std::string z(24, '\0');
    // With no steps yet, fp_b equals FNV-1a over those 24 zero bytes.
    EXPECT_EQ(trace_fp_b(), fnv(z));
    trace_step(1, 0);
    EXPECT_NE(trace_fp_b(), fnv(z));
    std::string basis;
    // The offset basis three times, each as 8 little-endian bytes; after trace_init the combined
    // fingerprint is the hash of those three words.
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 8; i++) basis += (char)(0xcbf29ce484222325ull >> (8 * i));
    trace_init();
    EXPECT_EQ(trace_combined(), fnv(basis));
}

}  // namespace
