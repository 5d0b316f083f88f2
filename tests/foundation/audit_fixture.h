// The audit tests' fixture: a fresh log folder and state folder for each test, the log started
// at the standard level, and helpers that read the day files back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/sha256.h"
#include "test_util.h"

// Reads a whole file as bytes in 64 KiB pieces; a file that cannot be opened gives an empty
// string, so a missing day file reads as no records.
inline std::string audit_slurp(const std::string &path)
{
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

inline void audit_spit(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Splits on '\n' only: a trailing newline adds no empty element, blank lines in between stay as
// empty strings, and a last line without a newline is still returned.
inline std::vector<std::string> audit_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::string text = audit_slurp(path), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// The local date `days_ago` days back, "YYYY-MM-DD".
inline std::string audit_day(int days_ago = 0)
{
    char stamp[64];
    plat_time_iso(stamp, sizeof stamp, plat_utc() - days_ago * 86400.0);
    // The first ten characters of the ISO stamp are the date part, which is also the part of the
    // day file's name that changes.
    return std::string(stamp, 10);
}

// A parsed record; owns its tree.
struct Rec {
    json_node *n = nullptr;
    explicit Rec(const std::string &line) : n(json_parse(line.c_str(), nullptr, 0)) {}
    Rec(Rec &&o) noexcept : n(o.n) { o.n = nullptr; }
    Rec(const Rec &) = delete;
    ~Rec() { json_free(n); }
    std::string str(const char *path) const { return json_str(json_path(n, path), "<none>"); }
    double num(const char *path) const { return json_num(json_path(n, path), -1); }
    bool has(const char *path) const { return json_path(n, path) != nullptr; }
};

class AuditTest : public ::testing::Test {
protected:
    Scratch scratch;
    EnvGuard env;
    std::string dir;

    void SetUp() override
    {
        // Closes any log a previous test left open, then clears the level variables so only the
        // option and the settings decide the level.
        audit_close();
        env.set("FERROWVALE_AUDIT_LEVEL", nullptr);
        env.set("KR5TWIN_AUDIT_LEVEL", nullptr);
        // The state folder is set before prefs_load so the settings come from the test's own empty
        // folder.
        env.set("FERROWVALE_STATE_DIR", (scratch.dir + "/state").c_str());
        prefs_load();
        dir = scratch.dir + "/logs";
        audit_set_dir(dir.c_str());
        audit_set_level(2);
        audit_set_retention(180, 2048);
    }
    void TearDown() override
    {
        audit_close();
        audit_set_dir(nullptr);
        prefs_load();
    }

    std::string today_file() const { return dir + "/audit-" + audit_day() + ".jsonl"; }

    // The records of today's file, "log.file" lines left out unless asked for.
    std::vector<Rec> records(bool with_file_line = false)
    {
        // Flushes first so records still buffered in the writer are on disk before the file is
        // read.
        audit_flush();
        std::vector<Rec> out;
        for (auto &l : audit_lines(today_file())) {
            Rec r(l);
            if (with_file_line || r.str("act") != "log.file") out.push_back(std::move(r));
        }
        return out;
    }

    static void emit(int level, const char *cat, const char *action, const char *data = nullptr)
    {
        audit_event ev = {};
        ev.level = level;
        ev.category = cat;
        ev.action = action;
        // vt, ok and ms at -1 mark them absent, so the record leaves those members out.
        ev.vt = -1;
        ev.data = data;
        ev.ok = -1;
        ev.ms = -1;
        audit_emit(&ev);
    }
};
