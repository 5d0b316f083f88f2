// The user's window for the tests: a kr5sim in real time with its control port and an audit log
// of its own, the user's answer to every question fixed by the policy.
#pragma once

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "child.h"
#include "foundation/plat.h"
#include "test_files.h"

struct WindowTwin {
    ChildTwin child;
    std::string state = child.dir / "state", logs = child.dir / "logs", file = state + "/ai.json";
    // audit_level: what the window writes to its log ("2": its actions, "3": with their data).
    explicit WindowTwin(const char *policy, const char *audit_level = "2")
    {
        mkdir(state.c_str(), 0700);
        setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
        setenv("FERROWVALE_LOGDIR", logs.c_str(), 1);
        setenv("FERROWVALE_AUDIT_LEVEL", audit_level, 1);
        child.start({"--tcp", "0", "--control", "0", "--control-file", file, "--control-confirm", policy});
        unsetenv("FERROWVALE_AUDIT_LEVEL");
        unsetenv("FERROWVALE_LOGDIR");
        unsetenv("FERROWVALE_STATE_DIR");
        struct stat st;
        for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end && stat(file.c_str(), &st) != 0;)
            plat_sleep(0.05);
    }
    // Every audit record the window wrote, one line each.
    std::string audit_text()
    {
        std::string all;
        std::pair<std::string *, std::string *> both(&logs, &all);
        plat_list_dir(logs.c_str(), [](const char *name, long long, void *u) {
            auto *p = (std::pair<std::string *, std::string *> *)u;
            std::vector<uint8_t> b = file_bytes(*p->first + "/" + name);
            p->second->append(b.begin(), b.end());
        }, &both);
        return all;
    }
    // The same after the window ended (it flushes its log as it ends).
    std::string audit_after_end()
    {
        kill(child.proc->pid, SIGTERM);
        plat_proc_wait(child.proc, KR5_CHILD_WAIT_S);
        return audit_text();
    }
};
