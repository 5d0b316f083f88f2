// Host channels: receive ring, real-time byte filter, line assembly, transmit ring.
#include <gtest/gtest.h>

#include <string>

#include "kn_channel.h"
#include "test_board.h"

struct KernelChannel : ::testing::Test {
    test_board b;
    kn_kernel *k = b.k;
    void SetUp() override
    {
        b.start();
        for (int ch = 0; ch < KN_CHANNELS; ch++) b.drain(ch);   // the banners
    }
    // Reads and clears the channel's request bits in one atomic step.
    uint32_t take_requests(int ch = 0) { return __atomic_exchange_n(&k->ch[ch].requests, 0, __ATOMIC_RELAXED); }
};

TEST_F(KernelChannel, ReceiveRingHolds1023Bytes)
{
    EXPECT_EQ(kn_rx_free(k, 0), 1023);
    EXPECT_EQ(b.send(0, std::string(1023, 'G')), 1023);
    EXPECT_EQ(kn_rx_free(k, 0), 0);
    uint16_t w = k->ch[0].rx_w;
    // A full ring refuses the byte with 0 and leaves the write index alone.
    EXPECT_EQ(kn_rx(k, 0, 'X'), 0);
    EXPECT_EQ(k->ch[0].rx_w, w);
    EXPECT_EQ(kn_rx_get(k, 0), 'G');
    EXPECT_EQ(kn_rx(k, 0, 'X'), 1);   // room again
}

TEST_F(KernelChannel, LineEnds)
{
    // CR LF is one end, LF LF gives an empty line, and the trailing LF CR makes no line of its
    // own.
    b.send(0, "G0 X1\r\nG1 X2\n\n  G4 P1\n\r");
    EXPECT_EQ(b.next_line(0), "G0 X1");
    EXPECT_EQ(b.next_line(0), "G1 X2");
    EXPECT_EQ(b.next_line(0), "");         // LF LF: the second is an empty line
    EXPECT_EQ(b.next_line(0), "G4 P1");    // leading spaces skipped
    EXPECT_EQ(b.next_line(0), "<none>");   // LF CR is one end
    // With last_term reset below, the LF sent after this CR-ended line counts as an empty line of
    // its own.
    b.send(0, "G1\r");
    EXPECT_EQ(b.next_line(0), "G1");
    k->ch[0].last_term = 0;                // what an error answer does
    b.send(0, "\n");
    EXPECT_EQ(b.next_line(0), "");
}

TEST_F(KernelChannel, BackspaceAndControlBytes)
{
    b.send(0, "G0 X12\b3\x7f" "4\t\n");  // DEL outside a comment is dropped, like TAB
    // The backspace removes '2', and DEL and TAB drop out, leaving X134.
    EXPECT_EQ(b.next_line(0), "G0 X134");
    b.send(0, "(ab\x7f)\n");
    // Inside a comment DEL deletes the byte before it, so (ab) becomes (a).
    EXPECT_EQ(b.next_line(0), "(a)");
}

TEST_F(KernelChannel, LongLineOverflowsAndKeeps256)
{
    b.send(0, std::string(300, 'A') + "\n");
    ASSERT_TRUE(kn_line_next(k, 0, nullptr));
    // The first 256 of 300 bytes are kept with the overflow flag set, and only kn_line_clear
    // resets the flag.
    EXPECT_EQ(k->ch[0].overflow, 1);
    EXPECT_EQ(k->ch[0].line_len, 256);
    EXPECT_EQ(std::string(k->ch[0].line), std::string(256, 'A'));
    kn_line_clear(k, 0);
    EXPECT_EQ(k->ch[0].overflow, 0);
}

TEST_F(KernelChannel, QuestionMarkAsTextOrCommand)
{
    // With legacy_rt 0, a '?' inside parentheses, in a $ setting's value or inside brackets stays
    // text. One after ';' or in plain code becomes a status request. With legacy_rt 1 it is a
    // request in those places too. '!' and '~' stay text in a comment and otherwise become hold
    // and cycle start.
    struct { uint8_t legacy; const char *in; const char *line; uint32_t rq; } cases[] = {
        {0, "G0 (what?)\n", "G0 (what?)", 0},
        {0, "$I=who?\n", "$I=who?", 0},
        {0, "[x?]\n", "[x?]", 0},
        {0, "G0 X1 ;?\n", "G0 X1 ;", KN_RQ_STATUS},
        {0, "G0 X1?\n", "G0 X1", KN_RQ_STATUS},
        {1, "G0 (what?)\n", "G0 (what)", KN_RQ_STATUS},
        {1, "$I=who?\n", "$I=who", KN_RQ_STATUS},
        {0, "(a!~)\n", "(a!~)", 0},
        {0, "!~\n", "", KN_RQ_HOLD | KN_RQ_CYCLE_START},
    };
    for (auto &c : cases) {
        k->set.legacy_rt = c.legacy;
        b.send(0, c.in);
        EXPECT_EQ(b.next_line(0), c.line) << c.in;
        EXPECT_EQ(take_requests(), c.rq) << c.in;
    }
}

TEST_F(KernelChannel, Utf8KeptInCommentsDroppedOutside)
{
    // The two-byte UTF-8 sequence survives inside the comment but is dropped between X and Y.
    b.send(0, "(caf\xC3\xA9)\nX\xC3\xA9Y\n");
    EXPECT_EQ(b.next_line(0), "(caf\xC3\xA9)");
    EXPECT_EQ(b.next_line(0), "XY");
    b.send(0, "\xC3\x80");                 // 0x80 as a continuation byte is no status request
    EXPECT_EQ(take_requests(), 0u);
    b.send(0, "\x80");
    EXPECT_EQ(take_requests(), (uint32_t)KN_RQ_STATUS);
}

TEST_F(KernelChannel, RealtimeBytes)
{
    // Each real-time byte maps to its request bits; 0x86, 0xA2, 0xF5, 0x8B and 0x8C raise none on
    // this board.
    struct { uint8_t byte; uint32_t rq; } cases[] = {
        {0x03, KN_RQ_RESET | KN_RQ_RESET_ESTOP}, {0x18, KN_RQ_RESET}, {0x05, KN_RQ_STATUS},
        {0x19, KN_RQ_STOP | KN_RQ_DROPPED}, {0x81, KN_RQ_CYCLE_START}, {0x82, KN_RQ_HOLD},
        {0x83, KN_RQ_GC_STATE}, {0x84, KN_RQ_DOOR}, {0x85, KN_RQ_JOG_CANCEL | KN_RQ_DROPPED},
        {0x87, KN_RQ_STATUS | KN_RQ_STATUS_FULL}, {0x9F, KN_RQ_SOFT_ESTOP},
        {0xA3, KN_RQ_TOOL_DONE}, {0x86, 0}, {0xA2, 0}, {0xF5, 0}, {0x8B, 0}, {0x8C, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(kn_rx(k, 0, c.byte), 1) << int(c.byte);
        EXPECT_EQ(take_requests(), c.rq) << int(c.byte);
    }
    // soft_stop is left set after the sequence.
    EXPECT_EQ(k->soft_stop, 1);
    EXPECT_EQ(kn_rx_free(k, 0), 1023);     // none of them reached the ring
}

TEST_F(KernelChannel, StopMarksLineStart)
{
    b.send(0, "G1 (open");
    kn_rx(k, 0, 0x19);
    // 0x19 moves line_start to the write index and clears the open-comment state.
    EXPECT_EQ(k->ch[0].line_start, k->ch[0].rx_w);
    EXPECT_EQ(k->ch[0].lex_paren, 0);      // the comment no longer swallows "?"
    kn_rx(k, 0, '?');
    EXPECT_TRUE(take_requests() & KN_RQ_STATUS);
}

TEST_F(KernelChannel, TogglesAndOverrides)
{
    kn_rx(k, 0, 0x88);
    kn_rx(k, 0, 0x89);
    // 0x88 and 0x89 set opt_stop and single_block.
    EXPECT_EQ(k->opt_stop, 1);
    EXPECT_EQ(k->single_block, 1);
    for (int i = 0; i < 20; i++) kn_rx(k, 0, 0x91);   // the queue keeps 15, drops the rest
    uint8_t byte;
    int n = 0;
    while (kn_ov_take(k, &byte)) {
        EXPECT_EQ(byte, 0x91);
        n++;
    }
    EXPECT_EQ(n, 15);
}

TEST_F(KernelChannel, AutomaticReports)
{
    k->set.autoreport_ms = 200;
    kn_rx(k, 0, 0x8C);
    // 0x8C turns automatic reports on. While they are on, 0x05 and 0x80 raise no status request,
    // while '?' still does.
    EXPECT_EQ(k->auto_report, 1);
    kn_rx(k, 0, 0x05);
    kn_rx(k, 0, 0x80);
    EXPECT_EQ(take_requests(), 0u);
    kn_rx(k, 0, '?');
    EXPECT_EQ(take_requests(), (uint32_t)KN_RQ_STATUS);
}

TEST_F(KernelChannel, EscapeThenDc4RebootsOnlyWithRebootCallback)
{
    kn_rx(k, 0, 0x1B);
    kn_rx(k, 0, 0x14);
    EXPECT_EQ(take_requests(), 0u);
    EXPECT_EQ(kn_rx_free(k, 0), 1022);     // ESC dropped, 0x14 stored

    test_board r;
    r.has_reboot = true;
    r.start();
    // With a reboot callback, the same pair raises only the reboot request and neither byte is
    // stored.
    kn_rx(r.k, 0, 0x1B);
    kn_rx(r.k, 0, 0x14);
    EXPECT_EQ(__atomic_load_n(&r.k->ch[0].requests, __ATOMIC_RELAXED), (uint32_t)KN_RQ_REBOOT);
    EXPECT_EQ(kn_rx_free(r.k, 0), 1023);
}

TEST_F(KernelChannel, TagsFollowTheirLines)
{
    // Each byte carries a tag, and an LF-ended line brings its tag into k->ch[0].tag when it is
    // read.
    for (char c : std::string("G1 X1\n")) kn_rx_tagged(k, 0, (uint8_t)c, 0x40007);
    for (char c : std::string("G1 X2\r")) kn_rx_tagged(k, 0, (uint8_t)c, 0x40008);
    EXPECT_EQ(kn_rx_lines(k, 0), 1);
    EXPECT_EQ(b.next_line(0), "G1 X1");
    EXPECT_EQ(k->ch[0].tag, 0x40007);
    EXPECT_EQ(b.next_line(0), "G1 X2");
    EXPECT_EQ(k->ch[0].tag, 0);            // a CR-ended line has no tag
}

TEST_F(KernelChannel, PutBackKeepsBytesThatArrivedMeanwhile)
{
    for (char c : std::string("G1 X1\nG1 X2\n")) kn_rx_tagged(k, 0, (uint8_t)c, 11);
    uint8_t bytes[1024];
    int32_t tags[1024];
    // All 12 bytes leave the ring with their tags, and the ring is empty again.
    int n = kn_rx_set_aside(k, 0, bytes, tags, 1024);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(kn_rx_free(k, 0), 1023);
    for (char c : std::string("G1 X3\n")) kn_rx_tagged(k, 0, (uint8_t)c, 12);   // arrives meanwhile
    // The set-aside block goes back in front of the bytes that arrived meanwhile, each byte
    // keeping its own tag. guard_depth is back at 0 afterwards.
    ASSERT_TRUE(kn_rx_put_back(k, 0, bytes, tags, n));
    EXPECT_EQ(b.next_line(0), "G1 X1");
    EXPECT_EQ(k->ch[0].tag, 11);
    EXPECT_EQ(b.next_line(0), "G1 X2");
    EXPECT_EQ(b.next_line(0), "G1 X3");
    EXPECT_EQ(k->ch[0].tag, 12);
    EXPECT_EQ(b.guard_depth, 0);
}

TEST_F(KernelChannel, PutBackHoldsWhenTheBlockDoesNotFit)
{
    b.send(0, std::string(600, 'A'));
    uint8_t bytes[1024];
    int n = kn_rx_set_aside(k, 0, bytes, nullptr, 1024);
    b.send(0, std::string(600, 'B'));
    uint16_t r = k->ch[0].rx_r;
    EXPECT_FALSE(kn_rx_put_back(k, 0, bytes, nullptr, n));
    EXPECT_EQ(k->ch[0].rx_r, r);           // nothing changed
    // Setting aside 600 A and then sending 600 B leaves 423 free, too little for the 600-byte
    // block, so put-back fails without touching the ring.
    EXPECT_EQ(kn_rx_free(k, 0), 423);
    for (int i = 0; i < 200; i++) kn_rx_get(k, 0);
    // After 200 reads, 623 bytes are free, so the block fits and leaves 23. Reading then resumes
    // with the A bytes in front.
    ASSERT_TRUE(kn_rx_put_back(k, 0, bytes, nullptr, n));
    EXPECT_EQ(kn_rx_free(k, 0), 23);
    EXPECT_EQ(kn_rx_get(k, 0), 'A');
}

TEST_F(KernelChannel, TransmitRing)
{
    uint8_t buf[8];
    kn_out(k, 0, "ok\r\n");
    // A zero-length take removes nothing. Taking 3 of the 4 bytes bumps k->changes once and leaves
    // the LF.
    EXPECT_EQ(kn_tx_take(k, 0, buf, 0), 0);
    EXPECT_EQ(kn_tx_pending(k, 0), 4);
    int32_t before = k->changes;
    EXPECT_EQ(kn_tx_take(k, 0, buf, 3), 3);
    EXPECT_EQ(k->changes, before + 1);
    EXPECT_EQ(b.drain(0), "\n");
    std::string big(5000, 'x');
    kn_out(k, 1, big.c_str());
    EXPECT_EQ(kn_tx_pending(k, 1), 4095);  // what does not fit is lost
    EXPECT_EQ(kn_out_room(k, 1), 0);
    EXPECT_FALSE(b.notified.empty());
}

TEST_F(KernelChannel, OutputTexts)
{
    // Status 0 is written as ok and any other as error:n; KN_CH_ALL sends to channels 0 to 2.
    kn_out_status(k, 0, 0);
    kn_out_status(k, 0, 20);
    kn_out_msg(k, 0, "Sleeping");
    kn_out_line(k, 0, ">G54:ok");
    EXPECT_EQ(b.drain(0), "ok\r\nerror:20\r\n[MSG:Sleeping]\r\n>G54:ok\r\n");
    kn_out_status(k, KN_CH_ALL, 3);
    for (int ch = 0; ch < 3; ch++) EXPECT_EQ(b.drain(ch), "error:3\r\n") << ch;
}

TEST_F(KernelChannel, GatedOutputSkipsChannelsWithoutHost)
{
    // With channel 1 disconnected, the message is skipped there while the raw line still goes out.
    b.connected[1] = false;
    kn_out_msg(k, KN_CH_ALL, "hi");
    kn_out_line(k, KN_CH_ALL, "raw");
    EXPECT_EQ(b.drain(0), "[MSG:hi]\r\nraw\r\n");
    EXPECT_EQ(b.drain(1), "raw\r\n");
}

TEST_F(KernelChannel, ClosedChannelDiscardsOutput)
{
    // kn_stream_open with 0 closes the channel, which drops its output until it is opened again
    // with 1.
    kn_stream_open(k, 1, 0);
    kn_out(k, 1, "lost");
    kn_out_status(k, 1, 0);
    EXPECT_EQ(kn_tx_pending(k, 1), 0);
    kn_stream_open(k, 1, 1);
    kn_out(k, 1, "kept");
    EXPECT_EQ(b.drain(1), "kept");
}

TEST_F(KernelChannel, ClosingEmptiesTheChannel)
{
    b.send(2, "G1 X1\nG1");
    kn_out(k, 2, "pending");
    // A job is started so that closing has one to remove.
    kn_job_start(k, 2, [](kn_kernel *, kn_job *) { return 1; }, 2, 0);
    int32_t before = k->changes;
    // Closing empties both rings, removes the job and bumps k->changes.
    kn_stream_open(k, 2, 0);
    EXPECT_EQ(kn_tx_pending(k, 2), 0);
    EXPECT_EQ(kn_rx_free(k, 2), 1023);
    EXPECT_EQ(k->ch[2].job.handler, nullptr);
    EXPECT_GT(k->changes, before);

    // Reopening with job_stopped set sends the host-lost message once and clears the flag.
    k->ch[2].job_stopped = 1;
    kn_stream_open(k, 2, 1);
    EXPECT_EQ(b.drain(2), "[MSG:Host lost - job stopped]\r\n");
    EXPECT_EQ(k->ch[2].job_stopped, 0);
}

TEST_F(KernelChannel, YmodemOwnerGetsRawOutputOnly)
{
    // While the channel is in ymodem mode, kn_out text is dropped and only kn_out_raw bytes
    // arrive.
    k->ch[0].ymodem = 1;
    kn_out(k, 0, "ok\r\n");
    kn_out_raw(k, 0, "\x06");
    EXPECT_EQ(b.drain(0), "\x06");
}

TEST_F(KernelChannel, HandwheelToggleNeedsTheHandwheelPort)
{
    kn_rx(k, 2, 0x8B);                     // no handwheel port: dropped
    EXPECT_EQ(take_requests(2), 0u);

    test_board h;
    // On a board with the handwheel port, 0x8B counts on channel 2 at any time and on channel 0
    // only once mpg_mode is set.
    h.port.mpg_port = 1;
    h.start();
    kn_kernel *hk = h.k;
    __atomic_store_n(&hk->ch[0].requests, 0, __ATOMIC_RELAXED);   // the start-up status request
    kn_rx(hk, 0, 0x8B);                    // channel 0 only while handwheel mode is on
    EXPECT_EQ(__atomic_exchange_n(&hk->ch[0].requests, 0, __ATOMIC_RELAXED), 0u);
    kn_rx(hk, 2, 0x8B);
    EXPECT_EQ(__atomic_exchange_n(&hk->ch[2].requests, 0, __ATOMIC_RELAXED), (uint32_t)KN_RQ_MPG);
    hk->mpg_mode = 1;
    kn_rx(hk, 0, 0x8B);
    EXPECT_EQ(__atomic_exchange_n(&hk->ch[0].requests, 0, __ATOMIC_RELAXED), (uint32_t)KN_RQ_MPG);
}

TEST_F(KernelChannel, GatedOutputIgnoresHostsUntilStarted)
{
    b.connected[1] = false;
    // Before the kernel has started, the disconnected channel still gets the gated status answer.
    k->started = 0;
    kn_out_status(k, KN_CH_ALL, 7);
    EXPECT_EQ(b.drain(1), "error:7\r\n");
}
