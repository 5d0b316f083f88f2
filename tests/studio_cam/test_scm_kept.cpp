// The kept-values round trip: the model's own check passes on the model as it is, leaves the job
// being edited alone, and names the fault of a writer or reader that loses values.
#include <string>

#include "scm_job_fixture.h"

namespace {

int kept_entries()
{
    int n = 0;
    while (kept_text(n + 1)) n++;
    return n;
}

// The writer of the model with the values stored beside an operation left out.
char *dropping_writer(const scm_op_t *ops, int n)
{
    std::string s = scm_fx_take(features_json_of(ops, n));
    size_t at = s.find(",\"cutting\":{\"rpm\":20000}");
    if (at != std::string::npos) s.erase(at, strlen(",\"cutting\":{\"rpm\":20000}"));
    return strdup(s.c_str());
}

// A reader that takes a tool named "T3" for a number.
bool numbering_reader(json_node *features, scm_op_t *ops, int room, int *count, char *err, size_t errn)
{
    bool ok = ops_from_features(features, ops, room, count, err, errn);
    for (int i = 0; i < *count; i++) ops[i].tool_is_text = 0;
    return ok;
}

}   // namespace

TEST_F(ScmJob, TheKeptValuesRoundTripHoldsAndLeavesTheJobAlone)
{
    scm_add_op(0);
    scm_c.ops[0].depth = 3;
    scm_send_t0 = true;
    std::string before = job();
    EXPECT_STREQ(scm_test_kept(), "");
    int entries = kept_entries();
    EXPECT_STREQ(scm_test_kept(), "");
    EXPECT_EQ(kept_entries(), entries);   // the same texts found again
    EXPECT_EQ(job(), before);
    EXPECT_TRUE(scm_send_t0);
}

TEST_F(ScmJob, TheKeptValuesCheckNamesWhatAFaultyWriterOrReaderLost)
{
    kept_writer = dropping_writer;
    EXPECT_STREQ(scm_test_kept(), "the engraving's alignment and cutting values not sent with it");
    kept_writer = features_json_of;
    kept_reader = numbering_reader;
    EXPECT_STREQ(scm_test_kept(), "a kept operation's tool named \"T3\" not taken for a change of tool");
    kept_reader = ops_from_features;
    EXPECT_STREQ(scm_test_kept(), "");
}
