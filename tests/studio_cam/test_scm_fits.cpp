// Fits on the job page: typed sizes with their fit read or refused, the fit row of a bore before
// and after a generation, the advice when the tool table cannot make a fit, and the checks line.
#include <string>
#include <vector>

#include "cam/fits.h"
#include "scm_job_fixture.h"
#include "scm_runner_fake.h"

namespace {

// Checks how typed sizes with fits are read and how a bore's fit panel, tool-table advice and
// checks line turn out. read() wraps fit_read() and copies what it writes into a Read. The ScmFit
// fixture adds bores to scm_c and reopens them with open(), so that field_of_kind() and
// field_key() find the rebuilt fields. use_table() points the port's tool-table callback at the
// file-level rows. Tests that need a result call scm_generate(), feed a reply through
// ScmFakeRunner::answer() and scm_poll(), then reopen the operation before reading the panel
// again.
struct Read {
    // has_fit can be true on a refused read, such as "10 f7", where a fit part was found but
    // refused.
    bool ok, has_fit;
    // Compared only when ok is true; the test loop leaves it unchecked on refused texts.
    double size;
    std::string fit, msg;
};

Read read(const char *text)
{
    Read r;
    // Both buffers start as "x", so a refusal with no reason must clear msg to "", as the "H7" and
    // "12" cases expect. The sizes 40 and 600 are the bounds that
    // OddTextsAreRefusedWithinTheirBuffers checks against.
    char fit[40] = "x", msg[600] = "x";
    fits_t rec;
    r.ok = fit_read(text, &r.size, fit, &rec, &r.has_fit, msg);
    r.fit = fit, r.msg = msg;
    return r;
}

// Returns the first field of the given kind, or nullptr when the page has none, so callers
// ASSERT_NE before reading it.
const scm_field_t *field_of_kind(int kind)
{
    for (int i = 0; i < scm_fields(); i++)
        if (scm_field(i)->kind == kind) return scm_field(i);
    return nullptr;
}

const scm_field_t *field_key(const char *key)
{
    for (int i = 0; i < scm_fields(); i++)
        if (scm_field(i)->key && !strcmp(scm_field(i)->key, key)) return scm_field(i);
    return nullptr;
}

// The tool table the window gives: rows "number spec", the first in the spindle.
std::vector<std::pair<int, std::string>> table;

// The lambda captures nothing, so it reads the file-level table. The rows are stored before the
// callback is set, and each returned c_str() stays valid only until the next use_table() replaces
// them.
void use_table(std::vector<std::pair<int, std::string>> rows)
{
    table = std::move(rows);
    scm_port_get()->sm_tool_table = [](int row, int *number, bool *current) -> const char * {
        // A row past the end returns nullptr, which ends the table.
        if (row < 0 || row >= static_cast<int>(table.size())) return nullptr;
        *number = table[row].first;
        *current = false;
        return table[row].second.c_str();
    };
}

}   // namespace

TEST(ScmFitRead, SizesWithTheirFitsReadOrAreRefusedWithAReason)
{
    // A template with one %s. For example, dev_msg("±0") gives "“±0” are not deviations: …".
    const std::string devs = "“%s” are not deviations: the upper one, a slash, the lower one - “+0.015/0”, “0/-0.012” - or “±0.01”";
    auto dev_msg = [&](const char *part) {
        std::string m = devs;
        m.replace(m.find("%s"), 2, part);
        return m;
    };
    // Each refused fit is quoted in front of this text. "12 H4" fails on its grade, which is
    // outside 5 to 11, and "600 H7" fails on its size, which is over 500 mm.
    const std::string not_fit = "is not a fit this takes: holes H, G, F, JS, K, N, P, shafts h, g, f, js, k, n, p, s, grades 5 to 11, "
                                "sizes to 500 mm - or the deviations, “+0.015/0”";
    struct Case {
        const char *text;
        bool ok, has_fit;
        double size;
        const char *fit;
        std::string msg;
    } cases[] = {
        {"12G7", true, true, 12, "G7", ""},
        {"Ø12 G7", true, true, 12, "G7", ""},
        {"12 mm G7", true, true, 12, "G7", ""},
        {" ⌀8 H7/g6", true, true, 8, "H7/g6", ""},
        // deviations are kept as the generator writes them
        {"5 ±0.02", true, true, 5, "+0.020/-0.020", ""},
        {"5 0/-0.018", true, true, 5, "0/-0.018", ""},
        {"8 +0.015/0", true, true, 8, "+0.015/0", ""},
        {"10 f7", false, true, 0, "", "f7 is a shaft's class: a hole's is in capitals - F7"},
        {"10 js7", false, true, 0, "", "js7 is a shaft's class: a hole's is in capitals - JS7"},
        {"5 -0.02/+0.03", false, true, 0, "", dev_msg("-0.02/+0.03")},
        {"5 ±0", false, true, 0, "", dev_msg("±0")},
        {"12 H4", false, true, 0, "", "“H4” " + not_fit},
        {"600 H7", false, true, 0, "", "“H7” " + not_fit},
        {"H7", false, false, 0, "", ""},   // no size before it: the caller reads it as a length
        {"0 H7", false, true, 0, "", "“0” is not a size: a number first, then its fit - “8 H7”, “8 +0.015/0”"},
        {"12", false, false, 0, "", ""},
        {"8 mm", false, false, 0, "", ""},
        {nullptr, false, false, 0, "", ""},
    };
    for (const Case &c : cases) {
        Read r = read(c.text);
        // A null text is printed as "(null)" in the failure message, so streaming a null pointer
        // is avoided.
        const char *t = c.text ? c.text : "(null)";
        EXPECT_EQ(r.ok, c.ok) << t;
        EXPECT_EQ(r.has_fit, c.has_fit) << t;
        EXPECT_EQ(r.msg, c.msg) << t;
        // Size and fit are compared only when the text is accepted, because a refused read gives
        // no size.
        if (c.ok) {
            EXPECT_DOUBLE_EQ(r.size, c.size) << t;
            EXPECT_EQ(r.fit, c.fit) << t;
        }
    }
}

TEST(ScmFitRead, OddTextsAreRefusedWithinTheirBuffers)
{
    // Runs of 300 digits outstrip both buffers, and 1e400 overflows a double, in both the size and
    // a deviation.
    std::string long_size(300, '9'), long_fit = "8 H" + std::string(300, '7'), long_dev = "8 +" + std::string(300, '1') + "/0";
    const char *texts[] = {"", "Ø", "⌀ ", "8 ±", "8 /", "8 0/", "8 +/-", "8 ±-0.01", long_size.c_str(), long_fit.c_str(), long_dev.c_str(),
                           "8 H7 H7", "1e400 H7", "8 +1e400/0"};
    for (const char *t : texts) {
        Read r = read(t);
        EXPECT_FALSE(r.ok) << t;
        // The message and the fit must each stay shorter than the 600- and 40-byte buffers that
        // read() hands over.
        EXPECT_LT(r.msg.size(), 600u) << t;
        EXPECT_LT(r.fit.size(), 40u) << t;
    }
}

TEST(ScmFitRead, TextsOfAFit)
{
    fits_t rec;
    char msg[200];
    ASSERT_TRUE(fits_parse("10 H8", &rec, msg, sizeof msg));
    char lim[80], kept[48], dev[24], says[200];
    fit_limits(&rec, lim);
    // H8 at 10 mm gives the zone 0 to +22 µm, that is 10.000 to 10.022.
    EXPECT_STREQ(lim, "10.000 – 10.022");
    EXPECT_EQ(fit_places(&rec), 3);
    // 0.0004 keeps its sign and four places, while 3e-7 is shown as "0".
    dev_shown(dev, sizeof dev, 0.0004);
    EXPECT_STREQ(dev, "+0.0004");
    dev_shown(dev, sizeof dev, -0.015);
    EXPECT_STREQ(dev, "-0.015");
    dev_shown(dev, sizeof dev, 3e-7);
    EXPECT_STREQ(dev, "0");
    fit_kept_shown("+0.0105/-0.002", kept);
    EXPECT_STREQ(kept, "+0.0105/-0.002");
    // true puts Ø before the size, as in "Ø10 H8". false gives the plain "8 +0.0105/0".
    fit_says("H8", &rec, true, says, sizeof says, 10);
    EXPECT_STREQ(says, "Ø10 H8");
    ASSERT_TRUE(fits_parse("8 +0.0105/0", &rec, msg, sizeof msg));
    // The four-place deviation 0.0105 raises the places from 3 to 4.
    EXPECT_EQ(fit_places(&rec), 4);
    fit_says("+0.0105/0", &rec, false, says, sizeof says, 8);
    EXPECT_STREQ(says, "8 +0.0105/0");
    double v;
    // A leading space and the Unicode minus sign are accepted, but "+-" is refused.
    EXPECT_TRUE(signed_num(" −0.5", &v));
    EXPECT_DOUBLE_EQ(v, -0.5);
    EXPECT_FALSE(signed_num("+-0.5", &v));
}

class ScmFit : public ScmJob {
protected:
    void SetUp() override
    {
        // The base SetUp runs first. The fake runner and the program name lid.nc must be in place
        // before any generation.
        ScmJob::SetUp();
        ScmFakeRunner::install();
        copy(scm_c.program, sizeof scm_c.program, "lid.nc");
        blank(R"({"material":"6061-T6","size":[60,40,10]})", "flat 6 n2");
    }
    static scm_op_t *bore(double d, const char *fit, const char *points = "10,10")
    {
        // Appends to scm_c.ops and counts it in n_ops, as the first operation when only one bore
        // is added.
        scm_op_t *o = &scm_c.ops[scm_c.n_ops++];
        *o = scm_fx_op(6);
        o->d = d, o->depth = 5;
        copy(o->fit, sizeof o->fit, fit);
        copy(o->points, sizeof o->points, points);
        return o;
    }
    static void open(int op)
    {
        // Marking the rows stale makes select() rebuild the fields, so the panel shows the current
        // state of the bore.
        scm_c.rows_stale = 1;
        select(4, op);
    }
};

TEST_F(ScmFit, ABoreWithAFitShowsItsZoneBeforeAndAfterAGeneration)
{
    bore(10, "H8");
    open(0);
    EXPECT_STREQ(field_key("d")->value, "10.000 H8");
    const scm_field_t *f = field_of_kind(11);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->label, "Ø10 H8");
    std::string v = f->value;
    EXPECT_EQ(v.substr(0, v.find('\n')), "Zone\t10.000 – 10.022 (+0.022/0) · ISO 286-2, 6–10 mm: IT8 = 22 µm");
    // The cut target is the middle of the zone: (10.000 + 10.022) / 2 = 10.011.
    EXPECT_NE(v.find("\nCut to\tØ10.0110, the middle of the zone\n"), std::string::npos) << v;
    EXPECT_NE(v.find("\nHow\tHelical bore: roughed leaving 0.2 mm on the wall, then one finishing lap to 10.0110;"), std::string::npos) << v;
    EXPECT_EQ(v.find("spring"), std::string::npos) << v;   // IT8 has no spring pass of its own
    EXPECT_NE(v.find("\nTwin's estimate\tGenerate gives it"), std::string::npos) << v;
    EXPECT_EQ(f->mark, 0);
    EXPECT_EQ(f->origin, 0);
    EXPECT_STREQ(f->origin_tag, "");
    const scm_field_t *note = scm_field(scm_fields() - 1);
    bool noted = false;
    // Some field of kind 6 must carry the twin's-estimate note. The last field is used only in the
    // failure message.
    for (int i = 0; i < scm_fields(); i++) noted |= scm_field(i)->kind == 6 && !strcmp(scm_field(i)->origin_tag, "The twin's estimate");
    EXPECT_TRUE(noted) << note->label;

    struct Case {
        const char *fit;
        int mark;
        const char *estimate;
    } cases[] = {
        {R"({"estimate":{"size":10.012,"within":true},"spring":0})", 1, "Twin's estimate\tØ10.012"},
        {R"({"estimate":{"size":10.03,"within":false},"spring":0})", -1, "Twin's estimate\tØ10.030"},
        {R"({"spring":0})", 0, "Twin's estimate\tNone: the twin's closed loop gave no estimate of the tool's give"},
    };
    for (const Case &c : cases) {
        // Each case generates anew, so every answer is taken back against a start of its own.
        ASSERT_TRUE(scm_generate(nullptr)) << scm_view()->error;
        ScmFakeRunner::answer("lid.nc", std::string(R"({"name":"lid.nc","saved":{"version":1},"operations":[{"feature":1,"fit":)") + c.fit +
                                            "}]}");
        scm_poll(&twin);
        open(0);
        f = field_of_kind(11);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->mark, c.mark) << c.fit;
        EXPECT_NE(std::string(f->value).find(c.estimate), std::string::npos) << f->value;
        // mark 1 carries "Within the zone", mark -1 carries "Outside the zone", and 0 leaves the
        // tag empty.
        EXPECT_STREQ(f->origin_tag, c.mark > 0 ? "Within the zone" : c.mark < 0 ? "Outside the zone" : "") << c.fit;
    }
}

TEST_F(ScmFit, AFineFitWithinItsZoneSaysHowFarFromTheUpperLimit)
{
    bore(10, "H6");
    ASSERT_TRUE(scm_generate(nullptr));
    ScmFakeRunner::answer("lid.nc", R"({"name":"lid.nc","saved":{"version":1},"operations":[{"feature":1,"fit":{"estimate":{"size":10.004,"within":true},"spring":1,"spring_why":{"code":"asked"}}}]})");
    scm_poll(&twin);
    open(0);
    const scm_field_t *f = field_of_kind(11);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->origin, 5);
    // H6 at 10 mm has an upper limit of 10.009. The estimate 10.004 is 5 µm under it, and the cut
    // goes to the middle, 10.0045.
    EXPECT_STREQ(f->remark, "5 µm from the upper limit");
    EXPECT_NE(std::string(f->value).find(" Then 1 spring pass at size, as the job asks."), std::string::npos) << f->value;

    scm_check_t lines[8];
    int n = scm_checks(lines, 8);
    ASSERT_GE(n, 1);
    // The fit line is the last of the checks.
    EXPECT_STREQ(lines[n - 1].check, "Fit · hole Ø10 H6");
    EXPECT_STREQ(lines[n - 1].result, "Zone 10.000 – 10.009, cut to 10.0045 · the twin's estimate 10.004, within the zone");
    EXPECT_EQ(lines[n - 1].state, 1);
}

TEST_F(ScmFit, ATableThatCannotMakeTheFitSaysWhatToAdd)
{
    blank(R"({"material":"6061-T6","size":[60,40,10]})", "flat 12");
    use_table({{2, "drill 5"}});
    // Two hole centres make the checks line read "× 2".
    bore(10, "H8", "10,10; 30,10");
    open(0);
    const scm_field_t *f = field_of_kind(11);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->origin, 6);
    EXPECT_STREQ(f->label, "This tool table cannot make Ø10 H8 (a zone of 22 µm)");
    // The blank's only end mill, flat 12, is larger than the Ø10 hole, and the table has only a
    // drill.
    EXPECT_STREQ(f->value, "A helical bore needs an end mill smaller than the hole, from Ø5.01 to Ø9.91: flat 12 is larger. A drill alone "
                           "does not hold a zone of 22 µm.\n1. Add an end mill from Ø5.01 to Ø9.91 to the tool table and bore with it.");
    scm_check_t lines[8];
    int n = scm_checks(lines, 8);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(lines[0].check, "Fit · hole Ø10 H8 × 2");
    EXPECT_STREQ(lines[0].result, "Not generated: the tool table cannot make it (see the panel)");
    EXPECT_EQ(lines[0].state, -1);

    // Once the table holds T5, the advice picks it as the tool instead of asking for one to be
    // added.
    use_table({{2, "drill 5"}, {5, "flat 8"}});
    open(0);
    f = field_of_kind(11);
    EXPECT_NE(std::string(f->value).find("\n1. Choose T5 6 mm end mill as the tool."), std::string::npos) << f->value;
}

// The reamer's speed is worked out at the lowest speed of the machine in use.
TEST_F(ScmFit, TheReamerAdviceTakesTheSpindleRangeOfTheMachineInUse)
{
    blank(R"({"material":"6061-T6","size":[60,40,10]})", "flat 8");
    bore(6, "H7");
    // Only the low end matters here: π × 6 mm × 12000 rpm / 1000 ≈ 226 m/min.
    scm_port_get()->sm_spindle_range = [](double *lo, double *hi) {
        *lo = 12000, *hi = 24000;
        return true;
    };
    open(0);
    const scm_field_t *f = field_of_kind(11);
    ASSERT_NE(f, nullptr);
    std::string v = f->value;
    EXPECT_NE(v.find("\n2. Or add a reamer Ø6 H7 (KR-5's standard reamers are Ø2 – Ø6 H7) and drill Ø5.8 first. At the spindle's "
                     "lowest speed, 12000 rpm, it cuts at 226 m/min: use a carbide reamer."),
              std::string::npos)
        << v;
}

TEST_F(ScmFit, ARefusedFitLeavesTheJobAsItWas)
{
    bore(10, "H8");
    open(0);
    // The job's text is saved before the refused edits so it can be compared afterwards.
    std::string before = job();
    int d = -1;
    for (int i = 0; i < scm_fields(); i++)
        if (scm_field(i)->key && !strcmp(scm_field(i)->key, "d")) d = i;
    ASSERT_GE(d, 0);
    // scm_why() gives the reason without setting anything. scm_set() refuses the same text and
    // puts that reason in the view's error.
    EXPECT_STREQ(scm_why(d, "10 h7"), "h7 is a shaft's class: a hole's is in capitals - H7");
    EXPECT_FALSE(scm_set(d, "10 h7"));
    EXPECT_STREQ(scm_view()->error, "h7 is a shaft's class: a hole's is in capitals - H7");
    EXPECT_STREQ(scm_why(d, "ten"), "“ten” is not a length");
    EXPECT_EQ(job(), before);
    // An accepted deviation is stored as written in ops[0].fit and written to the job next to d,
    // which has four decimals.
    EXPECT_TRUE(scm_set(d, "8 +0.015/0"));
    EXPECT_STREQ(scm_c.ops[0].fit, "+0.015/0");
    EXPECT_NE(job().find(R"("d":8.0000,"tol":"+0.015/0")"), std::string::npos) << job();
}
