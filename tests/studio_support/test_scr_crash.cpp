// The crash reporter: children that really crash, pending reports, composing and housekeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/audit.h"
#include "foundation/plat.h"
#include "studio_support/studio_crash.h"
#include "test_files.h"

// One state folder for the whole process: the crash folder is fixed once it is first needed.
static const std::string &crash_state_dir(void)
{
    // Static locals are built on the first call, so setenv runs exactly once, before scr_dir is
    // first asked for its folder. The comma expression lets setenv run inside a static
    // initializer, and the TempDir lasts until the process exits.
    static TempDir dir;
    static bool set = (setenv("FERROWVALE_STATE_DIR", dir.path.c_str(), 1), true);
    (void)set;
    return dir.path;
}

static std::vector<std::string> crash_files(void)
{
    std::vector<std::string> names;
    // plat_list_dir calls the lambda once for each entry, passing the vector through the user
    // pointer. The lambda has no captures, so it converts to a plain function pointer.
    plat_list_dir(scr_dir(), [](const char *name, long long, void *u) {
        ((std::vector<std::string> *)u)->push_back(name);
    }, &names);
    // Sorting makes the result independent of directory order, so whole lists can be compared.
    std::sort(names.begin(), names.end());
    return names;
}

static std::string crash_slurp(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

class CrashFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The state folder is set up before scr_dir is used, then every file in the crash folder
        // is removed, so each test starts with no reports.
        crash_state_dir();
        for (auto &n : crash_files()) remove((std::string(scr_dir()) + "/" + n).c_str());
    }
};

// ---- children that crash ------------------------------------------------------------------------

#define CRASH_NO_SAN __attribute__((noinline, no_sanitize("address", "undefined")))

// noinline keeps each function as its own frame, so addr2line can name it. With the sanitizers
// off, the fault reaches the installed handler instead of a sanitizer report.
CRASH_NO_SAN static void crash_null_write(void)
{
    // Both volatile qualifiers stop the compiler from proving the store is through null and
    // removing or replacing it.
    volatile int *volatile p = nullptr;
    *p = 1;
}

CRASH_NO_SAN static void crash_abort(void) { abort(); }

CRASH_NO_SAN static void crash_throw_inner(void) { throw 42; }
// Throwing out of a noexcept function calls std::terminate, which the child routes to
// scr_terminate.
CRASH_NO_SAN static void crash_noexcept(void) noexcept { crash_throw_inner(); }

static void crash_worker_body(void *) { crash_null_write(); }
CRASH_NO_SAN static void crash_worker(void)
{
    // The fault happens on another thread, and the report must still name the faulting function
    // from that thread's stack.
    plat_thread_join(plat_thread_start(crash_worker_body, nullptr));
}

// The limit is volatile, so the compiler cannot see that the recursion ends and turn it into a
// loop.
static volatile int crash_depth_limit = 1 << 30;   // never reached: the stack ends first
CRASH_NO_SAN static int crash_recurse(int n)
{
    // The 512-byte volatile pad gives each frame real size, so the 8 MiB stack fills after at most
    // about 16 thousand calls.
    volatile char pad[512];
    pad[n % 512] = (char)n;
    if (n >= crash_depth_limit) return 0;
    // Reading pad after the recursive call returns stops it from becoming a tail call, which would
    // reuse the frame and never overflow.
    return crash_recurse(n + 1) + pad[(n + 1) % 512];
}
CRASH_NO_SAN static void crash_overflow(void)
{
    // 8 << 20 is 8 MiB, set for both the soft and the hard limit.
    rlimit lim = {8 << 20, 8 << 20};   // a stack of known size, so that the overflow is quick
    setrlimit(RLIMIT_STACK, &lim);
    crash_recurse(0);
}

// Two threads fault at once: whichever handler enters second writes nothing.
static void crash_worker_spin(void *) { crash_null_write(); }
CRASH_NO_SAN static void crash_two_at_once(void)
{
    // The worker is never joined: it and the main thread race to the null write, and the test
    // expects a single report.
    plat_thread_start(crash_worker_spin, nullptr);
    crash_null_write();
}

// Runs `fn` in a child that installed the handlers; its end status, at most 10 s later.
static int crash_child(void (*fn)(void))
{
    // The forked child inherits the state folder variable, so it writes into the same crash folder
    // the parent lists.
    pid_t pid = fork();
    if (pid == 0) {
        // The handlers are installed only in the child, so the test process itself never has them.
        scr_install();
        std::set_terminate(scr_terminate);
        fn();
        // Reached only if fn returned without crashing; exit status 3 then fails the WIFSIGNALED
        // check.
        _exit(3);
    }
    int status = 0;
    // 1000 polls 10 ms apart give the 10 s limit.
    for (int i = 0; i < 1000; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    // The child is killed and reaped, so no zombie is left behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the crashing child did not end in 10 s";
    return status;
}

// The address the program's first loaded segment asks for: 0 for a position-independent one,
// whose offsets are already what addr2line takes.
static unsigned long long crash_exe_base(const char *exe)
{
    FILE *f = fopen(exe, "rb");
    if (!f) return 0;
    Elf64_Ehdr eh;
    unsigned long long base = 0;
    // Only a fixed-address executable (ET_EXEC) gets a nonzero base; a position-independent one is
    // ET_DYN and keeps 0.
    if (fread(&eh, sizeof eh, 1, f) == 1 && eh.e_type == ET_EXEC) {
        for (int i = 0; i < eh.e_phnum; i++) {
            Elf64_Phdr ph;
            // Program header i lies at e_phoff + i * e_phentsize; a failed seek or short read ends
            // the search with base still 0.
            if (fseek(f, (long)(eh.e_phoff + (uint64_t)i * eh.e_phentsize), SEEK_SET) != 0 || fread(&ph, sizeof ph, 1, f) != 1) break;
            if (ph.p_type == PT_LOAD) {
                // The first loadable segment's address is rounded down to a 4 KiB page, for
                // example 0x400040 becomes 0x400000.
                base = ph.p_vaddr & ~0xfffull;
                break;
            }
        }
    }
    fclose(f);
    return base;
}

// The function names addr2line gives for the frames of this program.
static std::string crash_resolve(const std::string &raw)
{
    char exe[1024];
    // readlink does not write a terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = 0;
    // Only the file name is kept, to pick the frames of this program and skip those in shared
    // libraries.
    const char *base = strrchr(exe, '/') + 1;
    unsigned long long load = crash_exe_base(exe);
    std::string offsets;
    size_t at = raw.find("frames:\n");
    // At most 12 frames are read after "frames:". Each one must start with '#' right after a
    // newline, otherwise the frame list has ended.
    for (int k = 0; k < 12 && at != std::string::npos; k++) {
        size_t line = raw.find('#', at);
        if (line == std::string::npos || raw.compare(line - 1, 1, "\n") != 0) break;
        size_t end = raw.find('\n', line);
        std::string l = raw.substr(line, end - line);
        size_t plus = l.find("+0x");
        // A return address may lie just past its caller's last call: one byte back is inside.
        char off[40];
        if (l.find(std::string(" ") + base + "+0x") != std::string::npos) {
            // The hex offset after "+0x" is added to the load base, minus one; base 0x400000 and
            // offset 0x1234 give 0x401233.
            snprintf(off, sizeof off, " 0x%llx", load + strtoull(l.c_str() + plus + 3, nullptr, 16) - 1);
            offsets += off;
        }
        at = end;
    }
    // -f prints the function name for each address and -C demangles it, so the output can be
    // searched for a plain function name.
    std::string cmd = std::string("addr2line -f -C -e ") + exe + offsets;
    std::string names;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (fgets(buf, sizeof buf, p)) names += buf;
        pclose(p);
    }
    return names;
}

// One child that crashes in `fn`: it ends by `sig` and leaves exactly one raw report whose
// frames addr2line resolves to `where`.
static void crash_check(void (*fn)(void), int sig, const char *why, const char *where)
{
    int status = crash_child(fn);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    std::vector<std::string> names = crash_files();
    // Exactly one report is expected, including in the case where two threads fault at once.
    ASSERT_EQ(names.size(), 1u);
    // The name must be as long as the pattern crash-YYYYMMDD-HHMMSS.raw, which is 25 characters.
    EXPECT_EQ(names[0].size(), strlen("crash-YYYYMMDD-HHMMSS.raw"));
    EXPECT_EQ(names[0].compare(0, 6, "crash-"), 0);
    std::string path = std::string(scr_dir()) + "/" + names[0];
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The report must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string raw = crash_slurp(path);
    // The first 25 bytes are the format line and the start of the time line.
    EXPECT_EQ(raw.compare(0, 25, "ferrowvale-crash 1\nwhen: "), 0) << raw.substr(0, 200);
    EXPECT_NE(raw.find("\nversion: 1.2.1 (build 2026-10-16 f9762e28)\n"), std::string::npos);
    EXPECT_NE(raw.find(why), std::string::npos);
    EXPECT_NE(raw.find("\nframes:\n#0 "), std::string::npos);
    EXPECT_NE(raw.find("\nmodules:\n"), std::string::npos);
    // On failure the first 1500 bytes of the report are printed to show which frames were found.
    EXPECT_NE(crash_resolve(raw).find(where), std::string::npos) << raw.substr(0, 1500);
}

TEST_F(CrashFolder, NullWrite) { crash_check(crash_null_write, SIGSEGV, "why: signal\nexception: signal 11\n", "crash_null_write"); }
TEST_F(CrashFolder, Abort) { crash_check(crash_abort, SIGABRT, "why: abort\n", "crash_abort"); }
TEST_F(CrashFolder, ExceptionThroughNoexcept) { crash_check(crash_noexcept, SIGABRT, "why: terminate\n", "crash_noexcept"); }
TEST_F(CrashFolder, FaultOnAWorkerThread) { crash_check(crash_worker, SIGSEGV, "why: signal\n", "crash_null_write"); }
TEST_F(CrashFolder, TwoFaultsWriteOneReport) { crash_check(crash_two_at_once, SIGSEGV, "why: signal\n", "crash_null_write"); }
TEST_F(CrashFolder, StackOverflow) { crash_check(crash_overflow, SIGSEGV, "why: signal\n", "crash_recurse"); }

TEST_F(CrashFolder, WriteNowCutsAtTheBuffersEnd)
{
    // A 30000-byte reason is longer than the report can hold, so the written file stops at 23999
    // bytes.
    std::string reason(30000, 'r');
    scr_write_now(reason.c_str());
    std::vector<std::string> names = crash_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(crash_slurp(std::string(scr_dir()) + "/" + names[0]).size(), 23999u);
}

// ---- pending, composing, housekeeping -----------------------------------------------------------

static void crash_put(const char *name, const std::string &text)
{
    write_text(std::string(scr_dir()) + "/" + name, text);
}

TEST_F(CrashFolder, PendingPicksTheGreaterName)
{
    char path[1400], when[40];
    // An empty folder has nothing pending, and the call returns 0.
    EXPECT_EQ(scr_pending(path, sizeof path, when, sizeof when), 0);
    crash_put("crash-20260501-100000.raw", "a");
    crash_put("crash-20260502-100000.raw", "b");
    // A .done file is never pending; among the .raw files the greater name, which is the later
    // timestamp, is picked.
    crash_put("crash-20260503-100000.raw.done", "c");
    ASSERT_EQ(scr_pending(path, sizeof path, when, sizeof when), 1);
    EXPECT_EQ(std::string(path), std::string(scr_dir()) + "/crash-20260502-100000.raw");
    EXPECT_EQ(strlen(when), 16u);
    // Composing with no output buffer still renames the raw file to .raw.done and writes a .txt
    // beside it, so the older report becomes the pending one.
    ASSERT_TRUE(scr_compose(path, "", nullptr, 0));
    ASSERT_EQ(scr_pending(path, sizeof path, when, sizeof when), 1);
    EXPECT_EQ(std::string(path), std::string(scr_dir()) + "/crash-20260501-100000.raw");
    std::vector<std::string> names = crash_files();
    EXPECT_NE(std::find(names.begin(), names.end(), "crash-20260502-100000.raw.done"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "crash-20260502-100000.txt"), names.end());

    // "crash-zz.raw" sorts after every name made of digits, so it is picked; its name holds no
    // readable time, which gives "?".
    crash_put("crash-zz.raw", "d");
    ASSERT_EQ(scr_pending(path, sizeof path, when, sizeof when), 1);
    EXPECT_STREQ(when, "?");
}

TEST_F(CrashFolder, AnUnreadableRawFileStaysPending)
{
    std::string dir = std::string(scr_dir()) + "/crash-20260501-100000.raw";
    // A directory with a .raw name cannot be read, so composing fails and leaves it in place,
    // still pending.
    ASSERT_TRUE(plat_mkdir(dir.c_str()));   // not a regular file: it does not read
    char txt[1400];
    EXPECT_FALSE(scr_compose(dir.c_str(), "", txt, sizeof txt));
    EXPECT_TRUE(plat_dir_is(dir.c_str()));
    rmdir(dir.c_str());
}

// Sets TZ for the object's lifetime and afterwards restores the earlier value, or unsets it if
// there was none; tzset makes the C library read the change.
struct crash_tz_t {
    std::string saved;
    bool had;
    crash_tz_t(const char *tz)
    {
        const char *v = getenv("TZ");
        had = v != nullptr;
        saved = v ? v : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~crash_tz_t()
    {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

// The log section of a composed report, one record a line.
static std::vector<std::string> crash_compose_log(const std::string &audit)
{
    // The audit reader is pointed at the test folder only while composing, then set back to the
    // default with null.
    audit_set_dir(audit.c_str());
    // A minimal raw report, crashed at 10:00:00 UTC.
    crash_put("crash-20260501-100000.raw", "ferrowvale-crash 1\nwhen: 2026-05-01T10:00:00Z\nwhy: signal\n");
    std::string raw = std::string(scr_dir()) + "/crash-20260501-100000.raw";
    char txt[1400];
    EXPECT_TRUE(scr_compose(raw.c_str(), "GL 4.6", txt, sizeof txt));
    audit_set_dir(nullptr);
    std::string text = crash_slurp(txt);
    EXPECT_NE(text.find("\nversion information:\nFerrowvale Studio 1.2.1"), std::string::npos);
    EXPECT_NE(text.find("Display: GL 4.6\n"), std::string::npos);
    size_t at = text.find("\nlog (the last 200 records before it");
    std::vector<std::string> lines;
    if (at == std::string::npos) return lines;
    // Skips the rest of the heading line; every line after it, up to the end of the text, is one
    // record.
    at = text.find('\n', at + 1) + 1;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

static std::string crash_rec(const char *ts, int n)
{
    char buf[200];
    snprintf(buf, sizeof buf, "{\"ts\":\"%s\",\"seq\":%d,\"act\":\"a\"}\n", ts, n);
    return buf;
}

TEST_F(CrashFolder, ComposeKeepsRecordsUpToTheCrashSecond)
{
    // In a zone four hours ahead of UTC, local 14:00:00 is the crash second 10:00:00 UTC.
    crash_tz_t tz("Asia/Dubai");
    TempDir audit;
    std::string day;
    for (int i = 0; i < 250; i++) day += crash_rec("2026-05-01T13:59:00.000+04:00", i);
    // A record at .999 of the crash second is kept, and the one at 14:00:01.000 is dropped. That
    // leaves 251 records (seq 0 to 249, then 1000); the last 200 begin at seq 51.
    day += crash_rec("2026-05-01T14:00:00.999+04:00", 1000);
    day += crash_rec("2026-05-01T14:00:01.000+04:00", 1001);
    write_text(audit / "audit-2026-05-01.jsonl", day);
    std::vector<std::string> log = crash_compose_log(audit.path);
    ASSERT_EQ(log.size(), 200u);
    EXPECT_NE(log.front().find("\"seq\":51,"), std::string::npos) << log.front();
    EXPECT_NE(log.back().find("\"seq\":1000,"), std::string::npos) << log.back();
}

TEST_F(CrashFolder, ComposeReadsTheNewestEightDays)
{
    TempDir audit;
    // There are nine day files, each with one record whose seq is the day number. Reading only the
    // newest eight skips day 1, so the first record kept has seq 2.
    for (int d = 1; d <= 9; d++) {
        char name[40];
        snprintf(name, sizeof name, "audit-2026-04-%02d.jsonl", d);
        write_text(audit / name, crash_rec("2026-04-01T00:00:00.000+00:00", d));
    }
    std::vector<std::string> log = crash_compose_log(audit.path);
    ASSERT_EQ(log.size(), 8u);
    EXPECT_NE(log.front().find("\"seq\":2,"), std::string::npos) << log.front();
}

TEST_F(CrashFolder, ComposeReadsTheTailOfABigDay)
{
    TempDir audit;
    std::string day, pad(70000, 'p');
    while (day.size() < 3u << 20) day += "{\"ts\":\"2026-04-01T00:00:00.000+00:00\",\"act\":\"a\",\"msg\":\"" + pad + "\"}\n";
    write_text(audit / "audit-2026-04-01.jsonl", day);
    std::vector<std::string> log = crash_compose_log(audit.path);
    ASSERT_GT(log.size(), 2u);
    EXPECT_LT(log.size(), 40u);
    EXPECT_EQ(log.front(), "{\"unreadable\":true}");
    EXPECT_EQ(log.back().compare(0, 7, "{\"ts\":\""), 0);
}

TEST_F(CrashFolder, ComposedReportCarriesNoPersonalData)
{
    TempDir audit;
    // Each record puts a path, a person's name, g-code, a machine name or an address in a
    // different member; none of them may be left in the scrubbed log.
    const char *day =
        R"({"ts":"2026-04-01T00:00:00.000+00:00","act":"file.open","msg":"opened /home/anna/jobs/bracket v2.nc","data":{"path":"/home/anna/x.nc"}})" "\n"
        R"({"ts":"2026-04-01T00:00:01.000+00:00","act":"ai.chat.send","msg":"please mill my secret flange","who":{"kind":"user","name":"Anna Meier"}})" "\n"
        R"({"ts":"2026-04-01T00:00:02.000+00:00","act":"mdi","msg":"sent G1 X20 Y30 F500","mc":"Annas Mill"})" "\n"
        R"({"ts":"2026-04-01T00:00:03.000+00:00","act":"mail","msg":"reply to anna.meier@example.org","data":{"note":"C:\\Users\\anna\\part.step"}})" "\n";
    write_text(audit / "audit-2026-04-01.jsonl", day);
    std::vector<std::string> log = crash_compose_log(audit.path);
    ASSERT_EQ(log.size(), 4u);
    std::string all;
    for (auto &l : log) all += l + "\n";
    for (const char *secret : {"/home/anna", "bracket", "secret flange", "Anna Meier", "G1 X20", "Annas Mill",
                               "anna.meier@example.org", "Users", "part.step"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(CrashFolder, HousekeepingKeepsThirtyDaysToTheSecond)
{
    // Up to three attempts are made, because the check depends on the clock not moving on to the
    // next second during the run.
    for (int attempt = 0; attempt < 3; attempt++) {
        SetUp();
        time_t now = (time_t)plat_utc();
        char kept[64], gone[64];
        // 2592000 s is 30 days. A report exactly 30 days old is kept and one a second older is
        // removed, while notes.txt, which does not match the name pattern, stays.
        time_t a = now - 2592000, b = now - 2592001;
        strftime(kept, sizeof kept, "crash-%Y%m%d-%H%M%S.txt", gmtime(&a));
        strftime(gone, sizeof gone, "crash-%Y%m%d-%H%M%S.raw.done", gmtime(&b));
        crash_put(kept, "k");
        crash_put(gone, "g");
        crash_put("notes.txt", "n");
        scr_housekeep();
        // If the second has changed, the two ages are one second off from what was set, so the run
        // is repeated.
        if ((time_t)plat_utc() != now) continue;   // the second turned meanwhile: once more
        std::vector<std::string> names = crash_files();
        EXPECT_EQ(names, (std::vector<std::string>{kept, "notes.txt"}));
        return;
    }
}
