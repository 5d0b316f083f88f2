// Theme tokens and sizes: the one palette every painted colour comes from (`tok`), the sizes
// that follow the layout mode (`sz`), the colour blend and the renderer all drawn widgets share.
// Window thread only: the globals have no locks.
#pragma once

#include <wx/colour.h>

class wxWindow;
class wxGraphicsRenderer;

// The palette, in its fixed order: colours 1 to 28, the flag, colours 29 to 50.
#define TOKENS_BEFORE_DARK(X)                                                                 \
    X(ground, 0x0A0E12, 0xF2F4F6) X(panel, 0x11171D, 0xFFFFFF) X(raised, 0x161D24, 0xF7F8FA)   \
    X(well, 0x0B1015, 0xECEFF2) X(line, 0x25313B, 0xDDE2E7) X(line_strong, 0x3A4855, 0xC3CBD3) \
    X(edge, 0x5A6976, 0x87929D) X(ink, 0xE8EDF2, 0x0E1318) X(ink_soft, 0xA9B6C2, 0x4A5764)     \
    X(ink_faint, 0x7B8A97, 0x626E7A) X(accent, 0x3FD3F0, 0x087F9E)                            \
    X(accent_ground, 0x0B2A35, 0xE1F2F6) X(orange, 0xF0924A, 0xB5561C)                         \
    X(violet, 0xA897FF, 0x6B4FD8) X(good, 0x4CD07D, 0x1D7446) X(good_fill, 0x188548, 0x1A7F45) \
    X(warn, 0xFFC83D, 0x8A5A00) X(warn_fill, 0xFFC21A, 0xF5C518)                               \
    X(warn_fill_ink, 0x1A1300, 0x2A2000) X(bad, 0xFF6B5E, 0xB3261E)                            \
    X(bad_fill, 0xD42E24, 0xD32F2F) X(bad_ground, 0x34110F, 0xFCEAE8)                          \
    X(estop, 0xE3241B, 0xD7261E) X(action_fill, 0xFFC21A, 0xF5C518)                            \
    X(chart_ink, 0xE8EDF2, 0x33404B) X(axis_x, 0xFF6B6B, 0xD64545)                             \
    X(axis_y, 0x5BD17E, 0x2E9E4F) X(axis_z, 0x6C9BFF, 0x2F6FDB)

#define TOKENS_AFTER_DARK(X)                                                                  \
    X(accent_text, 0x7FE3F6, 0x066A84) X(on_accent, 0x06090C, 0xFFFFFF)                       \
    X(violet_ground, 0x1E1838, 0xF1EDFF) X(violet_line, 0x4A3E86, 0xCDBFF6)                    \
    X(good_ground, 0x0F2A1B, 0xE3F3E9) X(good_line, 0x2A7A4B, 0x9FD2B3)                        \
    X(warn_ground, 0x2E2408, 0xFFF5D6) X(warn_line, 0x8A6A12, 0xE2B84A)                        \
    X(orange_ground, 0x2C1A0E, 0xF7E9DF) X(gutter, 0x33414D, 0xC9D1D9)                         \
    X(code_blue, 0x79B8FF, 0x1F5FBF) X(code_violet, 0xC9A2FF, 0x7A3DB8)                        \
    X(code_orange, 0xF2B36B, 0x9A5B00) X(code_grey, 0x7D8A97, 0x6B7785)                        \
    X(code_dim, 0x56636F, 0x9AA5B0) X(path_blue, 0x6C9BFF, 0x3567D6)                           \
    X(path_pink, 0xFF7EB6, 0xC93D7A) X(path_contrast, 0xE8EDF2, 0x1B2229)                      \
    X(path_grey, 0x71808D, 0x8A96A3) X(title_ground, 0x0A0E12, 0xECEFF2)                       \
    X(hover, 0xE8EDF2, 0x0E1318) X(press, 0xE8EDF2, 0x0E1318)

#define TOKEN_FIELD(name, dark_rgb, light_rgb) wxColour name;

struct Tokens {
    TOKENS_BEFORE_DARK(TOKEN_FIELD)
    bool dark = false;
    TOKENS_AFTER_DARK(TOKEN_FIELD)
};

#undef TOKEN_FIELD

// A token named by its place in the record, for the lists below.
typedef wxColour Tokens::*token_ref;

extern Tokens tok;

// The tokens a native control's background (`grounds`) or text colour (`inks`) may be carried
// over by at a theme switch, in the order they are tried.
extern const token_ref grounds[30];
extern const token_ref inks[30];

struct Sizes {
    int bar;          // px, height of the machine bar
    int button;       // px, height of buttons and button rows
    double mono_pt;   // points, the program listing's monospaced font
    double text_pt;   // points, UI text of drawn panels
};

extern Sizes sz;

void tokens_set(bool dark);
void sizes_set(bool large);

// a + (b - a) * t per channel, halves away from zero; always opaque.
wxColour mix(const wxColour &a, const wxColour &b, double t);

// Ink for text and icons on `accent` fills.
wxColour acc_ink(void);

// The toolkit's default renderer, shared by every drawn widget so their graphics fonts are too.
wxGraphicsRenderer *studio_renderer(void);

// After a theme switch: moves explicitly set colours of `window` and its children (not other
// top-level windows) from their token's value in `old` to its value in `tok`, then refreshes.
void recolour(wxWindow *window, const Tokens &old);
