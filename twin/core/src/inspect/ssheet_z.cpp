// Setup-sheet Z clearance: the machine's heights from its archive and each set-up's from building
// it, the rows of the probe and every tool against the heights they must reach, and the result
// as the sheet's HTML block, a JSON array and one English phrase.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "inspect/ssheet.h"
#include "stock/setup.h"
#include "stock/stock.h"

// Works out, for each set-up on a setup sheet, whether Z travel lets the touch probe and every
// tool reach as high and as low as the program needs, and reports it three ways. ssheet_heights
// fills the sheet's machine heights from the machine archive and each set-up's Z0 and top by
// building it. z_rows turns those heights, a program scan and the tools' stick-outs into rows.
// z_clearance writes the rows as an HTML block, ssheet_z_json as a JSON array and ssheet_z_words
// as one English phrase. The last two rescan each set-up's program themselves, and esc escapes
// every piece of text that goes into the HTML.
void esc(jb_buf *b, const char *text)
{
    if (!text) return;
    const char *run = text;
    for (const char *p = text; *p; p++) {
        const char *e = *p == '"' ? "&quot;" : *p == '&' ? "&amp;" : *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : nullptr;
        if (!e) continue;
        jb_put(b, run, (size_t)(p - run));
        jb_puts(b, e);
        run = p + 1;
    }
    jb_puts(b, run);
}

// ---- the heights -----------------------------------------------------------------------------

static json_node *ssz_builtin_archive(void)
{
    char err[200];
    // The embedded copy of the archive is tried first, and the file beside the executable only
    // when no copy is embedded.
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    if (f) {
        size_t n = (size_t)(f->end - f->begin);
        // The embedded bytes are copied with a terminator added so that json_parse gets a
        // terminated string; a failed allocation returns null just like an archive that fails to
        // parse.
        char *text = (char *)malloc(n + 1);
        if (!text) return nullptr;
        memcpy(text, f->begin, n);
        text[n] = 0;
        json_node *root = json_parse(text, err, sizeof err);
        free(text);
        return root;
    }
    char *path = plat_beside_exe("../../machine/kr5.machine.json");
    json_node *root = path ? json_load(path, err, sizeof err) : nullptr;
    free(path);
    return root;
}

// The set-up command of one setup: "op" "place", the blank's members, then the setup's own fixture
// and protrusion when it names them.
static void ssz_place(jb_buf *b, json_node *blank, const cam_setup_info_t *info)
{
    // A fixture counts only as a non-empty string and a protrusion only when positive; otherwise
    // the blank's own values are kept.
    bool fixture = info && info->fixture[0], protrude = info && info->protrude > 0;
    jb_puts(b, "{\"op\":\"place\"");
    for (size_t k = 0; k < blank->count; k++) {
        const char *key = blank->keys[k];
        // "op" is always dropped because the command starts with its own; the blank's fixture or
        // protrude is dropped only when the setup supplies a replacement, so no key appears twice.
        if (!strcmp(key, "op") || (fixture && !strcmp(key, "fixture")) || (protrude && !strcmp(key, "protrude")))
            continue;
        jb_puts(b, ",");
        jb_str(b, key);
        jb_puts(b, ":");
        jb_json(b, blank->items[k]);
    }
    if (fixture) {
        jb_puts(b, ",\"fixture\":");
        jb_str(b, info->fixture);
    }
    if (protrude) jb_putf(b, ",\"protrude\":%.4f", info->protrude);
    jb_puts(b, "}");
}

// Builds one set-up from its place command to get its heights over the table; text must hold 400
// bytes and becomes the setup's fixture_text, so it has to outlive the sheet's use of it.
static void ssz_build_setup(ssheet_setup_t *u, json_node *blank, const cam_setup_info_t *info, double ref_tip,
                            char *text)
{
    jb_buf b = {};
    ssz_place(&b, blank, info);
    setup_spec_t *spec = (setup_spec_t *)calloc(1, sizeof *spec);
    setup_geom_t *geom = (setup_geom_t *)calloc(1, sizeof *geom);
    char op[32], msg[400];
    setup_build_ctx_t ctx = {};
    // The build is only measured here, not validated, so its checks are skipped.
    ctx.skip_checks = 1;
    // On any failure (allocation, parse or build) u keeps the NaN values set by ssheet_heights,
    // and z_rows then reports the set-up as not known.
    if (b.text && spec && geom && setup_parse(b.text, spec, op, sizeof op, msg, sizeof msg) &&
        setup_build(spec, &ctx, geom) && geom->built) {
        // Z0 is the blank's top measured from the table: the built top minus the reference tip
        // height on the table.
        u->z0 = geom->top - ref_tip;
        u->top = u->z0;
        // The set-up's top is the highest of Z0 and every part's upper height, so a vise jaw
        // standing over the blank raises it.
        for (int32_t i = 0; i < geom->n_parts; i++)
            if (geom->parts[i].h[1] > u->top) u->top = geom->parts[i].h[1];
        snprintf(text, 400, "%s", geom->description);
        u->fixture_text = text;
    }
    free(spec);
    free(geom);
    jb_free(&b);
}

// The caller's archive is used when given; otherwise the embedded one is loaded and freed before
// returning. texts must give 400 bytes per setup.
void ssheet_heights(ssheet_t *sheet, json_node *blank, const cam_setup_info_t *infos, bool in_setups, char *texts,
                    json_node *archive)
{
    json_node *own = archive ? nullptr : ssz_builtin_archive();
    json_node *root = archive ? archive : own;
    // Every height starts as NaN, so anything the archive or a build cannot supply stays visibly
    // unknown.
    sheet->tip_top = sheet->ref_stickout = sheet->z_travel = NAN;
    for (ssheet_setup_t &u : sheet->setups) u.top = u.z0 = NAN, u.fixture_text = nullptr;
    double ref_tip = json_path_num(root, "collision.table.ref_tip_on_table_z", NAN);
    double lo = json_path_num(root, "axes.2.travel.0", NAN), hi = json_path_num(root, "axes.2.travel.1", NAN);
    // The heights need the reference tip and the Z travel's upper end. Without them nothing is set
    // and no set-up is built.
    if (root && std::isfinite(ref_tip) && std::isfinite(hi)) {
        // Example: travel top 500 and reference tip 20 give a tip top of 480 over the table.
        sheet->tip_top = hi - ref_tip;
        sheet->ref_stickout = json_path_num(root, "collision.spindle.0.h.1", NAN);
        sheet->z_travel = std::isfinite(lo) ? hi - lo : NAN;
        // The catalogue may be loaded here; a twin that is cutting keeps its material.
        stock_mat_t kept = stock_mat;
        if (setup_n_materials() <= 1) setup_load(root);
        stock_mat = kept;
        // Setup 0 is always placed from the blank alone. Later setups use their own info only when
        // in_setups is set and infos is given. No more than SSHEET_SETUPS setups are built.
        for (int32_t i = 0; blank && blank->kind == JSON_OBJECT && i < sheet->n_setups && i < SSHEET_SETUPS; i++)
            ssz_build_setup(&sheet->setups[i], blank, in_setups && i > 0 && infos ? &infos[i] : nullptr, ref_tip,
                            texts + (size_t)i * 400);
    }
    json_free(own);
}

// ---- the rows --------------------------------------------------------------------------------

static double ssz_stickout(const char *spec)
{
    stock_tool_t t;
    char msg[200];
    // An absent spec, a spec that does not parse, or a zero or negative stick-out all give 0,
    // which the rows read as "not given".
    if (!spec || !stock_parse_tool(spec, &t, msg, sizeof msg)) return 0;
    return t.stick_out > 0 ? t.stick_out : 0;
}

static bool ssz_line_map(const gen_info_t *ops)
{
    return ops && ops->feat_tools && ops->map && ops->lines > 0;
}

// The tools' rows cannot all be judged from what the scan read.
static bool ssz_unknown(const gen_info_t *ops, const ssheet_scan_t *scan)
{
    // A scan that stopped before the program's end leaves the tools past that line unseen.
    if (scan->stop_line) return true;
    // When every operation is listed, the list is complete; when more exist, the per-line tool map
    // still lets them be judged.
    if (!ops || ops->feat_total <= ops->feat_count) return false;
    return !ssz_line_map(ops);
}

// Returns -1 when the machine or set-up heights are unknown. Otherwise it returns the row count:
// first the probe's row unless the zero is inherited, then one row per distinct tool in operation
// order. prog_top_out gets the program's highest Z either way.
int z_rows(const ssheet_t *sheet, const ssheet_setup_t *setup, const ssheet_scan_t *scan,
           ssheet_zrow_t rows[SSHEET_ZROWS], double *prog_top_out)
{
    // When the scan's Z high is below its low, the program's top counts as 0.
    double prog_top = scan->hi[2] >= scan->lo[2] ? scan->hi[2] : 0;
    if (prog_top_out) *prog_top_out = prog_top;
    double H = sheet->tip_top, R = sheet->ref_stickout, T = sheet->z_travel;
    if (!std::isfinite(H) || !std::isfinite(R) || !std::isfinite(setup->top) || !std::isfinite(setup->z0)) return -1;
    int n = 0;
    if (!setup->zero_inherited) {
        ssheet_zrow_t &r = rows[n++];
        r = ssheet_zrow_t{};
        r.tool = -1;
        snprintf(r.spec, sizeof r.spec, "%s", sheet->probe ? sheet->probe : "");
        double L = ssz_stickout(sheet->probe);
        // A probe without a stick-out still gets its row: the sheet must not call it enough.
        r.judged = L > 0;
        r.tip_bottom = r.need_down = NAN;
        r.short_bottom = -1;
        if (r.judged) {
            // Each mm of stick-out past the reference lowers the tip. Example: H 480, R 100 and L
            // 120 give a tip top of 460.
            r.tip_top = H - (L - R);
            r.need_up = setup->top + 1;
            // The probe must clear the set-up's top by 1 mm with 0.05 mm to spare. Example: top
            // 459 needs 460, and a tip top of 460 is still 0.05 short.
            r.short_top = r.need_up - (r.tip_top - 0.05);
        }
    }
    const gen_info_t *ops = setup->ops;
    if (!ops) return n;
    bool unknown = ssz_unknown(ops, scan);
    bool seen[100] = {};
    // When the per-line tool list covers more operations than are listed, the loop runs over the
    // full total. Listed operations take their tool from feats and the rest from feat_tools.
    int32_t n_ops = ops->feat_count, n_more = ops->feat_tools && ops->feat_total > n_ops ? ops->feat_total : 0;
    // The probe's row counts toward SSHEET_ZROWS, so tools past the limit are dropped.
    for (int32_t i = 0; n < SSHEET_ZROWS && i < (n_more ? n_more : n_ops); i++) {
        int32_t tool = i < n_ops ? ops->feats[i].tool_no : ops->feat_tools[i];
        // Tools outside 0..99 are skipped, and each tool gets only the row of its first operation.
        if (tool < 0 || tool > 99 || seen[tool]) continue;
        seen[tool] = true;
        ssheet_zrow_t &r = rows[n++];
        r = ssheet_zrow_t{};
        r.tool = tool;
        snprintf(r.spec, sizeof r.spec, "%s", tool_spec_of(sheet, setup, tool));
        r.unknown = unknown;
        double L = ssz_stickout(r.spec);
        // A tool without a stick-out keeps its row, unjudged, with its spec and the unknown flag.
        if (!(L > 0)) continue;
        r.judged = true;
        r.tip_top = H - (L - R);
        r.tip_bottom = std::isfinite(T) ? r.tip_top - T : NAN;
        // Example: Z0 40 and program top 25 need 65; a set-up top of 60 would need 60.5, so 65
        // wins.
        r.need_up = fmax(setup->z0 + prog_top, setup->top + 0.5);
        double low = scan->lowest[tool];
        // The lowest Z this tool reaches in the program, shifted from program zero to table
        // height.
        r.need_down = std::isfinite(low) ? setup->z0 + low : NAN;
        // A positive value means the tip stops above where it must go. Example: tip bottom 80 and
        // need 35 give 45 short. -1 marks "cannot say".
        r.short_bottom = std::isfinite(r.need_down) && std::isfinite(r.tip_bottom) ? r.tip_bottom - r.need_down : -1;
        r.short_top = r.need_up - r.tip_top;
    }
    return n;
}

static bool ssz_short(const ssheet_zrow_t &r)
{
    // A row counts as short only when judged and beyond 1e-9 mm at either end.
    return r.judged && (r.short_top > 1e-9 || r.short_bottom > 1e-9);
}

static double ssz_shortfall(const ssheet_zrow_t &r)
{
    // When both ends are short, the top's shortfall is the one reported.
    return r.short_top > 1e-9 ? r.short_top : r.short_bottom;
}

char *z_what_en(const ssheet_zrow_t *row, char *buf)
{
    // buf must hold 120 bytes; tool 0 is the tool already in the spindle, and the text is always
    // English for the JSON and the phrase.
    if (row->tool < 0) snprintf(buf, 120, "touch probe (%s)", row->spec);
    else if (row->tool > 0) snprintf(buf, 120, "T%d %s", row->tool, row->spec);
    else snprintf(buf, 120, "%s (in the spindle)", row->spec);
    return buf;
}

// Rounds to one decimal, so 2.46 becomes 2.5.
static double ssz_round1(double v) { return std::round(v * 10) / 10; }

// ---- the HTML block --------------------------------------------------------------------------

void z_row(jb_buf *b, const char *label, const char *tip, const char *need, const char *verdict, bool bad)
{
    // Every cell text is escaped; bad gives the verdict cell the "bad" class.
    jb_puts(b, "<tr><td>");
    esc(b, label);
    jb_puts(b, "</td><td class=\"n\">");
    esc(b, tip);
    jb_puts(b, "</td><td class=\"n\">");
    esc(b, need);
    jb_puts(b, bad ? "</td><td class=\"bad\">" : "</td><td>");
    esc(b, verdict);
    jb_puts(b, "</td></tr>");
}

static const char *ssz_len(char *buf, size_t size, double v)
{
    // A non-finite length shows as "-" without touching buf.
    if (!std::isfinite(v)) return "-";
    return q_fmt(buf, size, Q_LEN, 1, v);
}

// Why the tools of a setup are not all known; empty when they are.
static void ssz_reason(const ssheet_setup_t *setup, const ssheet_scan_t *scan, char *buf, size_t size)
{
    const gen_info_t *ops = setup->ops;
    // The stop line takes precedence over the short operation list, matching the order in
    // ssz_unknown.
    buf[0] = 0;
    if (scan->stop_line)
        tr_snprintf(buf, size, i18n_gettext("sheet", "the program is longer than this sheet reads (it stops at line %d)"),
                    scan->stop_line);
    else if (ops && ops->feat_total > ops->feat_count && !ssz_line_map(ops))
        tr_snprintf(buf, size, i18n_gettext("sheet", "this sheet lists the first %d of the program's %d operations"),
                    ops->feat_count, ops->feat_total);
}

static void ssz_label(const ssheet_zrow_t &r, char *buf, size_t size)
{
    // Numbered tools stay untranslated; only the probe and spindle labels go through the
    // catalogue.
    if (r.tool < 0) tr_snprintf(buf, size, i18n_gettext("sheet", "Touch probe (%s)"), r.spec);
    else if (r.tool > 0) snprintf(buf, size, "T%d %s", r.tool, r.spec);
    else tr_snprintf(buf, size, i18n_gettext("sheet", "%s (in the spindle)"), r.spec);
}

static void ssz_html_row(jb_buf *b, const ssheet_zrow_t &r, const char *reason)
{
    char label[160], tip[80] = "", need[80] = "", verdict[240], x[32], y[32];
    ssz_label(r, label, sizeof label);
    if (!r.judged) {
        z_row(b, label, "", "", i18n_gettext("sheet", "Its stick-out not given: not judged"), false);
        return;
    }
    // The probe's row has no bottom, so it shows only the upward figures.
    if (r.tool < 0) {
        snprintf(tip, sizeof tip, "%s", ssz_len(x, sizeof x, r.tip_top));
        snprintf(need, sizeof need, "%s", ssz_len(x, sizeof x, r.need_up));
    } else {
        // Two scratch buffers are needed because both lengths are formatted in one call.
        snprintf(tip, sizeof tip, "%s / %s", ssz_len(x, sizeof x, r.tip_top), ssz_len(y, sizeof y, r.tip_bottom));
        snprintf(need, sizeof need, "%s / %s", ssz_len(x, sizeof x, r.need_up), ssz_len(y, sizeof y, r.need_down));
    }
    // The verdict order is top shortfall, bottom shortfall, unknown tools, then enough.
    if (r.short_top > 1e-9)
        tr_snprintf(verdict, sizeof verdict, i18n_gettext("sheet", "Not enough: %s short"), ssz_len(x, sizeof x, r.short_top));
    else if (r.short_bottom > 1e-9)
        tr_snprintf(verdict, sizeof verdict, i18n_gettext("sheet", "Not enough: %s short at the bottom"),
                    ssz_len(x, sizeof x, r.short_bottom));
    else if (r.unknown) tr_snprintf(verdict, sizeof verdict, i18n_gettext("sheet", "Not known: %s"), reason);
    else snprintf(verdict, sizeof verdict, "%s", i18n_gettext("sheet", "Enough"));
    z_row(b, label, tip, need, verdict, ssz_short(r));
}

// The rows not judged, as "T2 (its stick-out not given), ..." for the closing paragraph.
static void ssz_unjudged(const ssheet_zrow_t *rows, int n, char *buf, size_t size)
{
    size_t len = 0;
    buf[0] = 0;
    // On truncation, snprintf's return can push len past size; the loop test then ends it before
    // buf + len is used again.
    for (int i = 0; i < n && len + 1 < size; i++) {
        if (rows[i].judged) continue;
        char who[160], part[240];
        if (rows[i].tool < 0) snprintf(who, sizeof who, "%s", i18n_gettext("sheet", "the touch probe"));
        else if (rows[i].tool > 0) snprintf(who, sizeof who, "T%d", rows[i].tool);
        else snprintf(who, sizeof who, "%s", i18n_gettext("sheet", "the tool in the spindle"));
        tr_snprintf(part, sizeof part, i18n_gettext("sheet", "%s (its stick-out not given)"), who);
        len += (size_t)snprintf(buf + len, size - len, "%s%s", len ? ", " : "", part);
    }
}

// Writes the heading, then either the "not said" paragraph or the heights, the table, the fixture
// warning and one closing paragraph.
void z_clearance(jb_buf *b, const ssheet_t *sheet, const ssheet_setup_t *setup, const ssheet_scan_t *scan)
{
    jb_puts(b, "<h3>");
    esc(b, i18n_gettext("sheet", "Z clearance"));
    jb_puts(b, "</h3>\n");
    ssheet_zrow_t rows[SSHEET_ZROWS];
    double prog_top = 0;
    int n = z_rows(sheet, setup, scan, rows, &prog_top);
    char text[600], x[32], y[32], reason[160], unjudged[400];
    if (n < 0) {
        jb_puts(b, "<p>");
        esc(b, i18n_gettext("sheet", "Not said: the machine's heights or the set-up were not known when this sheet was written."));
        jb_puts(b, "</p>");
        return;
    }
    tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Heights over the table top: the set-up's top %s, Z0 (the blank's top) %s."),
                ssz_len(x, sizeof x, setup->top), ssz_len(y, sizeof y, setup->z0));
    jb_puts(b, "<p>");
    esc(b, text);
    jb_puts(b, "</p>\n<table><tr>");
    for (const char *head : {i18n_gettext("sheet", "Tool"), i18n_gettext("sheet", "Its tip with Z at the top / bottom"),
                             i18n_gettext("sheet", "Has to reach up / down"), i18n_gettext("sheet", "Z clearance")}) {
        jb_puts(b, "<th>");
        esc(b, head);
        jb_puts(b, "</th>");
    }
    jb_puts(b, "</tr>");
    ssz_reason(setup, scan, reason, sizeof reason);
    bool any_short = false, any_unknown = false;
    for (int i = 0; i < n; i++) {
        ssz_html_row(b, rows[i], reason);
        any_short |= ssz_short(rows[i]);
        // Unknown matters only for rows that would otherwise pass; a short row already says not
        // enough.
        any_unknown |= rows[i].judged && !ssz_short(rows[i]) && rows[i].unknown;
    }
    jb_puts(b, "</table>\n");
    // Example: top 70, Z0 40 and program top 25 put the fixture 5 mm over the program's highest
    // point.
    if (setup->top - 1e-9 > setup->z0 + prog_top) {
        tr_snprintf(text, sizeof text,
                    i18n_gettext("sheet", "The fixture stands %s over the program's highest point: the program must not "
                                          "cross it (its trial run in the twin checks that)."),
                    ssz_len(x, sizeof x, setup->top - setup->z0 - prog_top));
        jb_puts(b, "<p class=\"warn\">");
        esc(b, text);
        jb_puts(b, "</p>\n");
    }
    ssz_unjudged(rows, n, unjudged, sizeof unjudged);
    // Only one closing paragraph is written, in this order: short rows, unknown tools, unjudged
    // rows, enough.
    if (any_short) {
        jb_puts(b, "<p class=\"bad\">");
        esc(b, i18n_gettext("sheet", "Not enough Z for the rows in red: a shorter stick-out or probe, or the part lower "
                                     "(clamps instead of the vise)."));
    } else if (any_unknown) {
        tr_snprintf(text, sizeof text,
                    i18n_gettext("sheet", "Not known for every tool: %s. Its trial run in the twin checks the whole program."),
                    reason);
        jb_puts(b, "<p class=\"warn\">");
        esc(b, text);
    } else if (unjudged[0]) {
        tr_snprintf(text, sizeof text, i18n_gettext("sheet", "Not judged: %s."), unjudged);
        jb_puts(b, "<p class=\"warn\">");
        esc(b, text);
    } else {
        jb_puts(b, "<p>");
        esc(b, i18n_gettext("sheet", "Enough Z for the probe and every tool."));
    }
    jb_puts(b, "</p>\n");
}

// ---- the JSON and the phrase -----------------------------------------------------------------

struct ssz_setup_t {
    // One set-up's scan and rows kept together. Callers allocate it on the heap once and reuse it
    // for each set-up.
    ssheet_scan_t scan;
    ssheet_zrow_t rows[SSHEET_ZROWS];
    int n;
    double prog_top;
};

static void ssz_check(const ssheet_t *sheet, const ssheet_setup_t *setup, ssz_setup_t *c)
{
    // The scan is reset so nothing from the previous set-up carries over.
    c->scan = ssheet_scan_t{};
    prog_scan(setup->program, setup->ops, sheet->rapid, sheet->accel, &c->scan);
    c->n = z_rows(sheet, setup, &c->scan, c->rows, &c->prog_top);
}

// The sheet lists fewer operations than the program has and cannot say where the others cut.
static bool ssz_listed_only(const gen_info_t *ops, const ssheet_scan_t *scan)
{
    // Unlike ssz_unknown, a stopped scan is excluded here, so the two causes are reported apart.
    return !scan->stop_line && ops && ops->feat_total > ops->feat_count && !ssz_line_map(ops);
}

static void ssz_json_setup(jb_buf *b, const ssheet_setup_t *setup, const ssz_setup_t &c)
{
    // Closes the object the caller opened, and gives no details for a set-up whose heights are
    // unknown.
    if (c.n < 0) {
        jb_puts(b, ",\"known\":false}");
        return;
    }
    jb_puts(b, ",\"known\":true,\"short\":[");
    bool any_short = false, unjudged = false;
    for (int i = 0; i < c.n; i++) {
        unjudged |= !c.rows[i].judged;
        if (!ssz_short(c.rows[i])) continue;
        char what[120];
        jb_puts(b, any_short ? ",{\"what\":" : "{\"what\":");
        jb_str(b, z_what_en(&c.rows[i], what));
        jb_puts(b, ",\"mm\":");
        jb_num(b, ssz_round1(ssz_shortfall(c.rows[i])));
        jb_puts(b, c.rows[i].short_top > 1e-9 ? ",\"at\":\"top\"}" : ",\"at\":\"bottom\"}");
        any_short = true;
    }
    bool listed_only = ssz_listed_only(setup->ops, &c.scan);
    // "enough" needs more than no short rows: the program must be read whole and every row judged.
    bool enough = !c.scan.stop_line && !listed_only && !any_short && !unjudged;
    jb_putf(b, "],\"enough\":%s,\"top_mm\":", enough ? "true" : "false");
    jb_num(b, ssz_round1(setup->top));
    if (c.scan.stop_line) jb_putf(b, ",\"not_known_past_line\":%d", c.scan.stop_line);
    if (listed_only)
        jb_putf(b, ",\"operations_listed\":%d,\"operations\":%d", setup->ops->feat_count, setup->ops->feat_total);
    if (setup->top - 1e-9 > setup->z0 + c.prog_top) {
        jb_puts(b, ",\"fixture_over_program_top_mm\":");
        jb_num(b, ssz_round1(setup->top - setup->z0 - c.prog_top));
    }
    jb_puts(b, "}");
}

void ssheet_z_json(const ssheet_t *sheet, jb_buf *b)
{
    jb_puts(b, "[");
    // If the allocation fails, the output is an empty array.
    ssz_setup_t *c = (ssz_setup_t *)malloc(sizeof *c);
    for (int32_t s = 0; c && s < sheet->n_setups && s < SSHEET_SETUPS; s++) {
        const ssheet_setup_t *setup = &sheet->setups[s];
        ssz_check(sheet, setup, c);
        // Setups are numbered from 1 in the output.
        jb_putf(b, "%s{\"setup\":%d", s ? "," : "", s + 1);
        ssz_json_setup(b, setup, *c);
    }
    free(c);
    jb_puts(b, "]");
}

char *ssheet_z_words(const ssheet_t *sheet, char *buf, size_t size)
{
    // With no room, buf is returned untouched.
    if (!size) return buf;
    buf[0] = 0;
    int32_t unknown_setups = 0, stop = 0, listed = 0;
    char unjudged[200] = "";
    size_t len = 0, ulen = 0;
    ssz_setup_t *c = (ssz_setup_t *)malloc(sizeof *c);
    for (int32_t s = 0; c && s < sheet->n_setups && s < SSHEET_SETUPS; s++) {
        const ssheet_setup_t *setup = &sheet->setups[s];
        ssz_check(sheet, setup, c);
        if (c->n < 0) {
            unknown_setups++;
            continue;
        }
        // The phrase reports the first stop line and the first short listing among all setups.
        if (!stop) stop = c->scan.stop_line;
        if (!listed && ssz_listed_only(setup->ops, &c->scan)) listed = setup->ops->feat_count;
        for (int i = 0; i < c->n; i++) {
            char what[120], pre[32] = "";
            const ssheet_zrow_t &r = c->rows[i];
            if (!r.judged && ulen + 1 < sizeof unjudged)
                ulen += (size_t)snprintf(unjudged + ulen, sizeof unjudged - ulen, "%s%s", ulen ? ", " : "",
                                         z_what_en(&r, what));
            // Unjudged rows are gathered regardless; shortfall phrases are added only while room
            // is left.
            if (!ssz_short(r) || len + 1 >= size) continue;
            if (sheet->n_setups > 1) snprintf(pre, sizeof pre, "setup %d: ", s + 1);
            // The first shortfall opens with "not enough - " and later ones follow after "; ".
            int w = snprintf(buf + len, size - len, "%s%s%s %.1f mm short at the %s", len ? "; " : "not enough - ", pre,
                             z_what_en(&r, what), ssz_shortfall(r), r.short_top > 1e-9 ? "top" : "bottom");
            // On truncation len is held at size - 1, so the next test sees no room left.
            if (w > 0) len = len + (size_t)w < size ? len + (size_t)w : size - 1;
        }
    }
    free(c);
    // Any shortfall outranks every other finding; otherwise the first cause that applies gives the
    // phrase.
    if (len) return buf;
    if (stop)
        snprintf(buf, size, "not known past line %d (the program is longer than the sheet reads; its trial run in the "
                            "twin checks it all)", stop);
    else if (listed)
        snprintf(buf, size, "not known past the first %d operations (the sheet lists no more; its trial run in the "
                            "twin checks them all)", listed);
    else if (unknown_setups) snprintf(buf, size, "not known (the machine's heights or the set-up were not known)");
    else if (unjudged[0]) snprintf(buf, size, "not judged (no stick-out given for %s)", unjudged);
    else snprintf(buf, size, "enough for the probe and every tool");
    return buf;
}
