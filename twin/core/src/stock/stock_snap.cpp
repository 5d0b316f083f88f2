// Workpiece snapshots: the cut state of the workpiece on the table (every allocated tile's
// material, the voids, the fine regions and the removal totals) in a little-endian file, and
// putting it back onto the same blank. A tile never cut costs one byte.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "sim/sim.h"
#include "sim/trace.h"
#include "stock/stock_cut.h"

// Raw float arrays are written with fwrite, so the file's byte order is the host's. This assertion
// pins it to little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the snapshot is written in the host's byte order");

// The head holds the magic at 0, the ints at 8–31, fifteen doubles at 32–151, the material key at
// 152 (24 bytes) and the blank path at 176 (240 bytes), 416 bytes in all. A fine record holds a
// 64-byte id, eight doubles at 64 and nx, ny at 128.
enum { HEAD_SIZE = 416, FINE_REC_SIZE = 136, FLAG_MATERIAL = 1, FLAG_VOIDS = 2 };
static const char MAGIC[8] = {'F', 'V', 'S', 'T', 'O', 'C', 'K', '1'};
static const char FINE_MAGIC[8] = {'F', 'V', 'F', 'I', 'N', 'E', '0', '1'};

struct snap_head {
    uint32_t kind;
    int32_t nx, ny, tx, ty;
    uint32_t flipped;
    double size[3], cell, height, x0, y0, angle, z0;
    double volume, removed, rapid, stopped, through, cut_s;
};

// memcpy reads and writes values at any byte offset without alignment or aliasing concerns.
template <typename T> static void snap_put(unsigned char *at, T v) { memcpy(at, &v, sizeof v); }
template <typename T> static T get(const unsigned char *at)
{
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}

static void head_pack(unsigned char b[HEAD_SIZE])
{
    const stock_t &s = stock;
    // Zeroing makes unused bytes and string tails deterministic. snprintf cuts the key and path to
    // their field sizes.
    memset(b, 0, HEAD_SIZE);
    memcpy(b, MAGIC, 8);
    snap_put<uint32_t>(b + 8, s.blank.kind);
    snap_put<int32_t>(b + 12, s.nx), snap_put<int32_t>(b + 16, s.ny);
    snap_put<int32_t>(b + 20, stock_tx), snap_put<int32_t>(b + 24, stock_ty);
    snap_put<uint32_t>(b + 28, s.flipped);
    const double f64[] = {s.blank.size[0], s.blank.size[1], s.blank.size[2], s.cell, s.height, s.x0, s.y0, s.angle,
                          s.z0, s.volume_mm3, s.removed_mm3, s.rapid_mm3, s.stopped_spindle_mm3,
                          s.through_bottom_mm3, s.cut_s};
    for (size_t k = 0; k < sizeof f64 / sizeof f64[0]; k++) snap_put<double>(b + 32 + 8 * k, f64[k]);
    snprintf((char *)b + 152, 24, "%s", stock_mat.key);
    snprintf((char *)b + 176, 240, "%s", s.blank.path);
}

// The key and path are not read back. Only the matching fields, pose and totals are used.
static snap_head head_unpack(const unsigned char *b)
{
    snap_head h;
    h.kind = get<uint32_t>(b + 8);
    h.nx = get<int32_t>(b + 12), h.ny = get<int32_t>(b + 16), h.tx = get<int32_t>(b + 20), h.ty = get<int32_t>(b + 24);
    h.flipped = get<uint32_t>(b + 28);
    double *f64[] = {&h.size[0], &h.size[1], &h.size[2], &h.cell, &h.height, &h.x0, &h.y0, &h.angle,
                     &h.z0,      &h.volume,  &h.removed, &h.rapid, &h.stopped, &h.through, &h.cut_s};
    for (size_t k = 0; k < sizeof f64 / sizeof f64[0]; k++) *f64[k] = get<double>(b + 32 + 8 * k);
    return h;
}

// ---- writing -------------------------------------------------------------------------------------

// Counts the cut cells of a tile with material and the deepest cut below the blank's top.
static void tile_figures(int k, const stock_tile_t &t, stock_snap_info_t *info)
{
    // Tile k covers STOCK_TILE cells per side from its origin. Edge tiles may extend past nx, ny,
    // so the loops stop there.
    int i0 = k % stock_tx * STOCK_TILE, j0 = k / stock_tx * STOCK_TILE;
    for (int j = j0; j < j0 + STOCK_TILE && j < stock.ny; j++)
        for (int i = i0; i < i0 + STOCK_TILE && i < stock.nx; i++) {
            float bb, bt;
            stock_blank_cell(i, j, &bb, &bt);
            if (!(bb < bt)) continue;
            size_t s = (size_t)(j - j0) * STOCK_TILE + (i - i0);
            // A cell counts as cut when its top is more than 1e-4 below the blank's top.
            if (!(t.top[s] < bt - 1e-4f)) continue;
            info->cells_cut++;
            double depth = bt - (double)fmaxf(t.top[s], t.bottom[s]);
            if (depth > info->deepest_mm) info->deepest_mm = depth;
        }
}

static bool write_voids(FILE *f, const stock_tile_t &t)
{
    std::vector<float> pairs;
    for (int c = 0; c < STOCK_TILE_CELLS; c++) {
        pairs.clear();
        // At most 65535 pairs are written for a cell, so the count fits its uint16.
        for (uint32_t g = t.gaps[c]; g && pairs.size() < 2 * 65535; g = stock_gap(g)->next) {
            pairs.push_back(stock_gap(g)->lo);
            pairs.push_back(stock_gap(g)->hi);
        }
        uint16_t n = (uint16_t)(pairs.size() / 2);
        if (fwrite(&n, 2, 1, f) != 1) return false;
        if (n && fwrite(pairs.data(), sizeof(float), pairs.size(), f) != pairs.size()) return false;
    }
    return true;
}

static bool write_body(FILE *f, stock_snap_info_t *info)
{
    unsigned char head[HEAD_SIZE];
    head_pack(head);
    if (fwrite(head, 1, HEAD_SIZE, f) != HEAD_SIZE) return false;
    for (int k = 0; k < stock_tx * stock_ty; k++) {
        const stock_tile_t &t = stock_tiles[k];
        // Each tile starts with a flag byte, so a tile with no material and no voids costs one
        // byte.
        unsigned char flags = (t.top ? FLAG_MATERIAL : 0) | (t.gaps ? FLAG_VOIDS : 0);
        if (fputc(flags, f) == EOF) return false;
        if (t.top) {
            if (fwrite(t.top, sizeof(float), STOCK_TILE_CELLS, f) != STOCK_TILE_CELLS) return false;
            if (fwrite(t.bottom, sizeof(float), STOCK_TILE_CELLS, f) != STOCK_TILE_CELLS) return false;
            tile_figures(k, t, info);
        }
        if (t.gaps && !write_voids(f, t)) return false;
    }
    // The fine section is written only when regions exist. read_fines accepts a clean end of file
    // in its place.
    if (!n_fines) return true;
    uint32_t count = (uint32_t)n_fines;
    if (fwrite(FINE_MAGIC, 1, 8, f) != 8 || fwrite(&count, 4, 1, f) != 1) return false;
    for (int k = 0; k < n_fines; k++) {
        const stock_fine_t &r = fines[k];
        unsigned char rec[FINE_REC_SIZE] = {};
        snprintf((char *)rec, 64, "%s", r.id);
        const double f64[] = {r.u_min, r.v_min, r.cell, r.removed_mm3, r.x0, r.x1, r.y0, r.y1};
        for (int a = 0; a < 8; a++) snap_put<double>(rec + 64 + 8 * a, f64[a]);
        snap_put<int32_t>(rec + 128, r.nx), snap_put<int32_t>(rec + 132, r.ny);
        size_t n = (size_t)r.nx * r.ny;
        if (fwrite(rec, 1, FINE_REC_SIZE, f) != FINE_REC_SIZE || fwrite(r.top, sizeof(float), n, f) != n) return false;
    }
    return true;
}

bool stock_snapshot(const char *path, stock_snap_info_t *info, char *msg, size_t size)
{
    memset(info, 0, sizeof *info);
    if (!stock.active) {
        snprintf(msg, size, "%s", i18n_gettext("stock", "no workpiece on the table"));
        return false;
    }
    plat_out o;
    FILE *f = plat_out_open(&o, path, nullptr);
    if (!f) {
        tr_snprintf(msg, size, i18n_gettext("stock", "cannot write %s"), path);
        return false;
    }
    // plat_out_close receives the write result, so a failed write and a failed close give the same
    // message.
    if (!plat_out_close(&o, write_body(f, info))) {
        tr_snprintf(msg, size, i18n_gettext("stock", "writing %s failed"), path);
        return false;
    }
    // These are filled only after a successful write. write_body has already added the cut-cell
    // figures.
    info->removed_mm3 = stock.removed_mm3;
    info->cut_upto = stock.cut_upto;
    return true;
}

// ---- restoring -----------------------------------------------------------------------------------

// What a file holds until it is taken whole.
struct snap_read {
    // Everything is read into this struct first, so the live workpiece is replaced only once the
    // whole file has parsed.
    stock_tile_t *tiles;
    int n_tiles;
    long gap_cells;
    stock_fine_t fines[STOCK_FINE_MAX];
    int n_fines;
    int64_t fine_cells;
};

static void read_free(snap_read *r)
{
    for (int k = 0; r->tiles && k < r->n_tiles; k++) {
        stock_tile_t &t = r->tiles[k];
        if (t.gaps)
            for (int c = 0; c < STOCK_TILE_CELLS; c++) stock_gap_release(t.gaps[c]);
        free(t.top);
        free(t.bottom);
        free(t.gaps);
    }
    free(r->tiles);
    // n_fines counts only regions whose top was allocated.
    for (int k = 0; k < r->n_fines; k++) free(r->fines[k].top);
    r->tiles = nullptr, r->n_fines = 0;
}

// Each cell's voids, as a chain in the file's order.
static bool read_voids(FILE *f, stock_tile_t &t, long *gap_cells)
{
    // The table is attached to the tile before reading, so on a failure read_free releases the
    // chains built so far.
    t.gaps = (uint32_t *)calloc(STOCK_TILE_CELLS, sizeof(uint32_t));
    if (!t.gaps) return false;
    std::vector<float> pairs;
    for (int c = 0; c < STOCK_TILE_CELLS; c++) {
        uint16_t n;
        if (fread(&n, 2, 1, f) != 1) return false;
        if (!n) continue;
        pairs.resize(2 * (size_t)n);
        if (fread(pairs.data(), sizeof(float), pairs.size(), f) != pairs.size()) return false;
        uint32_t head = 0;
        // The chain is built from the last pair to the first, so its head is the first pair and
        // the file's order is kept.
        for (int g = n - 1; g >= 0; g--) {
            uint32_t k = gap_new(head, pairs[2 * g], pairs[2 * g + 1]);
            if (!k) return false;
            head = k;
        }
        t.gaps[c] = head;
        (*gap_cells)++;
    }
    return true;
}

static bool read_tiles(FILE *f, snap_read *r)
{
    r->n_tiles = stock_tx * stock_ty;
    r->tiles = (stock_tile_t *)calloc((size_t)r->n_tiles, sizeof(stock_tile_t));
    if (!r->tiles) return false;
    for (int k = 0; k < r->n_tiles; k++) {
        stock_tile_t &t = r->tiles[k];
        // A restored tile is marked changed.
        t.changed = 1;
        int flags = fgetc(f);
        // A flag byte above 3 has bits the writer never sets, and is refused like an early end.
        if (flags == EOF || flags > 3) return false;
        if (flags & FLAG_MATERIAL) {
            t.top = (float *)malloc(STOCK_TILE_CELLS * sizeof(float));
            t.bottom = (float *)malloc(STOCK_TILE_CELLS * sizeof(float));
            if (!t.top || !t.bottom) return false;
            if (fread(t.top, sizeof(float), STOCK_TILE_CELLS, f) != STOCK_TILE_CELLS) return false;
            if (fread(t.bottom, sizeof(float), STOCK_TILE_CELLS, f) != STOCK_TILE_CELLS) return false;
        }
        if ((flags & FLAG_VOIDS) && !read_voids(f, t, &r->gap_cells)) return false;
    }
    return true;
}

static bool read_fines(FILE *f, snap_read *r)
{
    char magic[8];
    size_t got = fread(magic, 1, 8, f);
    // An end of file right after the tiles means no fine regions were saved.
    if (got == 0 && feof(f)) return true;
    uint32_t count;
    if (got != 8 || memcmp(magic, FINE_MAGIC, 8) || fread(&count, 4, 1, f) != 1) return false;
    if (count < 1 || count > STOCK_FINE_MAX) return false;
    for (uint32_t k = 0; k < count; k++) {
        unsigned char rec[FINE_REC_SIZE];
        if (fread(rec, 1, FINE_REC_SIZE, f) != FINE_REC_SIZE) return false;
        stock_fine_t &x = r->fines[r->n_fines];
        x = stock_fine_t{};
        // Only 63 bytes are copied into the zeroed id, so it stays terminated.
        memcpy(x.id, rec, 63);
        double *f64[] = {&x.u_min, &x.v_min, &x.cell, &x.removed_mm3, &x.x0, &x.x1, &x.y0, &x.y1};
        for (int a = 0; a < 8; a++) *f64[a] = get<double>(rec + 64 + 8 * a);
        x.nx = get<int32_t>(rec + 128), x.ny = get<int32_t>(rec + 132);
        if (x.nx <= 0 || x.ny <= 0 || !(x.cell > 0)) return false;
        int64_t n = (int64_t)x.nx * x.ny;
        // The per-region and total cell limits stop a damaged size from driving a huge allocation.
        if (n > 25000000 || r->fine_cells + n > 50000000) return false;
        x.top = (float *)malloc((size_t)n * sizeof(float));
        if (!x.top) return false;
        // The count goes up before the data is read, so read_free frees this top if the read comes
        // up short.
        r->n_fines++;
        r->fine_cells += n;
        if (fread(x.top, sizeof(float), (size_t)n, f) != (size_t)n) return false;
    }
    return true;
}

static bool blank_matches(const snap_head &h)
{
    const stock_t &s = stock;
    bool sizes = true;
    for (int k = 0; k < 3; k++) sizes = sizes && fabs(h.size[k] - s.blank.size[k]) <= 1e-6;
    // The pose is not compared, because a restore applies the snapshot's own pose.
    return h.kind == s.blank.kind && h.nx == s.nx && h.ny == s.ny && h.tx == stock_tx && h.ty == stock_ty &&
           fabs(h.cell - s.cell) <= 1e-9 && fabs(h.height - s.height) <= 1e-6 && sizes;
}

// The read state replaces the workpiece's cuts, regions and placement.
static void snap_take(snap_read *r, const snap_head &h)
{
    for (int k = 0; k < stock_tx * stock_ty; k++) {
        stock_tile_t &t = stock_tiles[k];
        if (t.gaps)
            for (int c = 0; c < STOCK_TILE_CELLS; c++) stock_gap_release(t.gaps[c]);
        free(t.top);
        free(t.bottom);
        free(t.gaps);
    }
    free(stock_tiles);
    stock_tiles = r->tiles;
    r->tiles = nullptr;
    // The global void-cell count is moved by the difference, so it equals the restored count.
    stock_gap_cells_add(r->gap_cells - stock_gap_cells());
    // The old pose is saved before stock_pose_apply, so part_follow can move from it.
    stock_pose_t old = {stock.x0, stock.y0, stock.angle, stock.z0};
    bool turned = (h.flipped != 0) != (stock.flipped != 0);
    stock.flipped = h.flipped != 0;
    stock.removed_mm3 = h.removed, stock.rapid_mm3 = h.rapid, stock.stopped_spindle_mm3 = h.stopped;
    stock.through_bottom_mm3 = h.through, stock.cut_s = h.cut_s;
    stock_pose_t pose = {h.x0, h.y0, h.angle, h.z0};
    stock_pose_apply(&pose);
    // Block maxima are reset to the full stock height.
    for (int k = 0; k < stock_bnx * stock_bny; k++) stock_blk_max[k] = (float)stock.height;
    stock_refine_clear();
    for (int k = 0; k < r->n_fines; k++) {
        fines[k] = r->fines[k];
        fine_blocks_build(fines[k]);
    }
    n_fines = r->n_fines, fine_cells = r->fine_cells;
    // This hands the regions' arrays over to the live workpiece. The caller then frees only r
    // itself, not their tops.
    r->n_fines = 0;
    probe_gen++;
    stock_view_lines_clear();
    stock_view_refresh();
    // The cuts now stand for the current simulation time.
    stock.cut_upto = (double)sim.now / SIM_HZ;
    part_follow(&old);
    if (turned) part_turn();
}

bool stock_restore(const char *path, char *msg, size_t size)
{
    if (!stock.active) {
        snprintf(msg, size, "%s", i18n_gettext("stock", "no workpiece on the table to take the snapshot's cuts"));
        return false;
    }
    int why;
    FILE *f = plat_fopen_regular(path, false, &why);
    if (!f) {
        plat_read_error(msg, size, path, why);
        return false;
    }
    unsigned char b[HEAD_SIZE];
    if (fread(b, 1, HEAD_SIZE, f) != HEAD_SIZE || memcmp(b, MAGIC, 8)) {
        fclose(f);
        tr_snprintf(msg, size, i18n_gettext("stock", "%s is not a workpiece snapshot"), path);
        return false;
    }
    snap_head h = head_unpack(b);
    // The header is checked before anything changes, so a wrong or foreign file leaves the
    // workpiece as it was.
    if (!blank_matches(h)) {
        fclose(f);
        tr_snprintf(msg, size,
                    i18n_gettext("stock", "the snapshot is of another blank (%d x %d cells of %g mm; here %d x %d of "
                                          "%g mm)"),
                    h.nx, h.ny, h.cell, stock.nx, stock.ny, stock.cell);
        return false;
    }
    stock_flush();
    // From here on, a failed read leaves the workpiece as stock_cut_reset left it.
    stock_cut_reset();
    // snap_read holds STOCK_FINE_MAX region records, so it is allocated on the heap.
    snap_read *r = (snap_read *)calloc(1, sizeof(snap_read));
    bool ok = r && read_tiles(f, r) && read_fines(f, r);
    fclose(f);
    if (!ok) {
        if (r) read_free(r);
        free(r);
        tr_snprintf(msg, size, i18n_gettext("stock", "%s is cut short or damaged"), path);
        return false;
    }
    snap_take(r, h);
    free(r);
    trace_event("stock from a snapshot: %.1f mm3 removed before", stock.removed_mm3);
    // On success the message is empty, when there is room to write one.
    if (size) msg[0] = 0;
    return true;
}
