// Part save and load. A save leaves a whole record or none; a load sets a part up only when the
// stored program is byte for byte the text it was cut with.
#include "prog/part_save.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "prog/parts.h"
#include "prog/progstore.h"
#include "session/job.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/setup_spec.h"
#include "stock/stock.h"

// Hooks the host sets. Each is checked for null before use, and a missing one means the step it
// serves is skipped or fails.
part_hooks part_hook;

// Indexed 0 to 8, as part_text_wcs returns and the control reports; part_load uses 9 for no zero.
static const char *const WCS[9] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};

// The SHA-256 of the bytes as 64 lowercase hex digits and a terminator. Each snprintf writes two
// digits and a null that the next call overwrites.
void sha_hex(const void *bytes, size_t len, char out[65])
{
    sha256_ctx c;
    uint8_t d[32];
    sha256_init(&c);
    sha256_add(&c, bytes, len);
    sha256_end(&c, d);
    for (int i = 0; i < 32; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
}

double part_mesh_step(double c, double u, double v)
{
    for (double s : {0.02, 0.05, 0.1, 0.2})
        if (s >= c - 1e-9 && (2 * u / s) * (2 * v / s) <= 1000000.0) return s;
    return 0.5;
}

// OR-ing 32 folds upper case onto lower case, so one range test covers both.
static bool letter(unsigned char c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }
static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Calls word(text, i) for every byte outside comments where a word may start; stops when it
// returns false.
template <class Fn>
static void scan_words(const char *text, Fn word)
{
    // paren counts the nesting of parenthesised comments, percent marks a line whose first
    // non-blank is '%', and semi marks a ';' comment. All three end at the newline, so an unclosed
    // parenthesis hides only the rest of its line.
    int paren = 0;
    bool semi = false, percent = false, line_start = true;
    for (size_t i = 0; text[i]; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            paren = 0;
            semi = percent = false;
            line_start = true;
            continue;
        }
        if (line_start && c == '%') percent = true;
        if (c != ' ' && c != '\t' && c != '\r') line_start = false;
        if (percent || semi) continue;
        if (c == '(') {
            paren++;
            continue;
        }
        if (c == ')') {
            if (paren) paren--;
            continue;
        }
        if (paren) continue;
        if (c == ';') {
            semi = true;
            continue;
        }
        // A byte right after a letter cannot start a word. Digits after digits still reach the
        // callback, which tests for its own letter.
        if (i > 0 && letter((unsigned char)text[i - 1])) continue;
        if (!word(text, i)) return;
    }
}

// The work offset the program selects first: G54 to G59 give 0 to 5, G59.1 to G59.3 give 6 to 8,
// and -1 means none. A third digit, as in G540, and other decimals are passed over; G59.2 gives 6
// + 1 = 7.
int part_text_wcs(const char *text)
{
    int found = -1;
    scan_words(text ? text : "", [&](const char *t, size_t i) {
        if ((t[i] | 32) != 'g' || t[i + 1] != '5' || t[i + 2] < '4' || t[i + 2] > '9') return true;
        unsigned char after = (unsigned char)t[i + 3];
        if (digit(after)) return true;
        if (after == '.') {
            if (t[i + 2] == '9' && t[i + 4] >= '1' && t[i + 4] <= '3' && !digit((unsigned char)t[i + 5])) {
                found = 6 + (t[i + 4] - '1');
                return false;
            }
            return true;
        }
        found = t[i + 2] - '4';
        return false;
    });
    return found;
}

void part_missing_tools(const char *text, bool (*have_tool)(int n, void *user), void *user, char *out, size_t size)
{
    // Marks every T number from 2 to 99 that the program calls. Reading stops growing a number at
    // 1000, so long digit runs cannot overflow, and T0005 reads as 5.
    bool called[100] = {};
    scan_words(text ? text : "", [&](const char *t, size_t i) {
        if ((t[i] | 32) != 't' || !digit((unsigned char)t[i + 1])) return true;
        long n = 0;
        for (size_t k = i + 1; digit((unsigned char)t[k]) && n < 1000; k++) n = n * 10 + (t[k] - '0');
        if (n >= 2 && n <= 99) called[n] = true;
        return true;
    });
    std::string list;
    // Missing tools are listed as "T3, T7"; the list stops growing once past 291 characters, and
    // snprintf cuts it to size.
    for (int n = 2; n <= 99 && list.size() <= 291; n++) {
        if (!called[n] || have_tool(n, user)) continue;
        if (!list.empty()) list += ", ";
        list += 'T';
        list += std::to_string(n);
    }
    snprintf(out, size, "%s", list.c_str());
}

// The first member named key anywhere in the tree, depth first.
static json_node *find_key(json_node *n, const char *key)
{
    // A node's own members are checked before any of them is searched into, so a key higher up
    // wins over a deeper one met earlier. Null and scalar nodes give null.
    if (!n || (n->kind != JSON_OBJECT && n->kind != JSON_ARRAY)) return nullptr;
    for (size_t i = 0; i < n->count; i++)
        if (n->kind == JSON_OBJECT && !strcmp(n->keys[i], key)) return n->items[i];
    for (size_t i = 0; i < n->count; i++)
        if (json_node *f = find_key(n->items[i], key)) return f;
    return nullptr;
}

// The run summary the hook writes, read back through a new file in the private folder and removed
// after loading. The file name carries the process id and a counter. Returns null when the hook,
// folder, file or parse fails; the caller frees the result.
static json_node *run_summary(void)
{
    if (!part_hook.summary) return nullptr;
    const char *dir = plat_private_dir();
    if (!dir) return nullptr;
    static unsigned counter;
    char path[1200];
    snprintf(path, sizeof path, "%s/kr5sim-partsave-%lu-%u.json", dir, (unsigned long)plat_pid(), ++counter);
    FILE *f = plat_fopen_new(path);
    if (!f) return nullptr;
    part_hook.summary(f, 0);
    fclose(f);
    char err[64];
    json_node *r = json_load(path, err, sizeof err);
    plat_remove(path);
    return r;
}

// Decodes base64, passing over every other byte, such as padding and line breaks. Each character
// adds 6 bits, and a byte is taken whenever 8 are waiting. Bits shifted out of the 32-bit
// accumulator are never read again. Returns false when nothing decodes.
static bool b64_decode(const char *s, std::vector<uint8_t> *out)
{
    uint32_t acc = 0;
    int bits = 0;
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : digit(c) ? c - '0' + 52
              : c == '+'             ? 62
              : c == '/'             ? 63
                                     : -1;
        if (v < 0) continue;
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back((uint8_t)(acc >> bits));
        }
    }
    return !out->empty();
}

// The top view; false leaves no file.
static bool save_picture(const char *dir)
{
    // The scene is parsed and drawn into png as base64 text, then decoded and written to top.png.
    // Each step's buffer is freed before its result is checked.
    if (!part_hook.scene_text || !part_hook.draw) return false;
    char *scene = part_hook.scene_text(256);
    char err[64], msg[300];
    json_node *tree = scene ? json_parse(scene, err, sizeof err) : nullptr;
    free(scene);
    if (!tree) return false;
    jb_buf png = {};
    bool ok = part_hook.draw("the part", tree, &png, msg, sizeof msg);
    json_free(tree);
    std::vector<uint8_t> bytes;
    ok = ok && png.text && b64_decode(png.text, &bytes);
    jb_free(&png);
    if (!ok) return false;
    std::string path = std::string(dir) + "/top.png";
    return plat_write_file(path.c_str(), bytes.data(), bytes.size(), nullptr);
}

// The record's name is the request's, cut to 150 characters. Without one it is the program name
// without its last extension, with a name whose only dot leads it kept whole. Failing both, it is
// the material and blank shape.
static void record_name(json_node *req, char *out, size_t size)
{
    const char *n = json_str(json_get(req, "name"), "");
    if (n[0]) {
        snprintf(out, size, "%.150s", n);
        return;
    }
    const char *prog = job_name();
    if (prog && prog[0]) {
        char b[160];
        snprintf(b, sizeof b, "%.150s", prog);
        char *dot = strrchr(b, '.');
        if (dot && dot != b) *dot = 0;
        snprintf(out, size, "%s", b);
        return;
    }
    const setup_spec_t *s = setup_current();
    snprintf(out, size, "%s %s", s->material, setup_shape_name((int)s->kind));
}

// The program's newest 20 versions: the one with this SHA-256, else 0.
static int version_of(const char *name, const char *sha)
{
    // Searches the newest 20 stored versions, so with last 25 it checks versions 25 down to 6.
    // Unreadable versions are skipped.
    if (!name || !name[0] || !progstore_has(name)) return 0;
    int last = progstore_last(name);
    for (int v = last; v > 0 && v > last - 20; v--) {
        char msg[300], h[65];
        char *t = progstore_load(name, v, msg, sizeof msg);
        if (!t) continue;
        sha_hex(t, strlen(t), h);
        free(t);
        if (!strcmp(h, sha)) return v;
    }
    return 0;
}

// Writes a member with its leading comma, so it can only follow another member; a null value
// becomes "".
static void put_str_member(jb_buf *b, const char *key, const char *value)
{
    jb_putf(b, ",\"%s\":", key);
    jb_str(b, value ? value : "");
}

// Saves the workpiece mesh, an optional top view and a JSON record in a new part folder. Once the
// folder exists, each failure abandons it. The answer receives members without braces, for the
// caller to wrap.
bool part_save(json_node *req, jb_buf *answer, char *msg, size_t size)
{
    const setup_spec_t *spec = setup_current();
    if (!spec || !stock_active()) {
        snprintf(msg, size, "there is no workpiece on the table: nothing to save");
        return false;
    }
    char name[200], id[200], dir[1300];
    record_name(req, name, sizeof name);
    if (!parts_create(name, id, sizeof id, dir, sizeof dir, msg, size)) return false;

    double c = stock_resolution(), u = 0, v = 0;
    stock_extent(&u, &v);
    // The cell never goes below the stock's own resolution.
    double cell = std::max(c, part_mesh_step(c, u, v));
    double zero[3] = {0, 0, 0};
    // With a program zero the mesh is written in program coordinates, otherwise in machine ones.
    bool program_frame = part_hook.program_zero && part_hook.program_zero(zero);
    std::string stl = std::string(dir) + "/workpiece.stl";
    long triangles = stock_export_stl(stl.c_str(), program_frame ? 1 : 0, zero, true, cell);
    if (triangles < 0) {
        parts_abandon(id);
        snprintf(msg, size, "cannot write %s", stl.c_str());
        return false;
    }
    // The picture is optional; without it the record shows "top": null.
    bool top = save_picture(dir);

    const char *text = job_text();
    char sha[65] = "";
    int lines = 0, version = 0;
    // Without a program the version stays 0. A version of 0, also given when no stored version
    // matches the hash, makes part_load refuse the record later.
    if (text && text[0]) {
        size_t len = strlen(text);
        sha_hex(text, len, sha);
        lines = progstore_lines(text, len);
        version = version_of(job_name(), sha);
    }
    json_node *sum = run_summary();

    char created[64];
    plat_time_iso(created, sizeof created, plat_utc());
    jb_buf b = {};
    jb_puts(&b, "{\"part\":1");
    put_str_member(&b, "id", id);
    put_str_member(&b, "name", name);
    put_str_member(&b, "created", created);
    jb_puts(&b, ",\"source\":\"twin\"");
    const char *made_by = json_str(json_get(req, "made_by"), "");
    put_str_member(&b, "made_by", made_by[0] ? made_by : "user");
    jb_puts(&b, ",\"machine\":{\"model\":");
    jb_str(&b, plant_cfg.name);
    jb_puts(&b, ",\"drive\":");
    jb_str(&b, json_str(find_key(sum, "drive_model"), ""));
    jb_puts(&b, ",\"engine\":");
    jb_str(&b, json_str(find_key(sum, "engine"), ""));
    jb_puts(&b, ",\"studio\":\"1.2.1\"},\"program\":{\"name\":");
    jb_str(&b, job_name() ? job_name() : "");
    jb_putf(&b, ",\"version\":%d,\"sha256\":\"%s\",\"lines\":%d}", version, sha, lines);
    char setup[1600];
    setup_format(spec, "place", setup, sizeof setup);
    jb_putf(&b, ",\"setup\":%s", setup);
    put_str_member(&b, "material", spec->material);
    jb_puts(&b, ",\"tools\":{\"spindle\":");
    jb_str(&b, stock_tool_spec() ? stock_tool_spec() : "");
    jb_puts(&b, ",\"table\":{");
    bool first = true;
    for (int t = 1; t <= 99; t++) {
        const char *spec_t = job_tool_table_get(t);
        if (!spec_t) continue;
        jb_putf(&b, first ? "\"%d\":" : ",\"%d\":", t);
        jb_str(&b, spec_t);
        first = false;
    }
    jb_puts(&b, "}}");
    // The zero is recorded only with the machine powered. It uses the offset the program selects,
    // else the control's active one when in 0..8, else G54. The G92 shift is added, and the
    // offset's rotation is used when finite.
    if (plant_powered()) {
        ctl_view_t cv = {};
        ctl_view(&cv);
        int w = part_text_wcs(text);
        if (w < 0) w = cv.wcs >= 0 && cv.wcs <= 8 ? cv.wcs : 0;
        double rot = std::isfinite(cv.coord_extra[w]) ? cv.coord_extra[w] : 0;
        jb_putf(&b, ",\"zero\":{\"wcs\":\"%s\",\"offset\":[%.4f,%.4f,%.4f],\"rot\":%.4f}", WCS[w],
                cv.offsets[w][0] + cv.g92[0], cv.offsets[w][1] + cv.g92[1], cv.offsets[w][2] + cv.g92[2], rot);
    } else {
        jb_puts(&b, ",\"zero\":null");
    }
    lstat_totals_t tot = {};
    lstat_totals(&tot);
    json_node *stock = sum ? json_get(sum, "stock") : nullptr;
    // Machine time is the tick total over SIM_HZ. complete is true only when both tot.prog and
    // tot.complete are set.
    jb_putf(&b, ",\"results\":{\"removed_mm3\":%.1f,\"machine_s\":%.1f,\"complete\":%s,\"alarms\":%d,\"collisions\":%d}",
            json_num(json_get(stock, "removed_mm3"), 0), (double)tot.total / (double)SIM_HZ,
            tot.prog && tot.complete ? "true" : "false", (int)json_num(find_key(sum, "alarms"), 0),
            (int)json_num(find_key(sum, "collisions"), 0));
    json_free(sum);
    // Inspection and comparison are copied only when they are objects; tags default to an empty
    // array.
    for (const char *k : {"inspection", "comparison"}) {
        json_node *o = json_get(req, k);
        if (o && o->kind == JSON_OBJECT) {
            jb_putf(&b, ",\"%s\":", k);
            jb_json(&b, o);
        }
    }
    json_node *tags = json_get(req, "tags");
    jb_puts(&b, ",\"tags\":");
    if (tags && tags->kind == JSON_ARRAY) jb_json(&b, tags);
    else jb_puts(&b, "[]");
    put_str_member(&b, "notes", json_str(json_get(req, "notes"), ""));
    jb_putf(&b, ",\"files\":{\"stl\":\"workpiece.stl\",\"top\":%s}", top ? "\"top.png\"" : "null");
    jb_putf(&b, ",\"stl\":{\"frame\":\"%s\",\"res_mm\":%g,\"triangles\":%ld}}", program_frame ? "program" : "machine",
            cell, triangles);
    // The record is written last, and a failure abandons the folder together with its mesh and
    // picture.
    if (!parts_write(id, b.text, msg, size)) {
        parts_abandon(id);
        jb_free(&b);
        return false;
    }
    jb_puts(answer, "\"id\":");
    jb_str(answer, id);
    jb_puts(answer, ",\"dir\":");
    jb_str(answer, dir);
    jb_putf(answer, ",\"files\":{\"stl\":\"workpiece.stl\",\"top\":%s},\"record\":", top ? "\"top.png\"" : "null");
    jb_puts(answer, b.text);
    jb_free(&b);
    return true;
}

// A tool counts as in the table when the table object has a member named by its number.
static bool in_table(int n, void *user)
{
    char key[8];
    snprintf(key, sizeof key, "%d", n);
    return json_get(static_cast<json_node *>(user), key) != nullptr;
}

// Sets a saved part up again only when its stored program version still hashes to the recorded
// SHA-256 and the blank and tool pass the setup checks. A different machine model, or tools the
// program calls that the table lacks, refuse the load and set *refused unless force is given. With
// force they come back as "differs". r is freed on every failing path through fail.
bool part_load(const char *id, bool force, jb_buf *answer, bool *refused, char *msg, size_t size)
{
    if (refused) *refused = false;
    char *raw = id && id[0] ? parts_read(id) : nullptr;
    if (!raw) {
        snprintf(msg, size, "no record \"%s\" in the part library", id ? id : "");
        return false;
    }
    char err[200];
    json_node *r = json_parse(raw, err, sizeof err);
    free(raw);
    if (!r) {
        snprintf(msg, size, "record %s cannot be read: %s", id, err);
        return false;
    }
    std::string name = json_str(json_get(r, "name"), id);
    const char *prog = json_str(json_path(r, "program.name"), "");
    const char *sha = json_str(json_path(r, "program.sha256"), "");
    int version = (int)json_num(json_path(r, "program.version"), 0);
    json_node *setup = json_get(r, "setup"), *table = json_path(r, "tools.table");
    // The tool is table entry 1, else the spindle spec.
    const char *tool = json_str(json_get(table, "1"), nullptr);
    if (!tool) tool = json_str(json_path(r, "tools.spindle"), nullptr);
    auto fail = [&]() {
        json_free(r);
        return false;
    };
    if (!prog[0] || version < 1) {
        snprintf(msg, size,
                 "\"%s\": its program (%s) was not in the programs' folder as it was cut - the blank and the tools "
                 "alone would not make the same part",
                 name.c_str(), prog[0] ? prog : "none loaded");
        return fail();
    }
    char why[300];
    char *text = progstore_load(prog, version, why, sizeof why);
    if (!text) {
        snprintf(msg, size,
                 "\"%s\": its program %s version %d is not in the programs' folder any more (%s) - the blank and the "
                 "tools alone would not make the same part",
                 name.c_str(), prog, version, why);
        return fail();
    }
    char have[65];
    sha_hex(text, strlen(text), have);
    // A missing hash refuses the load as well as a different one.
    if (!sha[0] || strcmp(sha, have)) {
        if (!sha[0])
            snprintf(msg, size, "\"%s\": the record keeps no SHA-256 of %s version %d - not known to be the text it was cut with",
                     name.c_str(), prog, version);
        else
            snprintf(msg, size, "\"%s\": %s version %d is not the text it was cut with (its SHA-256 differs)", name.c_str(),
                     prog, version);
        free(text);
        return fail();
    }
    if (!setup || setup->kind != JSON_OBJECT || !tool) {
        // With a setup object present the missing part is the tool, else the blank.
        snprintf(msg, size, "\"%s\": the record has no %s", name.c_str(), setup && setup->kind == JSON_OBJECT ? "tool" : "blank");
        free(text);
        return fail();
    }
    jb_buf cmd = {};
    // The place command is built from the stored setup with op first; a stored op member is
    // skipped so it is not written twice.
    jb_puts(&cmd, "{\"op\":\"place\"");
    for (size_t i = 0; i < setup->count; i++) {
        if (!strcmp(setup->keys[i], "op")) continue;
        jb_puts(&cmd, ",");
        jb_str(&cmd, setup->keys[i]);
        jb_puts(&cmd, ":");
        jb_json(&cmd, setup->items[i]);
    }
    jb_puts(&cmd, "}");
    if (!setup_check_en(cmd.text, why, sizeof why) || !setup_tool_check_en(tool, why, sizeof why)) {
        snprintf(msg, size, "\"%s\" cannot be set up here: %s", name.c_str(), why);
        jb_free(&cmd);
        free(text);
        return fail();
    }
    std::string differs;
    const char *model = json_str(json_path(r, "machine.model"), "");
    if (model[0] && strcmp(model, plant_cfg.name)) {
        char d[260];
        snprintf(d, sizeof d, "it was cut on %.100s, this machine is %.100s", model, plant_cfg.name);
        differs = d;
    }
    char missing[300];
    part_missing_tools(text, in_table, table, missing, sizeof missing);
    if (missing[0]) {
        if (!differs.empty()) differs += "; ";
        differs += std::string("the program calls ") + missing + ", not in its tool table";
    }
    // differs is held to 899 characters.
    if (differs.size() > 899) differs.resize(899);
    // wcs 9 means no zero is given. It changes only when the name is one of WCS and the offset is
    // three finite numbers. A non-finite rotation becomes 0.
    int wcs = 9;
    double zero[3] = {0, 0, 0}, rot = 0;
    json_node *z = json_get(r, "zero");
    if (z && z->kind == JSON_OBJECT) {
        const char *w = json_str(json_get(z, "wcs"), "G54");
        json_node *off = json_get(z, "offset");
        for (int i = 0; i < 9; i++)
            if (!strcmp(w, WCS[i])) wcs = i;
        bool ok = off && off->kind == JSON_ARRAY && off->count == 3;
        for (int i = 0; ok && i < 3; i++) {
            ok = off->items[i]->kind == JSON_NUMBER && std::isfinite(off->items[i]->number);
            if (ok) zero[i] = off->items[i]->number;
        }
        if (!ok) wcs = 9;
        rot = json_num(json_get(z, "rot"), 0);
        if (!std::isfinite(rot)) rot = 0;
    }
    if (!differs.empty() && !force) {
        if (refused) *refused = true;
        snprintf(msg, size, "\"%s\" would not be set up as it was cut: %s (to load it anyway: force)", name.c_str(),
                 differs.c_str());
        jb_free(&cmd);
        free(text);
        return fail();
    }
    jb_buf tb = {};
    if (table && table->kind == JSON_OBJECT) jb_json(&tb, table);
    else jb_puts(&tb, "{}");
    // Without a loader ok is false, and the message says so.
    bool ok = part_hook.load && part_hook.load(name.c_str(), cmd.text, tool, tb.text, prog, text, rot, wcs, zero, msg, size);
    if (!part_hook.load) snprintf(msg, size, "\"%s\" cannot be set up here: no loader", name.c_str());
    jb_free(&cmd);
    jb_free(&tb);
    if (!ok) {
        free(text);
        return fail();
    }
    jb_puts(answer, "\"id\":");
    jb_str(answer, id);
    put_str_member(answer, "name", name.c_str());
    put_str_member(answer, "program", prog);
    jb_putf(answer, ",\"version\":%d,\"zero\":", version);
    if (wcs <= 8)
        jb_putf(answer, "{\"wcs\":\"%s\",\"offset\":[%.4f,%.4f,%.4f],\"rot\":%.4f}", WCS[wcs], zero[0], zero[1], zero[2],
                rot);
    else
        jb_puts(answer, "null");
    jb_puts(answer, ",\"started\":false");
    if (!differs.empty()) put_str_member(answer, "differs", differs.c_str());
    json_free(r);
    return true;
}
