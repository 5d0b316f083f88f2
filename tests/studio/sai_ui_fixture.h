// What the tests of connecting AI clients, copy and paste and the AI menu share: a test folder for
// the client files, recording clipboard and URL hooks, the log, the program path the files name
// (played as an AppImage), and the local endpoint opened against the played twin host.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "sai_played.h"
#include "studio/studio_ai.h"
#include "studio_fixture.h"

struct SaiUi : ::testing::Test {
    std::string dir;
    static std::vector<std::string> log, clips, urls;
    static bool clip_ok, url_ok;

    void SetUp() override
    {
        i18n_init("en", false);
        char tmpl[] = "/tmp/kr5-saiui-XXXXXX";
        dir = mkdtemp(tmpl);
        sai_test_dir(dir.c_str());
        sai_played_reset();
        prefs_set_str("ai.token", "0123456789abcdef0123456789abcdef");
        prefs_set_num("ai.confirm", 0);
        prefs_set_bool("ai.http", false);
        prefs_set_num("ai.http_port", 8766);
        sai_settings_load();
        log.clear(), clips.clear(), urls.clear();
        clip_ok = url_ok = true;
        hooks(true);
        sai_on_log([](const char *line) { log.push_back(line); });
        bridge_recorded();
    }
    void TearDown() override
    {
        sai_on_log(nullptr);
        sai_switch(false);
        sai_end();
        sai_set_host(nullptr);
        bridge_recorded();
        unsetenv("APPDIR");
        unsetenv("APPIMAGE");
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    static void hooks(bool on)
    {
        static const sai_host_t h = {[](const char *t) { clips.push_back(t); return clip_ok; },
                                     [](const char *u) { urls.push_back(u); return url_ok; }};
        sai_set_host(on ? &h : nullptr);
    }
    // The program path becomes `name` in the test folder, an executable file, as inside an AppImage.
    std::string exe_as(const std::string &name)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        if (f) fclose(f);
        chmod(path.c_str(), 0755);
        std::string self = plat_exe_path();
        setenv("APPDIR", self.substr(0, self.rfind('/')).c_str(), 1);
        setenv("APPIMAGE", path.c_str(), 1);
        return path;
    }
    // The switch on with the local endpoint open on the played host's port.
    void open_endpoint()
    {
        sai_settings()->http = true;
        sai_switch(true);
        for (int i = 0; i < 500 && sai_http_busy(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sai_update(snap_builder().get());
        }
        ASSERT_EQ(sai_http_now(), 40123);
    }
    static std::string read(const std::string &path)
    {
        std::string out;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }
    static void write(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    static std::string json_string(const char *s)
    {
        jb_buf b{};
        jb_str(&b, s);
        char *t = jb_take(&b);
        std::string out = t ? t : "";
        free(t);
        return out;
    }
};
