// The geometry tools: geometry_import keeps what a client writes (path data, drawings, formulas,
// basic shapes, text, points or a mesh file) as a numbered version of a named shape and
// describes it with a picture; geometry_nest lays copies of parts out on the blank and answers
// where each went with the features that cut them out. Neither moves a machine; the nest only
// reads the blank and the tool from one.
#include "ai/ai_geometry.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_prepare.h"
#include "cam/cam_import.h"
#include "cam/cam_job.h"
#include "cam/cam_mesh.h"
#include "cam/cam_nest.h"
#include "cam/cam_store.h"
#include "cam/cam_summary.h"
#include "foundation/json.h"
#include "stock/stock.h"

// GEO_PICTURE and NEST_PICTURE are the sizes handed to the PNG renderers for a shape and for a
// nest. Only the first NEST_PARTS parts get a region, so later parts have no outline, tabs or
// place in the picture. nest_nearest searches at most NEST_LOOPS loops of a region.
enum { GEO_PICTURE = 360, NEST_PICTURE = 480, NEST_PARTS = 16, NEST_LOOPS = 16 };

// A complete geometry_import request, quoted in both refusals of t_geometry_import so the client
// sees a working call.
static const char geo_heart[] =
    "{\"name\": \"heart\", \"svg_path\": \"M 10,30 A 20,20 0,0,1 50,30 A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 "
    "10,30 z\", \"width_mm\": 40, \"center\": [30, 30]}";

// Returns true, with the call failed, when file_name_ok rejects the name. The key is part of the
// message so the nest can point at "parts[i].geometry". The name is shown cut to 100 characters.
static bool geo_name_refused(ai_call *c, const char *key, const char *name)
{
    if (file_name_ok(name)) return false;
    fail(c, "%s: letters, digits, blanks, . _ - only (at most 100, not beginning with a dot, no \"..\") - not \"%.100s\"",
         key, name);
    return true;
}

// Author stored with each saved version: "ai:" plus the client's name, or "ai:AI" when the client
// is empty.
static void geo_author(const ai_call *c, char *out, size_t size)
{
    snprintf(out, size, "ai:%s", c->client[0] ? c->client : "AI");
}

// Takes ownership of png and frees it after replacing the call's image with its base64 text. A
// null png leaves any earlier image as it was.
static void geo_picture(ai_call *c, uint8_t *png, size_t len)
{
    if (!png) return;
    jb_free(&c->image);
    jb_base64(&c->image, png, len);
    free(png);
}

// ---- geometry_import --------------------------------------------------------------------------

static int geo_list(ai_call *c)
{
    // Reached when neither a source nor a name is given. The store's listing is wrapped as
    // {"shapes": ...}, and the count it returns picks the plural and the ordering remark.
    jb_puts(&c->out, "{\"shapes\":");
    int n = cam_store_list(&c->out);
    jb_puts(&c->out, "}");
    say(c,
        "%d shape%s saved%s. geometry_import {name, svg_path ...} makes one; {name} shows one again; program_generate "
        "uses them: {features: [{op: \"pocket\", geometry: \"<name>\", depth: 3}]}.",
        n, n == 1 ? "" : "s", n > 0 ? " (the last changed first)" : "");
    return 1;
}

// What a geometry_import answer shares: name, version, whether saved before and where from.
struct geo_result {
    // The bare shape name, after any version part has been split off by cam_store_ref.
    const char *name;
    int version;
    // True when only a name was given, so nothing is imported and a stored version is loaded.
    bool shown;   // a saved version shown again
    // Set by the store on import when the new content equals the last version, which is then not
    // saved again.
    bool same;    // imported, equal to the last version
    const char *source;
    // Where the store wrote a new version; reported only for a fresh save.
    char file[1100];
};

// Text that follows "name vN" in the message: empty when shown again, a note when unchanged, and "
// saved" for a new version.
static const char *geo_status(const geo_result *r)
{
    return r->shown ? "" : r->same ? " (the same as before: not saved again)" : " saved";
}

// Opens the answer object and leaves a trailing comma, so the summary JSON written next joins on
// directly. saved_before is true for both a shown and an unchanged import, and source reads
// "saved" when shown.
static void geo_head(ai_call *c, const geo_result *r)
{
    jb_buf *b = &c->out;
    jb_puts(b, "{\"name\":");
    jb_str(b, r->name);
    jb_putf(b, ",\"version\":%d,\"saved_before\":%s,\"source\":", r->version, r->shown || r->same ? "true" : "false");
    jb_str(b, r->shown ? "saved" : r->source);
    jb_puts(b, ",");
}

// Closes the object that geo_head opened. "file" appears only when this call stored a new version.
static void geo_tail(ai_call *c, const geo_result *r, const char *notes, bool picture)
{
    jb_buf *b = &c->out;
    jb_puts(b, ",\"notes\":");
    jb_str(b, notes);
    if (!r->shown && !r->same && r->file[0]) {
        jb_puts(b, ",\"file\":");
        jb_str(b, r->file);
    }
    if (picture) jb_puts(b, ",\"picture\":\"image/png\"");
    jb_puts(b, "}");
}

static int geo_mesh(ai_call *c, geo_result *r, int version)
{
    cam_mesh_t mesh;
    cam_mesh_info_t info;
    char err[800] = "";
    // Import path: the mesh is parsed from the arguments and saved together with its summary JSON
    // as stored facts. A version below 1 means the save failed, and err says why.
    if (!r->shown) {
        if (!cam_mesh_import(c->args, &mesh, err, sizeof err)) return fail(c, "%s", err);
        cam_mesh_info(&mesh, &info);
        jb_buf facts = {};
        jb_puts(&facts, "{");
        cam_mesh_summary_json(&facts, &mesh, &info);
        jb_puts(&facts, "}");
        char author[80];
        geo_author(c, author, sizeof author);
        r->version = cam_store_save_mesh(r->name, &mesh, c->args, facts.text, author, &r->same, r->file,
                                         sizeof r->file, err, sizeof err);
        jb_free(&facts);
        if (r->version < 1) {
            cam_mesh_free(&mesh);
            return fail(c, "the mesh could not be saved: %s", err);
        }
    } else {
        // Shown path: the version resolved by t_geometry_import is loaded; the returned number is
        // the one actually loaded.
        r->version = cam_store_load_mesh(r->name, version, &mesh, err, sizeof err);
        if (r->version < 1) {
            cam_mesh_free(&mesh);
            return fail(c, "%s", err);
        }
        cam_mesh_info(&mesh, &info);
    }
    // From here both paths hold a mesh and its info. The picture, the JSON summary and the message
    // are all built from them.
    char words[900] = "", title[240];
    cam_mesh_summary_text(&mesh, &info, words, sizeof words);
    snprintf(title, sizeof title, "%.200s v%d", r->name, r->version);
    uint8_t *png = nullptr;
    size_t len = 0;
    // A picture counts only when the renderer succeeds and hands back data. Otherwise geo_picture
    // gets null and the answer carries no "picture" key.
    bool picture = cam_mesh_png(&mesh, GEO_PICTURE, title, &png, &len) && png;
    geo_picture(c, picture ? png : nullptr, len);
    geo_head(c, r);
    cam_mesh_summary_json(&c->out, &mesh, &info);
    geo_tail(c, r, mesh.notes, picture);
    // Suggests a roughing and a finishing feature on the shape, with the tool table they assume.
    say(c,
        "%s v%d%s: %s.%s%s Next: program_generate {features: [{op: \"rough3d\", geometry: \"%s\", tool: 1}, {op: "
        "\"finish3d\", geometry: \"%s\", scallop: 0.01, tool: 2}]} - T1 a flat end mill, T2 a ball end mill in the tool "
        "table (setup_tool {tools: {\"1\": \"flat 6 n2 L20\", \"2\": \"ball 3 n2 L20\"}}).",
        r->name, r->version, geo_status(r), words, mesh.notes[0] ? " Note: " : "", mesh.notes, r->name, r->name);
    cam_mesh_free(&mesh);
    return 1;
}

static int geo_flat(ai_call *c, geo_result *r, int version)
{
    cam_shape_t shape;
    cam_summary_t facts;
    char err[800] = "";
    // Import or load. On the load path the loaded version number is assigned inside the condition,
    // so r->version is set before the summary.
    if (!r->shown) {
        if (!cam_import(c->args, &shape, err, sizeof err)) {
            cam_shape_free(&shape);
            return fail(c, "%s", err);
        }
    } else if ((r->version = cam_store_load(r->name, version, &shape, err, sizeof err)) < 1) {
        cam_shape_free(&shape);
        return fail(c, "%s", err);
    }
    // The summary is needed on both paths: for the picture and the answer, and on import also as
    // the facts stored with the version.
    if (!cam_shape_summary(&shape, &facts, err, sizeof err)) {
        cam_shape_free(&shape);
        return fail(c, "the shape's region could not be worked out: %s", err);
    }
    // Only an import is saved. A shown shape keeps the version it was loaded as.
    if (!r->shown) {
        jb_buf json = {};
        jb_puts(&json, "{");
        cam_summary_json(&json, &facts);
        jb_puts(&json, "}");
        char author[80];
        geo_author(c, author, sizeof author);
        r->version = cam_store_save(r->name, &shape, c->args, json.text, author, &r->same, r->file, sizeof r->file, err,
                                    sizeof err);
        jb_free(&json);
        if (r->version < 1) {
            cam_shape_free(&shape);
            return fail(c, "the shape could not be saved: %s", err);
        }
    }
    char words[1600] = "", title[240];
    cam_summary_text(&facts, words, sizeof words);
    snprintf(title, sizeof title, "%.200s v%d", r->name, r->version);
    uint8_t *png = nullptr;
    size_t len = 0;
    bool picture = cam_shape_png(&shape, &facts, GEO_PICTURE, title, &png, &len) && png;
    geo_picture(c, picture ? png : nullptr, len);
    geo_head(c, r);
    cam_summary_json(&c->out, &facts);
    geo_tail(c, r, shape.notes, picture);
    char next[300];
    // With at least one closed outline a pocket is suggested, with contour or engrave as
    // alternatives. Open paths alone can only be engraved.
    if (facts.closed_outlines > 0)
        snprintf(next, sizeof next,
                 "{features: [{op: \"pocket\", geometry: \"%s\", depth: 3}]} - or contour (side outside, inside, on) "
                 "or engrave",
                 r->name);
    else
        snprintf(next, sizeof next, "{features: [{op: \"engrave\", geometry: \"%s\", depth: 0.2}]}", r->name);
    say(c, "%s v%d%s: %s.%s%s Next: program_generate %s.", r->name, r->version, geo_status(r), words,
        shape.notes[0] ? " Note: " : "", shape.notes, next);
    cam_shape_free(&shape);
    return 1;
}

int t_geometry_import(ai_call *c)
{
    // Without arguments there is no source. A null result is refused as more than one source at
    // once, and an empty string means none.
    const char *source = c->args ? cam_import_source(c->args) : "";
    if (!source)
        return fail(c, "geometry_import takes one source at a time (svg_path, svg, dxf, file, curve, shapes, text or "
                       "points) - e.g. %s",
                    geo_heart);
    json_node *given = json_get(c->args, "name");
    const char *ref = given && given->kind == JSON_STRING ? given->text : "";
    // A source needs a name because the shape is stored under it.
    if (source[0] && !ref[0])
        return fail(c, "geometry_import wants the shape's name (it is saved under it and used by that name), e.g. %s",
                    geo_heart);
    // Neither a source nor a name: the call lists the stored shapes.
    if (!source[0] && !ref[0]) return geo_list(c);
    char name[200];
    int version = 0;
    // The reference may carry a version. cam_store_ref writes the bare name and that version.
    cam_store_ref(ref, name, sizeof name, &version);
    if (geo_name_refused(c, "name", name)) return 0;
    json_node *v = json_get(c->args, "version");
    // An explicit finite version overrides the one from the reference. It is clamped to 0..1000000
    // and truncated: -3 gives 0 and 2.7 gives 2.
    if (v && v->kind == JSON_NUMBER && std::isfinite(v->number))
        version = v->number < 0 ? 0 : v->number > 1000000 ? 1000000 : (int)v->number;
    geo_result r = {};
    r.name = name;
    r.shown = !source[0];
    r.source = source;
    // For a shown shape the store says whether the stored version is a mesh. For an import only a
    // "file" source whose file cam_mesh_is_file accepts goes to the mesh path.
    bool mesh = r.shown ? cam_store_is_mesh(name, version)
                        : !strcmp(source, "file") && cam_mesh_is_file(arg_str(c->args, "file", ""));
    return mesh ? geo_mesh(c, &r, version) : geo_flat(c, &r, version);
}

// ---- geometry_nest ----------------------------------------------------------------------------

void nest_blank(ai_call *c, double plate[4], bool *found, double *top, double *bottom, char *tool, int tool_size)
{
    // Reads the machine state with a timeout of 60. With no answer, nothing is filled in and
    // plate_found stays as it was.
    json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!st) return;
    json_node *frame = json_get(st, "frame");
    note_status(c, frame);
    // The frame's tool_spec fills the tool only when the caller left it empty, so a tool given in
    // the call wins.
    if (!tool[0]) snprintf(tool, (size_t)tool_size, "%s", jstr(frame, "tool_spec", ""));
    bool on = jnum(frame, "setup.on", 0) != 0;
    json_free(st);
    // With no workpiece set up there is no blank to measure, so the plate and heights stay
    // untouched.
    if (!on) return;
    json_node *h = rq(c, "{\"cmd\":\"heights\",\"grid\":false}", 30);
    json_node *box = json_get(h, "box");
    double v[6];
    // The box must be six finite numbers, read as minimum x, y, z and then maximum x, y, z.
    // Anything else leaves everything unset.
    bool six = box && box->kind == JSON_ARRAY && box->count == 6;
    for (int i = 0; six && i < 6; i++) {
        v[i] = json_num(box->items[i], NAN);
        six = std::isfinite(v[i]);
    }
    if (six) {
        // A plate already given or found is kept, but top and bottom still come from the
        // measurement. The corners are rounded to 0.001, so 12.34567 becomes 12.346.
        if (!*found) {
            const double corners[4] = {v[0], v[1], v[3], v[4]};
            for (int i = 0; i < 4; i++) plate[i] = round(corners[i] * 1000) / 1000;
            *found = true;
        }
        *top = v[5];
        *bottom = v[2];
    }
    json_free(h);
}

void put_loop(jb_buf *b, const cam_path_t *loop)
{
    int n = 0;
    // Arcs are flattened to points within 0.02. For a closed loop whose last point repeats the
    // first, that repeat is dropped, so [a,b,c,a] is written as [a,b,c].
    double(*pts)[2] = cam_path_points(loop, &n, 0.02);
    if (pts && n > 1 && loop->closed && pts[n - 1][0] == pts[0][0] && pts[n - 1][1] == pts[0][1]) n--;
    jb_puts(b, "[");
    for (int i = 0; pts && i < n; i++) jb_putf(b, "%s[%.3f,%.3f]", i ? "," : "", pts[i][0], pts[i][1]);
    jb_puts(b, "]");
    free(pts);
}

void put_outline(jb_buf *b, const cam_paths_t *region, const double *m)
{
    // Works on a copy so the stored region is never moved. With a null m the part's own
    // coordinates are written.
    cam_paths_t moved;
    cam_paths_init(&moved);
    cam_paths_copy(&moved, region);
    if (m) cam_paths_transform(&moved, m, 0.02);
    // The outer loop is the first closed loop with positive area. Holes are the other closed loops
    // with negative area. Open loops and further positive loops are left out.
    int outer = -1;
    for (int i = 0; i < moved.n && outer < 0; i++)
        if (moved.p[i].closed && cam_path_area(&moved.p[i]) > 0) outer = i;
    jb_puts(b, "{\"outer\":");
    if (outer >= 0) put_loop(b, &moved.p[outer]);
    else jb_puts(b, "[]");
    jb_puts(b, ",\"holes\":[");
    int holes = 0;
    for (int i = 0; i < moved.n; i++) {
        if (i == outer || !moved.p[i].closed || cam_path_area(&moved.p[i]) >= 0) continue;
        if (holes++) jb_puts(b, ",");
        put_loop(b, &moved.p[i]);
    }
    jb_puts(b, "]}");
    cam_paths_free(&moved);
}

// One nest call: what was given or measured, the nester's answer and each part's region.
struct nest_call {
    // x0, y0, x1, y1 of the blank in the program's mm.
    double plate[4];
    // plate_given means it came from the arguments; plate_found means a plate is known, either
    // given or measured.
    bool plate_given, plate_found;
    // depth is NAN when the argument is missing or not a number. top and bottom stay NAN until a
    // blank is measured.
    double depth, top, bottom;
    char tool[80];
    // The job returned by cam_job_nested, owned here and freed in nest_call_free.
    json_node *job;   // expanded
    cam_nest_t nest;
    // Indexed by part. has_region tells which of these gen_shape_region actually filled.
    cam_paths_t regions[NEST_PARTS];
    bool has_region[NEST_PARTS];
    // Index: a placement. Value: the position of that placement's cut-out among the cut-outs. It
    // is filled by inverting cam_nest_cut_order's list.
    int *order;       // position in the cut order of each placement
};

static void nest_call_free(nest_call *n)
{
    json_free(n->job);
    cam_nest_free(&n->nest);
    for (cam_paths_t &r : n->regions) cam_paths_free(&r);
    free(n->order);
}

// Accepts exactly four finite numbers. A rejected plate may be partly written, but plate_found
// stays false, so a measured blank overwrites it.
static bool nest_plate_arg(json_node *plate, double out[4])
{
    if (!plate || plate->kind != JSON_ARRAY || plate->count != 4) return false;
    for (int i = 0; i < 4; i++) {
        if (plate->items[i]->kind != JSON_NUMBER || !std::isfinite(plate->items[i]->number)) return false;
        out[i] = plate->items[i]->number;
    }
    return true;
}

// Shape names in the parts are file names in the shape library: checked before any is opened.
static bool nest_names_refused(ai_call *c, json_node *parts)
{
    // Parts with a missing, non-string or empty geometry are skipped; they describe their shape
    // inline. Keys number the parts from 1.
    for (size_t i = 0; i < parts->count; i++) {
        json_node *g = json_get(parts->items[i], "geometry");
        if (!g || g->kind != JSON_STRING || !g->text[0]) continue;
        char name[200];
        int version;
        cam_store_ref(g->text, name, sizeof name, &version);
        char key[40];
        snprintf(key, sizeof key, "parts[%d].geometry", (int)i + 1);
        if (geo_name_refused(c, key, name)) return true;
    }
    return false;
}

// The blank's plate, top and bottom, and the tool, from a hidden copy set up as the call says or
// from the call's machine; false when the call failed.
static bool nest_measure(ai_call *c, nest_call *n)
{
    // With a setup argument the blank is measured on a hidden slot "~gen" prepared from that
    // setup, not on the client's machine. The slot is released whether or not preparing worked.
    json_node *setup = json_get(c->args, "setup");
    if (setup) {
        osrc *src = osrc_from_call_as(c, false);
        if (!src) return false;
        if (!n->tool[0]) snprintf(n->tool, sizeof n->tool, "%s", src->tool);
        if (!c->machine_name[0]) snprintf(c->machine_name, sizeof c->machine_name, "%s", machine_arg(c));
        c->hidden = 1;
        bool ok = acquire_slot_as(c, "~gen", true) && prepare(c, src);
        if (ok) nest_blank(c, n->plate, &n->plate_found, &n->top, &n->bottom, n->tool, sizeof n->tool);
        release_twin(c);
        osrc_free(src);
        // The error is copied out before fail is called, so the new message is not formatted from
        // the buffer it is written into.
        if (!ok) {
            char why[800];
            snprintf(why, sizeof why, "%s", c->error);
            return fail(c, "the setup given could not be set up to measure its blank: %.350s", why);
        }
    } else if (use_twin(c, true)) {
        nest_blank(c, n->plate, &n->plate_found, &n->top, &n->bottom, n->tool, sizeof n->tool);
        release_twin(c);
    }
    // Clears errors from an attempt that did not fail the call, so later messages start clean.
    c->error[0] = 0;
    return true;
}

// Copies the client's value as given, whatever its kind. If the key is missing, the default text
// is copied instead.
static void nest_copy_arg(jb_buf *b, ai_call *c, const char *key, const char *def)
{
    json_node *v = json_get(c->args, key);
    if (v) jb_json(b, v);
    else jb_puts(b, def);
}

// The nest object and the job round it, expanded by the nester; false when the call failed.
static bool nest_run(ai_call *c, nest_call *n, jb_buf *nest_obj)
{
    stock_tool_t t = {};
    char msg[300];
    // The default gap is the tool's diameter plus 1: a 6 mm tool gives 7. A tool that does not
    // parse gets 7.
    double gap = stock_parse_tool(n->tool, &t, msg, sizeof msg) && std::isfinite(t.diameter) ? t.diameter + 1 : 7;
    jb_putf(nest_obj, "{\"plate\":[%.4f,%.4f,%.4f,%.4f],\"depth\":", n->plate[0], n->plate[1], n->plate[2], n->plate[3]);
    // A depth that is present but not a number is passed on raw, so the nester's error names the
    // problem.
    if (std::isfinite(n->depth)) jb_num(nest_obj, n->depth);
    else nest_copy_arg(nest_obj, c, "depth", "null");   // the nester says what is wrong with it
    jb_puts(nest_obj, ",\"gap\":");
    char def[40];
    snprintf(def, sizeof def, "%g", gap);
    nest_copy_arg(nest_obj, c, "gap", def);
    jb_puts(nest_obj, ",\"margin\":");
    nest_copy_arg(nest_obj, c, "margin", "1");
    jb_puts(nest_obj, ",\"tabs\":");
    nest_copy_arg(nest_obj, c, "tabs", "3");
    jb_puts(nest_obj, ",\"in_holes\":");
    nest_copy_arg(nest_obj, c, "in_holes", "true");
    jb_puts(nest_obj, ",\"parts\":");
    jb_json(nest_obj, json_get(c->args, "parts"));
    jb_puts(nest_obj, "}");
    // The nest object is wrapped with the tool and parsed back to JSON because cam_job_nested
    // takes a node. n->nest receives the placements.
    jb_buf job = {};
    jb_puts(&job, "{\"tool\":");
    jb_str(&job, n->tool);
    jb_puts(&job, ",\"nest\":");
    jb_puts(&job, nest_obj->text);
    jb_puts(&job, "}");
    json_node *parsed = job.text ? json_parse(job.text, nullptr, 0) : nullptr;
    jb_free(&job);
    if (!parsed) return fail(c, "out of memory");
    char err[800] = "";
    n->job = cam_job_nested(parsed, &n->nest, err, sizeof err);
    json_free(parsed);
    if (!n->job) return fail(c, "%s", err[0] ? err : "the parts could not be nested");
    return true;
}

// Each of the first 16 parts' region, from the part without its nesting members.
static void nest_regions(ai_call *c, nest_call *n)
{
    // Each part minus count, turns, features and name is what remains of a shape description,
    // which gen_shape_region turns into a region.
    json_node *parts = json_get(c->args, "parts");
    for (size_t i = 0; i < parts->count && i < NEST_PARTS; i++) {
        // Every region in range is initialised before any skip, so all of them are in a freeable
        // state.
        cam_paths_init(&n->regions[i]);
        json_node *part = parts->items[i];
        if (part->kind != JSON_OBJECT) continue;
        jb_buf b = {};
        jb_puts(&b, "{");
        int put = 0;
        for (size_t k = 0; k < part->count; k++) {
            const char *key = part->keys[k];
            if (!strcmp(key, "count") || !strcmp(key, "turns") || !strcmp(key, "features") || !strcmp(key, "name"))
                continue;
            if (put++) jb_puts(&b, ",");
            jb_str(&b, key);
            jb_puts(&b, ":");
            jb_json(&b, part->items[k]);
        }
        jb_puts(&b, "}");
        json_node *shape = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
        jb_free(&b);
        char err[400];
        // has_region is false when the rebuilt text does not parse or the region fails. Such a
        // part is then left out of the picture, outlines and tabs.
        n->has_region[i] = shape && gen_shape_region(shape, &n->regions[i], err, sizeof err);
        json_free(shape);
    }
}

static const cam_paths_t *nest_region_of(const nest_call *n, int part)
{
    // Null for a part past NEST_PARTS or one without a region.
    return part >= 0 && part < NEST_PARTS && n->has_region[part] ? &n->regions[part] : nullptr;
}

static double nest_used_pct(const nest_call *n)
{
    // Percent of the plate's area covered by parts, to one decimal. Parts covering 4523 of 8000
    // give round(565.375)/10 = 56.5. An empty plate area gives 0.
    return n->nest.plate_area > 0 ? round(n->nest.area / n->nest.plate_area * 1000) / 10 : 0;
}

static void nest_picture(ai_call *c, const nest_call *n)
{
    cam_shape_t pic;
    cam_shape_init(&pic);
    // The plate is drawn as a closed rectangle. Each placement's region is copied, moved by its
    // matrix within 0.001, and added.
    cam_path_t *plate = cam_paths_add(&pic.paths);
    if (plate) {
        cam_path_add(plate, n->plate[0], n->plate[1], 0);
        cam_path_add(plate, n->plate[2], n->plate[1], 0);
        cam_path_add(plate, n->plate[2], n->plate[3], 0);
        cam_path_add(plate, n->plate[0], n->plate[3], 0);
        plate->closed = 1;
    }
    for (int i = 0; i < n->nest.n; i++) {
        const cam_paths_t *region = nest_region_of(n, n->nest.places[i].part);
        if (!region) continue;
        cam_paths_t moved;
        cam_paths_init(&moved);
        double m[6];
        cam_nest_matrix(&n->nest.places[i], m);
        if (cam_paths_copy(&moved, region) && cam_paths_transform(&moved, m, 0.001)) cam_paths_append(&pic.paths, &moved);
        cam_paths_free(&moved);
    }
    // The bounding box and closed-outline count are filled by hand because this drawing has no
    // summary of its own.
    cam_summary_t facts = {};
    cam_paths_bbox(&pic.paths, &facts.bbox);
    facts.closed_outlines = cam_paths_count(&pic.paths, 1);
    char title[80];
    snprintf(title, sizeof title, "%d parts, %.1f %% of the plate", n->nest.n, nest_used_pct(n));
    uint8_t *png = nullptr;
    size_t len = 0;
    if (cam_shape_png(&pic, &facts, NEST_PICTURE, title, &png, &len)) geo_picture(c, png, len);
    else free(png);
    cam_shape_free(&pic);
}

// The cut-outs generated alone, for the tabs the generator leaves on each.
static bool nest_tabs(const nest_call *n, gen_info_t *info)
{
    // The cut-outs are taken to be the last nest.n features of the nested job. Fewer features than
    // placements means no tabs.
    json_node *features = json_get(n->job, "features");
    if (!features || features->kind != JSON_ARRAY || (int)features->count < n->nest.n) return false;
    jb_buf b = {};
    jb_puts(&b, "{\"tool\":");
    jb_str(&b, n->tool);
    jb_puts(&b, ",\"features\":[");
    for (size_t i = features->count - (size_t)n->nest.n; i < features->count; i++) {
        if (i > features->count - (size_t)n->nest.n) jb_puts(&b, ",");
        jb_json(&b, features->items[i]);
    }
    jb_puts(&b, "]}");
    json_node *job = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    char err[400];
    // A program is generated only to fill info with its tabs; the text itself is thrown away. A
    // feature index in info therefore counts among the cut-outs alone.
    char *program = job ? cam_job_generate(job, nullptr, nullptr, nullptr, nullptr, info, err, sizeof err) : nullptr;
    json_free(job);
    free(program);
    return program != nullptr;
}

// The nearest point to (x, y) on the first loops of a region; false when there is none.
static bool nest_nearest(const cam_paths_t *moved, double x, double y, double out[2])
{
    double best = INFINITY;
    for (int l = 0; l < moved->n && l < NEST_LOOPS; l++) {
        int count = 0;
        double(*pts)[2] = cam_path_points(&moved->p[l], &count, 0.02);
        // Each segment is projected onto and clamped to [0,1]. For (4,3) and the segment
        // (0,0)-(10,0), t is 0.4, the nearest point is (4,0) and d is 3. A degenerate segment uses
        // its start.
        for (int i = 0; pts && i + 1 < count; i++) {
            double ax = pts[i][0], ay = pts[i][1], dx = pts[i + 1][0] - ax, dy = pts[i + 1][1] - ay;
            double len2 = dx * dx + dy * dy, t = len2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / len2 : 0;
            t = t < 0 ? 0 : t > 1 ? 1 : t;
            double px = ax + t * dx, py = ay + t * dy, d = hypot(x - px, y - py);
            if (d < best) best = d, out[0] = px, out[1] = py;
        }
        free(pts);
    }
    // Returns false only when no loop yielded a segment, since best then stays infinite.
    return std::isfinite(best);
}

static void nest_put_tabs(jb_buf *b, const cam_paths_t *region, const double m[6], const gen_info_t *info, int cutout)
{
    cam_paths_t moved;
    cam_paths_init(&moved);
    cam_paths_copy(&moved, region);
    // The region is moved to where this placement went, so tabs can be matched in program
    // coordinates.
    cam_paths_transform(&moved, m, 0.02);
    jb_puts(b, ",\"tabs\":[");
    int put = 0;
    for (int i = 0; info && i < info->tab_count; i++) {
        const gen_tab_t &tab = info->tabs[i];
        double at[2] = {0, 0};
        // Only the tabs of this placement's cut-out are kept. Each is snapped to the nearest
        // outline point, and the normal points from there toward the tab.
        if (tab.feature != cutout || !nest_nearest(&moved, tab.x, tab.y, at)) continue;
        double dx = tab.x - at[0], dy = tab.y - at[1], d = hypot(dx, dy);
        // A tab exactly on the outline gives no direction and is left out. A tab at (4,3) nearest
        // (4,0) is written as [4,0,0,1].
        if (d < 1e-9) continue;
        jb_putf(b, "%s[%.3f,%.3f,%.4f,%.4f]", put++ ? "," : "", at[0], at[1], dx / d, dy / d);
    }
    jb_puts(b, "]");
    cam_paths_free(&moved);
}

static void nest_put_placed(jb_buf *b, const nest_call *n, bool outlines, const gen_info_t *tabs)
{
    jb_puts(b, "\"placed\":[");
    for (int i = 0; i < n->nest.n; i++) {
        const cam_nest_place_t &p = n->nest.places[i];
        // Part and copy count from 1. The turn keeps its low two bits as quarter turns, so a turn
        // of 5 is written as 90.
        jb_putf(b, "%s{\"part\":%d,\"copy\":%d,\"turn_deg\":%d,\"x\":%.4f,\"y\":%.4f", i ? "," : "", p.part + 1, p.copy + 1,
                (p.turn & 3) * 90, p.x, p.y);
        // A placement lying in another's hole names that host by its part and copy.
        if (p.host >= 0 && p.host < n->nest.n)
            jb_putf(b, ",\"in_hole_of\":{\"part\":%d,\"copy\":%d}", n->nest.places[p.host].part + 1,
                    n->nest.places[p.host].copy + 1);
        const cam_paths_t *region = nest_region_of(n, p.part);
        if (outlines && region) {
            double m[6];
            cam_nest_matrix(&p, m);
            jb_puts(b, ",\"outline\":");
            put_outline(b, region, m);
            // order[i] is this placement's cut-out index, matching the feature index in the tabs
            // from nest_tabs.
            nest_put_tabs(b, region, m, tabs, n->order[i]);
        }
        jb_puts(b, "}");
    }
    jb_puts(b, "]");
}

// Per part: its name, copies asked and placed; the copies asked in all.
static int nest_put_parts(jb_buf *b, ai_call *c, const nest_call *n, bool outlines, int *short_parts)
{
    json_node *parts = json_get(c->args, "parts");
    int asked_all = 0;
    *short_parts = 0;
    jb_puts(b, ",\"parts\":[");
    for (size_t i = 0; i < parts->count; i++) {
        json_node *part = parts->items[i];
        json_node *name = json_get(part, "name"), *geometry = json_get(part, "geometry");
        // A part is shown by its name, or by its geometry name, or as empty text.
        const char *shown = name && name->kind == JSON_STRING       ? name->text
                            : geometry && geometry->kind == JSON_STRING ? geometry->text
                                                                        : "";
        // Asked defaults to 1 when count is missing. A part counts as short when fewer copies were
        // placed than asked.
        int asked = (int)json_num(json_get(part, "count"), 1), placed = n->nest.placed ? n->nest.placed[i] : 0;
        asked_all += asked;
        if (placed < asked) (*short_parts)++;
        jb_putf(b, "%s{\"part\":%d,\"name\":", i ? "," : "", (int)i + 1);
        jb_str(b, shown);
        jb_putf(b, ",\"asked\":%d,\"placed\":%d", asked, placed);
        const cam_paths_t *region = nest_region_of(n, (int)i);
        if (outlines && region) {
            jb_puts(b, ",\"outline\":");
            // This outline is in the part's own coordinates; the placed copies carry the moved
            // ones.
            put_outline(b, region, nullptr);
        }
        jb_puts(b, "}");
    }
    jb_puts(b, "]");
    return asked_all;
}

static const char nest_meaning[] =
    "placed: each copy's part (from 1), which copy, its quarter turn about its shape's origin, then where that origin "
    "went (the program's mm), in_hole_of: the copy whose hole it lies in (it is cut out before that one); features: "
    "each copy's own features where it went, then every copy cut out - those in holes first - (a contour outside its "
    "shape, depth_mm deep, with tabs) - give them to program_generate as they are, with nest (kept with the job); "
    "outline (asked for): the copy's where it went, the part's in its own coordinates - outer loop counter-clockwise, "
    "holes clockwise, arcs as chords within 0.02 mm; tabs (with outline): where its cut-out's tabs will be - the "
    "middle of each on the outline and the unit normal away from the part's material (out round its outer loop, into "
    "a hole round a hole), as the generator places them: evenly round each loop of the tool's path, as many as fit";

static void nest_answer(ai_call *c, nest_call *n, const jb_buf *nest_obj, bool outlines, const gen_info_t *tabs)
{
    jb_buf *b = &c->out;
    jb_puts(b, "{");
    // "placed" opens the object without a comma. The parts list starts with its own comma, so this
    // order is required.
    nest_put_placed(b, n, outlines, tabs);
    int short_parts = 0, asked = nest_put_parts(b, c, n, outlines, &short_parts);
    double used = nest_used_pct(n);
    jb_putf(b, ",\"plate_mm\":[%.4f,%.4f,%.4f,%.4f],\"used_pct\":%.1f,\"depth_mm\":", n->plate[0], n->plate[1],
            n->plate[2], n->plate[3], used);
    jb_num(b, n->depth);
    jb_puts(b, ",\"features\":");
    json_node *features = json_get(n->job, "features");
    if (features) jb_json(b, features);
    else jb_puts(b, "[]");
    jb_puts(b, ",\"nest\":");
    jb_puts(b, nest_obj->text);
    // The picture key appears only when nest_picture actually produced an image.
    if (c->image.len) jb_puts(b, ",\"picture\":\"image/png\"");
    jb_puts(b, ",\"meaning\":");
    jb_str(b, nest_meaning);
    jb_puts(b, "}");
    // The message's sizes are the plate's width and height.
    say(c,
        "%d of %d copies laid out on %.1f x %.1f mm (%.1f %% of it used)%s%s. Next: program_generate {features: these "
        "features, nest: this nest, name: \"...\"} - each part's own features where it went, then each cut out %.2f mm "
        "deep with tabs.",
        n->nest.n, asked, n->plate[2] - n->plate[0], n->plate[3] - n->plate[1], used,
        short_parts ? "; did not fit: " : "", short_parts ? "see parts (placed less than asked)" : "", n->depth);
}

int t_geometry_nest(ai_call *c)
{
    json_node *parts = json_get(c->args, "parts");
    if (!parts || parts->kind != JSON_ARRAY || parts->count == 0)
        return fail(c, "geometry_nest wants parts: each a shape (geometry: a name from geometry_import, or svg_path, "
                       "dxf, shapes ... as geometry_import takes them), count and its own features - e.g. {parts: "
                       "[{geometry: \"bracket\", count: 4, features: [{op: \"bore\", points: [[5, 32]], d: 5, depth: "
                       "3.3}]}, {shapes: [{type: \"circle\", cx: 0, cy: 0, d: 20}], count: 3}]}");
    // Names are checked before anything is allocated or measured, so a bad name fails without
    // touching a machine.
    if (nest_names_refused(c, parts)) return 0;
    // Zeroed, so every pointer and count starts empty for nest_call_free on any path.
    nest_call *n = (nest_call *)calloc(1, sizeof *n);
    if (!n) return fail(c, "out of memory");
    n->plate_given = n->plate_found = nest_plate_arg(json_get(c->args, "plate"), n->plate);
    json_node *depth = json_get(c->args, "depth");
    n->depth = depth && depth->kind == JSON_NUMBER ? depth->number : NAN;
    n->top = n->bottom = NAN;
    snprintf(n->tool, sizeof n->tool, "%.79s", arg_str(c->args, "tool", ""));
    int ok = 1;
    // Measuring happens only when the plate, the depth or the tool is missing from the call.
    if (!(n->plate_given && std::isfinite(n->depth) && n->tool[0])) ok = nest_measure(c, n);
    if (ok && !n->plate_found)
        ok = fail(c, "no blank to lay the parts on: setup_workpiece first (or a setup given with one), or give plate [x0, "
                     "y0, x1, y1] (the program's mm) - e.g. {plate: [0, 0, 100, 80], depth: 3.3, parts: [...]}");
    // The depth is derived only when the argument is absent: the blank's height plus 0.2, rounded
    // to 0.01. A top of 3.1 over a bottom of 0 gives 3.3. A depth given but not numeric stays NAN
    // for the nester to report.
    if (ok && !depth) {
        if (std::isfinite(n->top) && std::isfinite(n->bottom) && n->top > n->bottom)
            n->depth = round((n->top - n->bottom + 0.2) * 100) / 100;
        else
            ok = fail(c, "depth: how deep the parts are cut out (mm) - the blank is not known here, e.g. {depth: 3.3}");
    }
    if (ok && !n->tool[0]) snprintf(n->tool, sizeof n->tool, "flat 6 n3 L20");
    jb_buf nest_obj = {};
    if (ok) ok = nest_run(c, n, &nest_obj);
    if (ok) {
        nest_regions(c, n);
        nest_picture(c, n);
        // At least one element is allocated, so a nest with no placements never asks calloc for
        // zero bytes.
        n->order = (int *)calloc((size_t)(n->nest.n > 0 ? n->nest.n : 1), sizeof(int));
        int *cut = (int *)calloc((size_t)(n->nest.n > 0 ? n->nest.n : 1), sizeof(int));
        if (!n->order || !cut) ok = fail(c, "out of memory");
        if (ok) {
            cam_nest_cut_order(&n->nest, cut);
            // cut lists placements in cut order. cut {2,0,1} gives order {1,2,0}. Out-of-range
            // entries are ignored.
            for (int k = 0; k < n->nest.n; k++)
                if (cut[k] >= 0 && cut[k] < n->nest.n) n->order[cut[k]] = k;
        }
        free(cut);
    }
    if (ok) {
        json_node *asked = json_get(c->args, "outlines");
        // Outlines must be asked for, and tabs are worked out only together with them.
        bool outlines = asked && json_flag(asked, false);
        gen_info_t tabs = {};
        bool have_tabs = outlines && nest_tabs(n, &tabs);
        nest_answer(c, n, &nest_obj, outlines, have_tabs ? &tabs : nullptr);
        gen_info_free(&tabs);
    }
    jb_free(&nest_obj);
    nest_call_free(n);
    free(n);
    // 1 on success and 0 after any failure. Everything allocated here is freed on both paths.
    return ok;
}
