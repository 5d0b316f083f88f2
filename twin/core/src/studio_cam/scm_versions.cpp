// The kept versions of the job as the page lists them, taking one as the job being edited, and
// undo: a stack of snapshots, then back through the kept versions one at a time.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "studio_cam/scm_internal.h"

// Turns a stored author tag into the name the page shows. "operator" and "user" both read as the
// translated "You". An "ai:" prefix keeps only the part after it, so "ai:planner" shows as "AI ·
// planner". The two tool names get translated phrases, and any other tag is shown as written. A
// null author counts as empty.
void who_words(const char *author, char *out, size_t n) {
    if (!author) author = "";
    char line[200];
    if (!strcmp(author, "operator") || !strcmp(author, "user"))
        copy(out, n, i18n_gettext("cam", "You"));
    else if (!strncmp(author, "ai:", 3)) {
        snprintf(line, sizeof line, i18n_gettext("cam", "AI · %s"), author + 3);
        copy(out, n, line);
    } else if (!strcmp(author, "generator"))
        copy(out, n, i18n_gettext("cam", "The generator"));
    else if (!strcmp(author, "optimizer"))
        copy(out, n, i18n_gettext("cam", "The optimizer"));
    else
        copy(out, n, author);
}

// The time in words; empty when it does not read.
static void scm_versions_when(const char *iso_time, char *out, size_t n) {
    // out starts empty so that a time that does not parse leaves the caller an empty string to
    // test.
    out[0] = 0;
    long long t = iso_utc_c(iso_time);
    // A negative result from iso_utc_c marks a time that cannot be read.
    if (t < 0) return;
    char date[64], today[64], tod[64], both[160];
    loc_date(date, sizeof date, static_cast<double>(t));
    loc_date(today, sizeof today, plat_utc());
    loc_time(tod, sizeof tod, false, static_cast<double>(t));
    // Same-day is decided by comparing the two formatted local dates. A version from today shows
    // only its time of day; an older one shows its date and time.
    if (!strcmp(date, today)) copy(out, n, tod);
    else {
        snprintf(both, sizeof both, "%s %s", date, tod);
        copy(out, n, both);
    }
}

void scm_when_who(const char *iso_time, const char *author, char *when, size_t when_size, char *who,
                  size_t who_size) {
    // Either output may be null or zero-sized, and that part is then skipped.
    if (when && when_size) {
        scm_versions_when(iso_time, when, when_size);
        // A time that does not read is shown as the raw ISO text rather than left blank.
        if (!when[0]) copy(when, when_size, iso_time);
    }
    if (who && who_size) who_words(author, who, who_size);
}

// Fills at most room entries and returns how many were written. A missing or unparsable list gives
// 0.
int scm_versions(scm_version_t *out, int room) {
    jb_buf b = {};
    cam_job_list(scm_c.program, &b);
    char err[200];
    // An empty listing parses as an empty array, so the loop below simply runs zero times.
    json_node *list = json_parse(b.text ? b.text : "[]", err, sizeof err);
    jb_free(&b);
    int n = 0;
    // Walks the array from its last element to its first, so out[0] holds the array's last entry.
    // Once room entries are filled the walk stops, leaving out the entries nearest the array's
    // start.
    for (size_t i = list && list->kind == JSON_ARRAY ? list->count : 0; i-- > 0 && n < room;) {
        json_node *v = list->items[i];
        scm_version_t *o = &out[n++];
        // Each entry is zeroed first, so fields missing from the JSON read as 0 or empty strings.
        memset(o, 0, sizeof *o);
        o->version = static_cast<int32_t>(json_num(json_get(v, "version"), 0));
        o->program = static_cast<int32_t>(json_num(json_get(v, "program"), 0));
        who_words(json_str(json_get(v, "author"), ""), o->who, sizeof o->who);
        copy(o->note, sizeof o->note, json_str(json_get(v, "note"), ""));
        scm_versions_when(json_str(json_get(v, "time"), ""), o->when, sizeof o->when);
    }
    json_free(list);
    return n;
}

// Pushes the job being edited with the title and description of the version shown. A full stack
// drops its oldest snapshot of an AI's unchanged version first, so the user's own edits survive
// any number of AI versions.
void undo_push(bool by_ai) {
    // ai_job holds only when the version shown was written by an AI and the job being edited still
    // serializes to exactly the JSON captured when that version was shown.
    bool ai_job = false;
    if (scm_c.version_json && !strncmp(scm_c.version.author, "ai:", 3)) {
        char *now = scm_job_json();
        ai_job = now && !strcmp(now, scm_c.version_json);
        free(now);
    }
    if (scm_c.n_undo == SCM_UNDO) {
        int drop = 0;
        // Searches from the oldest snapshot upward. With no AI snapshot in the stack, drop stays 0
        // and the oldest snapshot goes. For example, a full stack of [user, ai, user] drops index
        // 1 and keeps both user snapshots.
        for (int i = 0; i < SCM_UNDO; i++)
            if (scm_c.undo[i].ai_job) {
                drop = i;
                break;
            }
        // Moves the SCM_UNDO - 1 - drop snapshots above drop down by one, closing the gap.
        memmove(&scm_c.undo[drop], &scm_c.undo[drop + 1], sizeof scm_c.undo[0] * static_cast<size_t>(SCM_UNDO - 1 - drop));
        scm_c.n_undo--;
    }
    auto *u = &scm_c.undo[scm_c.n_undo++];
    job_take(&u->job);
    copy(u->title, sizeof u->title, scm_c.version.title);
    copy(u->description, sizeof u->description, scm_c.version.description);
    u->by_ai = by_ai;
    u->ai_job = ai_job;
    scm_c.can_undo = 1;
    scm_c.undo_by_ai = by_ai;
}

static void scm_versions_show(int number, const cam_job_meta_t *meta, const char *texts) {
    // A version number in the metadata wins; the number that was asked for is used only when the
    // metadata carries none.
    scm_c.version.number = meta->version > 0 ? meta->version : number;
    copy(scm_c.version.author, sizeof scm_c.version.author, meta->author);
    copy(scm_c.version.time, sizeof scm_c.version.time, meta->time);
    // Title and description change only when texts were read; scm_versions_find passes none, so
    // the ones the snapshot restored stay.
    if (texts) {
        copy(scm_c.version.title, sizeof scm_c.version.title, texts);
        // The texts buffer holds the title at its start and the description from byte 328 on, the
        // layout of the 328 + 808 bytes every caller hands to version_read.
        copy(scm_c.version.description, sizeof scm_c.version.description, texts + 328);
    }
    free(scm_c.version_json);
    // The JSON of the job as shown is kept so that undo_push can later tell whether an AI version
    // has been edited since.
    scm_c.version_json = scm_job_json();
}

bool scm_version_take(int number) {
    scm_c.view.error[0] = 0;
    static scm_job_t job;
    cam_job_meta_t meta = {};
    char texts[328 + 808], err[200] = "";
    // On a failed read nothing changes: no snapshot is pushed and the job stays as it was.
    if (!version_read(number, &job, &meta, texts, err)) {
        error("%s", err);
        return false;
    }
    // The snapshot is taken before the job is replaced, so undo returns to what was being edited;
    // it counts as the user's own snapshot.
    undo_push(false);
    scm_c.undo_by_ai = 0;
    job_give(&job);
    scm_versions_show(number, &meta, texts);
    // The counter changes so that views listing the versions can see a new version was taken.
    scm_c.view.versions_rev++;
    job_changed();
    job_view();
    return true;
}

// After a snapshot came back: the kept version it equals, among the eight below the one shown.
static void scm_versions_find(void) {
    char *now = scm_job_json();
    static scm_job_t job;
    // Steps down from one below the shown version, at most eight versions, never below version 1.
    // Versions that cannot be read are skipped. When the job has no JSON, nothing is searched.
    for (int v = scm_c.version.number - 1; now && v >= 1 && v >= scm_c.version.number - 8; v--) {
        cam_job_meta_t meta = {};
        char texts[328 + 808], err[200];
        if (!version_read(v, &job, &meta, texts, err)) continue;
        char *was = job_json_of(job.ops, job.n_ops, job.setups, job.n_setups, &job.nest);
        bool equal = was && !strcmp(was, now);
        free(was);
        if (equal) {
            // Only the number, author and time change here; the title and description restored
            // from the snapshot stay.
            scm_versions_show(v, &meta, nullptr);
            break;
        }
    }
    free(now);
}

// Undo first pops the snapshot stack. Only when the stack is empty does it step back one kept
// version, and that fails when the version shown is 1 or less.
bool scm_undo(void) {
    scm_c.view.error[0] = 0;
    if (scm_c.n_undo > 0) {
        auto *u = &scm_c.undo[--scm_c.n_undo];
        job_give(&u->job);
        copy(scm_c.version.title, sizeof scm_c.version.title, u->title);
        copy(scm_c.version.description, sizeof scm_c.version.description, u->description);
        scm_c.can_undo = scm_c.n_undo > 0;
        // After the pop, both flags describe the new top of the stack, or are cleared when the
        // stack is empty.
        scm_c.undo_by_ai = scm_c.n_undo > 0 && scm_c.undo[scm_c.n_undo - 1].by_ai;
        scm_versions_find();
    } else {
        if (scm_c.version.number < 2) return false;
        static scm_job_t job;
        cam_job_meta_t meta = {};
        char texts[328 + 808], err[200] = "";
        if (!version_read(scm_c.version.number - 1, &job, &meta, texts, err)) {
            error("%s", err);
            return false;
        }
        int before = scm_c.version.number - 1;
        // Stepping back through kept versions pushes no snapshot.
        job_give(&job);
        scm_versions_show(before, &meta, texts);
    }
    job_changed();
    job_view();
    return true;
}
