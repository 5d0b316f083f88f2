// Job JSON read into the page's records: what becomes an operation, what is kept whole or
// beside it, sizes with fits, the refusals, the points text, and every example job read and
// written back generating the very same program.
#include <dirent.h>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "foundation/loc.h"
#include "scm_fixture.h"

namespace {

// Reads job JSON into the page's records and writes it back, checking what each operation becomes.
// scm_read_tree owns one parsed tree for its scope. scm_read_back runs ops_from_features and then
// features_json_of, returning either the text or "refused: " plus the error. The job tests go
// through job_read and job_json_of, where a refused setting's name ends a fixed sentence. The last
// test runs every example's job.json through cam_job_generate before and after the page rewrites
// its features, and both runs must match, refusals included.
struct scm_read_tree {
    json_node *n;
    // json_parse is called without an error buffer; the tree is freed when the object leaves
    // scope.
    explicit scm_read_tree(const std::string &text) : n(json_parse(text.c_str(), nullptr, 0)) {}
    ~scm_read_tree() { json_free(n); }
};

// The features read, then written back.
std::string scm_read_back(const char *features, scm_op_t *first = nullptr)
{
    scm_read_tree t(features);
    // Static, so the same records are reused across calls and hold what the last read filled.
    static scm_op_t ops[SCM_OPS];
    int n = 0;
    char err[200] = "";
    if (!ops_from_features(t.n, ops, SCM_OPS, &n, err, sizeof err)) return std::string("refused: ") + err;
    // The first operation is copied out only when a caller asks for it and at least one operation
    // was read.
    if (first && n) *first = ops[0];
    return scm_fx_take(features_json_of(ops, n));
}

// The example's own settings as the generator's parameters: the same for both programs compared.
void scm_read_params(json_node *job, gen_params_t *p)
{
    // Defaults come first; each setting the example gives then overrides them.
    gen_defaults(p);
    // A job with no material falls back to "6061-T6", and one with no tool falls back to an empty
    // tool.
    copy(p->material, sizeof p->material, json_str(json_get(job, "material"), "6061-T6"));
    copy(p->tool, sizeof p->tool, json_str(json_get(job, "tool"), ""));
    p->safe_z = json_num(json_get(job, "safe_z"), p->safe_z);
    json_node *tools = json_get(job, "tools");
    // At most 16 tools are taken. Each key is the tool number as text, e.g. "2" gives number 2,
    // and tool_count ends one past the last index filled.
    for (size_t i = 0; tools && i < tools->count && i < 16; i++) {
        p->tools[i].number = atoi(tools->keys[i]);
        copy(p->tools[i].spec, sizeof p->tools[i].spec, json_str(tools->items[i], ""));
        p->tool_count = static_cast<int32_t>(i) + 1;
    }
    json_node *cutting = json_get(job, "cutting");
    // A missing rpm, feed or ap becomes 0 rather than keeping the gen_defaults value.
    p->rpm = json_num(json_get(cutting, "rpm"), 0);
    p->feed = json_num(json_get(cutting, "feed"), 0);
    p->ap = json_num(json_get(cutting, "ap"), 0);
}

}   // namespace

TEST(ScmRead, FeaturesTable)
{
    scm_fx_reset();
    struct {
        const char *in, *want;
        // kind is the first operation's kind after the read. In each kind 9 case the expected text
        // is the input unchanged, with numbers not reformatted.
        int kind;
    } cases[] = {
        {R"([{"op":"pocket","shape":"circle","cx":10,"cy":10,"d":8,"depth":2}])",
         R"([{"op":"pocket","shape":"circle","cx":10.0000,"cy":10.0000,"d":8.0000,"depth":2.0000}])", 0},
        {R"([{"op":"pocket","shape":"circle","cx":10,"cy":10,"d":8,"depth":2,"geometry":"bracket"}])",
         R"([{"op":"pocket","shape":"circle","cx":10,"cy":10,"d":8,"depth":2,"geometry":"bracket"}])", 9},
        {R"([{"op":"drill","points":[[10,10],[20,10]],"depth":5,"spring":1}])",
         R"([{"op":"drill","points":[[10.0000,10.0000],[20.0000,10.0000]],"depth":5.0000,"spring":1}])", 5},
        {R"([{"op":"groove","tool":"tslot 16 0.8 d6","depth":1}])", R"([{"op":"groove","tool":"tslot 16 0.8 d6","depth":1}])", 9},
        {R"([{"op":"bore","points":[[0,0]],"d":"Ø6 G7","depth":3}])",
         R"([{"op":"bore","points":[[0.0000,0.0000]],"d":6.0000,"fit":"G7","depth":3.0000}])", 6},
        {R"([{"op":"face","x1":9,"y1":9,"depth":1,"note":"x"}])", R"([{"op":"face","x1":9,"y1":9,"depth":1,"note":"x"}])", 9},
    };
    for (const auto &k : cases) {
        scm_op_t first = {};
        EXPECT_EQ(scm_read_back(k.in, &first), k.want) << k.in;
        EXPECT_EQ(first.kind, k.kind) << k.in;
    }
    // The groove's tool is given as text, so the operation is marked has_tool and tool_is_text and
    // its number stays 0.
    scm_op_t groove = {};
    scm_read_back(cases[3].in, &groove);
    EXPECT_TRUE(groove.has_tool && groove.tool_is_text);
    EXPECT_EQ(groove.tool, 0);
    scm_op_t drill = {};
    scm_read_back(cases[2].in, &drill);
    // Points read from [x,y] pairs are kept as the text "x,y; x,y".
    EXPECT_STREQ(drill.points, "10,10; 20,10");
}

TEST(ScmRead, SixtyFiveFeaturesNameTheLast)
{
    scm_fx_reset();
    std::string many = "[";
    // Sixty-four faces followed by a slot; the expected refusal names the slot, the last
    // operation.
    for (int i = 0; i < 65; i++) many += std::string(i ? "," : "") + (i == 64 ? R"({"op":"slot"})" : R"({"op":"face"})");
    EXPECT_EQ(scm_read_back((many + "]").c_str()), "refused: The job has an operation this window cannot show yet: slot");
}

TEST(ScmRead, JobsTable)
{
    scm_fx_reset();
    // want is either the job written back, or, when job_read refuses, the name that ends the error
    // sentence, e.g. "clamp" for a setup with a clamp member.
    struct {
        const char *in, *want;
    } cases[] = {
        {R"({"setups":[{"features":[]},{"turn":"u","features":[{"op":"face","x1":1,"y1":1,"depth":1}]}]})",
         R"({"setups":[{"features":[]},{"turn":"u","zero":"front-left-top","features":[{"op":"face","x0":0.0000,"y0":0.0000,"x1":1.0000,"y1":1.0000,"depth":1.0000}]}]})"},
        {R"({"setups":[{"name":"a.nc","features":[]}]})", R"({"features":[]})"},
        {R"({"setups":[{"features":[]},{"turn":"none","features":[]}]})", "zero"},
        {R"({"setups":[{"features":[],"clamp":1}]})", "clamp"},
        {R"({"nest":{"gap":1,"parts":[{"geometry":"cog","count":2,"turns":[0,180],"features":[]}]}})",
         R"({"nest":{"gap":1,"parts":[{"geometry":"cog","count":2,"turns":[0,180],"features":[]}]}})"},
        {R"({"nest":{"parts":[{"geometry":"cog","count":2.5}]}})", "count"},
        {R"({"nest":{"parts":[{"geometry":"cog","count":201}]}})", "count"},
        {R"({"nest":{"parts":[{"geometry":"","count":1}]}})", "geometry"},
        {R"({"nest":{"parts":[{"geometry":"cog","turns":[45]}]}})", "turns"},
        {R"({"nest":{"parts":[]}})", "nest"},
        {R"({"nest":{"plate":[1,2],"parts":[{"geometry":"cog"}]}})", "plate"},
    };
    for (const auto &k : cases) {
        scm_read_tree t(k.in);
        // Static, so every case reads into the same job record.
        static scm_job_t job;
        char err[200] = "";
        if (job_read(t.n, &job, nullptr, err, sizeof err)) {
            // The second case shows a single setup with only a name coming back as a plain
            // {"features":[]} job.
            EXPECT_EQ(scm_fx_take(job_json_of(job.ops, job.n_ops, job.setups, job.n_setups, &job.nest)), k.want) << k.in;
        } else {
            EXPECT_EQ(err, "The job has a setting this window cannot show yet: " + std::string(k.want)) << k.in;
        }
    }
}

TEST(ScmRead, PointsUnderADecimalComma)
{
    scm_fx_reset();
    // Under de-DE the comma is a decimal mark: "2,5 3" reads as 2.5 and 3, and in "2,5, 3" the
    // second comma parts x from y.
    loc_set("ui.region", "de-DE");
    double x = 0, y = 0;
    EXPECT_TRUE(scm_point("2,5 3", &x, &y));
    EXPECT_DOUBLE_EQ(x, 2.5);
    EXPECT_DOUBLE_EQ(y, 3);
    EXPECT_TRUE(scm_point("2,5, 3", &x, &y));
    EXPECT_DOUBLE_EQ(x, 2.5);
    // With the region cleared, "4,7" is two numbers, and three numbers or a single one are
    // refused.
    loc_set("ui.region", nullptr);
    EXPECT_TRUE(scm_point(" 4,7 ", &x, &y));
    EXPECT_DOUBLE_EQ(y, 7);
    EXPECT_FALSE(scm_point("1,2,3", &x, &y));
    EXPECT_FALSE(scm_point("1, 2, 3", &x, &y));
    EXPECT_FALSE(scm_point("1", &x, &y));
    scm_points_acc acc = {};
    acc.plain = true;
    // each_point reads the "; "-separated points into acc, skipping the empty entry, and shows
    // each point as "(x, y)".
    EXPECT_TRUE(each_point("1,2; ; 3 4", &acc));
    EXPECT_STREQ(acc.text, "(1, 2), (3, 4)");
    EXPECT_FALSE(acc.plain);
    // A point that does not read makes each_point return false and leaves that text in acc.bad.
    EXPECT_FALSE(each_point("1,2; x", &acc));
    EXPECT_STREQ(acc.bad, "x");
}

TEST(ScmRead, KeptTextsAreShared)
{
    scm_read_tree a(R"({"op":"perlage","r":2})");
    // Adding the same tree twice returns the same index, and kept_text returns its compact text.
    EXPECT_EQ(kept_add(a.n), kept_add(a.n));
    EXPECT_STREQ(kept_text(kept_add(a.n)), R"({"op":"perlage","r":2})");
}

// Each example's job, its features read and written back by the page, generates the same program.
TEST(ScmRead, ExamplesRoundTripThroughTheGenerator)
{
    scm_fx_reset();
    // Each subfolder of SCM_EXAMPLES_DIR that holds a loadable job.json is counted as one example.
    DIR *d = opendir(SCM_EXAMPLES_DIR);
    ASSERT_NE(d, nullptr);
    int seen = 0, made = 0;
    while (dirent *e = readdir(d)) {
        std::string path = std::string(SCM_EXAMPLES_DIR) + "/" + e->d_name + "/job.json";
        char err[600] = "";
        json_node *own = json_load(path.c_str(), err, sizeof err);
        // Entries without a job.json that loads are skipped and not counted.
        if (!own) continue;
        seen++;
        static scm_job_t job;
        ASSERT_TRUE(job_read(own, &job, nullptr, err, sizeof err)) << path << ": " << err;
        std::string written = scm_fx_take(job_json_of(job.ops, job.n_ops, job.setups, job.n_setups, &job.nest));
        // The page writes only the job's features; the settings around them stay the example's.
        std::string text = "{";
        for (size_t i = 0; i < own->count; i++) {
            jb_buf b = {};
            jb_str(&b, own->keys[i]);
            jb_puts(&b, ":");
            // written is the whole job object. substr(12, size - 13) removes its leading
            // {"features": (12 characters) and the closing }, leaving only the array.
            if (!strcmp(own->keys[i], "features")) jb_puts(&b, written.substr(12, written.size() - 13).c_str());
            else jb_json(&b, own->items[i]);
            text += std::string(i ? "," : "") + b.text;
            jb_free(&b);
        }
        json_node *again = json_parse((text + "}").c_str(), err, sizeof err);
        ASSERT_NE(again, nullptr) << path << ": " << err;
        char e1[600] = "", e2[600] = "";
        static gen_params_t p;
        // Both runs use the same parameters, so only the job text differs between them.
        scm_read_params(own, &p);
        std::string want = scm_fx_take(cam_job_generate(own, &p, nullptr, nullptr, nullptr, nullptr, e1, sizeof e1));
        std::string got = scm_fx_take(cam_job_generate(again, &p, nullptr, nullptr, nullptr, nullptr, e2, sizeof e2));
        // An example the generator refuses must be refused the same way after the round trip.
        EXPECT_EQ(got, want) << path << ": " << e2;
        EXPECT_STREQ(e2, e1) << path;
        // Counts the examples the generator made a program for; "(null)" marks a refusal.
        made += want != "(null)";
        json_free(again);
        json_free(own);
    }
    closedir(d);
    // Requiring at least 10 examples found and 8 generated makes an empty or missing folder fail
    // the test.
    EXPECT_GE(seen, 10);
    EXPECT_GE(made, 8);
}
