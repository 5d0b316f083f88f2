// Helpers of the machine archive tests: the built-in archive's text, variants of it made by
// replacing one piece of text, and a child process for tests that change process-wide state
// (overrides, forced drive model), so that every test starts from a clean loader.
#pragma once

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/builtin.h"
#include "machine/machine.h"

inline const std::string &builtin_archive()
{
    static const std::string text = [] {
        const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
        return f ? std::string(f->begin, f->end) : std::string();
    }();
    return text;
}

// The built-in archive with the first occurrence of `from` replaced by `to`.
inline std::string archive_with(const std::string &from, const std::string &to)
{
    std::string text = builtin_archive();
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the archive has no " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Loads the text: "" on success, else the loader's message.
inline std::string load(const std::string &text)
{
    char msg[300];
    bool ok = plant_load_machine_text(text.c_str(), msg, sizeof msg);
    EXPECT_EQ(ok, msg[0] == 0);
    return ok ? "" : msg;
}

struct archive_edit {
    const char *from, *to, *msg;
};

// Each edit of the built-in archive fails to load with its message.
template <size_t N> void expect_messages(const archive_edit (&cases)[N])
{
    for (auto &c : cases) EXPECT_EQ(load(archive_with(c.from, c.to)), c.msg) << c.to;
}

// Runs fn in a child process and returns what it returned. A child that does not end cleanly
// (a sanitizer's report ends it at once, its text on the shared standard error) says so after
// what it returned, so that the test fails whatever it expected.
inline std::string in_child(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = fn();
        ssize_t ignored = write(fds[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
    std::string how = WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                        : "by signal " + std::to_string(WTERMSIG(status));
    return out + "\n(the child process ended " + how + "; its standard error says why)";
}
