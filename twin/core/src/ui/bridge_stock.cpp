// Workpiece view grids for the window: two mailboxes (the whole workpiece and the fine-detail
// window) that keep the newest grid each, and the window's own copies with their growth.
#include <cmath>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include "ui/bridge.h"

namespace {

// Makes *a hold n elements, or frees it and leaves it null when want is false; realloc of a null
// pointer allocates, so a zeroed copy can be grown the same way. On failure *a keeps its old
// block.
template <class T> bool copy_grow(T **a, int64_t n, bool want)
{
    if (!want) {
        free(*a);
        *a = nullptr;
        return true;
    }
    T *p = (T *)realloc(*a, (size_t)n * sizeof(T));
    if (!p) return false;
    *a = p;
    return true;
}

// Copies only when both sides have the array, so an optional array missing from either side is
// skipped here and filled elsewhere.
template <class T> void copy_put(T *d, const T *s, int64_t n)
{
    if (d && s) memcpy(d, s, (size_t)n * sizeof(T));
}

// One grid slot: c is the mailbox's own copy and fresh says whether the window has not yet taken
// it.
struct mailbox {
    stock_copy_t c;
    bool fresh;
};
std::mutex g_lock;   // guards both mailboxes
mailbox g_whole, g_detail;

// Overwrites the slot whether or not the last grid was taken, so only the newest survives. If the
// copy fails, fresh is left as it was.
bool mailbox_publish(mailbox *m, const stock_copy_t *src, bool detail)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (!bridge_stock_copy(&m->c, src)) return false;
    // Grids from the fine-detail mailbox are always marked as detail, whatever the producer set.
    if (detail) m->c.detail = 1;
    m->fresh = true;
    return true;
}

bool take(mailbox *m, stock_copy_t *dst)
{
    std::lock_guard<std::mutex> l(g_lock);
    // When the copy into dst fails, fresh stays set, so the next call tries the same grid again.
    if (!m->fresh || !bridge_stock_copy(dst, &m->c)) return false;
    m->fresh = false;
    return true;
}

}  // namespace

bool bridge_stock(const stock_copy_t *grid)
{
    return grid && mailbox_publish(&g_whole, grid, false);
}

bool bridge_stock_detail(const stock_copy_t *grid)
{
    return grid && mailbox_publish(&g_detail, grid, true);
}

bool bridge_take_stock(stock_copy_t *dst)
{
    return dst && take(&g_whole, dst);
}

bool bridge_take_stock_detail(stock_copy_t *dst)
{
    return dst && take(&g_detail, dst);
}

bool bridge_stock_copy(stock_copy_t *dst, const stock_copy_t *src)
{
    if (!dst || !src) return false;
    // Cell count, 0 for a degenerate grid; for nx 4, ny 3 it is 12, and the gap arrays get 24
    // slots.
    int64_t n = src->nx > 0 && src->ny > 0 ? (int64_t)src->nx * src->ny : 0;
    // At least one cell is allocated even for an empty grid, so the arrays are never zero-sized;
    // nx 0 gives room 1.
    int64_t room = n < 1 ? 1 : n;
    bool ok = copy_grow(&dst->top, room, true) && copy_grow(&dst->bot, room, true) &&
              copy_grow(&dst->cut, room, true) && copy_grow(&dst->cover, room, src->cover != nullptr) &&
              copy_grow(&dst->ptop, room, src->ptop != nullptr) &&
              copy_grow(&dst->pfrac, room, src->pfrac != nullptr) && copy_grow(&dst->tags, room, true) &&
              copy_grow(&dst->dlo, room, true) && copy_grow(&dst->dhi, room, true) &&
              copy_grow(&dst->glo, 2 * room, true) && copy_grow(&dst->ghi, 2 * room, true);
    if (!ok) return false;
    // The struct assignment also copies src's pointers; they are put back to dst's own buffers so
    // dst never shares arrays with src.
    stock_copy_t keep = *dst;
    *dst = *src;
    dst->top = keep.top, dst->bot = keep.bot, dst->cut = keep.cut, dst->cover = keep.cover;
    dst->ptop = keep.ptop, dst->pfrac = keep.pfrac, dst->tags = keep.tags, dst->dlo = keep.dlo;
    dst->dhi = keep.dhi, dst->glo = keep.glo, dst->ghi = keep.ghi;
    dst->cap = room;
    copy_put(dst->top, src->top, n), copy_put(dst->bot, src->bot, n), copy_put(dst->cut, src->cut, n);
    copy_put(dst->cover, src->cover, n), copy_put(dst->ptop, src->ptop, n), copy_put(dst->pfrac, src->pfrac, n);
    copy_put(dst->tags, src->tags, n), copy_put(dst->dlo, src->dlo, n), copy_put(dst->dhi, src->dhi, n);
    copy_put(dst->glo, src->glo, 2 * n), copy_put(dst->ghi, src->ghi, 2 * n);
    // Arrays the source lacks: unknown deviations and gaps, no tags, no cuts.
    if (!src->tags) memset(dst->tags, 0, (size_t)room * sizeof(uint32_t));
    if (!src->cut) memset(dst->cut, 0, (size_t)room);
    for (int64_t i = 0; i < room; i++) {
        if (!src->dlo) dst->dlo[i] = NAN;
        if (!src->dhi) dst->dhi[i] = NAN;
    }
    for (int64_t i = 0; i < 2 * room; i++) {
        if (!src->glo) dst->glo[i] = NAN;
        if (!src->ghi) dst->ghi[i] = NAN;
    }
    return true;
}

void bridge_stock_free(stock_copy_t *c)
{
    if (!c) return;
    free(c->top), free(c->bot), free(c->cut), free(c->cover), free(c->ptop), free(c->pfrac);
    free(c->tags), free(c->dlo), free(c->dhi), free(c->glo), free(c->ghi);
    // Zeroing after the frees leaves a struct that bridge_stock_copy can fill again from scratch.
    memset(c, 0, sizeof *c);
}
