// Provider keys in the key file form (no keyring answers): the order of the entries, the sealed
// form as another program computes it, what a damaged or foreign file does, and that a key never
// reaches a file in the clear.
#include "sch_fixture.h"

#include <fcntl.h>

#include <cstring>

namespace {

json_node *keys_json(const std::string &path)
{
    return json_parse(sch_read(path).c_str(), nullptr, 0);
}

std::vector<uint8_t> decoded(const char *b64)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char *p = b64; *p && *p != '='; p++) {
        const char *at = strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", *p);
        if (!at) continue;
        acc = acc << 6 | (uint32_t)(at - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        if ((bits += 6) >= 8) out.push_back((uint8_t)(acc >> (bits -= 8)));
    }
    return out;
}


const char *saved_hint = "Saved (encrypted): leave empty to use it";

void save(const char *key)
{
    sch_set_key(key);
    sch_save_key();
}

}  // namespace

struct SchKeys : SchTest {
    // A sealed entry for `key` under `id`, written as the only member of ai_keys.json.
    void plant(const char *id, const std::string &key)
    {
        uint8_t *p = nullptr;
        size_t n = 0;
        ASSERT_TRUE(skey_protect((const uint8_t *)key.data(), key.size(), &p, &n));
        jb_buf b{};
        jb_puts(&b, "{\"");
        jb_puts(&b, id);
        jb_puts(&b, "\":\"");
        jb_base64(&b, p, n);
        jb_puts(&b, "\"}\n");
        FILE *f = fopen(state_file("ai_keys.json").c_str(), "w");
        fputs(b.text, f);
        fclose(f);
        jb_free(&b);
        free(p);
    }
};

TEST_F(SchKeys, FileFormKeepsTheOrderAndDeletesTheLastKey)
{
    const char *keys[] = {"sk-deep-1111111111", "sk-qwen-2222222222", "sk-deep-3333333333"};
    int presets[] = {2, 3, 2};
    for (int i = 0; i < 3; i++) {
        sch_set_preset(presets[i]);
        save(keys[i]);
        EXPECT_EQ(hint(), saved_hint);
    }
    EXPECT_NE(status().find("encrypted with a key in a file only your user account can read"), std::string::npos)
        << status();
    json_node *root = keys_json(state_file("ai_keys.json"));
    ASSERT_TRUE(root && root->count == 2);
    EXPECT_STREQ(root->keys[0], "qwen");
    EXPECT_STREQ(root->keys[1], "deepseek");
    EXPECT_EQ(decoded(root->items[0]->text).size(), strlen(keys[1]) + 32);
    EXPECT_EQ(decoded(root->items[1]->text).size(), strlen(keys[2]) + 32);
    json_free(root);

    struct stat st;
    ASSERT_EQ(stat(state_file("ai_keys.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(state_file("ai_keys.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No key in the clear anywhere: the key files, the settings, the audit day files.
    audit_flush();
    std::string everything = sch_all_files(state) + sch_all_files(logs.path);
    for (const char *k : keys) EXPECT_EQ(everything.find(k), std::string::npos) << k;
    EXPECT_NE(everything.find("{\"provider\":\"qwen\"}"), std::string::npos);

    sch_set_preset(3);
    save("");
    EXPECT_EQ(status(), "The key for Qwen (Tongyi) is deleted");
    EXPECT_EQ(hint(), "Your API key");
    sch_set_preset(2);
    save("");
    EXPECT_EQ(sch_read(state_file("ai_keys.json")), "{}\n");
    EXPECT_EQ(sch_played.asked, 2);
}

TEST_F(SchKeys, DeletingAskedNoKeepsTheKey)
{
    sch_set_preset(4);
    save("sk-moon-123");
    sch_played.answer = false;
    sch_set_key("typed but not saved");
    sch_set_key("");
    uint32_t rev = panel()->key_rev;
    sch_save_key();
    EXPECT_EQ(hint(), saved_hint);
    EXPECT_GT(panel()->key_rev, rev);
}

TEST_F(SchKeys, FailedDeleteWriteSaysNotSaved)
{
    sch_set_preset(5);
    save("sk-zhipu-123");
    {
        FileSizeCap cap(1);
        save("");
    }
    EXPECT_EQ(status(), "The key was not saved");
    EXPECT_EQ(hint(), saved_hint);
}

// A damaged, foreign or missing key file means no saved key, never a wrong one.
TEST_F(SchKeys, DamagedOrForeignFilesGiveNoKey)
{
    sch_set_preset(2);
    save("sk-deep-4444");
    ASSERT_EQ(hint(), saved_hint);
    std::string path = state_file("ai_keys.json");
    std::string good = sch_read(path);

    // One sealed byte flipped.
    json_node *root = keys_json(path);
    std::vector<uint8_t> bytes = decoded(root->items[0]->text);
    json_free(root);
    bytes[20] ^= 1;
    jb_buf b{};
    jb_puts(&b, "{\"deepseek\":\"");
    jb_base64(&b, bytes.data(), bytes.size());
    jb_puts(&b, "\"}\n");
    FILE *f = fopen(path.c_str(), "w");
    fputs(b.text, f);
    fclose(f);
    jb_free(&b);
    sch_set_preset(3);
    sch_set_preset(2);
    EXPECT_EQ(hint(), "Your API key");

    struct {
        const char *what, *json;
    } files[] = {{"not JSON", "{\"deepseek\":"}, {"an array", "[1]"}, {"a number member", "{\"deepseek\":5}"}};
    for (auto &c : files) {
        f = fopen(path.c_str(), "w");
        fputs(c.json, f);
        fclose(f);
        sch_set_preset(3);
        sch_set_preset(2);
        EXPECT_EQ(hint(), "Your API key") << c.what;
    }

    // The user key open to others, or a link in its place, is refused.
    f = fopen(path.c_str(), "w");
    fputs(good.c_str(), f);
    fclose(f);
    std::string key = state_file("ai_keys.key");
    chmod(key.c_str(), 0640);
    sch_set_preset(3);
    sch_set_preset(2);
    EXPECT_EQ(hint(), "Your API key") << "a key file others may read";
    chmod(key.c_str(), 0600);
    std::string moved = state_file("elsewhere.key");
    ASSERT_EQ(rename(key.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), key.c_str()), 0);
    sch_set_preset(3);
    sch_set_preset(2);
    EXPECT_EQ(hint(), "Your API key") << "a link in place of the key file";
    sch_set_key("sk-deep-5555");
    sch_save_key();
    EXPECT_EQ(status(), "The key was not saved");
}

TEST_F(SchKeys, KeysAtTheSizeLimitDoNotLoad)
{
    plant("openai", std::string(399, 'k'));
    sch_set_preset(2);
    sch_set_preset(1);
    EXPECT_EQ(hint(), saved_hint);
    plant("openai", std::string(400, 'k'));
    sch_set_preset(2);
    sch_set_preset(1);
    EXPECT_EQ(hint(), "Your API key");
}

// Without a state folder the key is not saved, and nothing is written anywhere (not in ".").
TEST_F(SchKeys, NoStateFolderSavesNothing)
{
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    TempDir here;
    ASSERT_EQ(chdir(here.path.c_str()), 0);
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("FERROWVALE_STATE_DIR");
    unsetenv("KR5TWIN_STATE_DIR");
    unsetenv("FERROWVALE_WORKDIR");
    unsetenv("KR5TWIN_WORKDIR");
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    bool none = plat_state_dir() == nullptr;
    sch_set_preset(2);
    save("sk-deep-6666");
    std::string shown = status();
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
    ASSERT_EQ(chdir(cwd), 0);
    if (!none) GTEST_SKIP() << "this process already found a default state folder";
    EXPECT_EQ(shown, "The key was not saved");
    EXPECT_TRUE(std::filesystem::is_empty(here.path));
    EXPECT_FALSE(plat_file_exists(state_file("ai_keys.json").c_str()));
}

// The sealed form as the stored format defines it, computed by python3's hashlib from a user key
// and nonce the test plants: it loads to the key, and the key goes out to the provider.
TEST_F(SchKeys, KnownAnswerFromAnotherImplementation)
{
    std::string key = "sk-known-answer-0123456789-abcdefghijklmnopq";   // longer than one keystream block
    std::string script = R"(
import base64, hashlib, sys
uk = bytes(range(32)); nonce = bytes(range(100, 116)); key = sys.argv[2].encode()
stream = b''.join(hashlib.sha256(uk + nonce + i.to_bytes(8, 'little')).digest() for i in range(len(key) // 32 + 1))
sealed = bytes(a ^ b for a, b in zip(key, stream))
tag = hashlib.sha256(uk + nonce + sealed).digest()[:16]
open(sys.argv[1] + '/ai_keys.key', 'wb').write(uk)
open(sys.argv[1] + '/ai_keys.json', 'w').write('{"deepseek":"' + base64.b64encode(nonce + sealed + tag).decode() + '"}\n')
)";
    std::string cmd = "python3 -c \"$KR5_PY\" '" + state + "' '" + key + "'";
    setenv("KR5_PY", script.c_str(), 1);
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("KR5_PY");
    chmod(state_file("ai_keys.key").c_str(), 0600);

    json_node *root = keys_json(state_file("ai_keys.json"));
    ASSERT_TRUE(root);
    std::vector<uint8_t> stored = decoded(json_str(json_get(root, "deepseek")));
    json_free(root);
    uint8_t *out = nullptr;
    size_t n = 0;
    ASSERT_TRUE(skey_unprotect(stored.data(), stored.size(), &out, &n));
    EXPECT_EQ(std::string((char *)out, n), key);
    free(out);

    sch_set_preset(3);
    sch_set_preset(2);
    EXPECT_EQ(hint(), saved_hint);
}
