// Set-ups of a job: every check's sentence, set-up k as a job of its own (names made, values over
// the job's, cutting merged), how a set-up holds the blank, and a plain job's generation with its
// material alias and refusals.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_job.h"
#include "foundation/json.h"
#include "job_tree.h"

namespace {

// setup_E is the worked example that ends several expected messages: a two-set-up plate job whose
// second set-up turns about u. Its spacing (", " and ": ") is the form the library prints, so the
// expected strings hold this exact text rather than setup_F's compact form.
const std::string setup_E =
    R"({"name": "plate.nc", "setups": [{"features": [{"op": "pocket", "shape": "rect", "x0": 8, "y0": 8, "x1": 24, "y1": 22, "depth": 3}]}, {"turn": "u", "features": [{"op": "face", "x0": 0, "y0": 0, "x1": 40, "y1": 30, "depth": 1}]}]})";
// setup_F is the filler set-up's only feature. It is kept compact because SetupKIsAJobOfItsOwn
// splices it verbatim into the job_text it expects back.
const char *const setup_F = R"({"op":"face","x0":0,"y0":0,"x1":40,"y1":30,"depth":1})";

// A job "cover.nc" whose set-ups are F each, the last written as given.
std::string setup_job(const std::string &last, int before = 1)
{
    std::string s = R"({"name":"cover.nc","setups":[)";
    // Each filler ends with a comma so that `last` can follow directly. For example,
    // setup_job("3") gives {"name":"cover.nc","setups":[{"features":[F]},3]}, so the bad item is
    // set-up 2, and before = 0 makes it set-up 1.
    for (int i = 0; i < before; i++) s += std::string("{\"features\":[") + setup_F + "]},";
    return s + last + "]}";
}

TEST(CamJobSetups, EveryCheckSaysItsSentence)
{
    // f is the features member without braces, so a case can add one more member and wrap the
    // whole in braces as a set-up.
    const std::string f = std::string("\"features\":[") + setup_F + "]";
    std::string nine = R"({"name":"p.nc","setups":[)";
    // Nine set-ups is one past the limit of 8 that the messages state. The comma is written only
    // before the second set-up and those after it.
    for (int i = 0; i < 9; i++) nine += std::string(i ? "," : "") + "{" + f + "}";
    nine += "]}";
    // The fixture's kind is refused with this tail. member_tail starts with a closing quote
    // because the message prints `fixture's "protrude` and the tail closes the member's name. A
    // vise with protrude 0 and clamps given protrude both end in the same message.
    const std::string fixture_tail = " - one of fixed, none, tape, clamps, vise, vblock, or an object, e.g. {\"kind\": "
                                     "\"vise\", \"protrude\": 4} (the top 4 mm over the jaws), {\"kind\": \"clamps\", "
                                     "\"sides\": \"v\"} (along the long sides)";
    const std::string member_tail = "\" - a vise takes protrude (mm, the top over the jaws), clamps take sides (\"u\" "
                                    "at the ends, \"v\" along the long sides, \"a\" all four): e.g. {\"kind\": \"vise\", "
                                    "\"protrude\": 4}";
    // Each case pairs a job's text with the whole error that cam_job_setups must write. A
    // non-string turn is shown as "?". Set-up 1 may not carry turn or zero. Names clash without
    // regard to case: in one case set-up 2's "Cover-1.nc" meets set-up 1's default "cover-1.nc",
    // and in another set-up 3's "COVER.NC" meets the job's "cover.nc".
    struct {
        std::string job, err;
    } cases[] = {
        {R"({"setups":[{}],"nest":{}})",
         "setups or nest, not both yet: a nest is one setup's parts - e.g. {\"name\": \"plates.nc\", \"nest\": "
         "{\"plate\": [0, 0, 100, 80], \"depth\": 3.3, \"parts\": [{\"geometry\": \"bracket\", \"count\": 4}]}}"},
        {R"({"setups":[{}],"features":[]})",
         "features or setups, not both: a job in setups has its features in each setup - e.g. " + setup_E},
        {R"({"setups":{}})", "setups: a list of 1 to 8 setups (not a list), each with its features - e.g. " + setup_E},
        {R"({"setups":[]})", "setups: a list of 1 to 8 setups (none given), each with its features - e.g. " + setup_E},
        {nine, "setups: a list of 1 to 8 setups (too many), each with its features - e.g. " + setup_E},
        {setup_job("3"),
         "setup 2: an object with its features - e.g. {\"turn\": \"u\", \"features\": [{\"op\": \"face\", \"x0\": 0, "
         "\"y0\": 0, \"x1\": 40, \"y1\": 30, \"depth\": 1}]}"},
        {setup_job("{" + f + ",\"flip\":1}"),
         "setup 2: \"flip\" is not a setup's - it takes features, name, turn, fixture, zero, tool, tools, cutting and "
         "safe_z: e.g. {\"turn\": \"u\", \"zero\": \"front-left-top\", \"features\": [...]}"},
        {setup_job(R"({"features":[]})"),
         "setup 2: features - its operations, as a job's: e.g. {\"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, "
         "\"x1\": 40, \"y1\": 30, \"depth\": 1}]}"},
        {setup_job("{" + f + ",\"name\":\"\"}"),
         "setup 2: name - its program's, e.g. \"cover-top.nc\" (left out: \"cover-2.nc\")"},
        {setup_job("{" + f + ",\"turn\":\"w\"}"),
         "setup 2: turn \"w\" - \"u\" (turned over about the blank's u axis, its length: front and back change places) "
         "or \"v\" (about its v axis: left and right), \"none\" not turned - e.g. {\"turn\": \"u\", \"features\": "
         "[...]}"},
        {setup_job("{" + f + ",\"turn\":1}"),
         "setup 2: turn \"?\" - \"u\" (turned over about the blank's u axis, its length: front and back change places) "
         "or \"v\" (about its v axis: left and right), \"none\" not turned - e.g. {\"turn\": \"u\", \"features\": "
         "[...]}"},
        {setup_job("{" + f + ",\"fixture\":\"glue\"}"), "setup 2: fixture \"glue\"" + fixture_tail},
        {setup_job("{" + f + R"(,"fixture":{"kind":"vise","protrude":0}})"), "setup 2: fixture's \"protrude" + member_tail},
        {setup_job("{" + f + R"(,"fixture":{"kind":"clamps","protrude":4}})"), "setup 2: fixture's \"protrude" + member_tail},
        {setup_job("{" + f + ",\"zero\":\"back\"}"),
         "setup 2: zero - where G54 is set on the blank: \"front-left-top\" or \"center-top\" (setup_work_zero's "
         "corners), e.g. {\"turn\": \"u\", \"zero\": \"center-top\", \"features\": [...]}"},
        {setup_job("{" + f + ",\"zero\":\"center-top\"}", 0),
         "setup 1 is the machine's setup as it is (its blank, its fixture, its G54): turn, fixture and zero say how a "
         "later setup differs from the one before - e.g. " +
             setup_E},
        {setup_job("{" + f + ",\"turn\":\"u\"}", 0),
         "setup 1 is the machine's setup as it is (its blank, its fixture, its G54): turn, fixture and zero say how a "
         "later setup differs from the one before - e.g. " +
             setup_E},
        {setup_job("{" + f + ",\"tool\":\"\"}"), "setup 2: tool - the tool's spec, e.g. \"flat 6 n3 L20\""},
        {setup_job("{" + f + ",\"tools\":[]}"),
         "setup 2: tools - its tool table, e.g. {\"1\": \"flat 6 n3 L20\", \"2\": \"drill 5\"}"},
        {setup_job("{" + f + ",\"cutting\":5}"),
         "setup 2: cutting - its values over the job's, e.g. {\"rpm\": 12000, \"ap\": 0.5}"},
        {setup_job("{" + f + ",\"safe_z\":\"5\"}"), "setup 2: safe_z - the clearance height over Z0 (mm), e.g. 5"},
        {setup_job("{" + f + ",\"name\":\"COVER.NC\"}", 2),
         "setup 3: its program 'COVER.NC' has the job's name - the job's versions are kept under it: name the program "
         "otherwise, e.g. \"cover-3.nc\" (the name left out)"},
        {setup_job("{" + f + ",\"name\":\"Cover-1.nc\"}", 1),
         "setups 1 and 2: both programs are 'Cover-1.nc' (one folder of versions) - name them apart, e.g. \"name\": "
         "\"plate-side2.nc\""},
    };
    for (auto &c : cases) {
        job_tree job(c.job.c_str());
        // Asserting on the parse stops a typo in a case's JSON from passing as one of the
        // library's refusals.
        ASSERT_TRUE(job.n) << c.job;
        char err[2000] = "";
        // -1 is the refused result, with the sentence written into err.
        EXPECT_EQ(cam_job_setups(job.n, err, sizeof err), -1) << c.job;
        EXPECT_EQ(err, c.err) << c.job;
        // Set-up 1 is asked for even when the bad item is a later set-up. The null result shows
        // that cam_job_setup runs the whole job's checks first, and job_tree takes the null
        // without trouble.
        job_tree one(cam_job_setup(job.n, 1, err, sizeof err));
        EXPECT_EQ(one.n, nullptr) << "set-up 1 of a job that fails its checks: " << c.job;
    }
}

TEST(CamJobSetups, GoodSetupsPass)
{
    const std::string f = std::string("\"features\":[") + setup_F + "]";
    // The jobs accept several things: turn "none" on set-up 1 (unlike "u"), turn null, a vise with
    // a positive protrude, tools as an empty object (where [] is refused) and, in the last job, 8
    // set-ups, the most allowed.
    const std::string good[] = {
        setup_job("{" + f + ",\"turn\":\"none\"}", 0),
        setup_job("{" + f + R"(,"turn":null,"fixture":{"kind":"vise","protrude":4},"zero":"center-top"})"),
        setup_job("{" + f + R"(,"fixture":{"kind":"clamps","sides":"v"},"tool":"flat 4","tools":{},"safe_z":3})"),
        setup_job("{" + f + "}", 7),   // unnamed set-ups differ by their numbers
    };
    for (auto &text : good) {
        job_tree job(text.c_str());
        char err[2000] = "";
        // Only a positive result is checked. err is printed on failure to show which check fired.
        EXPECT_GT(cam_job_setups(job.n, err, sizeof err), 0) << text << "\n" << err;
    }
    job_tree plain(R"({"features":[]})");
    char err[100] = "";
    // A job with no setups is plain: the result is 0, not -1, and err is left as it was.
    EXPECT_EQ(cam_job_setups(plain.n, err, sizeof err), 0);
    EXPECT_STREQ(err, "");
}

TEST(CamJobSetups, SetupKIsAJobOfItsOwn)
{
    // The job has three set-ups. Set-up 3 turns about v, sets ap to 0.5 over the job's 0.8 and
    // adds feed.
    const std::string job =
        std::string(R"({"name":"cover.nc","cutting":{"rpm":9000,"ap":0.8},"setups":[{"features":[)") + setup_F +
        "]},{\"features\":[" + setup_F + R"(]},{"turn":"v","cutting":{"ap":0.5,"feed":400},"features":[)" + setup_F +
        "]}]}";
    job_tree j(job.c_str());
    char err[2000] = "";
    job_tree three(cam_job_setup(j.n, 3, err, sizeof err));
    ASSERT_TRUE(three.n) << err;
    // The expected text shows how set-up 3 becomes a job. The name becomes "cover" + "-3" + ".nc".
    // cutting is merged key by key: rpm 9000 comes from the job, ap 0.5 from the set-up, and feed
    // 400 is added. turn does not appear in the result.
    EXPECT_EQ(job_text(three.n), std::string(R"({"name":"cover-3.nc","cutting":{"rpm":9000,"ap":0.5,"feed":400},)") +
                                       "\"features\":[" + setup_F + "]}");
    job_tree four(cam_job_setup(j.n, 4, err, sizeof err));
    EXPECT_EQ(four.n, nullptr);
    // The count in the message is the job's number of set-ups, in the singular for one, as the
    // next case shows.
    EXPECT_STREQ(err, "cam_job: no setup 4 in the job (3 setups)");
    job_tree single(setup_job(R"({"features":[{"op":"face"}]})", 0).c_str());
    // The temporary job_tree takes ownership of the null result; only the message is of interest
    // here.
    EXPECT_EQ(job_tree(cam_job_setup(single.n, 2, err, sizeof err)).n, nullptr);
    EXPECT_STREQ(err, "cam_job: no setup 2 in the job (1 setup)");

    // A job without a name or cutting takes the set-up's, added after the features.
    job_tree bare(R"({"tool":"flat 6","setups":[{"features":[{"op":"face"}],"tool":"flat 3","safe_z":8,"cutting":{"rpm":1}}]})");
    job_tree one(cam_job_setup(bare.n, 1, err, sizeof err));
    EXPECT_EQ(job_text(one.n),
              R"({"tool":"flat 3","features":[{"op":"face"}],"name":"generated-1.nc","safe_z":8,"cutting":{"rpm":1}})");
    // Cutting values that are not both objects: the set-up's.
    job_tree odd(R"({"name":"a.nc","cutting":7,"setups":[{"features":[{"op":"face"}],"cutting":{"feed":5}}]})");
    job_tree odd1(cam_job_setup(odd.n, 1, err, sizeof err));
    EXPECT_EQ(job_text(odd1.n), R"({"name":"a-1.nc","cutting":{"feed":5},"features":[{"op":"face"}]})");
}

TEST(CamJobSetups, InfoTellsHowASetupHoldsTheBlank)
{
    // The fifth item, 7, is not an object. features [1] is never checked, since cam_job_setup_info
    // only reads how each set-up holds the blank.
    job_tree j(R"({"name":"plate.nc","setups":[{"features":[1]},{"turn":"u","features":[1]},
        {"name":"side.nc","fixture":{"kind":"clamps","sides":"v"},"zero":"center-top","features":[1]},
        {"fixture":{"kind":"vise","protrude":4.5},"features":[1]},7]})");
    cam_setup_info_t info;
    ASSERT_EQ(cam_job_setup_info(j.n, 1, &info), 1);
    EXPECT_STREQ(info.name, "plate-1.nc");
    // Set-up 1 keeps the machine's G54, so no zero is reported.
    EXPECT_STREQ(info.zero, "");
    ASSERT_EQ(cam_job_setup_info(j.n, 2, &info), 1);
    EXPECT_EQ(info.turn, 'u');
    // A later set-up with no zero given reports "front-left-top".
    EXPECT_STREQ(info.zero, "front-left-top");
    ASSERT_EQ(cam_job_setup_info(j.n, 3, &info), 1);
    EXPECT_STREQ(info.name, "side.nc");
    EXPECT_STREQ(info.fixture, "clamps");
    EXPECT_EQ(info.sides, 'v');
    EXPECT_STREQ(info.zero, "center-top");
    ASSERT_EQ(cam_job_setup_info(j.n, 4, &info), 1);
    EXPECT_STREQ(info.fixture, "vise");
    EXPECT_EQ(info.protrude, 4.5);
    // Set-up numbers start at 1. A non-object set-up (5), a number past the end (6) and 0 all give
    // 0.
    EXPECT_EQ(cam_job_setup_info(j.n, 5, &info), 0);
    EXPECT_EQ(cam_job_setup_info(j.n, 6, &info), 0);
    EXPECT_EQ(cam_job_setup_info(j.n, 0, &info), 0);
}

TEST(CamJobSetups, GeneratingAPlainJob)
{
    // "AlMg1SiCu" is a material alias. The feed value "x" is not a number, yet generation still
    // succeeds, and rpm is taken from cutting.
    job_tree alias(R"({"name":"al.nc","material":"AlMg1SiCu","tool":"flat 4 n2 L15","cutting":{"rpm":12000,"feed":"x"},
        "features":[{"op":"face","x0":-5,"y0":-5,"x1":25,"y1":15,"depth":0.5}]})");
    gen_info_t info;
    char err[2000] = "";
    // The result is a heap string that the caller releases with free. The four other pointer
    // arguments are left null here.
    char *text = cam_job_generate(alias.n, nullptr, nullptr, nullptr, nullptr, &info, err, sizeof err);
    ASSERT_TRUE(text) << err;
    std::string program = text;
    free(text);
    // The alias is resolved to 6061-T6, and the program's comment keeps the name as it was
    // written.
    EXPECT_NE(program.find("(material 6061-T6 - as written AlMg1SiCu)"), std::string::npos) << program;
    EXPECT_NE(program.find("(al.nc)"), std::string::npos) << program.substr(0, 300);
    EXPECT_NE(program.find("S12000"), std::string::npos);
    // info carries the rpm that was used and owns memory that gen_info_free releases.
    EXPECT_EQ(info.rpm, 12000);
    gen_info_free(&info);

    // An unknown material is its own code, which the generator then has no cutting data for.
    job_tree unknown(R"({"material":"unobtainium","features":[{"op":"face","x0":-5,"y0":-5,"x1":25,"y1":15,"depth":0.5}]})");
    EXPECT_EQ(cam_job_generate(unknown.n, nullptr, nullptr, nullptr, nullptr, nullptr, err, sizeof err), nullptr);
    // rfind(..., 0) == 0 tests that err starts with this text, so the rest of the message may
    // change freely.
    EXPECT_EQ(std::string(err).rfind("material unobtainium: no cutting data", 0), 0u) << err;

    struct {
        const char *job, *err;
    } refused[] = {
        {"[1]",
         "cam_job: the job is program_generate's arguments, an object - e.g. {\"features\": [{\"op\": \"pocket\", "
         "\"geometry\": \"heart\", \"depth\": 2}], \"tool\": \"flat 6 n2 L15.5\"}"},
        {R"({"setups":[{"features":[{"op":"face"}]}]})",
         "cam_job: the job is in setups, a program each - cam_job_setup gives setup k as a job of its own"},
    };
    for (auto &c : refused) {
        job_tree job(c.job);
        EXPECT_EQ(cam_job_generate(job.n, nullptr, nullptr, nullptr, nullptr, nullptr, err, sizeof err), nullptr);
        EXPECT_STREQ(err, c.err);
    }
}

}  // namespace
