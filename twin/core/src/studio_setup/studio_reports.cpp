// Reports model: the lines, chips and files of the two report items, and the arguments and
// answers of the tools that make them.
#include "studio_setup/studio_reports.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cam/cam_job.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "inspect/irep.h"
#include "prog/progstore.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_setup_int.h"

// Builds the state of the two report items from files alone. srt_read resets the shared srt_s,
// words the reports folder, then fills item 0 from the last inspection record and item 1 from the
// program's CAM job. Each item ends with either a summary line and target file, or a why_not
// reason. srt_tool and srt_args give the tool and arguments to run for an item, and
// srt_result_file takes the produced file out of the tool's answer. srt_args reads srt_s.program,
// so it follows the last srt_read.
static srt_state_t srt_s;

// Indexed by srt_text. The texts are marked for extraction here and translated at each lookup, so
// a change of language shows on the next call.
static const char *const srt_texts[13] = {
    i18n_mark("reports", "Reports"), i18n_mark("reports", "kept on this computer, printed for the shop"),
    i18n_mark("reports", "Inspection report"), i18n_mark("reports", "against the design"),
    i18n_mark("reports", "Setup sheet"), i18n_mark("reports", "setups, tools, zero, programs"),
    i18n_mark("reports", "Open"), i18n_mark("reports", "Generate…"),
    i18n_mark("reports", "Save the inspection report"), i18n_mark("reports", "Save the setup sheet"),
    i18n_mark("reports", "PDF files (*.pdf)|*.pdf"), i18n_mark("reports", "Web pages (*.html)|*.html"),
    i18n_mark("reports", "The report could not be made: %s"),
};

// Any index outside 0 to 12 gives an empty string rather than reading past the table.
const char *srt_text(int i) { return i >= 0 && i < 13 ? i18n_gettext("reports", srt_texts[i]) : ""; }
// Item 1 is the setup sheet. Any other item number, not only 0, names the inspection report tool.
const char *srt_tool(int item) { return item == 1 ? "setup_sheet" : "inspect_report"; }
const srt_state_t *srt_state(void) { return &srt_s; }

void srt_args(int item, char *buf, size_t size)
{
    jb_buf b = {};
    // The setup sheet is made for the program name remembered by the last srt_read, written as a
    // JSON string.
    if (item == 1) {
        jb_puts(&b, "{\"program\":");
        jb_str(&b, srt_s.program);
        jb_puts(&b, "}");
    } else {
        jb_puts(&b, "{\"inspection\":\"last\",\"format\":\"both\"}");
    }
    // The built text is used only if it fits with its terminator, since b.len < size leaves room
    // for it. Otherwise, or when the builder holds nothing, the tool gets "{}" rather than cut-off
    // JSON.
    ss_copy(buf, size, b.text && b.len < size ? b.text : "{}");
    jb_free(&b);
}

bool srt_result_file(int item, const char *answer, char *buf, size_t size)
{
    // The buffer is emptied first, so a caller sees an empty path whenever false is returned.
    if (size) buf[0] = 0;
    json_node *root = answer ? json_parse(answer, nullptr, 0) : nullptr;
    // The two tools answer differently: the sheet's file sits at structuredContent.file, and the
    // inspection report's PDF sits at structuredContent.pdf.file.
    json_node *f = json_path(root, item == 1 ? "structuredContent.file" : "structuredContent.pdf.file");
    // Only a non-empty string counts; a missing member, a number or an empty string all give
    // false.
    bool ok = f && f->kind == JSON_STRING && f->text[0];
    if (ok) ss_copy(buf, size, f->text);
    json_free(root);
    return ok;
}

// The summary chip from a result's counts.
static void inspection_chip(int checks, int ok, int out, int not_judged, char *buf, size_t size, bool *bad, bool *warn)
{
    // Checks go in order of weight. Any out-of-tolerance check makes the chip bad; otherwise any
    // unjudged check warns; otherwise fewer ok than checks warns, e.g. checks 5 and ok 3 give "3
    // of 5 within tolerance". Only when every check is ok and there is at least one does it say
    // all within tolerance. With no checks at all the chip stays empty and neither flag is set.
    buf[0] = 0;
    *bad = *warn = false;
    if (out > 0) {
        tr_snprintf(buf, size, i18n_ngettext("reports", "%d out of tolerance", "%d out of tolerance", (uint64_t)out), out);
        *bad = true;
    } else if (not_judged > 0) {
        tr_snprintf(buf, size, i18n_ngettext("reports", "%d not judged in the twin", "%d not judged in the twin", (uint64_t)not_judged),
                    not_judged);
        *warn = true;
    } else if ((ok > 0 ? ok : 0) < checks) {
        // The plural form follows the total number of checks, not the ok count, and a negative ok
        // is compared as 0 but printed as given.
        tr_snprintf(buf, size, i18n_ngettext("reports", "%d of %d within tolerance", "%d of %d within tolerance", (uint64_t)checks),
                    ok, checks);
        *warn = true;
    } else if (checks > 0) {
        ss_copy(buf, size, i18n_gettext("reports", "all within tolerance"));
    }
}

// Gives tests the chip logic without a record on disk.
void srt_test_chip(int checks, int ok, int out, int not_judged, char *buf, size_t size, bool *bad, bool *warn)
{
    inspection_chip(checks, ok, out, not_judged, buf, size, bad, warn);
}

// A file's modification time, "today HH:MM" on the current local day; false when it is missing.
static bool when_of(const char *path, char *buf, size_t size, double *mtime)
{
    // Cleared first, so a missing file leaves an empty text.
    buf[0] = 0;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    // The time with nanoseconds goes to callers that compare files, so two files written in the
    // same second can still be told apart.
    if (mtime) *mtime = (double)st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9;
    time_t t = st.st_mtime, now = time(nullptr);
    struct tm a, b;
    localtime_r(&t, &a);
    localtime_r(&now, &b);
    char hm[40];
    // The same local year and day of year means today. Any other day, including yesterday, shows
    // year-month-day and time.
    if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) {
        strftime(hm, sizeof hm, "%H:%M", &a);
        tr_snprintf(buf, size, i18n_gettext("reports", "today %s"), hm);
    } else {
        strftime(buf, size, "%Y-%m-%d %H:%M", &a);
    }
    return true;
}

static void srt_where(const char *folder)
{
    const char *docs = plat_docs_dir();
    size_t n = docs ? strlen(docs) : 0;
    char shown[2100];
    // The folder is shown relative to the documents directory only when it starts with that
    // directory followed by a separator, so a sibling whose name merely begins the same way is
    // shown in full. The separator is kept: docs "/d" and folder "/d/r" give "Documents/r".
    if (n && !strncmp(folder, docs, n) && (folder[n] == '/' || folder[n] == '\\'))
        snprintf(shown, sizeof shown, "%s%s", i18n_gettext("reports", "Documents"), folder + n);
    else ss_copy(shown, sizeof shown, folder);
    tr_snprintf(srt_s.where, sizeof srt_s.where,
                i18n_gettext("reports", "The files go to “%s” and open in the system's viewer; nothing is sent."), shown);
}

// A count of the record's summary: a record is a file anyone may edit, so a value that is no
// count in int range reads as 0 rather than overflowing the conversion.
static int srt_count(json_node *root, const char *path)
{
    double v = json_path_num(root, path, 0);
    return v >= -1e9 && v <= 1e9 ? (int)v : 0;
}

static void srt_inspection(const char *folder)
{
    // Item 0 is the inspection report. srt_read has reset it, so an early return leaves only
    // why_not filled.
    srt_item_t &it = srt_s.items[0];
    char path[2048], name[256], err[300];
    size_t len = 0;
    // The loader also gives the record's path, whose time stamps the line, and its name, which the
    // PDF files are named after.
    char *text = irep_record_load("last", &len, path, sizeof path, name, sizeof name, err, sizeof err);
    if (!text) {
        ss_copy(it.why_not, sizeof it.why_not,
                 i18n_gettext("reports", "No inspection recorded yet: inspect the part with the touch probe first"));
        return;
    }
    json_node *root = json_parse(text, nullptr, 0);
    int checks = srt_count(root, "result.summary.checks"), out = srt_count(root, "result.summary.out");
    int ok = srt_count(root, "result.summary.ok"), nj = srt_count(root, "result.summary.not_judged");
    json_free(root);
    free(text);
    char when[64];
    when_of(path, when, sizeof when, nullptr);
    // This gives e.g. "Last today 14:05 · 7 checks". The time is empty if the record's file can no
    // longer be stat'ed.
    tr_snprintf(it.line, sizeof it.line, i18n_ngettext("reports", "Last %s · %d check", "Last %s · %d checks", (uint64_t)checks),
                when, checks);
    inspection_chip(checks, ok, out, nj, it.chip, sizeof it.chip, &it.chip_bad, &it.chip_warn);
    char base[2048], cand[2100], w[64];
    snprintf(base, sizeof base, "%s/%s", folder, name);
    double best = -1, t = 0;
    // The report tool's files are searched as name.pdf, then name-2.pdf up to name-20.pdf, and the
    // newest by modification time becomes latest. With >= a tie goes to the higher number; with
    // none found, latest stays empty.
    for (int k = 1; k <= 20; k++) {
        if (k == 1) snprintf(cand, sizeof cand, "%s.pdf", base);
        else snprintf(cand, sizeof cand, "%s-%d.pdf", base, k);
        if (when_of(cand, w, sizeof w, &t) && t >= best) {
            best = t;
            ss_copy(it.latest, sizeof it.latest, cand);
        }
    }
    // A new report always targets the unnumbered name.pdf.
    snprintf(cand, sizeof cand, "%s.pdf", base);
    ss_copy(it.target, sizeof it.target, cand);
}

// The tools a job uses: its "tools" array, else the distinct specifications of the job and its features.
static int srt_tools(json_node *job)
{
    json_node *tools = json_get(job, "tools");
    // A non-empty tools array is counted as it stands, without merging repeats.
    if (tools && tools->kind == JSON_ARRAY && tools->count) return (int)tools->count;
    // These pointers point into the job's tree, so the count must be taken before the job is
    // freed. At most 64 distinct specifications are counted.
    const char *seen[64];
    int n = 0;
    auto add = [&](json_node *t) {
        if (!t || t->kind != JSON_STRING || !t->text[0] || n >= 64) return;
        for (int i = 0; i < n; i++)
            if (!strcmp(seen[i], t->text)) return;
        seen[n++] = t->text;
    };
    add(json_get(job, "tool"));
    json_node *f = json_get(job, "features");
    // Features without a non-empty tool string are skipped by add.
    for (size_t i = 0; f && f->kind == JSON_ARRAY && i < f->count; i++) add(json_get(json_at(f, i), "tool"));
    return n;
}

static void srt_sheet(const char *program, const char *folder)
{
    srt_item_t &it = srt_s.items[1];
    const char *name = program;
    // With no program given, the name comes from sai_program_text.
    if (!name || !*name) sai_program_text(&name);
    // Kept in the shared state because srt_args sends this name to the setup sheet tool.
    ss_copy(srt_s.program, sizeof srt_s.program, name);
    cam_job_meta_t meta = {};
    char err[300];
    json_node *job = srt_s.program[0] ? cam_job_load(srt_s.program, 0, &meta, err, sizeof err) : nullptr;
    if (!job) {
        ss_copy(it.why_not, sizeof it.why_not, i18n_gettext("reports", "No CAM job yet: generate a program in CAM first"));
        return;
    }
    int setups = cam_job_setups(job, err, sizeof err);
    // A job that reports no setups, or fails to count them, is still shown as one setup.
    if (setups < 1) setups = 1;
    int tools = srt_tools(job);
    char fname[256];
    progstore_folder_name(srt_s.program, fname, sizeof fname);
    const char *title = json_str(json_get(job, "title"), "");
    char s1[64], s2[64];
    tr_snprintf(s1, sizeof s1, i18n_ngettext("reports", "%d setup", "%d setups", (uint64_t)setups), setups);
    tr_snprintf(s2, sizeof s2, i18n_ngettext("reports", "%d tool", "%d tools", (uint64_t)tools), tools);
    // Uses the job's title when it has one, else its folder name, e.g. "Job Bracket v3 · 2 setups
    // · 4 tools".
    tr_snprintf(it.line, sizeof it.line, i18n_gettext("reports", "Job %s v%d · %s · %s"), *title ? title : fname,
                (int)meta.version, s1, s2);
    // Freed only after title, which points into the tree, has been printed.
    json_free(job);
    char path[2400], when[64];
    // The file name uses the translated word for the sheet, so the path depends on the current
    // language.
    snprintf(path, sizeof path, "%s/%s-%s.html", folder, fname, i18n_gettext("sheet", "setup-sheet"));
    ss_copy(it.target, sizeof it.target, path);
    // Only an existing sheet becomes latest and adds its time to the line.
    if (when_of(path, when, sizeof when, nullptr)) {
        ss_copy(it.latest, sizeof it.latest, path);
        char tail[100];
        tr_snprintf(tail, sizeof tail, i18n_gettext("reports", " · last %s"), when);
        size_t l = strlen(it.line);
        ss_copy(it.line + l, sizeof it.line - l, tail);
    }
}

const srt_state_t *srt_read(const char *program)
{
    // The whole state is reset so nothing from an earlier read survives, e.g. a latest file that
    // has since been deleted.
    srt_s = srt_state_t{};
    char folder[2048] = "";
    // Both items use the same reports folder, and where is worded before them.
    progstore_reports_where(folder, sizeof folder);
    srt_where(folder);
    srt_inspection(folder);
    srt_sheet(program, folder);
    return &srt_s;
}
