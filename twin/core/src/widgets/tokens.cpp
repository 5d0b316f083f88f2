// Theme tokens and sizes: builds the light and dark palettes, the normal and large sizes, and
// carries native controls' colours over at a theme switch.
#include "widgets/tokens.h"

#include <algorithm>
#include <cmath>

#include <wx/graphics.h>
#include <wx/window.h>

// The live palette; tokens_set builds a full record and then assigns it here in one step, so
// readers between calls see one whole theme.
Tokens tok;
Sizes sz;

// The order matters because carried takes the first token whose old value matches. In the light
// palette, panel and on_accent are both 0xFFFFFF. Here panel comes first, so a white background
// becomes dark panel 0x11171D, while in inks on_accent comes first, so white text becomes
// 0x06090C.
const token_ref grounds[30] = {
    &Tokens::ground, &Tokens::panel, &Tokens::raised, &Tokens::well,
    &Tokens::accent_ground, &Tokens::violet_ground, &Tokens::good_ground, &Tokens::warn_ground,
    &Tokens::orange_ground, &Tokens::gutter, &Tokens::bad_ground, &Tokens::accent,
    &Tokens::line, &Tokens::line_strong, &Tokens::edge, &Tokens::ink,
    &Tokens::ink_soft, &Tokens::ink_faint, &Tokens::on_accent, &Tokens::orange,
    &Tokens::violet, &Tokens::good, &Tokens::good_fill, &Tokens::warn,
    &Tokens::warn_fill, &Tokens::warn_fill_ink, &Tokens::bad, &Tokens::bad_fill,
    &Tokens::chart_ink, &Tokens::accent_text,
};

const token_ref inks[30] = {
    &Tokens::ink, &Tokens::ink_soft, &Tokens::ink_faint, &Tokens::on_accent,
    &Tokens::accent, &Tokens::accent_text, &Tokens::bad, &Tokens::warn,
    &Tokens::warn_fill_ink, &Tokens::good, &Tokens::violet, &Tokens::orange,
    &Tokens::chart_ink, &Tokens::line, &Tokens::line_strong, &Tokens::edge,
    &Tokens::ground, &Tokens::panel, &Tokens::raised, &Tokens::well,
    &Tokens::accent_ground, &Tokens::good_fill, &Tokens::warn_fill, &Tokens::bad_fill,
    &Tokens::bad_ground, &Tokens::violet_ground, &Tokens::good_ground, &Tokens::warn_ground,
    &Tokens::orange_ground, &Tokens::gutter,
};

// v packs 0xRRGGBB, and each cast keeps the low byte of its shift: 0x3FD3F0 gives 0x3F, 0xD3,
// 0xF0.
static wxColour rgb(unsigned v, unsigned char alpha = 255)
{
    return wxColour((unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v, alpha);
}

// Every token in the two macros gets its dark or light value. After that, hover and press are set
// again with an alpha, replacing the opaque values the macro gave them.
void tokens_set(bool dark)
{
    Tokens t;
#define TOKEN_SET(name, dark_rgb, light_rgb) t.name = rgb(dark ? dark_rgb : light_rgb);
    TOKENS_BEFORE_DARK(TOKEN_SET)
    TOKENS_AFTER_DARK(TOKEN_SET)
#undef TOKEN_SET
    t.dark = dark;
    // The two washes lie over other colours, so they alone are translucent.
    t.hover = rgb(dark ? 0xE8EDF2 : 0x0E1318, dark ? 20 : 18);
    t.press = rgb(dark ? 0xE8EDF2 : 0x0E1318, dark ? 36 : 31);
    tok = t;
}

// The braces fill Sizes in field order (bar, button, mono_pt, text_pt), so large gives 80, 56,
// 11.5 and 11.
void sizes_set(bool large)
{
    sz = large ? Sizes{80, 56, 11.5, 11} : Sizes{64, 40, 9.5, 10};
}

// The channels are promoted to int, so b - a may be negative: a=200, b=100, t=0.25 gives 175. a=0,
// b=255, t=0.5 gives 127.5, which rounds to 128. The clamp keeps any t outside 0..1 within a byte.
static unsigned char blend(unsigned char a, unsigned char b, double t)
{
    double v = std::round(a + (b - a) * t);   // std::round takes halves away from zero
    return (unsigned char)std::clamp(v, 0.0, 255.0);
}

wxColour mix(const wxColour &a, const wxColour &b, double t)
{
    return wxColour(blend(a.Red(), b.Red(), t), blend(a.Green(), b.Green(), t),
                    blend(a.Blue(), b.Blue(), t), 255);
}

wxColour acc_ink(void)
{
    return tok.on_accent;
}

wxGraphicsRenderer *studio_renderer(void)
{
    // The static is filled on the first call, and later calls return the same pointer.
    static wxGraphicsRenderer *renderer = wxGraphicsRenderer::GetDefaultRenderer();
    return renderer;
}

// The new value of the first listed token whose old value is `c`; `c` itself when none is.
static wxColour carried(const wxColour &c, const token_ref *list, const Tokens &old)
{
    for (int i = 0; i < 30; i++)
        if (old.*list[i] == c) return tok.*list[i];
    return c;
}

void recolour(wxWindow *window, const Tokens &old)
{
    // Only colours the window set explicitly are carried. Children are walked even when the
    // parent's own colours are unchanged, and other top-level windows are skipped because
    // Appearance visits each of them itself.
    if (!window) return;
    if (window->UseBackgroundColour()) {
        wxColour was = window->GetBackgroundColour();
        wxColour now = carried(was, grounds, old);
        if (now != was) window->SetBackgroundColour(now);
    }
    if (window->UseForegroundColour()) {
        wxColour was = window->GetForegroundColour();
        wxColour now = carried(was, inks, old);
        if (now != was) window->SetForegroundColour(now);
    }
    for (wxWindow *child : window->GetChildren())
        if (!child->IsTopLevel()) recolour(child, old);
    window->Refresh();
}
