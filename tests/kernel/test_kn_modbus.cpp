// Modbus RTU master: CRC, retries of an unanswered request, exception replies, the quiet gap.
#include <gtest/gtest.h>

#include "kn_modbus.h"
#include "test_board_spindle.h"

TEST(ModbusCrc, KnownFrames)
{
    const uint8_t read[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(kn_mb_crc(read, 6), 0x0A84);
    EXPECT_EQ(kn_mb_crc(read, 0), 0xFFFF);
}

// A master on a board whose drive never talks unless told to; no spindle module in the way.
struct ModbusTest : ::testing::Test {
    spindle_board b;
    kn_kernel *k = b.k;
    const uint8_t frame[6] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};

    void SetUp() override
    {
        b.fit_vfd();
        b.start();
        k->sp.mb.state = 0;
        b.frames.clear();
        b.rx.clear();
    }
    // Polls every millisecond until the transaction is reported; its tick, or 0.
    uint64_t until_reported(int max_ms, int *reports)
    {
        uint64_t at = 0;
        for (int i = 0; i < max_ms; i++) {
            b.now += 24000;
            if (kn_mb_poll(k)) {
                ++*reports;
                if (!at) at = b.now;
            }
        }
        return at;
    }
};

TEST_F(ModbusTest, RequestIsSentWithItsCrcLowByteFirst)
{
    b.drive = spindle_board::SILENT;
    kn_mb_send(k, 16, frame, 6, 8, 1);
    ASSERT_EQ(b.frames.size(), 1u);
    std::vector<uint8_t> want = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    EXPECT_EQ(b.frames[0], want);
}

TEST_F(ModbusTest, UnansweredRequestIsSentEveryAttemptThenReportedOnce)
{
    b.drive = spindle_board::SILENT;
    k->set.modbus_timeout_ms = 0;   // 50 ms
    k->set.modbus_baud = 2;         // 9600: 6 ms gap
    kn_mb_send(k, 32, frame, 6, 8, 6);
    int reports = 0;
    uint64_t at = until_reported(2000, &reports);
    EXPECT_EQ(b.frames.size(), 6u);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(k->sp.mb.result, 0);
    EXPECT_EQ(k->sp.mb.tag, 32);
    // six 50 ms timeouts with five retry waits of 106 ms between them (polled every 1 ms)
    EXPECT_NEAR(at / 24000.0, 6 * 50 + 5 * 106, 6);
    EXPECT_EQ(k->sp.mb.counters[KN_MB_TIMEOUTS], 6u);
    EXPECT_TRUE(kn_mb_free(k));
}

TEST_F(ModbusTest, ExceptionFailsAtOnceAndTheGapFollows)
{
    b.drive = spindle_board::EXCEPTION;
    k->set.modbus_baud = 3;
    kn_mb_send(k, 64, frame, 6, 8, 1);
    EXPECT_TRUE(kn_mb_poll(k));                 // no timeout waited
    EXPECT_EQ(k->sp.mb.result, 0);
    EXPECT_EQ(k->sp.mb.counters[KN_MB_EXCEPTIONS], 1u);
    b.now += 5 * 24000;
    kn_mb_poll(k);
    EXPECT_FALSE(kn_mb_free(k));                // quiet gap of 6 ms
    b.now += 1 * 24000;
    kn_mb_poll(k);
    EXPECT_TRUE(kn_mb_free(k));
}

TEST_F(ModbusTest, BadCrcIsAFailedAttempt)
{
    b.drive = spindle_board::SILENT;
    kn_mb_send(k, 16, frame, 6, 6, 1);
    b.rx = {0x01, 0x03, 0x01, 0x00, 0x12, 0x34};
    EXPECT_TRUE(kn_mb_poll(k));
    EXPECT_EQ(k->sp.mb.result, 0);
    EXPECT_EQ(k->sp.mb.counters[KN_MB_BAD_FRAMES], 1u);
}
