// The diagnostics package's entries: README lists, scrubbed settings, machines by id, the days
// of the log, crash reports and the work.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "foundation/audit.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "session/machines.h"
#include "studio_support/studio_crash.h"
#include "studio_support/studio_support.h"
#include "test_files.h"

// Runs ssp_collect with the given part mask and work, copies each entry's bytes into a map keyed
// by entry name, reports the first entry's name through first when any came back, and frees the
// array with ssp_free before returning, so callers hold only copies; a repeated name would keep
// the later entry.
static std::map<std::string, std::string> ssp_test_collect(unsigned mask, const ssp_work *work,
                                                           std::string *first = nullptr)
{
    ssp_entry_t *e = nullptr;
    int n = ssp_collect(mask, work, &e);
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; i++) m[e[i].name] = std::string(e[i].data, e[i].size);
    if (first && n) *first = e[0].name;
    ssp_free(e, n);
    return m;
}

// Mask 1 alone gives exactly two entries, README.txt first and about.txt; the README lists
// about.txt under "In it:", and settings, machine archive, log and work must all sit after the
// "Left out" heading, which is checked by comparing their positions in the text.
TEST(Diagnostics, VersionOnlyListsTheRestAsLeftOut)
{
    std::string first;
    auto m = ssp_test_collect(1, nullptr, &first);
    EXPECT_EQ(first, "README.txt");
    ASSERT_EQ(m.size(), 2u);
    const std::string &readme = m["README.txt"];
    size_t in = readme.find("\nIn it:\n  about.txt "), out = readme.find("\nLeft out (not ticked):\n  settings.txt ");
    EXPECT_NE(in, std::string::npos) << readme;
    EXPECT_NE(out, std::string::npos) << readme;
    for (const char *part : {"  machine-archive.json ", "  log/ ", "  work/ "}) EXPECT_GT(readme.find(part), out) << part;
    EXPECT_EQ(m["about.txt"].compare(0, 24, "Ferrowvale Studio 1.2.1 "), 0);
    // Mask 16 on its own yields a single entry.
    EXPECT_EQ(ssp_test_collect(16, nullptr).size(), 1u);
}

// Settings are scrubbed per value: an empty value stays quoted and empty, the token is shown as
// *** and the folder becomes "<path>"; the token's text must appear nowhere in settings.txt.
TEST(Diagnostics, SettingsHideSecretsAndPaths)
{
    prefs_set_str("ai.api_key", "");
    prefs_set_str("support.token", "abc123");
    prefs_set_str("cam.last_folder", "/home/anna/jobs");
    auto m = ssp_test_collect(2, nullptr);
    const std::string &s = m["settings.txt"];
    EXPECT_NE(s.find("\nai.api_key = \"\"\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\nsupport.token = ***\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\ncam.last_folder = \"<path>\"\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("abc123"), std::string::npos);
}

TEST(Diagnostics, MachinesByIdAndNoControllerWithoutAWorld)
{
    // A registry of its own: adding a machine must not touch the user's.
    TempDir state;
    // The previous value is saved so the Restore guard can put it back, or unset it if it was
    // absent, when the test ends, even when an ASSERT returns early.
    const char *was = getenv("FERROWVALE_STATE_DIR");
    std::string before = was ? was : "";
    setenv("FERROWVALE_STATE_DIR", state.path.c_str(), 1);
    struct Restore {
        bool had;
        std::string value;
        ~Restore() { had ? setenv("FERROWVALE_STATE_DIR", value.c_str(), 1) : unsetenv("FERROWVALE_STATE_DIR"); }
    } restore{was != nullptr, before};
    const mach_t *m = mach_add("Annas Secret Mill", "KR-5", nullptr);
    ASSERT_TRUE(m);
    std::vector<uint8_t> reg = file_bytes(state / "machines.json");
    EXPECT_NE(std::string(reg.begin(), reg.end()).find(m->id), std::string::npos);
    std::string id = m->id;
    auto e = ssp_test_collect(4, nullptr);
    const std::string &s = e["machines.txt"];
    // machines.txt lists each machine by id, model and creation time; the given name must not
    // appear.
    EXPECT_NE(s.find("\n" + id + "  model KR-5  created "), std::string::npos) << s;
    EXPECT_EQ(s.find("Annas Secret Mill"), std::string::npos);
    // With no work passed, no controller settings, controller flash or machine archive entries are
    // collected.
    EXPECT_EQ(e.count("controller-settings.txt") + e.count("controller-flash.bin"), 0u);
    EXPECT_EQ(e.count("machine-archive.json"), 0u);
}

TEST(Diagnostics, LogDaysAndCrashReports)
{
    TempDir audit;
    // day(n) gives the audit file name for the local date n days before now, taking 86400 seconds
    // a day.
    auto day = [](int days_ago) {
        time_t t = (time_t)plat_utc() - days_ago * 86400;
        struct tm local;
        localtime_r(&t, &local);
        char name[40];
        strftime(name, sizeof name, "audit-%Y-%m-%d.jsonl", &local);
        return std::string(name);
    };
    // One JSON record holding a path, one line that is not JSON, then a blank line; the expected
    // entry shows the CRLF turned into LF, the path scrubbed, the bad line replaced by
    // {"unreadable":true} and the blank line dropped.
    std::string rec = "{\"act\":\"a\",\"msg\":\"/home/anna/x y\"}\r\nnot json\n\n";
    write_text(audit / day(7).c_str(), rec);
    write_text(audit / day(6).c_str(), rec);
    // Today's name with a .bak suffix must not be taken as a day file.
    write_text(audit / (day(0) + ".bak").c_str(), rec);
    std::string crash = scr_dir();
    write_text(crash + "/crash-20260101-000000.txt", "report");
    write_text(crash + "/crash-20260101-000000.raw.done", "done");
    // The log folder is redirected only around the collect call, and the crash files are removed
    // before the checks, so the shared crash folder is cleaned whatever the checks find.
    audit_set_dir(audit.path.c_str());
    auto e = ssp_test_collect(8, nullptr);
    audit_set_dir(nullptr);
    remove((crash + "/crash-20260101-000000.txt").c_str());
    remove((crash + "/crash-20260101-000000.raw.done").c_str());
    // A file seven days old is left out while one six days old is kept.
    EXPECT_EQ(e.count("log/" + day(7)), 0u);
    EXPECT_EQ(e["log/" + day(6)], "{\"act\":\"a\",\"msg\":\"<path>\"}\n{\"unreadable\":true}\n");
    EXPECT_EQ(e.count("log/" + day(0) + ".bak"), 0u);
    EXPECT_EQ(e["crash/crash-20260101-000000.txt"], "report");
    // Only the .txt crash report is packed; the .raw.done file is not.
    EXPECT_EQ(e.count("crash/crash-20260101-000000.raw.done"), 0u);
}

TEST(Diagnostics, WorkEntriesUnderSafeNames)
{
    // Directory parts in either slash style are dropped, spaces removed and a leading dot
    // stripped; a null name, one ending in a slash or one made only of dots and slashes falls back
    // to program.nc.
    struct {
        const char *name, *want;
    } cases[] = {{"C:\\jobs\\plate.nc", "work/plate.nc"}, {"/home/u/a b.nc", "work/ab.nc"},
                 {nullptr, "work/program.nc"},        {"/x/", "work/program.nc"},
                 {"../..", "work/program.nc"},        {"/x/.hidden", "work/hidden"}};
    for (auto &c : cases) {
        ssp_work w = {};
        w.program_name = c.name;
        w.program_text = "G0 X1\n";
        w.setup_json = "{}";
        auto e = ssp_test_collect(32, &w);
        EXPECT_EQ(e[c.want], "G0 X1\n") << (c.name ? c.name : "(none)");
        EXPECT_EQ(e["work/setup.json"], "{}");
    }
    // Without work, mask 32 gives a single entry.
    EXPECT_EQ(ssp_test_collect(32, nullptr).size(), 1u);
}

TEST(Diagnostics, TextsAndDefaultPath)
{
    // For the indices tried here, the text lookups give empty strings rather than null.
    EXPECT_TRUE(ssp_part_default(3));
    EXPECT_FALSE(ssp_part_default(5));
    EXPECT_STREQ(ssp_part_text(4), "");
    EXPECT_STREQ(ssp_part_note(0), "");
    EXPECT_STREQ(ssp_text(10), "");
    // The default path must be over 30 characters, end in .zip and name a file starting
    // "diagnostics-".
    char path[1400];
    ssp_default_path(path, sizeof path);
    std::string p = path;
    ASSERT_GT(p.size(), 30u);
    EXPECT_EQ(p.compare(p.size() - 4, 4, ".zip"), 0);
    EXPECT_NE(p.find("/diagnostics-"), std::string::npos) << p;
}
