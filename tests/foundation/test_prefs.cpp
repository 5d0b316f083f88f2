// Settings store: values as JSON text, the file it writes, and saves from several processes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/prefs.h"
#include "test_util.h"

namespace {

// JSON text of a stored value read through a 256-byte buffer, or "<unset>" when prefs_raw reports
// nothing.
std::string raw(const char *key)
{
    char buf[256];
    return prefs_raw(key, buf, sizeof buf) ? buf : "<unset>";
}

// Each test gets its own empty state folder and a freshly loaded store.
class Prefs : public ::testing::Test {
protected:
    // Scratch deletes the folder and EnvGuard restores the variables when the fixture goes away,
    // so no test sees another's settings file.
    Scratch state;
    EnvGuard env;
    std::string file = state / "settings.json";
    void SetUp() override
    {
        // Other state and work folder variables are cleared so that only FERROWVALE_STATE_DIR
        // decides where settings.json lives.
        for (auto v : {"KR5TWIN_STATE_DIR", "FERROWVALE_WORKDIR", "KR5TWIN_WORKDIR"})
            env.set(v, nullptr);
        env.set("FERROWVALE_STATE_DIR", state.dir.c_str());
        // Loaded after the environment is set, so each test starts from its own empty folder.
        prefs_load();
    }
};

// Keys split into section and name at the dot; each section gets one line, sections in key order,
// and prefs_file reports the path written.
TEST_F(Prefs, WritesOneLinePerSection)
{
    prefs_set_num("audit.level", 2);
    prefs_set_str("ui.language", "de");
    ASSERT_TRUE(prefs_save("operator"));
    EXPECT_EQ(slurp(file), "{\n \"audit\": {\"level\": 2},\n \"ui\": {\"language\": \"de\"}\n}\n");
    EXPECT_STREQ(prefs_file(), file.c_str());

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Keys split at the first dot, so "ui.win.max" lands in section ui as "win.max". Names within a
// section are sorted and quotes escaped. A key with no dot is held in memory and readable at once,
// but it is not written, so after reloading only 4 settings remain.
TEST_F(Prefs, SettingsOfASectionShareALineInKeyOrder)
{
    prefs_set_str("ui.units", "metric");
    prefs_set_str("ui.language", "d\"e");
    prefs_set_num("ai.http_port", 8080);
    prefs_set_bool("ui.win.max", true);
    prefs_set_str("nodot", "x");
    ASSERT_TRUE(prefs_save(nullptr));
    EXPECT_EQ(slurp(file), "{\n \"ai\": {\"http_port\": 8080},\n"
                           " \"ui\": {\"language\": \"d\\\"e\", \"units\": \"metric\", \"win.max\": true}\n}\n");
    EXPECT_EQ(raw("nodot"), "\"x\"");
    prefs_load();
    EXPECT_EQ(raw("nodot"), "<unset>");
    EXPECT_TRUE(prefs_bool("ui.win.max", false));
    EXPECT_EQ(prefs_count(), 4);
}

// With no settings the file holds just "{}" and a newline.
TEST_F(Prefs, EmptyStoreWritesAnEmptyObject)
{
    ASSERT_TRUE(prefs_save(nullptr));
    EXPECT_EQ(slurp(file), "{}\n");
}

// The texts match what printf's %g gives, six significant digits (0.1234567 becomes 0.123457, 1e20
// becomes 1e+20). NaN and both infinities become JSON null.
TEST_F(Prefs, NumbersAreStoredAsJsonText)
{
    struct { double x; const char *text; } cases[] = {
        {3, "3"}, {2.5, "2.5"}, {1e20, "1e+20"}, {0.1234567, "0.123457"}, {-42, "-42"},
        {NAN, "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
    };
    for (auto &c : cases) {
        prefs_set_num("t.n", c.x);
        EXPECT_EQ(raw("t.n"), c.text) << c.x;
    }
}

// A NaN is saved as null, so the file still parses and the other setting survives. The null entry
// still counts (2 settings), but prefs_num gives the default 7 for it.
TEST_F(Prefs, NonFiniteNumbersKeepTheFileReadable)
{
    prefs_set_str("ui.language", "de");
    prefs_set_num("view.zoom", NAN);
    ASSERT_TRUE(prefs_save(nullptr));
    prefs_load();
    char buf[16];
    EXPECT_STREQ(prefs_str("ui.language", "", buf, sizeof buf), "de");
    EXPECT_EQ(prefs_num("view.zoom", 7), 7);
    EXPECT_EQ(prefs_count(), 2);
}

// Getters convert across kinds: a number is a bool by being nonzero, true reads as 1, and a string
// is neither bool nor number, so the default wins. A number is no string either ("dflt").
// prefs_str cuts the result to the 4-byte buffer ("dfl", "hel") and gives "" for a missing key
// with a null default.
TEST_F(Prefs, GettersReadTheirKindOrGiveTheDefault)
{
    prefs_set_num("a.zero", 0);
    prefs_set_num("a.two", 2);
    prefs_set_bool("a.yes", true);
    prefs_set_str("a.word", "hello");
    char buf[4];
    EXPECT_FALSE(prefs_bool("a.zero", true));
    EXPECT_TRUE(prefs_bool("a.two", false));
    EXPECT_TRUE(prefs_bool("a.word", true));
    EXPECT_FALSE(prefs_bool("a.word", false));
    EXPECT_EQ(prefs_num("a.yes", 0), 1);
    EXPECT_EQ(prefs_num("a.word", -1), -1);
    EXPECT_EQ(prefs_num("a.missing", -1), -1);
    EXPECT_STREQ(prefs_str("a.two", "dflt", buf, sizeof buf), "dfl");
    EXPECT_STREQ(prefs_str("a.word", nullptr, buf, sizeof buf), "hel");
    EXPECT_STREQ(prefs_str("a.missing", nullptr, buf, sizeof buf), "");
    EXPECT_TRUE(prefs_has("a.word"));
    EXPECT_FALSE(prefs_has("a.missing"));

    // prefs_at walks settings in the order they were set here: index 3 is the fourth, a.word,
    // shown as its JSON text; 4 and -1 are out of range.
    char key[64], value[64];
    ASSERT_TRUE(prefs_at(3, key, sizeof key, value, sizeof value));
    EXPECT_STREQ(key, "a.word");
    EXPECT_STREQ(value, "\"hello\"");
    EXPECT_FALSE(prefs_at(4, key, sizeof key, value, sizeof value));
    EXPECT_FALSE(prefs_at(-1, key, sizeof key, value, sizeof value));
}

// Only two levels are read: top-level values that are not objects ("version", "list") are dropped.
// Deeper objects and arrays are kept as compact JSON text under their section key, with numbers
// rewritten (2.50 becomes 2.5), leaving three settings.
TEST_F(Prefs, LoadsTheTwoLevelShapeAndIgnoresTheRest)
{
    spit(file, "{\"version\": 3, \"ui\": {\"language\": \"fr\", \"win\": {\"w\": 3, \"h\": [1, 2.50]}},"
               " \"x\": {\"n\": null}, \"list\": [1]}");
    prefs_load();
    EXPECT_EQ(prefs_count(), 3);
    EXPECT_EQ(raw("ui.language"), "\"fr\"");
    EXPECT_EQ(raw("ui.win"), "{\"w\":3,\"h\":[1,2.5]}");
    EXPECT_EQ(raw("x.n"), "null");
    EXPECT_FALSE(prefs_has("version"));
}

// A file that does not parse loads as an empty store, and the next save writes the whole file
// anew.
TEST_F(Prefs, ABrokenFileGivesAnEmptyStoreAndIsReplacedOnSave)
{
    spit(file, "{\"ui\": {\"language\": \"fr\"");
    prefs_load();
    EXPECT_EQ(prefs_count(), 0);
    prefs_set_str("ui.language", "de");
    ASSERT_TRUE(prefs_save(nullptr));
    EXPECT_EQ(slurp(file), "{\n \"ui\": {\"language\": \"de\"}\n}\n");
}

TEST_F(Prefs, AtMost128Settings)
{
    for (int i = 0; i < 130; i++) prefs_set_num(("k.n" + std::to_string(1000 + i)).c_str(), i);
    EXPECT_EQ(prefs_count(), 128);
    EXPECT_EQ(prefs_num("k.n1127", -1), 127);
    EXPECT_EQ(prefs_num("k.n1128", -1), -1);
}

// The rows show case being ignored (ai.Token, gpg.Passphrase) and forms such as api_keys and
// x-auth counting as secret, while ai.tokens, ui.keyboard and doc.author do not.
TEST_F(Prefs, SecretKeys)
{
    struct { const char *key; bool secret; } cases[] = {
        {"ai.token", true}, {"ai.api_key", true}, {"api_keys", true}, {"x-auth", true},
        {"x.password", true}, {"ai.Token", true}, {"ai.client_secret", true}, {"gpg.Passphrase", true},
        {"cloud.credentials", true}, {"http.Authorization", true}, {"ai.apikey", true},
        {"ui.keyboard", false}, {"doc.author", false}, {"ai.tokens", false}, {"ui.language", false},
    };
    for (auto &c : cases) EXPECT_EQ(prefs_secret(c.key), c.secret) << c.key;
}

// A save goes through settings.json.<pid>.tmp; a folder of that name makes the save fail, and the
// existing file must stay byte for byte as before.
TEST_F(Prefs, AFailedSaveLeavesTheFileAsItWas)
{
    prefs_set_str("ui.language", "de");
    ASSERT_TRUE(prefs_save(nullptr));
    std::string before = slurp(file);
    std::string tmp = file + "." + std::to_string(getpid()) + ".tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);  // the temporary file cannot be made
    prefs_set_str("ui.language", "fr");
    EXPECT_FALSE(prefs_save(nullptr));
    EXPECT_EQ(slurp(file), before);
    rmdir(tmp.c_str());
}

// The save rereads the file and merges: keys changed in memory since the load (ui.units,
// audit.level) win, while the other process's value for an untouched key (language fr) and its new
// key (region) are kept in the file and show up in memory too.
TEST_F(Prefs, ASaveKeepsWhatAnotherProcessSavedMeanwhile)
{
    spit(file, "{\"ui\": {\"language\": \"en\", \"units\": \"metric\"}}");
    prefs_load();
    prefs_set_str("ui.units", "imperial");
    prefs_set_num("audit.level", 3);
    // Another process saves in between: it changes both ui settings and adds one of its own.
    spit(file, "{\"ui\": {\"language\": \"fr\", \"units\": \"si\", \"region\": \"CH\"}}");
    ASSERT_TRUE(prefs_save(nullptr));
    EXPECT_EQ(slurp(file), "{\n \"audit\": {\"level\": 3},\n"
                           " \"ui\": {\"language\": \"fr\", \"region\": \"CH\", \"units\": \"imperial\"}\n}\n");
    EXPECT_EQ(raw("ui.region"), "\"CH\"");
}

// Four forked children each save 15 keys one at a time into the same file. All 60 must be there
// afterwards, so no concurrent save may drop keys another one wrote.
TEST_F(Prefs, ProcessesSavingAtOnceLoseNothing)
{
    const int procs = 4, keys = 15;
    pid_t pids[procs];
    for (int p = 0; p < procs; p++) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            prefs_load();
            bool ok = true;
            for (int k = 0; k < keys; k++) {
                prefs_set_num(("p" + std::to_string(p) + ".k" + std::to_string(k)).c_str(), k);
                ok = prefs_save(nullptr) && ok;
            }
            // _exit skips the exit handlers and static destructors copied from the parent, so the
            // child leaves the test framework and fixtures alone.
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Reloads from disk so the parent sees what the children wrote.
    prefs_load();
    EXPECT_EQ(prefs_count(), procs * keys);
    for (int p = 0; p < procs; p++)
        for (int k = 0; k < keys; k++) {
            const std::string ps = std::to_string(p), ks = std::to_string(k);
            EXPECT_EQ(prefs_num(("p" + ps + ".k" + ks).c_str(), -1), k);
        }
}

}  // namespace
