// Block reading: normalised text, messages, the program mark, and the words of a block with
// the refusals that show while reading.
#include <gtest/gtest.h>

#include <string>

#include "kn_channel.h"
#include "kn_expr.h"
#include "kn_ngc_read.h"
#include "test_board.h"

namespace {

// The fixture keeps one block b and one message buffer that every call reuses, so a field not
// reset by kn_ngc_block_start keeps its value from the previous case.
struct ReadTest : ::testing::Test {
    test_board board;
    ngc_block b;
    char message[NGC_MESSAGE_SIZE];
    void SetUp() override
    {
        board.start();
        // Draining channel 0 drops the startup output, so later drains hold only the messages
        // under test.
        board.drain(0);
    }

    std::string normal(const std::string &text)
    {
        // The normaliser works on the copy in place and returns a pointer into it; the message is
        // written into the fixture's buffer.
        std::string line = text;
        return kn_ngc_normalize(board.k, line.data(), message, sizeof message);
    }
    int read(const std::string &text, bool jog = false)
    {
        std::string line = text;
        char *t = kn_ngc_normalize(board.k, line.data(), message, sizeof message);
        // The block is reset with the jog flag before each read; the result is read_words' code, 0
        // on success.
        kn_ngc_block_start(board.k, &b, jog);
        return read_words(board.k, t, &b);
    }
};

TEST_F(ReadTest, Normalising)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"g1 x10 (move) y5 ; rest", "G1X10Y5"}, {"; text", ""},     {"(text)", ""},
        {"  /G0X1", "G0X1"},                      {"G0 (a (b) X1", "G0X1"},
        {"x#<my var>", "X#<MYVAR>"},              {"G1\tX1\r", "G1X1"},
        {"G0 (open comment", "G0"},
    };
    // Comments and text after ';' go, letters fold to upper case, whitespace goes, a leading '/'
    // is dropped while block delete is off, and an unclosed comment drops the rest of the line.
    for (auto &c : cases) EXPECT_EQ(normal(c.in), c.out) << c.in;
    // With block delete on, a line starting with '/' becomes empty; a '/' inside the line stays.
    board.k->block_delete = 1;
    EXPECT_EQ(normal("/G0X1"), "");
    EXPECT_EQ(normal("G0/X1"), "G0/X1");
}

TEST_F(ReadTest, MessagesAreCapturedOnce)
{
    struct {
        const char *in;
        int kind;
        const char *text;
    } cases[] = {
        {"(MSG, Hello)", NGC_MSG_TEXT, "Hello"},       {"(msg,Hello)", NGC_MSG_TEXT, "Hello"},
        {"G0 (msg,one) (msg,two)", NGC_MSG_TEXT, "one"}, {"(note) (Print,x=#1)", 3, "x=#1"},
        {"(debug,d)", NGC_MSG_DEBUG, "d"},            {"(PROBEOPEN log)", 4, "log"},
        {"(probeclose)", NGC_MSG_PROBE_CLOSE, ""},      {"(message)", 0, ""},
    };
    for (auto &c : cases) {
        normal(c.in);
        // The first byte holds the message kind and the text follows it; only the first message of
        // a line is kept, and a plain comment such as "(message)" leaves kind 0.
        EXPECT_EQ(message[0], c.kind) << c.in;
        if (c.kind) {
            EXPECT_STREQ(message + 1, c.text) << c.in;
        }
    }
    // In the check state no message is captured.
    board.k->state = KN_CHECK;
    normal("(msg,quiet)");
    EXPECT_EQ(message[0], 0);
}

TEST_F(ReadTest, MessagesAct)
{
    normal("(msg,Hello)");
    kn_ngc_message_act(board.k, message);
    EXPECT_EQ(board.drain(0), "[MSG:Hello]\r\n");

    // #1 prints with three decimals by default, %d rounds 2.5 to 3, an unknown name prints N/A,
    // %.1f gives one decimal and a trailing % stays as it is.
    ASSERT_EQ(kn_param_set(board.k, 1, "", 2.5), 0);
    normal("(PRINT, x=#1 %d#1 #<nope> %.1f#1 100%)");
    kn_ngc_message_format(board.k, message);
    kn_ngc_message_act(board.k, message);
    EXPECT_EQ(board.drain(0), "[MSG:x=2.500 3 N/A 2.5 100%]\r\n");

    // The DEBUG message stays silent until #5599 is set to 1; the same formatted text then prints.
    normal("(DEBUG, d#1)");
    kn_ngc_message_format(board.k, message);
    kn_ngc_message_act(board.k, message);
    EXPECT_EQ(board.drain(0), "");
    ASSERT_EQ(kn_param_set(board.k, 5599, "", 1), 0);
    kn_ngc_message_act(board.k, message);
    EXPECT_EQ(board.drain(0), "[MSG:d2.500]\r\n");
}

TEST_F(ReadTest, ProgramMarkToggles)
{
    // '%' flips program_mark and reports true; any other line reports false and leaves the mark.
    EXPECT_TRUE(kn_ngc_program_mark(board.k, "%"));
    EXPECT_EQ(board.k->gc.program_mark, 1);
    EXPECT_FALSE(kn_ngc_program_mark(board.k, "G0"));
    EXPECT_TRUE(kn_ngc_program_mark(board.k, "%"));
    EXPECT_EQ(board.k->gc.program_mark, 0);
}

TEST_F(ReadTest, WordsAndCommands)
{
    ASSERT_EQ(read("g1 x10 (move) y5 ; rest"), 0);
    EXPECT_EQ(b.motion, NGC_G1);
    EXPECT_EQ(b.axis_owner, NGC_OWN_MOTION);
    EXPECT_EQ(b.words, NGC_W('X') | NGC_W('Y'));
    // The mask 3 holds the X and Y axis bits.
    EXPECT_EQ(b.axis_mask, 3);
    EXPECT_EQ(b.value['X' - 'A'], 10);
    EXPECT_EQ(b.value['Y' - 'A'], 5);

    ASSERT_EQ(read("G59.3 G91 G20 G18 G93 L300 I1 K2 M8 M3"), 0);
    EXPECT_EQ(b.coord_system, 8);
    EXPECT_EQ(b.incremental, 1);
    EXPECT_EQ(b.inch, 1);
    EXPECT_EQ(b.plane, 1);
    EXPECT_EQ(b.feed_mode, 1);
    EXPECT_EQ(b.value['L' - 'A'], 44);
    EXPECT_EQ(b.offset_mask, 5);
    EXPECT_EQ(b.coolant, 1);
    EXPECT_EQ(b.spindle, 1);

    // The expression gives X 2; #1 keeps its number, and #<a> keeps its name and the evaluated 6;
    // @ and ^ together set polar to 3.
    ASSERT_EQ(read("X[1+1] #1=2 #<a>=[3*2] @5 ^90"), 0);
    EXPECT_EQ(b.value['X' - 'A'], 2);
    ASSERT_EQ(b.assign_count, 2);
    EXPECT_EQ(b.assign[0].number, 1);
    EXPECT_STREQ(b.assign[1].name, "a");
    EXPECT_EQ(b.assign[1].value, 6);
    EXPECT_EQ(b.polar, 3);

    // A is not an axis on this three-axis board, so it adds no axis bit.
    ASSERT_EQ(read("A5 O100"), 0);           // no A axis on three axes
    EXPECT_EQ(b.axis_mask, 0);
    EXPECT_EQ(b.value['O' - 'A'], 100);
}

TEST_F(ReadTest, Switches)
{
    // M1 with opt_stop set reads stop 0 but still claims the stop group; with tool_change_mode 4,
    // M6 claims no group at all.
    board.k->opt_stop = 1;
    ASSERT_EQ(read("M1"), 0);
    EXPECT_EQ(b.stop, 0);
    EXPECT_EQ(b.groups, (uint32_t)NGC_GR_STOP);
    board.k->set.tool_change_mode = 4;
    ASSERT_EQ(read("M6"), 0);
    EXPECT_EQ(b.tool_change, 0);
    EXPECT_EQ(b.groups, 0u);
}

TEST_F(ReadTest, Refusals)
{
    struct {
        const char *in;
        int code;
    } cases[] = {
        {"G59.4", 20},  {"G1.5", 23},    {"G38.6", 20},   {"G17 G18", 21},  {"M3 M4", 21},
        {"G0 G1 X1", 24}, {"G1 G28 X1", 24}, {"X1 X2", 25}, {"L-1", 23},    {"L1.5", 23},
        {"N-5", 4},     {"#5221=0", 39}, {"G-1", 20},     {"M100", 20},     {"M1.5", 23},
        {"G100", 20},   {"1X", 1},       {"X", 2},        {"O-1", 4},       {"OX", 2},
        {"#1 2", 2},    {"@1 @2", 25},   {"G7", 20},      {"G96", 20},      {"M62 P0", 20},
        {"M66", 20},    {"M56", 20},     {"G40.1", 20},   {"G90.1", 20},    {"G64.1", 20},
        {"G43.3", 20},  {"G52.1", 20},   {"G92.4", 20},   {"$1.5", 23},     {"$-1", 23},
        {"[1/0]", 1},   {"X[1/0]", 72},  {"#1=1 #2=2 #3=3 #4=4 #5=5 #6=6 #7=7 #8=8 #9=9 "
                                          "#10=10 #11=11", 2},
        {"L[10**40]", 76}, {"#5599=1", 0}, {"G91.1", 0},    {"G49.5", 0},    {"G1 G51 X1", 0},
    };
    for (auto &c : cases) EXPECT_EQ(read(c.in), c.code) << c.in;
    // scale_had_owner comes from the last case, "G1 G51 X1", since b carries over.
    EXPECT_EQ(b.scale_had_owner, 1);
}

TEST_F(ReadTest, JogLinesTakePlainNumbersOnly)
{
    // Jog lines refuse parameters with 1 and expressions with 2; plain words read as a G1 move
    // with its feed.
    EXPECT_EQ(read("G91X#1", true), 1);
    EXPECT_EQ(read("X[1+1]", true), 2);
    ASSERT_EQ(read("G91X10F1000", true), 0);
    EXPECT_EQ(b.motion, NGC_G1);
    EXPECT_EQ(b.value['F' - 'A'], 1000);
}

}  // namespace
