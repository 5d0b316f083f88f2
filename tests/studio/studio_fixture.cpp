/*
 * Builds bridge snapshots from key paths, collects the commands the model queues, and puts a
 * settable clock behind plat_now. A table gives each key path an offset, a kind and a size in
 * bridge_state_t. The set overloads write through that table and mark the cut, spindle, drives or
 * shadow group present by prefix. bridge_recorded drains the queue through a callback that reaches
 * its vector via a file-scope pointer. A static object gives the process its own state folder
 * before any test runs, and console notes gather in a vector that log_take empties.
 */
#include "studio_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "studio/sm_private.h"
#include "ui/bridge.h"

// ---- snapshot builder ---------------------------------------------------------------------------------

namespace {

// MICRONS marks a double given in micrometres and stored in millimetres; TEXT marks a char array
// that only the text overload may write.
enum field_kind { U8, I32, U32, F64, TEXT, MICRONS };

struct field {
    const char *path;
    size_t off;
    field_kind kind;
    int count;    // array elements
    size_t size;  // text buffer size
};

// sizeof does not evaluate its operand, so the null pointer only supplies the member's type; the
// size matters only for TEXT fields.
#define FIELD(path, member, kind) {path, offsetof(bridge_state_t, member), kind, 1, sizeof(((bridge_state_t *)0)->member)}
#define ARRAY(path, member, kind, n) {path, offsetof(bridge_state_t, member), kind, n, 0}

// Paths need not match member names: "ctl.modal[3]" writes ctl.modal.incremental and
// "shadow.guard.on" writes guard.on. A path missing here cannot be set by name.
const field fields[] = {
    FIELD("t", t, F64), FIELD("speed", speed, F64), FIELD("factor", factor, F64), FIELD("paused", paused, U8),
    FIELD("busiest", busiest, TEXT), FIELD("lite", lite, U8), FIELD("to_end", to_end, U8),
    FIELD("to_end_frac", to_end_frac, F64), FIELD("to_end_left_s", to_end_left_s, F64), FIELD("state", state, TEXT),
    FIELD("alarm", alarm, I32), FIELD("mains", mains, U8), FIELD("v24", v24, U8), FIELD("mcu", mcu, U8),
    FIELD("estop_button", estop_button, U8), FIELD("estop", estop, U8), FIELD("probe", probe, U8),
    FIELD("motorfault", motorfault, U8), FIELD("homed", homed, U32), FIELD("pos_valid", pos_valid, U32),
    FIELD("feed", feed, F64), ARRAY("pos", pos, F64, 3), ARRAY("mpos", mpos, F64, 3), ARRAY("wpos", wpos, F64, 3),
    FIELD("tool_spec", tool_spec, TEXT), FIELD("tool_offset", tool_offset, F64),
    ARRAY("ctl.ov", ctl.ov, I32, 3), FIELD("ctl.flood", ctl.flood, U8), FIELD("ctl.mist", ctl.mist, U8),
    FIELD("ctl.sp", ctl.sp, U8), FIELD("ctl.ccw", ctl.ccw, U8), FIELD("ctl.s", ctl.s, F64), FIELD("ctl.wcs", ctl.wcs, I32),
    ARRAY("ctl.wcs_off", ctl.wcs_off, F64, 3), FIELD("ctl.tlo", ctl.tlo, F64), FIELD("ctl.tool", ctl.tool, I32),
    FIELD("ctl.pending", ctl.pending, I32), FIELD("ctl.modal[0]", ctl.modal.motion, I32),
    FIELD("ctl.modal[1]", ctl.modal.plane, I32), FIELD("ctl.modal[2]", ctl.modal.feed_mode, I32),
    FIELD("ctl.modal[3]", ctl.modal.incremental, U8), FIELD("ctl.modal[4]", ctl.modal.inch, U8),
    FIELD("ctl.modal[5]", ctl.modal.feed, F64),
    FIELD("job.name", job.name, TEXT), FIELD("job.lines", job.lines, I32), FIELD("job.sent", job.sent, I32),
    FIELD("job.line", job.line, I32), FIELD("job.prog", job.prog, U32), FIELD("job.exec", job.exec, U32),
    FIELD("job.running", job.running, U8), FIELD("job.stopping", job.stopping, U8), FIELD("job.end", job.end, I32),
    FIELD("job.msg", job.msg, TEXT), FIELD("job.checkrun", job.checkrun, U8),
    FIELD("job.sb[0]", job.sb.on, U8), FIELD("job.sb[1]", job.sb.next, I32), FIELD("job.sb[2]", job.sb.after, I32),
    FIELD("job.sb[3]", job.sb.run_to, I32), FIELD("job.plan_s", job.plan_s, F64),
    FIELD("job.check_progress", job.check_progress, F64), FIELD("job.check_elapsed_s", job.check_elapsed_s, F64),
    FIELD("job.macro.running", job.macro.running, U8), FIELD("job.macro.ref", job.macro.ref, U8),
    FIELD("job.example.busy", example.busy, U8),
    FIELD("cut.cutting", cut.cutting, U8), FIELD("cut.force", cut.force, F64), FIELD("cut.power", cut.power, F64),
    FIELD("cut.margin", cut.margin, F64), FIELD("cut.fz", cut.fz, F64),
    FIELD("spindle.run", spindle.run, U8), FIELD("spindle.pump", spindle.pump, U8), FIELD("spindle.f", spindle.f, F64),
    FIELD("spindle.rpm", spindle.rpm, F64), FIELD("spindle.amps", spindle.amps, F64),
    FIELD("spindle.load", spindle.load, F64), FIELD("spindle.cmd", spindle.cmd, F64),
    FIELD("drives.km1", drives.km1, U8), FIELD("drives.state[0]", drives.state[0], TEXT),
    FIELD("drives.state[1]", drives.state[1], TEXT), FIELD("drives.state[2]", drives.state[2], TEXT),
    ARRAY("drives.ferr_um", drives.ferr, MICRONS, 3),
    FIELD("shadow.link", shadow.link, U8), FIELD("shadow.guard.on", guard.on, U8),
    FIELD("shadow.guard.held", guard.held, U8), FIELD("ai.port", ai.port, I32), FIELD("ai.clients", ai.clients, I32),
};
#undef FIELD
#undef ARRAY

const field *find_field(const char *path)
{
    // Linear search with exact match; nullptr means unknown.
    for (const field &f : fields)
        if (!strcmp(f.path, path)) return &f;
    return nullptr;
}

void mark_group(bridge_state_t &s, const char *path)
{
    // Prefix test, so "shadow.guard.held" also sets shadow.on even though it writes guard.
    if (!strncmp(path, "cut.", 4)) s.cut.active = 1;
    if (!strncmp(path, "spindle.", 8)) s.spindle.present = 1;
    if (!strncmp(path, "drives.", 7)) s.drives.present = 1;
    if (!strncmp(path, "shadow.", 7)) s.shadow.on = 1;
}

void put_number(bridge_state_t &s, const field &f, int i, double v)
{
    // i selects the array element, and each kind scales it by its own element size.
    char *p = (char *)&s + f.off;
    switch (f.kind) {
    case U8: ((uint8_t *)p)[i] = (uint8_t)v; break;
    case I32: ((int32_t *)p)[i] = (int32_t)v; break;
    case U32: ((uint32_t *)p)[i] = (uint32_t)v; break;
    case F64: ((double *)p)[i] = v; break;
    case MICRONS: ((double *)p)[i] = v * 1e-3; break;   // written in µm, held in mm
    case TEXT: ADD_FAILURE() << f.path << " is a text"; break;
    }
}

}  // namespace

snap_builder::snap_builder() : s{}
{
    for (int i = 0; i < 3; i++) s.ctl.ov[i] = 100;
}

snap_builder &snap_builder::set(const char *path, double value)
{
    const field *f = find_field(path);
    // An unknown path fails the test but still returns the builder, so the rest of a chain runs.
    if (!f) {
        ADD_FAILURE() << "no snapshot field " << path;
        return *this;
    }
    // Only element 0 is written, so set("pos", 5) sets pos[0].
    put_number(s, *f, 0, value);
    mark_group(s, path);
    return *this;
}

snap_builder &snap_builder::set(const char *path, const char *text)
{
    // job.check_state has no table entry: the name picks an index, e.g. "done" gives 2, and
    // unknown text leaves the field as it was without failing.
    if (!strcmp(path, "job.check_state")) {
        static const char *const names[] = {"none", "running", "done", "stale"};
        for (int i = 0; i < 4; i++)
            if (!strcmp(text, names[i])) s.job.check_state = i;
        return *this;
    }
    const field *f = find_field(path);
    if (!f || f->kind != TEXT) {
        ADD_FAILURE() << "no snapshot text " << path;
        return *this;
    }
    // snprintf keeps at most size - 1 characters and always terminates the text.
    snprintf((char *)&s + f->off, f->size, "%s", text);
    mark_group(s, path);
    return *this;
}

snap_builder &snap_builder::set(const char *path, std::initializer_list<double> values)
{
    const field *f = find_field(path);
    int i = 0;
    for (double v : values) {
        // A whole array is written directly only when the count matches. Otherwise each value goes
        // to an indexed path, so set("ctl.modal", {1, 2}) sets "ctl.modal[0]" and "ctl.modal[1]".
        // Two values for "pos" fail twice, because "pos[0]" is no entry.
        if (f && f->count == (int)values.size()) {
            put_number(s, *f, i, v);
        } else {
            std::string element = std::string(path) + "[" + std::to_string(i) + "]";
            set(element.c_str(), v);
        }
        i++;
    }
    // The group mark uses the base path, so it holds for the indexed route too.
    mark_group(s, path);
    return *this;
}

// ---- recording bridge -----------------------------------------------------------------------------------

namespace {
// The drain callback is a plain function pointer without captures, so it reaches the caller's
// vector through this pointer; it is null outside bridge_recorded.
std::vector<recorded_cmd> *taking;
}

std::vector<recorded_cmd> bridge_recorded(void)
{
    if (!bridge_attached()) bridge_attach();
    std::vector<recorded_cmd> out;
    taking = &out;
    bridge_run_commands([](const bridge_cmd_t *c) {
        recorded_cmd r{*c, c->text ? c->text : ""};
        // The pointer is dropped so that a recorded command refers only to its own text copy.
        r.cmd.text = nullptr;
        taking->push_back(r);
    });
    taking = nullptr;
    return out;
}

// ---- stepped clock ----------------------------------------------------------------------------------------

namespace {
bool stepped;
double now;
}

// The link step wraps plat_now (its C++ name) so that the model's calls land here.
extern "C" double __real__Z8plat_nowv(void);
extern "C" double __wrap__Z8plat_nowv(void)
{
    return stepped ? now : __real__Z8plat_nowv();
}

void clock_set(double seconds)
{
    stepped = true;
    now = seconds;
}

void clock_step(double seconds)
{
    stepped = true;
    // now starts at zero, so a first clock_step(1.5) without clock_set gives 1.5.
    now += seconds;
}

void clock_off(void)
{
    // now is kept, so a later clock_step continues from the last value.
    stepped = false;
}

// ---- a fresh model -----------------------------------------------------------------------------------------

void studio_fresh(bool forget)
{
    sm_program(nullptr, "");
    sm_program_ops(nullptr);
    sm_plan(nullptr, nullptr, 0);
    // An all-default snapshot: overrides at 100, nothing running.
    sm_update(snap_builder().get());
    sm_set.level = 3;
    sm_set.look = 1;
    sm_set.shop = false;
    sm_set.selftest = false;
    sm_next_act = 0;
    sm_fits = fits_request_t{};
    // Cleared after sm_update so the update does not fill the snapshot again.
    if (forget) sm_snap = sm_snap_state_t{};
}

// ---- a private state folder for the settings and the machine registry --------------------------------------

namespace {
// Built during static initialisation, so the variable points here before any test reads settings;
// the destructor removes the folder at exit.
struct private_state {
    std::string dir;
    private_state()
    {
        char tmpl[] = "/tmp/kr5-studio-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("FERROWVALE_STATE_DIR", dir.c_str(), 1);
    }
    ~private_state() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
} state_folder;
}  // namespace

// ---- console notes ---------------------------------------------------------------------------------------------

#include "studio_log.h"

namespace {
std::vector<std::string> notes;
}

void log_attach(void)
{
    notes.clear();
    sm_on_log([](const char *line) { notes.push_back(line); });
}

void log_detach(void)
{
    // Unhooked before clearing, so no line arrives in the cleared list.
    sm_on_log(nullptr);
    notes.clear();
}

std::vector<std::string> log_take(void)
{
    std::vector<std::string> out;
    // Swapping leaves notes empty, so each take returns only the lines since the previous one.
    out.swap(notes);
    return out;
}
