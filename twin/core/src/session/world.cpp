// World persistence. The folder holds "world.json" (written by hand in a fixed order), the
// workpiece's cuts in "stock.snap" and the EEPROM written through to "eeprom.bin". A saved file
// that cannot be restored is kept aside under a time stamp before anything writes over it.
#include "session/world.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/geom.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "session/job.h"
#include "sim/rtc.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "stock/wear.h"

// Written into world.json as "version"; load checks only the "world" member, so this text is never
// compared on reading.
static const char VERSION[] = "1.2.1";
// The files a reset at open and a discard at close remove; window.txt is not among them and is
// removed on its own at close.
static const char *const SAVED_FILES[] = {"world.json", "stock.snap", "eeprom.bin", "eeprom-kernel.bin"};

// The state of the one open world; world_open clears all of it and takes the folder's lock,
// world_close releases the lock.
static struct {
    char dir[1024];
    // The full path of eeprom.bin, set before load runs and handed out by world_eeprom while the
    // world is open.
    char eeprom[1100];
    // loaded is set only once load has read a world.json whose "world" is 1; discard makes
    // world_close delete the files instead of saving.
    bool open, loaded, discard;
    bool hold;   // a saved file could not be kept aside: nothing is written over it
    // The save time from the loaded file; world_save_now replaces it with written_at, while the
    // autosave leaves it alone.
    char saved_at[32];
    char written_at[32];   // the time the last save wrote
    // Seconds the machine was off before this session, used to cool the thermal state and advance
    // the real-time clock.
    double off_s;
    plat_lockfile *lock;
    // Odometer totals read from the file; world_odometer adds this session's steps, reversals and
    // spindle time to them.
    double saved_travel[3], saved_rev[3], saved_spindle_h, saved_on_h;
    int64_t steps[3];
    uint64_t rev[3];
    // The last step direction per axis; 0 until the first step, so that step never counts as a
    // reversal.
    int last_dir[3];
    double spindle_s;
    // WORLD_LOST_* bits for the parts that could not be restored.
    int lost;
    // The name of the file most recently kept aside, without its folder, handed out by world_lost.
    char kept[300];
    probe_cal pcal;
    bool have_pcal;
} W;

// The autosave's view of what was saved last.
static struct {
    // armed stays false until a call after virtual time has started; hash and cuts are the
    // baseline that later states are compared with; the snap fields describe the stock.snap
    // written in this session.
    bool armed, resting, checked, snapped;
    double rest_since, last_check;
    uint64_t hash, cuts, snap_cuts;
    int32_t snap_setup;
} A;

// The folder whose lock was refused. It lives outside W, so the next world_open does not clear it.
static char g_refused[1024];

// Each byte is XORed into h and h is multiplied, so a result can be passed back in as the seed of
// the next call. change_hash relies on this to hash its fields piece by piece; with n 0, h comes
// back unchanged.
uint64_t world_hash(const void *bytes, size_t n, uint64_t h)
{
    const uint8_t *p = (const uint8_t *)bytes;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// Joins the folder and a file name; snprintf cuts off a result that does not fit size.
static void path_of(char *out, size_t size, const char *name) { snprintf(out, size, "%s/%s", W.dir, name); }

// The lock's name hashes the folder's resolved path: "W", "./W" and its absolute path are one
// world. A folder that cannot be resolved is hashed as given.
static void lock_name(const char *dir, char *name, size_t size)
{
    // realpath fails for a folder that does not exist yet. world_open makes the folder before it
    // names the lock, but world_in_use may be asked about one that is missing.
    char real[PATH_MAX];
    const char *path = realpath(dir, real) ? real : dir;
    // The name is a fixed prefix plus 16 hex digits of the path's hash, so it fits the 64-byte
    // buffers its callers pass.
    snprintf(name, size, "FerrowvaleStudioWorld%016llx",
             (unsigned long long)world_hash(path, strlen(path), WORLD_HASH0));
}

static const char *last_part(const char *path)
{
    // The text after the last slash, or the whole path when it has none.
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// ---- keeping files aside ----------------------------------------------------------------------

static void local_stamp(char *out, size_t size)
{
    // The stamp is local time; when the conversion or the formatting fails, the raw epoch seconds
    // are used instead.
    time_t now = (time_t)plat_utc();
    struct tm t;
    if (!localtime_r(&now, &t) || !strftime(out, size, "%Y%m%d-%H%M%S", &t))
        snprintf(out, size, "%lld", (long long)now);
}

// Keeps a file of the folder under "<prefix>-<stamp><ext>" ("-2" to "-99" when taken), moved or
// copied. True when done or when there is no such file; a full set of names fails rather than
// writing over a file kept before.
static bool aside(const char *name, const char *prefix, const char *ext, bool copy)
{
    // A missing file counts as success, so callers can keep aside files that may not exist without
    // checking first.
    char from[1100], to[1200], stamp[40];
    path_of(from, sizeof from, name);
    if (!plat_file_exists(from)) return true;
    local_stamp(stamp, sizeof stamp);
    snprintf(to, sizeof to, "%s/%s-%s%s", W.dir, prefix, stamp, ext);
    // The plain stamped name is tried first, then "-2" up to "-99". Once all of them are taken,
    // free_name stays false and the call fails.
    bool free_name = !plat_file_exists(to);
    for (int n = 2; !free_name && n <= 99; n++) {
        snprintf(to, sizeof to, "%s/%s-%s-%d%s", W.dir, prefix, stamp, n, ext);
        free_name = !plat_file_exists(to);
    }
    // A move is tried first unless copy is asked. When rename fails, or a copy was asked,
    // plat_copy_new writes the copy, leaving the original in place.
    bool ok = free_name && ((!copy && plat_rename(from, to)) || plat_copy_new(from, to));
    if (!ok) {
        // TRANSLATORS: a file of the world and the name it should have been kept under.
        tr_complain(i18n_gettext("twin", "world: %s could not be kept as %s"), from, to);
        return false;
    }
    tr_complain(i18n_gettext("twin", "world: %s kept as %s"), from, to);
    // Only the latest name is remembered, so when two files are kept aside, world_lost reports the
    // second.
    snprintf(W.kept, sizeof W.kept, "%s", last_part(to));
    return true;
}

// ---- the set-up in its "place" form ---------------------------------------------------------------

// The set-up in force as the set-up command that places it again; false when there is none.
static bool setup_place(jb_buf *out)
{
    // No set-up in force makes the caller write null for "setup".
    const setup_spec_t *now = setup_current();
    if (!now) return false;
    // setup_format writes into a static buffer; a result that is empty or fills the buffer is
    // refused, so cut-off text never reaches the JSON.
    static char text[1600];
    int n = setup_format(now, "place", text, sizeof text);
    if (n <= 0 || (size_t)n >= sizeof text) return false;
    // The text goes into the JSON unquoted, and restore_work accepts it back only as an object.
    jb_puts(out, text);
    return true;
}

// ---- opening -------------------------------------------------------------------------------

static bool finite3(json_node *a, double v[3])
{
    // Needs exactly three finite numbers; on false, v may already hold some of them.
    if (!a || a->kind != JSON_ARRAY || a->count != 3) return false;
    for (int k = 0; k < 3; k++) {
        json_node *x = a->items[k];
        if (x->kind != JSON_NUMBER || !std::isfinite(x->number)) return false;
        v[k] = x->number;
    }
    return true;
}

static void restore_pos(json_node *root)
{
    // With no "pos" at all, the power-on position stays as it is and nothing is marked lost.
    json_node *pos = json_get(root, "pos");
    if (!pos) return;
    double v[3];
    bool ok = finite3(pos, v);
    // Each axis may lie up to 1 beyond its hard stops: with a maximum of 300, a saved 301 is
    // accepted and 301.5 makes all three axes start at the power-on position.
    for (int a = 0; ok && a < 3; a++)
        ok = v[a] >= plant_cfg.hard_stop_min[a] - 1 && v[a] <= plant_cfg.hard_stop_max[a] + 1;
    if (ok) {
        for (int a = 0; a < 3; a++) plant_cfg.power_on_pos[a] = v[a];
        return;
    }
    tr_complain("%s", i18n_gettext("twin", "world: the axes' position is not one the machine can be at: they "
                                           "start at the power-on position"));
    W.lost |= WORLD_LOST_POS;
}

static void restore_tool(json_node *root)
{
    // Wear is restored before the tool is set. An empty tool spec leaves the current tool and is
    // not counted as a loss.
    if (json_node *wear = json_get(root, "wear")) wear_restore(wear);
    const char *tool = json_str(json_get(root, "tool"), "");
    char why[400];
    if (*tool && !stock_set_tool(tool, why, sizeof why)) {
        // TRANSLATORS: the tool's specification and why it was refused.
        tr_complain(i18n_gettext("twin", "world: the tool %s: %s"), tool, why);
        W.lost |= WORLD_LOST_TOOL;
    }
}

static void restore_work(json_node *root)
{
    // A missing or non-object "setup" restores neither the set-up nor the cuts, and nothing is
    // marked lost.
    json_node *setup = json_get(root, "setup");
    if (!setup || setup->kind != JSON_OBJECT) return;
    jb_buf b = {};
    // The parsed object is turned back into text, because setup_restore takes the set-up as text.
    jb_json(&b, setup);
    char why[400];
    bool ok = b.text && setup_restore(b.text, why, sizeof why);
    if (!b.text) snprintf(why, sizeof why, "out of memory");
    jb_free(&b);
    // A refused set-up returns before the cuts, which belong to that set-up.
    if (!ok) {
        tr_complain(i18n_gettext("twin", "world: the setup: %s"), why);
        W.lost |= WORLD_LOST_SETUP;
        return;
    }
    json_node *cells = json_get(root, "cells");
    // Cuts are restored only when the file says "cells": true and the restored set-up made the
    // stock active.
    if (!cells || cells->kind != JSON_BOOL || !cells->flag || !stock_active()) return;
    char snap[1100];
    path_of(snap, sizeof snap, "stock.snap");
    if (stock_restore(snap, why, sizeof why)) return;
    tr_complain(i18n_gettext("twin", "world: the workpiece's cuts: %s"), why);
    W.lost |= WORLD_LOST_CUTS;
    // The unreadable snapshot is moved away, not copied, so the next save writes a fresh one. If
    // it cannot be moved, hold blocks every later save.
    if (!aside("stock.snap", "stock-unreadable", ".snap", false)) W.hold = true;
}

// A numeric member of n, or def when the member is missing or not a number.
static double member(json_node *n, const char *key, double def) { return json_num(json_get(n, key), def); }

static void restore_thermal(json_node *root)
{
    if (json_node *th = json_get(root, "thermal")) {
        // The indexes match world_save: 5 ambient, 4 frame, 0 to 2 the screws, 3 the spindle. Each
        // missing member keeps the current value.
        geom_set_thermal(5, member(th, "ambient", geom_thermal_get(5)));
        geom_set_thermal(4, member(th, "frame", geom_thermal_get(4)));
        json_node *screws = json_get(th, "screws");
        for (int a = 0; a < 3; a++) geom_set_thermal(a, json_num(json_at(screws, (size_t)a), geom_thermal_get(a)));
        geom_set_thermal(3, member(th, "spindle_um", geom_thermal_get(3)));
        double t, offset;
        stock_part_thermal(&t, &offset);
        stock_set_part_thermal(member(th, "part_heat", t), member(th, "part_offset", offset));
    }
    // Cooling for the time off runs even when the file has no "thermal" object.
    if (W.off_s > 0) {
        geom_thermal_cool(W.off_s);
        stock_part_cool(W.off_s);
    }
}

static void restore_rest(json_node *root)
{
    json_node *table = json_get(root, "tool_table");
    if (table && table->kind == JSON_OBJECT) job_tool_table_json(table);
    json_node *autos = json_get(root, "tool_auto");
    if (autos && autos->kind == JSON_BOOL) job_tool_auto(autos->flag);
    json_node *rtc = json_get(root, "rtc");
    // The clock goes on by the time off, cut to whole seconds: a saved 5000 with an off_s of 12.7
    // becomes 5012.
    if (rtc && rtc->kind == JSON_NUMBER && std::isfinite(rtc->number))
        rtc_write((int64_t)rtc->number + (int64_t)W.off_s);
    // Without an "odometer" object, the saved totals stay at the zeros world_open set.
    if (json_node *odo = json_get(root, "odometer")) {
        for (int a = 0; a < 3; a++) {
            W.saved_travel[a] = json_num(json_at(json_get(odo, "travel_mm"), (size_t)a), 0);
            W.saved_rev[a] = json_num(json_at(json_get(odo, "reversals"), (size_t)a), 0);
        }
        W.saved_spindle_h = member(odo, "spindle_h", 0);
        W.saved_on_h = member(odo, "on_h", 0);
    }
    json_node *pc = json_get(root, "probe_cal");
    // A calibration is taken only when its r_eff is positive; its model defaults to the empty
    // string.
    if (pc && pc->kind == JSON_OBJECT && member(pc, "r_eff", 0) > 0) {
        probe_cal c;
        probe_cal_read(pc, &c, "");
        world_probe_cal_set(&c);
    }
}

// A file that cannot be read at all discards every part.
static void unreadable(const char *why)
{
    // TRANSLATORS: the world's folder and why its saved state cannot be read.
    tr_complain(i18n_gettext("twin", "the world in %s cannot be read (%s): the machine starts from the factory state"),
                W.dir, why);
    W.lost = WORLD_LOST_ALL;
    // Both files are moved rather than copied, so the next save starts from the factory state. If
    // either move fails, the world is held and never saved over.
    if (!aside("world.json", "world-unreadable", ".json", false)) W.hold = true;
    if (!aside("stock.snap", "stock-unreadable", ".snap", false)) W.hold = true;
}

// Reads world.json part by part; what cannot be restored is reported and the file kept aside.
static void load(int skip, double off_s)
{
    // When world.json does not exist, loaded stays false and the factory state stands.
    char path[1100], why[400];
    path_of(path, sizeof path, "world.json");
    if (!plat_file_exists(path)) return;
    json_node *root = json_load(path, why, sizeof why);
    // A file that parses but lacks "world": 1 is treated as unreadable, with its own reason.
    if (root && json_num(json_get(root, "world"), 0) != 1) snprintf(why, sizeof why, "%s", i18n_gettext("twin", "not a world"));
    if (!root || json_num(json_get(root, "world"), 0) != 1) {
        json_free(root);
        unreadable(why);
        return;
    }
    double now = plat_utc(), saved = member(root, "saved_epoch", -1);
    // A given off_s of 0 or more wins; otherwise a saved_epoch in the past gives the gap. A save
    // 1000 s ago gives 1000; a missing or future epoch gives 0.
    W.off_s = off_s >= 0 ? off_s : saved >= 0 && saved <= now ? now - saved : 0;
    snprintf(W.saved_at, sizeof W.saved_at, "%s", json_str(json_get(root, "saved_at"), ""));
    // skip bits leave out the position, tool or work. Thermal and the rest are always restored.
    if (!(skip & WORLD_SKIP_POS)) restore_pos(root);
    if (!(skip & WORLD_SKIP_TOOL)) restore_tool(root);
    if (!(skip & WORLD_SKIP_WORK)) restore_work(root);
    restore_thermal(root);
    restore_rest(root);
    json_free(root);
    // After a partial loss, world.json is copied aside and stays in place until the next save
    // writes over it.
    if (W.lost && !aside("world.json", "world", ".json", true)) W.hold = true;
    W.loaded = true;
}

bool world_open(const char *dir, bool reset, int skip, char *err, size_t size, double off_s)
{
    // A lock still held from an earlier open is released before the state is cleared; g_refused
    // survives the clearing.
    if (W.lock) plat_instance_unlock(W.lock);
    W = {};
    A = {};
    snprintf(W.dir, sizeof W.dir, "%s", dir);
    // A folder name too long for W.dir is refused rather than opened under a cut-off name.
    if (strlen(dir) >= sizeof W.dir || !plat_mkdir(dir)) {
        // TRANSLATORS: %s is a folder.
        tr_snprintf(err, size, i18n_gettext("twin", "cannot make the folder %s"), dir);
        return false;
    }
    char name[64];
    lock_name(W.dir, name, sizeof name);
    W.lock = plat_instance_lock(name);
    // Another process holds this folder, under any spelling of its path, since the lock name comes
    // from the resolved path.
    if (!W.lock) {
        snprintf(g_refused, sizeof g_refused, "%s", W.dir);
        tr_snprintf(err, size, i18n_gettext("twin", "another session has the world in %s open"), W.dir);
        return false;
    }
    char path[1100];
    for (const char *f : SAVED_FILES)
        if (reset) path_of(path, sizeof path, f), plat_remove(path);
    W.open = true;
    path_of(W.eeprom, sizeof W.eeprom, "eeprom.bin");
    load(skip, off_s);
    return true;
}

// ---- saving ---------------------------------------------------------------------------------

// "cells": the workpiece's cuts in stock.snap, written anew unless asked not to and one stands.
static bool save_cells(bool new_snap)
{
    // With no active stock, the snapshot is deleted and "cells" is written false.
    char snap[1100], why[1400];
    path_of(snap, sizeof snap, "stock.snap");
    if (!stock_active()) {
        plat_remove(snap);
        return false;
    }
    // When asked not to write anew and a snapshot exists, that snapshot is kept as the one "cells"
    // refers to.
    if (!new_snap && plat_file_exists(snap)) return true;
    stock_snap_info_t info;
    if (!stock_snapshot(snap, &info, why, sizeof why)) {
        tr_complain(i18n_gettext("twin", "world: the workpiece's cuts not saved (%s)"), why);
        return false;
    }
    // These record what the file now holds, so the autosave can tell whether a new snapshot is
    // needed.
    A.snapped = true;
    A.snap_cuts = stock_cut_count();
    A.snap_setup = setup_version();
    return true;
}

static void put_text(jb_buf *b)
{
    // Writes the members up to "setup", leaving the object open for world_save to finish.
    // written_at gets the same UTC text, which is empty when gmtime_r fails.
    time_t now = (time_t)plat_utc();
    struct tm t;
    char utc[32] = "";
    if (gmtime_r(&now, &t)) strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &t);
    memcpy(W.written_at, utc, sizeof W.written_at);
    jb_putf(b, "{\n \"world\": 1,\n \"saved_at\": \"%s\",\n \"saved_epoch\": %.0f,\n \"version\": \"%s\",\n", utc,
            (double)now, VERSION);
    jb_putf(b, " \"pos\": [%.6f, %.6f, %.6f],\n \"tool\": ", plant_pos(0), plant_pos(1), plant_pos(2));
    jb_str(b, stock_tool_spec());
    jb_puts(b, ",\n \"tool_table\": {");
    const char *sep = "";
    // Only table slots 1 to 99 are written, and empty ones are left out.
    for (int t = 1; t < 100; t++)
        if (const char *spec = job_tool_table_get(t)) {
            jb_putf(b, "%s\"%d\": ", sep, t);
            jb_str(b, spec);
            sep = ", ";
        }
    jb_putf(b, "},\n \"tool_auto\": %s,\n \"wear\": ", job_tool_auto_on() ? "true" : "false");
    wear_save(b);
    jb_puts(b, ",\n \"setup\": ");
    if (!setup_place(b)) jb_puts(b, "null");
}

static bool world_save(bool new_snap, char *err, size_t size)
{
    char path[1100];
    path_of(path, sizeof path, "world.json");
    // While held, nothing is written, world.json and stock.snap included.
    if (W.hold) {
        // TRANSLATORS: %s is the world's folder.
        tr_snprintf(err, size, i18n_gettext("twin", "the saved world in %s could not be kept aside, so nothing is "
                                                    "written over it"), W.dir);
        return false;
    }
    jb_buf b = {};
    put_text(&b);
    // save_cells runs here, so the snapshot is written before world.json, which names it.
    jb_putf(&b, ",\n \"cells\": %s,\n", save_cells(new_snap) ? "true" : "false");
    double heat, offset;
    stock_part_thermal(&heat, &offset);
    jb_putf(&b,
            " \"thermal\": {\"screws\": [%.6f, %.6f, %.6f], \"spindle_um\": %.6f, \"frame\": %.6f, \"ambient\": %.6f, "
            "\"part_heat\": %.6f, \"part_offset\": %.6f},\n",
            geom_thermal_get(0), geom_thermal_get(1), geom_thermal_get(2), geom_thermal_get(3), geom_thermal_get(4),
            geom_thermal_get(5), heat, offset);
    jb_putf(&b, " \"rtc\": %lld,\n", (long long)rtc_now());
    if (W.have_pcal) {
        const probe_cal &c = W.pcal;
        jb_putf(&b,
                " \"probe_cal\": {\"ball_d\": %.6f, \"r_eff\": %.6f, \"lobing\": %.6f, \"phase_deg\": %.4f, \"ring_d\": "
                "%.6f, \"max_dev\": %.6f, \"when\": ",
                c.ball_d, c.r_eff, c.lobing, c.phase_deg, c.ring_d, c.max_dev);
        jb_str(&b, c.when);
        jb_puts(&b, ", \"by\": ");
        jb_str(&b, c.by);
        jb_puts(&b, ", \"model\": ");
        jb_str(&b, c.model);
        jb_puts(&b, "},\n");
    }
    world_odo_t o;
    world_odometer(&o);
    jb_putf(&b,
            " \"odometer\": {\"travel_mm\": [%.3f, %.3f, %.3f], \"reversals\": [%.0f, %.0f, %.0f], \"spindle_h\": %.6f, "
            "\"on_h\": %.6f}\n}\n",
            o.travel_mm[0], o.travel_mm[1], o.travel_mm[2], o.reversals[0], o.reversals[1], o.reversals[2], o.spindle_h,
            o.on_h);
    // A null text means the buffer could not grow, and it counts as a failed write.
    bool ok = b.text && plat_write_file(path, b.text, b.len, nullptr);
    jb_free(&b);
    if (!ok) tr_snprintf(err, size, i18n_gettext("twin", "cannot write %s"), path);
    return ok;
}

bool world_close(char *err, size_t size)
{
    // Closing a world that is not open succeeds and does nothing.
    if (!W.open) return true;
    char path[1100];
    bool ok = true;
    // A discarded world deletes its saved files. Otherwise close always writes a fresh snapshot
    // with the save.
    if (W.discard) {
        for (const char *f : SAVED_FILES) path_of(path, sizeof path, f), plat_remove(path);
    } else {
        ok = world_save(true, err, size);
    }
    // window.txt goes in both cases, and the lock is released even when the save failed; the
    // result reports only the save.
    path_of(path, sizeof path, "window.txt");
    plat_remove(path);
    plat_instance_unlock(W.lock);
    W.lock = nullptr;
    W.open = false;
    return ok;
}

void world_discard(void) { W.discard = true; }

// ---- autosave -------------------------------------------------------------------------------

static void hash_i64(uint64_t *h, int64_t v)
{
    // Bytes are fed least significant first, so the hash does not depend on the host's byte order.
    uint8_t b[8];
    for (int k = 0; k < 8; k++) b[k] = (uint8_t)((uint64_t)v >> (8 * k));
    *h = world_hash(b, 8, *h);
}

static void hash_i32(uint64_t *h, int32_t v)
{
    uint8_t b[4];
    for (int k = 0; k < 4; k++) b[k] = (uint8_t)((uint32_t)v >> (8 * k));
    *h = world_hash(b, 4, *h);
}

// The terminating nul is hashed too, so "ab" then "c" differs from "a" then "bc".
static void hash_text(uint64_t *h, const char *s) { *h = world_hash(s, strlen(s) + 1, *h); }

// What a save would keep, apart from the cuts, which count on their own.
static uint64_t change_hash(void)
{
    // Thermal state, wear, the clock and the odometer are left out, so a change to them alone
    // starts no autosave.
    uint64_t h = WORLD_HASH0;
    // Positions count in hundredths: 10.004 rounds to 1000 and 10.006 to 1001, so smaller moves go
    // unseen.
    for (int a = 0; a < 3; a++) hash_i64(&h, (int64_t)llround(plant_pos(a) * 100));
    hash_text(&h, stock_tool_spec());
    for (int t = 1; t < 100; t++)
        if (const char *spec = job_tool_table_get(t)) {
            hash_i32(&h, t);
            hash_text(&h, spec);
        }
    uint8_t flag = job_tool_auto_on();
    h = world_hash(&flag, 1, h);
    // The set-up counts by its version number, not its content.
    hash_i32(&h, setup_version());
    flag = W.have_pcal;
    h = world_hash(&flag, 1, h);
    if (W.have_pcal) {
        int64_t bits;
        // r_eff is hashed by its bit pattern, so any change to it counts.
        memcpy(&bits, &W.pcal.r_eff, 8);
        hash_i64(&h, bits);
        hash_text(&h, W.pcal.when);
    }
    return h;
}

void world_autosave(bool at_rest, double wall_s)
{
    if (!W.open || W.discard) return;
    if (!A.armed) {
        // The baseline is taken at the first call after virtual time starts, so a state just
        // restored is not saved again at once.
        if (sim.now == 0) return;
        A.armed = true;
        A.hash = change_hash();
        A.cuts = stock_cut_count();
    }
    // Any call not at rest ends the rest, and the next rest starts the two-second wait over.
    if (!at_rest) {
        A.resting = false;
        return;
    }
    if (!A.resting) {
        A.resting = true;
        A.rest_since = wall_s;
    }
    // A save needs 2 s of rest, then checks at most once a second: a rest from 100 s is checked at
    // 102, 103 and so on.
    if (wall_s - A.rest_since < 2 || (A.checked && wall_s - A.last_check < 1)) return;
    A.checked = true;
    A.last_check = wall_s;
    uint64_t h = change_hash(), cuts = stock_cut_count();
    if (h != A.hash || cuts != A.cuts) {
        // A new snapshot is written only when none was written this session, or the cut count or
        // set-up version has changed since the last one.
        bool snap = !A.snapped || cuts != A.snap_cuts || setup_version() != A.snap_setup;
        char err[1400];
        if (!world_save(snap, err, sizeof err))
            tr_complain(i18n_gettext("twin", "world: not saved during the session (%s)"), err);
    }
    // The baseline moves on even when the save failed, so the next attempt waits for a further
    // change.
    A.hash = h;
    A.cuts = cuts;
}

// ---- queries --------------------------------------------------------------------------------

const char *world_dir(void) { return W.open ? W.dir : ""; }
// Null while no world is open.
const char *world_eeprom(void) { return W.open ? W.eeprom : nullptr; }
bool world_loaded(void) { return W.open && W.loaded; }
// Unlike the autosave, this also makes the written time the time the machine resumes from.
bool world_save_now(char *err, size_t size)
{
    if (!W.open) {
        snprintf(err, size, "no machine world is open");
        return false;
    }
    if (!world_save(true, err, size)) return false;
    memcpy(W.saved_at, W.written_at, sizeof W.saved_at);   // what the machine resumes from now
    return true;
}

const char *world_saved_at(void) { return world_loaded() ? W.saved_at : ""; }
double world_off_s(void) { return world_loaded() ? W.off_s : 0; }

// kept points at W.kept, which is empty when nothing was kept aside.
int world_lost(const char **kept)
{
    if (kept) *kept = W.kept;
    return W.lost;
}

void world_lost_parts(int bits, char *out, size_t size)
{
    const struct {
        int bit;
        const char *name;
    } parts[] = {
        {WORLD_LOST_POS, i18n_gettext("twin", "the axes' position")},
        {WORLD_LOST_TOOL, i18n_gettext("twin", "the tool in the spindle")},
        {WORLD_LOST_SETUP, i18n_gettext("twin", "the set-up")},
        {WORLD_LOST_CUTS, i18n_gettext("twin", "the workpiece's cuts")},
    };
    // The names are joined with a translated separator: POS and CUTS give "the axes' position, the
    // workpiece's cuts". Once the text fills out, the rest are dropped.
    if (size) out[0] = 0;
    size_t n = 0;
    for (auto &p : parts) {
        if (!(bits & p.bit) || n >= size) continue;
        n += (size_t)snprintf(out + n, size - n, "%s%s", n ? i18n_gettext("twin", ", ") : "", p.name);
    }
}

void world_summary(FILE *f)
{
    if (!W.open) return;
    // One member with a trailing comma, meant to sit inside a larger object. Only quotes and
    // backslashes in the folder are escaped.
    fputs("  \"world\": {\"dir\": \"", f);
    for (const char *p = W.dir; *p; p++) {
        if (*p == '"' || *p == '\\') fputc('\\', f);
        fputc(*p, f);
    }
    world_odo_t o;
    world_odometer(&o);
    fprintf(f,
            "\", \"loaded\": %s, \"saved_at\": \"%s\", \"off_s\": %.3f, \"discarded\": %s, \"odometer\": {\"travel_mm\": "
            "[%.3f, %.3f, %.3f], \"reversals\": [%.0f, %.0f, %.0f], \"spindle_h\": %.6f, \"on_h\": %.6f}},\n",
            W.loaded ? "true" : "false", world_saved_at(), world_off_s(), W.discard ? "true" : "false", o.travel_mm[0],
            o.travel_mm[1], o.travel_mm[2], o.reversals[0], o.reversals[1], o.reversals[2], o.spindle_h, o.on_h);
}

bool world_in_use(const char *dir)
{
    char name[64], own[64];
    lock_name(dir, name, sizeof name);
    lock_name(W.dir, own, sizeof own);
    // The open world is this session's own, so it is not reported as in use.
    if (W.open && !strcmp(name, own)) return false;
    // A lock taken only to probe is released at once; when it cannot be taken, another session
    // holds the world.
    plat_lockfile *l = plat_instance_lock(name);
    plat_instance_unlock(l);
    return !l;
}

const char *world_refused(void) { return g_refused; }
// Sets the refused folder directly; a null text clears it.
void world_refused_test(const char *text) { snprintf(g_refused, sizeof g_refused, "%s", text ? text : ""); }

bool world_window_note(unsigned long long window_id)
{
    if (!W.open) return false;
    char path[1100], text[64];
    path_of(path, sizeof path, "window.txt");
    // Id 0 removes the note; it succeeds when the file is gone, whether or not it was there.
    if (!window_id) return plat_remove(path) || !plat_file_exists(path);
    // The note is "<pid> <window id>", as world_window_of reads it back.
    int n = snprintf(text, sizeof text, "%lu %llu\n", (unsigned long)plat_pid(), window_id);
    return plat_write_file(path, text, (size_t)n, nullptr);
}

bool world_window_of(const char *dir, unsigned long *pid, unsigned long long *window_id)
{
    char path[1100];
    snprintf(path, sizeof path, "%s/window.txt", dir);
    int why = 0;
    FILE *f = plat_fopen_regular(path, true, &why);
    if (!f) return false;
    unsigned long p = 0;
    unsigned long long w = 0;
    // Both numbers must be present and nonzero; on failure pid and window_id stay untouched.
    bool ok = fscanf(f, "%lu %llu", &p, &w) == 2 && p && w;
    fclose(f);
    if (ok) *pid = p, *window_id = w;
    return ok;
}

// Nothing in the twin writes a note for the window yet.
const char *world_note(void) { return nullptr; }

void probe_cal_read(json_node *pc, probe_cal *out, const char *model_def)
{
    *out = probe_cal{};
    out->ball_d = member(pc, "ball_d", 0);
    out->r_eff = member(pc, "r_eff", 0);
    out->lobing = member(pc, "lobing", 0);
    out->phase_deg = member(pc, "phase_deg", 0);
    out->ring_d = member(pc, "ring_d", 0);
    out->max_dev = member(pc, "max_dev", 0);
    snprintf(out->when, sizeof out->when, "%s", json_str(json_get(pc, "when"), ""));
    snprintf(out->by, sizeof out->by, "%s", json_str(json_get(pc, "by"), ""));
    snprintf(out->model, sizeof out->model, "%s", json_str(json_get(pc, "model"), model_def));
}

void world_probe_cal_set(const probe_cal *cal)
{
    // A null cal clears the calibration, which the next save then leaves out.
    W.have_pcal = cal != nullptr;
    W.pcal = cal ? *cal : probe_cal{};
}

bool world_probe_cal(probe_cal *out)
{
    // out may be null to ask only whether a calibration is held.
    if (W.have_pcal && out) *out = W.pcal;
    return W.have_pcal;
}

// ---- the odometer ---------------------------------------------------------------------------

void world_odo_step(int axis, int dir, int)
{
    if (axis < 0 || axis > 2) return;
    // Every step counts as travel whatever its direction. A reversal is a step against the
    // previous nonzero direction: +1, +1, -1, +1 gives 2.
    W.steps[axis]++;
    if (W.last_dir[axis] && dir != W.last_dir[axis]) W.rev[axis]++;
    W.last_dir[axis] = dir;
}

void world_odo_spindle(double s) { W.spindle_s += s; }

void world_odometer(world_odo_t *o)
{
    for (int a = 0; a < 3; a++) {
        double spm = plant_cfg.steps_per_mm[a];
        // 1600 steps at 800 steps per mm add 2 mm; an axis without steps per mm adds no travel.
        o->travel_mm[a] = W.saved_travel[a] + (spm > 0 ? (double)W.steps[a] / spm : 0);
        o->reversals[a] = W.saved_rev[a] + (double)W.rev[a];
    }
    o->spindle_h = W.saved_spindle_h + W.spindle_s / 3600;
    // Hours on come from virtual ticks, not the wall clock.
    o->on_h = W.saved_on_h + (double)sim.now / (double)SIM_HZ / 3600;
}

// ---- the input log --------------------------------------------------------------------------

void world_head(void (*line)(const char *text), const char *log_path)
{
    // Nothing is written for a world that was not loaded, so a replay of such a log keeps its own
    // starting state.
    if (!world_loaded()) return;
    char text[1400];
    snprintf(text, sizeof text, "# world %s off %.3f", W.saved_at[0] ? W.saved_at : "-", W.off_s);
    line(text);
    const double *p = plant_cfg.power_on_pos;
    snprintf(text, sizeof text, "# pos0 %.6f %.6f %.6f", p[0], p[1], p[2]);
    line(text);
    // The cuts go beside the log as "<log>.stock"; when the snapshot fails, the line is left out
    // and the reason reported.
    if (log_path && stock_active()) {
        char snap[1200], why[400];
        snprintf(snap, sizeof snap, "%s.stock", log_path);
        stock_snap_info_t info;
        if (stock_snapshot(snap, &info, why, sizeof why)) {
            snprintf(text, sizeof text, "# stock-cells %s", last_part(snap));
            line(text);
        } else {
            tr_complain("%s", why);
        }
    }
    // %.9g keeps enough digits for a replay to start from nearly the same thermal state.
    snprintf(text, sizeof text, "# thermal %.9g %.9g %.9g %.9g %.9g %.9g", geom_thermal_get(0), geom_thermal_get(1),
             geom_thermal_get(2), geom_thermal_get(3), geom_thermal_get(4), geom_thermal_get(5));
    line(text);
    double heat, offset;
    stock_part_thermal(&heat, &offset);
    snprintf(text, sizeof text, "# part %.9g %.9g", heat, offset);
    line(text);
    snprintf(text, sizeof text, "# rtc %lld", (long long)rtc_now());
    line(text);
}

// The snapshot a log names is looked for beside the log only, so a log cannot point the replay
// at files elsewhere.
static void head_cells(const char *name, const char *log_path)
{
    char path[1400], why[400];
    // Only the base name of the named file is used, joined to the log's folder; a log path without
    // a slash looks in the current folder.
    const char *slash = log_path ? strrchr(log_path, '/') : nullptr;
    if (slash)
        snprintf(path, sizeof path, "%.*s/%s", (int)(slash - log_path), log_path, last_part(name));
    else
        snprintf(path, sizeof path, "%s", last_part(name));
    // When that file is missing, the "<log>.stock" name world_head writes is tried.
    if (!plat_file_exists(path) && log_path) snprintf(path, sizeof path, "%s.stock", log_path);
    if (!stock_restore(path, why, sizeof why)) tr_complain("%s", why);
}

bool world_head_line(const char *line, const char *log_path)
{
    double v[6];
    long long n;
    // The world line carries only information and is accepted without effect.
    if (!strncmp(line, "# world ", 8)) return true;
    if (sscanf(line, "# pos0 %lf %lf %lf", &v[0], &v[1], &v[2]) == 3) {
        for (int a = 0; a < 3; a++) plant_cfg.power_on_pos[a] = v[a];
        return true;
    }
    if (!strncmp(line, "# stock-cells ", 14)) {
        head_cells(line + 14, log_path);
        return true;
    }
    if (sscanf(line, "# thermal %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        // The ambient is set before the other five, the same order restore_thermal uses.
        geom_set_thermal(5, v[5]);
        for (int k = 0; k < 5; k++) geom_set_thermal(k, v[k]);
        return true;
    }
    if (sscanf(line, "# part %lf %lf", &v[0], &v[1]) == 2) {
        stock_set_part_thermal(v[0], v[1]);
        return true;
    }
    if (sscanf(line, "# rtc %lld", &n) == 1) {
        // The clock is set as logged, with no time off added, because world_head logged it after
        // any advance.
        rtc_write((int64_t)n);
        return true;
    }
    // A line this code does not know is left to the caller.
    return false;
}
