// The tool pool's tests' fixture: an empty pool (no machine, no run, counters at 0), no window
// open, no drive model named, a state folder of the test's own, background twins from the
// program built beside the tests; and the calls the tests make.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "../foundation/audit_fixture.h"
#include "test_files.h"
#include "ai/ai_collect.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"

// One tool call of the tests, with a cancel word of its own.
struct PoolCall {
    ai_call c{};
    std::atomic<int> cancel{0};
    explicit PoolCall(uint32_t no, const char *client = "claude")
    {
        c.call_no = no;
        c.cancel = &cancel;
        snprintf(c.client, sizeof c.client, "%s", client);
    }
    ~PoolCall()
    {
        json_free(c.args);
        jb_free(&c.out);
        jb_free(&c.machine_json);
        jb_free(&c.issues);
        jb_free(&c.image);
    }
    void args(const char *json)
    {
        json_free(c.args);
        c.args = json_parse(json, nullptr, 0);
    }
    std::string out() const { return c.out.text ? c.out.text : ""; }
};

class AiPoolTest : public AuditTest {
protected:
    char window_file[sizeof pool.window_file] = "";

    static void pool_empty()
    {
        for (ai_run *&r : pool.runs) {
            if (r && r->thread) plat_thread_join(r->thread);
            run_free(r);
            r = nullptr;
        }
        for (ai_machine &m : pool.machines) {
            ai_twin_close(m.twin);
            free(m.frame_json);
            m = ai_machine{};
        }
        pool.run_counter = 0;
        pool.drive_model[0] = 0;
    }
    void SetUp() override
    {
        AuditTest::SetUp();
        plat_mkdir((scratch.dir + "/state").c_str());
        audit_init("pool");
        ai_tools_init(nullptr, nullptr);
        ai_tools_host(0);
        memcpy(window_file, pool.window_file, sizeof window_file);
        pool.window_file[0] = 0;
        pool_empty();
        ai_twin_program(test_twin_exe());
        run_body = run_thread;
    }
    void TearDown() override
    {
        pool_empty();
        memcpy(pool.window_file, window_file, sizeof window_file);
        ai_tools_host(0);
        run_body = run_thread;
        AuditTest::TearDown();
    }
};

// The kr5sim child started last by this process (a practice machine's twin).
inline int pool_newest_child(void)
{
    int newest = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        char path[64], line[512] = "";
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE *f = pid > 0 ? fopen(path, "r") : nullptr;
        if (!f) continue;
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        fclose(f);
        const char *close = strrchr(line, ')');
        int ppid = 0;
        char state;
        if (close && sscanf(close + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid() && pid > newest) newest = pid;
    }
    if (d) closedir(d);
    return newest;
}
