// The About texts: the version lines, the system line against the system's own tools, the
// copied block and the notices' lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/loc.h"
#include "studio_support/studio_about.h"

// Runs a command through popen and returns all it printed with every trailing newline stripped, so
// it compares with one-line strings; if popen fails the result is empty.
static std::string about_shell(const char *cmd)
{
    std::string out;
    if (FILE *p = popen(cmd, "r")) {
        // fgets reads at most 511 bytes a call, so a longer line arrives in pieces that are
        // appended in order.
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(About, VersionAndBuild)
{
    EXPECT_STREQ(sab_version(), "1.2.1");
    EXPECT_STREQ(sab_build(), "2026-10-16 f9762e28");
    EXPECT_STREQ(sab_text(8), "Copy version information");
    // Indices outside the text table give an empty string, not null, so callers can print the
    // result directly.
    EXPECT_STREQ(sab_text(0), "");
    EXPECT_STREQ(sab_text(18), "");
}

// The system line as the shell reads os-release and uname gives the hardware name.
TEST(About, SystemLineMatchesTheSystem)
{
    // Sourcing os-release inside sh -c means a missing file only leaves PRETTY_NAME empty; cut
    // keeps at most 120 characters, and the test holds sab_os to the same length.
    std::string name = about_shell("sh -c '. /etc/os-release 2>/dev/null; printf %s \"$PRETTY_NAME\"' | cut -c1-120");
    // An empty name falls back to "Linux", and the hardware name from uname -m is joined after " ·
    // ".
    if (name.empty()) name = "Linux";
    EXPECT_EQ(std::string(sab_os()), name + " · " + about_shell("uname -m"));
}

TEST(About, CopiedBlockAndRecord)
{
    std::string with = sab_copy("OpenGL 4.6 · 100%");
    // The first 44 bytes cover the product name, the version and the start of the build stamp.
    EXPECT_EQ(with.compare(0, 44, "Ferrowvale Studio 1.2.1 (build 2026-10-16 f9"), 0) << with;
    EXPECT_NE(with.find("\nSystem: " + std::string(sab_os()) + "\n"), std::string::npos);
    EXPECT_NE(with.find("\nDisplay: OpenGL 4.6 · 100%\n"), std::string::npos);
    // An empty display string and a null one both leave the Display line out of the copied block.
    EXPECT_EQ(std::string(sab_copy("")).find("Display:"), std::string::npos);
    EXPECT_EQ(std::string(sab_copy(nullptr)).find("Display:"), std::string::npos);
    // With a null display, the record's display field is an empty string rather than null.
    const sab_about_t *a = sab_about(nullptr);
    EXPECT_STREQ(a->display, "");
    EXPECT_STREQ(a->title, "About Ferrowvale Studio");
    EXPECT_STREQ(a->version_line, "Version 1.2.1 · built 2026-10-16 · commit f9762e28");
    EXPECT_NE(strstr(a->contact, " · "), nullptr);
}

TEST(About, UnitsShowTranslatedInTheBoxAndPlainInTheBlock)
{
    // The units setting is changed and checked through q_system before the texts depend on it;
    // passing null at the end clears it again for the other tests.
    loc_set("ui.units", "imperial");
    ASSERT_STREQ(q_system(), "imperial");
    // The dialog shows the translated unit name, while the copied block keeps the setting's raw
    // value after the language code.
    EXPECT_NE(std::string(sab_about("")->language_units).find(" · Inch"), std::string::npos);
    EXPECT_NE(std::string(sab_copy("")).find("Language: en, imperial\n"), std::string::npos);
    loc_set("ui.units", nullptr);
}

TEST(About, NoticeNamesAndBounds)
{
    // notice_file refuses parent references, either kind of slash and the empty name, so only a
    // plain file name is looked up.
    for (const char *bad : {"../parts.json", "a/b.txt", "a\\b.txt", "..", ""}) EXPECT_EQ(notice_file(bad), nullptr) << bad;
    EXPECT_EQ(sab_notice(-1), nullptr);
    // Valid indices run from 0 to sab_notices() - 1, so both -1 and the count itself give null.
    EXPECT_EQ(sab_notice(sab_notices()), nullptr);
    EXPECT_LE(sab_notices(), 32);
    EXPECT_NE(strstr(sab_notices_all(), "Ferrowvale Studio 1.2.1: third-party parts\n\n"), nullptr);
}

TEST(About, CatStopsAtTheBuffersEnd)
{
    char buf[8] = "abc";
    // cat appends formatted text up to the buffer's end: "abc" plus "defghij" would need 11 bytes,
    // so only "defg" fits in the 8 and the terminator takes the last. A later "x" finds no room
    // and changes nothing.
    cat(buf, sizeof buf, "%s", "defghij");
    EXPECT_STREQ(buf, "abcdefg");
    cat(buf, sizeof buf, "%s", "x");
    EXPECT_STREQ(buf, "abcdefg");
}

// The notices describe this build: each Debian package's version is the installed one.
TEST(About, NoticeVersionsMatchTheInstalledPackages)
{
    struct {
        const char *id, *package;
    } rows[] = {{"wxwidgets", "libwxgtk3.2-dev"}, {"libpng", "libpng-dev"},   {"libtiff", "libtiff-dev"},
                {"libwebp", "libwebp-dev"},       {"zlib", "zlib1g-dev"},     {"expat", "libexpat1-dev"},
                {"libjpeg", "libjpeg62-turbo-dev"}};
    ASSERT_GT(sab_notices(), 0) << "the program carries no parts.json";
    for (auto &r : rows) {
        const sab_notice_t *n = nullptr;
        // The loop keeps the last matching notice; an id that never matches leaves n null and
        // fails the assertion.
        for (int i = 0; i < sab_notices(); i++)
            if (strcmp(sab_notice(i)->id, r.id) == 0) n = sab_notice(i);
        ASSERT_TRUE(n) << r.id;
        std::string cmd = std::string("dpkg-query -W -f '${Version}' ") + r.package +
                          " | sed -e 's/^[0-9]*://' -e 's/-[^-]*$//' -e 's/[+~].*$//' -e 's/[.]dfsg.*$//'";
        EXPECT_EQ(n->version, about_shell(cmd.c_str())) << r.id;
        // Each notice must also carry a text of more than 100 bytes.
        EXPECT_GT(strlen(n->text), 100u) << r.id;
    }
    // The combined text must not mention MinGW, and it must hold the Hershey fonts passage.
    EXPECT_EQ(std::string(sab_notices_all()).find("MinGW"), std::string::npos);
    EXPECT_NE(strstr(sab_notices_all(), ". The Hershey fonts - the single-stroke lettering"), nullptr);
}
