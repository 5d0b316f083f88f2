// Device channel: frames in and out, the requests and their refusals, breakpoints and step mode
// on a running program, telemetry, and the transmit ring's limits.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kn_dev.h"
#include "kn_init.h"
#include "test_board_motion.h"
#include "test_board_sys.h"
#include "test_board_talk.h"

namespace {

// CRC-16 with polynomial 0x1021 and initial value 0xFFFF, shifted most significant bit first, over
// only the first n bytes. This lets frames_of check a body without its own two trailing CRC bytes.
uint16_t crc_ccitt(const std::vector<uint8_t> &d, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(d[i] << 8);
        for (int b = 0; b < 8; b++) crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// COBS encoding. Each block is a code byte (its literal count plus one) followed by those
// literals, and a code below 0xFF also stands for the zero that ended the block. A trailing 0
// delimits the frame. For example, {0x11, 0x00, 0x22} becomes {2, 0x11, 2, 0x22, 0}.
std::vector<uint8_t> cobs(const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out(1);
    size_t code_at = 0;
    uint8_t code = 1;
    for (uint8_t b : in) {
        if (b) {
            out.push_back(b);
            code++;
        }
        // A block that reaches 254 literals (code 0xFF) is closed with no implied zero and a new
        // one is opened.
        if (!b || code == 0xFF) {
            out[code_at] = code;
            code_at = out.size();
            out.push_back(0);
            code = 1;
        }
    }
    out[code_at] = code;
    out.push_back(0);
    return out;
}

// A request is type, sequence number and payload, then the CRC low byte first, all COBS-encoded.
std::vector<uint8_t> request(uint8_t type, uint8_t seq, std::vector<uint8_t> payload = {})
{
    std::vector<uint8_t> f = {type, seq};
    f.insert(f.end(), payload.begin(), payload.end());
    uint16_t crc = crc_ccitt(f, f.size());
    f.push_back((uint8_t)crc);
    f.push_back((uint8_t)(crc >> 8));
    return cobs(f);
}

std::vector<uint8_t> le32(int32_t v)
{
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

int32_t at32(const std::vector<uint8_t> &f, size_t i)
{
    // The top byte is widened to uint32_t before the shift by 24, so a high bit never shifts into
    // the sign of an int.
    return (int32_t)(f[i] | f[i + 1] << 8 | f[i + 2] << 16 | (uint32_t)f[i + 3] << 24);
}

// Decoded frames without their CRC; a frame that does not decode or check is a test failure.
std::vector<std::vector<uint8_t>> frames_of(const std::vector<uint8_t> &bytes)
{
    // Bytes are gathered until each zero delimiter, and then the gathered block is decoded. Bytes
    // after the last delimiter are left over and fail the final check.
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> enc;
    for (uint8_t b : bytes) {
        if (b) {
            enc.push_back(b);
            continue;
        }
        std::vector<uint8_t> f;
        for (size_t i = 0; i < enc.size();) {
            uint8_t code = enc[i++];
            EXPECT_TRUE(code && i + code - 1 <= enc.size());
            // A zero code or a run past the end stops decoding, returning the frames so far after
            // the expectation above has recorded the failure.
            if (!code || i + code - 1 > enc.size()) return out;
            for (int j = 1; j < code; j++) f.push_back(enc[i++]);
            // The zero implied by the last code is not added, because it stands for the delimiter
            // itself.
            if (code != 0xFF && i < enc.size()) f.push_back(0);
        }
        enc.clear();
        EXPECT_GE(f.size(), 4u);
        // The stored CRC is low byte first, as request writes it, and it is stripped before the
        // frame is returned.
        EXPECT_EQ(crc_ccitt(f, f.size() - 2), (uint16_t)(f[f.size() - 2] | f[f.size() - 1] << 8));
        f.resize(f.size() - 2);
        out.push_back(f);
    }
    EXPECT_TRUE(enc.empty());   // never half a frame
    return out;
}

} // namespace

struct KernelDev : ::testing::Test {
    motion_board b;
    kn_kernel *k = b.k;
    std::string host;   // what channel 0 got

    void SetUp() override
    {
        b.start();
        b.plain_machine();
        drain_all(b);
    }
    void put(const std::vector<uint8_t> &bytes)
    {
        // The assertion requires kn_dev_rx to accept every byte, damaged frames included; refusal
        // shows only as a missing or negative answer.
        for (uint8_t c : bytes) ASSERT_TRUE(kn_dev_rx(k, c));
    }
    std::vector<std::vector<uint8_t>> take()
    {
        std::vector<uint8_t> bytes(4096);
        int n = kn_dev_tx_take(k, bytes.data(), (int)bytes.size());
        bytes.resize((size_t)n);
        return frames_of(bytes);
    }
    // One foreground pass must be enough to produce the answer; text on channel 0 is kept in host
    // for later checks.
    std::vector<std::vector<uint8_t>> ask(const std::vector<uint8_t> &bytes)
    {
        put(bytes);
        kn_poll(k);
        host += b.drain(0);
        return take();
    }
    // Board milliseconds with a foreground pass after each; the device frames they brought.
    std::vector<std::vector<uint8_t>> run(int ms)
    {
        std::vector<std::vector<uint8_t>> out;
        for (int i = 0; i < ms; i++) {
            b.tick(1);
            kn_poll(k);
            host += b.drain(0);
            for (auto &f : take()) out.push_back(f);
        }
        return out;
    }
    // A refusal as these tests expect it: 0xFF, the request's sequence number, the request's type,
    // then a reason code.
    std::vector<uint8_t> nak(uint8_t type, uint8_t seq, uint8_t reason) { return {0xFF, seq, type, reason}; }
};

TEST_F(KernelDev, HelloAnswersInfo)
{
    auto got = ask(request(1, 7));
    ASSERT_EQ(got.size(), 1u);
    std::vector<uint8_t> want = {0x81, 7, 1, 3, 0x00, 0x36, 0x6E, 0x01, 0x00, 0x01, 8,
                                 0x00, 0x01, 0x00, 0x08, 5, '1', '.', '0', '.', '0'};
    EXPECT_EQ(got[0], want);   // 24,000,000 ticks a second, 256-entry trace, 8 slots, 256/2048 rings
}

TEST_F(KernelDev, MalformedRequestsAreRefused)
{
    static const struct {
        std::vector<uint8_t> payload;
        uint8_t type, reason;
    } cases[] = {
        {{8, 1, 120, 0, 0, 0}, 16, 3},   // slot 8
        {{0, 3, 120, 0, 0, 0}, 16, 3},   // kind 3
        {{0, 1, 120, 0, 0}, 16, 2},      // one byte short
        {{9}, 17, 3},
        {{}, 0x50, 1},
        {{1, 0, 0}, 3, 2},
        {{0, 0, 0, 0}, 32, 2},
    };
    for (auto &c : cases) {
        // Each case must bring exactly one refusal, whose reason depends on which field is bad.
        auto got = ask(request(c.type, 4, c.payload));
        ASSERT_EQ(got.size(), 1u) << (int)c.type;
        EXPECT_EQ(got[0], nak(c.type, 4, c.reason)) << (int)c.type;
    }
    // Damaged frames go unanswered.
    auto bad_crc = request(1, 1);
    // A single flipped bit leaves the COBS framing intact but breaks the CRC.
    bad_crc[3] ^= 0x40;
    EXPECT_TRUE(ask(bad_crc).empty());
    EXPECT_TRUE(ask({0x05, 1, 2, 0}).empty());   // a run past the end
    EXPECT_TRUE(ask({0x02, 1, 0}).empty());      // too short
    // A good request afterwards is still answered, so the damaged frames leave the receiver in
    // step.
    EXPECT_EQ(ask(request(1, 2)).size(), 1u);
}

TEST_F(KernelDev, LongFrameIsDroppedAndTheNextReadNormally)
{
    // 170 nonzero bytes form one over-long frame ended by its delimiter; it gets no answer and
    // must not swallow the next frame.
    std::vector<uint8_t> big(170, 0x11);
    big.push_back(0);
    put(big);
    kn_poll(k);
    EXPECT_TRUE(take().empty());
    auto got = ask(request(2, 9));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 0x82);
    EXPECT_EQ(got[0][1], 9);
}

TEST_F(KernelDev, BreakpointsAreSetListedAndCleared)
{
    // Payload is slot, kind, then the line as 32 bits little endian; the listing returns each set
    // slot in the same layout.
    EXPECT_EQ(ask(request(16, 1, {2, 1, 120, 0, 0, 0}))[0], (std::vector<uint8_t>{0x83, 1, 16}));
    ask(request(16, 2, {5, 2, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(ask(request(18, 3))[0],
              (std::vector<uint8_t>{0x92, 3, 2, 1, 120, 0, 0, 0, 5, 2, 0x44, 0x33, 0x22, 0x11}));
    ask(request(17, 4, {2}));
    EXPECT_EQ(ask(request(18, 5))[0], (std::vector<uint8_t>{0x92, 5, 5, 2, 0x44, 0x33, 0x22, 0x11}));
    // Clearing slot 255 leaves the listing empty.
    ask(request(17, 6, {255}));
    EXPECT_EQ(ask(request(18, 7))[0], (std::vector<uint8_t>{0x92, 7}));
}

TEST_F(KernelDev, BreakHoldsBeforeTheLineAndResumeRunsIt)
{
    ask(request(16, 1, {0, 1, 120, 0, 0, 0}));
    b.send(0, "G91 G1 X1 F600\nN120 G1 X1\nG1 X1\n");
    auto frames = run(400);
    EXPECT_EQ(k->state, (uint32_t)KN_HOLD);
    EXPECT_NE(host.find("[MSG:Break]\r\n"), std::string::npos) << host;
    ASSERT_EQ(frames.size(), 1u);
    const auto &f = frames[0];
    ASSERT_EQ(f.size(), 2u + 9 + 12);
    EXPECT_EQ(f[0], 0x90);
    EXPECT_EQ(f[2], 0);                 // slot
    EXPECT_EQ(at32(f, 3), 120);         // line
    EXPECT_EQ(at32(f, 11), 1000);       // X in steps: the move before it has finished
    EXPECT_EQ(k->steps[0], 1000);

    // Resume is acknowledged, and the held line runs without breaking again on itself.
    EXPECT_EQ(ask(request(19, 2))[0], (std::vector<uint8_t>{0x83, 2, 19}));
    frames = run(800);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(k->steps[0], 3000);       // N120 ran, and no second break on it
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    EXPECT_EQ(ask(request(19, 3))[0], nak(19, 3, 3));   // nothing held at a break
}

TEST_F(KernelDev, StepModeStopsBeforeEveryBlock)
{
    // Step mode is switched on, but nothing starts: the program has not begun.
    EXPECT_EQ(ask(request(20, 1))[0], (std::vector<uint8_t>{0x83, 1, 20}));
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    b.send(0, "G91 G1 X1 F600\nG1 X1\nG1 X1\n");
    auto frames = run(50);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][2], 8);         // a step counts as slot 8
    EXPECT_EQ(k->steps[0], 0);
    // Each further step request lets one block run and holds before the next one.
    ask(request(20, 2));
    frames = run(400);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(k->steps[0], 1000);
    EXPECT_EQ(k->state, (uint32_t)KN_HOLD);
    ask(request(19, 3));                // resume ends step mode
    frames = run(800);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(k->steps[0], 3000);
    EXPECT_EQ(k->dev.halted, 0);
    EXPECT_EQ(count_of(host, "[MSG:Break]"), 2);
}

TEST_F(KernelDev, TelemetrySendsStateFramesOnBoardTime)
{
    // The period is 16 bits little endian in milliseconds; the frame sent with the answer was
    // consumed by ask, which leaves 10 in 1000 ms.
    EXPECT_EQ(ask(request(3, 1, {100, 0}))[0], (std::vector<uint8_t>{0x83, 1, 3}));
    // One came with the answer; then one every 100 ms.
    auto frames = run(1000);
    EXPECT_EQ(frames.size(), 10u);
    for (auto &f : frames) {
        EXPECT_EQ(f[0], 0x82);
        EXPECT_EQ(f[1], 0);
        EXPECT_EQ(f.size(), 2u + 5 + 12 + 38);
    }
    // A period of 0 stops the frames.
    ask(request(3, 2, {0, 0}));
    EXPECT_TRUE(run(500).empty());
}

TEST_F(KernelDev, FullTransmitRingDropsWholeFrames)
{
    // Telemetry every millisecond for 200 ms with nothing taken fills the transmit ring. Every
    // frame is either kept whole or counted in dev.dropped, so kept plus dropped is 201.
    put(request(3, 1, {1, 0}));
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 200; i++) {
        b.tick(1);
        kn_poll(k);
    }
    EXPECT_GT(k->dev.dropped, 0u);
    uint8_t buf[4096];
    int n = kn_dev_tx_take(k, buf, sizeof buf);
    // The ring is nearly full, so at most a partial frame's worth of room was left unused.
    EXPECT_GT(n, 2048 - 100);
    auto frames = frames_of(std::vector<uint8_t>(buf, buf + n));
    EXPECT_EQ(frames.size() + k->dev.dropped, 201u);   // the answer and 200 state frames
}

TEST_F(KernelDev, TraceAndDetach)
{
    // The mask is 32 bits little endian, with one bit per trace kind; only device records are
    // kept.
    ask(request(33, 1, le32(1 << KN_TR_DEVICE)));
    EXPECT_EQ(k->trace_mask, 1u << KN_TR_DEVICE);
    ask(request(16, 2, {0, 1, 7, 0, 0, 0}));
    int32_t first = (int32_t)k->trace_seq;
    b.send(0, "N7 G4 P0\n");
    run(5);
    std::vector<uint8_t> from = le32(first);
    from.push_back(12);
    auto tr = ask(request(32, 3, from));
    ASSERT_EQ(tr.size(), 1u);
    ASSERT_EQ(tr[0].size(), 2u + 5 + 20);
    EXPECT_EQ(tr[0][7 + 6], KN_TR_DEVICE);
    EXPECT_EQ(at32(tr[0], 7 + 8), 7);   // the break's line
    EXPECT_EQ(at32(tr[0], 2), first + 1);
    kn_dev_detached(k);
    EXPECT_EQ(ask(request(18, 4))[0], (std::vector<uint8_t>{0x92, 4}));
}

// A client never starts what the operator holds: resume is refused and step only arms step mode.
TEST_F(KernelDev, ResumeAndStepLeaveAnOperatorsHoldAlone)
{
    b.send(0, "G91 G1 X5 F600\nG1 X1\n");
    run(100);
    // The operator's feed hold, sent as plain text on channel 0.
    b.send(0, "!");
    run(300);
    ASSERT_EQ(k->state, (uint32_t)KN_HOLD);
    int32_t held_at = k->steps[0];
    EXPECT_EQ(ask(request(19, 1))[0], nak(19, 1, 3));
    EXPECT_EQ(ask(request(20, 2))[0], (std::vector<uint8_t>{0x83, 2, 20}));
    run(300);
    EXPECT_EQ(k->state, (uint32_t)KN_HOLD);
    EXPECT_EQ(k->steps[0], held_at);
    EXPECT_EQ(k->dev.step_mode, 1);
}
