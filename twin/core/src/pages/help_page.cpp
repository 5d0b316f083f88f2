// Manual page styling: a page takes the window's theme, or the light theme for printing, through
// thirteen colour tokens and its body's colours.
#include <cstdlib>
#include <string>

#include "pages/help_window.h"
#include "widgets/tokens.h"

static const struct {
    const char *name;
    token_ref colour;
} hpg_tokens[13] = {
    {"code-bg", &Tokens::well},
    {"table-head", &Tokens::raised},
    {"note-line", &Tokens::accent},
    {"note-bg", &Tokens::accent_ground},
    {"note-ink", &Tokens::accent_text},
    {"caution-line", &Tokens::warn_line},
    {"caution-bg", &Tokens::warn_ground},
    {"caution-ink", &Tokens::warn_fill_ink},
    {"warning-line", &Tokens::bad},
    {"warning-bg", &Tokens::bad_ground},
    {"warning-ink", &Tokens::bad},
    {"top-bg", &Tokens::warn_ground},
    {"top-ink", &Tokens::warn_fill_ink},
};

// The palette a page is built from; printing from the dark theme takes the light one and
// leaves the window dark.
static Tokens hpg_palette(bool print)
{
    if (!print || !tok.dark) return tok;
    tokens_set(false);
    Tokens light = tok;
    tokens_set(true);
    return light;
}

static wxString hpg_html(const wxColour &c) { return c.GetAsString(wxC2S_HTML_SYNTAX).Upper(); }

wxString page_of(const char *page, const char *query, bool print)
{
    Tokens pal = hpg_palette(print);
    const char *names[13], *values[13];
    std::string held[13];
    for (int i = 0; i < 13; i++) {
        held[i] = hpg_html(pal.*hpg_tokens[i].colour).ToStdString();
        names[i] = hpg_tokens[i].name;
        values[i] = held[i].c_str();
    }
    const char *mark = tok.dark ? "#6B5410" : "#FFE58F";
    char *html = shp_page_html(page, names, values, 13, query, mark);
    if (!html) return wxString();
    wxString out = wxString::FromUTF8(html);
    free(html);
    out.Replace("<body>",
                wxString::Format("<body bgcolor=\"%s\" text=\"%s\" link=\"%s\">", hpg_html(pal.panel),
                                 hpg_html(pal.ink), hpg_html(pal.accent_text)),
                false);
    return out;
}
