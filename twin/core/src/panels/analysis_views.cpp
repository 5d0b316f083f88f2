// The analysis page's views: the summary of the last run in words, the virtual per-line profile
// table, the stability-lobe diagram and the tab strip over the page's book. They only read the
// page's profile, the run history and the last lobes record.
#include <algorithm>
#include <cmath>

#include <wx/graphics.h>
#include <wx/brush.h>
#include <wx/pen.h>
#include <wx/simplebook.h>

#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "panels/analysis_page.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

static wxString av_tr(const char *english)
{
    return T("analysis", english);
}

// ---- summary --------------------------------------------------------------------------------------

Summary::Summary(wxWindow *parent, StudioFrame *frame_, const Profile *profile_)
    : Drawn(parent, frame_, wxSize(340, -1)), profile(profile_)
{
    // The constructor's size only sets the starting width; the minimum size stops a sizer from
    // shrinking the summary column below 340 px.
    SetMinSize(wxSize(340, -1));
}

// Lays the column out from top to bottom with a running y, so each block starts below the last
// one. The command keys always come last, below whatever text the profile produced.
void Summary::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const Profile &p = *profile;
    double W = size.x, H = size.y, w = W - 32, y = 0;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, 0, 1, H, tok.line, 0);
    set_font(gc, ui_font(this, 8.5, true), tok.ink_faint);
    text_in(gc, U(i18n_gettext("analysis", "Last run")).Upper(), 16, 14, w, 18, -1);
    // Both lists are rebuilt on every paint, so they only ever hold what the last paint showed.
    rows_shown.clear();
    findings.clear();
    // With no line data there is only the wrapped placeholder. y then moves to 12 px below it,
    // where the keys start.
    if (!p.has_lines) {
        set_font(gc, ui_font(this, sz.text_pt, false), tok.ink_soft);
        y = 40 + text_wrap(gc,
                           U(i18n_gettext("analysis", "No run yet: the analysis fills in once a program has run "
                                                      "(\"Cycle start\")")),
                           16, 40, w, 1000, true) +
            12;
    } else {
        // sm_runs returns the count and points h at the run history; the newest run is the last
        // entry. The title is left empty when there are none.
        const sm_run_t *h = nullptr;
        int n = sm_runs(&h);
        set_font(gc, ui_font(this, 12, true), tok.ink);
        text_in(gc, n > 0 ? U(h[n - 1].name) : wxString(), 16, 40, w, 22, -1);
        // Running is checked first, so a run that is still going never shows as complete or
        // stopped.
        const char *state = p.running    ? i18n_gettext("analysis", "Running")
                            : p.complete ? i18n_gettext("analysis", "Complete")
                                         : i18n_gettext("analysis", "Stopped before its end");
        set_font(gc, ui_font(this, sz.text_pt, true), p.running ? tok.accent : p.complete ? tok.good : tok.bad);
        text_in(gc, U(state), 16, 64, w, 20, -1);
        char dur[48];
        set_font(gc, ui_font(this, sz.text_pt, false), tok.ink_soft);
        text_in(gc,
                wxString::Format(U(i18n_gettext("analysis", "%s · %d lines ran")),
                                 U(loc_duration(dur, sizeof dur, p.total_s)), (int)p.rows.size()),
                16, 86, w, 20, -1);
        set_font(gc, ui_font(this, 8.5, true), tok.ink_faint);
        text_in(gc, U(i18n_gettext("analysis", "Most time")).Upper(), 16, 116, w, 18, -1);
        set_font(gc, mono_font(this, sz.mono_pt, false), tok.ink);
        y = 138;
        // At most the first five rows are listed. Each share is that line's time over the total,
        // e.g. 3 s of 12 s gives 25.0 %, and 0 when the total is not positive.
        for (size_t i = 0; i < p.rows.size() && i < 5; i++, y += 19) {
            const bridge_pline_t &l = p.lines[p.rows[i]];
            double share = p.total_s > 0 ? l.t * 100.0 / p.total_s : 0;
            wxString row = wxString::Format("%5d  %8.2f s  %5.1f %%", p.rows[i], (double)l.t, share);
            text_in(gc, row, 16, y, w, 18, -1);
            rows_shown.push_back(row);
        }
        // With no rows the loop never advanced y, and 150 equals 138 + 12, the same gap left after
        // listed rows.
        y = p.rows.empty() ? 150 : y + 12;

        // Gathers the findings in one pass over the rows. force_line 0 means no cutting line yet:
        // the first row that removed material takes it, and later rows only replace it with a
        // strictly higher force, so a tie keeps the earlier line. Limited rows add up their time,
        // and event bits are ORed together.
        double removed = 0, limited_t = 0;
        int force_line = 0, limited = 0, eventful = 0;
        unsigned events = 0;
        for (int r : p.rows) {
            const bridge_pline_t &l = p.lines[r];
            if (l.removed_mm3 > 0) {
                removed += l.removed_mm3;
                if (!force_line || l.force_n > p.lines[force_line].force_n) force_line = r;
            }
            if (l.limit) limited++, limited_t += l.t;
            if (l.events) eventful++, events |= l.events;
        }
        int margin_line = AnalysisPage::worst_margin_line(p.lines, p.rows);
        double fpt = sz.text_pt - 0.5;
        // Each finding is wrapped at up to max_lines and moves y by its height plus 4 px. It is
        // also recorded with its colour in findings.
        auto finding = [&](const wxString &text, const wxColour &colour, bool bold, int max_lines) {
            set_font(gc, ui_font(this, fpt, bold), colour);
            y += text_wrap(gc, text, 16, y, w, max_lines, true) + 4;
            findings.push_back({text, colour});
        };
        if (force_line)
            finding(wxString::Format(U(i18n_gettext("analysis", "Highest cutting force %s on line %d")),
                                     U(Q(Q_FORCE, 1, p.lines[force_line].force_n)), force_line),
                    tok.ink_soft, false, 2);
        // The margin colour goes by thresholds: above 1 is bad, 0.8 to 1 is a warning, and lower
        // is soft ink. For example, 0.85 shows as a warning.
        if (margin_line) {
            double m = p.lines[margin_line].margin;
            finding(wxString::Format(U(i18n_gettext("analysis", "Highest chatter margin %.2f on line %d")), m,
                                     margin_line),
                    m > 1 ? tok.bad : m >= 0.8 ? tok.warn : tok.ink_soft, false, 2);
        }
        if (removed > 0)
            finding(wxString::Format(U(i18n_gettext("analysis", "Material removed %s")), U(Q(Q_VOL, 0, removed))),
                    tok.ink_soft, false, 2);
        // The share of time is over the whole run, e.g. 3 s limited of 12 s gives 25 %. It is 0
        // when the total is not positive.
        if (limited)
            finding(wxString::Format(U(i18n_gettext("analysis", "Feed not reached on %d lines (%.0f %% of the time)")),
                                     limited, p.total_s > 0 ? limited_t * 100 / p.total_s : 0.0),
                    tok.ink_soft, false, 2);
        if (eventful) {
            char names[400];
            finding(wxString::Format(U(i18n_gettext("analysis", "Events: %s on %d lines")),
                                     U(sm_events_text(events, names, sizeof names)), eventful),
                    events & 0x15 ? tok.bad : tok.ink, true, 3);
        }
        y += 12;
    }
    // hovered and pressed are hit indices, and hits.size() is read before each AddHit. So each key
    // is compared with the index its own hit is about to get.
    static const int keys[3] = {93, 114, 116};
    for (int k : keys) {
        bool over = hovered == (int)hits.size(), down = pressed == (int)hits.size();
        cmd_key(gc, this, 16, y, w, sz.button, k, over, down, false);
        AddHit(wxRect(16, (int)y, (int)w, sz.button), k, wxString());
        y += sz.button + 8;
    }
}

// ---- profile list ---------------------------------------------------------------------------------

static const struct {
    // Each column's English head is marked for translation. min_w is its narrowest width in
    // pixels, right picks right alignment, and kind names the quantity whose unit symbol Header
    // puts in place of the head's "%s".
    const char *head;
    int min_w;
    bool right;
    int kind;   // quantity kind of the "%s", -1 none
} av_cols[10] = {{i18n_mark("analysis", "Line"), 56, true, -1},
                 {i18n_mark("analysis", "Time (s)"), 72, true, -1},
                 {i18n_mark("analysis", "Share"), 60, true, -1},
                 {i18n_mark("analysis", "Feed asked (%s)"), 110, true, Q_FEED},
                 {i18n_mark("analysis", "Reached (%s)"), 110, true, Q_FEED},
                 {i18n_mark("analysis", "Why short"), 170, false, -1},
                 {i18n_mark("analysis", "Force (%s)"), 80, true, Q_FORCE},
                 {i18n_mark("analysis", "Chatter margin"), 100, true, -1},
                 {i18n_mark("analysis", "Removed (%s)"), 100, true, Q_VOL},
                 {i18n_mark("analysis", "Events"), 220, false, -1}};

// The list is virtual: it holds no rows of its own and asks OnGetItemText for each visible cell.
ProfileList::ProfileList(wxWindow *parent, const Profile *profile_)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_NO_SORT_HEADER | wxBORDER_NONE),
      profile(profile_)
{
    Columns();
}

// A column outside 0 to 9 gives an empty head. Otherwise the head is translated first, then the
// unit symbol replaces "%s", so the translated text must keep the placeholder.
wxString ProfileList::Header(int column)
{
    if (column < 0 || column >= 10) return wxString();
    wxString head = av_tr(av_cols[column].head);
    if (av_cols[column].kind >= 0) head.Replace("%s", U(q_sym((unsigned)av_cols[column].kind)));
    return head;
}

// ClearAll drops the old columns, so calling this again rebuilds the heads with the current
// language and units. Each width is the larger of min_w and the head's text width plus 18, e.g. a
// 120 px head gets 138 px. The item count is reset from rows.
void ProfileList::Columns()
{
    ClearAll();
    for (int c = 0; c < 10; c++) {
        wxString head = Header(c);
        int tw = 0, th = 0;
        GetTextExtent(head, &tw, &th);
        AppendColumn(head, av_cols[c].right ? wxLIST_FORMAT_RIGHT : wxLIST_FORMAT_LEFT,
                     std::max(av_cols[c].min_w, tw + 18));
    }
    SetItemCount((long)profile->rows.size());
    Refresh(false);
}

// Looks up the row's line number, then formats one field of that line. Out-of-range rows, and line
// numbers below 1 or past the end of lines, give empty cells.
wxString ProfileList::OnGetItemText(long item, long column) const
{
    const Profile &p = *profile;
    if (item < 0 || item >= (long)p.rows.size()) return wxString();
    int line = p.rows[item];
    if (line < 1 || line >= (int)p.lines.size()) return wxString();
    const bridge_pline_t &L = p.lines[line];
    // The feed columns are filled only for lines whose kind has one of its two low bits set.
    // Force, margin and removed volume are filled only for lines that removed material.
    bool moved = L.kind & 3, cut = L.removed_mm3 > 0;
    char buf[400];
    switch (column) {
    case 0: return wxString::Format("%d", line);
    case 1: return wxString::Format("%.3f", (double)L.t);
    case 2: return p.total_s > 0 ? wxString::Format("%.1f %%", L.t * 100.0 / p.total_s) : wxString();
    case 3: return moved ? U(Qn(Q_FEED, 0, L.f_prog)) : wxString();
    case 4: return moved ? U(Qn(Q_FEED, 0, L.f_max)) : wxString();
    case 5: return L.limit ? U(lstat_limit_text(L.limit)) : wxString();
    case 6: return cut ? U(Qn(Q_FORCE, 1, L.force_n)) : wxString();
    // A margin of zero or less is passed to Qmargin as NaN rather than as a number.
    case 7: return cut ? U(Qmargin(false, L.margin > 0 ? (double)L.margin : NAN)) : wxString();
    case 8: return cut ? U(Qn(Q_VOL, 1, L.removed_mm3)) : wxString();
    // Events are shown on every line, cutting or not.
    case 9: return U(sm_events_text(L.events, buf, sizeof buf));
    default: return wxString();
    }
}

// ---- lobes ----------------------------------------------------------------------------------------

LobesView::LobesView(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxDefaultSize) {}

// The width is cut to an int for wxPen, so fractional widths round down.
static void av_line(wxGraphicsContext *gc, const wxColour &c, double width, wxPenStyle style, double x0,
                    double y0, double x1, double y1)
{
    gc->SetPen(wxPen(c, (int)width, style));
    gc->StrokeLine(x0, y0, x1, y1);
}

// x and y are the top-left corner of the disc's bounding square, so callers subtract about half of
// d to centre it.
static void av_disc(wxGraphicsContext *gc, const wxColour &c, double x, double y, double d)
{
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(c));
    gc->DrawEllipse(x, y, d, d);
}

// painted records how far the paint got: 0 for text only, 1 for the title, 2 for the plot. The
// command key is drawn first on every path, so it always takes the first hit.
void LobesView::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const bridge_lobes_t &d = diagram;
    double W = size.x, H = size.y, k = sz.button;
    painted = 0;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    set_font(gc, ui_font(this, 10, true), tok.ink);
    double b = text_w(gc, U(studio_cmd_label(93))) + 32;
    cmd_key(gc, this, W - 12 - b, 12, b, k, 93, hovered == (int)hits.size(), pressed == (int)hits.size(), false);
    AddHit(wxRect((int)(W - 12 - b), 12, (int)b, (int)k), 93, wxString());
    // At least two envelope points are needed to draw a curve; with fewer, only the hint is shown.
    if (!has_diagram || d.n_zoa < 2) {
        set_font(gc, ui_font(this, sz.text_pt, false), tok.ink_soft);
        text_wrap(gc,
                  U(i18n_gettext("analysis",
                                 "No diagram yet: \"Work out the stability lobes\" makes one for the last cut")),
                  12, 12 + k + 16, W - 24, 1000, true);
        return;
    }
    painted = 1;
    char tool[64], material[24];
    // The precision limits how far each field is read, so a name that fills its field is cut to
    // fit the buffer.
    snprintf(tool, sizeof tool, "%.63s", d.tool);
    snprintf(material, sizeof material, "%.23s", d.material);
    wxString where = U(d.from_cut ? i18n_gettext("analysis", " (the last cut)")
                                  : i18n_gettext("analysis", " (no cut yet: worked out for a full slot, 1 mm, along X)"));
    set_font(gc, ui_font(this, sz.text_pt, true), tok.ink);
    text_in(gc,
            wxString::Format(U(i18n_gettext("analysis", "Chatter stability lobes: %s, %s, ae %s%s")), U(tool),
                             U(material), U(Q(Q_LEN, 2, d.ae)), where),
            12, 12, W - 36 - b, k, -1);
    double x0 = 60, x1 = W - 18, y0 = 12 + k + 28, y1 = H - 60;
    // A plot area under 40 px tall or 80 px wide keeps only the title, and painted stays 1.
    if (y1 - y0 < 40 || x1 - 60 < 80) return;
    painted = 2;
    // At most 400 envelope points and 0 to 32 time-domain points are read, whatever the record's
    // counts say.
    int n = std::min<int>(d.n_zoa, 400), nt = std::clamp<int>(d.n_td, 0, 32);
    // The speed axis runs from rpm0 in steps of step, e.g. 2000 + 399 × 50 gives 21950. span falls
    // back to 1 when the two ends match, so X never divides by zero.
    double s0 = d.rpm0, s1 = s0 + (n - 1) * d.step;
    double span = s1 != s0 ? s1 - s0 : 1;
    auto X = [&](double s) { return x0 + (s - s0) / span * (x1 - x0); };
    // Works out the depth axis' top D. Envelope and time-domain depths of 100 or more are left
    // out. D starts at 0.6 × the envelope top, is raised to 1.1 × the time-domain top, then to 1.4
    // × ap, and is clamped to 0.5 to 20. For example, tops of 10 and 4 with ap 2 give max(6, 4.4,
    // 2.8) = 6.
    double top = 0;
    for (int j = 0; j < n; j++)
        if (d.zoa[j] < 100) top = std::max(top, (double)d.zoa[j]);
    double D = 0.6 * top, td_top = 0;
    bool td_low = false;
    for (int j = 0; j < nt; j++)
        if (d.td_ap[j] < 100) td_low = true, td_top = std::max(td_top, (double)d.td_ap[j]);
    if (td_low) D = std::max(D, 1.1 * td_top);
    D = std::clamp(std::max(D, 1.4 * d.ap), 0.5, 20.0);
    depth_max = D;
    // Depths above D are pinned to the plot's top edge rather than drawn outside it.
    auto Y = [&](double depth) { return y1 - std::min(depth / D, 1.0) * (y1 - y0); };

    // Draws five grid lines at quarters of D. Depth labels get two decimals below 2 mm, and speed
    // labels are rounded to hundreds, e.g. 2345 shows as 2300.
    for (int i = 0; i <= 4; i++) {
        double depth = D * i / 4, y = Y(depth), s = s0 + (s1 - s0) * i / 4;
        av_line(gc, tok.line, 1, wxPENSTYLE_DOT, x0, y, x1, y);
        set_font(gc, ui_font(this, 8.5, false), tok.ink_faint);
        text_in(gc, U(Qn(Q_LEN, depth < 2 ? 2 : 1, depth)), x0 - 52, y - 8, 46, 16, 1);
        text_in(gc, wxString::Format("%.0f", std::round(s / 100) * 100), X(s) - 30, y1 + 4, 60, 16, 0);
    }
    text_in(gc, wxString::Format("ap %s", U(q_sym(Q_LEN))), 8, y0 - 22, 80, 16, -1);
    text_in(gc, wxString::Format(U(i18n_gettext("analysis", "Spindle speed %s")), U(q_sym(Q_SPEED))), x0, y1 + 22,
            x1 - x0, 16, 0);
    av_line(gc, tok.ink_faint, 1, wxPENSTYLE_SOLID, x0, y0, x0, y1);
    av_line(gc, tok.ink_faint, 1, wxPENSTYLE_SOLID, x0, y1, x1, y1);

    wxGraphicsPath env = gc->CreatePath();
    for (int j = 0; j < n; j++) {
        double x = X(s0 + j * d.step), y = Y(d.zoa[j]);
        if (j == 0) env.MoveToPoint(x, y);
        else env.AddLineToPoint(x, y);
    }
    gc->SetPen(wxPen(tok.ink_faint, 1));
    gc->StrokePath(env);

    // The legend calls this curve blue: it is drawn in the accent colour, not the chart ink.
    std::vector<wxPoint2DDouble> td;
    // Pairs where either value is not finite are skipped. The rest are joined in the order given
    // and each gets a dot.
    for (int j = 0; j < nt; j++)
        if (std::isfinite(d.td_rpm[j]) && std::isfinite(d.td_ap[j])) td.push_back({X(d.td_rpm[j]), Y(d.td_ap[j])});
    if (!td.empty()) {
        wxGraphicsPath path = gc->CreatePath();
        path.MoveToPoint(td[0]);
        for (size_t j = 1; j < td.size(); j++) path.AddLineToPoint(td[j]);
        gc->SetPen(wxPen(tok.accent, 2));
        gc->StrokePath(path);
        for (const wxPoint2DDouble &p : td) av_disc(gc, tok.accent, p.m_x - 3, p.m_y - 3, 7);
    }
    // The most-stable-speed line and the current-speed dot are drawn only when their speed lies
    // inside the plotted range.
    if (d.best_rpm >= s0 && d.best_rpm <= s1)
        av_line(gc, tok.good, 1, wxPENSTYLE_SHORT_DASH, X(d.best_rpm), y0, X(d.best_rpm), y1);
    if (d.rpm_now >= s0 && d.rpm_now <= s1) av_disc(gc, tok.bad, X(d.rpm_now) - 5, Y(d.ap) - 5, 11);

    set_font(gc, ui_font(this, 8.5, false), tok.ink_soft);
    wxString legend = wxString::Format(U(i18n_gettext("analysis", "Gray: the zero-order lobes' lower envelope; blue: "
                                                                  "the time-domain stable depth (what the twin checks "
                                                                  "with); red: now %s, ap %s")),
                                       U(Q(Q_SPEED, 0, d.rpm_now)), U(Q(Q_LEN, 2, d.ap)));
    text_in(gc, legend, 12, H - 22, W - 24, 18, -1);
    // The green-line caption appears only for a positive best speed, even when the line itself
    // fell outside the range.
    if (d.best_rpm > 0)
        text_in(gc,
                wxString::Format(U(i18n_gettext("analysis", "Green dashed: the most stable speed %s")),
                                 U(Q(Q_SPEED, 0, d.best_rpm))),
                x0, y0 - 22, x1 - x0, 16, 1);
}

// ---- tab strip ------------------------------------------------------------------------------------

static const char *const av_tabs[2] = {i18n_mark("analysis", "Line profile"),
                                       i18n_mark("analysis", "Stability lobes")};

AnaTabs::AnaTabs(wxWindow *parent, StudioFrame *frame_, wxSimplebook *book_)
    : Drawn(parent, frame_, wxSize(-1, 32)), book(book_)
{
    // The height is fixed at 32 px. The width follows the sizer.
    SetMinSize(wxSize(-1, 32));
}

wxString AnaTabs::AccName(int id)
{
    // Hit ids 1000 and 1001 map to tab indexes 0 and 1; any other id has no name.
    return id == 1000 || id == 1001 ? av_tr(av_tabs[id - 1000]) : wxString();
}

int AnaTabs::AccState(int id)
{
    // Reports 2 for the tab whose page the book is showing and 0 for everything else.
    return (id == 1000 || id == 1001) && book->GetSelection() == id - 1000 ? 2 : 0;
}

wxString AnaTabs::TipFor(int)
{
    return wxString();
}

void AnaTabs::Clicked(int id)
{
    if (id != 1000 && id != 1001) return;
    // Switches the book's page and repaints, so the highlight follows at once.
    book->SetSelection((size_t)(id - 1000));
    Refresh(false);
}

// Each tab is as wide as its text plus 28 px, with 4 px between tabs. The selected fill runs from
// y 4 down to the bottom edge so it joins the page below, while a hovered tab's fill stops 4 px
// short. Hover is judged against hits.size() before that tab's AddHit.
void AnaTabs::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y, x = 8;
    fill_rect(gc, 0, 0, W, H, tok.raised, 0);
    fill_rect(gc, 0, 0, W, 1, tok.line, 0);
    fill_rect(gc, 0, H - 1, W, 1, tok.line, 0);
    for (int t = 0; t < 2; t++) {
        bool sel = book->GetSelection() == t, over = hovered == (int)hits.size();
        wxString name = av_tr(av_tabs[t]);
        set_font(gc, ui_font(this, 10, sel), sel ? tok.ink : tok.ink_soft);
        double tw = text_w(gc, name) + 28;
        if (sel) fill_rect(gc, x, 4, tw, H - 4, tok.panel, 5);
        else if (over) fill_rect(gc, x, 4, tw, H - 8, tok.panel, 5);
        text_in(gc, name, x + 14, 0, tw - 28, H, -1);
        if (sel) fill_rect(gc, x + 8, H - 3, tw - 16, 2, tok.accent, 1);
        AddHit(wxRect((int)x, 0, (int)tw, (int)H), 1000 + t, wxString());
        x += tw + 4;
    }
}
