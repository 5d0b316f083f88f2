// Reports: the status report's fields and their refresh counts, the "[GC:" line and the listings.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "kn_channel.h"
#include "kn_report.h"
#include "test_board_talk.h"

// Each test starts from a started board with every channel's output drained, so the first reply a
// test reads is its own; k aliases the board's kernel.
struct KernelReport : ::testing::Test {
    test_board b;
    kn_kernel *k = b.k;
    void SetUp() override
    {
        b.start();
        drain_all(b);
    }
    // Starts a listing job on channel 0 and polls until its handler clears, at most 100 polls, so
    // a job that never finishes ends the loop instead of hanging; it returns everything channel 0
    // produced.
    std::string run_job(kn_job_fn fn)
    {
        kn_job_start(k, 0, fn, 0, 0);
        for (int i = 0; i < 100 && k->ch[0].job.handler; i++) kn_poll(k);
        return b.drain(0);
    }
};

// With status_report at 0, the first report after the banner still carries the A: and TLR: fields,
// and every later report shows only the state and WPos.
TEST_F(KernelReport, PlainReportHoldsOnlyForcedFields)
{
    k->set.status_report = 0;
    EXPECT_EQ(talk(b, 0, "?"), "<Idle|WPos:0.000,0.000,0.000|A:|TLR:0>\r\n");   // after the banner
    EXPECT_EQ(talk(b, 0, "?"), "<Idle|WPos:0.000,0.000,0.000>\r\n");
    k->set.report_inches = 1;
    // 6350 steps at 250 steps/mm is 25.4 mm, which is 1 inch, so in inch mode WPos prints 1.0000
    // with four decimals.
    k->steps[0] = 6350;                                    // 25.4 mm at 250 steps/mm
    EXPECT_EQ(talk(b, 0, "?"), "<Idle|WPos:1.0000,0.0000,0.0000>\r\n");
}

TEST_F(KernelReport, DefaultFieldsAndTheirCountdowns)
{
    // A work offset of 10 on X makes the report switch from WPos to MPos, and puts WCO:10.000 in
    // the second report because the first one carries Ov.
    k->gc.coord[0][0] = 10;
    std::string pos = "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|F:0";
    EXPECT_EQ(talk(b, 0, "?"), pos + "|Ov:100,100,100|A:|TLR:0>\r\n");   // WCO waits a report
    EXPECT_EQ(talk(b, 0, "?"), pos + "|WCO:10.000,0.000,0.000>\r\n");
    int ov = 0, wco = 0;
    // Over 30 further reports, a countdown of 10 gives each of Ov and WCO exactly three
    // appearances.
    for (int i = 0; i < 30; i++) {
        std::string r = talk(b, 0, "?");
        ov += r.find("|Ov:") != std::string::npos;
        wco += r.find("|WCO:") != std::string::npos;
    }
    EXPECT_EQ(ov, 3);                                      // every 10th in Idle
    EXPECT_EQ(wco, 3);
}

TEST_F(KernelReport, FullReportFieldsInOrder)
{
    // The spindle kind and the inputs must be set before start, so this test uses its own board
    // instead of the fixture's.
    test_board p;
    p.port.spindle_kind = 1;                               // PWM: variable speed
    // Bit 0 and the door control bit shifted up by 16 are expected to show as Pn:XD.
    p.inputs = 1 | (uint64_t)KN_CTL_DOOR << 16;            // X limit, door open
    p.start();
    drain_all(p);
    kn_kernel *pk = p.k;
    pk->aux.report_result = 1;
    for (float &f : pk->gc.scale) f = 1;
    // Sets the low nine bits of status_report; the full request then lists every field in the
    // fixed order the expected string gives.
    pk->set.status_report = 0x01FF;
    EXPECT_EQ(talk(p, 0, "\x87"),
              "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|Pn:XD|WCO:0.000,0.000,0.000|WCS:G54"
              "|Ov:100,100,100|A:|Sc:|MPG:0|H:0|T:0|P:0|TLR:0|In:1|FW:Ferrowvale>\r\n");
    // With alarm 11 and critical set, the full report shows Alarm:11 and ends with $C:1, while a
    // plain '?' shows the alarm state without its number.
    pk->state = KN_ALARM;
    pk->alarm = 11;
    pk->critical = 1;
    std::string r = talk(p, 0, "\x87");
    EXPECT_EQ(r.substr(0, 15), "<Alarm:11|MPos:");
    EXPECT_NE(r.find("|FW:Ferrowvale|$C:1>"), std::string::npos);
    EXPECT_EQ(talk(p, 0, "?").substr(0, 7), "<Alarm|");
}

TEST_F(KernelReport, AccessoriesAndPins)
{
    // The first talk uses up the fields that are forced after the banner, so the next reply holds
    // only what this test changes.
    k->set.status_report = 0x10;
    talk(b, 0, "?");
    k->sp.dir = 2;
    k->sp.coolant_out = 3;
    k->single_block = 1;
    // Queues an extra field for the next report; the expected line then has A: with C, F and M
    // taken from the spindle direction, the coolant outputs and single_block.
    kn_report_add(k, 0x0004);
    EXPECT_EQ(talk(b, 0, "?"), "<Idle|WPos:0.000,0.000,0.000|Pn:Q|A:CFM>\r\n");
    // Setting tool_change_pending adds T to the accessory letters in the following report.
    k->tool_change_pending = 1;
    EXPECT_EQ(talk(b, 0, "?"), "<Idle|WPos:0.000,0.000,0.000|Pn:Q|A:CFMT>\r\n");
}

TEST_F(KernelReport, ModesLineOnlyWhenChanged)
{
    // The first talk flushes the forced fields, and the second shows no [GC:] line because no
    // modal state has changed yet.
    k->set.status_report = 0x0200;
    talk(b, 0, "?");
    EXPECT_EQ(talk(b, 0, "?"), "<Idle|WPos:0.000,0.000,0.000>\r\n");
    k->gc.motion = 1;
    k->gc.coolant = 3;
    // 254.9 prints as F254: the fraction is cut off, not rounded.
    k->gc.feed = 254.9;
    // A G92 offset of 1 on Y moves the Y work position to -1.000 and adds G92 to the modes line.
    k->gc.g92[1] = 1;
    std::string r = talk(b, 0, "?");
    EXPECT_EQ(r, "<Idle|WPos:0.000,-1.000,0.000>\r\n"
                 "[GC:G1 G54 G92 G17 G21 G90 G94 G40 G49 G98 G50 M5 M7 M8 T0 F254]\r\n");
    // A Z tool length offset of 2.5 drops the Z work position to -2.500 and adds a [TLO:] line
    // after the modes line.
    k->gc.tlo[2] = 2.5;
    EXPECT_EQ(talk(b, 0, "?"),
              "<Idle|WPos:0.000,-1.000,-2.500>\r\n"
              "[GC:G1 G54 G92 G17 G21 G90 G94 G40 G49 G98 G50 M5 M7 M8 T0 F254]\r\n"
              "[TLO:0.000,0.000,2.500]\r\n");
    // This request byte returns only the modes line, with no status report before it.
    EXPECT_EQ(talk(b, 0, "\x83"),
              "[GC:G1 G54 G92 G17 G21 G90 G94 G40 G49 G98 G50 M5 M7 M8 T0 F254]\r\n");
}

// Feeds and speeds beyond 32 bits show as the largest whole number they can.
TEST_F(KernelReport, ModesLineSaturatesTheFeed)
{
    k->gc.feed = 1e12;
    std::string r = talk(b, 0, "\x83");
    // On failure the whole reply is printed, so the misplaced feed can be seen.
    EXPECT_NE(r.find(" F4294967295]"), std::string::npos) << r;
}

TEST_F(KernelReport, ParametersListing)
{
    k->gc.coord[1][0] = 5;
    k->gc.rotation[1] = 30;
    // Bit 2 of the defined mask selects index 3 of the offset and radius arrays, so the arrays are
    // indexed by tool number rather than by bit.
    k->tools.defined = 1u << 2;                            // tool 3
    k->tools.offset[3][2] = 12.5f;
    k->tools.radius[3] = 3;
    // G55 shows its 30-degree rotation as a fourth value after a colon; only the defined tool gets
    // a [T:] line, and the listing ends with ok.
    std::string out = run_job(kn_job_params);
    EXPECT_EQ(out,
              "[G54:0.000,0.000,0.000]\r\n[G55:5.000,0.000,0.000:30.000]\r\n"
              "[G56:0.000,0.000,0.000]\r\n[G57:0.000,0.000,0.000]\r\n[G58:0.000,0.000,0.000]\r\n"
              "[G59:0.000,0.000,0.000]\r\n[G59.1:0.000,0.000,0.000]\r\n[G59.2:0.000,0.000,0.000]\r\n"
              "[G59.3:0.000,0.000,0.000]\r\n[G28:0.000,0.000,0.000]\r\n[G30:0.000,0.000,0.000]\r\n"
              "[G92:0.000,0.000,0.000]\r\n[T:3|0.000,0.000,12.500|3.000|6,0,0||3]\r\n"
              "[TLO:0.000,0.000,0.000]\r\n[PRB:0.000,0.000,0.000:0]\r\nok\r\n");
}

TEST_F(KernelReport, BuildInfo)
{
    // The build_info text shows up after the last colon of the VER line and at the start of the
    // DRIVER line.
    strcpy(k->build_info, "KR-5");
    EXPECT_EQ(run_job(kn_job_build_info),
              "[VER:Ferrowvale 1.1f.20260923:KR-5]\r\n"
              "[OPT:NML+,100,1024,3,0]\r\n"
              "[AXS:3:XYZ]\r\n"
              "[NEWOPT:ENUMS,RT+,ES,TC,SED]\r\n"
              "[FIRMWARE:Ferrowvale]\r\n"
              "[SIGNALS:RHSDLTEOFM]\r\n"
              "[NVS STORAGE:*FLASH]\r\n"
              "[DRIVER:KR-5 twin]\r\n"
              "[DRIVER VERSION:260925]\r\n"
              "[KERNEL:1.0.0+f9762e28586c]\r\n"
              "[KNCAP:port=twin,pv=1,view=4,spindle=vfd,encoder=0,sd=0,mpg=0,aux=0/0/0/0,axes=XYZ,"
              "probe=1,link=usb,rot=1,hmap=1]\r\n"
              "ok\r\n");
}

TEST_F(KernelReport, HelpAndStartupLines)
{
    EXPECT_EQ(run_job(kn_job_help),
              "Help topics:\r\n Commands\r\n Settings\r\n Axis\r\n Control signals\r\n Coolant\r\n"
              " General\r\n Homing\r\n Jogging\r\n Limits\r\n ModBus\r\n Parking/Safety door\r\n"
              " Probing\r\n Spindle\r\n Stepper\r\n Tool change\r\n VFD\r\n X-axis\r\n Y-axis\r\n"
              " Z-axis\r\nok\r\n");
    strcpy(k->startup[1], "G20");
    EXPECT_EQ(run_job(kn_job_startup_lines), "$N0=\r\n$N1=G20\r\nok\r\n");
}

TEST_F(KernelReport, ListingWaitsForRoom)
{
    // Fills channel 0's output with 3945 characters before the listing starts.
    kn_out(k, 0, std::string(4095 - 150, '.').c_str());
    kn_job_start(k, 0, kn_job_params, 0, 0);
    kn_poll(k);
    // The pending count is unchanged, so the job wrote no partial line, and its handler stays set,
    // so it waits instead of ending.
    EXPECT_EQ(kn_tx_pending(k, 0), 4095 - 150);            // not even one line
    EXPECT_NE(k->ch[0].job.handler, nullptr);
    b.drain(0);
    for (int i = 0; i < 100 && k->ch[0].job.handler; i++) kn_poll(k);
    // Once the output has been drained, the job resumes from its first line, so nothing was
    // skipped while it waited.
    EXPECT_EQ(b.drain(0).substr(0, 6), "[G54:0");
}
