// Controller output, notes, exports and operator actions. Every text a browser gets goes through
// the JSON string writer whole: a long line or note makes a longer message, never a cut value.
#include "ui/ui_output.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "machine/probe.h"
#include "session/job.h"
#include "session/tcpio.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "ui/api.h"
#include "ui/bridge.h"
#include "ui/example.h"
#include "ui/mtc.h"
#include "ui/shadow.h"
#include "ui/ws.h"

namespace {

// Output state: the current line being assembled (n characters), the lines waiting for the next
// flush, the job tick's rate limit, and a snapshot of the nine work systems' Z offsets.
struct {
    char line[512];
    size_t n;
    jb_buf pending;           // JSON strings of lines not yet sent, comma-separated
    uint64_t next_tick;
    bool ticked;
    struct {
        bool init;
        bool changed[9];
        double z[9], plant_off[9], tlo[9];
    } zref;
} U;

// Rounds to 0.0001; for example 12.34567 becomes 12.3457.
double round4(double v) { return std::round(v * 10000) / 10000; }

void line_done(void)
{
    // Terminates and resets before the handlers run, so bytes that a handler's output adds start a
    // fresh line.
    U.line[U.n] = 0;
    U.n = 0;
    const char *line = U.line;
    if (!shadow_on()) mtc_line(line);
    if (api_wants_data()) api_line(line);
    if (shadow_on()) shadow_twin_line(line);
    // A line that the job consumes goes neither to the bridge nor to browsers; the other consumers
    // above have already seen it.
    if (!job_output_line(line)) {
        bridge_line(line);
        // Lines are queued only while a browser is connected, so the pending text cannot grow with
        // no one to read it.
        if (ws_clients() > 0) {
            if (U.pending.len) jb_puts(&U.pending, ",");
            jb_str(&U.pending, line);
        }
    }
    if (const char *note = job_take_note()) ui_note(note);
}

}   // namespace

// ---- controller output and notes ---------------------------------------------------------------

void ui_output_byte(uint8_t byte)
{
    // A carriage return is dropped, so CR LF ends a line once.
    if (byte == '\r') return;
    if (byte != '\n' && U.n < sizeof U.line - 1) {
        U.line[U.n++] = (char)byte;
        return;
    }
    line_done();   // a line end, or a byte past 511 characters (that byte is lost)
}

void ui_flush_output(void)
{
    if (U.pending.len && ws_clients() > 0) {
        jb_buf m = {};
        jb_puts(&m, "{\"type\":\"out\",\"lines\":[");
        jb_put(&m, U.pending.text, U.pending.len);
        jb_puts(&m, "]}");
        if (m.text) ws_broadcast(m.text, m.len);
        jb_free(&m);
    }
    // Freed even when nobody is connected, so lines queued before the last browser left are
    // discarded.
    jb_free(&U.pending);
}

void ui_note(const char *text)
{
    if (!text) return;
    jb_buf full = {};
    // The ":: " prefix is added only when the text lacks it.
    if (strncmp(text, ":: ", 3)) jb_puts(&full, ":: ");
    jb_puts(&full, text);
    // If the buffer could not be allocated, the note goes out without the prefix.
    const char *note = full.text ? full.text : text;
    if (bridge_attached()) bridge_line(note);
    else fprintf(stderr, "%s\n", note);
    if (api_wants_data()) api_line(note);
    if (ws_clients() > 0) {
        // Pending output is sent first so the note arrives after the lines that came before it.
        ui_flush_output();
        jb_buf m = {};
        jb_puts(&m, "{\"type\":\"out\",\"lines\":[");
        jb_str(&m, note);
        jb_puts(&m, "]}");
        if (m.text) ws_broadcast(m.text, m.len);
        jb_free(&m);
    }
    jb_free(&full);
}

void ui_notef(const char *format, ...)
{
    char text[2400];
    va_list ap;
    va_start(ap, format);
    tr_vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ui_note(text);
}

// ---- program zero and the Z-reference watch ---------------------------------------------------

bool ui_program_zero(double zero[3])
{
    // Without power the controller's view is not read, and callers report that the zero is
    // unknown.
    if (!sim.powered) return false;
    ctl_view_t v;
    ctl_view(&v);
    // An out-of-range work system index falls back to index 0.
    int w = v.wcs >= 0 && v.wcs < 9 ? v.wcs : 0;
    // The program zero in plant coordinates: the offset between plant and machine position, plus
    // the active work offset and the G92 offset.
    for (int a = 0; a < 3; a++) zero[a] = plant_pos(a) - v.mpos[a] + v.offsets[w][a] + v.g92[a];
    // Z also takes the tool length offset, less the plant's extra tool length.
    zero[2] += v.tlo - plant_cfg.tool_extra_mm;
    for (int a = 0; a < 3; a++) zero[a] = round4(zero[a]);
    return true;
}

void zref_watch(void)
{
    if (!sim.powered) return;
    ctl_view_t v;
    ctl_view(&v);
    for (int w = 0; w < 9; w++) {
        double z = v.offsets[w][2];
        // The first call only takes the snapshot; after that, a Z change over 1e-6 marks that work
        // system and records the plant's extra tool length and the tool offset in force at that
        // moment.
        if (U.zref.init && std::fabs(z - U.zref.z[w]) > 1e-6) {
            U.zref.changed[w] = true;
            U.zref.plant_off[w] = plant_cfg.tool_extra_mm;
            U.zref.tlo[w] = v.tlo;
        }
        U.zref.z[w] = z;
    }
    U.zref.init = true;
}

void zref_clear(void) { memset(&U.zref, 0, sizeof U.zref); }

bool zref_changed(int wcs, double *plant_off, double *tlo)
{
    // Out-of-range indices and unchanged systems return false and leave the outputs untouched.
    if (wcs < 0 || wcs > 8 || !U.zref.changed[wcs]) return false;
    *plant_off = U.zref.plant_off[wcs];
    *tlo = U.zref.tlo[wcs];
    return true;
}

// A zero set with the old tool is recorded with the old tool's offsets.
void ui_tool_changing(void) { zref_watch(); }

void ui_job_tick(void)
{
    // The second test catches time that ran backwards: next_tick then lies more than a second
    // ahead, and the tick runs at once.
    if (U.ticked && sim.now < U.next_tick && U.next_tick - sim.now <= SIM_HZ) return;
    U.ticked = true;
    U.next_tick = sim.now + 799992;   // just under 1/30 s
    example_tick();
    // With the API active and no job running, only the example is ticked.
    if (api_active() && !job_running()) return;
    job_watch((double)sim.now / (double)SIM_HZ, sim.powered ? ctl_state_text() : "Off");
}

// ---- exports ----------------------------------------------------------------------------------

double export_cell(double res, double stock_res, double width, double depth)
{
    // An explicit resolution is never finer than the stock's own.
    if (res > 0) return res > stock_res ? res : stock_res;
    static const double steps[] = {0.02, 0.05, 0.1, 0.2, 0.5};
    int k = 0;
    // Without a known stock resolution the search starts at 0.5. From the first step not finer
    // than the floor it coarsens until the grid has at most 1e6 cells, ending at 0.5; a 200 × 100
    // mm stock at 0.05 gives 8e6 cells, then 2e6 at 0.1, then 5e5 at 0.2, so 0.2.
    double floor_res = stock_res > 0 ? stock_res : 0.5;
    while (k < 4 && steps[k] < floor_res - 1e-12) k++;
    while (k < 4 && (width / steps[k]) * (depth / steps[k]) > 1e6) k++;
    return steps[k] > stock_res ? steps[k] : stock_res;
}

bool export_workpiece(const char *path, const char *format, const char *frame, char *msg, size_t size, double res)
{
    if (!frame || !*frame) frame = "program";
    if (!stock_active()) {
        snprintf(msg, size, "%s", i18n_gettext("export", "There is no workpiece on the table, nothing to export"));
        return false;
    }
    double hu, hv;
    stock_extent(&hu, &hv);
    double cell = export_cell(res, stock_resolution(), 2 * hu, 2 * hv);
    if (format && !strcmp(format, "png")) {
        // The tolerance only colours a deviation map, when a design part is loaded.
        if (!stock_write_png(path, cell, 0.05)) {
            tr_snprintf(msg, size, i18n_gettext("file", "Cannot write %s"), path);
            return false;
        }
        // The small subtraction keeps an exact multiple from rounding up to an extra pixel.
        int w = (int)std::ceil(2 * hu / cell - 1e-9), d = (int)std::ceil(2 * hv / cell - 1e-9);
        tr_snprintf(msg, size,
                    i18n_gettext("export", "Height map PNG, %s per cell, %d × %d pixels (16-bit gray: the blank's "
                                           "lowest point 0, its highest 65535)"),
                    Qg(0, cell), w, d);
        return true;
    }
    // The frame only matters for STL; an unknown name gives machine coordinates, kind 0, with a
    // zero origin.
    int kind = !strcmp(frame, "program") ? 1 : !strcmp(frame, "blank") ? 2 : 0;
    double zero[3] = {0, 0, 0};
    const char *what = i18n_gettext("frame", "machine coordinates");
    if (kind == 2) what = i18n_gettext("frame", "blank coordinates (origin at the front left corner, lowest point)");
    if (kind == 1) {
        what = i18n_gettext("frame", "program coordinates (the zero of the active work coordinate system)");
        if (!ui_program_zero(zero)) {
            snprintf(msg, size, "%s",
                     i18n_gettext("export", "The controller has no power, the program zero is not known: choose "
                                            "\"Blank coordinates\" or \"Machine coordinates\" instead"));
            return false;
        }
    }
    long n = stock_export_stl(path, kind, zero, true, cell);
    if (n < 0) {
        tr_snprintf(msg, size, i18n_gettext("file", "Cannot write %s"), path);
        return false;
    }
    tr_snprintf(msg, size, i18n_gettext("export", "STL, %s, %s per cell, %ld triangles (closed)"), what,
                Qg(0, cell), n);
    return true;
}

static bool refuse(const char *text, char **body, size_t *len)
{
    // Always returns false; the body holds the message with a newline for the HTTP reply, and
    // stays null if allocation fails.
    size_t n = strlen(text);
    *body = (char *)malloc(n + 2);
    if (!*body) return false;
    memcpy(*body, text, n);
    (*body)[n] = '\n';
    (*body)[n + 1] = 0;
    *len = n + 1;
    return false;
}

// The query's value of a key, at most size - 1 characters; false when absent.
static bool query_value(const char *query, const char *key, char *out, size_t size)
{
    size_t k = strlen(key);
    for (const char *p = query; p && *p;) {
        size_t n = strcspn(p, "&");
        // A match needs "key=" at the start of a segment; a longer value is cut to size - 1
        // characters.
        if (n > k && !strncmp(p, key, k) && p[k] == '=') {
            size_t v = n - k - 1 < size - 1 ? n - k - 1 : size - 1;
            memcpy(out, p + k + 1, v);
            out[v] = 0;
            return true;
        }
        p += n;
        if (*p) p++;
    }
    return false;
}

bool ui_http_export(const char *path, const char *query, char **body, size_t *len, const char **type, char *name,
                    size_t name_size)
{
    bool png = !strcmp(path, "/export/workpiece.png");
    if (!png && strcmp(path, "/export/workpiece.stl")) return refuse("unknown export", body, len);
    char res_text[32] = "", frame[16] = "program";
    query_value(query, "res", res_text, sizeof res_text);
    query_value(query, "frame", frame, sizeof frame);
    // A missing or unreadable res gives 0, which lets export_cell choose the cell size.
    double res = atof(res_text);
    char file[1400], msg[1000];
    const char *dir = plat_private_dir();
    // The process id and the clock's milliseconds modulo 100000 make the name; plat_create_new
    // below refuses a name that already exists.
    snprintf(file, sizeof file, "%s/kr5sim-export-%lu-%u.%s", dir ? dir : "", (unsigned long)plat_pid(),
             (unsigned)((uint64_t)(plat_utc() * 1000) % 100000), png ? "png" : "stl");
    // A fresh name in the process's own folder: nobody else can have put a file or link there.
    if (!dir || !plat_create_new(file)) {
        tr_snprintf(msg, sizeof msg, i18n_gettext("file", "Cannot write %s"), file);
        return refuse(msg, body, len);
    }
    if (!export_workpiece(file, png ? "png" : "stl", frame, msg, sizeof msg, res)) {
        plat_remove(file);
        return refuse(msg, body, len);
    }
    // The file is removed whether or not it could be read back, so no export stays in the folder.
    bool read = plat_read_regular(file, true, body, len);
    plat_remove(file);
    if (!read) return refuse(i18n_gettext("export", "Cannot read the export back"), body, len);
    *type = png ? "image/png" : "model/stl";
    snprintf(name, name_size, "kr5-workpiece-%s.%s", png ? "heights" : frame, png ? "png" : "stl");
    ui_note(png ? i18n_gettext("export", ":: Workpiece exported (browser): height map PNG")
                : i18n_gettext("export", ":: Workpiece exported (browser): STL"));
    return true;
}

// ---- operator actions ---------------------------------------------------------------------------

void ui_input_setup(const char *text)
{
    char why[400];
    if (setup_allowed_ui(false, why, sizeof why)) io_input_setup(text);
    else ui_notef(i18n_gettext("ui", ":: Setup refused: %s"), why);
}

void ui_input_tool(const char *spec)
{
    // A tool change is taken at once when no job runs or when the controller is itself in a tool
    // change.
    if (!job_running() || ctl_tool_change()) {
        io_input_tool(spec);
        return;
    }
    char why[400] = "";
    // setup_allowed_ui's reason is preferred; the generic text is used only when it gave none.
    setup_allowed_ui(true, why, sizeof why);
    if (!why[0])
        snprintf(why, sizeof why, "%s",
                 i18n_gettext("ui", "A program is running: a tool change waits for the program's M6 (or stop the job)"));
    ui_notef(i18n_gettext("ui", ":: Tool change refused: %s"), why);
}

void ui_part_load(const char *path)
{
    if (!path || !*path) {
        io_input_part("", 0, 0, 0);
        return;
    }
    double zero[3];
    // The part is placed at the program zero, so it needs a powered controller.
    if (!ui_program_zero(zero)) {
        ui_note(i18n_gettext("ui", ":: Part comparison: the controller has no power, the program zero is not known"));
        return;
    }
    io_input_part(path, zero[0], zero[1], zero[2]);
}

void ui_stop(void)
{
    // A running example is cancelled in place of the job.
    if (example_busy()) example_cancel();
    else job_stop();
}

bool example_blocks(void)
{
    char why[801];
    if (example_allows(why, sizeof why)) return false;
    ui_notef(i18n_gettext("ui", ":: Not done: %s"), why);
    return true;
}

static bool idle_homed_still(void)
{
    double speed;
    bool ccw;
    // Idle means powered, controller state 0, the low three homed bits all set and the spindle not
    // turning.
    return sim.powered && ctl_state() == 0 && (ctl_homed() & 7) == 7 && !ctl_spindle(&speed, &ccw);
}

void tool_macro(const char *name)
{
    static const char *const probes[] = {"probe_x+", "probe_x-", "probe_y+", "probe_y-", "probe_z"};
    char why[600];
    for (int d = 0; d < 5; d++) {
        if (strcmp(name, probes[d])) continue;
        // Any tool other than this kind gets the touch-probe note.
        if (stock_tool.kind != 5) {
            ui_note(i18n_gettext("macro", ":: Edge finding: the spindle holds no touch probe (choose the tool \"3D "
                                          "probe\")"));
            return;
        }
        if (!idle_homed_still()) {
            ui_note(i18n_gettext("macro", ":: Edge finding: home first and stop the spindle (M5); find edges while "
                                          "the machine is idle"));
            return;
        }
        ctl_view_t v;
        ctl_view(&v);
        // The probe's contact radius: half the stylus diameter when one is set, else the tool's
        // radius.
        double size = stock_tool.stylus_d > 0 ? stock_tool.stylus_d / 2 : stock_tool.radius;
        // The probe direction is the index d in the probes list; the Z reference adds the tool
        // offset to G92's Z.
        if (!job_probe_macro(d, v.g92[0], v.g92[1], v.g92[2] + v.tlo, why, sizeof why, size))
            ui_notef(i18n_gettext("macro", ":: Edge finding: %s"), why);
        return;
    }
    bool ref = !strcmp(name, "tool_ref");
    if (!ref && strcmp(name, "tool_measure")) return;
    double setter[3];
    if (!sim.powered || !plant_setter(setter)) {
        ui_note(i18n_gettext("macro", ":: Tool setting: this machine has no tool setter (or the controller has no "
                                      "power)"));
        return;
    }
    if (!idle_homed_still()) {
        ui_note(i18n_gettext("macro", ":: Tool setting: home first and stop the spindle (M5); measure while the "
                                      "machine is idle"));
        return;
    }
    ctl_view_t v;
    ctl_view(&v);
    double at[3];
    // Converts the setter's plant position to machine coordinates by removing the plant-to-machine
    // offset.
    for (int a = 0; a < 3; a++) at[a] = setter[a] - (plant_pos(a) - v.mpos[a]);
    if (!job_tool_macro(ref, at[0], at[1], at[2], why, sizeof why, v.home[2]))
        ui_notef(i18n_gettext("macro", ":: Tool setting: %s"), why);
}

void ui_output_forget(void)
{
    // Drops a partly assembled line and the pending lines, forces the next job tick to run at once
    // and forgets the Z-offset snapshot.
    U.n = 0;
    jb_free(&U.pending);
    U.ticked = false;
    zref_clear();
}

int ui_write_doc(const char *path, void (*write)(FILE *f))
{
    if (!strcmp(path, "-")) {
        write(stdout);
        // "-" writes to standard output; 2 reports a failed flush, as it does a failed file.
        return fflush(stdout) == 0 ? 0 : 2;
    }
    plat_out o;
    FILE *f = plat_out_open(&o, path, nullptr);
    if (f) write(f);
    // A file that could not be opened and one that failed on close are reported the same way.
    if (!f || !plat_out_close(&o, true)) {
        tr_complain(i18n_gettext("cli", "cannot write %s"), path);
        return 2;
    }
    return 0;
}
