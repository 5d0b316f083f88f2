// Appearance, language and units: the palette and sizes pushed into every view, other open
// windows' colours carried from the old palette to the new, the choice of language and unit
// system stored in the settings, and every text of the window rebuilt in a fixed order.
#include <string>

#include <wx/app.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include "editor/console.h"
#include "editor/editor.h"
#include "editor/listing.h"
#include "editor/messages.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"
#include "pages/pages.h"
#include "panels/analysis_page.h"
#include "panels/panels.h"
#include "stock/setup.h"
#include "studio/studio.h"
#include "studio_edit/studio_edit.h"
#include "support_ui/support_ui.h"
#include "view/view3d_window.h"
#include "widgets/titlebar.h"
#include "widgets/tokens.h"
#include "window/studio_frame.h"

void StudioFrame::Appearance()
{
    // An sm_look of 2 forces dark, 0 follows the system, and any other value gives light.
    bool dark = sm_look() == 2 || (sm_look() == 0 && wxSystemSettings::GetAppearance().IsDark());
    // Freeze is paired with the Thaw at the end, so the many colour and layout changes below are
    // shown together.
    Freeze();
    // The copy must be taken before tokens_set replaces tok, because recolour maps each colour
    // from its old token value to the new one.
    Tokens old = tok;
    tokens_set(dark);
    // This frame is skipped here because its own views are recoloured by the explicit calls below;
    // hidden windows are not recoloured.
    for (wxWindow *w : wxTopLevelWindows)
        if (w != this && w->IsShown()) recolour(w, old);
    // The sizes are set before the resize and button fitting below.
    sizes_set(sm_shop());
    SetBackgroundColour(tok.ground);
    middle->SetBackgroundColour(tok.ground);
    view_column->SetBackgroundColour(tok.ground);
    placeholder->SetBackgroundColour(tok.panel);
    placeholder_text->SetForegroundColour(tok.ink_soft);
    listing_colours(dock_listing);
    listing_colours(shop_listing);
    listing_big(shop_listing);
    console_dock->Colours();
    messages_dock->Colours();
    messages_dock->Update(true);
    if (view) view3d_colours(view);
    machine_bar->Resize();
    buttons_fit(this);
    if (top_bar->workspace == 3) Arrange(3);
    Layout();
    top_bar->Update(true);
    machine_bar->Update(true);
    right_panel->Update(true);
    dock_tabs->Refresh();
    if (title_bar) title_bar->MenusChanged();
    curves_view->Refresh();
    outline_view->Update(true);
    diag_update(diag_page, true);
    program_colours(program_page);
    setup_colours(this);
    cam_colours(this);
    analysis_colours(analysis_page);
    Refresh();
    Thaw();
}

void StudioFrame::LanguageChoose(const char *tag)
{
    const i18n_catalog *prev = i18n_current();
    // Nothing happens when the tag is null, is not selected, or names the catalogue already
    // current.
    if (!tag || !i18n_select(tag) || i18n_current() == prev) return;
    // Self-test runs neither store nor save the choice.
    if (!vars.self_test) {
        prefs_set_str("ui.language", i18n_tag());
        prefs_save("operator");
    }
    // Relang runs after the current event has been handled. It rebuilds the menus and texts and
    // then calls Appearance.
    CallAfter([this] { Relang(); });
    char line[300];
    // The catalogue is already switched, so this line is written in the newly chosen language.
    tr_snprintf(line, sizeof line, i18n_gettext(nullptr, "» Language: %s"), i18n_current()->name);
    Log(line);
}

void StudioFrame::UnitsChoose(const char *id)
{
    if (!id) return;
    prefs_set_str("ui.units", id);
    // Outside self-test the stored choice is saved and the override is cleared with null; in
    // self-test the id is set directly as the override.
    if (!vars.self_test) {
        prefs_save("operator");
        loc_set("ui.units", nullptr);
    } else {
        loc_set("ui.units", id);
    }
    loc_refresh();
    CallAfter([this] { Relang(); });
}

// Appearance comes last, so colours, layout and refresh apply to the rebuilt texts.
void StudioFrame::Relang()
{
    BuildMenus();
    console_dock->Words();
    library_words(this);
    library_update(this, true);
    setup_page_relang(this);
    cam_relang(this);
    sed_relang();
    analysis_relang(analysis_page);
    auditlog_relang();
    activity_relang();
    aicalls_relang(ai_calls);
    cam_dock_relang(this);
    assistant_relang();
    wxWindow *program = program_window(program_page);
    if (program && program->IsShown()) program_shown(program_page, true);
    SetWorkspace(top_bar->workspace);
    Appearance();
}
