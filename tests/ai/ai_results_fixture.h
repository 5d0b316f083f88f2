// The fixture of the set-up, check and result tools' tests: the tool pool's, with the user's
// window as a real-time kr5sim whose audit log shows what reached it, and a practice machine
// made ready with a small blank.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_osrc.h"
#include "ai/ai_setup.h"
#include "ai_pool_fixture.h"
#include "child.h"
#include "foundation/plat.h"

const char *const RS_BLANK = "{\"op\":\"place\",\"shape\":\"block\",\"size\":[30,20,10],\"material\":\"wax\","
                             "\"fixture\":\"tape\",\"at\":[100,75]}";

// The user's window with its audit log, the answer to every question fixed by the policy.
struct RsWindow {
    ChildTwin child;
    std::string state = child.dir / "state", logs = child.dir / "logs", file = state + "/ai.json";
    explicit RsWindow(const char *policy)
    {
        mkdir(state.c_str(), 0700);
        setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
        setenv("FERROWVALE_LOGDIR", logs.c_str(), 1);
        setenv("FERROWVALE_AUDIT_LEVEL", "3", 1);
        child.start({"--tcp", "0", "--control", "0", "--control-file", file, "--control-confirm", policy});
        unsetenv("FERROWVALE_AUDIT_LEVEL");
        unsetenv("FERROWVALE_LOGDIR");
        unsetenv("FERROWVALE_STATE_DIR");
        struct stat st;
        for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end && stat(file.c_str(), &st) != 0;)
            plat_sleep(0.05);
    }
    // What the window wrote to its audit log, after it ended.
    std::string audit_after_end()
    {
        kill(child.proc->pid, SIGTERM);
        plat_proc_wait(child.proc, KR5_CHILD_WAIT_S);
        std::string all;
        std::pair<std::string *, std::string *> both(&logs, &all);
        plat_list_dir(logs.c_str(), [](const char *name, long long, void *u) {
            auto *p = (std::pair<std::string *, std::string *> *)u;
            std::vector<uint8_t> b = file_bytes(*p->first + "/" + name);
            p->second->append(b.begin(), b.end());
        }, &both);
        return all;
    }
};

// The call holds "sandbox", homed, with the blank placed (none: no blank).
inline bool rs_ready(PoolCall &call, const char *blank)
{
    call.args("{\"machine\":\"sandbox\"}");
    if (!use_twin(&call.c, true) || !ready_did(&call.c, nullptr)) return false;
    return !blank || setup_must(&call.c, blank, "placing the blank");
}

inline size_t rs_count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// G54 on the blank's front-left top corner with the tool in the spindle, through the controller.
inline bool rs_zero(PoolCall &call)
{
    json_node *s = rq(&call.c, "{\"cmd\":\"state\"}", 60), *m = rq(&call.c, "{\"cmd\":\"summary\"}", 60);
    double at[3] = {0, 0, 0}, none[3] = {0, 0, 0};
    bool ok = s && m;
    if (ok) zero_mpos(json_get(s, "frame"), json_path(m, "summary.stock"), "front-left-top", none, at);
    json_free(s);
    json_free(m);
    char line[120];
    snprintf(line, sizeof line, "G10 L2 P1 X%.3f Y%.3f Z%.3f", at[0], at[1], at[2]);
    const char *lines[] = {"G92.1", line, "G54"};
    return ok && send_lines(&call.c, lines, 3) && until(&call.c, "idle", 60, 60);
}

// One handler's call as the dispatcher makes it: the machine let go afterwards.
inline bool rs_do(PoolCall &call, ai_tool_fn handler)
{
    bool ok = handler(&call.c) != 0;
    release_twin(&call.c);
    return ok;
}
