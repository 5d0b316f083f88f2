// The boxes of the form: the blank's size, the setup box's fixture carried over, the turn-over
// steps, the kept values cut short, and a box that stops growing when full.
#include <string>

#include "scm_job_fixture.h"

TEST_F(ScmJob, TheBlanksSizeFallsBackTo40By30)
{
    // Each case is the blank's set-up text and the width, depth and height expected from it.
    struct {
        const char *doc;
        double w, d, h;
    } cases[] = {
        {"", 40, 30, 0},
        {R"({"size":[100]})", 40, 30, 0},
        {R"({"size":[100,"x",12]})", 100, 30, 12},
        {R"({"size":[70,50]})", 70, 50, 0},
    };
    // `blank` replaces the twin's document and polls, so each case is read on its own. An empty
    // text and a one-number size both fall back to 40 × 30; a non-number second entry falls back
    // on depth alone while the width and the height 12 are kept; two numbers leave the height 0.
    for (auto &c : cases) {
        blank(c.doc);
        double w = 0, d = 0;
        blank_size(&w, &d);
        EXPECT_EQ(w, c.w) << c.doc;
        EXPECT_EQ(d, c.d) << c.doc;
        EXPECT_EQ(blank_h(), c.h) << c.doc;
    }
}

TEST_F(ScmJob, KeptValuesAreListedShort)
{
    // Emptied so that the box `kept_box` adds lands at index 0.
    scm_c.n_fields = 0;
    kept_box(R"({"op":"ream","d":8.5})", "Kept");
    ASSERT_EQ(scm_c.n_fields, 1);
    // The "op" key is left out; each other entry is listed as key, tab, value.
    EXPECT_STREQ(scm_c.fields[0].value_buf, "d\t8.5");
    EXPECT_STREQ(scm_c.fields[0].label_buf, "Kept");

    std::string long_text(80, 'a');
    scm_c.n_fields = 0;
    kept_box(("{\"note\":\"" + long_text + "\",\"cutting\":{\"vc\":120}}").c_str(), "Kept");
    // A text longer than 60 characters is cut to 60 followed by an ellipsis; a nested object is
    // printed as compact JSON, and entries are joined with newlines.
    EXPECT_EQ(std::string(scm_c.fields[0].value_buf), "note\t" + std::string(60, 'a') + "…\ncutting\t{\"vc\":120}");

    scm_c.n_fields = 0;
    // An array, an object holding only "op" and text that does not parse each add no field;
    // neither does null, below.
    for (const char *none : {"[1,2]", "{\"op\":\"ream\"}", "not json"}) kept_box(none, "Kept");
    kept_box(nullptr, "Kept");
    EXPECT_EQ(scm_c.n_fields, 0);
}

TEST_F(ScmJob, AFullBoxTakesNoMoreSteps)
{
    char box[1000] = "";
    box_step(box, 1, "Clamp it");
    box_line(box, "Zero", "G54");
    // The step is written as its number, a dot and a space; a line is written as label, tab,
    // value; and entries are separated by a newline.
    EXPECT_STREQ(box, "1. Clamp it\nZero\tG54");
    memset(box, 'x', 999);
    box[999] = 0;
    // 999 characters in 1000 bytes leave room only for the terminator, so the step adds nothing.
    box_step(box, 2, "one more");
    EXPECT_EQ(strlen(box), 999u);
    // With 998 characters one byte is free, and the step is cut down to that one byte.
    box[998] = 0;
    box_step(box, 2, "one more");
    EXPECT_EQ(strlen(box), 999u);   // cut to what fits
}

TEST_F(ScmJob, SentencesJoinWithASpaceExceptAfterAnIdeographicStop)
{
    char buf[64] = "";
    sentence(buf, sizeof buf, "One.");
    // An empty sentence adds neither text nor a space, so the result has a single space between
    // the two sentences.
    sentence(buf, sizeof buf, "");
    sentence(buf, sizeof buf, "Two.");
    EXPECT_STREQ(buf, "One. Two.");
    char cjk[64] = "完成。";
    // After the ideographic full stop no space is put before the next sentence.
    sentence(cjk, sizeof cjk, "好");
    EXPECT_STREQ(cjk, "完成。好");
}

TEST_F(ScmJob, TheSecondSetupHoldsItAsTheFirstDid)
{
    // The fixture is given as an object with a kind here; the next test gives it as a plain
    // string.
    blank(R"({"size":[40,30,10],"fixture":{"kind":"vise"}})");
    scm_add_op(0);
    ASSERT_TRUE(scm_add_setup(0));
    scm_c.n_fields = 0;
    // Builds only setup 2's box; setup 2 has no fixture of its own, so it shows setup 1's vise
    // marked as carried over.
    setup_box(1);
    ASSERT_EQ(scm_c.n_fields, 1);
    const scm_field_t &b = scm_c.fields[0];
    EXPECT_STREQ(b.label_buf, "This setup");
    EXPECT_STREQ(b.icon_buf, "setup");
    // Only the first line of the value is compared, by cutting it at the first newline.
    EXPECT_EQ(std::string(b.value_buf).substr(0, std::string(b.value_buf).find('\n')), "Fixture\tVise (as in setup 1)");
    EXPECT_NE(strstr(b.value_buf, "Zero\tFront left top corner, set again after the turn\n"
                                  "Turned\tAbout U, 180° (from setup 1)\nProgram\tgenerated-2.nc"),
              nullptr)
        << b.value_buf;
    scm_c.n_fields = 0;
    setup_box(0);
    // The first setup shows its own fixture with no carried-over note, and G54 as its zero.
    EXPECT_EQ(std::string(scm_c.fields[0].value_buf).substr(0, 27), "Fixture\tVise\nZero\tG54\nProgr");
}

TEST_F(ScmJob, TheOperatorsStepsBetweenSetups)
{
    blank(R"({"size":[40,30,10],"fixture":"vise"})");
    scm_add_op(0);
    ASSERT_TRUE(scm_add_setup(1));
    // These values are written straight into the model, not through the form; the chosen index in
    // field 2 and the steps in field 3 follow from them.
    scm_c.setups[1].fixture = 2;
    scm_c.setups[1].zero = 1;
    select(8, 1);
    // The turn-over row's form has five fields: the steps are field 3 and the note on setup 2's
    // stock is field 4.
    ASSERT_EQ(scm_fields(), 5);
    EXPECT_STREQ(scm_choice(2, 0), "Not changed (Vise)");
    EXPECT_EQ(scm_field(2)->chosen, 2);
    EXPECT_STREQ(scm_field(3)->label, "What the operator does");
    EXPECT_STREQ(scm_field(3)->value,
                 "1. generated-1.nc ends: the spindle stopped, the coolant off\n"
                 "2. Release the vise and turn the part over about V: its front and back stay, left and right change places\n"
                 "3. Hold it in the clamps; set G54 again at the centre of the top with the edge finder\n"
                 "4. Load generated-2.nc and try its start on a copy first");
    EXPECT_STREQ(scm_field(4)->value,
                 "Setup 2's stock is the workpiece setup 1 leaves: turned over, what was cut before is underneath. "
                 "Setup 2 is generated and checked on it and, when it is done, compared with the design part.");
}
