// The language packs and the template as files, and kr5sim choosing its language: from the
// command line, the environment, the settings and language folders. Each run is a fresh process
// with a private state folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lang_child.h"

namespace {

const char *const PACKS[] = {"de.po", "es.po", "fr.po", "ja.po", "zh-CN.po"};

// A PO text for `language` that translates only the usage text's heading.
std::string one_entry(const char *language, const char *options)
{
    return std::string("msgid \"\"\nmsgstr \"\"\n\"Language: ") + language +
           "\\n\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
           "msgctxt \"usage\"\nmsgid \"options:\"\nmsgstr \"" + options + "\"\n";
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

const char *const GERMAN_LANG = " die Sprache der Texte, etwa de oder ja, oder auto\n";

// The template the sources make today; xgettext over the whole tree is slow, so once a process.
const std::string &made_template()
{
    static Scratch dir;
    static std::string pot;
    if (pot.empty()) {
        std::string made = dir / "kr5sim.pot";
        std::string cmd = std::string("'") + SOURCE_DIR + "/scripts/update-pot.sh' '" + made + "' >/dev/null";
        if (system(cmd.c_str()) == 0) pot = slurp(made);
    }
    return pot;
}

}  // namespace

TEST(LangFiles, PacksPassMsgfmtCheck)
{
    for (const char *name : PACKS) {
        std::string cmd = std::string("msgfmt --check -o /dev/null '") + LANG_PACKS + "/" + name + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << "msgfmt refuses " << name;
    }
}

// The template lists what the sources look up today (source line numbers aside).
TEST(LangFiles, TemplateIsUpToDate)
{
    const std::string &made = made_template();
    ASSERT_FALSE(made.empty()) << "scripts/update-pot.sh failed";
    auto without_references = [](const std::string &text) {
        std::istringstream in(text);
        std::string line, out;
        while (std::getline(in, line))
            if (line.rfind("#:", 0) != 0) out += line + "\n";
        return out;
    };
    EXPECT_EQ(without_references(made),
              without_references(slurp(std::string(LANG_PACKS) + "/kr5sim.pot")))
        << "run scripts/update-pot.sh and bring the packs up to date";
}

// Texts the window and the audit log translate through their own wrappers (T, audit_tr) reach
// the template with the context the wrapper looks them up in.
TEST(LangFiles, TemplateHoldsTheWrappersTexts)
{
    const std::string &pot = made_template();
    ASSERT_FALSE(pot.empty()) << "scripts/update-pot.sh failed";
    EXPECT_TRUE(has(pot, "msgctxt \"card\"\nmsgid \"Input signals\"\n"));
    EXPECT_TRUE(has(pot, "msgctxt \"audit\"\nmsgid \"Window closed\"\n"));
    EXPECT_TRUE(has(pot, "msgctxt \"audit\"\nmsgid \"Handwheel unplugged\"\n"));
}

TEST(LangFiles, CommandLineLanguage)
{
    Kr5sim run;
    struct {
        const char *lang, *heading;
    } cases[] = {
        {"de", "Optionen:"}, {"de-AT", "Optionen:"}, {"es", "opciones:"}, {"fr", "options\u00a0:"},
        {"ja", "オプション:"}, {"zh_CN", "选项："}, {"en", "options:"}, {"xx", "options:"},
    };
    for (auto &c : cases) {
        std::string err = run.usage({"--lang", c.lang});
        EXPECT_TRUE(has(err, std::string("\n") + c.heading + "\n")) << c.lang << ":\n" << err;
    }
    EXPECT_TRUE(has(run.usage({"--lang", "de"}), GERMAN_LANG));
    // The synopsis is syntax and stays as it is.
    EXPECT_EQ(run.usage({"--lang", "de"}).rfind("usage: kr5sim [options] scenario.nc ", 0), 0u);
    Outcome r = run_child(KR5SIM_EXE, {"--lang", "de", "--save-nvs", "/no/such/dir/x.nvs"});
    EXPECT_EQ(r.err, "kr5sim: /no/such/dir/x.nvs kann nicht geschrieben werden\n");
}

TEST(LangFiles, EnvironmentAndSettingsChoose)
{
    struct {
        const char *var, *value, *setting, *heading;
    } cases[] = {
        {"LANGUAGE", "de:fr", nullptr, "Optionen:"},
        {"LANG", "C", nullptr, "options:"},
        {"LC_ALL", "fr_FR.UTF-8", nullptr, "options\u00a0:"},
        {nullptr, nullptr, "zh", "选项："},
        {"LANG", "de_DE.UTF-8", "ja", "オプション:"},
        {"FERROWVALE_LANG", "es", "ja", "opciones:"},
    };
    for (auto &c : cases) {
        Kr5sim run;
        if (c.var) run.env.set(c.var, c.value);
        if (c.setting)
            spit(run.state / "settings.json", std::string("{\"ui\":{\"language\":\"") + c.setting + "\"}}");
        std::string err = run.usage({});
        EXPECT_TRUE(has(err, std::string("\n") + c.heading + "\n"))
            << (c.var ? c.var : "-") << " " << (c.setting ? c.setting : "-") << ":\n" << err;
    }
}

TEST(LangFiles, FolderPackOverridesOnlyItsOwnTexts)
{
    Kr5sim run;
    Scratch dir;
    spit(dir / "de.po", one_entry("de", "Schalter:"));
    std::string err = run.usage({"--lang-dir", dir.dir.c_str(), "--lang", "de"});
    EXPECT_TRUE(has(err, "\nSchalter:\n")) << err;
    EXPECT_TRUE(has(err, GERMAN_LANG)) << err;

    run.env.set("FERROWVALE_LANG_DIR", dir.dir.c_str());   // the same from the environment
    err = run.usage({"--lang", "de"});
    EXPECT_TRUE(has(err, "\nSchalter:\n")) << err;
    EXPECT_TRUE(has(err, GERMAN_LANG)) << err;
}

TEST(LangFiles, FolderFilesThatAreSkippedOrOrdered)
{
    Kr5sim run;
    Scratch dir;
    spit(dir / "en.po", one_entry("en", "Opts:"));
    spit(dir / "a.po", "");
    spit(dir / "x.PO", one_entry("de", "Erst:"));
    spit(dir / "y.po", one_entry("de", "Zuletzt:"));   // read after x.PO, so it wins
    spit(dir / "notes.txt", one_entry("es", "Notas:"));
    // Above 16 MiB a pack is not read at all.
    std::string head = one_entry("ja", "大きすぎ:") + "#";
    auto sized = [&](size_t total) { return head + std::string(total - head.size() - 1, 'x') + "\n"; };
    spit(dir / "ja.po", sized(16777217));

    std::string d = dir.dir;
    EXPECT_TRUE(has(run.usage({"--lang-dir", d.c_str(), "--lang", "en"}), "\noptions:\n"));
    EXPECT_TRUE(has(run.usage({"--lang-dir", d.c_str(), "--lang", "de"}), "\nZuletzt:\n"));
    EXPECT_TRUE(has(run.usage({"--lang-dir", d.c_str(), "--lang", "es"}), "\nopciones:\n"));
    EXPECT_TRUE(has(run.usage({"--lang-dir", d.c_str(), "--lang", "ja"}), "\nオプション:\n"));

    spit(dir / "ja.po", sized(16777216));
    EXPECT_TRUE(has(run.usage({"--lang-dir", d.c_str(), "--lang", "ja"}), "\n大きすぎ:\n"));
}

TEST(LangFiles, AtMostSixtyFourLanguages)
{
    Kr5sim run;
    Scratch dir;
    // English and the five built-in packs, then these: the 59th would be the 65th language.
    auto tag = [](int i) { return std::string("q") + char('a' + i / 26) + char('a' + i % 26); };
    for (int i = 0; i < 59; i++) {
        char name[16];
        snprintf(name, sizeof name, "l%02d.po", i);
        spit(dir / name, one_entry(tag(i).c_str(), ("opt-" + tag(i) + ":").c_str()));
    }
    std::string d = dir.dir, last_used = tag(57), refused = tag(58);
    EXPECT_TRUE(has(run.usage({"--lang-dir", d.c_str(), "--lang", last_used.c_str()}),
                    "\nopt-" + last_used + ":\n"));
    EXPECT_TRUE(has(run.usage({"--lang-dir", d.c_str(), "--lang", refused.c_str()}), "\noptions:\n"));
}
