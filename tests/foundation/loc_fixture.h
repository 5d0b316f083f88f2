// What the locale tests share: translations started once with a private state folder and no
// locale variables from the environment, made-up languages whose "locale" pictures a test
// chooses, and overrides that are taken back at the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "test_util.h"

inline void loc_start()
{
    static Scratch state;
    static bool once = [] {
        setenv("FERROWVALE_STATE_DIR", state.dir.c_str(), 1);
        for (const char *v : {"FERROWVALE_LANG_DIR", "KR5TWIN_LANG_DIR", "FERROWVALE_UNITS", "KR5TWIN_UNITS",
                              "FERROWVALE_REGION", "KR5TWIN_REGION", "FERROWVALE_CURRENCY", "KR5TWIN_CURRENCY"})
            unsetenv(v);
        i18n_init("en", false);
        return true;
    }();
    (void)once;
}

// A made-up language with these header fields and "locale" translations, current while this
// lives; English again afterwards.
struct Pack {
    Pack(const char *tag, std::vector<const char *> fields,
         std::vector<std::pair<const char *, const char *>> pictures)
    {
        loc_start();
        std::string text = std::string("msgid \"\"\nmsgstr \"\"\n\"Language: ") + tag +
                           "\\n\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n";
        for (const char *f : fields) text += std::string("\"") + f + "\\n\"\n";
        for (auto &p : pictures)
            text += std::string("\nmsgctxt \"locale\"\nmsgid \"") + p.first + "\"\nmsgstr \"" + p.second + "\"\n";
        EXPECT_TRUE(load_text(text.data(), text.size(), "test", tag, nullptr)) << tag;
        resolve_fallbacks();
        EXPECT_TRUE(i18n_select(tag)) << tag;
    }
    ~Pack() { i18n_select("en"); }
};

// Per-run overrides, removed at the end of the test.
struct Overrides {
    std::vector<std::string> keys;
    void set(const char *key, const char *value)
    {
        loc_set(key, value);
        keys.push_back(key);
    }
    ~Overrides()
    {
        for (auto &k : keys) loc_set(k.c_str(), nullptr);
    }
};
