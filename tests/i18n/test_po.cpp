// PO catalogues: the reader, its problem reports, the header fields and language tags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

#include "../foundation/test_util.h"
#include "foundation/i18n_po.h"

namespace {

// One PO text read into a catalogue with its header, and the problems reported as "t".
struct Read {
    i18n_catalog *cat = nullptr;
    std::string header, report;
    int problems = 0;

    // Reports are labelled with `name`, so with the default each line reads "t:4: ...". po_read
    // runs first and hands back the raw header text in `h`, which this constructor must free.
    // Header fields are applied only when a catalogue came back, and through the same report, so
    // their problems join the reader's. The report text is copied out before po_report_free
    // releases it.
    explicit Read(const std::string &text, const char *name = "t")
    {
        po_report r;
        po_report_init(&r, name, true);
        char *h = nullptr;
        cat = po_read(text.data(), text.size(), &r, &h);
        if (cat) read_header(cat, h, &r);
        // `h` can stay null, and the header is then kept as an empty string.
        header = h ? h : "";
        free(h);
        report = r.text ? r.text : "";
        problems = r.count;
        po_report_free(&r);
    }
    ~Read() { cat_free(cat); }

    // cat_get takes the hash separately, so every lookup computes key_hash from the same context
    // and msgid it passes.
    const i18n_entry *get(const char *ctx, const char *msgid) const
    {
        return cat_get(cat, ctx, msgid, key_hash(ctx, msgid));
    }
    // The translation of form `form`, "<absent>" for none, "<missing>" without the entry.
    std::string tr(const char *ctx, const char *msgid, int form = 0) const
    {
        // Three outcomes stay apart: no entry at all, an entry whose form is null, and a real
        // translation.
        const i18n_entry *e = get(ctx, msgid);
        if (!e) return "<missing>";
        return e->forms[form] ? e->forms[form] : "<absent>";
    }
};

std::string data(const char *name) { return std::string(I18N_DATA) + "/" + name; }

}  // namespace

TEST(Po, CataloguesAgreeWithMsgfmt)
{
    DIR *d = opendir(I18N_DATA);
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent *de = readdir(d)) {
        std::string name = de->d_name;
        // The length check keeps substr in range and skips the bare name ".po"; "x.po", of length
        // 4, is checked.
        if (name.size() < 4 || name.substr(name.size() - 3) != ".po") continue;
        std::string cmd = "msgfmt --check -o /dev/null '" + data(name.c_str()) + "' 2>/dev/null";
        // msgfmt's messages go to /dev/null; only its exit status decides.
        EXPECT_EQ(system(cmd.c_str()), 0) << "msgfmt refuses " << name;
        files++;
    }
    closedir(d);
    // At least three fixtures must be found, so an empty or missing set of files cannot pass
    // silently.
    EXPECT_GE(files, 3);
}

TEST(Po, ReadsAWholeCatalogue)
{
    Read r(slurp(data("ru.po")), "ru.po");
    ASSERT_NE(r.cat, nullptr);
    EXPECT_EQ(r.report, "");
    // Eight entries: the header entry and the obsolete "Old" are not counted.
    EXPECT_EQ(r.cat->count, 8);

    EXPECT_STREQ(r.cat->tag, "ru-RU");
    EXPECT_STREQ(r.cat->name, "Русский");
    EXPECT_STREQ(r.cat->english_name, "Russian");
    EXPECT_STREQ(r.cat->font, "Noto Sans");
    EXPECT_STREQ(r.cat->fallback_tag, "uk-UA");
    EXPECT_STREQ(r.cat->currency, "RUB");
    EXPECT_STREQ(r.cat->units, "metric");
    EXPECT_STREQ(r.cat->version, "kr5sim 1.2.1");
    EXPECT_FALSE(r.cat->right_to_left);
    EXPECT_EQ(r.cat->plural_count, 3);
    EXPECT_EQ(r.header.rfind("Project-Id-Version: kr5sim 1.2.1\nReport-Msgid-Bugs-To: \n", 0), 0u);

    EXPECT_EQ(r.tr(nullptr, "Stop"), "Стоп");
    EXPECT_EQ(r.tr("button", "Stop"), "Остановить");
    // A lookup with an empty context finds the entry that has no msgctxt.
    EXPECT_EQ(r.tr("", "Stop"), "Стоп");   // an empty context is no context
    EXPECT_EQ(r.tr("menu", "Stop"), "<missing>");
    EXPECT_EQ(r.tr(nullptr, "Multiline"), "Многострок");
    EXPECT_EQ(r.tr(nullptr, "Escapes"), "A\x07 A \t\"\\");
    EXPECT_EQ(r.tr(nullptr, "%s is %d mm"), "%2$d мм: %1$s");
    EXPECT_EQ(r.tr(nullptr, "Untranslated"), "<absent>");
    // An obsolete entry is read as a comment, so it is neither stored nor counted.
    EXPECT_EQ(r.tr(nullptr, "Old"), "<missing>");   // obsolete entries are comments

    const i18n_entry *lines = r.get(nullptr, "%d line");
    ASSERT_NE(lines, nullptr);
    EXPECT_STREQ(lines->msgid_plural, "%d lines");
    // The plural entry has three forms, matching the three forms of the header's rule.
    EXPECT_EQ(lines->form_count, 3);
    EXPECT_EQ(r.tr(nullptr, "%d line", 2), "%d строк");

    const i18n_entry *fuzzy = r.get(nullptr, "Not checked yet");
    ASSERT_NE(fuzzy, nullptr);
    EXPECT_TRUE(fuzzy->fuzzy);
    // A fuzzy entry keeps its slot count of 1, but its translation is dropped, so forms[0] is
    // null.
    EXPECT_EQ(fuzzy->form_count, 1);
    EXPECT_EQ(fuzzy->forms[0], nullptr);
    EXPECT_FALSE(r.get(nullptr, "Stop")->fuzzy);
}

TEST(Po, OtherCharsetIsReportedAndTheCatalogueStillRead)
{
    Read r(slurp(data("latin1.po")), "latin1.po");
    ASSERT_NE(r.cat, nullptr);
    EXPECT_EQ(r.report, "latin1.po: the file must be UTF-8 (Content-Type says ISO-8859-1)\n");
    EXPECT_EQ(r.tr(nullptr, "Stop"), "Halt");
    EXPECT_STREQ(r.cat->tag, "de");
    // Without X-KR5-Name the name falls back to the tag, and the English name then falls back to
    // that name.
    EXPECT_STREQ(r.cat->name, "de");           // no X-KR5-Name: the tag
    EXPECT_STREQ(r.cat->english_name, "de");   // then the own name
    EXPECT_EQ(r.cat->plural_count, 2);         // no Plural-Forms: the English rule
}

TEST(Po, ProblemsAreReportedWithTheirLines)
{
    // Each report line has the form "name:line: message". Overlong, surrogate and out-of-range
    // UTF-8 sequences are reported on the entry's first line and quote its msgid. A "not a PO
    // line" report quotes at most 40 characters of the line.
    struct { const char *text, *report; } cases[] = {
        {"msgid \"a\"\nmsgid_plural \"as\"\nmsgstr[0] \"x\"\nmsgstr[6] \"y\"\n",
         "t:4: bad msgstr index\n"},
        {"msgid \"a\"\nmsgstr \"1\"\n\nmsgid \"a\"\nmsgstr \"2\"\n",
         "t:4: \"a\" is there twice (the first one counts)\n"},
        {"msgid \"a\"\nmsgstr \"b\"\nfoo bar\n\"x\"\n",
         "t:3: not a PO line: foo bar\nt:4: a string without msgid / msgstr before it\n"},
        {"msgid \"a\"\nmsgstr \"b\"\n\nmsgid \"c\"\n", "t:4: the last entry has no msgstr\n"},
        {"msgid \"a\\q\"\nmsgstr \"b\"\n", "t:1: the string is not well formed\n"},
        {"msgid \"a\"\nmsgstr \"b\n", "t:2: the string is not well formed\n"},
        {"msgid \"a\" x\nmsgstr \"b\"\n", "t:1: the string is not well formed\n"},
        {"msgid a\nmsgstr \"b\"\n", "t:1: the string is not well formed\n"},
        {"msgid \"a\\x\"\nmsgstr \"b\"\n", "t:1: the string is not well formed\n"},
        {"msgid \"a\\\nmsgstr \"b\"\n", "t:1: the string is not well formed\n"},
        {"msgstr \"x\"\nmsgid \"a\"\nmsgstr \"b\"\n", "t:1: msgstr without msgid\n"},
        {"msgid \"a\"\nmsgctxt \"c\"\nmsgid \"b\"\nmsgstr \"B\"\n",
         "t:2: msgctxt in the middle of an entry\n"},
        {"msgid \"a\"\nmsgid \"b\"\nmsgstr \"B\"\n", "t:2: msgid without msgstr before it\n"},
        {"msgid \"a\"\nmsgstr \"A\"\n\nmsgid_plural \"as\"\nmsgstr[0] \"x\"\n",
         "t:4: msgid_plural not after a msgid\n"},
        {"msgid \"a\"\nmsgstr[0] \"A\"\n", "t:2: msgstr[N] without msgid_plural\n"},
        {"msgid \"a\"\nmsgid_plural \"as\"\nmsgstr \"A\"\n", "t:3: a count's entry needs msgstr[N]\n"},
        {"\n\nmsgid \"\\xff\"\nmsgstr \"x\"\n", "t:3: not UTF-8: \"\xff\"\n"},
        {"msgid \"a\"\nmsgstr \"\\300\\200\"\n", "t:1: not UTF-8: \"a\"\n"},     // overlong
        {"msgid \"a\"\nmsgstr \"\\355\\240\\200\"\n", "t:1: not UTF-8: \"a\"\n"}, // surrogate
        {"msgid \"a\"\nmsgstr \"\\364\\220\\200\\200\"\n", "t:1: not UTF-8: \"a\"\n"},
        {"msgid \"a\"\nmsgstr \"b\"\nmsgstring_that_goes_on_and_on_and_on_and_on \"x\"\n",
         "t:3: bad msgstr index\n"},
        {"msgid \"a\"\nmsgstr \"b\"\n  0123456789012345678901234567890123456789abc\n",
         "t:3: not a PO line: 0123456789012345678901234567890123456789\n"},
    };
    for (auto &c : cases) {
        Read r(c.text);
        EXPECT_EQ(r.report, c.report) << c.text;
    }
}

TEST(Po, FaultyEntriesAreLostAndReadingGoesOn)
{
    // The duplicate is the only problem. The first "a" counts, and reading goes on to find "b".
    Read dup("msgid \"a\"\nmsgstr \"1\"\n\nmsgid \"a\"\nmsgstr \"2\"\n\nmsgid \"b\"\nmsgstr \"3\"\n");
    EXPECT_EQ(dup.tr(nullptr, "a"), "1");
    EXPECT_EQ(dup.tr(nullptr, "b"), "3");
    EXPECT_EQ(dup.problems, 1);

    // A msgctxt in mid-entry drops the unfinished entry for "a". The context then starts the entry
    // for "b".
    Read middle("msgid \"a\"\nmsgctxt \"c\"\nmsgid \"b\"\nmsgstr \"B\"\n");
    EXPECT_EQ(middle.tr(nullptr, "a"), "<missing>");
    EXPECT_EQ(middle.tr("c", "b"), "B");

    // msgstr[6] is out of range, so that line is skipped and the continuation "z" after it has no
    // target. Only form 0 remains, so form_count is 1.
    Read bad_index("msgid \"a\"\nmsgid_plural \"as\"\nmsgstr[0] \"x\"\nmsgstr[6] \"y\"\n\"z\"\n");
    EXPECT_EQ(bad_index.get(nullptr, "a")->form_count, 1);
    EXPECT_EQ(bad_index.tr(nullptr, "a"), "x");   // the skipped line cleared the target

    // A plain msgstr on a plural entry is kept as form 0. msgstr[1] on a singular entry is kept
    // too, and form_count becomes index + 1, here 2.
    Read mixed("msgid \"a\"\nmsgid_plural \"as\"\nmsgstr \"A\"\n\nmsgid \"b\"\nmsgstr[1] \"B\"\n");
    EXPECT_EQ(mixed.tr(nullptr, "a", 0), "A");
    EXPECT_EQ(mixed.tr(nullptr, "b", 1), "B");
    EXPECT_EQ(mixed.get(nullptr, "b")->form_count, 2);

    // The bad escape \q stops decoding, but the "x" already decoded stays. The next continuation
    // line "y" is still appended.
    Read broken("msgid \"a\"\nmsgstr \"x\\q\"\n\"y\"\n");   // decoded bytes stay, the target too
    EXPECT_EQ(broken.tr(nullptr, "a"), "xy");
}

TEST(Po, Strings)
{
    // \x takes one or two hex digits ("\x4" is byte 4) and octal takes up to three. Blanks after
    // the closing quote are allowed, and continuation lines may be empty or indented.
    struct { const char *po, *want; } cases[] = {
        {"\"\\x41\\x4\"", "A\x04"},
        {"\"\\101\\x4a\\x4Az\"", "AJJz"},
        {"\"a\\400b\"", "a"},   // \400 is the byte 0 (256 mod 256), which ends the text
        {"\"\\a\\b\\f\\n\\r\\t\\v\\'\\?\"", "\a\b\f\n\r\t\v'?"},
        {"\"tail\"  \t", "tail"},
        {"\"first\"\n\"\"\n  \"second\"", "firstsecond"},
    };
    for (auto &c : cases) {
        Read r(std::string("msgid \"k\"\nmsgstr ") + c.po + "\n");
        EXPECT_EQ(r.report, "") << c.po;
        EXPECT_EQ(r.tr(nullptr, "k"), c.want) << c.po;
    }
}

TEST(Po, EntryShapes)
{
    // The leading byte-order mark and the CRLF endings are accepted without a report. The "fuzzy"
    // flag is found among other flags on the "#," line. msgstr[] and msgstr[x] both land on form
    // 0.
    Read r("\xEF\xBB\xBF"
           "msgctxt \"\"\nmsgid \"a\"\nmsgstr \"empty context\"\n\n"
           "#, c-format, fuzzy\nmsgid \"f\"\nmsgstr \"F\"\n\n"
           "msgid \"g\"\nmsgid_plural \"gs\"\nmsgstr[] \"G0\"\nmsgstr[x] \" more\"\nmsgstr[2] \"G2\"\n"
           "msgid \"h\"\r\nmsgstr \"H\"\r\n");
    EXPECT_EQ(r.report, "");
    // "h" follows "g" without a blank line, yet a new msgid after a msgstr still starts a fourth
    // entry.
    ASSERT_EQ(r.cat->count, 4);
    const i18n_entry &a = r.cat->entries[0];
    ASSERT_NE(a.context, nullptr);
    EXPECT_STREQ(a.context, "");
    // The entry stores an empty context, but neither lookup reaches it: a lookup with "" is
    // treated as having no context.
    EXPECT_EQ(r.get("", "a"), nullptr);   // a lookup with an empty context has none
    EXPECT_EQ(r.get(nullptr, "a"), nullptr);

    EXPECT_TRUE(r.cat->entries[1].fuzzy);
    // The fuzzy entry's translation is not kept.
    EXPECT_EQ(r.tr(nullptr, "f"), "<absent>");

    const i18n_entry *g = r.get(nullptr, "g");
    ASSERT_NE(g, nullptr);
    // Form 2 is the highest index given, so form_count is 3 even though form 1 is absent.
    EXPECT_EQ(g->form_count, 3);
    EXPECT_EQ(r.tr(nullptr, "g", 0), "G0 more");   // a form given twice is extended
    EXPECT_EQ(r.tr(nullptr, "g", 1), "<absent>");
    EXPECT_EQ(r.tr(nullptr, "g", 2), "G2");
    EXPECT_EQ(r.tr(nullptr, "h"), "H");
}

TEST(Po, TextsWithoutMsgidGiveNoCatalogue)
{
    // Empty text, comments only, a lone byte-order mark and a msgstr without a msgid all give no
    // catalogue.
    for (std::string text : {"", "# only a comment\n#, fuzzy\n\n", "\xEF\xBB\xBF", "msgstr \"x\"\n"})
        EXPECT_EQ(Read(text).cat, nullptr) << text;
    // A header alone gives a catalogue with no entries. The header entry itself is never counted.
    Read header_only("msgid \"\"\nmsgstr \"Language: fr\\n\"\n");
    ASSERT_NE(header_only.cat, nullptr);
    EXPECT_EQ(header_only.cat->count, 0);
    EXPECT_EQ(header_only.header, "Language: fr\n");
    EXPECT_STREQ(header_only.cat->tag, "fr");
}

// Reading only up to the header gives the header the whole read takes, and no entry after it.
TEST(Po, ReadingUpToTheHeader)
{
    struct {
        const char *name;
        std::string text;
        // entries_before counts the entries po_read_header stores before it reaches the header;
        // with no header it counts them all.
        int entries_before;
    } cases[] = {
        {"first", "msgid \"\"\nmsgstr \"Language: de\\n\"\n\nmsgid \"a\"\nmsgstr \"A\"\n", 0},
        {"bom, comments, continued", "\xEF\xBB\xBF# t\n#, fuzzy\nmsgid \"\"\nmsgstr \"\"\n\"Language: ja\\n\"\n"
                                     "\"X-KR5-Name: x\\n\"\nmsgid \"a\"\nmsgstr \"A\"\n", 0},
        {"after an entry, second ignored", "msgid \"a\"\nmsgstr \"A\"\n\nmsgid \"\"\nmsgstr \"Language: fr\\n\"\n\n"
                                           "msgid \"\"\nmsgstr \"Language: es\\n\"\n", 1},
        {"at the end without a newline", "msgid \"a\"\nmsgstr \"A\"\nmsgid \"\"\nmsgstr \"Language: it\\n\"", 1},
        {"none", "msgid \"a\"\nmsgstr \"A\"\n\nmsgid \"b\"\nmsgstr \"B\"\n", 2},
    };
    for (auto &c : cases) {
        Read whole(c.text);
        char *h = nullptr;
        // po_read_header takes no report and must yield the same header text as the full read.
        i18n_catalog *part = po_read_header(c.text.data(), c.text.size(), &h);
        ASSERT_NE(part, nullptr) << c.name;
        EXPECT_EQ(std::string(h), whole.header) << c.name;
        EXPECT_EQ(part->count, c.entries_before) << c.name;
        free(h);
        cat_free(part);
    }
    // Texts without any msgid give no catalogue and leave `h` null.
    for (std::string text : {"", "# only a comment\n", "msgstr \"x\"\n"}) {
        char *h = nullptr;
        EXPECT_EQ(po_read_header(text.data(), text.size(), &h), nullptr) << text;
        EXPECT_EQ(h, nullptr);
    }
}

TEST(Po, HeaderPluralRule)
{
    // With this rule n = 2 gives form 2, which lies outside nplurals=2. The rule is refused,
    // plural_count stays 0 and the report names the fallback.
    Read bad("msgid \"\"\nmsgstr \"Plural-Forms: nplurals=2; plural=n;\\n\"\n");
    EXPECT_EQ(bad.report, "t: Plural-Forms is not valid: nplurals=2; plural=n; (counts use the first form)\n");
    EXPECT_EQ(bad.cat->plural_count, 0);
    // Field names match regardless of case and need no space after the colon. X-KR5-Direction set
    // to RTL sets right_to_left. With the rule (n > 1), n = 1 gives form 0.
    Read fr("msgid \"\"\nmsgstr \"plural-forms:nplurals=2; plural=(n > 1);\\nX-KR5-Direction: RTL\\n\"\n");
    EXPECT_EQ(fr.report, "");
    EXPECT_EQ(fr.cat->plural_count, 2);
    EXPECT_EQ(p_eval(&fr.cat->plural, fr.cat->plural.root, 1), 0u);
    EXPECT_TRUE(fr.cat->right_to_left);
}

TEST(Po, HeaderFields)
{
    // "Languages" and "Lang" must not match "Language": the whole name must match. The value is
    // trimmed of blanks and of the CR. A field that is missing or empty overwrites "junk" with an
    // empty string. The cap counts the terminator, so a cap of 5 keeps "0123".
    const char *h = "Languages: xx\nlanguage:  zh_CN  \r\nX-Long: 0123456789\nEmpty:\n";
    struct { const char *field; size_t cap; const char *want; } cases[] = {
        {"Language", 64, "zh_CN"}, {"X-Long", 5, "0123"}, {"Empty", 64, ""}, {"Missing", 64, ""},
        {"Lang", 64, ""},
    };
    for (auto &c : cases) {
        char out[64] = "junk";
        header_field(h, c.field, out, c.cap);
        EXPECT_STREQ(out, c.want) << c.field;
    }
}

TEST(Po, LanguageTags)
{
    // Underscores become hyphens, the language goes to lower case, a two-letter region to upper
    // case and a four-letter script to title case. A three-digit region and the three-letter "abc"
    // stay as they are. Text after "." or "@" is dropped, and C and POSIX become "en". A 20-letter
    // first subtag keeps 15 letters. A cap of 6 leaves five characters, "zh-Ha".
    struct { const char *in; size_t cap; const char *want; } cases[] = {
        {"zh_cn", 24, "zh-CN"}, {"zh_hant_tw", 24, "zh-Hant-TW"}, {"es_419", 24, "es-419"},
        {"de_DE.UTF-8", 24, "de-DE"}, {"C.UTF-8", 24, "en"}, {"C", 24, "en"}, {"POSIX", 24, "en"},
        {"", 24, ""}, {"sr_RS@latin", 24, "sr-RS"}, {"EN-us", 24, "en-US"}, {"a--b", 24, "a--b"},
        {"abcdefghijklmnopqrst-x", 24, "abcdefghijklmno-x"}, {"de-latn-abc", 24, "de-Latn-abc"},
        {"zh_hant_tw", 6, "zh-Ha"},
    };
    for (auto &c : cases) {
        char out[64];
        norm_tag(c.in, out, c.cap);
        EXPECT_STREQ(out, c.want) << c.in;
    }
}

TEST(Po, KeyHashIsFnv1a)
{
    // These are the 32-bit FNV-1a values for "", "a" and "foobar". An empty context hashes like no
    // context. A real context is joined to the msgid by byte 0x04.
    EXPECT_EQ(key_hash(nullptr, ""), 0x811c9dc5u);
    EXPECT_EQ(key_hash(nullptr, "a"), 0xe40c292cu);
    EXPECT_EQ(key_hash("", "foobar"), 0xbf9cf968u);
    EXPECT_EQ(key_hash("button", "Stop"), key_hash(nullptr, "button\x04Stop"));
}

TEST(Po, ManyEntriesAreAllFound)
{
    std::string text;
    for (int i = 0; i < 1000; i++)
        text += "msgctxt \"c" + std::to_string(i % 7) + "\"\nmsgid \"m" + std::to_string(i) +
                "\"\nmsgstr \"t" + std::to_string(i) + "\"\n\n";
    Read r(text);
    EXPECT_EQ(r.report, "");
    ASSERT_EQ(r.cat->count, 1000);
    // Here 1000 entries get 2048 slots.
    EXPECT_EQ(r.cat->slot_count, 2048);
    for (int i = 0; i < 1000; i++) {
        const std::string c = std::to_string(i % 7), n = std::to_string(i);
        std::string ctx = "c" + c, id = "m" + n;
        EXPECT_EQ(r.tr(ctx.c_str(), id.c_str()), "t" + n);
    }
    // "m0" was stored under context "c0", so the same msgid under "c1" is not found: the context
    // is part of the key.
    EXPECT_EQ(r.tr("c1", "m0"), "<missing>");
}
