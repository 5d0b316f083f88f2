// The state message: its exact text, the sections that come and go, cuts that keep it whole, and
// the record read back from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "foundation/json.h"
#include "ui/ui_state.h"

namespace {

// Calls ui_state_json_open twice, in the manner of snprintf: a sizing call, then a fill into a
// buffer one byte longer for the terminating NUL, which is then trimmed away.
std::string open_text(const bridge_state_t &s)
{
    // With a null buffer and zero size, the call only returns the length the whole open text
    // needs, not counting the NUL.
    int n = ui_state_json_open(&s, nullptr, 0);
    std::string out((size_t)n + 1, '\0');
    // The filling call must report the same length as the sizing call, or the two passes disagree
    // about the text.
    EXPECT_EQ(ui_state_json_open(&s, out.data(), out.size()), n);
    out.resize((size_t)n);
    return out;
}

// The open text stops before the object's closing brace so members can be appended; adding "}"
// gives a whole JSON object to parse or read back.
std::string message(const bridge_state_t &s) { return open_text(s) + "}"; }

bool parses(const std::string &text)
{
    // Only success or failure matters here, so the error text is discarded.
    char err[200];
    json_node *n = json_parse(text.c_str(), err, sizeof err);
    // The tree is freed at once and only the pointer is compared afterwards, never dereferenced.
    json_free(n);
    return n != nullptr;
}

// A record with every section of the message present.
bridge_state_t full(void)
{
    // Zero-initialised, so every member left unset prints as 0, 0.000, "" or false in the golden
    // text, e.g. "flood":0 and "ccw":0.
    bridge_state_t s = {};
    s.t = 12.5;
    s.speed = 1;
    s.factor = 2;
    strcpy(s.busiest, "cutting");
    s.busiest_share = 0.5;
    // Brace order maps to used, assumed, literature, measured, set, as the golden "params" object
    // shows.
    s.params = {40, 10, 20, 5, 1};
    s.pos_valid = 5;
    strcpy(s.pos_why[1], "lost steps");
    strcpy(s.state, "Run");
    s.mains = s.v24 = s.mcu = 1;
    s.ctl.ov[0] = 110;
    s.ctl.ov[1] = 100;
    s.ctl.ov[2] = 90;
    s.ctl.sp = 1;
    s.ctl.s = 12000;
    s.ctl.wcs = 1;
    s.ctl.wcs_off[0] = -100.5;
    s.ctl.tlo = 2.25;
    s.ctl.tool = 3;
    // Printed as [1,17,94,0,0,600.0]; the read-back test finds 17 in modal.plane and 600 in
    // modal.feed.
    s.ctl.modal = {1, 17, 94, 0, 0, 600};
    s.ctl.env_min[0] = -200;
    s.home_known = 1;
    s.home_shift[2] = 0.125;
    strcpy(s.home_shift_from[0], "homed");
    strcpy(s.home_shift_from[1], "homed");
    strcpy(s.home_shift_from[2], "measured");
    s.home_env.max[0] = 200;
    // Printed with four decimals as -50.0000, so the read-back compares pos only within 1e-4 while
    // mpos and wpos compare exactly.
    s.pos[0] = -50.00004;
    s.mpos[0] = -50;
    s.wpos[0] = 50.5;
    s.feed = 600;
    s.homed = 7;
    s.lost[2] = 12;
    s.n_wires = 3;
    strcpy(s.wire_name[0], "x_min");
    strcpy(s.wire_mode[0], "ok");
    strcpy(s.wire_name[1], "y_min");
    strcpy(s.wire_mode[1], "open");
    strcpy(s.wire_name[2], "km1");
    strcpy(s.wire_mode[2], "ok");
    s.drives.present = s.drives.km1 = s.drives.bus = 1;
    for (int a = 0; a < 3; a++) strcpy(s.drives.state[a], "ready");
    // Held in millimetres and printed in micrometres: 0.00125 becomes "ferr_um":[1.25,...] and
    // 0.0025 becomes 2.50.
    s.drives.ferr[0] = 0.00125;
    s.drives.ferr_max[0] = 0.0025;
    s.spindle.present = 1;
    strcpy(s.spindle.vfd, "ready");
    s.spindle.mains = s.spindle.run = s.spindle.talks = 1;
    s.spindle.f = 200;
    s.spindle.rpm = 12000;
    s.spindle.cmd = 12000;
    s.collisions = 1;
    strcpy(s.collision, "spindle/vise");
    // Printed as "near":[2,0.250,"holder/vise"]; the read-back returns the text in near.parts.
    s.near = {2, 0.25, "holder/vise"};
    s.underruns = 4;
    // The quotes inside the name must come out escaped, as part \"A\".nc in the golden text.
    strcpy(s.job.name, "part \"A\".nc");
    s.job.lines = 10;
    s.job.sent = 6;
    s.job.acked = 5;
    s.job.line = 7;
    s.job.running = 1;
    strcpy(s.job.msg, "line one\nline two");
    // The numeric state 2 is written as the word "done", and the read-back turns it into 2 again.
    s.job.check_state = 2;
    s.job.prog = 3;
    s.job.exec = 6291463;
    s.job.n_err = 2;
    s.job.err_line[0] = 4;
    s.job.err_code[0] = 20;
    s.job.err_line[1] = 9;
    s.job.err_code[1] = 33;
    strcpy(s.job.tools, "{\"1\":\"flat 6 n2\"}");
    // Printed as [1,8,9,0]; the read-back finds 8 in sb.next.
    s.job.sb = {1, 8, 9, 0};
    s.cut.active = s.cut.cutting = 1;
    strcpy(s.cut.tool, "flat 6 n2");
    s.cut.removed = 1234.5;
    s.cut.mrr = 80;
    s.cut.ap = 1;
    s.cut.ae = 3;
    // Printed as "phi":[0.0,90.0], but the read-back leaves phi[1] at 0, so phi is write-only.
    s.cut.phi[1] = 90;
    strcpy(s.cut.mill, "down");
    s.cut.fz = 0.05;
    // Printed with one decimal as 120.2, so the read-back yields 120.2, not 120.25.
    s.cut.force = 120.25;
    s.cut.margin = 0.8;
    s.cut.alim = 2.5;
    s.cut.best_s = 14000;
    s.cut.harm[0] = 100;
    s.cut.res = {2, 800, 810};
    strcpy(s.tool_spec, "flat 6 n2");
    // The golden stick-out, 55.500, is this offset plus 15.5, the same sum as 5 + 20 = 25 in the
    // archive tool-part test.
    s.tool_offset = 40;
    s.shadow.on = s.shadow.link = 1;
    strcpy(s.shadow.host, "/dev/ttyACM0");
    strcpy(s.shadow.state, "Idle");
    // Seconds in the record, milliseconds in the text: 0.0125 becomes "lag_ms":12.5.
    s.shadow.lag = 0.0125;
    s.shadow.settings_diff = -1;
    s.shadow.ident_diff = -1;
    return s;
}

TEST(StateMessage, EverySectionMatchesItsGoldenText)
{
    // Only wires whose mode is not "ok" appear under "faults", so of three wires only y_min does.
    // Figures such as setup "safety":3.0 and "tip_top_mm":80.000 come from no member full() sets,
    // so this text also depends on the process state.
    const char *golden =
        "{\"type\":\"state\",\"t\":12.5000,\"speed\":1.00,\"factor\":2.00,\"paused\":0,\"busiest\":\"cutting\","
        "\"busiest_share\":0.50,\"lite\":0,\"to_end\":0,\"to_end_frac\":0.000,\"to_end_left_s\":0,"
        "\"params\":{\"used\":40,\"assumed\":10,\"literature\":20,\"measured\":5,\"set\":1},\"pos_valid\":5,"
        "\"pos_why\":[\"\",\"lost steps\",\"\"],\"state\":\"Run\",\"alarm\":0,"
        "\"ctl\":{\"ov\":[110,100,90],\"flood\":0,\"mist\":0,\"sp\":1,\"ccw\":0,\"s\":12000,\"wcs\":1,"
        "\"wcs_off\":[-100.5000,0.0000,0.0000],\"wcs_rot\":0.000,\"hm\":0,\"g92\":[0.0000,0.0000,0.0000],\"tlo\":2.2500,"
        "\"tool\":3,\"pending\":0,\"soft\":0,\"env_min\":[-200.000,0.000,0.000],\"env_max\":[0.000,0.000,0.000],"
        "\"home\":[0.000,0.000,0.000],\"modal\":[1,17,94,0,0,600.0]},"
        "\"job\":{\"name\":\"part \\\"A\\\".nc\",\"lines\":10,\"sent\":6,\"acked\":5,\"line\":7,\"running\":1,\"mpg\":0,"
        "\"stopping\":0,\"failed\":0,\"end\":0,\"restart\":0,\"msg\":\"line one\\nline two\",\"preview\":0,\"plan_s\":0.0,"
        "\"feed_mm\":0.0,\"rapid_mm\":0.0,\"skipped\":0,\"issues\":0,\"check\":\"\",\"check_state\":\"done\","
        "\"check_progress\":0.000,\"check_elapsed_s\":0.00,\"check_version\":0,\"prog\":3,\"exec\":6291463,\"checkrun\":0,"
        "\"n_err\":2,\"errs\":[[4,20],[9,33]],\"tc\":0,\"tool_auto\":0,\"tools\":{\"1\":\"flat 6 n2\"},\"sb\":[1,8,9,0],"
        "\"macro\":{\"running\":0,\"ref\":0,\"failed\":0,\"msg\":\"\"},\"example\":{\"busy\":0,\"msg\":\"\"}},"
        "\"mains\":1,\"v24\":1,\"mcu\":1,\"pos\":[-50.0000,0.0000,0.0000],\"mpos\":[-50.0000,0.0000,0.0000],"
        "\"wpos\":[50.5000,0.0000,0.0000],\"feed\":600.0,\"homed\":7,\"limits\":0,\"probe\":0,\"probe_hold\":false,"
        "\"estop\":0,\"estop_button\":0,\"motorfault\":0,\"door\":0,\"lost\":[0,0,12],\"setter_pressed\":0,"
        "\"setter_crash\":0,\"faults\":{\"y_min\":\"open\"},"
        "\"drives\":{\"km1\":1,\"bus\":1,\"state\":[\"ready\",\"ready\",\"ready\"],\"ferr_um\":[1.25,0.00,0.00],"
        "\"ferr_max_um\":[2.50,0.00,0.00]},"
        "\"spindle\":{\"vfd\":\"ready\",\"mains\":1,\"run\":1,\"fault\":\"\",\"f\":200.00,\"rpm\":12000,\"amps\":0.00,"
        "\"load\":0.0,\"pump\":0,\"dry_s\":0.0,\"cmd\":12000,\"talks\":1},"
        "\"cut\":{\"tool\":\"flat 6 n2\",\"cutting\":1,\"removed\":1234.500,\"mrr\":80.00,\"ap\":1.000,\"ae\":3.000,"
        "\"phi\":[0.0,90.0],\"mill\":\"down\",\"fz\":0.0500,\"force\":120.2,\"torque\":0.0000,\"power\":0.0,\"rapid\":0,"
        "\"stopped\":0,\"margin\":0.800,\"alim\":2.500,\"best_s\":14000,\"vc\":0.0,\"ktc\":0.0,\"tpf\":0.0,"
        "\"harm\":[100.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00],\"res\":[2,800,810]},"
        "\"setup\":{\"on\":0,\"version\":0,\"spec\":null,\"slip\":[0.000,0.000],\"slips\":0,\"mass_g\":0.0,"
        "\"margin\":0.00,\"safety\":3.0,\"text\":\"\",\"warn\":\"\",\"msg\":\"\",\"refused\":0,\"reason_en\":\"\","
        "\"z\":{\"top_mm\":0.000,\"tip_top_mm\":80.000,\"short_mm\":0.000,\"margin_mm\":0.5,\"bottom_mm\":0.000,"
        "\"tip_low_mm\":0.000,\"tools\":[]},\"refused_last\":false},"
        "\"tool_spec\":\"flat 6 n2\",\"tool_offset\":40.000,\"tool_stickout\":55.500,\"tool_geom\":{\"k\":\"flat\","
        "\"d\":6.0000,\"rc\":0.0000,\"a\":0.000,\"hh\":0.0000,\"nd\":0.0000,\"sd\":0.0000,\"re\":0.0000,\"n\":2},"
        "\"shadow\":{\"host\":\"/dev/ttyACM0\",\"link\":1,\"state\":\"Idle\",\"mpos\":[0.0000,0.0000,0.0000],\"age\":0.00,"
        "\"dev\":0.0000,\"dev_max\":0.0000,\"lag_ms\":12.5,\"lines\":0,\"mismatch\":0,\"note\":\"\",\"settings\":\"\","
        "\"settings_diff\":-1,\"ident\":\"\",\"ident_diff\":-1,\"run\":[0.000,0.000,0.000],\"guard\":{\"on\":0,\"held\":0,"
        "\"held_lines\":0,\"checked\":0,\"stops\":0,\"msg\":\"\"},\"predict\":{\"state\":\"off\",\"s\":0.000,"
        "\"progress\":0.000,\"real\":0.000,\"msg\":\"\"}},"
        "\"home_shift\":[0.0000,0.0000,0.1250],\"home_shift_from\":[\"homed\",\"homed\",\"measured\"],"
        "\"home_mpos\":[0.0000,0.0000,0.0000],\"home_env\":{\"min\":[0.0000,0.0000,0.0000],"
        "\"max\":[200.0000,0.0000,0.0000]},"
        "\"collisions\":1,\"collision\":\"spindle/vise\",\"near\":[2,0.250,\"holder/vise\"],\"underruns\":4,"
        "\"machine\":\"\"";
    bridge_state_t s = full();
    // the tool geometry is the live one: the default tool a twin starts with
    EXPECT_EQ(open_text(s), golden);
    // The golden text alone lacks the closing brace; only the closed message is checked to be
    // JSON.
    EXPECT_TRUE(parses(message(s)));
}

TEST(StateMessage, NonFiniteChatterFiguresAreNull)
{
    bridge_state_t s = full();
    // NaN and both infinities are not JSON numbers, so each of these three figures is written as
    // null; the read-back turns a null margin into NaN.
    s.cut.margin = NAN;
    s.cut.alim = INFINITY;
    s.cut.best_s = -INFINITY;
    std::string m = message(s);
    EXPECT_NE(m.find("\"margin\":null,\"alim\":null,\"best_s\":null,"), std::string::npos) << m;
    EXPECT_TRUE(parses(m));
}

TEST(StateMessage, WithoutControllerOrWhilePlayingSectionsAreLeftOut)
{
    // With mcu zero, the "ctl" section is left out. Both wires are "ok", so "faults" is an empty
    // object. With home_known zero, the four homing members print as null.
    bridge_state_t s = {};
    strcpy(s.state, "Off");
    s.n_wires = 2;
    strcpy(s.wire_name[0], "x_min");
    strcpy(s.wire_mode[0], "ok");
    strcpy(s.wire_name[1], "km1");
    strcpy(s.wire_mode[1], "ok");
    std::string m = message(s);
    EXPECT_EQ(m.rfind("{\"type\":\"state\",\"t\":", 0), 0u);
    EXPECT_NE(m.find("\"state\":\"Off\""), std::string::npos);
    EXPECT_EQ(m.find("\"ctl\""), std::string::npos);
    EXPECT_NE(m.find("\"faults\":{},"), std::string::npos);
    EXPECT_NE(m.find("\"job\":{"), std::string::npos);
    EXPECT_NE(m.find("\"tool_spec\""), std::string::npos);
    EXPECT_NE(m.find("\"home_shift\":null,\"home_shift_from\":null,\"home_mpos\":null,\"home_env\":null,"), std::string::npos);
    EXPECT_TRUE(parses(m));

    // During a replay, the job, tool_spec and tool_geom members disappear as well.
    s.play.replay = 1;
    m = message(s);
    EXPECT_EQ(m.find("\"job\""), std::string::npos);
    EXPECT_EQ(m.find("\"tool_spec\""), std::string::npos);
    EXPECT_EQ(m.find("\"tool_geom\""), std::string::npos);
    EXPECT_TRUE(parses(m));
}

// Texts that would break a hand-written message stay inside their strings.
TEST(StateMessage, QuotesAndControlBytesInAnyTextKeepTheMessageWhole)
{
    bridge_state_t s = full();
    // Unescaped, this spec would close its string and add a member "x", which the parse below
    // checks is absent.
    strcpy(s.tool_spec, "flat 6\",\"x\":\"1");
    strcpy(s.wire_name[1], "y\"min");
    // A backslash and a control byte must both be escaped to come back byte for byte.
    strcpy(s.collision, "a\\b\x01");
    strcpy(s.state, "Ru\"n");
    std::string m = message(s);
    char err[200];
    json_node *r = json_parse(m.c_str(), err, sizeof err);
    ASSERT_NE(r, nullptr) << err << "\n" << m;
    EXPECT_STREQ(json_str(json_get(r, "tool_spec"), ""), "flat 6\",\"x\":\"1");
    EXPECT_EQ(json_get(r, "x"), nullptr);
    EXPECT_STREQ(json_str(json_get(json_get(r, "faults"), "y\"min"), ""), "open");
    EXPECT_STREQ(json_str(json_get(r, "collision"), ""), "a\\b\x01");
    json_free(r);
}

// Long lists are ended after a whole member, and a cut buffer still learns the whole length.
TEST(StateMessage, LongSectionsEndAfterAWholeMember)
{
    bridge_state_t s = full();
    // Each fault member such as "wire_number_00":"intermittent", is 32 bytes, so twelve of them
    // need about 384, more than the 359 the section may take.
    s.n_wires = 12;
    for (int i = 0; i < 12; i++) {
        snprintf(s.wire_name[i], sizeof s.wire_name[i], "wire_number_%02d", i);
        strcpy(s.wire_mode[i], "intermittent");
    }
    // Each error pair such as [1000000000,-1000000], is 22 bytes, so 64 of them need about 1408,
    // more than the 1031 allowed for "errs".
    s.job.n_err = 64;
    for (int i = 0; i < 64; i++) {
        s.job.err_line[i] = 1000000000 + i;
        s.job.err_code[i] = -1000000;
    }
    std::string m = message(s);
    char err[200];
    json_node *r = json_parse(m.c_str(), err, sizeof err);
    ASSERT_NE(r, nullptr) << err;
    json_node *f = json_get(r, "faults");
    ASSERT_NE(f, nullptr);
    EXPECT_GT(f->count, 0u);
    EXPECT_LT(f->count, 12u);
    // The offset of 10 skips "faults":{, so b - a is the length of the object's body.
    size_t a = m.find("\"faults\":{") + 10, b = m.find("},", a);
    EXPECT_LE(b - a, 359u);
    json_node *e = json_get(json_get(r, "job"), "errs");
    ASSERT_NE(e, nullptr);
    EXPECT_GT(e->count, 0u);
    EXPECT_LT(e->count, 64u);
    // The offset of 7 skips "errs":, and the +1 keeps the closing bracket in the measured span.
    size_t ea = m.find("\"errs\":") + 7, eb = m.find("],\"tc\"", ea) + 1;
    EXPECT_LE(eb - ea, 1031u);
    json_free(r);

    char small[100];
    // A buffer that is too small still yields the full length (m minus its appended brace), but
    // holds only the first 99 bytes plus a NUL: a plain cut, not one made at a member boundary.
    int n = ui_state_json_open(&s, small, sizeof small);
    EXPECT_EQ((size_t)n, m.size() - 1);
    EXPECT_EQ(strlen(small), 99u);
    EXPECT_EQ(std::string(small), m.substr(0, 99));
}

TEST(StateMessage, ReadBackGivesTheSameFigures)
{
    bridge_state_t s = full();
    s.cut.margin = NAN;
    bridge_state_t r;
    // Filled with 0x5A, yet unread members such as spindle.talks, phi[1] and home_known come back
    // 0, so the read-back clears the record before filling it.
    memset(&r, 0x5A, sizeof r);
    ASSERT_TRUE(ui_state_from_json(message(s).c_str(), &r));
    EXPECT_EQ(r.t, s.t);
    EXPECT_STREQ(r.state, "Run");
    EXPECT_STREQ(r.busiest, "cutting");
    EXPECT_STREQ(r.pos_why[1], "lost steps");
    for (int a = 0; a < 3; a++) {
        EXPECT_NEAR(r.pos[a], s.pos[a], 1e-4);
        EXPECT_EQ(r.mpos[a], s.mpos[a]);
        EXPECT_EQ(r.wpos[a], s.wpos[a]);
        EXPECT_EQ(r.lost[a], s.lost[a]);
        EXPECT_EQ(r.ctl.ov[a], s.ctl.ov[a]);
    }
    EXPECT_EQ(r.mains, 1);
    EXPECT_EQ(r.mcu, 1);
    EXPECT_EQ(r.homed, 7u);
    EXPECT_EQ(r.ctl.modal.plane, 17);
    EXPECT_EQ(r.ctl.modal.feed, 600);
    EXPECT_EQ(r.ctl.wcs_off[0], -100.5);
    EXPECT_STREQ(r.job.name, "part \"A\".nc");
    EXPECT_STREQ(r.job.msg, "line one\nline two");
    EXPECT_EQ(r.job.lines, 10);
    EXPECT_EQ(r.job.sent, 6);
    EXPECT_EQ(r.job.acked, 5);
    EXPECT_EQ(r.job.line, 7);
    EXPECT_EQ(r.job.exec, s.job.exec);
    EXPECT_EQ(r.job.check_state, 2);
    EXPECT_EQ(r.job.n_err, 2);
    EXPECT_EQ(r.job.err_line[1], 9);
    EXPECT_EQ(r.job.err_code[1], 33);
    EXPECT_EQ(r.job.sb.next, 8);
    EXPECT_EQ(r.drives.present, 1);
    EXPECT_NEAR(r.drives.ferr[0], 0.00125, 1e-9);
    EXPECT_STREQ(r.spindle.vfd, "ready");
    EXPECT_EQ(r.spindle.talks, 0);   // not read back
    EXPECT_EQ(r.cut.active, 1);
    EXPECT_EQ(r.cut.removed, 1234.5);
    EXPECT_EQ(r.cut.force, 120.2);
    EXPECT_TRUE(std::isnan(r.cut.margin));
    EXPECT_EQ(r.cut.alim, 2.5);
    EXPECT_EQ(r.cut.res.k, 2);
    EXPECT_STREQ(r.cut.mill, "down");
    EXPECT_EQ(r.cut.phi[1], 0);
    // The homing group is not read back; home_known, home_shift and home_shift_from stay cleared
    // although full() sets them.
    EXPECT_EQ(r.home_known, 0);
    EXPECT_EQ(r.home_shift[2], 0);
    EXPECT_STREQ(r.home_shift_from[0], "");
    EXPECT_EQ(r.shadow.on, 0);
    EXPECT_EQ(r.collisions, 1u);
    EXPECT_STREQ(r.near.parts, "holder/vise");
    EXPECT_EQ(r.underruns, 4u);
}

TEST(StateMessage, TextThatIsNotJsonLeavesTheRecordAlone)
{
    // Text that fails to parse returns false before anything is written; the memcmp checks the
    // record is unchanged byte for byte, so the clearing seen above happens only after a
    // successful parse.
    bridge_state_t r = full(), before = r;
    EXPECT_FALSE(ui_state_from_json("{\"type\":\"state\",", &r));
    EXPECT_FALSE(ui_state_from_json("", &r));
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
}

}  // namespace
