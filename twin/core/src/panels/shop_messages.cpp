// The shop parts' refresh from the tick, and the messages part's list of today's audit entries.
#include "panels/panels.h"

#include <cstring>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "panels/panel_port.h"
#include "studio/studio_info.h"
#include "widgets/tokens.h"

// Refreshes a shop part from the tick, and builds the messages part's list from today's audit
// entries. Part 6 polls the audit stamp at most every 2 seconds and re-reads messages only when
// the stamp changes. The other parts compare the readout and info revision counters with the ones
// last drawn. Part 0, when not in legacy mode, redraws on every readout change; the rest redraw at
// most every 0.1 s for readout changes, but at once when the info revision moves. A force call
// skips every check.
void ShopPart::Sync(bool force)
{
    // Hidden parts do no work, so they never read the stamp or the counters until they are shown.
    if (!IsShownOnScreen()) return;
    double now = panel_now();
    if (index == 6) {
        if (!force && now - polled_at < 2) return;
        polled_at = now;
        char now_stamp[1400];
        audit_stamp(now_stamp, sizeof now_stamp);
        // The stamp is compared as a string, so re-reading happens only when the audit log reports
        // a different stamp.
        if (!force && stamp == now_stamp) return;
        stamp = now_stamp;
        ReadMessages();
        Refresh(false);
        return;
    }
    int rev = sm_readouts()->rev, info = sm_info()->rev;
    bool timed = index != 0 || studio_legacy;
    // While too recent, seen_rev is left as it was, so the pending change is still drawn on the
    // first tick 0.1 s later. For example, part 3 with a new rev, the same info and 0.05 s since
    // the last draw returns here.
    if (!force && info == seen_info && (rev == seen_rev || (timed && now - drawn_at < 0.1))) return;
    seen_rev = rev;
    seen_info = info;
    drawn_at = now;
    Refresh(false);
}

// The icon and its colour for an entry, by the first rule that matches.
static void shopmsg_icon(ShopPart::Msg &m, const char *sev, const char *cat, const char *act)
{
    struct rule {
        const char *icon;
        token_ref colour;
    };
    // The default when no rule matches. The chain is ordered so that severity wins over category
    // and category over action: an "ai" entry with "warn" severity gets the warning alert.
    rule r = {"info", &Tokens::ink_faint};
    if (!strcmp(sev, "error")) r = {"alert", &Tokens::bad};
    else if (!strcmp(sev, "warn")) r = {"alert", &Tokens::warn};
    else if (!strcmp(cat, "ai")) r = {"ai", &Tokens::violet};
    else if (strstr(act, "home") || strstr(act, "done")) r = {"check", &Tokens::good};
    else if (strstr(act, "power") || strstr(act, "mains")) r = {"power", &Tokens::ink_faint};
    else if (strstr(act, "run") || strstr(act, "cycle")) r = {"play", &Tokens::good};
    m.icon = r.icon;
    // The colour is held as a member pointer and read from tok at this call, so it follows the
    // current theme.
    m.colour = tok.*r.colour;
}

void ShopPart::ReadMessages()
{
    char day[64];
    plat_time_iso(day, sizeof day, plat_utc());
    // Keeps only the first ten characters, the date part of the ISO timestamp, as the day to
    // query.
    day[10] = 0;
    jb_buf out = {};
    audit_query(day, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 24, &out, nullptr);
    // Cleared before parsing, so a query with no text or a failed parse leaves the list empty.
    msgs.clear();
    char err[128];
    json_node *list = out.text ? json_parse(out.text, err, sizeof err) : nullptr;
    jb_free(&out);
    for (int i = 0; list && json_at(list, i); i++) {
        json_node *rec = json_at(list, i);
        const char *cat = json_str(json_get(rec, "cat")), *act = json_str(json_get(rec, "act"));
        const char *sev = json_str(json_get(rec, "sev"), "info");
        const char *loc = json_str(json_get(rec, "msg_loc"));
        // The localized text is used only when it is non-empty and the entry's language equals the
        // current i18n tag; otherwise the plain msg is shown.
        bool local = *loc && !strcmp(json_str(json_get(rec, "lang")), i18n_tag());
        const char *text = local ? loc : json_str(json_get(rec, "msg"));
        if (!*text || !strcmp(cat, "system")) continue;
        std::string ts = json_str(json_get(rec, "ts"));
        Msg m;
        // An ISO timestamp of at least 19 characters gives the HH:MM:SS after the 'T' (characters
        // 11 to 18); shorter ones are shown whole.
        m.time = ts.size() < 19 ? ts : ts.substr(11, 8);
        m.text = text;
        m.ai = !strcmp(cat, "ai");
        shopmsg_icon(m, sev, cat, act);
        msgs.push_back(m);
    }
    if (list) json_free(list);
}
