// The value rows of an operation: the values the generator chose, their units, who set them and
// why, the closing box of the form, and the checks list's lines of values the physics changed.
#include <string>
#include <vector>

#include "scm_job_fixture.h"
#include "scm_runner_fake.h"

namespace {

// Holds up to eight value rows as op_value_rows_of fills them, with n set to the count it
// returned.
struct Rows {
    int n = 0;
    op_value_row rows[8];
};

// Parses the part's answer text and builds a fixture operation of the given kind. It then asks
// op_value_rows_of for that feature's rows at the given layer count, and frees the parse before
// returning.
Rows rows_of(const char *part, int feature, int layers, int kind = 0)
{
    Rows r;
    json_node *p = json_parse(part, nullptr, 0);
    EXPECT_NE(p, nullptr) << part;
    scm_op_t o = scm_fx_op(kind);
    r.n = op_value_rows_of(p, feature, layers, &o, r.rows);
    json_free(p);
    return r;
}

// Finds the first row of a kind, or null when no row has it, so a test can check a row without
// relying on its position.
const op_value_row *row_kind(const Rows &r, int kind)
{
    for (int i = 0; i < r.n; i++)
        if (r.rows[i].kind == kind) return &r.rows[i];
    return nullptr;
}

}   // namespace

TEST_F(ScmJob, ValueRowsShowTheGeneratorsValuesWithTheirUnits)
{
    // Feature 1 appears twice: first with only ap, then with ap 0.8 and ae, rpm and feed. The part
    // is cut in three layers.
    Rows r = rows_of(R"({"tool":"flat 6 n2","operations":[{"feature":1,"ap":1},
        {"feature":1,"ap":0.8,"ae":3,"rpm":10000,"feed":600}]})",
                     1, 3);
    ASSERT_EQ(r.n, 4);   // the later entry of the feature counts
    EXPECT_STREQ(r.rows[0].value, "0.80");
    EXPECT_STREQ(r.rows[0].unit, "mm × 3 layers");
    EXPECT_STREQ(r.rows[1].value, "3.00");
    // A 3 mm step-over with the 6 mm tool named in the part is 3 / 6 = 50 % of its diameter.
    EXPECT_STREQ(r.rows[1].unit, "mm (50 % of the tool's diameter)");
    EXPECT_STREQ(r.rows[2].value, "10000");
    EXPECT_STREQ(r.rows[2].unit, "rpm");
    // Feed 600 mm/min at 10000 rpm with two teeth gives 600 / (10000 × 2) = 0.03 mm, so 30 µm a
    // tooth.
    EXPECT_STREQ(r.rows[3].unit, "mm/min · 30 µm a tooth");
    // An operation for feature 2 gives no rows when feature 1 is asked for.
    EXPECT_EQ(rows_of(R"({"operations":[{"feature":2,"ap":1}]})", 1, 1).n, 0);
    // one layer: the plain unit; no tool: no share of its diameter
    r = rows_of(R"({"operations":[{"feature":1,"ap":1,"ae":3}]})", 1, 1);
    ASSERT_EQ(r.n, 2);
    EXPECT_STREQ(r.rows[0].unit, "mm");
    EXPECT_STREQ(r.rows[1].unit, "mm");
}

TEST_F(ScmJob, EachValueSaysWhoSetItAndWhy)
{
    // Each case is the why object of ap, the origin it must give and the remark. A null remark
    // checks only the remark's start.
    struct Case {
        const char *why;
        int origin;
        const char *remark;
    } cases[] = {
        {R"({"code":"lobe","set_by":"operator","from":9000})", 3, ""},
        {R"({"code":"chatter","set_by":"claude"})", 2, ""},
        {R"({"code":"material"})", 4, ""},
        {R"({"code":"chipload","rpm":9000})", 1, "the same chip per tooth at S9000"},
        {R"({"code":"chatter","line":42,"margin":1.2})", 1, nullptr},
        {R"({"code":"stability","rpm":9000,"a_lim":1.2,"frac":0.5,"held":true})", 1,
         "at S9000 stable to 1.20 mm, 50 % of it taken; held at a quarter of the material's step: it may still chatter"},
        {R"({"code":"deflection","limit_mm":0.02})", 1, "the tool's give kept under 20 µm"},
        {R"({"code":"odd"})", 0, ""},
    };
    for (const Case &c : cases) {
        // The why object goes under the ap key of a single feature-1 operation that has only ap,
        // so each case yields exactly one row.
        std::string part = std::string(R"({"operations":[{"feature":1,"ap":1,"why":{"ap":)") + c.why + "}}]}";
        Rows r = rows_of(part.c_str(), 1, 1);
        ASSERT_EQ(r.n, 1) << c.why;
        EXPECT_EQ(r.rows[0].origin, c.origin) << c.why;
        // rfind at position 0 returns 0 only when the remark starts with the prefix.
        if (c.remark) EXPECT_STREQ(r.rows[0].remark, c.remark) << c.why;
        else EXPECT_EQ(std::string(r.rows[0].remark).rfind("chatter at line 42 (margin ", 0), 0u) << r.rows[0].remark;
    }
}

TEST_F(ScmJob, AllEightRowsAndTheLoweredSafeHeight)
{
    // One operation carries every value plus a helix entry and an allowance. The part adds a
    // finishing depth whose why code is material and a lowered safe height with 1.5 mm of room. It
    // is cut in two layers.
    Rows r = rows_of(R"({"tool":"flat 6 n2","cutting":{"finish_ap":2},"safe_z":{"z":4.26,"lowered":true,"room_mm":1.5},
        "operations":[{"feature":1,"ap":1,"ae":2,"rpm":9000,"feed":500,"why":{"finish_ap":{"code":"material"}},
        "entry":{"kind":"helix","d":3.5,"angle_deg":2,"feed":250},"allowance":{"side":0.2,"floor":0.1}}]})",
                     1, 2);
    ASSERT_EQ(r.n, 8);
    // Kinds 4 to 7 are looked up by kind, so the order of the eight rows does not matter here.
    const op_value_row *wall = row_kind(r, 4), *entry = row_kind(r, 5), *allow = row_kind(r, 6), *safe = row_kind(r, 7);
    ASSERT_TRUE(wall && entry && allow && safe);
    // The why code material gives origin 4, the same as in the case table of the test above.
    EXPECT_EQ(wall->origin, 4);
    EXPECT_STREQ(entry->value, "Helix");
    // Diameter 3.5 becomes Ø3.5, angle 2 becomes 2.0° with one decimal, and feed 250 becomes F250.
    EXPECT_STREQ(entry->unit, "Ø3.5 · 2.0° · F250");
    EXPECT_STREQ(allow->value, "side 0.20 · floor 0.10");
    // z 4.26 is shown with one decimal as 4.3. A lowered height takes origin 5, and its room of
    // 1.5 is shown as 1.50 mm.
    EXPECT_STREQ(safe->value, "4.3");
    EXPECT_EQ(safe->origin, 5);
    EXPECT_STREQ(safe->remark, "only 1.50 mm above the blank's top");
    // a drill has no wall finishing step
    r = rows_of(R"({"cutting":{"finish_ap":2},"operations":[{"feature":1,"entry":{"kind":"ramp","angle_deg":3,"feed":200}}]})", 1, 1, 5);
    ASSERT_EQ(r.n, 1);
    EXPECT_STREQ(r.rows[0].value, "Ramp");
    EXPECT_STREQ(r.rows[0].unit, "3.0° · F200");
}

// Fixture with the fake runner installed, program lid.nc, a 60 × 40 × 10 blank of 6061-T6 and one
// operation of shape 1, sized 20 by 10 and 3 deep.
class ScmValues : public ScmJob {
protected:
    void SetUp() override
    {
        ScmJob::SetUp();
        ScmFakeRunner::install();
        copy(scm_c.program, sizeof scm_c.program, "lid.nc");
        blank(R"({"material":"6061-T6","size":[60,40,10]})", "flat 6 n2");
        scm_op_t *o = &scm_c.ops[scm_c.n_ops++];
        *o = scm_fx_op(0);
        o->shape = 1, o->x1 = 20, o->y1 = 10, o->depth = 3;
    }
    // True when the form has a field of kind 8 with this label.
    static bool has_box(const char *title)
    {
        for (int i = 0; i < scm_fields(); i++)
            if (scm_field(i)->kind == 8 && !strcmp(scm_field(i)->label, title)) return true;
        return false;
    }
    // Returns the form's kind 7 field with this label, or null.
    static const scm_field_t *value_row(const char *label)
    {
        for (int i = 0; i < scm_fields(); i++)
            if (scm_field(i)->kind == 7 && !strcmp(scm_field(i)->label, label)) return scm_field(i);
        return nullptr;
    }
    // Raises rows_stale and then selects item 4, 0. Every look at the value rows in these tests
    // goes through here.
    static void open()
    {
        scm_c.rows_stale = 1;
        select(4, 0);
    }
};

TEST_F(ScmValues, TheFormShowsTheRowsAndWhyWhileTheResultsAreFresh)
{
    // A kind 6 note that stands in the form while no fresh results describe the job.
    const char *speeds = "Speeds, feeds and depths of cut come from the blank's material and the tool, the twin's stability model and "
                         "the spindle's power: Generate says which and why.";
    auto noted = [&] {
        for (int i = 0; i < scm_fields(); i++)
            if (scm_field(i)->kind == 6 && !strcmp(scm_field(i)->label, speeds)) return true;
        return false;
    };
    open();
    EXPECT_TRUE(noted());
    EXPECT_FALSE(has_box("Why it is cut this way"));

    // The fake runner answers for lid.nc with three layers and a lowered safe height. It also
    // sends the trial run's load and chatter margin, a physics why for ap and an operator why for
    // ae.
    ASSERT_TRUE(scm_generate(nullptr)) << scm_view()->error;
    ScmFakeRunner::answer("lid.nc", R"({"name":"lid.nc","saved":{"version":1},"tool":"flat 6 n2",
        "safe_z":{"z":5,"lowered":true,"room_mm":2},
        "verification":{"completed":true,"max_load_pct":41,"max_chatter_margin":0.5},
        "operations":[{"feature":1,"layers":[1,2,3],"lines":[5,20],"ap":1,"ae":3,
          "why":{"ap":{"code":"chipload","rpm":9000},"ae":{"code":"x","set_by":"operator"}}}]})");
    scm_poll(nullptr);
    open();
    EXPECT_FALSE(noted());
    const scm_field_t *ap = value_row("Depth of cut");
    ASSERT_NE(ap, nullptr);
    // The layers array [1,2,3] has three entries, hence "× 3 layers".
    EXPECT_STREQ(ap->unit, "mm × 3 layers");
    // A physics code gives "By physics". set_by operator gives "Set by you" with no remark, and
    // the lowered safe height gives "Pulled in".
    EXPECT_STREQ(ap->origin_tag, "By physics");
    const scm_field_t *ae = value_row("Step-over");
    ASSERT_NE(ae, nullptr);
    EXPECT_STREQ(ae->origin_tag, "Set by you");
    EXPECT_STREQ(ae->remark, "");
    const scm_field_t *safe = value_row("Safe height");
    ASSERT_NE(safe, nullptr);
    EXPECT_STREQ(safe->origin_tag, "Pulled in");
    // Keeps the last kind 8 field, so the assertion is on the box that was shown last.
    const scm_field_t *box = nullptr;
    for (int i = 0; i < scm_fields(); i++)
        if (scm_field(i)->kind == 8) box = scm_field(i);
    ASSERT_NE(box, nullptr);
    EXPECT_STREQ(box->label, "Why it is cut this way");
    // The box joins a sentence on the pocket's rings and the ap remark. It adds ae with its share,
    // 3 of the 6 mm tool = 50 %, and the verification's 41 % load and 0.5 margin.
    EXPECT_STREQ(box->value, "Rings from the middle out: the chips leave through the middle. Depth of cut: the same chip per tooth at "
                             "S9000. Step-over 3.00 mm (50 % of the tool's diameter). In the trial run the spindle's load stayed at 41 % "
                             "at most and the chatter margin at 0.50.");

    // The physics-changed value comes last in the checks, with ap 1 formatted as 1.00.
    scm_check_t lines[8];
    int n = scm_checks(lines, 8);
    ASSERT_GE(n, 1);
    EXPECT_STREQ(lines[n - 1].check, "1 Pocket · Depth of cut");
    EXPECT_STREQ(lines[n - 1].result, "1.00 mm × 3 layers · the same chip per tooth at S9000");

    scm_c.ops[0].depth = 4;   // the results no longer describe the job
    // Raising fields_stale makes the form rebuild. With the job changed, the note returns and both
    // the box and the value rows are gone.
    scm_c.fields_stale = 1;
    EXPECT_TRUE(noted());
    EXPECT_FALSE(has_box("Why it is cut this way"));
    EXPECT_EQ(value_row("Depth of cut"), nullptr);
}

TEST_F(ScmValues, TheChecksNameTheSetupOfEachValueThePhysicsChanged)
{
    // A second, empty set-up and a copy of the operation placed in it, so the job generates as two
    // programs.
    scm_c.n_setups = 2;
    scm_c.setups[0] = scm_c.setups[1] = scm_setup_t{};
    scm_op_t *o = &scm_c.ops[scm_c.n_ops++];
    *o = scm_c.ops[0];
    o->setup = 1;
    ASSERT_TRUE(scm_generate(nullptr)) << scm_view()->error;
    const char *one = R"({"name":"%s","saved":{"version":1},"operations":[{"feature":1,"ap":%s,
        "why":{"ap":{"code":"chipload","rpm":9000}}}]})";
    char a[300], b[300];
    snprintf(a, sizeof a, one, "lid-1.nc", "1");
    snprintf(b, sizeof b, one, "lid-2.nc", "0.5");
    // One answer for lid.nc holds a program per set-up: lid-1.nc with ap 1 and lid-2.nc with ap
    // 0.5.
    ScmFakeRunner::answer("lid.nc", std::string("{\"setups\":[") + a + "," + b + "]}");
    scm_poll(&twin);
    scm_check_t lines[16];
    int n = scm_checks(lines, 16);
    std::vector<std::string> changed;
    for (int i = 0; i < n; i++)
        if (strstr(lines[i].check, "Depth of cut")) changed.push_back(std::string(lines[i].check) + " = " + lines[i].result);
    // One "Depth of cut" line per set-up, prefixed with the set-up numbered from 1.
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0], "Setup 1 · 1 Pocket · Depth of cut = 1.00 mm · the same chip per tooth at S9000");
    EXPECT_EQ(changed[1], "Setup 2 · 1 Pocket · Depth of cut = 0.50 mm · the same chip per tooth at S9000");
}

TEST_F(ScmJob, ANestsChangedValuesAreNumberedInItsCuttingOrder)
{
    // Row 0 is a feed that the physics set (origin 1). Row 1 is the material's (origin 4) and must
    // not be listed.
    op_value_row rows[2] = {};
    rows[0].kind = 3, rows[0].origin = 1;
    snprintf(rows[0].value, sizeof rows[0].value, "800");
    snprintf(rows[0].unit, sizeof rows[0].unit, "mm/min");
    snprintf(rows[0].remark, sizeof rows[0].remark, "the cut needed 90 W of the spindle's 100 W");
    rows[1].kind = 0, rows[1].origin = 4;   // the material's: not the physics
    scm_check_t out[2];
    int n = 0;
    // Arguments are the output, its count, a room of 2, operation number 3 and its name. Only the
    // origin 1 row goes in.
    nest_value_rows(out, &n, 2, 3, "Cut out", rows, 2);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(out[0].check, "Values the physics changed");
    EXPECT_STREQ(out[0].result, "3 Cut out · Feed 800 mm/min");
    EXPECT_STREQ(out[0].means, "the cut needed 90 W of the spindle's 100 W");
    nest_value_rows(out, &n, 1, 3, "Cut out", rows, 2);   // no room left
    EXPECT_EQ(n, 1);
}
