// The CAM commands over the kernel: a spec imported into a shape or mesh with its facts, a job
// generated into G-code (plain, nested or one program per set-up), and a job's setup sheet.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_import.h"
#include "cam/cam_job.h"
#include "cam/cam_mesh.h"
#include "cam/cam_nest.h"
#include "cam/cam_store.h"
#include "cam/cam_summary.h"
#include "cam_cli/cam_cli.h"
#include "foundation/audit.h"
#include "foundation/cam_math.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "inspect/ssheet.h"
#include "stock/material.h"

namespace {

// The object and its newline on standard output.
void cc_print(jb_buf *b)
{
    // Adds the newline, writes the whole buffer and frees it, so the caller must not use b
    // afterwards.
    jb_puts(b, "\n");
    fwrite(b->text, 1, b->len, stdout);
    fflush(stdout);
    jb_free(b);
}

int cc_fail(const char *message, int code)
{
    // message is escaped as a JSON string. Callers pass 2 when the input could not be parsed and 1
    // when a later step failed.
    jb_buf b = {};
    jb_puts(&b, "{\"ok\":false,\"error\":");
    jb_str(&b, message);
    jb_puts(&b, "}");
    cc_print(&b);
    return code;
}

json_node *cc_parse(const char *arg)
{
    // Input that cannot be read and text that is not JSON both give null. The parser's message is
    // dropped, so callers report one fixed reason.
    char *text = read_text(arg);
    if (!text) return nullptr;
    char err[200];
    json_node *n = json_parse(text, err, sizeof err);
    free(text);
    return n;
}

bool cc_put_bytes(const char *path, const uint8_t *bytes, size_t len)
{
    FILE *f = plat_fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(bytes, 1, len, f) == len;
    // fclose is checked because buffered bytes may reach the file only when it closes.
    if (fclose(f)) ok = false;
    return ok;
}

// The picture written to path; a picture that could not be made or written is reported and
// fails the command. The exit code.
int cc_png(jb_buf *b, const char *path, int made, uint8_t *png, size_t len)
{
    // png is freed on every path, so the caller hands its ownership over. A failed picture adds
    // "png_written":false and exit code 1, yet the line still says "ok":true.
    bool ok = made && png && cc_put_bytes(path, png, len);
    free(png);
    if (ok) return 0;
    jb_puts(b, ",\"png_written\":false");
    return 1;
}

// A positive version means the store saved the item, and "path" then holds the stored path;
// otherwise the store's error text goes into that same member.
void cc_saved(jb_buf *b, int version, bool same, const char *path, const char *err)
{
    jb_putf(b, ",\"version\":%d,\"same\":%s,\"path\":", version, same ? "true" : "false");
    jb_str(b, version > 0 ? path : err);
}

int cc_import_mesh(json_node *spec, const char *png, const char *save)
{
    cam_mesh_t m;
    char err[1000] = "";
    if (!cam_mesh_import(spec, &m, err, sizeof err)) return cc_fail(err, 1);
    cam_mesh_info_t info;
    cam_mesh_info(&m, &info);
    char text[900];
    cam_mesh_summary_text(&m, &info, text, sizeof text);
    size_t stl_len = 0;
    uint8_t *stl = cam_mesh_stl(&m, &stl_len);
    // "?" appears in the output when no STL bytes could be made to hash.
    char hash[65] = "?";
    if (stl) sha256_hex(stl, stl_len, hash);
    free(stl);
    // The summary is built in its own buffer because the same text goes into the output line and
    // is also handed to the store when saving.
    jb_buf summary = {};
    jb_puts(&summary, "{");
    cam_mesh_summary_json(&summary, &m, &info);
    jb_puts(&summary, "}");
    jb_buf b = {};
    jb_puts(&b, "{\"ok\":true,\"source\":\"file\",\"summary\":");
    jb_puts(&b, summary.text);
    jb_puts(&b, ",\"text\":");
    jb_str(&b, text);
    jb_puts(&b, ",\"notes\":");
    jb_str(&b, m.notes);
    jb_putf(&b, ",\"shape\":{\"kind\":\"mesh\",\"triangles\":%d,\"stl_sha256\":\"%s\"}", m.nt, hash);
    // The save happens before the picture, so a failed picture still leaves the mesh saved and its
    // version in the line.
    if (save) {
        bool same = false;
        char path[1200] = "", serr[1000] = "";
        int v = cam_store_save_mesh(save, &m, spec, summary.text, "cli", &same, path, sizeof path, serr, sizeof serr);
        cc_saved(&b, v, same, path, serr);
    }
    int code = 0;
    if (png) {
        uint8_t *bytes = nullptr;
        size_t len = 0;
        int made = cam_mesh_png(&m, 360, json_str(json_get(spec, "name")), &bytes, &len);
        code = cc_png(&b, png, made, bytes, len);
    }
    jb_puts(&b, "}");
    jb_free(&summary);
    cam_mesh_free(&m);
    cc_print(&b);
    return code;
}

int cc_import_shape(json_node *spec, const char *png, const char *save)
{
    cam_shape_t shape;
    cam_summary_t s;
    char err[1000] = "";
    if (!cam_import(spec, &shape, err, sizeof err)) return cc_fail(err, 1);
    // A failed summary must free the imported shape before failing; a failed import has nothing to
    // free.
    if (!cam_shape_summary(&shape, &s, err, sizeof err)) {
        cam_shape_free(&shape);
        return cc_fail(err, 1);
    }
    char text[1500];
    cam_summary_text(&s, text, sizeof text);
    jb_buf summary = {};
    jb_puts(&summary, "{");
    cam_summary_json(&summary, &s);
    jb_puts(&summary, "}");
    jb_buf b = {};
    jb_puts(&b, "{\"ok\":true,\"source\":");
    jb_str(&b, shape.source);
    jb_puts(&b, ",\"summary\":");
    jb_puts(&b, summary.text);
    jb_puts(&b, ",\"text\":");
    jb_str(&b, text);
    jb_puts(&b, ",\"notes\":");
    jb_str(&b, shape.notes);
    if (save) {
        bool same = false;
        char path[1200] = "", serr[1000] = "";
        int v = cam_store_save(save, &shape, spec, summary.text, "cli", &same, path, sizeof path, serr, sizeof serr);
        cc_saved(&b, v, same, path, serr);
    }
    jb_puts(&b, ",\"shape\":");
    cam_store_paths_json(&b, &shape);
    int code = 0;
    if (png) {
        uint8_t *bytes = nullptr;
        size_t len = 0;
        int made = cam_shape_png(&shape, &s, 360, json_str(json_get(spec, "name")), &bytes, &len);
        code = cc_png(&b, png, made, bytes, len);
    }
    jb_puts(&b, "}");
    jb_free(&summary);
    cam_shape_free(&shape);
    cc_print(&b);
    return code;
}

void cc_num(json_node *obj, const char *key, double *out)
{
    // A missing key, or one whose value is not a number, leaves *out unchanged, so the default set
    // earlier stands.
    json_node *n = json_get(obj, key);
    if (n && n->kind == JSON_NUMBER) *out = n->number;
}

// FILE with "-k" before the extension of its last path component.
void cc_setup_file(const char *file, int k, char *out, size_t n)
{
    // base moves past each '/' or '\\', so a dot in a directory name is never taken for the
    // extension.
    const char *base = file;
    for (const char *p = file; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    const char *dot = strrchr(base, '.');
    // With no dot, or a dot that starts the name, "-k" goes at the end: "out/part" with k 2 gives
    // "out/part-2", and "out/.nc" gives "out/.nc-2".
    if (!dot || dot == base) {
        snprintf(out, n, "%.1199s-%d", file, k);
        return;
    }
    // The prefix runs from the start of the path up to the dot, so "out/part.nc" with k 2 gives
    // "out/part-2.nc".
    snprintf(out, n, "%.*s-%d%s", (int)(dot - file), file, k, dot);
}

// The set-ups' programs: one element each, the sums and the hash of the hashes.
int cc_gen_setups(json_node *job, int count, const char *out)
{
    jb_buf b = {}, hashes = {};
    jb_puts(&b, "{\"ok\":true,\"setups\":[");
    int lines = 0, features = 0, code = 0;
    unsigned long bytes = 0;
    char err[1000] = "";
    // Stops at the first set-up that cannot be had or generated, with its reason left in err. The
    // elements built so far are dropped, and only the failure object is printed.
    for (int k = 1; k <= count; k++) {
        json_node *setup = cam_job_setup(job, k, err, sizeof err);
        if (!setup) break;
        char name[200] = "", gerr[1000] = "";
        cam_job_setup_name(job, k, name, sizeof name);
        gen_info_t info = {};
        char *program = gen_text(setup, name, &info, gerr, sizeof gerr);
        json_free(setup);
        if (!program) {
            snprintf(err, sizeof err, "setup %d (%.200s): %.700s", k, name, gerr);
            gen_info_free(&info);
            break;
        }
        char sha[65];
        jb_putf(&b, "%s{\"setup\":%d,\"name\":", k > 1 ? "," : "", k);
        jb_str(&b, name);
        jb_puts(&b, ",");
        gen_facts(&b, program, &info, sha);
        if (out) {
            char file[1400];
            cc_setup_file(out, k, file, sizeof file);
            jb_puts(&b, ",\"out\":");
            jb_str(&b, file);
            // A failed write marks that element "written":false and sets exit code 1, but the
            // remaining set-ups still run.
            if (!put_file(file, program)) {
                jb_puts(&b, ",\"written\":false");
                code = 1;
            }
        }
        jb_puts(&b, "}");
        // Each program's hex hash and a newline are appended in set-up order; the top "sha256" is
        // the hash of that joined text.
        jb_putf(&hashes, "%s\n", sha);
        lines += info.lines;
        features += info.feat_total;
        bytes += (unsigned long)strlen(program);
        free(program);
        gen_info_free(&info);
        // err is cleared after each success so that a later failure reports only its own reason.
        err[0] = 0;
        // The closing members and the print happen only once the last set-up has succeeded;
        // reaching the code after the loop means one of them failed.
        if (k == count) {
            char top[65];
            sha256_hex(hashes.text, hashes.len, top);
            jb_putf(&b, "],\"lines\":%d,\"features\":%d,\"bytes\":%lu,\"sha256\":\"%s\"}", lines, features, bytes, top);
            jb_free(&hashes);
            cc_print(&b);
            return code;
        }
    }
    jb_free(&hashes);
    jb_free(&b);
    return cc_fail(err, 1);
}

// The written member of the Mend: a failed "--out" is reported and fails the command.
int cc_write_out(jb_buf *b, const char *out, const char *program)
{
    // Without "--out" there is nothing to write, and the exit code is 0.
    if (!out || put_file(out, program)) return 0;
    jb_puts(b, ",\"written\":false");
    return 1;
}

int cc_gen_nest(json_node *job, const char *out)
{
    // nest is freed on every return path, including the two failures below.
    cam_nest_t nest = {};
    char err[1000] = "";
    json_node *placed = cam_job_nested(job, &nest, err, sizeof err);
    if (!placed) {
        cam_nest_free(&nest);
        return cc_fail(err, 1);
    }
    gen_info_t info = {};
    char *program = gen_text(placed, json_str(json_get(placed, "title"), "generated.nc"), &info, err, sizeof err);
    json_free(placed);
    if (!program) {
        gen_info_free(&info);
        cam_nest_free(&nest);
        return cc_fail(err, 1);
    }
    jb_buf b = {};
    char sha[65];
    jb_puts(&b, "{\"ok\":true,");
    gen_facts(&b, program, &info, sha);
    jb_puts(&b, ",\"nest\":{\"placed\":[");
    for (int i = 0; i < nest.n; i++) {
        const cam_nest_place_t *p = &nest.places[i];
        // Part and copy become 1-based, and turn counts quarter turns, so turn 3 prints as 270.
        jb_putf(&b, "%s{\"part\":%d,\"copy\":%d,\"turn\":%d,\"x\":%.4f,\"y\":%.4f}", i ? "," : "", p->part + 1,
                p->copy + 1, p->turn * 90, p->x, p->y);
    }
    jb_puts(&b, "],\"per_part\":[");
    json_node *parts = json_path(job, "nest.parts");
    // per_part holds one count per element of the job's "nest.parts"; the list is empty when that
    // member is missing or nest.placed is null.
    size_t nparts = parts && parts->kind == JSON_ARRAY ? parts->count : 0;
    for (size_t i = 0; nest.placed && i < nparts; i++) jb_putf(&b, "%s%d", i ? "," : "", nest.placed[i]);
    // used is the placed area over the plate area, so 600 over 1000 gives 0.6000; it is 0 when the
    // plate area is not positive.
    jb_putf(&b, "],\"used\":%.4f}", nest.plate_area > 0 ? nest.area / nest.plate_area : 0.0);
    int code = cc_write_out(&b, out, program);
    jb_puts(&b, "}");
    free(program);
    gen_info_free(&info);
    cam_nest_free(&nest);
    cc_print(&b);
    return code;
}

int cc_gen_plain(json_node *job, const char *out)
{
    gen_info_t info = {};
    char err[1000] = "";
    // A job without a "title" gets the program name "generated.nc".
    char *program = gen_text(job, json_str(json_get(job, "title"), "generated.nc"), &info, err, sizeof err);
    if (!program) {
        gen_info_free(&info);
        return cc_fail(err, 1);
    }
    jb_buf b = {};
    char sha[65];
    jb_puts(&b, "{\"ok\":true,");
    gen_facts(&b, program, &info, sha);
    int code = cc_write_out(&b, out, program);
    jb_puts(&b, "}");
    free(program);
    gen_info_free(&info);
    cc_print(&b);
    return code;
}

// ---- the setup sheet ---------------------------------------------------------------------------

struct cc_sheet_t {
    // Holds one slot per set-up, up to SSHEET_SETUPS. The sheet's set-ups point into programs,
    // infos, turns and texts, so c must live as long as the sheet is used.
    ssheet_t sheet;
    json_node *jobs[SSHEET_SETUPS];
    char *programs[SSHEET_SETUPS];
    gen_info_t infos[SSHEET_SETUPS];
    cam_setup_info_t setup_infos[SSHEET_SETUPS];
    // Each turn is one character plus the terminator that calloc's zeroing supplies.
    char turns[SSHEET_SETUPS][2];
    // Scratch space handed to ssheet_heights, 400 characters per set-up.
    char texts[SSHEET_SETUPS * 400];
};

void cc_sheet_free(cc_sheet_t *c)
{
    for (int i = 0; i < SSHEET_SETUPS; i++) {
        // In a job without set-ups, entry 0 is the whole job, which sheet_main frees itself, so it
        // is skipped here.
        if (c->jobs[i] && c->jobs[i] != c->sheet.job) json_free(c->jobs[i]);
        free(c->programs[i]);
        gen_info_free(&c->infos[i]);
    }
}

// Entry i of the sheet: the set-up job (owned by c), its program and facts.
bool cc_sheet_entry(cc_sheet_t *c, int i, json_node *setup_job, char *err, size_t errn)
{
    // The job is stored before generating, so cc_sheet_free releases it even when generation
    // fails.
    c->jobs[i] = setup_job;
    c->programs[i] = gen_text(setup_job, json_str(json_get(setup_job, "name"), "sheet.nc"), &c->infos[i], err, errn);
    if (!c->programs[i]) return false;
    ssheet_setup_t *u = &c->sheet.setups[i];
    u->job = setup_job;
    u->name = json_str(json_get(setup_job, "name"), "sheet.nc");
    u->program = c->programs[i];
    u->ops = &c->infos[i];
    json_node *zero = json_get(setup_job, "zero");
    u->zero = zero && zero->kind == JSON_STRING ? zero->text : nullptr;
    c->sheet.n_setups = i + 1;
    return true;
}

// The set-up's turn, fixture and zero from the job's "setups".
void cc_sheet_info(cc_sheet_t *c, json_node *job, int k)
{
    cam_setup_info_t *in = &c->setup_infos[k - 1];
    ssheet_setup_t *u = &c->sheet.setups[k - 1];
    // When the lookup fails, the entry keeps what cc_sheet_entry gave it.
    if (!cam_job_setup_info(job, k, in)) return;
    if (in->turn) {
        c->turns[k - 1][0] = in->turn;
        u->turn = c->turns[k - 1];
    }
    u->fixture = in->fixture;
    u->protrude = in->protrude;
    // A set-up with no zero of its own takes the previous set-up's zero and is flagged as
    // inherited; set-up 1 keeps the "zero" of its own job.
    if (in->zero[0]) u->zero = in->zero;
    else if (k > 1) {
        u->zero = c->sheet.setups[k - 2].zero;
        u->zero_inherited = true;
    }
}

bool cc_sheet_fill(cc_sheet_t *c, json_node *job, char *err, size_t errn)
{
    int count = cam_job_setups(job, err, errn);
    if (count < 0) return false;
    // A job with no set-ups becomes the sheet's single entry.
    if (count == 0) return cc_sheet_entry(c, 0, job, err, errn);
    // Set-ups beyond SSHEET_SETUPS are left off the sheet.
    for (int k = 1; k <= count && k <= SSHEET_SETUPS; k++) {
        json_node *setup = cam_job_setup(job, k, err, errn);
        if (!setup || !cc_sheet_entry(c, k - 1, setup, err, errn)) return false;   // c owns setup
        cc_sheet_info(c, job, k);
    }
    return true;
}

int cc_sheet_fail(const char *message)
{
    // Unlike cc_fail, this writes plain text to standard error, not a JSON line, and an empty
    // message is replaced by a general one.
    fprintf(stderr, "kr5sim: %s\n", message[0] ? message : "the setup sheet was not written");
    return 1;
}

int cc_sheet_out(cc_sheet_t *c, const char *out, const char *html, size_t len, char *err, size_t errn)
{
    // "-" sends the HTML to standard output, with no file, no audit record and no JSON line.
    if (out && !strcmp(out, "-")) {
        bool ok = fwrite(html, 1, len, stdout) == len && !fflush(stdout);
        if (ok) return 0;
        snprintf(err, errn, "cannot write the standard output");
        return cc_sheet_fail(err);
    }
    char path[1400] = "", sha[65] = "";
    if (!ssheet_write(html, len, c->sheet.name, out, path, sizeof path, sha, err, errn)) return cc_sheet_fail(err);
    // The audit is opened only after the file is written, and it is closed after the result line
    // is printed.
    audit_init("cli");
    ssheet_audit(&c->sheet, path, sha, len, "cli", c->sheet.machine);
    jb_buf b = {};
    jb_puts(&b, "{\"ok\":true,\"file\":");
    jb_str(&b, path);
    jb_putf(&b, ",\"sha256\":\"%s\",\"bytes\":%lu}", sha, (unsigned long)len);
    cc_print(&b);
    audit_close();
    return 0;
}

}   // namespace

int import_main(const char *spec_arg, const char *png, const char *save)
{
    json_node *spec = cc_parse(spec_arg);
    if (!spec) return cc_fail("the spec is not JSON", 2);
    // A spec whose "file" names a mesh file goes to the mesh import; any other spec goes to the
    // shape import.
    int code = cam_mesh_is_file(json_str(json_get(spec, "file"))) ? cc_import_mesh(spec, png, save)
                                                                  : cc_import_shape(spec, png, save);
    json_free(spec);
    return code;
}

char *gen_text(json_node *job, const char *name, gen_info_t *info, char *err, size_t errn)
{
    gen_params_t p;
    // Defaults come first; each JSON member below overrides a default only when it is present with
    // the expected kind.
    gen_defaults(&p);
    json_node *tool = json_get(job, "tool");
    if (tool && tool->kind == JSON_STRING) snprintf(p.tool, sizeof p.tool, "%.79s", tool->text);
    json_node *material = json_get(job, "material");
    if (material && material->kind == JSON_STRING) {
        // When the material text maps to a different code, the code is used and the typed text is
        // kept in material_text; an unknown material is used as typed.
        const char *code = material_code(material->text);
        snprintf(p.material, sizeof p.material, "%.15s", code ? code : material->text);
        if (code && strcmp(code, material->text))
            snprintf(p.material_text, sizeof p.material_text, "%.40s", material->text);
    }
    snprintf(p.name, sizeof p.name, "%.79s", name ? name : "");
    cc_num(job, "safe_z", &p.safe_z);
    cc_num(job, "rpm_min", &p.rpm_min);
    cc_num(job, "rpm_max", &p.rpm_max);
    json_node *cutting = json_get(job, "cutting");
    // The cutting values are zeroed instead of keeping their defaults, so a missing "cutting"
    // member gives 0 for each.
    p.rpm = p.feed = p.ap = p.ae = p.finish_ap = 0;
    cc_num(cutting, "rpm", &p.rpm);
    cc_num(cutting, "feed", &p.feed);
    cc_num(cutting, "ap", &p.ap);
    cc_num(cutting, "ae", &p.ae);
    cc_num(cutting, "finish_ap", &p.finish_ap);
    json_node *runout = json_get(job, "runout");
    p.runout = runout && runout->kind == JSON_BOOL && runout->flag;
    json_node *tools = json_get(job, "tools");
    p.tool_count = 0;
    // A tool key must be a whole positive decimal that fits in 32 bits, with a string value: "3"
    // is kept, while "3a", "0" and "-1" are skipped. At most 16 tools are taken, in the object's
    // order.
    for (size_t i = 0; tools && tools->kind == JSON_OBJECT && i < tools->count && p.tool_count < 16; i++) {
        char *end = nullptr;
        long number = strtol(tools->keys[i], &end, 10);
        if (end == tools->keys[i] || *end || number <= 0 || number > 0x7fffffff || tools->items[i]->kind != JSON_STRING)
            continue;
        p.tools[p.tool_count].number = (int32_t)number;
        snprintf(p.tools[p.tool_count].spec, sizeof p.tools[0].spec, "%.63s", tools->items[i]->text);
        p.tool_count++;
    }
    return gen_program(json_get(job, "features"), &p, info, err, errn);
}

void gen_facts(jb_buf *b, const char *program, const gen_info_t *info, char sha[65])
{
    size_t len = strlen(program);
    // The hash covers the program's bytes up to its terminator, and sha is handed back to the
    // caller as well.
    sha256_hex(program, len, sha);
    char cut[64], rapid[64];
    cam_fmt(cut, sizeof cut, 3, info->feed_len);
    cam_fmt(rapid, sizeof rapid, 3, info->rapid_len);
    jb_putf(b, "\"lines\":%d,\"features\":%d,\"bytes\":%lu,\"sha256\":\"%s\"", info->lines, info->feat_total,
            (unsigned long)len, sha);
    // rpm and feed are printed rounded to whole numbers.
    jb_putf(b, ",\"cut_mm\":%s,\"rapid_mm\":%s,\"rpm\":%.0f,\"feed\":%.0f", cut, rapid, info->rpm, info->feed);
}

int gen_main(const char *job_arg, const char *out)
{
    json_node *job = cc_parse(job_arg);
    if (!job) return cc_fail("the job is not JSON", 2);
    char err[1000] = "";
    // Set-ups take precedence over "nest", and a job with neither is generated plain; a count
    // below 0 fails with code 1.
    int count = cam_job_setups(job, err, sizeof err);
    int code;
    if (count < 0) code = cc_fail(err, 1);
    else if (count > 0) code = cc_gen_setups(job, count, out);
    else if (json_get(job, "nest")) code = cc_gen_nest(job, out);
    else code = cc_gen_plain(job, out);
    json_free(job);
    return code;
}

int sheet_main(const char *job_arg, const char *out, const char *paper, const char *blank_arg)
{
    json_node *job = cc_parse(job_arg);
    if (!job) return cc_sheet_fail("the job is not JSON");
    // A blank that does not parse gives null, and the job's own "blank" is used instead.
    json_node *blank = blank_arg ? cc_parse(blank_arg) : nullptr;
    // calloc zeroes every slot, so cc_sheet_free can run over set-ups that were never filled.
    cc_sheet_t *c = (cc_sheet_t *)calloc(1, sizeof *c);
    if (!c) {
        json_free(blank);
        json_free(job);
        return cc_sheet_fail("");
    }
    ssheet_init(&c->sheet);
    c->sheet.job = job;
    char err[1000] = "";
    int code = 1;
    if (cc_sheet_fill(c, job, err, sizeof err)) {
        char date[40] = "";
        plat_time_iso(date, sizeof date, plat_utc());
        // Keeps the first ten characters, the calendar date part of an ISO 8601 time.
        date[10] = 0;
        char maker[120];
        snprintf(maker, sizeof maker, "%s %s", i18n_gettext(nullptr, "Ferrowvale Studio"), "1.2.1");
        ssheet_t *s = &c->sheet;
        s->date = date;
        s->name = json_str(json_get(job, "name"), json_str(json_get(job, "title"), "job"));
        s->blank = blank ? blank : json_get(job, "blank");
        s->probe = "probe 2 L30";
        s->holder = "ER11";
        s->machine = "KR-5";
        // paper is 0 when none was typed, 2 for "letter" and 1 for any other text.
        s->paper = !paper ? 0 : !strcmp(paper, "letter") ? 2 : 1;
        s->written_by = maker;
        char serr[200];
        // The set-up count is asked for again because c does not keep it; a count of 0 and an
        // error both give false.
        bool in_setups = cam_job_setups(job, serr, sizeof serr) > 0;
        ssheet_heights(s, s->blank, c->setup_infos, in_setups, c->texts);
        size_t len = 0;
        char *html = ssheet_html(s, &len, err, sizeof err);
        code = html ? cc_sheet_out(c, out, html, len, err, sizeof err) : cc_sheet_fail(err);
        free(html);
    } else {
        code = cc_sheet_fail(err);
    }
    // c is freed before job because cc_sheet_free compares its entries against sheet.job.
    cc_sheet_free(c);
    free(c);
    json_free(blank);
    json_free(job);
    return code;
}
