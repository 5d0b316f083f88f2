// Every shipped example loaded and run to its end in a `kr5sim --lockstep 0` child: no alarm,
// error line, collision, rapid through material or cut with the spindle standing on the way, and
// the workpiece matches the example's design part. The chatter check is switched off in the
// machine archive: it costs most of the run's time and none of the checks here reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "lockstep_client.h"

namespace {

using namespace lockstep;

std::vector<std::string> shipped_ids()
{
    std::vector<std::string> ids;
    const builtin_file *f = builtin_find("/twin/examples/index.json");
    if (!f) return ids;
    char err[200];
    json_node *doc = json_parse(std::string(f->begin, f->end).c_str(), err, sizeof err);
    json_node *list = json_get(doc, "examples");
    for (size_t i = 0; list && i < list->count; i++) ids.push_back(json_str(json_get(list->items[i], "id"), ""));
    json_free(doc);
    return ids;
}

// A count of the state record's, 0 where the record leaves it out (no workpiece yet).
double count(const Answer &state, const char *path)
{
    json_node *n = state[path];
    return n ? json_num(n, 0) : 0;
}

TEST(ExamplesRun, TenAreShipped)
{
    EXPECT_EQ(shipped_ids().size(), 10u);
}

// One twin an example, so that the examples run side by side and each stays a short test.
class ExampleCut : public testing::TestWithParam<std::string> {};

TEST_P(ExampleCut, CutsItsPartCleanly)
{
    const std::string &id = GetParam();
    Twin twin({"--lockstep", "0", "--exit-with-client", "--set", "cutting.dynamics.tool_fn_hz=0"});
    ASSERT_GT(twin.port, 0) << twin.err();
    Client c(twin.port);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(Answer(c.ask(std::string("{\"cmd\":\"hello\",\"token\":\"") + TOKEN + "\"}")).flag("ok"));
    Answer load(c.ask("{\"cmd\":\"example\",\"id\":\"" + id + "\"}"));
    ASSERT_TRUE(load.flag("ok")) << load.str("error");
    ASSERT_TRUE(Answer(c.ask("{\"cmd\":\"until\",\"what\":\"example\",\"timeout\":300}")).flag("met"));
    Answer ready(c.ask("{\"cmd\":\"example_state\"}"));
    ASSERT_TRUE(ready.flag("ready")) << ready.str("msg");
    Answer before(c.ask("{\"cmd\":\"state\"}"));
    Answer start(c.ask("{\"cmd\":\"job_start\"}"));
    ASSERT_TRUE(start.flag("ok")) << start.str("error");
    ASSERT_TRUE(Answer(c.ask("{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":3600}")).flag("met"));
    ASSERT_TRUE(Answer(c.ask("{\"cmd\":\"until\",\"what\":\"idle\",\"timeout\":60}")).flag("met"));
    Answer after(c.ask("{\"cmd\":\"state\"}"));
    EXPECT_EQ(after.str("frame.state"), "Idle");
    EXPECT_EQ(after.num("frame.alarm"), 0);
    EXPECT_EQ(after.num("frame.job.n_err"), 0);
    EXPECT_EQ(after.num("frame.job.failed"), 0) << after.str("frame.job.msg");
    for (const char *n : {"frame.collisions", "frame.cut.rapid", "frame.cut.stopped"})
        EXPECT_EQ(count(after, n), count(before, n)) << n << " " << after.str("frame.collision");
    Answer cmp(c.ask("{\"cmd\":\"compare\",\"tol\":0.05}"));
    ASSERT_TRUE(cmp.flag("valid"));
    EXPECT_GT(cmp.num("cells"), 0);
    EXPECT_EQ(cmp.num("over"), 0) << "max " << cmp.num("max_over_mm") << " mm";
    EXPECT_GE(cmp.num("in_tol"), 0.95 * cmp.num("cells")) << "under " << cmp.num("under");
    c.ask("{\"cmd\":\"quit\"}");
    EXPECT_EQ(twin.wait(), 0) << twin.err();
}

INSTANTIATE_TEST_SUITE_P(ExamplesRun, ExampleCut, testing::ValuesIn(shipped_ids()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
