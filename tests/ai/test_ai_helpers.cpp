// The tool-call helpers that need no twin: paths, argument checks, the G-code value reader, line
// ranges, argument readers, the wait limit, the speed rule, answers cut at their sizes, file
// copies and requests after the call let go of its machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "ai/ai_helpers.h"
#include "foundation/json.h"
#include "test_files.h"

namespace {

// Owns one parsed tree: the text is parsed at construction and freed at destruction. The tests
// assert that root is non-null before they read it.
struct HelperJson {
    json_node *root;
    explicit HelperJson(const char *text) : root(json_parse(text, nullptr, 0)) {}
    ~HelperJson() { json_free(root); }
};

// Reads the whole file through file_bytes into a string byte for byte, so zero bytes and line ends
// survive.
std::string helper_slurp(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

// Binary mode writes the bytes unchanged. A failed ASSERT_NE here only returns from this helper,
// and the calling test runs on.
void helper_spit(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}   // namespace

// A null tail means the path must pass. Otherwise the error must be the path followed by that
// tail. "D::x" fails although it starts with a drive letter, and "COM0.txt" and "lpt10.png" pass
// while "dir/Com7" is refused.
TEST(AiPaths, OnlyFilesOnThisComputersOwnDisks)
{
    const char *network = " is a network or device path: only files on this computer's own disks";
    const char *colon = ": a colon only after a drive letter (C:\\...)";
    const char *device = " names a device, not a file";
    struct {
        const char *path, *tail;
    } cases[] = {
        {"D:\\parts\\a.stl", nullptr}, {"D::x", colon},        {"9:y", colon},         {"\\\\nas\\s", network},
        {"//x/y", network},            {"out/aux.stl", device}, {"conout$", device},   {"COM0.txt", nullptr},
        {"lpt10.png", nullptr},        {"dir/Com7", device},   {"console.txt", nullptr}, {"", nullptr},
        {"/\\mixed", network},         {"a/b:c", colon},
    };
    for (auto &k : cases) {
        char err[300] = "";
        bool ok = path_safe(k.path, err, sizeof err);
        EXPECT_EQ(ok, k.tail == nullptr) << k.path;
        if (k.tail) {
            EXPECT_EQ(std::string(err), std::string(k.path) + k.tail);
        }
    }
    // A null path is accepted even with no error buffer at all.
    EXPECT_TRUE(path_safe(nullptr, nullptr, 0));
}

// An empty path, a folder given with false, and /dev/null are refused. A folder given with true,
// an existing file, and a file not yet made are accepted.
TEST(AiPaths, LocalPathsAreFilesOrFoldersWhenAsked)
{
    TempDir d;
    helper_spit(d / "a.nc", "G0 X1\n");
    char err[300];
    EXPECT_FALSE(path_local("", false, err, sizeof err));
    EXPECT_STREQ(err, "no path given");
    EXPECT_FALSE(path_local(d.path.c_str(), false, err, sizeof err));
    EXPECT_EQ(std::string(err), d.path + " is a folder, not a file");
    EXPECT_TRUE(path_local(d.path.c_str(), true, err, sizeof err));
    EXPECT_TRUE(path_local((d / "a.nc").c_str(), false, err, sizeof err));
    EXPECT_TRUE(path_local((d / "new.nc").c_str(), false, err, sizeof err));
    EXPECT_FALSE(path_local("/dev/null", false, err, sizeof err));
    EXPECT_STREQ(err, "/dev/null is not a plain file");
}

// Going by the cases, the values under "title" and "gcode" are not checked as paths, but "export",
// "mode", each element of the "files" array and the nested "opts.out" are. The error starts with
// the nearest key. "mode":"a:b" passes because a single letter before the colon reads as a drive.
TEST(AiArgs, EveryStringIsCheckedByItsKey)
{
    struct {
        const char *args, *error;
    } cases[] = {
        {"{\"export\":\"//nas/x.stl\"}", "export: //nas/x.stl is a network or device path: only files on this computer's own disks"},
        {"{\"title\":\"//nas/x.stl\"}", nullptr},
        {"{\"gcode\":\"\\\\\\\\srv\\\\x\"}", nullptr},
        {"{\"mode\":\"//nas/x.stl\"}", "mode: //nas/x.stl is a network or device path: only files on this computer's own disks"},
        {"{\"files\":[\"a.nc\",\"C:x:y\"]}", "files: C:x:y: a colon only after a drive letter (C:\\...)"},
        {"{\"opts\":{\"out\":\"nul.txt\"}}", "out: nul.txt names a device, not a file"},
        {"{\"n\":3,\"b\":true,\"z\":null,\"mode\":\"a:b\"}", nullptr},
    };
    for (auto &k : cases) {
        HelperJson j(k.args);
        ASSERT_NE(j.root, nullptr) << k.args;
        char err[1500] = "";
        EXPECT_EQ(args_safe(j.root, nullptr, err, sizeof err), k.error == nullptr) << k.args;
        if (k.error) {
            EXPECT_STREQ(err, k.error);
        }
    }
}

// The arg_ readers fall back to the default when the value has another kind. A string keeps bool's
// default, and a number counts as true only when it is nonzero. jstr, jnum and jflag take dotted
// paths, and jflag is false for a string or a null root.
TEST(AiArgs, ReadersTakeOnlyTheirKinds)
{
    HelperJson j("{\"s\":\"x\",\"n\":0,\"two\":2,\"t\":true,\"f\":false,\"deep\":{\"on\":1,\"off\":0,\"name\":\"m\"}}");
    struct {
        const char *key;
        bool def, want;
    } bools[] = {{"s", true, true}, {"s", false, false}, {"n", true, false}, {"two", false, true},
                 {"t", false, true}, {"f", true, false}, {"none", true, true}};
    for (auto &k : bools) EXPECT_EQ(arg_bool(j.root, k.key, k.def), k.want) << k.key;
    EXPECT_STREQ(arg_str(j.root, "s", "d"), "x");
    EXPECT_STREQ(arg_str(j.root, "n", "d"), "d");
    EXPECT_EQ(arg_num(j.root, "two", 5), 2);
    EXPECT_EQ(arg_num(j.root, "s", 5), 5);
    EXPECT_STREQ(jstr(j.root, "deep.name", ""), "m");
    EXPECT_EQ(jnum(j.root, "deep.on", 9), 1);
    EXPECT_TRUE(jflag(j.root, "deep.on"));
    EXPECT_FALSE(jflag(j.root, "deep.off"));
    EXPECT_FALSE(jflag(j.root, "deep.name"));
    EXPECT_FALSE(jflag(nullptr, "x"));
}

// Each case gives the index just past the value, or 0 when there is none. Brackets nest ("[1+[2]]"
// gives 7), and an unclosed one gives 0. "-12.25X" stops at 6, before the X, and "7." takes both
// characters.
TEST(AiGcode, ValueEnds)
{
    struct {
        const char *text;
        size_t end;
    } cases[] = {
        {"[1+[2]]", 7}, {"[1", 0}, {"#<abc>", 6}, {"#12", 3}, {"#x", 0}, {"+.5", 3}, {".", 0},
        {"-12.25X", 6}, {"7.", 2}, {"#<ab", 0}, {"", 0},
    };
    for (auto &k : cases) EXPECT_EQ(gc_value(k.text, 0, strlen(k.text)), k.end) << k.text;
    // The start is offset 1 and the result is an index into the whole text: "10" in "X10Y" ends at
    // 3.
    EXPECT_EQ(gc_value("X10Y", 1, 4), 3u);
}

// Of the seven ranges, {0, 9} leaves no trace in the record and is not counted, so the counter
// reaches 6. After four written ranges, the rest show only as one trailing "...".
TEST(AiTexts, RangesStopAfterFour)
{
    char record[120] = "";
    int counter = 0;
    int ranges[7][2] = {{3, 5}, {7, 7}, {0, 9}, {10, 12}, {20, 21}, {30, 30}, {40, 41}};
    for (auto &r : ranges) range_add(record, r[0], r[1], &counter);
    EXPECT_STREQ(record, "3-5, 7, 10-12, 20-21, ...");
    EXPECT_EQ(counter, 6);
    char full[120];
    // There are 96 'x' characters, one past the 95 the record may hold.
    memset(full, 'x', 96);
    full[96] = 0;
    int n = 0;
    range_add(full, 1, 2, &n);
    EXPECT_EQ(n, 0) << "a record over 95 characters takes nothing more";
}

// fail returns false and keeps 799 characters of the message. say keeps 1499.
TEST(AiTexts, AnswersAreCutAtTheirSizes)
{
    ai_call *c = new ai_call{};
    std::string long_text(3000, 'a');
    EXPECT_FALSE(fail(c, "%s", long_text.c_str()));
    EXPECT_EQ(strlen(c->error), 799u);
    say(c, "%s", long_text.c_str());
    EXPECT_EQ(strlen(c->text), 1499u);
    EXPECT_STREQ(who(c), "practice machine sandbox (the user does not see it)");
    snprintf(c->machine_name, sizeof c->machine_name, "window");
    // a is compared only after the second call, so the text from the first who call must still
    // read "window" once the name has changed.
    const char *a = who(c);
    snprintf(c->machine_name, sizeof c->machine_name, "sandbox-b");
    const char *b = who(c);
    EXPECT_STREQ(a, "the user's machine (window)");
    EXPECT_STREQ(b, "practice machine sandbox-b (the user does not see it)");
    EXPECT_EQ(error_next(7), nullptr);
    // did appends each item as a JSON string, escaping the quote, and puts commas between items.
    EXPECT_STREQ(error_next(46), "the machine must be homed first: machine_control {action: \"home\"}");
    jb_buf list = {};
    did(&list, "one");
    did(&list, "t\"wo");
    EXPECT_STREQ(list.text, "\"one\",\"t\\\"wo\"");
    jb_free(&list);
    delete c;
}

// The limit is read once a process: each value in a process of its own.
TEST(AiWait, LimitFromTheEnvironment)
{
    // The threadsafe style runs every EXPECT_EXIT in a freshly started copy of the test program,
    // so each value is read in a process that has not read the limit yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char *value, *shown;
    } cases[] = {{"600", "wait 600\n"}, {"601", "wait 45\n"}, {"0.5", "wait 0.5\n"}, {"x1", "wait 45\n"},
                 {"12.5", "wait 12.5\n"}, {"-3", "wait 45\n"}};
    for (auto &k : cases) {
        // The child sets the variable to 1 and asks again. The expected "again" value equals the
        // first one, so only the first read counts. Values above 600, negative values and
        // non-numbers all give 45.
        EXPECT_EXIT(
            {
                setenv("FERROWVALE_WAIT_MAX_S", k.value, 1);
                fprintf(stderr, "wait %g\n", wait_max());
                setenv("FERROWVALE_WAIT_MAX_S", "1", 1);
                fprintf(stderr, "again %g\n", wait_max());
                exit(0);
            },
            testing::ExitedWithCode(0), std::string(k.shown) + "again " + std::string(k.shown).substr(5))
            << k.value;
    }
}

TEST(AiSpeed, ChangeHelpsOnlyWithRoomAndADifference)
{
    struct {
        double best, limit_best, limit_now, programmed, loaded;
        bool helps;
        double margin;
    } cases[] = {
        {12000, 3.0, 2.0, 10000, 9900, true, 100},    // margin: the load's drop
        {10040, 3.0, 2.0, 10000, 9990, false, 50},    // within 0.5 % of the programmed speed
        {12000, 2.9, 2.0, 10000, 9990, false, 50},    // less than 1.5 times the limit
        {12000, 3.0, 0, 10000, 9990, false, 50},      // no limit now
        {9000, 3.0, 2.0, 0, 8000, true, 90},          // no programmed speed: the loaded one
        {50, 3.0, 2.0, 0, 0, true, 1},                // at least 1
        {0, 3.0, 2.0, 10000, 9990, false, 50},
    };
    for (auto &k : cases) {
        // Starting at -1 shows that speed_helps writes the margin even when it returns false,
        // since every case expects a non-negative margin.
        double margin = -1;
        EXPECT_EQ(speed_helps(k.best, k.limit_best, k.limit_now, k.programmed, k.loaded, &margin), k.helps) << k.best;
        EXPECT_DOUBLE_EQ(margin, k.margin) << k.best;
    }
}

// The 200000-byte copy must replace "old" entirely. A missing source, a folder, or a size cap that
// is still in force all make the copy fail.
TEST(AiFiles, CopyReplacesWholeOrNotAtAll)
{
    TempDir d;
    std::string from = d / "from.bin", to = d / "to.bin";
    std::string big(200000, 'q');
    helper_spit(from, big);
    helper_spit(to, "old");
    ASSERT_TRUE(copy_file(from.c_str(), to.c_str()));
    EXPECT_EQ(helper_slurp(to), big);
    helper_spit(to, "old");
    EXPECT_FALSE(copy_file((d / "missing").c_str(), to.c_str()));
    EXPECT_FALSE(copy_file(d.path.c_str(), to.c_str())) << "a folder is no file to copy";
    {
        FileSizeCap cap(1000);
        EXPECT_FALSE(copy_file(from.c_str(), to.c_str()));
    }
    EXPECT_EQ(helper_slurp(to), "old") << "a failed copy leaves the old file whole";
    // name_ok accepts letters, digits, '-' and '_'. It refuses an empty name, a dot, and the
    // 21-character name.
    EXPECT_TRUE(name_ok("sandbox-b_2"));
    EXPECT_FALSE(name_ok(""));
    EXPECT_FALSE(name_ok("a.b"));
    EXPECT_FALSE(name_ok("abcdefghij0123456789x"));
    EXPECT_TRUE(ends_ci("part.NGC", ".ngc"));
    // A text shorter than the suffix never matches, and the comparison ignores case.
    EXPECT_FALSE(ends_ci("nc", ".nc"));
}

// The test uses the pool's last slot and resets it before and after, so no state carries into
// other tests.
TEST(AiRequests, NothingGoesOutAfterTheCallLetGo)
{
    ai_tools_init(nullptr, nullptr);
    ai_call *c = new ai_call{};
    ai_machine *m = &pool.machines[AI_MACHINES - 1];
    *m = ai_machine{};
    snprintf(m->name, sizeof m->name, "sandbox-x");
    c->call_no = 7;
    m->busy = 7;
    c->machine = m;
    // busy equals call_no, so release_twin frees the slot and marks the call released. After that,
    // rq and rqj refuse with twin_error.
    release_twin(c);
    EXPECT_EQ(m->busy, 0u);
    EXPECT_TRUE(c->released);
    EXPECT_EQ(rq(c, "{\"cmd\":\"state\"}", 5), nullptr);
    EXPECT_STREQ(c->twin_error, "this call let go of its twin already (a tool's bug: ask before release_twin)");
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"state\"}");
    EXPECT_EQ(rqj(c, &b, 5), nullptr);
    EXPECT_EQ(b.text, nullptr) << "the builder is freed all the same";
    // A slot that another call took meanwhile stays with it.
    c->released = 0;
    // busy 8 no longer matches call_no 7, so release_twin must leave both the slot and the
    // released flag as they are.
    m->busy = 8;
    release_twin(c);
    EXPECT_EQ(m->busy, 8u);
    EXPECT_FALSE(c->released);
    *m = ai_machine{};
    delete c;
}
