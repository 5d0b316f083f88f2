// The shop parts' refresh from the tick, and today's messages (none read so far: the audit log
// offers no stamp yet, so part 6 repaints only when forced).
#include "panels/panels.h"

#include "panels/panel_port.h"
#include "studio/studio_info.h"

void ShopPart::Sync(bool force)
{
    if (!IsShownOnScreen()) return;
    double now = panel_now();
    if (index == 6) {
        if (!force && now - polled_at < 2) return;
        polled_at = now;
        if (!force) return;
        ReadMessages();
        Refresh(false);
        return;
    }
    int rev = sm_readouts()->rev, info = sm_info()->rev;
    bool timed = index != 0 || studio_legacy;
    if (force || info != seen_info || (rev != seen_rev && (!timed || now - drawn_at >= 0.1))) {
        seen_rev = rev;
        seen_info = info;
        drawn_at = now;
        Refresh(false);
    }
}

void ShopPart::ReadMessages()
{
    msgs.clear();
}
