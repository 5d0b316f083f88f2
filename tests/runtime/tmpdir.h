// A private folder for a test's files, removed with everything in it.
#pragma once

#include <cstdlib>
#include <string>

struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/kr5-rt-XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (!path.empty() && system(cmd.c_str())) {
        }
    }
    std::string operator/(const char *name) const { return path + "/" + name; }
};
