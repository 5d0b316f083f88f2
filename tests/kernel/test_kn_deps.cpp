// The firmware library stands alone: no heap, no locks, no standard library containers or
// exceptions, and its own trigonometric, exponential, logarithm and power functions.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

static std::set<std::string> undefined_symbols(const char *lib)
{
    std::set<std::string> out;
    std::string cmd = std::string("nm -u --format=just-symbols '") + lib + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
        if (!s.empty() && s.back() != ':') out.insert(s);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

static bool forbidden(const std::string &sym)
{
    static const char *const exact[] = {
        "malloc", "calloc", "realloc", "free", "aligned_alloc", "posix_memalign", "memalign",
        "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "sinh", "cosh", "tanh", "sincos",
        "exp", "exp2", "expm1", "log", "log2", "log10", "log1p", "pow", "cbrt", "hypot"};
    static const char *const prefixes[] = {
        "_Znw", "_Zna", "_Zdl", "_Zda",            // operator new and delete
        "pthread_", "mtx_", "__cxa_guard",         // locks
        "__cxa_", "_Unwind", "__gxx_personality",   // exceptions
        "_ZNSt", "_ZSt", "_ZNKSt"};                 // the standard library's containers and kin
    std::string base = sym.substr(0, sym.find('@'));
    for (const char *e : exact) {
        std::string f(e);
        if (base == f || base == f + "f" || base == f + "l" || base == "__" + f + "_finite")
            return true;
    }
    for (const char *p : prefixes)
        if (base.rfind(p, 0) == 0) return true;
    return false;
}

TEST(KernelDeps, NoHeapLocksOrLibmTranscendentals)
{
    std::set<std::string> syms = undefined_symbols(KR5_KERNEL_LIB);
    ASSERT_FALSE(syms.empty()) << "nm found no undefined symbols in " << KR5_KERNEL_LIB;
    for (const std::string &s : syms) EXPECT_FALSE(forbidden(s)) << s;
}

TEST(KernelDeps, TheCheckCatchesForbiddenNames)
{
    for (const char *s : {"malloc", "_Znwm", "_ZdlPvm", "pthread_mutex_lock", "sinf", "atan2",
                          "pow@GLIBC_2.29", "__cxa_guard_acquire", "_ZSt20__throw_length_errorPKc"})
        EXPECT_TRUE(forbidden(s)) << s;
    for (const char *s : {"memset", "memcpy", "strlen", "sqrt", "floor", "fmod", "sinus"})
        EXPECT_FALSE(forbidden(s)) << s;
}

// The twin gives the firmware's static state back at every power-on only where it lies in the
// firmware's RAM sections; an optimising link that moved one of the library's statics out of
// them would leave it standing over a power cycle.
struct ram_symbols {
    std::multiset<std::string> in_ram, all;
    bool bounds = false;
};

static std::string plain_name(std::string s)
{
    size_t dot = s.find(".lto_priv.");
    return dot == std::string::npos ? s : s.substr(0, dot);
}

static ram_symbols program_symbols(const char *exe)
{
    ram_symbols out;
    std::string cmd = std::string("nm --format=posix '") + exe + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    struct row { unsigned long long at; std::string name; };
    std::vector<row> rows;
    unsigned long long data0 = 0, data1 = 0, bss0 = 0, bss1 = 0;
    int found = 0;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        unsigned long long at = 0;
        char type = 0, name[900];
        if (sscanf(line, "%899s %c %llx", name, &type, &at) != 3) continue;
        std::string n(name);
        if (n == "fw_ram_data_begin") data0 = at, found++;
        else if (n == "fw_ram_data_end") data1 = at, found++;
        else if (n == "fw_ram_bss_begin") bss0 = at, found++;
        else if (n == "fw_ram_bss_end") bss1 = at, found++;
        else if (strchr("bBdD", type)) rows.push_back({at, plain_name(n)});
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    out.bounds = found == 4;
    for (const row &r : rows) {
        out.all.insert(r.name);
        if ((r.at >= data0 && r.at < data1) || (r.at >= bss0 && r.at < bss1)) out.in_ram.insert(r.name);
    }
    return out;
}

// The library's writable statics: what the linker script gathers from its data and zeroed
// sections (read-only data after relocation stays out).
static std::multiset<std::string> library_statics(const char *lib)
{
    std::multiset<std::string> out;
    std::string cmd = std::string("objdump -t '") + lib + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::vector<std::string> f;
        for (char *t = strtok(line, " \t\n"); t; t = strtok(nullptr, " \t\n")) f.push_back(t);
        if (f.size() < 5 || f[f.size() - 4] != "O") continue;
        const std::string &section = f[f.size() - 3];
        bool data = section == ".data" || (section.rfind(".data.", 0) == 0 && section.rfind(".data.rel.ro", 0) != 0);
        if (data || section.rfind(".bss", 0) == 0 || section == "*COM*") out.insert(f.back());
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

TEST(KernelRam, TheProgramKeepsEveryStaticOfTheFirmwareInItsRam)
{
    ram_symbols prog = program_symbols(KR5SIM_EXE);
    ASSERT_TRUE(prog.bounds) << KR5SIM_EXE << " has no firmware RAM sections";
    std::multiset<std::string> statics = library_statics(KR5_KERNEL_LIB);
    ASSERT_FALSE(statics.empty());
    for (const std::string &s : std::set<std::string>(statics.begin(), statics.end())) {
        if (!prog.all.count(s)) continue;   // optimised away: nothing to give back
        EXPECT_GE(prog.in_ram.count(s), statics.count(s)) << s;
    }
}
