// Recent programs and "recent.json", opening program files, the demo program and the example
// parts, the run history, the fits refinement request, the keyboard-shortcuts text and seeking
// in a replay.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "studio/sgn.h"
#include "studio/sm_act.h"
#include "ui/example.h"

sm_runs_state_t sm_hist;
fits_request_t sm_fits;

static bool sm_runs_was_running;

// The file name after the last '/' or '\', cut on a character boundary.
static void sm_runs_base_name(char *dst, size_t size, const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    sm_copy(dst, size, base);
}

// ---- recent programs -----------------------------------------------------------------------------------------------

static char recent[8][400];
// Holds -1 until recent.json has been read once; sm_runs_recent_read uses that to load the file
// only on first use, and sm_recent_forget sets it back to force a new read.
static int recent_count = -1;

// Fails when there is no state directory or when the joined path would not fit in the buffer, so
// callers neither read nor write a shortened path.
static bool sm_runs_recent_path(char *buf, size_t size)
{
    const char *dir = plat_state_dir();
    if (!dir || !*dir) return false;
    return snprintf(buf, size, "%s/recent.json", dir) < (int)size;
}

static void sm_runs_recent_read(void)
{
    // Sets the count to 0 before any reading, so a missing, unreadable or malformed file leaves an
    // empty list and is not tried again until sm_recent_forget.
    if (recent_count >= 0) return;
    recent_count = 0;
    char path[4200];
    if (!sm_runs_recent_path(path, sizeof path)) return;
    char *body = nullptr;
    size_t len = 0;
    if (!plat_read_regular(path, false, &body, &len)) return;
    // Bodies that are empty or longer than 65535 bytes are not parsed; json_get on the resulting
    // null root yields no list, so the loop below adds nothing.
    json_node *root = len >= 1 && len <= 65535 ? json_parse(body, nullptr, 0) : nullptr;
    free(body);
    json_node *list = json_get(root, "programs");
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && recent_count < 8; i++) {
        json_node *p = list->items[i];
        // Skips entries that are not strings, are empty, or would not fit a 400-byte slot with
        // their terminator, and stops at eight entries.
        if (!p || p->kind != JSON_STRING || !p->text[0] || strlen(p->text) >= 400) continue;
        memcpy(recent[recent_count++], p->text, strlen(p->text) + 1);
    }
    json_free(root);
}

static void sm_runs_recent_write(void)
{
    char path[4200], tmp[4300];
    if (!sm_runs_recent_path(path, sizeof path)) return;
    // Writes to a ".tmp" file first and renames it over recent.json only after every byte was
    // written and the close succeeded, so a failed write leaves the old file in place.
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    jb_buf b = {};
    jb_puts(&b, "{\"programs\":[");
    for (int i = 0; i < recent_count; i++) {
        if (i) jb_puts(&b, ",");
        jb_str(&b, recent[i]);
    }
    jb_puts(&b, "]}\n");
    FILE *f = b.text ? fopen(tmp, "wb") : nullptr;
    if (f) {
        bool ok = fwrite(b.text, 1, b.len, f) == b.len;
        if (fclose(f) == 0 && ok) plat_rename(tmp, path);
    }
    jb_free(&b);
}

void sm_recent_forget(void)
{
    recent_count = -1;
}

int sm_recent(const char **paths, int n)
{
    sm_runs_recent_read();
    int k = 0;
    // Copies at most n pointers into the module's own slots; they stay valid only until the list
    // is next changed.
    for (; paths && k < n && k < recent_count; k++) paths[k] = recent[k];
    return k;
}

void sm_recent_add(const char *path)
{
    if (!path || !*path || strlen(path) >= 400) return;
    sm_runs_recent_read();
    int at = -1;
    for (int i = 0; i < recent_count && at < 0; i++)
        if (!strcmp(recent[i], path)) at = i;
    // Chooses how many entries shift down one slot: up to the old copy of the path when it is
    // already listed, else all of them, and when the list is full the eighth is pushed out.
    // Example: path found at 3 moves entries 0 to 2 into 1 to 3, overwriting the old copy, then
    // the path goes to slot 0.
    int last = at >= 0 ? at : (recent_count < 8 ? recent_count : 7);
    memmove(recent[1], recent[0], sizeof recent[0] * (size_t)last);
    memcpy(recent[0], path, strlen(path) + 1);
    // The count grows only for a new path on a list that is not yet full; moving an existing path
    // to the front keeps the count.
    if (at < 0 && recent_count < 8) recent_count++;
    sm_runs_recent_write();
}

void sm_recent_remove(const char *path)
{
    if (!path) return;
    sm_runs_recent_read();
    for (int i = 0; i < recent_count; i++)
        if (!strcmp(recent[i], path)) {
            // Closes the gap by shifting the entries after i up one slot; with 5 entries and i = 1
            // that moves 3 entries.
            memmove(recent[i], recent[i + 1], sizeof recent[0] * (size_t)(recent_count - 1 - i));
            recent_count--;
            sm_runs_recent_write();
            return;
        }
}

void sm_recent_clear(void)
{
    sm_runs_recent_read();
    // Reads first so that a later read cannot bring the old entries back, then writes an empty
    // "programs" array.
    recent_count = 0;
    sm_runs_recent_write();
}

// ---- opening programs, the demo and the examples ---------------------------------------------------------------

static void sm_runs_load(const char *name, const char *text)
{
    sm_send(BRIDGE_JOB_LOAD, 0, 0, name, text ? text : "");
}

bool sm_open_file(const char *path, char *err, size_t size)
{
    if (err && size) err[0] = 0;
    if (!path || !*path) return false;
    FILE *f = fopen(path, "rb");
    // Stays -1 when the file cannot be opened or its end cannot be sought, and then the read below
    // is never tried.
    long long len = -1;
    if (f && fseek(f, 0, SEEK_END) == 0) len = ftell(f);
    if (len > 256LL * 1024 * 1024) {
        fclose(f);
        if (err) sm_fmt(err, size, "%s (larger than 256 MiB)", path);
        return false;
    }
    // Allocates one byte more than the file size for the terminator added after a complete read.
    char *text = len >= 0 && fseek(f, 0, SEEK_SET) == 0 ? (char *)malloc((size_t)len + 1) : nullptr;
    // A short read counts as a failure, so a partly read file is never loaded.
    bool ok = text && fread(text, 1, (size_t)len, f) == (size_t)len;
    if (f) fclose(f);
    if (!ok) {
        free(text);
        // On a read failure the error text is just the path; only the size limit gets its own
        // wording.
        if (err) sm_copy(err, size, path);
        return false;
    }
    text[len] = 0;
    char base[96];
    // Only the file name, cut to fit 95 bytes, goes with the text; the full path goes to the
    // recent list only after the load was sent.
    sm_runs_base_name(base, sizeof base, path);
    sm_runs_load(base, text);
    free(text);
    sm_recent_add(path);
    return true;
}

static void sm_runs_demo(void)
{
    // The demo built into the executable comes first; the copy beside the executable is read only
    // when no built-in one is found.
    if (const builtin_file *b = builtin_find("/twin/web/demo.nc")) {
        // If the copy cannot be allocated, text stays null and sm_runs_load sends an empty program
        // under the demo's name.
        char *text = (char *)malloc((size_t)(b->end - b->begin) + 1);
        if (text) {
            memcpy(text, b->begin, (size_t)(b->end - b->begin));
            text[b->end - b->begin] = 0;
        }
        sm_runs_load("demo.nc", text);
        free(text);
        return;
    }
    char *path = plat_beside_exe("../../web/demo.nc");
    char *body = nullptr;
    size_t len = 0;
    if (!path || !plat_read_regular(path, false, &body, &len)) body = nullptr;
    sm_runs_load("demo.nc", body);
    free(body);
    free(path);
}

int sm_examples(int max, char (*ids)[32], char (*labels)[200])
{
    size_t len = 0;
    char *text = example_asset("/twin/examples/index.json", &len);
    json_node *root = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    json_node *list = json_get(root, "examples");
    int n = 0;
    // n counts every entry up to max, including ones with no "id", which get "?" as their id.
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && n < max; i++, n++) {
        json_node *e = list->items[i];
        const char *id = json_str(json_get(e, "id"), "?");
        if (ids) sm_copy(ids[n], 32, id);
        // Label example: id "bracket" gives "bracket  " followed by the translated title, " · "
        // and the translated material.
        if (labels)
            sm_fmt(labels[n], 200, "%s  %s · %s", id, i18n_gettext("example", json_str(json_get(e, "title"))),
                   i18n_gettext("material", json_str(json_get(e, "material"))));
    }
    json_free(root);
    return n;
}

void sm_example_load(const char *id)
{
    // An empty or null id and the id "demo" load the demo here; any other id is handed to the
    // bridge as an example request.
    if (!id || !*id || !strcmp(id, "demo")) {
        sm_runs_demo();
        return;
    }
    sm_send(BRIDGE_EXAMPLE, 0, 0, id, nullptr);
}

// ---- run history ---------------------------------------------------------------------------------------------------

static void sm_runs_open(const bridge_state_t *s)
{
    // Keeps at most 64 runs: when full, the oldest is dropped by shifting the other 63 down before
    // the new run is appended.
    if (sm_hist.count == 64) {
        memmove(&sm_hist.runs[0], &sm_hist.runs[1], sizeof sm_hist.runs[0] * 63);
        sm_hist.count = 63;
    }
    sm_run_t &r = sm_hist.runs[sm_hist.count++];
    // Zeroing leaves end at 0, which sm_runs_update takes as a run still in progress.
    memset(&r, 0, sizeof r);
    sm_runs_base_name(r.name, sizeof r.name, s->job.name);
    r.started_utc = plat_utc();
    r.started_t = s->t;
    r.check = s->job.checkrun;
    sm_hist.rev++;
}

void sm_runs_update(const bridge_state_t *s)
{
    bool running = s->job.running;
    // A new record opens only when running goes from false to true between two updates.
    if (running && !sm_runs_was_running) sm_runs_open(s);
    sm_run_t *last = sm_hist.count ? &sm_hist.runs[sm_hist.count - 1] : nullptr;
    // Only the newest record is updated, and only while it has no end kind.
    if (last && last->end == 0) {
        double d = s->t - last->started_t;
        // A clock that went backward gives a duration of 0 rather than a negative one.
        if (d < 0) d = 0;
        if (!running) {
            last->duration = d;
            // An end kind of 0 from the job is stored as 2, so a finished record never keeps the 0
            // that marks it as open.
            last->end = s->job.end ? s->job.end : 2;
            sm_copy(last->msg, s->job.msg);
            sm_hist.rev += 2;
        } else if (d - last->duration >= 0.5 || last->duration - d >= 0.5) {
            last->duration = d;
            sm_hist.rev++;
        }
    }
    sm_runs_was_running = running;
}

int sm_runs(const sm_run_t **runs)
{
    if (runs) *runs = sm_hist.runs;
    return sm_hist.count;
}

int sm_runs_rev(void)
{
    return sm_hist.rev;
}

const char *sm_run_end_text(int kind)
{
    // The table holds the texts untranslated; the one picked is translated when asked for.
    static const char *const texts[9] = {
        i18n_mark("run", "Running"), i18n_mark("run", "Done"),    i18n_mark("run", "Stopped"),
        i18n_mark("run", "Aborted"), i18n_mark("run", "Error"),   i18n_mark("run", "Alarm"),
        i18n_mark("run", "Checked"), i18n_mark("run", "Check stopped"), i18n_mark("run", "Refused")};
    // Kinds outside 0 to 8 get an empty string.
    return kind >= 0 && kind <= 8 ? i18n_gettext("run", texts[kind]) : "";
}

// ---- fits refinement request ---------------------------------------------------------------------------------------

bool job_fits(json_node *features)
{
    if (!features || features->kind != JSON_ARRAY) return false;
    for (size_t i = 0; i < features->count; i++)
        if (json_get(features->items[i], "fit") || json_get(features->items[i], "tol")) return true;
    return false;
}

void fits_ask(void)
{
    jb_buf b = {};
    jb_puts(&b, "{\"name\":");
    jb_str(&b, sm_fits.name);
    jb_puts(&b, ",\"fits_only\":true}");
    // asked is true only when the request text was built and the tool call was started; fits_done
    // is the call's completion.
    sm_fits.asked = b.text && sgn_tool_start_ui("program_run", b.text, fits_done, 0);
    jb_free(&b);
}

void fits_done(uintptr_t, const char *result, const char *error)
{
    json_node *root = result ? json_parse(result, nullptr, 0) : nullptr;
    json_node *regions = json_path(root, "structuredContent.fit_regions");
    // The reply counts as failed when it does not parse, carries a true "isError", or has no
    // "structuredContent.fit_regions".
    bool failed = !root || json_flag(json_get(root, "isError"), false) || !regions;
    double opened = json_num(json_get(regions, "opened"), 0);
    bool was_waiting = sm_fits.waiting;
    char name[256];
    // The name and the waiting flag are taken before sm_fits_drop, so the checks below do not
    // depend on what that call leaves in sm_fits.
    sm_copy(name, sm_fits.name);
    sm_fits_drop();
    const bridge_state_t &s = sm_snap.snap;
    // A note is posted and the program started only if a start was waiting, a snapshot exists, no
    // job runs, and the loaded job still has the name the request was made for.
    if (was_waiting && sm_snap.have && !s.job.running && !strncmp(s.job.name, name, sizeof name)) {
        const char *not_finer = i18n_gettext(nullptr, "» The twin's grid was not made finer at the fits (%s): they will "
                                                      "not be judged when this part is measured");
        if (failed)
            sm_note(not_finer, error && *error ? error : json_str(json_get(json_at(json_get(root, "content"), 0), "text"), "?"));
        else if (opened <= 0)
            sm_note(not_finer, json_str(json_get(regions, "text"), "?"));
        else
            sm_note(i18n_ngettext(nullptr,
                                  "» The twin's grid made finer at the program's fits: %d region (they are judged when "
                                  "the part is measured)",
                                  "» The twin's grid made finer at the program's fits: %d regions (they are judged when "
                                  "the part is measured)",
                                  (long)opened),
                    (int)opened);
        sm_start_program();
    }
    json_free(root);
}

// ---- keys text and seeking -------------------------------------------------------------------------------------------

const char *sm_keys_text(void)
{
    static const char *const lines[12] = {
        i18n_mark("", "Machine: F1 E-stop (press / release)  F2 power on  F3 home  F4 unlock  F12 or Ctrl+X reset\n"),
        i18n_mark("", "Program: F5 cycle start  F6 or Space feed hold  F7 stop  Ctrl+O open a program\n"),
        i18n_mark("", "Spindle and coolant: F9 CW  F10 CCW  F11 spindle stop  F8 coolant on / off\n"),
        i18n_mark("", "Jog: ← → X   ↑ ↓ Y   PgUp PgDn Z (a step a press; with \"Hold to jog\" or Shift: it goes "
                           "while held, stops when released)  Esc stops a jog\n"),
        i18n_mark("", "Step: 1 = %g  2 = %g  3 = %g  4 = %g  5 = %g %s  6 = hold to jog; speed: Ctrl+1..4 = %g / "
                           "%g / %g / %g %s\n"),
        i18n_mark("", "Handwheel: X / Y / Z the axis, the < key (comma) a detent down, > (period) up (Shift: ten)\n"),
        i18n_mark("", "Overrides: Ctrl+↑ / Ctrl+↓ feed ±10 %  Ctrl+→ / Ctrl+← spindle ±10 %  Ctrl+0 both back to "
                           "100 %\n"),
        i18n_mark("", "Window: Alt+1..6 workspaces  Ctrl+Tab the next one  Ctrl+J the dock  ? this list\n"),
        i18n_mark("", "Editor: Ctrl+E in and out  Ctrl+K load and check  Ctrl+S save a version  Ctrl+Shift+S save "
                           "as a file  Ctrl+D compare  Ctrl+G go to a line  Ctrl+F find  Ctrl+H replace\n"),
        i18n_mark("", "          Ctrl+B breakpoint  Ctrl+Shift+B conditional pause  Ctrl+. take the check's "
                           "suggestion  Alt+↓ / Alt+↑ the next problem or difference  Shift+F10 the line's menu\n"),
        i18n_mark("", "Arranging the workpiece: arrow keys move it (Shift finer, Ctrl coarser)  Q / E turn it  "
                           "Enter sets it up  Esc puts it back\n"),
        i18n_mark("", "While typing in the MDI, a number field, a list or the editor, only F1–F12 are the machine's "
                           "keys (F5 in the editor runs)."),
    };
    static char text[5000];
    // Step sizes and jog speeds for the step line, one set for millimetres and one for inches;
    // q_imperial picks which set is shown.
    static const double steps_mm[5] = {0.01, 0.1, 1, 10, 50}, steps_in[5] = {0.0005, 0.005, 0.05, 0.5, 2};
    static const double feeds_mm[4] = {100, 300, 1500, 3000}, feeds_in[4] = {4, 12, 60, 120};
    bool inch = q_imperial();
    const double *st = inch ? steps_in : steps_mm, *sp = inch ? feeds_in : feeds_mm;
    // The same static buffer is rebuilt on every call, so the text follows the current unit
    // choice.
    text[0] = 0;
    for (int i = 0; i < 12; i++) {
        const char *line = i18n_gettext(nullptr, lines[i]);
        char made[600];
        // Only the fifth line is a format; its translated text is filled with the five steps, the
        // length unit, the four speeds and the feed unit.
        if (i == 4)
            line = sm_fmt(made, sizeof made, line, st[0], st[1], st[2], st[3], st[4], q_sym(Q_LEN), sp[0], sp[1], sp[2],
                          sp[3], q_sym(Q_FEED));
        sm_append(text, sizeof text, line);
    }
    return text;
}

void sm_seek(double t)
{
    const bridge_state_t &s = sm_snap.snap;
    // Seeking is ignored unless a snapshot exists and it is a replay.
    if (!sm_snap.have || !s.play.replay) return;
    // Written as !(t > 0) so that NaN, like any negative time, becomes 0; the time is then capped
    // at the replay's end.
    if (!(t > 0)) t = 0;
    if (t > s.play.end_t) t = s.play.end_t;
    sm_send((bridge_cmd_kind_t)8, 0, t, nullptr, nullptr);
}
