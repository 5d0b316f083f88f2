// Face choice on machines that lack fonts: each group runs in a process of its own with a private
// fontconfig set-up (see CMakeLists.txt) holding one font.
#include <gtest/gtest.h>

#include "widgets/fonts.h"

// Only DejaVu Sans installed.
TEST(LatinFaceOnly, EveryScriptFallsBackToIt)
{
    EXPECT_EQ(face_for("ja", nullptr), "DejaVu Sans");
    EXPECT_EQ(face_for("zh-TW", "Noto Sans CJK TC"), "DejaVu Sans");
    EXPECT_EQ(face_for("th", nullptr), "DejaVu Sans");
    EXPECT_EQ(face_of(faces_ja), "");
}

// Only DejaVu Serif installed: no listed face at all.
TEST(NoListedFace, DefaultFamilyIsUsed)
{
    EXPECT_EQ(face_for("ja", nullptr), "");
    EXPECT_EQ(face_for("en", nullptr), "");
    wxFont f = ui_font(nullptr, 10, false);
    ASSERT_TRUE(f.IsOk());
    EXPECT_EQ(f.GetFaceName(), wxFont(wxFontInfo(10)).GetFaceName());
    EXPECT_EQ(f.GetNumericWeight(), 400);
}
