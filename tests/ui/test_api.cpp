// The lockstep API's pieces that need no connection: the collection buffers with their cap and
// what "take" makes of them, and the random tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/json.h"
#include "ui/api.h"
#include "ui/api_int.h"

namespace {

std::string out_of(api_client &c) { return c.out.text ? std::string(c.out.text, c.out.len) : ""; }

void free_client(api_client &c)
{
    for (jb_buf *b : {&c.in, &c.out, &c.lines.b, &c.samples.b, &c.curves.b, &c.events.b, &c.patches.b}) jb_free(b);
}

}  // namespace

TEST(ApiCollect, AFullBufferKeepsItsItemsAndCountsTheDroppedUntilTake)
{
    api_client c = {};
    api_cur = &c;
    std::string item = "\"" + std::string((1 << 20) - 2, 'x') + "\"";   // 1 MiB, a JSON string
    int kept = 0;
    for (int i = 0; i < 70; i++) kept += api_collect(&c.lines, item.data(), item.size());
    EXPECT_EQ(kept, 63);   // 64 items and their commas would pass 64 MiB
    EXPECT_EQ(c.lines.dropped, 7u);
    EXPECT_TRUE(api_collect(&c.samples, "[1]", 3));
    EXPECT_TRUE(api_collect(&c.samples, "[2]", 3));

    api_answer_take();
    std::string answer = out_of(c);
    ASSERT_EQ(answer.back(), '\n');
    char err[200];
    json_node *root = json_parse(answer.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    EXPECT_EQ(json_num(json_get(root, "dropped"), -1), 7);
    EXPECT_EQ(json_get(root, "lines")->count, 63u);
    EXPECT_EQ(json_get(root, "samples")->count, 2u);
    EXPECT_EQ(json_get(root, "curve_patches")->count, 0u);
    EXPECT_STREQ(json_str(json_get(root, "state"), ""), "Off");
    json_free(root);

    // Emptied: the next take has nothing and no drops.
    c.out.len = 0;
    api_answer_take();
    EXPECT_NE(out_of(c).find(",\"dropped\":0,\"lines\":[],\"samples\":[],\"curves\":[],\"curve_patches\":[]}\n"),
              std::string::npos)
        << out_of(c);
    EXPECT_TRUE(api_collect(&c.lines, item.data(), item.size()));
    free_client(c);
    api_cur = nullptr;
}

TEST(ApiAnswer, TextsAreValidJsonWhateverTheBytes)
{
    api_client c = {};
    api_cur = &c;
    api_answer_error("bad %s", "a\"b\\c\nd\x01\xff\xc3\xa9");
    EXPECT_EQ(out_of(c), "{\"ok\":false,\"error\":\"bad a\\\"b\\\\c\\nd\\u0001\xEF\xBF\xBD\xC3\xA9\"}\n");
    free_client(c);
    api_cur = nullptr;
}

TEST(ApiToken, SixteenRandomBytesInLowerCaseHex)
{
    char a[API_TOKEN_ROOM], b[API_TOKEN_ROOM], small[7];
    ASSERT_TRUE(api_random_token(a, sizeof a));
    ASSERT_TRUE(api_random_token(b, sizeof b));
    EXPECT_EQ(strlen(a), 32u);
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
    EXPECT_STRNE(a, b);
    ASSERT_TRUE(api_random_token(small, sizeof small));
    EXPECT_EQ(strlen(small), 6u);
}
