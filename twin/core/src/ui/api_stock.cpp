// Lockstep API requests: the workpiece set-up, the tool, examples, machines and parts, and the
// queries and analyses of the workpiece model. The work is the set-up's, the workpiece's and the
// part library's; here are the checks before the call, the frames and the answer formats.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/probe.h"
#include "session/job.h"
#include "session/machines.h"
#include "session/tcpio.h"
#include "session/world.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "stock/wear.h"
#include "ui/api.h"
#include "ui/api_int.h"
#include "ui/bridge.h"
#include "prog/part_save.h"
#include "ui/example.h"
#include "ui/shadow.h"
#include "ui/ui_output.h"

namespace {

// Answers the workpiece, tool, example, machine, part and analysis requests by name:
// api_stock_request looks the command up in STOCK_TABLE and calls the matching handler with the
// parsed request. Each handler validates its JSON fields, calls the set-up, workpiece, wear or
// part-library function that does the work, and writes the answer through api_answer_ok_begin,
// api_put* calls and api_answer_end, or through a single api_answer_error. Program-frame
// coordinates are turned into machine coordinates by adding the program zero from ui_program_zero.
// Several handlers keep big result structs in function statics, so each call overwrites the
// previous call's result.
const char *const NO_ZERO = "the controller is off: no program zero";
const char *const NO_STOCK = "no workpiece on the table";
// The limits on refine cells and regions; req_refine reports them and pairs them with the codes
// that stock_refine_fit returns.
const int64_t CELLS_MAX = 50000000, REGION_CELLS_MAX = 25000000;
const int REGIONS_MAX = 64;
// At most this many cuts of a cut_load request get an answer; any further ones are dropped without
// a placeholder.
const int CUT_LOAD_MAX = 32;

// Both checks accept null and answer false for it, so a missing field reads as the wrong kind.
bool is_array(json_node *n) { return n && n->kind == JSON_ARRAY; }
bool is_object(json_node *n) { return n && n->kind == JSON_OBJECT; }

// The first four numbers of an array; false when it has fewer.
bool four_of(json_node *n, double out[4])
{
    // Any entry past the fourth is ignored; a non-number or a NaN or infinite value among the
    // first four fails the whole array.
    if (!is_array(n) || n->count < 4) return false;
    for (int i = 0; i < 4; i++) {
        json_node *e = json_at(n, (size_t)i);
        if (!e || e->kind != JSON_NUMBER || !std::isfinite(e->number)) return false;
        out[i] = e->number;
    }
    return true;
}

// Maps the cut's "milling" text to a letter: "up" gives 'u' and "slot" gives 's'. A missing,
// misspelt or other value falls back to "down" and gives 'd'.
char milling_of(json_node *cut)
{
    const char *m = json_str(json_get(cut, "milling"), "down");
    if (!strcmp(m, "up")) return 'u';
    if (!strcmp(m, "slot")) return 's';
    return 'd';
}

const char *material_name(void)
{
    // With no set-up in place this gives an empty name rather than null, so callers can print it
    // directly.
    const setup_spec_t *s = setup_current();
    return s ? s->material : "";
}

// ---- paths from clients -------------------------------------------------------------------------

// Whether folder (resolved) holds dir (resolved) or is it.
bool inside(const char *dir, const char *folder)
{
    // Gets its result by resolving folder and comparing prefixes; dir must already be resolved by
    // the caller. A folder of null, empty or unresolvable counts as holding nothing.
    if (!folder || !*folder) return false;
    char real[PATH_MAX];
    if (!realpath(folder, real)) return false;
    size_t n = strlen(real);
    // A trailing slash is trimmed so that the next check lines up. The root folder "/" keeps its
    // one character, and the n == 1 case then accepts any absolute dir.
    if (n > 1 && real[n - 1] == '/') real[--n] = 0;
    // The boundary test stops a sibling that shares a prefix from passing: with folder /tmp/work,
    // the dir /tmp/workshop matches five characters but has 's' where a '/' or the end is needed.
    return !strncmp(dir, real, n) && (dir[n] == 0 || dir[n] == '/' || n == 1);
}

// A client's file: no ".." component, its folder resolved inside the temporary folder or the work
// folder, and the file, when there, a regular one and no symbolic link. Writers go through a
// temporary name and a rename, so a name that exists is replaced, never followed.
bool client_path_ok(const char *path, bool must_exist)
{
    // The length limit leaves room for the terminator in the realpath buffers below.
    if (!path || !*path || strlen(path) >= PATH_MAX - 1) return false;
    std::string p = path;
    // Walks the components between slashes. The loop runs up to size() inclusive, so the last
    // component is checked even when it is empty. Only a component exactly ".." is refused: "a..b"
    // or "..x" pass.
    for (size_t at = 0; at <= p.size();) {
        size_t slash = p.find('/', at);
        if (slash == std::string::npos) slash = p.size();
        if (p.compare(at, slash - at, "..") == 0 && slash - at == 2) return false;
        at = slash + 1;
    }
    size_t slash = p.rfind('/');
    // A bare name resolves against "." and "/name" against "/"; otherwise everything up to the
    // last slash is the folder.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // A trailing slash leaves an empty name, so "out/" and "out/." are refused here.
    if (name.empty() || name == ".") return false;
    char real[PATH_MAX];
    // Only the folder goes through realpath. The file itself is examined with lstat, so a symbolic
    // link at the final name is seen as a link and fails S_ISREG.
    if (!realpath(dir.c_str(), real)) return false;
    char cwd[PATH_MAX];
    // Either the platform temporary folder or the current working directory may hold the resolved
    // folder. A getcwd failure leaves only the temporary folder.
    bool ok = inside(real, plat_temp_dir()) || (getcwd(cwd, sizeof cwd) && inside(real, cwd));
    if (!ok) return false;
    struct stat st;
    // A missing file passes only for writers, and only when lstat failed with ENOENT; any other
    // lstat error refuses the path.
    if (lstat(path, &st) != 0) return !must_exist && errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// Shared refusal text for every path check in this file.
const char *const BAD_PATH = "that file is not allowed: a regular file in the temporary or the work folder, without \"..\"";

// ---- set-up, tool, examples, machines and parts -----------------------------------------------

void req_setup(json_node *root)
{
    json_node *j = json_get(root, "json");
    // The spec arrives as a JSON string holding JSON, not as a nested object.
    if (!j || j->kind != JSON_STRING) return api_answer_error("setup wants \"json\" (the spec as a string)");
    char why[400] = "";
    // Whether the set-up may change at all is checked first; only if it may is the spec text
    // checked, and why holds the reason from whichever failed.
    bool ok = setup_allowed_ui(false, why, sizeof why) && setup_check_en(j->text, why, sizeof why);
    ui_input_setup(j->text);   // applied with its own checks either way
    // By this point the set-up has already been handed to ui_input_setup, so a refusal answer does
    // not mean nothing was applied.
    if (!ok) return api_answer_error("setup refused: %s", why);
    api_answer_ok();
}

void req_tool(json_node *root)
{
    json_node *s = json_get(root, "spec");
    if (!s || s->kind != JSON_STRING) return api_answer_error("tool wants \"spec\"");
    char why[400] = "";
    // The same two-step check as req_setup, through the tool variants, with true passed to
    // setup_allowed_ui where the set-up passes false.
    bool ok = setup_allowed_ui(true, why, sizeof why) && setup_tool_check_en(s->text, why, sizeof why);
    ui_input_tool(s->text);
    if (!ok) return api_answer_error("tool change refused: %s", why);
    api_answer_ok();
}

void req_tool_new(json_node *root)
{
    // Refused in shadow mode before any field is read.
    if (shadow_on()) return api_answer_error("tool_new: not in shadow mode - the real machine's tool is the operator's");
    json_node *s = json_get(root, "spec");
    if (s && s->kind == JSON_STRING) {
        static stock_tool_t t;
        char msg[400] = "";
        // A given spec must parse before wear tracking restarts; on a parse failure the wear state
        // is left as it was.
        if (!stock_parse_tool(s->text, &t, msg, sizeof msg)) return api_answer_error("%s", msg);
        wear_new(t.spec);
    } else {
        // Without a string spec, wear restarts for the tool currently in the spindle.
        wear_new(stock_tool_spec());
    }
    api_answer_ok();
}

void req_tooltable(json_node *root)
{
    // Both fields are optional and independent. The table is applied first, then the auto flag if
    // the key is present, and the answer is ok even when neither is given.
    json_node *tools = json_get(root, "tools");
    if (tools) job_tool_table_json(tools);
    if (json_get(root, "auto")) job_tool_auto(json_flag(json_get(root, "auto"), false));
    api_answer_ok();
}

void req_example(json_node *root)
{
    char msg[800];
    // A missing id reaches example_load as json_str's fallback; example_load supplies the error
    // text.
    if (!example_load(json_str(json_get(root, "id")), msg, sizeof msg)) return api_answer_error("%s", msg);
    api_answer_ok();
}

void req_example_state(json_node *)
{
    api_answer_ok_begin();
    // A polling answer: busy and ready flags plus the example's current message.
    api_putf(",\"busy\":%s,\"ready\":%s,\"msg\":", api_bool(example_busy()), api_bool(example_ready()));
    api_put_str(example_message());
    api_answer_end();
}

void req_machine_switch(json_node *root)
{
    // Switching needs an attached window; the answer's text points a headless client to the
    // machine library instead.
    if (!bridge_attached())
        return api_answer_error("no window here to switch (machine_library switch sets the machine the window starts with)");
    const char *id = json_str(json_get(root, "id"));
    // An empty id is refused before mach_find runs.
    if (!*id || !mach_find(id)) return api_answer_error("no such machine (machine_library list lists them)");
    const mach_t *cur = mach_current();
    if (cur && !strcmp(cur->id, id)) return api_answer_error("that is the window's machine already");
    // Checked after the id so that a bad id is reported even while a job runs.
    if (job_running() || example_busy())
        return api_answer_error("a program is running or an example is loading on the window's machine: stop it "
                                "first (machine_control stop), then switch");
    bridge_machine_switch(id);
    // The answer echoes the id under "switching" and does not confirm that the window has finished
    // switching.
    api_answer_ok_begin();
    api_puts(",\"switching\":");
    api_put_str(id);
    api_answer_end();
}

void req_part(json_node *root)
{
    const char *path = json_str(json_get(root, "path"));
    // An empty path skips the file check and still goes to io_input_part.
    if (*path && !client_path_ok(path, true)) return api_answer_error("%s", BAD_PATH);
    double o[3] = {0, 0, 0}, zero[3];
    json_node *given = json_get(root, "origin");
    // The origin is chosen in order: an explicit array of at least three entries, where
    // non-numbers become 0; otherwise the program zero, but only when a path is given; otherwise
    // the machine origin. Example: path given with no origin and a zero of (100, 50, 20) loads the
    // part at [100, 50, 20].
    if (is_array(given) && given->count >= 3) {
        for (int a = 0; a < 3; a++) o[a] = json_num(json_at(given, (size_t)a), 0);
    } else if (*path && ui_program_zero(zero)) {
        memcpy(o, zero, sizeof o);
    }
    if (!io_input_part(path, o[0], o[1], o[2])) return api_answer_error("the twin did not take the part");
    api_answer_ok_begin();
    api_putf(",\"origin\":[%.4f,%.4f,%.4f]", o[0], o[1], o[2]);
    api_answer_end();
}

void req_part_save(json_node *root)
{
    jb_buf fields = {};
    char msg[600];
    // part_save may have filled fields before failing, so the buffer is freed on both paths.
    if (!part_save(root, &fields, msg, sizeof msg)) {
        jb_free(&fields);
        return api_answer_error("%s", msg);
    }
    api_answer_ok_begin();
    api_puts(",");
    api_put_json(&fields);
    api_answer_end();
    jb_free(&fields);
}

void req_part_load(json_node *root)
{
    jb_buf fields = {};
    char msg[1000];
    bool refused = false;
    // There are three outcomes: loaded; refused but forceable, which is still an ok answer with
    // can_force and the reason; or a plain error.
    bool loaded = part_load(json_str(json_get(root, "id")), json_flag(json_get(root, "force"), false), &fields,
                            &refused, msg, sizeof msg);
    if (!loaded && !refused) {
        jb_free(&fields);
        return api_answer_error("%s", msg);
    }
    api_answer_ok_begin();
    if (loaded) {
        api_puts(",\"loaded\":true,");
        api_put_json(&fields);
    } else {
        api_puts(",\"loaded\":false,\"can_force\":true,\"why\":");
        api_put_str(msg);
    }
    api_answer_end();
    jb_free(&fields);
}

void req_stock_load(json_node *root)
{
    const char *file = json_str(json_get(root, "file"));
    if (!*file) return api_answer_error("stock_load wants file");
    // Reading needs an existing regular file; stock_save below passes false so that a new name is
    // allowed.
    if (!client_path_ok(file, true)) return api_answer_error("%s", BAD_PATH);
    if (!io_input_stock(file)) return api_answer_error("the twin did not take the snapshot");
    api_answer_ok();
}

void req_stock_save(json_node *root)
{
    const char *file = json_str(json_get(root, "file"));
    if (!*file) return api_answer_error("stock_save wants file");
    if (!client_path_ok(file, false)) return api_answer_error("%s", BAD_PATH);
    stock_snap_info_t info = {};
    char msg[700] = "";
    if (!stock_snapshot(file, &info, msg, sizeof msg)) return api_answer_error("%s", msg);
    api_answer_ok_begin();
    api_puts(",\"file\":");
    api_put_str(file);
    // Reports the snapshot's summary: removed volume, deepest cut, cells cut and cut_upto.
    api_putf(",\"removed_mm3\":%.4f,\"deepest_mm\":%.4f,\"cells_cut\":%ld,\"cut_upto\":%.6f", info.removed_mm3,
             info.deepest_mm, (long)info.cells_cut, info.cut_upto);
    api_answer_end();
}

// The save the window makes at close, asked before the machine is set up anew.
void req_world_save(json_node *)
{
    char err[1400] = "";
    // The error text from world_save_now is passed through as given.
    if (!world_save_now(err, sizeof err)) return api_answer_error("%s", err);
    api_answer_ok_begin();
    api_puts(",\"saved_at\":");
    api_put_str(world_saved_at());
    api_answer_end();
}

void req_probe_cal(json_node *root)
{
    json_node *set = json_get(root, "set");
    if (is_object(set)) {
        probe_cal c;
        // The fields are read over a default chosen from the plant's probe model, "typical" or
        // "ideal".
        probe_cal_read(set, &c, plant_tp_typical() ? "typical" : "ideal");
        // A NaN in ball_d or r_eff fails the comparisons and is refused with the rest. r_eff may
        // exceed half the ball by up to 0.2 mm: for ball_d 2 it may be at most 1.2.
        if (!(c.ball_d > 0 && c.r_eff > 0 && c.r_eff <= c.ball_d / 2 + 0.2) || !std::isfinite(c.lobing) ||
            !std::isfinite(c.phase_deg) || !std::isfinite(c.ring_d) || !std::isfinite(c.max_dev))
            return api_answer_error("probe_cal set: ball_d and r_eff (mm, r_eff about half ball_d)");
        world_probe_cal_set(&c);
    } else if (set && set->kind == JSON_NULL) {
        world_probe_cal_set(nullptr);
    }
    api_answer_ok_begin();
    probe_cal c;
    // The answer always carries the current calibration (or null), the plant's model and the probe
    // geometry.
    if (world_probe_cal(&c)) {
        api_putf(",\"probe_cal\":{\"ball_d\":%.6f,\"r_eff\":%.6f,\"lobing\":%.6f,\"phase_deg\":%.4f,\"ring_d\":%.6f,"
                 "\"max_dev\":%.6f,\"when\":",
                 c.ball_d, c.r_eff, c.lobing, c.phase_deg, c.ring_d, c.max_dev);
        api_put_str(c.when);
        api_puts(",\"by\":");
        api_put_str(c.by);
        api_puts(",\"model\":");
        api_put_str(c.model);
        // A non-empty world folder means the calibration is kept with the machine's world;
        // otherwise it lasts for this session.
        api_putf(",\"kept\":\"%s\"}", *world_dir() ? "with the machine's world" : "this session");
    } else {
        api_puts(",\"probe_cal\":null");
    }
    api_putf(",\"probe_model\":{\"model\":\"%s\",\"lobing_xy\":%.6f,\"lobes\":%.0f}",
             plant_tp_typical() ? "typical" : "ideal", plant_cfg.lobing_xy_mm, plant_cfg.lobing_count);
    // Geometry comes from the tool in the spindle when it is a probe, otherwise from the plant
    // configuration.
    bool probe = stock_tool.kind == TOOL_PROBE;
    api_putf(",\"probe_geometry\":{\"stylus_d_mm\":%.4f,\"body_d_mm\":%.4f,\"body_from_mm\":%.4f}",
             probe ? stock_tool.stylus_d : plant_cfg.stylus_d_mm, probe ? stock_tool.body_d : plant_cfg.body_d_mm,
             probe ? stock_tool.body_from : plant_cfg.body_from_mm);
    api_answer_end();
}

// ---- workpiece queries and analyses ---------------------------------------------------------------

void req_export(json_node *root)
{
    if (!stock_active()) return api_answer_error("%s", NO_STOCK);
    const char *stl = json_str(json_get(root, "stl"));
    const char *png = json_str(json_get(root, "png"));
    // res defaults to 0.1 and tol to 0.02. A NaN or out-of-range value fails the check below and
    // is reported as a write failure.
    double res = json_num(json_get(root, "res"), 0.1), tol = json_num(json_get(root, "tol"), 0.02);
    if (!(res >= 0 && res <= 1000) || !(tol >= 0 && tol <= 1000)) return api_answer_error("could not write the file");
    const char *frame_name = json_str(json_get(root, "frame"), "machine");
    int frame = 0;
    double origin[3] = {0, 0, 0};
    // "program" uses frame 1 only while a program zero exists; without one it quietly stays in
    // frame 0 with a zero origin. "blank" is frame 2, and any other name is the machine frame 0.
    if (!strcmp(frame_name, "program")) {
        if (ui_program_zero(origin)) frame = 1;
        else memset(origin, 0, sizeof origin);
    } else if (!strcmp(frame_name, "blank")) {
        frame = 2;
    }
    // A png of "-" asks for the image inline in the answer, so it skips the path check.
    bool inline_png = !strcmp(png, "-");
    if ((*stl && !client_path_ok(stl, false)) || (*png && !inline_png && !client_path_ok(png, false)))
        return api_answer_error("%s", BAD_PATH);
    char tmp[PATH_MAX] = "";
    if (inline_png) {
        static unsigned counter;
        const char *dir = plat_private_dir();
        if (!dir) return api_answer_error("could not write the file");
        // The temporary name carries the process id and a per-process counter, so repeated inline
        // exports get distinct files.
        snprintf(tmp, sizeof tmp, "%s/kr5sim-png-%lu-%u.png", dir, (unsigned long)getpid(), ++counter);
        png = tmp;
    }
    bool ok = true;
    if (*stl) ok = stock_export_stl(stl, frame, origin, true, res) >= 0;
    // The png is written only if the stl, when asked for, succeeded.
    if (ok && *png) ok = stock_export_png(png, true, res, tol);
    char *body = nullptr;
    size_t len = 0;
    if (ok && inline_png) ok = plat_read_regular(tmp, true, &body, &len);
    // The temporary file is removed whether or not the export and read-back worked.
    if (inline_png) plat_remove(tmp);
    // Every failure after the checks gives the same message, and a partly read body is freed.
    if (!ok) {
        free(body);
        return api_answer_error("could not write the file");
    }
    api_answer_ok_begin();
    if (inline_png) {
        jb_buf b = {};
        jb_puts(&b, ",\"png_b64\":\"");
        jb_base64(&b, body, len);
        jb_puts(&b, "\"");
        api_put_json(&b);
        jb_free(&b);
        free(body);
    }
    api_answer_end();
}

// Appends ,"key":"…" with the raw bytes base64-encoded, used for the packed float and tag arrays
// of the scene.
void put_b64_floats(jb_buf *b, const char *key, const std::string &bytes)
{
    jb_putf(b, ",\"%s\":\"", key);
    jb_base64(b, bytes.data(), bytes.size());
    jb_puts(b, "\"");
}

// Appends v least significant byte first whatever the host byte order: 0x11223344 becomes 44 33 22
// 11.
void le32(std::string *s, uint32_t v)
{
    char c[4] = {(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
    s->append(c, 4);
}

// The scene fields, from the first comma on.
void scene_body(jb_buf *b, int max)
{
    // Each call reuses this static view.
    static stock_view_t v;
    if (!stock_view(&v) || v.nx <= 0 || v.ny <= 0) {
        jb_puts(b, ",\"stock\":null");
    } else {
        int big = v.nx > v.ny ? v.nx : v.ny;
        // The grid is shrunk by a whole step so that its longer side fits max, with max floored at
        // 16. Example: 1000 x 600 cells with max 256 gives step ceil(1000/256) = 4 and a 250 x 150
        // grid.
        int step = (int)ceil((double)big / (double)(max > 16 ? max : 16));
        if (step < 1) step = 1;
        int nx = (v.nx + step - 1) / step, ny = (v.ny + step - 1) / step;
        bool dev = v.part != 0;
        std::string top, line, devs;
        top.reserve((size_t)nx * ny * 4);
        for (int r = 0; r < ny; r++)
            for (int c = 0; c < nx; c++) {
                float lowest = NAN;
                int32_t tag = 0;
                // Each output cell takes the lowest top among its step x step source cells that
                // still hold material (top above bottom), and the line tag of that same cell. It
                // stays NaN when the block is empty.
                for (int j = r * step; j < (r + 1) * step && j < v.ny; j++)
                    for (int i = c * step; i < (c + 1) * step && i < v.nx; i++) {
                        size_t k = (size_t)j * v.nx + i;
                        // This test also rejects NaN tops or bottoms.
                        if (!(v.top[k] > v.bot[k])) continue;
                        if (std::isnan(lowest) || v.top[k] < lowest) {
                            lowest = (float)v.top[k];
                            tag = v.line ? v.line[k] : 0;
                        }
                    }
                float f = lowest;
                uint32_t bits;
                memcpy(&bits, &f, 4);
                le32(&top, bits);
                le32(&line, (uint32_t)tag);
                if (dev) {
                    // The deviation is sampled at the centre of the coarse block, in the same u/v
                    // frame as u0 and v0.
                    double cell = v.cell * step;
                    float d = stock_deviation_at(v.u0 + (c + 0.5) * cell, v.v0 + (r + 0.5) * cell);
                    memcpy(&bits, &d, 4);
                    le32(&devs, bits);
                }
            }
        const char *mat = material_name();
        const float *col = setup_material_color(mat);
        jb_putf(b,
                ",\"stock\":{\"nx\":%d,\"ny\":%d,\"u0\":%.6f,\"v0\":%.6f,\"res\":%.6f,\"height\":%.6f,\"t\":%.6f,"
                "\"pose\":{\"at\":[%.6f,%.6f],\"angle\":%.9f,\"z\":%.6f},\"part\":%s,\"material\":",
                nx, ny, v.u0, v.v0, v.cell * step, v.height, v.cut_upto, v.x, v.y, v.angle, v.z, api_bool(dev));
        jb_str(b, mat);
        jb_putf(b, ",\"color\":[%.3f,%.3f,%.3f]", col[0], col[1], col[2]);
        double lo[3], hi[3];
        // The box is added only when the workpiece reports bounds.
        if (stock_bounds(lo, hi))
            jb_putf(b, ",\"box\":{\"lo\":[%.4f,%.4f,%.4f],\"hi\":[%.4f,%.4f,%.4f]}", lo[0], lo[1], lo[2], hi[0], hi[1],
                    hi[2]);
        put_b64_floats(b, "top", top);
        put_b64_floats(b, "line", line);
        if (dev) put_b64_floats(b, "dev", devs);
        jb_puts(b, "}");
    }
    static char fixture[16384];
    // A zero or negative result from setup_fixture_json means no fixture text, and "null" is
    // written instead.
    if (setup_fixture_json(fixture, sizeof fixture) <= 0) snprintf(fixture, sizeof fixture, "null");
    jb_puts(b, ",\"fixture\":");
    jb_puts(b, fixture);
    // The fixture, table frame and tool fields are appended even when the stock is null.
    double origin[2], z = 0;
    setup_table_frame(origin, &z);
    jb_putf(b, ",\"table\":{\"origin\":[%.4f,%.4f],\"z\":%.4f},\"tool\":", origin[0], origin[1], z);
    jb_str(b, stock_tool_spec());
    jb_putf(b, ",\"tool_d\":%.4f", stock_tool.diameter);
}

void req_scene(json_node *root)
{
    // max defaults to 256. NaN or a negative value becomes 0, which scene_body raises to 16, and
    // the 1e6 cap keeps the int conversion in range.
    double max = json_num(json_get(root, "max"), 256);
    if (!(max >= 0)) max = 0;
    if (max > 1e6) max = 1e6;
    jb_buf b = {};
    scene_body(&b, (int)max);
    api_answer_ok_begin();
    api_put_json(&b);
    api_answer_end();
    jb_free(&b);
}

void req_heights(json_node *root)
{
    double zero[3], lo[3], hi[3];
    // Needs both a program zero for the frame and workpiece bounds for the default area.
    if (!ui_program_zero(zero)) return api_answer_error("%s", NO_ZERO);
    if (!stock_bounds(lo, hi)) return api_answer_error("%s", NO_STOCK);
    double x0 = lo[0], y0 = lo[1], x1 = hi[0], y1 = hi[1], a[4];
    // The area is in program mm with corners in any order. It is shifted into machine coordinates
    // and clipped to the workpiece bounds.
    if (four_of(json_get(root, "area"), a)) {
        x0 = fmax(x0, fmin(a[0], a[2]) + zero[0]);
        x1 = fmin(x1, fmax(a[0], a[2]) + zero[0]);
        y0 = fmax(y0, fmin(a[1], a[3]) + zero[1]);
        y1 = fmin(y1, fmax(a[1], a[3]) + zero[1]);
    }
    if (!(x1 > x0 && y1 > y0)) return api_answer_error("heights: the area is not on the workpiece");
    double w = x1 - x0, d = y1 - y0;
    // The cell starts at the finest of the base resolution and any refine regions over the area.
    double res = stock_resolution(), fine = stock_refine_res_over(x0, x1, y0, y1);
    if (fine > 0 && fine < res) res = fine;
    // The cell is never finer than needed for about 250000 samples, nor than the requested cell or
    // the resolution. Example: a 100 x 50 mm area gives sqrt(5000 / 250000) = 0.141 mm; with res
    // 0.1 that makes 708 x 354 samples.
    double cell = fmax(fmax(sqrt(w * d / 250000.0), json_num(json_get(root, "cell"), 0)), res);
    // A NaN or infinite cell falls back to a single cell covering the area.
    if (!(cell > 0) || !std::isfinite(cell)) cell = fmax(w, d);
    int nx = (int)fmax(1, ceil(w / cell)), ny = (int)fmax(1, ceil(d / cell));
    api_answer_ok_begin();
    // The box is reported in program coordinates, with its z range from the whole workpiece.
    api_putf(",\"box\":[%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]", x0 - zero[0], y0 - zero[1], lo[2] - zero[2], x1 - zero[0],
             y1 - zero[1], hi[2] - zero[2]);
    json_node *grid = json_get(root, "grid");
    // "grid": false answers with the box alone.
    if (grid && grid->kind == JSON_BOOL && !grid->flag) return api_answer_end();
    // x0 and y0 are the centres of the first cell, and z is row-major with y as the outer loop.
    api_putf(",\"x0\":%.4f,\"y0\":%.4f,\"cell\":%.5f,\"nx\":%d,\"ny\":%d,\"z\":[", x0 + cell / 2 - zero[0],
             y0 + cell / 2 - zero[1], cell, nx, ny);
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++) {
            double h = stock_height(x0 + (i + 0.5) * cell, y0 + (j + 0.5) * cell);
            if (i || j) api_puts(",");
            // Points with no material are null; the others are heights above program zero.
            if (std::isnan(h)) api_puts("null");
            else api_putf("%.4f", h - zero[2]);
        }
    api_puts("]");
    api_answer_end();
}

// The id of a refine region, or null when it has none.
bool region_exists(const char *id)
{
    // A linear scan over the refine records, comparing their ids exactly.
    for (int i = 0; i < stock_refine_count(); i++) {
        const stock_fine_t *rec = nullptr;
        if (stock_refine_get(i, &rec, nullptr, nullptr, nullptr, nullptr, nullptr) && rec && !strcmp(rec->id, id))
            return true;
    }
    return false;
}

void req_refine(json_node *root)
{
    json_node *regions = json_get(root, "regions");
    double zero[3];
    // Only the new regions need a zero; listing works without one and then leaves out the
    // program-frame area.
    bool have_zero = ui_program_zero(zero);
    if (regions) {
        if (!is_array(regions))
            return api_answer_error("refine wants regions: [{\"id\":\"f3\",\"area\":[x0,y0,x1,y1],\"res\":0.005}, ...] "
                                    "(program mm), or remove: id, or clear: true, or nothing (the regions there are)");
        if (!have_zero) return api_answer_error("the controller is off: no program zero for the regions' areas");
    }
    // Changes are applied in a fixed order: clear first, then remove, then the new regions, so one
    // request can replace the whole set.
    if (json_flag(json_get(root, "clear"), false)) io_input_refine("clear");
    json_node *remove = json_get(root, "remove");
    bool removed = false;
    if (remove) {
        const char *id = json_str(remove);
        // "removed" is true only if the id existed just before the remove command; the command is
        // sent either way. The id is cut to 80 characters in the command.
        removed = *id && region_exists(id);
        char text[100];
        snprintf(text, sizeof text, "remove %.80s", id);
        io_input_refine(text);
    }
    jb_buf refused = {};
    api_answer_ok_begin();
    if (remove) api_putf(",\"removed\":%s", api_bool(removed));
    api_puts(",\"regions\":[");
    // Cells of regions accepted earlier in this request, passed to each fit so that the total
    // limit counts them before the model does.
    int64_t taken = 0;
    bool first = true;
    if (regions) {
        for (size_t k = 0; k < regions->count; k++) {
            json_node *r = json_at(regions, k);
            const char *id = json_str(json_get(r, "id"));
            double a[4];
            double res = json_num(json_get(r, "res"), 0);
            // Collects refused regions into their own array, so the accepted and refused lists
            // stay separate in the answer.
            auto refuse = [&](int64_t cells, int64_t limit, const char *of, const char *why) {
                jb_puts(&refused, refused.len ? ",{\"id\":" : "{\"id\":");
                jb_str(&refused, id);
                jb_putf(&refused, ",\"cells\":%lld,\"limit\":%lld,\"limit_of\":", (long long)cells, (long long)limit);
                if (of) jb_str(&refused, of);
                else jb_puts(&refused, "null");
                jb_puts(&refused, ",\"why\":");
                jb_str(&refused, why);
                jb_puts(&refused, "}");
            };
            if (!*id || !four_of(json_get(r, "area"), a)) {
                refuse(0, 0, nullptr, "a finer region wants id, area [x0, y0, x1, y1] (program mm) and res (mm)");
                continue;
            }
            double x0 = a[0] + zero[0], x1 = a[2] + zero[0], y0 = a[1] + zero[1], y1 = a[3] + zero[1];
            stock_refine_fit_t fit = {};
            stock_refine_fit(&fit, id, taken, x0, x1, y0, y1, res);
            if (fit.code != 0) {
                // Codes 2, 3 and 4 name the per-region, total and count limits; any other non-zero
                // code is refused with a null limit_of and a limit of 0.
                const char *of = fit.code == 2 ? "region" : fit.code == 3 ? "all" : fit.code == 4 ? "count" : nullptr;
                int64_t limit = fit.code == 2 ? REGION_CELLS_MAX : fit.code == 3 ? CELLS_MAX : fit.code == 4 ? REGIONS_MAX : 0;
                refuse(fit.cells, limit, of, fit.message);
                continue;
            }
            taken += fit.cells;
            char text[300];
            // The command text takes the id cut to 63 characters, while the answer echoes the full
            // id.
            snprintf(text, sizeof text, "set %.6f %.6f %.6f %.6f %.9g %.63s", x0, x1, y0, y1, res, id);
            io_input_refine(text);
            api_puts(first ? "{\"id\":" : ",{\"id\":");
            first = false;
            api_put_str(id);
            // "area" echoes the program-frame corners as given; "machine" gives them sorted into
            // x0, y0, x1, y1.
            api_putf(",\"area\":[%.6g,%.6g,%.6g,%.6g],\"machine\":[%.4f,%.4f,%.4f,%.4f],\"res\":%.9g,\"nx\":%d,\"ny\":%d,"
                     "\"cells\":%lld}",
                     a[0], a[1], a[2], a[3], fmin(x0, x1), fmin(y0, y1), fmax(x0, x1), fmax(y0, y1), res, fit.nx,
                     fit.ny, (long long)fit.cells);
        }
    } else {
        for (int i = 0; i < stock_refine_count(); i++) {
            const stock_fine_t *rec = nullptr;
            double box[4], asked[4], cell = 0;
            int nx = 0, ny = 0;
            if (!stock_refine_get(i, &rec, box, asked, &cell, &nx, &ny) || !rec) continue;
            api_puts(first ? "{\"id\":" : ",{\"id\":");
            first = false;
            api_put_str(rec->id);
            if (have_zero)
                api_putf(",\"area\":[%.4f,%.4f,%.4f,%.4f]", box[0] - zero[0], box[2] - zero[1], box[1] - zero[0],
                         box[3] - zero[1]);
            api_putf(",\"machine\":[%.4f,%.4f,%.4f,%.4f],\"res\":%.9g,\"nx\":%d,\"ny\":%d,\"cells\":%lld}", box[0],
                     box[2], box[1], box[3], cell, nx, ny, (long long)nx * ny);
        }
    }
    api_puts("],\"refused\":[");
    if (refused.len) api_put_json(&refused);
    jb_free(&refused);
    // Reports the model's refine cells plus those taken in this request, with the limits and the
    // finest allowed resolution.
    api_putf("],\"cells_taken\":%lld,\"cells_max\":%lld,\"region_cells_max\":%lld,\"regions_max\":%d,\"finest\":0.001",
             (long long)(stock_refine_cells() + taken), (long long)CELLS_MAX, (long long)REGION_CELLS_MAX, REGIONS_MAX);
    api_answer_end();
}

// The highest top near one machine point: the workpiece within the radius, and the fixture and
// table items whose box comes within it. NaN when nothing is there.
double top_near(double x, double y, double r, const double zero[3])
{
    // Heights are relative to the program zero, and NaN means nothing has been found yet.
    double top = NAN;
    auto take = [&](double z) {
        if (!std::isnan(z) && (std::isnan(top) || z > top)) top = z;
    };
    auto height = [&](double px, double py) {
        double h = stock_height(px, py);
        if (!std::isnan(h)) take(h - zero[2]);
    };
    // Samples the centre plus eight directions at half and at full radius, 17 points in all.
    height(x, y);
    for (int k = 0; k < 8; k++) {
        double a = k * M_PI / 4;
        height(x + r / 2 * cos(a), y + r / 2 * sin(a));
        height(x + r * cos(a), y + r * sin(a));
    }
    // Items are compared in the table frame by box overlap with a square of half-width r, and
    // their top is lifted by the tool-tip-on-table offset into the same zero-relative z.
    double tx = x - plant_cfg.table_origin[0], ty = y - plant_cfg.table_origin[1];
    // Every item past the table itself, the set-up's fixture parts among them.
    for (int i = 1; i < plant_cfg.n_zone_items && i < PLANT_MAX_ZONE_ITEMS; i++) {
        const zone_item &z = plant_cfg.zone_items[i];
        if (z.max[0] < tx - r || z.min[0] > tx + r || z.max[1] < ty - r || z.min[1] > ty + r) continue;
        take(z.max[2] + plant_cfg.ref_tip_on_table_z - zero[2]);
    }
    return top;
}

void req_clearance(json_node *root)
{
    double zero[3];
    if (!ui_program_zero(zero)) return api_answer_error("%s", NO_ZERO);
    // radius defaults to 6 mm, and NaN or a value outside 0 to 1000 also becomes 6.
    double r = json_num(json_get(root, "radius"), 6);
    if (!(r >= 0 && r <= 1000)) r = 6;
    json_node *paths = json_get(root, "paths");
    api_answer_ok_begin();
    api_puts(",\"tops\":[");
    for (size_t p = 0; is_array(paths) && p < paths->count; p++) {
        if (p) api_puts(",");
        json_node *path = json_at(paths, p);
        double top = NAN;
        // Each path may take 100000 samples; once they are spent, its later segments are skipped
        // and the top reflects only what was sampled.
        long budget = 100000;
        for (size_t k = 0; is_array(path) && k < path->count && budget > 0; k++) {
            // Each point pairs with the next one; the last point pairs with itself and gives a
            // single sample.
            json_node *a = json_at(path, k), *b = json_at(path, k + 1 < path->count ? k + 1 : k);
            double ax = json_num(json_at(a, 0), NAN) + zero[0], ay = json_num(json_at(a, 1), NAN) + zero[1];
            double bx = json_num(json_at(b, 0), NAN) + zero[0], by = json_num(json_at(b, 1), NAN) + zero[1];
            // A segment with a missing or non-numeric coordinate at either end is skipped.
            if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) continue;
            double len = hypot(bx - ax, by - ay);
            // Samples fall about every 0.5 mm, ends included: a 10 mm segment gives ceil(20) + 1 =
            // 21 samples.
            long n = (long)fmin(ceil(2 * len) + 1, (double)budget);
            for (long s = 0; s < n; s++) {
                double f = n > 1 ? (double)s / (double)(n - 1) : 0;
                double t = top_near(ax + (bx - ax) * f, ay + (by - ay) * f, r, zero);
                if (!std::isnan(t) && (std::isnan(top) || t > top)) top = t;
            }
            budget -= n;
        }
        // A path with no sampled height, or one that is not an array, gives null at its index.
        if (std::isnan(top)) api_puts("null");
        else api_putf("%.4f", top);
    }
    api_puts("]");
    api_answer_end();
}

void req_compare(json_node *root)
{
    double tol = json_num(json_get(root, "tol"), 0.02);
    // tol defaults to 0.02 mm, and a NaN or out-of-range value reverts to it.
    if (!(tol >= 0 && tol <= 1000)) tol = 0.02;
    static stock_cmp_t c;
    // The static result is reset before each comparison, so no field is left over from the
    // previous call.
    c = {};
    stock_compare(&c, tol);
    api_answer_ok_begin();
    // The last three fields take differently named members: normal_cut_in_mm is
    // max_over_normal_mm, normal_left_mm is max_under_normal_mm, and normal_in_tol is
    // in_tol_normal.
    api_putf(",\"valid\":%s,\"tol_mm\":%.4f,\"cells\":%ld,\"in_tol\":%ld,\"over\":%ld,\"under\":%ld,\"uncovered\":%ld,"
             "\"max_over_mm\":%.5f,\"max_under_mm\":%.5f,\"rms_mm\":%.5f,\"missing_mm3\":%.4f,\"left_mm3\":%.4f,"
             "\"walls\":%ld,\"walls_measured\":%ld,\"wall_median_mm\":%.5f,\"wall_left_mm\":%.5f,\"wall_cut_mm\":%.5f,"
             "\"wall_rms_mm\":%.5f,\"normal_cut_in_mm\":%.5f,\"normal_left_mm\":%.5f,\"normal_in_tol\":%ld",
             api_bool(c.valid), c.tol_mm, (long)c.cells, (long)c.in_tol, (long)c.over, (long)c.under, (long)c.uncovered,
             c.max_over_mm, c.max_under_mm, c.rms_mm, c.missing_mm3, c.left_mm3, (long)c.walls, (long)c.walls_measured,
             c.wall_median_mm, c.wall_left_mm, c.wall_cut_mm, c.wall_rms_mm, c.max_over_normal_mm,
             c.max_under_normal_mm, (long)c.in_tol_normal);
    api_answer_end();
}

void req_cut_shape(json_node *)
{
    static stock_shape_t s;
    if (!stock_cut_shape(&s)) return api_answer_error("%s", NO_STOCK);
    api_answer_ok_begin();
    api_putf(",\"cell_mm\":%.3f,\"top_mm2\":%.1f,\"cut_mm2\":%.1f,\"more\":%d,\"pieces\":[", s.cell_mm, s.top_mm2,
             s.cut_mm2, s.more);
    // At most four pieces and four islands per piece are written, whatever n and islands say.
    for (int i = 0; i < s.n && i < 4; i++) {
        const stock_piece_t &p = s.pieces[i];
        api_putf("%s{\"area_mm2\":%.1f,\"volume_mm3\":%.1f,\"deepest_mm\":%.3f,\"widest_mm\":%.2f,\"typical_width_mm\":"
                 "%.2f,\"box\":[%.2f,%.2f,%.2f,%.2f],\"open_side\":%s,\"islands_mm2\":[",
                 i ? "," : "", p.area_mm2, p.volume_mm3, p.deepest_mm, p.widest_mm, p.typical_width_mm, p.box[0],
                 p.box[1], p.box[2], p.box[3], api_bool(p.open_side));
        for (int k = 0; k < p.islands && k < 4; k++) api_putf("%s%.1f", k ? "," : "", p.islands_mm2[k]);
        api_puts("]}");
    }
    api_puts("]");
    api_answer_end();
}

void req_cut_load(json_node *root)
{
    json_node *cuts = json_get(root, "cuts");
    api_answer_ok_begin();
    api_puts(",\"tool\":");
    api_put_str(stock_tool_spec());
    api_puts(",\"material\":");
    api_put_str(material_name());
    // The hold force is null when the set-up gives a non-finite value.
    double hold = setup_hold();
    if (std::isfinite(hold)) api_putf(",\"hold_n\":%.1f", hold);
    else api_puts(",\"hold_n\":null");
    api_puts(",\"loads\":[");
    for (size_t k = 0; is_array(cuts) && k < cuts->count && k < CUT_LOAD_MAX; k++) {
        json_node *c = json_at(cuts, k);
        // Missing numbers become 0, and the milling mode defaults to down.
        stock_load_cut_t cut = {json_num(json_get(c, "ae"), 0), json_num(json_get(c, "ap"), 0),
                                json_num(json_get(c, "fz"), 0), json_num(json_get(c, "rpm"), 0), milling_of(c)};
        stock_load_t load = {};
        if (k) api_puts(",");
        bool sane = std::isfinite(cut.ae) && std::isfinite(cut.ap) && std::isfinite(cut.fz) && std::isfinite(cut.rpm);
        // A non-finite input or a failed model gives null in its place, so the loads keep the
        // indices of the cuts.
        if (!sane || !stock_cut_load(&cut, &load)) {
            api_puts("null");
            continue;
        }
        // power_max_w is the spindle's limit at the cut's own rpm, for comparing against power_w.
        api_putf("{\"power_w\":%.1f,\"torque_nm\":%.4f,\"force_n\":%.1f,\"deflection_mm\":%.4f,\"power_max_w\":%.1f}",
                 load.power_w, load.torque_nm, load.force_n, load.defl_mm, hy_power_max(cut.rpm));
    }
    api_puts("]");
    api_answer_end();
}

void req_stability(json_node *root)
{
    double rpm = json_num(json_get(root, "rpm"), 0);
    json_node *cuts = json_get(root, "cuts");
    // The rpm must lie strictly between 0 and 1e9, and at least one cut is needed; NaN fails the
    // test.
    if (!(rpm > 0 && rpm < 1e9) || !is_array(cuts) || cuts->count == 0)
        return api_answer_error("stability wants rpm and cuts: [{\"ae\":2.4,\"ap\":1.2,\"milling\":\"down|up|slot\"}, ...]");
    stock_stab_cut_t c[STOCK_STAB_CUTS];
    int n = 0;
    // Cuts beyond STOCK_STAB_CUTS are ignored; n counts those taken, and missing ae or ap become
    // 0.
    for (size_t k = 0; k < cuts->count && n < STOCK_STAB_CUTS; k++, n++) {
        json_node *e = json_at(cuts, k);
        c[n] = {json_num(json_get(e, "ae"), 0), json_num(json_get(e, "ap"), 0), milling_of(e)};
    }
    double lo = 0, hi = 1e9;
    json_node *range = json_get(root, "range");
    // The speed range defaults to 0 to 1e9 and is read only from an array of two or more.
    if (is_array(range) && range->count >= 2) {
        lo = json_num(json_at(range, 0), 0);
        hi = json_num(json_at(range, 1), 1e9);
    }
    double window = json_num(json_get(root, "window"), 0.1);
    if (!(window >= 0)) window = 0;
    static stock_stab_t s;
    if (!stock_stability(c, n, &s, rpm, lo, hi, window))
        return api_answer_error("no stability model here: it wants the archive's cutting.dynamics and an end mill in "
                                "the spindle");
    api_answer_ok_begin();
    api_puts(",\"tool\":");
    api_put_str(stock_tool_spec());
    api_puts(",\"material\":");
    api_put_str(material_name());
    api_puts(",\"rpm\":[");
    // The speed count is clamped to the array size before it indexes rpm and alim.
    int ns = s.n < STOCK_STAB_SPEEDS ? s.n : STOCK_STAB_SPEEDS;
    for (int i = 0; i < ns; i++) api_putf("%s%.0f", i ? "," : "", s.rpm[i]);
    api_puts("],\"alim_mm\":[");
    for (int k = 0; k < n; k++) {
        api_puts(k ? ",[" : "[");
        for (int i = 0; i < ns; i++) {
            // Each row is one cut's limiting depth over the speeds; a non-finite limit is written
            // as 999.0 so the JSON stays numeric.
            double a = s.alim[k][i];
            api_putf("%s%.4f", i ? "," : "", std::isfinite(a) ? a : 999.0);
        }
        api_puts("]");
    }
    api_puts("]");
    api_answer_end();
}

void req_stock_hash(json_node *)
{
    int64_t cells = 0;
    uint64_t h = stock_fingerprint(&cells);
    api_answer_ok_begin();
    // The hash is written as 16 hex digits and the cell count as a long.
    api_putf(",\"hash\":\"%016llx\",\"cells\":%ld", (unsigned long long)h, (long)cells);
    int regions = stock_refine_count();
    // The grid fingerprint and region count are added only when refine regions exist.
    if (regions > 0)
        api_putf(",\"grid\":\"%016llx\",\"regions\":%d", (unsigned long long)stock_fingerprint_grid(), regions);
    api_answer_end();
}

// Maps each request name to its handler; api_stock_request matches names exactly, in table order.
const struct {
    const char *name;
    void (*answer)(json_node *root);
} STOCK_TABLE[] = {
    {"setup", req_setup},           {"tool", req_tool},         {"tool_new", req_tool_new},
    {"tooltable", req_tooltable},   {"example", req_example},   {"example_state", req_example_state},
    {"machine_switch", req_machine_switch}, {"part", req_part}, {"part_save", req_part_save},
    {"part_load", req_part_load},   {"stock_load", req_stock_load}, {"stock_save", req_stock_save},
    {"probe_cal", req_probe_cal},   {"export", req_export},     {"scene", req_scene},
    {"heights", req_heights},       {"refine", req_refine},     {"clearance", req_clearance},
    {"compare", req_compare},       {"cut_shape", req_cut_shape}, {"cut_load", req_cut_load},
    {"stability", req_stability},   {"stock_hash", req_stock_hash}, {"world_save", req_world_save},
};

}  // namespace

bool api_stock_request(json_node *root, const char *cmd)
{
    // Linear search by exact name; only the first match is called.
    for (auto &r : STOCK_TABLE)
        if (!strcmp(r.name, cmd)) {
            r.answer(root);
            return true;
        }
    // A name outside the table gets no answer here and returns false.
    return false;
}

char *api_scene_text(int max)
{
    // Builds the same scene fields as req_scene, wrapped in a complete object that starts with
    // "ok": true.
    jb_buf b = {};
    jb_puts(&b, "{\"ok\":true");
    scene_body(&b, max);
    jb_puts(&b, "}");
    // A buffer that ended up with no text is replaced by an empty object from strdup.
    if (!b.text) return strdup("{}");
    return jb_take(&b);
}
