// Languages and lookups in this process: the built-in packs, layers, fallbacks, the automatic
// choice, selection, the two lookups, English mode and the pseudo-language. Languages made up
// for a test carry tags of their own, so tests do not see each other's packs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "../foundation/test_util.h"
#include "foundation/i18n.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"

#include "lang_start.h"

namespace {

// The variables i18n_auto reads; tests clear them through EnvGuard so the host's locale cannot
// affect results.
const char *const LANG_SELECT_VARS[] = {"FERROWVALE_LANG", "KR5TWIN_LANG", "LANGUAGE", "LC_ALL",
                                        "LC_MESSAGES", "LANG"};

// A PO text with these header fields ("Language: de", ...) and entries.
std::string po_text(std::initializer_list<const char *> fields, const std::string &entries)
{
    // A header entry with an empty msgid and a UTF-8 content type, then each field as its own
    // quoted line ending in an escaped newline: {"Language: de"} adds "Language: de\n".
    std::string text = "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n";
    for (const char *f : fields) text.append("\"").append(f).append("\\n\"\n");
    return text + "\n" + entries;
}

// Loads text as a pack under the given file name without a report; the result says whether the
// pack was taken.
bool load(const std::string &text, const char *file)
{
    return load_text(text.data(), text.size(), "test", file, nullptr);
}

// Catalogue for a tag, found through its index.
const i18n_catalog *lang(const char *tag)
{
    return i18n_lang(lang_index(tag));
}

// Copies the result into a std::string so tests compare text, not addresses.
std::string tr(const char *ctx, const char *msgid) { return i18n_gettext(ctx, msgid); }

}  // namespace

// English comes first, then the others sorted by English name. Every pack but English must
// translate every text of the template and have no fallback. Index −2 is the pseudo-language, and
// index i18n_count() is past the end.
TEST(Lang, BuiltInPacksCarryTheirHeadersAndTranslateTheWholeTemplate)
{
    start();
    struct {
        const char *tag, *name, *english, *font, *currency;
        int forms;
    } packs[] = {
        {"en", "English", "English", "Segoe UI", "", 2},
        {"zh-CN", "简体中文", "Chinese (Simplified)", "Microsoft YaHei UI", "CNY", 1},
        {"fr", "Français", "French", "", "EUR", 2},
        {"de", "Deutsch", "German", "", "EUR", 2},
        {"ja", "日本語", "Japanese", "Yu Gothic UI", "JPY", 1},
        {"es", "Español", "Spanish", "", "EUR", 2},
    };
    ASSERT_GE(i18n_count(), 6);
    ASSERT_GT(i18n_texts(), 0);
    for (int i = 0; i < 6; i++) {   // English first, then by English name
        const i18n_catalog *c = i18n_lang(i);
        EXPECT_STREQ(c->tag, packs[i].tag);
        EXPECT_STREQ(c->name, packs[i].name);
        EXPECT_STREQ(c->english_name, packs[i].english);
        EXPECT_STREQ(c->font, packs[i].font) << c->tag;
        EXPECT_STREQ(c->currency, packs[i].currency) << c->tag;
        EXPECT_STREQ(c->units, "metric") << c->tag;
        EXPECT_EQ(c->plural_count, packs[i].forms) << c->tag;
        // English skips the source, completeness and fallback checks.
        if (i == 0) continue;
        EXPECT_STREQ(c->source, "built-in");
        EXPECT_EQ(i18n_translated(i), i18n_texts()) << c->tag << " leaves texts of the template out";
        EXPECT_EQ(c->fallback, nullptr) << c->tag;
    }
    EXPECT_STREQ(lang("de")->file, "lang/de.po");
    EXPECT_STREQ(i18n_lang(-2)->tag, "qps-ploc");
    EXPECT_EQ(i18n_lang(i18n_count()), nullptr);
}

// The rows give the rules: FERROWVALE_LANG or KR5TWIN_LANG beats the ui.language setting unless it
// says "auto". The setting beats the locale variables only when settings are consulted and it is
// neither "auto" nor empty. C and POSIX mean English, only the first entry of LANGUAGE counts, and
// tags are rewritten (xx_YY.UTF-8 becomes xx-YY, "zh" becomes zh-CN) even for languages no pack
// has.
TEST(Lang, AutomaticChoice)
{
    start();
    EnvGuard env;
    for (const char *v : LANG_SELECT_VARS) env.set(v, nullptr);
    prefs_load();
    struct Case {
        const char *var, *value, *setting;
        bool settings;
        const char *want;
    } cases[] = {
        {nullptr, nullptr, nullptr, true, "en"},
        {"LANGUAGE", "de:fr", nullptr, true, "de"},
        {"LANG", "C", nullptr, true, "en"},
        {"LANG", "POSIX", nullptr, true, "en"},
        {"LC_ALL", "xx_YY.UTF-8", nullptr, true, "xx-YY"},
        {"LANGUAGE", ":fr", nullptr, true, "en"},   // nothing before the first ":"
        {"LC_MESSAGES", "pt_BR", "zh", true, "zh-CN"},
        {"LC_MESSAGES", "pt_BR", "zh", false, "pt-BR"},
        {"LC_MESSAGES", "pt_BR", "auto", true, "pt-BR"},
        {nullptr, nullptr, "ja_JP", true, "ja-JP"},
        {"FERROWVALE_LANG", "fr_FR", "zh", true, "fr-FR"},
        {"FERROWVALE_LANG", "auto", "de", true, "de"},
        {"KR5TWIN_LANG", "es", nullptr, true, "es"},
    };
    for (auto &c : cases) {
        // Every case starts with no variables set, so only c.var can decide.
        for (const char *v : LANG_SELECT_VARS) unsetenv(v);
        if (c.var) setenv(c.var, c.value, 1);
        // An empty setting acts as no setting.
        prefs_set_str("ui.language", c.setting ? c.setting : "");
        char out[64];
        EXPECT_STREQ(i18n_auto(out, sizeof out, c.settings), c.want)
            << (c.var ? c.var : "-") << "=" << (c.value ? c.value : "") << " setting "
            << (c.setting ? c.setting : "-");
    }
    prefs_load();   // drops the settings made here
}

// With no tag given and the settings followed, "zh" resolves to zh-CN, and its pack translates the
// usage text.
TEST(Lang, SettingZhSelectsSimplifiedChinese)
{
    start();
    EnvGuard env;
    for (const char *v : LANG_SELECT_VARS) env.set(v, nullptr);
    prefs_set_str("ui.language", "zh");
    i18n_init(nullptr, true);
    EXPECT_STREQ(i18n_tag(), "zh-CN");
    EXPECT_EQ(tr("usage", "options:"), "选项：");
    prefs_load();
    // English again, so later tests start from it.
    i18n_select("en");
}

// i18n_follow_prefs takes a language from the settings file only while nothing else named one.
// After FERROWVALE_LANG is set, or after i18n_init("de", ...), a new value in the file leaves the
// language unchanged.
TEST(Lang, FollowingTheSettingsStopsWhenALanguageWasNamed)
{
    start();
    EnvGuard env;
    for (const char *v : LANG_SELECT_VARS) env.set(v, nullptr);
    std::string file = prefs_file();
    // Writes the settings file directly, as another process would, then asks i18n to look again.
    auto settle = [&](const char *language) {
        FILE *f = fopen(file.c_str(), "w");
        fprintf(f, "{\"ui\":{\"language\":\"%s\"}}", language);
        fclose(f);
        i18n_follow_prefs();
    };
    i18n_init(nullptr, true);
    settle("ja");
    EXPECT_STREQ(i18n_tag(), "ja");
    env.set("FERROWVALE_LANG", "fr");   // the environment's choice stands
    settle("es");
    EXPECT_STREQ(i18n_tag(), "ja");
    env.set("FERROWVALE_LANG", nullptr);
    i18n_init("de", true);
    settle("es");
    EXPECT_STREQ(i18n_tag(), "de");
    // Removes the file written here and reloads, so later tests see no language setting.
    remove(file.c_str());
    prefs_load();
    i18n_select("en");
}

// Selection drops regions, ignores case, underscores, encodings and @ modifiers, and maps any
// Chinese tag to zh-CN. An unknown or empty tag returns false and leaves English in use; "C"
// counts as found and gives English. i18n_find gives −2 for the pseudo-language, −1 for unknown
// and 0 for English.
TEST(Lang, SelectionFindsTheClosestLanguage)
{
    start();
    struct {
        const char *tag;
        bool found;
        const char *current;
    } cases[] = {
        {"de-AT", true, "de"}, {"zh", true, "zh-CN"},    {"zh-TW", true, "zh-CN"},
        {"ZH_cn.UTF-8", true, "zh-CN"}, {"fr_CA@euro", true, "fr"}, {"xx-YY", false, "en"},
        {"", false, "en"},     {"C", true, "en"},        {"qps-ploc", true, "qps-ploc"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(i18n_select(c.tag), c.found) << c.tag;
        EXPECT_STREQ(i18n_tag(), c.current) << c.tag;
    }
    EXPECT_EQ(i18n_find("QPS-PLOC"), -2);
    EXPECT_EQ(i18n_find("xx"), -1);
    EXPECT_EQ(i18n_find("en_GB"), 0);
}

// fr-BE resolves to the fr already in use, so the serial stays; a real change raises it by exactly
// 1.
TEST(Lang, SerialMovesOnlyWhenTheLanguageChanges)
{
    start();
    i18n_select("fr");
    int32_t s = i18n_serial();
    i18n_select("fr-BE");
    EXPECT_EQ(i18n_serial(), s);
    i18n_select("de");
    EXPECT_EQ(i18n_serial(), s + 1);
}

// Context and msgid together form the key, so the same msgid under another or no context is
// untranslated. On a miss the very pointer passed in comes back (EXPECT_EQ on two const char *
// compares addresses), and a null msgid gives "".
TEST(Lang, GettextFindsTranslationsAndOtherwiseGivesTheEnglish)
{
    start();
    i18n_select("de");
    EXPECT_EQ(tr("usage", "options:"), "Optionen:");
    EXPECT_EQ(tr("audit", "Settings changed"), "Einstellungen geändert");
    EXPECT_EQ(tr("other", "options:"), "options:");   // the context is part of the key
    EXPECT_EQ(tr(nullptr, "options:"), "options:");
    const char *unknown = "A text no pack has";
    EXPECT_EQ(i18n_gettext("usage", unknown), unknown);
    EXPECT_STREQ(i18n_gettext("usage", nullptr), "");
    const char *empty = "";
    EXPECT_EQ(i18n_gettext("usage", empty), empty);
    i18n_select("en");
    EXPECT_EQ(tr("usage", "options:"), "options:");
}

// English mode nests and belongs to the calling thread: after two begins, another thread still
// gets the French text with a no-break space before the colon. i18n_english_end returns the depth
// left and stays at 0 when called too often.
TEST(Lang, EnglishModeHoldsOnlyOnItsThread)
{
    start();
    i18n_select("fr");
    i18n_english_begin();
    i18n_english_begin();
    EXPECT_TRUE(i18n_english());
    EXPECT_EQ(tr("usage", "options:"), "options:");
    std::string other;
    std::thread([&] { other = tr("usage", "options:"); }).join();
    EXPECT_EQ(other, "options\u00a0:");
    EXPECT_EQ(i18n_english_end(), 1);
    EXPECT_EQ(tr("usage", "options:"), "options:");
    EXPECT_EQ(i18n_english_end(), 0);
    EXPECT_EQ(i18n_english_end(), 0);
    EXPECT_FALSE(i18n_english());
    EXPECT_EQ(tr("usage", "options:"), "options\u00a0:");
}

// Refused packs: one with no Language field (reported in r), one claiming English, the
// pseudo-language, and text that is no catalogue. None adds a language, so "Hello" stays English.
TEST(Lang, PacksThatAreNotUsed)
{
    start();
    int before = i18n_count();
    po_report r;
    po_report_init(&r, "t", true);
    std::string body = "msgid \"Hello\"\nmsgstr \"Hi\"\n";
    std::string untagged = po_text({}, body);
    EXPECT_FALSE(load_text(untagged.data(), untagged.size(), "test", "t", &r));
    EXPECT_STREQ(r.text, "t: no Language in the header: not used\n");
    po_report_free(&r);
    EXPECT_FALSE(load(po_text({"Language: en"}, body), "en.po"));
    EXPECT_FALSE(load(po_text({"Language: qps_PLOC"}, body), "qps.po"));
    EXPECT_FALSE(load("not a catalogue at all", "junk.po"));
    EXPECT_EQ(i18n_count(), before);
    i18n_select("en");
    EXPECT_EQ(tr(nullptr, "Hello"), "Hello");
}

// A second pack for a loaded language becomes a layer over it: its own texts win, others come from
// the layer below, and header fields it lacks (name, English name, currency) are taken from
// beneath. Loading the same file with the same text again still returns true but adds nothing.
TEST(Lang, LayersOverrideSingleTextsAndInheritTheHeader)
{
    start();
    std::string base = po_text({"Language: la", "X-KR5-Name: Lingua Latina", "X-KR5-English-Name: Latin",
                           "X-KR5-Currency: EUR"},
                          "msgid \"Hello\"\nmsgstr \"Salve\"\n\nmsgid \"Stop\"\nmsgstr \"Siste\"\n");
    ASSERT_TRUE(load(base, "lang/la.po"));
    ASSERT_TRUE(load(base, "lang/la.po"));   // read before: nothing changes
    const i18n_catalog *built_in = lang("la");
    EXPECT_EQ(built_in->next_layer, nullptr);

    std::string over = po_text({"Language: la"}, "msgid \"Stop\"\nmsgstr \"Consiste\"\n");
    ASSERT_TRUE(load(over, "/home/u/lang/la.po"));
    resolve_fallbacks();
    const i18n_catalog *top = lang("la");
    EXPECT_EQ(top->next_layer, built_in);
    EXPECT_STREQ(top->name, "Lingua Latina");
    EXPECT_STREQ(top->english_name, "Latin");
    EXPECT_STREQ(top->currency, "EUR");
    i18n_select("la");
    EXPECT_EQ(i18n_current(), top);
    EXPECT_EQ(tr(nullptr, "Stop"), "Consiste");
    EXPECT_EQ(tr(nullptr, "Hello"), "Salve");

    // The same file edited replaces its layer, and the current language follows without a
    // new serial.
    int32_t serial = i18n_serial();
    // The same file name with new text replaces the top layer instead of stacking another over it.
    std::string edited = po_text({"Language: la"}, "msgid \"Stop\"\nmsgstr \"Sta\"\n");
    ASSERT_TRUE(load(edited, "/home/u/lang/la.po"));
    EXPECT_EQ(lang("la")->next_layer, built_in);
    EXPECT_EQ(i18n_current(), lang("la"));
    EXPECT_EQ(i18n_serial(), serial);
    EXPECT_EQ(tr(nullptr, "Stop"), "Sta");
    EXPECT_EQ(tr(nullptr, "Hello"), "Salve");
    i18n_select("en");
}

// kw-GB falls back to kw by its language part, and X-KR5-Fallback names one outright (gv to fr). A
// text missing in a language comes from its fallback, so gv's usage text is the French one.
TEST(Lang, FallbacksByTagAndByLanguagePart)
{
    start();
    ASSERT_TRUE(load(po_text({"Language: kw"}, "msgid \"Hello\"\nmsgstr \"Dydh da\"\n"), "kw.po"));
    ASSERT_TRUE(load(po_text({"Language: kw_GB"}, "msgid \"Stop\"\nmsgstr \"Hedh\"\n"), "kw_GB.po"));
    ASSERT_TRUE(load(po_text({"Language: gv", "X-KR5-Fallback: fr"}, "msgid \"Stop\"\nmsgstr \"Stad\"\n"),
                     "gv.po"));
    resolve_fallbacks();
    EXPECT_EQ(lang("kw-GB")->fallback, lang("kw"));
    EXPECT_EQ(lang("kw")->fallback, nullptr);   // the cycle kw <-> kw-GB is cut at kw
    EXPECT_EQ(lang("gv")->fallback, lang("fr"));

    i18n_select("kw-GB");
    EXPECT_EQ(tr(nullptr, "Hello"), "Dydh da");
    EXPECT_EQ(tr(nullptr, "Stop"), "Hedh");
    i18n_select("gv");
    EXPECT_EQ(tr(nullptr, "Stop"), "Stad");
    EXPECT_EQ(tr("usage", "options:"), "options\u00a0:");
    i18n_select("en");
}

// With only pt-BR and pt-PT each would fall back to the other; pt-BR, loaded first, is left
// without a fallback.
TEST(Lang, SiblingsWithoutAPlainLanguageAreCutAtTheFirstListed)
{
    start();
    ASSERT_TRUE(load(po_text({"Language: pt_BR"}, "msgid \"Hello\"\nmsgstr \"Oi\"\n"), "pt_BR.po"));
    ASSERT_TRUE(load(po_text({"Language: pt_PT"}, "msgid \"Stop\"\nmsgstr \"Parar\"\n"), "pt_PT.po"));
    resolve_fallbacks();
    EXPECT_EQ(lang("pt-BR")->fallback, nullptr);
    EXPECT_EQ(lang("pt-PT")->fallback, lang("pt-BR"));
}

// The form comes from the pack's Plural-Forms rule: with plural=(n > 1), 0 and 1 take form 0 and 2
// takes form 1. Texts with no translation give msgid for 1 and msgid_plural otherwise; a null
// msgid gives "" for 1 and a null plural gives "".
TEST(Lang, NgettextTakesTheFormOfTheLayersRule)
{
    start();
    std::string plural = "msgid \"%d line\"\nmsgid_plural \"%d lines\"\n"
                         "msgstr[0] \"%d ligne\"\nmsgstr[1] \"%d lignes\"\n\n"
                         "msgid \"%d file\"\nmsgid_plural \"%d files\"\nmsgstr[0] \"%d fichier\"\n";
    ASSERT_TRUE(load(po_text({"Language: wa", "Plural-Forms: nplurals=2; plural=(n > 1);"}, plural),
                     "wa.po"));
    // "plural=n+;" is not a valid expression, so this pack has no working rule.
    ASSERT_TRUE(load(po_text({"Language: oc", "Plural-Forms: nplurals=2; plural=n+;"}, plural), "oc.po"));
    i18n_select("wa");
    struct {
        uint64_t n;
        const char *lines, *files;
    } cases[] = {
        {0, "%d ligne", "%d fichier"},
        {1, "%d ligne", "%d fichier"},
        {2, "%d lignes", "%d files"},   // a missing form is the English, not a fallback
    };
    for (auto &c : cases) {
        EXPECT_STREQ(i18n_ngettext(nullptr, "%d line", "%d lines", c.n), c.lines) << c.n;
        EXPECT_STREQ(i18n_ngettext(nullptr, "%d file", "%d files", c.n), c.files) << c.n;
    }
    EXPECT_STREQ(i18n_ngettext(nullptr, "%d tool", "%d tools", 1), "%d tool");
    EXPECT_STREQ(i18n_ngettext(nullptr, "%d tool", "%d tools", 7), "%d tools");
    EXPECT_STREQ(i18n_ngettext(nullptr, nullptr, "%d tools", 1), "");
    EXPECT_STREQ(i18n_ngettext(nullptr, nullptr, "%d tools", 2), "%d tools");
    EXPECT_STREQ(i18n_ngettext(nullptr, nullptr, nullptr, 2), "");
    EXPECT_STREQ(i18n_ngettext(nullptr, "", "%d tools", 2), "%d tools");
    i18n_select("oc");   // its rule did not compile: every count takes the first form
    EXPECT_STREQ(i18n_ngettext(nullptr, "%d line", "%d lines", 5), "%d ligne");
    i18n_select("en");
}

// Each text is wrapped in « », letters become accented look-alikes (ß has none and stays), and
// some texts get trailing middle dots. Conversions, "%%" and newlines pass through unchanged, so
// the result still formats. Each text is made once, and later lookups return the same pointer.
TEST(Lang, PseudoLanguage)
{
    start();
    ASSERT_TRUE(i18n_select("qps-ploc"));
    const char *spindle = i18n_gettext(nullptr, "Spindle %d rpm");
    EXPECT_STREQ(spindle, "«Šþîñðļé %d ŕþɱ····»");
    char out[80];
    tr_snprintf(out, sizeof out, spindle, 1200);
    EXPECT_STREQ(out, "«Šþîñðļé 1200 ŕþɱ····»");
    EXPECT_EQ(i18n_gettext(nullptr, "Spindle %d rpm"), spindle);   // made once
    struct {
        const char *english, *pseudo;
    } cases[] = {
        {"42", "«42»"},
        {"100%", "«100%»"},
        {"50%% off", "«50%% öƒƒ··»"},
        {"100% done", "«100% döñé··»"},   // "% d" is a conversion, kept whole
        {"%2$s is %1$.3f", "«%2$s îš %1$.3f·»"},
        {"Größe", "«Ĝŕö\xc3\x9f" "é··»"},
        {"a\nb", "«å\nƀ·»"},
    };
    // Context "t" changes nothing: the pseudo text is built from the English either way.
    for (auto &c : cases) EXPECT_STREQ(i18n_gettext("t", c.english), c.pseudo) << c.english;
    EXPECT_STREQ(i18n_ngettext(nullptr, "%d line", "%d lines", 2), "«%d ļîñéš··»");
    EXPECT_STREQ(i18n_ngettext(nullptr, "%d line", "%d lines", 1), "«%d ļîñé··»");
    i18n_select("en");
}

// Folders added with i18n_add_dir are read only by i18n_rescan. An unchanged file is not read
// again (the current catalogue keeps its address), and an edited one replaces its own layer; se
// has no built-in pack, so that layer has nothing below it.
TEST(Lang, RescanReadsTheFoldersAgain)
{
    start();
    Scratch dir;
    i18n_add_dir(dir.dir.c_str());
    std::string seen;
    // The callback runs once per folder; the last call leaves the last folder in seen.
    i18n_dirs([](const char *d, void *user) { *(std::string *)user = d; }, &seen);
    EXPECT_EQ(seen, dir.dir);   // added last
    auto write = [&](const char *stop) {
        FILE *f = fopen((dir / "se.po").c_str(), "w");
        fputs(po_text({"Language: se"}, std::string("msgid \"Stop\"\nmsgstr \"") + stop + "\"\n").c_str(), f);
        fclose(f);
    };
    write("Bisset");
    EXPECT_EQ(lang_index("se"), -1);   // read at the next rescan
    i18n_rescan();
    ASSERT_TRUE(i18n_select("se"));
    EXPECT_EQ(tr(nullptr, "Stop"), "Bisset");
    const i18n_catalog *first = i18n_current();
    i18n_rescan();
    EXPECT_EQ(i18n_current(), first);   // unchanged: not read again
    write("Orustit");
    i18n_rescan();
    EXPECT_EQ(tr(nullptr, "Stop"), "Orustit");
    EXPECT_EQ(i18n_current()->next_layer, nullptr);   // the edit replaced its layer
    i18n_select("en");
}

// A rescan counts a folder pack's template texts without selecting it. mi's two entries are both
// texts of the program, while mt's "Hello" is not. Selecting mt reads its fallback mi as well, and
// after new files for both, a rescan layers them before the next lookups.
TEST(Lang, FolderPacksAreReadWhenTheirLanguageIsNeeded)
{
    start();
    Scratch dir;
    i18n_add_dir(dir.dir.c_str());
    auto write = [&](const char *name, std::initializer_list<const char *> fields, const std::string &entries) {
        spit(dir / name, po_text(fields, entries));
    };
    write("mt.po", {"Language: mt", "X-KR5-Fallback: mi"}, "msgid \"Hello\"\nmsgstr \"Mt hello\"\n");
    write("mi.po", {"Language: mi"}, "msgid \"Stop\"\nmsgstr \"Mi stop\"\n\n"
                                     "msgctxt \"usage\"\nmsgid \"options:\"\nmsgstr \"Mi options\"\n");
    i18n_rescan();
    EXPECT_EQ(i18n_translated(lang_index("mi")), 2);   // both are texts of the program; counted unselected
    EXPECT_EQ(i18n_translated(lang_index("mt")), 0);
    ASSERT_TRUE(i18n_select("mt"));
    EXPECT_EQ(tr(nullptr, "Hello"), "Mt hello");
    EXPECT_EQ(tr(nullptr, "Stop"), "Mi stop");   // from the fallback, never selected itself
    EXPECT_EQ(tr("usage", "options:"), "Mi options");

    // New layers over the language in use and over its fallback are read before lookups reach them.
    write("z-mi.po", {"Language: mi"}, "msgid \"Stop\"\nmsgstr \"Mi halt\"\n");
    write("z-mt.po", {"Language: mt"}, "msgid \"Hello\"\nmsgstr \"Mt hi\"\n");
    i18n_rescan();
    EXPECT_EQ(tr(nullptr, "Hello"), "Mt hi");
    EXPECT_EQ(tr(nullptr, "Stop"), "Mi halt");
    EXPECT_EQ(tr("usage", "options:"), "Mi options");
    // "Stop" is counted once though two layers of mi translate it.
    EXPECT_EQ(i18n_translated(lang_index("mi")), 2);
    EXPECT_STREQ(i18n_current()->file, (dir / "z-mt.po").c_str());
    i18n_select("en");
}

// Languages parsed on first selection while another thread looks texts up: the reader only
// ever sees a whole language, never one half read.
TEST(Lang, LookupsOnOtherThreadsWhileLanguagesAreFirstRead)
{
    start();
    Scratch dir;
    i18n_add_dir(dir.dir.c_str());
    const char *const tags[] = {"nv", "ny", "nr", "nn-NO"};
    for (const char *tag : tags) {
        std::string entries;
        for (int i = 0; i < 2000; i++)
            entries += "msgid \"filler " + std::to_string(i) + "\"\nmsgstr \"" + tag + "\"\n\n";
        // ny gets no "Stop"; its X-KR5-Fallback sends lookups to nr.
        if (strcmp(tag, "ny")) entries += std::string("msgid \"Stop\"\nmsgstr \"Stop ") + tag + "\"\n";
        std::string lang = std::string("Language: ") + tag;
        spit(dir / (std::string(tag) + ".po").c_str(),
             po_text({lang.c_str(), !strcmp(tag, "ny") ? "X-KR5-Fallback: nr" : "X-KR5-Name: n"}, entries));
    }
    i18n_rescan();
    ASSERT_TRUE(i18n_select("nv"));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string s = tr(nullptr, "Stop");
            if (s != "Stop nv" && s != "Stop nr" && s != "Stop nn-NO") wrong++;
        }
    });
    // Each step selects a language not yet read (or already read) and rescans while the reader
    // keeps looking up; ny comes last, so the final text is nr's.
    for (const char *tag : {"ny", "nn-NO", "nr", "nv", "ny"}) {
        i18n_select(tag);
        i18n_rescan();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(tr(nullptr, "Stop"), "Stop nr");   // ny has none of its own
    i18n_select("en");
}

// A folder copy identical to the built-in de.po is not taken as a new layer. Once it differs it
// becomes a layer over the built-in pack, which still translates every text of the template.
TEST(Lang, AFolderCopyOfABuiltInPackIsNotReadAgain)
{
    start();
    Scratch dir;
    spit(dir / "de.po", slurp(std::string(LANG_PACKS) + "/de.po"));
    i18n_add_dir(dir.dir.c_str());
    i18n_rescan();
    const i18n_catalog *built_in = lang("de");
    EXPECT_STREQ(built_in->file, "lang/de.po");
    EXPECT_EQ(built_in->next_layer, nullptr);
    spit(dir / "de.po", slurp(std::string(LANG_PACKS) + "/de.po") + "# edited\n");   // now it is new
    i18n_rescan();
    EXPECT_EQ(lang("de")->next_layer, built_in);
    EXPECT_EQ(i18n_translated(lang_index("de")), i18n_texts());
}
