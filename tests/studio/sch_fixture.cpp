// The chat model's fixture and the stand-ins its tests link in place of the twin host's client,
// the worker thread and the model listing (see CMakeLists.txt for the wrapped names).
#include "sch_fixture.h"

#include <cstring>

#include "ai/ai_agent.h"
#include "ai/ai_host.h"

// SetUp replaces it with a default value before each test, so nothing scripted or recorded in one
// test reaches the next.
sch_played_t sch_played;

namespace {
// Keys take the key file form unless a test turns the keyring on.
struct no_keyring {
    // Runs during static initialisation, before the first test's SetUp.
    no_keyring() { skey_libraries("libkr5-no-such-secret.so.0", "libkr5-no-such-glib.so.0"); }
} no_keyring_at_start;

// Only its address is used, as a non-null client handle.
int fake_client;
}  // namespace

extern "C" ai_host_client *__wrap__Z19ai_host_client_openPKcPKS0_Pcm(const char *, const char *const *, char *,
                                                                   size_t)
{
    return (ai_host_client *)&fake_client;
}

extern "C" bool __wrap__Z19ai_host_client_callP14ai_host_clientPKcPK9json_nodeP6jb_bufPKSt6atomicIiEPcm(
    ai_host_client *, const char *tool, const json_node *, jb_buf *result, const std::atomic<int> *, char *msg,
    size_t size)
{
    // The tool is recorded before the outcome is decided, so failing calls appear in tools too.
    sch_played.tools.push_back(tool);
    // An empty tool_result means failure: host_error is copied into msg, cut to size by snprintf,
    // and the caller gets false.
    if (sch_played.tool_result.empty()) {
        snprintf(msg, size, "%s", sch_played.host_error.c_str());
        return false;
    }
    jb_puts(result, sch_played.tool_result.c_str());
    return true;
}

extern "C" void __wrap__Z20ai_host_client_closeP14ai_host_client(ai_host_client *) {}

extern "C" plat_thread *__real__Z15plat_thread_tryPFvPvES_(void (*fn)(void *), void *arg);
extern "C" plat_thread *__wrap__Z15plat_thread_tryPFvPvES_(void (*fn)(void *), void *arg)
{
    // While no_thread is set, every start returns nullptr without running fn; otherwise the real
    // start runs.
    if (sch_played.no_thread) return nullptr;
    return __real__Z15plat_thread_tryPFvPvES_(fn, arg);
}

extern "C" bool __real__Z14ai_models_listPK12ai_model_cfgP6jb_bufPKSt6atomicIiEPcm(const ai_model_cfg *, jb_buf *,
                                                                                   const std::atomic<int> *, char *,
                                                                                   size_t);
extern "C" bool __wrap__Z14ai_models_listPK12ai_model_cfgP6jb_bufPKSt6atomicIiEPcm(const ai_model_cfg *cfg,
                                                                                   jb_buf *out,
                                                                                   const std::atomic<int> *cancel,
                                                                                   char *err, size_t size)
{
    // With listing on, models is appended to out and the call succeeds without reaching a server
    // or touching err.
    if (!sch_played.listing) return __real__Z14ai_models_listPK12ai_model_cfgP6jb_bufPKSt6atomicIiEPcm(cfg, out, cancel, err, size);
    jb_puts(out, sch_played.models.c_str());
    return true;
}

std::string sch_read(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

std::string sch_all_files(const std::string &dir)
{
    std::string all;
    // Files are joined in the iterator's order, which the standard leaves unspecified, so tests
    // should search the result rather than compare it whole.
    for (auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) all += sch_read(e.path().string());
    return all;
}

std::string sch_png(uint32_t width, uint32_t height)
{
    // Bytes 16 to 23 start at zero and take width and height below.
    uint8_t png[24] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (int i = 0; i < 4; i++) {
        // Big-endian: width 30 gives bytes 16 to 19 as 0, 0, 0, 30.
        png[16 + i] = (uint8_t)(width >> (24 - 8 * i));
        png[20 + i] = (uint8_t)(height >> (24 - 8 * i));
    }
    jb_buf b{};
    jb_base64(&b, png, sizeof png);
    std::string s = b.text;
    jb_free(&b);
    return s;
}

std::string sch_image_result(int pictures, uint32_t width, uint32_t height)
{
    std::string r = "{\"content\":[{\"type\":\"text\",\"text\":\"drawn\\n\\nmore\"}";
    for (int i = 0; i < pictures; i++)
        r += ",{\"type\":\"image\",\"data\":\"" + sch_png(i == 1 ? 17000 : width, height) + "\",\"mimeType\":\"image/png\"}";
    return r + "],\"isError\":false}";
}

void SchTest::SetUp()
{
    char t[] = "/tmp/kr5-chat-XXXXXX";
    state = mkdtemp(t);
    // Set before prefs_load so the preferences come from this test's own folder.
    setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
    prefs_load();
    i18n_select("en");
    audit_close();
    audit_set_dir(logs.path.c_str());
    audit_init("kr5sim");
    // Reset before sch_init so the hooks start from empty counters.
    sch_played = sch_played_t{};
    hooks = sch_hooks_t{};
    hooks.protect = skey_protect;
    hooks.unprotect = skey_unprotect;
    hooks.in_keyring = skey_in_keyring;
    hooks.forget = skey_forget;
    // Captureless lambdas convert to plain function pointers, so they reach shared state through
    // the global sch_played.
    hooks.ask = [](const char *, const char *) {
        sch_played.asked++;
        return sch_played.answer;
    };
    hooks.view_open = [](const char *path, const char *) {
        sch_played.opened.push_back(path);
        return 1;
    };
    sch_init(&hooks);
    sch_set_preset(7);   // a local preset: no key, nothing saved
}

void SchTest::TearDown()
{
    // The model ends before its folder is removed.
    sch_end();
    audit_close();
    audit_set_dir(nullptr);
    std::string cmd = "rm -rf '" + state + "'";
    (void)!system(cmd.c_str());
}

bool SchTest::wait_idle(double seconds)
{
    // Each round polls, returns true as soon as the model is idle, and sleeps 10 ms; it returns
    // false once seconds have passed.
    for (double end = plat_now() + seconds; plat_now() < end;) {
        sch_poll();
        if (!sch_busy()) return true;
        plat_sleep(0.01);
    }
    return false;
}

std::vector<sch_item_t> SchTest::items()
{
    std::vector<sch_item_t> all;
    sch_item_t it;
    // sch_item returns false past the last item, which ends the loop.
    for (int i = 0; sch_item(i, &it); i++) all.push_back(it);
    return all;
}
