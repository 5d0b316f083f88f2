// The set-up command: reading it key by key with its defaults and refusals, writing it back in
// its one exact form, comparing blanks, and the names of shapes and fixtures.
#include "stock/setup_spec.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/tr_format.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "stock/stock.h"

static const char *const g_shapes[6] = {"block", "cylinder", "tube", "hex", "rod", "stl"};
static const char *const g_fixtures[6] = {"fixed", "none", "tape", "clamps", "vise", "vblock"};

// Any index outside 0 to 5 gives "?" instead of reading past the table, so a corrupt kind or
// fixture still formats.
const char *setup_shape_name(int index) { return index >= 0 && index < 6 ? g_shapes[index] : "?"; }
const char *setup_fixture_name(int index) { return index >= 0 && index < 6 ? g_fixtures[index] : "?"; }

// Linear search for an exact, case-sensitive match; -1 when the text names none of the six, which
// the callers turn into a refusal.
static int name_index(const char *const names[6], const char *text)
{
    for (int i = 0; i < 6; i++)
        if (!strcmp(names[i], text)) return i;
    return -1;
}

// The length of a UTF-8 sequence that starts with this byte (1 for a stray byte).
static int utf8_len(unsigned char c) { return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// Whole characters only: at most max_chars characters and max_bytes bytes; an incomplete
// sequence at the end is dropped.
static void copy_chars(char *out, size_t max_bytes, size_t max_chars, const char *text)
{
    // max_bytes excludes the terminator, so callers pass sizeof - 1; the loop stops at whichever
    // limit comes first, e.g. "é" (2 bytes) with max_bytes 1 copies nothing.
    size_t n = 0, chars = 0, len = strlen(text);
    while (n < len && chars < max_chars) {
        size_t k = (size_t)utf8_len((unsigned char)text[n]);
        // A sequence whose length runs past the end of the text or past the byte limit is left out
        // whole.
        if (n + k > len || n + k > max_bytes) break;
        n += k, chars++;
    }
    memcpy(out, text, n);
    out[n] = 0;
}

size_t setup_json_text(char *out, size_t max, const char *text, bool drop_controls)
{
    size_t n = 0;
    // A null text is treated as empty, so out still gets its terminator and 0 is returned.
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p;) {
        char esc[8];
        size_t k;
        // With drop_controls the byte is skipped entirely and takes no room in out.
        if (*p < 0x20 && drop_controls) {
            p++;
            continue;
        }
        if (*p < 0x20)
            k = (size_t)snprintf(esc, sizeof esc, "\\u%04x", *p);
        else if (*p == '"' || *p == '\\')
            esc[0] = '\\', esc[1] = (char)*p, k = 2;
        else
            k = 0;
        // An escape consumes exactly one input byte; a plain byte consumes its whole UTF-8
        // sequence, so multibyte characters move as a unit.
        size_t step = k ? 1 : (size_t)utf8_len(*p);
        // A NUL inside the expected sequence means the text ends mid-character, and the partial
        // character is dropped rather than copied.
        if (!k && strnlen((const char *)p, step) < step) break;   // a cut sequence at the end
        size_t put = k ? k : step;
        // Stops before an escape or character that would not fit whole, so the output never ends
        // in a half escape; out needs max + 1 bytes for the terminator.
        if (n + put > max) break;
        memcpy(out + n, k ? (const void *)esc : (const void *)p, put);
        n += put, p += step;
    }
    out[n] = 0;
    return n;
}

// Resets every field first, then fills the defaults a command may override: a 120 x 80 x 20 block,
// the first catalogue material, strap clamps on sides 'u', 5 mm protrusion, the table frame
// position, and NaN z meaning "resting on its fixture".
void setup_default(setup_spec_t *s)
{
    *s = setup_spec_t{};
    s->kind = SETUP_BLOCK;
    s->size[0] = 120, s->size[1] = 80, s->size[2] = 20;
    const material_t *first = setup_material_at(0);
    // The literal key is used only when the catalogue has no entry at index 0.
    snprintf(s->material, sizeof s->material, "%s", first ? first->key : "6061-T6");
    s->fixture = SETUP_CLAMPS;
    s->sides = 'u';
    s->protrude = 5;
    setup_table_frame(s->at, nullptr);
    s->z = NAN;
}

// A number member; a value that is no finite number counts as absent.
static bool number(json_node *root, const char *path, double *out)
{
    json_node *n = json_path(root, path);
    // Missing members, non-numbers, NaN and infinities all leave *out untouched, so the caller's
    // default survives.
    if (!n || n->kind != JSON_NUMBER || !std::isfinite(json_num(n, 0))) return false;
    *out = json_num(n, 0);
    return true;
}

static const char *text_of(json_node *root, const char *key)
{
    json_node *n = json_get(root, key);
    // Null for a missing or non-string member, which lets callers tell "absent" from "empty
    // string".
    return n && n->kind == JSON_STRING ? json_str(n, "") : nullptr;
}

static void spec_read_material(json_node *root, setup_spec_t *s)
{
    const char *m = text_of(root, "material");
    if (m) {
        // The alias lookup runs only when the text is not already a known key.
        const char *code = setup_material(m) ? nullptr : material_code(m);
        // Three outcomes: a known key is stored as is; an alias whose code is a known key stores
        // the code and keeps the written name in material_as (up to 40 characters); anything else
        // is stored unchanged for later checks to judge.
        if (setup_material(m)) {
            copy_chars(s->material, sizeof s->material - 1, sizeof s->material, m);
        } else if (code && setup_material(code)) {
            snprintf(s->material, sizeof s->material, "%s", code);
            copy_chars(s->material_as, sizeof s->material_as - 1, 40, m);
        } else {
            copy_chars(s->material, sizeof s->material - 1, sizeof s->material, m);
        }
    }
    // An explicit material_as overrides the one derived above, and is cleared when it equals the
    // key so the key is not written twice.
    if (const char *as = text_of(root, "material_as")) {
        copy_chars(s->material_as, sizeof s->material_as - 1, 40, as);
        if (!strcmp(s->material_as, s->material)) s->material_as[0] = 0;
    }
}

static bool read_plate(json_node *root, setup_spec_t *s, char *msg, size_t size)
{
    json_node *p = json_get(root, "sacrificial");
    // A missing or non-object "sacrificial" member means no plate and is not an error.
    if (!p || p->kind != JSON_OBJECT) return true;
    const char *m = text_of(p, "material");
    double thick = 10;
    number(p, "thickness", &thick);
    // Depends on s->fixture, which is why setup_parse runs this after read_hold.
    if (s->fixture != SETUP_TAPE && s->fixture != SETUP_CLAMPS) {
        tr_snprintf(msg, size, "%s",
                    i18n_gettext("setup", "A sacrificial plate goes under double-sided tape or under a blank held by "
                                          "strap clamps (fixture \"tape\" or \"clamps\")"));
        return false;
    }
    if (!m) m = "MDF";
    if (!setup_material(m)) {
        tr_snprintf(msg, size, i18n_gettext("setup", "No such material for the sacrificial plate: %s"), m);
        return false;
    }
    // Written as a negated range so a NaN thickness is refused too; a thickness given as 2 or 30
    // is refused, an absent one stays 10.
    if (!(thick >= 3 && thick <= 25)) {
        tr_snprintf(msg, size, i18n_gettext("setup", "A sacrificial plate from %s to %s thick, not %s"),
                    stock_qgn(0, 3), stock_qg(0, 25), stock_q(0, 1, thick));
        return false;
    }
    snprintf(s->sac_material, sizeof s->sac_material, "%s", m);
    s->sac_thick = thick;
    // Sizes left absent keep 0, which the spec header documents as automatic.
    number(p, "size.0", &s->sac_size[0]);
    number(p, "size.1", &s->sac_size[1]);
    return true;
}

static bool read_head(json_node *root, setup_spec_t *s, char *msg, size_t size)
{
    if (const char *shape = text_of(root, "shape")) {
        int k = name_index(g_shapes, shape);
        if (k < 0) {
            tr_snprintf(msg, size, i18n_gettext("setup", "No such shape: %s"), shape);
            return false;
        }
        s->kind = (uint32_t)k;
    }
    json_node *sz = json_get(root, "size");
    // Each of the three sizes is zeroed before its read, so an array that is present but short
    // leaves the missing entries 0, not the defaults.
    if (sz && sz->kind == JSON_ARRAY)
        for (int k = 0; k < 3; k++) {
            s->size[k] = 0;
            number(sz, k == 0 ? "0" : k == 1 ? "1" : "2", &s->size[k]);
        }
    if (const char *file = text_of(root, "file")) copy_chars(s->path, sizeof s->path - 1, sizeof s->path, file);
    // Any file name given for a non-STL shape is discarded, so setup_format and setup_same_piece
    // see an empty path.
    if (s->kind != SETUP_STL) {
        s->path[0] = 0;
        return true;
    }
    double hx, hy, h;
    // For an STL blank the mesh is loaded here, and the sizes given in the command are replaced by
    // the mesh's width, depth and height; a mesh that cannot be read refuses the command.
    if (!stock_shape_extent(s, &hx, &hy, &h, msg, size)) return false;
    s->size[0] = 2 * hx, s->size[1] = 2 * hy, s->size[2] = h;
    return true;
}

static bool read_hold(json_node *root, setup_spec_t *s, char *msg, size_t size)
{
    if (const char *fixture = text_of(root, "fixture")) {
        int k = name_index(g_fixtures, fixture);
        if (k < 0) {
            tr_snprintf(msg, size, i18n_gettext("setup", "No such fixture: %s"), fixture);
            return false;
        }
        s->fixture = k;
    }
    // Only the first character counts: "v..." and "a..." are kept, any other text becomes 'u'.
    if (const char *sides = text_of(root, "sides")) s->sides = sides[0] == 'v' || sides[0] == 'a' ? sides[0] : 'u';
    number(root, "protrude", &s->protrude);
    if (const char *vise = text_of(root, "vise")) {
        // Exactly "precision" or "low" is accepted; low_vise is set only by "low".
        if (strcmp(vise, "precision") && strcmp(vise, "low")) {
            tr_snprintf(msg, size, i18n_gettext("setup", "No such vise: %s (\"precision\" or \"low\")"), vise);
            return false;
        }
        s->low_vise = !strcmp(vise, "low");
    }
    number(root, "at.0", &s->at[0]);
    number(root, "at.1", &s->at[1]);
    number(root, "angle", &s->angle);
    // An absent z keeps the NaN from setup_default, meaning the blank rests on its fixture.
    number(root, "z", &s->z);
    number(root, "res", &s->res);
    return true;
}

bool setup_parse(const char *json, setup_spec_t *s, char *op, size_t op_size, char *msg, size_t msg_size)
{
    char err[200] = "";
    // Cleared first so a successful parse leaves an empty message.
    if (msg_size) msg[0] = 0;
    json_node *root = json_parse(json ? json : "", err, sizeof err);
    if (!root) {
        tr_snprintf(msg, msg_size, i18n_gettext("setup", "The setup command is not JSON: %s"), err);
        return false;
    }
    // Defaults are applied after the JSON parses, so a failed parse leaves *s as the caller had
    // it.
    setup_default(s);
    json_node *o = json_get(root, "op");
    // An absent "op" becomes "place", a non-string one becomes empty; the value is not checked
    // against any list.
    if (op_size) snprintf(op, op_size, "%s", !o ? "place" : o->kind == JSON_STRING ? json_str(o, "") : "");
    bool ok = read_head(root, s, msg, msg_size);
    if (ok) spec_read_material(root, s);
    // Short-circuits so only the first refusal lands in msg; the plate is read last because it
    // checks the fixture.
    ok = ok && read_hold(root, s, msg, msg_size) && read_plate(root, s, msg, msg_size);
    json_free(root);
    return ok;
}

// The escaped value is capped at max bytes and at 599 so it always fits the local buffer before
// being wrapped as ,"key":"value".
static void spec_member(char *out, size_t size, const char *key, const char *value, size_t max)
{
    char text[600];
    setup_json_text(text, max < sizeof text - 1 ? max : sizeof text - 1, value, false);
    snprintf(out, size, ",\"%s\":\"%s\"", key, text);
}

int setup_format(const setup_spec_t *s, const char *op, char *buf, size_t size)
{
    char file[520] = "", as[300] = "", vise[16] = "", z[32] = "null", plate[200] = "", key[150], opt[40];
    // Optional members are written only when they carry information: file for STL, material_as
    // when set, vise only for a low vise in a vise fixture, the plate only when it has a material.
    if (s->kind == SETUP_STL) spec_member(file, sizeof file, "file", s->path, 500);
    if (s->material_as[0]) spec_member(as, sizeof as, "material_as", s->material_as, 280);
    if (s->fixture == SETUP_VISE && s->low_vise) snprintf(vise, sizeof vise, ",\"vise\":\"low\"");
    // A NaN z is written as JSON null, which setup_parse reads back as absent and so NaN again.
    if (!std::isnan(s->z)) snprintf(z, sizeof z, "%.4f", s->z);
    setup_json_text(key, 140, s->material, false);
    setup_json_text(opt, 30, op ? op : "", false);
    if (s->sac_material[0]) {
        char sac[150];
        setup_json_text(sac, 140, s->sac_material, false);
        snprintf(plate, sizeof plate, ",\"sacrificial\":{\"material\":\"%s\",\"thickness\":%.6g,\"size\":[%.6g,%.6g]}",
                 sac, s->sac_thick, s->sac_size[0], s->sac_size[1]);
    }
    int n =
        snprintf(buf, size,
                 "{\"op\":\"%s\",\"shape\":\"%s\",\"size\":[%.6g,%.6g,%.6g]%s,\"material\":\"%s\"%s,\"fixture\":\"%s\","
                 "\"sides\":\"%c\",\"protrude\":%.6g%s,\"at\":[%.4f,%.4f],\"angle\":%.4f,\"z\":%s,\"res\":%.6g%s}",
                 opt, setup_shape_name((int)s->kind), s->size[0], s->size[1], s->size[2], file, key, as,
                 setup_fixture_name(s->fixture),
                 s->sides > ' ' && s->sides < 127 && s->sides != '"' && s->sides != '\\' ? s->sides : 'u', s->protrude,
                 vise, s->at[0], s->at[1], s->angle, z, s->res, plate);
    // Returns the bytes actually in buf: when the text is truncated, e.g. 700 needed with size
    // 512, the result is 511; an encoding error gives 0.
    return n < 0 ? 0 : (size_t)n < size ? n : (int)(size ? size - 1 : 0);
}

bool setup_same_piece(const setup_spec_t *a, const setup_spec_t *b)
{
    // Cell sizes are compared exactly.
    if (a->kind != b->kind || strcmp(a->material, b->material) || a->res != b->res) return false;
    if (a->kind == SETUP_STL && strcmp(a->path, b->path)) return false;
    // Only the sizes the shape uses are compared: three for block and tube, two otherwise; STL
    // sizes come from the mesh extent, so they compare as well.
    int n = a->kind == SETUP_BLOCK || a->kind == SETUP_TUBE ? 3 : 2;
    for (int k = 0; k < n; k++)
        if (fabs(a->size[k] - b->size[k]) > 1e-9) return false;
    return true;
}
