// The CAM job page's model: its one record, start and end, the tick with its fixed order of work,
// the status line, the version strip and the watch for newer kept versions of the job.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cam/cam_import.h"
#include "cam/cam_store.h"
#include "cam/cam_summary.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "studio_cam/scm_internal.h"
#include "studio_cam/scm_port.h"

// The page's one record; every function in this file reads or writes it, and scm_init must fill it
// before scm_poll or scm_view do any work.
scm_state_t scm_c;

// Holds the window's callbacks; scm_port_get hands out its address for filling, and each wrapper
// below checks its callback before calling, so an unset one gives 0, an empty string or false.
static scm_port scm_state_port;
scm_port *scm_port_get(void) { return &scm_state_port; }
int32_t scm_outline(void) { return scm_state_port.sm_outline ? scm_state_port.sm_outline() : 0; }
int32_t scm_generated(void) { return scm_state_port.sgn_generated ? scm_state_port.sgn_generated() : 0; }
// Gives an empty string both when no callback is set and when the callback returns null, so
// callers never see null.
const char *scm_setup_json(void) {
    const char *t = scm_state_port.sed_setup_json ? scm_state_port.sed_setup_json() : nullptr;
    return t ? t : "";
}
static bool scm_state_busy(void) { return scm_state_port.sgn_tool_busy && scm_state_port.sgn_tool_busy(); }
static bool scm_state_checking(void) { return scm_state_port.sgn_checking && scm_state_port.sgn_checking(); }

const char *setup_doc(void) { return scm_c.setup_doc; }
// Empty until scm_poll has stored a twin.
const char *tool_spec(void) { return scm_c.twin ? scm_c.twin->tool_spec : ""; }

// The tool's display name; the specification itself when the window gives none.
const char *tool_label(const char *spec) {
    if (!spec || !spec[0]) return "";
    const char *name = scm_state_port.sm_tool_name ? scm_state_port.sm_tool_name(spec) : nullptr;
    return name && name[0] ? name : spec;
}

// The out-values are cleared first, so a caller sees 0 and false even when nullptr comes back;
// rows 0 to 15 are asked for, and any other row gives nullptr without calling the window.
const char *tool_row(int row, int *number, bool *current) {
    *number = 0, *current = false;
    if (!scm_state_port.sm_tool_table || row < 0 || row >= 16) return nullptr;
    return scm_state_port.sm_tool_table(row, number, current);
}

// Loads the named shape from the store and summarises it; fails on an empty name, on a load that
// returns 0 or less, or on a failed summary, and then leaves box untouched; on success box holds
// xmin, ymin, xmax, ymax.
bool shape_box(const char *name, double box[4]) {
    if (!name || !name[0]) return false;
    cam_shape_t shape;
    cam_shape_init(&shape);
    char err[300];
    cam_summary_t sum;
    bool ok = cam_store_load(name, 0, &shape, err, sizeof err) > 0 && cam_shape_summary(&shape, &sum, err, sizeof err);
    // Freed before ok is checked, so the shape is released on both paths; only the summary's box
    // is used after this.
    cam_shape_free(&shape);
    if (!ok) return false;
    box[0] = sum.bbox.xmin, box[1] = sum.bbox.ymin, box[2] = sum.bbox.xmax, box[3] = sum.bbox.ymax;
    return true;
}

// Truncates to n-1 bytes and always ends with a zero byte; n of 0 writes nothing and a null text
// counts as empty. Example: n 4 and text "ab" followed by a two-byte character gives len 4, cut to
// 3, which lands on a continuation byte, so 2 bytes "ab" are kept.
void copy(char *dst, size_t n, const char *text) {
    if (!n) return;
    if (!text) text = "";
    size_t len = strlen(text);
    if (len >= n) {
        len = n - 1;
        // Step back over continuation bytes so a character is never split.
        while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) len--;
    }
    // memmove rather than memcpy, so dst may overlap text.
    memmove(dst, text, len);
    dst[len] = 0;
}

void error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(scm_c.view.error, sizeof scm_c.view.error, fmt, ap);
    va_end(ap);
    // The bump of rev lets the page notice the new message.
    scm_c.view.rev++;
}

// Reads a "Y-M-D" "T" "h:m:s" text as UTC seconds; sscanf ignores anything after the seconds, and
// -1 comes back for null, a short match or a field out of range.
long long iso_utc_c(const char *text) {
    int y, mo, d, h, mi, s;
    if (!text || sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
    // Seconds up to 60 allow a leap second; the day is only checked against 31, not against its
    // month.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return -1;
    struct tm t = {};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    return static_cast<long long>(timegm(&t));
}

// Marks rows and fields stale and moves all three revisions, so the next scm_view rebuilds the
// rows and the page redraws rows and fields.
void job_changed(void) {
    scm_c.view.rev++, scm_c.view.rows_rev++, scm_c.view.fields_rev++;
    scm_c.rows_stale = scm_c.fields_stale = 1;
}

// Clamps both counts into 0..SCM_OPS and 0..SCM_SETUPS before copying, so a job with a negative or
// oversized count cannot overrun the model's arrays; for example n_ops of -3 copies nothing. It
// does not mark the job changed: callers follow it with job_changed.
void job_give(const scm_job_t *job) {
    int n = job->n_ops < 0 ? 0 : job->n_ops > SCM_OPS ? SCM_OPS : job->n_ops;
    int s = job->n_setups < 0 ? 0 : job->n_setups > SCM_SETUPS ? SCM_SETUPS : job->n_setups;
    memcpy(scm_c.ops, job->ops, sizeof(scm_op_t) * static_cast<size_t>(n));
    memcpy(scm_c.setups, job->setups, sizeof(scm_setup_t) * static_cast<size_t>(s));
    scm_c.n_ops = n, scm_c.n_setups = s;
    scm_c.nest = job->nest;
}

// Copies without clamping, relying on the model's counts having been bounded when they were given.
void job_take(scm_job_t *job) {
    memcpy(job->ops, scm_c.ops, sizeof(scm_op_t) * static_cast<size_t>(scm_c.n_ops));
    memcpy(job->setups, scm_c.setups, sizeof(scm_setup_t) * static_cast<size_t>(scm_c.n_setups));
    job->n_ops = scm_c.n_ops, job->n_setups = scm_c.n_setups;
    job->nest = scm_c.nest;
}

// The host and author are taken on every call; the rest runs only while live is clear, that is on
// the first call or after scm_end.
void scm_init(const scm_host_t *host) {
    if (host) scm_c.host = *host;
    // An absent or empty author falls back to "operator", the name the version code compares
    // against to tell the user's own versions from others.
    const char *author = host && host->author && host->author[0] ? host->author : "operator";
    copy(scm_c.author, sizeof scm_c.author, author);
    if (scm_c.live) return;
    scm_c.live = 1;
    scm_c.selected = -1;
    scm_c.shapes_open = -1;
    scm_c.verify = 1;
    copy(scm_c.program, sizeof scm_c.program, "generated.nc");
    copy(scm_c.view.program_name, sizeof scm_c.view.program_name, "generated.nc");
    scm_c.nest.depth = scm_c.nest.gap = scm_c.nest.margin = -1;
    scm_c.nest.tabs = scm_c.nest.in_holes = -1;
    // Stores the current serials so scm_poll reacts only to later language or locale changes.
    scm_c.i18n_seen = i18n_serial();
    scm_c.loc_seen = loc_serial();
    // The job is marked changed before status_make so the first status line and the first scm_view
    // see a complete, stale-marked model.
    shapes_read();
    job_changed();
    status_make();
}

void scm_end(void) {
    // live is cleared first so scm_poll and scm_view stop working on the record while the four
    // parts are ended.
    scm_c.live = 0;
    gen_end();
    results_end();
    checks_end();
    scenes_end();
}

const scm_view_t *scm_view(void) {
    // Rows are rebuilt lazily here, only when stale; the returned pointer is to the shared view,
    // which later ticks overwrite.
    if (scm_c.live && scm_c.rows_stale) rows_make();
    return &scm_c.view;
}

// A simulation report made from the job as it is now.
static bool scm_state_sim_fresh(void) {
    if (!sim_json() || !sim_line()[0]) return false;
    char *now = job_json_now();
    bool same = now && !strcmp(now, sim_json());
    free(now);
    return same;
}

// Picks the first that holds: checking, laying out while busy, generating, a simulation line for
// the unchanged job, then a count line. Example: 2 setups, 1 operation and the default program
// give "2 setups · 1 operation · generated.nc"; the plural is chosen by the operation count only.
void status_make(void) {
    char line[600];
    if (scm_state_checking())
        copy(line, sizeof line,
             i18n_gettext(nullptr, "Checking the setups on the twin, one after another, each on what the one before left"));
    else if (scm_state_busy() && lay_waiting())
        copy(line, sizeof line, i18n_gettext(nullptr, "Laying the parts out…"));
    else if (scm_state_busy())
        copy(line, sizeof line, i18n_gettext(nullptr, "Generating: the program is made, then tried on a twin set up the same way"));
    else if (scm_state_sim_fresh())
        copy(line, sizeof line, sim_line());
    else if (scm_c.n_setups > 0)
        snprintf(line, sizeof line,
                 i18n_ngettext(nullptr, "%d setups · %d operation · %s", "%d setups · %d operations · %s",
                               static_cast<uint64_t>(scm_c.n_ops)),
                 scm_c.n_setups, scm_c.n_ops, scm_c.program);
    else
        snprintf(line, sizeof line,
                 i18n_ngettext(nullptr, "%d operation · %s", "%d operations · %s", static_cast<uint64_t>(scm_c.n_ops)),
                 scm_c.n_ops, scm_c.program);
    // copy keeps a truncated line from ending in half a character.
    copy(scm_c.view.status, sizeof scm_c.view.status, line);
}

// Builds the version strip in a copy of the view and writes it back, bumping rev, only when some
// byte differs, so rev moves only on real change.
void job_view(void) {
    scm_view_t v = scm_c.view;
    bool same = false;
    // same holds only when a kept version's JSON exists and the current job's JSON equals it.
    if (scm_c.version_json) {
        char *now = scm_job_json();
        same = now && !strcmp(now, scm_c.version_json);
        free(now);
    }
    // An author starting with "ai:" marks a version written by the AI.
    bool by_ai = !strncmp(scm_c.version.author, "ai:", 3);
    v.changed[0] = v.same[0] = 0;
    // The changed and same lines stay empty until version 1 or later has been read.
    if (scm_c.version.number >= 1) {
        char at[48] = "";
        long long t = iso_utc_c(scm_c.version.time);
        // An unreadable time leaves at empty, so the "changed at" text still prints, just without
        // a time.
        if (t >= 0) loc_time(at, sizeof at, false, static_cast<double>(t));
        if (same) {
            const char *fmt = by_ai                                       ? i18n_gettext("cam", "AI changed it at %s")
                              : !strcmp(scm_c.version.author, "operator") ? i18n_gettext("cam", "You changed it at %s")
                                                                          : i18n_gettext("cam", "Changed at %s");
            snprintf(v.changed, sizeof v.changed, fmt, at);
            snprintf(v.same, sizeof v.same, i18n_gettext("cam", "Parameters the same as v%d"), scm_c.version.number);
        } else {
            copy(v.changed, sizeof v.changed, i18n_gettext("cam", "Changed, not generated yet"));
        }
    }
    // Kept across calls; starting at -1 makes the first call always bump checks_rev, and after
    // that it bumps only when freshness flips.
    static int fresh_seen = -1;
    bool fresh = results_fresh();
    if (static_cast<int>(fresh) != fresh_seen) {
        fresh_seen = fresh;
        v.checks_rev++;
    }
    char sig[1100];
    // The signature pairs the twin's setup place with its tool specification; results count as
    // matching the simulation only when taken under the same pair.
    snprintf(sig, sizeof sig, "%s|%s", scm_c.twin ? scm_c.twin->setup.place : "", scm_c.twin ? scm_c.twin->tool_spec : "");
    v.sim_fresh = same && fresh && results_sig()[0] && !strcmp(results_sig(), sig);
    v.can_simulate = !scm_state_busy() && fresh && results_version() > 0;
    // Undo is offered for a pending undo step, or otherwise as a step back to the previous version
    // once there are at least two.
    v.can_undo = scm_c.can_undo || scm_c.version.number >= 2;
    v.undo_tip[0] = 0;
    if (scm_c.can_undo)
        copy(v.undo_tip, sizeof v.undo_tip,
             scm_c.undo_by_ai ? i18n_gettext("cam", "Undo the AI's change (Ctrl+Z)") : i18n_gettext("cam", "Undo (Ctrl+Z)"));
    else if (scm_c.version.number >= 2)
        copy(v.undo_tip, sizeof v.undo_tip, i18n_gettext("cam", "Back to the version before (Ctrl+Z)"));
    v.ai_unchanged = same && by_ai;
    copy(v.title, sizeof v.title, scm_c.version.title);
    copy(v.description, sizeof v.description, scm_c.version.description);
    v.version_no = scm_c.version.number;
    if (memcmp(&v, &scm_c.view, sizeof v)) {
        scm_c.view = v;
        scm_c.view.rev++;
    }
}

// Marks the operations of a newer version that differ from the model's at the same place.
static void scm_state_mark(scm_job_t *job, bool other) {
    for (int i = 0; i < job->n_ops; i++) {
        scm_op_t *o = &job->ops[i];
        bool changed = true;
        if (i < scm_c.n_ops && o->setup == scm_c.ops[i].setup && o->part == scm_c.ops[i].part) {
            char *a = features_json_of(o, 1), *b = features_json_of(&scm_c.ops[i], 1);
            // A JSON that could not be made counts as a change.
            changed = !a || !b || strcmp(a, b) != 0;
            free(a), free(b);
        }
        o->by_ai = other && (changed || (i < scm_c.n_ops && scm_c.ops[i].by_ai));
    }
}

void job_poll(void) {
    // Stamped before any early return, so the two-second throttle in scm_poll counts from every
    // attempt.
    scm_c.polled_at = plat_now();
    int n = cam_job_last(scm_c.program);
    // Any last version number that differs from the one seen counts, not just a greater one; 0 or
    // less means no kept version.
    if (n <= 0 || n == scm_c.version.newest_seen) return;
    scm_c.version.newest_seen = n;
    scm_c.view.newest_version = n;
    scm_c.view.versions_rev++, scm_c.view.checks_rev++;
    // Static, so the next call overwrites it.
    static scm_job_t job;   // large: kept off the stack
    cam_job_meta_t meta = {};
    // Title in the first 328 bytes, description from offset 328.
    char texts[328 + 808], err[200] = "";
    bool read = version_read(n, &job, &meta, texts, err);
    // Anything not written by "operator" counts as another author's version.
    bool other = strcmp(meta.author, "operator") != 0;
    // newest_seen is already updated, so a version that fails to read is not retried; the error is
    // shown only for other authors' versions.
    if (!read) {
        if (other) error("%s", err);
        return;
    }
    // A model with no operations and nesting off has nothing of the user's to lose.
    bool empty = scm_c.n_ops == 0 && !scm_c.nest.on;
    char *a = job_json_of(job.ops, job.n_ops, job.setups, job.n_setups, &job.nest);
    char *b = scm_job_json();
    // The model is kept when the version's JSON could not be made, when the user's own version
    // meets a non-empty model, or when both JSONs are equal. Example: another author's differing
    // version over a non-empty model pushes an undo step, then replaces the model.
    bool keep = !a || (!other && !empty) || (b && !strcmp(a, b));
    free(b);
    if (!keep) {
        if (other && !empty) undo_push(true);
        scm_state_mark(&job, other);
        job_give(&job);
        job_changed();
    }
    // Version details are updated even when the model was kept, so the strip names the newest
    // version.
    scm_c.version.number = n;
    copy(scm_c.version.author, sizeof scm_c.version.author, meta.author);
    copy(scm_c.version.time, sizeof scm_c.version.time, meta.time);
    copy(scm_c.version.title, sizeof scm_c.version.title, texts);
    copy(scm_c.version.description, sizeof scm_c.version.description, texts + 328);
    free(scm_c.version_json);
    // The record takes ownership of a, possibly null, after freeing the previous one; job_view
    // compares the current job against it.
    scm_c.version_json = a;
}

void scm_poll(const bridge_state_t *twin) {
    // busy is sampled at the start of the tick and compared with busy_seen at its end.
    bool busy = scm_state_busy();
    if (!scm_c.live) return;
    scm_c.twin = twin;
    // A null twin leaves setup_doc as it is; tool_spec and the signature then read as empty.
    if (twin) {
        // The place is truncated to setup_doc's size before comparing, so an over-long place does
        // not look changed on every tick.
        char doc[sizeof scm_c.setup_doc];
        copy(doc, sizeof doc, twin->setup.place);
        if (strcmp(doc, scm_c.setup_doc)) {
            memcpy(scm_c.setup_doc, doc, sizeof doc);
            job_changed();
        }
    }
    double now = plat_now();
    // Shapes are re-read at most every 5 seconds and versions polled at most every 2 seconds, both
    // from plat_now.
    if (now - scm_c.shapes_read_at > 5.0) shapes_read();
    if (now - scm_c.polled_at > 2.0) job_poll();
    int32_t outline = scm_outline();
    // The outline serial changing is enough to mark the rows stale; they are rebuilt lazily by
    // scm_view.
    if (outline != scm_c.outline_seen) {
        scm_c.outline_seen = outline;
        scm_c.rows_stale = 1;
        scm_c.view.rev++, scm_c.view.rows_rev++;
    }
    int32_t generated = scm_generated();
    // A new generated serial means a new answer: results are taken before the rows are marked
    // stale so the rebuild sees them.
    if (generated != scm_c.generated_seen) {
        scm_c.generated_seen = generated;
        results_take();
        scm_c.view.results_rev++;
        scm_c.view.rev++, scm_c.view.rows_rev++;
        scm_c.rows_stale = 1;
    }
    checks_take();
    // Layout steps only while nesting is on.
    if (scm_c.nest.on) lay_cycle();
    bool checking = scm_state_checking();
    if (checking != static_cast<bool>(scm_c.checking_seen)) {
        scm_c.checking_seen = checking;
        scm_c.view.checks_rev++;
        scm_c.rows_stale = 1;
        scm_c.view.rev++, scm_c.view.rows_rev++;
    }
    // A language or locale change makes every translated or formatted text stale, so the whole job
    // is marked changed.
    if (i18n_serial() != scm_c.i18n_seen || loc_serial() != scm_c.loc_seen) {
        scm_c.i18n_seen = i18n_serial();
        scm_c.loc_seen = loc_serial();
        job_changed();
    }
    if (busy != static_cast<bool>(scm_c.busy_seen)) {
        scm_c.busy_seen = busy;
        scm_c.view.rev++;
    }
    // Runs last so the strip and status line reflect the results, checks, versions and busy state
    // gathered above in this tick.
    job_view();
    status_make();
}
