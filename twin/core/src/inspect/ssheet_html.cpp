// Setup sheet document: one self-contained HTML page per job for printing and the screen (header,
// blank and fixture, tools, one section per setup with its probing steps, Z clearance, operations
// and top view, notes and a box to sign), written to the reports folder and audited.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/sha256.h"
#include "foundation/tr_format.h"
#include "inspect/ssheet.h"
#include "prog/progstore.h"
#include "stock/stock.h"

// Writes open and close raw and only text escaped, so callers put markup in open and close and
// data in text. An empty open or close writes nothing on that side.
static void ssh_tag(jb_buf *b, const char *open, const char *text, const char *close)
{
    jb_puts(b, open);
    esc(b, text);
    jb_puts(b, close);
}

// Rounds to the nearest whole second first: 59.4 s prints as "59 s", while 59.6 s becomes 60 and
// goes to loc_duration. buf must hold the 64 bytes both branches may write.
char *sheet_duration(char *buf, double seconds)
{
    double s = floor(seconds + 0.5);
    if (s < 60) tr_snprintf(buf, 64, i18n_gettext("sheet", "%d s"), (int)s);
    else loc_duration(buf, 64, s);
    return buf;
}

// Known keys come back translated. Null gives "", and any other key comes back unchanged, so an
// unlisted fixture is shown by its own word.
const char *fixture_name(const char *key)
{
    if (!key) return "";
    if (!strcmp(key, "vise")) return i18n_gettext("sheet", "vise");
    if (!strcmp(key, "clamps")) return i18n_gettext("sheet", "clamps");
    if (!strcmp(key, "tape")) return i18n_gettext("sheet", "double-sided tape");
    if (!strcmp(key, "fixed")) return i18n_gettext("sheet", "fixed to the table");
    return key;
}

// Letter only when the part of the region's name from its last dash on is "-US" or "-CA". For
// example, "en-US" gives 2 and "fr-FR" gives 1; no region, or a name without a dash, gives A4.
int ssheet_paper_auto(void)
{
    const loc_region_info *r = loc_region();
    const char *dash = r ? strrchr(r->name, '-') : nullptr;
    return dash && (!strcmp(dash, "-US") || !strcmp(dash, "-CA")) ? 2 : 1;
}

// Returns buf itself, so it can go straight into a format call. Two lengths in one format need two
// buffers, which is why the callers keep x, y, z, w and the like.
static const char *ssh_len(char *buf, size_t size, int decimals, double v)
{
    return q_fmt(buf, size, Q_LEN, decimals, v);
}

// ---- names -----------------------------------------------------------------------------------

static const char *ssh_op_name(const char *op)
{
    // The table keeps the untranslated words, and the match is translated only when it is
    // returned. An op not in the table is shown by its raw key.
    static const char *const names[][2] = {
        {"face", i18n_mark("sheet", "facing")},   {"pocket", i18n_mark("sheet", "pocket")},   {"contour", i18n_mark("sheet", "contour")},       {"slot", i18n_mark("sheet", "slot")},
        {"drill", i18n_mark("sheet", "drilling")}, {"bore", i18n_mark("sheet", "boring")},    {"ream", i18n_mark("sheet", "reaming")},          {"thread", i18n_mark("sheet", "thread milling")},
        {"engrave", i18n_mark("sheet", "engraving")}, {"vcarve", i18n_mark("sheet", "V-carving")}, {"chamfer", i18n_mark("sheet", "chamfer")}, {"rough3d", i18n_mark("sheet", "3D roughing")},
        {"finish3d", i18n_mark("sheet", "3D finishing")},
    };
    for (const auto &n : names)
        if (!strcmp(op, n[0])) return i18n_gettext("sheet", n[1]);
    return op;
}

static const char *ssh_strategy(const char *op, const char *strategy)
{
    // A strategy the generator named wins: a known one is translated, an unknown one is shown raw.
    static const char *const names[][2] = {
        {"rings", i18n_mark("sheet", "rings")},       {"adaptive", i18n_mark("sheet", "adaptive")}, {"zigzag", i18n_mark("sheet", "zigzag")},       {"trochoidal", i18n_mark("sheet", "trochoidal")},
        {"layers", i18n_mark("sheet", "layers")},     {"parallel", i18n_mark("sheet", "parallel")}, {"waterline", i18n_mark("sheet", "waterline")}, {"steep_shallow", i18n_mark("sheet", "steep and shallow")},
        {"pencil", i18n_mark("sheet", "pencil")},
    };
    // An empty strategy is described from the op alone with the own table. An op found in neither
    // table gives "", which leaves the cell to the entry text, if any.
    if (strategy[0]) {
        for (const auto &n : names)
            if (!strcmp(strategy, n[0])) return i18n_gettext("sheet", n[1]);
        return strategy;
    }
    static const char *const own[][2] = {
        {"pocket", i18n_mark("sheet", "rings")}, {"face", i18n_mark("sheet", "passes along X")}, {"contour", i18n_mark("sheet", "climb, a layer at a time")}, {"slot", i18n_mark("sheet", "layers")},
        {"drill", i18n_mark("sheet", "drilling cycle")}, {"bore", i18n_mark("sheet", "helix")}, {"thread", i18n_mark("sheet", "helix")}, {"ream", i18n_mark("sheet", "straight in and out")},
        {"chamfer", i18n_mark("sheet", "along the lines")}, {"engrave", i18n_mark("sheet", "along the lines")}, {"vcarve", i18n_mark("sheet", "along the middle lines")},
        {"finish3d", i18n_mark("sheet", "steep and shallow")},
    };
    for (const auto &n : own)
        if (!strcmp(op, n[0])) return i18n_gettext("sheet", n[1]);
    return "";
}

static const char *ssh_entry(int entry)
{
    // Entry kinds are single characters: 'h' helix, 'r' ramp, 'p' straight down. 0 or any other
    // value gives "", which ssh_op_row treats as no entry text.
    return entry == 'h' ? i18n_gettext("sheet", "helix in") : entry == 'r' ? i18n_gettext("sheet", "ramped in") : entry == 'p' ? i18n_gettext("sheet", "straight down") : "";
}

static const char *ssh_kind(const stock_tool_t &t)
{
    static const char *const kinds[] = {
        i18n_mark("sheet", "flat end mill"), i18n_mark("sheet", "ball end mill"), i18n_mark("sheet", "bull-nose end mill"),
        i18n_mark("sheet", "V-bit"),         i18n_mark("sheet", "drill"),         i18n_mark("sheet", "touch probe"),
        i18n_mark("sheet", "T-slot cutter"), i18n_mark("sheet", "dovetail cutter"), i18n_mark("sheet", "lollipop cutter"),
        i18n_mark("sheet", "thread mill")};
    // A drill flagged as a reamer is named before the lookup. The names are indexed by t.kind, so
    // their order has to follow the kind numbering, and kinds from 10 on give "".
    if (t.kind == TOOL_DRILL && t.reamer) return i18n_gettext("sheet", "reamer");
    return t.kind < 10 ? i18n_gettext("sheet", kinds[t.kind]) : "";
}

// The head cells of a table, translated, and the row's end.
static void ssh_heads(jb_buf *b, const char *const *heads, int n)
{
    // Each head is a key marked for translation and looked up here. The caller has already opened
    // the row, and may have written its own first cell, as ssh_operations does with "#".
    for (int i = 0; i < n; i++) ssh_tag(b, "<th>", i18n_gettext("sheet", heads[i]), "</th>");
    jb_puts(b, "</tr>");
}

// ---- the tools table -------------------------------------------------------------------------

struct ssh_tool_t {
    // Number and spec together are the key of a row; ops is the comma list of the operation
    // numbers that use it.
    int32_t number;
    char spec[64];
    char ops[120];
};

// At most 32 distinct tools over all setups; ssh_tool_entry refuses any more.
struct ssh_tools_t {
    ssh_tool_t e[32];
    int n;
};

// Finds the row for this number and spec, or adds one. The spec is first cut to the 63 bytes an
// entry holds, so a long spec compares equal to its stored form. The same number with two
// different specs gives two rows. Null when 32 rows exist and none matches.
static ssh_tool_t *ssh_tool_entry(ssh_tools_t *t, int32_t number, const char *spec)
{
    char cut[64];
    snprintf(cut, sizeof cut, "%s", spec);
    for (int i = 0; i < t->n; i++)
        if (t->e[i].number == number && !strcmp(t->e[i].spec, cut)) return &t->e[i];
    if (t->n == 32) return nullptr;
    ssh_tool_t *e = &t->e[t->n++];
    *e = ssh_tool_t{};
    e->number = number;
    snprintf(e->spec, sizeof e->spec, "%s", cut);
    return e;
}

static void ssh_append(char *text, size_t size, const char *part)
{
    // Adds ", " only between parts: "" then "1" gives "1", and then "2" gives "1, 2". When text is
    // full, snprintf cuts the new part off at size.
    size_t len = strlen(text);
    snprintf(text + len, size - len, "%s%s", len ? ", " : "", part);
}

static void ssh_collect_tools(const ssheet_t *sheet, ssh_tools_t *t)
{
    // Listed features add their own number. This is "s.k" when there are several setups (setup 2,
    // operation 3 is "2.3") and plain "k" otherwise, both counted from 1.
    t->n = 0;
    for (int32_t s = 0; s < sheet->n_setups; s++) {
        const ssheet_setup_t *u = &sheet->setups[s];
        const gen_info_t *ops = u->ops;
        if (!ops) continue;
        for (int32_t k = 0; k < ops->feat_count; k++) {
            ssh_tool_t *e = ssh_tool_entry(t, ops->feats[k].tool_no, tool_spec_of(sheet, u, ops->feats[k].tool_no));
            char num[24];
            if (sheet->n_setups > 1) snprintf(num, sizeof num, "%d.%d", s + 1, k + 1);
            else snprintf(num, sizeof num, "%d", k + 1);
            if (e) ssh_append(e->ops, sizeof e->ops, num);
        }
        // Features past feat_count are not listed on the sheet, but feat_tools still names their
        // tools up to feat_total. Each such tool gets a row, and its list gets a trailing "..." to
        // show it is used later too.
        for (int32_t f = ops->feat_count; ops->feat_tools && f < ops->feat_total; f++) {
            ssh_tool_t *e = ssh_tool_entry(t, ops->feat_tools[f], tool_spec_of(sheet, u, ops->feat_tools[f]));
            size_t len = e ? strlen(e->ops) : 0;
            // The suffix check keeps "..." from repeating when several unlisted features share one
            // tool.
            if (e && !(len >= 3 && !strcmp(e->ops + len - 3, "..."))) {
                snprintf(e->ops + len, sizeof e->ops - len, "%s...", len ? ", " : "");
            }
        }
    }
}

static void ssh_tools_table(jb_buf *b, const ssheet_t *sheet)
{
    // The 32 rows live on the heap. When the allocation fails, the whole Tools section, heading
    // included, is left out.
    ssh_tools_t *t = (ssh_tools_t *)malloc(sizeof *t);
    if (!t) return;
    ssh_collect_tools(sheet, t);
    ssh_tag(b, "<h2>", i18n_gettext("sheet", "Tools"), "</h2>\n<table><tr>");
    static const char *const heads[] = {i18n_mark("sheet", "T"),         i18n_mark("sheet", "Tool"),
                                        i18n_mark("sheet", "Diameter"),  i18n_mark("sheet", "Flutes"),
                                        i18n_mark("sheet", "Stick-out"), i18n_mark("sheet", "As written"),
                                        i18n_mark("sheet", "Operations")};
    ssh_heads(b, heads, 7);
    for (int i = 0; i < t->n; i++) {
        const ssh_tool_t &e = t->e[i];
        char text[160], x[48];
        jb_puts(b, "<tr><td class=\"n\">");
        // A number of 0 or below is written as the tool already in the spindle rather than as a T
        // word.
        if (e.number > 0) jb_putf(b, "T%d", e.number);
        else esc(b, i18n_gettext("sheet", "in the spindle"));
        jb_puts(b, "</td><td>");
        stock_tool_t tool;
        char msg[200];
        // A spec stock_parse_tool cannot read still gets its row, with the kind, diameter, flutes
        // and stick-out cells left empty; msg is not shown.
        bool parsed = stock_parse_tool(e.spec, &tool, msg, sizeof msg) != 0;
        if (parsed) {
            snprintf(text, sizeof text, "%s", ssh_kind(tool));
            size_t len = strlen(text);
            // V-bits, thread mills and plain drills show their angle after the kind. A reamer
            // shows its fit class instead, when it has one.
            bool angled = tool.kind == TOOL_V || tool.kind == TOOL_THREAD || (tool.kind == TOOL_DRILL && !tool.reamer);
            if (angled) snprintf(text + len, sizeof text - len, " %g°", tool.angle);
            else if (tool.kind == TOOL_DRILL && tool.fit[0]) snprintf(text + len, sizeof text - len, " %s", tool.fit);
            esc(b, text);
            jb_puts(b, "</td><td class=\"n\">");
            // Diameter is shown to three decimals and stick-out to one. Flutes and stick-out
            // appear only when above 0.
            esc(b, ssh_len(x, sizeof x, 3, tool.diameter));
            jb_puts(b, "</td><td class=\"n\">");
            if (tool.flutes > 0) jb_putf(b, "%d", tool.flutes);
            jb_puts(b, "</td><td class=\"n\">");
            if (tool.stick_out > 0) esc(b, ssh_len(x, sizeof x, 1, tool.stick_out));
        } else {
            jb_puts(b, "</td><td class=\"n\"></td><td class=\"n\"></td><td class=\"n\">");
        }
        // The spec as written goes, escaped, into a code cell beside the parsed columns, followed
        // by the operation list.
        ssh_tag(b, "</td><td><code>", e.spec, "</code></td><td>");
        ssh_tag(b, "", e.ops, "</td></tr>");
    }
    jb_puts(b, "</table>\n");
    free(t);
}

// ---- the head of the page --------------------------------------------------------------------

static const char ssh_style[] =
    "body { font: 9.5pt/1.35 \"Segoe UI\", \"Noto Sans\", \"Microsoft YaHei\", \"Yu Gothic\", sans-serif; color: #000; "
    "margin: 0; }\n"
    "@media screen { body { max-width: 190mm; margin: 8mm auto; padding: 0 6mm; } }\n"
    "h1 { font-size: 15pt; margin: 0 0 2pt; } h2 { font-size: 11.5pt; margin: 10pt 0 3pt; border-bottom: 1px solid "
    "#000; } h3 { font-size: 10pt; margin: 6pt 0 2pt; }\n"
    "table { border-collapse: collapse; width: 100%; } th, td { border: 1px solid #999; padding: 1.5pt 4pt; "
    "text-align: left; vertical-align: top; } th { background: #eee; }\n"
    "td.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; } table.meta td { border: "
    "none; padding: 0 8pt 0 0; } tr { break-inside: avoid; }\n"
    "svg.view { width: 100%; max-height: 95mm; border: 1px solid #999; }\n"
    "svg .blank, svg .ft, svg .ho, svg .en, svg .ch, svg .sh, svg .zero line { vector-effect: non-scaling-stroke; }\n"
    "svg .blank { fill: #f4f1ea; stroke: #000; stroke-width: 1.2px; } svg .jaw { fill: #bbb; stroke: none; }\n"
    "svg .ft, svg .ho, svg .en { fill: none; stroke: #1f4e9c; stroke-width: 1px; } svg .ch, svg .sh { fill: none; "
    "stroke: #1f4e9c; stroke-width: 0.8px; } svg .sl { stroke: #c8d6ef; stroke-linecap: round; } svg .zero line { "
    "stroke-width: 1.6px; }\n"
    ".note { color: #333; } .foot { margin-top: 10pt; font-size: 8pt; color: #555; } .steps { margin: 2pt 0 2pt 14pt; "
    "padding: 0; }\n"
    "td.bad, p.bad { color: #b00020; font-weight: 600; } p.warn { color: #8a5a00; font-weight: 600; }\n"
    "section.later { break-before: page; }\n"
    "table.sign { margin-top: 12pt; break-inside: avoid; } table.sign td { height: 9mm; vertical-align: bottom; } "
    "table.sign td.k { width: 22%; background: #f6f6f6; vertical-align: middle; }\n"
    "</style>\n</head>\n<body>\n";

// Cuts text to at most max bytes, never inside a UTF-8 character.
static void ssh_cut(char *text, size_t max)
{
    // Backs off while the byte at max is a UTF-8 continuation byte (10xxxxxx), so the cut lands on
    // the first byte of a character. For example, "abcdé" is 6 bytes; with max 5, text[5] is the
    // second byte of é, so max drops to 4 and the text becomes "abcd".
    size_t n = strlen(text);
    if (n <= max) return;
    while (max > 0 && ((unsigned char)text[max] & 0xC0) == 0x80) max--;
    text[max] = 0;
}

static void ssh_head(jb_buf *b, const ssheet_t *sheet, int paper)
{
    const char *tag = i18n_tag();
    // The UI tag goes into the lang attribute without escaping. So it is used only when non-empty
    // and made of ASCII letters, digits, '-' and '_'; anything else gives "en".
    bool plain = tag && *tag;
    for (const char *p = tag; plain && *p; p++)
        plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '_';
    jb_putf(b, "<!doctype html>\n<html lang=\"%s\">\n<head>\n<meta charset=\"utf-8\">\n<title>", plain ? tag : "en");
    char title[400];
    tr_snprintf(title, sizeof title, i18n_gettext("sheet", "%s · %s"), i18n_gettext("sheet", "Setup sheet"), sheet->name ? sheet->name : "");
    ssh_cut(title, 399);
    esc(b, title);
    if (sheet->version > 0) jb_putf(b, " v%d", sheet->version);
    // Letter for paper 2, A4 for anything else; ssheet_html passes only 1 or 2.
    jb_putf(b, "</title>\n<style>\n@page { size: %s portrait; margin: 14mm 12mm; }\n", paper == 2 ? "letter" : "A4");
    jb_puts(b, ssh_style);
    // The h1 repeats the title with its version. The meta table opened at the end is filled by
    // ssh_header and closed by ssh_programs.
    ssh_tag(b, "<h1>", i18n_gettext("sheet", "Setup sheet"), " · ");
    esc(b, sheet->name);
    if (sheet->version > 0) jb_putf(b, " v%d", sheet->version);
    jb_puts(b, "</h1>\n<table class=\"meta\">");
}

static void ssh_row(jb_buf *b, const char *label, const char *value)
{
    // A null or empty value leaves out the whole row, so optional fields such as machine, date and
    // holder need no check at the caller.
    if (!value || !value[0]) return;
    ssh_tag(b, "<tr><td>", label, "</td><td>");
    ssh_tag(b, "", value, "</td></tr>");
}

static const char *ssh_program_name(const ssheet_t *sheet, const ssheet_setup_t *u)
{
    // Name order: the setup's stored program name, then its job's "name", then the sheet's name,
    // then "".
    if (u->name && u->name[0]) return u->name;
    const char *n = json_str(json_get(u->job, "name"), "");
    return n[0] ? n : sheet->name ? sheet->name : "";
}

static void ssh_programs(jb_buf *b, const ssheet_t *sheet)
{
    for (int32_t s = 0; s < sheet->n_setups; s++) {
        const ssheet_setup_t *u = &sheet->setups[s];
        char label[120], name[260], value[400], hex[65];
        if (sheet->n_setups > 1) tr_snprintf(label, sizeof label, i18n_gettext("sheet", "Program, setup %d"), s + 1);
        else snprintf(label, sizeof label, "%s", i18n_gettext("sheet", "Program"));
        if (u->version >= 1) snprintf(name, sizeof name, "%s v%d", ssh_program_name(sheet, u), u->version);
        else snprintf(name, sizeof name, "%s", ssh_program_name(sheet, u));
        const char *text = u->program ? u->program : "";
        size_t len = strlen(text);
        // Lines are the newlines plus one for an unterminated last line: "G0\nG1" gives 2, "G0\n"
        // gives 1, and an empty program gives 0.
        int lines = 0;
        for (size_t i = 0; i < len; i++) lines += text[i] == '\n';
        if (len && text[len - 1] != '\n') lines++;
        sha256_hex(text, len, hex);
        // Only the first 8 hex digits of the program's SHA-256 are printed; the audit record keeps
        // all 64 to match against.
        hex[8] = 0;
        tr_snprintf(value, sizeof value, i18n_gettext("sheet", "%s · %d lines · SHA-256 %s"), name, lines, hex);
        ssh_row(b, label, value);
    }
    // Closes the meta table ssh_head opened, so every meta row has to be written before this call.
    jb_puts(b, "</table>\n");
}

static void ssh_header(jb_buf *b, const ssheet_t *sheet)
{
    const char *title = json_str(json_get(sheet->job, "title"), "");
    // The job's title when set, else its name; with neither, the row is left out.
    ssh_row(b, i18n_gettext("sheet", "Job"), title[0] ? title : json_str(json_get(sheet->job, "name"), ""));
    const char *material = json_str(json_get(sheet->job, "material"), "");
    // Material comes from the job, else from the blank.
    ssh_row(b, i18n_gettext("sheet", "Material"), material[0] ? material : json_str(json_get(sheet->blank, "material"), ""));
    ssh_row(b, i18n_gettext("sheet", "Machine"), sheet->machine);
    ssh_row(b, i18n_gettext("sheet", "Written"), sheet->date);
    ssh_row(b, i18n_gettext("sheet", "Units"), q_imperial() ? i18n_gettext("sheet", "inch") : i18n_gettext("sheet", "mm"));
    ssh_programs(b, sheet);
    const char *description = json_str(json_get(sheet->job, "description"), "");
    // The description follows the closed meta table as a paragraph of its own, escaped like every
    // other text.
    if (description[0]) ssh_tag(b, "<p>", description, "</p>");
}

static void ssh_fixture_row(jb_buf *b, const ssheet_t *sheet)
{
    json_node *blank = sheet->blank;
    const char *fixture = json_str(json_get(blank, "fixture"), "");
    // Setup 1's fixture text from ssheet_heights is used whole when there is one. Only when it is
    // null or empty is the text built here from the blank's own fixture fields.
    const char *first = sheet->setups[0].fixture_text;
    if (!fixture[0] && !(first && first[0])) return;
    char text[600], x[48], y[48], w[48], h[48];
    if (first && first[0]) {
        ssh_row(b, i18n_gettext("sheet", "Fixture"), first);
        return;
    }
    snprintf(text, sizeof text, "%s", fixture_name(fixture));
    size_t len = strlen(text);
    double protrude = json_num(json_get(blank, "protrude"), NAN);
    json_node *plate = json_get(blank, "sacrificial");
    // A vise adds how far the blank stands over the jaws, and only when "protrude" is a number.
    if (!strcmp(fixture, "vise") && std::isfinite(protrude)) {
        char part[200];
        tr_snprintf(part, sizeof part, i18n_gettext("sheet", " - the blank %s over the jaws"), ssh_len(x, sizeof x, 1, protrude));
        snprintf(text + len, sizeof text - len, "%s", part);
    } else if (!strcmp(fixture, "tape") && plate && plate->kind == JSON_OBJECT) {
        json_node *size = json_get(blank, "size"), *ps = json_get(plate, "size");
        // A plate without its own size is taken 20 larger than the blank in X and in Y, so a 100 ×
        // 60 blank gives a 120 × 80 plate. A missing material reads "MDF" and a missing thickness
        // 0.
        double px = json_num(json_at(ps, 0), json_num(json_at(size, 0), 0) + 20);
        double py = json_num(json_at(ps, 1), json_num(json_at(size, 1), 0) + 20);
        char part[300];
        tr_snprintf(part, sizeof part, i18n_gettext("sheet", " on a sacrificial plate (%s, %s thick, %s × %s): the cuts through the blank go into it"),
                    json_str(json_get(plate, "material"), "MDF"),
                    ssh_len(x, sizeof x, 1, json_num(json_get(plate, "thickness"), 0)), ssh_len(y, sizeof y, 1, px),
                    ssh_len(w, sizeof w, 1, py));
        snprintf(text + len, sizeof text - len, "%s", part);
    }
    (void)h;
    ssh_row(b, i18n_gettext("sheet", "Fixture"), text);
}

static void ssh_blank(jb_buf *b, const ssheet_t *sheet)
{
    ssh_tag(b, "<h2>", i18n_gettext("sheet", "Blank and fixture"), "</h2>\n<table class=\"meta\">");
    json_node *blank = sheet->blank;
    if (blank) {
        // A missing shape counts as a block, and missing sizes read as 0.
        const char *shape = json_str(json_get(blank, "shape"), "block");
        json_node *size = json_get(blank, "size");
        char text[300], x[48], y[48], z[48];
        double s0 = json_num(json_at(size, 0), 0), s1 = json_num(json_at(size, 1), 0), s2 = json_num(json_at(size, 2), 0);
        // The size entries differ by shape. Round bars are across and long in [0] and [1]. A tube
        // has its inside in [1] and its length in [2]. A hex bar is across flats and long. Any
        // other shape is X × Y × Z.
        if (!strcmp(shape, "cylinder") || !strcmp(shape, "rod"))
            tr_snprintf(text, sizeof text, i18n_gettext("sheet", "round, %s across, %s long"), ssh_len(x, sizeof x, 1, s0),
                        ssh_len(y, sizeof y, 1, s1));
        else if (!strcmp(shape, "tube"))
            tr_snprintf(text, sizeof text, i18n_gettext("sheet", "a tube %s across, %s inside, %s long"), ssh_len(x, sizeof x, 1, s0),
                        ssh_len(y, sizeof y, 1, s1), ssh_len(z, sizeof z, 1, s2));
        else if (!strcmp(shape, "hex"))
            tr_snprintf(text, sizeof text, i18n_gettext("sheet", "a hex bar %s across flats, %s long"), ssh_len(x, sizeof x, 1, s0),
                        ssh_len(y, sizeof y, 1, s1));
        else
            tr_snprintf(text, sizeof text, i18n_gettext("sheet", "a block %s × %s × %s (X × Y × Z)"), ssh_len(x, sizeof x, 1, s0),
                        ssh_len(y, sizeof y, 1, s1), ssh_len(z, sizeof z, 1, s2));
        ssh_row(b, i18n_gettext("sheet", "Blank"), text);
        ssh_fixture_row(b, sheet);
    } else {
        // Without a blank, one note row stands in for the blank and fixture rows; the holder row
        // is still added.
        ssh_tag(b, "<tr><td colspan=\"2\" class=\"note\">",
                i18n_gettext("sheet", "The blank as the machine has it set up was not known when this sheet was written."), "</td></tr>");
    }
    ssh_row(b, i18n_gettext("sheet", "Holder"), sheet->holder);
    jb_puts(b, "</table>\n");
}

// ---- a setup's section -----------------------------------------------------------------------

static void ssh_li(jb_buf *b, const char *text) { ssh_tag(b, "<li>", text, "</li>"); }

static void ssh_probing(jb_buf *b, const ssheet_t *sheet, const ssheet_setup_t *u, bool centre)
{
    char text[600];
    jb_puts(b, "<ol class=\"steps\">");
    // An inherited zero gives a single step. Only a setup that sets its own zero gets the probe,
    // X-Y and Z steps.
    if (u->zero_inherited) {
        ssh_li(b, i18n_gettext("sheet", "The work zero is the setup before's: not touched again."));
    } else {
        // Without a probe spec, the step names the machine's probe in words.
        const char *probe = sheet->probe && sheet->probe[0] ? sheet->probe : i18n_gettext("sheet", "the machine's");
        tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Put the touch probe (%s) in the spindle."), probe);
        ssh_li(b, text);
        const char *shape = json_str(json_get(sheet->blank, "shape"), "block");
        // Cylinders, tubes and rods are centred with the boss cycle. A hex bar, like a block, is
        // centred from its four edges.
        bool round = !strcmp(shape, "cylinder") || !strcmp(shape, "tube") || !strcmp(shape, "rod");
        const char *cycles = i18n_gettext("probe", "Touch-probe cycles");
        if (centre && round)
            tr_snprintf(text, sizeof text, i18n_gettext("sheet", "X and Y, the blank's middle: %s › %s; X0 Y0 at its centre."), cycles,
                        i18n_gettext("probe", "Boss centre"));
        else if (centre)
            tr_snprintf(text, sizeof text,
                        i18n_gettext("sheet", "X and Y, the blank's middle: %s › %s on each side - %s and %s, %s and %s; X0 Y0 half way "
                              "between them."),
                        cycles, i18n_gettext("probe", "Edge"), i18n_gettext("probe", "Left (X−)"),
                        i18n_gettext("probe", "Right (X+)"), i18n_gettext("probe", "Front (Y−)"),
                        i18n_gettext("probe", "Back (Y+)"));
        else
            tr_snprintf(text, sizeof text, i18n_gettext("sheet", "X and Y, the blank's front-left corner: %s › %s › %s, %s; X0 Y0 at the corner."),
                        cycles, i18n_gettext("probe", "Corner"), i18n_gettext("probe", "Front left"),
                        i18n_gettext("probe", "Outside"));
        ssh_li(b, text);
        tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Z, the top: %s › %s in its middle; Z0 on the top."), cycles,
                    i18n_gettext("probe", "Z surface"));
        ssh_li(b, text);
    }
    // The tool-setter step ends every list, whether the zero is inherited or not.
    ssh_li(b, i18n_gettext("sheet", "Each tool's length on the tool setter when it is changed (M6)."));
    jb_puts(b, "</ol>");
}

static void ssh_depth(const ssheet_setup_t *u, int32_t k, const gen_feat_t &o, char *buf, size_t size)
{
    // Width and depth come from the k-th entry of the setup job's "features"; a missing one reads
    // as NaN and its text is left out.
    json_node *f = json_at(json_get(u->job, "features"), (size_t)k);
    double width = json_num(json_get(f, "width"), NAN), depth = json_num(json_get(f, "depth"), NAN);
    char x[48];
    buf[0] = 0;
    // Cases in order. A chamfer with a width shows the width. Otherwise a depth with layer_count
    // above 1 shows the layers, e.g. depth 6 and 3 layers give "6 in 3 layers" in the length
    // format. A depth alone shows just the number, and nothing known leaves buf "".
    if (!strcmp(o.op, "chamfer") && std::isfinite(width))
        tr_snprintf(buf, size, i18n_gettext("sheet", "%s wide"), ssh_len(x, sizeof x, 2, width));
    else if (std::isfinite(depth) && o.layer_count > 1)
        tr_snprintf(buf, size, i18n_gettext("sheet", "%s in %d layers"), ssh_len(x, sizeof x, 2, depth), o.layer_count);
    else if (std::isfinite(depth)) snprintf(buf, size, "%s", ssh_len(x, sizeof x, 2, depth));
}

static void ssh_op_row(jb_buf *b, const ssheet_t *sheet, int32_t s, const ssheet_setup_t *u, int32_t k, double time)
{
    const gen_feat_t &o = u->ops->feats[k];
    char text[300], x[48], y[48], op[16], strategy[16], fit[8];
    // op, strategy and fit class are copied into small fixed buffers. Everything below compares
    // and prints at most 15, 15 and 7 bytes of them.
    snprintf(op, sizeof op, "%s", o.op);
    snprintf(strategy, sizeof strategy, "%s", o.strategy);
    snprintf(fit, sizeof fit, "%s", o.fit_class);
    if (sheet->n_setups > 1) jb_putf(b, "<tr><td class=\"n\">%d.%d</td><td>", s + 1, k + 1);
    else jb_putf(b, "<tr><td class=\"n\">%d</td><td>", k + 1);
    esc(b, ssh_op_name(op));
    // The fit "given" is shown as the translated "as given", any other class by its name, with
    // fit_mid to 4 decimals.
    if (fit[0]) {
        tr_snprintf(text, sizeof text, i18n_gettext("sheet", " - fit %s, to %s"), !strcmp(fit, "given") ? i18n_gettext("sheet", "as given") : fit,
                    ssh_len(x, sizeof x, 4, o.fit_mid));
        esc(b, text);
    }
    jb_puts(b, "</td><td>");
    const char *st = ssh_strategy(op, strategy);
    // The entry is shown only for pocket, face, contour, slot and rough3d, and only when
    // entry_kind is set.
    bool entered = o.entry_kind && (!strcmp(op, "pocket") || !strcmp(op, "face") || !strcmp(op, "contour") ||
                                    !strcmp(op, "slot") || !strcmp(op, "rough3d"));
    // With both known the cell reads "strategy; entry"; otherwise it holds whichever is there,
    // possibly "".
    if (entered && st[0]) tr_snprintf(text, sizeof text, i18n_gettext("sheet", "%s; %s"), st, ssh_entry(o.entry_kind));
    else snprintf(text, sizeof text, "%s", entered ? ssh_entry(o.entry_kind) : st);
    esc(b, text);
    jb_puts(b, "</td><td class=\"n\">");
    // A tool of 0 or below, or an rpm or feed not above 0, leaves its cell empty.
    if (o.tool_no > 0) jb_putf(b, "T%d", o.tool_no);
    jb_puts(b, "</td><td class=\"n\">");
    if (o.rpm > 0) esc(b, q_fmt(x, sizeof x, Q_SPEED, 0, o.rpm));
    jb_puts(b, "</td><td class=\"n\">");
    if (o.feed > 0) esc(b, q_fmt(y, sizeof y, Q_FEED, 0, o.feed));
    jb_puts(b, "</td><td class=\"n\">");
    ssh_depth(u, k, o, text, sizeof text);
    esc(b, text);
    jb_puts(b, "</td><td class=\"n\">");
    if (std::isfinite(time)) esc(b, sheet_duration(x, time));
    jb_puts(b, "</td></tr>");
}

static void ssh_operations(jb_buf *b, const ssheet_t *sheet, int32_t s, const ssheet_setup_t *u, const ssheet_scan_t *scan)
{
    ssh_tag(b, "<h3>", i18n_gettext("sheet", "Operations"), "</h3>\n<table><tr><th>#</th>");
    static const char *const heads[] = {i18n_mark("sheet", "Operation"), i18n_mark("sheet", "Strategy"),
                                        i18n_mark("sheet", "Tool"),      i18n_mark("sheet", "Speed"),
                                        i18n_mark("sheet", "Feed"),      i18n_mark("sheet", "Depth"),
                                        i18n_mark("sheet", "Time")};
    ssh_heads(b, heads, 7);
    // Times are indexed like the listed operations. A row gets NaN, and so an empty cell, when the
    // scan kept no times.
    for (int32_t k = 0; u->ops && k < u->ops->feat_count; k++)
        ssh_op_row(b, sheet, s, u, k, scan->times ? scan->times[k] : NAN);
    char x[64], text[400];
    // The whole-program row only when the scan knew the total.
    if (std::isfinite(scan->total)) {
        ssh_tag(b, "<tr><td></td><td colspan=\"6\">", i18n_gettext("sheet", "The whole program"), "</td><td class=\"n\">");
        ssh_tag(b, "", sheet_duration(x, scan->total), "</td></tr>");
    }
    jb_puts(b, "</table>\n");
    text[0] = 0;
    // A scan that stopped early outranks the too-many-operations note, so at most one warning is
    // shown.
    if (scan->stop_line)
        tr_snprintf(text, sizeof text,
                    i18n_gettext("sheet", "The program is longer than this sheet reads: the operations' times and the heights past line "
                          "%d are not known here. Its trial run in the twin checks the whole program."),
                    scan->stop_line);
    else if (u->ops && u->ops->feat_total > u->ops->feat_count)
        tr_snprintf(text, sizeof text,
                    i18n_gettext("sheet", "The program has %d operations; this sheet lists the first %d. Its trial run in the twin "
                          "checks them all."),
                    u->ops->feat_total, u->ops->feat_count);
    if (text[0]) ssh_tag(b, "<p class=\"warn\">", text, "</p>\n");
}

static void ssh_section(jb_buf *b, const ssheet_t *sheet, int32_t s, double *total)
{
    const ssheet_setup_t *u = &sheet->setups[s];
    int32_t n_ops = u->ops ? u->ops->feat_count : 0;
    // times holds SSHEET_OPS seconds, one per listed operation. It is passed as null when there
    // are none, which the scan record allows.
    double times[SSHEET_OPS];
    ssheet_scan_t scan = {};
    scan.times = n_ops ? times : nullptr;
    prog_scan(u->program, u->ops, sheet->rapid, sheet->accel, &scan);
    *total = scan.total;
    char text[600], x[48], y[48], z[48], w[48], v[48], t[48];
    // Every setup after the first has class "later", which the style starts on a new page when
    // printed.
    jb_puts(b, s ? "<section class=\"setup later\">\n<h2>" : "<section class=\"setup\">\n<h2>");
    // With one setup the heading is "Work zero"; with several it is "Setup s of n".
    if (sheet->n_setups == 1) snprintf(text, sizeof text, "%s", i18n_gettext("sheet", "Work zero"));
    else tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Setup %d of %d"), s + 1, sheet->n_setups);
    ssh_tag(b, "", text, "</h2>\n");
    // A turn of "u" is about X and "v" about Y; null or any other value writes nothing.
    if (u->turn && !strcmp(u->turn, "u"))
        ssh_tag(b, "<p>", i18n_gettext("sheet", "Turn the part over about X: front and back change places."), "</p>");
    else if (u->turn && !strcmp(u->turn, "v"))
        ssh_tag(b, "<p>", i18n_gettext("sheet", "Turn the part over about Y: left and right change places."), "</p>");
    if (u->fixture && u->fixture[0]) {
        // The protrusion is mentioned only for a vise, and only when above 0, since 0 or below
        // means not given.
        if (!strcmp(u->fixture, "vise") && u->protrude > 0)
            tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Fixture from here on: %s, the part's top %s over the jaws."),
                        fixture_name(u->fixture), ssh_len(x, sizeof x, 1, u->protrude));
        else tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Fixture from here on: %s."), fixture_name(u->fixture));
        ssh_tag(b, "<p>", text, "</p>");
    }
    const char *before = s ? sheet->setups[s - 1].fixture_text : nullptr;
    // A later setup's fixture text is shown only when it differs from the setup before it. Setup
    // 1's text already stands in the blank table.
    if (s && u->fixture_text && u->fixture_text[0] && !(before && !strcmp(before, u->fixture_text)))
        ssh_tag(b, "<p>", u->fixture_text, "</p>");
    // Any zero beginning with "center" means the middle of the blank; everything else, null
    // included, means the front-left corner.
    bool centre = u->zero && !strncmp(u->zero, "center", 6);
    ssh_tag(b, "<p>", centre ? i18n_gettext("sheet", "X0 Y0 in the middle of the blank, Z0 on its top.")
                             : i18n_gettext("sheet", "X0 Y0 at the blank's front-left corner, Z0 on its top."), "</p>");
    ssh_probing(b, sheet, u, centre);
    // hi[0] below lo[0] marks a program without moves, and the travel line is left out then.
    if (scan.hi[0] >= scan.lo[0]) {
        tr_snprintf(text, sizeof text, i18n_gettext("sheet", "The program's travel (work coordinates): X %s to %s, Y %s to %s, Z %s to %s."),
                    ssh_len(x, sizeof x, 1, scan.lo[0]), ssh_len(y, sizeof y, 1, scan.hi[0]),
                    ssh_len(z, sizeof z, 1, scan.lo[1]), ssh_len(w, sizeof w, 1, scan.hi[1]),
                    ssh_len(v, sizeof v, 1, scan.lo[2]), ssh_len(t, sizeof t, 1, scan.hi[2]));
        ssh_tag(b, "<p>", text, "</p>");
    }
    // The Z check, operations table and top view follow in this order. The first two share the one
    // scan, so clearance rows and times come from the same reading.
    z_clearance(b, sheet, u, &scan);
    ssh_operations(b, sheet, s, u, &scan);
    ssh_tag(b, "<h3>", i18n_gettext("sheet", "Top view"), "</h3>\n");
    top_view(b, sheet, u);
    jb_puts(b, "\n</section>\n");
}

// ---- the foot of the page --------------------------------------------------------------------

static void ssh_notes(jb_buf *b, const ssheet_t *sheet)
{
    ssh_tag(b, "<h2>", i18n_gettext("sheet", "Notes"), "</h2>\n<ul>");
    ssh_tag(b, "<li>",
            i18n_gettext("sheet", "The times are estimated from the program (its feeds, the machine's rapid rate and acceleration; the "
                  "tool changes, M6, not counted), not measured; a trial run in the twin gives times with the "
                  "acceleration and deceleration counted."),
            "</li>");
    const char *tag = i18n_tag();
    // Only a tag beginning with "en" counts as English. For any other or null tag, the
    // untranslated CAM note gets a translated prefix and is wrapped in a span marked lang="en".
    bool english = tag && !strncmp(tag, "en", 2);
    for (int32_t s = 0; s < sheet->n_setups; s++) {
        const gen_info_t *ops = sheet->setups[s].ops;
        // Setups without ops, or with an empty note, add no item.
        if (!ops || !ops->notes[0]) continue;
        jb_puts(b, "<li class=\"note\">");
        char text[80];
        if (sheet->n_setups > 1) {
            tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Setup %d: "), s + 1);
            esc(b, text);
        }
        if (!english) ssh_tag(b, "", i18n_gettext("sheet", "the CAM's note (in English): "), "<span lang=\"en\">");
        esc(b, ops->notes);
        jb_puts(b, english ? "</li>" : "</span></li>");
    }
    jb_puts(b, "</ul>\n");
    // The sign table leaves empty cells for operator, date and report number, and puts ☐ boxes
    // before Pass and Fail.
    ssh_tag(b, "<table class=\"sign\"><tr><td class=\"k\">", i18n_gettext("sheet", "Operator"), "</td><td></td><td class=\"k\">");
    ssh_tag(b, "", i18n_gettext("sheet", "Date"), "</td><td></td></tr>\n<tr><td class=\"k\">");
    ssh_tag(b, "", i18n_gettext("sheet", "First-article inspection"), "</td><td colspan=\"3\">☐ ");
    ssh_tag(b, "", i18n_gettext("sheet", "Pass"), " &#160; ☐ ");
    ssh_tag(b, "", i18n_gettext("sheet", "Fail"), " &#160; &#160; ");
    ssh_tag(b, "", i18n_gettext("sheet", "Inspection report no.:"), "</td></tr></table>\n");
    // The "Written by" line appears only when written_by is set.
    if (sheet->written_by && sheet->written_by[0]) {
        char text[300];
        tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Written by %s"), sheet->written_by);
        ssh_tag(b, "<p class=\"foot\">", text, "</p>\n");
    }
}

char *ssheet_html(const ssheet_t *sheet, size_t *len_out, char *err, size_t err_size)
{
    // len_out is zeroed first, so a caller sees 0 whenever null comes back.
    if (len_out) *len_out = 0;
    int32_t listed = 0;
    // The s < SSHEET_SETUPS bound keeps the count inside setups[] even before n_setups is checked
    // below.
    for (int32_t s = 0; s < sheet->n_setups && s < SSHEET_SETUPS; s++)
        listed += sheet->setups[s].ops ? sheet->setups[s].ops->feat_count : 0;
    // Fails when no setup lists an operation or n_setups is outside 1 to 8; err gets the sentence
    // and no page is built.
    if (!listed || sheet->n_setups < 1 || sheet->n_setups > SSHEET_SETUPS) {
        snprintf(err, err_size, "no operations: the job's program has none to list");
        return nullptr;
    }
    // A paper of 1 or 2 is used as set; 0 or any other value asks the region.
    int paper = sheet->paper == 1 || sheet->paper == 2 ? sheet->paper : ssheet_paper_auto();
    // The parts are written in page order: head, header rows, blank, tools, one section per setup,
    // the overall time, then the notes.
    jb_buf b = {};
    ssh_head(&b, sheet, paper);
    ssh_header(&b, sheet);
    ssh_blank(&b, sheet);
    ssh_tools_table(&b, sheet);
    double sum = 0;
    bool known = true;
    for (int32_t s = 0; s < sheet->n_setups; s++) {
        double total = NAN;
        ssh_section(&b, sheet, s, &total);
        if (std::isfinite(total)) sum += total;
        else known = false;
    }
    // The all-setups line needs more than one setup, every setup's total known and their sum above
    // 0. A single unknown total hides it, so no partial sum is shown.
    if (sheet->n_setups > 1 && sum > 0 && known) {
        char text[200], x[64];
        tr_snprintf(text, sizeof text, i18n_gettext("sheet", "All %d setups: %s at the machine, the turning over not counted."),
                    sheet->n_setups, sheet_duration(x, sum));
        ssh_tag(&b, "<p>", text, "</p>");
    }
    ssh_notes(&b, sheet);
    jb_puts(&b, "</body>\n</html>\n");
    // The length is read before jb_take hands the buffer over to the caller.
    if (len_out) *len_out = b.len;
    return jb_take(&b);
}

// ---- the file and its audit record -----------------------------------------------------------

static bool ssh_same_file(const char *path, const char *text, size_t len)
{
    // Same only when every chunk read matches the text at its offset and the file ends exactly at
    // len, so a longer or shorter file counts as different. A file that cannot be opened is not
    // the same.
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    bool same = true;
    char buf[4096];
    size_t at = 0, n;
    while (same && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        same = at + n <= len && !memcmp(buf, text + at, n);
        at += n;
    }
    fclose(f);
    return same && at == len;
}

static bool ssh_exists(const char *path)
{
    // Existence is tested by opening for reading, so a file that cannot be opened counts as
    // absent.
    FILE *f = fopen(path, "rb");
    if (f) fclose(f);
    return f != nullptr;
}

// The default file: "<job>-<setup-sheet>.html" in the reports folder, numbered from 2 when a
// different sheet is there already, so that an audited sheet is never replaced.
static bool ssh_default_path(const char *text, size_t len, const char *job_name, char *path, size_t size, char *err,
                             size_t err_size)
{
    char dir[1024], job[200], word[200];
    if (!progstore_reports_dir(dir, sizeof dir)) {
        snprintf(err, err_size, "no reports folder (the documents folder, or the programs' folder set elsewhere)");
        return false;
    }
    // The job name, or "job" when none is given, and the translated word for the sheet both pass
    // through progstore_folder_name before they form the file name.
    progstore_folder_name(job_name && job_name[0] ? job_name : "job", job, sizeof job);
    progstore_folder_name(i18n_gettext("sheet", "setup-sheet"), word, sizeof word);
    snprintf(path, size, "%s/%s-%s.html", dir, job, word);
    // Tries -2, -3 and on up to -999 while the path holds a file with different bytes. A file with
    // the very same bytes is reused, so writing an unchanged sheet again lands on the same path.
    for (int k = 2; k <= 999 && ssh_exists(path) && !ssh_same_file(path, text, len); k++)
        snprintf(path, size, "%s/%s-%s-%d.html", dir, job, word, k);
    return true;
}

bool ssheet_write(const char *text, size_t len, const char *job_name, const char *path, char *path_out,
                  size_t path_size, char *sha_out, char *err, size_t err_size)
{
    char target[1400], tmp[1420];
    // An explicit path is used as given, with no numbering and no check of what is there.
    if (path && path[0]) snprintf(target, sizeof target, "%s", path);
    else if (!ssh_default_path(text, len, job_name, target, sizeof target, err, err_size)) return false;
    // path_out gets the target before writing, so it names the file even when the write then
    // fails.
    if (path_out && path_size) snprintf(path_out, path_size, "%s", target);
    // The page goes to "<target>.tmp" first and is renamed onto the target only after the whole
    // text is written and closed, so a failed write leaves the target as it was.
    snprintf(tmp, sizeof tmp, "%s.tmp", target);
    FILE *f = fopen(tmp, "wb");
    bool ok = f && fwrite(text, 1, len, f) == len;
    // A failing fclose counts as a failed write as well, since buffered bytes are written out
    // then.
    if (f && fclose(f) != 0) ok = false;
    if (ok) ok = rename(tmp, target) == 0;
    if (!ok) {
        // On failure the temporary file is removed and err names the target; sha_out is left
        // untouched.
        if (f) remove(tmp);
        snprintf(err, err_size, "cannot write %s", target);
        return false;
    }
    // The hash is of the text as passed, the same bytes the file now holds; sha_out needs 65
    // bytes.
    sha256_hex(text, len, sha_out);
    return true;
}

void ssheet_audit(const ssheet_t *sheet, const char *file, const char *sha, size_t bytes, const char *by,
                  const char *machine)
{
    jb_buf b = {};
    // The record is JSON holding the file, its hash and size, one entry per setup's program and
    // who wrote it.
    jb_puts(&b, "{\"file\":");
    jb_str(&b, file);
    jb_puts(&b, ",\"sha256\":");
    jb_str(&b, sha);
    jb_putf(&b, ",\"bytes\":%lu,\"programs\":[", (unsigned long)bytes);
    // Each program is hashed whole here, while ssh_programs prints only the first 8 hex digits of
    // the same hash.
    for (int32_t s = 0; s < sheet->n_setups && s < SSHEET_SETUPS; s++) {
        const ssheet_setup_t *u = &sheet->setups[s];
        const char *text = u->program ? u->program : "";
        char hex[65];
        sha256_hex(text, strlen(text), hex);
        jb_puts(&b, s ? ",{\"name\":" : "{\"name\":");
        jb_str(&b, ssh_program_name(sheet, u));
        jb_putf(&b, ",\"version\":%d,\"sha256\":", u->version);
        jb_str(&b, hex);
        jb_puts(&b, "}");
    }
    jb_puts(&b, "],\"by\":");
    jb_str(&b, by ? by : "");
    jb_puts(&b, "}");
    // The JSON goes to the audit log with a translatable summary naming the sheet, and b is freed
    // afterwards.
    audit_tr(1, 0, "program", "program.setup_sheet", machine, b.text, "Setup sheet of %s written",
             sheet->name ? sheet->name : "");
    jb_free(&b);
}
