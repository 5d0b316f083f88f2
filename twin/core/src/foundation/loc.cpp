// Locale state, regional formats and quantities. The state is rebuilt from the current
// catalogue's "locale" pictures and header, the settings and the run's overrides into the slot
// not in use, then published by switching the slot index, so formatting on any thread needs no
// lock. The unit and system tables are filled once, by the first rebuild, and only read after.
#include "foundation/loc.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/ascii.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc_share.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"

// MAX_UNITS bounds the whole unit table, built-in entries and those read from units.json together,
// and MAX_SYSTEMS bounds the systems the same way. RING is how many result buffers each thread
// cycles through for the short-form functions, each RING_BYTES long, so a thread can hold sixteen
// such results at once before its oldest is reused.
enum { MAX_OVERRIDES = 16, MAX_UNITS = 96, MAX_SYSTEMS = 12, RING = 16, RING_BYTES = 96 };

// ---- tables ------------------------------------------------------------------------------------

struct currency {
    // `local` is shown while the currency is the catalogue's own. `plain` replaces it when a
    // setting picks another currency, because a local symbol such as "$" is shared by several
    // codes.
    const char *code, *local, *plain;   // plain: the symbol no other currency shares
    // Decimals an amount of this currency shows; loc_money formats with exactly this many.
    int digits;
};

// Searched by exact, case-sensitive code in currency_of. A code not listed here still works, with
// the code itself as its symbol and 2 digits.
static const currency CURRENCIES[] = {
    {"USD", "$", "US$", 2},     {"EUR", "€", "€", 2},        {"CNY", "¥", "CN¥", 2},
    {"JPY", "¥", "JP¥", 0},     {"GBP", "£", "£", 2},        {"CHF", "CHF", "CHF", 2},
    {"CAD", "$", "CA$", 2},     {"AUD", "$", "A$", 2},       {"NZD", "$", "NZ$", 2},
    {"HKD", "HK$", "HK$", 2},   {"TWD", "$", "NT$", 2},      {"SGD", "$", "S$", 2},
    {"KRW", "₩", "₩", 0},       {"INR", "₹", "₹", 2},        {"RUB", "₽", "RUB", 2},
    {"BRL", "R$", "R$", 2},     {"MXN", "$", "MX$", 2},      {"SEK", "kr", "SEK", 2},
    {"NOK", "kr", "NOK", 2},    {"DKK", "kr.", "DKK", 2},    {"PLN", "zł", "PLN", 2},
    {"CZK", "Kč", "CZK", 2},    {"HUF", "Ft", "HUF", 2},     {"TRY", "₺", "TRY", 2},
    {"ILS", "₪", "₪", 2},       {"ZAR", "R", "ZAR", 2},      {"THB", "฿", "THB", 2},
    {"VND", "₫", "₫", 0},       {"IDR", "Rp", "IDR", 2},     {"MYR", "RM", "MYR", 2},
    {"PHP", "₱", "₱", 2},       {"AED", "AED", "AED", 2},    {"SAR", "SAR", "SAR", 2},
    {"EGP", "E£", "EGP", 2},    {"ARS", "$", "ARS", 2},      {"CLP", "$", "CLP", 0},
    {"COP", "$", "COP", 2},     {"PEN", "S/", "PEN", 2},     {"UAH", "₴", "UAH", 2},
    {"KZT", "₸", "KZT", 2},     {"NGN", "₦", "NGN", 2},      {"PKR", "Rs", "PKR", 2},
    {"BDT", "৳", "BDT", 2},     {"RON", "lei", "RON", 2},    {"BGN", "лв.", "BGN", 2},
    {"ISK", "kr", "ISK", 0},
};

// Handed out as is by loc_regions. fill_region does not check ui.region against this list: any
// value other than "auto" or "lang" becomes the region name.
static const char *const REGIONS[] = {
    "en-US", "en-GB", "en-CA", "en-AU", "en-IN", "zh-CN", "zh-TW", "zh-HK",
    "ja-JP", "ko-KR", "de-DE", "de-CH", "fr-FR", "it-IT", "es-ES", "es-MX",
    "pt-BR", "pt-PT", "nl-NL", "sv-SE", "pl-PL", "cs-CZ", "hu-HU", "tr-TR",
    "ru-RU", "uk-UA", "vi-VN", "th-TH", "id-ID", "ms-MY", "ar-SA", "he-IL",
};

// Indexed by quantity kind. The same names are the "q" values and system keys in units.json, the
// keys of loc_json's "q" object and what q_name returns.
static const char *const KIND_KEYS[Q_KINDS] = {"len",   "fine",   "feed",  "speed", "vc",
                                               "fz",    "force",  "torque", "power", "temp",
                                               "mass",  "vol",    "mrr",   "accel"};
// Per kind, the unit id make_tables gives the imperial system. If no unit of that kind has this
// id, imperial keeps metric's unit, and "rpm" is the same unit in both systems.
static const char *const IMPERIAL_IDS[Q_KINDS] = {"in",  "in",     "in/min", "rpm",    "ft/min",
                                                  "in",  "lbf",    "lbf.in", "hp",     "F",
                                                  "lb",  "in3",    "in3/min", "in/s2"};

// A shown value is base * factor + offset, and dshift is added to the decimals a caller asks for,
// so 2 mm decimals become 3 inch decimals when dshift is 1.
struct builtin_unit {
    const char *id;
    unsigned kind;
    double factor, offset;
    int dshift;
    const char *symbol;
};

// Order matters: the first unit of each kind becomes metric's, and entry 0 is what loc_unit falls
// back to. Example for temperature: 20 °C * 1.8 + 32 gives 68 °F.
static const builtin_unit BUILTIN_UNITS[] = {
    {"mm", Q_LEN, 1, 0, 0, i18n_mark("unit", "mm")},
    {"in", Q_LEN, 0.03937007874015748, 0, 1, i18n_mark("unit", "in")},
    {"um", Q_FINE, 1, 0, 0, i18n_mark("unit", "µm")},
    {"in", Q_FINE, 3.937007874015748e-05, 0, 5, "in"},
    {"mm/min", Q_FEED, 1, 0, 0, i18n_mark("unit", "mm/min")},
    {"in/min", Q_FEED, 0.03937007874015748, 0, 1, i18n_mark("unit", "in/min")},
    {"rpm", Q_SPEED, 1, 0, 0, i18n_mark("unit", "rpm")},
    {"m/min", Q_VC, 1, 0, 0, i18n_mark("unit", "m/min")},
    {"ft/min", Q_VC, 3.280839895, 0, 0, i18n_mark("unit", "ft/min")},
    {"mm", Q_FZ, 1, 0, 0, "mm"},
    {"in", Q_FZ, 0.03937007874015748, 0, 1, "in"},
    {"N", Q_FORCE, 1, 0, 0, i18n_mark("unit", "N")},
    {"lbf", Q_FORCE, 0.2248089431, 0, 1, i18n_mark("unit", "lbf")},
    {"N.m", Q_TORQUE, 1, 0, 0, i18n_mark("unit", "N·m")},
    {"lbf.in", Q_TORQUE, 8.850745791, 0, -1, i18n_mark("unit", "lbf·in")},
    {"W", Q_POWER, 1, 0, 0, i18n_mark("unit", "W")},
    {"hp", Q_POWER, 0.001341022092440488, 0, 3, i18n_mark("unit", "hp")},
    {"C", Q_TEMP, 1, 0, 0, i18n_mark("unit", "°C")},
    {"F", Q_TEMP, 1.8, 32, 0, i18n_mark("unit", "°F")},
    {"kg", Q_MASS, 1, 0, 0, i18n_mark("unit", "kg")},
    {"lb", Q_MASS, 2.2046226218, 0, 0, i18n_mark("unit", "lb")},
    {"mm3", Q_VOL, 1, 0, 0, i18n_mark("unit", "mm³")},
    {"in3", Q_VOL, 6.102374409473229e-05, 0, 3, i18n_mark("unit", "in³")},
    {"mm3/s", Q_MRR, 1, 0, 0, i18n_mark("unit", "mm³/s")},
    {"in3/min", Q_MRR, 0.0036614246456839372, 0, 2, i18n_mark("unit", "in³/min")},
    {"mm/s2", Q_ACCEL, 1, 0, 0, i18n_mark("unit", "mm/s²")},
    {"in/s2", Q_ACCEL, 0.03937007874015748, 0, 1, i18n_mark("unit", "in/s²")},
};

// ---- state -------------------------------------------------------------------------------------

// What a slot needs beside its region record: the texts of a picture's "t" and the translated
// unit symbols, kept per slot so that a rebuild never writes what a reader may be using.
struct slot_texts {
    // Picture "tt" texts, cut to 15 bytes by copy.
    char am[16], pm[16];
    // Per unit index, the symbol text from the catalogue at fill time. A null entry makes
    // shown_symbol use the table's own symbol.
    const char *sym[MAX_UNITS];
};

// valid and serial_seen together say whether the slot in use matches the current catalogue. in_use
// is the slot readers take, and rebuilds counts published rebuilds for loc_serial. system and rate
// are stored straight by fill_region instead of through the slot switch. tables_made is read and
// set only under loc_lock.
static struct {
    std::atomic<bool> valid;
    std::atomic<int32_t> serial_seen;
    std::atomic<int32_t> rebuilds;
    loc_region_info slot[2];
    slot_texts texts[2];
    std::atomic<int32_t> in_use;
    std::atomic<int32_t> system;
    std::atomic<double> rate;
    bool tables_made;
} L;

// Keys are kept up to 31 bytes and values up to 63; longer texts are cut by copy.
static struct {
    char key[32];
    char value[64];
} over[MAX_OVERRIDES];
static int n_over;

// Filled once by make_tables. systems[0] is metric and systems[1] imperial, followed by systems
// from the files; entries are never removed or moved.
static unit_def units[MAX_UNITS];
static int n_units;
static unit_system systems[MAX_SYSTEMS];
static int n_systems;

// Created on first use; C++ runs the initialisation of a function-local static only once, even
// when several threads reach it together.
static plat_mutex *loc_lock(void)
{
    static plat_mutex *m = plat_mutex_new();
    return m;
}

// Each thread has its own ring. A returned buffer stays untouched until that thread takes sixteen
// more.
static char *ring_next(void)
{
    static thread_local char ring[RING][RING_BYTES];
    static thread_local unsigned at;
    at = (at + 1) % RING;
    return ring[at];
}

// Cuts to cap - 1 bytes and always writes the terminator, so cap must be at least 1.
static void copy(char *dst, size_t cap, const char *src)
{
    size_t n = strlen(src);
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// ---- settings ------------------------------------------------------------------------------------

// The override, then the environment (for the three keys a user may set there), then the store.
static const char *loc_setting(const char *key, const char *def, char *buf, size_t cap)
{
    // An override wins even when its value is empty.
    for (int i = 0; i < n_over; i++)
        if (!strcmp(over[i].key, key)) {
            copy(buf, cap, over[i].value);
            return buf;
        }
    // Only these three keys are read from the environment, and an empty variable falls through to
    // the store.
    static const char *const ENV[][2] = {{"ui.units", "UNITS"}, {"ui.region", "REGION"},
                                         {"ui.currency", "CURRENCY"}};
    for (auto &e : ENV)
        if (!strcmp(key, e[0]) && plat_env(e[1], buf, cap) && buf[0]) return buf;
    return prefs_str(key, def, buf, cap);
}

// The pointer is into the override table, so a later loc_set on the same key rewrites it, and
// removing an entry may move another entry into that place.
const char *loc_override(const char *key)
{
    for (int i = 0; key && i < n_over; i++)
        if (!strcmp(over[i].key, key)) return over[i].value;
    return nullptr;
}

// Removing (null value) moves the last entry into the gap, so order is not kept. A new key beyond
// MAX_OVERRIDES is dropped without notice. Every call forces a rebuild, even when nothing changed.
void loc_set(const char *key, const char *value)
{
    if (!key) return;
    int at = -1;
    for (int i = 0; i < n_over && at < 0; i++)
        if (!strcmp(over[i].key, key)) at = i;
    if (!value) {
        if (at >= 0) over[at] = over[--n_over];
    } else if (at >= 0) {
        copy(over[at].value, sizeof over[at].value, value);
    } else if (n_over < MAX_OVERRIDES) {
        copy(over[n_over].key, sizeof over[n_over].key, key);
        copy(over[n_over].value, sizeof over[n_over].value, value);
        n_over++;
    }
    loc_refresh();
}

// ---- pictures ----------------------------------------------------------------------------------

// Bytes of the UTF-8 character that starts with `c` (1 for a stray byte).
static int char_len(const char *p)
{
    unsigned char c = (unsigned char)*p;
    // The lead byte gives the length: below 0xC0 (ASCII or a stray continuation byte) 1, then 2, 3
    // or 4.
    int n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Stops at the first byte that is not a continuation byte. The terminating zero is such a
    // byte, so a cut sequence never reads past the string.
    for (int i = 1; i < n; i++)
        if (((unsigned char)p[i] & 0xC0) != 0x80) return i;
    return n;
}

// dec and grp are the marks. group is the size of the digit group nearest the decimal mark, and
// group2 the size of each group further left.
struct number_style {
    char dec[8], grp[8];
    int group, group2;
};

// A number picture such as "1.234,5" or "1,23,456.5": its separators and the digits after them
// say which is the decimal mark and how digits are grouped.
static number_style pack_number(const char *pic)
{
    // An empty or missing picture falls back to the English default.
    if (!pic || !*pic) pic = "1,234.5";
    // Each non-digit character of the picture in order, with the count of digits that follow it
    // before the next one. At most 8 are kept, each cut to 7 bytes.
    struct {
        char text[8];
        int digits;
    } sep[8];
    int n = 0, last = -1;
    for (const char *p = pic; *p;) {
        if (ascii_is_digit(*p)) {
            // Digits before the first separator, or after a ninth one that was not kept, are
            // counted for none.
            if (last >= 0) sep[last].digits++;
            p++;
            continue;
        }
        int len = char_len(p);
        last = -1;
        if (n < 8) {
            int keep = len < 8 ? len : 7;
            memcpy(sep[n].text, p, (size_t)keep);
            sep[n].text[keep] = 0;
            sep[n].digits = 0;
            last = n++;
        }
        p += len;
    }
    // Defaults: "." as decimal mark and no grouping.
    number_style s = {".", "", 0, 0};
    // With one separator, exactly three digits after it make it a group mark ("1,234" gives group
    // "," with groups of 3 and "." as decimal). Otherwise it is the decimal mark ("1234,5" gives
    // "," with no grouping).
    if (n == 1) {
        if (sep[0].digits == 3) {
            copy(s.grp, sizeof s.grp, sep[0].text);
            s.group = s.group2 = 3;
        } else {
            copy(s.dec, sizeof s.dec, sep[0].text);
        }
    } else if (n >= 2) {
        copy(s.dec, sizeof s.dec, sep[n - 1].text);
        copy(s.grp, sizeof s.grp, sep[n - 2].text);
        s.group = sep[n - 2].digits;
        s.group2 = n > 2 ? sep[n - 3].digits : s.group;
    }
    return s;
}

// True when the range ends in an ASCII space or in the two UTF-8 bytes of a no-break space.
static bool trailing_blank(const char *begin, const char *end)
{
    if (end > begin && end[-1] == ' ') return true;
    return end - begin >= 2 && (unsigned char)end[-2] == 0xC2 && (unsigned char)end[-1] == 0xA0;
}

// The money picture ("¤1,234.50", "1 234,50 ¤") gives the symbol's side, the space before or
// after it, and the marks of amounts; group sizes stay those of plain numbers.
static void pack_money(loc_region_info *r, const char *pic)
{
    // A picture without ¤ leaves the money marks as the number marks copied in fill_region.
    const char *cur = strstr(pic, "¤");
    if (!cur) return;
    const char *digit = pic;
    while (*digit && !ascii_is_digit(*digit)) digit++;
    // The symbol follows the amount when the first digit comes before ¤. A picture with no digit
    // at all counts as symbol-first.
    r->after = *digit && digit < cur;
    if (r->after) {
        // Only the single byte before ¤ is checked: an ASCII space, or 0xA0, the last byte of a
        // UTF-8 no-break space.
        unsigned char before = cur > pic ? (unsigned char)cur[-1] : 0;
        r->space = cur > pic && (before == 0x20 || before == 0xA0);
    } else {
        const char *next = cur + strlen("¤");
        r->space = *next == ' ' || !strncmp(next, "\u00A0", 2);
    }
    // The amount runs from the first digit either to ¤ (symbol after) or to the end of the picture
    // (symbol before). With no digit it is empty.
    const char *end = *digit ? (r->after ? cur : digit + strlen(digit)) : digit;
    // Capped at 39 bytes to fit part.
    if (end - digit > 39) end = digit + 39;
    while (trailing_blank(digit, end)) end -= end[-1] == ' ' ? 1 : 2;
    char part[40];
    memcpy(part, digit, (size_t)(end - digit));
    part[end - digit] = 0;
    // Only the two marks are kept from the money picture; group sizes stay those of the number
    // picture.
    number_style s = pack_number(part);
    copy(r->mdec, sizeof r->mdec, s.dec);
    copy(r->mgrp, sizeof r->mgrp, s.grp);
}

// ---- unit tables -------------------------------------------------------------------------------

static int kind_of_key(const char *key)
{
    // A null key matches no kind and gives -1.
    for (int k = 0; k < (int)Q_KINDS; k++)
        if (key && !strcmp(key, KIND_KEYS[k])) return k;
    return -1;
}

// The same id appears under several kinds ("in" for length, fine and feed per tooth), so kind is
// part of the key.
static int find_unit(int kind, const char *id)
{
    for (int i = 0; i < n_units; i++)
        if (units[i].kind == kind && !strcmp(units[i].id, id)) return i;
    return -1;
}

// An entry is taken only with a known kind, a non-empty id, a positive factor and room left. The
// id is cut before the duplicate check, so the check compares what would be stored. A (kind, id)
// pair already present, built-in or from an earlier file, is kept and the new one ignored.
static void add_unit(json_node *u)
{
    int kind = kind_of_key(json_str(json_get(u, "q"), nullptr));
    const char *id = json_str(json_get(u, "id"), "");
    double factor = json_num(json_get(u, "factor"), 0);
    if (kind < 0 || !*id || !(factor > 0) || n_units >= MAX_UNITS) return;
    unit_def d = {};
    copy(d.id, sizeof d.id, id);
    if (find_unit(kind, d.id) >= 0) return;
    d.kind = kind;
    d.factor = factor;
    d.offset = json_num(json_get(u, "offset"), 0);
    // dshift is cut toward zero and held within ±99; callers still clamp the resulting decimals to
    // 0..9.
    double shift = std::trunc(json_num(json_get(u, "dshift"), 0));
    d.dshift = shift > 99 ? 99 : shift < -99 ? -99 : (int32_t)shift;
    // With no symbol given, the id is shown.
    copy(d.symbol, sizeof d.symbol, json_str(json_get(u, "symbol"), d.id));
    units[n_units++] = d;
}

// A system starts as a copy of the one named by "base" (metric when absent or unknown), which may
// be one defined earlier in the same file. When ids repeat, the last match is used. Each kind key
// naming a known unit of that kind replaces the base's unit; unknown ids keep the base's.
static void add_system(const char *id, json_node *def)
{
    if (n_systems >= MAX_SYSTEMS || !def || def->kind != JSON_OBJECT) return;
    const char *base = json_str(json_get(def, "base"), "metric");
    int from = 0;
    for (int i = 0; i < n_systems; i++)
        if (!strcmp(systems[i].id, base)) from = i;
    unit_system s = systems[from];
    copy(s.id, sizeof s.id, id);
    for (int k = 0; k < (int)Q_KINDS; k++) {
        const char *unit = json_str(json_get(def, KIND_KEYS[k]), nullptr);
        int u = unit ? find_unit(k, unit) : -1;
        if (u >= 0) s.unit[k] = u;
    }
    systems[n_systems++] = s;
}

// Run by i18n_dirs for each directory. A path over 1199 bytes or an absent file is skipped
// quietly, while a file that does not parse is reported on stderr and skipped.
static void read_units_file(const char *dir, void *)
{
    char path[1200];
    if (snprintf(path, sizeof path, "%s/units.json", dir) >= (int)sizeof path) return;
    if (!plat_file_exists(path)) return;
    char err[160] = "";
    json_node *root = json_load(path, err, sizeof err);
    if (!root) {
        fprintf(stderr, "kr5sim: %s: %s\n", path, err);
        return;
    }
    // Units are read before systems, so a file's systems can name its own units.
    json_node *list = json_get(root, "units");
    if (list && list->kind == JSON_ARRAY)
        for (size_t i = 0; i < list->count; i++) add_unit(list->items[i]);
    json_node *sys = json_get(root, "systems");
    if (sys && sys->kind == JSON_OBJECT)
        for (size_t i = 0; i < sys->count; i++) add_system(sys->keys[i], sys->items[i]);
    json_free(root);
}

// Built-in units go in without checks; they fit well under MAX_UNITS.
static void make_tables(void)
{
    for (const builtin_unit &b : BUILTIN_UNITS) {
        unit_def &d = units[n_units++];
        copy(d.id, sizeof d.id, b.id);
        d.kind = (int32_t)b.kind;
        d.factor = b.factor;
        d.offset = b.offset;
        d.dshift = b.dshift;
        copy(d.symbol, sizeof d.symbol, b.symbol);
    }
    unit_system &metric = systems[0], &imperial = systems[1];
    copy(metric.id, sizeof metric.id, "metric");
    copy(imperial.id, sizeof imperial.id, "imperial");
    // Metric takes the first unit of each kind in table order. A kind with no unit keeps -1, which
    // loc_unit turns into units[0].
    for (int k = 0; k < (int)Q_KINDS; k++) {
        metric.unit[k] = -1;
        for (int i = 0; i < n_units && metric.unit[k] < 0; i++)
            if (units[i].kind == k) metric.unit[k] = i;
        int u = find_unit(k, IMPERIAL_IDS[k]);
        imperial.unit[k] = u >= 0 ? u : metric.unit[k];
    }
    n_systems = 2;
    // File entries come after the built-in ones, so built-in indices and systems 0 and 1 never
    // move.
    i18n_dirs(read_units_file, nullptr);
}

// ---- rebuild -------------------------------------------------------------------------------------

static const currency *currency_of(const char *code)
{
    for (const currency &c : CURRENCIES)
        if (!strcmp(c.code, code)) return &c;
    return nullptr;
}

// Override or setting text must be a whole number, optionally followed by spaces ("45.5 " gives
// 45.5, "45x" gives 0). Empty text reads "cost.rate" as a number from the store.
static double rate_of(const char *text)
{
    double rate;
    if (*text) {
        char *end;
        rate = strtod(text, &end);
        while (*end == ' ') end++;
        if (end == text || *end) rate = 0;
    } else {
        rate = prefs_num("cost.rate", 0);
    }
    // Anything outside (0, 10000000] becomes 0.
    return rate > 0 && rate <= 10000000 ? rate : 0;
}

// Writes only the given slot and texts. L.rate and L.system are stored directly and so take effect
// before the slot is published.
static void fill_region(loc_region_info *r, slot_texts *x)
{
    char region[64], unit_choice[32], cur_choice[16], symbol[24], rate[32];
    loc_setting("ui.region", "auto", region, sizeof region);
    loc_setting("ui.units", "auto", unit_choice, sizeof unit_choice);
    loc_setting("ui.currency", "auto", cur_choice, sizeof cur_choice);
    loc_setting("ui.currency_symbol", "", symbol, sizeof symbol);
    loc_setting("cost.rate", "", rate, sizeof rate);

    const i18n_catalog *cat = i18n_current();
    *r = loc_region_info{};
    copy(r->display, sizeof r->display, cat->name);
    // A known catalogue currency gives its local symbol and digits. An unknown non-empty code
    // serves as both code and symbol with 2 digits, and no code at all gives USD with "$".
    if (const currency *c = cat->currency[0] ? currency_of(cat->currency) : nullptr) {
        copy(r->cur, sizeof r->cur, c->code);
        copy(r->sym, sizeof r->sym, c->local);
        r->digits = c->digits;
    } else {
        copy(r->cur, sizeof r->cur, cat->currency[0] ? cat->currency : "USD");
        copy(r->sym, sizeof r->sym, cat->currency[0] ? cat->currency : "$");
        r->digits = 2;
    }

    // TRANSLATORS: how numbers look in your region: the digit groups and the decimal mark.
    number_style s = pack_number(i18n_gettext("locale", "1,234.5"));
    copy(r->dec, sizeof r->dec, s.dec);
    copy(r->grp, sizeof r->grp, s.grp);
    r->group = s.group;
    r->group2 = s.group2;
    // Money marks start as the number marks, for a money picture without ¤.
    copy(r->mdec, sizeof r->mdec, s.dec);
    copy(r->mgrp, sizeof r->mgrp, s.grp);
    // TRANSLATORS: how amounts of money look in your region; ¤ stands for the currency symbol.
    pack_money(r, i18n_gettext("locale", "¤1,234.50"));
    // TRANSLATORS: the date picture: yyyy year, yy its last two digits, MM or M month, dd or d day.
    copy(r->date, sizeof r->date, i18n_gettext("locale", "yyyy-MM-dd"));
    // TRANSLATORS: time pictures: HH or H hours 0-23, hh or h hours 1-12, mm minutes, ss
    // seconds, tt the texts for AM and PM.
    copy(r->time, sizeof r->time, i18n_gettext("locale", "HH:mm:ss"));
    copy(r->time_short, sizeof r->time_short, i18n_gettext("locale", "HH:mm"));
    copy(x->am, sizeof x->am, i18n_gettext("locale", "AM"));
    copy(x->pm, sizeof x->pm, i18n_gettext("locale", "PM"));
    // Symbols are translated for each unit in the table at this moment, so the texts match the
    // catalogue this slot was built from.
    for (int i = 0; i < n_units; i++) x->sym[i] = i18n_gettext("unit", units[i].symbol);
    r->imperial = !strcmp(cat->units, "imperial");
    // The name stays empty for "auto" and "lang".
    if (strcmp(region, "auto") && strcmp(region, "lang")) copy(r->name, sizeof r->name, region);

    // The first three characters are raised to ASCII upper case, so "eur" becomes "EUR".
    if (strcmp(cur_choice, "auto") && cur_choice[0]) {
        char code[4] = {};
        for (int i = 0; i < 3 && cur_choice[i]; i++)
            code[i] = cur_choice[i] >= 'a' && cur_choice[i] <= 'z' ? (char)(cur_choice[i] - 32) : cur_choice[i];
        // The same code as the catalogue's keeps its local symbol. Another code takes the plain
        // symbol, or the code itself with 2 digits when unlisted.
        if (strcmp(code, r->cur)) {
            const currency *c = currency_of(code);
            copy(r->cur, sizeof r->cur, code);
            copy(r->sym, sizeof r->sym, c ? c->plain : code);
            r->digits = c ? c->digits : 2;
        }
    }
    // An explicit symbol setting wins over both.
    if (symbol[0]) copy(r->sym, sizeof r->sym, symbol);

    L.rate.store(rate_of(rate), std::memory_order_relaxed);
    // "auto" follows the catalogue. Any other choice is looked up by id, the last match winning,
    // and an unknown id gives metric.
    int system = r->imperial ? 1 : 0;
    if (strcmp(unit_choice, "auto")) {
        system = 0;
        for (int i = 0; i < n_systems; i++)
            if (!strcmp(systems[i].id, unit_choice)) system = i;
    }
    L.system.store(system, std::memory_order_relaxed);
}

static void loc_rebuild(void)
{
    plat_mutex_lock(loc_lock());
    // Checked again under the lock, so threads that all found the state stale in ensure cause one
    // rebuild.
    if (L.valid.load(std::memory_order_acquire) &&
        L.serial_seen.load(std::memory_order_acquire) == i18n_serial()) {
        plat_mutex_unlock(loc_lock());
        return;
    }
    // The state serves every thread, so its texts are the language's even when this thread is
    // writing English records.
    int english = 0;
    // The English nesting depth is counted and fully unwound, then restored to the same depth
    // after filling.
    while (i18n_english()) {
        i18n_english_end();
        english++;
    }
    // The serial is read before filling. If the catalogue changes meanwhile, the stored serial is
    // older and the next ensure rebuilds again.
    int32_t serial = i18n_serial();
    // Fill the slot readers are not taking.
    int fill = 1 - L.in_use.load(std::memory_order_relaxed);
    if (!L.tables_made) {
        make_tables();
        L.tables_made = true;
    }
    fill_region(&L.slot[fill], &L.texts[fill]);
    while (english--) i18n_english_begin();

    // in_use is published with release after the slot is complete, so a reader that loads it with
    // acquire sees the whole record; valid is set last.
    L.in_use.store(fill, std::memory_order_release);
    L.rebuilds.fetch_add(1, std::memory_order_relaxed);
    L.serial_seen.store(serial, std::memory_order_release);
    L.valid.store(true, std::memory_order_release);
    plat_mutex_unlock(loc_lock());
}

// Fast path with no lock: it rebuilds only after loc_refresh or a catalogue change.
static inline void ensure(void)
{
    if (L.valid.load(std::memory_order_acquire) &&
        L.serial_seen.load(std::memory_order_relaxed) == i18n_serial())
        return;
    loc_rebuild();
}

// Clearing valid makes the next ensure rebuild, even when the catalogue serial is unchanged.
void loc_refresh(void)
{
    L.valid.store(false, std::memory_order_release);
    ensure();
}

// The count of rebuilds, not the catalogue's serial; a caller can compare two values to learn
// whether formats may have changed.
int32_t loc_serial(void)
{
    ensure();
    return L.rebuilds.load(std::memory_order_relaxed);
}

// The slot this points at is refilled by the rebuild after next.
const loc_region_info *loc_region(void)
{
    ensure();
    return &L.slot[L.in_use.load(std::memory_order_acquire)];
}

const char *const *loc_regions(int32_t *count)
{
    if (count) *count = (int32_t)(sizeof REGIONS / sizeof REGIONS[0]);
    return REGIONS;
}

double loc_rate(void)
{
    ensure();
    return L.rate.load(std::memory_order_relaxed);
}

// ---- numbers and money ---------------------------------------------------------------------------

static size_t put(char *buf, size_t size, size_t at, const char *text, size_t n)
{
    // Nothing is written once only the terminator's byte is left. Otherwise the text is cut to fit
    // and the new end is returned, so calls chain.
    if (at + 1 >= size) return at;
    if (n > size - 1 - at) n = size - 1 - at;
    memcpy(buf + at, text, n);
    buf[at + n] = 0;
    return at + n;
}

static size_t put(char *buf, size_t size, size_t at, const char *text)
{
    return put(buf, size, at, text, strlen(text));
}

// NaN gives a dash, +∞ "∞" and −∞ "−∞".
static const char *not_finite(double v) { return std::isnan(v) ? "—" : v > 0 ? "∞" : "−∞"; }

// Digits as "%.*f" printed them (no sign), grouped, with the region's mark.
static void group_digits(char *buf, size_t size, bool negative, const char *digits, const char *mark,
                         const char *grp, int group, int group2)
{
    const char *point = strchr(digits, '.');
    size_t int_len = point ? (size_t)(point - digits) : strlen(digits);
    // True when the text has only zeros and a point, so a value that rounds to zero gets no minus.
    bool zero = strspn(digits, "0.") == strlen(digits);
    size_t at = 0;
    buf[0] = 0;
    if (negative && !zero) at = put(buf, size, at, "-", 1);
    size_t grp_len = strlen(grp), int_bytes = 0;
    // The integer digits plus group marks are held to 95 bytes.
    for (size_t i = 0; i < int_len && int_bytes < 95; i++) {
        at = put(buf, size, at, digits + i, 1);
        int_bytes++;
        // How many integer digits still follow this one.
        size_t right = int_len - 1 - i;
        // A mark goes after this digit when exactly `group` digits remain, or further left when
        // the remainder past the first group is a multiple of group2. Trace "1234567" with 3 and
        // 2: "12,34,567". No mark appears when the integer part is no longer than `group`.
        bool sep = group > 0 && grp_len && int_len > (size_t)group && right > 0 &&
                   (right == (size_t)group ||
                    (right > (size_t)group && group2 > 0 && (right - (size_t)group) % (size_t)group2 == 0));
        if (sep && int_bytes + grp_len <= 95) {
            at = put(buf, size, at, grp, grp_len);
            int_bytes += grp_len;
        }
    }
    if (point) {
        // The printed "." becomes the region's mark; the fraction digits are copied unchanged.
        at = put(buf, size, at, mark);
        put(buf, size, at, point + 1);
    }
}

static void fmt_number(char *buf, size_t size, int decimals, const char *mark, const char *grp,
                       int group, int group2, double v)
{
    if (!std::isfinite(v)) {
        put(buf, size, 0, not_finite(v));
        return;
    }
    char digits[400];
    // Decimals are held to 0..9. 400 bytes holds the widest "%.9f" of a finite double, about 309
    // integer digits plus the fraction.
    snprintf(digits, sizeof digits, "%.*f", decimals < 0 ? 0 : decimals > 9 ? 9 : decimals, std::fabs(v));
    group_digits(buf, size, v < 0, digits, mark, grp, group, group2);
}

char *loc_int(char *buf, size_t size, int64_t value)
{
    if (!buf || !size) return buf;
    const loc_region_info *r = loc_region();
    char digits[24];
    // Negating in unsigned arithmetic also covers INT64_MIN, giving 9223372036854775808.
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    snprintf(digits, sizeof digits, "%llu", (unsigned long long)magnitude);
    group_digits(buf, size, value < 0, digits, r->dec, r->grp, r->group, r->group2);
    return buf;
}

char *loc_num(char *buf, size_t size, int32_t decimals, double value)
{
    if (!buf || !size) return buf;
    const loc_region_info *r = loc_region();
    fmt_number(buf, size, decimals, r->dec, r->grp, r->group, r->group2, value);
    return buf;
}

char *loc_money(char *buf, size_t size, double amount)
{
    if (!buf || !size) return buf;
    const loc_region_info *r = loc_region();
    if (!std::isfinite(amount)) {
        put(buf, size, 0, not_finite(amount));
        return buf;
    }
    char number[128];
    // The magnitude is formatted with the money marks and the currency's digits, but with the
    // number picture's group sizes.
    fmt_number(number, sizeof number, r->digits, r->mdec, r->mgrp, r->group, r->group2, std::fabs(amount));
    // The minus is kept only when the amount does not print as all zeros and marks, so -0.004 in a
    // 2-digit currency prints "$0.00".
    bool negative = amount < 0 && strspn(number, "0.,") != strlen(number);
    // The space between amount and symbol is a UTF-8 no-break space.
    const char *sep = r->space ? "\u00A0" : "";
    // The minus always leads, before the symbol or the number: "-$1,234.50" or "-1 234,50 €".
    snprintf(buf, size, "%s%s%s%s", negative ? "-" : "", r->after ? number : r->sym, sep,
             r->after ? r->sym : number);
    return buf;
}

// Result in this thread's ring; anything past RING_BYTES is cut.
const char *loc_money_s(double amount) { return loc_money(ring_next(), RING_BYTES, amount); }

// ---- dates, times and durations ---------------------------------------------------------------

static size_t put_int(char *buf, size_t size, size_t at, int value, bool two)
{
    char text[16];
    // `two` pads to two digits with a zero.
    snprintf(text, sizeof text, two ? "%02d" : "%d", value);
    return put(buf, size, at, text);
}

// Writes `t` by a picture such as "dd.MM.yyyy" or "h:mm tt", run by run.
static void picture(char *buf, size_t size, const char *pic, const tm *t, const slot_texts *x)
{
    size_t at = 0;
    buf[0] = 0;
    // Stops once the buffer is full.
    for (const char *p = pic; *p && at + 1 < size;) {
        // Quoted text is copied literally, up to 39 bytes; an unclosed quote takes the rest of the
        // picture.
        if (*p == '\'') {
            const char *close = strchr(p + 1, '\'');
            size_t n = close ? (size_t)(close - p - 1) : strlen(p + 1);
            at = put(buf, size, at, p + 1, n < 39 ? n : 39);
            p = close ? close + 1 : p + 1 + n;
            continue;
        }
        char c = *p;
        size_t run = 1;
        while (p[run] == c) run++;
        // 0 and 12 both become 12.
        int hour12 = t->tm_hour % 12 ? t->tm_hour % 12 : 12;
        switch (c) {
        case 'y':
            // One or two y's print the last two digits padded; three or more print the full year.
            at = run <= 2 ? put_int(buf, size, at, (t->tm_year + 1900) % 100, true)
                          : put_int(buf, size, at, t->tm_year + 1900, false);
            break;
        // Months are numbers only, padded for two or more M's.
        case 'M': at = put_int(buf, size, at, t->tm_mon + 1, run > 1); break;
        case 'd':
            // A run longer than two d's prints nothing.
            if (run <= 2) at = put_int(buf, size, at, t->tm_mday, run == 2);
            break;
        case 'H': at = put_int(buf, size, at, t->tm_hour, run > 1); break;
        case 'h': at = put_int(buf, size, at, hour12, run > 1); break;
        case 'm': at = put_int(buf, size, at, t->tm_min, run > 1); break;
        case 's': at = put_int(buf, size, at, t->tm_sec, run > 1); break;
        // A "t" run of any length prints the slot's AM or PM text.
        case 't': at = put(buf, size, at, t->tm_hour < 12 ? x->am : x->pm); break;
        // Other characters are copied as a run, at most 39 bytes of it, and the whole run is
        // skipped.
        default: at = put(buf, size, at, p, run < 39 ? run : 39); break;
        }
        p += run;
    }
}

static bool local_time(double t, tm *out)
{
    // Non-finite values or values beyond 1e15 seconds are refused. floor makes -0.5 mean one
    // second before the epoch.
    if (!std::isfinite(t) || std::fabs(t) > 1e15) return false;
    time_t whole = (time_t)std::floor(t);
    return localtime_r(&whole, out) != nullptr;
}

static char *when(char *buf, size_t size, double t, int which)
{
    if (!buf || !size) return buf;
    ensure();
    // in_use is read once, so the picture and the AM and PM texts come from the same slot. which:
    // 0 date, 1 time with seconds, 2 short time.
    int s = L.in_use.load(std::memory_order_acquire);
    const loc_region_info *r = &L.slot[s];
    tm lt;
    // A time that cannot be represented prints a dash.
    if (!local_time(t, &lt)) {
        put(buf, size, 0, "—");
        return buf;
    }
    picture(buf, size, which == 0 ? r->date : which == 1 ? r->time : r->time_short, &lt, &L.texts[s]);
    return buf;
}

char *loc_date(char *buf, size_t size, double t) { return when(buf, size, t, 0); }

char *loc_time(char *buf, size_t size, bool seconds, double t) { return when(buf, size, t, seconds ? 1 : 2); }

char *loc_datetime(char *buf, size_t size, double t)
{
    if (!buf || !size) return buf;
    // Each part is cut to 47 bytes and the two are joined by one ASCII space.
    char date[48], time[48];
    loc_date(date, sizeof date, t);
    loc_time(time, sizeof time, true, t);
    snprintf(buf, size, "%s %s", date, time);
    return buf;
}

char *loc_duration(char *buf, size_t size, double seconds)
{
    if (!buf || !size) return buf;
    // Negative, zero and NaN all print as "0.0 s".
    double s = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    if (s > 1e11) s = 1e11;   // keeps the hours within an int
    if (s < 60) {
        tr_snprintf(buf, size, i18n_gettext(nullptr, "%.1f s"), s);
    } else if (s < 3600) {
        // Rounded to whole seconds: 125.4 gives "2 min 05 s".
        int whole = (int)std::floor(s + 0.5);
        tr_snprintf(buf, size, i18n_gettext(nullptr, "%d min %02d s"), whole / 60, whole % 60);
    } else {
        // Rounded to whole minutes: 7384 s gives 123 minutes, "2 h 03 min".
        long long minutes = (long long)std::floor(s / 60 + 0.5);
        tr_snprintf(buf, size, i18n_gettext(nullptr, "%d h %02d min"), (int)(minutes / 60), (int)(minutes % 60));
    }
    return buf;
}

// ---- quantities --------------------------------------------------------------------------------

const unit_def *loc_unit(unsigned int kind)
{
    // A kind out of range gives units[0]. A thread in English mode always gets metric, and others
    // get the current system.
    ensure();
    if (kind >= Q_KINDS) return &units[0];
    int sys = i18n_english() ? 0 : L.system.load(std::memory_order_relaxed);
    int u = systems[sys].unit[kind];
    return &units[u < 0 ? 0 : u];
}

// The unit's symbol as shown on this thread.
static const char *shown_symbol(const unit_def *u)
{
    // English threads see the table's symbol; others see the slot's translation, found by the
    // unit's index, so u must point into units.
    if (i18n_english()) return u->symbol;
    const char *s = L.texts[L.in_use.load(std::memory_order_acquire)].sym[u - units];
    return s ? s : u->symbol;
}

static int clamp_dec(int d) { return d < 0 ? 0 : d > 9 ? 9 : d; }

// "%.*f" of a displayed value without "-0.00"; "—" when it is not finite.
static size_t fixed(char *buf, size_t size, int decimals, double v)
{
    // A non-finite value prints a dash.
    if (!std::isfinite(v)) return put(buf, size, 0, "—");
    int n = snprintf(buf, size, "%.*f", clamp_dec(decimals), v);
    if (n < 0) return 0;
    // len is what ends up in buf, cut to its size.
    size_t len = (size_t)n < size ? (size_t)n : size - 1;
    // A minus followed only by zeros and a point is removed: -0.001 at 2 decimals prints "0.00".
    if (buf[0] == '-' && strspn(buf + 1, "0.") == len - 1) {
        memmove(buf, buf + 1, len);
        len--;
    }
    return len;
}

void loc_gnum(char *buf, size_t size, const unit_def *u, double shown)
{
    if (!std::isfinite(shown)) {
        put(buf, size, 0, "—");
        return;
    }
    // Base units print with "%g", six significant digits.
    if (u->factor == 1 && u->offset == 0) {
        snprintf(buf, size, "%g", shown);
        return;
    }
    // Converted units print dshift + 3 decimals with trailing zeros and a bare point trimmed: 10
    // mm in inches is "%.4f" of 0.3937008, giving "0.3937", and 25.4 mm gives "1".
    snprintf(buf, size, "%.*f", clamp_dec(u->dshift + 3), shown);
    if (char *point = strchr(buf, '.')) {
        char *end = point + strlen(point);
        while (end > point + 1 && end[-1] == '0') end--;
        if (end == point + 1) end = point;
        *end = 0;
    }
    // A negative zero prints as "0".
    if (!strcmp(buf, "-0")) put(buf, size, 0, "0");
}

// Number, a space and the symbol, as one text cut to the buffer.
static char *with_symbol(char *buf, size_t size, const char *number, size_t len, const unit_def *u)
{
    // Number, an ASCII space and this thread's symbol, cut to the buffer.
    size_t at = put(buf, size, 0, number, len);
    at = put(buf, size, at, " ", 1);
    put(buf, size, at, shown_symbol(u));
    return buf;
}

// A kind out of range gives an empty text.
const char *q_name(unsigned int kind) { return kind < Q_KINDS ? KIND_KEYS[kind] : ""; }

const char *q_system(void)
{
    ensure();
    return systems[i18n_english() ? 0 : L.system.load(std::memory_order_relaxed)].id;
}

int32_t q_systems(void)
{
    ensure();
    return n_systems;
}

const char *q_system_at(int32_t index)
{
    ensure();
    return index >= 0 && index < n_systems ? systems[index].id : "";
}

// True for any length unit other than "mm", including a file system's, while q_sizes_inch needs
// exactly "in".
bool q_imperial(void) { return strcmp(loc_unit(Q_LEN)->id, "mm") != 0; }

bool q_sizes_inch(void) { return !strcmp(loc_unit(Q_LEN)->id, "in"); }

const char *q_unit(unsigned int kind) { return loc_unit(kind)->id; }

const char *q_sym(unsigned int kind) { return shown_symbol(loc_unit(kind)); }

double q_to(unsigned int kind, double base)
{
    const unit_def *u = loc_unit(kind);
    // Base to shown: 25.4 mm gives 1 in, and 100 °C gives 212 °F.
    return base * u->factor + u->offset;
}

double q_from(unsigned int kind, double shown)
{
    const unit_def *u = loc_unit(kind);
    // Shown to base: (212 - 32) / 1.8 gives 100. Every table unit has a positive factor.
    return (shown - u->offset) / u->factor;
}

// Decimals as shown: 2 for length in inches gives 3.
int q_dec(unsigned int kind, int decimals) { return clamp_dec(decimals + loc_unit(kind)->dshift); }

char *q_num(char *buf, size_t size, unsigned int kind, int decimals, double value)
{
    if (!buf || !size) return buf;
    const unit_def *u = loc_unit(kind);
    // The digits do not use the region's marks or grouping.
    fixed(buf, size, decimals + u->dshift, value * u->factor + u->offset);
    return buf;
}

char *q_fmt(char *buf, size_t size, unsigned int kind, int decimals, double value)
{
    if (!buf || !size) return buf;
    const unit_def *u = loc_unit(kind);
    char number[48];
    // Example with inches: kind Q_LEN, 2 decimals, 25.4 gives "1.000 in".
    size_t len = fixed(number, sizeof number, decimals + u->dshift, value * u->factor + u->offset);
    return with_symbol(buf, size, number, len, u);
}

char *q_frac(char *buf, size_t size, double inches)
{
    // Returns null unless the value is in (0, 1000000] and within 0.0001 of a multiple of 1/64.
    if (!buf || !size || !std::isfinite(inches) || inches <= 0 || inches > 1000000) return nullptr;
    long n = std::lround(inches * 64);
    if (n == 0 || std::fabs(inches - (double)n / 64) >= 0.0001) return nullptr;
    long whole = n / 64, num = n % 64, den = 64;
    // The fraction is reduced by halving: 0.375 is 24/64, printed as 3/8".
    while (num && num % 2 == 0) {
        num /= 2;
        den /= 2;
    }
    // Whole inches print as 2"; 1.5 prints as 1 1/2".
    if (!num) snprintf(buf, size, "%ld\"", whole);
    else if (n < 64) snprintf(buf, size, "%ld/%ld\"", num, den);
    else snprintf(buf, size, "%ld %ld/%ld\"", whole, num, den);
    return buf;
}

const char *Q(unsigned int kind, int decimals, double value)
{
    // Result in this thread's ring, valid until the thread's sixteenth later ring call.
    return q_fmt(ring_next(), RING_BYTES, kind, decimals, value);
}

const char *Qn(unsigned int kind, int decimals, double value)
{
    return q_num(ring_next(), RING_BYTES, kind, decimals, value);
}

const char *Qgn(unsigned int kind, double value)
{
    const unit_def *u = loc_unit(kind);
    char *out = ring_next();
    loc_gnum(out, RING_BYTES, u, value * u->factor + u->offset);
    return out;
}

const char *Qg(unsigned int kind, double value)
{
    const unit_def *u = loc_unit(kind);
    char number[48];
    loc_gnum(number, sizeof number, u, value * u->factor + u->offset);
    return with_symbol(ring_next(), RING_BYTES, number, strlen(number), u);
}

static bool inch_sizes(unsigned int kind) { return kind == Q_LEN && q_sizes_inch(); }

const char *Qsize(unsigned int kind, double value)
{
    // Kinds other than length, or length in other units, take the general form with a symbol.
    if (!inch_sizes(kind)) return Qg(kind, value);
    char *out = ring_next();
    // A size that is not an exact 1/64 falls back to 3 + dshift decimals, four in inches, with the
    // symbol.
    if (q_frac(out, RING_BYTES, q_to(kind, value))) return out;
    return q_fmt(out, RING_BYTES, kind, 3, value);
}

// Outside inch sizes the result carries no symbol.
const char *Qdia(unsigned int kind, double value) { return inch_sizes(kind) ? Qsize(kind, value) : Qgn(kind, value); }

const char *Qmargin(bool computing, double value)
{
    char *out = ring_next();
    // A negative or non-finite value prints a status text, the one chosen by `computing`.
    // Otherwise it prints two decimals with no unit or region marks.
    if (!std::isfinite(value) || value < 0)
        put(out, RING_BYTES, 0,
            computing ? i18n_gettext("margin", "computing…") : i18n_gettext("margin", "unknown"));
    else
        snprintf(out, RING_BYTES, "%.2f", value);
    return out;
}

const char *Qdims(int decimals, double x, double y, double z)
{
    // In inch sizes each part carries its own symbol; this uses three or four ring buffers of the
    // thread.
    if (inch_sizes(Q_LEN)) {
        // A negative z means a two-dimensional size.
        const char *a = Qsize(Q_LEN, x), *b = Qsize(Q_LEN, y), *c = z < 0 ? nullptr : Qsize(Q_LEN, z);
        char *out = ring_next();
        if (c) snprintf(out, RING_BYTES, "%s × %s × %s", a, b, c);
        else snprintf(out, RING_BYTES, "%s × %s", a, b);
        return out;
    }
    const unit_def *u = loc_unit(Q_LEN);
    char part[3][24];
    double v[3] = {x, y, z};
    for (int i = 0; i < 3; i++) {
        // A negative `decimals` picks the general form; otherwise the fixed form with the unit's
        // dshift. Each part is cut to 23 bytes.
        if (decimals < 0) loc_gnum(part[i], sizeof part[i], u, v[i] * u->factor + u->offset);
        else fixed(part[i], sizeof part[i], decimals + u->dshift, v[i] * u->factor + u->offset);
    }
    char *out = ring_next();
    // Outside inch sizes the symbol is written once, at the end.
    if (z < 0) snprintf(out, RING_BYTES, "%s × %s %s", part[0], part[1], shown_symbol(u));
    else snprintf(out, RING_BYTES, "%s × %s × %s %s", part[0], part[1], part[2], shown_symbol(u));
    return out;
}

// ---- the browser view's locale members -----------------------------------------------------------

static void member(jb_buf *b, const char *key, const char *text, bool first = false)
{
    // Every member but the first is preceded by a comma.
    jb_putf(b, first ? "\"%s\":" : ",\"%s\":", key);
    jb_str(b, text);
}

// Writes the "region" and "units" members without enclosing braces, for a caller's object. in_use
// is read once, so region and AM and PM texts come from one slot. Units and system follow this
// thread's English mode.
void loc_json(jb_buf *b)
{
    ensure();
    int s = L.in_use.load(std::memory_order_acquire);
    const loc_region_info *r = &L.slot[s];
    jb_puts(b, "\"region\":{");
    member(b, "name", r->name, true);
    member(b, "display", r->display);
    member(b, "dec", r->dec);
    member(b, "grp", r->grp);
    jb_putf(b, ",\"group\":%d,\"group2\":%d", r->group, r->group2);
    member(b, "cur", r->cur);
    member(b, "sym", r->sym);
    jb_putf(b, ",\"digits\":%d,\"after\":%s,\"space\":%s,\"paren\":%s", r->digits,
            r->after ? "true" : "false", r->space ? "true" : "false", r->paren ? "true" : "false");
    member(b, "mdec", r->mdec);
    member(b, "mgrp", r->mgrp);
    member(b, "date", r->date);
    member(b, "time", r->time);
    member(b, "time_short", r->time_short);
    member(b, "am", L.texts[s].am);
    member(b, "pm", L.texts[s].pm);
    jb_puts(b, ",\"rate\":");
    jb_num(b, L.rate.load(std::memory_order_relaxed));
    jb_puts(b, "},\"units\":{");
    member(b, "system", q_system(), true);
    jb_puts(b, ",\"q\":{");
    // Every kind is written, each with its unit's id, shown symbol, factor (f), offset (o) and
    // dshift (d).
    for (unsigned k = 0; k < Q_KINDS; k++) {
        const unit_def *u = loc_unit(k);
        jb_putf(b, k ? ",\"%s\":{" : "\"%s\":{", KIND_KEYS[k]);
        member(b, "id", u->id, true);
        member(b, "sym", shown_symbol(u));
        jb_puts(b, ",\"f\":");
        jb_num(b, u->factor);
        jb_puts(b, ",\"o\":");
        jb_num(b, u->offset);
        jb_putf(b, ",\"d\":%d}", u->dshift);
    }
    jb_puts(b, "}}");
}
