// Non-volatile store: the settings block, coordinate data, startup lines, build-info text, tool
// table and rotations in the board's memory. Changes only mark a block dirty; the protocol loop
// writes dirty blocks at a quiet moment, so nothing is written while the machine works. Each
// block goes to a copy before it is overwritten, so power lost mid-write never costs a block.
#include "kn_store.h"

#include <string.h>

#include "kn_aux.h"
#include "kn_channel.h"
#include "kn_settings.h"
#include "kn_text.h"

enum {
    MIN_SIZE = KN_NVS_TOOLS,          // settings, coordinates and lines fit below the tool table
    TOOLS_SIZE = KN_NVS_ROTATIONS,
    ROTATIONS_SIZE = KN_NVS_ROTATIONS + 4 + KN_COORD_SYSTEMS * 4,
    SETTINGS_MAX = 1004,              // longest settings block a later firmware may have left
    COORD_FLOATS = 72,
    RETRY_MS = 1000
};

static const uint8_t MARK[4] = {'1', '0', 'N', 'K'};

static_assert(sizeof(kn_tool_table) == 928);   // the stored tool table block

uint16_t kn_crc16(uint16_t crc, const void *data, uint32_t n)
{
    const uint8_t *p = (const uint8_t *)data;
    for (uint32_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++) crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// ---------------------------------------------------------------------------------------------
// Memory access

static bool in_use(const kn_kernel *k)
{
    const kn_port *p = k->port;
    return p && p->nvs_read && p->nvs_write && p->nvs_size >= MIN_SIZE;
}

static uint32_t size(const kn_kernel *k) { return k->port ? k->port->nvs_size : 0; }

static bool read_at(kn_kernel *k, uint32_t addr, void *buf, uint32_t n)
{
    return k->port->nvs_read(k->port->user, addr, buf, n);
}

static bool write_at(kn_kernel *k, uint32_t addr, const void *data, uint32_t n)
{
    return k->port->nvs_write(k->port->user, addr, data, n);
}

// ---------------------------------------------------------------------------------------------
// Copies: a block is written to its copy first and then in place, and the copy is blanked
// once the block stands. Power lost at any byte leaves the old block untouched (the copy was
// not whole yet) or a whole copy of the new one, which the next load takes.

static const uint8_t BLANK_HEAD[KN_NVS_COPY_HEAD] = {};

static uint32_t copy_slot(const kn_kernel *k, uint32_t n)
{
    if (KN_NVS_COPY_HEAD + n <= KN_NVS_LINE0 - KN_NVS_COPY) return KN_NVS_COPY;
    if (KN_NVS_TOOLS_COPY + KN_NVS_COPY_HEAD + n <= size(k)) return KN_NVS_TOOLS_COPY;
    return 0;
}

static void copy_head(uint32_t addr, const void *data, uint32_t n, uint8_t head[KN_NVS_COPY_HEAD])
{
    head[0] = (uint8_t)addr, head[1] = (uint8_t)(addr >> 8);
    head[2] = (uint8_t)n, head[3] = (uint8_t)(n >> 8);
    uint16_t crc = kn_crc16(kn_crc16(0xFFFF, head, 4), data, n);
    head[4] = (uint8_t)crc, head[5] = (uint8_t)(crc >> 8);
}

// The memory at addr holds these n bytes.
static bool holds(kn_kernel *k, uint32_t addr, const void *data, uint32_t n)
{
    const uint8_t *p = (const uint8_t *)data;
    for (uint32_t at = 0; at < n;) {
        uint8_t piece[32];
        uint32_t m = n - at < sizeof piece ? n - at : (uint32_t)sizeof piece;
        if (!read_at(k, addr + at, piece, m) || memcmp(piece, p + at, m) != 0) return false;
        at += m;
    }
    return true;
}

// The CRC of n bytes of the memory, continued from crc.
static bool crc_of(kn_kernel *k, uint32_t addr, uint32_t n, uint16_t *crc)
{
    for (uint32_t at = 0; at < n;) {
        uint8_t piece[32];
        uint32_t m = n - at < sizeof piece ? n - at : (uint32_t)sizeof piece;
        if (!read_at(k, addr + at, piece, m)) return false;
        *crc = kn_crc16(*crc, piece, m);
        at += m;
    }
    return true;
}

// The block in place has this length and its CRC matches.
static bool block_whole(kn_kernel *k, uint32_t addr, uint32_t n)
{
    uint8_t head[4];
    uint16_t crc = 0xFFFF;
    return read_at(k, addr, head, 4) && (uint32_t)(head[0] | head[1] << 8) == n &&
           crc_of(k, addr + 4, n, &crc) && crc == (uint16_t)(head[2] | head[3] << 8);
}

// A whole copy in the slot, of a block this store has: its address and length.
static bool copy_in(kn_kernel *k, uint32_t slot, uint32_t *addr, uint32_t *n)
{
    static const uint16_t blocks[][2] = {
        {KN_NVS_SETTINGS, sizeof(kn_settings)}, {KN_NVS_COORDS, COORD_FLOATS * 4},
        {KN_NVS_ROTATIONS, KN_COORD_SYSTEMS * 4}, {KN_NVS_LINE0, KN_TEXT_FIELD},
        {KN_NVS_LINE1, KN_TEXT_FIELD}, {KN_NVS_BUILD_INFO, KN_TEXT_FIELD},
        {KN_NVS_TOOLS, sizeof(kn_tool_table)}};
    uint8_t head[KN_NVS_COPY_HEAD];
    if (!read_at(k, slot, head, sizeof head)) return false;
    *addr = (uint32_t)(head[0] | head[1] << 8);
    *n = (uint32_t)(head[2] | head[3] << 8);
    bool known = false;
    for (const auto &b : blocks) known |= b[0] == *addr && b[1] == *n;
    uint16_t crc = kn_crc16(0xFFFF, head, 4);
    return known && copy_slot(k, *n) == slot && crc_of(k, slot + KN_NVS_COPY_HEAD, *n, &crc) &&
           crc == (uint16_t)(head[4] | head[5] << 8);
}

// A whole copy stands in for its block while the block in place is not whole (its write was
// cut short or failed): it is written in place before the slot takes another copy.
static bool settle_copy(kn_kernel *k, uint32_t slot)
{
    uint32_t addr, n;
    if (!copy_in(k, slot, &addr, &n) || block_whole(k, addr, n)) return true;
    uint16_t crc = 0xFFFF;
    for (uint32_t at = 0; at < n;) {
        uint8_t piece[32];
        uint32_t m = n - at < sizeof piece ? n - at : (uint32_t)sizeof piece;
        if (!read_at(k, slot + KN_NVS_COPY_HEAD + at, piece, m)) return false;
        if (!write_at(k, addr + 4 + at, piece, m)) return false;
        crc = kn_crc16(crc, piece, m);
        at += m;
    }
    uint8_t head[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)crc, (uint8_t)(crc >> 8)};
    return write_at(k, addr, head, 4);
}

// Blanks the header before the data changes, so a copy cut short never reads as whole. A
// retry finds its copy already in place.
static bool put_copy(kn_kernel *k, uint32_t slot, uint32_t addr, const void *data, uint32_t n)
{
    uint8_t head[KN_NVS_COPY_HEAD];
    copy_head(addr, data, n, head);
    if (holds(k, slot, head, sizeof head) && holds(k, slot + KN_NVS_COPY_HEAD, data, n))
        return true;
    if (!settle_copy(k, slot)) return false;
    bool blank = holds(k, slot, BLANK_HEAD, sizeof BLANK_HEAD);
    if (!blank && !write_at(k, slot, BLANK_HEAD, sizeof BLANK_HEAD)) return false;
    return write_at(k, slot + KN_NVS_COPY_HEAD, data, n) && write_at(k, slot, head, sizeof head);
}

// The whole copy of the block at addr, left by a write that did not finish.
static bool get_copy(kn_kernel *k, uint32_t addr, void *buf, uint32_t n)
{
    uint32_t slot = copy_slot(k, n), a, len;
    return slot && copy_in(k, slot, &a, &len) && a == addr && len == n &&
           read_at(k, slot + KN_NVS_COPY_HEAD, buf, n);
}

// In place the data goes first and the header last. A write that fails keeps its copy, so
// the block is whole in one of the two places whatever the failed write left behind.
static bool store_write_block(kn_kernel *k, uint32_t addr, const void *data, uint32_t n)
{
    uint16_t crc = kn_crc16(0xFFFF, data, n);
    uint8_t head[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)crc, (uint8_t)(crc >> 8)};
    uint32_t slot = copy_slot(k, n);
    if (slot && !put_copy(k, slot, addr, data, n)) return false;
    if (!write_at(k, addr + 4, data, n) || !write_at(k, addr, head, 4)) return false;
    return !slot || write_at(k, slot, BLANK_HEAD, sizeof BLANK_HEAD);
}

static bool read_head(kn_kernel *k, uint32_t addr, uint32_t *len, uint16_t *crc)
{
    uint8_t head[4];
    if (!read_at(k, addr, head, 4)) return false;
    *len = (uint32_t)(head[0] | head[1] << 8);
    *crc = (uint16_t)(head[2] | head[3] << 8);
    return true;
}

static bool read_block(kn_kernel *k, uint32_t addr, void *buf, uint32_t n)
{
    uint32_t len;
    uint16_t crc;
    if (!in_use(k) || !read_head(k, addr, &len, &crc) || len != n) return false;
    return read_at(k, addr + 4, buf, n) && kn_crc16(0xFFFF, buf, n) == crc;
}

static bool mark(kn_kernel *k, uint32_t bits)
{
    if (in_use(k)) k->store_dirty |= bits;
    return true;
}

// A whole copy is the newest the block has been; the block is then written again so that the
// copy can go.
static bool load_block(kn_kernel *k, uint32_t addr, void *buf, uint32_t n, uint32_t bit)
{
    if (in_use(k) && get_copy(k, addr, buf, n)) return mark(k, bit);
    return read_block(k, addr, buf, n);
}

// ---------------------------------------------------------------------------------------------
// Factory text

// "G10 L2 P<n>" followed by axis words: the work offsets of system n.
static void factory_offsets(kn_kernel *k, const char *line)
{
    size_t pos = 8;
    uint32_t p;
    if (!kn_read_uint(line, &pos, &p) || p < 1 || p > KN_COORD_SYSTEMS) return;
    if (p >= 7 && (k->set.coord_lock >> (p - 7)) & 1) return;
    for (;;) {
        while (line[pos] == ' ') pos++;
        const char *axis = line[pos] ? strchr("XYZABC", line[pos]) : nullptr;
        float v;
        if (!axis) return;
        pos++;
        if (!kn_read_float(line, &pos, &v)) return;
        int a = (int)(axis - "XYZABC");
        if (a < k->axes) k->gc.coord[p - 1][a] = v;
    }
}

static void factory_line(kn_kernel *k, const char *line, bool settings, bool coords)
{
    if (settings && line[0] == '$') {
        size_t pos = 1;
        uint32_t n;
        if (kn_read_uint(line, &pos, &n) && n <= 65535 && line[pos] == '=')
            kn_setting_set(k, n, line + pos + 1);
    } else if (coords && strncmp(line, "G10 L2 P", 8) == 0) {
        factory_offsets(k, line);
    }
}

static void factory_apply(kn_kernel *k, bool settings, bool coords)
{
    const char *t = k->port ? k->port->factory : nullptr;
    if (!t) return;
    while (*t) {
        const char *end = strchr(t, '\n');
        size_t n = end ? (size_t)(end - t) : strlen(t);
        if (n <= 127) {
            char line[128];
            memcpy(line, t, n);
            line[n] = 0;
            line[strcspn(line, ";\r")] = 0;
            factory_line(k, line, settings, coords);
        }
        t += n;
        if (*t) t++;
    }
}

static bool factory_at_load(const kn_kernel *k) { return k->port && k->port->factory_at_load; }

// ---------------------------------------------------------------------------------------------
// Restore

static bool locked(const kn_kernel *k, int system)
{
    return system >= 6 && (k->set.coord_lock >> (system - 6)) & 1;
}

static void clear_coords(kn_kernel *k)
{
    kn_modal *g = &k->gc;
    for (int s = 0; s < KN_COORD_SYSTEMS; s++) {
        if (locked(k, s)) continue;
        memset(g->coord[s], 0, sizeof g->coord[s]);
        g->rotation[s] = 0;
    }
    memset(g->g28, 0, sizeof g->g28);
    memset(g->g30, 0, sizeof g->g30);
    memset(g->g92, 0, sizeof g->g92);
    memset(g->g92_stored, 0, sizeof g->g92_stored);
}

static void store_restore(kn_kernel *k, bool settings, bool coords, bool lines, bool factory)
{
    if (settings) {
        kn_settings_default(k);
        if (factory) factory_apply(k, true, false);
        mark(k, KN_STORE_SETTINGS);
        kn_settings_changed(k);
        kn_aux_refresh(k);
    }
    if (coords) {
        clear_coords(k);
        if (factory) factory_apply(k, false, true);
        mark(k, KN_STORE_COORDS);
        memset(&k->tools, 0, sizeof k->tools);
        if (size(k) >= TOOLS_SIZE) mark(k, KN_STORE_TOOLS);
    }
    if (lines) {
        memset(k->startup, 0, sizeof k->startup);
        memset(k->build_info, 0, sizeof k->build_info);
        mark(k, KN_STORE_LINE0 | KN_STORE_LINE1 | KN_STORE_BUILD_INFO);
    }
}

void kn_store_restore(kn_kernel *k, bool settings, bool coords, bool lines)
{
    store_restore(k, settings, coords, lines, true);
}

// ---------------------------------------------------------------------------------------------
// Load

// Reads a stored settings block of any length up to SETTINGS_MAX: the bytes this firmware
// knows go straight into the settings block, the rest only into the CRC.
static bool read_settings(kn_kernel *k, uint32_t *len)
{
    uint16_t crc;
    if (!read_head(k, KN_NVS_SETTINGS, len, &crc) || *len < 1 || *len > SETTINGS_MAX) return false;
    kn_settings_default(k);
    uint32_t known = *len < sizeof k->set ? *len : (uint32_t)sizeof k->set;
    uint32_t addr = KN_NVS_SETTINGS + 4;
    if (!read_at(k, addr, &k->set, known)) return false;
    uint16_t c = kn_crc16(0xFFFF, &k->set, known);
    for (uint32_t at = known; at < *len;) {
        uint8_t piece[32];
        uint32_t n = *len - at < sizeof piece ? *len - at : (uint32_t)sizeof piece;
        if (!read_at(k, addr + at, piece, n)) return false;
        c = kn_crc16(c, piece, n);
        at += n;
    }
    return c == crc;
}

static void load_settings(kn_kernel *k)
{
    if (get_copy(k, KN_NVS_SETTINGS, &k->set, sizeof k->set)) {
        mark(k, KN_STORE_SETTINGS);
        return;
    }
    uint32_t len;
    if (read_settings(k, &len)) {
        if (len != sizeof k->set) mark(k, KN_STORE_SETTINGS);
        return;
    }
    k->bad_blocks++;
    kn_settings_default(k);
    if (factory_at_load(k)) factory_apply(k, true, false);
    mark(k, KN_STORE_SETTINGS);
}

static void load_rotations(kn_kernel *k)
{
    float r[KN_COORD_SYSTEMS];
    bool ok = size(k) >= ROTATIONS_SIZE &&
              load_block(k, KN_NVS_ROTATIONS, r, sizeof r, KN_STORE_COORDS);
    for (int s = 0; s < KN_COORD_SYSTEMS; s++)
        k->gc.rotation[s] = ok && __builtin_isfinite(r[s]) ? r[s] : 0;
}

static void load_coords(kn_kernel *k)
{
    float f[COORD_FLOATS];
    kn_modal *g = &k->gc;
    if (!load_block(k, KN_NVS_COORDS, f, sizeof f, KN_STORE_COORDS)) {
        k->bad_blocks++;
        clear_coords(k);
        if (factory_at_load(k)) factory_apply(k, false, true);
        mark(k, KN_STORE_COORDS);
        return;
    }
    for (int s = 0; s < KN_COORD_SYSTEMS; s++)
        for (int a = 0; a < KN_AXES_MAX; a++) g->coord[s][a] = f[s * KN_AXES_MAX + a];
    for (int a = 0; a < KN_AXES_MAX; a++) {
        g->g28[a] = f[54 + a];
        g->g30[a] = f[60 + a];
        g->g92[a] = g->g92_stored[a] = k->set.g92_volatile ? 0 : f[66 + a];
    }
    load_rotations(k);
}

static void load_text(kn_kernel *k, uint32_t addr, char *field, uint32_t bit)
{
    if (!load_block(k, addr, field, KN_TEXT_FIELD, bit)) {
        memset(field, 0, KN_TEXT_FIELD);
        mark(k, bit);
    }
    field[KN_TEXT_FIELD - 1] = 0;
}

static void load_tools(kn_kernel *k)
{
    bool ok = size(k) >= TOOLS_SIZE &&
              load_block(k, KN_NVS_TOOLS, &k->tools, sizeof k->tools, KN_STORE_TOOLS);
    if (ok) return;
    memset(&k->tools, 0, sizeof k->tools);
}

void kn_store_load(kn_kernel *k)
{
    uint8_t m[4];
    if (!in_use(k) || !read_at(k, KN_NVS_MARK, m, 4) || memcmp(m, MARK, 4) != 0) {
        store_restore(k, true, true, true, factory_at_load(k));
        mark(k, KN_STORE_MARK);
        kn_store_flush(k);
        return;
    }
    load_settings(k);
    kn_settings_sane(k);
    load_coords(k);
    load_text(k, KN_NVS_LINE0, k->startup[0], KN_STORE_LINE0);
    load_text(k, KN_NVS_LINE1, k->startup[1], KN_STORE_LINE1);
    load_text(k, KN_NVS_BUILD_INFO, k->build_info, KN_STORE_BUILD_INFO);
    load_tools(k);
    kn_store_flush(k);
}

// ---------------------------------------------------------------------------------------------
// Flush

static bool write_coords(kn_kernel *k)
{
    const kn_modal *g = &k->gc;
    float f[COORD_FLOATS];
    for (int s = 0; s < KN_COORD_SYSTEMS; s++)
        for (int a = 0; a < KN_AXES_MAX; a++) f[s * KN_AXES_MAX + a] = (float)g->coord[s][a];
    for (int a = 0; a < KN_AXES_MAX; a++) {
        f[54 + a] = (float)g->g28[a];
        f[60 + a] = (float)g->g30[a];
        f[66 + a] = k->set.g92_volatile ? 0.0f : (float)g->g92_stored[a];
    }
    if (!store_write_block(k, KN_NVS_COORDS, f, sizeof f)) return false;
    if (size(k) < ROTATIONS_SIZE) return true;
    float r[KN_COORD_SYSTEMS];
    for (int s = 0; s < KN_COORD_SYSTEMS; s++) r[s] = (float)g->rotation[s];
    return store_write_block(k, KN_NVS_ROTATIONS, r, sizeof r);
}

static bool write_dirty(kn_kernel *k, uint32_t bit)
{
    switch (bit) {
    case KN_STORE_SETTINGS: return store_write_block(k, KN_NVS_SETTINGS, &k->set, sizeof k->set);
    case KN_STORE_COORDS: return write_coords(k);
    case KN_STORE_LINE0: return store_write_block(k, KN_NVS_LINE0, k->startup[0], KN_TEXT_FIELD);
    case KN_STORE_LINE1: return store_write_block(k, KN_NVS_LINE1, k->startup[1], KN_TEXT_FIELD);
    case KN_STORE_BUILD_INFO: return store_write_block(k, KN_NVS_BUILD_INFO, k->build_info, KN_TEXT_FIELD);
    case KN_STORE_TOOLS: return store_write_block(k, KN_NVS_TOOLS, &k->tools, sizeof k->tools);
    case KN_STORE_MARK: return write_at(k, KN_NVS_MARK, MARK, sizeof MARK);
    }
    return true;
}

// A block stays dirty until it was written, so a failed write is tried again: at the next
// quiet moment a second later (kn_store_due), or at once by the next flush. The warning goes
// out once for each block that begins to fail.
void kn_store_flush(kn_kernel *k)
{
    static const uint32_t order[] = {KN_STORE_SETTINGS, KN_STORE_COORDS, KN_STORE_LINE0,
                                     KN_STORE_LINE1, KN_STORE_BUILD_INFO, KN_STORE_TOOLS,
                                     KN_STORE_MARK};
    uint32_t failed = 0;
    for (uint32_t bit : order)
        if ((k->store_dirty & bit) && !write_dirty(k, bit)) failed |= bit;
    k->store_dirty = failed;
    uint32_t fresh = failed & ~k->store_failed;
    k->store_failed = failed;
    if (failed) k->store_retry = kn_now(k) + (uint64_t)k->port->clock / 1000 * RETRY_MS;
    if (fresh) kn_out_msg(k, KN_CH_ALL, "Warning: Settings write failed!");
}

bool kn_store_pending(kn_kernel *k) { return k->store_dirty != 0; }

bool kn_store_due(kn_kernel *k)
{
    if (!k->store_dirty) return false;
    return !k->store_failed || !k->port->now || kn_now(k) >= k->store_retry;
}

// ---------------------------------------------------------------------------------------------
// Marking and reading

bool kn_store_settings(kn_kernel *k) { return mark(k, KN_STORE_SETTINGS); }
bool kn_store_coords(kn_kernel *k) { return mark(k, KN_STORE_COORDS); }
bool kn_store_build_info(kn_kernel *k) { return mark(k, KN_STORE_BUILD_INFO); }

bool kn_store_tools(kn_kernel *k)
{
    if (size(k) < TOOLS_SIZE) return false;
    return mark(k, KN_STORE_TOOLS);
}

bool kn_store_line(kn_kernel *k, int n) { return mark(k, n ? KN_STORE_LINE1 : KN_STORE_LINE0); }

void kn_store_read_g92(kn_kernel *k, double offsets[KN_AXES_MAX])
{
    for (int a = 0; a < KN_AXES_MAX; a++) offsets[a] = k->set.g92_volatile ? 0 : k->gc.g92_stored[a];
}
