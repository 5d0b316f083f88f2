// The model's start, versions in words, newer versions arriving from an AI or the operator, and
// undo through its stack of snapshots and the kept versions.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "prog/progstore.h"
#include "scm_fixture.h"
#include "test_files.h"

// Each test stores programs under its own temporary directory and starts the model as "operator".
// TearDown ends the model and clears the store's root.
class ScmVersions : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override
    {
        progstore_set_root((dir / "programs").c_str());
        scm_fx_reset();
        scm_host_t host = {nullptr, "operator"};
        scm_init(&host);
    }
    void TearDown() override
    {
        scm_end();
        progstore_set_root(nullptr);
    }
    // Stores the job text as the next version of "generated.nc" by author, then looks for it.
    void arrives(const char *author, const char *job)
    {
        json_node *j = json_parse(job, nullptr, 0);
        char err[600] = "";
        // cam_job_save returns the stored version number, which is positive on success, and writes
        // its message into err otherwise.
        ASSERT_GT(cam_job_save("generated.nc", j, author, nullptr, 0, nullptr, err, sizeof err), 0) << err;
        json_free(j);
        job_poll();
        job_view();
    }
};

namespace {

// Three versions of one face feature at depths 1, 2 and 3. The third adds a second feature.
const char *const scm_ver_a = R"({"features":[{"op":"face","x0":0,"y0":0,"x1":9,"y1":9,"depth":1}]})";
const char *const scm_ver_b = R"({"features":[{"op":"face","x0":0,"y0":0,"x1":9,"y1":9,"depth":2}]})";
const char *const scm_ver_c = R"({"features":[{"op":"face","x0":0,"y0":0,"x1":9,"y1":9,"depth":3},{"op":"face","x1":1,"y1":1,"depth":1}]})";

}   // namespace

TEST(ScmStart, AuthorIsCutOnACharacterBoundary)
{
    scm_fx_reset();
    // With no host the author defaults to "operator".
    scm_init(nullptr);
    EXPECT_STREQ(scm_c.author, "operator");
    scm_end();
    std::string long_name(68, 'a');
    long_name += "é";   // bytes 69 and 70: the cut must not split it
    scm_host_t host = {nullptr, long_name.c_str()};
    scm_init(&host);
    // Only the first 63 bytes of the name are kept.
    EXPECT_EQ(std::string(scm_c.author), std::string(63, 'a'));
    EXPECT_STREQ(scm_view()->program_name, "generated.nc");
    // With no operations yet the status counts 0 and names the default program.
    EXPECT_STREQ(scm_view()->status, "0 operations · generated.nc");
}

TEST(ScmStart, PollDoesNothingBeforeStart)
{
    scm_fx_reset();
    // Polling before scm_init leaves the view at revision 0 with an empty status.
    scm_poll(nullptr);
    EXPECT_EQ(scm_view()->rev, 0);
    EXPECT_STREQ(scm_view()->status, "");
}

TEST(ScmWords, WhoAndWhen)
{
    struct {
        const char *author, *want;
    } cases[] = {{"ai:claude", "AI · claude"}, {"operator", "You"}, {"user", "You"},
                 {"generator", "The generator"}, {"someone", "someone"}};
    for (const auto &k : cases) {
        char who[120];
        scm_when_who("", k.author, nullptr, 0, who, sizeof who);
        EXPECT_STREQ(who, k.want);
    }
    char now[32], before[32], when[48], date[64];
    double t = plat_utc();
    plat_time_iso(now, sizeof now, t);
    // The same instant two days earlier, at 86400 seconds a day.
    plat_time_iso(before, sizeof before, t - 86400 * 2);
    scm_when_who(now, "operator", when, sizeof when, nullptr, 0);
    loc_date(date, sizeof date, t);
    EXPECT_EQ(strstr(when, date), nullptr) << when;   // the time of day alone
    loc_time(date, sizeof date, false, t);
    // A time from today is shown as the local time alone.
    EXPECT_STREQ(when, date);
    scm_when_who(before, "operator", when, sizeof when, nullptr, 0);
    loc_date(date, sizeof date, t - 86400 * 2);
    EXPECT_EQ(strstr(when, date), when) << when;   // the date, then the time
    scm_when_who("not a time", "operator", when, sizeof when, nullptr, 0);
    // A time that does not parse is shown unchanged.
    EXPECT_STREQ(when, "not a time");
}

TEST_F(ScmVersions, NewestFirstAndTheOperatorsVersionOnlyShows)
{
    arrives("operator", scm_ver_a);
    EXPECT_EQ(scm_c.n_ops, 1);   // an empty job takes any version
    scm_c.ops[0].depth = 5;      // the user's edit
    char *mine = scm_job_json();
    arrives("operator", scm_ver_b);
    // The operator's new version leaves the edited job as it was, yet it is counted as version 2.
    EXPECT_EQ(scm_fx_take(scm_job_json()), mine);
    EXPECT_EQ(scm_view()->version_no, 2);
    free(mine);
    scm_version_t v[4];
    // With room for one, only the newest version is returned.
    ASSERT_EQ(scm_versions(v, 1), 1);
    EXPECT_EQ(v[0].version, 2);
    ASSERT_EQ(scm_versions(v, 4), 2);
    EXPECT_EQ(v[1].version, 1);
    EXPECT_STREQ(v[1].who, "You");
}

TEST_F(ScmVersions, AnAIsVersionReplacesTheJobAndUndoKeepsEverySnapshot)
{
    arrives("operator", scm_ver_a);
    scm_c.ops[0].depth = 5;
    char *mine = scm_job_json();
    arrives("ai:claude", scm_ver_b);
    // The AI's version replaces the user's edit outright and marks its operations as by_ai.
    EXPECT_EQ(scm_c.ops[0].depth, 2);
    EXPECT_TRUE(scm_c.ops[0].by_ai);
    EXPECT_STREQ(scm_view()->undo_tip, "Undo the AI's change (Ctrl+Z)");
    EXPECT_TRUE(scm_view()->ai_unchanged);
    arrives("ai:claude", scm_ver_c);
    EXPECT_EQ(scm_c.n_ops, 2);
    EXPECT_TRUE(scm_c.ops[1].by_ai);
    // The first undo goes back to version 2's snapshot, the second to the user's edited job. The
    // third has no snapshot left and goes to version 1, after which undo fails.
    ASSERT_TRUE(scm_undo());
    EXPECT_EQ(scm_c.ops[0].depth, 2);
    EXPECT_EQ(scm_view()->version_no, 2);   // the snapshot equals version 2
    ASSERT_TRUE(scm_undo());
    EXPECT_EQ(scm_fx_take(scm_job_json()), mine);
    free(mine);
    ASSERT_TRUE(scm_undo());   // no snapshot: back to the version before the one shown
    EXPECT_EQ(scm_view()->version_no, 1);
    EXPECT_FALSE(scm_undo());
}

TEST_F(ScmVersions, TakingAnOlderVersionThenUndo)
{
    arrives("operator", scm_ver_a);
    arrives("ai:claude", scm_ver_b);
    // Taking version 1 sets depth 1 and the plain undo tip. Undo brings back version 2's depth 2,
    // and a version that does not exist fails with an error.
    ASSERT_TRUE(scm_version_take(1));
    EXPECT_EQ(scm_c.ops[0].depth, 1);
    EXPECT_STREQ(scm_view()->undo_tip, "Undo (Ctrl+Z)");
    ASSERT_TRUE(scm_undo());
    EXPECT_EQ(scm_c.ops[0].depth, 2);
    EXPECT_FALSE(scm_version_take(9));
    EXPECT_STRNE(scm_view()->error, "");
}

TEST_F(ScmVersions, TheStackNeverDropsTheUsersEdits)
{
    arrives("operator", scm_ver_a);
    scm_c.ops[0].depth = 5;
    char *mine = scm_job_json();
    // Three more AI versions arrive than the stack holds.
    for (int i = 0; i < SCM_UNDO + 3; i++) {
        std::string job = R"({"features":[{"op":"face","x1":9,"y1":9,"depth":)" + std::to_string(10 + i) + "}]}";
        arrives("ai:claude", job.c_str());
    }
    int undone = 0;
    while (scm_c.n_undo > 0 && scm_undo()) undone++;
    EXPECT_EQ(undone, SCM_UNDO);
    EXPECT_EQ(scm_fx_take(scm_job_json()), mine);
    free(mine);
}
