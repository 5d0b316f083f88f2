// Settings model. The table below is the program's vocabulary of preferences; while the window is
// open the model edits a working copy of every value and the settings store changes only on Apply
// (and "Ask again"). Texts that depend on the language or the region (the special lists, hints,
// the About page and the note) are remade lazily whenever either has moved since they were made.
#include "studio_support/studio_prefs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_host.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"
#include "prog/progstore.h"
#include "session/world.h"
#include "studio_support/studio_about.h"
#include "ui/api.h"


// ---- the field table ----------------------------------------------------------------------------

enum { K_CHOICE, K_CHECK, K_INT, K_NUM, K_TEXT, K_FOLDER, K_BUTTON, K_NOTE };
// ROWS must equal the number of entries in items, and the last row is the About page, whose label
// spf_field takes from g.about. TEXT_MAX bounds each row's working text and the filled label.
// LIST_MAX caps each special list; list_add drops entries past it.
enum { ROWS = 45, TEXT_MAX = 1200, LIST_MAX = 128, HINT_MAX = 600, NOTE_MAX = 1600, ABOUT_MAX = 4000 };

// Null-terminated so count_of can count it. ui.level has neither values nor a list, so it stores
// the index itself: its default 3 means the fourth entry.
static const char *const levels[] = {i18n_mark("user level", "Demo"), i18n_mark("user level", "Operator"),
                                     i18n_mark("user level", "Technician"), i18n_mark("user level", "Engineer"),
                                     i18n_mark("user level", "Researcher"), nullptr};
// The index is stored. The default 0 is the first entry.
static const char *const mpg_modes[] = {
    i18n_mark("handwheel mode", "Velocity: the axis stops when the wheel stops (turned faster than it can go, the extra is dropped)"),
    i18n_mark("handwheel mode", "Path: every detent is moved (up to a second of travel on the way)"), nullptr};
// The ai.confirm row pairs this with the values "0|1", which makes it a valued row. Its entries
// are stored as the texts "0" and "1", and store_row writes them as numbers.
static const char *const confirm[] = {i18n_mark("", "Ask me every time"),
                                      i18n_mark("", "Do not ask (the AI works the window directly)"), nullptr};
// Stored as the index. The audit.level default 2 is the entry marked as the default.
static const char *const audit_levels[] = {i18n_mark("audit level", "Off (nothing recorded)"), i18n_mark("audit level", "Essential"),
                                           i18n_mark("audit level", "Standard (default)"), i18n_mark("audit level", "Detailed"),
                                           i18n_mark("audit level", "Debug"), nullptr};
// Entry 0 stands for the overall level. Every row using this list also sets as_above to 1.
static const char *const cat_levels[] = {i18n_mark("audit level", "As above"), i18n_mark("audit level", "Essential"),
                                         i18n_mark("audit level", "Standard"), i18n_mark("audit level", "Detailed"),
                                         i18n_mark("audit level", "Debug"), nullptr};

// Short names for the contexts that recur in the table below.
static const char S[] = "settings", CAT[] = "audit category", LVL[] = "audit level";

// page, kind, key, label context, label, choice context, choices, values, default number, default
// text, action, list, as above
static const spf_item items[ROWS] = {
    {0, K_CHOICE, "ui.level", S, i18n_mark("settings", "User level"), "user level", levels, nullptr, 3, nullptr, 0, 0, 0},
    {0, K_CHOICE, "ui.language", S, i18n_mark("settings", "Language"), nullptr, nullptr, nullptr, 0, "auto", 0, 1, 0},
    {0, K_CHOICE, "ui.region", S, i18n_mark("settings", "Region (how numbers, money and dates look)"), nullptr, nullptr, nullptr, 0, "auto", 0, 2, 0},
    {0, K_CHOICE, "ui.units", S, i18n_mark("settings", "Units"), nullptr, nullptr, nullptr, 0, "auto", 0, 3, 0},
    {0, K_TEXT, "ui.currency", S, i18n_mark("settings", "Currency: an ISO 4217 code such as CNY, USD, EUR (empty: the region's)"), nullptr, nullptr, nullptr, 0, "", 0, 0, 0},
    {0, K_TEXT, "ui.currency_symbol", S, i18n_mark("settings", "Currency symbol (empty: the currency's own)"), nullptr, nullptr, nullptr, 0, "", 0, 0, 0},
    {0, K_NUM, "cost.rate", S, i18n_mark("settings", "Machine-hour rate for cost estimates, in that currency (0: none)"), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {0, K_CHECK, "sim.full_at_speed", S, i18n_mark("settings", "Full precision at high speed too (slower)"), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {0, K_CHECK, "support.poll", S, i18n_mark("settings", "Look for replies to my reports every 30 minutes (Help > My reports; only while one is not solved)"), nullptr, nullptr, nullptr, 1, nullptr, 0, 0, 0},
    {0, K_NOTE, nullptr, S, i18n_mark("settings", "The user level decides how much the window shows: Demo the least, Researcher everything. The level, the language, the region, the units and the currency apply at once. More languages come as language packs (About says where they go)."), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {1, K_CHOICE, "panel.mpg_mode", S, i18n_mark("settings", "Handwheel"), "handwheel mode", mpg_modes, nullptr, 0, nullptr, 0, 0, 0},
    {1, K_NOTE, nullptr, S, i18n_mark("settings", "As on an industrial control (Fanuc's parameter 7117, Siemens' MD11346): velocity keeps the axis with the wheel, path moves every detent even when the wheel outruns the axis. Applies at once."), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {2, K_CHECK, "ai.on", S, i18n_mark("settings", "AI switch (on or off now; the next start as it is)"), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {2, K_CHOICE, "ai.confirm", nullptr, i18n_mark("", "Before the AI changes the window's machine"), nullptr, confirm, "0|1", 0, nullptr, 0, 0, 0},
    {2, K_CHECK, "ai.http", nullptr, i18n_mark("", "Local URL (HTTP, for clients that only take a URL)"), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {2, K_INT, "ai.http_port", S, i18n_mark("settings", "Its port (when it is taken, pick a free one)"), nullptr, nullptr, nullptr, 8766, nullptr, 0, 0, 0},
    {2, K_TEXT, "ai.token", S, i18n_mark("settings", "Its token (Authorization: Bearer …)"), nullptr, nullptr, nullptr, 0, "", 0, 0, 0},
    {2, K_BUTTON, nullptr, S, i18n_mark("settings", "Copy the token"), nullptr, nullptr, nullptr, 0, nullptr, 1, 0, 0},
    {2, K_BUTTON, nullptr, S, i18n_mark("settings", "New token"), nullptr, nullptr, nullptr, 0, nullptr, 2, 0, 0},
    {2, K_INT, "ai.host_idle_min", S, i18n_mark("settings", "Twin host: quit after this many minutes unused"), nullptr, nullptr, nullptr, 30, nullptr, 0, 0, 0},
    {2, K_NOTE, nullptr, S, i18n_mark("settings", "The twin host keeps the AI's background machines (main and others): they stay when an AI client restarts. It reads the settings every 2 s: the idle time and the log's detail apply at once."), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {2, K_BUTTON, nullptr, nullptr, i18n_mark("", "Connect AI clients…"), nullptr, nullptr, nullptr, 0, nullptr, 3, 0, 0},
    {2, K_BUTTON, nullptr, S, i18n_mark("settings", "AI assistant…"), nullptr, nullptr, nullptr, 0, nullptr, 4, 0, 0},
    {2, K_BUTTON, nullptr, nullptr, i18n_mark("", "AI activity (background machines, runs, connected AI clients)…"), nullptr, nullptr, nullptr, 0, nullptr, 5, 0, 0},
    {2, K_NOTE, "chat.cloud_ok", S, i18n_mark("settings", "Cloud services agreed to: %s"), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {2, K_BUTTON, nullptr, S, i18n_mark("settings", "Ask again"), nullptr, nullptr, nullptr, 0, nullptr, 12, 0, 0},
    {3, K_CHOICE, "audit.level", S, i18n_mark("settings", "Detail"), LVL, audit_levels, nullptr, 2, nullptr, 0, 0, 0},
    {3, K_CHOICE, "audit.cat_machine", CAT, i18n_mark("audit category", "Machine"), LVL, cat_levels, nullptr, 0, nullptr, 0, 0, 1},
    {3, K_CHOICE, "audit.cat_operator", CAT, i18n_mark("audit category", "Operator"), LVL, cat_levels, nullptr, 0, nullptr, 0, 0, 1},
    {3, K_CHOICE, "audit.cat_program", CAT, i18n_mark("audit category", "Program"), LVL, cat_levels, nullptr, 0, nullptr, 0, 0, 1},
    {3, K_CHOICE, "audit.cat_setup", CAT, i18n_mark("audit category", "Setup"), LVL, cat_levels, nullptr, 0, nullptr, 0, 0, 1},
    {3, K_CHOICE, "audit.cat_ai", CAT, i18n_mark("audit category", "AI"), LVL, cat_levels, nullptr, 0, nullptr, 0, 0, 1},
    {3, K_CHOICE, "audit.cat_system", CAT, i18n_mark("audit category", "System"), LVL, cat_levels, nullptr, 0, nullptr, 0, 0, 1},
    // The folders are named as they are on this system, not by a path of another.
    {3, K_FOLDER, "audit.dir", S, i18n_mark("settings", "Folder (empty: \"logs\" in the documents folder's Ferrowvale Studio; at the next start)"), nullptr, nullptr, nullptr, 0, "", 9, 0, 0},
    {3, K_INT, "audit.retention_days", S, i18n_mark("settings", "Keep for days (0: for ever)"), nullptr, nullptr, nullptr, 180, nullptr, 0, 0, 0},
    {3, K_INT, "audit.max_mb", S, i18n_mark("settings", "Size limit, MB (0: none)"), nullptr, nullptr, nullptr, 2048, nullptr, 0, 0, 0},
    {3, K_BUTTON, nullptr, S, i18n_mark("settings", "Open the log window"), nullptr, nullptr, nullptr, 0, nullptr, 6, 0, 0},
    {3, K_BUTTON, nullptr, "audit log", i18n_mark("audit log", "Open folder"), nullptr, nullptr, nullptr, 0, nullptr, 7, 0, 0},
    {3, K_BUTTON, nullptr, S, i18n_mark("settings", "Verify integrity"), nullptr, nullptr, nullptr, 0, nullptr, 8, 0, 0},
    {3, K_NOTE, nullptr, S, i18n_mark("settings", "Essential: safety, what changes the machine, alarms, settings; Standard: also every AI tool call, manual commands, jogging and chats; Detailed: also the tools' full parameters and results, every state change; Debug: also MCP's raw messages. Keys and tokens are never recorded."), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {4, K_FOLDER, "files.workdir", S, i18n_mark("settings", "Working folder for program versions (empty: \"programs\" in the documents folder's Ferrowvale Studio; at the next start)"), nullptr, nullptr, nullptr, 0, "", 10, 0, 0},
    {4, K_CHECK, "display.warp", S, i18n_mark("settings", "Software rendering (when the graphics card has trouble; at the next start)"), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {4, K_NOTE, nullptr, S, i18n_mark("settings", "The machine resumes where you left it: the axes, the workpiece clamped and cut, the tool, the settings and offsets in its EEPROM, how warm it is and its odometers. The controller starts unhomed, as a real one does after power-up. Factory reset clears that and starts the program again; programs, logs and settings stay."), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
    {4, K_BUTTON, nullptr, S, i18n_mark("settings", "Factory reset…"), nullptr, nullptr, nullptr, 0, nullptr, 11, 0, 0},
    {5, K_NOTE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},
};

// Indexed by g.note_kind. 0 means no note. Kind 5 is empty here because note_render builds it from
// the integrity check result instead. Only kinds 1 to 7 are read.
static const char *const note_texts[] = {
    "",
    i18n_mark("settings", "Saved. The user level, the language, the region, the units, the AI switch and its confirmation, HTTP, the log's detail and retention apply now; what says \"at the next start\" applies then."),
    i18n_mark("settings", "Not saved: the settings file cannot be written"),
    i18n_mark("settings", "Token copied"),
    i18n_mark("settings", "New token: it applies after \"Apply\"; clients that connect by URL need it"),
    "",
    i18n_mark("settings", "Click \"Factory reset…\" again within 5 seconds to confirm: the machine's saved state goes and the program starts again."),
    i18n_mark("settings", "This window keeps no saved machine (another window has it, or it runs a self-test): nothing to reset."),
};

// One name per page number 0 to 5, as used in items' first field. spf_page_name rejects any index
// of 6 or more.
static const char *const page_names[] = {i18n_mark("settings page", "General"), i18n_mark("settings page", "Panel and devices"),
                                         i18n_mark("settings page", "AI and MCP"), i18n_mark("settings page", "Log"),
                                         i18n_mark("settings page", "Files"), i18n_mark("settings page", "About")};

// ---- model state --------------------------------------------------------------------------------

struct spf_entry {
    // Longer labels are cut at a whole UTF-8 character by copy_cut.
    char label[200];
    // 64 matches the buffers entry_value's callers and list_build use for values.
    char value[64];
};

// The default clock for the factory-reset double click; spf_set_clock can replace it.
static double monotonic(void) { return plat_now(); }
// Declared ahead because g's initializer names it.
static json_node *host_status(void);

// The one model instance. Everything below reads and writes it on the window thread.
static struct {
    // Copied in spf_open. Any callback may be null, and each one is checked before it is called.
    spf_host_t host;
    // The selected entry per row, -1 when none. Check rows hold 0 or 1.
    int sel[ROWS];
    // The working value of each row as text. For choice rows it is the stored value of the
    // selected entry, not its label.
    char text[ROWS][TEXT_MAX];
    // The language, region and units lists, indexed by an item's list field minus 1.
    spf_entry list[3][LIST_MAX];
    int list_n[3];
    // Per-row hint texts, rebuilt by hints_build.
    char hint[ROWS][HINT_MAX];
    int page;
    int note_kind;
    char note[NOTE_MAX];
    // Filled by audit_check and turned into the note whenever note_kind is 5.
    audit_check_result check;
    // Far in the past, so the first factory-reset click can never count as a confirmation.
    double first_click = -1e9;
    char about[ABOUT_MAX];
    // Returned by agreed_services and rewritten on each call.
    char filled[TEXT_MAX];   // row 24's label with the agreed services
    // rev rises on any change the window must redraw. texts_rev rises only when language- or
    // region-dependent texts are remade.
    int rev = 1, texts_rev = 1;
    // The i18n and loc serials at the last remake; texts_check compares them with the current
    // ones.
    int32_t lang_seen, loc_seen;
    // False until the first remake. spf_open clears it to force a full rebuild.
    bool made;
    // The single record spf_field returns; each call overwrites it.
    spf_field_t view;
    // Tests swap these through spf_set_clock and spf_set_host_status.
    double (*now)(void) = monotonic;
    json_node *(*status)(void) = host_status;
} g;

// ---- small helpers ------------------------------------------------------------------------------

// Copies src cut to the last whole UTF-8 character that fits.
static void copy_cut(char *dst, size_t cap, const char *src)
{
    // A zero capacity leaves dst untouched.
    if (!cap) return;
    // A null src counts as empty. With n at 0 the memcpy is skipped, so src is never read.
    size_t n = strlen(src ? src : "");
    // It steps back over continuation bytes. For example, "abé" is the bytes a, b, C3, A9; with
    // cap 4, n starts at 3, src[3] is a continuation byte, so n becomes 2 and "ab" is kept.
    if (n >= cap) {
        n = cap - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

// A null text gives "" rather than a lookup.
static const char *tr(const char *ctx, const char *text) { return text ? i18n_gettext(ctx, text) : ""; }

static bool row_ok(int row) { return row >= 0 && row < ROWS; }

// Counts up to the terminating null; a null list counts 0.
static int count_of(const char *const *list)
{
    int n = 0;
    while (list && list[n]) n++;
    return n;
}

// Non-choice rows have no entries. Special-list rows use the current size of their list; the
// others count their fixed choices.
static int choice_count(int row)
{
    const spf_item &it = items[row];
    if (it.kind != K_CHOICE) return 0;
    return it.list ? g.list_n[it.list - 1] : count_of(it.choices);
}

// A choice row whose stored value is a text of its own rather than the index.
static bool valued(int row) { return items[row].list || items[row].values; }

// The stored value of a choice row's entry, "" when there is none.
static const char *entry_value(int row, int index, char *buf, size_t cap)
{
    // The result is either a value inside g.list or buf, so the caller must not expect it to be
    // buf.
    const spf_item &it = items[row];
    buf[0] = 0;
    // An out-of-range index, including -1, gives "".
    if (index < 0 || index >= choice_count(row)) return buf;
    if (it.list) return g.list[it.list - 1][index].value;
    if (it.values) {
        const char *p = it.values;
        // Each step moves past the next '|'. For "0|1" with index 1, p lands on "1". When the
        // index is beyond the last piece, p becomes null and "" is returned.
        for (int i = 0; i < index && p; i++) p = strchr(p, '|') ? strchr(p, '|') + 1 : nullptr;
        if (!p) return buf;
        const char *end = strchr(p, '|');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        // The value is cut to fit buf.
        if (n >= cap) n = cap - 1;
        memcpy(buf, p, n);
        buf[n] = 0;
        return buf;
    }
    // Plain choice rows store the index as decimal text, for example "3".
    snprintf(buf, cap, "%d", index);
    return buf;
}

// Keeps sel and text in step for choice and check rows.
static void select_entry(int row, int index)
{
    // Any nonzero index checks the box, and its text becomes "1".
    if (items[row].kind == K_CHECK) {
        g.sel[row] = index != 0;
        snprintf(g.text[row], TEXT_MAX, "%s", index ? "1" : "0");
        return;
    }
    // An out-of-range index clears both the selection (-1) and the text.
    bool in = index >= 0 && index < choice_count(row);
    g.sel[row] = in ? index : -1;
    char buf[64];
    copy_cut(g.text[row], TEXT_MAX, in ? entry_value(row, index, buf, sizeof buf) : "");
}

// Translates at render time, so remake can refresh the note after a language change. Kind 5 is
// rebuilt from the stored check result each time.
static void note_render(void)
{
    if (g.note_kind == 5) audit_check_text(&g.check, g.note, sizeof g.note);
    else if (g.note_kind > 0 && g.note_kind < 8) copy_cut(g.note, sizeof g.note, tr("settings", note_texts[g.note_kind]));
    else g.note[0] = 0;
}

// Every note change goes through here, so note and note_kind cannot drift apart.
static void set_note(int kind)
{
    g.note_kind = kind;
    note_render();
}

// In self-test the store is not loaded or saved, and actions touching files, folders or the
// machine state are skipped.
static bool selftest(void) { return g.host.selftest; }

// ---- special lists and hints --------------------------------------------------------------------

static int list_row(int list)
{
    // Finds the first row bound to a special list, or -1 when none is.
    for (int r = 0; r < ROWS; r++)
        if (items[r].list == list) return r;
    return -1;
}

static void list_add(int list, const char *label, const char *value)
{
    // A reference, so the count rises in place. Once the list is full, further entries are
    // ignored.
    int &n = g.list_n[list - 1];
    if (n >= LIST_MAX) return;
    copy_cut(g.list[list - 1][n].label, sizeof g.list[0][0].label, label);
    copy_cut(g.list[list - 1][n].value, sizeof g.list[0][0].value, value);
    n++;
}

// Appends only; list_build resets the count first.
static void list_fill(int list)
{
    char label[400];
    if (list == 1) {
        // Rescans language packs before listing, so packs added since the last build appear.
        i18n_rescan();
        // Entry 0 of each list is an automatic choice stored as "auto".
        list_add(1, i18n_gettext("settings", "As the system"), "auto");
        for (int i = 0; i < i18n_count(); i++) {
            const i18n_catalog *c = i18n_lang(i);
            // A slot that yields no catalog is skipped.
            if (!c) continue;
            // The English name is added only when it is non-empty and differs from the native
            // name.
            if (strcmp(c->name, c->english_name) && c->english_name[0])
                snprintf(label, sizeof label, "%s - %s", c->name, c->english_name);
            else snprintf(label, sizeof label, "%s", c->name);
            list_add(1, label, c->tag);
        }
    } else if (list == 2) {
        // The region list offers "auto" and "lang" before the region tags.
        list_add(2, i18n_gettext("settings", "As the system (its language and region settings)"), "auto");
        list_add(2, i18n_gettext("settings", "As the language"), "lang");
        int32_t n = 0;
        const char *const *tags = loc_regions(&n);
        // A null tag list adds nothing beyond the two fixed entries.
        for (int32_t i = 0; tags && i < n; i++) {
            char name[120] = "";
            // The host may name a region; without a name the bare tag is shown.
            if (g.host.on_region_name && g.host.on_region_name(tags[i], name, sizeof name) && name[0])
                snprintf(label, sizeof label, "%s   %s", tags[i], name);
            else snprintf(label, sizeof label, "%s", tags[i]);
            list_add(2, label, tags[i]);
        }
    } else {
        list_add(3, i18n_gettext("settings", "As the region measures"), "auto");
        for (int32_t i = 0; i < q_systems(); i++) {
            const char *id = q_system_at(i);
            // Only "metric" and "imperial" get translated labels; any other system id is shown as
            // it is.
            const char *shown = !strcmp(id, "metric") ? i18n_gettext(nullptr, "Metric (mm)")
                              : !strcmp(id, "imperial") ? i18n_gettext(nullptr, "Inch") : id;
            list_add(3, shown, id);
        }
    }
}

// Rebuilds one list and keeps the selection by value rather than position. If "de" was entry 3 and
// a rescan moves it to 4, the selection follows it to 4.
static void list_build(int list)
{
    int row = list_row(list);
    char kept[64] = "";
    // Saves the selected value before the list is emptied.
    if (row >= 0 && g.sel[row] >= 0 && g.sel[row] < g.list_n[list - 1])
        copy_cut(kept, sizeof kept, g.list[list - 1][g.sel[row]].value);
    // Used when the value has gone. select_entry then clears it if it now lies outside the list.
    int old = row >= 0 ? g.sel[row] : -1;
    g.list_n[list - 1] = 0;
    list_fill(list);
    // A list no row uses needs no selection.
    if (row < 0) return;
    int found = -1;
    for (int i = 0; i < g.list_n[list - 1] && found < 0; i++)
        if (kept[0] && !strcmp(g.list[list - 1][i].value, kept)) found = i;
    select_entry(row, found >= 0 ? found : old);
}

// Hints are rebuilt from scratch, so a row no longer hinted shows nothing.
static void hints_build(void)
{
    for (auto &h : g.hint) h[0] = 0;
    const loc_region_info *r = loc_region();
    // Rows are found by key, so reordering the table keeps the hints on the right rows.
    int cur = spf_find("ui.currency"), sym = spf_find("ui.currency_symbol");
    int dir = spf_find("audit.dir"), work = spf_find("files.workdir");
    if (r && cur >= 0) copy_cut(g.hint[cur], HINT_MAX, r->cur);
    if (r && sym >= 0) copy_cut(g.hint[sym], HINT_MAX, r->sym);
    // audit.dir's hint is the folder the log uses now.
    if (audit_dir() && dir >= 0) copy_cut(g.hint[dir], HINT_MAX, audit_dir());
    char root[1200];
    // Left empty when progstore_root cannot give a folder.
    if (work >= 0 && progstore_root(root, sizeof root)) copy_cut(g.hint[work], HINT_MAX, root);
}

// ---- the About text and the agreed services -----------------------------------------------------

static json_node *host_status(void)
{
    // Sends a status command to the twin host through its admin channel.
    char msg[300];
    return ai_host_admin("{\"cmd\":\"status\"}", false, nullptr, msg, sizeof msg, 2.0);
}

static void twin_host_status(char *out, size_t size)
{
    // A null answer, or no status function, is reported as not running.
    json_node *a = g.status ? g.status() : nullptr;
    char buf[800];
    if (a) {
        // idle_exit_s is in seconds and shown in minutes: 1800 becomes 30.
        tr_snprintf(buf, sizeof buf,
                    i18n_gettext("settings", "running: process %.0f, started %s, connections: %.0f, unused for %.0f s (it quits after %.0f min unused)"),
                    json_num(json_get(a, "pid"), 0), json_str(json_get(a, "started"), "?"),
                    json_num(json_get(a, "connections"), 0), json_num(json_get(a, "idle_s"), 0),
                    json_num(json_get(a, "idle_exit_s"), 0) / 60);
        // The node is freed here once its members have been read.
        json_free(a);
    } else {
        snprintf(buf, sizeof buf, "%s", i18n_gettext("settings", "not running (it starts by itself when an AI client connects)"));
    }
    copy_cut(out, size, buf);
}

// The accumulator passed through i18n_dirs' user pointer.
struct joined {
    char text[TEXT_MAX];
    const char *sep;
};

// The separator goes only between folders. snprintf cuts the text at the end of the buffer.
static void join_dir(const char *dir, void *user)
{
    auto *j = static_cast<joined *>(user);
    size_t n = strlen(j->text);
    // The separator is written only when text is non-empty.
    snprintf(j->text + n, sizeof j->text - n, "%s%s", n ? j->sep : "", dir);
}

// Each path falls back to "?" or "(none)" when it is unknown, so the template always gets every
// argument.
static void about_build(void)
{
    char exe[1200], file[1200], state[1200], root[1200], status[800];
    copy_cut(exe, sizeof exe, plat_exe_path_kept() ? plat_exe_path_kept() : "?");
    copy_cut(file, sizeof file, prefs_file() ? prefs_file() : "?");
    copy_cut(state, sizeof state, plat_state_dir() ? plat_state_dir() : "?");
    const char *none = i18n_gettext("settings", "(none)");
    if (!progstore_root(root, sizeof root)) copy_cut(root, sizeof root, none);
    twin_host_status(status, sizeof status);
    // The separator is translated under the "list" context, so it follows the language's own
    // punctuation.
    joined packs = {"", i18n_gettext("list", "; ")};
    // join_dir is called once per language-pack folder.
    i18n_dirs(join_dir, &packs);
    char product[200];
    snprintf(product, sizeof product, "%s", i18n_gettext(nullptr, "Ferrowvale Studio"));
    tr_snprintf(g.about, sizeof g.about,
                i18n_gettext("settings", "%s %s\n\nProgram: %s\nSettings file: %s\nState folder: %s\nAudit log: %s\n"
                               "Program versions: %s\nTwin host (%s): %s\n"
                               "Language packs (a *.po file per language): %s\n\n"
                               "Ferrowvale Studio is the workshop program of the KR-5 desktop mill. It comes "
                               "without any warranty; the notices of the outside libraries it uses are under "
                               "Help > About."),
                product, sab_version(), exe, file, state, audit_dir() ? audit_dir() : none, root,
                ai_host_file() ? ai_host_file() : "?", status, packs.text[0] ? packs.text : none);
    // Both revisions rise, because the About row's label has changed.
    g.rev++;
    g.texts_rev++;
}

// Row 24's label with the services the user agreed to in place of "%s".
static const char *agreed_services(int row)
{
    // An agreement is stored under this prefix followed by the service's name.
    static const char prefix[] = "chat.cloud_ok.";
    char names[900] = "";
    char key[256], value[1200];
    for (int i = 0; i < prefs_count(); i++) {
        // sizeof prefix - 1 leaves out the terminator, so this is a prefix match.
        if (!prefs_at(i, key, sizeof key, value, sizeof value) || strncmp(key, prefix, sizeof prefix - 1)) continue;
        char name[600];
        // An empty value means not agreed; ask_again clears agreements this way.
        if (!prefs_str(key, "", name, sizeof name)[0]) continue;
        // A name whose key part holds '@' is shown as stored; any other is translated under
        // "provider".
        const char *shown = strchr(key + sizeof prefix - 1, '@') ? name : tr("provider", name);
        // Names are joined with ", " and cut at a whole character once the buffer is full.
        size_t n = strlen(names);
        char piece[900];
        snprintf(piece, sizeof piece, "%s%s", n ? ", " : "", shown);
        copy_cut(names + n, sizeof names - n, piece);
    }
    // The row's translated label has its %s replaced by the names, or by "none yet".
    tr_snprintf(g.filled, sizeof g.filled, tr(items[row].label_ctx, items[row].label),
                names[0] ? names : i18n_gettext("settings", "none yet"));
    return g.filled;
}

// ---- remaking the texts -------------------------------------------------------------------------

static void remake(void)
{
    // again is true when only the region has moved since the last remake. Then the About text and
    // the note, which depend on the language, are left as they are.
    bool again = g.made && i18n_serial() == g.lang_seen;
    g.lang_seen = i18n_serial();
    g.loc_seen = loc_serial();
    // The lists and hints depend on both the language and the region, so they are always rebuilt.
    for (int l = 1; l <= 3; l++) list_build(l);
    hints_build();
    g.made = true;
    if (!again) {
        // The About text is built only while its page is showing; spf_set_page builds it on entry.
        if (g.page == 5) about_build();
        note_render();
    }
    g.rev++;
    g.texts_rev++;
}

// Most queries call this first, so texts are remade lazily on the next query after a language or
// region change.
static void texts_check(void)
{
    if (!g.made || i18n_serial() != g.lang_seen || loc_serial() != g.loc_seen) remake();
}

// ---- loading ------------------------------------------------------------------------------------

static void load_valued(int row)
{
    const spf_item &it = items[row];
    // Rows with a default text default to entry 0, the automatic entry; others use def_num as an
    // index.
    int index = it.def_text ? 0 : (int)it.def_num;
    char raw[1200];
    if (prefs_raw(it.key, raw, sizeof raw)) {
        char text[1200];
        // A quoted raw value is read back through prefs_str to get the plain text; an unquoted
        // one, such as ai.confirm's number 1, is used as it is.
        if (raw[0] == '"') prefs_str(it.key, "", text, sizeof text);
        else copy_cut(text, sizeof text, raw);
        // A stored "zh" selects the entry whose value is "zh-CN".
        if (!strcmp(it.key, "ui.language") && !strcmp(text, "zh")) strcpy(text, "zh-CN");
        char buf[64];
        // The last matching entry wins. With no match the default index stays.
        for (int i = 0; i < choice_count(row); i++)
            if (!strcmp(entry_value(row, i, buf, sizeof buf), text)) index = i;
    }
    select_entry(row, index);
}

static void load_values(void)
{
    for (int r = 0; r < ROWS; r++) {
        const spf_item &it = items[r];
        if (!it.key) continue;
        char buf[TEXT_MAX];
        switch (it.kind) {
        case K_INT:
        // Numbers are shown in %g form, for example 8766 or 2048.
        case K_NUM: snprintf(g.text[r], TEXT_MAX, "%g", prefs_num(it.key, it.def_num)); break;
        case K_CHOICE:
            if (valued(r)) {
                load_valued(r);
            } else {
                double n = prefs_num(it.key, it.def_num);
                // A stored number outside 0 to 999 gives no selection; select_entry also rejects
                // indexes past the choices.
                select_entry(r, n >= 0 && n < 1000 ? (int)n : -1);
            }
            break;
        case K_CHECK: select_entry(r, prefs_bool(it.key, it.def_num != 0) ? 1 : 0); break;
        case K_TEXT:
        case K_FOLDER: copy_cut(g.text[r], TEXT_MAX, prefs_str(it.key, it.def_text ? it.def_text : "", buf, sizeof buf)); break;
        default: break;
        }
    }
    int on = spf_find("ai.on");
    // The AI switch shows the host's live state rather than the stored value.
    if (on >= 0 && g.host.ai_get) select_entry(on, g.host.ai_get() ? 1 : 0);
    g.rev++;
}

// ---- opening, applying --------------------------------------------------------------------------

void spf_open(const spf_host_t *host, int page)
{
    if (host) g.host = *host;
    else g.host = spf_host_t{};
    // In self-test the store is not read from disk.
    if (!g.host.selftest) prefs_load();
    // A page outside 0 to 5 opens the first page.
    g.page = page >= 0 && page <= 5 ? page : 0;
    g.made = false;
    // Runs before load_values so the special lists exist when valued rows look up their entries.
    remake();
    load_values();
    // Any note left from the last session is dropped.
    g.note_kind = 0;
    g.note[0] = 0;
}

// Discards every edit by reading the store again.
void spf_cancel(void) { load_values(); }

static double read_number(const char *text)
{
    char buf[64];
    copy_cut(buf, sizeof buf, text);
    // Commas become dots, so "12,5" reads as 12.5.
    for (char *p = buf; *p; p++)
        if (*p == ',') *p = '.';
    double v = strtod(buf, nullptr);
    // Unparsable text gives 0 through strtod; a non-finite value also gives 0.
    return std::isfinite(v) ? v : 0;
}

static bool whole_number(const char *text, double *v)
{
    // True only when the entire text parses as a finite number, so "auto" and "zh-CN" stay
    // strings.
    if (!text[0]) return false;
    char *end = nullptr;
    *v = strtod(text, &end);
    return end && !*end && std::isfinite(*v);
}

static void store_row(int r)
{
    const spf_item &it = items[r];
    switch (it.kind) {
    case K_INT:
    case K_NUM: prefs_set_num(it.key, read_number(g.text[r])); break;
    case K_CHOICE:
        if (valued(r)) {
            char buf[64];
            // A row with no selection stores entry 0.
            const char *v = entry_value(r, g.sel[r] >= 0 ? g.sel[r] : 0, buf, sizeof buf);
            double n;
            // ai.confirm's "1" is stored as the number 1; language and region tags are stored as
            // strings.
            if (whole_number(v, &n)) prefs_set_num(it.key, n);
            else prefs_set_str(it.key, v);
        } else {
            // With no selection, the default index is stored.
            prefs_set_num(it.key, g.sel[r] >= 0 ? g.sel[r] : it.def_num);
        }
        break;
    case K_CHECK:
        // ai.on is not written here; apply_as switches it through the host.
        if (strcmp(it.key, "ai.on")) prefs_set_bool(it.key, g.sel[r] == 1);
        break;
    case K_TEXT:
    case K_FOLDER: prefs_set_str(it.key, g.text[r]); break;
    default: break;
    }
}

static void apply_language(void)
{
    if (!selftest())
        for (const char *k : {"ui.region", "ui.units", "ui.currency", "ui.currency_symbol"}) loc_set(k, nullptr);
    loc_refresh();
    char tag[40];
    // Read from the store, so apply_as must store the rows before calling this.
    prefs_str("ui.language", "auto", tag, sizeof tag);
    if (!strcmp(tag, "auto")) {
        // In self-test "auto" leaves the language as it is.
        if (selftest()) return;
        char autotag[40];
        copy_cut(tag, sizeof tag, i18n_auto(autotag, sizeof autotag, false));
    }
    char before[24];
    copy_cut(before, sizeof before, i18n_tag());
    // The log line is written only when the selection succeeds and the tag actually changes.
    if (i18n_select(tag) && strcmp(before, i18n_tag()) && g.host.on_log) {
        char line[200];
        tr_snprintf(line, sizeof line, i18n_gettext(nullptr, "» Language: %s"), i18n_current()->name);
        g.host.on_log(line);
    }
}

// kind and who go to prefs_save_as with the saved settings.
static int apply_as(const char *kind, const char *who)
{
    int on = spf_find("ai.on");
    // Read before the rows are stored, from the working copy.
    bool wanted = on >= 0 && g.sel[on] == 1;
    for (int r = 0; r < ROWS; r++)
        if (items[r].key && items[r].kind != K_NOTE) store_row(r);
    // In self-test nothing is written, and the apply counts as saved.
    int ok = selftest() ? 1 : prefs_save_as(kind, who) ? 1 : 0;
    // Runs after the store holds the new values, as apply_language does.
    audit_settings_changed();
    apply_language();
    if (g.host.on_applied) g.host.on_applied();
    // The switch is flipped only when the live state differs from the one wanted.
    if (g.host.ai_get && g.host.ai_set && g.host.ai_get() != wanted) g.host.ai_set(wanted);
    set_note(ok ? 1 : 2);
    g.rev++;
    return ok;
}

int spf_apply(void) { return apply_as("user", "operator"); }

// The assistant may not widen its own rights nor move the files of record: these keys stay the
// user's.
static bool ai_may_set(const char *key)
{
    // Any key starting with one of these, such as ai.token or audit.dir, is refused.
    for (const char *p : {"ai.", "audit.", "files.", "support.", "chat."})
        if (!strncmp(key, p, strlen(p))) return false;
    return true;
}

// Records the refusal in the audit log with the refused key.
static void ai_refused(const char *key)
{
    // Builds {"setting":"<key>"} as the event's data.
    jb_buf data = {};
    jb_puts(&data, "{\"setting\":");   // not "key": the log masks members named so
    jb_str(&data, key);
    jb_puts(&data, "}");
    audit_event ev = {};
    ev.level = 1;
    ev.severity = 1;
    ev.category = "ai";
    ev.action = "settings.refused";
    ev.who_kind = "ai";
    ev.vt = -1;
    ev.msg = "An AI's change of a setting it may not change was refused";
    // The event carries both the English message and the translated one.
    ev.msg_loc = i18n_gettext("audit", "An AI's change of a setting it may not change was refused");
    ev.data = data.text;
    ev.ok = 0;
    ev.ms = -1;
    audit_emit(&ev);
    // The buffer is freed after audit_emit has used it.
    jb_free(&data);
}

// The text is parts such as "ui.units=metric;ai.on=1". The first part is set; the second is
// refused, audited and logged. Apply runs either way.
int spf_ai_request(const char *text)
{
    // A null text acts as empty. An empty text yields one empty part, whose key no row has, so it
    // is logged as not taken.
    const char *p = text ? text : "";
    for (;;) {
        const char *end = strchr(p, ';');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        char part[TEXT_MAX + 256];
        // Overlong parts are cut to the buffer.
        if (n >= sizeof part) n = sizeof part - 1;
        memcpy(part, p, n);
        part[n] = 0;
        char *eq = strchr(part, '=');
        char key[256];
        copy_cut(key, sizeof key, part);
        // The key is the text before '='. Without '=', the whole part is the key and the value is
        // empty.
        if (eq && (size_t)(eq - part) < sizeof key) key[eq - part] = 0;
        const char *value = eq ? eq + 1 : "";
        bool allowed = ai_may_set(key);
        if (!allowed) ai_refused(key);
        // spf_set also fails for unknown keys, notes, buttons and choice values not in the row's
        // list.
        if (!allowed || !spf_set(spf_find(key), value)) {
            if (g.host.on_log) {
                char line[TEXT_MAX + 400];
                snprintf(line, sizeof line, "%s%s", i18n_gettext("settings", "an AI's setting not taken: "), part);
                g.host.on_log(line);
            }
        }
        if (!end) break;
        // Continues after the ';' until the last part.
        p = end + 1;
    }
    // Saves as "ai", whatever number of parts were taken.
    return apply_as("ai", "assistant");
}

// ---- queries ------------------------------------------------------------------------------------

const spf_item *spf_item_at(int row) { return row_ok(row) ? &items[row] : nullptr; }

// Indexes 0 to 3 name the window and its buttons; any other gives "".
const char *spf_text(int index)
{
    switch (index) {
    case 0: return i18n_gettext("settings", "Settings");
    case 1: return i18n_gettext("button", "OK");
    case 2: return i18n_gettext("button", "Cancel");
    case 3: return i18n_gettext("button", "Apply");
    default: return "";
    }
}

const char *spf_page_name(int index) { return index >= 0 && index < 6 ? tr("settings page", page_names[index]) : ""; }

int spf_page(void) { return g.page; }

void spf_set_page(int page)
{
    texts_check();
    g.page = page >= 0 && page <= 5 ? page : 0;
    // About is rebuilt on each visit to its page, so the twin host status shown is current.
    if (g.page == 5) about_build();
    g.rev++;
}

int spf_fields(void) { return ROWS; }

// Maps each K_ kind, in enum order, to the host's field kind.
static const int view_kind[] = {0, 3, 2, 2, 1, 5, 4, 6};

// Returns g.view, which the next call overwrites.
const spf_field_t *spf_field(int row)
{
    texts_check();
    spf_field_t &v = g.view;
    if (!row_ok(row)) {
        // An invalid row gives page -1 and the same kind code that K_NOTE maps to.
        v = spf_field_t{-1, 6, nullptr, "", nullptr, 0, -1, "", 0, 0, 0, 0, 0, "", 0};
        return &v;
    }
    const spf_item &it = items[row];
    v.page = it.page;
    v.kind = view_kind[it.kind];
    v.key = it.key;
    if (row == ROWS - 1) v.label = g.about;
    else if (it.kind == K_NOTE && it.key) v.label = agreed_services(row);
    else v.label = tr(it.label_ctx, it.label);
    // Only text rows whose key the store treats as secret are masked.
    v.masked = it.kind == K_TEXT && prefs_secret(it.key);
    // Folder rows get a browse button and masked rows a show button; others get none.
    v.button = it.kind == K_FOLDER ? i18n_gettext("settings", "Browse…")
             : v.masked            ? i18n_gettext("settings", "Show") : nullptr;
    v.choices = choice_count(row);
    v.selection = it.kind == K_CHOICE || it.kind == K_CHECK ? g.sel[row] : -1;
    v.value = g.text[row];
    v.enabled = 1;
    v.as_above = (uint8_t)it.as_above;
    v.integer = it.kind == K_INT;
    // Rows whose key contains "token", that is ai.token, are read-only and monospace.
    v.read_only = v.mono = it.key && strstr(it.key, "token");
    v.hint = g.hint[row];
    return &v;
}

const char *spf_choice(int row, int index)
{
    texts_check();
    // Also "" for rows that have no choices.
    if (!row_ok(row) || index < 0 || index >= choice_count(row)) return "";
    const spf_item &it = items[row];
    if (it.list) return g.list[it.list - 1][index].label;
    return tr(it.choice_ctx, it.choices[index]);
}

// A linear search returning the first row with the key. Notes and buttons mostly have no key and
// are never found.
int spf_find(const char *key)
{
    if (!key) return -1;
    for (int r = 0; r < ROWS; r++)
        if (items[r].key && !strcmp(items[r].key, key)) return r;
    return -1;
}

bool spf_set(int row, const char *text)
{
    // Rows with no key, most notes and every button, are rejected.
    if (!row_ok(row) || !items[row].key || !text) return false;
    texts_check();
    const spf_item &it = items[row];
    switch (it.kind) {
    case K_CHOICE: {
        int index = -1;
        char buf[64];
        if (valued(row)) {
            // The text must equal an entry's value exactly; for example a language is taken only
            // if its tag is listed.
            for (int i = 0; i < choice_count(row) && index < 0; i++)
                if (!strcmp(entry_value(row, i, buf, sizeof buf), text)) index = i;
        } else {
            // atoi reads non-numeric text as 0, which selects entry 0; out-of-range indexes are
            // rejected.
            index = atoi(text);
            if (index < 0 || index >= choice_count(row)) index = -1;
        }
        if (index < 0) return false;
        select_entry(row, index);
        break;
    }
    // Only "1" checks the box; any other text unchecks it.
    case K_CHECK: select_entry(row, !strcmp(text, "1") ? 1 : 0); break;
    case K_INT:
    case K_NUM:
    case K_TEXT:
    // Copied as given; read_number parses it only at Apply.
    case K_FOLDER: copy_cut(g.text[row], TEXT_MAX, text); break;
    // Reached by the keyed note row, which cannot be set.
    default: return false;
    }
    g.rev++;
    return true;
}

// Sets by entry index from the window. Check rows take any nonzero index as checked.
bool spf_choose(int row, int index)
{
    texts_check();
    if (!row_ok(row)) return false;
    if (items[row].kind == K_CHECK) {
        select_entry(row, index != 0);
    } else if (items[row].kind == K_CHOICE && index >= 0 && index < choice_count(row)) {
        select_entry(row, index);
    } else {
        return false;
    }
    g.rev++;
    return true;
}

void spf_folder_chosen(int row, const char *path)
{
    // An empty path keeps the old folder.
    if (!row_ok(row) || items[row].kind != K_FOLDER || !path || !path[0]) return;
    copy_cut(g.text[row], TEXT_MAX, path);
    g.rev++;
}

const char *spf_note(void)
{
    texts_check();
    return g.note;
}

int spf_note_kind(void) { return g.note_kind; }

// texts_check comes first, so a language change raises rev before the host compares it.
int spf_rev(void)
{
    texts_check();
    return g.rev;
}

int spf_texts_rev(void)
{
    texts_check();
    return g.texts_rev;
}

// ---- actions ------------------------------------------------------------------------------------

static void factory_reset_click(void)
{
    // Two clicks within 5 seconds reset; the first only shows the confirmation note.
    double now = g.now();
    const char *world = world_dir();
    // With no saved world, no reset callback or self-test running, it shows note 7 instead.
    if (!world || !world[0] || !g.host.on_factory_reset || selftest()) {
        set_note(7);
    } else if (g.note_kind == 6 && now - g.first_click < 5.0) {
        g.host.on_factory_reset();
    } else {
        g.first_click = now;
        set_note(6);
    }
}

// Forgets the cloud services the user agreed to, so the assistant asks again.
static void ask_again(void)
{
    // Writes the store directly rather than the working copy, and saves at once.
    static const char prefix[] = "chat.cloud_ok.";
    char key[256], value[1200];
    int cleared = 0;
    for (int i = 0; i < prefs_count(); i++) {
        if (!prefs_at(i, key, sizeof key, value, sizeof value) || strncmp(key, prefix, sizeof prefix - 1)) continue;
        // Only tests whether the value is non-empty, so a small buffer suffices.
        char name[8];
        if (!prefs_str(key, "", name, sizeof name)[0]) continue;
        prefs_set_str(key, "");
        cleared++;
        // After the loop's i++, the scan restarts at index 0.
        i = -1;   // setting may reorder the store: look again from the start
    }
    // The store is saved only when an agreement was cleared.
    if (cleared) prefs_save("operator");
}

// Handles button rows only. Returns true for any action row, even when its callback is missing.
bool spf_action(int row)
{
    if (!row_ok(row) || !items[row].action) return false;
    texts_check();
    const spf_host_t &h = g.host;
    int token = spf_find("ai.token");
    switch (items[row].action) {
    case 1:
        // The note appears only when the host reports the copy done.
        if (h.on_copy && token >= 0 && h.on_copy(g.text[token])) set_note(3);
        break;
    case 2: {
        char fresh[64];
        if (token >= 0 && api_random_token(fresh, sizeof fresh)) {
            // Only the working copy changes; the token is stored at Apply.
            copy_cut(g.text[token], TEXT_MAX, fresh);
            set_note(4);
        }
        break;
    }
    case 3: if (h.on_connect) h.on_connect(); break;
    case 4: if (h.on_assistant) h.on_assistant(); break;
    case 5: if (h.on_activity) h.on_activity(); break;
    case 6: if (h.on_audit_log) h.on_audit_log(); break;
    case 7:
        if (!selftest() && h.on_open_folder && audit_dir()) h.on_open_folder(audit_dir());
        break;
    case 8:
        // The log is flushed first so the check covers the latest records; note 5 then shows the
        // result.
        audit_flush();
        audit_check(&g.check);
        set_note(5);
        break;
    case 9:
    case 10:
        // The row goes to the host so it can report the choice back through spf_folder_chosen; the
        // current text is the starting folder.
        if (!selftest() && h.on_browse)
            h.on_browse(row, items[row].action == 9 ? i18n_gettext("settings", "Folder for the audit log")
                                                    : i18n_gettext("settings", "Folder for program versions"),
                        g.text[row]);
        break;
    case 11: factory_reset_click(); break;
    case 12: ask_again(); break;
    default: break;
    }
    g.rev++;
    return true;
}

// A null argument restores the default.
void spf_set_clock(double (*now)(void)) { g.now = now ? now : monotonic; }
void spf_set_host_status(json_node *(*status)(void)) { g.status = status ? status : host_status; }
