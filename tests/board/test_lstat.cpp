// Run line statistics and breakpoints, fed by hand as the board, the cut and the plant feed them,
// with no controller behind them (an empty planner queue, overrides at 100 %).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "machine_util.h"
#include "sim/sim.h"
#include "stock/stock.h"

namespace {

// Packs a program number above bit 21 and a file line in the low 21 bits, e.g. tag(3, 2) =
// 3·2097152 + 2 = 6291458. Callers cast it to int32_t, the type the lstat calls take.
uint32_t tag(int prog, int line) { return (uint32_t)prog << 21 | (uint32_t)line; }

// Renders the statistics through `lstat_json` into a std::string. The defaults ask for no sort, no
// offset, no limit and no line range, and a buffer left without text becomes the empty string.
std::string json(const char *sort = nullptr, int offset = 0, int limit = 0, int from = 0, int to = 0)
{
    jb_buf jb = {};
    lstat_json(&jb, sort, offset, limit, from, to);
    std::string s = jb.text ? jb.text : "";
    jb_free(&jb);
    return s;
}

// The run of program `prog` with `lines` lines; each line in `order` takes `ms` of time in turn.
void run_lines(int prog, int lines, const std::vector<int> &order, const std::vector<int> &ms)
{
    // Declares the run of `prog` with `lines` lines before any tag. Tags of another program or
    // outside 1..lines are then not counted as lines.
    lstat_begin((uint32_t)prog, lines);
    for (size_t i = 0; i < order.size(); i++) {
        lstat_parser((int32_t)tag(prog, order[i]));
        // The clock advances after the tag, so the `ms` just added is charged to `order[i]` when
        // the next parser call closes that interval.
        sim.now += (uint64_t)ms[i] * SIM_MS;
    }
    // Closes the interval of the last line in `order`; without it that line's time would stay
    // open.
    lstat_parser(0);
}

// Returns the `line` field of each `per_line` entry in output order. JSON that has no `per_line`
// yields an empty vector, which the paging cases compare against.
std::vector<int> entry_lines(const std::string &text)
{
    std::vector<int> out;
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    json_node *per = json_get(root, "per_line");
    for (size_t i = 0; per && i < per->count; i++) out.push_back((int)json_num(json_get(per->items[i], "line"), 0));
    json_free(root);
    return out;
}

// Programmed, nominal and maximum speed are set equal, so a block reaching its feed shows no gap
// between them. Acceleration is fixed at 500.
lstat_blk block(float feed, float length, bool rapid = false)
{
    lstat_blk b = {};
    b.feed = b.nominal = b.max_speed = feed;
    b.accel = 500;
    b.length = length;
    b.rapid = rapid;
    return b;
}

// Only `fx` varies between tests; it is the value the force threshold compares, as the 100 →
// "100.0 N" sentence shows.
stock_cut_t cut_with(double fx)
{
    stock_cut_t c = {};
    c.fx = fx;
    c.ae = 1;
    c.ap = 2;
    return c;
}

// Arms a breakpoint spec for one test's scope and leaves `ok` false when it does not parse, in
// which case nothing is armed.
struct Armed {
    explicit Armed(const char *spec)
    {
        char err[200], msg[200] = "";
        json_node *root = json_parse(spec, err, sizeof err);
        lstat_break_t b;
        ok = lstat_break_parse(root, &b, msg, sizeof msg);
        json_free(root);
        if (ok) lstat_break_set(&b);
        // Hold is cleared and power switched on, so a breakpoint that fires shows up as `sim.hold`
        // turning true.
        sim.hold = 0;
        sim.powered = 1;
    }
    ~Armed()
    {
        // Disarms and resets the machine state, so a spec never leaks into the next test.
        lstat_break_set(nullptr);
        sim.hold = 0;
        sim.powered = 0;
    }
    int ok;
};

// No controller answers: the facade reads as off.
struct NoController : testing::Test {
    // Keeps the caller's engine value so that TearDown can restore it after SetUp zeroes it.
    int32_t engine = twin_engine;
    void SetUp() override { twin_engine = 0; }
    void TearDown() override { twin_engine = engine; }
};

using Lstat = NoController;
using LstatBreak = NoController;

TEST_F(Lstat, NothingBeforeARun)
{
    EXPECT_EQ(in_child([] { return json(); }), "{\"have\":false}");
}

TEST_F(Lstat, TotalsAddUpAndATimeOnlyLineHasThreeKeys)
{
    // The clock starts at 1000 so the run does not begin at zero; only differences from the begin
    // time are checked below.
    sim.now = 1000;
    lstat_begin(3, 4);
    sim.now += 5 * SIM_MS;            // before the first line: start time
    lstat_parser((int32_t)tag(3, 2));
    sim.now += 7 * SIM_MS;
    lstat_parser((int32_t)tag(9, 1));  // another program's line: other time
    sim.now += 2 * SIM_MS;
    lstat_parser(0);
    lstat_end(1);
    lstat_totals_t t;
    lstat_totals(&t);
    EXPECT_EQ(t.total, t.lines + t.other);
    EXPECT_EQ(t.start, 5 * SIM_MS);
    EXPECT_EQ(t.lines_timed, 1);
    std::string s = json();
    EXPECT_NE(s.find("\"total_s\":0.009000,\"lines_s\":0.007000,\"start_s\":0.005000,\"other_s\":0.002000"),
              std::string::npos) << s;
    EXPECT_NE(s.find("\"per_line\":[{\"line\":2,\"t_s\":0.007000,\"move_s\":0.000000}]}"), std::string::npos) << s;
}

TEST_F(Lstat, SelectsSortsAndPages)
{
    // lines 1..10 take 3, 1, 3, 1 ... ms: "time" puts the 3 ms lines first, in file order
    std::vector<int> order, ms;
    for (int i = 1; i <= 10; i++) {
        order.push_back(i);
        ms.push_back(i % 2 ? 3 : 1);
    }
    run_lines(4, 12, order, ms);
    lstat_end(1);
    struct {
        const char *sort;
        int offset, limit, from, to;
        std::vector<int> lines;
    } cases[] = {
        {nullptr, -2, 5, 0, 0, {1, 2, 3}},
        {nullptr, 0, 0, 8, 0, {8, 9, 10}},
        {nullptr, 2, 0, 0, 0, {3, 4, 5, 6, 7, 8, 9, 10}},
        {nullptr, 0, 2, 3, 6, {3, 4}},
        {nullptr, 0, 5, 13, 0, {}},
        {"time", 0, 6, 0, 0, {1, 3, 5, 7, 9, 2}},
    };
    for (auto &c : cases) EXPECT_EQ(entry_lines(json(c.sort, c.offset, c.limit, c.from, c.to)), c.lines) << c.offset;
    EXPECT_NE(json(nullptr, 0, 5, 13).find("\"matching\":0,\"per_line\":[]}"), std::string::npos);
}

TEST_F(Lstat, MixedLineCountsAsRapidAndReachedFeedHasNoLimit)
{
    sim.now = 0;
    lstat_begin(5, 3);
    lstat_blk r = block(3000, 5, true), f = block(600, 5);
    lstat_block((int32_t)tag(5, 1), &r);
    lstat_block((int32_t)tag(5, 1), &f);
    lstat_exec((int32_t)tag(5, 1));
    sim.now += 5 * SIM_MS;
    lstat_exec((int32_t)tag(5, 1));
    sim.now += 5 * SIM_MS;
    lstat_idle();
    // line 2: the only block queued when it starts, and another planned behind it: starved
    lstat_blk slow = block(600, 5);
    lstat_block((int32_t)tag(5, 2), &slow);
    lstat_exec((int32_t)tag(5, 2));
    lstat_block((int32_t)tag(5, 3), &slow);
    lstat_rate(590);   // with the 1 ms gain this reaches 97 % of F
    sim.now += 10 * SIM_MS;
    lstat_exec((int32_t)tag(5, 3));
    lstat_rate(100);
    sim.now += 10 * SIM_MS;
    lstat_idle();
    lstat_end(1);
    std::string s = json();
    EXPECT_NE(s.find("\"rapid_s\":0.0100"), std::string::npos) << s;
    EXPECT_NE(s.find("{\"line\":1,\"t_s\":0.010000,\"move_s\":0.010000,\"kind\":\"mixed\",\"mm\":10.0000,\"blocks\":2"),
              std::string::npos) << s;
    EXPECT_TRUE(lstat_line(2)->starved);
    EXPECT_EQ(lstat_limit(lstat_line(2)), 0);
    // The entry of the starved line must not end its feed fields with a `limit` key, matching
    // `lstat_limit` returning 0 for it.
    EXPECT_EQ(s.find("\"line\":2,\"t_s\":0.010000,\"move_s\":0.010000,\"kind\":\"feed\",\"mm\":5.0000,\"blocks\":1,"
                     "\"f_prog\":600.0,\"f_max\":590.0,\"f_reach\":600.0,\"f_axis\":0.0,\"limit\""),
              std::string::npos) << s;
    EXPECT_EQ(lstat_limit(lstat_line(3)), 4);   // not starved, held down by what is ahead
    EXPECT_STREQ(lstat_limit_name(lstat_limit(lstat_line(3))), "lookahead");
}

TEST_F(Lstat, NearMissesAndLateChatterResults)
{
    sim.now = 0;
    // Power is on only around the near-miss calls and switched off again before the checks.
    sim.powered = 1;
    lstat_begin(6, 2);
    lstat_blk b = block(600, 5);
    lstat_block((int32_t)tag(6, 1), &b);
    lstat_exec((int32_t)tag(6, 1));
    // After these three reports `near_mm` holds 0.0001, which the JSON prints to three decimals as
    // 0.000 together with a near_miss event.
    lstat_near(0.5);
    lstat_near(0);
    lstat_near(0.2);
    sim.now += SIM_MS;
    lstat_idle();
    lstat_end(1);
    sim.powered = 0;
    EXPECT_FLOAT_EQ(lstat_line(1)->near_mm, 0.0001f);
    EXPECT_NE(json().find("\"near_mm\":0.000,\"events\":[\"near_miss\"]"), std::string::npos) << json();

    uint32_t v = lstat_version();
    stock_cut_t c = cut_with(10);
    c.margin = 1.4;
    double vol = 2;
    uint32_t other = tag(7, 1);
    lstat_chunk_margin(&other, &vol, 1, &c, true);
    EXPECT_EQ(lstat_version(), v);
    EXPECT_EQ(lstat_line(1)->margin, 0);
    uint32_t mine = tag(6, 1);
    lstat_chunk_margin(&mine, &vol, 1, &c, true);
    EXPECT_EQ(lstat_version(), v + 1);
    EXPECT_FLOAT_EQ(lstat_line(1)->margin, 1.4f);
    EXPECT_TRUE(lstat_line(1)->events & LSTAT_EV_CHATTER);
}

TEST_F(Lstat, IgnoresForeignTagsAndLinesOutOfRange)
{
    sim.now = 0;
    lstat_begin(8, 3);
    uint32_t tags[3] = {tag(8, 0), tag(8, 4), tag(2, 1)};
    double vol[3] = {1, 1, 1}, len[3] = {1, 1, 1};
    stock_cut_t c = cut_with(50);
    lstat_chunk(tags, vol, len, 3, &c, false, false, false);
    lstat_end(1);
    lstat_totals_t t;
    lstat_totals(&t);
    EXPECT_EQ(t.removed_mm3, 0);
    EXPECT_EQ(lstat_line(0), nullptr);
    EXPECT_EQ(lstat_line(4), nullptr);
}

// ---- breakpoints ----------------------------------------------------------------------------

TEST_F(LstatBreak, ParsesAndRejects)
{
    // Each spec either parses with msg left empty or is rejected with exactly this message. An
    // unknown condition name is cut to 40 characters in the message.
    struct {
        const char *spec;
        const char *msg;   // "" when it parses
    } cases[] = {
        {"{\"lines\":[3,-2]}", "lines: file line numbers from 1"},
        {"{\"lines\":[0]}", "lines: file line numbers from 1"},
        {"{\"when\":5}", "when: an object, e.g. {\"force_n\":80,\"cut\":true}"},
        {"{\"when\":{\"torque\":1}}",
         "when: no condition torque (force_n, load_pct, ferr_mm, margin, near_mm, cut, rapid_cut, collision, alarm, "
         "state, modal)"},
        {"{\"when\":{\"a_condition_name_well_beyond_forty_characters\":1}}",
         "when: no condition a_condition_name_well_beyond_forty_chara (force_n, load_pct, ferr_mm, margin, near_mm, "
         "cut, rapid_cut, collision, alarm, state, modal)"},
        {"{\"when\":{\"modal\":[\"feed\"]}}", "modal: distance, units, plane, wcs, feed_mode, tool, spindle or coolant"},
        {"{\"when\":{\"modal\":[\"tool\",\"wcs\"],\"cut\":1}}", ""},
        {"{\"when\":{}}", ""},
    };
    for (auto &c : cases) {
        char err[200], msg[300] = "";
        json_node *root = json_parse(c.spec, err, sizeof err);
        lstat_break_t b;
        int ok = lstat_break_parse(root, &b, msg, sizeof msg);
        json_free(root);
        EXPECT_EQ(ok, !*c.msg) << c.spec;
        EXPECT_STREQ(msg, c.msg) << c.spec;
    }
    char err[200], msg[200];
    json_node *root = json_parse("{\"lines\":[5.7],\"when\":{\"cut\":0,\"modal\":[\"tool\"]}}", err, sizeof err);
    lstat_break_t b;
    ASSERT_TRUE(lstat_break_parse(root, &b, msg, sizeof msg));
    json_free(root);
    EXPECT_EQ(b.count, 1);
    EXPECT_EQ(b.lines[0], 5);
    EXPECT_EQ(b.cut, 0);
    EXPECT_EQ(b.modal, lstat_modal_bit("tool"));
    // An empty `when` parses but arms nothing.
    Armed nothing("{\"when\":{}}");
    EXPECT_FALSE(lstat_break_armed());
}

TEST_F(LstatBreak, LinesFireWhenCrossedForward)
{
    Armed a("{\"lines\":[5.7]}");
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(lstat_break_armed());
    uint32_t n = lstat_break_count();
    lstat_begin(10, 9);
    lstat_parser((int32_t)tag(10, 4));
    EXPECT_EQ(lstat_break_count(), n);
    lstat_parser((int32_t)tag(10, 6));   // line 5 took no time
    EXPECT_EQ(lstat_break_count(), n + 1);
    EXPECT_TRUE(sim.hold);
    const lstat_stop_t *s = lstat_break_last();
    EXPECT_STREQ(s->kind, "line");
    EXPECT_EQ(s->line, 6);
    EXPECT_STREQ(s->text, "Breakpoint: line 5 (line 6 is the first after it that takes time)");
    lstat_parser((int32_t)tag(10, 2));   // back past it: no pause
    EXPECT_EQ(lstat_break_count(), n + 1);
    // After moving back to 2, reaching 5 again counts as a forward crossing and fires a second
    // time.
    lstat_parser((int32_t)tag(10, 5));   // forward onto it again
    EXPECT_EQ(lstat_break_count(), n + 2);
    EXPECT_STREQ(lstat_break_last()->text, "Breakpoint: line 5");
    lstat_end(0);
    // Clearing forgets the last stop, so its JSON is the literal null.
    lstat_break_clear();
    jb_buf jb = {};
    lstat_break_json(&jb, lstat_break_last());
    EXPECT_STREQ(jb.text, "null");
    jb_free(&jb);
}

TEST_F(LstatBreak, ThresholdsFireOncePerExcursion)
{
    Armed a("{\"when\":{\"force_n\":80,\"rapid_cut\":true}}");
    uint32_t t = tag(11, 1), n = lstat_break_count();
    double vol = 1, len = 1;
    // The excursion ends only when the force is not above 80, which happens at 80 itself. The next
    // 100 therefore starts a new excursion.
    double forces[] = {100, 120, 90, 80, 100};   // fires at the first and the last
    for (double f : forces) {
        stock_cut_t c = cut_with(f);
        lstat_chunk(&t, &vol, &len, 1, &c, false, false, false);
    }
    EXPECT_EQ(lstat_break_count(), n + 2);
    EXPECT_STREQ(lstat_break_last()->kind, "force");
    EXPECT_STREQ(lstat_break_last()->text, "The cutting force 100.0 N is above 80.0 N");
    stock_cut_t c = cut_with(0);
    // Both rapid-cut chunks fire, taking the count from n+2 to n+4.
    lstat_chunk(&t, &vol, &len, 1, &c, true, false, false);
    lstat_chunk(&t, &vol, &len, 1, &c, true, false, false);
    EXPECT_EQ(lstat_break_count(), n + 4);
    EXPECT_STREQ(lstat_break_last()->kind, "rapid_cut");
}

TEST_F(LstatBreak, CutFiresAgainOnlyAfterAQuarterSecondOut)
{
    Armed a("{\"when\":{\"cut\":true}}");
    uint32_t t = tag(12, 1), n = lstat_break_count();
    double vol = 1, none = 0, len = 1;
    stock_cut_t c = cut_with(10);
    // The clock starts at 100 ms so that the first cut is not at time zero.
    sim.now = 100 * SIM_MS;
    lstat_chunk(&t, &vol, &len, 1, &c, false, false, false);
    EXPECT_EQ(lstat_break_count(), n + 1);
    sim.now += 200 * SIM_MS;   // out for 0.2 s only
    lstat_chunk(&t, &none, &len, 1, nullptr, false, false, false);
    lstat_chunk(&t, &vol, &len, 1, &c, false, false, false);
    EXPECT_EQ(lstat_break_count(), n + 1);
    // The last cutting chunk was at 300 ms and this one at 550 ms, a 250 ms gap, so the cut
    // condition fires again.
    sim.now += 250 * SIM_MS;
    lstat_chunk(&t, &none, &len, 1, nullptr, false, false, false);
    lstat_chunk(&t, &vol, &len, 1, &c, false, false, false);
    EXPECT_EQ(lstat_break_count(), n + 2);
    EXPECT_STREQ(lstat_break_last()->kind, "cut");
}

TEST_F(LstatBreak, SentenceInEnglishAndInTheUserLanguage)
{
    Armed a("{\"when\":{\"collision\":true}}");
    // The pseudo-locale is active only while the stop is recorded. The English text stays fixed,
    // `text_loc` differs but still contains the collision name, and the JSON records the language
    // as qps-ploc.
    ASSERT_TRUE(i18n_select("qps-ploc"));
    lstat_collision("spindle/vise");
    // The language is switched back to English so that later tests' localised sentences are not in
    // the pseudo-locale.
    i18n_select("en");
    const lstat_stop_t *s = lstat_break_last();
    EXPECT_STREQ(s->text, "Collision: spindle/vise");
    EXPECT_STRNE(s->text_loc, s->text);
    EXPECT_NE(std::string(s->text_loc).find("spindle/vise"), std::string::npos) << s->text_loc;
    jb_buf jb = {};
    lstat_break_json(&jb, s);
    EXPECT_EQ(std::string(jb.text).rfind("{\"t\":", 0), 0u) << jb.text;
    EXPECT_NE(std::string(jb.text).find("\"kind\":\"collision\",\"value\":0,\"text\":\"Collision: spindle/vise\""),
              std::string::npos) << jb.text;
    EXPECT_NE(std::string(jb.text).find("\"lang\":\"qps-ploc\"}"), std::string::npos) << jb.text;
    jb_free(&jb);
}

TEST_F(LstatBreak, GermanSentenceBesideTheEnglishOne)
{
    Armed a("{\"lines\":[2]}");
    lstat_begin(13, 3);
    // German is active while the line crosses the breakpoint, so `text_loc` takes the German
    // sentence while `text` stays English.
    ASSERT_TRUE(i18n_select("de"));
    lstat_parser((int32_t)tag(13, 2));
    i18n_select("en");
    lstat_end(0);
    EXPECT_STREQ(lstat_break_last()->text, "Breakpoint: line 2");
    EXPECT_STREQ(lstat_break_last()->text_loc, "Haltepunkt: Zeile 2");
}

}  // namespace
