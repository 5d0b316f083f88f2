// Runs a program of ours as a child process and collects its exit status and output.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/plat.h"
#include "test_files.h"

// How long a child may stay silent or take to end: sanitized builds run it many times slower.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR5_CHILD_WAIT_S 150
#endif
#endif
#ifndef KR5_CHILD_WAIT_S
#define KR5_CHILD_WAIT_S 30
#endif

struct Outcome {
    int code;
    std::string out, err;
};

inline Outcome run_child(const char *exe, std::vector<const char *> args)
{
    char dir[] = "/tmp/kr5-test-XXXXXX";
    if (!mkdtemp(dir)) return {-1, "", "mkdtemp failed"};
    std::string err_path = std::string(dir) + "/stderr";
    std::vector<char *> argv = {(char *)exe};
    for (auto a : args) argv.push_back((char *)a);
    argv.push_back(nullptr);
    Outcome r;
    plat_proc *p = plat_proc_start(argv.data(), err_path.c_str());
    char line[4096];
    while (plat_proc_read_line(p, line, sizeof line, KR5_CHILD_WAIT_S) == 1) r.out += std::string(line) + "\n";
    r.code = plat_proc_wait(p, KR5_CHILD_WAIT_S);
    plat_proc_free(p);
    if (FILE *f = fopen(err_path.c_str(), "r")) {
        int c;
        while ((c = fgetc(f)) != EOF) r.err += (char)c;
        fclose(f);
    }
    unlink(err_path.c_str());
    rmdir(dir);
    // In a sanitized build the child is sanitized too: its report fails the test, whatever the
    // test expects of its exit status or output.
    for (const char *tool : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer"})
        if (r.err.find(std::string("SUMMARY: ") + tool) != std::string::npos)
            ADD_FAILURE() << exe << " reported a problem:\n" << r.err;
    return r;
}

// kr5sim as a child left running, with a folder of its own where its standard error goes; killed
// when dropped.
struct ChildTwin {
    TempDir dir;
    plat_proc *proc = nullptr;
    std::string err_path = dir / "stderr";

    ChildTwin() = default;
    ChildTwin(const ChildTwin &) = delete;
    ChildTwin &operator=(const ChildTwin &) = delete;
    void start(const std::vector<std::string> &args)
    {
        std::vector<char *> argv = {(char *)KR5SIM_EXE};
        for (auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        proc = plat_proc_start(argv.data(), err_path.c_str());
    }
    ~ChildTwin()
    {
        if (proc && !proc->exited) kill(proc->pid, SIGKILL);
        plat_proc_free(proc);
    }
    std::string err() const
    {
        std::vector<uint8_t> bytes = file_bytes(err_path);
        return std::string(bytes.begin(), bytes.end());
    }
};
