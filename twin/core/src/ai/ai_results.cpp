// Run and result tools: run_status lists the runs kept on this host or waits for one,
// result_compare measures a workpiece against its design part, result_image draws a result and
// result_export writes the workpiece as cut to a file; and the profile-line and comparison
// writers the run tools share.
#include "ai/ai_results.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "ai/ai_checks.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

// Every picture this file draws goes through this pointer, which starts as aimg_draw. results_draw
// calls it with both sources, the options and the buffers, so assigning another function of the
// same signature changes the drawer for every result_image call.
result_draw_fn result_draw = aimg_draw;

// The machine and run arguments as three rows describe them.
#define RESULTS_MACHINE_IN                                                                                          \
    "\"machine\":{\"type\":\"string\",\"description\":\"left out: the machine the user sees and means, the one in "  \
    "their Ferrowvale Studio window (\\\"window\\\", which needs the window open with its AI switch on); "              \
    "\\\"sandbox\\\" (or \\\"sandbox-<name>\\\"): an invisible practice machine of yours, faster than real time "      \
    "and shared by the user's AI clients - only to try something out, and say so when reporting; there are no other "  \
    "names; while the window's AI switch is off, left out means \\\"sandbox\\\"\"}"
// Adjacent string literals splice this into the compare and image input schemas. It has no leading
// or trailing comma, so each schema puts the commas around it.
#define RESULTS_RUN_IN                                                                                              \
    "\"run\":{\"type\":\"string\",\"description\":\"a run id of program_simulate or program_run, or \\\"latest\\\" " \
    "for your newest run\"}"
// Placed first in each output object's property list, so the text after it must begin with a
// comma, as every output schema here does.
#define RESULTS_MACHINE_OUT "\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"}"

// t_run_status applies the wait this text promises by clamping wait_s to between 0 and wait_max().
// stop only stores a reason and sets the run's stop request.
const char RUN_STATUS_DESC[] =
    "Without run: the runs kept on this host (the last 16: program, machine, who started it, running or done, a "
    "summary). With run (an id of program_simulate or program_run, or \"latest\" for your newest run): waits up to "
    "wait_s (at most 45 s) and gives the full report, how it ended and at which line; stop ends the run early. A "
    "cancelled or timed-out call never stops a run.";
// additionalProperties false lets clients send only run, wait_s and stop. The defaults here match
// what t_run_status falls back to when an argument is absent: 40 for wait_s and false for stop.
const char RUN_STATUS_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"run\":{\"type\":\"string\"},\"wait_s\":{\"type\":\"number\",\"default\":40,"
    "\"description\":\"at most 45\"},\"stop\":{\"type\":\"boolean\",\"default\":false}},\"additionalProperties\":false}";
const char RUN_STATUS_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{" RESULTS_MACHINE_OUT ",\"run\":{\"type\":\"string\"},\"completed\":{\"type\":"
    "\"boolean\"},\"simulated_time_s\":{\"type\":\"number\"},\"issues\":{\"type\":\"array\",\"items\":{\"type\":\"strin"
    "g\"}},\"status\":{\"type\":\"string\"},\"runs\":{\"type\":\"array\"}}}";

const char RESULT_COMPARE_DESC[] =
    "Compare a workpiece with the design part (setup_part): the cells within tolerance, material left above the part "
    "and cuts into it - for a run's workpiece (run) or the machine's workpiece now.";
// The tol default of 0.02 is the one t_result_compare uses when tol is absent. With run given, the
// tolerance inside the run's stored comparison is reported and tol is not read.
const char RESULT_COMPARE_INPUT[] =
    "{\"type\":\"object\",\"properties\":{" RESULTS_RUN_IN ",\"tol\":{\"type\":\"number\",\"default\":0.02},"
    RESULTS_MACHINE_IN "},\"additionalProperties\":false}";
const char RESULT_COMPARE_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{" RESULTS_MACHINE_OUT ",\"comparison\":{\"type\":\"object\"},\"in_tolerance_pc"
    "t\":{\"type\":\"number\"}}}";

const char RESULT_IMAGE_DESC[] =
    "A picture (PNG) of a result: the workpiece in 3D with a colouring and optionally a run's toolpath; the toolpath "
    "coloured by a quantity (rapids dashed, the highest value marked with its line); the deviation from the design "
    "part with the worst places and their lines; the profile of the slowest lines coloured by what limited them; a "
    "run's timeline of force, load, feed, chatter margin and line; or two runs compared side by side. A picture "
    "larger than about 100 KB is drawn smaller; the key numbers come in the text too.";
// The width and height defaults match results_opts, which also clamps them to 320 to 1600 and 240
// to 1200. kind decides which runs results_image_runs needs, and runs is read only for comparison.
const char RESULT_IMAGE_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"kind\":{\"type\":\"string\",\"enum\":[\"workpiece\",\"toolpath\",\"deviation"
    "\",\"profile\",\"timeline\",\"comparison\"],\"default\":\"workpiece\"}," RESULTS_RUN_IN ",\"runs\":{\"type"
    "\":\"array\",\"items\":{\"type\":\"string\"},\"minItems\":2,\"maxItems\":2,\"description\":\"two runs: A then B\"},"
    "\"view\":{\"type\":\"string\",\"enum\":[\"iso\",\"top\",\"front\",\"right\"]},\"color\":{\"type\":\"string\",\"desc"
    "ription\":\"workpiece: material, height, line, deviation; toolpath: feed, force, chip, margin, line, z, limit\"},"
    "\"path\":{\"type\":\"boolean\",\"default\":false},\"top\":{\"type\":\"integer\",\"default\":15,\"description\":\"at m"
    "ost 40\"},\"tol\":{\"type\":\"number\",\"default\":0.02,\"description\":\"mm\"},\"width\":{\"type\":\"integer\",\"def"
    "ault\":960},\"height\":{\"type\":\"integer\",\"default\":640}," RESULTS_MACHINE_IN "},\"additionalPropertie"
    "s\":false}";
const char RESULT_IMAGE_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{" RESULTS_MACHINE_OUT ",\"image\":{\"type\":\"string\"},\"kind\":{\"type\":\"st"
    "ring\"},\"of\":{\"type\":\"string\"}}}";

// The res rule described here is the search export_res performs over 0.02, 0.05, 0.1 and 0.2 mm,
// with 0.5 mm or the cells' own size as the fallback. path is resolved by results_target, and
// overwrite is applied in results_place.
const char RESULT_EXPORT_DESC[] =
    "The workpiece as cut: a closed STL mesh (binary) in the program, blank or machine frame, or a 16-bit height map "
    "PNG. res left out chooses the finest of 0.02 .. 0.5 mm within about a million cells, never finer than the "
    "workpiece's own cells. Files go to path (a .stl / .png file or a folder) or into the exports folder "
    "(Documents/Ferrowvale Studio/Exports); an existing file is kept unless overwrite.";
const char RESULT_EXPORT_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"format\":{\"type\":\"string\",\"enum\":[\"stl\",\"png\"],\"default\":\"stl\"},"
    "\"frame\":{\"type\":\"string\",\"enum\":[\"program\",\"blank\",\"machine\"],\"default\":\"program\"},\"res\":{\"type"
    "\":\"number\",\"description\":\"mm\"},\"path\":{\"type\":\"string\",\"description\":\"a .stl / .png file or a folder"
    "\"},\"overwrite\":{\"type\":\"boolean\",\"default\":false}," RESULTS_MACHINE_IN "},\"additionalProperties"
    "\":false}";
const char RESULT_EXPORT_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{" RESULTS_MACHINE_OUT ",\"path\":{\"type\":\"string\"},\"bytes\":{\"type\":\"in"
    "teger\"},\"format\":{\"type\":\"string\"},\"frame\":{\"type\":\"string\"},\"res_mm\":{\"type\":\"number\"},\"triangle"
    "s\":{\"type\":\"integer\"},\"removed_mm3\":{\"type\":\"number\"}}}";

namespace {

// json_get and json_at take a non-const node, so this cast lets the const-qualified helpers below
// pass their nodes to them. In this file it is used only for lookups.
json_node *results_mut(const json_node *j) { return const_cast<json_node *>(j); }

// Accepts a boolean or a number, so "stop": 1 is true and "stop": 0 is false. Absent arguments or
// an absent key give false, and other kinds are left to json_flag with false as its default.
bool results_flag(const json_node *args, const char *key)
{
    json_node *v = args ? json_get(results_mut(args), key) : nullptr;
    if (v && v->kind == JSON_NUMBER) return json_num(v, 0) != 0;
    return v && json_flag(v, false);
}

// The cast drops the fraction of utc, leaving whole seconds. "YYYY-MM-DDTHH:MM:SSZ" takes 20
// characters plus the terminator, which fits the 32-byte buffer the caller passes. Returning out
// lets the call sit inside jb_str.
const char *results_iso(double utc, char *out, size_t size)
{
    time_t t = (time_t)utc;
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// ---- run_status ---------------------------------------------------------------------------------

int results_list_runs(ai_call *c)
{
    // kept counts the runs written and also decides the comma before every object after the first.
    // going counts the runs not yet done, for the closing sentence.
    int kept = 0, going = 0;
    jb_puts(&c->out, "{\"runs\":[");
    // The pool is shared with running simulations, so the lock is held across the whole walk. Each
    // run's done, error, stage and words are then read in one consistent state. Null slots in
    // pool.runs are skipped.
    plat_mutex_lock(pool.lock);
    for (ai_run *r : pool.runs) {
        if (!r) continue;
        // A done run with a non-empty error is reported as failed. The summary below follows the
        // same three cases: the stage while running, the error when failed, otherwise the run's
        // words.
        const char *state = !r->done ? "running" : r->error[0] ? "failed" : "done";
        going += !r->done;
        char when[32];
        jb_puts(&c->out, kept++ ? ",{\"run\":" : "{\"run\":");
        jb_str(&c->out, r->id);
        jb_puts(&c->out, ",\"program\":");
        jb_str(&c->out, r->program);
        jb_puts(&c->out, ",\"machine\":");
        jb_str(&c->out, r->machine_name);
        // A machine name starting with '~' is what marks a run as made on a copy.
        jb_putf(&c->out, ",\"on_a_copy\":%s,\"started\":", r->machine_name[0] == '~' ? "true" : "false");
        jb_str(&c->out, results_iso(r->started_utc, when, sizeof when));
        jb_puts(&c->out, ",\"started_by\":");
        jb_str(&c->out, r->client);
        jb_puts(&c->out, ",\"state\":");
        jb_str(&c->out, state);
        jb_puts(&c->out, ",\"summary\":");
        jb_str(&c->out, !r->done ? r->stage : r->error[0] ? r->error : r->words);
        jb_puts(&c->out, "}");
    }
    plat_mutex_unlock(pool.lock);
    jb_puts(&c->out, "]}");
    say(c, "%d run(s) kept, %d still going (run_status with run: its report; run_profile: its lines).", kept, going);
    return 1;
}

// ---- result_image -------------------------------------------------------------------------------

// Holds the run for a picture; false with the call failed (nothing held).
bool results_hold_done(ai_call *c, const char *id, ai_run **out)
{
    // run_hold takes a hold that must later be given back with run_release. On every failure path
    // here nothing stays held and out is left untouched. done is read under the pool lock because
    // a running simulation sets it.
    ai_run *r = run_hold(id, nullptr);
    if (!r) return fail(c, "no run \"%s\" (run_status lists the runs kept)", id);
    plat_mutex_lock(pool.lock);
    bool done = r->done != 0;
    plat_mutex_unlock(pool.lock);
    if (!done) {
        run_release(r);
        return fail(c, "run %s is still running: run_status waits for it", id);
    }
    *out = r;
    return true;
}

// The runs a picture is drawn from; false with the call failed and nothing held.
bool results_image_runs(ai_call *c, const char *kind, ai_run *held[2])
{
    // For comparison both runs must be finished and held, A in slot 0 and B in slot 1; every other
    // kind uses slot 0 only. The caller returns at once on false without releasing anything, so
    // this function releases whatever it took.
    const char *run = arg_str(c->args, "run", nullptr);
    if (!strcmp(kind, "comparison")) {
        json_node *runs = c->args ? json_get(c->args, "runs") : nullptr;
        bool two = runs && runs->kind == JSON_ARRAY && runs->count == 2 && json_at(runs, 0)->kind == JSON_STRING &&
                   json_at(runs, 1)->kind == JSON_STRING;
        if (!two) return fail(c, "comparison: runs [\"r1\", \"r2\"] - two runs of program_simulate (A, then B)");
        // If B cannot be held, A is released and its slot cleared, so a false return leaves no
        // hold behind.
        if (!results_hold_done(c, json_at(runs, 0)->text, &held[0])) return false;
        if (results_hold_done(c, json_at(runs, 1)->text, &held[1])) return true;
        run_release(held[0]);
        held[0] = nullptr;
        return false;
    }
    // A named run wins for every other kind. Without one, workpiece and deviation return true with
    // nothing held, and t_result_image then draws the machine's workpiece as it is now.
    if (run) return results_hold_done(c, run, &held[0]);
    if (!strcmp(kind, "workpiece") || !strcmp(kind, "deviation")) return true;
    const char *machine = machine_arg(c);
    // toolpath, profile and timeline need a run's data, so run_hold is asked by machine name
    // instead of by id. A null result fails the call, naming the machine in the message.
    held[0] = run_hold(nullptr, machine);
    return held[0] || fail(c, "no finished run of machine \"%s\" to draw a %s from: simulate the program first "
                              "(program_simulate), or name a run", machine, kind);
}

// The machine's workpiece now as a picture source, with its cut in words.
bool results_machine_now(ai_call *c, ai_pic *p)
{
    // The scene and the cut shape are each requested from the twin with a 60 s timeout. p->result
    // takes ownership of the scene so that pic_free frees it, while src.scene lends the same tree
    // to the drawer.
    if (!use_twin(c, true)) return false;
    json_node *scene = rq(c, "{\"cmd\":\"scene\",\"max\":256}", 60);
    if (!scene) return fail(c, "%s", c->twin_error);
    p->result = scene;
    p->src.scene = scene;
    snprintf(p->name, sizeof p->name, "machine %s now", c->machine ? c->machine->name : machine_arg(c));
    p->src.name = p->name;
    // The cut shape is optional. When the request fails, p->cut keeps the caller's zero fill, and
    // results_draw then adds no Cut sentence.
    json_node *shape = rq(c, "{\"cmd\":\"cut_shape\"}", 60);
    if (shape) shape_words(shape, p->cut, 0);
    json_free(shape);
    return true;
}

// view and color point into the call's arguments, so the options stay valid only while c->args
// lives.
void results_opts(const ai_call *c, const char *kind, aimg_opts_t *o)
{
    *o = aimg_opts_t{};
    o->kind = kind;
    o->view = arg_str(c->args, "view", nullptr);
    o->color = arg_str(c->args, "color", nullptr);
    // The drawer's own size limits, so that the answer gives the size drawn.
    double w = arg_num(c->args, "width", 960), h = arg_num(c->args, "height", 640);
    // A size that is not positive falls back to its default, and NaN also fails w > 0. Other sizes
    // are clamped: width 2000 becomes 1600 and height 100 becomes 240.
    o->width = (int32_t)(w > 0 ? fmin(fmax(w, 320), 1600) : 960);
    o->height = (int32_t)(h > 0 ? fmin(fmax(h, 240), 1200) : 640);
    // top is clamped to plus or minus a million so the cast to int32_t cannot overflow. A NaN top
    // becomes -1e6, because fmax returns its other argument. tol is passed on as given.
    o->top = (int32_t)fmin(fmax(arg_num(c->args, "top", 15), -1e6), 1e6);
    o->tol = arg_num(c->args, "tol", 0.02);
    o->path = arg_bool(c->args, "path", false);
}

// Draws, then again at four fifths while the picture is too big to send whole.
bool results_draw(ai_call *c, const ai_pic *a, const ai_pic *b, aimg_opts_t *o, jb_buf *info, bool *smaller)
{
    // The drawer fills words and err. words becomes the text answer and err the failure message.
    char words[1600] = "", err[500] = "";
    jb_buf png = {};
    int ok = result_draw(&a->src, b ? &b->src : nullptr, o, &png, info, words, sizeof words, err, sizeof err);
    // Up to four redraws, each at four fifths of the size, while the PNG exceeds 140000 bytes and
    // the width is above 400. For example, 960x640 becomes 768x512, then 614x409, 491x327 and
    // 392x261. The old PNG and info are freed first so info always describes the last picture, and
    // the final size stays in o for the answer.
    for (int again = 0; ok && again < 4 && png.len > 140000 && o->width > 400; again++) {
        o->width = o->width * 4 / 5;
        o->height = o->height * 4 / 5;
        jb_free(&png);
        jb_free(info);
        ok = result_draw(&a->src, b ? &b->src : nullptr, o, &png, info, words, sizeof words, err, sizeof err);
        *smaller = true;
    }
    if (!ok) {
        jb_free(&png);
        return fail(c, "%s", err[0] ? err : "the picture could not be drawn");
    }
    // Ownership of the PNG bytes moves to the call, replacing any image it already held; png is
    // not freed afterwards.
    jb_free(&c->image);
    c->image = png;
    // Only the first source's cut words are told, so a comparison of two runs carries A's cut.
    const char *cut = a->cut[0] ? a->cut : "";
    if (*cut) say(c, "%s Cut: %s.", words, cut);
    else say(c, "%s", words);
    return true;
}

// ---- result_export ------------------------------------------------------------------------------

bool results_export_args(ai_call *c, const char **format, const char **frame, const char **path)
{
    *format = arg_str(c->args, "format", "stl");
    *frame = arg_str(c->args, "frame", "program");
    *path = arg_str(c->args, "path", "");
    // The format and frame are checked against their fixed lists before anything touches the twin
    // or the disk.
    if (strcmp(*format, "stl") && strcmp(*format, "png"))
        return fail(c, "format: stl (a closed mesh) or png (a 16-bit height map)");
    if (strcmp(*frame, "program") && strcmp(*frame, "blank") && strcmp(*frame, "machine"))
        return fail(c, "frame: program (the program's zero, as CAM draws the part), blank (the blank's front left "
                       "corner at its lowest point) or machine (machine coordinates)");
    // A path ending in .stl or .png names a file, and its extension must match the format, so
    // format png with a.stl fails. Any other path is taken as a folder. A non-empty path must also
    // pass path_local, whose message becomes the failure.
    bool named = ends_ci(*path, ".stl") || ends_ci(*path, ".png");
    char ext[8];
    snprintf(ext, sizeof ext, ".%s", *format);
    if (named && !ends_ci(*path, ext)) return fail(c, "path %s: format %s writes a %s file", *path, *format, ext);
    char err[400];
    if (**path && !path_local(*path, true, err, sizeof err)) return fail(c, "%s", err);
    return true;
}

bool results_folder(ai_call *c, const char *folder)
{
    struct stat st;
    // An existing directory is accepted as it is. Otherwise plat_mkdir makes only this one level,
    // hence the hint about the parent in the message.
    if (stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return plat_mkdir(folder) || fail(c, "cannot make the folder %s (is its parent there?)", folder);
}

bool results_exists(const char *path)
{
    struct stat st;
    // lstat does not follow symbolic links, so a link at the path counts as taken even when it
    // points nowhere.
    return lstat(path, &st) == 0;
}

// The file the export goes to; false with the call failed.
bool results_target(ai_call *c, const char *path, const char *format, std::string *target)
{
    // The stamp is UTC to the second, and name comes from progstore_folder_name applied to the
    // machine's name.
    char ext[8], stamp[32], name[64];
    snprintf(ext, sizeof ext, ".%s", format);
    time_t now = (time_t)plat_utc();
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    progstore_folder_name(c->machine ? c->machine->name : machine_arg(c), name, sizeof name);
    std::string folder;
    // A path already ending in the format's extension is the target itself, and only its parent
    // folder is made. slash > 0 keeps a file directly under / from asking for the root to be made.
    // t_result_export checks later whether this file exists.
    if (ends_ci(path, ext)) {
        *target = path;
        size_t slash = target->rfind('/');
        if (slash != std::string::npos && slash > 0 && !results_folder(c, target->substr(0, slash).c_str())) return false;
        return true;
    }
    if (*path) {
        folder = path;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (!results_folder(c, folder.c_str())) return false;
    } else {
        char dir[4096];
        if (!progstore_exports_dir(dir, sizeof dir)) return fail(c, "no exports folder (no documents folder): give path");
        folder = dir;
    }
    *target = folder + "/" + name + "-workpiece-" + stamp + ext;
    // A taken name gets -2, -3 and so on up to -99. If all of those are taken, the -99 name stays,
    // and the existence check in t_result_export refuses it unless overwrite is set.
    for (int n = 2; n <= 99 && results_exists(target->c_str()); n++)
        *target = folder + "/" + name + "-workpiece-" + stamp + "-" + std::to_string(n) + ext;
    return true;
}

// A new empty file of this process's own for the twin to write; empty when none can be made.
std::string results_temp(const char *format)
{
    // seq is static and atomic, so concurrent exports in one process draw different numbers. The
    // process id keeps processes apart, giving <private dir>/kr5sim-export-<pid>-<seq>.<format>.
    static std::atomic<unsigned> seq;
    const char *dir = plat_private_dir();
    if (!dir) return "";
    char path[4200];
    snprintf(path, sizeof path, "%s/kr5sim-export-%lu-%u.%s", dir, (unsigned long)plat_pid(), ++seq, format);
    return plat_create_new(path) ? path : "";
}

// Moves the export to its place: the name claimed without overwrite, replaced with it, a copy
// through a temporary file when the folders lie on different disks.
bool results_place(ai_call *c, const std::string &tmp, const std::string &target, bool overwrite)
{
    // With overwrite, rename replaces the target. Without it, plat_link_new makes the target name
    // without replacing an existing one.
    bool placed = overwrite ? rename(tmp.c_str(), target.c_str()) == 0 : plat_link_new(tmp.c_str(), target.c_str());
    // The target may have appeared after t_result_export checked it. In that case the temporary
    // file is removed and the call fails rather than copying over the newcomer.
    if (!placed && !overwrite && results_exists(target.c_str())) {
        plat_remove(tmp.c_str());
        return fail(c, "%s is there already: give another path, or overwrite true", target.c_str());
    }
    // Any other failure to place, such as folders on different disks, falls back to a copy. The
    // temporary file is removed in every outcome.
    if (!placed) placed = copy_file(tmp.c_str(), target.c_str());
    plat_remove(tmp.c_str());
    return placed || fail(c, "cannot write %s", target.c_str());
}

unsigned long results_triangles(const char *path)
{
    // A binary STL starts with an 80-byte header followed by the triangle count as a little-endian
    // 32-bit number. Bytes 80 to 83 are assembled low byte first on any host, so 0x10 0x27 0x00
    // 0x00 gives 10000. A missing or shorter file gives 0.
    unsigned char head[84];
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    if (n < sizeof head) return 0;
    return (unsigned long)head[80] | (unsigned long)head[81] << 8 | (unsigned long)head[82] << 16 |
           (unsigned long)head[83] << 24;
}

void results_export_answer(ai_call *c, const std::string &target, const char *format, const char *frame, double res,
                           double removed)
{
    struct stat st;
    // The size comes from the file now at the target, or 0 if it cannot be stat'ed. The triangle
    // count is read only for STL.
    long bytes = stat(target.c_str(), &st) == 0 ? (long)st.st_size : 0;
    bool stl = !strcmp(format, "stl");
    unsigned long triangles = stl ? results_triangles(target.c_str()) : 0;
    jb_puts(&c->out, "{\"path\":");
    jb_str(&c->out, target.c_str());
    jb_putf(&c->out, ",\"bytes\":%ld,\"format\":\"%s\",\"frame\":\"%s\",\"res_mm\":%g", bytes, format, frame, res);
    if (stl) jb_putf(&c->out, ",\"triangles\":%lu", triangles);
    jb_putf(&c->out, ",\"removed_mm3\":%.1f}", removed);
    if (stl)
        say(c, "The workpiece on %s as cut (%.0f mm3 removed) is in %s: a closed STL in %s coordinates, %g mm cells, "
               "%lu triangles, %ld bytes.", who(c), removed, target.c_str(), frame, res, triangles, bytes);
    else
        say(c, "The workpiece on %s as cut (%.0f mm3 removed) is in %s: a 16-bit height map PNG, %g mm per pixel, %ld "
               "bytes.", who(c), removed, target.c_str(), res, bytes);
}

}   // namespace

// ---- helpers the run tools share ----------------------------------------------------------------

void put_compare_view(jb_buf *b, const json_node *a)
{
    // Each key is copied in this order, with a missing one written as 0, so the answer always
    // carries all nineteen numbers.
    static const char *const numbers[] = {
        "tol_mm", "cells", "in_tol", "over", "under", "uncovered", "max_over_mm", "max_under_mm", "rms_mm",
        "missing_mm3", "left_mm3", "normal_cut_in_mm", "normal_left_mm", "normal_in_tol", "walls", "walls_measured",
        "wall_median_mm", "wall_left_mm", "wall_cut_mm"};
    jb_puts(b, "{");
    for (const char *key : numbers) {
        // The first key is recognised by pointer rather than by text, so only the first entry goes
        // without a leading comma.
        jb_putf(b, "%s\"%s\":", key == numbers[0] ? "" : ",", key);
        jb_num(b, jnum(a, key, 0));
    }
    jb_puts(b, ",\"normal_and_walls_meaning\":\"normal_cut_in_mm, normal_left_mm: the deepest cut into the part and "
               "the most left on it over all the cells (in the band or not), across its surface - on a slope the "
               "heights read that much larger; normal_in_tol: the cells within the band across it; the walls (cells "
               "beside a height jump, not among the cells) measured sideways: wall_cut_mm the deepest cut into them "
               "(below 0), wall_left_mm the most left on them, wall_median_mm the typical\",\"in_tolerance_pct\":");
    double cells = jnum(a, "cells", 0);
    // The percentage is rounded to four decimals: in_tol 2 of 3 cells gives round(666666.67) =
    // 666667, then 66.6667. No cells gives 0 instead of a division by zero.
    jb_num(b, cells > 0 ? round(jnum(a, "in_tol", 0) * 1000000 / cells) / 10000 : 0);
    jb_puts(b, ",\"meaning\":\"over = cut into the part (material missing), under = material left above the part\"}");
}

void put_profile_lines(jb_buf *b, const json_node *lines, const src *program, int count, double total)
{
    jb_puts(b, "[");
    // At most count lines are written, and a missing or non-array lines gives an empty array.
    for (size_t i = 0; lines && lines->kind == JSON_ARRAY && i < lines->count && (int)i < count; i++) {
        json_node *l = json_at(results_mut(lines), i);
        jb_puts(b, i ? ",{" : "{");
        // Every field the twin sent for the line is copied, and text and share_pct are appended
        // after them. The comma before text depends on whether any field was written.
        for (size_t k = 0; l && l->kind == JSON_OBJECT && k < l->count; k++) {
            jb_puts(b, k ? "," : "");
            jb_str(b, l->keys[k]);
            jb_puts(b, ":");
            jb_json(b, l->items[k]);
        }
        jb_puts(b, l && l->count ? ",\"text\":" : "\"text\":");
        src_put(b, program, (int32_t)jnum(l, "line", 0));
        // share_pct is the line's share of the total time, written only when total is positive.
        // For example, t_s 1.5 of 60 s gives 2.50.
        if (total > 0) jb_putf(b, ",\"share_pct\":%.2f", jnum(l, "t_s", 0) * 100 / total);
        jb_puts(b, "}");
    }
    jb_puts(b, "]");
}

void prof_key_of(const json_node *row, prof_key *k)
{
    // The sort fields are read once so a comparison does not look them up again. Absent numbers
    // become 0, and margin_is_number keeps a missing or non-numeric margin apart from a margin of
    // 0.
    json_node *m = json_get(results_mut(row), "margin");
    k->row = row;
    k->line = jnum(row, "line", 0);
    k->t_s = jnum(row, "t_s", 0);
    // The twin names a line's events in an array; a count is taken as it is.
    json_node *ev = json_get(results_mut(row), "events");
    k->events = ev && ev->kind == JSON_ARRAY ? (double)ev->count : json_num(ev, 0);
    k->margin_is_number = m && m->kind == JSON_NUMBER;
    k->margin = k->margin_is_number ? json_num(m, 0) : 0;
    k->force = jnum(row, "force_n", 0);
}

int prof_key_cmp(const prof_key *a, const prof_key *b, const char *key)
{
    // order gives -1, 0 or 1. Calling it with the arguments swapped, as order(b, a), puts the
    // larger value first.
    auto order = [](double x, double y) { return x < y ? -1 : x > y ? 1 : 0; };
    int by_line = order(a->line, b->line);
    if (key && !strcmp(key, "line")) return by_line;
    // risk puts more events first, then rows without a numeric margin, then the larger margin,
    // then the larger force, with line ascending to break ties.
    if (key && !strcmp(key, "risk")) {
        if (int k = order(b->events, a->events)) return k;
        if (a->margin_is_number != b->margin_is_number) return a->margin_is_number ? 1 : -1;   // no number first
        if (int k = order(b->margin, a->margin)) return k;
        if (int k = order(b->force, a->force)) return k;
        return by_line;
    }
    // Any other key, null included, sorts by time: the longest t_s first, ties by line ascending.
    if (int k = order(b->t_s, a->t_s)) return k;
    return by_line;
}

int prof_cmp(const json_node *a, const json_node *b, const char *key)
{
    prof_key ka, kb;
    prof_key_of(a, &ka);
    prof_key_of(b, &kb);
    return prof_key_cmp(&ka, &kb, key);
}

double dnum(const json_node *a, const json_node *b, const char *path)
{
    // The change from A to B at a path, with a missing value read as 0. For example, a 1.2 and b
    // 0.9 give -0.3.
    return jnum(b, path, 0) - jnum(a, path, 0);
}

void pic_of(ai_pic *p, ai_run *r)
{
    *p = ai_pic{};
    snprintf(p->name, sizeof p->name, "run %s (%s, machine %s)", r->id, r->program,
             r->machine_name[0] ? r->machine_name : "?");
    p->result = r->result.text ? json_parse(r->result.text, nullptr, 0) : nullptr;
    p->profile = r->profile ? json_parse(r->profile, nullptr, 0) : nullptr;
    p->src.name = p->name;
    p->scene = r->scene ? json_parse(r->scene, nullptr, 0) : nullptr;   // the workpiece as the run left it
    // The run's stored scene is preferred when it has one. Otherwise the scene inside the parsed
    // result is lent out and lives as long as p->result.
    p->src.scene = p->scene ? p->scene : json_get(p->result, "scene");
    p->src.summary = p->result;
    p->src.profile = p->profile;
    // Samples and curves are not copied; the picture points into the run's memory. That is why
    // t_result_image releases the runs only after pic_free.
    p->src.samples = (const run_sample_t *)r->samples;
    p->src.nsamples = r->samples ? r->sample_count : 0;
    p->src.curves = (const run_curve_t *)r->curves;
    p->src.ncurves = r->curves ? r->curve_count : 0;
    p->src.start = r->start_t;
    // The cut words are copied into the picture's own buffer, truncated to fit, and are empty when
    // the result has none.
    snprintf(p->cut, sizeof p->cut, "%s", jstr(p->result, "cut_shape.words", ""));
}

void pic_free(ai_pic *p)
{
    json_free(p->result);
    json_free(p->profile);
    json_free(p->scene);
    *p = ai_pic{};
}

double export_res(double res, const json_node *stock)
{
    // own is the workpiece's own cell size, 0.1 mm when absent or not positive (NaN fails own > 0
    // too). The result is never finer than it.
    double own = jnum(stock, "res_mm", 0.1);
    if (!(own > 0)) own = 0.1;
    // A given res is kept unless it is finer than the cells: 0.01 on 0.05 mm cells gives 0.05.
    if (res > 0) return fmax(res, own);
    double w = jnum(stock, "block.1", 0) - jnum(stock, "block.0", 0);
    double h = jnum(stock, "block.3", 0) - jnum(stock, "block.2", 0);
    // The first step that is not finer than the cells and keeps the grid within a million cells
    // wins. The small tolerances stop rounding from rejecting an exact fit. For spans of 100 and
    // 80 mm with 0.05 mm cells, 0.02 is too fine, 0.05 gives 3.2 million cells and 0.1 gives
    // 800000, so the result is 0.1.
    for (double step : {0.02, 0.05, 0.1, 0.2})
        if (step >= own - 1e-9 && (w / step) * (h / step) <= 1000000 * (1 + 1e-9)) return step;
    // Larger blocks get 0.5 mm, or the cells' own size when that is coarser.
    return fmax(0.5, own);
}

// ---- the tools ----------------------------------------------------------------------------------

int t_run_status(ai_call *c)
{
    // Without run the call only lists the kept runs. With one, the hold is kept through the wait
    // and the report, and given back after run_answer has written it.
    const char *id = arg_str(c->args, "run", nullptr);
    if (!id) return results_list_runs(c);
    ai_run *r = run_hold(id, nullptr);
    if (!r) return fail(c, "no simulation run '%s' (a finished run's report is given once)", id);
    if (results_flag(c->args, "stop")) {
        plat_mutex_lock(pool.lock);
        // The reason is written under the pool lock, with the client name cut to 60 characters.
        // The atomic stop flag is set only after the reason is stored.
        snprintf(r->stop_reason, sizeof r->stop_reason, "run_status stop from %.60s", c->client);
        plat_mutex_unlock(pool.lock);
        r->stop_requested.store(1);
    }
    // wait_s is clamped to between 0 and wait_max(). A negative or NaN wait becomes 0, since fmax
    // returns its other argument for NaN.
    run_wait(c, r, fmin(wait_max(), fmax(arg_num(c->args, "wait_s", 40), 0)));
    bool ok = run_answer(c, r);
    run_release(r);
    return ok;
}

int t_result_compare(ai_call *c)
{
    // With run, the kept run's stored report is used and the twin is not asked. Without it, the
    // twin measures the machine's current workpiece.
    const char *id = arg_str(c->args, "run", nullptr);
    if (id) {
        ai_run *r = run_hold(id, nullptr);
        if (!r) return fail(c, "no run '%s' kept (run_status lists them)", id);
        plat_mutex_lock(pool.lock);
        // A run counts as ready only when it is done and has a non-empty report, both read under
        // the lock. The report is parsed into a copy while the run is still held, and the hold is
        // given back before any output is built.
        bool done = r->done && r->result.len;
        plat_mutex_unlock(pool.lock);
        json_node *result = done ? json_parse(r->result.text, nullptr, 0) : nullptr;
        run_release(r);
        if (!result) return fail(c, "the run %s has no report yet (run_status waits for it)", id);
        json_node *pc = json_get(result, "part_comparison");
        if (!pc) {
            json_free(result);
            return fail(c, "the run %s had no design part to compare with (setup_part, or an example's)", id);
        }
        jb_puts(&c->out, "{\"run\":");
        jb_str(&c->out, id);
        jb_puts(&c->out, ",\"comparison\":");
        jb_json(&c->out, pc);
        jb_puts(&c->out, "}");
        // The stored comparison is passed on as the twin wrote it. The sentence reads its own
        // fields from it, using 0 for any that are missing.
        say(c, "Run %s against the design part: %.2f %% within %.3f mm; material left max %.3f mm, cut in max %.3f mm.",
            id, jnum(pc, "in_tolerance_pct", 0), jnum(pc, "tol_mm", 0), jnum(pc, "max_under_mm", 0),
            jnum(pc, "max_over_mm", 0));
        json_free(result);
        return 1;
    }
    if (!use_twin(c, true)) return 0;
    plat_mutex_lock(pool.lock);
    // design_part is read under the pool lock, and an empty one fails the call before the twin is
    // asked.
    bool part = c->machine->design_part[0] != 0;
    plat_mutex_unlock(pool.lock);
    if (!part) return fail(c, "no design part on the twin '%s': call setup_part (or load an example) first", c->machine->name);
    double tol = arg_num(c->args, "tol", 0.02);
    // A non-finite tol is replaced by 0.02 before it goes into the request, and the twin has 120 s
    // to answer.
    json_node *a = rq(c, "{\"cmd\":\"compare\",\"tol\":%.4f}", 120, std::isfinite(tol) ? tol : 0.02);
    if (!a) return fail(c, "%s", c->twin_error);
    double cells = jnum(a, "cells", 0);
    // This uses the same four-decimal rounding as put_compare_view, which also writes this
    // percentage inside comparison. The sentence below uses the unrounded share.
    double pct = cells > 0 ? round(jnum(a, "in_tol", 0) * 1000000 / cells) / 10000 : 0;
    jb_puts(&c->out, "{\"comparison\":");
    put_compare_view(&c->out, a);
    jb_puts(&c->out, ",\"in_tolerance_pct\":");
    jb_num(&c->out, pct);
    jb_puts(&c->out, "}");
    say(c, "Against the design part: %.2f %% of %.0f cells within %.3f mm; material left %.3f mm3 (max %.3f mm), cut in "
           "%.3f mm3 (max %.3f mm).", cells > 0 ? jnum(a, "in_tol", 0) * 100 / cells : 0, cells, jnum(a, "tol_mm", 0),
        jnum(a, "left_mm3", 0), jnum(a, "max_under_mm", 0), jnum(a, "missing_mm3", 0), jnum(a, "max_over_mm", 0));
    json_free(a);
    return 1;
}

int t_result_image(ai_call *c)
{
    // results_image_runs holds the runs first. Each held run becomes a picture through pic_of, or
    // results_machine_now reads the machine when none is held. results_opts and results_draw then
    // make the PNG, and the cleanup at the end runs after any later failure.
    const char *kind = arg_str(c->args, "kind", "workpiece");
    ai_run *held[2] = {nullptr, nullptr};
    if (!results_image_runs(c, kind, held)) return 0;
    ai_pic pics[2] = {};
    bool ok = true;
    if (held[0]) pic_of(&pics[0], held[0]);
    else ok = results_machine_now(c, &pics[0]);
    // A second picture exists only for comparison, the one kind that fills held[1].
    if (held[1]) pic_of(&pics[1], held[1]);
    aimg_opts_t o;
    results_opts(c, kind, &o);
    jb_buf info = {};
    bool smaller = false;
    ok = ok && results_draw(c, &pics[0], held[1] ? &pics[1] : nullptr, &o, &info, &smaller);
    if (ok) {
        jb_putf(&c->out, "{\"image\":\"image/png\",\"width\":%d,\"height\":%d,\"drawn_smaller_to_fit\":%s", o.width,
                o.height, smaller ? "true" : "false");
        // The drawer's info object is merged into the answer by dropping its opening brace and
        // writing the rest after a comma, so {"max":3} becomes ,"max":3}. Info that is empty, {}
        // or not an object simply closes the answer.
        if (info.text && info.text[0] == '{' && info.len > 2) {
            jb_puts(&c->out, ",");
            jb_puts(&c->out, info.text + 1);
        } else {
            jb_puts(&c->out, "}");
        }
    }
    jb_free(&info);
    for (ai_pic &p : pics) pic_free(&p);
    for (ai_run *r : held) run_release(r);   // the pictures read the runs' samples in place
    return ok;
}

int t_result_export(ai_call *c)
{
    // The arguments are checked before the twin is used, and the target's existence before the
    // twin exports, so bad input costs no export.
    const char *format, *frame, *path;
    if (!results_export_args(c, &format, &frame, &path)) return 0;
    if (!use_twin(c, false)) return 0;
    json_node *a = rq(c, "{\"cmd\":\"summary\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *stock = json_path(a, "summary.stock");
    // A missing summary or stock block means there is no workpiece to export.
    if (!json_get(a, "summary") || !json_get(stock, "block")) {
        json_free(a);
        return fail(c, "there is no workpiece on %s: nothing to export (setup_workpiece places one)", who(c));
    }
    // res and removed are copied out as numbers before the summary tree is freed.
    double res = export_res(arg_num(c->args, "res", 0), stock);
    double removed = jnum(stock, "removed_mm3", 0);
    json_free(a);
    std::string target;
    if (!results_target(c, path, format, &target)) return 0;
    bool overwrite = arg_bool(c->args, "overwrite", false);
    // This check fails early; results_place checks again when the file is put in place.
    if (!overwrite && results_exists(target.c_str()))
        return fail(c, "%s is there already: give another path, or overwrite true", target.c_str());
    std::string tmp = results_temp(format);
    if (tmp.empty()) return fail(c, "cannot write %s", target.c_str());
    jb_buf q = {};
    // The format names the key that carries the temporary path, as in
    // {"cmd":"export","stl":"<tmp>","res":0.1,"frame":"program"}. The twin writes into the file
    // results_temp created and has up to 600 s to finish.
    jb_putf(&q, "{\"cmd\":\"export\",\"%s\":", format);
    jb_str(&q, tmp.c_str());
    jb_putf(&q, ",\"res\":%g,\"frame\":", res);
    jb_str(&q, frame);
    jb_puts(&q, "}");
    json_node *done = rqj(c, &q, 600);
    // On failure the temporary file is removed, so none is left in the private folder.
    if (!done) {
        plat_remove(tmp.c_str());
        return fail(c, "the workpiece was not exported: %s", c->twin_error);
    }
    json_free(done);
    if (!results_place(c, tmp, target, overwrite)) return 0;
    results_export_answer(c, target, format, frame, res, removed);
    return 1;
}
