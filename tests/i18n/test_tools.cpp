// The language tools (list, check, template, self-test) through kr5sim, and in this process the
// file check, the display columns and the catalogue for the browser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/i18n.h"
#include "foundation/i18n_tools.h"
#include "foundation/json.h"

#include "lang_child.h"
#include "lang_start.h"

namespace {

// Builds a PO text from an empty-msgid header entry, the caller's header lines, a UTF-8
// Content-Type line, a blank line and the entries. Each header line is passed already quoted and
// ending in an escaped newline, for example "\"Language: xt\\n\"\n".
std::string po(const char *header, const std::string &entries)
{
    return std::string("msgid \"\"\nmsgstr \"\"\n") + header + "\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" +
           entries;
}

// One result of i18n_check_file: whether the file can be used, the counts it wrote back, and the
// text of its report.
struct check_result {
    bool usable;
    int32_t missing, problems;
    std::string report;
};

// Every call shares one static 64 KiB report buffer. The text is taken into the result's string at
// once, so a later call does not change an earlier result.
check_result check(const std::string &path)
{
    static char report[65536];
    check_result r;
    r.usable = i18n_check_file(path.c_str(), report, sizeof report, &r.missing, &r.problems);
    r.report = report;
    return r;
}

// Counts newline characters, not lines, so a last line without a newline is not counted: "a\nb"
// gives 1.
int lines(const std::string &text)
{
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The jb_buf must start zeroed. The returned text is taken into a std::string before jb_free
// releases the buffer.
std::string catalog_json()
{
    jb_buf b = {};
    std::string text = i18n_catalog_json(&b);
    jb_free(&b);
    return text;
}

}  // namespace

TEST(LangTools, CleanPackPrintsOnlyItsSummary)
{
    // Runs the real kr5sim binary on the shipped German pack, so this depends on LANG_PACKS
    // holding a complete de.po.
    Kr5sim k;
    std::string de = std::string(LANG_PACKS) + "/de.po";
    Outcome r = k.run({"--lang-check", de.c_str()});
    EXPECT_EQ(r.code, 0) << r.out;
    ASSERT_EQ(lines(r.out), 1) << r.out;
    EXPECT_NE(r.out.find(": de, "), std::string::npos);
    int translated = -1, total = -2;
    // The summary line begins with the file's path, so parsing starts right after it. The two
    // targets start at different values, so a failed parse cannot pass the equality check.
    sscanf(r.out.c_str() + de.size(), ": de, %d of %d", &translated, &total);
    EXPECT_EQ(translated, total);
    EXPECT_GT(total, 100);
    // 15 is the length of ", 0 problem(s)\n" including its newline.
    EXPECT_EQ(r.out.substr(r.out.size() - 15), ", 0 problem(s)\n");
}

TEST(LangTools, CheckReportsInItsOwnWords)
{
    // The checker compares files against the program's texts, so the language tables are set up in
    // this process first.
    start();
    Scratch dir;
    std::string entries;
    // Three entries whose msgids the program does not use. They make the "obsolete?" lines, and
    // they translate none of the program's own texts.
    for (int i = 0; i < 3; i++) entries += "msgid \"not ours " + std::to_string(i) + "\"\nmsgstr \"x\"\n\n";
    // Each case gives the file's name and text, the expected usable flag and problem count, and
    // phrases that must appear somewhere in the report.
    struct {
        const char *name;
        std::string text;
        bool usable;
        int problems;
        std::vector<std::string> says;
    } cases[] = {
        {"partial.po", po("\"Language: xt\\n\"\n\"X-KR5-Name: Test\\n\"\n", entries), true, 0,
         {": missing: [", " texts missing in all (they show in the fallback language)\n",
          ": not in the program (obsolete?): \"not ours 2\"\n", ": xt, 0 of "}},
        {"nolang.po", po("\"X-KR5-Name: Test\\n\"\n", entries), false, 1,
         {"nolang.po: the header has no Language (e.g. \"Language: de\")\n"}},
        {"en.po", po("\"Language: en\\n\"\n\"X-KR5-Name: English\\n\"\n", entries), false, 1,
         {"en.po: English is the program's own language: a file for it is not used\n"}},
        {"noname.po", po("\"Language: xt\\n\"\n", entries), true, 0,
         {"noname.po: note: no X-KR5-Name (the language's own name, shown in the list)\n"}},
        {"empty.po", "", false, 1, {"empty.po: not a PO file\n"}},
        {"bad.po", po("\"Language: xt\\n\"\n\"X-KR5-Name: Test\\n\"\n", "msgid \"%d mm\"\nmsgstr \"%s mm\"\n"), true, 1,
         {"\"%d mm\": the translation's conversions"}},
    };
    // Every file is written into the scratch folder and checked there. A file missing its
    // Language, or one for English, is unusable and counts one problem. A file missing only its
    // X-KR5-Name is still usable, with just a note.
    for (auto &c : cases) {
        std::string path = dir / c.name;
        spit(path, c.text);
        check_result r = check(path);
        EXPECT_EQ(r.usable, c.usable) << c.name << ":\n" << r.report;
        EXPECT_EQ(r.problems, c.problems) << c.name << ":\n" << r.report;
        for (auto &s : c.says) EXPECT_NE(r.report.find(s), std::string::npos) << c.name << ": " << s << "\n" << r.report;
    }
    // partial.po translates no program text, so the missing count must equal the number of program
    // texts.
    check_result partial = check(dir / "partial.po");
    EXPECT_EQ(partial.missing, i18n_texts());
    int listed = 0;
    // The search moves one past each hit, so no hit is counted twice. The report names exactly 20
    // missing texts, however many are missing.
    for (size_t at = 0; (at = partial.report.find(": missing: ", at)) != std::string::npos; at++) listed++;
    EXPECT_EQ(listed, 20);

    // A path that cannot be read gives a one-line report and an unusable result.
    check_result gone = check(dir / "no-such.po");
    EXPECT_FALSE(gone.usable);
    EXPECT_EQ(gone.report, dir / "no-such.po" + ": cannot be read\n");

    // With a 12-byte buffer the report is cut to 11 characters plus the terminator, here the start
    // of the path. Null count pointers are accepted.
    char tiny[12];
    i18n_check_file((dir / "nolang.po").c_str(), tiny, sizeof tiny, nullptr, nullptr);
    EXPECT_EQ(std::string(tiny), (dir / "nolang.po").substr(0, 11));
}

TEST(LangTools, CheckExitStatus)
{
    // Kr5sim runs the binary in its own state folder, and files written there are passed as
    // arguments.
    Kr5sim k;
    std::string missing = k.state / "missing.po", nolang = k.state / "nolang.po";
    spit(missing, po("\"Language: xt\\n\"\n\"X-KR5-Name: Test\\n\"\n", "msgid \"x\"\nmsgstr \"y\"\n"));
    spit(nolang, po("", "msgid \"x\"\nmsgstr \"y\"\n"));
    // A usable file with missing texts still exits 0. Missing texts alone never fail the check.
    EXPECT_EQ(k.run({"--lang-check", missing.c_str()}).code, 0);
    // One unusable file among several makes the exit status 1, and its reason still appears in the
    // output.
    Outcome r = k.run({"--lang-check", missing.c_str(), nolang.c_str()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(nolang + ": the header has no Language (e.g. \"Language: de\")\n"), std::string::npos);
    // An unreadable file also exits 1, and its line is the whole output.
    r = k.run({"--lang-check", (k.state / "nothing.po").c_str()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, k.state / "nothing.po" + ": cannot be read\n");
}

TEST(LangTools, TemplateAndUsage)
{
    Kr5sim k;
    std::string out = k.state / "kr5sim.pot";
    Outcome r = k.run({"--lang-template", out.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    // A freshly written template must match the shipped kr5sim.pot byte for byte, so a change to
    // the program's texts means regenerating that file.
    EXPECT_EQ(slurp(out), slurp(std::string(LANG_PACKS) + "/kr5sim.pot"));
    EXPECT_NE(r.out.find(" texts -> " + out + "\n"), std::string::npos) << r.out;

    // A folder that does not exist makes the write fail. The message goes to stderr and the exit
    // status is 1.
    r = k.run({"--lang-template", "/no/such/dir/x.pot"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kr5sim: the template could not be written to /no/such/dir/x.pot\n");

    const char *usage = "kr5sim: --lang-list | --lang-check FILE.po ... | --lang-template FILE.pot | --i18n-test\n";
    // Called without its file argument, each tool exits 2 and prints the usage line to stderr.
    for (const char *tool : {"--lang-template", "--lang-check"}) {
        r = k.run({tool});
        EXPECT_EQ(r.code, 2) << tool;
        EXPECT_EQ(r.err, usage) << tool;
    }
}

TEST(LangTools, SelfTestPassesEveryCheck)
{
    Kr5sim k;
    Outcome r = k.run({"--i18n-test"});
    EXPECT_EQ(r.code, 0) << r.out;
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(r.out.rfind("i18n self-test\n", 0), 0u);
    // Check names are padded after the two-space indent to 58 columns: the 22-character name here
    // takes 36 spaces before " ok".
    EXPECT_NE(r.out.find("  tr_snprintf positional" + std::string(58 - 22, ' ') + " ok\n"), std::string::npos);
    EXPECT_NE(r.out.find("  (pseudo: «Šþîñðļé %d ŕþɱ····»)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nall ok (0 failed)\n"), std::string::npos);
    // 36 lines in all. Adding or removing a self-test check changes the 33.
    EXPECT_EQ(lines(r.out), 1 + 33 + 1 + 1);   // heading, checks, the pseudo text, verdict
}

TEST(LangTools, ListLinesUpWideNames)
{
    Kr5sim k;
    // The units, region and currency options must leave the language in use at English.
    Outcome r = k.run({"--units", "imperial", "--region", "de-CH", "--currency", "chf", "--lang-list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("tag        name                     English name                 texts     from\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\nen         English                  English                      "), std::string::npos);
    // "日本語" is 9 bytes but 6 display columns. The 19 spaces fill the name column to 25 columns,
    // and the 21 after "Japanese" fill the English-name column to 29. So the list pads by display
    // width, not by bytes.
    EXPECT_NE(r.out.find("\nja         日本語" + std::string(19, ' ') + "Japanese" + std::string(21, ' ')),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nin use: en; folders looked in:\n"), std::string::npos);
    // Each built-in pack, counted when listed, translates the whole template.
    for (const char *tag : {"de ", "es ", "fr ", "ja ", "zh-CN "}) {
        // The trailing space in each tag keeps "de " from matching a regional tag such as "de-CH".
        size_t row = r.out.find(std::string("\n") + tag);
        ASSERT_NE(row, std::string::npos) << tag;
        std::string line = r.out.substr(row + 1, r.out.find('\n', row + 1) - row - 1);
        int translated = -1, total = -2;
        size_t slash = line.find('/');
        ASSERT_NE(slash, std::string::npos) << line;
        // The texts column reads "translated/total". The number starts after the last space before
        // the slash.
        size_t from = line.find_last_of(' ', slash) + 1;
        EXPECT_EQ(sscanf(line.c_str() + from, "%d/%d", &translated, &total), 2) << line;
        EXPECT_EQ(translated, total) << line;
        EXPECT_GT(total, 100) << line;
    }
}

TEST(LangTools, PutColCountsDisplayColumns)
{
    // Each case gives a text, a column width and the exact output expected from put_col.
    struct {
        const char *text;
        int width;
        const char *printed;
    } cases[] = {
        {"日本語", 10, "日本語    "}, {"abc", 5, "abc  "},     {"", 3, "   "},
        {"한국", 5, "한국 "},         {"toolong", 3, "toolong"}, {"é", 2, "é "},
        {"\U00020000", 3, "\U00020000 "},
    };
    // CJK and Hangul characters take two columns, including the supplementary-plane U+20000, and
    // "é" takes one. A text wider than its column is printed whole with no padding, and an empty
    // text becomes all spaces.
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        put_col(c.text, c.width);
        // stdout is flushed so that buffered output reaches the capture before it is read.
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.text;
    }
}

TEST(LangTools, CatalogJsonForEnglish)
{
    start();
    // English has no catalogue of its own: messages is empty and the default two-form rule "n !=
    // 1" is reported. The text is a JSON body without its outer braces.
    i18n_select("en");
    EXPECT_EQ(catalog_json(), "\"lang\":\"en\",\"name\":\"English\",\"english\":\"English\",\"dir\":\"ltr\","
                              "\"nplurals\":2,\"plural\":\"n != 1\",\"messages\":{}");
}

TEST(LangTools, CatalogJsonMessages)
{
    start();
    // A one-form language with a plural entry, an entry with a context, one text that the regional
    // file overrides, and an entry with an empty msgstr.
    std::string one_form = po("\"Language: xj\\n\"\n\"X-KR5-Name: J\\n\"\n\"Plural-Forms: nplurals=1; plural=0;\\n\"\n",
                              "msgid \"%d file\"\nmsgid_plural \"%d files\"\nmsgstr[0] \"%d ファイル\"\n\n"
                              "msgctxt \"button\"\nmsgid \"Stop\"\nmsgstr \"停止\"\n\n"
                              "msgid \"Both\"\nmsgstr \"base\"\n\n"
                              "msgid \"Untranslated\"\nmsgstr \"\"\n");
    // The regional file has no X-KR5-Name or Plural-Forms. It sets a right-to-left direction and
    // adds one text of its own.
    std::string region = po("\"Language: xj-RR\\n\"\n\"X-KR5-Direction: rtl\\n\"\n",
                            "msgid \"Both\"\nmsgstr \"regional\"\n\nmsgid \"Own\"\nmsgstr \"own\"\n");
    // Both are loaded from memory, and resolve_fallbacks then links xj-RR to xj. Selecting xj-RR
    // before that link would leave out xj's texts.
    ASSERT_TRUE(load_text(one_form.data(), one_form.size(), "test", "xj.po", nullptr));
    ASSERT_TRUE(load_text(region.data(), region.size(), "test", "xj-RR.po", nullptr));
    resolve_fallbacks();

    ASSERT_TRUE(i18n_select("xj"));
    // A plural entry becomes an array of its forms. The context is joined to the msgid by U+0004.
    // The untranslated entry does not appear.
    EXPECT_EQ(catalog_json(), "\"lang\":\"xj\",\"name\":\"J\",\"english\":\"J\",\"dir\":\"ltr\",\"nplurals\":1,"
                              "\"plural\":\"0\",\"messages\":{\"%d file\":[\"%d ファイル\"],"
                              "\"button\\u0004Stop\":\"停止\",\"Both\":\"base\"}");

    // The regional language first, then what it falls back to, each text once.
    ASSERT_TRUE(i18n_select("xj-RR"));
    // The fragment is wrapped in braces so the JSON parser can read it back.
    std::string text = "{" + catalog_json() + "}";
    json_node *root = json_parse(text.c_str(), nullptr, 0);
    ASSERT_TRUE(root) << text;
    EXPECT_STREQ(json_str(json_get(root, "dir"), ""), "rtl");
    json_node *m = json_get(root, "messages");
    // Four texts, not five: "Both" appears once, with the regional translation, and comes first
    // with "Own", ahead of the texts from xj.
    ASSERT_TRUE(m && m->count == 4) << text;
    EXPECT_STREQ(m->keys[0], "Both");
    EXPECT_STREQ(json_str(m->items[0], ""), "regional");
    EXPECT_STREQ(m->keys[1], "Own");
    EXPECT_STREQ(m->keys[2], "%d file");
    json_free(root);

    // For the pseudo-locale every program text is in the catalogue, each changed by the pseudo
    // transform.
    ASSERT_TRUE(i18n_select("qps-ploc"));
    text = "{" + catalog_json() + "}";
    root = json_parse(text.c_str(), nullptr, 0);
    ASSERT_TRUE(root);
    m = json_get(root, "messages");
    ASSERT_TRUE(m);
    EXPECT_EQ((int)m->count, i18n_texts());
    EXPECT_STREQ(json_str(json_get(m, "usage\x04options:"), ""), "«öþţîöñš:···»");
    json_free(root);
    // The selection is returned to English so later tests in this process start from the program's
    // own language.
    i18n_select("en");
}

TEST(LangTools, CatalogJsonOfARuleThatDidNotCompile)
{
    start();
    // "n+" is not a rule that compiles.
    std::string bad = po("\"Language: xk\\n\"\n\"Plural-Forms: nplurals=2; plural=n+;\\n\"\n",
                         "msgid \"%d pin\"\nmsgid_plural \"%d pins\"\nmsgstr[0] \"%d a\"\nmsgstr[1] \"%d b\"\n");
    ASSERT_TRUE(load_text(bad.data(), bad.size(), "test", "xk.po", nullptr));
    resolve_fallbacks();
    ASSERT_TRUE(i18n_select("xk"));
    // Counts then take the first form, and the view is told so.
    EXPECT_NE(catalog_json().find("\"nplurals\":1,\"plural\":\"0\""), std::string::npos);
    // With the rule rejected, a count of 5 still takes form 0.
    EXPECT_STREQ(i18n_ngettext(nullptr, "%d pin", "%d pins", 5), "%d a");
    i18n_select("en");
}
