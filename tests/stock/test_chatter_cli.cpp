// The command line's chatter analyses in process, on the built-in machine's archive: the cut a
// SPEC describes, the lobes' methods and null for an infinite limit, the simulation's samples,
// the fixed check and the lattice, outputs that read as JSON and repeat but for their timings.
#include <cstdio>
#include <regex>
#include <string>

#include "chatter_util.h"
#include "foundation/json.h"
#include "stock/chatter_cli.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "stock_util.h"

namespace {

// The built-in archive handed to the workpiece and its set-up, as a run does.
class ChatterCli : public ::testing::Test {
protected:
    // Loads the built-in archive and hands it to both the workpiece and the set-up; if the archive
    // does not load, the test stops here.
    void SetUp() override
    {
        char err[200];
        json_node *root = json_load(KR5_MACHINE, err, sizeof err);
        ASSERT_NE(root, nullptr) << err;
        stock_load(root);
        setup_load(root);
        json_free(root);
    }
    // The mode's status and output; the output must read as one JSON object.
    int run(int (*mode)(FILE *, const char *), const char *spec, std::string *text)
    {
        // The mode writes into a temp file; ftell at its end gives the length written.
        FILE *f = tmpfile();
        int status = mode(f, spec);
        long n = ftell(f);
        rewind(f);
        // If ftell fails and returns -1, the text stays empty.
        text->assign((size_t)(n > 0 ? n : 0), '\0');
        // A short read clears the text rather than keep part of it.
        if (n > 0 && fread(&(*text)[0], 1, (size_t)n, f) != (size_t)n) text->clear();
        fclose(f);
        // Only a mode that succeeds, with status 0, must print JSON; a refused spec can leave the
        // output empty.
        if (status == 0) {
            char err[200];
            json_node *root = json_parse(text->c_str(), err, sizeof err);
            EXPECT_NE(root, nullptr) << err << "\n" << *text;
            if (root) {
                EXPECT_EQ(root->kind, JSON_OBJECT);
            }
            json_free(root);
        }
        return status;
    }
    // Returns null when the text does not parse; otherwise the caller must free the tree with
    // json_free.
    json_node *parsed(const std::string &text)
    {
        char err[200];
        return json_parse(text.c_str(), err, sizeof err);
    }
};

// Adapters that give the fixed check and the lattice the same signature as the other modes; they
// ignore the spec.
int check_mode(FILE *f, const char *) { return chatter_cli_check(f); }
int lattice_mode(FILE *f, const char *) { return chatter_cli_lattice(f); }

// Replaces the value of any key named "s" or ending in "_s" with T, so two runs compare equal
// apart from their timings: "zoa_s": 0.0123 becomes "zoa_s": T.
std::string without_timings(const std::string &text)
{
    return std::regex_replace(text, std::regex("\"(\\w*_s|s)\": [0-9.]+"), "\"$1\": T");
}

TEST_F(ChatterCli, SpecItemsMakeTheCut)
{
    std::string out;
    // Spec items are split by ';', and rpm is given as start:stop:step. Only the methods listed
    // appear in the output.
    ASSERT_EQ(run(chatter_cli_lobes, "tool=flat 6 n2;ae=3;dir=45;rpm=6000:6000:500;methods=zoa", &out), 0);
    EXPECT_NE(out.find("\"tool\": \"flat 6 n2\""), std::string::npos) << out;
    // ae 3 on a 6 mm tool is half immersion, so pst is 0 and pex is pi/2, 1.570796; with no ap
    // given, ap_mm is 1.
    EXPECT_NE(out.find("\"flutes\": 2, \"ae_mm\": 3, \"ap_mm\": 1, \"pst\": 0.000000, \"pex\": 1.570796"),
              std::string::npos) << out;
    // A dir of 45 is read in degrees: its cosine and sine are both 0.707107.
    EXPECT_NE(out.find("\"dir\": [0.707107, 0.707107]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"rpm\": [6000]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"zoa\": ["), std::string::npos);
    EXPECT_EQ(out.find("\"td\""), std::string::npos);
    EXPECT_EQ(out.find("\"sdm\""), std::string::npos);

    // A step of 0 keeps only the start speed, and dir=y gives the unit vector along +Y.
    ASSERT_EQ(run(chatter_cli_lobes, "ae=2;dir=y;rpm=6000:7000:0;methods=zoa", &out), 0);
    EXPECT_NE(out.find("\"dir\": [0.000000, 1.000000]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"rpm\": [6000]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"pex\": 1.230959"), std::string::npos) << out;   // acos(1 - 2/3)
    ASSERT_EQ(run(chatter_cli_lobes, "ae=4.5;rpm=6000:6500:500;methods=zoa", &out), 0);
    EXPECT_NE(out.find("\"pex\": 2.094395"), std::string::npos) << out;   // pi - acos(0.5)
    // The stop speed is included when the steps land on it.
    EXPECT_NE(out.find("\"rpm\": [6000, 6500]"), std::string::npos) << out;
}

TEST_F(ChatterCli, MethodsAndInfiniteLimits)
{
    std::string out;
    // 500 rpm lies below the lobe table: the zeroth order has no limit there.
    ASSERT_EQ(run(chatter_cli_lobes, "rpm=500:500:1;methods=zoa", &out), 0);
    // An infinite limit prints as null, and each method is followed by its timing key.
    EXPECT_NE(out.find("\"zoa\": [null], \"zoa_s\": "), std::string::npos) << out;
    ASSERT_EQ(run(chatter_cli_lobes, "rpm=12000:12000:1;methods=td", &out), 0);
    json_node *root = parsed(out);
    ASSERT_NE(root, nullptr);
    EXPECT_NE(json_get(root, "td"), nullptr);
    EXPECT_NE(json_get(root, "td_s"), nullptr);
    // Only the method asked for appears, here td and td_s.
    EXPECT_EQ(json_get(root, "zoa"), nullptr);
    json_free(root);
}

TEST_F(ChatterCli, SimulationRepeatsButForItsTiming)
{
    std::string a, b;
    ASSERT_EQ(run(chatter_cli_sim, "t=0.02;samples=5;ap=0.2", &a), 0);
    ASSERT_EQ(run(chatter_cli_sim, "t=0.02;samples=5;ap=0.2", &b), 0);
    // Two runs of the same spec must give the same output once their timings are masked.
    EXPECT_EQ(without_timings(a), without_timings(b));
    json_node *root = parsed(a);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_get(root, "xy_um")->kind, JSON_ARRAY);
    // With no rpm in the spec the output reports 15,000, and fz is the t item, 0.02.
    EXPECT_EQ(json_num(json_get(root, "rpm"), 0), 15000);
    EXPECT_EQ(json_num(json_get(root, "fz"), 0), 0.02);
    json_free(root);
    ASSERT_EQ(run(chatter_cli_sim, "t=0.01;samples=0", &a), 0);
    // samples=0 gives an empty sample array.
    EXPECT_NE(a.find("\"xy_um\": []}"), std::string::npos) << a;
}

TEST_F(ChatterCli, RefusedSpecs)
{
    std::string out;
    // Unknown materials and tools are refused with status 2, and the refused run prints nothing.
    EXPECT_EQ(run(chatter_cli_lobes, "mat=unobtainium;methods=zoa", &out), 2);
    EXPECT_EQ(run(chatter_cli_sim, "tool=spoon 6;t=0.01", &out), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(run(chatter_cli_lobes, "rpm=0:1e12:1;methods=zoa", &out), 2);   // more speeds than anyone means
    EXPECT_EQ(out, "");
    // A cutting section with no dynamics makes even the plain lobes mode refuse.
    load_archive(R"({"cutting":{}})");   // no dynamics
    EXPECT_EQ(run(chatter_cli_lobes, "methods=zoa", &out), 2);
}

TEST_F(ChatterCli, FixedCheckAndLattice)
{
    std::string out;
    ASSERT_EQ(run(check_mode, nullptr, &out), 0);
    json_node *root = parsed(out);
    ASSERT_NE(root, nullptr);
    // The fixed check is keyed by spindle speed, and each entry holds both a td and a zoa limit.
    for (const char *k : {"12000", "18000", "21000", "24000"}) {
        json_node *v = json_get(root, k);
        ASSERT_NE(v, nullptr) << k;
        EXPECT_NE(json_get(v, "td_mm"), nullptr);
        EXPECT_NE(json_get(v, "zoa_mm"), nullptr);
    }
    EXPECT_EQ(json_get(root, "sle_slow_um")->kind, JSON_ARRAY);
    EXPECT_EQ(json_get(root, "sle_fast_um")->kind, JSON_ARRAY);
    json_free(root);
    ASSERT_EQ(run(lattice_mode, nullptr, &out), 0);
    char want[80];
    // The lattice prints its point count and the hash chatter_lattice_fnv returns, as 16 hex
    // digits; the two must match exactly.
    snprintf(want, sizeof want, "{\"points\": 4400, \"fnv64\": \"%016llx\"}\n",
             (unsigned long long)chatter_lattice_fnv(nullptr));
    EXPECT_EQ(out, want);
}

}  // namespace
