// The AI switch's two worker threads under ThreadSanitizer: an HTTP request that takes its time
// while the window ticks, status polls overtaken by answers another model fetched, and ending
// while a poll is under way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/bridge.h"
#include "foundation/prefs.h"
#include "studio/studio_ai.h"
#include "tsan_sai_support.h"

// The first call of this process: a switch used before the module was started keeps the stored
// token and port instead of saving empty ones over them.
TEST(SaiThreads, ASwitchBeforeStartKeepsTheStoredSettings)
{
    prefs_set_str("ai.token", "feedfacefeedfacefeedfacefeedface");
    prefs_set_num("ai.http_port", 9100);
    sai_switch(false);
    char token[80];
    EXPECT_STREQ(prefs_str("ai.token", "", token, sizeof token), "feedfacefeedfacefeedfacefeedface");
    EXPECT_EQ(prefs_num("ai.http_port", 0), 9100);
}

TEST(SaiThreads, WorkersHandTheirResultsOverCleanly)
{
    char tmpl[] = "/tmp/kr5-sai-tsan-XXXXXX";
    tsan_dir = mkdtemp(tmpl);
    sai_test_dir(tsan_dir.c_str());
    FILE *f = fopen((tsan_dir + "/host.json").c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    static bridge_state_t snap;
    sai_settings_load();
    sai_settings()->http = true;
    tsan_host_delay_ms = 300;
    sai_switch(true);
    EXPECT_TRUE(sai_http_busy());
    for (int i = 0; i < 300 && (sai_http_busy() || !sai_view()->practice[0]); i++) {
        sai_update(&snap);
        if (i % 7 == 0) sai_host_answer(nullptr);   // overtakes a poll under way
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sai_http_now(), 40123);
    sai_update(&snap);   // a poll is under way again while the module ends
    sai_switch(false);
    sai_end();
    EXPECT_EQ(sai_http_now(), 0);
    EXPECT_GE(tsan_host_calls.load(), 3);
    (void)!system(("rm -rf '" + tsan_dir + "'").c_str());
}
