// The dispatcher under ThreadSanitizer: sixteen threads calling through one session, failing and
// succeeding calls mixed, so that the session's failure memory, its client name, the call
// counter and the audit record are all touched at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_session.h"
#include "ai/ai_tools.h"

TEST(AiToolsTsan, SixteenThreadsThroughOneSession)
{
    ai_session *s = ai_session_new(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([s, t, &wrong, &failed] {
            json_node *a = json_parse("{\"gcode\":\"G0 X1\\\\nG0 X2\",\"run\":\"latest\"}", nullptr, 0);
            for (int i = 0; i < 50; i++) {
                const char *tool = (t + i) % 3 ? "ok_tool" : "failing_tool";
                if (i % 10 == 0) ai_session_client(s, t % 2 ? "claude" : "");
                jb_buf out{};
                char err[400];
                if (!ai_tools_call(s, tool, a, &out, nullptr, nullptr, nullptr, err, sizeof err) || !out.text)
                    wrong++;
                else if (strstr(out.text, "\"isError\":true"))
                    failed++;
                jb_free(&out);
            }
            json_free(a);
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(failed.load(), 0);
    EXPECT_GT(pool.call_counter, 0u);
    ai_session_free(s);
}
