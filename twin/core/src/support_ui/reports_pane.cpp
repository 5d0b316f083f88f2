// "My reports": the ticket list, the picked ticket's conversation and the reply row, polling the
// support-ticket store every 250 ms; the pane starts one store request at a time and never talks
// to the network itself.
#include "support_ui/reports_pane.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "support_ui/support_dialogs.h"
#include "support_ui/support_ui.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// A replaceable hook that Send rings when a reply cannot go out. It defaults to the system bell.
void (*reports_bell)(void) = [] { wxBell(); };

// The diagnostics part numbers this pane offers. Part 4 and anything above 5 never reach the mask
// built from them.
static const int reports_parts[5] = {0, 1, 2, 3, 5};

static unsigned reports_mask(void)
{
    // Bit p is set for each listed part whose default is on. For example, if only parts 0 and 3
    // are on by default, the mask is 1 | 8 = 9.
    unsigned mask = 0;
    for (int p : reports_parts)
        if (ssp_part_default(p)) mask |= 1u << p;
    return mask;
}

// ---- relative time words ----------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
static int64_t reports_days(int64_t y, int64_t m, int64_t d)
{
    // Counts January and February as the end of the previous year, so a leap day falls last in its
    // shifted year and each month's length no longer matters.
    y -= m <= 2;
    // Floor division into 400-year eras, so years before 0 still land in the right era.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Day of the year counted from March 1. March gives (0 + 2) / 5 = 0, and January gives (153 *
    // 10 + 2) / 5 = 306.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The subtraction makes day 0 the epoch. Traced, its first day gives era 4, yoe 369, doy 306
    // and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Turns a service timestamp into "Today hh:mm", "Yesterday", or a translated month-day. Any
// unreadable part gives an empty string. A now of -1 means the current time.
wxString when_words(const char *text, bool with_time, time_t now)
{
    if (!text || !*text) return wxString();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Needs the date plus hours and minutes, so five fields at least. Seconds are optional.
    int n = sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    // The day is checked only against 31, not against the month's own length.
    if (n < 5 || mo < 1 || mo > 12 || d < 1 || d > 31) return wxString();
    if (n < 6) s = 0;
    // Numbers from the service: out of range reads as no time at all.
    if (y < 1 || y > 9999 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return wxString();
    time_t instant;
    // The search starts past the ten-character date, so the dashes between year, month and day are
    // never taken for a negative offset.
    const char *zone = strlen(text) > 10 ? strpbrk(text + 10, "Z+-") : nullptr;
    if (zone) {
        int off = 0;
        if (*zone != 'Z') {
            int oh = 0, om = 0;
            int k = sscanf(zone + 1, "%d:%d", &oh, &om);
            if (k < 1 || oh < 0 || oh > 23 || (k == 2 && (om < 0 || om > 59))) return wxString();
            // An offset of "+05:30" gives 5 * 60 + 30 = 330 minutes, and a leading '-' makes it
            // -330.
            off = (oh * 60 + (k == 2 ? om : 0)) * (*zone == '-' ? -1 : 1);
        }
        // Subtracting the offset yields UTC. Ten o'clock at +02:00 becomes eight o'clock UTC.
        instant = (time_t)(reports_days(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - off * 60);
    } else {
        struct tm t = {};
        t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
        // Without a zone, the time is read as local time, and -1 lets the C library decide whether
        // daylight saving applies.
        t.tm_isdst = -1;
        instant = mktime(&t);
        if (instant == (time_t)-1) return wxString();
    }
    if (now == (time_t)-1) now = time(nullptr);
    struct tm at, today;
    if (!localtime_r(&instant, &at) || !localtime_r(&now, &today)) return wxString();
    // Counts calendar days between the two local dates, not 24-hour spans. 23:50 on one day seen
    // at 00:10 the next gives 1. A time in the future gives a negative count and falls through to
    // the month-day form.
    int64_t back = reports_days(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday) -
                   reports_days(at.tm_year + 1900, at.tm_mon + 1, at.tm_mday);
    char clock[16], out[200];
    snprintf(clock, sizeof clock, "%02d:%02d", at.tm_hour, at.tm_min);
    if (back == 0) {
        // Today always shows its clock, even when with_time is false.
        tr_snprintf(out, sizeof out, i18n_gettext("report", "Today %s"), clock);
        return U(out);
    }
    if (back == 1) {
        if (!with_time) return T("report", "Yesterday");
        tr_snprintf(out, sizeof out, i18n_gettext("report", "Yesterday %s"), clock);
        return U(out);
    }
    // The format is translatable so a language can reorder month and day. The year is never shown.
    tr_snprintf(out, sizeof out, i18n_gettext("report", "%d-%d"), at.tm_mon + 1, at.tm_mday);
    wxString words = U(out);
    if (with_time) words += " " + U(clock);
    return words;
}

// ---- the pane ---------------------------------------------------------------------------------

ReportsPane::ReportsPane(wxWindow *parent, StudioFrame *f, const wxString &display_line)
    : Drawn(parent, f, wxDefaultSize), display(display_line)
{
    SetMinSize(wxSize(860, 470));
    // With wxTE_PROCESS_ENTER, Enter produces an event that sends the reply instead of being
    // swallowed by the control.
    reply = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    reply->SetHint(T("report", "Add something…"));
    reply->SetMaxLength(8000);
    attach = new wxButton(this, wxID_ANY, T("report", "Attach the diagnostics package…"));
    send = new wxButton(this, wxID_ANY, T("report", "Send"));
    reply->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent &) { Send(); });
    send->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Send(); });
    // Every edit re-evaluates which of the three controls may be used.
    reply->Bind(wxEVT_TEXT, [this](wxCommandEvent &) { Keys(); });
    attach->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Attach(); });
    Bind(wxEVT_SIZE, [this](wxSizeEvent &e) {
        Place();
        // Skipped so the window's own size handling still runs after the controls are placed.
        e.Skip();
    });
    timer.Bind(wxEVT_TIMER, [this](wxTimerEvent &) { Poll(); });

    stk_view_t *v = stk_view();
    // A job that runs now owns the view: its tickets are copied, and the newest picked, when it ends.
    pick_first = v->busy.load();
    if (!pick_first) {
        Tickets();
        // Marks this revision as already read, so the first Poll does not reload it.
        seen = v->revision;
    }
    if (!tickets.empty()) {
        picked = U(tickets[0].id);
        thread_wanted = true;
    }
    // When stk_status reports true, the pane waits on that request, so Poll will clear or fill the
    // status line when its revision arrives.
    if (stk_status()) {
        pending = REPORTS_STATUS;
        status = T("report", "Asking the support service…");
    }
    // Polls at once, so the picked ticket's conversation is requested before the first timer tick.
    Poll();
    timer.Start(250);
}

ReportsPane::~ReportsPane()
{
    // The timer stops before anything else, so no Poll runs on a pane being torn down.
    timer.Stop();
    DropAttachment();
}

void ReportsPane::Tickets()
{
    stk_view_t *v = stk_view();
    // The count is clamped to the array's range. The pane then works on its own copy rather than
    // on the shared view.
    int n = std::clamp(v->count, 0, (int32_t)STK_MAX_TICKETS);
    tickets.assign(v->tickets, v->tickets + n);
}

void ReportsPane::DropAttachment()
{
    // Only the pane's own package file is removed. An empty name or a file already gone leaves
    // nothing to do.
    if (!attachment.empty() && wxFileExists(attachment)) wxRemoveFile(attachment);
    attachment.clear();
}

void ReportsPane::Messages(const char *text)
{
    char err[80];
    // Null text parses as empty. A failed parse gives a null root, which leaves the list empty.
    json_node *root = json_parse(text ? text : "", err, sizeof err);
    messages.clear();
    for (size_t k = 0; root && root->kind == JSON_ARRAY && k < root->count; k++) {
        json_node *e = json_at(root, k);
        reports_msg m;
        // A message is the user's unless "from" says "support". A missing "from" reads as "you".
        m.mine = strcmp(json_str(json_get(e, "from"), "you"), "support") != 0;
        m.has_package = false;
        json_node *files = json_get(e, "attachments");
        for (size_t i = 0; files && files->kind == JSON_ARRAY && i < files->count; i++)
            m.has_package = m.has_package || strcmp(json_str(json_get(json_at(files, i), "name"), ""), "bundle.zip") == 0;
        m.head = m.mine ? T("report", "You") : T("report", "Ferrowvale support");
        wxString when = when_words(json_str(json_get(e, "at"), ""), true);
        if (!when.empty()) m.head += wxString::FromUTF8(" · ") + when;
        m.body = U(json_str(json_get(e, "text"), ""));
        messages.push_back(m);
    }
    json_free(root);
    // Tells the next Draw to scroll to the newest message.
    fresh = true;
}

void ReportsPane::Poll()
{
    stk_view_t *v = stk_view();
    // While a job writes the view, nothing is read from it.
    if (v->busy.load()) return;
    // A new revision means a job has ended since the last look.
    if (v->revision != seen) {
        seen = v->revision;
        // Status text changes only for a request this pane waits on.
        if (pending != REPORTS_NONE) {
            if (v->error[0]) {
                failed = true;
                char line[600];
                tr_snprintf(line, sizeof line, i18n_gettext("report", "The support service did not answer: %s"), v->error);
                status = U(line);
            } else {
                failed = false;
                status.clear();
            }
            // A result of 1 means the reply was taken. The text and package are cleared, and the
            // conversation is fetched again to show the reply.
            if (pending == REPORTS_REPLY && v->result == 1) {
                reply->ChangeValue(wxEmptyString);
                DropAttachment();
                thread_wanted = true;
            }
            // A conversation for a ticket that is no longer picked, because the user clicked away
            // meanwhile, is dropped.
            if (pending == REPORTS_THREAD && v->thread && picked == U(v->thread_id)) Messages(v->thread);
            pending = REPORTS_NONE;
        }
        // The job may have taken a package it was handed; one that is gone can be attached anew.
        if (!attachment.empty() && !wxFileExists(attachment)) attachment.clear();
        Tickets();
        // pick_first is honoured for one revision only, then cleared.
        if (pick_first && !tickets.empty()) {
            picked = U(tickets[0].id);
            thread_wanted = true;
        }
        pick_first = false;
        Refresh(false);
    }
    // A conversation is requested only when nothing is pending, keeping one request at a time.
    // thread_wanted is cleared even if stk_thread refuses, so a refusal is not retried until a
    // click or a sent reply sets it again.
    if (pending == REPORTS_NONE && thread_wanted && !picked.empty()) {
        thread_wanted = false;
        if (stk_thread(picked.utf8_string().c_str())) {
            failed = false;
            pending = REPORTS_THREAD;
            status = T("report", "Asking the support service…");
            Refresh(false);
        }
    }
    // Runs on every tick, so the buttons follow pending as requests begin and end.
    Keys();
}

void ReportsPane::Keys()
{
    wxString text = reply->GetValue();
    text.Trim(true).Trim(false);
    // Sending needs an idle pane, a picked ticket and non-blank text. Attaching is allowed while
    // no package is held.
    send->Enable(pending == REPORTS_NONE && !picked.empty() && !text.empty());
    attach->Enable(!picked.empty() && attachment.empty());
    reply->Enable(!picked.empty());
}

// A hard link of the package goes to the job, which removes what it is handed when done: the
// pane's own file stays for another try when the reply fails.
static std::string reports_hand(const wxString &attachment)
{
    // With no package, the empty string tells Send to pass no file.
    if (attachment.empty()) return std::string();
    std::string own = attachment.utf8_string();
    const char *dir = plat_private_dir();
    // Tries the names -1 through -100 until plat_link_new succeeds. Without a private folder, or
    // when every try fails, the pane's own path is handed over.
    for (int k = 1; dir && k <= 100; k++) {
        char path[1100];
        snprintf(path, sizeof path, "%s/ferrowvale-reply-bundle-%d.zip", dir, k);
        if (plat_link_new(own.c_str(), path)) return path;
    }
    return own;
}

void ReportsPane::Send()
{
    wxString text = reply->GetValue();
    text.Trim(true).Trim(false);
    // stk_busy is checked as well, so no second store job starts while another is still running.
    if (!picked.empty() && !text.empty() && pending == REPORTS_NONE && !stk_busy()) {
        std::string handed = reports_hand(attachment);
        if (stk_reply(picked.utf8_string().c_str(), text.utf8_string().c_str(), handed.empty() ? nullptr : handed.c_str(),
                      nullptr)) {
            failed = false;
            pending = REPORTS_REPLY;
            status = T("report", "Sending…");
            Keys();
            Refresh(false);
        } else if (!handed.empty() && handed != attachment.utf8_string()) {
            remove(handed.c_str());
        }
        return;
    }
    // The bell is all the feedback when nothing could be sent.
    reports_bell();
}

void ReportsPane::Attach()
{
    wxMessageDialog ask(this,
                        T("report", "The logs, settings, the program and the machine's state, the crash records - as Help > "
                                    "Collect diagnostics information… makes it; none of your other files."),
                        T("report", "Attach the diagnostics package"), wxOK | wxCANCEL | wxICON_INFORMATION);
    // Only the OK button is renamed; Cancel keeps its stock label.
    ask.SetOKCancelLabels(T("report", "Attach"), wxMessageDialog::ButtonLabel(wxID_CANCEL));
    if (ask.ShowModal() == wxID_OK) {
        // diag_write runs on the window thread, so the busy cursor shows while it works.
        wxBusyCursor busy;
        // In the process's own folder: no other user can plant or read it there.
        const char *dir = plat_private_dir();
        std::string path = std::string(dir ? dir : "") + "/ferrowvale-reply-bundle.zip";
        char err[1400] = "";
        // With no private folder, this takes the failure branch with an empty err, so only the
        // plain message shows.
        if (dir && diag_write(frame, display, reports_mask(), path.c_str(), err, sizeof err)) {
            attachment = U(path.c_str());
        } else {
            failed = true;
            status = T("report", "The diagnostics package could not be made");
            if (err[0]) status += ": " + U(err);
        }
    }
    Keys();
    Refresh(false);
}

void ReportsPane::Clicked(int id)
{
    // Ids 1000 and up are ticket rows by index. 1064 is the "Leave it out" link drawn under the
    // reply row.
    if (id >= 1000 && id < 1000 + STK_MAX_TICKETS && id - 1000 < (int)tickets.size()) {
        wxString at = U(tickets[id - 1000].id);
        // Clicking the ticket already shown changes nothing and fetches nothing.
        if (at == picked) return;
        picked = at;
        messages.clear();
        conv_scroll = 0;
        thread_wanted = true;
        // Polls at once, so the new conversation is asked for without waiting for the timer.
        Poll();
        Refresh(false);
    } else if (id == 1064) {
        DropAttachment();
        Keys();
        Refresh(false);
    }
}

static bool reports_scroll(double &offset, double content, double view, int steps)
{
    double top = std::max(0.0, content - view);
    // A positive step moves toward the top, 48 pixels each. From offset 100, one step up gives 52.
    // When content 300 sits in a view of 400, the top is 0 and every offset clamps to 0.
    double next = std::clamp(offset - steps * 48.0, 0.0, top);
    // Reports no move at an edge, so callers skip the repaint.
    if (next == offset) return false;
    offset = next;
    return true;
}

void ReportsPane::Wheel(int id, int steps, bool)
{
    // Wheel events over ticket rows scroll the list. Any other hit, the "Leave it out" link
    // included, scrolls the conversation.
    bool moved = id >= 1000 && id < 1000 + STK_MAX_TICKETS ? reports_scroll(list_scroll, list_content, list_view, steps)
                                                           : reports_scroll(conv_scroll, conv_content, conv_view, steps);
    if (moved) Refresh(false);
}

void ReportsPane::WheelElsewhere(int steps)
{
    // The list column is 330 pixels wide, so the pointer's x decides which side scrolls.
    bool list = ScreenToClient(wxGetMousePosition()).x < 330;
    bool moved = list ? reports_scroll(list_scroll, list_content, list_view, steps)
                      : reports_scroll(conv_scroll, conv_content, conv_view, steps);
    if (moved) Refresh(false);
}

void ReportsPane::Place()
{
    wxSize c = GetClientSize();
    wxSize rb = reply->GetBestSize(), ab = attach->GetBestSize(), sb = send->GetBestSize();
    int row = std::max({rb.y, ab.y, sb.y});
    // The reply row sits 14 pixels above the bottom. Send keeps an 18-pixel right margin, Attach
    // sits 8 pixels left of it, and the text box runs from the right column's start at 348 to 8
    // pixels before Attach, at least 80 wide. For a width of 860, Send 80 wide and Attach 200
    // wide: sx 762, ax 554, and a text box 198 wide.
    int top = c.y - 14 - row;
    int sx = c.x - 18 - sb.x;
    int ax = sx - 8 - ab.x;
    send->SetSize(sx, top + (row - sb.y) / 2, sb.x, sb.y);
    attach->SetSize(ax, top + (row - ab.y) / 2, ab.x, ab.y);
    reply->SetSize(348, top + (row - rb.y) / 2, std::max(80, ax - 8 - 348), rb.y);
}

static wxString reports_kind(const char *kind)
{
    // Any kind other than these two, null excepted, reads as a problem.
    if (!strcmp(kind, "howto")) return T("report", "How to use it");
    if (!strcmp(kind, "idea")) return T("report", "An idea");
    return T("report", "A problem");
}

void ReportsPane::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    // R is the right column's width: it starts at 348 and leaves an 18-pixel margin, 366 in all.
    double W = size.x, H = size.y, R = W - 366;
    wxString dot = wxString::FromUTF8(" · ");
    // The row under the pointer, while the pointer is over an item.
    wxPoint p = ScreenToClient(wxGetMousePosition());
    // The row index comes from the pointer's height below the 40-pixel header plus the scroll, at
    // 56 per row. With y 130 and no scroll, (130 - 40) / 56 gives row 1.
    int over = hovered >= 0 && p.x >= 0 && p.x < 329 && p.y >= 40 ? (int)((p.y - 40 + list_scroll) / 56) : -1;

    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, 0, 330, H, tok.raised, 0);
    fill_rect(gc, 329, 0, 1, H, tok.line, 0);

    // Ticket list.
    list_content = tickets.size() * 56.0;
    list_view = H - 40;
    // Re-clamped on every paint, so a shorter list or a taller window cannot leave the list
    // scrolled past its end.
    list_scroll = std::clamp(list_scroll, 0.0, std::max(0.0, list_content - list_view));
    gc->Clip(0, 40, 329, H - 40);
    for (size_t i = 0; i < tickets.size(); i++) {
        const stk_ticket_t &t = tickets[i];
        double y = 40 + 56.0 * i - list_scroll;
        // Rows wholly above the header or below the window are neither drawn nor given a hit area.
        if (y + 56 <= 40 || y >= H) continue;
        if (picked == U(t.id)) fill_rect(gc, 0, y, 329, 56, tok.accent_ground, 0);
        else if ((int)i == over) fill_rect(gc, 0, y, 329, 56, tok.well, 0);
        fill_rect(gc, 0, y + 55, 329, 1, tok.line, 0);
        AddHit(wxRect(0, (int)y, 329, 56), 1000 + (int)i, U(t.title));
        double x0 = 14;
        if (t.unread > 0) {
            fill_rect(gc, 14, y + 14, 8, 8, tok.accent, 4);
            // The unread dot pushes the title and the line under it right by 16 pixels.
            x0 = 30;
        }
        set_font(gc, ui_font(this, 9.375, true), tok.ink);
        text_in(gc, U(t.title), x0, y + 9, 316 - x0, 19, -1);
        set_font(gc, mono_font(this, 8.625, true), tok.ink_faint);
        // The id is measured so the status pill can start 8 pixels after it.
        double id_w = text_w(gc, U(t.id));
        text_in(gc, U(t.id), x0, y + 30, id_w + 1, 17, -1);
        wxString label;
        wxColour fill = tok.well, ink = tok.ink_soft;
        if (!strcmp(t.status, "answered")) label = T("report", "Answered"), fill = tok.good_ground, ink = tok.good;
        // The caution colour reads on its ground in both themes.
        else if (!strcmp(t.status, "in_progress")) label = T("report", "In progress"), fill = tok.warn_ground, ink = tok.warn;
        else if (!strcmp(t.status, "solved")) label = T("report", "Solved");
        else label = T("report", "Received");
        set_font(gc, ui_font(this, 8.25, true), ink);
        // The pill is 16 pixels wider than its label. A radius of 8.5, half its height of 17,
        // rounds its ends fully.
        double pw = text_w(gc, label) + 16, px = x0 + id_w + 8;
        fill_rect(gc, px, y + 30, pw, 17, fill, 8.5);
        text_in(gc, label, px, y + 30, pw, 17, 0);
        set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
        double tx = px + pw + 8;
        // The last-change time is drawn only if room is left before 316.
        if (tx < 316) text_in(gc, when_words(t.updated_at, false), tx, y + 30, 316 - tx, 17, -1);
    }
    gc->ResetClip();

    // List header.
    fill_rect(gc, 0, 0, 329, 40, tok.raised, 0);
    fill_rect(gc, 0, 39, 329, 1, tok.line, 0);
    set_font(gc, ui_font(this, 9.375, true), tok.ink);
    wxString head = T("report", "My reports");
    double hw = text_w(gc, head);
    text_in(gc, head, 14, 0, hw + 1, 40, -1);
    char count[120];
    tr_snprintf(count, sizeof count, i18n_gettext("report", "%d in all"), (int)tickets.size());
    set_font(gc, ui_font(this, 9.375, false), tok.ink_faint);
    if (302 - hw > 0) text_in(gc, U(count), 14 + hw + 6, 0, 302 - hw, 40, -1);

    // Right column header.
    const stk_ticket_t *shown = nullptr;
    // If the picked ticket is no longer in the list, nothing is shown, and the heading stays
    // blank.
    for (const stk_ticket_t &t : tickets)
        if (!picked.empty() && picked == U(t.id)) shown = &t;
    double header;
    if (shown) {
        // The heading is kept in a member because AccText reads it.
        heading = U(shown->title);
        set_font(gc, ui_font(this, 11.25, true), tok.ink);
        text_in(gc, heading, 348, 12, R, 22, -1);
        set_font(gc, mono_font(this, 9, true), tok.ink_faint);
        double id_w = text_w(gc, U(shown->id));
        text_in(gc, U(shown->id), 348, 34, id_w + 1, 18, -1);
        wxString about = dot + reports_kind(shown->kind) + dot + T("report", "sent with the version, the system and the last records");
        // The package note reflects the first message alone.
        if (!messages.empty())
            about += dot + (messages[0].has_package ? T("report", "with the diagnostics package")
                                                    : T("report", "no diagnostics package"));
        set_font(gc, ui_font(this, 9, false), tok.ink_faint);
        if (R - id_w > 0) text_in(gc, about, 348 + id_w, 34, R - id_w, 18, -1);
        // The header height sets where the conversation begins: 52 under a ticket's header, 12
        // otherwise.
        header = 52;
    } else {
        heading = tickets.empty() ? T("report", "No report yet") : wxString();
        set_font(gc, ui_font(this, 11.25, true), tok.ink);
        text_in(gc, heading, 348, 12, R, 22, -1);
        if (tickets.empty()) {
            set_font(gc, ui_font(this, 9, false), tok.ink_faint);
            text_wrap(gc, T("report", "Help > Report a problem… sends one; its replies come here."), 348, 38, R, 99, true);
        }
        header = 12;
    }

    // Bottom lines, upward from above the reply row.
    double y = reply->GetPosition().y - 6 - 20;
    set_font(gc, ui_font(this, 9, false), tok.ink_soft);
    if (!attachment.empty()) {
        char line[400];
        wxString bytes = wxFileName(attachment).GetHumanReadableSize(wxGetTranslation("Not available"), 1, wxSIZE_CONV_TRADITIONAL);
        tr_snprintf(line, sizeof line, i18n_gettext("report", "The diagnostics package goes with your words (%s)"),
                    bytes.utf8_string().c_str());
        wxString words = U(line), leave = T("report", "Leave it out");
        // The package sentence is capped at R - 120, so the "Leave it out" link after it still
        // fits.
        double ww = std::min(text_w(gc, words), std::max(0.0, R - 120));
        text_in(gc, words, 348, y, ww, 20, -1);
        set_font(gc, ui_font(this, 9, false), tok.accent);
        double lw = text_w(gc, leave);
        text_in(gc, leave, 348 + ww + 10, y, lw + 1, 20, -1);
        // A click here reaches Clicked as 1064, which drops the package.
        AddHit(wxRect((int)(348 + ww + 10), (int)y, (int)lw + 1, 20), 1064, leave);
        y -= 20;
    }
    if (!status.empty()) {
        set_font(gc, ui_font(this, 9, false), failed ? tok.bad : tok.ink_faint);
        text_in(gc, status, 348, y, R, 20, -1);
        y -= 20;
    }

    // Conversation.
    double top = header + 2;
    // The conversation's visible height runs from its top down to 16 pixels below the lowest
    // bottom line.
    conv_view = y + 16 - top;
    set_font(gc, ui_font(this, 9.375, false), tok.ink);
    std::vector<double> heights;
    conv_content = 0;
    for (const reports_msg &m : messages) {
        // This pass only measures. Each message's height is its wrapped body plus 35 for the head
        // and padding, and bubbles are 10 pixels apart.
        heights.push_back(text_wrap(gc, m.body, 0, 0, R - 20, 99, false) + 35);
        conv_content += heights.back() + 10;
    }
    double limit = std::max(0.0, conv_content - std::max(0.0, conv_view));
    // After new messages arrive, the view jumps once to the bottom, so the newest message is
    // visible.
    if (fresh) conv_scroll = limit, fresh = false;
    conv_scroll = std::clamp(conv_scroll, 0.0, limit);
    // With no room left, nothing of the conversation is drawn, though its scroll values are
    // already updated.
    if (conv_view <= 0) return;
    gc->Clip(347, top, R + 2, conv_view);
    // The service's bubble edge is the accent ground moved 22% toward the accent colour.
    wxColour service_edge = mix(tok.accent_ground, tok.accent, 0.22);
    double by = top + 10 - conv_scroll;
    for (size_t k = 0; k < messages.size(); k++) {
        const reports_msg &m = messages[k];
        double h = heights[k];
        // Only bubbles that reach into the visible band are drawn.
        if (by + h > top && by < top + conv_view) {
            fill_rect(gc, 348, by, R, h, m.mine ? tok.panel : tok.accent_ground, 8);
            frame_rect(gc, 348, by, R, h, m.mine ? tok.line : service_edge, 8, 1);
            set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
            text_in(gc, m.head, 358, by + 8, R - 20, 17, -1);
            set_font(gc, ui_font(this, 9.375, false), tok.ink);
            text_wrap(gc, m.body, 358, by + 27, R - 20, 99, true);
        }
        by += h + 10;
    }
    gc->ResetClip();
}

wxString ReportsPane::AccText()
{
    // The accessible text is the heading followed by one line per message, each as its head, a
    // colon and its body.
    wxString text = heading;
    for (const reports_msg &m : messages) text += "\n" + m.head + ": " + m.body;
    return text;
}

// ---- the window -------------------------------------------------------------------------------

static wxDialog *reports_make(StudioFrame *frame, const wxString &display, ReportsPane **pane)
{
    // The dialog is parented to the studio's top window, so CentreOnParent centres it there.
    auto *d = new wxDialog((wxWindow *)studio_top(frame), wxID_ANY, T("report", "My reports"), wxDefaultPosition,
                           wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    *pane = new ReportsPane(d, frame, display);
    auto *s = new wxBoxSizer(wxVERTICAL);
    s->Add(*pane, 1, wxEXPAND);
    // Fitting to the sizer gives the dialog the pane's minimum size of 860 by 470.
    d->SetSizerAndFit(s);
    d->CentreOnParent();
    return d;
}

void reports_dialog(StudioFrame *frame, const wxString &display)
{
    studio_vars *v = studio_vars_of(frame);
    // Under the self-test no modal dialog is opened.
    if (v && v->self_test) return;
    ReportsPane *pane;
    wxDialog *d = reports_make(frame, display, &pane);
    d->Bind(wxEVT_CHAR_HOOK, [d](wxKeyEvent &e) {
        // Escape closes the dialog; every other key goes on to the controls.
        if (e.GetKeyCode() == WXK_ESCAPE) d->EndModal(wxID_CANCEL);
        else e.Skip();
    });
    d->ShowModal();
    // Destroyed once the modal loop returns.
    d->Destroy();
}

// The one test window and its pane, kept so the other test calls can reach them.
static wxDialog *reports_shown;
static ReportsPane *reports_shown_pane;

wxDialog *reports_test_open(StudioFrame *frame, const wxString &display)
{
    // Any earlier test window is closed first, so only one exists at a time.
    reports_test_close();
    reports_shown = reports_make(frame, display, &reports_shown_pane);
    // Shown without a modal loop, so the test caller keeps control.
    show(reports_shown, true);
    return reports_shown;
}

wxDialog *reports_test_window(void) { return reports_shown; }

void reports_test_close(void)
{
    // The pane goes now, with its timer; the window follows at the next idle time.
    if (reports_shown_pane) reports_shown_pane->Destroy();
    if (reports_shown) reports_shown->Destroy();
    reports_shown = nullptr;
    reports_shown_pane = nullptr;
}

// Also only once the pane has taken in the store's last change: a job that just ended may have
// left it something to pick or fetch.
int reports_test_idle(void)
{
    ReportsPane *p = reports_shown_pane;
    // Gives 1 only when nothing is pending or wanted, the store is idle, and the latest revision
    // has been read.
    return p && p->pending == REPORTS_NONE && !p->thread_wanted && !stk_busy() && p->seen == stk_view()->revision ? 1 : 0;
}

void reports_test_reply(const char *text)
{
    if (!reports_shown_pane) return;
    // ChangeValue raises no text event, so Keys does not run; Send makes its own checks.
    reports_shown_pane->reply->ChangeValue(U(text));
    reports_shown_pane->Send();
}

std::string reports_test_look(void)
{
    if (!reports_shown_pane) return "closed";
    char out[200];
    // A one-line summary: the row count, the picked ticket's id and the number of messages.
    snprintf(out, sizeof out, "rows %d, picked %s, said %d", (int)reports_shown_pane->tickets.size(),
             reports_shown_pane->picked.utf8_string().c_str(), (int)reports_shown_pane->messages.size());
    return out;
}
