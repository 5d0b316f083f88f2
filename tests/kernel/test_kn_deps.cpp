// The firmware library stands alone: no heap, no locks, no standard library containers or
// exceptions, and its own trigonometric, exponential, logarithm and power functions.
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>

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
