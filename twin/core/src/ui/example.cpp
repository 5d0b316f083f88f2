// Example parts loader. One load at a time walks set-up, tool table and homing (stage 1), the
// work zero (stage 2) and the program with its comparison mesh (ready, stage 3), one job tick
// after another, giving up with a note when a stage stalls. A homed spindle left below the top
// of its travel goes up first: the new blank and a longer tool would otherwise meet inside each
// other, and the first spindle start would stall the drive.
#include "ui/example.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/ctl.h"
#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "session/job.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "ui/ui_output.h"

namespace {

// State of the one load in progress: stage only moves forward, 1 to 2 in set_zero and 2 to 3 in
// example_finish, and goes back to 0 on failure or cancel. stage_t is when the current stage began
// (180 s limit), homing_t when $H was last sent, wrong_tool_t when a wrong spindle tool was first
// seen (0 none).
struct loading {
    int stage;             // 0 idle, 1 set-up and homing, 2 work zero, 3 ready
    bool ready, library;
    char id[64], title[200], part[160], zero[24], program[96], tool[64];
    char *text;            // owned until the streamer takes it
    int wcs;               // library part: 0 .. 8, -1 none
    double at[3], rot;
    int32_t setup_version;
    uint64_t stage_t, homing_t, wrong_tool_t;
    char msg[1024];
    // While the spindle goes up: the retract line's id (0: none pending), when the controller was
    // first seen done with it short of the top, and the set-up and tool table held back till then.
    uint32_t retract_id;
    uint64_t retract_short_t;
    double top;
    std::string setup_cmd, table_json;
};

// Each new load starts from a value-initialised loading, so nothing carries over from the last
// one.
loading L;

// Indexed by L.wcs; index k is set with G10 L2 P(k+1).
const char *const WCS[9] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};

// Seconds of simulated time since tick count t.
double since(uint64_t t) { return (double)(sim.now - t) / (double)SIM_HZ; }
// True only when the three low bits of ctl_homed() are all set.
bool example_all_homed(void) { return (ctl_homed() & 7) == 7; }

// Keeps the text for example_message and posts it to the console with a ":: " prefix; both copies
// truncate at their buffer size.
void note(const char *text)
{
    snprintf(L.msg, sizeof L.msg, "%s", text);
    char line[1100];
    snprintf(line, sizeof line, ":: %s", text);
    ui_note(line);
}

// Drops the program text and the held-back set-up and table. Clearing retract_id stops
// example_tick from waiting on the retract line.
void example_release(void)
{
    free(L.text);
    L.text = nullptr;
    L.retract_id = 0;
    L.setup_cmd.clear();
    L.table_json.clear();
}

// Library titles are shown as given; example titles go through the "example" translation domain.
const char *title_shown(void) { return L.library ? L.title : i18n_gettext("example", L.title); }

// The text is formatted before the release because it reads L.title. After this the load is idle,
// and example_ready is false.
void fail(const char *why)
{
    char text[1100];
    if (L.library)
        tr_snprintf(text, sizeof text, i18n_gettext("ui", "Part \"%s\" from the part library did not finish loading: %s"),
                    L.title, why);
    else
        tr_snprintf(text, sizeof text, i18n_gettext("ui", "Example \"%s\" did not finish loading: %s"), title_shown(), why);
    L.stage = 0;
    L.ready = false;
    example_release();
    note(text);
}

// May a load begin? False with the translated reason.
bool may_begin(char *msg, size_t size)
{
    // The checks run in this order and the first refusal wins. A finished load (stage 3) does not
    // block a new one.
    if (job_running()) {
        snprintf(msg, size, "%s", i18n_gettext("ui", "A machining program is running: stop the job before loading an example"));
        return false;
    }
    if (L.stage == 1 || L.stage == 2) {
        snprintf(msg, size, "%s", i18n_gettext("ui", "The previous example is still loading"));
        return false;
    }
    if (job_start_refused(msg, size)) return false;
    if (!sim.powered) {
        snprintf(msg, size, "%s", i18n_gettext("ui", "The controller has no power"));
        return false;
    }
    return setup_allowed(msg, size);
}

const char *not_up(void)
{
    return i18n_gettext("ui", "The spindle did not go up to the top of its travel before the blank and tool change");
}

// The machine Z at the top of the spindle's travel, in the controller's coordinates.
double z_top(void)
{
    home_expect_t h;
    ctl_home_expect(&h);
    return h.max[2];
}

// A 5 um tolerance: with top at 0.000, z = -0.004 counts as at the top.
bool at_top(void)
{
    double x, y, z;
    ctl_mpos(&x, &y, &z);
    return z >= L.top - 0.005;
}

// The set-up, the tool and the tool table go to the twin.
void hand_over(const char *setup_cmd, const char *table_json)
{
    L.setup_version = setup_version();
    ui_input_setup(setup_cmd);
    ui_input_tool(L.tool);
    char err[64];
    if (json_node *t = json_parse(table_json ? table_json : "{}", err, sizeof err)) {
        if (t->kind == JSON_OBJECT) job_tool_table_json(t);
        json_free(t);
    }
    job_tool_auto(true);
    job_load(L.program, "");
    L.stage_t = L.homing_t = sim.now;
}

// Unhomed machines get the set-up and then $H. A homed spindle below its top first gets a G53
// rapid to the top. The set-up and table are then kept as owned strings, because callers such as
// example_load free their buffers once start returns.
void start(const char *setup_cmd, const char *table_json)
{
    bool homing = !example_all_homed();
    L.top = z_top();
    char line[80];
    snprintf(line, sizeof line, "G21 G53 G0 Z%.3f", L.top);
    bool retract = !homing && !at_top();
    if (retract) {
        L.retract_id = job_manual_id(line);
        L.setup_cmd = setup_cmd ? setup_cmd : "";
        L.table_json = table_json ? table_json : "";
    } else {
        hand_over(setup_cmd, table_json);
        if (homing) job_manual("$H");
    }
    L.stage = 1;
    L.stage_t = L.homing_t = sim.now;
    L.wrong_tool_t = 0;
    char text[600];
    if (L.library)
        tr_snprintf(text, sizeof text,
                    homing ? i18n_gettext("ui", "Loading \"%s\" from the part library: setup, tool table, homing")
                           : i18n_gettext("ui", "Loading \"%s\" from the part library: setup, tool table"),
                    L.title);
    else
        tr_snprintf(text, sizeof text,
                    homing ? i18n_gettext("ui", "Loading example \"%s\": setup, tool table, homing")
                           : i18n_gettext("ui", "Loading example \"%s\": setup, tool table"),
                    title_shown());
    note(text);
    // A zero id means the retract line was not queued, so the load fails at once. The "Loading"
    // note above has already been posted by then.
    if (retract && !L.retract_id) fail(not_up());
}

// A JSON value written back compactly, as the set-up command wants it.
void put_value(std::string &out, const json_node *n)
{
    char num[40];
    switch (n ? n->kind : JSON_NULL) {
    case JSON_BOOL: out += n->flag ? "true" : "false"; return;
    case JSON_NUMBER:
        snprintf(num, sizeof num, "%.10g", n->number);
        out += num;
        return;
    case JSON_STRING:
        out += '"';
        for (const char *p = n->text; *p; p++) {
            if (*p == '"' || *p == '\\') out += '\\';
            out += *p;
        }
        out += '"';
        return;
    case JSON_ARRAY:
    case JSON_OBJECT:
        out += n->kind == JSON_ARRAY ? '[' : '{';
        for (size_t i = 0; i < n->count; i++) {
            if (i) out += ',';
            if (n->kind == JSON_OBJECT) {
                json_node key = {};
                key.kind = JSON_STRING;
                key.text = n->keys[i];
                put_value(out, &key);
                out += ':';
            }
            put_value(out, n->items[i]);
        }
        out += n->kind == JSON_ARRAY ? ']' : '}';
        return;
    default: out += "null";
    }
}

// len is set only on success; the buffer is the caller's to free.
char *read_file(const char *path, size_t *len)
{
    char *body = nullptr;
    size_t n = 0;
    if (!plat_read_regular(path, false, &body, &n)) return nullptr;
    if (len) *len = n;
    return body;
}

// Each byte is xored in and then multiplied, with 64-bit wraparound.
uint64_t example_fnv(const char *bytes, size_t len)
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)bytes[i]) * 0x100000001b3ull;
    return h;
}

// The comparison mesh through the private cache: a cached file is trusted only when its bytes
// still hash to its name.
void load_part_mesh(void)
{
    char src[300];
    snprintf(src, sizeof src, "/twin/examples/%s/%s", L.id, L.part);
    size_t len = 0;
    char *mesh = example_asset(src, &len);
    const char *dir = plat_private_dir();
    if (!mesh || !dir) {
        free(mesh);
        return;
    }
    uint64_t h = example_fnv(mesh, len);
    char path[1300], tmp[1400];
    snprintf(path, sizeof path, "%s/kr5sim-example-%s-%016llx.stl", dir, L.id, (unsigned long long)h);
    size_t have_len = 0;
    char *have = read_file(path, &have_len);
    bool good = have && have_len == len && example_fnv(have, have_len) == h;
    free(have);
    if (!good) {
        plat_remove(path);
        snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path, (unsigned long)plat_pid());
        plat_remove(tmp);
        plat_out o;
        FILE *f = plat_out_open(&o, path, tmp);
        good = f && plat_out_close(&o, fwrite(mesh, 1, len, f) == len);
        if (!good) plat_remove(tmp);
    }
    free(mesh);
    if (good) ui_part_load(path);
}

void set_zero(void)
{
    char line[200];
    if (!L.library) {
        // Examples: G54 gets the machine point of the blank's top centre (stock 0,0) or its corner
        // at (-hu,-hv). Each offset is target - (plant_pos - mpos), rounded to 1 um. For example,
        // target 120, plant_pos 300, mpos -180 gives -360.000. G92.1 first clears any G92 offset.
        double hu = 0, hv = 0, x = 0, y = 0;
        stock_extent(&hu, &hv);
        bool center = !strncmp(L.zero, "center", 6);
        stock_to_machine(&x, &y, center ? 0 : -hu, center ? 0 : -hv);
        double target[3] = {x, y, stock_blank_top() + plant_cfg.tool_extra_mm}, m[3];
        ctl_mpos(&m[0], &m[1], &m[2]);
        double z[3];
        for (int a = 0; a < 3; a++) z[a] = std::round((target[a] - (plant_pos(a) - m[a])) * 1000.0) / 1000.0;
        job_manual("G21 G92.1");
        snprintf(line, sizeof line, "G10 L2 P1 X%.3f Y%.3f Z%.3f%s", z[0], z[1], z[2], twin_engine == 1 ? " R0" : "");
        job_manual(line);
        job_manual("G54");
    } else if (L.wcs >= 0) {
        job_manual("G21 G92.1");
        int k = snprintf(line, sizeof line, "G10 L2 P%d X%.4f Y%.4f Z%.4f", L.wcs + 1, L.at[0], L.at[1], L.at[2]);
        if (twin_engine == 1) snprintf(line + k, sizeof line - k, " R%.4f", L.rot);
        job_manual(line);
        job_manual(WCS[L.wcs]);
    }
    L.stage = 2;
    L.stage_t = sim.now;
}

// Called once the job is quiet in stage 2. The real program text replaces the name-only load from
// hand_over, and is then released. Only examples with a part get a comparison mesh.
void example_finish(void)
{
    job_load(L.program, L.text ? L.text : "");
    example_release();
    if (!L.library && L.part[0]) load_part_mesh();
    L.ready = true;
    L.stage = 3;
    char text[1100];
    if (L.library) {
        if (L.wcs >= 0)
            tr_snprintf(text, sizeof text,
                        i18n_gettext("ui", "\"%s\" from the part library is ready: blank, tool table and work zero (%s) are "
                                           "set as when it was cut; press \"Cycle start\""),
                        L.title, WCS[L.wcs]);
        else
            tr_snprintf(text, sizeof text,
                        i18n_gettext("ui", "\"%s\" from the part library is ready: blank and tool table are set; no work "
                                           "zero was saved with it - set it before \"Cycle start\""),
                        L.title);
    } else {
        const char *where = !strncmp(L.zero, "center", 6) ? i18n_gettext("zero", "top center of the blank")
                                                          : i18n_gettext("zero", "front left top corner of the blank");
        if (L.part[0])
            tr_snprintf(text, sizeof text,
                        i18n_gettext("ui", "Example \"%s\" is ready: blank, tool table, G54 zero (%s) and part comparison "
                                           "are all set; press \"Cycle start\""),
                        title_shown(), where);
        else
            tr_snprintf(text, sizeof text,
                        i18n_gettext("ui", "Example \"%s\" is ready: blank, tool table and G54 zero (%s) are all set; "
                                           "press \"Cycle start\""),
                        title_shown(), where);
    }
    note(text);
}

}  // namespace

// Accepts 1 to 150 characters of ASCII letters, digits, '.', '_' and '-', with no leading dot. c |
// 32 folds upper-case letters into the lower-case range. "Part_1.nc" passes; ".nc" and "a/b" do
// not.
bool example_name_ok(const char *name)
{
    if (!name || !name[0] || name[0] == '.' || strlen(name) > 150) return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (!((c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z') || c == '.' || c == '_' || c == '-'))
            return false;
    }
    return true;
}

// Built-in files come first, copied with a trailing NUL so they can be parsed as C strings; len
// excludes it. Otherwise the file is read at "../../.." plus path, relative to the executable. Any
// ".." in path is refused.
char *example_asset_shipped(const char *path, size_t *len)
{
    if (len) *len = 0;
    if (!path || strstr(path, "..")) return nullptr;
    if (const builtin_file *f = builtin_find(path)) {
        size_t n = (size_t)(f->end - f->begin);
        char *out = (char *)malloc(n + 1);
        if (!out) return nullptr;
        memcpy(out, f->begin, n);
        out[n] = 0;
        if (len) *len = n;
        return out;
    }
    std::string rel = std::string("../../..") + path;
    char *beside = plat_beside_exe(rel.c_str());
    char *out = beside ? read_file(beside, len) : nullptr;
    free(beside);
    return out;
}

// For /twin/examples/ paths, a file under the directory in FERROWVALE_EXAMPLES_DIR wins when it
// exists; anything else falls back to the shipped assets.
char *example_asset(const char *path, size_t *len)
{
    if (len) *len = 0;
    if (!path || strstr(path, "..")) return nullptr;
    const char *prefix = "/twin/examples/";
    char dir[1024];
    if (!strncmp(path, prefix, strlen(prefix)) && plat_getenv("FERROWVALE_EXAMPLES_DIR", dir, sizeof dir) && dir[0]) {
        std::string p = std::string(dir) + "/" + (path + strlen(prefix));
        if (plat_file_exists(p.c_str())) return read_file(p.c_str(), len);
    }
    return example_asset_shipped(path, len);
}

bool example_load(const char *id, char *msg, size_t size)
{
    // The id goes into paths and into L.id (64 bytes), so separators, "..", and more than 63
    // characters are refused.
    if (!id || !id[0] || strchr(id, '/') || strchr(id, '\\') || strstr(id, "..") || strlen(id) > 63) {
        tr_snprintf(msg, size, i18n_gettext("ui", "No such example: %s"), id ? id : "");
        return false;
    }
    char path[300];
    snprintf(path, sizeof path, "/twin/examples/%s/example.json", id);
    char *raw = example_asset(path, nullptr);
    if (!raw) {
        tr_snprintf(msg, size, i18n_gettext("ui", "No such example: %s"), id);
        return false;
    }
    char err[200];
    json_node *r = json_parse(raw, err, sizeof err);
    free(raw);
    const char *incomplete = i18n_gettext("ui", "The example.json of example %s is incomplete (%s)");
    if (!r) {
        tr_snprintf(msg, size, incomplete, id, err);
        return false;
    }
    json_node *setup = json_get(r, "setup"), *tools = json_get(r, "tools");
    const char *program = json_str(json_get(r, "program"), nullptr);
    const char *tool = json_str(json_get(tools, "1"), nullptr);
    const char *part = json_str(json_get(r, "part"), "");
    // Required: a setup object, a safe program name, and tools."1". A part name is optional but
    // must be safe when given.
    if (!setup || setup->kind != JSON_OBJECT || !program || !tool || !example_name_ok(program) ||
        (part[0] && !example_name_ok(part))) {
        tr_snprintf(msg, size, incomplete, id, "setup / program / tools.1");
        json_free(r);
        return false;
    }
    stock_tool_t parsed;
    char why[300];
    if (!stock_parse_tool(tool, &parsed, why, sizeof why)) {
        tr_snprintf(msg, size, incomplete, id, why);
        json_free(r);
        return false;
    }
    snprintf(path, sizeof path, "/twin/examples/%s/%s", id, program);
    size_t len = 0;
    char *text = example_asset(path, &len);
    if (!text) {
        tr_snprintf(msg, size, i18n_gettext("ui", "Example %s lacks its program %s"), id, program);
        json_free(r);
        return false;
    }
    // The power, job and set-up checks come only after the files are read, so a broken example
    // reports its own fault first. Every failure frees what it read.
    if (!may_begin(msg, size)) {
        free(text);
        json_free(r);
        return false;
    }
    example_release();
    L = loading{};
    L.wcs = -1;
    snprintf(L.id, sizeof L.id, "%s", id);
    snprintf(L.title, sizeof L.title, "%s", json_str(json_get(r, "title"), id));
    snprintf(L.part, sizeof L.part, "%s", part);
    snprintf(L.zero, sizeof L.zero, "%s", json_str(json_get(r, "zero"), "front-left-top"));
    snprintf(L.program, sizeof L.program, "%s", program);
    snprintf(L.tool, sizeof L.tool, "%s", parsed.spec[0] ? parsed.spec : tool);
    L.text = text;
    // The set-up command always has op "place"; the example's own "op" is dropped. Members are
    // appended in order while the command stays under 1400 characters. The first member that would
    // not fit ends the loop, and the ones after it are lost.
    std::string cmd = "{\"op\":\"place\"";
    const size_t cap = 1400;
    for (size_t i = 0; i < setup->count; i++) {
        if (!strcmp(setup->keys[i], "op")) continue;
        if (cmd.size() + 8 >= cap) break;
        json_node key = {};
        key.kind = JSON_STRING;
        key.text = setup->keys[i];
        std::string member = ",";
        put_value(member, &key);
        member += ':';
        put_value(member, setup->items[i]);
        if (cmd.size() + member.size() + 1 >= cap) break;
        cmd += member;
    }
    cmd += '}';
    jb_buf tb = {};
    // The whole tools object becomes the tool table JSON handed to start.
    jb_json(&tb, tools);
    json_free(r);
    start(cmd.c_str(), tb.text);
    jb_free(&tb);
    return true;
}

// On success the load owns text and frees it in example_release. An out-of-range wcs becomes -1
// (no zero), a non-finite rot becomes 0, and a null zero becomes the origin.
bool example_load_part(const char *title, const char *setup_cmd, const char *tool, const char *table_json,
                       const char *program, char *text, double rot, int wcs, const double zero[3], char *msg,
                       size_t size)
{
    if (!may_begin(msg, size)) return false;
    stock_tool_t parsed;
    if (!stock_parse_tool(tool ? tool : "", &parsed, msg, size)) return false;
    example_release();
    L = loading{};
    L.library = true;
    snprintf(L.id, sizeof L.id, "part");
    snprintf(L.title, sizeof L.title, "%s", title ? title : "");
    snprintf(L.program, sizeof L.program, "%s", program ? program : "program.nc");
    snprintf(L.tool, sizeof L.tool, "%s", parsed.spec[0] ? parsed.spec : tool);
    L.text = text;
    L.wcs = wcs >= 0 && wcs <= 8 ? wcs : -1;
    for (int a = 0; a < 3; a++) L.at[a] = zero ? zero[a] : 0;
    L.rot = std::isfinite(rot) ? rot : 0;
    start(setup_cmd, table_json);
    return true;
}

bool example_busy(void) { return L.stage == 1 || L.stage == 2; }
bool example_ready(void) { return L.stage == 3 && L.ready; }
const char *example_message(void) { return L.msg; }

// msg is emptied only when size is non-zero.
bool example_allows(char *msg, size_t size)
{
    if (!example_busy()) {
        if (size) msg[0] = 0;
        return true;
    }
    if (L.library)
        tr_snprintf(msg, size,
                    i18n_gettext("ui", "\"%s\" from the part library is still loading (setup, homing, setting the work "
                                       "zero): go on once the console says it is ready, or press \"Stop\" to cancel the "
                                       "loading"),
                    L.title);
    else
        tr_snprintf(msg, size,
                    i18n_gettext("ui", "Example \"%s\" is still loading (setup, homing, setting the G54 zero): go on once "
                                       "it has loaded and the console says it is ready, or press \"Stop\" to cancel the "
                                       "loading"),
                    title_shown());
    return false;
}

// Runs once per job tick. Losing power, MPG mode or an e-stop ends the load. Alarms 3, 6 or 11 are
// tolerated only in stage 1 before homing finishes, and $H is resent when the job is quiet, at
// most every 2 s.
void example_tick(void)
{
    if (!example_busy()) return;
    if (!sim.powered) return fail(i18n_gettext("ui", "The controller lost power"));
    if (job_mpg_mode()) return fail(i18n_gettext("ui", "A handwheel took control (MPG mode): the example's set-up stopped"));
    int32_t bits = ctl_state_bits();
    const char *alarmed = i18n_gettext("ui", "Controller alarm (clear the alarm before loading)");
    if (bits & CTL_BIT_ESTOP) return fail(alarmed);
    if (bits & CTL_BIT_ALARM) {
        int32_t a = ctl_alarm();
        if (!(L.stage == 1 && !example_all_homed() && (a == 3 || a == 6 || a == 11))) return fail(alarmed);
        if (job_quiet() && since(L.homing_t) > 2.0) {
            job_manual("$H");
            L.homing_t = sim.now;
        }
    }
    // While the retract line runs, only a line state of 0 or 3, an idle controller and a quiet job
    // count as finished. A state of 4 or more, or 180 s, fails the load.
    if (L.stage == 1 && L.retract_id) {
        const char *low = not_up();
        int state = job_manual_state(L.retract_id, nullptr);
        if (state >= 4 || since(L.stage_t) > 180.0) return fail(low);
        if ((state != 3 && state != 0) || ctl_state() != CTL_IDLE || !job_quiet()) return;
        if (!at_top()) {
            // Done with the line yet short of the top: allow the motion a moment to begin.
            if (!L.retract_short_t) L.retract_short_t = sim.now;
            if (since(L.retract_short_t) > 1.0) fail(low);
            return;
        }
        L.retract_id = 0;
        hand_over(L.setup_cmd.c_str(), L.table_json.c_str());
        return;
    }
    // A set-up that was applied but never finished stage 1 is blamed on homing; one never applied
    // is blamed on the blank.
    bool changed = setup_version() != L.setup_version;
    if (since(L.stage_t) > 180.0) {
        if (L.stage == 2) return fail(i18n_gettext("ui", "The work zero was not set"));
        return fail(changed ? i18n_gettext("ui", "Homing did not finish") : i18n_gettext("ui", "The blank was not set up"));
    }
    if (L.stage == 1) {
        if (changed && setup_refused()) return fail(setup_message());
        // Waits for the applied set-up, an active blank, all axes homed, an idle controller and a
        // quiet job. Then the spindle tool must match L.tool within 0.5 s, or the load fails.
        if (!changed || !stock_active() || !example_all_homed() || ctl_state() != 0 || !job_quiet()) return;
        const char *spec = stock_tool_spec();
        if (!spec || strcmp(spec, L.tool)) {
            if (!L.wrong_tool_t) L.wrong_tool_t = sim.now;
            if (since(L.wrong_tool_t) > 0.5) {
                char why[300];
                tr_snprintf(why, sizeof why,
                            i18n_gettext("ui", "the first tool (T1: %s) is not in the spindle: its tool change was refused"),
                            L.tool);
                fail(why);
            }
            return;
        }
        set_zero();
        return;
    }
    if (job_quiet()) example_finish();
}

// A running cycle gets a realtime byte before the load is dropped. The homed check picks a message
// that tells the user to home again when homing was cut short.
void example_cancel(void)
{
    if (!example_busy()) return;
    if (sim.powered && ctl_cycle()) job_rt(0x18);
    bool homed = example_all_homed();
    L.stage = 0;
    L.ready = false;
    example_release();
    char text[800];
    if (L.library)
        tr_snprintf(text, sizeof text,
                    homed ? i18n_gettext("ui", "Loading \"%s\" from the part library was stopped: the program was not loaded")
                          : i18n_gettext("ui", "Loading \"%s\" from the part library was stopped: the program was not loaded "
                                               "(the reset interrupted homing: home again first)"),
                    L.title);
    else
        tr_snprintf(text, sizeof text,
                    homed ? i18n_gettext("ui", "Loading example \"%s\" was stopped: the program was not loaded")
                          : i18n_gettext("ui", "Loading example \"%s\" was stopped: the program was not loaded (the reset "
                                               "interrupted homing: home again first)"),
                    title_shown());
    note(text);
}
