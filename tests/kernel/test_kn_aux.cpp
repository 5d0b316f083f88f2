// Auxiliary inputs and outputs: M62-M66 through the interpreter, the wait's timeout and holds,
// and the "$PINSTATE" listing.
#include <gtest/gtest.h>

#include "kn_aux.h"
#include "kn_report.h"
#include "test_board_spindle.h"

// The board has four auxiliary outputs and two inputs. Start-up output on every channel is taken
// so each test sees only its own answers.
struct AuxTest : ::testing::Test {
    spindle_board b;
    kn_kernel *k = b.k;

    void SetUp() override
    {
        b.fit_aux(4, 2);
        b.start();
        b.run_ms(1);
        b.take();
        drain_others();
    }
    void drain_others() { b.drain(1), b.drain(2); }
    std::string status()
    {
        // Writes a status report to channel 0 and returns it.
        kn_report_status(k, 0, false);
        return b.drain(0);
    }
};

TEST_F(AuxTest, OutputsAtOnceAndWithTheNextMove)
{
    b.aux_writes.clear();
    b.line("M64 P2");
    EXPECT_EQ(b.take(), "ok\r\n");
    ASSERT_EQ(b.aux_writes.size(), 1u);
    EXPECT_EQ(b.aux_writes[0], std::make_pair(2, 1));

    b.line("M62 P1");
    b.line("G91 G1 X1 F600");
    EXPECT_EQ(b.take(), "ok\r\nok\r\n");
    EXPECT_EQ(b.aux_writes.size(), 1u);       // not before its block starts
    // Twenty milliseconds let the move's block begin, which writes the pending output.
    b.run_ms(20);
    ASSERT_EQ(b.aux_writes.size(), 2u);
    EXPECT_EQ(b.aux_writes[1], std::make_pair(1, 1));
    // Outputs 1 and 2 are both on, bits 1 and 2 of 0x06.
    EXPECT_EQ(k->aux.outputs, 0x06);
}

TEST_F(AuxTest, WaitForHighEndsWhenTheInputRises)
{
    b.line("M66 P0 L3 Q5");
    // A wait for input 0 to go high with a 5 s timeout gives no answer while the input stays low.
    b.run_ms(1000);
    EXPECT_EQ(b.take(), "");
    b.aux_inputs[0] = 1;
    b.run_ms(2);
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_NE(status().find("|In:1"), std::string::npos);
    EXPECT_EQ(status().find("|In:"), std::string::npos);   // shown once
}

TEST_F(AuxTest, WaitForHighTimesOutAfterFiveSeconds)
{
    b.line("M66 P0 L3 Q5");
    b.run_ms(4990);
    EXPECT_EQ(b.take(), "");
    b.run_ms(20);
    EXPECT_EQ(b.take(), "ok\r\n");
    // A timeout leaves -1 as the reported result.
    EXPECT_NE(status().find("|In:-1"), std::string::npos);
}

TEST_F(AuxTest, HoldDoesNotEatTheTimeout)
{
    b.line("M66 P0 L3 Q5");
    b.run_ms(1000);
    b.send(0, "!");
    b.run_ms(2000);
    b.send(0, "~");
    // 1000 + 3990 ms of unheld time is just under 5 s, so the 2000 held ms are not counted. The
    // wait times out only after 20 more ms.
    b.run_ms(3990);
    EXPECT_EQ(b.take(), "[MSG:]\r\n");
    b.run_ms(20);
    EXPECT_EQ(b.take(), "ok\r\n");
}

TEST_F(AuxTest, ImmediateWaitAnswersWithTheLevel)
{
    b.aux_inputs[1] = 1;
    b.line("M66 P1 L0");
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_EQ(k->aux.report_result, 1);
}

TEST_F(AuxTest, RefusedWords)
{
    struct { const char *line, *answer; } cases[] = {
        {"M62", "error:28\r\n"},
        {"M64 P4", "error:39\r\n"},
        {"M66 P0 E0 L1 Q2", "error:48\r\n"},
        {"M66 P2 L3 Q1", "error:39\r\n"},
    };
    for (auto &c : cases) {
        b.line(c.line);
        EXPECT_EQ(b.take(), c.answer) << c.line;
        b.line("");   // clears the error latch
        b.take();
    }
}

TEST_F(AuxTest, PinStateListing)
{
    k->set.aux_out_invert = 1;
    b.aux_inputs[0] = 1;
    kn_aux_set(k, 1, true);
    kn_job job = {};
    job.out_ch = 0;
    // The listing job is called directly until it reports done.
    while (!kn_aux_job_pins(k, &job)) {}
    EXPECT_EQ(b.drain(0),
              "[PINSTATE:DIN|Aux in 0|0|NU--|IB--|1]\r\n"
              "[PINSTATE:DIN|Aux in 1|1|NU--|IB--|0]\r\n"
              "[PINSTATE:DOUT|Aux out 0|0|I|I|0]\r\n"
              "[PINSTATE:DOUT|Aux out 1|1|N|I|1]\r\n"
              "[PINSTATE:DOUT|Aux out 2|2|N|I|0]\r\n"
              "[PINSTATE:DOUT|Aux out 3|3|N|I|0]\r\n");
}
