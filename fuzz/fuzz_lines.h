// A fuzz input as program lines: split at "\n", each cut at its first NUL, at most 200 lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct fuzz_lines {
    std::vector<std::string> lines;
    std::vector<const char *> ptrs;

    fuzz_lines(const std::string &text)
    {
        size_t at = 0;
        while (at <= text.size() && lines.size() < 200) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at).c_str());
            at = end + 1;
        }
        for (auto &l : lines) ptrs.push_back(l.c_str());
    }
};
