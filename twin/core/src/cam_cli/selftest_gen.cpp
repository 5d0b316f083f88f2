// The CAM self-test's checks of generated programs: every byte plain for the controller, a
// pocket's floor pass, rapid moves kept out of material, and drilling cycles plunged as often as
// meant by a controller that reads numbers in single precision.
#include "cam_cli/selftest_gen.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_mesh.h"
#include "cam/cam_store.h"
#include "cam/fits.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "prog/gcode_safe.h"
#include "prog/progstore.h"
#include "stock/stock.h"

namespace {

// The program of a features array in JSON with the parameters, or null with the reason (the
// reader's or the generator's) in err. info is filled either way and freed by the caller.
char *stg_gen(const char *features, const gen_params_t *p, gen_info_t *info, char *err, size_t errn)
{
    *info = gen_info_t{};
    // The parser's failure returns null with its reason in err. info is already zeroed at this
    // point, so the caller's gen_info_free is valid on this path too.
    json_node *job = json_parse(features, err, errn);
    if (!job) return nullptr;
    // gen_program works on the parsed array. The parsed tree is freed whatever the result, so only
    // the returned text (or null) and info stay with the caller.
    char *text = gen_program(job, p, info, err, errn);
    json_free(job);
    return text;
}

// ---- row 1 -------------------------------------------------------------------------------------

const char *const stg_ascii_name =
    "programs plain ASCII (finding 114): a title with a slashed O, an s-zet, degree, plus-minus, times, a "
    "dash, approx, two Chinese characters, brackets, ! ~ ? and Ctrl-X - written out, nothing the controller "
    "takes as realtime";

// A byte the controller would take as a realtime command or cannot read in a program.
bool stg_bad_byte(unsigned char c)
{
    // Newline is the one control byte let through, because program lines are split on it. Every
    // other byte up to 0x1F, the three characters '!', '?' and '~', and any byte from 0x80 up
    // count as bad. For example, 0x18 is bad and 0x0A is not.
    if (c == '\n') return false;
    return c <= 0x1F || c == '!' || c == '?' || c == '~' || c >= 0x80;
}

}   // namespace

// Generates a small pocket whose program title holds multibyte UTF-8 sequences, realtime
// characters and control bytes. It then scans every byte of the program and looks for the title as
// it should be written out.
void ascii_test(void)
{
    // gen_defaults fills every parameter first, so only the name differs from a default run.
    gen_params_t p;
    gen_defaults(&p);
    // The name is built from escaped UTF-8 sequences, the realtime characters, a control byte and
    // a lone 0xFF. snprintf cuts it at the size of p.name if it is longer.
    snprintf(p.name, sizeof p.name, "%s", "\xC3\x98" "6 \xC3\x9F 20\xC2\xB0 \xC2\xB1" "0.1 \xC3\x97 \xE2\x80\x93 "
                                          "\xE2\x89\x88 \xE6\xB5\x8B\xE8\xAF\x95 (x) !~? \x18 \xFF end");
    gen_info_t info;
    char err[400] = "";
    // The pocket's geometry does not matter here; it only gives the title a program to appear in.
    char *prog = stg_gen("[{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":10,\"y0\":10,\"x1\":30,\"y1\":20,\"depth\":1}]",
                        &p, &info, err, sizeof err);
    // When generation fails, the check fails with the generator's reason, and info is still freed.
    if (!prog) {
        check(stg_ascii_name, 0, "%s", err);
        gen_info_free(&info);
        return;
    }
    // The scan stops at the first bad byte, reports its offset and hex value, and returns, so at
    // most one byte is reported.
    for (size_t i = 0; prog[i]; i++) {
        if (!stg_bad_byte((unsigned char)prog[i])) continue;
        check(stg_ascii_name, 0, "a byte at offset %zu: 0x%02X", i, (unsigned)(unsigned char)prog[i]);
        free(prog);
        gen_info_free(&info);
        return;
    }
    // The title text the program must hold. strstr needs it as one unbroken run anywhere in the
    // program.
    const char *title = "D6 ss 20deg +/-0.1 x - approx __ [x] .-_   _ end";
    if (strstr(prog, title)) check(stg_ascii_name, 1, "the title written out as \"%s\"", title);
    else check(stg_ascii_name, 0, "%s%.200s", "not as written out: ", prog);
    free(prog);
    gen_info_free(&info);
}

namespace {

// ---- row 2 -------------------------------------------------------------------------------------

const char *const stg_floor_name =
    "a pocket's floor finishing pass (floor 0.1, 3 mm deep): the layers to Z-2.9, the floor's zigzag at "
    "Z-3 before the walls; its entry (a helix or a ramp) and its allowance (0.2 on the walls, 0.1 on the "
    "floor) said - rings, zigzag and adaptive";

// The last Z word of a line before any comment; false when it has none.
bool stg_line_z(const char *line, size_t len, double *z)
{
    // Scans up to len or the first '(', whichever comes first. Each Z followed by a readable
    // number overwrites *z, so the last one wins; "G1 Z-2 Z-2.9 (Z0)" gives -2.9. A bare Z is
    // skipped, and *z is left untouched when the line has no Z.
    bool found = false;
    for (size_t i = 0; i < len && line[i] != '('; i++) {
        if (line[i] != 'Z') continue;
        char *end = nullptr;
        // strtod reports through end how far it read; end equal to the start means no number
        // followed the Z.
        double v = strtod(line + i + 1, &end);
        if (end != line + i + 1) *z = v, found = true;
    }
    return found;
}

// One strategy's floor pass; true when it holds, its text appended to d.
bool stg_floor_one(const char *strategy, st_text_t *d)
{
    // Every strategy gets the same 30 x 20 pocket with R3 corners, 3 deep, with 0.1 left for the
    // floor pass.
    gen_params_t p;
    gen_defaults(&p);
    char job[300];
    // The job buffer holds the fixed text plus a strategy name; the three names used all fit
    // within 300 bytes.
    snprintf(job, sizeof job,
             "[{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":10,\"y0\":10,\"x1\":40,\"y1\":30,\"r\":3,\"depth\":3,"
             "\"floor\":0.1,\"strategy\":\"%s\"}]",
             strategy);
    gen_info_t info;
    char err[300] = "";
    char *prog = stg_gen(job, &p, &info, err, sizeof err);
    // z carries the last Z seen from line to line, as the controller's modal Z would. floor_z and
    // layers_z start at 0 and only go down, so each ends at the deepest Z of its kind.
    double z = 0, floor_z = 0, layers_z = 0;
    int floor_lines = 0, floor_first = 0, walls_first = 0;
    if (prog) {
        const char *line = prog;
        // Lines are numbered from 1, so line l's tag is info.map[l - 1].
        for (int l = 1; *line; l++) {
            const char *end = strchr(line, '\n');
            size_t len = end ? (size_t)(end - line) : strlen(line);
            // Z is read before the line is classified, so a line's own Z word counts for that
            // line.
            stg_line_z(line, len, &z);
            // Only lines within info.lines get a tag. Tag cut 2 is counted as the floor pass, cut
            // 1 marks the walls, and cut 0 with a layer above 0 counts as the layers.
            if (info.map && l <= info.lines) {
                const cam_line_tag_t &t = info.map[l - 1];
                if (t.cut == 2) {
                    floor_lines++;
                    // Keeps the deepest Z reached on any floor-pass line.
                    if (z < floor_z) floor_z = z;
                    // Records the first floor line only once; 0 means none was seen.
                    if (!floor_first) floor_first = l;
                } else if (t.cut == 1) {
                    if (!walls_first) walls_first = l;
                } else if (t.cut == 0 && t.layer > 0) {
                    if (z < layers_z) layers_z = z;
                }
            }
            // A last line with no newline ends the walk.
            if (!end) break;
            line = end + 1;
        }
    }
    // Only the first feature's report is used. With no feature the entry kind shows as '-', and
    // each number prints as 0.
    const gen_feat_t *f = info.feat_count > 0 ? &info.feats[0] : nullptr;
    char kind = f && f->entry_kind ? (char)f->entry_kind : '-';
    // The layers must stop at Z-2.9 (3 deep less the 0.1 floor) and the floor pass must reach Z-3
    // in at least 6 lines. The floor must come before the walls; walls_first of 0 fails this. The
    // entry must be a helix 'h' or ramp 'r' with a positive feed and an angle between 0 and 10. A
    // helix also needs a diameter. The wall and floor allowances must be 0.2 and 0.1.
    bool held = prog && fabs(layers_z + 2.9) < 1e-6 && fabs(floor_z + 3) < 1e-6 && floor_lines >= 6 &&
                floor_first > 0 && floor_first < walls_first && f &&
                (kind == 'h' || kind == 'r') && f->entry_feed > 0 && f->entry_angle > 0 && f->entry_angle < 10 &&
                (kind != 'h' || f->entry_d > 0) && fabs(f->leave_wall - 0.2) <= 1e-9 &&
                fabs(f->leave_floor - 0.1) <= 1e-9;
    // Each strategy's line goes after a "; " once d has text. The error is added only when no
    // program was made.
    st_add(d, "%s%s: layers to Z%.3f, %d floor lines from line %d to Z%.3f, walls from line %d; entry %c d %.2f %.2f "
              "deg F%.0f, left %.2f / %.2f%s",
           d->len ? "; " : "", strategy, layers_z, floor_lines, floor_first, floor_z, walls_first, kind,
           f ? f->entry_d : 0.0, f ? f->entry_angle : 0.0, f ? f->entry_feed : 0.0, f ? f->leave_wall : 0.0,
           f ? f->leave_floor : 0.0, prog ? "" : err);
    // Both the program and the info are freed on every path, held or not.
    free(prog);
    gen_info_free(&info);
    return held;
}

// The three strategy names run by both floor_test and rapid_test.
const char *const stg_strategies[3] = {"rings", "zigzag", "adaptive"};

// ---- row 3 -------------------------------------------------------------------------------------

const char *const stg_rapid_name =
    "C1's pocket with an island in rings, zigzag and adaptive: no G0 below the top into material - the "
    "walls' laps reached through what is cut (finding 121)";

}   // namespace

void floor_test(void)
{
    // Every strategy is run even after one fails, so the message reports all three.
    st_text_t d = st_text(599);
    bool held = true;
    for (const char *s : stg_strategies)
        if (!stg_floor_one(s, &d)) held = false;
    check(stg_floor_name, held, "%s", d.text);
}

// For each strategy, generates a 40 x 30 rounded pocket with a d8 circle marked "cut" inside it, 4
// deep. It then counts the rapid moves rapids_into finds going into material.
void rapid_test(void)
{
    st_text_t d = st_text(599);
    bool held = true;
    for (const char *s : stg_strategies) {
        gen_params_t p;
        gen_defaults(&p);
        char job[400];
        snprintf(job, sizeof job,
                 "[{\"op\":\"pocket\",\"strategy\":\"%s\",\"depth\":4,\"shapes\":[{\"type\":\"rect\",\"x\":10,"
                 "\"y\":15,\"w\":40,\"h\":30,\"r\":4},{\"type\":\"circle\",\"cx\":37,\"cy\":30,\"d\":8,\"op\":\"cut\"}]}]",
                 s);
        gen_info_t info;
        char err[300] = "";
        char *prog = stg_gen(job, &p, &info, err, sizeof err);
        // One radius, 3, is passed with a count of 1.
        const double radii[1] = {3};
        double largest = 0;
        int line = 0;
        // With no program, n is -1, which fails the check like any nonzero count. The area and the
        // line are printed only when n is above 0.
        int n = prog ? rapids_into(prog, radii, 1, &largest, &line) : -1;
        if (n != 0) held = false;
        st_add(&d, "%s%s: %d rapid(s) into material%s", d.len ? "; " : "", s, n, prog ? "" : err);
        if (n > 0) st_add(&d, ", the largest %.3f mm2 at line %d", largest, line);
        free(prog);
        gen_info_free(&info);
    }
    check(stg_rapid_name, held, "%s", d.text);
}

namespace {

// ---- row 4 -------------------------------------------------------------------------------------

const char *const stg_drill_name =
    "finding 124: a single-precision controller's drilling loop as measured, and the retract plane chosen "
    "so each hole is plunged as often as it should (G81 once, G83 its pecks) at 0 and at a setup's offset, "
    "Z as asked or at most 5 um deeper where only Z decides; for the kernel R and Z as written";

// The word after the first `letter` (" Z", " R") at or after from, up to 31 characters; false when
// there is none before the line ends.
bool stg_word_after(const char *from, const char *letter, char word[32])
{
    // strstr may find the letter on a later line, so a match past the line's newline is rejected.
    // The word is copied up to a blank, a newline, a '(' or 31 characters. For "G81 X10 Y10
    // Z-7.004 R1 F100", " Z" gives "-7.004" and " R" gives "1".
    const char *eol = strchr(from, '\n');
    const char *at = strstr(from, letter);
    if (!at || (eol && at > eol)) return false;
    at += strlen(letter);
    size_t n = 0;
    while (at[n] && at[n] != ' ' && at[n] != '\n' && at[n] != '(' && n < 31) n++;
    memcpy(word, at, n);
    word[n] = 0;
    return n > 0;
}

// An R and Z pair as written in a program, with the number of plunges the controller's loop was
// measured to make for it.
struct stg_pair_t {
    const char *r, *z;
    int plunges;
};

}   // namespace

void drill_r_test(void)
{
    // Builds one report through five steps. It checks the plunge model against the measured pairs,
    // then sweeps holes at two offsets with and without a safe R and Z choice. Finally it checks a
    // generated G81 in single-precision mode and the same job with f32_safe off.
    st_text_t d = st_text(599);
    // 1: the model against the loop as measured on the controller.
    const stg_pair_t pairs[] = {{"-1.912", "-6.252", 2}, {"-2.535", "-6.683", 2}, {"-1.391", "-5.784", 2},
                               {"-3.360", "-7.984", 2}, {"-2.490", "-6.642", 2}, {"-2", "-6", 1},
                               {"-4.802", "-9.186", 1}};
    bool model_ok = true;
    for (const stg_pair_t &m : pairs) {
        float depth;
        // No peck is given, so this is a single plunge per cycle. The returned depth is not used
        // here.
        int n = drill_f32_plunges(m.r, m.z, nullptr, &depth);
        if (n != m.plunges) {
            model_ok = false;
            st_add(&d, "R%s Z%s: %d plunges want %d; ", m.r, m.z, n, m.plunges);
        }
    }
    // 2 and 3: every hole of the sweep at the origin and at the set-up's offset.
    const float offsets[2] = {0.0f, drill_f32_offset(-61.234, 0, 0)};
    // A null peck stands for G81; 1.5 and 0.3 are G83 peck depths.
    const char *pecks[3] = {nullptr, "1.5", "0.3"};
    int holes = 0, r1_wrong = 0, moved = 0, z_moved = 0, wrong_after = 0;
    // 3558 depths from Z-0.100 down in steps of 0.007; the last, i = 3557, is Z-24.999. With three
    // pecks each, that makes 10674 holes.
    for (int i = 0; i < 3558; i++) {
        char z[32];
        // Z is written to 3 decimals, the way a program would hold it.
        cam_fmt(z, sizeof z, 3, -0.1 - 0.007 * i);
        for (const char *q : pecks) {
            holes++;
            // The plunge count the hole should get with R1 at this Z and peck.
            int meant = drill_f32_plunges_meant("1", z, q);
            float depth;
            bool wrong = false;
            // R1 as asked counts as wrong when either offset makes a different number of plunges.
            for (float off : offsets)
                if (drill_f32_plunges_at("1", z, q, false, off, &depth) != meant) wrong = true;
            if (wrong) r1_wrong++;
            char r_out[32], z_out[32];
            // drill_f32_safe picks R and Z words that should hold for both offsets. moved counts
            // holes where either word changed; z_moved counts those where Z itself changed.
            int safe = drill_f32_safe("1", z, q, false, offsets, 2, r_out, z_out, sizeof r_out);
            if (safe) {
                if (strcmp(r_out, "1") != 0 || strcmp(z_out, z) != 0) moved++;
                if (strcmp(z_out, z) != 0) z_moved++;
            }
            // got starts as the meant count and is replaced only by the first offset that differs.
            // A failed safe choice counts as broken from the start.
            int got = meant;
            bool broke = !safe;
            for (float off : offsets) {
                int n = drill_f32_plunges_at(r_out, z_out, q, false, off, &depth);
                if (n != meant && !broke) got = n, broke = true;
            }
            // The chosen Z may differ from the asked Z by at most 0.0051 mm.
            if (fabs(atof(z_out) - atof(z)) > 0.0051) broke = true;
            if (broke) {
                // Only the first broken hole is written out; the rest are only counted.
                if (wrong_after == 0)
                    st_add(&d, "Z%s R%s%s%s: %d plunges; ", z_out, r_out, q ? " Q" : "", q ? q : "", got);
                wrong_after++;
            }
        }
    }
    // 4: a program's hole as the generator writes it.
    bool prog_ok = false, kernel_ok = false;
    // Two holes 7.004 deep with the tool set to "drill 5". The test expects the generated G81 to
    // plunge once on the single-precision model.
    const char *job = "[{\"op\":\"drill\",\"points\":[[10,10],[20,10]],\"depth\":7.004}]";
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "drill 5");
    gen_info_t info;
    char err[300] = "";
    char *prog = stg_gen(job, &p, &info, err, sizeof err);
    // Only the first G81 line is read; its Z and R words come from that same line.
    const char *g81 = prog ? strstr(prog, "G81 ") : nullptr;
    char zw[32] = "", rw[32] = "";
    if (g81 && stg_word_after(g81, " Z", zw) && stg_word_after(g81, " R", rw)) {
        float depth;
        prog_ok = drill_f32_plunges(rw, zw, nullptr, &depth) == 1;
    }
    // Picks the reason shown: the error when no program was made, "no G81" when the cycle is
    // absent, or "NOT plunged once" when the count is wrong.
    st_add(&d, "a program's hole Z%s R%s%s; ", zw, rw, prog_ok ? "" : prog ? (g81 ? " NOT plunged once" : " - no G81") : err);
    free(prog);
    gen_info_free(&info);
    // 5: the kernel reads in double precision, so its program keeps R and Z as asked.
    p.f32_safe = 0;
    prog = stg_gen(job, &p, &info, err, sizeof err);
    kernel_ok = prog && strstr(prog, " Z-7.004 R1 F");
    st_add(&d, "for the kernel %s; ", kernel_ok ? "Z-7.004 R1 as written" : "NOT as written");
    free(prog);
    gen_info_free(&info);
    // The safe choice must have changed words on at least one hole, and on exactly as many holes
    // as plain R1 got wrong. The counts must match, with nothing broken afterwards.
    bool held = model_ok && wrong_after == 0 && moved > 0 && moved == r1_wrong && prog_ok && kernel_ok;
    check(stg_drill_name, held,
          "%sthe model %s the measured pairs; %d holes, R1 wrong (at 0 or G54 Z-61.234) for %d, moved for %d (Z for "
          "%d), %d wrong after",
          d.text, model_ok ? "gives" : "does NOT give", holes, r1_wrong, moved, z_moved, wrong_after);
}

namespace {

// ---- rows 16 to 19 -----------------------------------------------------------------------------

// What one program line says, read with the modal motion and feed carried between lines.
struct stg_words_t {
    // Set only by G0 to G3 words and kept across lines; -1 until the first one.
    int motion;    // modal: 0 to 3, -1 before any
    double feed;   // modal: 0 before any
    bool has_x, has_y, has_i, has_j;
    double x, y, i, j;
};

// Reads one line: a "(" comment runs to its ")"; G0 to G3 (no further digit) set the motion.
void stg_words(const char *line, size_t len, stg_words_t *w)
{
    // The has_ flags are reset for each line. Motion, feed and the coordinate values keep their
    // last values.
    w->has_x = w->has_y = w->has_i = w->has_j = false;
    for (size_t k = 0; k < len; k++) {
        char c = line[k];
        // Everything from '(' to the next ')' is skipped. Without a ')', the rest of the line is
        // skipped.
        if (c == '(') {
            while (k < len && line[k] != ')') k++;
            continue;
        }
        if (c == 'G') {
            // A digit after G0 to G3 rules the word out, so G17 or G21 leave the motion alone. G4
            // is outside 0 to 3 and is ignored too.
            if (k + 1 < len && line[k + 1] >= '0' && line[k + 1] <= '3' &&
                !(k + 2 < len && line[k + 2] >= '0' && line[k + 2] <= '9'))
                w->motion = line[k + 1] - '0';
            continue;
        }
        // Only F, I, J, X, Y and Z are read as numbers; every other letter is passed over.
        if (c != 'F' && c != 'I' && c != 'J' && c != 'X' && c != 'Y' && c != 'Z') continue;
        char *end = nullptr;
        double v = strtod(line + k + 1, &end);
        // A letter with no number after it is skipped and leaves its value and flag as they were.
        if (end == line + k + 1) continue;
        if (c == 'F') w->feed = v;
        else if (c == 'I') w->i = v, w->has_i = true;
        else if (c == 'J') w->j = v, w->has_j = true;
        else if (c == 'X') w->x = v, w->has_x = true;
        else if (c == 'Y') w->y = v, w->has_y = true;
    }
}

// The program of a job text with the program name, or null with the reason in err.
char *stg_job(const char *job, const char *name, char *err, size_t errn)
{
    // gen_text takes the whole job object (tool, tools, material, features) and the program name.
    // The info is freed at once, since callers only need the text.
    json_node *n = json_parse(job, err, errn);
    if (!n) return nullptr;
    gen_info_t info;
    char *text = gen_text(n, name, &info, err, errn);
    gen_info_free(&info);
    json_free(n);
    return text;
}

// Calls fn on each line of the program, from the byte `from` on, with the words read so far.
template <class F> void stg_lines(const char *text, stg_words_t *w, F fn)
{
    // stg_words runs before fn, so fn sees the line's own words together with the motion and feed
    // carried from earlier lines.
    const char *line = text;
    while (*line) {
        const char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        stg_words(line, len, w);
        fn(line, len);
        if (!end) break;
        line = end + 1;
    }
}

// The number after ", F" that follows "6061-T6: S" in the program; 0 when there is none.
double stg_pocket_feed(const char *prog)
{
    // The first ", F" after the marker is taken, even when it lies on a later line. atof reads the
    // number that follows it.
    const char *at = strstr(prog, "6061-T6: S");
    at = at ? strstr(at, ", F") : nullptr;
    return at ? atof(at + 3) : 0;
}

const char *const stg_arc_name =
    "arcs no faster than the axes take them round: a contour inside a circle d8 with a 6 mm end mill at F2000 "
    "- its arcs (centre on R1) at F967 at most, the slot's lines at F2000";
const char *const stg_inner_name =
    "an internal arc's feed (out 2, at most 1.2 times the chip): a left arc of R2 at F600 for F1000, a right "
    "one at F1000; a polyline bending left round R5 at F857; a sharp corner and a link as they are; an "
    "adaptive pocket's walls finished round its R4 corners at a third of the feed or so, its walk at its own "
    "feed";
const char *const stg_zigzag_name =
    "a zigzag pocket's walls finished round its R4 corners at a third of the feed or so too, as the rings' and "
    "the adaptive walk's; its layers' rings 0.2 mm off the walls at the feed (roughing as it was)";
const char *const stg_inch_name =
    "a length typed in inches as a machinist writes it: 1/4, 1 1/2, 1-1/2, 3/16\" read as decimals, in inches "
    "only (a millimetre field refuses them), the field's \"reads as\" a decimal; a tool's spec in inches read "
    "into mm (1/4in, 1 1/2in, L3/4in), a bare fraction refused";

const char *const stg_pocket_job =
    "{\"tool\": \"flat 6 n3 L20\", \"features\": [{\"op\": \"pocket\", \"strategy\": \"%s\", \"shape\": \"rect\", "
    "\"x0\": 10, \"y0\": 10, \"x1\": 40, \"y1\": 30, \"r\": 4, \"depth\": 2}]}";

// The highest feed a wall's corner arc may run at: a third of the pocket's feed or so.
double stg_corner_most(double pocket_feed)
{
    // For a pocket feed of 1000: 1.2 × 1000 / 3.8 = 315.79, floored to 315, plus 1 gives 316.
    return floor(1.2 * pocket_feed / 3.8) + 1;
}

}   // namespace

// Generates an inside contour of a d8 circle and a straight slot, both asked at F2000. It then
// reads every move with its modal feed and motion.
void arc_feed_test(void)
{
    char err[400] = "";
    char *prog = stg_job("{\"tool\": \"flat 6 n3 L20\", \"features\": [{\"op\": \"contour\", \"side\": \"inside\", "
                         "\"shape\": \"circle\", \"cx\": 20, \"cy\": 20, \"d\": 8, \"depth\": 1, \"cutting\": {\"feed\": "
                         "2000}}, {\"op\": \"slot\", \"x0\": 40, \"y0\": 10, \"x1\": 60, \"y1\": 10, \"depth\": 0.5, "
                         "\"cutting\": {\"feed\": 2000}}]}",
                         "arc feeds", err, sizeof err);
    int arcs = 0, lines = 0;
    double most = 0;
    if (prog) {
        // Starts with no motion (-1) and no feed (0), in the field order of stg_words_t.
        stg_words_t w = {-1, 0, false, false, false, false, 0, 0, 0, 0};
        stg_lines(prog, &w, [&](const char *, size_t) {
            // Lines without X or Y, such as plunges in Z alone, are not counted as arcs or lines.
            if (!w.has_x && !w.has_y) return;
            // An arc's feed counts toward the highest. A G1 line counts only when its feed is
            // exactly 2000.
            if (w.motion == 2 || w.motion == 3) {
                arcs++;
                if (w.feed > most) most = w.feed;
            } else if (w.motion == 1 && w.feed == 2000) {
                lines++;
            }
        });
    }
    // The arcs' highest feed must lie between 900 and 967, and the slot must have kept some lines
    // at F2000.
    bool held = prog && arcs > 0 && lines > 0 && most >= 900 && most <= 967;
    check(stg_arc_name, held, "%d arcs at F%.0f at most, %d lines at F2000%s%s", arcs, most, lines, prog ? "" : "; ",
          prog ? "" : err);
    free(prog);
}

void inner_arc_test(void)
{
    // 1: a made toolpath through the inner-feed pass.
    cam_tp_t tp;
    cam_tp_init(&tp);
    // A hand-built path at feed 1000 with two arcs, a nine-point polyline, a sharp corner and a
    // faster link. It is passed through cam_tp_inner_feeds, and the checks below read each move's
    // feed from it.
    cam_tp_rapid(&tp, 2, 0, -1);
    cam_tp_cuts(&tp, 0, 1, 1);
    // start is the index of the first arc; moves before it are not given to the inner-feed pass.
    int start = tp.n;
    cam_tp_arc(&tp, 0, -2, 0, NAN, 0, 0, 1000);
    cam_tp_arc(&tp, 1, 2, 0, NAN, 0, 0, 1000);
    cam_tp_feed(&tp, 10, 0, NAN, 1000);
    // poly is the index of the polyline's first move.
    int poly = tp.n;
    // Nine points at -80 to 0 degrees in 10 degree steps on a radius-5 circle about (10, 5),
    // turning counterclockwise. The first is at about (10.87, 0.08) and the last at (15, 5).
    for (int k = 0; k < 9; k++) {
        double t = (-80 + 10 * k) * M_PI / 180;
        cam_tp_feed(&tp, 10 + 5 * cos(t), 5 + 5 * sin(t), NAN, 1000);
    }
    int poly_end = tp.n;
    double x = tp.pos[0], y = tp.pos[1];
    // Goes 20 up in Y and then 20 left in X, a 90 degree corner. corner is the index of the second
    // of these two moves.
    cam_tp_feed(&tp, x, y + 20, NAN, 1000);
    cam_tp_feed(&tp, x - 20, y + 20, NAN, 1000);
    int corner = tp.n - 1;
    // A short diagonal at F3000, which must keep its own feed.
    cam_tp_feed(&tp, x - 21, y + 21, NAN, 3000);
    int link = tp.n - 1;
    cam_tp_inner_feeds(&tp, start, 2, 2, 1000, 1.2);
    // Each read is guarded by tp.n, so a shorter path gives 0 and fails the check.
    double left = tp.n > start ? tp.moves[start].feed : 0, right = tp.n > start + 1 ? tp.moves[start + 1].feed : 0;
    double curve = 1e9;
    // Only the polyline's inner moves, poly + 1 to poly_end - 2, are taken. The lowest of their
    // feeds must lie between 845 and 870.
    for (int k = poly + 1; k < poly_end - 1 && k < tp.n; k++) curve = fmin(curve, tp.moves[k].feed);
    double after = corner < tp.n ? tp.moves[corner].feed : 0, link_f = link < tp.n ? tp.moves[link].feed : 0;
    // The first arc must drop to 600 and the second stay at 1000. The corner move must stay at
    // 1000 and the link at 3000, with the path not failed.
    bool path_ok = !tp.failed && left == 600 && right == 1000 && curve > 845 && curve < 870 && after == 1000 &&
                   link_f == 3000;
    cam_tp_free(&tp);
    // 2: an adaptive pocket's tight corners and its walk.
    char job[400], err[400] = "";
    snprintf(job, sizeof job, stg_pocket_job, "adaptive");
    char *prog = stg_job(job, "inner arcs", err, sizeof err);
    double feed = 0, walk = 0, tight_most = 0;
    int tight = 0, walk_lines = 0;
    if (prog) {
        feed = stg_pocket_feed(prog);
        // The walk's feed is the number after the last 'F' before the marker text. In "F420 for
        // the thinner chips", stepping back stops just after the F, and atof gives 420.
        const char *thin = strstr(prog, "for the thinner chips");
        if (thin) {
            for (const char *f = thin; f > prog; f--)
                if (f[-1] == 'F') {
                    walk = atof(f);
                    break;
                }
            stg_words_t w = {-1, 0, false, false, false, false, 0, 0, 0, 0};
            stg_lines(prog, &w, [&](const char *line, size_t) {
                if (w.motion == 3 && w.has_i && w.has_j && hypot(w.i, w.j) < 1.5) {
                    if (line < thin) return;
                    tight++;
                    if (w.feed > tight_most) tight_most = w.feed;
                }
                // Counts every line from the marker on whose modal feed equals the walk's feed
                // exactly.
                if (line >= thin && walk > 0 && w.feed == walk) walk_lines++;
            });
        }
    }
    // The tight arcs must run no faster than stg_corner_most of the pocket's feed, and the walk
    // must use its feed on at least one line.
    bool held = path_ok && prog && feed > 0 && tight > 0 && tight_most <= stg_corner_most(feed) && walk_lines > 0;
    check(stg_inner_name, held,
          "arcs F%.0f left, F%.0f right; the curve F%.0f, the corner F%.0f, the link F%.0f; the pocket: feed F%.0f, %d "
          "tight left arcs at F%.0f at most, the walk F%.0f on %d lines%s%s",
          left, right, curve, after, link_f, feed, tight, tight_most, walk, walk_lines, prog ? "" : "; ",
          prog ? "" : err);
    free(prog);
    // The zigzag pocket: corner arcs of the finishing lap and the layers' rings.
    snprintf(job, sizeof job, stg_pocket_job, "zigzag");
    prog = stg_job(job, "inner arcs, zigzag", err, sizeof err);
    int corners = 0, rings = 0;
    double corner_most = 0, ring_least = 1e9;
    feed = 0;
    if (prog) {
        feed = stg_pocket_feed(prog);
        stg_words_t w = {-1, 0, false, false, false, false, 0, 0, 0, 0};
        stg_lines(prog, &w, [&](const char *, size_t) {
            if (w.motion != 3 || !w.has_i || !w.has_j) return;
            double r = hypot(w.i, w.j);
            // Arcs within 0.05 of radius 1 are the finishing corners. Those within 0.05 of radius
            // 0.8 are the layers' rings.
            if (fabs(r - 1) <= 0.05) {
                corners++;
                if (w.feed > corner_most) corner_most = w.feed;
            } else if (fabs(r - 0.8) <= 0.05) {
                rings++;
                if (w.feed < ring_least) ring_least = w.feed;
            }
        });
    }
    // With no rings, the 1e9 start value is replaced by 0 so the message stays readable.
    if (!rings) ring_least = 0;
    // Corner arcs must stay under the corner limit, and every ring arc must run at exactly the
    // pocket's feed.
    held = prog && corners > 0 && feed > 0 && corner_most <= stg_corner_most(feed) && rings > 0 && ring_least == feed;
    check(stg_zigzag_name, held, "feed F%.0f, %d finishing corner arcs at F%.0f at most, %d ring arcs at F%.0f at least%s%s",
          feed, corners, corner_most, rings, ring_least, prog ? "" : "; ", prog ? "" : err);
    free(prog);
}

namespace {

// A typed length, whether it should read in inches, and the value it should read as.
struct stg_inch_t {
    const char *text;
    bool reads;
    double value;
};

// A tool spec and the diameter and second length it should read as in mm.
struct stg_spec_t {
    const char *spec;
    double d, second;   // a bull mill's corner radius, else the stick-out
    bool bull;
};

}   // namespace

// Reads typed lengths in inches and mm, then reads one quantity field with the units set to
// imperial, restoring them afterwards. Last it reads tool specs with inch sizes.
void inch_input_test(void)
{
    st_text_t d = st_text(599);
    bool held = true;
    // Eleven texts should read and seven should be refused. "5/4" reads as 1.25, but "1 3/2", with
    // a fraction of 1 or more after a whole number, is refused. The escaped entries are UTF-8 byte
    // sequences.
    const stg_inch_t inches[] = {
        {"1/4", true, 0.25},           {"\xEF\xBC\x91/\xEF\xBC\x94", true, 0.25},
        {"1 1/2", true, 1.5},          {"7\xE2\x81\x84" "16", true, 0.4375},
        {"1-1/2", true, 1.5},          {"1 3/2", false, 0},
        {"3/16\"", true, 0.1875},      {"1/0", false, 0},
        {" 2 3/8 in ", true, 2.375},   {"1/4/2", false, 0},
        {"-1/4", true, -0.25},         {"1 1/2 mm", false, 0},
        {"5/4", true, 1.25},           {"1.5/2", false, 0},
        {"0.25\"", true, 0.25},        {"1 /4", false, 0},
        {"3/16\xE2\x80\xB3", true, 0.1875}, {"/4", false, 0},
    };
    bool texts_ok = true;
    for (const stg_inch_t &c : inches) {
        double v = NAN;
        bool r = loc_number(c.text, "in", &v);
        // A text that reads must match its value within 1e-12; a text that should be refused must
        // not read at all.
        if (r != c.reads || (r && fabs(v - c.value) > 1e-12)) {
            texts_ok = false;
            if (r) st_add(&d, " \"%s\" gave %.12g want %s;", c.text, v, c.reads ? "the value" : "refused");
            else st_add(&d, " \"%s\" refused want %.12g;", c.text, c.value);
        }
    }
    // The same fraction and inch-mark texts must be refused when the unit is "mm".
    for (const char *t : {"1/4", "1 1/2", "3/16\"", "0.25\""}) {
        double v = NAN;
        if (loc_number(t, "mm", &v)) {
            texts_ok = false;
            st_add(&d, " \"%s\" in mm gave %.12g want refused;", t, v);
        }
    }
    if (texts_ok) st_add(&d, "all as expected;");
    else held = false;
    // The field in an imperial system; the run's own choice of units comes back after.
    char units[64] = "";
    // The run's own ui.units setting, if any, is copied into units before loc_set changes it.
    const char *kept = loc_override("ui.units");
    if (kept) snprintf(units, sizeof units, "%s", kept);
    loc_set("ui.units", "imperial");
    double field = NAN, mm = NAN;
    // In imperial, field 0's unit reads "1 1/2" as 1.5. q_parse must turn "1/4" into 6.35 mm (0.25
    // × 25.4), and q_reads must show 0.25.
    bool field_ok = loc_number("1 1/2", q_sym(0), &field) && fabs(field - 1.5) <= 1e-12;
    bool mm_ok = q_parse(0, "1/4", &mm) && fabs(mm - 6.35) <= 1e-9;
    char reads[120];
    // The q_reads text is copied into reads before the units setting is restored.
    snprintf(reads, sizeof reads, "%s", q_reads(0, "1/4"));
    bool reads_ok = strstr(reads, "0.25") != nullptr;
    // The setting is restored before anything else, so later tests see the run's own units.
    // Passing null when there was none leaves no override.
    loc_set("ui.units", kept ? units : nullptr);
    if (!field_ok || !mm_ok || !reads_ok) held = false;
    st_add(&d, " the imperial field: 1 1/2 %s %.6g, 1/4 is %.9g mm, \"%s\";", field_ok ? "reads" : "does NOT read",
            field, mm, reads);
    // Tool specs in inches.
    const stg_spec_t specs[] = {
        {"flat 1/4in n2 L3/4in", 6.35, 19.05, false}, {"flat 1/4\" n3", 6.35, 0, false},
        {"ball 0.125in n2", 3.175, 0, false},          {"flat 1 1/2in n4", 38.1, 0, false},
        {"flat 1-1/2in n4", 38.1, 0, false},           {"bull 6 1/16in n2", 6, 1.5875, true},
        {"flat 6 n3 L20", 6, 20, false},
    };
    bool tools_ok = true;
    for (const stg_spec_t &s : specs) {
        stock_tool_t t = {};
        char msg[300] = "";
        int ok = stock_parse_tool(s.spec, &t, msg, sizeof msg);
        // A bull mill's second length is compared as its corner radius; any other tool's is
        // compared as its stick-out.
        double second = s.bull ? t.corner : t.stick_out;
        if (!ok || fabs(t.diameter - s.d) > 1e-9 || fabs(second - s.second) > 1e-9) {
            tools_ok = false;
            st_add(&d, " \"%s\": %s d %.9g, %.9g;", s.spec, ok ? "read" : msg, t.diameter, second);
        }
    }
    // These must be refused: a bare fraction, a fraction with a blank before "in", a zero
    // denominator, and a numerator that is not a number.
    for (const char *s : {"flat 1/4 n2", "flat 1/4 in n2", "flat 1/0in", "flat abc/4in"}) {
        stock_tool_t t = {};
        char msg[300] = "";
        if (stock_parse_tool(s, &t, msg, sizeof msg)) {
            tools_ok = false;
            st_add(&d, " \"%s\" read as d %.9g, want refused;", s, t.diameter);
        }
    }
    if (tools_ok) st_add(&d, " tools as expected");
    else held = false;
    check(stg_inch_name, held, "%s", d.text);
}

namespace {

// ---- rows 20 to 23 -----------------------------------------------------------------------------

// The current point and motion of a program read line by line: blank lines, comment lines and
// G53 lines skipped; X, Y and Z modal from X0 Y0 Z5; I and J only of the line itself.
struct stg_pos_t {
    // Set only by G0 to G3; -1 until the first.
    int motion;
    double x, y, z;
    bool has_i, has_j;
    double i, j;
};

// A word that begins the line or follows a blank.
bool stg_word_start(const char *line, size_t k)
{
    // The k = 0 test comes first, so line[k - 1] is never read before the line's start.
    return k == 0 || line[k - 1] == ' ';
}

// Reads one line into p; false for a line that is skipped.
bool stg_read(const char *line, size_t len, stg_pos_t *p)
{
    p->has_i = p->has_j = false;
    // Empty lines, lines that begin with a comment, and G53 lines are skipped without touching p,
    // so their coordinates never become the current point.
    if (len == 0 || line[0] == '(' || (len >= 3 && strncmp(line, "G53", 3) == 0)) return false;
    for (size_t k = 0; k < len; k++) {
        char c = line[k];
        // G0 to G3 count only when a blank or the line's end follows. G17, or a G1 written
        // straight before its X, leave the motion as it was.
        if (c == 'G' && k + 1 < len && line[k + 1] >= '0' && line[k + 1] <= '3' &&
            (k + 2 == len || line[k + 2] == ' ')) {
            p->motion = line[k + 1] - '0';
            continue;
        }
        // A letter counts only at the start of a word, so letters inside another word are not read
        // as coordinates.
        if ((c != 'X' && c != 'Y' && c != 'Z' && c != 'I' && c != 'J') || !stg_word_start(line, k)) continue;
        char *end = nullptr;
        double v = strtod(line + k + 1, &end);
        if (end == line + k + 1) continue;
        if (c == 'X') p->x = v;
        else if (c == 'Y') p->y = v;
        else if (c == 'Z') p->z = v;
        else if (c == 'I') p->i = v, p->has_i = true;
        else p->j = v, p->has_j = true;
    }
    return true;
}

// Calls fn(line, len, before, after) for each line read, before the point as the line found it.
template <class F> void stg_walk(const char *text, F fn)
{
    stg_pos_t p = {-1, 0, 0, 5, false, false, 0, 0};
    const char *line = text;
    while (*line) {
        const char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        // before keeps the point as the line found it, so fn can see where each move started and
        // where it ended.
        stg_pos_t before = p;
        if (stg_read(line, len, &p)) fn(line, len, before, p);
        if (!end) break;
        line = end + 1;
    }
}

// Removes every "(" ... ")" comment from the text in place.
void stg_no_comments(char *text)
{
    // out never passes in, so the copy is done in place. An unclosed '(' drops the rest of the
    // text.
    char *out = text;
    for (const char *in = text; *in; in++) {
        if (*in == '(') {
            const char *close = strchr(in, ')');
            if (!close) break;
            in = close;
            continue;
        }
        *out++ = *in;
    }
    *out = 0;
}

}   // namespace

char *one_prog(const char *tool, const char *members, char *err, size_t errn)
{
    // The 64 bytes cover the fixed wrapper text around tool and members (about 30 characters) and
    // its terminator.
    size_t n = strlen(tool) + strlen(members) + 64;
    char *job = (char *)malloc(n);
    if (!job) {
        snprintf(err, errn, "one_prog: out of memory");
        return nullptr;
    }
    // members is placed inside a single feature object as it stands, so it must be comma-separated
    // JSON members.
    snprintf(job, n, "{\"tool\": \"%s\", \"features\": [{%s}]}", tool, members);
    char *text = stg_job(job, "one", err, errn);
    free(job);
    return text;
}

// The err parameter is used as a 400-byte buffer. Comments are stripped from the program so that
// two programs differing only in their comment text compare equal.
char *thread_prog(const char *tool, const char *members, char err[400])
{
    char job[600];
    snprintf(job, sizeof job, "{\"tool\": \"%s\", \"features\": [{\"op\": \"thread\", \"points\": [[20, 20]], \"depth\": 6, %s}]}",
             tool, members);
    char *text = stg_job(job, "threads", err, 400);
    if (text) stg_no_comments(text);
    return text;
}

bool taper_check(const char *tool, const char *thread, int *arcs, char detail[200], double gauge)
{
    *arcs = 0;
    char job[400], err[400] = "";
    snprintf(job, sizeof job, "{\"tool\": \"%s\", \"features\": [{\"op\": \"thread\", \"points\": [[20, 20]], \"depth\": 8, \"thread\": \"%s\"}]}",
             tool, thread);
    char *prog = stg_job(job, "taper", err, sizeof err);
    if (!prog) {
        snprintf(detail, 200, "%s refused: %.120s", thread, err);
        return false;
    }
    stock_tool_t t = {};
    char msg[300];
    // The parse result is not checked; t was zeroed, so a spec that does not read leaves d and h
    // at 0.
    stock_parse_tool(tool, &t, msg, sizeof msg);
    double d = t.diameter, h = t.head_t, spread = 0, cone = 0;
    stg_walk(prog, [&](const char *, size_t, const stg_pos_t &a, const stg_pos_t &b) {
        if ((b.motion != 2 && b.motion != 3) || !b.has_i || !b.has_j) return;
        double cx = a.x + b.i, cy = a.y + b.j;
        spread = fmax(spread, fabs(hypot(a.x - cx, a.y - cy) - hypot(b.x - cx, b.y - cy)));
        double r = hypot(b.x - 20, b.y - 20);
        // Moves at the hole's centre, such as the plunge and the lead from the centre, are not
        // counted as arcs.
        if (r <= 0.01) return;
        (*arcs)++;
        cone = fmax(cone, fabs(r - ((h / 2 + b.z) / 16 + gauge - d) / 2));
    });
    // Passing also needs the program's "taper 1 in 16" note. The program is freed only after this
    // search.
    bool ok = spread <= 0.002 && cone <= 0.001 && strstr(prog, "taper 1 in 16");
    snprintf(detail, 200, "%s: %d arcs, their ends %.4f mm apart in radius at most, %.4f mm off the cone", thread, *arcs,
             spread, cone);
    free(prog);
    return ok;
}

namespace {

const char *const stg_thread_name =
    "thread tables: M8, M8x1, 1/4-20 UNC, #10-32 UNF, 1 1/4-7 and G1/4 cut as their diameter and pitch written "
    "out; 1/4 NPT, 1/2-14 NPT and Rc1/4 round their cone (taper 1 in 16 on the diameter, each arc's ends on it "
    "and as far from its centre); G1/4 and Rc1/4 with a 60 degree mill, 1/4 NPTF, 1/4-20 NPT, Rc5/8, R1/4, "
    "M7.5, 1/4-24 UNC, a thread with d, G1/5 refused";
const char *const stg_groove_name =
    "groove (round 21): a ring \xC3\x98" "23.2 in a \xC3\x98" "22 hole by a T-slot cutter \xC3\x98" "16 x 0.8 on a "
    "\xC3\x98" "6 neck - its centre 3.6 off the hole's at most, down the middle, two turns into the wall; 2 mm high "
    "in three passes; an end mill, a disc too wide, a groove past its neck's reach, one no wider than the hole "
    "refused; the cut asked 0.4 deep (the loop's remedy): four turns of 0.15";
const char *const stg_perlage_name =
    "perlage (round 21): a 10 x 6 rectangle, a 2.5 mm tool, 1.6 apart staggered - rows 1.386 apart, each half a "
    "pitch on, every spot 0.01 down with a dwell, 0.3 over the top between; margin 1 keeps them 1 mm inside; a "
    "drill refused";
const char *const stg_layers_name =
    "a feature's layers past 64 (round 21, e05): a slot 18 deep, its cut asked 0.16 - 188 layers of 0.096";

// A tool, a thread designation, and the d and pitch members the designation should stand for.
struct stg_thread_row_t {
    const char *tool, *designation, *written;
};

// A taper thread with the tool that cuts it, the gauge diameter passed to taper_check, and its
// threads per inch.
struct stg_taper_row_t {
    const char *tool, *thread;
    double gauge;
    int tpi;
};

}   // namespace

void thread_table_test(void)
{
    st_text_t d = st_text(599);
    bool held = true;
    const stg_thread_row_t rows[] = {
        {"thread 5 60", "M8", "\"d\": 8, \"pitch\": 1.25"},
        {"thread 5 60", "M8x1", "\"d\": 8, \"pitch\": 1"},
        {"thread 4 60", "1/4-20 UNC", "\"d\": 6.35, \"pitch\": 1.27"},
        {"thread 3 60", "#10-32 UNF", "\"d\": 4.826, \"pitch\": 0.79375"},
        {"thread 20 60", "1 1/4-7", "\"d\": 31.75, \"pitch\": 3.628571428571429"},
        {"thread 8 55", "G1/4", "\"d\": 13.157, \"pitch\": 1.336842105263158"},
    };
    // Each designation and its written-out members must both make a program, and the two must be
    // byte-identical once comments are stripped.
    for (const stg_thread_row_t &r : rows) {
        char members[120], err[400] = "", err2[400] = "";
        snprintf(members, sizeof members, "\"thread\": \"%s\"", r.designation);
        char *a = thread_prog(r.tool, members, err);
        char *b = thread_prog(r.tool, r.written, err2);
        if (!a || !b) {
            held = false;
            st_add(&d, " %s: %s;", r.designation, !a ? err : err2);
        } else if (strcmp(a, b) != 0) {
            held = false;
            st_add(&d, " %s: %s;", r.designation, "moves differ");
        }
        free(a), free(b);
    }
    // Eleven tool and member pairs, each of which must make no program at all.
    const struct {
        const char *tool, *members;
    } refused[] = {
        {"thread 8 60", "\"thread\": \"G1/4\""},   {"thread 5 60", "\"thread\": \"1/4 NPTF\""},
        {"thread 5 60", "\"thread\": \"1/4-20 NPT\""}, {"thread 6 60", "\"thread\": \"Rc1/4\""},
        {"thread 5 55", "\"thread\": \"Rc5/8\""},  {"thread 5 60", "\"thread\": \"R1/4\""},
        {"thread 5 60", "\"thread\": \"M7.5\""},   {"thread 4 60", "\"thread\": \"1/4-24 UNC\""},
        {"thread 5 60", "\"thread\": \"M8\", \"d\": 8"}, {"thread 5 60", "\"thread\": \"G1/5\""},
        {"thread 5 60", "\"thread\": \"abc\""},
    };
    for (const auto &r : refused) {
        char err[400] = "";
        char *p = thread_prog(r.tool, r.members, err);
        if (p) {
            held = false;
            st_add(&d, " %s made;", r.members);
        }
        free(p);
    }
    const stg_taper_row_t tapers[] = {{"thread 6 60", "1/4 NPT", 13.6162034, 18},
                                      {"thread 6 55", "Rc1/4", 13.157, 19},
                                      {"thread 10 60", "1/2-14 NPT", 21.223514285714284, 14}};
    char cones[3][200];
    for (int k = 0; k < 3; k++) {
        const stg_taper_row_t &r = tapers[k];
        int arcs = 0;
        bool ok = taper_check(r.tool, r.thread, &arcs, cones[k], r.gauge);
        double pitch = 25.4 / r.tpi;
        // The arc count is ceil(0.5 + 8 / pitch) × 48 + 1. For 1/4 NPT at 18 tpi, the pitch is
        // 1.4111 and 8 / pitch is 5.669; adding 0.5 and taking the ceiling gives 7, and 7 × 48 + 1
        // = 337. For 1/2-14 NPT it is 241. The 1e-9 keeps a whole number from being raised by one.
        int want = (int)ceil(0.5 + 8 / pitch - 1e-9) * 48 + 1;
        if (!ok || arcs != want) {
            held = false;
            st_add(&d, " %s: %s, want %d arcs;", r.thread, cones[k], want);
        }
    }
    // One thread written three ways must give the same program. Any of the three failing fails the
    // check.
    char e1[400] = "", e2[400] = "", e3[400] = "";
    char *n1 = thread_prog("thread 6 60", "\"thread\": \"1/4 NPT\"", e1);
    char *n2 = thread_prog("thread 6 60", "\"thread\": \"NPT 1/4\"", e2);
    char *n3 = thread_prog("thread 6 60", "\"thread\": \"1/4-18 NPT\"", e3);
    if (!n1 || !n2 || !n3 || strcmp(n1, n2) != 0 || strcmp(n1, n3) != 0) {
        held = false;
        st_add(&d, " 1/4 NPT written three ways: not the same moves;");
    }
    free(n1), free(n2), free(n3);
    // On success the message carries each taper's cone detail. On failure it carries only the
    // reasons gathered in d.
    if (held) check(stg_thread_name, 1, "%s %s; %s; %s", "all as expected;", cones[0], cones[1], cones[2]);
    else check(stg_thread_name, 0, "%s%s", "", d.text);
}

void groove_test(void)
{
    // A T-slot cutter of 16 by 0.8 on a 6 mm neck. The base groove is a 23.2 ring in a 22 hole,
    // 13.8 deep, and is also run with a width of 2 and with an ap of 0.4.
    const char *tool = "tslot 16 0.8 d6 n4 L30";
    const char *base = "\"op\": \"groove\", \"points\": [[20, 20]], \"d\": 23.2, \"bore\": 22, \"depth\": 13.8";
    char m2[300], m3[300], e1[300] = "", e2[300] = "", e3[300] = "";
    snprintf(m2, sizeof m2, "%s, \"width\": 2", base);
    snprintf(m3, sizeof m3, "%s, \"cutting\": {\"ap\": 0.4}", base);
    char *p1 = one_prog(tool, base, e1, sizeof e1);
    char *p2 = one_prog(tool, m2, e2, sizeof e2);
    char *p3 = one_prog(tool, m3, e3, sizeof e3);
    double out = 0;
    bool middle = true;
    int circles = 0;
    if (p1) {
        stg_walk(p1, [&](const char *, size_t, const stg_pos_t &a, const stg_pos_t &b) {
            double r = hypot(b.x - 20, b.y - 20);
            // out is the farthest from the hole's centre any cutting move goes below Z-13. With a
            // ring radius of 11.6 and a disc radius of 8, that should be 3.6.
            if (b.motion >= 1 && b.motion <= 3 && b.z < -13) out = fmax(out, r);
            // Any move that goes down while off the centre clears middle, so every descent must
            // happen at the hole's centre.
            if (b.z < a.z && r > 1e-6) middle = false;
            // A full circle: an arc that ends where it started.
            if ((b.motion == 2 || b.motion == 3) && (b.has_i || b.has_j) && hypot(b.x - a.x, b.y - a.y) <= 1e-6)
                circles++;
        });
    }
    double heights[3] = {0, 0, 0};
    int passes = 0;
    if (p2) {
        stg_walk(p2, [&](const char *, size_t, const stg_pos_t &a, const stg_pos_t &b) {
            // Counts G1 moves at the centre that change Z below -12. A 2 mm high groove cut with a
            // 0.8 disc goes in three passes, 0.6 apart: -13.8, -13.2 and -12.6. The top pass then
            // reaches -11.8, 2 mm above the bottom.
            if (b.motion == 1 && hypot(b.x - 20, b.y - 20) <= 1e-6 && b.z != a.z && b.z < -12) {
                if (passes < 3) heights[passes] = b.z;
                passes++;
            }
        });
    }
    // Beyond the geometry, the base and ap 0.4 programs must state their turns and passes in the
    // exact wording searched for.
    bool p1_ok = p1 && fabs(out - 3.6) <= 0.002 && middle && circles == 2 && strstr(p1, "2 turns into the wall, 1 pass");
    bool p2_ok = p2 && passes == 3 && heights[0] == -13.8 && heights[1] == -13.2 && heights[2] == -12.6;
    bool p3_ok = p3 && strstr(p3, "4 turns into the wall, 1 pass") && strstr(p3, "0.15 mm into the wall a turn instead");
    st_text_t r = st_text(599);
    const struct {
        const char *tool, *sizes;
    } refused[] = {{"flat 6 n3", "\"d\": 23.2, \"bore\": 22"},
                   {"tslot 22 0.8 d6", "\"d\": 23.2, \"bore\": 22"},
                   {"tslot 16 0.8 d6 n4 L30", "\"d\": 34, \"bore\": 22"},
                   {"tslot 16 0.8 d6 n4 L30", "\"d\": 22, \"bore\": 22"}};
    // These must be refused: an end mill, a disc as wide as the hole, a ring too large for the
    // neck to reach, and a ring no wider than the hole.
    bool refused_ok = true;
    for (const auto &c : refused) {
        char members[300], err[300];
        snprintf(members, sizeof members, "\"op\": \"groove\", \"points\": [[20, 20]], %s, \"depth\": 13.8", c.sizes);
        char *p = one_prog(c.tool, members, err, sizeof err);
        if (p) {
            refused_ok = false;
            st_add(&r, " %s with %s made;", c.tool, c.sizes);
        }
        free(p);
    }
    if (!p3_ok) st_add(&r, " the loop's ap 0.4 not 4 turns of 0.15");
    bool held = p1_ok && p2_ok && p3_ok && refused_ok;
    // Each error text is cut at 150 bytes, and shown only for a program that was not made.
    check(stg_groove_name, held, "%.150s%.150s centre out to %.4f, %s, %d circles, %d passes (%g %g %g);%s%s",
          p1 ? "" : e1, p2 ? "" : e2, out, middle ? "down the middle" : "down off the middle", circles, passes, heights[0],
          heights[1], heights[2], r.text, p3 ? "" : e3);
    free(p1), free(p2), free(p3);
}

namespace {

// The spots of a perlage: G1 lines that go lower than the line before.
struct stg_spots_t {
    // The number of spots found.
    int n;
    // Whether every spot went down to exactly Z-0.01.
    bool all_deep;
    double nearest;                           // the nearest a spot comes to the rectangle's edge
    // Per row, its Y and the least X of its spots, for at most 16 rows.
    double row_y[16], row_x[16];
    int rows;
    // Set when a 17th distinct Y is seen; spots of rows beyond 16 still count in n and nearest.
    bool too_many_rows;
};

void stg_spots(const char *prog, stg_spots_t *s)
{
    *s = stg_spots_t{};
    s->all_deep = true;
    s->nearest = 1e9;
    stg_walk(prog, [&](const char *, size_t, const stg_pos_t &a, const stg_pos_t &b) {
        // A spot is a G1 that ends lower than the point it started from, by more than 1e-9.
        if (b.motion != 1 || !(b.z < a.z - 1e-9)) return;
        s->n++;
        if (fabs(b.z + 0.01) > 1e-9) s->all_deep = false;
        // The distance to the nearest edge of the 10 x 6 rectangle the test's jobs use.
        s->nearest = fmin(s->nearest, fmin(fmin(b.x, 10 - b.x), fmin(b.y, 6 - b.y)));
        // Spots whose Y is within 1e-6 of a known row join it, and that row keeps the least X
        // among them.
        for (int k = 0; k < s->rows; k++)
            if (fabs(s->row_y[k] - b.y) <= 1e-6) {
                s->row_x[k] = fmin(s->row_x[k], b.x);
                return;
            }
        if (s->rows == 16) {
            s->too_many_rows = true;
            return;
        }
        s->row_y[s->rows] = b.y, s->row_x[s->rows] = b.x;
        s->rows++;
    });
}

}   // namespace

void perlage_test(void)
{
    // A 10 x 6 rectangle, a 1.6 pitch and 0.01 deep. A margin of 1 is added for the second
    // program, and the drill run must be refused.
    const char *members = "\"op\": \"perlage\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 10, \"y1\": 6, "
                          "\"pitch\": 1.6, \"depth\": 0.01";
    char m2[300], e1[300] = "", e2[300] = "", e3[300] = "";
    snprintf(m2, sizeof m2, "%s, \"margin\": 1", members);
    char *q1 = one_prog("flat 2.5 n2 L10", members, e1, sizeof e1);
    char *q2 = one_prog("flat 2.5 n2 L10", m2, e2, sizeof e2);
    char *q3 = one_prog("drill 2 118", members, e3, sizeof e3);
    stg_spots_t s1 = {}, s2 = {};
    int dwells = 0;
    double hop = 1e9;
    if (q1) {
        stg_spots(q1, &s1);
        stg_walk(q1, [&](const char *line, size_t len, const stg_pos_t &a, const stg_pos_t &b) {
            // Counts lines that begin "G4 P", except those beginning "G4 P3 ". There must be
            // exactly one per spot.
            if (len >= 4 && strncmp(line, "G4 P", 4) == 0 && !(len >= 6 && strncmp(line, "G4 P3 ", 6) == 0)) dwells++;
            // The hop is the lowest Z of any rapid that moves in X or Y between Z0 and Z4; it must
            // be 0.3.
            if (b.motion == 0 && (b.x != a.x || b.y != a.y) && b.z >= -1e-9 && b.z < 4) hop = fmin(hop, b.z);
        });
    }
    if (q2) stg_spots(q2, &s2);
    bool spaced = s1.rows > 1, shifted = s1.rows > 1;
    for (int k = 1; k < s1.rows; k++) {
        // Staggered rows of pitch 1.6 lie 1.6 × √3 / 2 = 1.3856 apart.
        if (fabs(fabs(s1.row_y[k] - s1.row_y[k - 1]) - 1.3856406460551018) > 0.002) spaced = false;
        // Adding 16 keeps fmod's argument positive for any row difference above -16. The result
        // must sit 0.8 from the pitch, half a pitch on.
        double m = fmod(s1.row_x[k] - s1.row_x[k - 1] + 16, 1.6);
        if (fabs(m - 0.8) > 0.002 && fabs(m + 0.8) > 0.002) shifted = false;
    }
    // The margin-1 program must keep every spot at least 1 from the edge and have fewer spots than
    // the first, which needs at least 20 spots over more than 3 rows.
    bool held = !q3 && q1 && q2 && s1.rows > 3 && !s1.too_many_rows && spaced && shifted && s1.n >= 20 &&
                dwells == s1.n && s1.all_deep && s2.all_deep && s2.n > 0 && s2.n < s1.n && fabs(hop - 0.3) <= 1e-9 &&
                s2.nearest >= 0.999999999;
    check(stg_perlage_name, held, "%.150s%.150s %d spots (%d with margin 1, nearest the edge %.3f), %d dwells, %d rows%s%s, hops at %g; the drill %s",
          q1 ? "" : e1, q2 ? "" : e2, s1.n, s2.n, s2.n ? s2.nearest : 0.0, dwells, s1.rows, spaced ? "" : " (not spaced)",
          shifted ? "" : " (not shifted)", hop < 1e9 ? hop : -1.0, q3 ? "made" : "refused");
    free(q1), free(q2), free(q3);
}

void layers_max_test(void)
{
    char err[400] = "";
    char *prog = one_prog("flat 4 n3 l19 L25",
                          "\"op\": \"slot\", \"x0\": 0, \"y0\": 0, \"x1\": 0, \"y1\": 40, \"width\": 4.65, \"depth\": 18, "
                          "\"cutting\": {\"ap\": 0.16}",
                          err, sizeof err);
    // The layer count is the number after " deep: " in the first "(slot " comment; atoi gives 0
    // when nothing follows.
    const char *slot = prog ? strstr(prog, "(slot ") : nullptr;
    const char *deep = slot ? strstr(slot, " deep: ") : nullptr;
    int layers = deep ? atoi(deep + 7) : 0;
    check(stg_layers_name, layers == 188, "%.200s%d layers", prog ? "" : err, layers);
    free(prog);
}

namespace {

// ---- rows 35, 36, 44 and 50 --------------------------------------------------------------------

const char *const stg_cap_name =
    "a job's features capped at GEN_FEATURES_MAX (each line's feature is a short): one more refused before "
    "anything is made, saying so";
const char *const stg_shank_name =
    "a stepped shank kept out of the walls it would rub (round 17): an engraving deeper than the 1/32\" end "
    "mill reaches refused, within it made - and within it from a faced top; a rough3d deeper than the reach in "
    "an area inside the blank refused, over the whole blank made";
const char *const stg_corner_name =
    "a wall's inner corners in steps (round 20): R2 corners, a 3 mm cutter - noted, cut at Z-2 and Z-4 round all "
    "four first, nothing past the tool's room; with the feature's own finish_ap none, with corner_steps too "
    "again; R5 corners none";
const char *const stg_faced_name =
    "features after a face start from the top it left (faced_top): a pocket, an inside contour, a slot, a bore "
    "- nothing cut over Z-0.5 after a face 1 mm deep; a pocket across its edge from the blank's top; the faced "
    "top's edge chamfered there, down to Z-1.5";

// Whether the len bytes of line hold the text.
bool stg_holds(const char *line, size_t len, const char *text)
{
    // memmem searches only the line's len bytes, so a match on a later line does not count.
    return memmem(line, len, text, strlen(text)) != nullptr;
}

// "made" or the generator's message, kept in out (200 bytes).
void stg_made(char *prog, const char *err, char out[200])
{
    // stg_made takes ownership of prog and frees it; only out's text is kept.
    snprintf(out, 200, "%s", prog ? "made" : err);
    free(prog);
}

}   // namespace

void features_cap_test(void)
{
    // Builds a job with 32001 identical drill features, one over the limit. If the buffer has no
    // text, prog stays null, err stays empty, and the check fails.
    jb_buf b = {};
    jb_puts(&b, "{\"tool\": \"drill 3.4 118 L20\", \"features\": [");
    for (int i = 0; i < 32001; i++) {
        if (i) jb_puts(&b, ", ");
        jb_puts(&b, "{\"op\": \"drill\", \"points\": [[5, 5]], \"depth\": 1}");
    }
    jb_puts(&b, "]}");
    char err[800] = "";
    char *prog = b.text ? stg_job(b.text, "cap", err, sizeof err) : nullptr;
    jb_free(&b);
    // Passing needs both no program and the exact count wording in the reason.
    bool held = !prog && strstr(err, "32001 of them - 32000 at most");
    if (held) check(stg_cap_name, 1, "refused");
    else check(stg_cap_name, 0, "%s", prog ? "made" : err);
    free(prog);
}

void shank_reach_test(void)
{
    // Inch sizes in mm: a 1/32" end mill (0.79375) with a 1/8" shank (3.175), a flute length of
    // 3/32" (2.38125) and an overall length of 5/16" (7.9375).
    const char *tool = "flat 0.79375 n2 s3.175 l2.38125 L7.9375";
    const char *engrave = "{\"op\": \"engrave\", \"text\": \"A\", \"x\": 5, \"y\": 5, \"height\": 5, \"depth\": %g}";
    char job[600], feat[200], err[800] = "";
    char faced[200], deep3[200], deep2[200], area[200], whole[200];
    // The same 3 deep engraving is run twice. After a 1.5 mm face it must be made; on its own it
    // must be refused for the shank. At 2 deep it must be made.
    snprintf(feat, sizeof feat, engrave, 3.0);
    snprintf(job, sizeof job, "{\"tool\": \"%s\", \"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 15, \"y1\": 15, \"depth\": 1.5}, %s]}",
             tool, feat);
    char *p = stg_job(job, "shank", err, sizeof err);
    bool faced_ok = p != nullptr;
    stg_made(p, err, faced);
    snprintf(job, sizeof job, "{\"tool\": \"%s\", \"features\": [%s]}", tool, feat);
    p = stg_job(job, "shank", err, sizeof err);
    bool deep3_ok = !p && strstr(err, "shank would rub the walls");
    stg_made(p, err, deep3);
    snprintf(feat, sizeof feat, engrave, 2.0);
    snprintf(job, sizeof job, "{\"tool\": \"%s\", \"features\": [%s]}", tool, feat);
    p = stg_job(job, "shank", err, sizeof err);
    bool deep2_ok = p != nullptr;
    stg_made(p, err, deep2);
    // A flat plate 8 deep as a stored shape, in a store of this run.
    char root[600], before[1024];
    // The store's root is saved and moved to a folder in the temp directory named by this
    // process's id. The folder is removed first, so the run starts with an empty store.
    snprintf(before, sizeof before, "%s", progstore_set_root_of());
    snprintf(root, sizeof root, "%s/kr5-camshank-%lu", plat_temp_dir(), (unsigned long)plat_pid());
    plat_remove_tree(root);
    progstore_set_root(root);
    // Four corners of a 20 x 20 square at Z-8, split into two triangles, make the flat plate.
    double v[12] = {0, 0, -8, 20, 0, -8, 20, 20, -8, 0, 20, -8};
    int t[6] = {0, 1, 2, 0, 2, 3};
    cam_mesh_t mesh;
    cam_mesh_init(&mesh);
    mesh.vertices = v, mesh.nv = 4, mesh.triangles = t, mesh.nt = 2;
    bool same = false;
    char path[700], serr[400] = "";
    // saved above 0 counts as stored. Otherwise both rough3d results read "no mesh saved" and
    // fail.
    int saved = cam_store_save_mesh("shankplate", &mesh, nullptr, "{}", "selftest", &same, path, sizeof path, serr,
                                    sizeof serr);
    bool area_ok = false, whole_ok = false;
    if (saved > 0) {
        gen_params_t prm;
        gen_defaults(&prm);
        snprintf(prm.tool, sizeof prm.tool, "flat 2 n2 s4 l6 L10");
        // A 20 x 20 blank from 0 down to Z-20, cut with a tool whose spec is given in mm.
        prm.blank = 1;
        prm.blank_box[0] = 0, prm.blank_box[1] = 0, prm.blank_box[2] = 20, prm.blank_box[3] = 20;
        prm.blank_bottom = -20;
        gen_info_t info;
        p = stg_gen("[{\"op\": \"rough3d\", \"geometry\": \"shankplate\", \"stepdown\": 4, \"ae\": 1, \"area\": [5, 5, 15, 15]}]",
                    &prm, &info, err, sizeof err);
        gen_info_free(&info);
        // Roughing only the 5 to 15 area must be refused with the walls message; roughing the
        // whole blank must be made.
        area_ok = !p && strstr(err, "the walls the area leaves standing");
        stg_made(p, err, area);
        p = stg_gen("[{\"op\": \"rough3d\", \"geometry\": \"shankplate\", \"stepdown\": 4, \"ae\": 1}]", &prm, &info, err,
                    sizeof err);
        gen_info_free(&info);
        whole_ok = p != nullptr;
        stg_made(p, err, whole);
    } else {
        snprintf(area, sizeof area, "no mesh saved");
        snprintf(whole, sizeof whole, "no mesh saved");
    }
    // The store's whole folder goes, the shape's files with it; the root is as it was.
    progstore_set_root(before);
    plat_remove_tree(root);
    bool held = faced_ok && deep3_ok && deep2_ok && area_ok && whole_ok;
    check(stg_shank_name, held,
          "engrave 3: %s; engrave 2: %s; rough3d area: %s; rough3d whole: %s; engrave 3 under a 1.5 face: %s", deep3, deep2,
          area, whole, faced);
}

void corner_steps_test(void)
{
    // Four adaptive pockets, each 20 x 12 and 6 deep. The first has R2 corners, the second adds
    // finish_ap 3, the third adds corner_steps as well, and the fourth has R5 corners.
    const char *jobs[4] = {
        "[{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": -10, \"y0\": -6, \"x1\": 10, \"y1\": 6, \"r\": 2, \"depth\": 6, "
        "\"strategy\": \"adaptive\"}]",
        "[{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": -10, \"y0\": -6, \"x1\": 10, \"y1\": 6, \"r\": 2, \"depth\": 6, "
        "\"strategy\": \"adaptive\", \"cutting\": {\"finish_ap\": 3}}]",
        "[{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": -10, \"y0\": -6, \"x1\": 10, \"y1\": 6, \"r\": 2, \"depth\": 6, "
        "\"strategy\": \"adaptive\", \"cutting\": {\"finish_ap\": 3, \"corner_steps\": true}}]",
        "[{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": -10, \"y0\": -6, \"x1\": 10, \"y1\": 6, \"r\": 5, \"depth\": 6, "
        "\"strategy\": \"adaptive\"}]",
    };
    // Only the plain R2 pocket and the one with corner_steps must carry the corner-steps note.
    const bool noted_want[4] = {true, false, true, false};
    int made = 0, noted[4] = {0, 0, 0, 0}, at2 = 0, at4 = 0;
    double past = 0;
    st_text_t fails = st_text(599);
    bool notes_ok = true;
    for (int k = 0; k < 4; k++) {
        gen_params_t prm;
        gen_defaults(&prm);
        snprintf(prm.tool, sizeof prm.tool, "flat 3 n2 s6 l11 L16");
        gen_info_t info;
        char err[300] = "";
        char *prog = stg_gen(jobs[k], &prm, &info, err, sizeof err);
        gen_info_free(&info);
        if (!prog) {
            st_add(&fails, "; job %d: %s", k + 1, err);
            continue;
        }
        made++;
        noted[k] = strstr(prog, "(walls: 4 inner corners in up to 3 steps first") != nullptr;
        if ((bool)noted[k] != noted_want[k]) notes_ok = false;
        if (k == 0) {
            // The tool centre's room in the 20 x 12 pocket with R2 corners: 1.5 mm in from its walls.
            auto excess = [](double x, double y) {
                // How far the tool centre is past its room: the pocket less the 1.5 tool radius
                // gives |x| ≤ 8.5 and |y| ≤ 4.5, and the corners are circles of radius 0.5 about
                // (±8, ±4). At (8.5, 4.5), the corner term is hypot(0.5, 0.5) − 0.5 = 0.207, so
                // that point is past.
                double e = fmax(fabs(y) - 4.5, fabs(x) - 8.5);
                if (fabs(x) > 8 && fabs(y) > 4) e = fmax(e, hypot(fabs(x) - 8, fabs(y) - 4) - 0.5);
                return e;
            };
            stg_words_t w = {-1, 0, false, false, false, false, 0, 0, 0, 0};
            // z starts high at 50, so moves before the first Z word are not taken as cutting.
            double x = 0, y = 0, z = 50;
            stg_lines(prog, &w, [&](const char *line, size_t len) {
                if (len == 0 || line[0] == '(') return;
                double x0 = x, y0 = y;
                if (w.has_x) x = w.x;
                if (w.has_y) y = w.y;
                double zz = NAN;
                uint8_t hx, hz, hm6, hg53;
                // words_of gives the line's Z and whether it has one. Z is read this way because
                // stg_words keeps no Z.
                words_of(line, len, &hx, &hz, &hm6, &hg53, &zz);
                if (hz) z = zz;
                // Only G1 to G3 moves below Z-0.01 are checked against the room.
                if (w.motion < 1 || w.motion > 3 || !(z < -0.01)) return;
                past = fmax(past, excess(x, y));
                if (w.motion >= 2) {
                    // The arc's middle: half way round its centre from the start.
                    double cx = x0 + w.i, cy = y0 + w.j;
                    double a0 = atan2(y0 - cy, x0 - cx), a1 = atan2(y - cy, x - cx);
                    double sweep = a1 - a0;
                    if (w.motion == 3 && sweep <= 0) sweep += 2 * M_PI;
                    if (w.motion == 2 && sweep >= 0) sweep -= 2 * M_PI;
                    double r = hypot(x0 - cx, y0 - cy), am = a0 + sweep / 2;
                    past = fmax(past, excess(cx + r * cos(am), cy + r * sin(am)));
                }
                // A move ending with |x| > 7.5 and |y| > 3.5 is in a corner; those at Z-2 and Z-4
                // are counted.
                if (fabs(x) > 7.5 && fabs(y) > 3.5) {
                    if (fabs(z + 2) <= 0.001) at2++;
                    if (fabs(z + 4) <= 0.001) at4++;
                }
            });
        }
        free(prog);
    }
    // All four jobs must be made and the notes must match. More than three corner moves must be
    // seen at each step depth, and the path must stay within 0.002 of the room.
    bool held = made == 4 && notes_ok && at2 > 3 && at4 > 3 && past < 0.002;
    check(stg_corner_name, held, "%d of 4 made%s%s; noted %d %d %d %d; corner moves at Z-2 %d, Z-4 %d; %.4f mm past the room",
          made, "", fails.text, noted[0], noted[1], noted[2], noted[3], at2, at4, past);
}

void faced_top_test(void)
{
    char err[800] = "";
    // A 1 mm face over 40 x 30 comes first. A pocket, an inside contour, a slot and a bore follow
    // inside it, then a second pocket at X42 to 52 past the face's X40 edge. Last comes a chamfer
    // of the face's edge with the second tool.
    char *prog = stg_job(
        "{\"tool\": \"flat 3 n2 L15\", \"tools\": {\"1\": \"flat 3 n2 L15\", \"2\": \"v 6 90 n2 L15\"}, \"features\": "
        "[{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 40, \"y1\": 30, \"depth\": 1}, {\"op\": \"pocket\", \"shape\": "
        "\"rect\", \"x0\": 5, \"y0\": 5, \"x1\": 15, \"y1\": 12, \"depth\": 1.6}, {\"op\": \"contour\", \"side\": "
        "\"inside\", \"shape\": \"circle\", \"cx\": 25, \"cy\": 10, \"d\": 8, \"depth\": 1.6}, {\"op\": \"slot\", \"x0\": "
        "5, \"y0\": 20, \"x1\": 15, \"y1\": 20, \"width\": 4, \"depth\": 1.6}, {\"op\": \"bore\", \"points\": [[30, 22]], "
        "\"d\": 5, \"depth\": 1.6}, {\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 42, \"y0\": 5, \"x1\": 52, \"y1\": 12, "
        "\"depth\": 1.6}, {\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 40, \"y1\": 30, "
        "\"width\": 0.5, \"tool\": 2}]}",
        "faced", err, sizeof err);
    // The top to 3 decimals, as the generator labels it.
    const char *faced_note = "from Z-1.000, the top faced before";
    // section numbers the pocket, contour, slot and bore header comments in order. The first four
    // are the features inside the face; the fifth is the second pocket.
    int section = 0, said = 0, moves = 0;
    bool chamfer = false, in_chamfer = false, fifth_says = false;
    double top = -1e9, fifth_top = -1e9, chamfer_low = 1e9, z = 0;
    char fifth[120] = "";
    if (prog) {
        stg_words_t w = {-1, 0, false, false, false, false, 0, 0, 0, 0};
        stg_lines(prog, &w, [&](const char *line, size_t len) {
            if (len > 0 && line[0] == '(') {
                // The chamfer's header is found by its text, and the chamfer's lines run until the
                // next pocket, contour, slot or bore header.
                if (stg_holds(line, len, "chamfered 0.500 mm, from Z-1.000, the top faced before")) {
                    in_chamfer = chamfer = true;
                } else if ((len >= 7 && strncmp(line, "(pocket", 7) == 0) || (len >= 8 && strncmp(line, "(contour", 8) == 0) ||
                           (len >= 5 && strncmp(line, "(slot", 5) == 0) || (len >= 5 && strncmp(line, "(bore", 5) == 0)) {
                    in_chamfer = false;
                    section++;
                    bool says = stg_holds(line, len, faced_note);
                    if (section <= 4 && says) said++;
                    if (section == 5) {
                        fifth_says = says;
                        // The fifth header is kept, up to 100 bytes, to show if it wrongly claims
                        // the faced top.
                        snprintf(fifth, sizeof fifth, "%.*s", (int)(len < 100 ? len : 100), line);
                    }
                }
                return;
            }
            double zz = NAN;
            uint8_t hx, hz, hm6, hg53;
            words_of(line, len, &hx, &hz, &hm6, &hg53, &zz);
            if (hz) z = zz;
            // chamfer_low is the lowest Z word in the chamfer's lines; it must be Z-1.5.
            if (in_chamfer && hz) chamfer_low = fmin(chamfer_low, z);
            if (w.motion < 1 || w.motion > 3 || !(hx || hz)) return;
            if (in_chamfer) return;
            // The highest Z of cutting moves in the first four sections must be at or under Z-0.5.
            // The fifth must start from at least Z-0.3 and must not carry the faced-top note.
            if (section >= 1 && section <= 4) moves++, top = fmax(top, z);
            else if (section == 5) fifth_top = fmax(fifth_top, z);
        });
    }
    st_text_t d = st_text(599);
    if (!prog) st_add(&d, "%s; ", err);
    if (fifth_says) st_add(&d, "the pocket across the face's edge: '%s'; ", fifth);
    bool held = prog && said == 4 && moves > 20 && top <= -0.499999 && fifth_top >= -0.3 && !fifth_says && chamfer &&
                fabs(chamfer_low + 1.5) <= 1e-6;
    check(stg_faced_name, held, "%s%d of 4 said, %d cutting moves up to Z%.3f; the one across from Z%.3f %s; the chamfer %s, down to Z%.3f",
          d.text, said, moves, top, fifth_top, fifth_says ? "said" : "not said", chamfer ? "there" : "NOT there",
          chamfer_low < 1e9 ? chamfer_low : 0.0);
    free(prog);
}

namespace {

// ---- rows 52 and 53 ----------------------------------------------------------------------------

const char *const stg_fit_way_name =
    "fit way: each way and reason as the generator decides them (bore, ream, slot, contour, pocket; a drilling, "
    "no fit, a wrong class, a tool not an end mill or not in the table), a reaming's speed";
const char *const stg_ream_name =
    "reaming (docs/11 section 26): drilled 5.8 then reamed 6 H7 - the reamer's speed and feed (S3316 F995 in "
    "6061), down and up at its feed, its fit; refused without a hole before it, with a reamer of another size or "
    "class, a drilling with a reamer; predrilled let through; the common fits: a pair's side, a name's pair";

// A feature text with the code gen_fit_way should give, the way it should choose, and the tool
// size range it should allow.
struct stg_fit_case_t {
    const char *feature;
    int code;
    char way;               // 0: none given
    double from, to;        // NaN: not given
};

// gen_fit_way of a feature text; the code, or -1 when the text does not read.
int stg_fit_of(const char *feature, const gen_params_t *p, gen_fit_t *fit, int *ok)
{
    // fit is zeroed before anything else, so every field reads as empty when the text does not
    // parse. The parser's reason is put in fit->text.
    char err[200];
    json_node *f = json_parse(feature, err, sizeof err);
    *fit = gen_fit_t{};
    if (!f) {
        snprintf(fit->text, sizeof fit->text, "%s", err);
        *ok = 0;
        return -1;
    }
    *ok = gen_fit_way(f, p, fit);
    json_free(f);
    return fit->code;
}

}   // namespace

void fit_way_test(void)
{
    gen_params_t p;
    gen_defaults(&p);
    // The spindle's least speed is 6000. Six tools, numbered 1 to 6, are set from the specs.
    p.rpm_min = 6000;
    const char *specs[6] = {"flat 3 n2 L15", "flat 6 n2 L15.5", "flat 3 n2 L12", "reamer 3 H7 n4 L12", "reamer 4 H7 n4 L12",
                            "drill 5 118 n2 L20"};
    for (int k = 0; k < 6; k++) {
        p.tools[k].number = k + 1;
        snprintf(p.tools[k].spec, sizeof p.tools[k].spec, "%s", specs[k]);
    }
    p.tool_count = 6;
    const double none = NAN;
    // A code of 0 is a way found. Each nonzero code is a refusal for one reason: a drill, no fit,
    // a wrong class, a tool that is not an end mill, or one not in the table.
    const stg_fit_case_t cases[] = {
        {"{\"op\": \"bore\", \"d\": 3, \"fit\": \"H7\", \"tool\": 1}", 7, 'b', 1.5025, 2.905},
        {"{\"op\": \"bore\", \"d\": 8, \"fit\": \"H7\", \"tool\": 2}", 0, 'b', 4.00375, 7.9075},
        {"{\"op\": \"bore\", \"d\": 8, \"fit\": \"H7\", \"tool\": 3}", 8, 'b', 4.00375, 7.9075},
        {"{\"op\": \"ream\", \"d\": 3, \"fit\": \"H7\", \"tool\": 4}", 0, 'r', none, none},
        {"{\"op\": \"ream\", \"d\": 3, \"fit\": \"H7\", \"tool\": 5}", 10, 'r', none, none},
        {"{\"op\": \"ream\", \"d\": 3, \"fit\": \"H7\", \"tool\": 1}", 9, 'r', none, none},
        {"{\"op\": \"drill\", \"d\": 3, \"fit\": \"H7\", \"tool\": 6}", 4, 0, none, none},
        {"{\"op\": \"slot\", \"width\": 6, \"fit\": \"N9\", \"tool\": 2}", 7, 's', 0, 5.985},
        {"{\"op\": \"slot\", \"width\": 6, \"fit\": \"H9\", \"tool\": 2}", 0, 's', 0, 6.015},
        {"{\"op\": \"contour\", \"side\": \"outside\", \"shape\": \"circle\", \"d\": 10, \"fit\": \"g6\", \"tool\": 2}", 0, 'c',
         0, INFINITY},
        {"{\"op\": \"pocket\", \"shape\": \"circle\", \"d\": 8, \"tol\": \"+0.015/0\", \"tool\": 2}", 0, 'p', 0, 7.9075},
        {"{\"op\": \"bore\", \"d\": 8, \"tool\": 2}", 1, 0, none, none},
        {"{\"op\": \"bore\", \"d\": 8, \"fit\": \"H7\", \"tool\": 6}", 6, 'b', 4.00375, 7.9075},
        {"{\"op\": \"bore\", \"d\": 8, \"fit\": \"h6\", \"tool\": 2}", 3, 0, none, none},
        {"{\"op\": \"bore\", \"d\": 8, \"fit\": \"H7\", \"tool\": 9}", 5, 0, none, none},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    st_text_t d = st_text(599);
    size_t good = 0;
    for (size_t k = 0; k < n; k++) {
        const stg_fit_case_t &c = cases[k];
        gen_fit_t fit;
        int ok = 0;
        int code = stg_fit_of(c.feature, &p, &fit, &ok);
        // An infinite expected bound must match exactly; a finite one within 1e-6.
        auto near = [](double a, double b) { return std::isinf(b) ? a == b : fabs(a - b) <= 1e-6; };
        // ok must be nonzero exactly when the code is 0. The way is compared only when given, the
        // size range only when from is not NaN, and fit.text must never be empty.
        bool right = code == c.code && (ok != 0) == (code == 0) && (!c.way || fit.kind == c.way) &&
                     (std::isnan(c.from) || (near(fit.min_tool, c.from) && near(fit.max_tool, c.to))) && fit.text[0];
        if (right) good++;
        else
            st_add(&d, " [%lu: why %d way %c d %.5f..%.5f: %.80s]", (unsigned long)(k + 1), code, fit.kind ? fit.kind : '-',
                    fit.min_tool, fit.max_tool, fit.text);
    }
    // The reaming's speed: a quarter of the material's, then as fast as the spindle's least.
    const char *ream = "{\"op\": \"ream\", \"d\": 3, \"fit\": \"H7\", \"tool\": 4}";
    gen_fit_t fit;
    int ok = 0;
    // The 3 mm reamer should want 62.5 m/min with a 2.8 drill before it. At 6000 rpm, 6000 × π × 3
    // / 1000 is 56.5, under the wanted speed, so 62.5 is kept and not flagged as fast.
    stg_fit_of(ream, &p, &fit, &ok);
    bool slow_ok = ok && fabs(fit.ream_speed_want - 62.5) <= 1e-9 && fabs(fit.ream_speed - 62.5) <= 1e-6 && !fit.ream_fast &&
                   fit.tool_no == 4 && fit.drill_d == 2.8 && fit.ream_d == 3 && strcmp(fit.ream_class, "H7") == 0 &&
                   fabs(fit.size - 3) <= 1e-9;
    char slow[120];
    snprintf(slow, sizeof slow, "%.3f for %.3f m/min%s", fit.ream_speed, fit.ream_speed_want, slow_ok ? "" : " (NOT as meant)");
    // At 12000 rpm the least speed is 12000 × π × 3 / 1000 = 113.097 m/min, which must be used and
    // flagged as too fast.
    p.rpm_min = 12000;
    stg_fit_of(ream, &p, &fit, &ok);
    bool fast_ok = ok && fabs(fit.ream_speed - 113.097) <= 0.01 && fit.ream_fast;
    char fast[120];
    snprintf(fast, sizeof fast, "at 12000 rpm %.3f%s", fit.ream_speed, fast_ok ? ", too fast said" : " (NOT as meant)");
    check(stg_fit_way_name, good == n && slow_ok && fast_ok, "%d of %lu cases%s; ream speed %s %s", (int)good,
          (unsigned long)n, d.text, slow, fast);
}

void ream_test(void)
{
    st_text_t d = st_text(599);
    char err[600] = "";
    // Two holes drilled 5.8 with tool 1, then reamed 6 H7 with tool 2 in 6061-T6. The ream's d is
    // a text with an escaped UTF-8 prefix.
    json_node *job = json_parse(
        "{\"tool\": \"drill 5.8 118 n2 L26\", \"material\": \"6061-T6\", \"tools\": {\"1\": \"drill 5.8 118 n2 L26\", \"2\": "
        "\"reamer 6 H7 n6 L32\"}, \"features\": [{\"op\": \"drill\", \"points\": [[10, 10], [30, 10]], \"depth\": 8, "
        "\"tool\": 1},{\"op\": \"ream\", \"points\": [[10, 10], [30, 10]], \"d\": \"\xC3\x98" "6 H7\", \"depth\": 8, "
        "\"tool\": 2}]}",
        err, sizeof err);
    gen_info_t info = {};
    char *prog = job ? gen_text(job, "ream", &info, err, sizeof err) : nullptr;
    json_free(job);
    if (!prog) {
        st_add(&d, " the reaming: %s;", err);
    } else {
        // The ream's comment must give its speed and feed. Exactly two "G1 Z-8" plunges are
        // expected.
        bool comment = strstr(prog, "(ream 2 holes D6 for D6 H7 [+0.012/0], 8 mm deep: S3316 F995 down and up)");
        int down = count_lines(prog, "G1 Z-8");
        // The first hole carries F995. The second leaves the feed modal. Each returns to Z1 under
        // G1, at the feed, before the G0 to Z5.
        bool up = strstr(prog, "G1 Z-8 F995\nZ1\nG0 Z5\n") && strstr(prog, "G1 Z-8\nZ1\nG0 Z5\n");
        bool t2 = strstr(prog, "T2 M6");
        const gen_feat_t *f = info.feat_count > 1 ? &info.feats[1] : nullptr;
        // The second feature must report itself as a ream with class H7.
        bool op_ok = info.feat_count == 2 && f && strcmp(f->op, "ream") == 0 && strcmp(f->fit_class, "H7") == 0;
        if (!comment || down != 2 || !up || !t2 || !op_ok)
            st_add(&d, " the reaming: comment %d, %d down, up at the feed %d, T2 %d, op %s %s;", comment, down, up, t2,
                    f ? f->op : "-", f ? f->fit_class : "-");
    }
    free(prog);
    gen_info_free(&info);
    // Each job must be refused with its own wording: no hole before the ream, a reamer of another
    // class, one of another size, and a drilling with a reamer.
    const struct {
        const char *job, *text;
    } refused[] = {
        {"{\"tool\": \"reamer 6 H7 n6 L32\", \"features\": [{\"op\": \"ream\", \"points\": [[10, 10]], \"d\": 6, \"fit\": "
         "\"H7\", \"depth\": 8}]}",
         "no hole at X10.000 Y10.000"},
        {"{\"tool\": \"reamer 6 H8 n6 L32\", \"features\": [{\"op\": \"ream\", \"points\": [[10, 10]], \"d\": 6, \"fit\": "
         "\"H7\", \"depth\": 8, \"predrilled\": true}]}",
         "an H8 reamer makes H8 holes"},
        {"{\"tool\": \"reamer 5 H7 n6 L32\", \"features\": [{\"op\": \"ream\", \"points\": [[10, 10]], \"d\": 6, \"depth\": "
         "8, \"predrilled\": true}]}",
         "a \xC3\x98" "5 reamer makes \xC3\x98" "5 holes"},
        {"{\"tool\": \"reamer 6 H7 n6 L32\", \"features\": [{\"op\": \"drill\", \"points\": [[10, 10]], \"depth\": 8}]}",
         "not a reamer"},
    };
    int k = 0;
    for (const auto &r : refused) {
        k++;
        char why[600] = "";
        char *p = stg_job(r.job, "ream", why, sizeof why);
        if (p || !strstr(why, r.text)) st_add(&d, " job %d not refused as it should (%s);", k, p ? "made" : why);
        free(p);
    }
    char why[600] = "";
    // The same ream with "predrilled" true needs no hole before it and must be made.
    char *pre = stg_job("{\"tool\": \"reamer 6 H7 n6 L32\", \"features\": [{\"op\": \"ream\", \"points\": [[10, 10]], \"d\": "
                        "6, \"depth\": 8, \"predrilled\": true}]}",
                        "ream", why, sizeof why);
    if (!pre) st_add(&d, " predrilled refused: %s;", why);
    free(pre);
    // A pair fit gives the class of the side being cut, the hole's or the shaft's. A name such as
    // "press" gives its pair.
    const struct {
        const char *feature, *cls, *fit;
    } fits[] = {
        {"{\"op\":\"bore\",\"points\":[[0,0]],\"d\":8,\"fit\":\"H7/g6\",\"depth\":5}", "H7", "H7/g6"},
        {"{\"op\":\"contour\",\"shape\":\"circle\",\"cx\":0,\"cy\":0,\"d\":8,\"fit\":\"H7/g6\",\"depth\":3}", "g6", "H7/g6"},
        {"{\"op\":\"contour\",\"shape\":\"circle\",\"cx\":0,\"cy\":0,\"d\":8,\"fit\":\"press\",\"depth\":3}", "p6",
         "H7/p6 (press)"},
        {"{\"op\":\"pocket\",\"shape\":\"circle\",\"cx\":0,\"cy\":0,\"d\":\"\xC3\x98" "12 H7/k6\",\"depth\":3}", "H7", "H7/k6"},
    };
    k = 0;
    for (const auto &f : fits) {
        k++;
        json_node *n = json_parse(f.feature, why, sizeof why);
        fits_t fit = {};
        int has = 0;
        char msg[300] = "";
        // The parse result is not checked here; a null n skips fits_of_feature and counts as not
        // ok.
        int ok = n ? fits_of_feature(n, &fit, &has, msg, sizeof msg) : 0;
        json_free(n);
        if (!ok || !has || strcmp(fit.class_text, f.cls) != 0 || strcmp(fit.label, f.fit) != 0)
            st_add(&d, " fit %d: %s %s (want %s, %s) %s;", k, fit.class_text, fit.label, f.cls, f.fit, msg);
    }
    const char *name = nullptr, *pair = nullptr, *desc = nullptr;
    // Entry 0 of the common fits must exist and entry 4 must not. Entry 0 is then read again and
    // its pair must be "H7/g6".
    int sliding = fits_common(0, &name, &pair, &desc);
    int beyond = fits_common(4, &name, &pair, &desc);
    if (!sliding || beyond) st_add(&d, " the common fits' table;");
    else {
        fits_common(0, &name, &pair, &desc);
        if (!pair || strcmp(pair, "H7/g6") != 0) st_add(&d, " the common fits' table;");
    }
    if (d.len == 0) check(stg_ream_name, 1, "all as expected");
    else check(stg_ream_name, 0, "%s", d.text);
}

namespace {

// ---- row 15 ------------------------------------------------------------------------------------

const char *const stg_tabs_name =
    "tabs on the outlines only: a washer's cut-out with 3 tabs - 6 by default, 3 with \"holes\": false, all on its "
    "rim (the tool's centre 21.5 from the middle), the program says so; holes not true or false: said; 0.8 mm "
    "deep: 6 tabs half that high";

// The washer's program at the depth with the further tab members; null with the reason.
char *stg_washer(double depth, const char *holes, gen_info_t *info, char *err, size_t errn)
{
    // A d40 outline with a d20 circle marked "cut" in it, cut outside with a 3 mm tool and 3 tabs
    // asked. holes is pasted into the tabs object as further members.
    char job[600];
    snprintf(job, sizeof job,
             "{\"tool\": \"flat 3 n2 L15\", \"features\": [{\"op\": \"contour\", \"side\": \"outside\", \"shapes\": "
             "[{\"type\": \"circle\", \"cx\": 30, \"cy\": 30, \"d\": 40}, {\"type\": \"circle\", \"cx\": 30, \"cy\": 30, "
             "\"d\": 20, \"op\": \"cut\"}], \"depth\": %g, \"tabs\": {\"count\": 3%s}}]}",
             depth, holes);
    *info = gen_info_t{};
    json_node *n = json_parse(job, err, errn);
    if (!n) return nullptr;
    char *text = gen_text(n, "tabs holes", info, err, errn);
    json_free(n);
    return text;
}

}   // namespace

void tabs_holes_test(void)
{
    gen_info_t info;
    char err[600] = "";
    char *prog = stg_washer(3, "", &info, err, sizeof err);
    // With no holes member, 6 tabs are expected, 3 on each outline.
    int all = prog ? info.tab_count : 0;
    st_text_t why = st_text(599);
    if (!prog) st_add(&why, " (%s)", err);
    free(prog);
    gen_info_free(&info);
    prog = stg_washer(3, ", \"holes\": false", &info, err, sizeof err);
    int outer = prog ? info.tab_count : 0;
    // With no tabs, nearest starts at 0, so the radius check fails.
    double nearest = outer ? 1e9 : 0, farthest = 0;
    for (int k = 0; k < outer; k++) {
        // Each tab must be 21.5 from the middle, the outline's radius 20 plus the tool's 1.5.
        double r = hypot(info.tabs[k].x - 30, info.tabs[k].y - 30);
        nearest = fmin(nearest, r), farthest = fmax(farthest, r);
    }
    bool said = prog && strstr(prog, "on each outline, none in its holes,");
    if (!prog) st_add(&why, " (%s)", err);
    else if (!said) st_add(&why, " (not said)");
    free(prog);
    gen_info_free(&info);
    prog = stg_washer(3, ", \"holes\": \"no\"", &info, err, sizeof err);
    // A holes value that is neither true nor false must be refused, with a message naming "holes":
    // false.
    bool refused = !prog && strstr(err, "\"holes\": false");
    char holes_no[200];
    snprintf(holes_no, sizeof holes_no, "; \"holes\": \"no\" %s", prog ? "made" : refused ? "said" : err);
    free(prog);
    gen_info_free(&info);
    prog = stg_washer(0.8, "", &info, err, sizeof err);
    int thin = prog ? info.tab_count : 0;
    // At 0.8 deep the tabs must be 0.4 high, with 6 tabs again.
    bool high = prog && strstr(prog, "0.8 mm deep") && strstr(prog, "0.4 mm high");
    char thin_why[200];
    snprintf(thin_why, sizeof thin_why, "%s", prog ? (high ? "" : " (not 0.4 mm high)") : err);
    free(prog);
    gen_info_free(&info);
    // All four runs must hold: 6 and 3 tabs, the rim radius, the note, the refusal, and the thin
    // tabs.
    bool held = all == 6 && outer == 3 && nearest >= 21.49 && farthest <= 21.51 && said && refused && thin == 6 && high;
    check(stg_tabs_name, held, "%d tabs, %d with holes false at %.3f to %.3f from the middle%s%s; 0.8 deep: %d tabs%s%s", all,
          outer, nearest, farthest, why.text, holes_no, thin, thin_why[0] ? " " : "", thin_why);
}
