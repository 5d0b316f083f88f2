// program_generate: the request checked before anything else, the job's three forms told apart,
// outlines of other programs and ISO 286 fits turned into plain features, the machine read once
// for the blank, tool, material and room, and the options filled for the driver.
#include "ai/ai_gen.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "cam/cam_job.h"
#include "cam/fits.h"
#include "foundation/plat.h"
#include "prog/progstore.h"
#include "stock/material.h"

// t_generate_gcode hands the whole call to this as soon as the arguments carry setups, before
// features or nest are looked at; it returns the same int result as the other entry points here.
int generate_setups(ai_call *c);   // ai_gen_setups.cpp

// The schema text of the "machine" argument. It is pasted into PROGRAM_GENERATE_INPUT's top-level
// properties, just before that object closes, and is undefined right after the two schemas so the
// name goes no further in the file.
#define GEN_MACHINE_IN                                                                                              \
    "\"machine\":{\"type\":\"string\",\"description\":\"which machine. Leave it out for the machine the user sees and "   \
    "means - the one in their Ferrowvale Studio window (\\\"window\\\"; needs the window open with its AI switch on). "   \
    "\\\"sandbox\\\" (or \\\"sandbox-<name>\\\") is an invisible practice machine of yours, faster than real time (far "   \
    "faster moving, a few times while cutting), shared by the user's AI clients: the user does not see it - use it "    \
    "only to try something out, and say so when you report. No other names. Left out while the window's AI switch is " \
    "off: \\\"sandbox\\\"\"}"

// JSON Schema of program_generate's arguments. The feature item schema is written out twice, once
// for top-level features and once inside each setups item, so a change to one feature key must be
// made in both copies. Feature items have no additionalProperties limit, because many of their
// keys (x0, points, d, pitch ...) are only described in text. The top level and each setup item do
// reject unknown keys. setups holds 1 to 8 items.
const char PROGRAM_GENERATE_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"stock\":{\"type\":\"string\",\"enum\":[\"current\",\"fresh\"]"
    ",\"default\":\"current\",\"description\":\"current: the machine's workpiece as it is, cuts and all ("
    "carry on with a part already cut); fresh: a new blank (a whole program from the start)\"},\"features"
    "\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties\":{\"op\":{\"type\":\"string\",\""
    "enum\":[\"face\",\"pocket\",\"slot\",\"contour\",\"drill\",\"bore\",\"ream\",\"engrave\",\"chamfer\""
    ",\"thread\",\"groove\",\"perlage\",\"vcarve\",\"rough3d\",\"finish3d\"]},\"fit\":{\"type\":\"string"
    "\",\"description\":\"ISO 286 beside d (a slot's width, a rectangle's sizes): a class (H7, g6, N9), a"
    " pair (H7/g6) or a common fit (sliding, locating, transition, press)\"},\"tol\":{\"type\":\"string\""
    ",\"description\":\"the deviations beside d (width, a rectangle's sizes), mm: \\\"+0.015/0\\\"\"},\"s"
    "pring\":{\"type\":\"integer\",\"description\":\"pocket, contour, bore, slot: the walls' finishing la"
    "p again at size, 0 to 3 times\"},\"predrilled\":{\"type\":\"boolean\",\"description\":\"ream: the ho"
    "les were drilled before this job\"},\"geometry\":{\"type\":\"string\",\"description\":\"a shape's na"
    "me from geometry_import (name@2: a version)\"},\"svg_path\":{\"type\":\"string\"},\"depth\":{\"type"
    "\":\"number\"},\"side\":{\"type\":\"string\",\"enum\":[\"outside\",\"inside\",\"on\"]},\"center\":{"
    "\"type\":\"array\",\"items\":{\"type\":\"number\"}},\"shape\":{\"type\":\"string\",\"enum\":[\"rect"
    "\",\"circle\",\"polygon\"]},\"offset\":{\"type\":\"number\"},\"strategy\":{\"type\":\"string\",\"enu"
    "m\":[\"rings\",\"adaptive\",\"zigzag\",\"layers\",\"trochoidal\",\"steep_shallow\",\"parallel\",\"wa"
    "terline\",\"pencil\"],\"description\":\"pocket: rings (default), adaptive or zigzag; slot: layers (d"
    "efault) or trochoidal; finish3d: steep_shallow (default), parallel, waterline or pencil (a ball alon"
    "g the concave creases)\"},\"rest_from\":{\"type\":[\"string\",\"integer\"],\"description\":\"finish3"
    "d: the larger tool that finished before, rough3d: the larger flat or bull nose that roughed before ("
    "its spec or its number in the tool table): only where it left material\"},\"rest_allowance\":{\"type"
    "\":\"number\",\"description\":\"rough3d rest_from: what that one left on the part, mm (this one's al"
    "lowance if left out)\"},\"rest_stepdown\":{\"type\":\"number\",\"description\":\"rough3d rest_from: "
    "that one's layers' step, mm (a quarter of its diameter if left out) - its stairs\"},\"allowance\":{"
    "\"type\":\"number\",\"description\":\"rough3d: mm left on the part for the finish (0.3); finish3d: a"
    " semi-finish's (0 to 2, the surface left that much proud)\"},\"semi\":{\"type\":\"object\",\"descrip"
    "tion\":\"finish3d: semi-finishing passes first, over an area alone - where the roughing's tool did n"
    "ot get down and the finish would cut it all at once: {allowances: what each leaves, 1 to 32 from the"
    " most down, 5 mm at most, area: [x0, y0, x1, y1] - or areas: up to 4 of them -, scallop: theirs (5 t"
    "imes the finish's, 0.05 at least)}; the closed loop sets it itself when the finish chatters there\"}"
    ",\"holes\":{\"type\":\"string\",\"enum\":[\"skip\",\"cut\"],\"default\":\"skip\",\"description\":\"r"
    "ough3d, finish3d: the job's own holes (drill, ream, bore, thread features) capped in the mesh - pass"
    "ed over, their own operations make them (skip) - or cut as the mesh has them (cut)\"},\"scallop\":{"
    "\"type\":\"number\",\"description\":\"finish3d: the ridges' height between passes, mm (0.01)\"},\"st"
    "epover\":{\"type\":\"number\",\"description\":\"finish3d: mm between passes (default from the scallo"
    "p)\"},\"stepdown\":{\"type\":\"number\",\"description\":\"rough3d: mm per layer (the material's dept"
    "h of cut, a quarter of the tool at most)\"},\"tolerance\":{\"type\":\"number\",\"description\":\"fin"
    "ish3d: mm a straight move may stand over the surface (0.01)\"},\"steep_angle\":{\"type\":\"number\","
    "\"description\":\"finish3d steep_shallow: steeper than this (degrees, 45) in waterline levels\"},\"a"
    "rea\":{\"type\":\"array\",\"items\":{\"type\":\"number\"},\"description\":\"rough3d, finish3d: [x0, "
    "y0, x1, y1] where the tool's centre goes (default the blank)\"},\"ae\":{\"type\":\"number\",\"descri"
    "ption\":\"adaptive, rough3d: mm cut beside the tool (a tenth of its width if left out)\"},\"angle\":"
    "{\"type\":\"number\",\"description\":\"zigzag, finish3d: the passes' direction, degrees from +X\"},"
    "\"step\":{\"type\":\"number\",\"description\":\"trochoidal: mm each loop goes on\"},\"max_depth\":{"
    "\"type\":\"number\",\"description\":\"vcarve: the deepest it goes (default the V-bit's cone)\"},\"to"
    "ol\":{\"type\":[\"integer\",\"string\"],\"description\":\"a tool of the machine's tool table (2, "
    "\\\"T2\\\" or its spec): M6 changes to it before this feature\"},\"rest\":{\"type\":\"boolean\",\"de"
    "scription\":\"pocket: only where the workpiece in the twin still stands over the depth (a smaller to"
    "ol after a larger)\"}},\"required\":[\"op\"]},\"description\":\"each {op, ...}: face {x0,y0,x1,y1,de"
    "pth}; pocket {geometry name | svg_path (+ width_mm, center) | shape rect x0,y0,x1,y1[,r] | shape cir"
    "cle cx,cy,d | shape polygon points [[x,y],..] | from_program name[,version]; [offset]; [strategy ada"
    "ptive[, ae] | zigzag[, angle]]; [rest true]; depth}; slot {x0,y0,x1,y1[,width],depth[,strategy troch"
    "oidal[,step]]}; contour {the same outlines, side outside|inside|on, depth}; drill {points [[x,y]..],"
    "depth[,peck]}; bore {points,d,depth}; engrave {text,x,y,height,depth[,font] | geometry name, depth[,"
    " surface: a mesh's name - on a curved top, depth under it]}; chamfer {an outline, width} (a V-bit); "
    "thread {points,d,pitch,depth[,hand]} (a thread mill); groove {points,d,bore,depth[,width,step]} (a T"
    "-slot cutter: a ring cut into a round hole's wall); perlage {an outline, depth[, pitch, stagger, mar"
    "gin, dwell]} (a flat tool: overlapping spots over a face); vcarve {an outline, or text with font san"
    "s or a computer's font, text_height, center[, max_depth]} (a V-bit); rough3d {geometry: a mesh's nam"
    "e[, allowance, stepdown, ae, area, rest_from, rest_allowance, rest_stepdown]} (a flat end mill); fin"
    "ish3d {geometry[, strategy, scallop or stepover, angle, steep_angle, area, rest_from]} (a ball end m"
    "ill; strategy pencil: along the creases); contour tabs: n or {count,width,height,holes}\"},\"setups"
    "\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties\":{\"features\":{\"type\":\"array"
    "\",\"items\":{\"type\":\"object\",\"properties\":{\"op\":{\"type\":\"string\",\"enum\":[\"face\",\"p"
    "ocket\",\"slot\",\"contour\",\"drill\",\"bore\",\"ream\",\"engrave\",\"chamfer\",\"thread\",\"groove"
    "\",\"perlage\",\"vcarve\",\"rough3d\",\"finish3d\"]},\"fit\":{\"type\":\"string\",\"description\":\""
    "ISO 286 beside d (a slot's width, a rectangle's sizes): a class (H7, g6, N9), a pair (H7/g6) or a co"
    "mmon fit (sliding, locating, transition, press)\"},\"tol\":{\"type\":\"string\",\"description\":\"th"
    "e deviations beside d (width, a rectangle's sizes), mm: \\\"+0.015/0\\\"\"},\"spring\":{\"type\":\"i"
    "nteger\",\"description\":\"pocket, contour, bore, slot: the walls' finishing lap again at size, 0 to"
    " 3 times\"},\"predrilled\":{\"type\":\"boolean\",\"description\":\"ream: the holes were drilled befo"
    "re this job\"},\"geometry\":{\"type\":\"string\",\"description\":\"a shape's name from geometry_impo"
    "rt (name@2: a version)\"},\"svg_path\":{\"type\":\"string\"},\"depth\":{\"type\":\"number\"},\"side"
    "\":{\"type\":\"string\",\"enum\":[\"outside\",\"inside\",\"on\"]},\"center\":{\"type\":\"array\",\"i"
    "tems\":{\"type\":\"number\"}},\"shape\":{\"type\":\"string\",\"enum\":[\"rect\",\"circle\",\"polygon"
    "\"]},\"offset\":{\"type\":\"number\"},\"strategy\":{\"type\":\"string\",\"enum\":[\"rings\",\"adapti"
    "ve\",\"zigzag\",\"layers\",\"trochoidal\",\"steep_shallow\",\"parallel\",\"waterline\",\"pencil\"],"
    "\"description\":\"pocket: rings (default), adaptive or zigzag; slot: layers (default) or trochoidal;"
    " finish3d: steep_shallow (default), parallel, waterline or pencil (a ball along the concave creases)"
    "\"},\"rest_from\":{\"type\":[\"string\",\"integer\"],\"description\":\"finish3d: the larger tool tha"
    "t finished before, rough3d: the larger flat or bull nose that roughed before (its spec or its number"
    " in the tool table): only where it left material\"},\"rest_allowance\":{\"type\":\"number\",\"descri"
    "ption\":\"rough3d rest_from: what that one left on the part, mm (this one's allowance if left out)\""
    "},\"rest_stepdown\":{\"type\":\"number\",\"description\":\"rough3d rest_from: that one's layers' ste"
    "p, mm (a quarter of its diameter if left out) - its stairs\"},\"allowance\":{\"type\":\"number\",\"d"
    "escription\":\"rough3d: mm left on the part for the finish (0.3); finish3d: a semi-finish's (0 to 2,"
    " the surface left that much proud)\"},\"semi\":{\"type\":\"object\",\"description\":\"finish3d: semi"
    "-finishing passes first, over an area alone - where the roughing's tool did not get down and the fin"
    "ish would cut it all at once: {allowances: what each leaves, 1 to 32 from the most down, 5 mm at mos"
    "t, area: [x0, y0, x1, y1] - or areas: up to 4 of them -, scallop: theirs (5 times the finish's, 0.05"
    " at least)}; the closed loop sets it itself when the finish chatters there\"},\"holes\":{\"type\":\""
    "string\",\"enum\":[\"skip\",\"cut\"],\"default\":\"skip\",\"description\":\"rough3d, finish3d: the j"
    "ob's own holes (drill, ream, bore, thread features) capped in the mesh - passed over, their own oper"
    "ations make them (skip) - or cut as the mesh has them (cut)\"},\"scallop\":{\"type\":\"number\",\"de"
    "scription\":\"finish3d: the ridges' height between passes, mm (0.01)\"},\"stepover\":{\"type\":\"num"
    "ber\",\"description\":\"finish3d: mm between passes (default from the scallop)\"},\"stepdown\":{\"ty"
    "pe\":\"number\",\"description\":\"rough3d: mm per layer (the material's depth of cut, a quarter of t"
    "he tool at most)\"},\"tolerance\":{\"type\":\"number\",\"description\":\"finish3d: mm a straight mov"
    "e may stand over the surface (0.01)\"},\"steep_angle\":{\"type\":\"number\",\"description\":\"finish"
    "3d steep_shallow: steeper than this (degrees, 45) in waterline levels\"},\"area\":{\"type\":\"array"
    "\",\"items\":{\"type\":\"number\"},\"description\":\"rough3d, finish3d: [x0, y0, x1, y1] where the t"
    "ool's centre goes (default the blank)\"},\"ae\":{\"type\":\"number\",\"description\":\"adaptive, rou"
    "gh3d: mm cut beside the tool (a tenth of its width if left out)\"},\"angle\":{\"type\":\"number\",\""
    "description\":\"zigzag, finish3d: the passes' direction, degrees from +X\"},\"step\":{\"type\":\"num"
    "ber\",\"description\":\"trochoidal: mm each loop goes on\"},\"max_depth\":{\"type\":\"number\",\"des"
    "cription\":\"vcarve: the deepest it goes (default the V-bit's cone)\"},\"tool\":{\"type\":[\"integer"
    "\",\"string\"],\"description\":\"a tool of the machine's tool table (2, \\\"T2\\\" or its spec): M6 "
    "changes to it before this feature\"},\"rest\":{\"type\":\"boolean\",\"description\":\"pocket: only w"
    "here the workpiece in the twin still stands over the depth (a smaller tool after a larger)\"}},\"req"
    "uired\":[\"op\"]},\"description\":\"its operations: features as above\"},\"name\":{\"type\":\"string"
    "\",\"description\":\"its program's name (default: the job's without its extension, -1.nc, -2.nc ...)"
    "\"},\"turn\":{\"type\":\"string\",\"enum\":[\"u\",\"v\",\"none\"],\"description\":\"turned over from"
    " the setup before: u about the blank's length (front and back change places), v about its width (lef"
    "t and right)\"},\"fixture\":{\"type\":[\"string\",\"object\"],\"description\":\"held another way fro"
    "m then on: vise, clamps, tape, vblock, none, fixed - or {kind: \\\"vise\\\", protrude: 4}, {kind: "
    "\\\"clamps\\\", sides: \\\"v\\\"}\"},\"zero\":{\"type\":\"string\",\"enum\":[\"front-left-top\",\"ce"
    "nter-top\"],\"description\":\"G54 set again on the blank (default front-left-top after a turn or ano"
    "ther fixture: the corner at the machine's front left)\"},\"tool\":{\"type\":\"string\"},\"tools\":{"
    "\"type\":\"object\",\"description\":\"its tool table {\\\"1\\\": spec, ...}\"},\"cutting\":{\"type\""
    ":\"object\",\"description\":\"over the job's, value by value\"},\"safe_z\":{\"type\":\"number\"}},\""
    "required\":[\"features\"],\"additionalProperties\":false},\"minItems\":1,\"maxItems\":8,\"descriptio"
    "n\":\"instead of features: a part machined from two sides or more, a program each, in order. Setup 1"
    " is the machine's setup as it is; each later one turned over (turn) or held another way (fixture) fr"
    "om the one before, G54 set again on the blank (zero). Within the call each later program is written "
    "for the blank as it was (what the setups before cut is not known yet). name, tool, material, cutting"
    " and safe_z here are every setup's defaults. E.g. setups: [{features: [{op: \\\"pocket\\\", shape: "
    "\\\"rect\\\", x0: 8, y0: 8, x1: 24, y1: 22, depth: 3}]}, {turn: \\\"u\\\", features: [{op: \\\"face"
    "\\\", x0: 0, y0: 0, x1: 40, y1: 30, depth: 1}]}]\"},\"nest\":{\"type\":\"object\",\"description\":\""
    "geometry_nest's nest (its parts laid out on a plate): kept with the job beside the features it made;"
    " given without features, the parts are laid out here (plate, depth and the parts needed) - not with "
    "setups\"},\"tool\":{\"type\":\"string\",\"description\":\"tool specification such as \\\"flat 6 n2"
    "\\\" (default: the tool in the spindle)\"},\"material\":{\"type\":\"string\",\"description\":\"a cod"
    "e of the machine's table (6061-T6, 45, 304 ...) or another standard's name for one (EN AW-6061, C45,"
    " SUS304 ...: read as that code, the nearest grade - for its cutting data)\"},\"cutting\":{\"type\":"
    "\"object\",\"description\":\"rpm, feed, ap (depth of cut), ae (stepover), finish_ap to use instead\""
    ",\"properties\":{\"rpm\":{\"type\":\"number\"},\"feed\":{\"type\":\"number\"},\"ap\":{\"type\":\"num"
    "ber\"},\"ae\":{\"type\":\"number\"},\"finish_ap\":{\"type\":\"number\"}}},\"setup\":{\"type\":\"obje"
    "ct\",\"description\":\"the setup to generate for and verify on instead of the machine's (as program_"
    "optimize takes it)\"},\"safe_z\":{\"type\":\"number\",\"default\":5,\"description\":\"the clearance "
    "height over Z0; kept within what the setup leaves above the blank\"},\"name\":{\"type\":\"string\","
    "\"default\":\"generated.nc\"},\"title\":{\"type\":\"string\",\"description\":\"the job's name to sho"
    "w (one line, 80 characters at most; kept with the job, not in the program)\"},\"description\":{\"typ"
    "e\":\"string\",\"description\":\"a line about the job (200 characters at most; kept with the job)\"}"
    ",\"verify\":{\"type\":\"boolean\",\"default\":true},"
    GEN_MACHINE_IN
    "},\"additionalProperties\":false}";
// The answer's schema only names the top-level keys and their JSON kinds; it does not describe
// what is inside them.
const char PROGRAM_GENERATE_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string"
    "\"},\"gcode\":{\"type\":\"string\"},\"verification\":{\"type\":\"object\"},\"operations\":{\"type\":"
    "\"array\"},\"setups\":{\"type\":\"array\"},\"total\":{\"type\":\"object\"}}}";

#undef GEN_MACHINE_IN

namespace {

// A printf format with a single %s. The failure paths of t_generate_gcode fill it with
// gen_features_doc().
#define GEN_WANTS_FEATURES                                                                                             \
    "program_generate wants features: [{\"op\":\"pocket\",...}, ...] - or, for a part machined from two sides or "  \
    "more, setups: [{features: [...]}, {turn: \"u\", features: [...]}]. %s"

// Returns true when the key is absent or is a single line within max characters, as judged by
// gen_line_ok. Otherwise it records the failure with an example and returns what fail gives.
bool ga_line_check(ai_call *c, const char *key, int max)
{
    // With no arguments at all this passes nullptr, which gen_line_ok treats as an absent value
    // and accepts.
    if (gen_line_ok(c->args ? json_get(c->args, key) : nullptr, max)) return true;
    return fail(c, "%s: one line of text, at most %d characters (kept with the job for the window's header, not in the "
                   "program) - e.g. \"title\": \"Heart-shaped water dish\", \"description\": \"holds about 14.8 mL of "
                   "water\"",
                key, max);
}

// Names equal ignoring case and a final ".nc" on either (three characters or fewer keep theirs).
bool ga_same_program(const char *a, const char *b)
{
    // For example, "Part.NC" and "part" both come to length 4 and compare equal; "a.nc" and "A"
    // also match. A name of exactly ".nc" keeps its three characters, so it never shrinks to an
    // empty name.
    size_t la = strlen(a), lb = strlen(b);
    if (la > 3 && !strcasecmp(a + la - 3, ".nc")) la -= 3;
    if (lb > 3 && !strcasecmp(b + lb - 3, ".nc")) lb -= 3;
    return la == lb && !strncasecmp(a, b, la);
}

// Reports whether any feature carries from_program. A null or non-array value gives false, and
// generate_features then skips the program lookups entirely.
bool ga_has_from_program(const json_node *features)
{
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++)
        if (json_get(features->items[i], "from_program")) return true;
    return false;
}

// One feature with its outline as polygon points, every other key but the four kept.
bool ga_outline_feature(jb_buf *b, const json_node *f, const double *pts, int n)
{
    // Points are written with four decimals, so the outline's precision stops at 0.0001 mm.
    jb_puts(b, "{\"shape\":\"polygon\",\"points\":[");
    for (int i = 0; i < n; i++) jb_putf(b, "%s[%.4f,%.4f]", i ? "," : "", pts[2 * i], pts[2 * i + 1]);
    jb_puts(b, "]");
    // The two source keys (from_program and version) are dropped, and so are the old shape and
    // points, which the polygon replaces. Every other key, such as depth or side, is copied
    // unchanged after the points. The function always returns true.
    for (size_t k = 0; k < f->count; k++) {
        const char *key = f->keys[k];
        if (!strcmp(key, "from_program") || !strcmp(key, "version") || !strcmp(key, "shape") || !strcmp(key, "points"))
            continue;
        jb_puts(b, ",");
        jb_str(b, key);
        jb_puts(b, ":");
        jb_json(b, f->items[k]);
    }
    jb_puts(b, "}");
    return true;
}

// The arguments again with new features in the place of the old ones ("features" last).
json_node *ga_args_with_features(const json_node *args, const json_node *features)
{
    // The arguments are rebuilt as text and parsed again, so the result is a new tree that the
    // caller must json_free; it is null if the parse fails. If args is null or not an object, the
    // result is just {"features": ...}.
    jb_buf b{};
    jb_puts(&b, "{");
    bool first = true;
    for (size_t k = 0; args && args->kind == JSON_OBJECT && k < args->count; k++) {
        if (!strcmp(args->keys[k], "features")) continue;
        if (!first) jb_puts(&b, ",");
        first = false;
        jb_str(&b, args->keys[k]);
        jb_puts(&b, ":");
        jb_json(&b, args->items[k]);
    }
    // first still being true means no other key was written, so no comma goes before "features".
    jb_puts(&b, first ? "\"features\":" : ",\"features\":");
    jb_json(&b, features);
    jb_puts(&b, "}");
    json_node *n = json_parse(b.text, nullptr, 0);
    jb_free(&b);
    return n;
}

// The twin's six-number box, or false.
bool ga_box6(const json_node *box, double out[6])
{
    // The order, as setup_box reads it, is the x, y and z minimums followed by the x, y and z
    // maximums. Anything other than exactly six numbers gives false. out may then be partly
    // written, but callers use it only on true.
    if (!box || box->kind != JSON_ARRAY || box->count != 6) return false;
    for (int i = 0; i < 6; i++) {
        if (box->items[i]->kind != JSON_NUMBER) return false;
        out[i] = box->items[i]->number;
    }
    return true;
}

// True when any feature has a truthy "rest". It decides whether ga_read_blank asks for the full
// heights grid.
bool ga_any_rest(const json_node *features)
{
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++)
        if (json_flag(json_get(features->items[i], "rest"), false)) return true;
    return false;
}

// The grid of a {"cmd":"heights"} answer when "z" holds nx * ny values.
void ga_grid_from(const json_node *a, gen_grid_t *g)
{
    // Any mismatch returns early and leaves g as the caller's empty grid. For example, nx 200 and
    // ny 150 need exactly 30000 values in z. The 1e8 cap bounds the allocation. Entries that are
    // not numbers become NAN. The cell size falls back to 0.1 when it is missing or not positive.
    // The caller owns g->z and frees it through gen_grid_free.
    const json_node *z = json_get((json_node *)a, "z");
    double nx = jnum(a, "nx", 0), ny = jnum(a, "ny", 0);
    if (!z || z->kind != JSON_ARRAY || nx <= 0 || ny <= 0 || nx * ny > 1e8 || (double)z->count != nx * ny) return;
    g->z = (float *)malloc(z->count * sizeof(float));
    if (!g->z) return;
    for (size_t i = 0; i < z->count; i++)
        g->z[i] = z->items[i]->kind == JSON_NUMBER ? (float)z->items[i]->number : NAN;
    g->nx = (int32_t)nx, g->ny = (int32_t)ny;
    g->x0 = jnum(a, "x0", 0), g->y0 = jnum(a, "y0", 0);
    g->cell = jnum(a, "cell", 0) > 0 ? jnum(a, "cell", 0) : 0.1;
}

// Reads the blank's box from the twin. The full height grid is requested only for the first setup,
// and only when a feature asks for rest; every other case sends "grid":false with the shorter
// wait. A setup's "number" defaults to 1, so a setup object without one counts as the first. When
// the answer has no valid box, j->box_known is left as it was.
void ga_read_blank(ai_call *c, const json_node *features, const json_node *setup, gen_job_t *j, gen_grid_t *grid)
{
    const char *zero = jstr(setup, "zero", nullptr);
    bool later = setup && jnum(setup, "number", 1) > 1;
    json_node *a;
    if (!later && ga_any_rest(features)) {
        a = rq(c, "{\"cmd\":\"heights\"}", 60);
        if (a && grid) ga_grid_from(a, grid);
    } else {
        a = rq(c, "{\"cmd\":\"heights\",\"grid\":false}", 30);
    }
    double box[6];
    if (ga_box6(json_get(a, "box"), box)) {
        // Only later setups re-base the box on their "zero" word. The first setup keeps the twin's
        // own coordinates, because setup_box is handed a null zero.
        setup_box(box, later ? zero : nullptr, &j->box);
        j->box_known = true;
    }
    json_free(a);
}

// A given setup's own "tools" always wins. When that setup has no tools key, nothing is added, and
// the frame's job.tools is not used as a fallback.
void ga_read_machine_tools(gen_job_t *j, const json_node *frame, const json_node *setup)
{
    const json_node *tools = setup ? json_get((json_node *)setup, "tools") : json_path((json_node *)frame, "job.tools");
    table_of(&j->p, tools);
}

}   // namespace

// A null value means the key was absent and is accepted; any non-string is refused. Control bytes
// 1 to 31 and 127 are refused, which includes newline and tab. Characters are counted as UTF-8
// code points: every byte that is not a continuation byte (10xxxxxx) starts one. So "é" (two
// bytes) counts as 1, and the limits are in characters, not bytes.
bool gen_line_ok(const json_node *value, int max)
{
    if (!value) return true;
    if (value->kind != JSON_STRING) return false;
    int n = 0;
    for (const unsigned char *p = (const unsigned char *)value->text; *p; p++) {
        if ((*p >= 1 && *p <= 31) || *p == 127) return false;
        if ((*p & 0xC0) != 0x80) n++;
    }
    return n <= max;
}

// Verification is on by default. A bool gives its own value and a number gives true when nonzero.
// A string or any other kind still gives true.
bool verify_asked(const json_node *args)
{
    const json_node *v = args ? json_get((json_node *)args, "verify") : nullptr;
    if (!v) return true;
    if (v->kind == JSON_BOOL) return v->flag;
    if (v->kind == JSON_NUMBER) return v->number != 0;
    return true;
}

// The call's own window flag is checked first. Otherwise the session's flag is read under the
// session lock; with no session the answer is false.
bool from_window(const ai_call *c)
{
    if (c->window_ui) return true;
    if (!c->session) return false;
    plat_mutex_lock(c->session->lock);
    bool ui = c->session->window_ui != 0;
    plat_mutex_unlock(c->session->lock);
    return ui;
}

// The box has six numbers in the order x0, y0, x1, y1, top, bottom. For example, with t =
// {10,20,-5, 50,50,15} the sizes are L 40, W 30, T 20. "front-left-top" gives {0,0,40,30,0,-20},
// "center-top" gives {-20,-15,20,15,0,-20}, and a null or unknown zero keeps the twin's
// coordinates {10,20,50,50,15,-5}.
void setup_box(const double t[6], const char *zero, gen_box_t *o)
{
    double L = t[3] - t[0], W = t[4] - t[1], T = t[5] - t[2];
    if (zero && !strcmp(zero, "front-left-top")) *o = gen_box_t{0, 0, L, W, 0, -T};
    else if (zero && !strcmp(zero, "center-top")) *o = gen_box_t{-L / 2, -W / 2, L / 2, W / 2, 0, -T};
    else *o = gen_box_t{t[0], t[1], t[3], t[4], t[5], t[2]};
}

// Entries are appended after whatever is already in p->tools, and the loop stops once 16 tools are
// held in total, so calling it twice adds both tables. Keys must be whole decimal numbers from 1
// to 1000000, and values must be non-empty strings. Anything else is skipped silently: from
// {"2":"flat 6 n2","T3":"ball 4"} only tool 2 is kept. A long spec is cut to fit t.spec.
void table_of(gen_params_t *p, const json_node *tools)
{
    for (size_t k = 0; tools && tools->kind == JSON_OBJECT && k < tools->count && p->tool_count < 16; k++) {
        const char *key = tools->keys[k];
        char *end;
        long n = strtol(key, &end, 10);
        const json_node *v = tools->items[k];
        if (end == key || *end || n <= 0 || n > 1000000 || v->kind != JSON_STRING || !v->text[0]) continue;
        gen_tool_t &t = p->tools[p->tool_count++];
        t.number = (int32_t)n;
        snprintf(t.spec, sizeof t.spec, "%s", v->text);
    }
}

// Values are rounded to four decimals. The output starts with a comma, so it must follow another
// member inside an open JSON object.
void put_blank(jb_buf *b, const gen_box_t *x)
{
    auto r4 = [](double v) { return round(v * 1e4) / 1e4; };
    jb_puts(b, ",\"blank\":{\"box_mm\":[");
    jb_num(b, r4(x->x0));
    jb_puts(b, ",");
    jb_num(b, r4(x->y0));
    jb_puts(b, ",");
    jb_num(b, r4(x->x1));
    jb_puts(b, ",");
    jb_num(b, r4(x->y1));
    jb_puts(b, "],\"top_mm\":");
    jb_num(b, r4(x->top));
    jb_puts(b, ",\"bottom_mm\":");
    jb_num(b, r4(x->bottom));
    jb_puts(b, "}");
}

// Accepts null. Resetting the grid to empty makes a second call harmless, since free(NULL) does
// nothing.
void gen_grid_free(gen_grid_t *g)
{
    if (!g) return;
    free(g->z);
    *g = gen_grid_t{};
}

// There are two ways in. When the arguments carry a "setup" object, everything comes from it and
// the twin is not contacted. On that path material_as, the room and the box are not touched, so
// box_known and room_known keep their earlier values. Otherwise the twin is held from use_twin
// until release_twin, and every return after use_twin releases it first.
bool gen_read(ai_call *c, const json_node *features, const json_node *setup, gen_job_t *j, gen_grid_t *grid)
{
    const json_node *given = c->args ? json_get(c->args, "setup") : nullptr;
    if (given && given->kind == JSON_OBJECT) {
        const json_node *spec = json_get((json_node *)given, "spec");
        j->blank_on = spec && spec->kind == JSON_OBJECT;
        snprintf(j->spindle_tool, sizeof j->spindle_tool, "%s", jstr(given, "tool", ""));
        // A per-setup tool table wins over the one inside the given setup.
        table_of(&j->p, json_get((json_node *)(setup ? setup : given), "tools"));
        // The material defaults to 6061-T6 whenever the blank is off or names no material.
        snprintf(j->material, sizeof j->material, "%s", j->blank_on ? jstr(spec, "material", "6061-T6") : "6061-T6");
        j->res = j->blank_on ? jnum(spec, "res", 0) : 0;
        return true;
    }
    // When use_twin fails, this returns false with no further message added here.
    if (!use_twin(c, true)) return false;
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *f = json_get(a, "frame");
    if (!f) {
        json_free(a);
        fail(c, "%s", c->twin_error[0] ? c->twin_error : "the machine gave no state");
        release_twin(c);
        return false;
    }
    // The blank is read while the twin is still held, before any of the frame's values are copied.
    note_status(c, f);
    ga_read_blank(c, features, setup, j, grid);
    j->blank_on = jnum(f, "setup.on", 0) != 0;
    j->res = jnum(f, "setup.spec.res", 0);
    snprintf(j->spindle_tool, sizeof j->spindle_tool, "%s", jstr(f, "tool_spec", ""));
    ga_read_machine_tools(j, f, setup);
    snprintf(j->material, sizeof j->material, "%s", j->blank_on ? jstr(f, "setup.spec.material", "6061-T6") : "6061-T6");
    snprintf(j->material_as, sizeof j->material_as, "%s", j->blank_on ? jstr(f, "setup.spec.material_as", "") : "");
    room_of(&j->room, c, f);
    j->room_known = j->room.valid;
    // This condition also catches NaN. When the room gave no spindle limit, the summary's limits
    // are read into the same struct instead.
    if (!(j->room.limits.rpm_max > 0)) {
        json_node *s = rq(c, "{\"cmd\":\"summary\"}", 60);
        limits_from(json_get(s, "summary"), &j->room.limits);
        json_free(s);
    }
    json_free(a);
    release_twin(c);
    return true;
}

// Fills the generator's parameters from the call's arguments, the machine values from gen_read,
// and the room. It returns false only when the room leaves no height to move in.
bool gen_values(ai_call *c, gen_job_t *j)
{
    gen_params_t *p = &j->p;
    // The tool argument wins over the spindle's tool. With neither, p->tool keeps whatever it held
    // before.
    const char *tool = arg_str(c->args, "tool", nullptr);
    if (!tool && j->spindle_tool[0]) tool = j->spindle_tool;
    if (tool) snprintf(p->tool, sizeof p->tool, "%s", tool);
    const char *asked = arg_str(c->args, "material", nullptr);
    const char *text = asked ? asked : j->material;
    // A name that material_code does not know is used as given.
    const char *code = material_code(text);
    snprintf(p->material, sizeof p->material, "%s", code ? code : text);
    // The asked name is kept for display only when it maps to a different code; for example, an
    // asked "C45" that maps to another code keeps "C45" in material_text. Without an asked
    // material, the twin's material_as is shown instead.
    if (asked) {
        if (code && strcmp(code, asked)) snprintf(p->material_text, 41, "%s", asked);
        else p->material_text[0] = 0;
    } else {
        snprintf(p->material_text, sizeof p->material_text, "%s", j->material_as);
    }
    snprintf(p->name, sizeof p->name, "%s", arg_str(c->args, "name", "generated.nc"));
    const json_node *cut = c->args ? json_get(c->args, "cutting") : nullptr;
    // Cutting values default to 0 when absent, and safe_z defaults to 5.
    p->rpm = arg_num(cut, "rpm", 0), p->feed = arg_num(cut, "feed", 0), p->ap = arg_num(cut, "ap", 0);
    p->ae = arg_num(cut, "ae", 0), p->finish_ap = arg_num(cut, "finish_ap", 0);
    p->safe_z = arg_num(c->args, "safe_z", 5);
    j->asked_safe_z = p->safe_z;
    // NAN marks the rise as unknown. It stays NAN whenever the return just below is taken.
    j->rise = NAN;
    const ai_limits &l = j->room.limits;
    // Each machine limit is copied only when it is positive, so unknown limits leave the
    // parameters' own values.
    if (l.rpm_max > 0) p->rpm_min = l.rpm_min, p->rpm_max = l.rpm_max;
    if (l.xy_feed > 0) p->feed_max = l.xy_feed;
    if (l.z_rate > 0) p->feed_max_z = l.z_rate;
    if (l.xy_accel > 0) p->accel = l.xy_accel;
    if (j->box_known) {
        p->blank = 1;
        p->blank_box[0] = j->box.x0, p->blank_box[1] = j->box.y0, p->blank_box[2] = j->box.x1,
        p->blank_box[3] = j->box.y1;
        p->blank_bottom = j->box.bottom;
    }
    // Without a known room, or when Z0 lies more than 1 mm from the blank's top, safe_z stays as
    // asked and no adjustment is noted.
    if (!j->room_known || fabs(j->room.z0_above_top) > 1) return true;
    // J is the highest program Z less 0.3, rounded down to a tenth. For example, 12.47 gives 12.17
    // and then 12.1. The 1e-9 keeps a result such as 12.0 that lands a hair under its tenth from
    // dropping to 11.9.
    double R = j->room.above_blank, J = floor((j->room.program_z_max - 0.3) * 10 + 1e-9) / 10;
    j->rise = R;
    // tip_over_top takes the rise but never goes below 0.
    p->tip_over_top = R > 0 ? R : 0;
    // Below 0.5 mm of headroom the call fails, and the message lists the room in words.
    if (J < 0.5) {
        char words[600];
        room_words_as(&j->room, words, sizeof words, true);
        return fail(c, "no room to move the tool over the blank (it can rise %.2f mm over its top):%s", R, words);
    }
    // With a fixture U mm over the blank's top, the moves across need 2 + U, rounded up to a
    // tenth, but they can go no higher than J. For example, U 3.24 gives Y 5.3; with J 8 safe_z
    // becomes 5.3, and with J 4.1 it becomes 4.1 and the note warns that moves may touch the
    // fixture. Without a fixture, safe_z is only ever lowered, to J. If neither case applies,
    // j->adjust stays as it was.
    double U = j->room.fixture_over_top, old = p->safe_z;
    if (U > 0 && p->safe_z < 2 + U - 1e-9) {
        double Y = ceil((2 + U) * 10 - 1e-9) / 10;
        p->safe_z = fmin(J, Y);
        if (J >= Y)
            snprintf(j->adjust, sizeof j->adjust,
                     "safe_z %.1f -> %.1f (the fixture stands %.1f mm over the blank: the moves across go 2 mm over it)",
                     old, p->safe_z, U);
        else
            snprintf(j->adjust, sizeof j->adjust,
                     "safe_z %.1f -> %.1f (the fixture stands %.1f mm over the blank, the tool can rise %.2f mm over it: "
                     "moves across the fixture may touch it)",
                     old, p->safe_z, U, R);
    } else if (J < p->safe_z) {
        p->safe_z = J;
        snprintf(j->adjust, sizeof j->adjust, "safe_z %.1f -> %.1f (this setup lets the tool rise %.2f mm over the blank)",
                 old, J, R);
    }
    return true;
}

// Features without from_program go straight to generate with empty notes. Otherwise each
// from_program feature is replaced by a polygon outline read from that program, and the rebuilt
// list is generated with a note for each outline.
int generate_features(ai_call *c, json_node *features, const json_node *setup)
{
    if (!ga_has_from_program(features)) return generate(c, features, "", setup);
    char loaded_name[200] = "";
    char *loaded = nullptr;
    // The loaded program is read only when no "setup" argument is given. It is read once, as a
    // fallback for names progstore_load cannot find. If the twin cannot be had, loaded stays null
    // and the loop carries on without it.
    if (!(c->args && json_get(c->args, "setup")) && use_twin(c, true)) {
        json_node *a = rq(c, "{\"cmd\":\"program\"}", 30);
        if (a && json_get(a, "text")) {
            snprintf(loaded_name, sizeof loaded_name, "%s", jstr(a, "name", ""));
            loaded = strdup(jstr(a, "text", ""));
        }
        json_free(a);
        release_twin(c);
    }
    // c->error is cleared before the features are rebuilt, so the result reports only what
    // follows.
    c->error[0] = 0;
    jb_buf b{};
    char notes[700] = "";
    size_t nlen = 0;
    jb_puts(&b, "[");
    bool ok = true;
    // The first feature that fails ends the loop through both ok and the break, and the call then
    // returns 0.
    for (size_t i = 0; ok && i < features->count; i++) {
        json_node *f = features->items[i];
        if (i) jb_puts(&b, ",");
        // Features that are not objects, or have no from_program, are copied unchanged.
        const json_node *from = f->kind == JSON_OBJECT ? json_get(f, "from_program") : nullptr;
        if (!from) {
            jb_json(&b, f);
            continue;
        }
        const char *name = from->kind == JSON_STRING ? from->text : "";
        int version = (int)jnum(f, "version", 0);
        char msg[300] = "";
        // version defaults to 0. The working folder is tried first; after that the loaded program
        // is used when the names match by ga_same_program, for example "bracket" and "BRACKET.nc".
        char *text = name[0] ? progstore_load(name, version, msg, sizeof msg) : nullptr;
        if (!text && name[0] && loaded && ga_same_program(name, loaded_name)) text = strdup(loaded);
        if (!text) {
            ok = fail(c,
                      "feature %d: from_program '%s' is neither a program in the working folder (program_versions) nor "
                      "the one loaded on the machine%s%s",
                      (int)i + 1, name, msg[0] ? ": " : "", msg);
            break;
        }
        int n = 0;
        double z = 0;
        char err[400];
        // On success, pts holds n x,y pairs and z the tool centre's height. Both text and pts are
        // freed here once they have been used.
        double *pts = gen_outline_of_program(text, &n, &z, err, sizeof err);
        free(text);
        if (!pts) {
            ok = fail(c, "feature %d: from_program '%s': %s", (int)i + 1, name, err);
            break;
        }
        ga_outline_feature(&b, f, pts, n);
        free(pts);
        // Notes stop being added once 600 bytes are used. When snprintf truncates, w can be larger
        // than the space that was left, so nlen is capped at 699, the last byte of the buffer.
        if (nlen < 600) {
            int w = snprintf(notes + nlen, sizeof notes - nlen, "%s%s: an outline of %d points (its tool centre at Z%.3f)",
                             nlen ? "; " : "", name, n, z);
            if (w > 0) nlen = fmin(nlen + (size_t)w, sizeof notes - 1);
        }
    }
    jb_puts(&b, "]");
    // The loaded copy is freed on both the failing and the successful path.
    free(loaded);
    if (!ok) {
        jb_free(&b);
        return 0;
    }
    char err[200] = "";
    // The rebuilt text is parsed into a new tree, which is owned here and freed after generate.
    json_node *again = json_parse(b.text, err, sizeof err);
    jb_free(&b);
    if (!again) return fail(c, "the features could not be put together again: %s", err);
    int r = generate(c, again, notes, setup);
    json_free(again);
    return r;
}

// fits_features turns fit and tol words into plain features. It either sets error, returns a new
// list, or returns null, and null means the features are used as given.
int generate(ai_call *c, json_node *features, const char *outlines, const json_node *setup)
{
    int error = 0;
    char msg[700] = "";
    json_node *fitted = fits_features(features, &error, msg, sizeof msg);
    if (error) return fail(c, "%s", msg);
    json_node *use = fitted ? fitted : features;
    json_node *old_args = nullptr;
    // The arguments are swapped only when features is the very node held in c->args, such as a
    // nest's job list. A list rebuilt by generate_features is a different node, so the arguments
    // keep the list as given.
    if (fitted && c->args && json_get(c->args, "features") == features) {
        json_node *again = ga_args_with_features(c->args, fitted);
        if (again) {
            old_args = c->args;
            c->args = again;
            // Using the copy's own node keeps features and c->args pointing at the same tree.
            use = json_get(again, "features");
        }
    }
    gen_grid_t grid{};
    // The grid is filled while generate_in runs and is freed right after it, whatever the result.
    int r = generate_in(c, use, outlines, &grid, setup);
    gen_grid_free(&grid);
    // The original arguments are restored before the copy is freed, so c->args never points into
    // freed memory.
    if (old_args) {
        json_free(c->args);
        c->args = old_args;
    }
    json_free(fitted);
    return r;
}

// The order is: the title and description check, then setups, which take precedence over
// everything else, then a nest given without features, and finally plain features.
int t_generate_gcode(ai_call *c)
{
    if (!ga_line_check(c, "title", 80) || !ga_line_check(c, "description", 200)) return 0;
    if (c->args && json_get(c->args, "setups")) return generate_setups(c);
    json_node *features = c->args ? json_get(c->args, "features") : nullptr;
    json_node *nest = c->args ? json_get(c->args, "nest") : nullptr;
    // A nest given together with features skips the layout step. It stays in the arguments, and
    // only the features are generated.
    if (nest && !features) {
        char err[600] = "";
        json_node *job = cam_job_nested(c->args, nullptr, err, sizeof err);
        if (!job)
            return fail(c, "%s (geometry_nest lays them out with the machine's blank, thickness and tool: plate, depth "
                           "and gap - then program_generate {features, nest})",
                        err);
        // The laid-out job stands in as the arguments while it is generated, so every later read
        // of c->args sees the job's values. The original arguments are put back before the job is
        // freed.
        json_node *old = c->args;
        c->args = job;
        json_node *laid = json_get(job, "features");
        int r = laid && laid->kind == JSON_ARRAY ? generate_features(c, laid, nullptr)
                                                 : fail(c, GEN_WANTS_FEATURES, gen_features_doc());
        c->args = old;
        json_free(job);
        return r;
    }
    if (!features || features->kind != JSON_ARRAY) return fail(c, GEN_WANTS_FEATURES, gen_features_doc());
    return generate_features(c, features, nullptr);
}
