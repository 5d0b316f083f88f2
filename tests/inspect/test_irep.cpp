// Inspection records: file-safe names, names from the program and the time with a number when
// taken, writing once (never over, nothing left behind), loading by name or the newest, and the
// path and empty-folder refusals.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/plat.h"
#include "inspect/irep.h"
#include "prog/progstore.h"

namespace {

// A programs' folder of the test's own.
struct irt_root {
    // dir is the folder mkdtemp made and made the programs' root. records is the _inspections
    // folder under it, where every record path and error text in these tests points.
    std::string dir, records;
    irt_root()
    {
        char tmpl[] = "/tmp/kr5-irep-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place and returns null on failure, so dir is left
        // empty when no folder could be made.
        dir = mkdtemp(tmpl) ? tmpl : "";
        // Every later irep call finds its records under this root. The destructor sets the root
        // back to nullptr so that no later test resolves names into the deleted folder.
        progstore_set_root(dir.c_str());
        records = dir + "/_inspections";
    }
    ~irt_root()
    {
        progstore_set_root(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        // The removal runs only for a non-empty dir, so a failed mkdtemp never becomes an rm of a
        // bare quoted path. The command's exit status must be 0.
        if (!dir.empty()) {
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }
};

std::string irt_read(const std::string &path)
{
    char *body = nullptr;
    size_t len = 0;
    if (!plat_read_regular(path.c_str(), false, &body, &len)) return "<none>";
    std::string s(body, len);
    free(body);
    return s;
}

int irt_files(const std::string &dir)
{
    int n = 0;
    // The capture-less lambda counts one per entry through the user pointer, so n ends as the
    // number of entries in dir.
    plat_list_dir(dir.c_str(), [](const char *, long long, void *u) { ++*(int *)u; }, &n);
    return n;
}

} // namespace

TEST(InspectRecord, SafeNames)
{
    // Each byte other than letters, digits, '.', '-' and '_' becomes '_', and so does a leading
    // dot. "job:1 [a]" loses ':', the space and both brackets. The two-byte UTF-8 sequence gives
    // two underscores, one per byte. An empty or null name falls back to "features".
    struct {
        const char *in, *out;
    } cases[] = {{"job:1 [a]", "job_1__a_"}, {".x", "_x"}, {"v1.2-final_B", "v1.2-final_B"}, {"\xc2\xb5", "__"},
                 {"", "features"},          {nullptr, "features"}, {"a/b\\c", "a_b_c"}};
    for (auto &c : cases) {
        char out[80];
        irep_safe(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << (c.in ? c.in : "(null)");
    }
    // A 4-byte buffer keeps 3 characters and the terminator, so "abcdef" is cut to "abc" and not
    // refused.
    char small[4];
    irep_safe("abcdef", small, sizeof small);
    EXPECT_STREQ(small, "abc");
}

TEST(InspectRecord, NamesWriteOnceAndLoad)
{
    irt_root root;
    char path[1500], name[200], err[400], sha[65];
    // With no program name the stem is "features". The stamp's date and time digits are kept as
    // written: 2025-01-31T23:59:58 gives 20250131-235958, and the fraction .001 and the offset
    // -05:00 are dropped.
    ASSERT_EQ(irep_record_name(nullptr, "2025-01-31T23:59:58.001-05:00", path, sizeof path, name, sizeof name, err, sizeof err), 1)
        << err;
    EXPECT_STREQ(name, "features-20250131-235958");
    EXPECT_EQ(std::string(path), root.records + "/features-20250131-235958.json");
    const std::string first = "{\"record\":\"inspection\",\"format\":1}\n";
    // sha receives the 64-character hex digest of the bytes written, so it needs 65 chars with the
    // terminator.
    ASSERT_EQ(irep_record_write(path, first.data(), first.size(), sha, err, sizeof err), 1) << err;
    EXPECT_EQ(strlen(sha), 64u);
    // Onto the same name again: refused, the first file as it was.
    EXPECT_EQ(irep_record_write(path, "x", 1, sha, err, sizeof err), 0);
    // The error names the full path. The next checks show that the first body is unchanged.
    EXPECT_EQ(std::string(err), std::string(path) + " is there already: a record is never written over");
    EXPECT_EQ(irt_read(path), first);
    // One entry in the folder shows that neither the refused write nor the first one left a
    // temporary file beside the record.
    EXPECT_EQ(irt_files(root.records), 1) << "no temporary file left behind";

    // The same digits under another fraction and another zone offset name the same second, which
    // is not converted to UTC. Because features-20250131-235958.json now exists, the name takes
    // the number "-2".
    ASSERT_EQ(irep_record_name(nullptr, "2025-01-31T23:59:58.500+00:00", path, sizeof path, name, sizeof name, err, sizeof err), 1);
    EXPECT_STREQ(name, "features-20250131-235958-2");
    // "job 1" becomes "job_1". A stamp that is not in the ISO form gives the suffix "record" in
    // place of the date and time.
    ASSERT_EQ(irep_record_name("job 1", "31/01/2025", path, sizeof path, name, sizeof name, err, sizeof err), 1);
    EXPECT_STREQ(name, "job_1-record");

    // All five ways of asking reach the single record in the folder: its name, the name with
    // ".json", "last", an empty name and null. The last three take the newest.
    const char *const bys[] = {"features-20250131-235958", "features-20250131-235958.json", "last", "", nullptr};
    for (const char *by : bys) {
        size_t len = 0;
        char got[200] = "";
        // got receives the record's name without ".json", and path receives the full file path.
        char *text = irep_record_load(by, &len, path, sizeof path, got, sizeof got, err, sizeof err);
        ASSERT_NE(text, nullptr) << (by ? by : "(null)") << ": " << err;
        EXPECT_EQ(std::string(text, len), first);
        EXPECT_STREQ(got, "features-20250131-235958");
        free(text);
    }
    // Names holding '/', ':', '\\' or ".." are refused as paths. len starts at 7 so that the check
    // shows it is reset to 0 on refusal.
    for (const char *bad : {"x/y", "c:a", "a\\b", ".."}) {
        size_t len = 7;
        EXPECT_EQ(irep_record_load(bad, &len, path, sizeof path, name, sizeof name, err, sizeof err), nullptr);
        EXPECT_STREQ(err, "inspection: a record's name as inspect_part gave it, not a path") << bad;
        EXPECT_EQ(len, 0u);
    }
    size_t len;
    EXPECT_EQ(irep_record_load("gone", &len, path, sizeof path, name, sizeof name, err, sizeof err), nullptr);
    // A well-formed name with no file gives an error that quotes the name and the records folder.
    EXPECT_EQ(std::string(err), "no record gone (in " + root.records + ")");
}

TEST(InspectRecord, NewestAndEmptyFolder)
{
    irt_root root;
    char path[1500], name[200], err[400], sha[65];
    size_t len;
    // Asking for the newest before any record exists is refused with a hint, and no records folder
    // has been made yet.
    EXPECT_EQ(irep_record_load("last", &len, path, sizeof path, name, sizeof name, err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), "no inspection recorded yet in " + root.records + ": inspect_part makes one");
    // Three records, two of them of one second: the newer second wins, then the later name.
    struct {
        const char *name;
        time_t secs;
    } recs[] = {{"b", 2000}, {"c", 1000}, {"a", 2000}};
    for (auto &r : recs) {
        std::string p = root.records + "/" + r.name + ".json";
        ASSERT_EQ(irep_record_write(p.c_str(), r.name, 1, sha, err, sizeof err), 1) << err;
        // utimensat sets both the access and modification times to secs, replacing the real write
        // time, so the ordering rests only on these values.
        struct timespec t[2] = {{r.secs, 0}, {r.secs, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    }
    char *text = irep_record_load("last", &len, path, sizeof path, name, sizeof name, err, sizeof err);
    ASSERT_NE(text, nullptr) << err;
    EXPECT_STREQ(name, "b");
    // Each record's body is its own one-letter name, so the body also proves which file was
    // loaded.
    EXPECT_STREQ(text, "b");
    free(text);
    // A write into a folder that is not there fails and leaves nothing.
    std::string nowhere = root.dir + "/missing/x.json";
    // The parent folder "missing" is never created, so the write fails and reports the path.
    EXPECT_EQ(irep_record_write(nowhere.c_str(), "x", 1, sha, err, sizeof err), 0);
    EXPECT_EQ(std::string(err), nowhere + " could not be written");
}
