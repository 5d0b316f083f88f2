// Chatter depth cache: the time-domain limits kept in a file across runs. A 16-byte header (magic
// and the hash of a key line naming this build and every constant the results hang on) and then
// 168-byte records, appended one by one, each with its own checksum; in memory an open-addressed
// hash table. A damaged or foreign file is rewritten quietly through "%s.tmp".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/plat.h"
#include "stock/chatter_in.h"

namespace chatter {

static const char MAGIC[8] = {'F', 'V', 'C', 'H', 'D', 'E', 'P', '1'};

struct disk_t {
    FILE *f;
    depth_rec_t *recs;
    uint8_t *used;
    int count, cap;
    uint64_t hits, misses;
    char path[1100];
};
static disk_t dk;

uint64_t fnv(const void *data, size_t n)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

static uint64_t rec_sum(const depth_rec_t *r) { return fnv(r, 160); }

bool disk_is_open(void) { return dk.f != nullptr; }
int disk_count(void) { return dk.count; }
void disk_count_hit(bool hit) { (hit ? dk.hits : dk.misses)++; }

static int slot_of(const depth_rec_t *r, const depth_rec_t *recs, const uint8_t *used, int cap)
{
    int at = (int)(fnv(r, 152) & (uint64_t)(cap - 1));
    while (used[at] && memcmp(&recs[at], r, 152)) at = (at + 1) & (cap - 1);
    return at;
}

const depth_rec_t *disk_find(const depth_rec_t *r)
{
    if (!dk.count) return nullptr;
    int at = slot_of(r, dk.recs, dk.used, dk.cap);
    return dk.used[at] ? &dk.recs[at] : nullptr;
}

static bool grow(void)
{
    int cap = dk.cap ? 2 * dk.cap : 4096;
    depth_rec_t *recs = (depth_rec_t *)malloc((size_t)cap * sizeof *recs);
    uint8_t *used = (uint8_t *)calloc((size_t)cap, 1);
    if (!recs || !used) {
        free(recs);
        free(used);
        return false;
    }
    for (int i = 0; i < dk.cap; i++)
        if (dk.used[i]) {
            int at = slot_of(&dk.recs[i], recs, used, cap);
            recs[at] = dk.recs[i], used[at] = 1;
        }
    free(dk.recs);
    free(dk.used);
    dk.recs = recs, dk.used = used, dk.cap = cap;
    return true;
}

bool disk_insert(const depth_rec_t *r)
{
    if (dk.count >= DISK_MAX) return false;
    if (dk.cap < 2 * dk.count + 2 && !grow()) return false;
    int at = slot_of(r, dk.recs, dk.used, dk.cap);
    if (dk.used[at]) return true;
    dk.recs[at] = *r, dk.used[at] = 1;
    dk.count++;
    return true;
}

bool disk_append(depth_rec_t *r)
{
    r->zero = 0;
    r->sum = rec_sum(r);
    return dk.f && fwrite(r, sizeof *r, 1, dk.f) == 1;
}

// ---- the key line -------------------------------------------------------------------------------

static uint64_t key_hash(void)
{
    char line[600];
    int n = snprintf(line, sizeof line, "%s|%s %s|%s|%d|%d|%g|%g|%g|%g|%d|%g|%g|%d|%llx|%d|%d", "FVCHDEP1", __DATE__,
                     __TIME__, __VERSION__, 160, TD_STEPS_MAX, 30.0, 64.0, 20.0, 0.5, BINS, 0.01, 1.004, LATTICE,
                     (unsigned long long)chatter_lattice_fnv(nullptr), 8, DISK_REC);
    if (n >= (int)sizeof line) n = (int)sizeof line - 1;
    return fnv(line, (size_t)n);
}

// ---- opening ------------------------------------------------------------------------------------

static void forget(void)
{
    if (dk.f) fclose(dk.f);
    free(dk.recs);
    free(dk.used);
    dk = {};
}

// Reads the records of a file of this build; false when the file must be rewritten (*why says
// when something other than a file is in its place).
static bool read_file(uint64_t key, int *why)
{
    FILE *f = plat_fopen_regular(dk.path, false, why);
    if (!f) return false;
    char head[16];
    uint64_t k;
    bool good = fread(head, 1, 16, f) == 16 && !memcmp(head, MAGIC, 8);
    memcpy(&k, head + 8, 8);
    good = good && k == key;
    while (good) {
        depth_rec_t r;
        size_t got = fread(&r, 1, sizeof r, f);
        if (got == 0) break;                             // ends at a record's boundary
        if (got < sizeof r) good = false;                // a record cut short
        else if (dk.count >= DISK_MAX) break;            // full: the rest stays in the file
        else if (r.sum != rec_sum(&r)) good = false;     // damaged from here on
        else if (!disk_find(&r)) disk_insert(&r);
    }
    fclose(f);
    return good;
}

static bool rewrite(uint64_t key)
{
    plat_out o;
    FILE *f = plat_out_open(&o, dk.path, nullptr);
    if (!f) return false;
    bool ok = fwrite(MAGIC, 1, 8, f) == 8 && fwrite(&key, 8, 1, f) == 1;
    for (int i = 0; ok && i < dk.cap; i++)
        if (dk.used[i]) ok = fwrite(&dk.recs[i], sizeof dk.recs[i], 1, f) == 1;
    return plat_out_close(&o, ok);
}

}   // namespace chatter

uint64_t chatter_lattice_fnv(int *count)
{
    const double *d = chatter::lattice();
    if (count) *count = chatter::LATTICE;
    return chatter::fnv(d, chatter::LATTICE * sizeof *d);
}

bool chatter_disk_open(const char *path, int *why)
{
    int dummy;
    if (!why) why = &dummy;
    *why = 0;
    uint64_t key = chatter::key_hash();
    chatter::forget();
    if (!path || strlen(path) >= sizeof chatter::dk.path) return false;
    snprintf(chatter::dk.path, sizeof chatter::dk.path, "%s", path);
    // A pipe or folder in its place is neither waited on nor written over.
    if (!chatter::read_file(key, why) && (*why == PLAT_NOT_REGULAR || !chatter::rewrite(key))) {
        chatter::forget();
        return false;
    }
    *why = 0;
    chatter::dk.f = plat_fopen_private(chatter::dk.path, "ab");
    if (!chatter::dk.f) {
        chatter::forget();
        return false;
    }
    setvbuf(chatter::dk.f, nullptr, _IONBF, 0);
    return true;
}

void chatter_disk_close(void) { chatter::forget(); }

void chatter_disk_stats(int *records, uint64_t *hits, uint64_t *misses, const char **path)
{
    if (records) *records = chatter::dk.count;
    if (hits) *hits = chatter::dk.hits;
    if (misses) *misses = chatter::dk.misses;
    if (path) *path = chatter::dk.f ? chatter::dk.path : nullptr;
}
