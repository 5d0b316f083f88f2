// The set-up's description as one line of JSON, the set-up command: which blank, of which
// material, held how and where. Reading it with every default, writing it back in one exact
// form, and telling whether two descriptions name the same blank.
#pragma once

#include <cstddef>
#include <cstdint>

enum { SETUP_BLOCK, SETUP_CYLINDER, SETUP_TUBE, SETUP_HEX, SETUP_ROD, SETUP_STL };
enum { SETUP_FIXED, SETUP_NONE, SETUP_TAPE, SETUP_CLAMPS, SETUP_VISE, SETUP_VBLOCK };

// The workpiece model copies the head (kind, sizes, STL path) when it lays the blank.
struct setup_spec_t {
    uint32_t kind;          // shape: 0 block, 1 cylinder, 2 tube, 3 hex, 4 rod, 5 stl
    double size[3];         // mm; what each size means depends on the shape
    char path[240];         // the mesh of an "stl" blank, empty otherwise
    char material[24];      // catalogue key
    char material_as[128];  // the name the user wrote (an alias), empty when the key itself
    int32_t fixture;        // 0 fixed, 1 none, 2 tape, 3 clamps, 4 vise, 5 vblock
    char sides;             // strap clamps: 'u', 'v' or 'a' (all four)
    double protrude;        // mm above the vise jaws
    int32_t low_vise;       // 1 the low-profile vise
    double at[2];           // machine X, Y of the blank's centre
    double angle;           // degrees about Z
    double z;               // machine Z of the bottom with fixture "fixed"; NaN: on its fixture
    double res;             // cell size, 0: the workpiece model chooses
    char sac_material[24];  // sacrificial plate's catalogue key, empty: no plate
    double sac_thick;       // mm
    double sac_size[2];     // mm along u and v, 0: automatic
};

const char *setup_shape_name(int index);     // "block" ... "stl", "?" out of range
const char *setup_fixture_name(int index);   // "fixed" ... "vblock", "?" out of range

void setup_default(setup_spec_t *spec);
// Reads a set-up command; op gets its "op" ("place" by default, unchecked). False with one
// translated sentence in msg.
bool setup_parse(const char *json, setup_spec_t *spec, char *op, size_t op_size, char *msg, size_t msg_size);
// Writes the spec as a set-up command with that op; the length written.
int setup_format(const setup_spec_t *spec, const char *op, char *buf, size_t size);
// The same blank: shape, material, cell size, mesh and sizes; position and fixture do not count.
bool setup_same_piece(const setup_spec_t *a, const setup_spec_t *b);

// Copies text as a JSON string's contents: quote and backslash escaped, control characters
// written as \u00XX or dropped; at most max bytes (out holds max + 1), never cutting an escape
// or a UTF-8 character; the bytes written.
size_t setup_json_text(char *out, size_t max, const char *text, bool drop_controls);
