// The support service's stand-in (tests/studio_support/fake_support.py) for a test suite: started
// once a suite with a private state folder unless the process already has one, asked through its
// control paths, stopped with the suite.
#pragma once

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/plat.h"
#include "wx_env.h"

extern char **environ;

struct FakeSupport {
    static inline pid_t server = 0;
    static inline std::string base, root;

    // tag names the temporary folders ("/tmp/kr5-TAG-XXXXXX").
    static void start(const std::string &tag)
    {
        if (!getenv("FERROWVALE_STATE_DIR")) {
            std::string t = "/tmp/kr5-" + tag + "-XXXXXX";
            root = mkdtemp(t.data()) ? t : "/tmp";
            setenv("FERROWVALE_STATE_DIR", root.c_str(), 1);
            setenv("FERROWVALE_WORKDIR", (root + "/work").c_str(), 1);
        }
        std::string t = "/tmp/kr5-" + tag + "-port-XXXXXX";
        std::string dir = mkdtemp(t.data()) ? t : "/tmp";
        std::string port_file = dir + "/port";
        const char *argv[] = {"python3", FAKE_SUPPORT_PY, port_file.c_str(), nullptr};
        if (posix_spawnp(&server, "python3", nullptr, nullptr, (char **)argv, environ) != 0) server = 0;
        for (int k = 0; k < 500 && !plat_file_exists(port_file.c_str()); k++) usleep(10000);
        base = "http://127.0.0.1:" + sh("cat '" + port_file + "'");
        sh("rm -rf '" + dir + "'");
    }
    static void stop()
    {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        if (!root.empty()) sh("rm -rf '" + root + "'");
    }
    static std::string ctl(const char *method, const char *path, const std::string &body = "")
    {
        return sh(std::string("curl -s -X ") + method + " --data-binary '" + body + "' '" + base + path + "'");
    }
};
