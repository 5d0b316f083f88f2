// The user's window as a tool call reaches it: a kr5sim with its control port, attached through
// its control file, with the call's correlation id in the window's audit records and the user's
// yes or no; and the window's own channel in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ai/ai_helpers.h"
#include "ai/ai_twin.h"
#include "ai_window_twin.h"
#include "child.h"
#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "test_files.h"
#include "ui/api_control.h"
#include "ui/bridge.h"

namespace {

struct WindowCall {
    ai_call *c = new ai_call{};
    ai_machine m = {};
    explicit WindowCall(ai_twin *t, uint32_t no)
    {
        m.twin = t;
        snprintf(m.name, sizeof m.name, "window");
        c->machine = &m;
        c->call_no = no;
        snprintf(c->corr, sizeof c->corr, "c%lx-%d", (unsigned long)getpid(), (int)no);
    }
    ~WindowCall() { delete c; }
};

}   // namespace

TEST(AiWindow, AttachedCallsCarryTheirIdAndAskTheUser)
{
    ai_tools_init(nullptr, nullptr);
    for (const char *policy : {"yes", "no"}) {
        WindowTwin w(policy);
        char err[600] = "";
        ai_twin *t = ai_twin_attach(w.file.c_str(), "tester", err, sizeof err);
        ASSERT_NE(t, nullptr) << err;
        EXPECT_TRUE(ai_twin_is_window(t));
        EXPECT_STREQ(ai_twin_banner(t), "the window's KR-5");
        EXPECT_TRUE(ai_twin_alive(t));
        WindowCall call(t, !strcmp(policy, "yes") ? 41 : 42);
        json_node *a = rq(call.c, "{\"cmd\":\"state\"}", 30);
        ASSERT_NE(a, nullptr) << call.c->twin_error;
        json_free(a);
        bool yes = confirm(call.c, "move", "Move %s to %d", "X", 5);
        EXPECT_NE(std::string(call.m.status).find("homed"), std::string::npos) << "the status line from the frame";
        if (!strcmp(policy, "yes")) {
            EXPECT_TRUE(yes) << call.c->error;
        } else {
            EXPECT_FALSE(yes);
            EXPECT_STREQ(call.c->error, "The user did not allow this in the window (declined): Move X to 5");
        }
        // The window's own interface asks nobody; a cancelled wait sends nothing.
        call.c->window_ui = 1;
        EXPECT_TRUE(confirm(call.c, "move", "Move Y"));
        call.c->window_ui = 0;
        std::atomic<int> stop{1};
        call.c->cancel = &stop;
        EXPECT_FALSE(until(call.c, "idle", 5, 5));
        call.c->cancel = nullptr;
        EXPECT_STREQ(call.c->twin_error, "");
        ai_twin_close(t);
        audit_flush();
        // The window flushes its log as it ends.
        kill(w.child.proc->pid, SIGTERM);
        plat_proc_wait(w.child.proc, KR5_CHILD_WAIT_S);
        std::string log = w.audit_text();
        std::string corr = "\"corr\":\"" + std::string(call.c->corr) + "\"";
        EXPECT_NE(log.find(corr), std::string::npos) << policy << ": " << log;
        EXPECT_EQ(log.find("Move Y"), std::string::npos) << "the window's own interface sent no question";
    }
    // A practice machine is never asked.
    WindowCall background(nullptr, 43);
    EXPECT_TRUE(confirm(background.c, "move", "Move Z"));
}

// The own channel answers only where the window's session opened it: in this process, served by
// a thread that stands for the window's simulation thread.
TEST(AiWindowOwn, TheOwnChannelActsAsTheUser)
{
    char err[600] = "";
    EXPECT_EQ(ai_twin_attach_own(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "the window's own channel is not open in this process (no window's session here)");
    bridge_attach();
    api_own_init();
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done) {
            api_control_poll();
            plat_sleep(0.001);
        }
    });
    ai_twin *t = ai_twin_attach_own(nullptr, err, sizeof err);
    EXPECT_NE(t, nullptr) << err;
    if (t) {
        EXPECT_TRUE(ai_twin_is_window(t));
        ai_tools_init(nullptr, nullptr);
        WindowCall call(t, 1);
        EXPECT_TRUE(confirm(call.c, "move", "Move X")) << call.c->error;
        json_node *a = rq(call.c, "{\"cmd\":\"confirm\",\"text\":\"x\"}", 10);
        EXPECT_STREQ(jstr(a, "by", ""), "user");
        json_free(a);
        ai_twin_close(t);
    }
    done = true;
    window.join();
    api_own_close();
}
