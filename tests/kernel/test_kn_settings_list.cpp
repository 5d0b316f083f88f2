// Settings listings and help: the detail texts, the machine-readable listings with their exact
// separators, which settings and groups a board shows, and the help topics.
#include <gtest/gtest.h>

#include <string>

#include "kn_settings_list.h"
#include "test_board_spindle.h"
#include "test_board_sys.h"
#include "test_board_talk.h"

// The fixture starts the board and drains its banner; ask0 sends one line on channel 0 and returns
// the reply.
struct SettingsList : ::testing::Test {
    test_board b;                      // three axes, a VFD spindle, no auxiliary pins
    kn_kernel *k = b.k;
    void SetUp() override
    {
        b.start();
        drain_all(b);
    }
    std::string ask0(const std::string &line) { return ask(b, 0, line); }
};

TEST_F(SettingsList, DetailTexts)
{
    // Each detail text begins with a blank line; bitfield options show their bit index and, in
    // brackets, the value 1 << index. $+= accepts a per-axis row such as 101.
    struct { const char *line; const char *text; } cases[] = {
        {"$$=0", "\r\n$0: Step pulse time in microseconds, min: 2.0\r\n"},
        {"$$=398", "\r\n$398: Planner buffer blocks, range: 30 - 1000, reboot required\r\n"},
        {"$$=15", "\r\n$15: Invert coolant outputs as bitfield:\r\n    0 - Flood (1)\r\n    1 - Mist (2)\r\n"},
        {"$$=1", "\r\n$1: Step idle delay in milliseconds, max: 65535\r\n"},
        {"$$=2", "\r\n$2: Step pulse invert as axismask\r\n"},
        {"$$=13", "\r\n$13: Report in inches as boolean\r\n"},
        {"$$=32", "\r\n$32: Mode of operation:\r\n    0 - Normal\r\n    1 - Laser mode\r\n    2 - Lathe mode\r\n"},
        {"$$=41", "\r\n$41: Parking cycle as bitfield where setting bit 0 enables the rest:\r\n    0 - Enable (1)"
                  "\r\n    1 - Deactivate upon init (2)\r\n    2 - Enable parking override control (4)\r\n"},
        {"$+=101", "\r\n$101: Y-axis travel resolution in step/mm\r\n"},
    };
    for (auto &c : cases) EXPECT_EQ(ask0(c.line), std::string(c.text) + "ok\r\n") << c.line;
    // Asking for a row that is not present gives error 53 instead of a text.
    EXPECT_EQ(ask0("$$=103"), "error:53\r\n");            // no A axis
}

TEST_F(SettingsList, OptionsMarkedMissingAreLeftOut)
{
    std::string out = ask0("$$=22");
    // The numbering jumps from 6 to 9, and no N/A text appears, unlike put_format, which keeps
    // placeholders.
    EXPECT_NE(out.find("\r\n    6 - Override locks (64)\r\n    9 - Per axis feedrates (512)\r\n"), std::string::npos);
    EXPECT_EQ(out.find("N/A"), std::string::npos);
}

TEST(SettingsListPwm, RebootFlagOfAnOptionList)
{
    // Needs a PWM spindle fitted before start, so this test builds its own board outside the
    // fixture.
    spindle_board p;
    p.fit_pwm();
    p.start();
    drain_all(p);
    // A setting that needs a reboot ends its text with a blank line and "Reboot required." before
    // ok.
    EXPECT_EQ(ask(p, 0, "$$=16"), "\r\n$16: Invert spindle signals as bitfield:\r\n    0 - Spindle enable (1)\r\n"
                                  "    1 - Spindle direction (2)\r\n    2 - PWM (4)\r\n\r\nReboot required.\r\nok\r\n");
    std::string all = ask(p, 0, "$$");
    // The leading newline makes "$9=" match only at the start of a line and not inside "$19=" or
    // "$39="; each PWM row is listed once.
    for (const char *n : {"$9=", "$16=", "$33=", "$36="}) EXPECT_EQ(count_of(all, std::string("\n") + n), 1) << n;
}

TEST_F(SettingsList, PlainListingShowsTheBoardsSettings)
{
    std::string all = ask0("$$");
    // The first row has no newline before it, so it is checked with a head match instead of being
    // counted.
    EXPECT_HEAD(all, "$0=5.0\r\n$1=25\r\n");
    EXPECT_TAIL(all, "\r\nok\r\n");
    for (const char *n : {"$100=", "$101=", "$102=", "$24=", "$25="}) EXPECT_EQ(count_of(all, std::string("\n") + n), 1) << n;
    for (const char *n : {"$103=", "$9=", "$16=", "$33=", "$36=", "$180=", "$190=", "$370="})
        EXPECT_EQ(count_of(all, std::string("\n") + n), 0) << n;

    // 513 turns on per-axis rates: $180 to $182 and $190 to $192 appear, while $24, $25 and the
    // fourth-axis row $183 stay out.
    ask0("$22=513");                                      // homing with per-axis rates
    all = ask0("$$");
    for (const char *n : {"$180=", "$182=", "$190=", "$192="}) EXPECT_EQ(count_of(all, std::string("\n") + n), 1) << n;
    for (const char *n : {"$24=", "$25=", "$183="}) EXPECT_EQ(count_of(all, std::string("\n") + n), 0) << n;
    EXPECT_EQ(ask0("$$=24"), "error:53\r\n");
    ask0("");
    // A hidden row still answers ok to $SED, but with no text, and $ES lists only the rows that
    // are visible.
    EXPECT_EQ(ask0("$SED=24"), "ok\r\n");                 // hidden: nothing to describe
    std::string es = ask0("$ES");
    EXPECT_EQ(count_of(es, "[SETTING:24|"), 0);
    EXPECT_EQ(count_of(es, "[SETTING:181|"), 1);
}

TEST_F(SettingsList, FormatsListing)
{
    std::string es = ask0("$ES");
    // Each row gives, separated by '|', the number, group, name, unit, a data type code, the
    // display format, the minimum and the maximum, then two flags.
    EXPECT_HEAD(es, "[SETTING:0|35|Step pulse time|microseconds|6|#0.0|2.0||0|0]\r\n"
                    "[SETTING:1|35|Step idle delay|milliseconds|5|####0||65535|0|0]\r\n"
                    "[SETTING:2|35|Step pulse invert||4||||0|0]\r\n");
    EXPECT_EQ(count_of(es, "[SETTING:101|45|Y-axis travel resolution|step/mm|6|#####0.000##|||0|0]\r\n"), 1);
    EXPECT_EQ(count_of(es, "[SETTING:398|1|Planner buffer blocks||5|####0|30|1000|1|0]\r\n"), 1);
    EXPECT_EQ(count_of(es, "[SETTING:394|6|Spindle on delay|s|6|#0.0|0.5|60|0|1]\r\n"), 1);
    // The row count matches the plain listing; this relies on each line of $$ containing exactly
    // one '='.
    EXPECT_EQ(count_of(es, "[SETTING:"), count_of(ask0("$$"), "="));
}

TEST_F(SettingsList, DescriptionListing)
{
    std::string esh = ask0("$ESH");
    // Fields are separated by tabs; each data row has two more fields after Max than the header
    // names.
    EXPECT_HEAD(esh, "$-Code\tSetting\tUnits\tDatatype\tData format\tSetting Description\tMin\tMax\r\n"
                     "0\tStep pulse time\tmicroseconds\tfloat\t#0.0\tLength of the step pulses, in microseconds. "
                     "The drives need a minimum (see their manual; KR-5's closed-loop drives need 2.5).\t2.0\t\t0\t0\r\n");
    EXPECT_EQ(count_of(esh, "\r\n2\tStep pulse invert\tmask\tbitfield\taxes\tStep outputs that are active low.\t\t\t0\t0\r\n"), 1);
    EXPECT_EQ(count_of(esh, "\r\n13\tReport in inches\tboolean\tbool\t\t"), 1);
    EXPECT_EQ(count_of(esh, "\r\n32\tMode of operation\tinteger\tradiobuttons\tNormal,Laser mode,Lathe mode\t"), 1);
}

TEST_F(SettingsList, CsvListingRowsEndWithAComma)
{
    std::string esg = ask0("$ESG");
    // Each header field after the first begins with a space inside its quotes, and every data row
    // ends with a trailing comma.
    EXPECT_HEAD(esg, "\"$-Code\",\" Setting\",\" Units\",\" Setting Description\"\r\n"
                     "\"0\",\"Step pulse time\",\"microseconds\",\"Length of the step pulses, in microseconds. "
                     "The drives need a minimum (see their manual; KR-5's closed-loop drives need 2.5).\",\r\n");
    // Two line ends belong to the header and to the ok answer; each remaining line end closes one
    // setting row.
    int rows = count_of(esg, "\r\n") - 2;                 // less the header and the answer
    EXPECT_EQ(count_of(esg, "\",\r\n"), rows);
    EXPECT_EQ(rows, count_of(ask0("$$"), "="));
}

TEST_F(SettingsList, GroupListing)
{
    // Only groups this board uses are listed; the second field is the parent group, so the three
    // axis groups sit under Axis (43).
    EXPECT_EQ(ask0("$EG"), "[SETTINGGROUP:0|0|Root]\r\n[SETTINGGROUP:1|0|General]\r\n"
                           "[SETTINGGROUP:2|0|Control signals]\r\n[SETTINGGROUP:3|0|Limits]\r\n"
                           "[SETTINGGROUP:5|0|Coolant]\r\n[SETTINGGROUP:6|0|Spindle]\r\n"
                           "[SETTINGGROUP:9|0|Tool change]\r\n[SETTINGGROUP:11|0|Homing]\r\n"
                           "[SETTINGGROUP:12|0|Probing]\r\n[SETTINGGROUP:13|0|Parking/Safety door]\r\n"
                           "[SETTINGGROUP:14|0|Jogging]\r\n[SETTINGGROUP:19|0|ModBus]\r\n"
                           "[SETTINGGROUP:35|0|Stepper]\r\n[SETTINGGROUP:37|0|VFD]\r\n"
                           "[SETTINGGROUP:43|0|Axis]\r\n[SETTINGGROUP:44|43|X-axis]\r\n"
                           "[SETTINGGROUP:45|43|Y-axis]\r\n[SETTINGGROUP:46|43|Z-axis]\r\nok\r\n");
}

TEST_F(SettingsList, Descriptions)
{
    EXPECT_EQ(ask0("$SED=100"), "[SETTINGDESCR:100|Steps per millimetre of the axis: steps per motor turn times "
                                "microsteps, divided by the screw lead.]\r\nok\r\n");
    // $SED refuses a row that is not present on this board with error 53.
    EXPECT_EQ(ask0("$SED=103"), "error:53\r\n");
}

TEST_F(SettingsList, HelpTopics)
{
    // A topic prints its group heading followed by the detail text of each of its settings.
    EXPECT_EQ(ask0("$HELP SP"), "\r\n---- Spindle:\r\n"
                                "\r\n$30: Maximum spindle speed in RPM\r\n"
                                "\r\n$31: Minimum spindle speed in RPM\r\n"
                                "\r\n$340: Spindle at speed tolerance in percent\r\n"
                                "\r\n$394: Spindle on delay in s, range: 0.5 - 60\r\n"
                                "\r\n$539: Spindle off delay in s, range: 0.5 - 60\r\nok\r\n");
    // Topics match without regard to case; a lowercase "s" matches Settings and starts the listing
    // from $0.
    EXPECT_HEAD(ask0("$help s"), "\r\n$0: Step pulse time in microseconds, min: 2.0\r\n\r\n$1: ");
    // A group with no visible settings prints its heading only; an unmatched topic or one beyond
    // the board's axes prints N/A.
    EXPECT_EQ(ask0("$HELP DUAL"), "\r\n---- Dual axis:\r\nok\r\n");
    EXPECT_EQ(ask0("$HELP NOTHING"), "\r\nN/A\r\nok\r\n");
    EXPECT_EQ(ask0("$HELP A-AXIS"), "\r\nN/A\r\nok\r\n");    // beyond the three axes
    EXPECT_HEAD(ask0("$HELP .*DOOR"), "\r\n---- Parking/Safety door:\r\n\r\n$41: Parking cycle as bitfield");
    EXPECT_HEAD(ask0("$HELP X-AXIS"), "\r\n---- X-axis:\r\n\r\n$100: X-axis travel resolution in step/mm\r\n"
                                      "\r\n$110: X-axis maximum rate in mm/min\r\n");
    EXPECT_HEAD(ask0("$HELP"), "Help topics:\r\n Commands\r\n Settings\r\n");
}

TEST(SettingsHelp, TopicPatterns)
{
    // The 64-character name does not fit, while the same name one character shorter does.
    static const char long_name[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";   // 64
    // A topic must match from the start of the name but may stop early unless it ends with '$';
    // '.' matches any one character, and '*' repeats the character before it zero or more times.
    struct { const char *topic, *name; bool fits; } cases[] = {
        {"HOM", "HOMING", true},           {"HOMING$", "HOMING", true},
        {"HOM$", "HOMING", false},         {"DOOR", "PARKING/SAFETYDOOR", false},
        {".*DOOR", "PARKING/SAFETYDOOR", true}, {"P.RK", "PARKING", true},
        {"X*Y", "Y", true},                {"X*Y", "XXY", true},
        {"XY", "XXY", false},              {"", "ANY", true},
        {"HOMINGS", "HOMING", false},      {"A", long_name, false},
        {"A", long_name + 1, true},
    };
    for (auto &c : cases) EXPECT_EQ(topic_fits(c.topic, c.name), c.fits) << c.topic << " " << c.name;
}
