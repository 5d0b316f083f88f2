// The run summary's "stock" member: the blank and its place, the removal totals and mishaps, the
// largest cutting values, the last and the peak cut, the chatter findings, the comparison with
// the design part, the fine regions, the wall error, the chunking, the tool wear and the program
// lines that shaped the most of the surface. Written by hand in a fixed order with fixed decimals
// so that runs compare line by line; numbers that are not finite become null.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "stock/chatter.h"
#include "stock/stock_cut.h"
#include "stock/wear.h"

// Adds up the height (hi minus lo) of every gap in every cell of every tile, following each cell's
// chain until the index 0, then multiplies by the cell area; for example, 8 mm of gap height on
// 0.5 mm cells gives 8 × 0.25 = 2 mm3.
static double gap_mm3(void)
{
    double sum = 0;
    // Checking stock_tiles in the loop condition makes a missing tile array give 0. Tiles without
    // a gap table are skipped.
    for (int k = 0; stock_tiles && k < stock_tx * stock_ty; k++) {
        const stock_tile_t &t = stock_tiles[k];
        if (!t.gaps) continue;
        for (int c = 0; c < STOCK_TILE_CELLS; c++)
            for (uint32_t g = t.gaps[c]; g; g = stock_gap(g)->next)
                sum += (double)(stock_gap(g)->hi - stock_gap(g)->lo);
    }
    return sum * stock.cell * stock.cell;
}

// Used only for the two chatter limits below, which print -1 instead of a non-finite value.
static double finite_or(double v, double other)
{
    return std::isfinite(v) ? v : other;
}

// Reads exactly eight amplitudes, so the array passed in must hold eight. They are written as a
// bracketed list with three decimals.
static void amps(FILE *f, const double a[8])
{
    fprintf(f, "[%.3f", a[0]);
    for (int k = 1; k < 8; k++) fprintf(f, ", %.3f", a[k]);
    fprintf(f, "]");
}

// The force model's keys: maxima, the last and the peak cut, the force over a tooth period, the
// chatter findings, the root stress and the model in use.
static void cut_summary(FILE *f)
{
    const stock_t &s = stock;
    // Converts radians to degrees for every angle below; an entry angle of pi/2 prints as 90.000.
    const double deg = 180 / M_PI;
    fprintf(f, ", \"max_ap_mm\": %.4f, \"max_ae_mm\": %.4f, \"max_mrr_mm3_s\": %.3f, \"max_fz_mm\": %.5f", s.max_ap,
            s.max_ae, s.max_mrr, s.max_fz);
    fprintf(f, ", \"max_force_n\": %.2f, \"max_torque_nm\": %.4f, \"max_power_w\": %.2f", s.max_force, s.max_torque,
            s.max_power);
    const stock_cut_t &l = s.last_cut;
    fprintf(f,
            ", \"last_cut\": {\"t\": %.4f, \"mrr\": %.3f, \"ap\": %.4f, \"ae\": %.4f, \"phi_deg\": [%.3f, %.3f], "
            "\"milling\": \"%s\", \"fz\": %.5f, \"rpm\": %.0f, \"fx\": %.2f, \"fy\": %.2f, \"fz_axial\": %.2f, "
            "\"torque_nm\": %.4f, \"power_w\": %.2f, \"kc_j_mm3\": %.3f, \"vc_m_min\": %.1f, \"ktc_eff_n_mm2\": %.2f, "
            "\"defl_um\": [%.3f, %.3f, %.3f]}",
            l.t, l.mrr, l.ap, l.ae, l.phi_in * deg, l.phi_out * deg, milling_name(l.milling), l.fz, l.rpm, l.fx, l.fy,
            l.fz_axial, l.torque, l.power, l.kc, l.vc, l.ktc_eff, l.defl[0] * 1000, l.defl[1] * 1000, l.defl[2] * 1000);
    // Deflections are kept in mm and printed in micrometres; 0.0042 mm prints as 4.200.
    fprintf(f, ", \"max_defl_um\": [%.3f, %.3f, %.3f]", s.max_defl[0] * 1000, s.max_defl[1] * 1000,
            s.max_defl[2] * 1000);
    // Only the two limits go through finite_or. Any other value that is not finite is printed as
    // nan or inf and turned into null later by nulls_for_nonfinite.
    fprintf(f,
            ", \"chatter\": {\"max_margin\": %.3f, \"rpm\": %.0f, \"ap_mm\": %.3f, \"ae_mm\": %.3f, \"alim_mm\": %.4f, "
            "\"hz\": %.0f, \"best_rpm\": %.0f, \"best_cmd_rpm\": %.0f, \"best_alim_mm\": %.4f, "
            "\"sle_max_um\": [%.2f, %.2f]}",
            s.chat_margin, s.chat_rpm, s.chat_ap, s.chat_ae, finite_or(s.chat_alim, -1), s.chat_hz, s.chat_best_rpm,
            s.chat_best_cmd_rpm, finite_or(s.chat_best_alim, -1), s.sle[0] * 1000, s.sle[1] * 1000);
    const stock_cut_t &p = s.peak_cut;
    fprintf(f,
            ", \"peak_cut\": {\"t\": %.4f, \"mrr\": %.3f, \"ap\": %.4f, \"ae\": %.4f, \"phi_deg\": [%.3f, %.3f], "
            "\"milling\": \"%s\", \"fz\": %.5f, \"rpm\": %.0f, \"fx\": %.2f, \"fy\": %.2f, \"fz_axial\": %.2f, "
            "\"torque_nm\": %.6f, \"tooth\": %s, \"h_max_um\": %.3f, \"plough\": %.4f}",
            p.t, p.mrr, p.ap, p.ae, p.phi_in * deg, p.phi_out * deg, milling_name(p.milling), p.fz, p.rpm, p.fx, p.fy,
            p.fz_axial, p.torque, p.tooth ? "true" : "false", p.h_max * 1000, p.plough);
    fprintf(f, ", \"peak_harm\": {\"tpf_hz\": %.2f, \"amp_n\": ", p.tpf_hz);
    amps(f, p.amp_n);
    fprintf(f, ", \"rev_n\": %.3f, \"peak_n\": %.2f, \"root_mpa\": %.1f}", p.rev_n, p.peak_n, p.root_mpa);
    fprintf(f, ", \"resonance_chunks\": %u", s.resonance_chunks);
    fprintf(f, ", \"last_harm\": {\"tpf_hz\": %.2f, \"amp_n\": ", l.tpf_hz);
    amps(f, l.amp_n);
    fprintf(f, ", \"rev_n\": %.3f, \"res\": [%d, %.1f, %.1f]}", l.rev_n, l.res_k, l.res_hz, l.res_mode_hz);
    fprintf(f, ", \"tool_overloads\": %u", (unsigned)s.tool_overloads);
    // The limit is the rupture strength scaled by the allowable fraction; 3000 MPa × 0.3 prints
    // 900.0.
    fprintf(f, ", \"root_stress\": {\"max_mpa\": %.1f, \"limit_mpa\": %.1f, \"last_mpa\": %.1f, \"last_peak_n\": %.2f",
            s.max_root_mpa, stock_strength.trs_mpa * stock_strength.allowable, l.root_mpa, l.peak_n);
    // The "at" object appears only once a root stress above zero has been recorded. Its line tag
    // is split into the bits above bit 21 and the low 21 bits; for example, (3 << 21) | 120 prints
    // [3, 120].
    if (s.max_root_mpa > 0) {
        const stock_cut_t &a = s.at_max_stress;
        fprintf(f,
                ", \"at\": {\"t\": %.4f, \"line\": [%u, %d], \"ap\": %.4f, \"ae\": %.4f, \"phi_deg\": [%.1f, %.1f], "
                "\"milling\": \"%s\", \"fz\": %.5f, \"rpm\": %.0f, \"peak_n\": %.3f, \"tooth\": %s, \"h_max_um\": %.3f}",
                a.t, a.line >> 21, (int)(a.line & 0x1fffff), a.ap, a.ae, a.phi_in * deg, a.phi_out * deg,
                milling_name(a.milling), a.fz, a.rpm, a.peak_n, a.tooth ? "true" : "false", a.h_max * 1000);
    }
    // Closes the root_stress object whether or not "at" was written.
    fprintf(f, "}");
    const stock_tool_t &t = stock_tool;
    // The tool's own runout wins when it is finite and positive; otherwise the kernel's value in
    // mm is used. For example, tir_um 0 with tir_mm 0.005 prints 5.00.
    double tir = std::isfinite(t.tir_um) && t.tir_um > 0 ? t.tir_um : stock_kern.tir_mm * 1000;
    // A phase that is not finite is reported as 0 degrees.
    double phase = std::isfinite(stock_kern.phase_rad) ? stock_kern.phase_rad * deg : 0;
    fprintf(f,
            ", \"force_model\": {\"model\": \"%s\", \"runout_tir_um\": %.2f, \"runout_phase_deg\": %.1f, "
            "\"runout_envelope_um\": %.3f, \"runout_envelope\": %s, \"edge_um\": %.2f, \"h_min_um\": %.3f, "
            "\"last\": {\"tooth\": %s, \"h_max_um\": %.3f, \"plough\": %.4f}}",
            stock_kern.tooth ? "tooth" : "chunk", tir, phase, stock_tool_env() * 1000, stock_kern.envelope ? "true" : "false",
            stock_kern.edge_mm * 1000, stock_kern.edge_mm * stock_kern.h_min_ratio * 1000, l.tooth ? "true" : "false",
            l.h_max * 1000, l.plough);
}

// How far the tool bent away from the wall of the deepest side cut, over the cut's height.
static void wall_summary(FILE *f)
{
    const stock_wall_t *w = stock_wall();
    // Without a valid wall measurement the "wall_error" key is left out entirely.
    if (!w->valid) return;
    // Both arrays have eleven samples across the cut's height. The errors are converted from mm to
    // micrometres.
    fprintf(f, ", \"wall_error\": {\"ap_mm\": %.4f, \"force_n\": %.2f, \"z_mm\": [%.3f", w->ap, w->force_n, w->z[0]);
    for (int k = 1; k < 11; k++) fprintf(f, ", %.3f", w->z[k]);
    fprintf(f, "], \"err_um\": [%.3f", w->err[0] * 1000);
    for (int k = 1; k < 11; k++) fprintf(f, ", %.3f", w->err[k] * 1000);
    fprintf(f, "]}");
}

static void part_summary(FILE *f, const stock_cmp_t &c)
{
    // An invalid comparison leaves the "part" key out.
    if (!c.valid) return;
    fprintf(f,
            ", \"part\": {\"tol_mm\": %.3f, \"cells\": %ld, \"in_tol\": %ld, \"over\": %ld, \"under\": %ld, "
            "\"uncovered\": %ld, \"max_over_mm\": %.4f, \"max_under_mm\": %.4f, \"rms_mm\": %.4f, "
            "\"missing_mm3\": %.3f, \"left_mm3\": %.3f, \"walls\": %ld, \"walls_measured\": %ld, "
            "\"wall_median_mm\": %.4f, \"wall_left_mm\": %.4f, \"wall_cut_mm\": %.4f, \"wall_rms_mm\": %.4f}",
            c.tol_mm, (long)c.cells, (long)c.in_tol, (long)c.over, (long)c.under, (long)c.uncovered, c.max_over_mm,
            c.max_under_mm, c.rms_mm, c.missing_mm3, c.left_mm3, (long)c.walls, (long)c.walls_measured,
            c.wall_median_mm, c.wall_left_mm, c.wall_cut_mm, c.wall_rms_mm);
}

// A region id with a double quote or a backslash escaped and control characters as '?'.
static void region_id(FILE *f, const char *id)
{
    // For example, the id a"b is written as "a\"b". Bytes of 128 and above pass through unchanged.
    fputc('"', f);
    for (const unsigned char *p = (const unsigned char *)id; *p; p++) {
        if (*p == '"' || *p == '\\') fputc('\\', f);
        fputc(*p < 32 ? '?' : *p, f);
    }
    fputc('"', f);
}

static void refine_summary(FILE *f)
{
    bool others = false;
    for (int k = 0; k < n_fines; k++) {
        const stock_fine_t &r = fines[k];
        // Any region whose id differs from "%refine" is only noted here and listed in the second
        // loop. Its cell count is nx·ny, formed in long.
        if (strcmp(r.id, "%refine")) {
            others = true;
            continue;
        }
        fprintf(f, ", \"refine\": {\"res_mm\": %g, \"cells\": %ld, \"removed_mm3\": %.4f}", r.cell,
                (long)r.nx * r.ny, r.removed_mm3);
    }
    // The "refine_regions" array is written only when at least one region other than "%refine"
    // exists.
    if (!others) return;
    fprintf(f, ", \"refine_regions\": [");
    bool first = true;
    for (int k = 0; k < n_fines; k++) {
        const stock_fine_t &r = fines[k];
        if (!strcmp(r.id, "%refine")) continue;
        fprintf(f, "%s{\"id\": ", first ? "" : ", ");
        region_id(f, r.id);
        fprintf(f, ", \"res_mm\": %g, \"nx\": %d, \"ny\": %d, \"removed_mm3\": %.4f}", r.cell, r.nx, r.ny,
                r.removed_mm3);
        first = false;
    }
    fprintf(f, "]");
}

static void chunking_summary(FILE *f)
{
    double merge = stock_defaults.merge_tol_mm;
    // At fidelity 1 the merge tolerance is at least an eighth of a cell; a 0.4 mm cell lifts 0.01
    // mm to 0.05 mm, which prints as 50.
    if (stock_fidelity() == 1) merge = fmax(merge, 0.125 * stock.cell);
    fprintf(f,
            ", \"chunking\": {\"step\": \"%s\", \"fidelity\": \"%s\", \"merge_tol_um\": %g, \"pyramid\": %s, "
            "\"chunks\": %lu}",
            stock_defaults.tooth_step ? "tooth" : "chunk", stock_fidelity_name(stock_fidelity()), merge * 1000,
            stock_defaults.pyramid ? "true" : "false", (unsigned long)stock_cut_count());
}

// The 24 program lines with the most view cells, the most first, ties by the lower tag.
static void lines_summary(FILE *f)
{
    size_t n;
    // A tag of 0 marks a view cell with no program line and is not counted.
    const int32_t *line = stock_view_lines(&n);
    std::vector<uint32_t> tags;
    for (size_t k = 0; k < n; k++)
        if (line[k]) tags.push_back((uint32_t)line[k]);
    // Sorting brings equal tags together so that each run's length is that tag's count.
    std::sort(tags.begin(), tags.end());
    std::vector<std::pair<long, uint32_t>> counts;
    // Run-length count over the sorted tags; [5, 5, 9] gives (2, 5) and (1, 9).
    for (size_t k = 0; k < tags.size();) {
        size_t e = k;
        while (e < tags.size() && tags[e] == tags[k]) e++;
        counts.push_back({(long)(e - k), tags[k]});
        k = e;
    }
    // The pairs are built in ascending tag order and stable_sort keeps that order among equal
    // counts, so ties list the lower tag first.
    std::stable_sort(counts.begin(), counts.end(), [](auto &a, auto &b) { return a.first > b.first; });
    if (counts.size() > 24) counts.resize(24);
    fprintf(f, ", \"lines\": {");
    for (size_t k = 0; k < counts.size(); k++)
        fprintf(f, "%s\"%u:%d\": %ld", k ? ", " : "", counts[k].second >> 21, (int)(counts[k].second & 0x1fffff),
                counts[k].first);
    fprintf(f, "}");
}

static void summary_member(FILE *f, const stock_cmp_t &cmp)
{
    // Writes a two-space-indented member ending in "},\n", so the caller must already be inside an
    // enclosing object.
    const stock_t &s = stock;
    const double *b = s.bounds;
    fprintf(f, "  \"stock\": {\"block\": [%.3f, %.3f, %.3f, %.3f, %.3f, %.3f], \"shape\": \"%s\", ", b[0], b[1], b[2],
            b[3], b[4], b[5], stock_shape_name(s.blank.kind));
    fprintf(f, "\"size\": [%g, %g, %g], \"at\": [%.4f, %.4f], \"angle_deg\": %.4f, \"z\": %.4f, \"flipped\": %s, ",
            s.blank.size[0], s.blank.size[1], s.blank.size[2], s.x0, s.y0, s.angle * 180 / M_PI, s.z0,
            s.flipped ? "true" : "false");
    // Casting nx to long before multiplying does the product in long rather than int.
    fprintf(f, "\"res_mm\": %g, \"cells\": %ld, \"volume_mm3\": %.3f, \"tool\": ", s.cell, (long)s.nx * s.ny,
            s.volume_mm3);
    json_fput_str(f, stock_tool.spec);
    fprintf(f, ", \"material\": ");
    json_fput_str(f, stock_mat.key);
    fprintf(f,
            ", \"removed_mm3\": %.4f, \"rapid_mm3\": %.4f, \"stopped_spindle_mm3\": %.4f, \"through_bottom_mm3\": %.4f, ",
            s.removed_mm3, s.rapid_mm3, s.stopped_spindle_mm3, s.through_bottom_mm3);
    fprintf(f, "\"rapid_cuts\": %u, \"stopped_cuts\": %u, \"jams\": %u, \"holder_hits\": %u, \"holder_hit\": ",
            s.rapid_cuts, s.stopped_cuts, s.jams, s.holder_hits);
    json_fput_str(f, s.holder_hit);
    // The remaining volume is the blank's volume less the removed volume; 1000 − 250 prints
    // 750.0000.
    fprintf(f, ", \"gap_cells\": %ld, \"gap_mm3\": %.4f, \"left_mm3\": %.4f, \"cut_s\": %.3f", stock_gap_cells(),
            gap_mm3(), s.volume_mm3 - s.removed_mm3, s.cut_s);
    cut_summary(f);
    double dt = 0;
    // dt is reset to 0 on failure in case the call wrote to it before failing.
    if (!stock_part_dt(&dt)) dt = 0;
    fprintf(f, ", \"part_dt_k\": %.4f", dt);
    part_summary(f, cmp);
    refine_summary(f);
    wall_summary(f);
    chunking_summary(f);
    // Each helper above starts its text with ", ", but wear_json's output gets its separator here.
    fprintf(f, ", ");
    wear_json(f);
    lines_summary(f);
    // Closes the "stock" object opened on the first line.
    fprintf(f, "},\n");
}

// Bare nan and inf words outside strings become null.
static void nulls_for_nonfinite(std::string &text)
{
    std::string out;
    out.reserve(text.size());
    // Quoted text, such as a tool spec containing "inf", is copied as it is.
    bool in_str = false;
    for (size_t k = 0; k < text.size(); k++) {
        char c = text[k];
        if (in_str) {
            out += c;
            // An escaped character is copied with its backslash, so \" does not end the string.
            if (c == '\\' && k + 1 < text.size()) out += text[++k];
            else if (c == '"') in_str = false;
            continue;
        }
        if (c == '"') {
            in_str = true;
            out += c;
            continue;
        }
        // Skipping a leading minus makes "-inf" become "null" as a whole. A minus not followed by
        // nan or inf is copied like any other character.
        size_t start = k + (c == '-' ? 1 : 0);
        size_t len = 0;
        if (!text.compare(start, 3, "nan") || !text.compare(start, 3, "inf")) len = 3;
        // The word must end at the text's end or at a character that is not alphanumeric, so
        // "infx" stays. For example, "[1.0, -inf]" becomes "[1.0, null]".
        if (len && (start + len >= text.size() || !isalnum((unsigned char)text[start + len]))) {
            out += "null";
            // Moves k to the word's last character, so the loop's increment continues just after
            // it.
            k = start + len - 1;
            continue;
        }
        out += c;
    }
    text.swap(out);
}

void stock_summary(FILE *f)
{
    if (!stock.active) return;
    // Nothing at all is written when the stock is inactive, so the run summary then has no "stock"
    // member.
    stock_flush();
    // The pending cuts are flushed and the chatter state synced before the member is written.
    // chatter_sle_max fills stock.sle, which cut_summary prints.
    stock_chatter_sync();
    chatter_sle_max(stock.sle);
    stock_cmp_t cmp;
    // The comparison tolerance of 0.02 is what "part" reports as tol_mm 0.020.
    stock_compare(&cmp, 0.02);
    char *buf = nullptr;
    size_t len = 0;
    // The member is written to memory first so that non-finite words can be replaced. If the
    // stream cannot be opened, it goes straight to f without that pass.
    FILE *m = open_memstream(&buf, &len);
    if (!m) return summary_member(f, cmp);
    summary_member(m, cmp);
    fclose(m);
    std::string text(buf, len);
    // open_memstream's buffer belongs to the caller and is freed once it has been copied into
    // text.
    free(buf);
    nulls_for_nonfinite(text);
    fwrite(text.data(), 1, text.size(), f);
}
