// The form of the selected row: the field record's limits, the keys and kinds of every row kind's
// form in order, optional lengths shown empty, the shape and tool choices.
#include <string>

#include "scm_job_fixture.h"

namespace {

// "key:kind" of every field, "-" for a field without a key.
std::string form_text()
{
    // Joins the form's fields in order as "key:kind", separated by spaces, e.g. "tool:0 points:2
    // d:1 depth:1 -:6".
    std::string s;
    for (int i = 0; i < scm_fields(); i++) {
        const scm_field_t *f = scm_field(i);
        if (!s.empty()) s += " ";
        s += std::string(f->key ? f->key : "-") + ":" + std::to_string(f->kind);
    }
    return s;
}

int form_key(const char *key)
{
    // Returns the first field whose key matches, or -1. `scm_field(-1)` gives null, so a missing
    // key shows up as a null field.
    for (int i = 0; i < scm_fields(); i++)
        if (scm_field(i)->key && !strcmp(scm_field(i)->key, key)) return i;
    return -1;
}

bool whole_utf8(const char *s)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p;) {
        // Sorts the lead byte: below 0x80 is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
        // four, and anything else, such as a stray continuation byte, fails.
        int n = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 0;
        if (!n) return false;
        for (int k = 1; k < n; k++)
            if ((p[k] & 0xC0) != 0x80) return false;
        p += n;
    }
    return true;
}

}   // namespace

TEST_F(ScmJob, NoRowSelectedHasNoForm)
{
    scm_add_op(0);
    // With no row selected the form is empty: indexes 0 and -1 give null, and a choice gives an
    // empty string rather than null.
    scm_select(-1);
    EXPECT_EQ(scm_fields(), 0);
    EXPECT_EQ(scm_field(0), nullptr);
    EXPECT_EQ(scm_field(-1), nullptr);
    EXPECT_STREQ(scm_choice(0, 0), "");
}

TEST_F(ScmJob, TheFormKeepsItsFirst24FieldsAndCutsLongTexts)
{
    scm_c.n_fields = 0;
    // 25 fields are added, but only the first SCM_FIELDS are kept, so the 25th is dropped and
    // overwrites nothing.
    for (int i = 0; i < 25; i++) field_add(6, "", i == 24 ? "the 25th" : "a note");
    EXPECT_EQ(scm_c.n_fields, SCM_FIELDS);
    for (int i = 0; i < SCM_FIELDS; i++) EXPECT_STREQ(scm_c.fields[i].label_buf, "a note");

    std::string label;
    while (label.size() < 500) label += "字";   // three bytes each: 501 bytes
    scm_c.n_fields = 0;
    scm_field_t *f = field_add(6, "", label.c_str());
    // The 501-byte label is cut to somewhere between 477 and 479 bytes and must end on a whole
    // three-byte character.
    EXPECT_LE(strlen(f->label_buf), 479u);
    EXPECT_GE(strlen(f->label_buf), 477u);
    EXPECT_TRUE(whole_utf8(f->label_buf));
    f = field_add(2, "a key longer than its 23 bytes", "x");
    // The key is kept to 23 bytes.
    EXPECT_STREQ(f->key_buf, "a key longer than its 2");
}

TEST_F(ScmJob, FormsOfEveryRowKindInOrder)
{
    store_shape("plate", 30, 20);
    blank(R"({"material":"6061-T6","size":[40,30,10]})");
    // One operation is added for each kind from 0 to 8; a kind-9 kept operation is then built by
    // hand below.
    for (int kind = 0; kind <= 8; kind++) scm_add_op(kind);
    json_node *kept = json_parse(R"({"op":"ream","d":8.5})", nullptr, 0);
    scm_op_t ream = scm_fx_op(9);
    ream.kept = kept_add(kept);
    // The parsed node is freed before the form reads "d\t8.5" back, so `kept_add` must hold its
    // own copy.
    json_free(kept);
    scm_c.ops[scm_c.n_ops++] = ream;
    // Marks the row list for rebuilding, because the kept operation was put straight into the
    // array rather than added through the model.
    scm_c.rows_stale = 1;
    struct {
        const char *row;
        int kind, index;
        const char *want;
    } cases[] = {
        {"setup", 0, -1, "-:6 -:6"},
        {"pocket", 4, 0, "strategy:0 geometry:3 tool:0 depth:1 offset:1 floor:1 rest:4 -:6"},
        {"contour", 4, 1, "geometry:3 tool:0 side:0 depth:1 -:6"},
        {"engrave", 4, 2, "tool:0 text:2 font:0 align:0 x:1 y:1 height:1 depth:1 -:6"},
        {"face", 4, 3, "tool:0 x0:1 y0:1 x1:1 y1:1 depth:1 -:6"},
        {"slot", 4, 4, "tool:0 x0:1 y0:1 x1:1 y1:1 width:1 depth:1 -:6"},
        {"drill", 4, 5, "tool:0 points:2 depth:1 peck:1 -:6"},
        {"bore", 4, 6, "tool:0 points:2 d:1 depth:1 -:6"},
        {"chamfer", 4, 7, "tool:0 geometry:3 x0:1 y0:1 x1:1 y1:1 r:1 width:1 -:6"},
        {"thread", 4, 8, "tool:0 points:2 thread:2 depth:1 -:6"},
        {"kept operation", 4, 9, "-:6 -:8"},
        {"output", 5, -1, "name:2 verify:4"},
        {"tools", 6, -1, "-:6 -:6"},
    };
    // each operation's form ends with the note on where its speeds and feeds come from
    for (auto &c : cases) {
        // `select` fails the test if no row of that kind and index exists.
        select(c.kind, c.index);
        EXPECT_EQ(form_text(), c.want) << c.row;
    }
    // The kept operation's second field lists its settings the way `kept_box` does, with "op" left
    // out.
    select(4, 9);
    EXPECT_STREQ(scm_field(1)->label, "Its settings (program_generate's names, mm)");
    EXPECT_STREQ(scm_field(1)->value, "d\t8.5");

    // Once the job is in setups, the row kinds change: the whole job is kind 9, and each setup's
    // program is a kind-5 row indexed by its setup.
    ASSERT_TRUE(scm_add_setup(0));
    struct {
        const char *row;
        int kind, index;
        const char *want;
    } setups[] = {
        {"job", 9, -1, "name:2 verify:4 -:6 -:6"},
        {"turn-over", 8, 1, "turn:0 zero:0 fixture:0 -:8 -:8"},
        {"first setup", 0, 0, "-:6 -:6"},
        {"setup's program", 5, 1, "name:2 -:6"},
    };
    for (auto &c : setups) {
        select(c.kind, c.index);
        EXPECT_EQ(form_text(), c.want) << c.row;
    }
    select(5, 1);
    // With no name given, the second setup's program shows "generated-2.nc" as its hint.
    EXPECT_STREQ(scm_field(0)->hint, "generated-2.nc");
}

TEST_F(ScmJob, OptionalLengthsShowTheirHint)
{
    scm_add_op(0);
    select(4, 0);
    const scm_field_t *floor = scm_field(form_key("floor"));
    ASSERT_NE(floor, nullptr);
    // An optional length that is not set shows an empty value, and the hint says what happens
    // without it.
    EXPECT_STREQ(floor->value, "");
    EXPECT_STREQ(floor->hint, "none: the layers cut to the depth");
    const scm_field_t *depth = scm_field(form_key("depth"));
    // The default depth is shown with three decimals; its origin tag is empty.
    EXPECT_STREQ(depth->value, "2.000");
    EXPECT_STREQ(depth->unit, "mm");
    EXPECT_STREQ(depth->icon, "info");
    EXPECT_EQ(depth->origin_tag[0], 0);
}

TEST_F(ScmJob, ShapeChoicesEndInTheOutlineKinds)
{
    store_shape("plate", 30, 20);
    scm_add_op(0);
    select(4, 0);
    int g = form_key("geometry");
    ASSERT_GE(g, 0);
    const scm_field_t *f = scm_field(g);
    // One stored shape followed by three outline kinds makes four choices; indexes 4 and -1 are
    // outside them and give empty text.
    EXPECT_EQ(f->n_choices, 4);
    EXPECT_EQ(f->chosen, 0);
    EXPECT_STREQ(f->value, "plate");
    EXPECT_STREQ(scm_choice(g, 0), "plate");
    EXPECT_STREQ(scm_choice(g, 1), "Rectangle (sizes here)");
    EXPECT_STREQ(scm_choice(g, 3), "Polygon (corners here)");
    EXPECT_STREQ(scm_choice(g, 4), "");
    EXPECT_STREQ(scm_choice(g, -1), "");
    EXPECT_STREQ(scm_choice(0, 3), "");   // the strategy has three choices
}

TEST_F(ScmJob, AToolOutsideTheTableIsTheOneInTheSpindle)
{
    // A two-row tool table: rows 0 and 1 get numbers 1 and 2, and row 0 is the current tool; any
    // later row ends the table.
    scm_port_get()->sm_tool_table = [](int row, int *number, bool *current) -> const char * {
        static const char *const specs[] = {"flat 6", "flat 3"};
        if (row > 1) return nullptr;
        *number = row + 1, *current = row == 0;
        return specs[row];
    };
    scm_add_op(5);
    scm_c.ops[0].tool = 7;
    select(4, 0);
    const scm_field_t *t = scm_field(0);
    // Tool 7 is not in the table, so choice 0, the spindle's tool, is chosen. The three choices
    // are the spindle's tool and the two table rows; each row's name comes from the fixture's
    // `sm_tool_name`, which gives "6 mm end mill" for any spec.
    EXPECT_EQ(t->n_choices, 3);
    EXPECT_EQ(t->chosen, 0);
    EXPECT_STREQ(t->value, "The tool in the spindle");
    EXPECT_STREQ(scm_choice(0, 2), "T2 6 mm end mill");
    scm_c.ops[0].tool = 2;
    // The tool was written straight into the model, so the form is marked stale to be rebuilt with
    // it.
    scm_c.fields_stale = 1;
    EXPECT_EQ(scm_field(0)->chosen, 2);
    // Choosing writes the chosen index back as the operation's tool; choice 0 sets tool 0.
    ASSERT_TRUE(scm_choose(0, 1));
    EXPECT_EQ(scm_c.ops[0].tool, 1);
    ASSERT_TRUE(scm_choose(0, 0));
    EXPECT_EQ(scm_c.ops[0].tool, 0);
}

TEST_F(ScmJob, AStoredShapesFormSummarisesIt)
{
    store_shape("plate", 30, 20);
    select(2, 0);
    ASSERT_EQ(scm_fields(), 4) << form_text();
    // The 30 × 20 rectangle gives an area of 600 mm² and one closed outline; its four corners are
    // the sharp inner corners counted on the next line.
    EXPECT_STREQ(scm_field(0)->label, "30.000 × 20.000 mm · 1 closed outline(s), 0 island(s) · area 600 mm²");
    EXPECT_STREQ(scm_field(1)->label, "4 sharp inner corners: a pocket's tool leaves its radius there");
    EXPECT_STREQ(scm_field(2)->label, "The largest tool that fits: Ø20.000 mm");
    EXPECT_STREQ(scm_field(3)->label, "Made by operator");
}

TEST_F(ScmJob, TheNewShapesFormFollowsItsSource)
{
    const char *want[] = {
        "name:2 text:2 width:1 cx:1 cy:1 -:6",
        "name:2 file:5 width:1 cx:1 cy:1 -:6",
        "name:2 x:2 y:2 t0:2 t1:2 width:1 cx:1 cy:1 -:6",
        "name:2 text:2 width:1 cx:1 cy:1 -:6",
        "name:2 text:2 font:0 height:1 width:1 cx:1 cy:1 -:6",
        "name:2 text:2 width:1 cx:1 cy:1 -:6",
    };
    for (int source = 0; source < 6; source++) {
        // Each source makes a new pending shape in place of the last one, and its form follows
        // that source.
        scm_add_shape(source);
        EXPECT_EQ(form_text(), want[source]) << source;
    }
    // Width and centre show empty until given.
    EXPECT_STREQ(scm_field(form_key("width"))->value, "");
    // Setting the width and cx raises the shape's given flags; after a rebuild, cy shows 0.000
    // even though only cx was set.
    ASSERT_TRUE(scm_set(form_key("width"), "25"));
    ASSERT_TRUE(scm_set(form_key("cx"), "3"));
    EXPECT_TRUE(scm_c.pending.width_given);
    EXPECT_TRUE(scm_c.pending.center_given);
    scm_c.fields_stale = 1;
    EXPECT_STREQ(scm_field(form_key("width"))->value, "25.000");
    EXPECT_STREQ(scm_field(form_key("cy"))->value, "0.000");
}

TEST_F(ScmJob, TheNestsPartAndCutOutForms)
{
    store_shape("disc", 30, 30);
    blank(R"({"size":[100,80,4]})");
    ASSERT_TRUE(scm_add_part(0));
    scm_add_op(5);
    select(11, 0);
    EXPECT_EQ(form_text(), "geometry:3 count:1 turns:9 -:7 -:8");
    const scm_field_t *g = scm_field(0);
    // With one stored shape the part's shape field has a single choice.
    EXPECT_EQ(g->n_choices, 1);
    EXPECT_EQ(g->chosen, 0);
    EXPECT_STREQ(g->remark, "Box 30.000 × 30.000 mm, area 900 mm²: the shape is the outline alone, holes are the part's own operations");
    EXPECT_STREQ(scm_field(3)->value, "Drill · 1 hole · 5 mm deep");
    EXPECT_STREQ(scm_field(4)->value,
                 "Its own operations are written in its own coordinates; then it is cut out along its outline with 3 tabs.");
    copy(scm_c.nest.parts[0].shape, sizeof scm_c.nest.parts[0].shape, "gone");
    scm_c.fields_stale = 1;
    // A shape name that is not in the library leaves no choice chosen (-1), but the name is still
    // shown as the value.
    EXPECT_EQ(scm_field(0)->chosen, -1);
    EXPECT_STREQ(scm_field(0)->value, "gone");

    select(12, -1);
    EXPECT_EQ(form_text(), "depth:1 tabs:1 -:6");
    // The cut-out depth is the plate's 4 mm thickness, taken from the blank's third size entry,
    // plus 0.2, which gives 4.200; the tabs field shows 3.
    EXPECT_STREQ(scm_field(0)->value, "4.200");
    EXPECT_STREQ(scm_field(0)->unit, "mm (the plate 4.000 thick, plus 0.2)");
    EXPECT_STREQ(scm_field(1)->value, "3");
}
