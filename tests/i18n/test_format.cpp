// Positional formatting, format signatures and the check of a catalogue's translations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/i18n_po.h"
#include "foundation/tr_format.h"

namespace {

// Formats into 400 bytes and checks that the return value equals the length written, so every case
// here must fit.
template <typename... A>
std::string fmt(const char *format, A... args)
{
    char buf[400];
    int n = tr_snprintf(buf, sizeof buf, format, args...);
    EXPECT_EQ(n, (int)strlen(buf)) << format;
    return buf;
}

// A PO text read with its header and then validated, as a language pack is loaded.
struct Validated {
    // Null when po_read fails; the destructor passes it to cat_free either way.
    i18n_catalog *cat = nullptr;
    // Counted after reading the header but before validation, so reading problems and validation
    // problems can be told apart.
    int read_problems = 0;
    std::string report;

    // Follows the load order: read, header, then validate. h comes from po_read and is freed here
    // even when reading failed.
    Validated(const std::string &text, const char *name)
    {
        po_report r;
        po_report_init(&r, name, true);
        char *h = nullptr;
        cat = po_read(text.data(), text.size(), &r, &h);
        if (cat) {
            read_header(cat, h, &r);
            read_problems = r.count;
            cat_validate(cat, &r);
        }
        free(h);
        report = r.text ? r.text : "";
        po_report_free(&r);
    }
    ~Validated() { cat_free(cat); }
};

std::string sig(const char *format)
{
    char out[40];
    int n = i18n_format_sig(format, out, sizeof out);
    return n < 0 ? "<none>" : out;
}

}  // namespace

// Numbered arguments can be reused and can supply widths and precisions (%1$*2$d pads 42 to 5).
// Length modifiers such as q and I64 are accepted, null strings print "(null)", and %1$hhd of 300
// prints 44 (300 − 256) while %1$#x of the same argument prints 0x12c.
TEST(Format, PositionalArguments)
{
    EXPECT_EQ(fmt("%2$s = %1$.3f mm (%3$d%%)", 1.5, "depth", 7), "depth = 1.500 mm (7%)");
    EXPECT_EQ(fmt("%1$*2$d|%3$-4s|", 42, 5, "ab"), "   42|ab  |");
    EXPECT_EQ(fmt("plain %d %s", 3, "x"), "plain 3 x");
    // A precision argument of −1 counts as no precision, so 3.14159 prints with the default six
    // decimals.
    EXPECT_EQ(fmt("%1$.*2$f|%1$.*3$f", 3.14159, 2, -1), "3.14|3.141590");
    EXPECT_EQ(fmt("%2$zu/%1$lld/%3$qd/%4$I64d", 1LL << 40, (size_t)7, 8LL, 9LL), "7/1099511627776/8/9");
    EXPECT_EQ(fmt("%1$ls %2$lc %3$C", L"wide", (wint_t)L'x', (wint_t)L'y'), "wide x y");
    const char *volatile no_text = nullptr;   // hidden from the compiler's format check
    const wchar_t *volatile no_wide = nullptr;
    EXPECT_EQ(fmt("%1$s|%2$ls", no_text, no_wide), "(null)|(null)");
    EXPECT_EQ(fmt("%1$hhd %1$#x %2$Lg %3$+05d", 300, 2.5L, 7), "44 0x12c 2.5 +0007");
}

// Like snprintf: the return is the full length, at most size − 1 bytes are written and the text is
// terminated. "abc" + "defgh" is 8 long, so an 8-byte buffer keeps 7; "x123%y" is 6, so size 3
// keeps "x1"; a null buffer of size 0 only measures.
TEST(Format, TruncatesLikeSnprintf)
{
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(tr_snprintf(buf, 8, "%2$s%1$s", "defgh", "abc"), 8);
    EXPECT_STREQ(buf, "abcdefg");

    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(tr_snprintf(buf, 3, "x%1$d%%y", 123), 6);
    EXPECT_STREQ(buf, "x1");
    EXPECT_EQ(tr_snprintf(nullptr, 0, "%1$s", "abc"), 3);
}

// A numbered format whose signature is not valid never reads an argument: it prints itself.
TEST(Format, BrokenPositionalFormatsPrintThemselves)
{
    // Each is invalid: numbered mixed with plain, a gap before %2$, one argument used as two
    // types, %n, index 0, an unnumbered star in a numbered format, and index 33.
    const char *formats[] = {"%1$d %s", "%2$s", "%1$d %1$s", "%1$n", "%0$d", "%1$*d", "%33$d"};
    for (const char *f : formats) {
        char buf[64];
        // The output is the format text itself, and the return is its length.
        EXPECT_EQ(tr_snprintf(buf, sizeof buf, f, 1, 2, 3), (int)strlen(f)) << f;
        EXPECT_STREQ(buf, f);
    }
}

TEST(Format, Signatures)
{
    struct { const char *format, *sig; } cases[] = {
        {"%d %s %.2f", "isd"}, {"%*d", "ii"}, {"%ls %lc %zu %lld %p", "Sczqp"}, {"%2$s %1$d", "is"},
        {"50%% done", ""}, {"no conversions", ""}, {"%*.*f", "iid"}, {"%1$*3$.*2$f", "dii"},
        {"%1$d %1$d", "i"}, {"%hhu %hd %I32x %ld %qo %I64X %Iu %jd %td %Lg %lf %C %S %c", "iiilqqzjtDdcSi"},
        {"%-+ #0'5.3d", "i"}, {"%05d", "i"},
        {"%d %n", "<none>"}, {"%1$d %s", "<none>"}, {"%2$s", "<none>"}, {"100%", "<none>"},
        {"%Ld", "<none>"}, {"%hf", "<none>"}, {"%lp", "<none>"}, {"%hc", "<none>"}, {"%lC", "<none>"},
        {"%1$d %1$s", "<none>"}, {"%33$d", "<none>"}, {"%d %33$d", "<none>"}, {"%100001d", "<none>"},
        {"%.100001f", "<none>"}, {"%1$*0$d", "<none>"}, {"%--------d", "<none>"}, {"%y", "<none>"},
    };
    for (auto &c : cases) EXPECT_EQ(sig(c.format), c.sig) << c.format;

    // With a 3-byte buffer "isd" is cut to "is", but the return is still the full length 3.
    char out[3];
    EXPECT_EQ(i18n_format_sig("%d %s %f", out, sizeof out), 3);
    EXPECT_STREQ(out, "is");
    // "%1d" has no $, so only "%12$d" counts; "%%" is skipped.
    EXPECT_FALSE(has_positional("100%% %1d"));
    EXPECT_TRUE(has_positional("%% %12$d"));
}

// Records each conversion, "%%" included. The spec "%2$-*1$.3ls" occupies offsets 2 up to 13 (11
// characters); its width comes from argument 1, so width is −1, and cls is the signature letter S.
// The return counts every conversion even past the capacity: 3 with room for 1.
TEST(Format, ConversionRecords)
{
    tr_spec specs[4];
    char s[33];
    int n;
    ASSERT_EQ(specs_of("a %2$-*1$.3ls %%", specs, 4, s, &n), 2);
    EXPECT_EQ(n, 2);
    const tr_spec &a = specs[0];
    EXPECT_EQ(a.start, 2);
    EXPECT_EQ(a.end, 13);
    EXPECT_EQ(a.arg, 2);
    EXPECT_EQ(a.width_arg, 1);
    EXPECT_EQ(a.width, -1);
    EXPECT_EQ(a.prec, 3);
    EXPECT_STREQ(a.flags, "-");
    EXPECT_STREQ(a.length, "l");
    EXPECT_EQ(a.conv, 's');
    EXPECT_EQ(a.cls, 'S');
    EXPECT_EQ(specs[1].conv, '%');
    EXPECT_EQ(specs[1].start, 14);
    EXPECT_EQ(specs_of("%d %d %d", specs, 1, s, &n), 3);   // counted beyond the capacity
}

// The rows show what fits: reordering with numbers, a translation with no conversions, dropping
// the trailing %s in plain form, and another precision. Changing types, adding a conversion,
// dropping it as "%1$d" or mixing styles do not. An English with no valid signature ("100%")
// accepts anything.
TEST(Format, TranslationsMustFitTheEnglish)
{
    struct { const char *english, *translation; bool ok; } cases[] = {
        {"%s is %d mm", "%2$d mm 是 %1$s", true},
        {"%s is %d mm", "%d is %s mm", false},
        {"%d", "%d %d", false},
        {"%d lines of %s", "%d lines", true},
        {"%d lines of %s", "%1$d lines", false},
        {"%d lines of %s", "%s lines", false},
        {"%d lines of %s", "no number", true},
        {"%d", "%s", false},
        {"%d", "%1$d %s", false},
        {"100%", "%s %n", true},   // an English without a signature takes anything
        {"%.1f mm", "%.3f мм", true},
    };
    for (auto &c : cases) EXPECT_EQ(forms_ok(c.english, c.translation), c.ok) << c.english << " / " << c.translation;
}

// Read from the test data folder without reading problems; validation drops each translation whose
// conversions differ from the English and reports it. For "%d file" only the second form
// conflicts, so form 1 is removed while form 0 stays.
TEST(Format, ValidatingACatalogueRemovesMisfits)
{
    std::ifstream in(std::string(I18N_DATA) + "/wrong_types.po", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    Validated v(text.str(), "wrong_types.po");
    i18n_catalog *c = v.cat;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(v.read_problems, 0);
    EXPECT_EQ(v.report,
                 "wrong_types.po: \"Bad %d\": the translation's conversions (s) do not match the "
                 "English (i); the English is shown\n"
                 "wrong_types.po: \"%d file\": the translation's conversions (is) do not match the "
                 "English (i); the English is shown\n");
    auto form = [c](const char *msgid, int f) {
        const i18n_entry *e = cat_get(c, nullptr, msgid, key_hash(nullptr, msgid));
        return e && e->forms[f] ? std::string(e->forms[f]) : std::string("<absent>");
    };
    EXPECT_EQ(form("Bad %d", 0), "<absent>");
    EXPECT_EQ(form("%s is %d mm", 0), "%2$d mm pour %1$s");
    EXPECT_EQ(form("%d file", 0), "%d fichier");
    EXPECT_EQ(form("%d file", 1), "<absent>");
}

TEST(Format, ValidatingReportsFormCountsAndBrokenTranslations)
{
    // The header sets 3 plural forms and the first entry has 2. "%1$d %s" mixes styles, so its
    // signature is reported as invalid; "%d ici" offers an int for a string.
    std::string t = "msgid \"\"\nmsgstr \"Plural-Forms: nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;\\n\"\n\n"
                    "msgid \"%d line\"\nmsgid_plural \"%d lines\"\nmsgstr[0] \"%d a\"\nmsgstr[1] \"%d b\"\n\n"
                    "msgid \"%d of %s\"\nmsgstr \"%1$d %s\"\n\n"
                    "msgid \"%s here\"\nmsgstr \"%d ici\"\n";
    Validated v(t, "t");
    ASSERT_NE(v.cat, nullptr);
    EXPECT_EQ(v.report,
                 "t: \"%d line\": 2 forms, the language has 3 (Plural-Forms)\n"
                 "t: \"%d of %s\": the translation's conversions (invalid) do not match the English "
                 "(is); the English is shown\n"
                 "t: \"%s here\": the translation's conversions (i) do not match the English (s); the "
                 "English is shown\n");
    EXPECT_STREQ(v.cat->entries[0].forms[1], "%d b");   // a form count problem removes nothing
}
