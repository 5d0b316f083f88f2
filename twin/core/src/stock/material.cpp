// Material names: the built-in table of the names a catalogue material carries in national
// standards and in the trade, and the loose comparison that finds them.
#include "stock/material.h"

#include <cstring>

// Indices into g_std, in the same order; alias_name::standard holds one of them, and
// material_std_id maps it back to its label.
enum { GB, GB_OLD, EN, WNR, DIN_OLD, AA, AISI_SAE, UNS, JIS, ASTM, TRADE, GENERIC };

// One name in one standard; closest is set only by the C marker in the table and is handed out
// unchanged by material_alias_tag and material_aliases.
struct alias_name {
    const char *name = nullptr;
    int standard = 0;
    bool closest = false;
};

// A row lists its own code first; its list ends at the first empty slot.
struct material_alias_t {
    const char *code;
    // At most 20 names per row; the slots left out keep a null name, and every loop over a row
    // stops at the first of them.
    alias_name names[20];
};

// C expands to true, so a third initializer sets closest; it is undefined again right after the
// table.
#define C true
static const material_alias_t g_alias[] = {
    {"6061-T6",
     {{"6061-T6", AA},       {"6061", AA},          {"6061-T651", AA},  {"AA6061", AA},   {"AA6061-T6", AA},
      {"A6061", JIS},        {"A6061-T6", JIS},     {"EN AW-6061", EN}, {"EN AW-6061-T6", EN}, {"AW-6061", EN},
      {"AlMg1SiCu", EN},     {"3.3211", WNR},       {"A96061", UNS},    {"UNS A96061", UNS}, {"Al6061", TRADE},
      {"Al6061-T6", TRADE}}},
    {"7075-T6",
     {{"7075-T6", AA},       {"7075", AA},          {"7075-T651", AA},  {"AA7075", AA},   {"AA7075-T6", AA},
      {"A7075", JIS},        {"A7075-T6", JIS},     {"EN AW-7075", EN}, {"EN AW-7075-T6", EN}, {"AW-7075", EN},
      {"AlZn5.5MgCu", EN},   {"3.4365", WNR},       {"A97075", UNS},    {"UNS A97075", UNS}, {"Al7075", TRADE},
      {"Al7075-T6", TRADE}}},
    {"ADC12", {{"ADC12", JIS}, {"YL113", GB}, {"A383", ASTM, C}, {"EN AC-46100", EN, C}, {"AC-46100", EN, C}}},
    {"HPb59-1",
     {{"HPb59-1", GB}, {"CuZn40Pb2", EN}, {"CW617N", WNR}, {"C37700", UNS}, {"C3771", JIS}, {"C36000", UNS, C},
      {"CuZn36Pb3", EN, C}, {"CW603N", WNR, C}, {"CuZn39Pb3", EN, C}, {"CW614N", WNR, C}, {"C38500", UNS, C},
      {"C3604", JIS, C}}},
    {"H59", {{"H59", GB}, {"CuZn40", EN}, {"CW509L", WNR}, {"C28000", UNS}, {"C2801", JIS}}},
    {"T2", {{"T2", GB}, {"Cu-ETP", EN}, {"CW004A", WNR}, {"C11000", UNS}, {"C1100", JIS}, {"C110", TRADE}}},
    {"Q235",
     {{"Q235", GB}, {"Q235A", GB}, {"Q235B", GB}, {"A3钢", GB_OLD}, {"S235JR", EN}, {"S235", EN}, {"1.0038", WNR},
      {"St37-2", DIN_OLD}, {"St37", DIN_OLD}, {"SS400", JIS}, {"A36", ASTM, C}}},
    {"45",
     {{"45", GB}, {"45#", GB}, {"45钢", GB}, {"45号钢", GB}, {"C45", EN}, {"C45E", EN}, {"1.0503", WNR},
      {"1.1191", WNR}, {"Ck45", DIN_OLD}, {"1045", AISI_SAE}, {"AISI 1045", AISI_SAE}, {"SAE 1045", AISI_SAE},
      {"G10450", UNS}, {"S45C", JIS}}},
    {"304",
     {{"304", AISI_SAE}, {"AISI 304", AISI_SAE}, {"SUS304", JIS}, {"18/8", TRADE}, {"SS304", TRADE}, {"1.4301", WNR},
      {"X5CrNi18-10", EN}, {"S30400", UNS}, {"06Cr19Ni10", GB}, {"0Cr18Ni9", GB_OLD}}},
    {"HT200",
     {{"HT200", GB}, {"EN-GJL-200", EN}, {"GJL-200", EN}, {"0.6020", WNR}, {"GG20", DIN_OLD}, {"GG-20", DIN_OLD},
      {"FC200", JIS}, {"A48 Class 30", ASTM, C}, {"Class 30", ASTM, C}}},
    {"POM",
     {{"POM", GENERIC}, {"POM-C", GENERIC}, {"POM-H", GENERIC}, {"acetal", GENERIC}, {"polyoxymethylene", GENERIC},
      {"Delrin", TRADE}}},
    {"PMMA",
     {{"PMMA", GENERIC}, {"acrylic", GENERIC}, {"acrylic glass", GENERIC}, {"Plexiglas", TRADE},
      {"Plexiglass", TRADE}, {"Perspex", TRADE}}},
    {"PA6", {{"PA6", GENERIC}, {"nylon 6", GENERIC}, {"polyamide 6", GENERIC}, {"nylon", GENERIC}}},
    {"HDPE", {{"HDPE", GENERIC}, {"PE-HD", GENERIC}, {"PEHD", GENERIC}}},
    {"MDF", {{"MDF", GENERIC}}},
    {"hardwood", {{"hardwood", GENERIC}, {"beech", GENERIC}, {"oak", GENERIC}}},
    {"wax", {{"wax", GENERIC}, {"machining wax", GENERIC}, {"machinable wax", GENERIC}}},
};
#undef C
// ROWS is counted from the table itself; KEY is the longest normalized key in bytes, so key
// buffers are KEY + 1 to hold the terminator.
enum { ROWS = sizeof g_alias / sizeof g_alias[0], KEY = 47 };

// Must keep the enum's order; its 12 labels are the bound material_std_id checks.
static const char *const g_std[] = {"GB",      "GB_OLD", "EN",  "WNR", "DIN_OLD", "AA",
                                    "AISI_SAE", "UNS",    "JIS", "ASTM", "TRADE",  "GENERIC"};

// For example, "EN AW-6061" becomes "enaw6061", and "45#" becomes "45", so both spellings of a
// grade meet on one key.
static bool dropped(unsigned char c) { return c == ' ' || c == '\t' || c == '#' || c == '-' || c == '.' || c == '/' || c == '_'; }

// The comparison key: blanks, hyphens, dashes and the punctuation of grade names dropped,
// fullwidth ASCII made plain, ASCII capitals lowered; false when empty or longer than 47 bytes.
static bool norm_key(const char *name, char key[KEY + 1])
{
    // A null name is read as empty, so norm_key returns false for it.
    const unsigned char *p = (const unsigned char *)(name ? name : "");
    size_t n = 0;
    while (*p) {
        unsigned char c = *p;
        size_t step = 1;
        // UTF-8 no-break space, the bytes C2 A0, is skipped.
        if (c == 0xC2 && p[1] == 0xA0) {
            p += 2;
            continue;
        }
        // A three-byte UTF-8 sequence is decoded from the lead byte's low four bits and the next
        // two bytes' low six bits.
        if (c >= 0xE0 && c < 0xF0 && p[1] && p[2]) {
            unsigned cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            // Ideographic space, the hyphens and dashes U+2010 to U+2015, and the minus sign
            // U+2212 are dropped like ASCII blanks.
            if (cp == 0x3000 || (cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212) {
                p += 3;
                continue;
            }
            // Fullwidth U+FF01 to U+FF5E map to ASCII by subtracting 0xFEE0: U+FF21 becomes 0x41,
            // 'A', then lowered to 'a'. step 3 consumes all three bytes, and the mapped character
            // still passes the dropped test.
            if (cp >= 0xFF01 && cp <= 0xFF5E) c = (unsigned char)(cp - 0xFEE0), step = 3;
        }
        // Other bytes are copied one at a time, so the UTF-8 bytes of "钢" in "45钢" stay in its
        // key.
        if (step == 1 || c < 0x80) {
            if (!dropped(c)) {
                // A 48th kept byte makes the whole name fail, so longer names never match.
                if (n == KEY) return false;
                key[n++] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
            }
            p += step;
            continue;
        }
        p += step;
    }
    key[n] = 0;
    // A name made only of dropped characters, such as "--", yields no key.
    return n > 0;
}

// Returns a flat index counted over all rows in table order. The first equal key wins, so a later
// name with the same key is never returned. For example, "6061" gives 1. Every table name is
// normalized again on each call.
int material_match(const char *name)
{
    char want[KEY + 1], have[KEY + 1];
    if (!norm_key(name, want)) return -1;
    int index = 0;
    for (int r = 0; r < ROWS; r++)
        for (int i = 0; i < 20 && g_alias[r].names[i].name; i++, index++)
            if (norm_key(g_alias[r].names[i].name, have) && !strcmp(want, have)) return index;
    return -1;
}

// Walks the rows in the same order as material_match, counting index down, so its result maps back
// to the same entry. A negative or past-the-end index gives nullptr and leaves *code untouched.
static const alias_name *alias_at(int index, const char **code)
{
    for (int r = 0; r < ROWS && index >= 0; r++)
        for (int i = 0; i < 20 && g_alias[r].names[i].name; i++)
            if (index-- == 0) {
                if (code) *code = g_alias[r].code;
                return &g_alias[r].names[i];
            }
    return nullptr;
}

// For example, "S45C" gives the row code "45". An unmatched name gives nullptr.
const char *material_code(const char *name)
{
    const char *code = nullptr;
    int i = material_match(name);
    return i >= 0 && alias_at(i, &code) ? code : nullptr;
}

const char *material_alias_at(int index, const char **code)
{
    const alias_name *a = alias_at(index, code);
    return a ? a->name : nullptr;
}

// Returns false for an index outside the table, leaving both outputs untouched.
bool material_alias_tag(int index, int *standard, bool *closest)
{
    const alias_name *a = alias_at(index, nullptr);
    if (!a) return false;
    if (standard) *standard = a->standard;
    if (closest) *closest = a->closest;
    return true;
}

// code is compared exactly and case-sensitively, without norm_key. Any output array may be null.
// The return is 0 for a null or unknown code and for max of 0 or less.
int material_aliases(const char *code, const char **names, int *standards, bool *closest, int max)
{
    for (int r = 0; code && r < ROWS; r++) {
        if (strcmp(g_alias[r].code, code)) continue;
        int n = 0;
        for (int i = 0; i < 20 && g_alias[r].names[i].name && n < max; i++, n++) {
            if (names) names[n] = g_alias[r].names[i].name;
            if (standards) standards[n] = g_alias[r].names[i].standard;
            if (closest) closest[n] = g_alias[r].names[i].closest;
        }
        return n;
    }
    return 0;
}

// Any index outside 0 to 11 gives "?".
const char *material_std_id(int index) { return index >= 0 && index < 12 ? g_std[index] : "?"; }
