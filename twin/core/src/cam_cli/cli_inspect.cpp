// The probing and inspection commands: one probe cycle's program or the evaluation of its
// reports, the probing program of a CAM job's inspection or its result, an inspection record's
// CSV and PDF reports with their audit entry, and a file checked against the audit log.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam_cli/cam_cli.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "inspect/inspect.h"
#include "inspect/irep.h"
#include "inspect/probe.h"
#include "stock/stock.h"

namespace {

// Reported by both `probe_main` and `inspect_main` whenever `ci_parse` yields nothing, whether the
// file could not be read or its text did not parse.
const char ci_job_msg[] = "the job is not JSON";
const char ci_frame_msg[] = "--frame FRAME: where program mm are on the machine and the probe (JSON)";
// Reported by `frame_read` when either `top_mpos` or `safe_z` is absent or not a number, since
// both are kept as NAN then.
const char ci_top_msg[] = "the frame wants top_mpos (machine Z of the probe's tip on the top) and safe_z";
// Written to standard error with `fputs`, which adds no newline, hence the one at the end.
const char ci_options_msg[] = "--format csv|pdf|both, --unit mm|in, --paper a4|letter\n";

// The object and its newline on standard output.
void ci_print(jb_buf *b)
{
    jb_puts(b, "\n");
    fwrite(b->text, 1, b->len, stdout);
    fflush(stdout);
    jb_free(b);
}

// Every failure becomes one JSON line on standard output; returning 1 lets a caller hand the exit
// code straight back, as in `return ci_fail(err)`.
int ci_fail(const char *message)
{
    jb_buf b = {};
    jb_puts(&b, "{\"ok\":false,\"error\":");
    jb_str(&b, message);
    jb_puts(&b, "}");
    ci_print(&b);
    return 1;
}

// Null for an unreadable file or malformed JSON alike; the parser's message in `err` is dropped,
// so callers can only report a generic error.
json_node *ci_parse(const char *arg)
{
    char *text = read_text(arg);
    if (!text) return nullptr;
    char err[200];
    json_node *n = json_parse(text, err, sizeof err);
    free(text);
    return n;
}

// The program to "--out", or after the JSON line on standard output; the exit code.
int ci_program(const char *out, const char *program)
{
    // A null program counts as empty: with `--out` an empty file is still written.
    if (!program) program = "";
    if (!out) {
        fputs(program, stdout);
        fflush(stdout);
        return 0;
    }
    if (put_file(out, program)) return 0;
    fprintf(stderr, "kr5sim: cannot write %s\n", out);
    return 1;
}

// A missing array, a missing element or a non-number element gives `absent`; for example
// `"off":[12]` sets the origin to (12, 0).
double ci_at(json_node *arr, size_t i, double absent)
{
    json_node *n = json_at(arr, i);
    return n && n->kind == JSON_NUMBER ? n->number : absent;
}

// The job's cutters: its numbered ones, the default's diameter and a V-bit's angle; an unreadable
// default counts as 6 mm.
void ci_tool(json_node *job, inspect_plan_t *plan)
{
    stock_tool_t tool;
    char err[200];
    plan->job_tool_d = 6;
    plan->job_v_angle = 0;
    // A feature may name its cutter by number; without the table it would be planned as the job's.
    json_node *tools = json_get(job, "tools");
    plan->tools = tools && tools->kind == JSON_OBJECT ? tools : nullptr;
    // The tools table is stored before this check, so it survives an unparseable `"tool"`; the
    // job's cutter then stays at the 6 mm and zero angle set above.
    if (!stock_parse_tool(json_str(json_get(job, "tool"), "flat 6"), &tool, err, sizeof err)) return;
    plan->job_tool_d = tool.diameter;
    if (tool.kind == TOOL_V) plan->job_v_angle = tool.angle;
}

// The plan's cycle texts freed with the plan, whatever happened.
int ci_inspect_done(inspect_plan_t *plan, json_node *job, json_node *frame, int code)
{
    // `plan` is null when its `calloc` failed, so only a real plan is passed to `inspect_free`.
    // The code arrives already computed, so callers can print the failure with `ci_fail` inside
    // the call.
    if (plan) inspect_free(plan);
    free(plan);
    json_free(frame);
    json_free(job);
    return code;
}

// The reports evaluated into the plan, and its result.
int ci_inspect_eval(inspect_plan_t *plan, const char *prb)
{
    // A missing or unreadable log gives n = 0, and the evaluation still runs on no reports.
    probe_prb_t *reports = (probe_prb_t *)calloc(PRB_INSPECT, sizeof *reports);
    if (!reports) return ci_fail("out of memory for the probe reports");
    int n = prb_read_log(prb, reports, PRB_INSPECT);
    char err[600] = "";
    // A null program buffer with reports selects evaluation; `ci_inspect_program` passes the
    // reverse. Only a failure that leaves a message stops the report from being printed.
    int ok = inspect_cycles(plan, nullptr, reports, n, err, sizeof err);
    free(reports);
    if (!ok && err[0]) return ci_fail(err);
    jb_buf b = {};
    jb_puts(&b, "{\"ok\":true,\"inspection\":");
    inspect_report(plan, &b);
    jb_puts(&b, "}");
    ci_print(&b);
    return 0;
}

// The plan, and the probing program of all its cycles.
int ci_inspect_program(inspect_plan_t *plan, const char *out)
{
    jb_buf program = {};
    char err[600] = "";
    if (!inspect_cycles(plan, &program, nullptr, 0, err, sizeof err) && err[0]) {
        jb_free(&program);
        return ci_fail(err);
    }
    jb_buf b = {};
    // The JSON line is printed before the program, so without `--out` standard output holds the
    // JSON line followed by the G-code.
    jb_putf(&b, "{\"ok\":true,\"cycles\":%d,\"reference\":", plan->n_cycles);
    jb_str(&b, plan->reference);
    jb_puts(&b, ",\"plan\":");
    inspect_report(plan, &b);
    jb_puts(&b, "}");
    ci_print(&b);
    // Once the plan is printed, the exit code depends only on whether the program could be
    // written.
    int code = ci_program(out, program.text);
    jb_free(&program);
    return code;
}

// `c` may be null for options that have only two choices.
bool ci_is(const char *text, const char *a, const char *b, const char *c)
{
    return !strcmp(text, a) || !strcmp(text, b) || (c && !strcmp(text, c));
}

// RECORD's last path component, cut to 199 characters, without a final ".json".
void ci_record_name(const char *record, char *name, size_t n)
{
    // The base name starts after the last `/` or `\`, so both separators work; for example
    // `runs\plate 7.json` gives `plate 7`.
    const char *base = record;
    for (const char *p = record; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    snprintf(name, n, "%.199s", base);
    size_t len = strlen(name);
    // The `len > 5` test keeps a name that is exactly `.json` whole rather than emptying it.
    if (len > 5 && !strcmp(name + len - 5, ".json")) name[len - 5] = 0;
}

void ci_file_member(jb_buf *b, const char *key, const char *path, const char *sha, size_t bytes, bool kept)
{
    // An empty path leaves the member out of the JSON entirely.
    if (!path[0]) return;
    jb_putf(b, ",\"%s\":{\"file\":", key);
    jb_str(b, path);
    jb_putf(b, ",\"sha256\":\"%s\",\"bytes\":%lu,\"kept\":%s}", sha, (unsigned long)bytes, kept ? "true" : "false");
}

}   // namespace

// A null log path or an unreadable file gives zero reports rather than an error.
int prb_read_log(const char *log, probe_prb_t *reports, int max)
{
    char *text = log ? read_text(log) : nullptr;
    int n = text ? prb_read_text(text, reports, max) : 0;
    free(text);
    return n;
}

// Writes into `text`, turning each newline into a NUL. The marker may sit anywhere in a line, a
// line whose report fails to parse is skipped, and reading stops once `max` reports are held.
int prb_read_text(char *text, probe_prb_t *reports, int max)
{
    int n = 0;
    for (char *line = text; line && n < max;) {
        char *end = strchr(line, '\n');
        if (end) *end = 0;   // the report is read within its own line
        const char *at = strstr(line, "[PRB:");
        if (at && probe_prb_parse(at, &reports[n])) n++;
        line = end ? end + 1 : nullptr;
    }
    return n;
}

bool frame_read(json_node *frame, json_node *job, inspect_plan_t *plan, char *err, size_t errn)
{
    json_node *off = json_get(frame, "off"), *blank = json_get(frame, "blank"), *probe = json_get(frame, "probe");
    // Missing `"off"` or `"blank"` values count as 0, and so do `"height"` and the probe's `"d"`
    // below.
    plan->origin[0] = ci_at(off, 0, 0);
    plan->origin[1] = ci_at(off, 1, 0);
    for (size_t i = 0; i < 4; i++) plan->blank[i] = ci_at(blank, i, 0);
    json_node *top = json_get(frame, "top_mpos"), *safe = json_get(frame, "safe_z");
    // NAN marks an absent value, so the `isfinite` test at the end rejects the frame.
    plan->top_z = top && top->kind == JSON_NUMBER ? top->number : NAN;
    plan->safe_z = safe && safe->kind == JSON_NUMBER ? safe->number : NAN;
    plan->height = json_num(json_get(frame, "height"), 0);
    plan->ball_d = json_num(json_get(probe, "d"), 0);
    snprintf(plan->probe_json, sizeof plan->probe_json, "{}");
    if (probe) {
        jb_buf b = {};
        jb_json(&b, probe);
        // The copy needs room for the terminating NUL, hence the strict `<` and the `len + 1`
        // bytes copied.
        bool fits = b.text && b.len < sizeof plan->probe_json;
        if (fits) memcpy(plan->probe_json, b.text, b.len + 1);
        jb_free(&b);
        // A probe cut short would make every cycle's job text unreadable.
        if (!fits) {
            snprintf(err, errn, "the frame's \"probe\" is longer than %d characters of JSON; keep it to what the "
                                "probe is, for example {\"d\":2}",
                     (int)sizeof plan->probe_json - 1);
            return false;
        }
    }
    json_node *env = json_get(frame, "env");
    // `env_on` records only that the key is present; each missing bound is unbounded, so
    // `"env":{"max":[100,100]}` leaves every minimum at −∞ and Z's maximum at +∞.
    plan->env_on = env != nullptr;
    for (size_t i = 0; i < 3; i++) {
        plan->env_min[i] = ci_at(json_get(env, "min"), i, -INFINITY);
        plan->env_max[i] = ci_at(json_get(env, "max"), i, INFINITY);
    }
    ci_tool(job, plan);
    // The heights are checked last, so the probe, the envelope and the tools are already filled in
    // even when this fails.
    if (std::isfinite(plan->top_z) && std::isfinite(plan->safe_z)) return true;
    snprintf(err, errn, "%s", ci_top_msg);
    return false;
}

void report_opts(const char *tag, bool inch, bool letter, irep_opts_t *opts)
{
    *opts = irep_opts_t{};
    opts->inch = inch;
    opts->letter = letter;
    opts->cjk = irep_cjk(tag);
    opts->english = !irep_latin(tag) && !opts->cjk;
}

int verify_answer(const char *file, const irep_check_t *c)
{
    // Indexed as `[found][chain_whole]`; for example, a file that was found while the chain is
    // broken gets the first text of the second row.
    static const char *const verdicts[2][2] = {
        {"not found, and the audit log's chain is NOT complete",
         "not found: no record of the audit log holds this file's SHA-256"},
        {"recorded, but the audit log's chain is NOT complete: the record cannot be vouched for",
         "recorded, and the audit log's chain is whole"}};
    jb_buf b = {};
    jb_puts(&b, "{\"file\":");
    jb_str(&b, file);
    jb_puts(&b, ",\"sha256\":");
    jb_str(&b, c->sha256);
    jb_putf(&b, ",\"found\":%s", c->found ? "true" : "false");
    if (c->found) {
        jb_puts(&b, ",\"audit\":{\"time\":");
        jb_str(&b, c->ts);
        jb_puts(&b, ",\"act\":");
        jb_str(&b, c->act);
        jb_puts(&b, "}");
    }
    jb_putf(&b, ",\"chain_whole\":%s,\"chain\":", c->chain_whole ? "true" : "false");
    jb_str(&b, c->chain);
    jb_puts(&b, ",\"verdict\":");
    jb_str(&b, verdicts[c->found][c->chain_whole]);
    jb_puts(&b, "}");
    ci_print(&b);
    // Exit code 0 only when the file was found and the chain is whole, otherwise 1; `verify_main`
    // keeps 2 for a check that could not run.
    return c->found && c->chain_whole ? 0 : 1;
}

int probe_main(const char *cycle, const char *out, const char *prb)
{
    json_node *root = ci_parse(cycle);
    if (!root) return ci_fail(ci_job_msg);
    probe_job_t job;
    char err[600] = "";
    jb_buf program = {}, plan = {};
    // The program is generated only if the job reads, and it is generated in both modes, though it
    // is output only when no reports are given.
    bool ok = probe_job_read(root, &job, err, sizeof err) && probe_program(&job, &program, &plan, err, sizeof err);
    json_free(root);
    int code;
    if (!ok) {
        code = ci_fail(err);
    } else if (prb) {
        probe_prb_t reports[PRB_PROBE];
        int n = prb_read_log(prb, reports, PRB_PROBE);
        jb_buf result = {};
        if (probe_eval(&job, reports, n, &result, err, sizeof err)) {
            jb_buf b = {};
            jb_puts(&b, "{\"ok\":true,\"probe\":");
            jb_puts(&b, result.text ? result.text : "null");
            jb_puts(&b, "}");
            ci_print(&b);
            code = 0;
        } else {
            code = ci_fail(err);
        }
        jb_free(&result);
    } else {
        jb_buf b = {};
        jb_puts(&b, "{\"ok\":true,\"plan\":");
        jb_puts(&b, plan.text ? plan.text : "null");
        jb_puts(&b, "}");
        ci_print(&b);
        code = ci_program(out, program.text);
    }
    jb_free(&program);
    jb_free(&plan);
    return code;
}

int inspect_main(const char *job_arg, const char *frame_arg, const char *out, const char *prb)
{
    // The frame is parsed only once a job has parsed, so failures are reported in this order:
    // memory, job, frame.
    json_node *job = job_arg ? ci_parse(job_arg) : nullptr;
    json_node *frame = job && frame_arg ? ci_parse(frame_arg) : nullptr;
    inspect_plan_t *plan = (inspect_plan_t *)calloc(1, sizeof *plan);
    if (!plan) return ci_inspect_done(plan, job, frame, ci_fail("out of memory for the plan"));
    if (!job) return ci_inspect_done(plan, job, frame, ci_fail(ci_job_msg));
    if (!frame) return ci_inspect_done(plan, job, frame, ci_fail(ci_frame_msg));
    char err[600] = "";
    if (!frame_read(frame, job, plan, err, sizeof err)) return ci_inspect_done(plan, job, frame, ci_fail(err));
    if (!inspect_plan(plan, json_get(job, "features"), frame, err, sizeof err))
        return ci_inspect_done(plan, job, frame, ci_fail(err));
    // A report log selects evaluation; otherwise the probing program is emitted.
    int code = prb ? ci_inspect_eval(plan, prb) : ci_inspect_program(plan, out);
    return ci_inspect_done(plan, job, frame, code);
}

int report_main(const char *record, const char *out, const char *format, const char *unit, const char *paper)
{
    // The options are validated before anything is read, and a bad option exits with 2, apart from
    // the exit 1 used for read and write failures.
    if (!ci_is(format, "csv", "pdf", "both") || !ci_is(unit, "mm", "in", nullptr) ||
        !ci_is(paper, "a4", "letter", nullptr)) {
        fputs(ci_options_msg, stderr);
        return 2;
    }
    char *text = nullptr;
    size_t len = 0;
    char name[200] = "", path[1100] = "", err[600] = "";
    // A path that exists is read as the record file itself; any other argument goes to
    // `irep_record_load`, which also supplies the record's name.
    if (plat_file_exists(record)) {
        // Only a regular file: a pipe or a folder named here would block or read as nothing.
        if (!plat_read_regular(record, false, &text, &len)) text = nullptr;
        ci_record_name(record, name, sizeof name);
    } else {
        text = irep_record_load(record, &len, path, sizeof path, name, sizeof name, err, sizeof err);
    }
    // `err` is filled only by `irep_record_load`, so a plain file that fails to read gets the
    // generic message.
    if (!text) {
        fprintf(stderr, "%s\n", err[0] ? err : "the record cannot be read");
        return 1;
    }
    // The audit log is opened only after the record was read, and it is closed on both the failure
    // path and the success path below.
    audit_init("cli");
    irep_opts_t opts;
    report_opts(i18n_tag(), !strcmp(unit, "in"), !strcmp(paper, "letter"), &opts);
    char sha[65];
    // The digest covers the record's bytes exactly as they were read, and it is taken before
    // `text` is freed.
    sha256_hex(text, len, sha);
    // The format becomes a kind code: `csv` gives 1, `pdf` gives 2, `both` gives 3, that is 1 | 2.
    int kinds = !strcmp(format, "csv") ? 1 : !strcmp(format, "pdf") ? 2 : 3;
    irep_files_t files;
    int ok = irep_write(text, len, name, out, kinds, &opts, &files, err, sizeof err);
    free(text);
    if (!ok) {
        audit_close();
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    // The audit entry is written only after `irep_write` succeeded, and it carries the record's
    // digest with the files' details.
    irep_audit_report(name, sha, &files, "command line", nullptr);
    audit_close();
    jb_buf b = {};
    jb_puts(&b, "{\"inspection\":");
    jb_str(&b, name);
    jb_putf(&b, ",\"record_sha256\":\"%s\"", sha);
    ci_file_member(&b, "csv", files.csv, files.csv_sha256, files.csv_bytes, files.csv_kept);
    ci_file_member(&b, "pdf", files.pdf, files.pdf_sha256, files.pdf_bytes, files.pdf_kept);
    jb_puts(&b, "}");
    ci_print(&b);
    return 0;
}

int verify_main(const char *file)
{
    // The audit log is opened around the check; a check that fails to run exits with 2, apart from
    // a negative verdict's 1.
    audit_init("cli");
    irep_check_t check;
    char err[600] = "";
    int ok = irep_verify(file, &check, err, sizeof err);
    audit_close();
    if (!ok) {
        fprintf(stderr, "%s\n", err);
        return 2;
    }
    return verify_answer(file, &check);
}
