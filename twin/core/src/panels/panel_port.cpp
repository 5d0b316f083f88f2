// The panels' way up to the main frame; each call tolerates an unset entry.
#include "panels/panel_port.h"

#include "foundation/plat.h"

// As a global this record starts zeroed, so every entry is unset until the frame fills it.
panel_port panel_hook;

void panel_command(StudioFrame *frame, int cmd)
{
    // A null frame counts like an unset entry, so the call does nothing.
    if (panel_hook.command && frame) panel_hook.command(frame, cmd);
}

void panel_tick(StudioFrame *frame)
{
    if (panel_hook.tick && frame) panel_hook.tick(frame);
}

void panel_restart_open(StudioFrame *frame)
{
    if (panel_hook.restart_open && frame) panel_hook.restart_open(frame);
}

void panel_dock_yield(StudioFrame *frame, bool yield)
{
    if (panel_hook.dock_yield && frame) panel_hook.dock_yield(frame, yield);
}

int panel_workspace(StudioFrame *frame)
{
    // An unset entry or a null frame answers −1.
    return panel_hook.workspace && frame ? panel_hook.workspace(frame) : -1;
}

bool panel_library_shown(StudioFrame *frame)
{
    // An unset entry or a null frame answers false, and the hook is not called.
    return panel_hook.library_shown && frame && panel_hook.library_shown(frame);
}

bool panel_switcher_shown(StudioFrame *frame)
{
    return panel_hook.switcher_shown && frame && panel_hook.switcher_shown(frame);
}

double panel_now(void)
{
    // Without a hook, the panels fall back to plat_now.
    return panel_hook.now ? panel_hook.now() : plat_now();
}

int panel_dock_tabs_of(StudioFrame *frame, int ws, int *pages)
{
    if (panel_hook.dock_tabs_of && frame) return panel_hook.dock_tabs_of(frame, ws, pages);
    // The fallback writes all five entries, leaves out page 4 and returns 5. Callers must pass
    // room for five entries in either case.
    static const int run[5] = {0, 1, 2, 3, 5};
    for (int i = 0; i < 5; i++) pages[i] = run[i];
    return 5;
}

bool panel_listing_follows(StudioFrame *frame)
{
    return panel_hook.listing_follows && frame && panel_hook.listing_follows(frame);
}

void panel_listing_set_follow(StudioFrame *frame, bool on)
{
    // As with the other setters, an unset entry or a null frame leaves the follow state unchanged.
    if (panel_hook.listing_set_follow && frame) panel_hook.listing_set_follow(frame, on);
}
