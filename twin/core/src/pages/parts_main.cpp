// The part table: the library's title, its folder, the search box, the save key, the filter
// pills and one row per shown record; a click picks the part the card beside it shows.
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/srchctrl.h>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "pages/parts_lib.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Row hits start far above the fixed ids, so no count of rows reaches the key or the pills.
enum { PM_ROW = 140000, PM_KEY = 4100, PM_PILL = 4110 };

// Unlisted indices fall to tok.ink, so 7, used for the main text below, draws in ink.
static wxColour pm_pal(int i)
{
    switch (i) {
    case 0: return tok.ground;
    case 1: return tok.panel;
    case 2: return tok.raised;
    case 4: return tok.line;
    case 5: return tok.line_strong;
    case 8: return tok.ink_soft;
    case 9: return tok.ink_faint;
    case 10: return tok.accent;
    case 11: return tok.accent_ground;
    case 13: return tok.violet;
    case 14: return tok.good;
    case 19: return tok.bad;
    case 21: return tok.bad_ground;
    case 28: return tok.accent_text;
    case 30: return tok.violet_ground;
    case 32: return tok.good_ground;
    default: return tok.ink;
    }
}

void inspection_chip(wxGraphicsContext *gc, wxWindow *window, const PartRow &row, double x, double y, double *width)
{
    // Three cases in the filters' order: checks below 0 is not measured; nothing out gives passed
    // over checks, as "12 / 13 within"; otherwise the out-of-tolerance count. tag reports the
    // chip's width through width.
    if (row.checks < 0)
        tag(gc, window, x, y, T("parts", "Not measured"), pm_pal(2), pm_pal(8), width);
    else if (row.out_of_tolerance < 1)
        tag(gc, window, x, y, wxString::Format(T("parts", "%d / %d within"), row.passed, row.checks), pm_pal(32),
            pm_pal(14), width);
    else
        tag(gc, window, x, y, wxString::Format(T("parts", "%d out of tolerance"), row.out_of_tolerance), pm_pal(21),
            pm_pal(19), width);
}

wxString part_duration(double seconds)
{
    // Negative seconds, including the -1 of a record without a machine time, show a dash.
    if (seconds < 0) return wxString::FromUTF8("—");
    char buf[64];
    return U(loc_duration(buf, sizeof buf, seconds));
}

namespace {

// Everything is painted on the Drawn canvas except the search box; scroll shifts the drawing,
// content_h is the height the last Draw reached, key_w the save key's width, and shown_ids maps
// row hits to record ids.
class PartsMain : public Drawn {
public:
    wxSearchCtrl *search;
    int scroll = 0;
    int content_h = 0;
    double key_w = 0;
    std::vector<wxString> shown_ids;

    PartsMain(wxWindow *parent, StudioFrame *f) : Drawn(parent, f, wxDefaultSize)
    {
        search = new wxSearchCtrl(this, wxID_ANY, "");
        search->ShowCancelButton(true);
        search->SetDescriptiveText(T("parts", "Find a part, a program or a material"));
        // Each keystroke sets the query and updates the library at once.
        search->Bind(wxEVT_TEXT, [this](wxCommandEvent &) {
            pl.query = search->GetValue();
            library_update(frame, true);
        });
        Bind(wxEVT_SIZE, [this](wxSizeEvent &e) {
            Place();
            e.Skip();
        });
    }

    void Place()
    {
        int w = GetClientSize().x;
        // Right-aligned before the save key: margin 24, the key, a gap of 12, then a 250 px box,
        // so width 1000 and key_w 200 put it at x 514; its y follows scroll so it moves with the
        // drawn title.
        search->SetSize((int)(w - 24 - key_w - 12 - 250), 24 - scroll, 250, 24);
    }

    bool ScrollsV() const override { return true; }

    void Draw(wxGraphicsContext *gc, const wxSize &size) override
    {
        double W = size.x, top = -scroll;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(pm_pal(0)));
        gc->DrawRectangle(0, 0, W, size.y);
        gc->SetFont(ui_font(this, 15, true), pm_pal(7));
        text_in(gc, T("parts", "Part library"), 24, top + 10, (W - 48) / 2, 28, -1);
        wxString key = T("parts", "Save the current workpiece…");
        gc->SetFont(ui_font(this, 9.375, true), pm_pal(7));
        // The key is sized to its text plus 28; when that width changes, the search box is moved
        // after this paint rather than during it.
        double kw = text_w(gc, key) + 28;
        if (kw != key_w) {
            key_w = kw;
            CallAfter([this] { Place(); });
        }
        double x_key = W - 24 - key_w;
        gc->SetFont(ui_font(this, 9.375, false), pm_pal(8));
        text_in(gc,
                wxString::Format(
                    T("parts", "Machined parts with their program, blank and inspection, one record each, in %s."),
                    pl.folder),
                24, top + 40, std::min(x_key - 24 - 270, 720.0), 20, -1);
        bool can_save = studio_cmd_enabled(114);
        // hovered is compared with hits.size(), the index the next AddHit takes, so the hover
        // state is known before the hit is added.
        button(gc, this, x_key, top + 21, key_w, 30, key, hovered == (int)hits.size(), can_save, true, nullptr);
        AddHit(wxRect((int)x_key, (int)(top + 21), (int)key_w, 30), PM_KEY, key);
        // Pill counts cover all rows, whatever the search and filter: all, inspected, and with any
        // point out of tolerance.
        int counts[3] = {(int)pl.rows.size(), 0, 0};
        for (const PartRow &r : pl.rows) {
            if (r.checks >= 0) counts[1]++;
            if (r.out_of_tolerance > 0) counts[2]++;
        }
        static const char *const pills[3] = {i18n_mark("parts", "All %d"), i18n_mark("parts", "Inspected %d"),
                                               i18n_mark("parts", "Out of tolerance %d")};
        double px = 24;
        gc->SetFont(ui_font(this, 9, false), pm_pal(8));
        for (int i = 0; i < 3; i++) {
            wxString text = wxString::Format(T("parts", pills[i]), counts[i]);
            double pw = text_w(gc, text) + 22;
            bool on = pl.filter == i;
            gc->SetPen(wxPen(pm_pal(on ? 10 : 5), 1));
            gc->SetBrush(wxBrush(pm_pal(on ? 11 : hovered == (int)hits.size() ? 2 : 1)));
            gc->DrawRoundedRectangle(px, top + 78, pw, 26, 13);
            gc->SetFont(ui_font(this, 9, false), pm_pal(on ? 28 : 8));
            text_in(gc, text, px, top + 78, pw, 26, 0);
            AddHit(wxRect((int)px, (int)(top + 78), (int)pw, 26), PM_PILL + i, text);
            px += pw + 8;
        }
        double bottom = Table(gc, 24, top + 114, W - 48);
        // bottom is in scrolled coordinates; adding scroll back gives the full content height,
        // plus a 24 px margin, for clamping the wheel.
        content_h = (int)(scroll + bottom + 24);
    }

    double Table(wxGraphicsContext *gc, double x, double y, double w)
    {
        double c1 = x + 88;
        // The fixed columns take 76, 110, 130 and 130 plus 24; the rest splits 1.4 to 1 between
        // part and material, so w 1000 leaves 530 as about 309 and 221, and any shortfall makes
        // both 0.
        double spare = w - 76 - 110 - 130 - 130 - 24;
        double part_w = spare > 0 ? spare * 1.4 / 2.4 : 0, mat_w = spare > 0 ? spare - part_w : 0;
        double c2 = c1 + part_w, c3 = c2 + mat_w, c4 = c3 + 110, c5 = c4 + 130;
        std::vector<PartRow *> rows;
        for (PartRow &r : pl.rows)
            if (part_shown(r)) rows.push_back(&r);
        // A 30 px header plus 66 per row, or 96 for the empty message.
        double height = rows.empty() ? 96 : 30 + 66.0 * (double)rows.size();
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(pm_pal(1)));
        gc->DrawRoundedRectangle(x, y, w, height, 8);
        gc->SetBrush(wxBrush(pm_pal(2)));
        gc->DrawRectangle(x + 1, y + 1, w - 2, 29);
        gc->SetBrush(wxBrush(pm_pal(4)));
        gc->DrawRectangle(x, y + 29, w, 1);
        gc->SetFont(ui_font(this, 8.625, true), pm_pal(9));
        const double cols[6] = {c1, c2, c3, c4, c5, x + w};
        static const char *const heads[5] = {
            i18n_mark("parts", "Part · program"), i18n_mark("parts", "Material · blank"),
            i18n_mark("parts", "Machine time"), i18n_mark("parts", "Inspection"), i18n_mark("parts", "Saved")};
        for (int i = 0; i < 5; i++)
            text_in(gc, T("parts", heads[i]), cols[i], y, std::max(0.0, cols[i + 1] - cols[i] - 12), 30, -1);
        if (rows.empty()) {
            gc->SetFont(ui_font(this, 9.375, false), pm_pal(8));
            text_in(gc,
                    pl.rows.empty() ? T("parts", "No part yet: save one from the Analysis workspace (Last run: Save to "
                                                 "the part library…), or an AI client saves one (part_save).")
                                    : T("parts", "No part matches."),
                    x + 16, y + 30, w - 32, 66, -1);
        }
        // Rebuilt in the same order as the row hits, so hit PM_ROW + i maps to shown_ids[i].
        shown_ids.clear();
        PartRow *pick = part_picked();
        wxString dash = wxString::FromUTF8("—"), dot = wxString::FromUTF8(" · ");
        for (size_t i = 0; i < rows.size(); i++) {
            PartRow &r = *rows[i];
            double top = y + 30 + 66.0 * (double)i, ty = top + 15;
            int hit = PM_ROW + (int)i;
            // The picked row takes the accent ground; any other hovered row takes the raised
            // colour.
            if (&r == pick || hovered == (int)hits.size()) {
                gc->SetPen(*wxTRANSPARENT_PEN);
                gc->SetBrush(wxBrush(pm_pal(&r == pick ? 11 : 2)));
                gc->DrawRectangle(x + 1, top, w - 2, 65);
            }
            // No separator after the last row, where the outline closes the table.
            if (i + 1 < rows.size()) {
                gc->SetBrush(wxBrush(pm_pal(4)));
                gc->DrawRectangle(x, top + 65, w, 1);
            }
            AddHit(wxRect((int)x, (int)top, (int)w, 66), hit, r.name);
            shown_ids.push_back(r.id);
            // The thumbnail is loaded on the first draw of each row.
            picture(gc, part_thumb(r), x + 12, top + 11, 56, 44, 5);
            double pw = std::max(0.0, c2 - c1 - 12);
            gc->SetFont(ui_font(this, 9.375, true), pm_pal(7));
            text_in(gc, r.name, c1, ty, pw, 18, -1);
            wxString sub = r.program;
            // The dot goes in only when both program and machine are present.
            if (!r.program.empty() && !r.machine.empty()) sub += dot;
            sub += r.machine;
            gc->SetFont(mono_font(this, 8.25, false), pm_pal(9));
            text_in(gc, sub, c1, ty + 18, pw, 18, -1);
            double mw = std::max(0.0, c3 - c2 - 12);
            gc->SetFont(ui_font(this, 9.375, false), pm_pal(7));
            text_in(gc, r.material.empty() ? dash : r.material, c2, ty, mw, 18, -1);
            gc->SetFont(ui_font(this, 8.625, false), pm_pal(9));
            text_in(gc, r.size, c2, ty + 18, mw, 18, -1);
            gc->SetFont(mono_font(this, 9.375, false), pm_pal(7));
            text_in(gc, part_duration(r.machine_s), c3, top, c4 - c3 - 12, 66, -1);
            double cw;
            inspection_chip(gc, this, r, c4, top + 24, &cw);
            gc->SetFont(ui_font(this, 9.375, false), pm_pal(7));
            text_in(gc, when_short(r.created.utf8_str()), c5, ty, x + w - 12 - c5, 18, -1);
            // AI-made rows get a violet tag; the others show made_by as plain text.
            if (r.by_ai) {
                double tw;
                tag(gc, this, c5, ty + 19, r.made_by, pm_pal(30), pm_pal(13), &tw);
            } else {
                gc->SetFont(ui_font(this, 8.625, false), pm_pal(9));
                text_in(gc, r.made_by, c5, ty + 18, x + w - 12 - c5, 18, -1);
            }
        }
        // The outline is drawn last so the row fills don't cover it.
        gc->SetPen(wxPen(pm_pal(4), 1));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        gc->DrawRoundedRectangle(x, y, w, height, 8);
        return y + height;
    }

    void Clicked(int id) override
    {
        if (id >= PM_ROW) {
            // A row index past shown_ids picks nothing, but the page is still updated.
            size_t i = (size_t)(id - PM_ROW);
            if (i < shown_ids.size()) pl.pick = shown_ids[i];
            library_update(frame, true);
        } else if (id == PM_KEY) {
            studio_command(frame, 114);
        } else if (id >= PM_PILL && id < PM_PILL + 3) {
            // Pill i sets filter i, the values part_shown reads.
            pl.filter = id - PM_PILL;
            library_update(frame, true);
        }
    }

    // The save key is inert while its command is disabled; every other hit acts.
    bool Acts(int id) override { return id != PM_KEY || studio_cmd_enabled(114); }

    void WheelElsewhere(int steps) override
    {
        // Scroll is clamped to 0 through content_h minus the client height, at 48 px per wheel
        // step: content 900 in 600 allows 0 to 300, and steps of -2 scroll down 96.
        int largest = content_h - GetClientSize().y;
        int was = scroll;
        if (largest <= 0)
            scroll = 0;
        else
            scroll = std::max(0, std::min(largest, scroll - 48 * steps));
        // The search box is a real child, so it is moved along with the drawing.
        if (scroll != was) {
            Place();
            Refresh(false);
        }
    }
};

}   // namespace

wxWindow *parts_main_create(wxWindow *parent, StudioFrame *frame) { return new PartsMain(parent, frame); }

void parts_main_place(wxWindow *parts_main)
{
    // Any window that isn't a PartsMain is ignored.
    if (PartsMain *m = dynamic_cast<PartsMain *>(parts_main)) m->Place();
}

void parts_main_words(wxWindow *parts_main)
{
    // Only the hint is set here; drawn text fetches its words on each paint.
    if (PartsMain *m = dynamic_cast<PartsMain *>(parts_main))
        m->search->SetDescriptiveText(T("parts", "Find a part, a program or a material"));
}
