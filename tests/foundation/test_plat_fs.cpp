// Files, folders, the environment, instance locks and time stamps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/plat.h"
#include "test_util.h"

namespace {

// Every variable the state-folder lookup is tested against; tests clear all four so the outer
// environment cannot steer the results.
const char *const STATE_VARS[] = {"FERROWVALE_STATE_DIR", "KR5TWIN_STATE_DIR",
                                  "FERROWVALE_WORKDIR", "KR5TWIN_WORKDIR"};

// Whether this process gets the lock; it lets it go again, as a process does before it exits.
bool can_lock(const char *name)
{
    plat_lockfile *l = plat_instance_lock(name);
    bool got = l != nullptr;
    plat_instance_unlock(l);
    return got;
}

}  // namespace

// plat_env adds each prefix to the name it is given, tries the first prefix and then the second,
// and returns nullptr when both are unset or empty.
TEST(PlatEnv, NewPrefixFirstAndEmptyCountsAsUnset)
{
    EnvGuard env;
    char buf[64];
    env.set("FERROWVALE_KR5TEST", "new");
    env.set("KR5TWIN_KR5TEST", "old");
    EXPECT_STREQ(plat_env("KR5TEST", buf, sizeof buf), "new");
    env.set("FERROWVALE_KR5TEST", "");
    EXPECT_STREQ(plat_env("KR5TEST", buf, sizeof buf), "old");
    env.set("KR5TWIN_KR5TEST", "");
    EXPECT_EQ(plat_env("KR5TEST", buf, sizeof buf), nullptr);
}

TEST(PlatState, EnvironmentOverridesTheFolder)
{
    Scratch s;
    EnvGuard env;
    for (auto v : STATE_VARS) env.set(v, nullptr);
    std::string x = s / "x", w = s / "w";

    // An empty value counts as unset, so the second variable's folder is used; the lookup also
    // creates that folder with mode 0700.
    env.set("FERROWVALE_STATE_DIR", "");
    env.set("KR5TWIN_STATE_DIR", x.c_str());
    EXPECT_EQ(std::string(plat_state_dir()), x);
    struct stat st;
    ASSERT_EQ(stat(x.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    env.set("KR5TWIN_STATE_DIR", nullptr);
    env.set("FERROWVALE_WORKDIR", w.c_str());
    // With only a work folder given, the state folder is that path with "-state" added.
    EXPECT_EQ(std::string(plat_state_dir()), w + "-state");
}

TEST(PlatState, NoHomeMeansNoStateFolder)
{
    EnvGuard env;
    for (auto v : STATE_VARS) env.set(v, nullptr);
    env.set("HOME", nullptr);
    env.set("XDG_STATE_HOME", nullptr);
    // The default folder is remembered once found, so ask a fresh process.
    EXPECT_EXIT(exit(plat_state_dir() == nullptr ? 0 : 1), testing::ExitedWithCode(0), "");
    char buf[256];
    // With neither HOME nor XDG_STATE_HOME set, no default can be formed, and the documents folder
    // is absent too.
    EXPECT_FALSE(plat_state_default(nullptr, buf, sizeof buf));
    EXPECT_EQ(plat_docs_dir(), nullptr);
}

TEST(PlatState, FormerFolderMovesOnceAndLeavesANote)
{
    Scratch s;
    EnvGuard env;
    for (auto v : STATE_VARS) env.set(v, nullptr);
    // The former folder sits under XDG_STATE_HOME, holding one settings file for the move to carry
    // across.
    env.set("XDG_STATE_HOME", s.dir.c_str());
    ASSERT_EQ(mkdir((s / "kr5twin").c_str(), 0700), 0);
    FILE *f = fopen((s / "kr5twin/settings.json").c_str(), "w");
    fputs("{}", f);
    fclose(f);

    std::string fresh = s / "ferrowvale/studio";
    // Runs in a child so the first resolution, and the move it triggers, happens afresh; the files
    // it moves stay behind for the parent to check.
    EXPECT_EXIT(exit(std::string(plat_state_dir()) == fresh ? 0 : 1),
                testing::ExitedWithCode(0), "");
    EXPECT_TRUE(plat_file_exists((fresh + "/settings.json").c_str()));
    std::string note = s / "kr5twin/moved-to-FerrowvaleStudio.txt";
    ASSERT_TRUE(plat_file_exists(note.c_str()));
    char text[2048] = {0};
    f = fopen(note.c_str(), "rb");
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    std::string t(text, n);
    // rfind(..., 0) == 0 means the note must start with the UTF-8 byte order mark and this first
    // line, with Windows line ends.
    EXPECT_EQ(t.rfind("\xEF\xBB\xBF" "KR5Twin 的文件已经搬到：\r\n  " + fresh + "\r\n", 0), 0u);
    EXPECT_NE(t.find("KR5Twin's files were moved to:\r\n  " + fresh + "\r\n"), std::string::npos);
    EXPECT_NE(t.find("(the program is Ferrowvale Studio from 0.3.0 on; moved "), std::string::npos);

    // A second start finds both folders and moves nothing.
    EXPECT_EXIT(exit(std::string(plat_state_dir()) == fresh ? 0 : 1),
                testing::ExitedWithCode(0), "");
    EXPECT_TRUE(plat_file_exists(note.c_str()));
    // The settings file is gone from the former folder, so the files were moved, not copied.
    EXPECT_FALSE(plat_file_exists((s / "kr5twin/settings.json").c_str()));
}

TEST(PlatTime, StampCarriesTheLocalOffset)
{
    EnvGuard env;
    struct Case { const char *tz; double t; const char *want; } cases[] = {
        {"Asia/Shanghai", 0.9995, "1970-01-01T08:00:00.999+08:00"},
        {"America/St_Johns", 0.9995, "1969-12-31T20:30:00.999-03:30"},
        {"UTC", 1781262000.25, "2026-06-12T11:00:00.250+00:00"},
    };
    for (auto &c : cases) {
        env.set("TZ", c.tz);
        // tzset makes the C library reread TZ, which the local-time conversion needs after each
        // change.
        tzset();
        char buf[40];
        plat_time_iso(buf, sizeof buf, c.t);
        EXPECT_STREQ(buf, c.want) << c.tz;
    }
}

TEST(PlatLock, SecondHolderInAnotherProcessIsRefused)
{
    Scratch s;
    EnvGuard env;
    env.set("FERROWVALE_STATE_DIR", s.dir.c_str());
    plat_lockfile *l = plat_instance_lock("window");
    ASSERT_NE(l, nullptr);
    // The child is a separate process, so the lock still held by the parent has to refuse it.
    EXPECT_EXIT(exit(!can_lock("window") ? 0 : 1), testing::ExitedWithCode(0), "");
    plat_instance_unlock(l);
    // Once the parent unlocks, a new process gets the lock.
    EXPECT_EXIT(exit(can_lock("window") ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(PlatLock, WithoutStateFolderUsesAPrivateFolder)
{
    Scratch s;
    EnvGuard env;
    for (auto v : STATE_VARS) env.set(v, nullptr);
    env.set("HOME", nullptr);
    env.set("XDG_STATE_HOME", nullptr);
    // Without a state folder, locks go in a per-user folder, named with the user id, under TMPDIR.
    env.set("TMPDIR", s.dir.c_str());
    EXPECT_EXIT(exit(can_lock("solo") ? 0 : 1), testing::ExitedWithCode(0), "");
    std::string dir = s.dir + "/kr5sim-" + std::to_string(getuid());
    struct stat st;
    // lstat checks the folder itself, not anything a link would point to, and it must be private
    // (0700).
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A lock file planted as a symbolic link is not followed.
    Scratch t;
    EnvGuard env2;
    env2.set("TMPDIR", t.dir.c_str());
    std::string d2 = t.dir + "/kr5sim-" + std::to_string(getuid());
    ASSERT_EQ(mkdir(d2.c_str(), 0700), 0);
    // The planted link stands where the lock file for "solo" would be made.
    ASSERT_EQ(symlink((t / "victim").c_str(), (d2 + "/solo.lock").c_str()), 0);
    // The lock is refused rather than taken through the link, and the link's target is never
    // created.
    EXPECT_EXIT(exit(!can_lock("solo") ? 0 : 1), testing::ExitedWithCode(0), "");
    EXPECT_FALSE(plat_file_exists((t / "victim").c_str()));
}

TEST(PlatFiles, ListingsSignaturesAndMoves)
{
    Scratch s;
    ASSERT_TRUE(plat_mkdir((s / "sub").c_str()));
    // Asking again for an existing folder still counts as success.
    EXPECT_TRUE(plat_mkdir((s / "sub").c_str()));  // already a folder
    FILE *f = fopen((s / "a.txt").c_str(), "w");
    fputs("hello", f);
    fclose(f);

    long long size = -1;
    // Only one entry is counted although the subfolder exists, so plat_list_dir reports plain
    // files, each with its size (5 bytes here).
    EXPECT_EQ(plat_list_dir(s.dir.c_str(), [](const char *, long long n, void *u) {
        *(long long *)u = n;
    }, &size), 1);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(plat_list_subdirs(s.dir.c_str(), [](const char *, void *) {}, nullptr), 1);
    EXPECT_EQ(plat_list_dir((s / "none").c_str(), [](const char *, long long, void *) {}, nullptr),
              -1);

    char sig[64];
    ASSERT_TRUE(plat_file_sig((s / "a.txt").c_str(), sig, sizeof sig));
    // The signature must start with the file's size in bytes followed by a dash.
    EXPECT_EQ(std::string(sig).rfind("5-", 0), 0u);
    EXPECT_FALSE(plat_file_sig((s / "none").c_str(), sig, sizeof sig));

    EXPECT_TRUE(plat_rename((s / "a.txt").c_str(), (s / "b.txt").c_str()));
    EXPECT_TRUE(plat_file_exists((s / "b.txt").c_str()));
    EXPECT_TRUE(plat_remove((s / "b.txt").c_str()));
    // Null paths are refused with false.
    EXPECT_FALSE(plat_dir_move(nullptr, "x"));
    EXPECT_FALSE(plat_rmdir(nullptr));
    EXPECT_TRUE(plat_rmdir((s / "sub").c_str()));
}

// Only regular files open for reading; a pipe is refused without waiting for a writer.
TEST(PlatFiles, OnlyRegularFilesOpenForReading)
{
    Scratch s;
    FILE *f = fopen((s / "a.txt").c_str(), "w");
    fputs("hello", f);
    fclose(f);
    ASSERT_EQ(mkfifo((s / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink((s / "a.txt").c_str(), (s / "link").c_str()), 0);
    ASSERT_TRUE(plat_mkdir((s / "sub").c_str()));
    struct { const char *name; bool nofollow; int why; } cases[] = {
        {"a.txt", true, 0},
        {"link", false, 0},
        {"link", true, PLAT_NOT_REGULAR},
        {"pipe", false, PLAT_NOT_REGULAR},
        {"sub", false, PLAT_NOT_REGULAR},
        {"none", false, PLAT_NO_FILE},
        {"none/a.txt", false, PLAT_NO_FILE},
    };
    for (auto &c : cases) {
        int why = -1;
        FILE *g = plat_fopen_regular((s / c.name).c_str(), c.nofollow, &why);
        EXPECT_EQ(g != nullptr, c.why == 0) << c.name;
        if (!g) {
            EXPECT_EQ(why, c.why) << c.name;
            continue;
        }
        char text[8] = "";
        EXPECT_TRUE(fgets(text, sizeof text, g)) << c.name;
        EXPECT_STREQ(text, "hello");
        // The returned stream must be in blocking mode, so callers see ordinary reads.
        EXPECT_EQ(fcntl(fileno(g), F_GETFL) & O_NONBLOCK, 0) << c.name;
        fclose(g);
    }
}

// The message names the file, and says when it is not a regular one.
TEST(PlatFiles, ReadErrorsNameTheFile)
{
    char msg[200];
    plat_read_error(msg, sizeof msg, "/x/pipe", PLAT_NOT_REGULAR);
    EXPECT_STREQ(msg, "cannot read /x/pipe: not a regular file (a folder, a pipe or a device)");
    plat_read_error(msg, sizeof msg, "/x/none", PLAT_NO_FILE);
    EXPECT_STREQ(msg, "cannot read /x/none");
}

// A file written whole goes through a temporary made afresh: whatever was planted at the
// temporary's name is never written through; a stale plain file of ours there is replaced.
TEST(PlatFiles, WholeFilesNeverWriteThroughWhatIsInTheWay)
{
    Scratch s;
    std::string victim = s / "victim";
    spit(victim, "keep");
    // Each case plants something at the temporary's name, which is the target path plus ".tmp".
    struct { const char *what; std::function<int(const std::string &)> plant; int why; } cases[] = {
        {"nothing", [](const std::string &) { return 0; }, PLAT_OUT_OK},
        {"a stale temporary", [](const std::string &t) { spit(t, "old"); return chmod(t.c_str(), 0644); }, PLAT_OUT_OK},
        {"a link", [&](const std::string &t) { return symlink(victim.c_str(), t.c_str()); }, PLAT_OUT_IN_WAY},
        {"a dangling link", [&](const std::string &t) { return symlink((s / "new").c_str(), t.c_str()); },
         PLAT_OUT_IN_WAY},
        {"a pipe", [](const std::string &t) { return mkfifo(t.c_str(), 0600); }, PLAT_OUT_IN_WAY},
        {"a folder", [](const std::string &t) { return mkdir(t.c_str(), 0700); }, PLAT_OUT_IN_WAY},
    };
    int i = 0;
    for (auto &c : cases) {
        std::string path = s / ("out" + std::to_string(i++)).c_str(), tmp = path + ".tmp";
        ASSERT_EQ(c.plant(tmp), 0) << c.what;
        int why = -1;
        // plat_write_file returns true only for PLAT_OUT_OK and always fills why.
        EXPECT_EQ(plat_write_file(path.c_str(), "hello", 5, &why), c.why == PLAT_OUT_OK) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
        EXPECT_EQ(slurp(victim), "keep") << c.what;
        struct stat st;
        // The dangling link points at "new"; writing through it would have created that file.
        EXPECT_NE(stat((s / "new").c_str(), &st), 0) << c.what;
        if (c.why == PLAT_OUT_OK) {
            EXPECT_EQ(slurp(path), "hello") << c.what;
            ASSERT_EQ(stat(path.c_str(), &st), 0) << c.what;
            // 0600 even after a stale 0644 temporary, so the temporary is made afresh, not reused.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
            // After success the temporary is gone, renamed onto the final name.
            EXPECT_NE(lstat(tmp.c_str(), &st), 0) << c.what;
        } else {
            // When refused, whatever was planted stays untouched and no final file appears.
            EXPECT_EQ(lstat(tmp.c_str(), &st), 0) << c.what;   // left as it was
            EXPECT_NE(lstat(path.c_str(), &st), 0) << c.what;
        }
    }
}

// Only a whole, good file replaces the old one; a link at the final name is replaced, not
// followed; a failed write takes its temporary with it.
TEST(PlatFiles, WholeFilesReplaceOnlyWhenGood)
{
    Scratch s;
    std::string path = s / "out", victim = s / "victim";
    spit(path, "old");
    spit(victim, "keep");

    plat_out o;
    // Passing nullptr asks for the default temporary name, the path plus ".tmp".
    FILE *f = plat_out_open(&o, path.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(o.tmp), path + ".tmp");
    fputs("half", f);
    // The second argument reports whether the caller's own writing went well; false discards the
    // temporary and keeps the old file.
    EXPECT_FALSE(plat_out_close(&o, false));   // the caller's own write failed
    EXPECT_EQ(o.why, PLAT_OUT_WRITE);
    EXPECT_EQ(slurp(path), "old");

    // A caller may name its own temporary, here one that includes the process id.
    std::string mine = path + "." + std::to_string(getpid()) + ".tmp";
    ASSERT_NE(plat_out_open(&o, path.c_str(), mine.c_str()), nullptr);
    EXPECT_EQ(std::string(o.tmp), mine);
    fputs("new", o.f);
    EXPECT_TRUE(plat_out_close(&o, true));
    EXPECT_EQ(slurp(path), "new");

    std::string folder = s / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    spit(folder + "/inside", "x");
    int why = -1;
    // The rename onto a non-empty folder fails, giving PLAT_OUT_RENAME while the finished
    // temporary stays on disk.
    EXPECT_FALSE(plat_write_file(folder.c_str(), "y", 1, &why));
    EXPECT_EQ(why, PLAT_OUT_RENAME);
    EXPECT_EQ(slurp(folder + ".tmp"), "y");   // the finished bytes are not thrown away

    std::string link = s / "link";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // The link at the final name is replaced by a plain file, so the link's target keeps its text.
    EXPECT_TRUE(plat_write_file(link.c_str(), "z", 1, &why));
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(slurp(link), "z");

    struct stat st;
    // Every other write left no temporary behind; only the folder case keeps one.
    for (const std::string &tmp : {path + ".tmp", link + ".tmp", mine})
        EXPECT_NE(lstat(tmp.c_str(), &st), 0) << tmp;
    // An empty path is refused before any file is made.
    EXPECT_EQ(plat_out_open(&o, "", nullptr), nullptr);
}

// Files written in place as they grow: private, never through a link, and a pipe, folder or
// device is refused at once instead of waited on.
TEST(PlatFiles, FilesWrittenInPlaceArePlainFilesOfOurs)
{
    Scratch s;
    spit(s / "old", "old text");
    chmod((s / "old").c_str(), 0644);
    spit(s / "victim", "keep");
    ASSERT_EQ(symlink((s / "victim").c_str(), (s / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((s / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(plat_mkdir((s / "sub").c_str()));
    // Mode "w" or "wb" empties an existing file and "ab" appends; links, pipes, folders and
    // devices are refused.
    struct { const char *name, *mode; bool opens; const char *after; } cases[] = {
        {"new", "wb", true, "x"},
        {"old", "ab", true, "old textx"},
        {"old", "w", true, "x"},
        {"link", "wb", false, nullptr},
        {"pipe", "wb", false, nullptr},
        {"sub", "ab", false, nullptr},
        {"/dev/null", "wb", false, nullptr},
    };
    for (auto &c : cases) {
        std::string path = c.name[0] == '/' ? c.name : s / c.name;
        FILE *f = plat_fopen_private(path.c_str(), c.mode);
        EXPECT_EQ(f != nullptr, c.opens) << c.name << " " << c.mode;
        if (!f) continue;
        fputs("x", f);
        fclose(f);
        EXPECT_EQ(slurp(path), c.after) << c.name << " " << c.mode;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Even the old file, made 0644 above, ends up 0600 after opening.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    EXPECT_EQ(slurp(s / "victim"), "keep");
}

TEST(PlatFiles, BesideExeIsAlwaysAHeapCopy)
{
    // The result is a heap string that the caller frees; it is the executable's folder plus the
    // given name.
    char *p = plat_beside_exe("notices.txt");
    ASSERT_NE(p, nullptr);
    std::string exe = plat_exe_path();
    EXPECT_EQ(std::string(p), exe.substr(0, exe.rfind('/')) + "/notices.txt");
    free(p);
}

TEST(PlatFlavor, LateChangeWarnsOnce)
{
    // Resolving a folder before choosing the flavor makes the change late.
    EXPECT_EXIT(
        {
            plat_state_dir();
            plat_set_flavor("x");
            plat_set_flavor("x");
            exit(plat_flavor_late() ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^plat_set_flavor\\(\"x\"\\): a folder was resolved before it - the main program's "
        "may be used\n$");
}

TEST(PlatProcess, RandomBytesAndLiveness)
{
    unsigned char a[32] = {0}, b[32] = {0};
    EXPECT_TRUE(plat_random(a, sizeof a));
    EXPECT_TRUE(plat_random(b, sizeof b));
    // Two 32-byte draws matching would be all but impossible, so a match means the bytes are not
    // random.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(plat_pid_alive(plat_pid()));
    EXPECT_TRUE(plat_pid_alive(1));  // exists even when it belongs to someone else
}
