// Runs a program of ours as a child process and collects its exit status and output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <poll.h>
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

// In a sanitized build a child is sanitized too, and its exit status need not tell of a report
// (a test may expect a failing status; a killed child never exits): the report in its standard
// error fails the test that started it, whatever the test expects of the child.
// The report from the line it starts on; "" when there is none.
inline std::string sanitizer_report(const std::string &err)
{
    size_t at = std::string::npos;
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ERROR: UndefinedBehaviorSanitizer",
                             "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"})
        at = std::min(at, err.find(mark));
    if (at == std::string::npos) return "";
    size_t line = err.rfind('\n', at);
    return err.substr(line == std::string::npos ? 0 : line + 1);
}

inline void expect_no_sanitizer_report(const std::string &who, const std::string &err)
{
    std::string report = sanitizer_report(err);
    if (!report.empty()) ADD_FAILURE() << who << " reported a problem:\n" << report;
}

// The same for a child whose standard error went to a file.
inline void expect_no_sanitizer_report_in(const std::string &who, const std::string &err_path)
{
    std::vector<uint8_t> bytes = file_bytes(err_path);
    expect_no_sanitizer_report(who, std::string(bytes.begin(), bytes.end()));
}

// A program of ours may start children whose standard error goes nowhere (the background
// twins): while this lives, the children started get the sanitizers' reports written to files
// of a folder of its own instead.
struct SanitizerLogs {
    TempDir dir;
    std::string saved[2];
    bool had[2] = {};
    static constexpr const char *VARS[2] = {"ASAN_OPTIONS", "UBSAN_OPTIONS"};

    SanitizerLogs()
    {
        for (int i = 0; i < 2; i++) {
            const char *v = getenv(VARS[i]);
            had[i] = v != nullptr;
            saved[i] = v ? v : "";
            std::string set = (v && *v ? saved[i] + ":" : std::string()) + "log_path=" + (dir / "report");
            setenv(VARS[i], set.c_str(), 1);
        }
    }
    ~SanitizerLogs()
    {
        for (int i = 0; i < 2; i++)
            if (had[i]) setenv(VARS[i], saved[i].c_str(), 1);
            else unsetenv(VARS[i]);
    }
    SanitizerLogs(const SanitizerLogs &) = delete;
    SanitizerLogs &operator=(const SanitizerLogs &) = delete;
    // The reports written so far, one after the other; "" when there are none.
    std::string reports() const
    {
        std::vector<std::string> names;
        plat_list_dir(dir.path.c_str(), [](const char *name, long long, void *u) {
            ((std::vector<std::string> *)u)->push_back(name);
        }, &names);
        std::string all;
        for (auto &name : names) {
            std::vector<uint8_t> bytes = file_bytes(dir / name.c_str());
            all += sanitizer_report(std::string(bytes.begin(), bytes.end()));
        }
        return all;
    }
};

struct Outcome {
    int code;
    std::string out, err;
};

// Everything the child writes to its standard output, however long its lines, until it closes it
// or stays silent for `silence_s`.
inline std::string child_read_all(plat_proc *p, double silence_s)
{
    std::string out(p->buf, p->used);
    p->used = 0;
    double deadline = plat_now() + silence_s;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(p->fd, chunk, sizeof chunk);
        if (n > 0) {
            out.append(chunk, (size_t)n);
            deadline = plat_now() + silence_s;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
        double left = deadline - plat_now();
        if (left <= 0) break;
        pollfd pf = {p->fd, POLLIN, 0};
        poll(&pf, 1, (int)(left * 1000.0) + 1);
    }
    p->eof = true;
    return out;
}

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
    r.out = child_read_all(p, KR5_CHILD_WAIT_S);
    r.code = plat_proc_wait(p, KR5_CHILD_WAIT_S);
    plat_proc_free(p);
    if (FILE *f = fopen(err_path.c_str(), "r")) {
        int c;
        while ((c = fgetc(f)) != EOF) r.err += (char)c;
        fclose(f);
    }
    unlink(err_path.c_str());
    rmdir(dir);
    expect_no_sanitizer_report(exe, r.err);
    return r;
}

// kr5sim as a child left running, with a folder of its own where its standard error goes; ended
// when dropped.
struct ChildTwin {
    TempDir dir;
    plat_proc *proc = nullptr;
    std::string err_path = dir / "stderr";
    const char *exe = KR5SIM_EXE;

    ChildTwin() = default;
    ChildTwin(const ChildTwin &) = delete;
    ChildTwin &operator=(const ChildTwin &) = delete;
    void start(const std::vector<std::string> &args)
    {
        std::vector<char *> argv = {(char *)exe};
        for (auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        proc = plat_proc_start(argv.data(), err_path.c_str());
    }
    // Ended as a user ends it, not killed, so that a sanitized child reports its leaks too; its
    // output is read to the end meanwhile, so that a long run summary cannot hold it up.
    ~ChildTwin()
    {
        if (!proc) return;
        if (!proc->exited) kill(proc->pid, SIGTERM);
        char line[4096];
        double end = plat_now() + KR5_CHILD_WAIT_S;
        while (plat_now() < end && plat_proc_read_line(proc, line, sizeof line, end - plat_now()) == 1) {
        }
        plat_proc_wait(proc, std::max(end - plat_now(), 0.0));
        plat_proc_free(proc);
        expect_no_sanitizer_report_in(exe, err_path);
    }
    std::string err() const
    {
        std::vector<uint8_t> bytes = file_bytes(err_path);
        return std::string(bytes.begin(), bytes.end());
    }
};
