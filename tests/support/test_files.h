// Test files: a private folder removed with everything in it, a file read whole and one written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
