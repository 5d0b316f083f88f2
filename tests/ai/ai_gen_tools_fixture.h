// The geometry, job and setup-sheet tools' tests: the part-library fixture's working folder, and
// what their answers are checked with (the call's picture as a file pngcheck reads, a command's
// output and status).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "ai_library_fixture.h"

// What a command prints, and its exit status.
inline std::string gt_output(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = p ? pclose(p) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string gt_unbase64(const char *text)
{
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (const char *p = text ? text : ""; *p && *p != '='; p++) {
        size_t d = digits.find(*p);
        if (d == std::string::npos) continue;
        acc = (acc << 6) | (unsigned)d;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char)((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The call's picture written to path and checked by pngcheck; its verdict, "" when it passed.
inline std::string gt_png_problem(const ai_call &c, const std::string &path)
{
    std::string png = gt_unbase64(c.image.text);
    if (png.size() < 8) return "no picture";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return "cannot write " + path;
    fwrite(png.data(), 1, png.size(), f);
    fclose(f);
    int status;
    std::string out = gt_output("pngcheck -q '" + path + "' 2>&1", &status);
    return status == 0 ? "" : "pngcheck: " + out;
}
