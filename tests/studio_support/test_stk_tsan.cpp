// Support jobs started one after another while the window's side polls the view's busy flag and
// then reads what the job wrote: ThreadSanitizer sees every read ordered after the job's writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "studio_support/studio_tickets.h"

TEST(StkTsan, JobStartsAgainstAReaderPollingBusy)
{
    char dir[] = "/tmp/kr5-stk-tsan-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    setenv("FERROWVALE_STATE_DIR", dir, 1);
    setenv("FERROWVALE_SUPPORT_SERVER", "https://support.test", 1);
    stk_view_t *v = stk_view();
    static stk_report_t r;
    snprintf(r.text, sizeof r.text, "The spindle stops.");
    for (int k = 0; k < 20; k++) {
        ASSERT_TRUE(stk_send(&r));   // (one job at a time is the Stk tests' check: here a job may end at once)
        while (stk_busy()) usleep(100);
        EXPECT_EQ(v->result, 1) << v->error;
        EXPECT_STREQ(v->ticket, "T1");
        EXPECT_EQ(v->count, 1);
    }
    stk_reload();
    EXPECT_EQ(v->count, 1);
    (void)!system((std::string("rm -rf '") + dir + "'").c_str());
}
