// The set-up model's material names: the catalogue's display names, the names the same material
// goes by in the standards of the user's region, the typed search through the alias table, and
// what the user wrote for a material, shown beside its name and sent with the set-up.
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "studio_setup/studio_setup_int.h"

// Turns the set-up catalogue into text for the set-up panel: localized display names, a typed
// search that resolves any alias to a catalogue row, an "also" line naming the same material in
// the standards of the user's region, and the display of what the user typed. Each material's
// aliases come as one row of parallel arrays (name, standard number, closest flag). The regional
// helpers pick entries from that row and append them to one bounded list. The typed name and its
// catalogue key live in the shared ss_typed_name and ss_typed_code, set by ss_set_material_typed
// and read back by ss_material_shown.
enum { SMA_ALIASES = 64 };

// The standard's number as material_std_id counts it, -1 for an unknown id.
static int sma_std(const char *id)
{
    // Checks the first 12 ids in order by exact string compare, so the result is useful only as a
    // tag to compare with the standard numbers of an alias row.
    for (int i = 0; i < 12; i++)
        if (!strcmp(material_std_id(i), id)) return i;
    return -1;
}

int ss_materials(void)
{
    // Rows past SS_MATERIALS_MAX are cut off here, and every index check in this file uses this
    // capped count, so those rows are never named, searched or shown.
    int n = setup_n_materials();
    return n < SS_MATERIALS_MAX ? n : SS_MATERIALS_MAX;
}

const char *ss_material_name(int index)
{
    // An out-of-range index yields an empty string rather than null, so callers can print the
    // result directly.
    if (index < 0 || index >= ss_materials()) return "";
    return i18n_gettext("material", setup_material_at(index)->name);
}

const char *ss_material_note(void)
{
    return i18n_gettext("material", "The other standards' names are near grades only: the cutting data come from the "
                                    "nearest grade in the table; the material is what the supplier's certificate "
                                    "says.");
}

// The aliases of one material row.
struct sma_row_t {
    // The three arrays are parallel: slot i holds an alias, its standard number as sma_std counts
    // it, and whether it is only the closest grade.
    const char *names[SMA_ALIASES];
    int stds[SMA_ALIASES];
    bool closest[SMA_ALIASES];
    int n;
};

static void sma_row(const char *key, sma_row_t *r)
{
    r->n = material_aliases(key, r->names, r->stds, r->closest, SMA_ALIASES);
    // The count is clamped to the array size so every loop over the row stays within the 64 slots,
    // whatever material_aliases returns.
    if (r->n > SMA_ALIASES) r->n = SMA_ALIASES;
}

// The first alias of that standard, -1 when the row has none.
static int sma_first(const sma_row_t *r, const char *std)
{
    // Aliases are scanned in row order, so the earliest alias of that standard wins when a row has
    // several.
    int want = sma_std(std);
    for (int i = 0; i < r->n; i++)
        if (r->stds[i] == want) return i;
    return -1;
}

int ss_material_search(const char *typed, char *line, int size)
{
    // The line is emptied first so it is blank on the early return for an absent or empty typed
    // text.
    if (line && size > 0) line[0] = 0;
    if (!typed || !typed[0]) return -1;
    int alias = material_match(typed);
    const char *code = nullptr;
    const char *name = alias >= 0 ? material_alias_at(alias, &code) : nullptr;
    int index = -1;
    // The loop runs only when the matched alias has both a name and a catalogue code, and it does
    // not stop at a hit, so the last catalogue row with that key is taken.
    for (int i = 0; name && code && i < ss_materials(); i++)
        if (!strcmp(setup_material_at(i)->key, code)) index = i;
    if (index < 0) {
        if (line && size > 0)
            tr_snprintf(line, (size_t)size,
                        i18n_gettext("material", "No material called “%s”. Choose the closest from the list, or add "
                                                 "this material to the machine archive later."),
                        typed);
        return -1;
    }
    int standard = -1;
    bool closest = false;
    material_alias_tag(alias, &standard, &closest);
    char written[300];
    snprintf(written, sizeof written, "%s", name);
    // For an alias of the WNR standard, the row's first EN alias is added in parentheses, so the
    // line reads "alias (EN alias) → display name (its cutting data)"; without an EN alias the
    // typed alias stands alone.
    if (standard == sma_std("WNR")) {
        sma_row_t row;
        sma_row(code, &row);
        int en = sma_first(&row, "EN");
        if (en >= 0 && row.names[en][0]) snprintf(written, sizeof written, "%s (%s)", name, row.names[en]);
    }
    // The "(closest)" form marks an alias that is only the nearest grade to the catalogue row.
    const char *f = closest ? i18n_gettext("material", "%s (closest) → %s (its cutting data)")
                            : i18n_gettext("material", "%s → %s (its cutting data)");
    if (line && size > 0) tr_snprintf(line, (size_t)size, f, written, ss_material_name(index));
    return index;
}

// ---- the "also" line ----------------------------------------------------------------------------

struct sma_list_t {
    char text[240];
    const char *key;
};

static void sma_add(sma_list_t *l, const char *name, bool closest, const char *prefix)
{
    char named[200];
    // The prefix goes before the name only when the name does not already start with it, so with
    // prefix "UNS" a name "X" becomes "UNS X" while "UNS X" stays as it is.
    if (prefix && strncmp(name, prefix, strlen(prefix)))
        snprintf(named, sizeof named, "%s %s", prefix, name);
    else
        snprintf(named, sizeof named, "%s", name);
    // Entries after the first are joined with " · ".
    const char *sep = l->text[0] ? " · " : "";
    char piece[260];
    if (closest)
        tr_snprintf(piece, sizeof piece, i18n_gettext("material", "%s%s (closest)"), sep, named);
    else
        snprintf(piece, sizeof piece, "%s%s", sep, named);
    size_t n = strlen(l->text);
    // ss_copy writes into whatever is left of the 240-byte text, so once the list is full later
    // entries are cut short instead of overflowing.
    ss_copy(l->text + n, sizeof l->text - n, piece);
}

// The first alias of the standard when its name is not the material's key, else -1.
static int sma_differs(const sma_row_t *r, const char *std, const char *key)
{
    int i = sma_first(r, std);
    // An alias equal to the key counts as absent, so the line never repeats the name already
    // shown.
    return i >= 0 && strcmp(r->names[i], key) ? i : -1;
}

static void sma_chinese(const sma_row_t *r, sma_list_t *l)
{
    int old = sma_differs(r, "GB_OLD", l->key), gb = sma_differs(r, "GB", l->key);
    char piece[200];
    // With both a current and an old GB grade, one entry "GB (old grade OLD)" is added whose
    // closest mark follows the current grade; with only one of them, that one alone is added.
    if (old >= 0 && gb >= 0) {
        tr_snprintf(piece, sizeof piece, i18n_gettext("material", "%s (old grade %s)"), r->names[gb], r->names[old]);
        sma_add(l, piece, r->closest[gb], nullptr);
    } else if (old >= 0) {
        tr_snprintf(piece, sizeof piece, i18n_gettext("material", "old grade %s"), r->names[old]);
        sma_add(l, piece, r->closest[old], nullptr);
    } else if (gb >= 0) {
        sma_add(l, r->names[gb], r->closest[gb], nullptr);
    }
}

// The key's first run of digits (at most 15), "" when it has none.
static void sma_digits(const char *key, char out[16])
{
    // Skips to the first digit and copies that run, so "ab12c34" gives "12" and a key without
    // digits gives "".
    int n = 0;
    const char *p = key;
    while (*p && (*p < '0' || *p > '9')) p++;
    while (*p >= '0' && *p <= '9' && n < 15) out[n++] = *p++;
    out[n] = 0;
}

static void sma_american(const sma_row_t *r, sma_list_t *l)
{
    static const char *const order[4] = {"AA", "AISI_SAE", "UNS", "ASTM"};
    // Only the first standard in this order that has an alias differing from the key is added; the
    // break below stops after it.
    for (const char *std : order) {
        int i = sma_differs(r, std, l->key);
        if (i < 0) continue;
        const char *prefix = nullptr;
        // An AISI_SAE alias gets the prefix "AISI" unless it already starts with "SAE", an AA
        // alias gets none, and UNS and ASTM aliases get their own standard id as prefix.
        if (!strcmp(std, "AISI_SAE"))
            prefix = strncmp(r->names[i], "SAE", 3) ? "AISI" : nullptr;
        else if (strcmp(std, "AA"))
            prefix = std;
        sma_add(l, r->names[i], r->closest[i], prefix);
        break;
    }
    int t = sma_differs(r, "TRADE", l->key);
    char digits[16];
    sma_digits(l->key, digits);
    // The trade name is added only when the key has no digits or the trade name lacks the key's
    // first digit run, so key digits "123" hide a trade name "Alloy 123".
    if (t >= 0 && (!digits[0] || !strstr(r->names[t], digits))) sma_add(l, r->names[t], r->closest[t], nullptr);
}

static void sma_european(const sma_row_t *r, sma_list_t *l)
{
    int e = sma_differs(r, "EN", l->key), d = sma_differs(r, "DIN_OLD", l->key);
    int w = sma_differs(r, "WNR", l->key);
    // WNR aliases starting with "0." are left off the line.
    if (w >= 0 && !strncmp(r->names[w], "0.", 2)) w = -1;
    // Without an old DIN name, EN and WNR are added as found; with one, EN and WNR together push
    // it out, EN alone carries it as "EN (DIN)", and without EN the WNR name is preferred to the
    // DIN one.
    if (d < 0) {
        if (e >= 0) sma_add(l, r->names[e], r->closest[e], nullptr);
        if (w >= 0) sma_add(l, r->names[w], r->closest[w], nullptr);
    } else if (e >= 0) {
        if (w >= 0) {
            sma_add(l, r->names[e], r->closest[e], nullptr);
            sma_add(l, r->names[w], r->closest[w], nullptr);
        } else {
            char both[200];
            snprintf(both, sizeof both, "%s (%s)", r->names[e], r->names[d]);
            sma_add(l, both, r->closest[e], nullptr);
        }
    } else {
        int one = w >= 0 ? w : d;
        sma_add(l, r->names[one], r->closest[one], nullptr);
    }
}

const char *ss_material_also(int index)
{
    // The text lives in a static buffer reset on every call, so it holds only until the next call.
    static char out[240];
    out[0] = 0;
    if (index < 0 || index >= ss_materials()) return out;
    sma_list_t l = {};
    l.key = setup_material_at(index)->key;
    sma_row_t r;
    sma_row(l.key, &r);
    // A row with one alias or none has nothing more to show.
    if (r.n <= 1) return out;
    const loc_region_info *reg = loc_region();
    // The region's name is preferred, else the interface tag; with a dash, cc gets at most the two
    // characters after it ("de-AT" gives "AT"), and without one lang gets at most the tag's first
    // two characters.
    const char *tag = reg && reg->name[0] ? reg->name : i18n_tag();
    const char *dash = strchr(tag, '-');
    char cc[3] = "", lang[3] = "";
    if (dash) snprintf(cc, sizeof cc, "%s", dash + 1);
    else snprintf(lang, sizeof lang, "%s", tag);
    auto in = [&](const char *a, const char *b, const char *c) {
        return !strcmp(cc, a) || !strcmp(cc, b) || (c && !strcmp(cc, c));
    };
    // Trade-name and generic rows, recognised by their first alias, show only a differing trade
    // name, whatever the region.
    if (r.stds[0] == sma_std("TRADE") || r.stds[0] == sma_std("GENERIC")) {
        int t = sma_differs(&r, "TRADE", l.key);
        if (t >= 0) sma_add(&l, r.names[t], r.closest[t], nullptr);
    } else if (in("CN", "TW", "HK") || !strcmp(lang, "zh")) {
        sma_chinese(&r, &l);
    } else if (in("JP", "JP", nullptr) || !strcmp(lang, "ja")) {
        int j = sma_differs(&r, "JIS", l.key);
        if (j >= 0) sma_add(&l, r.names[j], r.closest[j], nullptr);
    } else if (in("US", "CA", "MX") || (!dash && !strcmp(tag, "en"))) {
        sma_american(&r, &l);
    } else {
        sma_european(&r, &l);
    }
    // When no helper added an entry, nothing is wrapped in "also" and the result stays empty.
    if (l.text[0]) tr_snprintf(out, sizeof out, i18n_gettext("material", "also %s"), l.text);
    return out;
}

// ---- what the user typed ------------------------------------------------------------------------

const char *ss_material_shown(const char *key)
{
    // Static buffer, reset on each call, valid until the next one.
    static char out[200];
    out[0] = 0;
    if (!key) return out;
    int i = -1;
    for (int k = 0; k < ss_materials(); k++)
        if (!strcmp(setup_material_at(k)->key, key)) i = k;
    // A key missing from the catalogue is shown as itself; when several rows share the key, the
    // last one names it.
    const char *name = i >= 0 ? ss_material_name(i) : key;
    // The typed name is shown beside the material only while the stored typed code is this same
    // key.
    if (ss_typed_name[0] && !strcmp(key, ss_typed_code))
        tr_snprintf(out, sizeof out, i18n_gettext("material", "%s (you wrote %s)"), name, ss_typed_name);
    else
        ss_copy(out, sizeof out, name);
    return out;
}

void ss_set_material_typed(int index, const char *typed)
{
    ss_refresh();
    if (index < 0 || index >= ss_materials()) return;
    const char *key = setup_material_at(index)->key;
    // The typed text is kept only when it is non-empty and differs from both the key and the
    // display name; otherwise the stored pair is cleared, so choosing straight from the list drops
    // an earlier typed name.
    if (typed && typed[0] && strcmp(typed, key) && strcmp(typed, ss_material_name(index))) {
        ss_copy(ss_typed_name, sizeof ss_typed_name, typed);
        ss_copy(ss_typed_code, sizeof ss_typed_code, key);
    } else {
        ss_typed_name[0] = ss_typed_code[0] = 0;
    }
    // When the panel and the draft already hold this material, the panel is only forced to finish,
    // so the typed name changes without setting the material again.
    if (index == ss_pan.material && !strcmp(su.draft.material, key)) {
        ss_pan_force = true;
        ss_panel_done();
        return;
    }
    char code[24], name[48];
    // The typed pair is saved around ss_set_material and put back after it, so the pair chosen
    // above is what remains, whatever that call does to it.
    memcpy(code, ss_typed_code, sizeof code);
    memcpy(name, ss_typed_name, sizeof name);
    ss_set_material(index);
    memcpy(ss_typed_code, code, sizeof code);
    memcpy(ss_typed_name, name, sizeof name);
    ss_pan_force = true;
    ss_panel_done();
}
