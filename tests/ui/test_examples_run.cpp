// Every shipped example loaded and run to its end in a `kr5sim --lockstep 0` child: no alarm,
// error line, collision, rapid through material or cut with the spindle standing on the way, and
// the workpiece matches the example's design part. The chatter check is switched off in the
// machine archive: it costs most of the run's time and none of the checks here reads it.
// The sanitizer build runs each example's first operation only, to at most PART_LINES lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "lockstep_client.h"

// The sanitized twin cuts five times slower, and its time goes to the physics of the cut, not to
// the workpiece's grid (each example sets a coarse one of its own): the ten whole programs would
// take five minutes of one core there, their starts a little over one.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PART_LINES 60
#endif
#endif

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

#ifdef PART_LINES
// The lines before the program's second operation, at most `most` of them: the program opens
// with its title and each operation with a comment line of its own.
std::string first_operation(const std::string &text, int most)
{
    std::string kept;
    int comments = 0;
    for (size_t at = 0, lines = 0; at < text.size() && lines < (size_t)most; lines++) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[at] == '(' && ++comments == 3) break;
        kept.append(text, at, end - at);
        at = end;
    }
    return kept;
}

// The lowest Z the program's lines go to, in program mm (0 when none goes below 0).
double lowest_z(const std::string &text)
{
    double low = 0;
    bool comment = false;
    for (size_t k = 0; k < text.size(); k++) {
        char ch = text[k];
        if (ch == '(' || ch == ';') comment = true;
        else if (ch == ')' || ch == '\n') comment = false;
        else if (!comment && (ch == 'Z' || ch == 'z')) low = std::min(low, strtod(text.c_str() + k + 1, nullptr));
    }
    return low;
}
#endif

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
#ifdef PART_LINES
    std::string part = first_operation(Answer(c.ask("{\"cmd\":\"program\"}")).str("text"), PART_LINES);
    jb_buf request = {};
    jb_puts(&request, "{\"cmd\":\"job\",\"name\":\"first-operation.nc\",\"text\":");
    jb_str(&request, part.c_str());
    jb_puts(&request, "}");
    char *line = jb_take(&request);
    Answer loaded(c.ask(line));
    free(line);
    ASSERT_TRUE(loaded.flag("ok")) << loaded.str("error");
#endif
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
#ifdef PART_LINES
    // Part-way through, the part still holds material to cut: the first operation has cut as
    // deep as its lines go, through the blank where they go below it, and no deeper.
    Answer box(c.ask("{\"cmd\":\"heights\",\"grid\":false}"));
    double thickness = json_num(json_at(box["box"], 5), 0) - json_num(json_at(box["box"], 2), 0);
    Answer saved(c.ask("{\"cmd\":\"stock_save\",\"file\":\"" + (twin.dir / "part.snap") + "\"}"));
    ASSERT_TRUE(saved.flag("ok")) << saved.str("error");
    EXPECT_GT(saved.num("removed_mm3"), 0);
    EXPECT_NEAR(saved.num("deepest_mm"), std::min(-lowest_z(part), thickness), 0.05);
#else
    EXPECT_GE(cmp.num("in_tol"), 0.95 * cmp.num("cells")) << "under " << cmp.num("under");
#endif
    c.ask("{\"cmd\":\"quit\"}");
    EXPECT_EQ(twin.wait(), 0) << twin.err();
}

INSTANTIATE_TEST_SUITE_P(ExamplesRun, ExampleCut, testing::ValuesIn(shipped_ids()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
