/*
 * Checks the palette and sizes held in the globals tok and sz. tokens_set and sizes_set fill them
 * for dark or light and for either layout, and each test reads them back through hex, which prints
 * a colour as #RRGGBB/alpha so that one string compares every channel. mix blends two colours.
 * recolour walks a window tree and moves colours that match the old palette onto the new one. The
 * tests share these globals, so each test calls tokens_set or sizes_set itself before it reads
 * them.
 */
#include <gtest/gtest.h>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "widgets/tokens.h"

static std::string hex(const wxColour &c)
{
    char text[16];
    // The 16-byte buffer holds the longest form, #FFFFFF/255, with room to spare.
    snprintf(text, sizeof text, "#%02X%02X%02X/%d", c.Red(), c.Green(), c.Blue(), c.Alpha());
    return text;
}

TEST(Tokens, DarkThenLightLeavesTheLightColumn)
{
    tokens_set(true);
    EXPECT_TRUE(tok.dark);
    EXPECT_EQ(hex(tok.ground), "#0A0E12/255");
    tokens_set(false);
    // A copy, so the later tokens_set call can be compared against it.
    Tokens light = tok;
    EXPECT_FALSE(tok.dark);
    struct { wxColour Tokens::*t; const char *want; } cases[] = {
        {&Tokens::ground, "#F2F4F6/255"}, {&Tokens::panel, "#FFFFFF/255"},
        {&Tokens::axis_z, "#2F6FDB/255"}, {&Tokens::accent_text, "#066A84/255"},
        {&Tokens::title_ground, "#ECEFF2/255"}, {&Tokens::hover, "#0E1318/18"},
        {&Tokens::press, "#0E1318/31"},
    };
    for (auto &c : cases) EXPECT_EQ(hex(light.*c.t), c.want);
    // Set twice, the same palette.
    tokens_set(false);
    // Setting the same theme again must give the same values in the first 30 entries of both
    // grounds and inks.
    for (const token_ref *list : {grounds, inks})
        for (int i = 0; i < 30; i++) EXPECT_EQ(tok.*list[i], light.*list[i]);
}

TEST(Tokens, OnlyTheWashesAreTranslucent)
{
    for (bool dark : {true, false}) {
        tokens_set(dark);
        int translucent = 0;
// The two list macros expand CHECK_ALPHA once per token, so every listed colour is counted,
// whatever its dark and light values are.
#define CHECK_ALPHA(name, d, l) \
    if (tok.name.Alpha() != 255) translucent++;
        TOKENS_BEFORE_DARK(CHECK_ALPHA)
        TOKENS_AFTER_DARK(CHECK_ALPHA)
#undef CHECK_ALPHA
        EXPECT_EQ(translucent, 2);
        EXPECT_EQ(tok.hover.Alpha(), dark ? 20 : 18);
        EXPECT_EQ(tok.press.Alpha(), dark ? 36 : 31);
    }
}

TEST(Tokens, MixRoundsHalvesAwayFromZeroAndIsOpaque)
{
    // Worked cases: 0x10 + 0.25×(0x20−0x10) = 0x14, and the same for the other channels. Halfway
    // from 0 to 1 is 0.5, which rounds up to 1, and 127.5 becomes 0x80. Inputs with alpha 40 still
    // give alpha 255, and t of 0 or 1 returns one of the ends.
    struct { wxColour a, b; double t; const char *want; } cases[] = {
        {wxColour(0x10, 0x20, 0x30), wxColour(0x20, 0x40, 0x60), 0.25, "#14283C/255"},
        {wxColour(0, 0, 0), wxColour(1, 1, 1), 0.5, "#010101/255"},
        {wxColour(0, 0, 0), wxColour(255, 255, 255), 0.5, "#808080/255"},
        {wxColour(9, 8, 7, 40), wxColour(9, 8, 7, 40), 0.7, "#090807/255"},
        {wxColour(1, 2, 3), wxColour(200, 100, 50), 0, "#010203/255"},
        {wxColour(1, 2, 3), wxColour(200, 100, 50), 1, "#C86432/255"},
    };
    for (auto &c : cases) EXPECT_EQ(hex(mix(c.a, c.b, c.t)), c.want) << c.t;
}

TEST(Tokens, SizesFollowTheLayout)
{
    sizes_set(true);
    EXPECT_EQ(sz.bar, 80);
    EXPECT_EQ(sz.button, 56);
    EXPECT_EQ(sz.mono_pt, 11.5);
    EXPECT_EQ(sz.text_pt, 11);
    sizes_set(false);
    EXPECT_EQ(sz.bar, 64);
    EXPECT_EQ(sz.button, 40);
    EXPECT_EQ(sz.mono_pt, 9.5);
    EXPECT_EQ(sz.text_pt, 10);
}

TEST(Tokens, AccentInkAndRendererAreShared)
{
    tokens_set(true);
    EXPECT_EQ(hex(acc_ink()), "#06090C/255");
    ASSERT_NE(studio_renderer(), nullptr);
    EXPECT_EQ(studio_renderer(), studio_renderer());
}

TEST(Tokens, RecolourCarriesListedColoursToTheNewTheme)
{
    tokens_set(false);
    auto *frame = new wxFrame(nullptr, wxID_ANY, "t");
    auto *panel = new wxPanel(frame);
    auto *label = new wxStaticText(panel, wxID_ANY, "x");
    auto *odd = new wxPanel(panel);
    auto *plain = new wxPanel(panel);
    auto *other = new wxDialog(frame, wxID_ANY, "other");   // a top-level child is left alone
    panel->SetBackgroundColour(*wxWHITE);
    label->SetForegroundColour(*wxWHITE);
    odd->SetBackgroundColour(wxColour(0x12, 0x34, 0x56));
    other->SetBackgroundColour(*wxWHITE);
    // plain never had a colour set, and it must stay that way rather than be given one.
    wxColour plain_was = plain->GetBackgroundColour();

    Tokens old = tok;
    tokens_set(true);
    recolour(frame, old);
    EXPECT_EQ(hex(panel->GetBackgroundColour()), "#11171D/255");   // panel before on_accent
    EXPECT_EQ(hex(label->GetForegroundColour()), "#06090C/255");   // on_accent before panel
    EXPECT_EQ(hex(odd->GetBackgroundColour()), "#123456/255");
    EXPECT_EQ(plain->GetBackgroundColour(), plain_was);
    EXPECT_FALSE(plain->UseBackgroundColour());
    EXPECT_EQ(hex(other->GetBackgroundColour()), "#FFFFFF/255");
    other->Destroy();
    frame->Destroy();
}
