// The CAM self-test's catalogue checks: the standard cutters' specs and names, and the material
// table's names in other standards. Failures append one clause each to a bounded text, so the
// detail says every entry that went wrong, not only the first.
#include "cam_cli/selftest_catalog.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/builtin.h"
#include "cam/cam_gen.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/json.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "stock/tool_std.h"

namespace {

// Formats value into format, then reports whether the result occurs anywhere in text; a formatted
// pattern longer than 95 bytes is cut short and only that prefix is searched for.
bool sc_has(const char *text, const char *format, const char *value)
{
    char want[96];
    snprintf(want, sizeof want, format, value);
    return strstr(text, want) != nullptr;
}

// ---- the standard cutters ----------------------------------------------------------------------

const char *const sc_tools_name =
    "the standard cutters (tool_std.c, the windows' lists): 22 metric (5 of them H7 reamers), 15 inch (3 "
    "chucking reamers), each spec read and none twice; the inch ones' diameter, corner radius and "
    "stick-out multiples of 1/64\" and their names writing them as the approved mock-up does (the "
    "simplest fraction, the inch mark next to it: Ø1/4\", R1/32\", stick-out 5/8\"); the metric ones' names "
    "their millimetres; the small end mills (Ø1, Ø2, Ø1/32\", Ø1/16\") on a stepped shank and the four "
    "undercut cutters on theirs (round 17: Ø6 for the ER11), its diameter and reach in the name, the "
    "spec as the parser writes it; a spec without its stick-out finds its cutter, a straight Ø2 rod none; "
    "a reamer read as a drill with a 90 degree point, its class, six flutes";

// A length as the cutter's name writes it: a fraction of an inch, or "%g" mm; false when an inch
// length is not a multiple of 1/64".
bool sc_length(char out[24], double mm, bool inch)
{
    // An inch length passes only if inch_fraction can write it as a 1/64" fraction, so 6.35 gives
    // "1/4\"" and 6.3 gives false. A metric length is always written, as %g: 3 gives "3" and 6.35
    // gives "6.35".
    if (inch) return inch_fraction(out, mm) > 0;
    snprintf(out, 24, "%g", mm);
    return true;
}

// Entry i checked as the name and spec promise; counts what held.
bool sc_tool_entry(int i, int *metric, int *inch, int *shank)
{
    // tool_std_find on the entry's own spec must return i itself. A spec that appears twice in the
    // table finds the earlier index, so the later copy fails here.
    const tool_std_t &e = tool_std[i];
    stock_tool_t t;
    char err[300] = "";
    if (!stock_parse_tool(e.spec, &t, err, sizeof err) || tool_std_find(e.spec) != i) return false;
    char a[24], b[24];
    // For a stepped shank, the title must hold "shank Ø<shank> (reach <reach>, " in the entry's
    // units. The parser's rewritten spec must also match the table's spec text exactly.
    if (t.shank > 0) {
        if (!sc_length(a, t.shank, e.inch) || !sc_length(b, t.reach, e.inch)) return false;
        char want[96];
        snprintf(want, sizeof want, "shank Ø%s (reach %s, ", a, b);
        if (!strstr(e.title, want) || strcmp(t.spec, e.spec)) return false;
    }
    // Metric names carry the diameter and stick-out exactly as %g writes them.
    if (!e.inch) {
        snprintf(a, sizeof a, "%g", t.diameter);
        snprintf(b, sizeof b, "%g", t.stick_out);
        if (!sc_has(e.title, "Ø%s", a) || !sc_has(e.title, "stick-out %s", b)) return false;
    } else {
        // An inch cutter over 6.35 mm (1/4") fails; the 0.000000001 slack absorbs rounding in the
        // mm value. Its diameter and stick-out must both be 1/64" multiples, and the stick-out
        // must be followed by ")" in the title. A bull cutter's corner radius must also appear as
        // "R" and a fraction.
        if (t.diameter > 6.350000001 || !inch_fraction(a, t.diameter) || !inch_fraction(b, t.stick_out)) return false;
        if (!sc_has(e.title, "Ø%s", a) || !sc_has(e.title, "stick-out %s)", b)) return false;
        if (t.kind == TOOL_BULL && (!inch_fraction(a, t.corner) || !sc_has(e.title, "R%s", a))) return false;
    }
    // The counters move only once every test above has held. A stepped-shank cutter counts toward
    // both the shank total and its unit's total.
    if (t.shank > 0) ++*shank;
    ++*(e.inch ? inch : metric);
    return true;
}

// Expected index for each spec, with -1 for none. Specs that leave out a stick-out still map to a
// cutter ("flat 6 n2" to 0), while "flat 2 n2" and "flat 2 n2 L10" find nothing. The empty string,
// null and a diameter not in the table also find nothing.
bool sc_lookups_hold(void)
{
    struct {
        const char *spec;
        int index;
    } cases[] = {
        {"flat 6 n2", 0},       {"flat 6.35 n2", 17}, {"flat 3.175 n1", 22}, {"flat 2 n2 s4 l6", 3},
        {"flat 7 n2", -1},      {"", -1},             {nullptr, -1},         {"flat 2 n2 L10", -1},
        {"flat 2 n2", -1},
    };
    for (auto &c : cases)
        if (tool_std_find(c.spec) != c.index) return false;
    // Entry 2's stored spec must read exactly "flat 3 n2 L12", which ties the table's text to the
    // spelling the lookups above depend on.
    return !strcmp(tool_std[2].spec, "flat 3 n2 L12");
}

// "reamer 8 H7" must parse as a drill kind with the reamer flag set, fit "H7", a 90 degree point
// and 6 flutes. Its rewritten spec gains "n6". A plain "drill 8" must leave the reamer flag clear.
bool sc_reamer_holds(void)
{
    stock_tool_t t, d;
    char err[300];
    if (!stock_parse_tool("reamer 8 H7", &t, err, sizeof err) || !stock_parse_tool("drill 8", &d, err, sizeof err))
        return false;
    return t.kind == TOOL_DRILL && t.reamer && !strcmp(t.fit, "H7") && fabs(t.angle - 90) < 1e-9 && t.flutes == 6 &&
           !strcmp(t.spec, "reamer 8 H7 n6") && !d.reamer;
}

}   // namespace

// Converts to inches and rounds to the nearest 64th. The length is refused unless it lies within
// 0.0001" of that 64th. For example, 6.35 mm is 0.25", so n = 16, w = 0, num = 16 and den = 64;
// halving gives "1/4\"" with length 5. 28.575 mm gives n = 72, so "1 1/8\"", and 25.4 mm gives
// "1\"".
int inch_fraction(char out[24], double mm)
{
    out[0] = 0;
    double v = mm / 25.4;
    // Infinite, NaN and huge values are rejected before v * 64 is converted to long.
    if (!std::isfinite(v) || v > 1e12) return 0;
    long n = (long)floor(v * 64 + 0.5);
    // n <= 0 refuses zero, negative lengths and anything under half a 64th.
    if (n <= 0 || fabs(v - n / 64.0) >= 0.0001) return 0;
    long w = n / 64, num = n % 64, den = 64;
    int len;
    if (num == 0) {
        len = snprintf(out, 24, "%ld\"", w);
    } else {
        while (num % 2 == 0) num /= 2, den /= 2;
        len = w == 0 ? snprintf(out, 24, "%ld/%ld\"", num, den) : snprintf(out, 24, "%ld %ld/%ld\"", w, num, den);
    }
    if (len <= 0 || len >= 24) {   // a length too long to write is no fraction to show
        out[0] = 0;
        return 0;
    }
    return len;
}

// Each table entry is checked, and every failing one adds a clause. The spec is parsed a second
// time only to attach the parser's message when it did not read.
void tool_std_test(void)
{
    int metric = 0, inch = 0, shank = 0;
    st_text_t wrong = st_text(700);
    for (int i = 0; i < TOOL_STD_COUNT; i++) {
        if (sc_tool_entry(i, &metric, &inch, &shank)) continue;
        stock_tool_t t;
        char err[300] = "";
        bool read = stock_parse_tool(tool_std[i].spec, &t, err, sizeof err);
        // Each clause gives the title and the spec; the parse error follows only when the spec
        // failed to read.
        st_add(&wrong, " %s (%s)%s%s;", tool_std[i].title, tool_std[i].spec, read ? "" : ": ", read ? "" : err);
    }
    bool lookups = sc_lookups_hold(), reamer = sc_reamer_holds();
    // The counts must be exact: 22 metric, 15 inch and 8 on a stepped shank. A new or removed
    // entry therefore fails even if each entry is correct on its own.
    bool held = metric == 22 && inch == 15 && shank == 8 && lookups && reamer;
    check(sc_tools_name, held, "%d metric, %d inch, %d on a shank%s%s%s%s", metric, inch, shank,
          lookups ? "" : "; the lookup not as expected", reamer ? "" : "; the reamer not read as it should",
          wrong.len ? ":" : "", wrong.text);
}

namespace {

// ---- materials ---------------------------------------------------------------------------------

const char *const sc_alias_name =
    "a material's name in another standard read as the code of the machine's table (the nearest grade, "
    "for its cutting data): EN AW-6061, AL6061 (also typed full-width), S45C, C45E, 1.4301, SUS304, "
    "18/8, GG-20, CW617N ...; each code its own first name, no name of two codes, the generator's data "
    "for each; S45C generates as 45 (its header: as written S45C); a setup stores the code; C45+QT, "
    "6082, 316L stay unknown";
const char *const sc_tag_name =
    "each name of the material table tagged with the system it comes from (GB, old GB, EN, the material "
    "numbers, old DIN, AA, AISI / SAE, UNS, JIS, ASTM, the trade's, the generic) and whether it is only "
    "the closest grade there: material_aliases lists a code's names as the table has them, the code "
    "first in its own system; the first of a system as the mock-up shows it (304: 06Cr19Ni10, old "
    "0Cr18Ni9; 6061-T6: EN AW-6061, 3.3211; 45: C45, 1.0503; HT200: EN-GJL-200, GG20; ADC12: YL113, EN "
    "AC-46100); the 13 closest (A36, A383, EN AC-46100, A48 Class 30, the free-cutting brasses) and no "
    "other; the name a search finds (\"gg-20\": GG20)";

// These numbers are the system values that material_alias_tag reports. SC_SYSTEMS (12) is their
// count, so a report that covers every system gives a mask of 0xfff.
enum { SC_GB, SC_GB_OLD, SC_EN, SC_WNR, SC_DIN_OLD, SC_AA, SC_AISI_SAE, SC_UNS, SC_JIS, SC_ASTM, SC_TRADE, SC_GENERIC,
       SC_SYSTEMS };

// A slot 20 mm long cut 0.5 deep in the material; its program (the caller frees it) or null.
char *material_gen(const char *material, char err[800])
{
    // jb_str writes the material as a JSON string, with null written as the empty string. If the
    // built text is missing, job stays null and err reads "json: " followed by why.
    jb_buf b = {};
    jb_puts(&b, "{\"tool\": \"flat 6 n3 L20\", \"material\": ");
    jb_str(&b, material ? material : "");
    jb_puts(&b, ", \"features\": [{\"op\": \"slot\", \"x0\": 10, \"y0\": 10, \"x1\": 30, \"y1\": 10, \"depth\": 0.5}]}");
    char why[200] = "";
    json_node *job = b.text ? json_parse(b.text, why, sizeof why) : nullptr;
    jb_free(&b);
    if (!job) {
        snprintf(err, 800, "json: %s", why);
        return nullptr;
    }
    gen_info_t info;
    // The record gen_text fills is not needed and is freed at once. Only the program text and err
    // reach the caller.
    char *program = gen_text(job, "materials", &info, err, 800);
    gen_info_free(&info);
    json_free(job);
    return program;
}

// Names of other standards and the code each reads as (null: unknown).
const struct {
    const char *name, *code;
} sc_names[] = {
    {"EN AW-6061", "6061-T6"},
    {"en aw 6061 t6", "6061-T6"},
    {"AlMg1SiCu", "6061-T6"},
    {"3.3211", "6061-T6"},
    {"A6061-T6", "6061-T6"},
    {"AL6061", "6061-T6"},
    {"\xEF\xBC\xA1\xEF\xBC\xAC\xEF\xBC\x96\xEF\xBC\x90\xEF\xBC\x96\xEF\xBC\x91", "6061-T6"},   // full-width AL6061
    {"EN\xC2\xA0" "AW\xE2\x80\x91" "6061", "6061-T6"},   // a no-break space and a non-breaking hyphen
    {"AA7075", "7075-T6"},
    {"YL113", "ADC12"},
    {"EN AC-46100", "ADC12"},
    {"CW617N", "HPb59-1"},
    {"C36000", "HPb59-1"},
    {"cuzn39pb3", "HPb59-1"},
    {"CuZn40", "H59"},
    {"C2801", "H59"},
    {"Cu-ETP", "T2"},
    {"C1100", "T2"},
    {"S235JR", "Q235"},
    {"SS400", "Q235"},
    {"Q235-B", "Q235"},
    {"A3钢", "Q235"},
    {"S45C", "45"},
    {"C45E", "45"},
    {"1.0503", "45"},
    {"45#", "45"},
    {"45号钢", "45"},
    {"AISI1045", "45"},
    {"SUS304", "304"},
    {"1.4301", "304"},
    {"X5CrNi18-10", "304"},
    {"18/8", "304"},
    {"18-8", "304"},
    {"GG-20", "HT200"},
    {"FC200", "HT200"},
    {"A48 class 30", "HT200"},
    {"Delrin", "POM"},
    {"Plexiglas", "PMMA"},
    {"Nylon 6", "PA6"},
    {"PE-HD", "HDPE"},
    {"Beech", "hardwood"},
    {"machinable wax", "wax"},
    {"6082", nullptr},
    {"", nullptr},
    {"   ", nullptr},
    {"-./", nullptr},
    {"C45+QT", nullptr},
    {"1.4404", nullptr},
    {"316L", nullptr},
    {"A3", nullptr},
    {"brass", nullptr},
    {"钢", nullptr},
    {"a name far longer than any grade's - 6061 written out at length", nullptr},
};

// A null want holds only when got is null too; otherwise both strings must be equal.
bool sc_same_code(const char *got, const char *want)
{
    return want ? got && !strcmp(got, want) : !got;
}

// S45C's program is 45's with one header line more, and not 6061-T6's; C45+QT makes none.
bool sc_generator_holds(void)
{
    // All four calls share err. The C45+QT call comes last, so err holds that call's message when
    // the check at 270 reads it.
    char err[800];
    char *s45c = material_gen("S45C", err), *c45 = material_gen("45", err), *al = material_gen("6061-T6", err);
    char *qt = material_gen("C45+QT", err);
    bool held = !qt && strstr(err, "C45+QT") && s45c && c45 && al;
    if (held) {
        const char *line = "(material 45 - as written S45C)\n";
        const char *at = strstr(s45c, line);
        held = at != nullptr;
        if (held) {
            // head is the offset of the inserted header line. The S45C program must be exactly
            // 45's program with that line spliced in at head: n bytes longer, the same before it
            // and the same after it. 6061-T6 must produce a different program, so the material
            // really changes the output.
            size_t head = (size_t)(at - s45c), n = strlen(line);
            held = strlen(s45c) == strlen(c45) + n && !strncmp(s45c, c45, head) && !strcmp(at + n, c45 + head) &&
                   strcmp(c45, al) != 0;
        }
    }
    // free accepts null, so programs that were not generated need no test.
    free(s45c), free(c45), free(al), free(qt);
    return held;
}

// The machine's cutting table in force when the check began, put back at its end.
struct sc_table_t {
    // The row count of setup_n_materials() when the check began. Only more than one row leads the
    // restore to reload the built-in machine file.
    int rows;
    stock_mat_t mat;
};

void sc_table_restore(const sc_table_t *kept)
{
    json_node *root = nullptr;
    if (kept->rows > 1) {   // the machine's own catalogue was loaded: load it again
        const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
        // A built-in file is a begin/end byte range. It is copied into a null-terminated buffer
        // because json_parse takes a C string.
        char *text = f ? (char *)malloc((size_t)(f->end - f->begin) + 1) : nullptr;
        if (text) {
            memcpy(text, f->begin, (size_t)(f->end - f->begin));
            text[f->end - f->begin] = 0;
            char err[200];
            root = json_parse(text, err, sizeof err);
            free(text);
        }
    }
    // With one row or none, root stays null and setup_load receives null.
    setup_load(root);
    json_free(root);
    // stock_mat is put back after the table load, so the material it held survives the reload.
    stock_mat = kept->mat;
}

// Set-ups store the catalogue's code for a name it knows, else the name as written.
bool sc_setups_hold(st_text_t *wrong)
{
    // Swaps in a three-row table (6061-T6, 45, 304) for the cases below. The loop never returns
    // early, so the table is restored on every path.
    sc_table_t kept = {setup_n_materials(), stock_mat};
    char err[200];
    json_node *table = json_parse("{\"cutting\": {\"materials\": [{\"key\": \"6061-T6\"}, {\"key\": \"45\"}, "
                                  "{\"key\": \"304\"}]}}",
                                  err, sizeof err);
    setup_load(table);
    json_free(table);
    const struct {
        const char *name, *stored;
    } cases[] = {{"EN AW-6061", "6061-T6"}, {"S45C", "45"}, {"45", "45"}, {"sus 304", "304"},
                 {"Delrin", "Delrin"},      {"6082", "6082"}};
    bool held = true;
    for (auto &c : cases) {
        char json[200], op[16], msg[300] = "";
        snprintf(json, sizeof json,
                 "{\"op\": \"place\", \"shape\": \"block\", \"size\": [60, 40, 10], \"material\": \"%s\", "
                 "\"fixture\": \"vise\"}",
                 c.name);
        setup_spec_t spec;
        bool read = setup_parse(json, &spec, op, sizeof op, msg, sizeof msg);
        if (read && !strcmp(spec.material, c.stored)) continue;
        held = false;
        st_add(wrong, " setup %s: %s%s;", c.name, read ? "stored as " : "", read ? spec.material : msg);
    }
    sc_table_restore(&kept);
    return held;
}

// The first pass checks sc_names against material_code. The second walks every alias by index
// until material_alias_at returns null.
void sc_alias_check(void)
{
    st_text_t wrong = st_text(600);
    for (auto &c : sc_names) {
        const char *got = material_code(c.name);
        if (!sc_same_code(got, c.code)) st_add(&wrong, " \"%s\" %s;", c.name, got ? got : "none");
    }
    int names = 0, codes = 0;
    const char *last = nullptr;
    const char *code = nullptr;
    for (const char *name; (name = material_alias_at(names, &code)) != nullptr; names++) {
        // A code is counted each time it differs from the previous name's code. If a code's names
        // were not consecutive it would be counted twice and the 17 at 366 would fail.
        if (!last || strcmp(last, code)) {
            codes++;
            char err[800] = "";
            char *program = material_gen(code, err);
            // The first name of each code must be the code itself, and the generator must accept
            // that code.
            if (!program || strcmp(name, code))
                st_add(&wrong, " code %s: first name %s%s%s;", code, name, program ? "" : ", ", program ? "" : err);
            free(program);
        }
        last = code;
        // Each name must read back as its own code. A name listed under two codes reads as only
        // one of them and is reported here.
        const char *back = material_code(name);
        if (!sc_same_code(back, code)) st_add(&wrong, " %s of %s reads as %s;", name, code, back ? back : "none");
    }
    bool generator = sc_generator_holds();
    bool setups = sc_setups_hold(&wrong);
    bool held = !wrong.len && codes == 17 && generator && setups;
    check(sc_alias_name, held, "%d names of %d codes%s%s%s%s", names, codes,
          generator ? "" : "; the generator not as expected", setups ? "" : "; a setup not as expected",
          wrong.len ? ":" : "", wrong.text);
}

// The first name after the code itself of that system in the code's listing, or null.
const char *sc_first_of(const char *code, int system)
{
    const char *names[20];
    int systems[20];
    int n = material_aliases(code, names, systems, nullptr, 20);
    for (int i = 1; i < n; i++)
        if (systems[i] == system) return names[i];
    return nullptr;
}

// Exact, case-sensitive match against the 13 names that are only the closest grade. sc_tag_check
// requires each name's closest flag to equal this membership.
bool sc_closest_name(const char *name)
{
    static const char *const closest[] = {"A383",      "EN AC-46100", "AC-46100", "C36000", "CuZn36Pb3",
                                          "CW603N",    "CuZn39Pb3",   "CW614N",   "C38500", "C3604",
                                          "A36",       "A48 Class 30", "Class 30"};
    for (const char *c : closest)
        if (!strcmp(c, name)) return true;
    return false;
}

// With room for 3, 6061-T6 fills exactly 3 slots, the code first. With null outputs, 45 still
// counts 14 names. An unknown code, a name that is not a code, null and zero room all give 0. Tag
// indexes one past the end and -1 must fail, and material_std_id must give "?" for 12, one past
// GENERIC.
bool sc_edges_hold(void)
{
    const char *names[3] = {};
    int n = material_aliases("6061-T6", names, nullptr, nullptr, 3);
    bool held = n == 3 && names[0] && !strcmp(names[0], "6061-T6");
    held = held && material_aliases("45", nullptr, nullptr, nullptr, 20) == 14;
    const char *one[1];
    held = held && material_aliases("6082", one, nullptr, nullptr, 1) == 0 &&
           material_aliases("EN AW-6061", one, nullptr, nullptr, 1) == 0 &&
           material_aliases(nullptr, one, nullptr, nullptr, 1) == 0 && material_aliases("45", one, nullptr, nullptr, 0) == 0;
    int system;
    bool closest;
    int count = 0;
    while (material_alias_at(count, nullptr)) count++;
    held = held && !material_alias_tag(count, &system, &closest) && !material_alias_tag(-1, &system, &closest);
    return held && !strcmp(material_std_id(3), "WNR") && !strcmp(material_std_id(11), "GENERIC") &&
           !strcmp(material_std_id(12), "?");
}

void sc_tag_check(void)
{
    st_text_t wrong = st_text(560);
    int names = 0, tagged = 0, listed = 0, closest_n = 0;
    unsigned mask = 0;
    const char *group[20];
    int group_sys[20], first = 0, in_group = 0;
    bool group_close[20];
    const char *last = nullptr, *code = nullptr;
    for (const char *name; (name = material_alias_at(names, &code)) != nullptr; names++) {
        if (!last || strcmp(last, code)) {
            // At each new code its listing is fetched once, and first marks the alias index where
            // its names begin. listed adds up the listings' sizes, so it equals names only if each
            // listing holds exactly its own code's names.
            in_group = material_aliases(code, group, group_sys, group_close, 20);
            listed += in_group;
            first = names;
        }
        last = code;
        int system = -1;
        bool closest = false;
        // A tag counts only if it succeeds with a system in 0 to 11.
        bool tag = material_alias_tag(names, &system, &closest) && system >= 0 && system < SC_SYSTEMS;
        int at = names - first;
        // at is the name's position within its code's run. The tag must match the listing at that
        // same position, and at < in_group keeps the lookup inside the (at most 20) listed names.
        bool as_listed = at < in_group && !strcmp(group[at], name) && group_sys[at] == system && group_close[at] == closest;
        if (tag && as_listed && closest == sc_closest_name(name)) {
            tagged++;
            closest_n += closest;
            mask |= 1u << system;
            continue;
        }
        st_add(&wrong, " %s of %s: %s%s%s;", name, code, tag ? material_std_id(system) : "no tag",
               closest ? " closest" : "", as_listed ? "" : ", not as material_aliases");
    }
    const struct {
        const char *code;
        int system;
        const char *name;
    } firsts[] = {
        {"304", SC_GB, "06Cr19Ni10"},       {"304", SC_GB_OLD, "0Cr18Ni9"},   {"304", SC_JIS, "SUS304"},
        {"304", SC_TRADE, "18/8"},          {"6061-T6", SC_EN, "EN AW-6061"}, {"6061-T6", SC_WNR, "3.3211"},
        {"6061-T6", SC_JIS, "A6061"},       {"6061-T6", SC_UNS, "A96061"},    {"45", SC_EN, "C45"},
        {"45", SC_WNR, "1.0503"},           {"45", SC_AISI_SAE, "1045"},      {"45", SC_JIS, "S45C"},
        {"HT200", SC_EN, "EN-GJL-200"},     {"HT200", SC_DIN_OLD, "GG20"},    {"HT200", SC_ASTM, "A48 Class 30"},
        {"ADC12", SC_GB, "YL113"},          {"ADC12", SC_EN, "EN AC-46100"},  {"Q235", SC_EN, "S235JR"},
        {"Q235", SC_GB_OLD, "A3钢"},        {"Q235", SC_ASTM, "A36"},         {"T2", SC_UNS, "C11000"},
        {"POM", SC_TRADE, "Delrin"},
    };
    for (auto &f : firsts) {
        const char *got = sc_first_of(f.code, f.system);
        if (!got || strcmp(got, f.name))
            st_add(&wrong, " %s's first %s: %s;", f.code, material_std_id(f.system), got ? got : "none");
    }
    // With room for one name, each code must come back first, tagged with its own system and not
    // marked as closest.
    const struct {
        const char *code;
        int system;
    } own[] = {{"6061-T6", SC_AA}, {"ADC12", SC_JIS}, {"HPb59-1", SC_GB}, {"Q235", SC_GB}, {"45", SC_GB},
               {"HT200", SC_GB},   {"304", SC_AISI_SAE}, {"POM", SC_GENERIC}, {"wax", SC_GENERIC}};
    for (auto &o : own) {
        const char *name[1];
        int system[1];
        bool closest[1];
        if (material_aliases(o.code, name, system, closest, 1) != 1 || strcmp(name[0], o.code) || system[0] != o.system ||
            closest[0])
            st_add(&wrong, " code %s not first as %s;", o.code, material_std_id(o.system));
    }
    const struct {
        const char *text, *name, *code;
    } found[] = {
        {"en aw 6061", "EN AW-6061", "6061-T6"}, {"GG 20", "GG20", "HT200"},
        {"gg-20", "GG20", "HT200"},               {"sus 304", "SUS304", "304"},
        {"45#", "45", "45"},                      {"18-8", "18/8", "304"},
        {"a48 class 30", "A48 Class 30", "HT200"}, {"cw614n", "CW614N", "HPb59-1"},
        {"6082", nullptr, nullptr},               {"", nullptr, nullptr},
        {"-", nullptr, nullptr},
    };
    // material_match gives an alias index or -1. Reading the index back yields the spelling as
    // listed, so "gg-20" must find "GG20" under HT200 and "6082" must find nothing.
    for (auto &f : found) {
        int index = material_match(f.text);
        const char *c = nullptr;
        const char *name = index >= 0 ? material_alias_at(index, &c) : nullptr;
        bool held = f.name ? name && c && !strcmp(name, f.name) && !strcmp(c, f.code) : index == -1;
        if (!held) st_add(&wrong, " \"%s\" found %s;", f.text, name ? name : "none");
    }
    bool edges = sc_edges_hold();
    // All names tagged and listed, exactly 13 closest grades, and all 12 system bits set.
    bool held = !wrong.len && edges && tagged == names && listed == names && closest_n == 13 && mask == 0xfff;
    check(sc_tag_name, held, "%d of %d names tagged, %d listed, %d closest, systems %#x%s%s%s", tagged, names, listed,
          closest_n, mask, edges ? "" : "; the edges not as expected", wrong.len ? ":" : "", wrong.text);
}

}   // namespace

// Each of the two runs its own check line, the aliases first and then the tags.
void material_alias_test(void)
{
    sc_alias_check();
    sc_tag_check();
}
