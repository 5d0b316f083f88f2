// The AI menu's model: one table of rows whose states are rules over the switch, its settings and
// the window's hooks, so the popup only draws what it is given.
#include "studio/studio_ai_menu.h"

#include <cstring>

#include "foundation/i18n.h"
#include "studio/studio.h"
#include "studio/studio_ai.h"
#include "studio/studio_ai_copy.h"
#include "studio/studio_ai_state.h"

namespace {

// Each rule is evaluated every time the menu is built, so enabled and checked states follow the
// switch and settings without being stored. Any value outside the list, and NEVER, is false.
enum { SAI_STATE_ALWAYS, SAI_STATE_SWITCH, SAI_STATE_ABOVE_DEMO, SAI_STATE_CLIPBOARD, SAI_STATE_ASK, SAI_STATE_NO_ASK,
       SAI_STATE_HTTP, SAI_STATE_NEVER };

// enabled and checked hold SAI_STATE_ rules, not values; sai_menu turns them into bools. A row
// with id 0 and text is the submenu heading; id 0 without text is a separator.
struct sai_menu_row {
    int id, level;
    int enabled, checked;   // SAI_STATE_ rules
    const char *text;       // English, translated in the context "ai"; null for a separator
};

// The level-1 rows follow their heading row. Ids 2, 3, 4 and 6 are left to the window:
// sai_menu_command returns 0 for them.
const sai_menu_row SAI_MENU[] = {
    {1, 0, SAI_STATE_ALWAYS, SAI_STATE_SWITCH, i18n_mark("ai", "The window's AI switch")},
    {0, 0, SAI_STATE_ALWAYS, SAI_STATE_NEVER, nullptr},
    {2, 0, SAI_STATE_ALWAYS, SAI_STATE_NEVER, i18n_mark("ai", "AI assistant (chat here: your own key or a local model)…")},
    {3, 0, SAI_STATE_ABOVE_DEMO, SAI_STATE_NEVER, i18n_mark("ai", "AI activity (background machines, runs, connected AI clients)…")},
    {0, 0, SAI_STATE_ALWAYS, SAI_STATE_NEVER, nullptr},
    {4, 0, SAI_STATE_ALWAYS, SAI_STATE_NEVER, i18n_mark("ai", "Connect AI clients…")},
    {0, 0, SAI_STATE_ALWAYS, SAI_STATE_NEVER, nullptr},
    {5, 0, SAI_STATE_CLIPBOARD, SAI_STATE_NEVER, i18n_mark("ai", "Copy for an AI (program, setup, check)")},
    {6, 0, SAI_STATE_ALWAYS, SAI_STATE_NEVER, i18n_mark("ai", "Paste a program from the AI…")},
    {0, 0, SAI_STATE_ALWAYS, SAI_STATE_NEVER, nullptr},
    {0, 0, SAI_STATE_ALWAYS, SAI_STATE_NEVER, i18n_mark("ai", "Before the AI changes the window's machine")},
    {7, 1, SAI_STATE_ALWAYS, SAI_STATE_ASK, i18n_mark("ai", "Ask me every time")},
    {8, 1, SAI_STATE_ALWAYS, SAI_STATE_NO_ASK, i18n_mark("ai", "Do not ask (the AI works the window directly)")},
    {9, 0, SAI_STATE_ALWAYS, SAI_STATE_HTTP, i18n_mark("ai", "Local URL (HTTP, for clients that only take a URL)")},
};

bool sai_rule(int rule)
{
    switch (rule) {
    case SAI_STATE_ALWAYS: return true;
    case SAI_STATE_SWITCH: return sai_in::on();
    case SAI_STATE_ABOVE_DEMO: return sm_level() > 0;
    case SAI_STATE_CLIPBOARD: return sai_in::hooks()->set_clipboard != nullptr;
    // confirm 0 checks "ask" and 1 checks "do not ask"; any other value checks neither.
    case SAI_STATE_ASK: return sai_settings()->confirm == 0;
    case SAI_STATE_NO_ASK: return sai_settings()->confirm == 1;
    case SAI_STATE_HTTP: return sai_settings()->http;
    default: return false;
    }
}

}  // namespace

// A capacity of 0 returns 0 and writes nothing. Each entry is cleared before it is filled, and the
// text is translated on every call, so a language change shows at the next build.
int sai_menu(sai_menu_entry_t *out, int capacity)
{
    int n = 0;
    for (const sai_menu_row &r : SAI_MENU) {
        if (n >= capacity) break;
        sai_menu_entry_t &e = out[n++];
        e = sai_menu_entry_t{};
        e.id = r.id;
        e.level = r.level;
        e.enabled = sai_rule(r.enabled);
        e.checked = sai_rule(r.checked);
        // The text is cut to the entry's 200 bytes at a whole character.
        sai_in::put(e.text, sizeof e.text, r.text ? i18n_gettext("ai", r.text) : "");
    }
    return n;
}

// Returns 1 for the ids carried out here, even when the copy itself fails, so the window does not
// handle them a second time.
int sai_menu_command(int id)
{
    switch (id) {
    case 1: sai_switch(!sai_in::on()); return 1;
    case 5: sai_copy(); return 1;
    case 7: sai_policy(0); return 1;
    case 8: sai_policy(1); return 1;
    case 9: sai_http(!sai_settings()->http); return 1;
    default: return 0;
    }
}
