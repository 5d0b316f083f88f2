// A key in the desktop keyring through libsecret, checked from outside with secret-tool. Runs only
// under the "studio_keyring" test, which gives it a Secret Service of its own; skipped elsewhere, so
// a developer's own keyring is never touched.
#include "sch_fixture.h"

#include <cstring>

namespace {

// Runs the shell command and returns all of its standard output, or an empty string if popen
// fails; stderr is included only where the command redirects it.
std::string run(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace

struct SchKeyring : SchTest {
    void SetUp() override
    {
        // The test skips unless the dedicated test sets this variable. It then loads the real
        // libsecret and glib and seals a probe, which must land in the keyring; the probe is
        // forgotten at once, and a missing Secret Service skips the test.
        if (!getenv("KR5_KEYRING_TEST")) GTEST_SKIP() << "only under the studio_keyring test";
        skey_libraries("libsecret-1.so.0", "libglib-2.0.so.0");
        uint8_t *p = nullptr;
        size_t n = 0;
        bool stored = skey_protect((const uint8_t *)"probe", 5, &p, &n) && skey_in_keyring();
        if (stored) skey_forget(p, n);
        free(p);
        if (!stored) GTEST_SKIP() << "no Secret Service answers here";
        SchTest::SetUp();
    }
    void TearDown() override
    {
        // Nothing is undone for a skipped run; afterwards names that cannot load are set, so later
        // tests fall back to the key file form.
        if (!getenv("KR5_KEYRING_TEST") || IsSkipped()) return;
        SchTest::TearDown();
        skey_libraries("libkr5-no-such-secret.so.0", "libkr5-no-such-glib.so.0");
    }
};

TEST_F(SchKeyring, SavedKeyLivesInTheKeyring)
{
    const char *key = "sk-ring-0123456789";
    sch_set_preset(2);
    sch_set_key(key);
    sch_save_key();
    EXPECT_EQ(status(), "The key for DeepSeek is saved in the system's key store (only your user account can read "
                        "it); it never goes into the settings");
    EXPECT_TRUE(skey_in_keyring());
    json_node *root = json_parse(sch_read(state_file("ai_keys.json")).c_str(), nullptr, 0);
    std::string b64 = json_str(json_get(root, "deepseek"));
    json_free(root);
    // 52 base64 characters decode to 39 bytes: "secret:" (7 bytes) followed by a 32-character
    // lowercase hex handle.
    EXPECT_EQ(b64.size(), 52u);
    std::string ref = run("printf %s '" + b64 + "' | base64 -d");
    ASSERT_EQ(ref.size(), 39u);
    EXPECT_EQ(ref.rfind("secret:", 0), 0u);
    std::string handle = ref.substr(7);
    EXPECT_EQ(handle.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sch_read(state).find(key), std::string::npos);
    EXPECT_EQ(hint(), "Saved (encrypted): leave empty to use it");

    // The keyring is checked from outside only where secret-tool is installed.
    if (system("command -v secret-tool >/dev/null 2>&1") == 0) {
        std::string found = run("secret-tool search --all handle " + handle + " 2>&1");
        EXPECT_NE(found.find("Ferrowvale Studio AI key"), std::string::npos) << found;
        EXPECT_NE(found.find("736b2d72696e672d30313233343536373839"), std::string::npos) << found;
    }
    // Saving an empty key deletes it, and the handle is then no longer found in the keyring.
    sch_set_key("");
    sch_save_key();
    EXPECT_EQ(status(), "The key for DeepSeek is deleted");
    if (system("command -v secret-tool >/dev/null 2>&1") == 0) {
        std::string found = run("secret-tool search --all handle " + handle + " 2>&1");
        EXPECT_EQ(found.find("Ferrowvale"), std::string::npos) << found;
    }
}
