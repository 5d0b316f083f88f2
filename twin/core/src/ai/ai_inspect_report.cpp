// inspect_report: the report writer chooses the layout; this tool only picks the unit, paper and
// PDF language, hands the record over and says where the files went. verify looks a file's
// SHA-256 up in the audit log.
#include "ai/ai_inspect_report.h"

#include <cstdlib>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_tools.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/sha256.h"
#include "inspect/irep.h"

// Only the part after the first dash is compared, and it must be exactly US or CA. Examples:
// "en-US" and "fr-CA" give letter; "en-GB", a tag without a dash, or null give a4.
const char *report_paper_of(const char *region)
{
    const char *dash = region ? strchr(region, '-') : nullptr;
    return dash && (!strcmp(dash + 1, "US") || !strcmp(dash + 1, "CA")) ? "letter" : "a4";
}

namespace {

// Three outcomes are reported in JSON and in words: the hash is found with a whole chain; it is
// found but the chain is broken; or it is not found, in which case the chain's report is added
// only when that chain is broken too. A file that cannot be checked at all is a failure.
int ir_verify(ai_call *c, const char *path)
{
    irep_check_t k;
    char err[400];
    if (!irep_verify(path, &k, err, sizeof err)) return fail(c, "%s", err);
    jb_buf *o = &c->out;
    jb_puts(o, "{\"file\":");
    jb_str(o, path);
    jb_puts(o, ",\"sha256\":");
    jb_str(o, k.sha256);
    jb_puts(o, k.found ? ",\"found\":true" : ",\"found\":false");
    if (k.found) {
        jb_puts(o, ",\"audit\":{\"time\":");
        jb_str(o, k.ts);
        jb_puts(o, ",\"act\":");
        jb_str(o, k.act);
        jb_puts(o, ",\"message\":");
        jb_str(o, k.msg);
        jb_puts(o, "}");
    }
    jb_puts(o, k.chain_whole ? ",\"chain_whole\":true,\"chain\":" : ",\"chain_whole\":false,\"chain\":");
    jb_str(o, k.chain);
    jb_puts(o, "}");
    if (k.found && k.chain_whole)
        say(c, "This file is the one recorded at %s (%s), and the audit log's chain is whole: %s", k.ts, k.act, k.chain);
    else if (k.found)
        say(c, "This file's SHA-256 was recorded at %s (%s), but the audit log's chain is NOT complete - the record "
            "cannot be vouched for: %s", k.ts, k.act, k.chain);
    else
        say(c, "No record of the program's audit log holds this file's SHA-256 (%s): it is not a record or report this "
            "program wrote, or it was changed since.%s%s", k.sha256,
            k.chain_whole ? "" : " The audit log's chain is NOT complete either: ", k.chain_whole ? "" : k.chain);
    return 1;
}

// A string argument that must be one of the choices when given; def when left out.
bool ir_choice(ai_call *c, const char *key, const char *const *choices, int n, const char *def, const char **out)
{
    // An absent key gives def and succeeds. A present value that is not a string, or is not one of
    // the choices, fails. *out then points into the static choices, never into the arguments.
    json_node *v = c->args ? json_get(c->args, key) : nullptr;
    *out = def;
    if (!v) return true;
    if (v->kind != JSON_STRING) return false;
    for (int i = 0; i < n; i++)
        if (!strcmp(v->text, choices[i])) {
            *out = choices[i];
            return true;
        }
    return false;
}

void ir_file(jb_buf *o, const char *key, const char *path, const char *sha, size_t bytes, bool kept)
{
    // Starts with a comma, so it must follow another member of the object being written.
    jb_putf(o, ",\"%s\":{\"file\":", key);
    jb_str(o, path);
    jb_puts(o, ",\"sha256\":");
    jb_str(o, sha);
    jb_putf(o, ",\"bytes\":%lu,\"kept\":%s}", (unsigned long)bytes, kept ? "true" : "false");
}

}   // namespace

int t_inspect_report(ai_call *c)
{
    json_node *v = c->args ? json_get(c->args, "verify") : nullptr;
    // verify takes precedence: when it is given, every other argument is ignored.
    if (v) {
        if (v->kind != JSON_STRING || !v->text[0]) return fail(c, "verify: a file's path");
        return ir_verify(c, v->text);
    }
    static const char *const formats[] = {"csv", "pdf", "both"}, *const units[] = {"mm", "in"},
                             *const papers[] = {"a4", "letter"};
    const loc_region_info *region = loc_region();
    const char *format, *unit, *paper;
    // Left-out arguments default to both formats, the imperial setting's unit and the region's
    // paper, so only wrongly given values fail.
    if (!ir_choice(c, "format", formats, 3, "both", &format) ||
        !ir_choice(c, "unit", units, 2, q_imperial() ? "in" : "mm", &unit) ||
        !ir_choice(c, "paper", papers, 2, report_paper_of(region ? region->name : nullptr), &paper))
        return fail(c, "format: csv, pdf or both (the default); unit: mm or in; paper: a4 or letter");
    // The kinds are bits: 1 for CSV, 2 for PDF, 3 for both.
    int kinds = !strcmp(format, "csv") ? 1 : !strcmp(format, "pdf") ? 2 : 3;
    size_t len = 0;
    char path[1100], name[200], err[400];
    char *record = irep_record_load(arg_str(c->args, "inspection", "last"), &len, path, sizeof path, name, sizeof name,
                                    err, sizeof err);
    if (!record) return fail(c, "%s", err);
    const char *tag = i18n_tag();
    irep_opts_t opts = {};
    opts.inch = !strcmp(unit, "in");
    opts.letter = !strcmp(paper, "letter");
    // A language tag that the report writer knows as neither Latin nor CJK script gets the English
    // PDF, and the output reports "en" for it.
    opts.english = !irep_latin(tag) && !irep_cjk(tag);
    opts.cjk = opts.english ? 0 : irep_cjk(tag);
    char sha[65];
    // The record's hash is taken before the text is freed; it is both returned and audited with
    // the report files.
    sha256_hex(record, len, sha);
    irep_files_t files = {};
    int ok = irep_write(record, len, name, nullptr, kinds, &opts, &files, err, sizeof err);
    free(record);
    if (!ok) return fail(c, "%s", err);
    irep_audit_report(name, sha, &files, c->client, c->machine_name[0] ? c->machine_name : nullptr);
    jb_buf *o = &c->out;
    jb_puts(o, "{\"inspection\":");
    jb_str(o, name);
    jb_puts(o, ",\"record\":");
    jb_str(o, path);
    jb_puts(o, ",\"record_sha256\":");
    jb_str(o, sha);
    if (files.csv[0]) ir_file(o, "csv", files.csv, files.csv_sha256, files.csv_bytes, files.csv_kept);
    if (files.pdf[0]) ir_file(o, "pdf", files.pdf, files.pdf_sha256, files.pdf_bytes, files.pdf_kept);
    jb_puts(o, ",\"unit\":");
    jb_str(o, unit);
    jb_puts(o, ",\"paper\":");
    jb_str(o, paper);
    jb_puts(o, ",\"pdf_language\":");
    jb_str(o, opts.english ? "en" : tag);
    jb_puts(o, "}");
    // The sentence names the CSV, or else the PDF, and adds the PDF after " and " only when both
    // files were written.
    bool both = files.csv[0] && files.pdf[0];
    say(c, "The report of inspection %s: %s%s%s. Their SHA-256 are in the audit log (program.inspection_report); "
        "inspect_report {verify: \"<file>\"} checks a copy. The twin's estimates in it are the twin's own calculation "
        "for the same touches on its simulated workpiece - not the machine's measuring uncertainty.", name,
        files.csv[0] ? files.csv : files.pdf, both ? " and " : "", both ? files.pdf : "");
    return 1;
}
