// The job JSON the page writes: member order, number forms, fits, kept values, the job's tool
// for generation, set-ups and nest parts.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "scm_fixture.h"

namespace {

// Checks the JSON text that features_json_of, setups_json_of and job_json_of write from scm_op_t
// records. Each check compares the whole string, so member order and the four-decimal number form
// are both fixed. Cases start from scm_fx_op and set only the fields they test. scm_fx_take turns
// the result into a std::string, and the tests expect "(null)" when the writer gives nothing. Kept
// values from kept_add are spliced into the output, and scm_send_t0 decides whether a kept
// operation gets "tool":0.
struct scm_json_case {
    const char *name;
    scm_op_t op;
    const char *want;
};

// Strategy 2 is expected to be written as "zigzag", and depth 1.5 as 1.5000.
scm_op_t scm_json_pocket()
{
    scm_op_t o = scm_fx_op(0);
    strcpy(o.geometry, "lid");
    o.strategy = 2;
    o.depth = 1.5;
    return o;
}

// The points text "5,5; 15,5; 25,5" is expected as three [x,y] pairs, each number with four
// decimals.
scm_op_t scm_json_drill()
{
    scm_op_t o = scm_fx_op(5);
    strcpy(o.points, "5,5; 15,5; 25,5");
    o.peck = 2;
    o.depth = 8;
    return o;
}

// A slot from (0,0) to (10,0) of width 6. The fit text chooses the key: "+0.05/0" is written under
// "tol", while "N9" is written under "fit".
scm_op_t scm_json_slot(const char *fit)
{
    scm_op_t o = scm_fx_op(4);
    o.x1 = 10, o.width = 6, o.depth = 1;
    strcpy(o.fit, fit);
    return o;
}

}   // namespace

TEST(ScmJson, FeaturesTable)
{
    scm_fx_reset();
    // A kind 5 operation with no points: the writer is expected to give nothing, which shows as
    // "(null)".
    scm_op_t empty_drill = scm_fx_op(5);
    const scm_json_case cases[] = {
        {"zigzag pocket", scm_json_pocket(), R"({"op":"pocket","geometry":"lid","strategy":"zigzag","depth":1.5000})"},
        {"drill", scm_json_drill(),
         R"({"op":"drill","points":[[5.0000,5.0000],[15.0000,5.0000],[25.0000,5.0000]],"peck":2.0000,"depth":8.0000})"},
        {"slot tolerance", scm_json_slot("+0.05/0"),
         R"({"op":"slot","x0":0.0000,"y0":0.0000,"x1":10.0000,"y1":0.0000,"width":6.0000,"tol":"+0.05/0","depth":1.0000})"},
        {"slot class", scm_json_slot("N9"),
         R"({"op":"slot","x0":0.0000,"y0":0.0000,"x1":10.0000,"y1":0.0000,"width":6.0000,"fit":"N9","depth":1.0000})"},
        {"drill without points", empty_drill, "(null)"},
    };
    for (const auto &k : cases) {
        // A single feature is expected inside a JSON array, so {...} becomes [{...}]. The "(null)"
        // case stays bare because no array is written.
        std::string want = strcmp(k.want, "(null)") ? "[" + std::string(k.want) + "]" : k.want;
        EXPECT_EQ(scm_fx_take(features_json_of(&k.op, 1)), want) << k.name;
    }
}

TEST(ScmJson, KeptValuesAndTheJobsTool)
{
    scm_fx_reset();
    json_node *beside = json_parse(R"({"tabs":{"count":4},"spring":1})", nullptr, 0);
    json_node *vcarve = json_parse(R"({"op":"vcarve"})", nullptr, 0);
    json_node *groove = json_parse(R"({"op":"groove","tool":2})", nullptr, 0);
    scm_op_t ops[3] = {scm_fx_op(1), scm_fx_op(9), scm_fx_op(9)};
    // kept_values adds members after the contour's own ones: tabs and spring follow depth in the
    // expected text.
    ops[0].shape = 2, ops[0].d = 8, ops[0].depth = 1, ops[0].kept_values = kept_add(beside);
    // Kept operations are expected to be written back exactly as they were parsed.
    ops[1].kept = kept_add(vcarve);
    ops[2].kept = kept_add(groove), ops[2].has_tool = 1, ops[2].tool = 2;
    json_free(beside), json_free(vcarve), json_free(groove);
    EXPECT_EQ(scm_fx_take(features_json_of(ops, 3)),
              R"([{"op":"contour","shape":"circle","cx":0.0000,"cy":0.0000,"d":8.0000,"side":"outside","depth":1.0000,)"
              R"("tabs":{"count":4},"spring":1},{"op":"vcarve"},{"op":"groove","tool":2}])");
    // With scm_send_t0 set, the vcarve, which has no tool, gains "tool":0, while the groove keeps
    // tool 2. The flag is cleared again right after.
    scm_send_t0 = true;
    EXPECT_EQ(scm_fx_take(features_json_of(ops + 1, 2)), R"([{"op":"vcarve","tool":0},{"op":"groove","tool":2}])");
    scm_send_t0 = false;
    // An index far past what kept_add has handed out makes the writer give nothing.
    ops[1].kept = 99999;
    EXPECT_EQ(scm_fx_take(features_json_of(ops + 1, 1)), "(null)");
}

TEST(ScmJson, SetupsAndNest)
{
    scm_fx_reset();
    scm_op_t ops[2] = {scm_json_pocket(), scm_json_pocket()};
    // The second pocket goes to setup 1, so each of the two setups lists one feature.
    ops[1].setup = 1;
    scm_setup_t setups[2] = {};
    // In the expected text, setup 0 carries only its features despite turn 2, and the all-zero
    // setup 1 is written with turn "u" and zero "front-left-top".
    setups[0].turn = 2;
    EXPECT_EQ(scm_fx_take(setups_json_of(ops, 2, setups, 2)),
              R"([{"features":[{"op":"pocket","geometry":"lid","strategy":"zigzag","depth":1.5000}]},)"
              R"({"turn":"u","zero":"front-left-top","features":[{"op":"pocket","geometry":"lid","strategy":"zigzag","depth":1.5000}]}])");
    scm_nest_t nest = {};
    // Depth, margin and tabs at -1 are absent from the expected "nest" object, while gap 2 and
    // in_holes false are written.
    nest.on = 1, nest.depth = -1, nest.gap = 2, nest.margin = -1, nest.tabs = -1, nest.in_holes = 0, nest.n_parts = 2;
    strcpy(nest.parts[0].shape, "cog");
    // turns 1|4 is expected as [0,180]. The lid's turns 15 writes no turns member, and only the
    // lid has a name.
    nest.parts[0].count = 3, nest.parts[0].turns = 1 | 4;
    strcpy(nest.parts[1].shape, "lid");
    strcpy(nest.parts[1].name, "top");
    nest.parts[1].count = 1, nest.parts[1].turns = 15;
    // Both operations belong to part 1, but only one is passed, so the cog lists no features and
    // the lid lists one pocket.
    ops[0].part = 1, ops[1].part = 1;
    EXPECT_EQ(scm_fx_take(job_json_of(ops, 1, nullptr, 0, &nest)),
              R"({"nest":{"gap":2,"in_holes":false,"parts":[{"geometry":"cog","count":3,"turns":[0,180],"features":[]},)"
              R"({"geometry":"lid","name":"top","count":1,"features":[{"op":"pocket","geometry":"lid","strategy":"zigzag","depth":1.5000}]}]}})");
}
