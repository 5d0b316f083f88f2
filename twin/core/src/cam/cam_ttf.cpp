// Outline text through stb_truetype: the font is found (built in, a known family, a file name or
// a path in the fonts folders), its table directory checked against its size before stb reads
// it, the text laid out with kerning, and each glyph's contours flattened (quadratic and cubic
// curves halved to the tolerance) into closed paths that are cleaned and fitted with arcs.
#include "cam/cam_ttf.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_expr.h"
#include "cam/cam_font.h"
#include "foundation/builtin.h"
#include "foundation/cam_math.h"
#include "foundation/plat.h"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
// These macros send stb_truetype's rounding, roots, powers and trigonometry through std and the
// cam_ helpers, and they must be defined before the include so that the implementation compiled
// here uses them.
#define STBTT_ifloor(x) ((int)std::floor(x))
#define STBTT_iceil(x) ((int)std::ceil(x))
#define STBTT_sqrt(x) std::sqrt(x)
#define STBTT_pow(x, y) cam_pow(x, y)
#define STBTT_fmod(x, y) std::fmod(x, y)
#define STBTT_cos(x) cam_cos(x)
#define STBTT_acos(x) cam_acos(x)
#define STBTT_fabs(x) std::fabs(x)
#define STBTT_assert(x) ((void)0)   // a font it cannot read gives no glyph, never an abort
#include <stb/stb_truetype.h>

// The name that builtin_find looks up for the font packed into the program; the names in
// ct_builtin select it.
static const char ct_builtin_entry[] = "@fonts/NotoSans-Regular.ttf";
// ct_read_all refuses files larger than this, as well as files under 13 bytes.
static const long long ct_max_file = 67108864LL;
// Zeros after a font read from a file: the font reader follows 16-bit counts and offsets from a
// table's start without checking them against the file, and they stay within this much.
static const long long ct_pad = 1 << 20;

// These names, or a null or empty name, select the packed-in font; they are compared with ct_same,
// so "Sans" matches too.
static const char *const ct_builtin[3] = {"sans", "noto", "noto sans"};

// Family names mapped to a file name that is searched for in the fonts folders; several names
// share one file, and the first match in table order wins.
static const struct {
    const char *name, *file;
} ct_known[23] = {
    {"microsoft yahei", "msyh.ttc"}, {"\u5fae\u8f6f\u96c5\u9ed1", "msyh.ttc"}, {"yahei", "msyh.ttc"},
    {"simsun", "simsun.ttc"}, {"\u5b8b\u4f53", "simsun.ttc"}, {"nsimsun", "simsun.ttc"},
    {"simhei", "simhei.ttf"}, {"\u9ed1\u4f53", "simhei.ttf"},
    {"kaiti", "simkai.ttf"}, {"\u6977\u4f53", "simkai.ttf"},
    {"fangsong", "simfang.ttf"}, {"\u4eff\u5b8b", "simfang.ttf"},
    {"dengxian", "Deng.ttf"}, {"\u7b49\u7ebf", "Deng.ttf"},
    {"microsoft jhenghei", "msjh.ttc"}, {"\u5fae\u8edf\u6b63\u9ed1\u9ad4", "msjh.ttc"},
    {"arial", "arial.ttf"}, {"times new roman", "times.ttf"}, {"segoe ui", "segoeui.ttf"},
    {"consolas", "consola.ttf"}, {"calibri", "calibri.ttf"}, {"verdana", "verdana.ttf"},
    {"tahoma", "tahoma.ttf"},
};

// Equality that ignores ASCII case only: bytes outside A-Z, including every byte of a UTF-8
// sequence, must match exactly, and both strings must end together, so "arial" does not match
// "arial black".
static bool ct_same(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a, y = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// A null or empty name counts as built in, so a missing font name falls back to the packed-in
// font.
static bool ct_is_builtin(const char *name)
{
    if (!name || !*name) return true;
    for (const char *b : ct_builtin)
        if (ct_same(name, b)) return true;
    return false;
}

static const char *ct_known_file(const char *name)
{
    for (const auto &k : ct_known)
        if (ct_same(name, k.name)) return k.file;
    return nullptr;
}

// The name must be longer than its four-letter extension, so ".ttf" on its own fails while
// "MSYH.TTC" passes, because the extension is compared without case.
static bool ct_font_file_name(const char *name)
{
    size_t n = strlen(name);
    return n > 4 && (ct_same(name + n - 4, ".ttf") || ct_same(name + n - 4, ".ttc") || ct_same(name + n - 4, ".otf"));
}

// True for any name that ct_font_data would try to resolve; no file is opened, so a true result
// does not mean the font exists.
bool cam_ttf_is_font(const char *name)
{
    return name && *name && (ct_is_builtin(name) || ct_known_file(name) || ct_font_file_name(name));
}

// ---- finding and reading the font ---------------------------------------------------------------

struct ct_font_t {
    const unsigned char *data;
    // The font's own byte count, not counting the zero padding that ct_read_all adds after it.
    long long size;
    unsigned char *owned;   // a font read from a file, freed at the end of the call
};

// Reads a whole regular file into a zeroed buffer of size plus ct_pad. font is changed only on
// success, and on failure the buffer is freed and false is returned.
static bool ct_read_all(const char *path, ct_font_t *font)
{
    int why = 0;
    FILE *f = plat_fopen_regular(path, false, &why);
    if (!f) return false;
    bool ok = false;
    // The size comes from seeking to the end; a failed ftell returns -1, which the size test below
    // rejects.
    if (fseek(f, 0, SEEK_END) == 0) {
        long long size = ftell(f);
        unsigned char *buf =
            size >= 13 && size <= ct_max_file ? (unsigned char *)calloc((size_t)(size + ct_pad), 1) : nullptr;
        if (buf && fseek(f, 0, SEEK_SET) == 0 && fread(buf, 1, (size_t)size, f) == (size_t)size) {
            font->data = font->owned = buf;
            font->size = size;
            ok = true;
        } else {
            free(buf);
        }
    }
    fclose(f);
    return ok;
}

// The two system folders are always filled in, and the two under HOME only when HOME is set and
// non-empty, so the count is 2 or 4.
int cam_ttf_folders(std::string out[4])
{
    int count = 0, *n = &count;
    out[(*n)++] = "/usr/share/fonts";
    out[(*n)++] = "/usr/local/share/fonts";
    const char *home = getenv("HOME");
    if (home && *home) {
        out[(*n)++] = std::string(home) + "/.local/share/fonts";
        out[(*n)++] = std::string(home) + "/.fonts";
    }
    return count;
}

// Shared between the two listing callbacks and ct_find_in for the folder being searched.
struct ct_search_t {
    const char *file;
    std::string found;       // a matching name in the folder being listed
    std::string subs[64];    // its subfolders, at most 64 looked into
    int nsubs;
};

// Keeps the first entry whose name matches without case, as it is spelt on disk, so that the path
// built from it opens the real file.
static void ct_on_file(const char *name, long long, void *user)
{
    ct_search_t *s = (ct_search_t *)user;
    if (s->found.empty() && ct_same(name, s->file)) s->found = name;
}

// Skips entries that start with a dot; any subfolders beyond the 64th are ignored.
static void ct_on_dir(const char *name, void *user)
{
    ct_search_t *s = (ct_search_t *)user;
    if (s->nsubs < 64 && name[0] != '.') s->subs[s->nsubs++] = name;
}

// Debian keeps each font package in a subfolder: look 4 levels down, files before subfolders.
static bool ct_find_in(const std::string &dir, const char *file, int depth, ct_font_t *font)
{
    // Searches depth first: this folder's files, then each subfolder in listing order, with depth
    // 0 at the top, so at most four levels below it. A match that fails to read falls through to
    // the subfolders.
    ct_search_t s;
    s.file = file;
    s.nsubs = 0;
    plat_list_dir(dir.c_str(), ct_on_file, &s);
    if (!s.found.empty() && ct_read_all((dir + "/" + s.found).c_str(), font)) return true;
    if (depth >= 4) return false;
    plat_list_subdirs(dir.c_str(), ct_on_dir, &s);
    for (int i = 0; i < s.nsubs; i++)
        if (ct_find_in(dir + "/" + s.subs[i], file, depth + 1, font)) return true;
    return false;
}

// Folders are tried in cam_ttf_folders order, and the first readable match wins.
static bool ct_find_file(const char *file, ct_font_t *font)
{
    std::string dirs[4];
    int n = cam_ttf_folders(dirs);
    for (int i = 0; i < n; i++)
        if (ct_find_in(dirs[i], file, 0, font)) return true;
    return false;
}

// font_data: fills font or fails with the sentence.
static bool ct_font_data(const char *name, ct_font_t *font, char *err, size_t errn)
{
    *font = {nullptr, 0, nullptr};
    // The packed font is used in place: owned stays null, so nothing is freed later. A missing
    // entry leaves data null and size 0, and ct_tables_inside then rejects the font, so the caller
    // reports that it cannot be read.
    if (ct_is_builtin(name)) {
        // Packed into the program (an empty entry when the build had no Noto Sans).
        const builtin_file *b = builtin_find(ct_builtin_entry);
        const char *cam_ttf_noto = b ? b->begin : nullptr, *cam_ttf_noto_end = b ? b->end : nullptr;
        font->data = (const unsigned char *)cam_ttf_noto;
        font->size = cam_ttf_noto_end - cam_ttf_noto;
        return true;
    }
    // The order of resolution is a known family name, then a file name given with a path or bare,
    // and otherwise an error that lists the choices.
    const char *file = ct_known_file(name);
    const char *looked_for = file;
    bool found = false;
    if (file) {
        found = ct_find_file(file, font);
    } else if (ct_font_file_name(name)) {
        // Any name containing "..", even "a..ttf", is refused before paths are looked at.
        if (strstr(name, "..")) {
            snprintf(err, errn, "text: font '%.200s' - a font of the computer's, by its name or its file in the fonts "
                                "folder", name);
            return false;
        }
        // A path is accepted only when it begins with one of the folders followed by a separator:
        // "/usr/share/fonts/x/a.ttf" passes, but "/usr/share/fontsX/a.ttf" fails because the
        // character after the prefix is 'X'.
        if (strchr(name, '/') || strchr(name, '\\')) {
            std::string dirs[4];
            int n = cam_ttf_folders(dirs);
            bool inside = false;
            for (int i = 0; i < n; i++) {
                size_t len = dirs[i].size();
                inside = inside || (!strncmp(name, dirs[i].c_str(), len) && (name[len] == '/' || name[len] == '\\'));
            }
            if (!inside) {
                snprintf(err, errn, "text: font '%.200s' is not in the computer's fonts folder (%.200s): only the "
                                    "computer's own fonts are read", name, "/usr/share/fonts");
                return false;
            }
            // looked_for is the text shown in parentheses in the not-found message below.
            looked_for = "its file";
            found = ct_read_all(name, font);
        } else {
            looked_for = name;
            found = ct_find_file(name, font);
        }
    } else {
        snprintf(err, errn,
                 "text: no font '%.120s' - \"sans\" (Noto Sans, comes with Studio: Latin, Greek, Cyrillic), or one of "
                 "the computer's: \"\u5fae\u8f6f\u96c5\u9ed1\" (Microsoft YaHei), \"\u5b8b\u4f53\" (SimSun), "
                 "\"\u9ed1\u4f53\" (SimHei), \"\u6977\u4f53\" (KaiTi), \"Arial\" ... or its file's name (\"msyh.ttc\")",
                 name);
        return false;
    }
    if (!found) {
        snprintf(err, errn,
                 "text: font '%.120s' (%s) is not on this computer - \"sans\" comes with Studio (Latin letters); for "
                 "Chinese \"\u5fae\u8f6f\u96c5\u9ed1\" or \"\u5b8b\u4f53\" (Windows has them)",
                 name, looked_for);
        return false;
    }
    return true;
}

// Big-endian reads, the byte order of font tables; ct_be16 gives 0 to 65535 with no sign.
static uint32_t ct_be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static int ct_be16(const unsigned char *p) { return p[0] << 8 | p[1]; }

// The first font's tables that the reader uses, found while checking them.
struct ct_tables_t {
    // off is where the first font's table directory starts (0, or the offset read from a
    // collection header); loca_len is the byte length of its loca table.
    long long off, loca_len;
};

// stb_truetype trusts the file: the first font's table directory and every table it uses must
// lie inside the file.
static bool ct_tables_inside(const ct_font_t *font, ct_tables_t *t)
{
    // The directory has a 12-byte header with the table count at +4, then 16-byte entries whose
    // offset is at +8 and length at +12. For example, 10 tables need off + 172 bytes to be
    // present.
    const unsigned char *d = font->data;
    long long size = font->size, off = 0;
    if (!d || size < 12) return false;
    if (!memcmp(d, "ttcf", 4)) {
        if (size < 16) return false;
        // For a collection, the first font's offset is read from byte 12, which is why at least 16
        // bytes are required.
        off = ct_be32(d + 12);
    }
    if (off + 12 > size) return false;
    long long tables = ct_be16(d + off + 4);
    if (off + 12 + 16 * tables > size) return false;
    // Only these tags are bounds-checked; other tables are not looked at.
    static const char *const used[10] = {"head", "hhea", "hmtx", "maxp", "cmap", "loca", "glyf", "CFF ", "kern", "GPOS"};
    t->off = off;
    t->loca_len = 0;
    for (long long i = 0; i < tables; i++) {
        const unsigned char *e = d + off + 12 + 16 * i;
        for (const char *tag : used)
            if (!memcmp(e, tag, 4) && (long long)ct_be32(e + 8) + (long long)ct_be32(e + 12) > size) return false;
        // With no loca entry loca_len stays 0, and ct_glyph_inside then rejects every TrueType
        // outline.
        if (!memcmp(e, "loca", 4)) t->loca_len = ct_be32(e + 12);
    }
    return true;
}

// A CFF font's buffers, made from offsets inside the table, must lie inside the file.
static bool ct_cff_inside(const ct_font_t *font, stbtt_fontinfo *info)
{
    const unsigned char *begin = font->data, *end = font->data + font->size;
    // These are the six buffers that stb builds from offsets inside the CFF table.
    const stbtt__buf *bufs[6] = {&info->cff, &info->charstrings, &info->gsubrs, &info->subrs, &info->fontdicts,
                                 &info->fdselect};
    if (info->cff.data < begin || info->cff.data >= end) return false;
    info->cff.size = (int)(end - info->cff.data);   // the reader assumes 512 MB
    for (const stbtt__buf *b : bufs)
        if (b->size > 0 && (b->data < begin || b->size > end - b->data)) return false;
    return true;
}

// The cmap subtable the reader chose, and the class pairs of its GPOS kerning, within the file
// (the padding covers what 16-bit numbers can reach).
static bool ct_maps_inside(const ct_font_t *font, const stbtt_fontinfo *info)
{
    const unsigned char *d = font->data;
    // index_map is the offset of the cmap subtable that stb chose. Formats 12 and 13 hold 12-byte
    // groups, with the group count at +12: 100 groups need map + 1216 bytes.
    long long size = font->size, map = info->index_map;
    if (map < 0 || map + 16 > size) return false;
    int format = ct_be16(d + map);
    if ((format == 12 || format == 13) && map + 16 + 12LL * ct_be32(d + map + 12) > size) return false;
    // A zero gpos means the font has no GPOS table.
    if (!info->gpos) return true;
    // Walks the lookup list at gpos + 8; only type-2 lookups, and only their format-2 subtables,
    // are checked. Those hold class1 × class2 records of 2 bytes, so 20 × 30 classes need table +
    // 1216, measured against size + ct_pad because reads into the zero padding stay in the buffer.
    long long list = info->gpos + ct_be16(d + info->gpos + 8);
    for (int i = 0, n = ct_be16(d + list); i < n; i++) {
        long long lookup = list + ct_be16(d + list + 2 + 2 * i);
        if (ct_be16(d + lookup) != 2) continue;
        for (int k = 0, m = ct_be16(d + lookup + 4); k < m; k++) {
            long long table = lookup + ct_be16(d + lookup + 6 + 2 * k);
            if (ct_be16(d + table) == 2 &&
                table + 16 + 2LL * ct_be16(d + table + 12) * ct_be16(d + table + 14) > size + ct_pad)
                return false;
        }
    }
    return true;
}

// A TrueType glyph's outline (and its components', 8 deep at most) within the file.
static bool ct_glyph_inside(const ct_font_t *font, const stbtt_fontinfo *info, const ct_tables_t *t, int glyph,
                            int depth, int *budget)
{
    // CFF fonts and glyph indexes out of range pass here, because nothing of the glyf table is
    // read for them.
    if (info->cff.size || glyph < 0 || glyph >= info->numGlyphs) return true;   // stb refuses the index
    // depth limits the nesting, and budget counts every glyph visited in one tree of components,
    // so a composite reaching more than 64 glyphs is refused.
    if (depth > 8 || --*budget < 0) return false;
    const unsigned char *d = font->data;
    // A loca format of 0 stores 16-bit offsets halved, hence the 2LL *; any other value stores
    // 32-bit offsets.
    bool long_loca = info->indexToLocFormat != 0;
    // Entries glyph and glyph + 1 must both lie in loca; in the short format, glyph 5 needs (5 +
    // 2) × 2 = 14 bytes.
    if ((long long)(glyph + 2) * (long_loca ? 4 : 2) > t->loca_len) return false;
    const unsigned char *l = d + info->loca + (long_loca ? 4 : 2) * glyph;
    long long g1 = info->glyf + (long_loca ? ct_be32(l) : 2LL * ct_be16(l));
    long long g2 = info->glyf + (long_loca ? ct_be32(l + 4) : 2LL * ct_be16(l + 2));
    // Equal offsets mean an empty outline, such as a space, with nothing to read.
    if (g1 == g2) return true;
    // A glyph starts with a 10-byte header: the contour count, then the bounding box.
    if (g1 > g2 || g2 > font->size || g2 - g1 < 10) return false;
    int contours = (int16_t)ct_be16(d + g1);
    long long p = g1 + 10;
    // A simple glyph holds the contour end indexes, an instruction length and the instructions,
    // then the flags, then the x and y coordinates.
    if (contours > 0) {
        if (p + 2LL * contours + 2 > g2) return false;
        // Contour ends rise: every contour has a point of its own.
        const unsigned char *ends = d + p;
        // last starts at -1, so the first end may be 0; each later end must be larger than the one
        // before.
        for (int k = 0, last = -1; k < contours; last = ct_be16(ends + 2 * k), k++)
            if (ct_be16(ends + 2 * k) <= last) return false;
        long long points = ct_be16(d + p + 2 * contours - 2) + 1;
        p += 2LL * contours;
        // Skips the instruction length field and the instructions it counts.
        p += 2 + ct_be16(d + p);
        long long coords = 0;
        int k = 0;   // the next contour whose first point is still to come
        // Flag bit 8 means that the next byte repeats this flag for that many more points, so i
        // jumps past them.
        for (long long i = 0; i < points; i++) {
            if (p >= g2) return false;
            int flags = d[p++], repeat = 0;
            if (flags & 8) {
                if (p >= g2) return false;
                repeat = d[p++];
            }
            // The reader starts a contour that begins off the curve from its second point: a
            // one-point contour off the curve would have it read past the glyph's last point.
            for (; k < contours && (k ? ct_be16(ends + 2 * k - 2) + 1 : 0) <= i + repeat; k++)
                if (!(flags & 1) && ct_be16(ends + 2 * k) == (k ? ct_be16(ends + 2 * k - 2) + 1 : 0)) return false;
            // x takes 1 byte when bit 2 is set, 0 bytes when bit 16 is set instead, else 2; y does
            // the same with bits 4 and 32. For flags 0x22 repeated 3 times: (1 + 0) × 4 = 4 bytes.
            int bytes = (flags & 2 ? 1 : flags & 16 ? 0 : 2) + (flags & 4 ? 1 : flags & 32 ? 0 : 2);
            coords += (long long)bytes * (repeat + 1);
            i += repeat;
        }
        // The coordinates follow the flags, and all of them must end by g2.
        return p + coords <= g2;
    }
    // Composite glyph: each record holds flags and a glyph index, then arguments of 4 or 2 bytes
    // (bit 1), then 2, 4 or 8 bytes of scale (bits 8, 64, 128). Bit 0x20 marks that another record
    // follows. A count of 0 skips both branches and passes.
    for (bool more = contours < 0; more;) {
        if (p + 4 > g2) return false;
        int flags = ct_be16(d + p), part = ct_be16(d + p + 2);
        p += 4 + (flags & 1 ? 4 : 2) + (flags & 8 ? 2 : flags & 64 ? 4 : flags & 128 ? 8 : 0);
        if (p > g2 || !ct_glyph_inside(font, info, t, part, depth + 1, budget)) return false;
        more = flags & 0x20;
    }
    return true;
}

// ---- flattening ---------------------------------------------------------------------------------

struct ct_pen_t {
    cam_shape_t *shape;
    cam_path_t *path;   // the contour being drawn, null before the first move
    // s turns font units into mm, x is the pen's left edge and base is the baseline in mm,
    // tol_units is the flatness tolerance in font units, and tol_mm is the tolerance for fitting
    // arcs.
    double s, x, base, tol_units, tol_mm;
    bool oom;
};

// Maps font units to mm: X = x + fx·s, Y = fy·s + base. It does nothing before the first move or
// once memory has run out.
static void ct_point(ct_pen_t *p, double x, double y)
{
    if (!p->path || p->oom) return;
    if (!cam_path_add(p->path, p->x + x * p->s, y * p->s + p->base, 0)) p->oom = true;
}

// Distance from a point to segment a–b, with the projection clamped to the ends; a zero-length
// segment gives the distance to a.
static double ct_chord_dist(double px, double py, double ax, double ay, double bx, double by)
{
    double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return cam_hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The curve's point at t = ½ is (p0 + 2c + p2)/4. If it lies within tolerance of the chord, or at
// depth 12, only the end point is added, because the start is already in the path. Otherwise the
// first half recurses and the loop carries on with the second half.
static void ct_quad(ct_pen_t *p, double x0, double y0, double cx, double cy, double x2, double y2, int depth)
{
    for (;;) {
        double mx = (x0 + 2 * cx + x2) / 4, my = (y0 + 2 * cy + y2) / 4;
        // When the ends meet the chord has no direction, so the distance from the start is used
        // instead.
        bool flat = depth >= 12 || (cam_hypot(x2 - x0, y2 - y0) <= 1e-9
                                        ? cam_hypot(mx - x0, my - y0) <= p->tol_units
                                        : ct_chord_dist(mx, my, x0, y0, x2, y2) <= p->tol_units);
        if (flat) return ct_point(p, x2, y2);
        double ax = (x0 + cx) / 2, ay = (y0 + cy) / 2, bx = (cx + x2) / 2, by = (cy + y2) / 2;
        ct_quad(p, x0, y0, ax, ay, mx, my, depth + 1);
        x0 = mx, y0 = my, cx = bx, cy = by;
        depth++;
    }
}

// As in ct_quad: the midpoint is (p0 + 3c1 + 3c2 + p3)/8, and a piece counts as flat only when
// both control points also lie within 4 tolerances of the chord.
static void ct_cubic(ct_pen_t *p, double x0, double y0, double c1x, double c1y, double c2x, double c2y, double x3,
                     double y3, int depth)
{
    for (;;) {
        double mx = (x0 + 3 * c1x + 3 * c2x + x3) / 8, my = (y0 + 3 * c1y + 3 * c2y + y3) / 8;
        double t = p->tol_units;
        bool flat = depth >= 12;
        if (!flat && cam_hypot(x3 - x0, y3 - y0) <= 1e-9) flat = cam_hypot(mx - x0, my - y0) <= t;
        else if (!flat)
            flat = ct_chord_dist(mx, my, x0, y0, x3, y3) <= t && ct_chord_dist(c1x, c1y, x0, y0, x3, y3) <= 4 * t &&
                   ct_chord_dist(c2x, c2y, x0, y0, x3, y3) <= 4 * t;
        if (flat) return ct_point(p, x3, y3);
        // de Casteljau split at t = ½: the first half is (p0, ax, abx, m), the second (m, bcx, cx,
        // p3).
        double ax = (x0 + c1x) / 2, ay = (y0 + c1y) / 2, bx = (c1x + c2x) / 2, by = (c1y + c2y) / 2;
        double cx = (c2x + x3) / 2, cy = (c2y + y3) / 2, abx = (ax + bx) / 2, aby = (ay + by) / 2;
        double bcx = (bx + cx) / 2, bcy = (by + cy) / 2;
        ct_cubic(p, x0, y0, ax, ay, abx, aby, mx, my, depth + 1);
        x0 = mx, y0 = my, c1x = bcx, c1y = bcy, c2x = cx, c2y = cy;
        depth++;
    }
}

// close_contour: a closed, cleaned path fitted with arcs, or removed when too small.
static void ct_close(ct_pen_t *p)
{
    // The path is detached first, so that the next move starts a new one even when this one is
    // dropped.
    cam_path_t *path = p->path;
    p->path = nullptr;
    if (!path) return;
    // A closing point that repeats the first one within 1e-9 is dropped, because the path is
    // marked closed.
    if (path->n > 1 && std::fabs(path->v[path->n - 1][0] - path->v[0][0]) <= 1e-9 &&
        std::fabs(path->v[path->n - 1][1] - path->v[0][1]) <= 1e-9)
        path->n--;
    path->closed = 1;
    cam_path_clean(path, 1e-9);
    // Removing the path by reducing the count assumes it is the last of shape->paths, which holds
    // because ct_glyph adds it just before drawing into it.
    if (path->n < 3) {
        cam_path_free(path);
        p->shape->paths.n--;
        return;
    }
    // After running out of memory, paths are kept without arcs fitted, and cam_ttf_text reports
    // the failure.
    if (!p->oom && !cam_path_fit_arcs(path, p->tol_mm)) p->oom = true;
}

// Each move closes the contour before it and opens a new path. lx and ly hold the last end point,
// which is where the next curve starts. The last contour is closed after the loop.
static void ct_glyph(ct_pen_t *p, const stbtt_fontinfo *info, int glyph)
{
    stbtt_vertex *v = nullptr;
    int n = stbtt_GetGlyphShape(info, glyph, &v);
    double lx = 0, ly = 0;
    for (int i = 0; i < n && !p->oom; i++) {
        double x = v[i].x, y = v[i].y;
        switch (v[i].type) {
        case STBTT_vmove:
            ct_close(p);
            p->path = cam_paths_add(&p->shape->paths);
            if (!p->path) p->oom = true;
            ct_point(p, x, y);
            break;
        case STBTT_vline: ct_point(p, x, y); break;
        case STBTT_vcurve: ct_quad(p, lx, ly, v[i].cx, v[i].cy, x, y, 0); break;
        case STBTT_vcubic: ct_cubic(p, lx, ly, v[i].cx, v[i].cy, v[i].cx1, v[i].cy1, x, y, 0); break;
        default: break;
        }
        lx = x, ly = y;
    }
    ct_close(p);
    stbtt_FreeShape(info, v);
}

// Every glyph the text (and "H", for the capital height) uses is checked before it is read.
static bool ct_text_glyphs_inside(const ct_font_t *font, const stbtt_fontinfo *info, const ct_tables_t *t,
                                  const char *text)
{
    // The budget is reset for each glyph. 'H' is checked because cam_ttf_text reads its box for
    // the capital height.
    int budget = 64;   // glyphs in one glyph's tree of components
    if (!ct_glyph_inside(font, info, t, stbtt_FindGlyphIndex(info, 'H'), 0, &budget)) return false;
    for (const char *s = text ? text : ""; *s;) {
        budget = 64;
        if (!ct_glyph_inside(font, info, t, stbtt_FindGlyphIndex(info, (int)cam_utf8_next(&s)), 0, &budget))
            return false;
    }
    return true;
}

// ---- layout ---------------------------------------------------------------------------------------

static bool ct_check_chars(const stbtt_fontinfo *info, const char *text, const char *shown, bool builtin, char *err,
                           size_t errn)
{
    // Line breaks and spaces are allowed without a glyph; any other code point that maps to glyph
    // 0 stops with the first such one. The hint is added only for the built-in font and code
    // points above 0x2E7F.
    for (const char *s = text; *s;) {
        uint32_t c = cam_utf8_next(&s);
        if (c == '\n' || c == '\r' || c == ' ' || stbtt_FindGlyphIndex(info, (int)c) != 0) continue;
        snprintf(err, errn, "text: the font '%.80s' has no character U+%04lX%s", shown, (unsigned long)c,
                 builtin && c > 0x2E7F ? " (Chinese and Japanese: a font of the computer's, e.g. "
                                         "\"\u5fae\u8f6f\u96c5\u9ed1\" or \"\u5b8b\u4f53\")"
                                       : "");
        return false;
    }
    return true;
}

// Adds each advance plus kerning, times s, plus spacing per character. Two characters of advance
// 600 at s = 0.01 with spacing 0.5 give 13 mm. A '\r' is skipped without breaking the kerning
// pair.
static double ct_line_width(const stbtt_fontinfo *info, const char *line, double s, double spacing)
{
    double w = 0;
    int prev = 0;
    for (const char *p = line; *p && *p != '\n';) {
        int c = (int)cam_utf8_next(&p);
        if (c == '\r') continue;
        int adv, lsb;
        stbtt_GetCodepointHMetrics(info, c, &adv, &lsb);
        w += (adv + (prev ? stbtt_GetCodepointKernAdvance(info, prev, c) : 0)) * s + spacing;
        prev = c;
    }
    return w;
}

static bool ct_layout_fail(char *err, size_t errn, double height, double spacing, double line_gap)
{
    char a[40], b[40];
    // The ranges are written negated, so NaN fails them too: height must be in (0, 10000], spacing
    // in [-1000, 1000] and line_gap in [0, 100].
    if (!(height > 0 && height <= 10000)) {
        cam_expr_g(a, sizeof a, height);
        snprintf(err, errn, "text: a height of %s mm (the capitals' height, e.g. 8)", a);
        return true;
    }
    if (!(spacing >= -1000 && spacing <= 1000 && line_gap >= 0 && line_gap <= 100)) {
        cam_expr_g(a, sizeof a, spacing);
        cam_expr_g(b, sizeof b, line_gap);
        snprintf(err, errn,
                 "text: spacing %s mm (more between the letters, e.g. 0.5) or line_gap %s (lines this many capitals' "
                 "heights apart, e.g. 1.6) out of range",
                 a, b);
        return true;
    }
    return false;
}

static bool ct_draw(const stbtt_fontinfo *info, const char *text, int align, ct_pen_t *pen, double spacing,
                    double step)
{
    int line_no = 0;
    for (const char *line = text;; line_no++) {
        double w = ct_line_width(info, line, pen->s, spacing);
        double span = w > 0 ? w - spacing : w;
        // span leaves out the spacing after the last character, so w = 13 with spacing 0.5 gives
        // 12.5: centring (1) starts at -6.25, right alignment (2) at -12.5, and anything else at
        // 0.
        pen->x = align == 1 ? -span / 2 : align == 2 ? -span : 0;
        // Each line's baseline sits one step lower, where step is height × line_gap.
        pen->base = -line_no * step;
        int prev = 0;
        const char *p = line;
        while (*p && *p != '\n' && !pen->oom) {
            int c = (int)cam_utf8_next(&p);
            if (c == '\r') continue;
            // Kerning moves the pen before the glyph is drawn, matching the sum in ct_line_width.
            if (prev) pen->x += stbtt_GetCodepointKernAdvance(info, prev, c) * pen->s;
            ct_glyph(pen, info, stbtt_FindGlyphIndex(info, c));
            int adv, lsb;
            stbtt_GetCodepointHMetrics(info, c, &adv, &lsb);
            pen->x += adv * pen->s + spacing;
            prev = c;
        }
        if (pen->oom) return false;
        // A NUL ends the text; otherwise p is at '\n', so a trailing newline gives one more,
        // empty, line.
        if (!*p) return true;
        line = p + 1;
    }
}

bool cam_ttf_text(const char *text, const char *font, int align, cam_shape_t *shape, char *err, size_t errn,
                  double height, double spacing, double line_gap, double tol)
{
    if (ct_layout_fail(err, errn, height, spacing, line_gap)) return false;
    if (line_gap == 0) line_gap = 1.6;
    if (!text) text = "";
    bool builtin = ct_is_builtin(font);
    // The name used in messages about missing characters.
    const char *shown = builtin || !font ? "sans" : font;
    ct_font_t data;
    if (!ct_font_data(font, &data, err, errn)) return false;
    stbtt_fontinfo info;
    ct_tables_t tables;
    // The order matters: ct_tables_inside supplies the offset for stbtt_InitFont, the CFF and map
    // checks need what InitFont found, and every glyph is checked before anything reads an
    // outline.
    bool ok = ct_tables_inside(&data, &tables) && stbtt_InitFont(&info, data.data, (int)tables.off) &&
              (info.cff.size ? ct_cff_inside(&data, &info) : true) && ct_maps_inside(&data, &info) &&
              ct_text_glyphs_inside(&data, &info, &tables, text);
    if (!ok) {
        snprintf(err, errn, "text: font '%.120s' cannot be read (not a TrueType or OpenType font)",
                 font && *font ? font : "sans");
    } else if (ct_check_chars(&info, text, shown, builtin, err, errn)) {
        int x0, y0, x1, y1, ascent, descent, gap;
        // The capital height in font units is the top of 'H', else 0.7 × ascent, else 700. With an
        // 'H' top of 1462, height 8 and tol 0.01, s ≈ 0.00547 mm per unit and tol_units ≈ 1.83.
        double hc = 700;
        stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
        if (stbtt_GetCodepointBox(&info, 'H', &x0, &y0, &x1, &y1) && y1 > 0) hc = y1;
        else if (ascent >= 1) hc = 0.7 * ascent;
        ct_pen_t pen = {shape, nullptr, height / hc, 0, 0, hc * tol / height, tol, false};
        // Paths that ct_close drops do not count, so text with no outline is reported as nothing
        // to draw.
        int before = shape->paths.n;
        ok = ct_draw(&info, text, align, &pen, spacing, height * line_gap);
        if (!ok) snprintf(err, errn, "text: out of memory");
        else if (shape->paths.n == before) {
            snprintf(err, errn, "text: nothing to draw (spaces only?)");
            ok = false;
        }
    } else {
        ok = false;
    }
    // Runs on every result after ct_font_data succeeds; owned is null for the built-in font.
    free(data.owned);
    return ok;
}
