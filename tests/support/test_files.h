// Test files: a private folder removed with everything in it, a file read whole and one written,
// a cap on the size of the files written meanwhile, and whether a text is whole UTF-8.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

// While it lives, the files this process and the children it starts write stop at `bytes`: a
// longer write fails as on a full disk (the file-size signal is ignored, so the writer is told,
// not ended).
struct FileSizeCap {
    rlimit old{};
    void (*old_handler)(int);
    explicit FileSizeCap(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old);
        old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit cap = old;
        cap.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
    }
};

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

inline std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::vector<uint8_t> v;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF) v.push_back((uint8_t)c);
        fclose(f);
    }
    return v;
}

// False when the file could not be written whole.
inline bool file_put(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A test's input file written whole; the test fails when it cannot be.
inline void write_text(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(file_put(path, text)) << path;
}

// Whether every character of the text is whole UTF-8 (a cut text must not end inside one).
inline bool utf8_valid_text(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

#ifdef KR5SIM_EXE
// The twin for tests that judge what runs on it rather than the twin itself: an optimised build's
// when the test run gives one (KR5_CUT_TWIN); the sanitizer build's own is several times slower
// and its own tests check it.
inline const char *test_twin_exe()
{
    const char *twin = getenv("KR5_CUT_TWIN");
    return twin && *twin && access(twin, X_OK) == 0 ? twin : KR5SIM_EXE;
}
#endif
