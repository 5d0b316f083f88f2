// The form panel's header (where the selected row sits, its title, chips and the help key) and the
// value tags beside the fields. Both draw what the model and the panel hand them.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <wx/dcclient.h>
#include <wx/graphics.h>

#include "manual/studio_help.h"
#include "pages/cam_page.h"
#include "pages/help_window.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// HEAD_HELP is the hit id of the header's help key. TAG_HIT is the id of a tag's single hit area,
// which triggers nothing because CamTag::Acts returns false.
enum { HEAD_HELP = 1900, TAG_HIT = 1000 };

// A whole number before the first blank: the operation's own numbering, left out of the title.
static bool head_numbered(const wxString &t, wxString *rest)
{
    // Find returns -1 when there is no blank and 0 when the title starts with one, so both cases
    // keep the title whole. For example, "12 Pocket" gives blank 2, first "12" and rest "Pocket",
    // while "2a Face" fails at 'a'.
    int blank = t.Find(' ');
    if (blank <= 0) return false;
    wxString first = t.Left(blank);
    for (wxUniChar c : first)
        if (c < '0' || c > '9') return false;
    *rest = t.Mid(blank + 1);
    return true;
}

void cam_head_words(const scm_row_t *row, wxString *overline, wxString *title, const char **topic,
                    std::vector<wxString> *chips)
{
    // Both outputs are cleared first, so a row kind outside 10, 11, 4, 12 and 8 leaves the
    // overline empty and Draw skips it.
    overline->clear();
    chips->clear();
    // With no selected row, a placeholder title and the panel topic are returned with no chips and
    // no overline.
    if (!row) {
        *title = T("cam", "Pick a row of the job");
        *topic = "cam.panel";
        return;
    }
    *title = U(row->title);
    int k = row->kind;
    if (k == 10) {
        *overline = T("cam", "Setup · Nest");
    } else if (k == 11) {
        *overline = wxString::Format(T("cam", "Nest · Part %d / %d"), row->number, row->count);
        // The test looks for " × " with its blanks, but the cut is at the last × character.
        // "Bracket × 4" becomes "Bracket ", and Trim(true) strips the right side to leave
        // "Bracket".
        int at = title->Find(U(" × "));
        if (at != wxNOT_FOUND) {
            wxString t = title->BeforeLast(wxUniChar(0x00D7));
            t.Trim(true);
            *title = t;
        }
    } else if (k == 4 || k == 12) {
        // The model's setup is zero-based and shown one-based, and a negative setup means the
        // operation belongs to no set-up.
        if (row->setup >= 0)
            *overline = wxString::Format(T("cam", "Setup %d · Operation %d / %d"), row->setup + 1, row->number, row->count);
        else
            *overline = wxString::Format(T("cam", "Operation %d / %d"), row->number, row->count);
        wxString rest;
        if (head_numbered(*title, &rest)) *title = rest;
    } else if (k == 8) {
        *overline = wxString::Format(T("cam", "Setup %d → Setup %d"), row->index, row->index + 1);
        *title = U(row->tag);
    }
    // These chip conditions and their order repeat those in CamHead::Draw, which decides its chips
    // again itself, so a change here must be made there too.
    if (row->by_other) chips->push_back(T("cam", "AI set"));
    if ((k == 4 || k == 12) && !row->bad) {
        if (row->check > 0) chips->push_back(T("cam", "Check passed"));
        else if (row->check < 0) chips->push_back(T("cam", "Check found problems"));
    }
    if (k == 8) chips->push_back(T("cam", "Set by you"));
    if ((k == 10 || k == 11) && row->tag[0]) chips->push_back(U(row->tag));
    // Each row kind picks its manual topic, and any other kind falls back by whether it has a
    // set-up.
    if (k == 4 || k == 12) *topic = "cam.operations";
    else if (k == 10 || k == 11) *topic = "cam.nest";
    else if (k == 8) *topic = "cam.setups";
    else *topic = row->setup >= 0 ? "cam.setups" : "cam.panel";
}

// The 62 px height holds the overline at y 10, the title band from 28 to 52 and the chips from 31
// to 49. The min size keeps sizers from shrinking it.
CamHead::CamHead(wxWindow *parent, StudioFrame *main) : Drawn(parent, main, wxSize(-1, 62))
{
    SetMinSize(wxSize(-1, 62));
}

// One chip; returns the x after it.
static double head_chip(wxGraphicsContext *gc, wxWindow *w, double x, const wxString &t, const wxColour &fill,
                        const wxColour &ink, const char *icon, bool outline)
{
    set_font(gc, ui_font(w, 8.625, true), ink);
    // The chip is padded 12 px plus 15 px for an icon. A 40 px text gives 52 px, or 67 px with an
    // icon, and the next chip starts 6 px after it.
    double cw = text_w(gc, t) + 12 + (icon ? 15 : 0);
    fill_rect(gc, x, 31, cw, 18, fill, 4);
    if (outline) frame_rect(gc, x, 31, cw, 18, tok.line, 4, 1);
    if (icon) draw_icon(gc, w, icon, x + 6, 34.5, 11, ink, false);
    set_font(gc, ui_font(w, 8.625, true), ink);
    text_in(gc, t, x + (icon ? 21 : 6), 31, cw, 18, -1);
    return x + cw + 6;
}

void CamHead::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, H - 1, W, 1, tok.line, 0);
    scm_row_t row{};
    int sel = cam_scm.selected();
    // A row is read only when something is selected and the model fills it. Otherwise the header
    // shows the placeholder.
    bool have = sel >= 0 && cam_scm.row(sel, &row);
    wxString over, title;
    std::vector<wxString> chips;
    // topic is rewritten on every paint and read by Clicked.
    cam_head_words(have ? &row : nullptr, &over, &title, &topic, &chips);
    if (!over.empty()) {
        set_font(gc, ui_font(this, 9, false), tok.ink_faint);
        text_in(gc, over, 16, 10, W - 32, 16, -1);
    }
    set_font(gc, ui_font(this, 12, true), tok.ink);
    // The title is capped at W - 182 to leave room for chips and the help key, and clamped at 0 on
    // narrow widths. At W = 400 it is at most 218 px.
    double tw = std::max(0.0, std::min(text_w(gc, title), W - 182));
    text_in(gc, title, 16, 28, tw + 1, 24, -1);
    double x = 16 + tw + 8;
    if (have) {
        int k = row.kind;
        if (row.by_other) x = head_chip(gc, this, x, T("cam", "AI set"), tok.violet_ground, tok.violet, nullptr, false);
        if ((k == 4 || k == 12) && !row.bad) {
            if (row.check > 0)
                x = head_chip(gc, this, x, T("cam", "Check passed"), tok.good_ground, tok.good, "check", false);
            else if (row.check < 0)
                x = head_chip(gc, this, x, T("cam", "Check found problems"), tok.warn_ground, tok.warn, "alert", false);
        }
        if (k == 8) x = head_chip(gc, this, x, T("cam", "Set by you"), tok.raised, tok.ink_soft, nullptr, true);
        if ((k == 10 || k == 11) && row.tag[0]) {
            // The return value is not needed because this is the last chip. short_ chooses warning
            // or good colours.
            if (row.short_) head_chip(gc, this, x, U(row.tag), tok.warn_ground, tok.warn, "alert", false);
            else head_chip(gc, this, x, U(row.tag), tok.good_ground, tok.good, "check", false);
        }
    }
    // hovered is compared with the index the AddHit below gives the help key, so this check must
    // come before that call.
    bool hot = hovered == static_cast<int>(hits.size());
    help_key_draw(gc, this, hot, W - 34, 8, 18);
    AddHit(wxRect(static_cast<int>(W) - 34, 8, 18, 18), HEAD_HELP, U(shp_text(10)));
}

void CamHead::Clicked(int id)
{
    // topic is null until the first paint, so an earlier click does nothing.
    if (id == HEAD_HELP && topic) help_open(frame, topic);
}

wxString CamHead::TipFor(int id)
{
    return id == HEAD_HELP ? U(shp_text(10)) : wxString();
}

CamTag::CamTag(wxWindow *parent, StudioFrame *main, int k, const wxString &label, const wxString &tip_text)
    : Drawn(parent, main, wxDefaultSize), kind(k), text(label), tip(tip_text)
{
    // The tag's size comes from its text. A 40 px text gives 56×20 when large and 54×18 otherwise.
    bool large = kind > 1000;
    SetFont(ui_font(this, large ? 8.625 : 8.25, true));
    int w = 0, h = 0;
    GetTextExtent(text, &w, &h);
    SetMinSize(large ? wxSize(w + 16, 20) : wxSize(w + 14, 18));
    SetSize(GetMinSize());
}

void CamTag::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    bool large = kind == 1001 || kind == 1002 || kind == 1003;
    // Large tags are pills, so their corners are filled with the parent's background to blend in.
    wxColour ground = large && GetParent() ? GetParent()->GetBackgroundColour() : tok.panel;
    fill_rect(gc, 0, 0, W, H, ground, 0);
    wxColour fill = tok.raised, ink = tok.ink_soft, edge = tok.line;
    bool outline = true;
    switch (kind) {
    case 1: ink = tok.accent_text; break;
    case 2: fill = tok.violet_ground, edge = tok.violet_line, ink = tok.violet; break;
    case 5: fill = tok.warn_ground, ink = tok.warn, outline = false; break;
    case 1001: fill = tok.good_ground, ink = tok.good, outline = false; break;
    case 1002: fill = tok.bad_ground, ink = tok.bad, outline = false; break;
    case 1003: fill = tok.accent_ground, ink = tok.accent_text, outline = false; break;
    default: break;
    }
    // A radius of H/2 rounds the ends fully, so at H = 20 the radius is 10.
    double radius = large ? H / 2 : 4;
    fill_rect(gc, 0, 0, W, H, fill, radius);
    if (outline) frame_rect(gc, 0, 0, W, H, edge, 4, 1);
    set_font(gc, ui_font(this, large ? 8.625 : 8.25, true), ink);
    text_in(gc, text, 0, 0, W, H, 0);
    // One hit covers the whole tag so its tooltip shows anywhere on it. TipFor returns the tip for
    // any id.
    AddHit(wxRect(0, 0, static_cast<int>(W), static_cast<int>(H)), TAG_HIT, wxString());
}

wxString CamTag::TipFor(int) { return tip; }
