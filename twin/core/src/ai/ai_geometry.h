// The assistant's geometry tools: shapes and meshes imported into the shape library by name with
// their facts and a picture, and parts nested on the blank with the features that cut them out.
#pragma once

// Declares the geometry tools' JSON argument and answer schemas as string macros, the two tool
// handlers that take an ai_call, and three helpers. The import schema takes a shape from several
// sources: a saved name and version, SVG path data, SVG or DXF text, a file holding a 2D drawing
// or a 3D mesh, a parametric curve, primitives combined by add, cut and intersect, text, or a
// polygon. It also takes units, scaling, mirroring, rotation and placement for that shape. The
// nest schema takes 1 to 16 parts, each with a count, its allowed quarter turns and its own
// features, plus the plate, depth, gap, margin and tabs of the cut-outs. nest_blank reads the
// blank from the call's machine, while put_outline and put_loop write outlines into a jb_buf as
// nested [x, y] arrays.
struct ai_call;
// Only pointers to these types appear in this header, so forward declarations are enough and
// includers need not pull in the headers that define them.
struct cam_path_t;
struct cam_paths_t;
struct jb_buf;

// The tool rows' schemas.
#define GEOMETRY_IMPORT_INPUT \
    "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\",\"description\":\"the shape's name: saved" \
    " under it, used by it (geometry: name)\"},\"version\":{\"type\":\"integer\",\"description\":\"with only name" \
    ": that saved version (default the last)\"},\"svg_path\":{\"type\":\"string\",\"description\":\"SVG path data" \
    ": M L H V C S Q T A Z, lower case relative\"},\"svg\":{\"type\":\"string\",\"description\":\"an SVG document" \
    "'s text\"},\"dxf\":{\"type\":\"string\",\"description\":\"a DXF drawing's text (ASCII): lines, arcs, circles" \
    ", polylines, splines, ellipses, blocks\"},\"file\":{\"type\":\"string\",\"description\":\"an .svg or .dxf fi" \
    "le's path - or a mesh for 3D: .stl, .obj, .3mf, .glb, .gltf\"},\"layers\":{\"type\":[\"array\",\"string\"]," \
    "\"items\":{\"type\":\"string\"},\"description\":\"DXF: only these layers (default: all that are on)\"},\"joi" \
    "n\":{\"type\":\"number\",\"description\":\"DXF: mm within which ends are joined into closed outlines\",\"def" \
    "ault\":0.01},\"curve\":{\"type\":\"object\",\"properties\":{\"x\":{\"type\":\"string\"},\"y\":{\"type\":\"st" \
    "ring\"},\"t\":{\"type\":\"array\",\"items\":{\"type\":[\"number\",\"string\"]},\"minItems\":2,\"maxItems\":2" \
    "},\"closed\":{\"type\":\"boolean\",\"default\":true}},\"required\":[\"x\",\"y\"],\"additionalProperties\":fa" \
    "lse,\"description\":\"formulas in t (radians; sin cos tan sqrt abs exp ln pow pi ...)\"},\"shapes\":{\"type" \
    "\":\"array\",\"items\":{\"type\":\"object\",\"properties\":{\"type\":{\"type\":\"string\",\"enum\":[\"rect\"" \
    ",\"circle\",\"ellipse\",\"slot\",\"polygon\",\"star\",\"path\"]},\"op\":{\"type\":\"string\",\"enum\":[\"add" \
    "\",\"cut\",\"intersect\"],\"default\":\"add\"},\"x\":{\"type\":\"number\"},\"y\":{\"type\":\"number\"},\"w\"" \
    ":{\"type\":\"number\"},\"h\":{\"type\":\"number\"},\"r\":{\"type\":\"number\"},\"cx\":{\"type\":\"number\"}," \
    "\"cy\":{\"type\":\"number\"},\"d\":{\"type\":\"number\"},\"rx\":{\"type\":\"number\"},\"ry\":{\"type\":\"num" \
    "ber\"},\"x0\":{\"type\":\"number\"},\"y0\":{\"type\":\"number\"},\"x1\":{\"type\":\"number\"},\"y1\":{\"type" \
    "\":\"number\"},\"d_inner\":{\"type\":\"number\"},\"rotate\":{\"type\":\"number\"},\"n\":{\"type\":\"integer" \
    "\"},\"points\":{\"type\":\"array\",\"items\":{\"type\":\"array\",\"items\":{\"type\":\"number\"}}},\"svg\":{" \
    "\"type\":\"string\"}},\"required\":[\"type\"]},\"description\":\"rect {x,y,w,h[,r]}, circle {cx,cy,d}, ellip" \
    "se {cx,cy,rx,ry}, slot {x0,y0,x1,y1,w}, polygon {points} or {cx,cy,n,d}, star {cx,cy,n,d,d_inner}, path {svg" \
    "}; op: add, cut, intersect\"},\"text\":{\"type\":\"string\",\"description\":\"text: single strokes to engrav" \
    "e (font simplex, duplex, script: Latin letters, digits, signs) or the letters' outlines to pocket or V-carve" \
    " (an outline font)\"},\"font\":{\"type\":\"string\",\"description\":\"simplex (default), duplex, script: sin" \
    "gle strokes; sans (Noto Sans, comes with Studio) or a font of the computer's by its name - \\\"微软雅黑" \
    "\\\", \\\"宋体\\\", \\\"Arial\\\" ... (Chinese: a computer's font): outlines\",\"default\":\"simplex\"},\"" \
    "text_height\":{\"type\":\"number\",\"description\":\"the capitals' height, mm (10)\",\"default\":10},\"align" \
    "\":{\"type\":\"string\",\"enum\":[\"left\",\"center\",\"right\"]},\"points\":{\"type\":\"array\",\"items\":{" \
    "\"type\":\"array\",\"items\":{\"type\":\"number\"}},\"description\":\"a polygon: [[x, y], ...]\"},\"units\":" \
    "{\"type\":\"string\",\"enum\":[\"mm\",\"cm\",\"m\",\"in\",\"pt\",\"px\"],\"default\":\"mm\",\"description\":" \
    "\"svg_path's numbers; a DXF's that does not say its own; an STL's or OBJ's (mm, cm, m, in)\"},\"up\":{\"type" \
    "\":\"string\",\"enum\":[\"z\",\"-z\",\"y\",\"-y\",\"x\",\"-x\"],\"default\":\"z\",\"description\":\"a mesh: " \
    "which of its file's axes points up (most OBJ: y)\"},\"depth_mm\":{\"type\":\"number\",\"description\":\"a me" \
    "sh: its Z size (Z alone: a relief made shallower)\"},\"top\":{\"type\":\"number\",\"description\":\"a mesh: " \
    "the Z its highest point goes to\",\"default\":0},\"bottom\":{\"type\":\"number\",\"description\":\"a mesh: t" \
    "he Z its lowest point goes to (instead of top)\"},\"px_per_in\":{\"type\":\"number\",\"default\":96},\"flip_" \
    "y\":{\"type\":\"boolean\"},\"scale\":{\"type\":\"number\"},\"width_mm\":{\"type\":\"number\"},\"height_mm\":" \
    "{\"type\":\"number\"},\"mirror\":{\"type\":\"string\",\"enum\":[\"x\",\"y\"]},\"rotate\":{\"type\":\"number" \
    "\",\"description\":\"degrees, counter-clockwise\"},\"center\":{\"type\":\"array\",\"items\":{\"type\":\"numb" \
    "er\"},\"minItems\":2,\"maxItems\":2},\"at\":{\"type\":\"array\",\"items\":{\"type\":\"number\"},\"minItems\"" \
    ":2,\"maxItems\":2},\"tolerance\":{\"type\":\"number\",\"description\":\"mm: curves that are not circles beco" \
    "me lines this close\",\"default\":0.005},\"fill_rule\":{\"type\":\"string\",\"enum\":[\"evenodd\",\"nonzero" \
    "\"],\"default\":\"evenodd\"}},\"additionalProperties\":false}"
// The answer's schema fixes only the top-level keys and their JSON kinds. The arrays and objects
// inside, such as size_mm, bbox, shapes and machine, are left open, so a checker of this schema
// accepts any contents there.
#define GEOMETRY_IMPORT_OUTPUT \
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"na" \
    "me\":{\"type\":\"string\"},\"version\":{\"type\":\"integer\"},\"size_mm\":{\"type\":\"array\"},\"bbox\":{\"t" \
    "ype\":\"array\"},\"shapes\":{\"type\":\"array\"}}}"
// The schema itself enforces 1 to 16 parts and a count of 1 to 200 each, with a default of 1.
// Turns may only be 0, 90, 180 or 270, the plate must be exactly four numbers, parts is required,
// and no keys beyond those listed are allowed. Some defaults live only in the description texts:
// the depth is the blank's thickness plus 0.2 mm, and the gap is the tool's diameter plus 1 mm, so
// a 6 mm tool means a 7 mm gap by that text. margin (1) and tabs (3) carry real schema defaults.
#define GEOMETRY_NEST_INPUT \
    "{\"type\":\"object\",\"properties\":{\"parts\":{\"type\":\"array\",\"minItems\":1,\"maxItems\":16,\"items\":" \
    "{\"type\":\"object\",\"properties\":{\"geometry\":{\"type\":\"string\",\"description\":\"a shape's name from" \
    " geometry_import (name@2: a version) - or the shape given here as geometry_import takes it (svg_path, dxf, s" \
    "hapes ...)\"},\"count\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":200,\"default\":1},\"turns\":{\"type" \
    "\":\"array\",\"items\":{\"type\":\"integer\",\"enum\":[0,90,180,270]},\"description\":\"the quarter turns it" \
    " may take (degrees counter-clockwise; default all four)\"},\"features\":{\"type\":\"array\",\"items\":{\"typ" \
    "e\":\"object\"},\"description\":\"its own operations in its shape's coordinates (program_generate's features" \
    ": bore, pocket, drill ...); it is cut out after them\"},\"name\":{\"type\":\"string\"}}},\"description\":\"t" \
    "he parts, 1 to 16, e.g. [{geometry: \\\"bracket\\\", count: 4}, {shapes: [{type: \\\"circle\\\", cx: 0, cy: " \
    "0, d: 20}], count: 3}]\"},\"plate\":{\"type\":\"array\",\"items\":{\"type\":\"number\"},\"minItems\":4,\"max" \
    "Items\":4,\"description\":\"[x0, y0, x1, y1] where the parts go, the program's mm (default the blank's top)" \
    "\"},\"depth\":{\"type\":\"number\",\"description\":\"how deep each part is cut out (mm; default the blank's " \
    "thickness + 0.2)\"},\"gap\":{\"type\":\"number\",\"description\":\"mm between two parts (default the tool's " \
    "diameter + 1)\"},\"margin\":{\"type\":\"number\",\"description\":\"mm from the plate's edge to the parts' ou" \
    "tlines\",\"default\":1},\"tabs\":{\"type\":[\"integer\",\"object\"],\"default\":3,\"description\":\"the cut-" \
    "outs' tabs: a count or {count, width, height, holes: false - none round the parts' holes} (default 3)\"},\"t" \
    "ool\":{\"type\":\"string\",\"description\":\"the tool the gap is for (default the one in the spindle)\"},\"s" \
    "etup\":{\"type\":\"object\",\"description\":\"the setup to measure the blank and the tool on instead of the " \
    "machine's, as program_generate takes it (spec, tool, tools, g54): a hidden copy set up so\"},\"in_holes\":{" \
    "\"type\":\"boolean\",\"default\":true,\"description\":\"a small part may go into a larger one's hole (cut ou" \
    "t before it); false: the holes taken as filled\"},\"outlines\":{\"type\":\"boolean\",\"default\":false,\"des" \
    "cription\":\"each placed copy's outline where it went and each part's own: {outer: [[x, y], ...], holes: [.." \
    ".]}; each copy's tabs where the program will leave them: [[x, y, nx, ny], ...] on its outline, the normal aw" \
    "ay from its material - for drawing the layout\"},\"machine\":{\"type\":\"string\"}},\"required\":[\"parts\"]" \
    ",\"additionalProperties\":false}"
// Like the import answer, only the top-level keys are typed. placed, parts, features and nest stay
// open, and used_pct is the one number.
#define GEOMETRY_NEST_OUTPUT \
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"pl" \
    "aced\":{\"type\":\"array\"},\"parts\":{\"type\":\"array\"},\"used_pct\":{\"type\":\"number\"},\"features\":{" \
    "\"type\":\"array\"},\"nest\":{\"type\":\"object\"}}}"

// The import tool's handler. It takes no parameter but the ai_call pointer, so everything it reads
// and answers passes through that one structure.
int t_geometry_import(ai_call *c);
// The nest tool's handler, in the same form as t_geometry_import. By GEOMETRY_NEST_INPUT, its
// parts either name shapes saved by import or give them inline in the import schema's terms.
int t_geometry_nest(ai_call *c);

// Measures the blank on the call's machine: the plate (unless one was given: *found set on entry),
// the blank's top and bottom Z (left as they were when not known) and, when tool is empty, the
// tool in the spindle.
void nest_blank(ai_call *c, double plate[4], bool *found, double *top, double *bottom, char *tool, int tool_size);
// {"outer":[...],"holes":[...]} of a region, moved by the 2D matrix m when one is given.
void put_outline(jb_buf *b, const cam_paths_t *region, const double *m);
// One loop as [[x,y],...], arcs as chords within 0.02 mm, the closing point not repeated.
void put_loop(jb_buf *b, const cam_path_t *loop);
