// Fixtures shared by the foundation tests: a private scratch folder, environment changes that are
// undone at the end of a test, and a cap on the process's address space.
#pragma once

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

// A whole file's bytes ("" when it cannot be read), and a file written with exactly these bytes.
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// How often `what` occurs in the text, overlapping occurrences included.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A private scratch folder, removed with its contents at the end of the test.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/kr5-test-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const char *name) const { return dir + "/" + name; }
};

// Sets or clears environment variables for one test and puts them back afterwards.
struct EnvGuard {
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset_after;
    void set(const char *name, const char *value)
    {
        remember(name);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    void remember(const char *name)
    {
        const char *v = getenv(name);
        if (v) saved.emplace_back(name, v);
        else unset_after.push_back(name);
    }
    ~EnvGuard()
    {
        for (auto &s : saved) setenv(s.first.c_str(), s.second.c_str(), 1);
        for (auto &n : unset_after) unsetenv(n.c_str());
        tzset();
    }
};

// Lets the process map only `headroom` more bytes while it lives, so large allocations and new
// thread stacks fail; false when the limit cannot be set.
struct AddressCap {
    rlimit old{};
    bool set = false;
    explicit AddressCap(size_t headroom)
    {
        long pages = 0;
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1) pages = 0;
            fclose(f);
        }
        if (pages <= 0 || getrlimit(RLIMIT_AS, &old) != 0) return;
        rlimit tight = old;
        tight.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + headroom;
        set = tight.rlim_cur < old.rlim_cur && setrlimit(RLIMIT_AS, &tight) == 0;
    }
    ~AddressCap()
    {
        if (set) setrlimit(RLIMIT_AS, &old);
    }
};
