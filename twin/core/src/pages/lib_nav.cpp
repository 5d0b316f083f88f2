// The library page's navigation column: the page's views with their counts in three sections,
// the import key that is not offered yet, and at the foot whether the twin host that runs the
// AI's practice machines is running and how many AI clients it serves.
#include <cstdlib>
#include <cstring>

#include <wx/brush.h>
#include <wx/graphics.h>

#include "foundation/i18n.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "pages/parts_lib.h"
#include "studio/studio_aiact.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// LN_IMPORT is the import button's hit id, kept apart from the view ids 0 to 6 that the entries
// use. LN_MILL is the Mill model entry's id, which Clicked turns into view 0.
enum { LN_IMPORT = 50, LN_MILL = 4 };

// The indices follow lib_pal's order for the tokens they cover, so both palettes agree. Any index
// not listed, 7 included, falls back to ink.
static wxColour ln_pal(int i)
{
    switch (i) {
    case 1: return tok.panel;
    case 2: return tok.raised;
    case 4: return tok.line;
    case 8: return tok.ink_soft;
    case 9: return tok.ink_faint;
    case 10: return tok.accent;
    case 11: return tok.accent_ground;
    case 12: return tok.orange;
    case 14: return tok.good;
    default: return tok.ink;
    }
}

namespace {

// id is both the view the entry selects and its hit id. icon_colour is a palette index. context
// and label are looked up through T only at draw time. later marks an entry that is drawn faint
// and adds no hit.
struct NavEntry {
    int id;
    const char *icon;
    int icon_colour;
    const char *context, *label;
    wxString count;
    bool later;
};

class LibNav : public Drawn {
public:
    LibNav(wxWindow *parent, StudioFrame *f) : Drawn(parent, f, wxDefaultSize) {}

    static wxString Count(int n) { return wxString::Format("%d", n); }

    // The text sits in a 17-high box 12 below y, and the step of 33 leaves the gap before the
    // first entry.
    void Heading(wxGraphicsContext *gc, double &y, double W, const wxString &text)
    {
        set_font(gc, ui_font(this, 9, true), ln_pal(9));
        text_in(gc, text, 16, y + 12, W - 32, 17, -1);
        y += 33;
    }

    void Entry(wxGraphicsContext *gc, double &y, double W, const NavEntry &e)
    {
        // An entry is hot when hovered equals the number of hits added so far, which is the index
        // its own AddHit below will take. Later entries add no hit, so they are never hot and do
        // not shift the indices of the entries after them.
        bool selected = e.id == lib.view, hot = hovered == (int)hits.size() && !e.later;
        wxString label = T(e.context, e.label);
        // Later entries use faint ink (9) and the rest use ink (7). A selected, offered entry also
        // draws its icon in ink instead of its own colour.
        int ink = e.later ? 9 : 7, icon = e.icon_colour;
        gc->SetPen(*wxTRANSPARENT_PEN);
        // A selection is an accent-ground band with a 3-wide accent bar on the left edge.
        if (selected) {
            gc->SetBrush(wxBrush(ln_pal(11)));
            gc->DrawRectangle(0, y, W - 1, 32);
            gc->SetBrush(wxBrush(ln_pal(10)));
            gc->DrawRectangle(0, y, 3, 32);
            if (!e.later) icon = 7;
        } else if (hot) {
            gc->SetBrush(wxBrush(ln_pal(2)));
            gc->DrawRectangle(0, y, W - 1, 32);
        }
        draw_icon(gc, this, e.icon, 16, y + 9, 14, ln_pal(icon), false);
        set_font(gc, ui_font(this, 9.75, selected), ln_pal(ink));
        // The label stops 92 short of the right edge, which leaves room for the count. The count
        // is right-aligned (1) in a 60-wide box ending 16 from the edge.
        text_in(gc, label, 38, y, W - 92, 32, -1);
        set_font(gc, ui_font(this, 9, false), ln_pal(9));
        text_in(gc, e.count, W - 76, y, 60, 32, 1);
        // The hit is one narrower than the column so the divider line at the right edge stays
        // outside it.
        if (!e.later) AddHit(wxRect(0, (int)y, (int)W - 1, 32), e.id, label);
        y += 32;
    }

    void Draw(wxGraphicsContext *gc, const wxSize &size) override
    {
        double W = size.x, H = size.y, y = 14;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(ln_pal(1)));
        gc->DrawRectangle(0, 0, W, H);
        gc->SetBrush(wxBrush(ln_pal(4)));
        gc->DrawRectangle(W - 1, 0, 1, H);
        // Only kinds 0 and 1 are counted, so the real-machine row (kind 2) is left out. lib.rows
        // has already been filtered by the search query, so these counts follow the search.
        int registered = 0, practice = 0;
        for (const Row &r : lib.rows) {
            if (r.kind == 0) registered++;
            if (r.kind == 1) practice++;
        }
        wxString later = T("lib", "later");
        const char *shots = getenv("FERROWVALE_DESIGN_SHOTS");
        // When the variable begins with "site", the shadow-mode entry is hidden; fill leaves out
        // the real row under the same test.
        bool site = shots && !strncmp(shots, "site", 4);

        Heading(gc, y, W, T("lib", "My machines"));
        // All shows the sum, for example 2 registered plus 3 practice machines gives 5.
        Entry(gc, y, W, {0, "layers", 8, "lib", i18n_mark("lib", "All"), Count(registered + practice), false});
        Entry(gc, y, W, {1, "mill", 8, "lib", i18n_mark("lib", "In the window"), Count(registered), false});
        Entry(gc, y, W, {2, "mill", 8, "lib", i18n_mark("lib", "Practice (AI)"), Count(practice), false});
        if (!site) Entry(gc, y, W, {3, "mill", 12, "lib", i18n_mark("lib", "Real (shadow mode)"), later, true});
        y += 8;
        Heading(gc, y, W, T("lib", "Models"));
        // The count is a fixed "1". Clicking it sets view 0, so from this column it leads to the
        // All view.
        Entry(gc, y, W, {LN_MILL, "mill", 8, "lib", i18n_mark("lib", "Mill"), "1", false});
        Entry(gc, y, W, {5, "spindle", 9, "lib", i18n_mark("lib", "Lathe"), later, true});
        y += 8;
        // View 6 makes library_update swap the machine columns for the parts columns.
        Heading(gc, y, W, T("parts", "Part library"));
        Entry(gc, y, W, {6, "layers", 8, "parts", i18n_mark("parts", "Parts"), Count(library_parts_count()), false});

        wxString import = T("lib", "Import a model's archive…");
        // The button is hot under the same index rule as the entries, because its hit is added
        // right after theirs.
        button(gc, this, 16, H - 88, W - 32, 26, import, hovered == (int)hits.size(), false, false, "import");
        AddHit(wxRect(16, (int)(H - 88), (int)(W - 32), 26), LN_IMPORT, import);

        // A missing view is shown as a host that is not running, and the connection line is
        // hidden.
        const sac_view_t *v = sac_view();
        bool running = v && v->host_running;
        double ys = H - 50;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(ln_pal(running ? 14 : 9)));
        // An 8 by 8 rectangle with radius 4 draws as a round status dot.
        gc->DrawRoundedRectangle(16, ys + 5, 8, 8, 4);
        set_font(gc, ui_font(this, 9, false), ln_pal(8));
        text_in(gc, running ? T("lib", "Twin host running") : T("lib", "Twin host not running"), 30, ys, W - 46, 17,
                -1);
        // A negative client count hides the connection line.
        if (v && v->clients >= 0) {
            set_font(gc, ui_font(this, 9, false), ln_pal(9));
            text_in(gc, wxString::Format(T("lib", "%d AI connections"), v->clients), 16, ys + 17, W - 32, 17, -1);
        }
    }

    void Clicked(int id) override
    {
        // The import key only shows a tooltip; a click does nothing.
        if (id == LN_IMPORT) return;
        // The full update then refills the rows and redraws every column.
        lib.view = id == LN_MILL ? 0 : id;
        library_update(frame, true);
    }

    wxString TipFor(int id) override
    {
        return id == LN_IMPORT
                   ? T("lib", "Later: a model is a package - its archive, simulation and 3D models, firmware and examples")
                   : wxString();
    }
};

}   // namespace

wxWindow *libnav_create(wxWindow *parent, StudioFrame *frame) { return new LibNav(parent, frame); }
