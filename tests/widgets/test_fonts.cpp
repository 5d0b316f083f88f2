/*
 * Tests for language-driven font choice and the text helpers. lang_script maps a language tag to a
 * script class. face_for and face_of pick the first installed face from ordered lists. ui_font and
 * mono_font hand out cached fonts. U decodes UTF-8 strictly and T translates. stock_labels
 * relabels buttons with stock ids. The expected face names depend on which fonts the test machine
 * has installed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "foundation/i18n.h"
#include "widgets/fonts.h"

// Classes from the cases: 0 Latin, 1 Simplified Chinese, 2 Traditional Chinese, 3 Japanese, 4
// Korean, 5 Thai. Matching ignores case and accepts '_'. An explicit script subtag outranks the
// region, so "zh-TW-Hans" gives 1, and a plain "zh" gives 1. Only 24 characters are read. In the
// 20-'a' tag, "-hant" starts at offset 23 and is cut, giving 1. With 16 'a's it ends at offset 23
// and still counts, giving 2.
TEST(Fonts, LangScriptByLanguageScriptAndRegion)
{
    struct { const char *tag; int want; } cases[] = {
        {"zh-Hant", 2}, {"zh-HK", 2}, {"zh-SG", 1}, {"zh-mo-hans", 1}, {"ko", 4}, {"fr-CA", 0},
        {"zh-Hant-CN", 2}, {"zh-TW-Hans", 1}, {"zh_TW", 2}, {"ZH", 1}, {"zh-cn", 1},
        {"th-TH", 5}, {"ja", 3}, {"de", 0}, {"", 0}, {nullptr, 0}, {"zhx-tw", 0},
        // Only the first 24 characters count.
        {"zh-aaaaaaaaaaaaaaaaaaaa-hant", 1}, {"zh-aaaaaaaaaaaaaaaa-hant", 2},
    };
    for (auto &c : cases) EXPECT_EQ(lang_script(c.tag), c.want) << (c.tag ? c.tag : "null");
}

// The preferred face is used when it is installed. An empty or missing preferred face falls to the
// script's list, and that falls to the Latin list.
TEST(Fonts, FaceForTakesThePreferredThenTheScriptThenLatin)
{
    EXPECT_EQ(face_for("ja", nullptr), "Noto Sans CJK JP");
    EXPECT_EQ(face_for("zh-TW", ""), "Noto Sans CJK TC");
    EXPECT_EQ(face_for("zh", "No Such Face 12"), "Noto Sans CJK SC");
    EXPECT_EQ(face_for("th", nullptr), "Noto Sans Thai");
    EXPECT_EQ(face_for("de", nullptr), "Cantarell");
    EXPECT_EQ(face_for("de", "DejaVu Sans"), "DejaVu Sans");
    // face_of walks a nullptr-terminated list and returns "" when none of its faces is installed.
    const char *const none[] = {"No Such Face 12", nullptr};
    EXPECT_EQ(face_of(none), "");
    EXPECT_EQ(face_of(faces_mono), "Noto Sans Mono");
}

TEST(Fonts, FontsAreCachedByHundredthsOfAPoint)
{
    // The cache key is the size in hundredths: 10 and 10.001 both give 1000 and share one font,
    // while 10.01 gives 1001.
    wxFont a = ui_font(nullptr, 10, false), b = ui_font(nullptr, 10.001, false);
    ASSERT_TRUE(a.IsOk());
    EXPECT_EQ(a.GetRefData(), b.GetRefData());
    EXPECT_EQ(a.GetFaceName(), "Cantarell");
    wxFont bold = ui_font(nullptr, 10, true);
    EXPECT_NE(bold.GetRefData(), a.GetRefData());
    EXPECT_EQ(bold.GetNumericWeight(), 600);
    EXPECT_NE(ui_font(nullptr, 10.01, false).GetRefData(), a.GetRefData());

    wxFont m = mono_font(nullptr, 9.5, false);
    // 9.499 rounds to the same 950 as 9.5, so the key is rounded to nearest rather than truncated.
    EXPECT_EQ(m.GetRefData(), mono_font(nullptr, 9.499, false).GetRefData());
    EXPECT_EQ(m.GetFaceName(), "Noto Sans Mono");
    // A negative size still yields a usable font.
    EXPECT_TRUE(mono_font(nullptr, -1, true).IsOk());
}

TEST(Fonts, UDecodesStrictUtf8)
{
    // U gives an empty string for null, for an invalid byte or for a sequence cut short. Otherwise
    // its length counts characters, not bytes.
    EXPECT_TRUE(U(nullptr).empty());
    EXPECT_EQ(U("Ag\xE6\xB1\x89").length(), 3u);
    EXPECT_TRUE(U("ab\xFF").empty());
    EXPECT_TRUE(U("\xE6\xB1").empty());   // cut short
    EXPECT_EQ(T("", "Close"), "Close");
    EXPECT_EQ(T(nullptr, "Close"), "Close");
}

// The buttons sit one and two panels deep, so stock_labels must walk the whole tree. Only some
// stock ids are relabelled: wxID_APPLY keeps its text, and a static text carrying wxID_OK is left
// alone.
TEST(Fonts, StockLabelsRelabelButtonsAtAnyDepth)
{
    auto *dialog = new wxDialog(nullptr, wxID_ANY, "d");
    auto *outer = new wxPanel(dialog);
    auto *inner = new wxPanel(outer);
    auto *ok = new wxButton(inner, wxID_OK, "placeholder");
    auto *no = new wxButton(outer, wxID_NO, "placeholder");
    auto *apply = new wxButton(outer, wxID_APPLY, "placeholder");
    auto *text = new wxStaticText(inner, wxID_OK, "static");
    stock_labels(dialog);
    EXPECT_EQ(ok->GetLabel(), "OK");
    EXPECT_EQ(no->GetLabel(), "No");
    EXPECT_EQ(apply->GetLabel(), "placeholder");
    EXPECT_EQ(text->GetLabel(), "static");
    dialog->Destroy();
}

TEST(Fonts, FollowTheLanguage)
{
    // The temporary state directory and the two cleared variables fix where i18n_init looks for
    // its state and packs.
    char state[] = "/tmp/kr5-widgets-XXXXXX";
    ASSERT_NE(mkdtemp(state), nullptr);
    setenv("FERROWVALE_STATE_DIR", state, 1);
    unsetenv("FERROWVALE_LANG_DIR");
    unsetenv("KR5TWIN_LANG_DIR");
    i18n_init("de", false);
    ASSERT_STREQ(i18n_tag(), "de");
    auto *dialog = new wxDialog(nullptr, wxID_ANY, "d");
    auto *cancel = new wxButton(new wxPanel(dialog), wxID_CANCEL, "Cancel");
    stock_labels(dialog);
    EXPECT_EQ(cancel->GetLabel(), "Abbrechen");
    EXPECT_EQ(T("dialog", "Close"), U("Schließen"));
    dialog->Destroy();

    // The pack's own face is not installed here: the script's first installed face is used.
    ASSERT_TRUE(i18n_select("ja"));
    // Selecting a language alone changes the face ui_font returns.
    EXPECT_EQ(ui_font(nullptr, 10, false).GetFaceName(), "Noto Sans CJK JP");
    ASSERT_TRUE(i18n_select("en"));
    EXPECT_EQ(ui_font(nullptr, 10, false).GetFaceName(), "Cantarell");
    std::filesystem::remove_all(state);
}
