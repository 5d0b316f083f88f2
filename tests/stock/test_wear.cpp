// Tool wear: the settings, the records of mounted tools, Taylor's used life, the wear curve,
// the stored form and the summary member.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "stock/wear.h"

namespace {

// ASSERT_NE returns only from this helper, so a test calling it goes on after a parse failure.
void load_wear(const char *text)
{
    char err[200];
    json_node *root = json_parse(text, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    wear_load(root);
    json_free(root);
}

wear_life_t life(const char *text)
{
    char err[200];
    json_node *n = json_parse(text, err, sizeof err);
    wear_life_t l;
    wear_life_parse(n, &l);
    json_free(n);
    return l;
}

// Captures what wear_json writes through an open_memstream stream, copying the buffer into a
// string before freeing it.
std::string summary(void)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    wear_json(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// The wear settings and records are shared between tests, so each test starts from the default
// settings and an empty record list.
struct Wear : ::testing::Test {
    void SetUp() override
    {
        load_wear("{}");
        wear_reset();
    }
};

// Reference speed 300 m/min for a 120 min life, Taylor exponent 0.35, on the flank-wear basis.
const wear_life_t ALU = life(R"({"vc_ref_m_min":300,"t_ref_min":120,"taylor_n":0.35,"vb_c_mm":0.3,"basis":"vb"})");

TEST_F(Wear, LifeData)
{
    EXPECT_EQ(ALU.valid, 1);
    EXPECT_EQ(ALU.basis, 'v');
    wear_life_t l = life(R"({"vc_ref_m_min":300,"t_ref_min":120,"taylor_n":0.35})");
    EXPECT_EQ(l.valid, 1);
    EXPECT_EQ(l.basis, 'l');
    EXPECT_EQ(l.vb_c, 0.3);
    // An exponent of 1 or a null node gives invalid life data.
    EXPECT_EQ(life(R"({"vc_ref_m_min":300,"t_ref_min":120,"taylor_n":1})").valid, 0);
    EXPECT_EQ(life("null").valid, 0);
}

TEST_F(Wear, CurveOfTheFlankWear)
{
    wear_tool_t t = {};
    t.vb_c = 0.18;
    struct {
        double u, vb;
    } cases[] = {{0, 0}, {0.05, 0.054}, {0.025, 0.027}, {1, 0.18}, {1.1, 0.18 + 0.1 * 3 * 0.126 / 0.95}};
    for (auto &c : cases) {
        t.u = c.u;
        EXPECT_NEAR(wear_vb_mm(&t), c.vb, 1e-12) << c.u;
    }
    t.u = 1;
    // Edge wear is VB × tan 10° in micrometres, here about 31.7.
    EXPECT_NEAR(wear_edge_um(&t), 0.18 * tan(10 * M_PI / 180) * 1000, 1e-9);
    t.vb_c = 0;
    EXPECT_EQ(wear_vb_mm(&t), 0);

    // Each bad run_in, one with a value above 1, must bring back the default run-in (0.054 at u
    // 0.05), not the last good [0.1, 0.5] that gave 0.5 × 0.18 = 0.09 at u 0.1.
    for (const char *bad : {R"({"cutting":{"wear":{"run_in":[1.2,0.3]}}})", R"({"cutting":{"wear":{"run_in":[0.05,1.5]}}})"}) {
        load_wear(R"({"cutting":{"wear":{"run_in":[0.1,0.5]}}})");
        t.vb_c = 0.18, t.u = 0.1;
        EXPECT_NEAR(wear_vb_mm(&t), 0.09, 1e-12);
        load_wear(bad);
        t.u = 0.05;
        EXPECT_NEAR(wear_vb_mm(&t), 0.054, 1e-12) << bad;
    }
}

TEST_F(Wear, ChunksBookContactLengthAndLife)
{
    wear_tool_in("flat 6 n2", 6);
    ASSERT_EQ(wear_current(), 0);
    // u grows by contact seconds over the reference life: 60 s / (120 × 60 s) = 1/120.
    wear_note(&ALU, 60, 7, 300);   // more than a turn counts as one
    const wear_tool_t *t = wear_get(0);
    EXPECT_DOUBLE_EQ(t->contact_s, 60);
    EXPECT_DOUBLE_EQ(t->cut_m, 300);
    EXPECT_NEAR(t->u, 1.0 / 120, 1e-15);
    EXPECT_EQ(t->basis, 'v');
    EXPECT_DOUBLE_EQ(t->vb_c, 0.18);
    // At 300 × 2^0.35 m/min Taylor's life is 120 × 2^-1 = 60 min, and a half turn halves the 30 s
    // to 15 s of contact, so u gains 15 / 3600 = 2 × 0.25 / 120.
    wear_note(&ALU, 30, M_PI, 300 * pow(2, 0.35));   // half the contact at a speed that halves the life
    EXPECT_DOUBLE_EQ(t->contact_s, 75);
    EXPECT_NEAR(t->u, 1.0 / 120 + 2 * 0.25 / 120, 1e-12);
    // No seconds, no angle or a NaN speed book nothing.
    wear_note(&ALU, 0, 1, 300), wear_note(&ALU, 1, 0, 300), wear_note(&ALU, 1, 1, NAN);
    EXPECT_DOUBLE_EQ(t->contact_s, 75);

    wear_tool_in("flat 0.2 n2", 0.2);
    wear_note(&ALU, 1, 1, 10);
    // vb_c follows the diameter: 0.18 for 6 mm, 0.01 for 0.2 mm and 0.3 for 20 mm.
    EXPECT_DOUBLE_EQ(wear_get(1)->vb_c, 0.01);
    wear_tool_in("flat 20 n2", 20);
    wear_note(&ALU, 1, 1, 10);
    EXPECT_DOUBLE_EQ(wear_get(2)->vb_c, 0.3);

    wear_tool_in("flat 6 n2", 6.01);   // known: its record again, with the new diameter
    EXPECT_EQ(wear_current(), 0);
    EXPECT_EQ(wear_get(0)->d, 6.01);
    // Without life data the 10 s go to unlived seconds and u keeps its 1.5 / 120.
    wear_note(nullptr, 10, 2 * M_PI, 300);   // no life data: unlived seconds only
    EXPECT_DOUBLE_EQ(wear_unlived_s(0), 10);
    EXPECT_NEAR(wear_get(0)->u, 1.5 / 120, 1e-12);

    // wear_new clears the counters and basis of the record with that spec but keeps its spec and
    // diameter.
    wear_new("flat 6 n2");
    EXPECT_EQ(wear_get(0)->contact_s, 0);
    EXPECT_EQ(wear_get(0)->basis, 0);
    EXPECT_EQ(wear_get(0)->d, 6.01);
    EXPECT_EQ(wear_unlived_s(0), 0);
    EXPECT_STREQ(wear_get(0)->spec, "flat 6 n2");
}

TEST_F(Wear, SixtyFifthToolDropsTheFirst)
{
    char spec[32];
    // The 65th distinct spec drops the oldest record, so every index shifts down by one and the
    // current tool sits at 63.
    for (int i = 0; i < 65; i++) {
        snprintf(spec, sizeof spec, "flat %d n2", i + 1);
        wear_tool_in(spec, i + 1);
    }
    EXPECT_EQ(wear_count(), 64);
    EXPECT_STREQ(wear_get(0)->spec, "flat 2 n2");
    EXPECT_STREQ(wear_get(63)->spec, "flat 65 n2");
    EXPECT_EQ(wear_current(), 63);
}

TEST_F(Wear, TrackingOffRecordsNothing)
{
    wear_tool_in("flat 6 n2", 6);
    // Turning tracking off clears the records and unmounts the tool; later mounts and notes are
    // ignored.
    load_wear(R"({"cutting":{"wear":{"track":false}}})");
    EXPECT_EQ(wear_count(), 0);
    EXPECT_EQ(wear_current(), -1);
    wear_tool_in("flat 6 n2", 6);
    wear_note(&ALU, 1, 1, 100);
    EXPECT_EQ(wear_count(), 0);
    EXPECT_EQ(summary(), "\"wear\": {\"track\": false, \"effect\": false, \"alpha_deg\": 10, \"tools\": []}");
}

TEST_F(Wear, StoredFormRoundTrips)
{
    wear_tool_in("flat 6 n2", 6);
    wear_note(&ALU, 12.5, 1, 250);
    // Quotes in a spec check that the stored form escapes them.
    wear_tool_in("ball \"odd\" 3", 3);
    wear_note(nullptr, 3, 1, 100);
    jb_buf b = {};
    wear_save(&b);
    char *text = jb_take(&b);
    wear_tool_t before[2];
    memcpy(before, wear_get(0), sizeof before);
    double unlived = wear_unlived_s(1);
    char err[200];
    json_node *n = json_parse(text, err, sizeof err);
    ASSERT_NE(n, nullptr) << err << text;
    wear_restore(n);
    json_free(n);
    free(text);
    ASSERT_EQ(wear_count(), 2);
    // Restoring brings back the records but no mounted tool.
    EXPECT_EQ(wear_current(), -1);
    EXPECT_EQ(memcmp(wear_get(0), &before[0], sizeof before[0]), 0);
    EXPECT_EQ(memcmp(wear_get(1), &before[1], sizeof before[1]), 0);
    EXPECT_EQ(wear_unlived_s(1), unlived);

    std::string many = "[";
    for (int i = 0; i < 70; i++)
        many += i % 10 == 3 ? "{\"d\": 1}, " : "{\"spec\": \"t" + std::to_string(i) + "\", \"basis\": \"length\"}, ";
    many += "{\"spec\": \"\"}]";
    n = json_parse(many.c_str(), err, sizeof err);
    ASSERT_NE(n, nullptr) << err;
    wear_restore(n);
    json_free(n);
    ASSERT_EQ(wear_count(), 63);   // 70 less the seven without a spec
    EXPECT_STREQ(wear_get(3)->spec, "t4");
    EXPECT_EQ(wear_get(3)->basis, 'l');
    // A null node empties the list.
    wear_restore(nullptr);
    EXPECT_EQ(wear_count(), 0);
}

TEST_F(Wear, SummaryMember)
{
    wear_tool_in("flat 6 n2", 6);
    // Here u is 1/120 = 0.008333, a sixth of the 0.05 run-in, so VB is 0.054 / 6 = 0.009 and the
    // edge is 0.009 × tan 10° × 1000 = 1.587 µm; the second tool's 2 s at 100 m/min cut 3.3333 m.
    wear_note(&ALU, 60, 2 * M_PI, 300);
    wear_tool_in("v \"x\" 3", 3);
    wear_note(nullptr, 2, 2 * M_PI, 100);
    std::string s = summary();
    EXPECT_EQ(s,
              "\"wear\": {\"track\": true, \"effect\": false, \"alpha_deg\": 10, \"tools\": [{\"spec\": \"flat 6 n2\", "
              "\"d_mm\": 6, \"in_spindle\": false, \"contact_s\": 60.0000, \"cut_m\": 300.0000, \"u\": 0.008333, "
              "\"basis\": \"vb\", \"vb_c_mm\": 0.1800, \"vb_mm\": 0.00900, \"edge_um\": 1.587, \"over\": false, "
              "\"unlived_s\": 0.0000}, {\"spec\": \"v \\\"x\\\" 3\", \"d_mm\": 3, \"in_spindle\": true, "
              "\"contact_s\": 2.0000, \"cut_m\": 3.3333, \"u\": null, \"basis\": null, \"vb_c_mm\": null, "
              "\"vb_mm\": null, \"edge_um\": null, \"over\": false, \"unlived_s\": 2.0000}]}");
    char err[200];
    // The member must become valid JSON once it is wrapped in braces.
    json_node *n = json_parse(("{" + s + "}").c_str(), err, sizeof err);
    EXPECT_NE(n, nullptr) << err;
    json_free(n);
}

}   // namespace
