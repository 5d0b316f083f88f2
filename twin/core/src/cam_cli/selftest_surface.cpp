// The CAM self-test's checks of work on a stored dome and of how programs begin a cut: engraving,
// roughing, a thread, rest roughing and semi-finishing on the dome through the generator; the
// waterline's arcs and the written program's Z against the toolpath; the tool reached across
// before it goes down after every change of tool and at the machine's top.
#include "cam_cli/selftest_surface.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_cutter.h"
#include "cam/cam_dropcutter.h"
#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_mesh.h"
#include "cam/cam_moves.h"
#include "cam/cam_passes.h"
#include "cam/cam_post.h"
#include "cam/cam_store.h"
#include "cam/cam_tp.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

namespace {

// ---- a dome in a program store of the check's own ---------------------------------------------

// The store's folder, the root it replaced, and whether the dome was saved.
struct ssf_store_t {
    // The check's own store folder, removed both when opened and when closed, so a run never reads
    // an earlier run's files.
    char root[600];
    // The root in force before opening, copied into the struct so that close can restore it after
    // the root has been replaced.
    char before[1024];
    // False when the dome could not be built or the save did not return a positive count; each
    // test then reports "no mesh saved" instead of generating.
    bool saved;
};

// Saves the dome (lowered by 20 when asked) as `shape` in "<temp>/kr5-<folder>-<pid>".
void ssf_store_open(ssf_store_t *s, const char *folder, const char *shape, bool lowered)
{
    // The current root is kept first, since the next steps replace it.
    snprintf(s->before, sizeof s->before, "%s", progstore_set_root_of());
    // The process id keeps two runs at once from sharing a folder; e.g. folder camsurf and pid
    // 4242 give <temp>/kr5-camsurf-4242.
    snprintf(s->root, sizeof s->root, "%s/kr5-%s-%lu", plat_temp_dir(), folder, (unsigned long)plat_pid());
    // Any tree left under the same name is removed, so the save starts in an empty store.
    plat_remove_tree(s->root);
    progstore_set_root(s->root);
    s->saved = false;
    cam_mesh_t mesh;
    // On a failed dome the store stays open with saved false; the caller must still call
    // ssf_store_close to restore the root.
    if (!dome_mesh(&mesh, 128, 32)) return;
    // Every vertex's Z (the third of its three values) is shifted down by 20, e.g. a vertex at Z 5
    // moves to Z -15.
    if (lowered)
        for (int32_t i = 0; i < mesh.nv; i++) mesh.vertices[3 * i + 2] -= 20;
    bool same = false;
    char path[700], err[400] = "";
    // Only a positive return counts as saved; same, path and err are filled in but not read here.
    s->saved = cam_store_save_mesh(shape, &mesh, nullptr, "{}", "selftest", &same, path, sizeof path, err, sizeof err) > 0;
    cam_mesh_free(&mesh);
}

// The store's folder goes with the shape's files; the root is as it was.
void ssf_store_close(ssf_store_t *s)
{
    // The root goes back before the tree is removed, so the store never points at a deleted
    // folder.
    progstore_set_root(s->before);
    plat_remove_tree(s->root);
}

// The job's program, or null with the reason in err; info freed by the caller.
char *ssf_gen(const char *job_text, const char *name, gen_info_t *info, char *err, size_t errn)
{
    *info = gen_info_t{};
    // A parse failure leaves err filled and info zeroed, so the caller's gen_info_free still gets
    // a zeroed struct.
    json_node *job = json_parse(job_text, err, errn);
    if (!job) return nullptr;
    char *text = gen_text(job, name, info, err, errn);
    // The parsed job is freed whether or not generation succeeded; only the text goes back to the
    // caller.
    json_free(job);
    return text;
}

// The number after a word letter standing at the line's start or after a blank; false without one.
bool ssf_word(const char *line, size_t len, char letter, double *v)
{
    // The last match wins: each qualifying occurrence overwrites *v, so "X1 X2" gives 2.
    bool found = false;
    for (size_t i = 0; i + 1 < len; i++) {
        // The letter counts only at the line's start or right after a space, so a letter inside a
        // word is skipped; the line's last character is never tried, since no number can follow
        // it.
        if (line[i] != letter || (i > 0 && line[i - 1] != ' ')) continue;
        char num[64];
        // The rest of the line (at most 63 characters) is copied because the line is not
        // terminated at len; strtod then reads only the leading number, e.g. "Z-1.25 F300" gives
        // -1.25.
        size_t n = len - i - 1 < sizeof num - 1 ? len - i - 1 : sizeof num - 1;
        memcpy(num, line + i + 1, n);
        num[n] = 0;
        char *end = nullptr;
        double x = strtod(num, &end);
        // A letter with no number after it leaves *v and found as they were.
        if (end != num) *v = x, found = true;
    }
    return found;
}

// The next line of text from *at: its start and length; false at the end.
bool ssf_line(const char **at, const char **line, size_t *len)
{
    // A null start ends at once, which lets callers loop over a failed generation's null text.
    if (!*at || !**at) return false;
    // A last line without a newline still counts; *at then points at the terminator, so the next
    // call returns false.
    const char *nl = strchr(*at, '\n');
    *line = *at;
    *len = nl ? (size_t)(nl - *at) : strlen(*at);
    *at = nl ? nl + 1 : *at + *len;
    return true;
}

// ---- row 37 ------------------------------------------------------------------------------------

const char *const ssf_engrave_name =
    "an engraving on a surface (round 20): every cut 0.2 under where the V-bit rests on the dome, the heights "
    "following it; off the mesh refused, said where";

// ---- rows 38 to 41 -----------------------------------------------------------------------------

const char *const ssf_plunge_name =
    "3D roughing's entries (round 20, finding 213's rule): the default layers made, plunging no deeper than "
    "the tool's radius where no helix fits; 4 mm layers with the 6 mm cutter refused there, the stepdown said";
const char *const ssf_hole_name =
    "a hole after a 3D finish (round 21, e15's feet): an M5 thread on a dome's slope from the finished surface "
    "there (about Z-1.4), not Z0; one past the 3D area from Z0 as before";
const char *const ssf_rest_name =
    "a rest roughing asked to leave less than the larger cutter (round 21, e13's rapid moves into its strip): it "
    "leaves the larger one's 0.3, said; asked for the same, nothing said";
const char *const ssf_semi_name =
    "a 3D finish's semi-finish first (round 22, e12's runners): over its box alone, 0.6 then 0.3 left, then the "
    "finish; a box outside the finish's area refused, allowances not from the most down refused - with an example";

// ---- rows 42, 43 and 46 to 49 ------------------------------------------------------------------

const char *const ssf_level_names[2] = {
    "3D finishing's levels as lines and arcs (round 20): the dome's waterline - G2/G3, under half as many moves "
    "as its points, no gouge, in the area",
    "the program as written stays on the toolpath (round 20): Z down 0.3 microns every 0.1 mm - each line's Z "
    "within its rounding of the toolpath's",
};
const char *const ssf_across_names[4] = {
    "finding 202: after every change of tool (14: the length reference T1 at the start, then each operation's) "
    "and the machine's top, across before any move in Z - engrave, pocket, slot, V-carve, face, chamfer, "
    "contour, drill, ream, bore, thread",
    "finding 202: engravings and V-carvings one after another (one V-bit): each reached across at the clearance "
    "height, then down - not across at 1 mm from where the last ended",
    "finding 202: the 3D operations begun at the machine's top (each finishing strategy, the roughing): across "
    "first, then down",
    "finding 202: the toolpath at the machine's top - a rapid down held till one across, then made; across and "
    "down at once split; a feed down from nowhere refused",
};

// The finishing settings these checks share; the caller sets the rest.
cam_finish_t ssf_finish(int strategy, double stepover, const double area[4], double z_top, double floor)
{
    // Zero-initialised, so fields not set here stay zero; z_bottom follows floor and top follows
    // z_top.
    cam_finish_t f = {};
    f.strategy = strategy;
    f.stepover = stepover;
    f.spacing = 0.2;
    f.tolerance = 0.005;
    memcpy(f.area, area, sizeof f.area);
    f.z_top = z_top;
    f.floor = floor;
    f.z_bottom = floor;
    f.top = z_top;
    f.steep_angle = 45;
    return f;
}

// A move to (x, y) with Z left as it was (z, or not given).
bool ssf_across(const cam_move_t *m, double x, double y, double z)
{
    // Exact comparisons, since the moves are checked against the very values passed to the
    // toolpath record; a NaN Z means the move gave no Z.
    return m->x == x && m->y == y && (std::isnan(m->z) || m->z == z);
}

// A move down to z with X and Y left as they were.
bool ssf_down(const cam_move_t *m, double x, double y, double z)
{
    // A NaN X or Y means the move left that axis unchanged, which counts as staying at (x, y).
    return m->z == z && (std::isnan(m->x) || m->x == x) && (std::isnan(m->y) || m->y == y);
}

// The cut settings the toolpath checks share: the radius and the stock's top vary, while the feeds
// and the 25 mm clearance are fixed.
cam_cut_t ssf_cut(double r, double top)
{
    cam_cut_t c = {};
    c.r = r;
    c.feed = 800;
    c.plunge = 300;
    c.feed_ramp = 300;
    c.ap = 0.3;
    c.ae = 0.3;
    c.safe_z = 25;
    c.ramp_slope = 0.05;
    c.top = top;
    return c;
}

}   // namespace

void surface_engrave_test(void)
{
    ssf_store_t store;
    // The dome is stored at its built height (not lowered), so the engraving's Z can be compared
    // with a second dome built the same way.
    ssf_store_open(&store, "camsurf", "engdome", false);
    char err_a[600] = "", err_b[600] = "", off[220] = "";
    int moves = 0;
    double worst = 0, low = INFINITY, high = -INFINITY;
    bool made_a = false, refused_b = false;
    if (store.saved) {
        char err[600] = "";
        cam_mesh_t mesh;
        cam_dc_t dc = {};
        cam_cutter_t vbit;
        // A second dome with the same 128 and 32 and a drop-cutter over it give where the V-bit
        // rests at each written X, Y; if any step fails, ready stays false and nothing is
        // measured.
        bool ready = dome_mesh(&mesh, 128, 32) && cam_dc_build(&dc, &mesh, err, sizeof err, 0) &&
                     cam_cutter(&vbit, CAM_CUT_V, err, sizeof err, 6, 0, 45);
        // The job is a format string: x is 0 for the first run, over the dome, and 40 for the
        // second, which must be refused as off the mesh.
        const char *job = "{\"tool\": \"v 6 90 n2 L15\", \"safe_z\": 25, \"features\": [{\"op\": \"engrave\", "
                          "\"text\": \"KR\", \"x\": %d, \"y\": -4, \"height\": 8, \"align\": \"center\", \"depth\": 0.2, "
                          "\"surface\": \"engdome\"}]}";
        char text[400];
        gen_info_t info;
        snprintf(text, sizeof text, job, 0);
        char *a = ssf_gen(text, "engrave", &info, err_a, sizeof err_a);
        gen_info_free(&info);
        made_a = a != nullptr;
        // If the comparison surface could not be built, moves stays 0 and the check fails.
        if (!ready && a) snprintf(err_a, sizeof err_a, "the dome's drop-cutter: %s", err);
        // Cuts count from the comment of the engraving under the surface on; Z is modal.
        bool on = false;
        // motion keeps the last G number, and px, py and z the last X, Y and Z, since each stays
        // in force in G-code until changed.
        int motion = 0;
        double z = NAN, px = NAN, py = NAN;
        const char *at = a, *line;
        size_t len;
        while (ready && ssf_line(&at, &line, &len)) {
            if (len && line[0] == '(') {
                std::string comment(line, len);
                // Measuring starts only after the comment naming the engraving on engdome under
                // its surface, so earlier lines are not counted.
                if (comment.find("on engdome") != std::string::npos &&
                    comment.find("under its surface") != std::string::npos)
                    on = true;
                continue;
            }
            double g, x = NAN, y = NAN, v;
            if (ssf_word(line, len, 'G', &g)) motion = (int)g;
            bool has_x = ssf_word(line, len, 'X', &x), has_y = ssf_word(line, len, 'Y', &y);
            if (has_x) px = x;
            if (has_y) py = y;
            if (ssf_word(line, len, 'Z', &v)) z = v;
            // Only G1 lines that move in X or Y are measured; Z-only lines and rapids are skipped.
            if (!on || motion != 1 || !(has_x || has_y)) continue;
            // With -INFINITY as the floor, the drop gives the V-bit's resting Z at the current X,
            // Y; the cut must sit 0.2 below it, e.g. a rest at 18.35 wants Z 18.15.
            double rest = cam_dc_drop(&dc, &vbit, px, py, -INFINITY);
            double d = std::fabs(z - (rest - 0.2));
            // A NaN difference counts as 99 mm off, because fmax would otherwise drop it and the
            // bad cut would go unseen.
            if (std::isnan(d)) d = 99;
            worst = std::fmax(worst, d);
            low = std::fmin(low, z), high = std::fmax(high, z);
            moves++;
        }
        free(a);
        cam_dc_free(&dc);
        cam_mesh_free(&mesh);
        snprintf(text, sizeof text, job, 40);
        char *b = ssf_gen(text, "engrave", &info, err_b, sizeof err_b);
        gen_info_free(&info);
        // The off-mesh run passes only when generation failed and the message contains "not under
        // the stroke".
        refused_b = !b && strstr(err_b, "not under the stroke");
        snprintf(off, sizeof off, "%.200s", b ? "MADE" : err_b);
        free(b);
    } else {
        snprintf(err_a, sizeof err_a, "no mesh saved");
        snprintf(off, sizeof off, "no mesh saved");
    }
    ssf_store_close(&store);
    // Held needs over 100 measured cuts, all within 0.001 mm of 0.2 under the surface, with Z
    // spanning more than 1 mm (so the cut follows the dome) and staying below 20, and the off-mesh
    // run refused.
    bool held = made_a && moves > 100 && worst < 0.001 && high - low > 1 && high < 20 && refused_b;
    check(ssf_engrave_name, held, "%d cutting moves, worst %.5f mm off, Z %.3f .. %.3f; off the mesh: %.200s%s", moves,
          worst, low, high, off, made_a ? "" : err_a);
}

void rough3d_plunge_test(void)
{
    ssf_store_t store;
    // The lowered dome is saved under its own folder and name, apart from the other checks'
    // stores.
    ssf_store_open(&store, "camplunge", "plungedome", true);
    char runs[2][900] = {"no mesh saved", "no mesh saved"};
    bool made[2] = {false, false};
    // Run 0 uses the default layers; run 1 adds a 4 mm stepdown.
    for (int k = 0; store.saved && k < 2; k++) {
        char job[400], err[900] = "";
        snprintf(job, sizeof job,
                 "{\"tool\": \"flat 6 n2 L25\", \"features\": [{\"op\": \"rough3d\", \"geometry\": \"plungedome\", "
                 "\"area\": [-15, -15, 15, 15]%s}]}",
                 k ? ", \"stepdown\": 4" : "");
        gen_info_t info;
        char *p = ssf_gen(job, "plunge", &info, err, sizeof err);
        made[k] = p != nullptr;
        // Each run's text is "made" or the error; it serves both as the detail and for the phrase
        // checks.
        snprintf(runs[k], sizeof runs[k], "%.890s", p ? "made" : err);
        free(p);
        gen_info_free(&info);
    }
    ssf_store_close(&store);
    // The 4 mm run must be refused with a message that mentions a helix and suggests a stepdown of
    // 3.00, the 6 mm cutter's radius.
    bool held = made[0] && !made[1] && strstr(runs[1], "by a helix") && strstr(runs[1], "\"stepdown\": 3.00");
    check(ssf_plunge_name, held, "default: %s; 4 mm layers: %s", runs[0], runs[1]);
}

void surface_hole_test(void)
{
    ssf_store_t store;
    ssf_store_open(&store, "camsurf", "surfdome", true);
    char texts[2][220] = {"no mesh saved", "no mesh saved"};
    // Run 0 puts the thread at X 10, inside the 3D area of -15 to 15; run 1 puts it at X 27,
    // outside it.
    for (int k = 0; store.saved && k < 2; k++) {
        char job[900], err[900] = "";
        snprintf(job, sizeof job,
                 "{\"tool\": \"flat 6 n2 L25\", \"tools\": {\"1\": \"flat 6 n2 L25\", \"2\": \"ball 3 n2 L25\", \"3\": "
                 "\"thread 3.5 60 d2.4 n1 L30\"}, \"features\": [{\"op\": \"rough3d\", \"geometry\": \"surfdome\", "
                 "\"area\": [-15, -15, 15, 15], \"tool\": 1}, {\"op\": \"finish3d\", \"geometry\": \"surfdome\", "
                 "\"area\": [-15, -15, 15, 15], \"scallop\": 0.05, \"tool\": 2}, {\"op\": \"thread\", \"points\": "
                 "[[%d, 0]], \"thread\": \"M5\", \"depth\": 12, \"tool\": 3}]}",
                 k ? 27 : 10);
        gen_info_t info;
        char *p = ssf_gen(job, "hole", &info, err, sizeof err);
        if (!p) {
            snprintf(texts[k], sizeof texts[k], "%.200s", err);
        } else {
            // Only the first thread hole's comment is kept, from "(thread 1 hole" to its closing
            // parenthesis, capped at 200 characters.
            const char *c = strstr(p, "(thread 1 hole");
            const char *e = c ? strchr(c, ')') : nullptr;
            if (!c) snprintf(texts[k], sizeof texts[k], "no thread");
            else snprintf(texts[k], sizeof texts[k], "%.*s", (int)std::fmin(200, e ? e - c + 1 : 200), c);
        }
        free(p);
        gen_info_free(&info);
    }
    ssf_store_close(&store);
    const char *from = strstr(texts[0], "from Z-");
    // from + 6 skips "from Z" and lands on the minus sign, so "from Z-1.38" reads as -1.38.
    double z = from ? strtod(from + 6, nullptr) : 0;
    // The first hole must start between Z-1.46 and Z-1.3, on the finished slope, and the second
    // hole's comment must name no starting Z at all.
    bool held = from && z > -1.46 && z < -1.3 && !strstr(texts[1], "from Z");
    check(ssf_hole_name, held, "%s; %s", texts[0], texts[1]);
}

void rest_allow_test(void)
{
    ssf_store_t store;
    ssf_store_open(&store, "camrest", "restdome", true);
    const char *phrase = "only what the larger cutter before left";
    char comment[2][200] = {"no mesh saved", "no mesh saved"}, notes[2][800] = {"", ""};
    // Run 0 asks the smaller cutter to leave 0.2, less than the first roughing's 0.3; run 1 asks
    // for 0.3.
    for (int k = 0; store.saved && k < 2; k++) {
        char job[900], err[900] = "";
        snprintf(job, sizeof job,
                 "{\"tool\": \"flat 6 n2 L25\", \"tools\": {\"1\": \"flat 6 n2 L25\", \"2\": \"flat 3 n2 L25\"}, "
                 "\"features\": [{\"op\": \"rough3d\", \"geometry\": \"restdome\", \"area\": [-15, -15, 15, 15], "
                 "\"allowance\": 0.3, \"tool\": 1}, {\"op\": \"rough3d\", \"geometry\": \"restdome\", \"area\": [-15, "
                 "-15, 15, 15], \"allowance\": %g, \"rest_from\": 1, \"rest_allowance\": 0.3, \"tool\": 2}]}",
                 k ? 0.3 : 0.2);
        gen_info_t info;
        char *p = ssf_gen(job, "rest", &info, err, sizeof err);
        // The notes are copied before gen_info_free, because they are read after the loop.
        snprintf(notes[k], sizeof notes[k], "%s", info.notes);
        const char *at = p ? strstr(p, phrase) : nullptr;
        if (!p) {
            snprintf(comment[k], sizeof comment[k], "%.190s", err);
        } else if (!at) {
            snprintf(comment[k], sizeof comment[k], "no rest roughing");
        } else {
            // Walks back from the phrase to the comment's "(" or to the line's start, so the
            // comment is kept up to and including the phrase.
            const char *open = at;
            while (open > p && *open != '(' && open[-1] != '\n') open--;
            size_t n = (size_t)(at - open) + strlen(phrase);
            snprintf(comment[k], sizeof comment[k], "%.*s", (int)(n < 190 ? n : 190), open);
        }
        free(p);
        gen_info_free(&info);
    }
    ssf_store_close(&store);
    const char *left = "0.3 mm left on the part";
    // Run 0's comment must show 0.3 left and its notes must record the allowance raised from 0.2
    // to 0.3; run 1 must show 0.3 with no such note.
    bool held = strstr(comment[0], left) && strstr(notes[0], "allowance 0.2 -> 0.3 mm") && strstr(comment[1], left) &&
                !strstr(notes[1], "allowance 0.3 ->");
    check(ssf_rest_name, held, "0.2 asked: %s / %s; 0.3 asked: %s / %s", comment[0], notes[0], comment[1], notes[1]);
}

void semi_test(void)
{
    ssf_store_t store;
    ssf_store_open(&store, "camsemi", "semidome", true);
    // Spec 0 is valid; spec 1's box lies outside the finish's -12 to 12 area; spec 2 lists its
    // allowances rising instead of falling.
    const char *semis[3] = {
        "{\"allowances\": [0.6, 0.3], \"area\": [-4, -4, 4, 4]}",
        "{\"allowances\": [0.6, 0.3], \"area\": [20, 20, 25, 25]}",
        "{\"allowances\": [0.3, 0.6], \"area\": [-4, -4, 4, 4]}",
    };
    char errs[3][900] = {"no mesh saved", "no mesh saved", "no mesh saved"};
    char *programs[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; store.saved && k < 3; k++) {
        char job[900];
        snprintf(job, sizeof job,
                 "{\"tool\": \"ball 3 n2 L25\", \"features\": [{\"op\": \"finish3d\", \"geometry\": \"semidome\", "
                 "\"area\": [-12, -12, 12, 12], \"strategy\": \"parallel\", \"scallop\": 0.05, \"semi\": %s}]}",
                 semis[k]);
        gen_info_t info;
        // The error is cleared because it starts as "no mesh saved".
        errs[k][0] = 0;
        // The programs are kept for parsing after the store is closed and are freed at the end.
        programs[k] = ssf_gen(job, "semi", &info, errs[k], sizeof errs[k]);
        gen_info_free(&info);
    }
    ssf_store_close(&store);
    const char *p = programs[0];
    const char *first = p ? strstr(p, "semi-finish 1 of 2, 0.60 mm left") : nullptr;
    const char *second = p ? strstr(p, "semi-finish 2 of 2, 0.30 mm left") : nullptr;
    bool order = first && second && first < second;
    // Sections: the two semi-finishes, then the finish; moves in each with X, Y and Z all known.
    int section = -1, motion = 0, semi_moves = 0;
    bool inside = true;
    double pos[3] = {NAN, NAN, NAN}, lowest[3] = {INFINITY, INFINITY, INFINITY};
    const char *at = p, *line;
    size_t len;
    while (ssf_line(&at, &line, &len)) {
        if (len && line[0] == '(') {
            std::string comment(line, len);
            if (comment.find("semi-finish 1 of 2") != std::string::npos) section = 0;
            else if (comment.find("semi-finish 2 of 2") != std::string::npos) section = 1;
            else if (section == 1 && comment.find("semidome") != std::string::npos) section = 2;
            continue;
        }
        double g, v;
        // Only integer G0 to G3 set the motion, so other G words such as G21 or G90 leave it
        // unchanged.
        if (ssf_word(line, len, 'G', &g) && g >= 0 && g <= 3 && g == (int)g) motion = (int)g;
        bool axis = false;
        const char letters[3] = {'X', 'Y', 'Z'};
        for (int a = 0; a < 3; a++)
            if (ssf_word(line, len, letters[a], &v)) pos[a] = v, axis = true;
        // A line counts only with an axis word, outside a rapid, inside a section, and with all
        // three positions known by then.
        if (!axis || motion == 0 || section < 0 || std::isnan(pos[0] + pos[1] + pos[2])) continue;
        if (section < 2) {
            semi_moves++;
            // Semi-finish moves must stay within the 4 mm box, with a tiny slack for rounding.
            if (std::fabs(pos[0]) > 4.000001 || std::fabs(pos[1]) > 4.000001) inside = false;
        }
        // For each section, the lowest Z within 1 mm of the apex; 0.6 left, then 0.3, then 0
        // should step down about 0.3 each time, and the check asks for more than 0.15 per step.
        if (std::fabs(pos[0]) <= 1 && std::fabs(pos[1]) <= 1) lowest[section] = std::fmin(lowest[section], pos[2]);
    }
    bool outside_refused = !programs[1] && strstr(errs[1], "outside this finish's");
    // The reversed allowances must be refused with a message that includes an example finish3d
    // spec.
    bool order_refused = !programs[2] && strstr(errs[2], "e.g. {\"op\": \"finish3d\"");
    bool held = p && order && semi_moves > 100 && inside && lowest[0] - lowest[1] > 0.15 &&
                lowest[1] - lowest[2] > 0.15 && outside_refused && order_refused;
    char run1[320] = "";
    if (!p) snprintf(run1, sizeof run1, "run 1: %.300s; ", errs[0]);
    check(ssf_semi_name, held, "%s%d semi moves %s the box, lowest over the apex %.3f / %.3f / %.3f; %.120s; %.120s",
          run1, semi_moves, inside ? "within" : "NOT within", lowest[0], lowest[1], lowest[2],
          programs[1] ? "written" : errs[1], programs[2] ? "written" : errs[2]);
    // All three programs are freed, including those left null by a refusal.
    for (char *q : programs) free(q);
}

void level_fit_test(void)
{
    // The dome's waterline, its levels fitted with arcs.
    char err[800] = "";
    cam_mesh_t mesh;
    cam_dc_t dc = {};
    cam_cutter_t ball;
    // A finer dome (256 and 64) than the stored ones, with a 3 mm ball.
    bool made = dome_mesh(&mesh, 256, 64) && cam_dc_build(&dc, &mesh, err, sizeof err, 0) &&
                cam_cutter(&ball, CAM_CUT_BALL, err, sizeof err, 3, 0, 0);
    if (!made && !err[0]) snprintf(err, sizeof err, "the dome could not be made");
    const double area[4] = {-16, -16, 16, 16};
    // Strategy 1 is the waterline (the order of strategies[] below); the stepover is the one for a
    // 0.01 scallop with the 1.5 mm radius, and z_top lies just under 20.
    cam_finish_t f = ssf_finish(1, cam_step_for_scallop(1.5, 0.01), area, 19.999999, -1);
    cam_cut_t cut = ssf_cut(1.5, 20);
    cam_tp_t tp;
    cam_tp_init(&tp);
    cam_op_info_t info = {};
    bool ok = made && cam_op_finish3d(&tp, &cut, &dc, &ball, &f, "dome", &info, err, sizeof err);
    int arcs = 0, moves = 0;
    // info.steps counts the points before fitting; the fitted feeds and arcs must number fewer
    // than half of them.
    long points = ok ? (long)info.steps : 0;
    double past = 99, into = 99;
    if (ok) {
        // dome_into gives how far the path cuts into the dome and sets past to how far it strays
        // outside the area; both start at 99 so a failed operation fails the check.
        into = dome_into(&tp, area, &past, 1.5, 0);
        for (int i = 0; i < tp.n; i++) {
            arcs += tp.moves[i].kind == CAM_MOVE_ARC;
            moves += tp.moves[i].kind == CAM_MOVE_FEED || tp.moves[i].kind == CAM_MOVE_ARC;
        }
    }
    check(ssf_level_names[0], ok && 2L * moves < points && into < 0.004 && past < 1e-6 && arcs >= 1,
          "%s %d arcs, %d moves for %ld points, into the dome %.4f mm, past the area %.4f mm", ok ? "" : err, arcs, moves,
          points, into, past);
    cam_tp_free(&tp);
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);

    // Z going down 0.3 microns a line: each written Z within its three decimals of the toolpath's.
    cam_tp_init(&tp);
    // A made-up path: from the origin, 200 feeds, each 0.1 mm along X and 0.0003 mm lower, ending
    // at X 20, Z -0.06.
    cam_tp_rapid(&tp, 0, 0, 0);
    for (int i = 1; i <= 200; i++) cam_tp_feed(&tp, 0.1 * i, 0, -0.0003 * i, 300);
    cam_line_tag_t *map = nullptr;
    int32_t count = 0;
    // Only the text is needed; the line map is freed at once.
    char *text = cam_post_grbl(&tp, &map, &count);
    free(map);
    cam_tp_free(&tp);
    int lines = 0;
    double z = NAN, off = 0;
    const char *at = text, *line;
    size_t len;
    while (ssf_line(&at, &line, &len)) {
        std::string l(line, len);
        // Z carries over, so a line without Z keeps the last one.
        size_t zi = l.find('Z');
        if (zi != std::string::npos) z = cam_strtod(l.c_str() + zi + 1, nullptr);
        if (l.find('X') == std::string::npos || l.find('(') != std::string::npos) continue;
        double e = std::isnan(z) ? 99 : std::fabs(lines * 0.0003 + z);
        off = std::fmax(off, e);
        lines++;
    }
    free(text);
    check(ssf_level_names[1], lines == 201 && off <= 0.000500001,
          "%d lines, Z off by %.4f mm at most, the last Z%.4f (the toolpath's -0.06)", lines, off, z);
}

void m6_across_test(void)
{
    // 1: after every M6 and G53, across before any move in Z.
    const char *job1 =
        "{\"tool\": \"flat 6 n2 L15.5\", \"tools\": {\"1\": \"flat 6 n2 L15.5\", \"2\": \"flat 4 n2 L16\", \"3\": "
        "\"v 6 90 n2 L15\", \"4\": \"drill 3.8 118 n2 L20\", \"5\": \"reamer 4 H7 n4 L24\", \"6\": \"thread 6 60\"}, "
        "\"features\": ["
        "{\"op\": \"engrave\", \"text\": \"AB\", \"x\": 10, \"y\": 50, \"height\": 5, \"depth\": 0.2, \"tool\": 3}, "
        "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 30, \"y1\": 25, \"r\": 3, \"depth\": "
        "2, \"tool\": 2}, "
        "{\"op\": \"engrave\", \"svg_path\": \"M 40 50 L 70 50\", \"depth\": 0.2, \"tool\": 3}, "
        "{\"op\": \"slot\", \"x0\": 40, \"y0\": 40, \"x1\": 70, \"y1\": 40, \"width\": 6, \"depth\": 1, \"tool\": 2}, "
        "{\"op\": \"vcarve\", \"shape\": \"rect\", \"x0\": 70, \"y0\": 50, \"x1\": 90, \"y1\": 54, \"tool\": 3}, "
        "{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 100, \"y1\": 60, \"depth\": 0.2, \"tool\": 1}, "
        "{\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 100, \"y1\": 60, \"width\": 0.5, "
        "\"tool\": 3}, "
        "{\"op\": \"contour\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 100, \"y1\": 60, \"side\": "
        "\"outside\", \"depth\": 3, \"tool\": 2}, "
        "{\"op\": \"drill\", \"points\": [[50, 20]], \"depth\": 8, \"tool\": 4}, "
        "{\"op\": \"ream\", \"points\": [[50, 20]], \"d\": \"\xC3\x98" "4 H7\", \"depth\": 6, \"tool\": 5}, "
        "{\"op\": \"bore\", \"points\": [[75, 20]], \"d\": 6.8, \"depth\": 8, \"tool\": 2}, "
        "{\"op\": \"thread\", \"points\": [[75, 20]], \"thread\": \"M8\", \"depth\": 6, \"tool\": 6}, "
        "{\"op\": \"engrave\", \"text\": \"CD\", \"x\": 80, \"y\": 8, \"height\": 5, \"depth\": 0.2, \"tool\": 3}]}";
    char err[900] = "";
    gen_info_t info;
    char *p = ssf_gen(job1, "m6", &info, err, sizeof err);
    gen_info_free(&info);
    int m6 = 0, bad_no = 0, no = 0;
    char bad[130] = "";
    bool watch = false;
    const char *at = p, *line;
    size_t len;
    // watch turns on after any M6 or G53 line and off at the first line with X or Y; a Z seen
    // while watching records the first offending line and its number.
    while (ssf_line(&at, &line, &len)) {
        no++;
        uint8_t xy, has_z, has_m6, g53;
        double z;
        words_of(line, len, &xy, &has_z, &has_m6, &g53, &z);
        m6 += has_m6;
        if (has_m6 || g53) {
            watch = true;
            continue;
        }
        if (!watch) continue;
        if (xy) watch = false;
        else if (has_z && !bad_no) bad_no = no, snprintf(bad, sizeof bad, "%.*s", (int)(len < 120 ? len : 120), line);
    }
    free(p);
    // 14 M6 are expected: the length reference T1 at the start, then one for each of the job's 13
    // operations.
    check(ssf_across_names[0], p && !bad_no && m6 == 14, "%s%d M6, line %d '%s'", p ? "" : err, m6, bad_no, bad);

    // 2: one V-bit's engravings and V-carvings each reached across at the clearance height.
    const char *job2 =
        "{\"tool\": \"v 6 90 n2 L15\", \"safe_z\": 5, \"features\": ["
        "{\"op\": \"engrave\", \"text\": \"AB\", \"x\": 10, \"y\": 50, \"height\": 5, \"depth\": 0.2}, "
        "{\"op\": \"vcarve\", \"shape\": \"rect\", \"x0\": 70, \"y0\": 50, \"x1\": 90, \"y1\": 54}, "
        "{\"op\": \"engrave\", \"svg_path\": \"M 40 10 L 70 10\", \"depth\": 0.2}, "
        "{\"op\": \"vcarve\", \"shape\": \"circle\", \"cx\": 20, \"cy\": 20, \"d\": 8}, "
        "{\"op\": \"engrave\", \"text\": \"CD\", \"x\": 80, \"y\": 8, \"height\": 5, \"depth\": 0.2}]}";
    p = ssf_gen(job2, "m6b", &info, err, sizeof err);
    gen_info_free(&info);
    // height keeps the last Z seen; G53 resets it to infinity, which counts as high enough.
    double height = INFINITY;
    bool opened = false;
    bad_no = no = 0;
    bad[0] = 0;
    at = p;
    while (ssf_line(&at, &line, &len)) {
        no++;
        // An engrave or vcarve comment opens an operation; its first X/Y move must be at safe_z 5
        // or above.
        if (!strncmp(line, "(engrave", 8) || !strncmp(line, "(vcarve", 7)) {
            opened = true;
            continue;
        }
        uint8_t xy, has_z, has_m6, g53;
        double z;
        words_of(line, len, &xy, &has_z, &has_m6, &g53, &z);
        if (opened && xy) {
            // A Z on the same line as the first X/Y move is compared together with the height,
            // taking the lower, so an across-and-down move fails.
            double h = has_z ? std::fmin(z, height) : height;
            if (h < 4.999999 && !bad_no)
                bad_no = no, snprintf(bad, sizeof bad, "%.*s at Z%g", (int)(len < 100 ? len : 100), line, h);
            opened = false;
        }
        if (g53) height = INFINITY;
        else if (has_z) height = z;
    }
    free(p);
    check(ssf_across_names[1], p && !bad_no, "%sline %d '%s'", p ? "" : err, bad_no, bad);

    // 3: the 3D strategies begun at the machine's top go across first.
    const char *strategies[5] = {"parallel", "waterline", "steep_shallow", "pencil", "rough3d"};
    char err3[800] = "";
    cam_mesh_t mesh;
    cam_dc_t dc = {};
    cam_cutter_t ball;
    // A boss mesh serves all four finish strategies and the roughing.
    bool made = field_mesh(&mesh, fillet_h, 81) && cam_dc_build(&dc, &mesh, err3, sizeof err3, 0) &&
                cam_cutter(&ball, CAM_CUT_BALL, err3, sizeof err3, 3, 0, 0);
    if (!made && !err3[0]) snprintf(err3, sizeof err3, "the boss could not be made");
    const double area[4] = {-14, -12, 1, 1};
    int counted = 0;
    char first_bad[300] = "";
    for (int s = 0; s < 5; s++) {
        cam_tp_t tp;
        cam_tp_init(&tp);
        // Each toolpath starts at the machine's top at 25, so its first real move must go across.
        cam_tp_top(&tp, 25);
        char why[800] = "";
        bool ok = false;
        if (s < 4) {
            // s from 0 to 3 picks the finish strategy in the order of strategies[].
            cam_finish_t f = ssf_finish(s, 0.5, area, -0.000001, -6);
            cam_cut_t cut = ssf_cut(1.5, 0);
            cam_op_info_t oi = {};
            ok = made && cam_op_finish3d(&tp, &cut, &dc, &ball, &f, "boss", &oi, why, sizeof why);
            if (!made) snprintf(why, sizeof why, "%s", err3);
        } else {
            // Two roughing layers at -2 and -4, reaching 20 mm around, down to a floor of -6.
            const double layers[2] = {-2, -4}, reach[4] = {-20, -20, 20, 20};
            cam_rough3d_t r = {};
            r.ae = 1.2;
            memcpy(r.area, area, sizeof r.area);
            memcpy(r.reach, reach, sizeof r.reach);
            r.layer_z = layers;
            r.layers = 2;
            r.floor = -6;
            cam_cut_t cut = ssf_cut(1.5, 0);
            cam_op_info_t oi = {};
            ok = made && cam_op_rough3d(&tp, &cut, &dc, &r, "boss", &oi, why, sizeof why);
            if (!made) snprintf(why, sizeof why, "%s", err3);
        }
        bool across = false;
        for (int i = 0; i < tp.n; i++) {
            const cam_move_t &m = tp.moves[i];
            // Moves of kinds after arc, and moves with no coordinate, are passed over; the first
            // remaining move decides, passing if it has X or Y.
            if (m.kind > CAM_MOVE_ARC || (std::isnan(m.x) && std::isnan(m.y) && std::isnan(m.z))) continue;
            across = !std::isnan(m.x) || !std::isnan(m.y);
            break;
        }
        // A strategy counts only when made, with more than 3 moves, no blind moves and an across
        // move first; the first failure is kept for the detail.
        if (ok && tp.n > 3 && tp.blind_moves == 0 && across) counted++;
        else if (!first_bad[0])
            snprintf(first_bad, sizeof first_bad, "%s: %.200s, %d moves, %d blind", strategies[s], ok ? "made" : why,
                     tp.n, tp.blind_moves);
        cam_tp_free(&tp);
    }
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
    check(ssf_across_names[2], counted == 5, "%s%d of 5 %s", "", counted, first_bad);

    // 4: the toolpath record at the machine's top.
    cam_tp_t tp;
    cam_tp_init(&tp);
    cam_tp_top(&tp, 5);
    // A rapid straight down from the top is held rather than written: no moves, held set, held_z
    // 1.
    cam_tp_rapid(&tp, NAN, NAN, 1);
    int held = tp.n == 0 && tp.held && tp.held_z == 1;
    // The next move across releases it, written as the across at the top's Z 5, then the held drop
    // to 1.
    cam_tp_rapid(&tp, 10, 20, NAN);
    int order = tp.n == 2 && ssf_across(&tp.moves[0], 10, 20, 5) && ssf_down(&tp.moves[1], 10, 20, 1);
    // A feed down once X and Y are known is written without counting as blind.
    cam_tp_feed(&tp, NAN, NAN, -1, 100);
    int on = tp.n == 3 && tp.blind_moves == 0;
    cam_tp_free(&tp);
    cam_tp_init(&tp);
    cam_tp_top(&tp, 5);
    // A feed down straight after the top, with no X or Y known, is counted as blind.
    cam_tp_feed(&tp, NAN, NAN, -1, 100);
    // The record keeps the move and counts it; the generator refuses the feature for it.
    int blind = tp.blind_moves == 1;
    cam_tp_free(&tp);
    cam_tp_init(&tp);
    cam_tp_top(&tp, 5);
    // A rapid across and down at once is split into across at Z 5, then down to 2.
    cam_tp_rapid(&tp, 10, 20, 2);
    int split = tp.n == 2 && ssf_across(&tp.moves[0], 10, 20, 5) && ssf_down(&tp.moves[1], 10, 20, 2);
    cam_tp_free(&tp);
    check(ssf_across_names[3], held && order && on && blind && split, "held %d, order %d, on %d, blind %d, split %d",
          held, order, on, blind, split);
}
