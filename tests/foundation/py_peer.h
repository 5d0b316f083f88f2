// python3's zlib and zipfile as peers of the compressor, the decoder and the ZIP reader: files
// go to a scratch folder, a short script reads or writes them.
#pragma once

#include <cstdio>
#include <string>

#include "test_util.h"

inline void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

inline std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Runs a command; its standard output, and its exit status in *status.
inline std::string run(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// Runs a python3 script saved in the scratch folder with the given arguments.
inline std::string python(const Scratch &s, const std::string &script, const std::string &args,
                          int *status = nullptr)
{
    write_file(s / "peer.py", script);
    return run("python3 '" + (s / "peer.py") + "' " + args, status);
}
