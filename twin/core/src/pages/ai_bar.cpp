// The request bar: while an AI client waits for the user's permission to change the window's
// machine, a 48-pixel bar above the machine bar says who asks and what, counts down the 60 s
// after which the request counts as refused, and offers Refuse and Allow. It draws only what the
// AI switch's view says and hands the choice back to it.
#include <algorithm>
#include <cmath>

#include <wx/evtloop.h>
#include <wx/graphics.h>
#include <wx/toplevel.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "pages/ai_bar.h"
#include "pages/pages.h"
#include "panels/panel_port.h"
#include "studio/studio_ai.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

namespace {

// The number of alerts posted so far, counted when each deferred Alert runs. aibar_alerts returns
// it.
int aibar_alerted = 0;

// AIBAR_H is the bar's fixed height. The two ids tag the buttons' hit areas, and TipFor gives the
// request text for any smaller id.
enum { AIBAR_H = 48, AIBAR_ALLOW = 1100, AIBAR_REFUSE = 1101 };

}  // namespace

AiBar::AiBar(wxWindow *parent, StudioFrame *f) : Drawn(parent, f, wxSize(-1, AIBAR_H)) {}

AiBar::~AiBar() = default;

wxString AiBar::AccName(int id)
{
    if (id == AIBAR_ALLOW) return U(sai_bar_button(true));
    if (id == AIBAR_REFUSE) return U(sai_bar_button(false));
    return Drawn::AccName(id);
}

wxString AiBar::AccText()
{
    const sai_view_t *v = sai_view();
    return U(v->bar_title) + ": " + U(v->bar_text);
}

wxString AiBar::AccAlert() { return IsShown() ? AccText() : wxString(); }

// The ground, top line and left stripe are painted even without a request. The buttons are laid
// out from the right edge, each as wide as its text plus 28, with 8-pixel gaps. With w = 800,
// Allow text 40 and Refuse text 50: Allow spans 716 to 784, Refuse spans 630 to 708, and x ends at
// 622.
void AiBar::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const sai_view_t *v = sai_view();
    double w = size.x, h = size.y;
    fill_rect(gc, 0, 0, w, h, tok.violet_ground, 0);
    fill_rect(gc, 0, 0, w, 1, tok.violet_line, 0);
    fill_rect(gc, 0, 0, 4, h, tok.violet, 0);
    text_box = wxRect();
    if (!v->bar) return;

    double x = w - 16, by = (h - 30) / 2;
    set_font(gc, ui_font(this, 9.375, true), *wxWHITE);
    wxString allow = U(sai_bar_button(true)), refuse = U(sai_bar_button(false));
    double aw = text_w(gc, allow) + 28;
    x -= aw;
    // The hit list's size before AddHit is the index this button's hit will get. Comparing it with
    // hovered therefore lights the button under the pointer.
    bool hot = hovered == (int)hits.size();
    fill_rect(gc, x, by, aw, 30, hot ? tok.violet.ChangeLightness(110) : tok.violet, 6);
    set_font(gc, ui_font(this, 9.375, true), *wxWHITE);
    text_in(gc, allow, x, by, aw, 30, 0);
    AddHit(wxRect((int)x, (int)by, (int)aw, 30), AIBAR_ALLOW, allow);
    x -= 8;
    double rw = text_w(gc, refuse) + 28;
    x -= rw;
    hot = hovered == (int)hits.size();
    fill_rect(gc, x, by, rw, 30, hot ? tok.panel.ChangeLightness(96) : tok.panel, 6);
    frame_rect(gc, x, by, rw, 30, tok.edge, 6, 1);
    set_font(gc, ui_font(this, 9.375, true), tok.ink);
    text_in(gc, refuse, x, by, rw, 30, 0);
    AddHit(wxRect((int)x, (int)by, (int)rw, 30), AIBAR_REFUSE, refuse);
    x -= 8;

    // The countdown is drawn only while whole seconds remain. It then takes room from the request
    // text.
    if (shown_left > 0) {
        wxString count = wxString::Format(U(i18n_gettext("ai", "%d s, then it counts as refused")), shown_left);
        set_font(gc, ui_font(this, 9, false), tok.ink_faint);
        double cw = text_w(gc, count);
        text_in(gc, count, x - cw, 0, cw + 1, h, -1);
        x -= cw + 10;
    }

    draw_icon(gc, this, "ai", 18, (h - 16) / 2, 16, tok.violet, false);

    wxString title = U(v->bar_title);
    set_font(gc, ui_font(this, 9.75, true), tok.violet);
    // The title is capped at 240 pixels. The request text gets whatever lies between the title and
    // the countdown or buttons, and never a negative width.
    double tw = std::min(text_w(gc, title), 240.0);
    text_in(gc, title, 40, 0, tw + 1, h, -1);

    double left = 40 + tw + 10, room = std::max(0.0, x - left);
    set_font(gc, ui_font(this, 9.75, false), tok.ink);
    text_in(gc, U(v->bar_text), left, 0, room, h, -1);
    text_box = wxRect((int)left, 0, (int)room, (int)h);
}

void AiBar::Clicked(int id)
{
    if (id == AIBAR_ALLOW) sai_answer(true);
    else if (id == AIBAR_REFUSE) sai_answer(false);
    // A forced Sync right after the answer hides the bar or redraws it at once, without waiting
    // for the next sync.
    Sync(true);
}

wxString AiBar::TipFor(int id) { return id < AIBAR_ALLOW ? U(sai_view()->bar_text) : wxString(); }

bool AiBar::Acts(int) { return true; }

void AiBar::Sync(bool force)
{
    const sai_view_t *v = sai_view();
    // Showing the bar follows v->bar. The minimum height is set again in case it was changed. The
    // dock is told to yield, and the parent's layout is redone.
    if (IsShown() != v->bar || GetMinSize().y != AIBAR_H) {
        SetMinSize(wxSize(-1, AIBAR_H));
        Show(v->bar);
        panel_dock_yield(frame, v->bar);
        if (GetParent()) GetParent()->Layout();
    }
    // Each new request sequence gets one attention request and one alert. The alert is deferred
    // with CallAfter so it runs after the show and layout above.
    if (v->ask_seq != seen_seq) {
        seen_seq = v->ask_seq;
        if (v->bar) {
            studio_vars *vars = studio_vars_of(frame);
            wxTopLevelWindow *top = studio_top(frame);
            // The toolkit's attention request yields to a running event loop; without one it has none.
            if (top && !(vars && vars->self_test) && wxEventLoopBase::GetActive())
                top->RequestUserAttention(wxUSER_ATTENTION_INFO);
            CallAfter([this] {
                aibar_alerted++;
                Alert();
            });
        }
    }
    // Seconds left, rounded up: a deadline 12.3 s away shows 13, and a passed deadline shows 0.
    // Only a changed revision or second repaints, so a running countdown repaints about once a
    // second.
    int left = v->bar ? (int)std::ceil(v->deadline - plat_now()) : 0;
    if (left < 0) left = 0;
    if (force || v->revision != drawn_revision || left != shown_left) {
        drawn_revision = v->revision;
        shown_left = left;
        Refresh();
    }
}

wxWindow *aibar_create(wxWindow *parent, StudioFrame *frame)
{
    // The bar starts hidden. The first Sync with a pending request shows it.
    AiBar *bar = new AiBar(parent, frame);
    bar->SetMinSize(wxSize(-1, AIBAR_H));
    bar->Hide();
    return bar;
}

void aibar_sync(wxWindow *bar, bool force)
{
    // Any window that is not an AiBar is ignored.
    if (AiBar *b = dynamic_cast<AiBar *>(bar)) b->Sync(force);
}

int aibar_alerts(void) { return aibar_alerted; }
