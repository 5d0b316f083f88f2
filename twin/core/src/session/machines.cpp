// Machine registry. "machines.json" is one line of JSON written through "%s.%lu.new" and moved
// into place; its hash tells whether another process wrote it since this one last looked.
#include "session/machines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "session/world.h"

// Keeps an in-memory list of machines (id, name, model, creation time) in R, loaded from a JSON
// registry in the platform state folder, and builds each machine's folder paths. Query functions
// call check, which rereads the file only when its hash differs from the one last read or written,
// at most once a second unless forced. Change functions force a check, edit R, then mach_save
// writes the whole list through a per-process temporary file. The current id is written from this
// process only after mach_set_current claims it; until then the one on disk wins. mach_init resets
// R and loads it.
static struct {
    // Entries in file order, except that a missing "default" is inserted at index 0; returned
    // pointers point here and are overwritten by any reread.
    mach_t list[MACH_MAX];
    int n;
    // Id of the current machine; after a read it names an entry unless the list is full and has no
    // "default".
    char current[40];
    // Set by mach_set_current: saves then write this process's current over the disk's, and check
    // keeps it across a reread.
    bool own_current;
    // Model used for entries without one and for the default machine's name.
    char model0[40];
    // Hash of the file text last read or written; 0 stands for an unreadable file.
    uint64_t seen_sum;
    // Cleared by mach_init so the next check does a full load.
    bool loaded;
    // plat_now value of the last check, for the one-second limit.
    double checked_at;
} R = {{}, 0, "default", false, "KR-5", 0, false, 0};

// An id names a folder under the state folder: nothing that could lead out of it.
static bool valid_id(const char *id)
{
    // The length test leaves room for the terminator; ".." is rejected anywhere, so "a..b" fails
    // too.
    return id && *id && strlen(id) < sizeof R.list[0].id && !strchr(id, '/') && !strchr(id, '\\') &&
           !strstr(id, "..");
}

static bool registry_path(char *out, size_t size)
{
    const char *state = plat_state_dir();
    if (!state) return false;
    snprintf(out, size, "%s/machines.json", state);
    return true;
}

// The whole file, or false when it cannot be read.
static bool read_bytes(const char *path, std::string *out)
{
    int why = 0;
    FILE *f = plat_fopen_regular(path, true, &why);
    if (!f) return false;
    char piece[8192];
    size_t n;
    out->clear();
    while ((n = fread(piece, 1, sizeof piece, f)) > 0) out->append(piece, n);
    // A read error partway returns false, although part of the text is already in out.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

static uint64_t sum_of(const std::string &text) { return world_hash(text.data(), text.size(), WORLD_HASH0); }

// The file's hash, 0 when it cannot be read.
static uint64_t file_sum(void)
{
    char path[1200];
    std::string text;
    // Missing, unreadable and pathless all give 0, matching the seen_sum kept for a file that was
    // never readable.
    return registry_path(path, sizeof path) && read_bytes(path, &text) ? sum_of(text) : 0;
}

static mach_t *find(const char *id)
{
    // A null id finds nothing; the first matching entry wins.
    for (int i = 0; id && i < R.n; i++)
        if (!strcmp(R.list[i].id, id)) return &R.list[i];
    return nullptr;
}

static void mach_copy_text(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src); }

// Cut at a character boundary, so a long UTF-8 name stays valid.
static void copy_cut(char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    if (n >= size) {
        // Steps back over continuation bytes: size 4 and "abé" (a b C3 A9) gives n=3 on A9, then 2
        // on C3, copying "ab".
        n = size - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The registry as the file says, or kept as it is when the file is missing or half written.
static void read_registry(void)
{
    char path[1200];
    std::string text;
    bool have_path = registry_path(path, sizeof path);
    bool exists = have_path && plat_file_exists(path);
    json_node *root = have_path && read_bytes(path, &text) ? json_parse(text.c_str(), nullptr, 0) : nullptr;
    // Marked loaded even on failure, so check goes on by hash instead of reloading.
    R.loaded = true;
    if (root && root->kind == JSON_OBJECT) {
        // The list is rebuilt only when the text parsed as an object.
        R.n = 0;
        R.seen_sum = sum_of(text);
        json_node *list = json_get(root, "machines");
        for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && R.n < MACH_MAX; i++) {
            json_node *e = list->items[i];
            const char *id = json_str(json_get(e, "id"), "");
            // Invalid or repeated ids are skipped; entries beyond MACH_MAX are dropped.
            if (!valid_id(id) || find(id)) continue;
            mach_t &m = R.list[R.n++];
            m = mach_t{};
            mach_copy_text(m.id, sizeof m.id, id);
            // A missing name falls back to the id, a missing model to R.model0.
            copy_cut(m.name, sizeof m.name, json_str(json_get(e, "name"), id));
            copy_cut(m.model, sizeof m.model, json_str(json_get(e, "model"), R.model0));
            copy_cut(m.created, sizeof m.created, json_str(json_get(e, "created"), ""));
        }
        copy_cut(R.current, sizeof R.current, json_str(json_get(root, "current"), "default"));
    } else if (!(R.n > 0 && exists)) {
        R.n = 0;
        R.seen_sum = have_path ? file_sum() : 0;
    }
    json_free(root);
    // Existing entries shift up one slot so "default" comes first; nothing is added when the list
    // is full.
    if (!find("default") && R.n < MACH_MAX) {
        memmove(&R.list[1], &R.list[0], sizeof R.list[0] * (size_t)R.n);
        R.n++;
        mach_t &m = R.list[0];
        m = mach_t{};
        mach_copy_text(m.id, sizeof m.id, "default");
        // With model "KR-5" and no translation this gives "KR-5 · My workbench".
        snprintf(m.name, sizeof m.name, "%s · %s", R.model0, i18n_gettext("machine", "My workbench"));
        mach_copy_text(m.model, sizeof m.model, R.model0);
    }
    if (!find(R.current)) mach_copy_text(R.current, sizeof R.current, "default");
}

// Reads the registry again when another process changed it; now when forced, else at most once a
// second.
static void check(bool force)
{
    if (!R.loaded) {
        read_registry();
        R.checked_at = plat_now();
        return;
    }
    double now = plat_now();
    if (!force && now - R.checked_at < 1) return;
    R.checked_at = now;
    // An unchanged hash, including this process's own last write, means nothing to reread.
    if (file_sum() == R.seen_sum) return;
    char mine[40];
    // Saved before read_registry replaces R.current with the file's value.
    mach_copy_text(mine, sizeof mine, R.current);
    read_registry();
    // Restored only when claimed here and the machine still exists.
    if (R.own_current && find(mine)) mach_copy_text(R.current, sizeof R.current, mine);
}

// The current id on disk, when the file holds a valid one.
static bool disk_current(char *out, size_t size)
{
    char path[1200];
    std::string text;
    if (!registry_path(path, sizeof path) || !read_bytes(path, &text)) return false;
    json_node *root = json_parse(text.c_str(), nullptr, 0);
    const char *id = json_str(json_get(root, "current"), "");
    // The id must also be in the list held now, so a current naming an unknown machine is ignored.
    bool ok = valid_id(id) && find(id);
    if (ok) mach_copy_text(out, size, id);
    json_free(root);
    return ok;
}

static bool mach_save(void)
{
    char path[1200], tmp[1300];
    if (!registry_path(path, sizeof path)) return false;
    char current[40];
    // Unless this process claimed current, a valid one on disk is kept, so a rename here does not
    // undo another process's switch.
    if (R.own_current || !disk_current(current, sizeof current)) mach_copy_text(current, sizeof current, R.current);
    jb_buf b = {};
    jb_puts(&b, "{\"current\":");
    jb_str(&b, current);
    jb_puts(&b, ",\"machines\":[");
    for (int i = 0; i < R.n; i++) {
        const mach_t &m = R.list[i];
        jb_puts(&b, i ? ",{\"id\":" : "{\"id\":");
        jb_str(&b, m.id);
        jb_puts(&b, ",\"name\":");
        jb_str(&b, m.name);
        jb_puts(&b, ",\"model\":");
        jb_str(&b, m.model);
        jb_puts(&b, ",\"created\":");
        jb_str(&b, m.created);
        jb_puts(&b, "}");
    }
    jb_puts(&b, "]}\n");
    // The pid in the name keeps two processes from writing the same temporary file.
    snprintf(tmp, sizeof tmp, "%s.%lu.new", path, (unsigned long)plat_pid());
    plat_out o;
    FILE *f = b.text ? plat_out_open(&o, path, tmp) : nullptr;
    // plat_out_close is told whether the whole buffer was written, and its result decides success.
    bool ok = f && plat_out_close(&o, fwrite(b.text, 1, b.len, f) == b.len);
    if (ok) {
        // Recording the written hash stops the next check from rereading this process's own write.
        R.seen_sum = world_hash(b.text, b.len, WORLD_HASH0);
        // R.current follows whatever id was written, possibly the one from disk.
        mach_copy_text(R.current, sizeof R.current, current);
    } else if (f) {
        // A failed write leaves no temporary file behind.
        plat_remove(tmp);
    }
    jb_free(&b);
    return ok;
}

// ---- queries --------------------------------------------------------------------------------

void mach_init(const char *model)
{
    // A null or empty model keeps the previous default.
    if (model && *model) copy_cut(R.model0, sizeof R.model0, model);
    R.loaded = false;
    R.own_current = false;
    R.n = 0;
    mach_copy_text(R.current, sizeof R.current, "default");
    check(true);
}

int mach_count(void)
{
    check(false);
    return R.n;
}

const mach_t *mach_at(int index)
{
    check(false);
    // The pointer stays usable only until the next reread or change.
    return index >= 0 && index < R.n ? &R.list[index] : nullptr;
}

const mach_t *mach_current(void)
{
    check(false);
    return find(R.current);
}

// No check here: the answer comes from the list as last loaded.
const mach_t *mach_find(const char *id) { return find(id); }

// The id asked for, or the current one.
static const char *id_or_current(const char *id)
{
    // Only an omitted id refreshes the registry before reading R.current.
    if (!id) {
        check(false);
        id = R.current;
    }
    return valid_id(id) ? id : nullptr;
}

bool mach_dir(const char *id, char *out, size_t size)
{
    const char *state = plat_state_dir();
    if (!(id = id_or_current(id)) || !state) return false;
    char parent[1200];
    snprintf(parent, sizeof parent, "%s/machines", state);
    // The parent's result is ignored; success depends on making the machine's own folder.
    plat_mkdir(parent);
    snprintf(out, size, "%s/machines/%s", state, id);
    return plat_mkdir(out);
}

bool mach_world_dir(const char *id, char *out, size_t size)
{
    const char *state = plat_state_dir();
    if (!(id = id_or_current(id)) || !state) return false;
    // The default machine's world sits directly under the state folder; others sit under their
    // machine folder. No folder is created.
    if (!strcmp(id, "default"))
        snprintf(out, size, "%s/world", state);
    else
        snprintf(out, size, "%s/machines/%s/world", state, id);
    return true;
}

bool mach_ui_file(const char *id, char *out, size_t size)
{
    char dir[1200];
    if (!mach_dir(id, dir, sizeof dir)) return false;
    snprintf(out, size, "%s/ui.json", dir);
    return true;
}

bool mach_world_saved(const char *id, char *saved_at, size_t size)
{
    char dir[1200], path[1300];
    // Emptied first so saved_at is empty on every false return.
    if (size) saved_at[0] = 0;
    if (!mach_world_dir(id, dir, sizeof dir)) return false;
    snprintf(path, sizeof path, "%s/world.json", dir);
    // True whenever world.json exists, even if it does not parse; saved_at is then empty.
    if (!plat_file_exists(path)) return false;
    json_node *root = json_load(path, nullptr, 0);
    if (size) snprintf(saved_at, size, "%s", json_str(json_get(root, "saved_at"), ""));
    json_free(root);
    return true;
}

// ---- changes --------------------------------------------------------------------------------

struct world_copy {
    std::string from, to;
    // Files created so far, removed again if a later copy fails.
    std::vector<std::string> done;
    bool ok = true;
};

static void copy_entry(const char *name, long long, void *user)
{
    world_copy &c = *(world_copy *)user;
    // After the first failure the rest are skipped; "lock" and any name containing ".lock" are
    // never copied.
    if (!c.ok || !strcmp(name, "lock") || strstr(name, ".lock")) return;
    std::string to = c.to + "/" + name;
    // A file already at the target counts as failure rather than being replaced.
    if (plat_file_exists(to.c_str())) {   // never over a file found there
        c.ok = false;
    } else if (plat_copy_new((c.from + "/" + name).c_str(), to.c_str())) {
        c.done.push_back(to);
    } else {
        c.ok = false;
        // A half-copied target is removed.
        plat_remove(to.c_str());
    }
}

const mach_t *mach_add(const char *name, const char *model, const char *copy_from)
{
    check(true);
    if (R.n >= MACH_MAX) return nullptr;
    char id[40];
    // Takes the first free id from m2 upward: with m2 and m3 taken, it gives m4.
    for (int k = 2;; k++) {
        snprintf(id, sizeof id, "m%d", k);
        if (!find(id)) break;
    }
    char dir[1200], world[1300];
    if (!mach_dir(id, dir, sizeof dir) || !mach_world_dir(id, world, sizeof world) || !plat_mkdir(world)) return nullptr;
    char from[1300];
    // An unknown copy_from is not an error; the new machine just gets an empty world.
    if (copy_from && find(copy_from) && mach_world_dir(copy_from, from, sizeof from)) {
        world_copy c;
        c.from = from;
        c.to = world;
        // A source without a world folder copies nothing; a listing error aborts.
        if (plat_dir_is(from) && plat_list_dir(from, copy_entry, &c) < 0) c.ok = false;
        if (!c.ok) {
            // Undoes the copy: copied files first, then the world and machine folders.
            for (auto &f : c.done) plat_remove(f.c_str());
            plat_rmdir(world);
            plat_rmdir(dir);
            return nullptr;
        }
    }
    mach_t &m = R.list[R.n++];
    m = mach_t{};
    mach_copy_text(m.id, sizeof m.id, id);
    copy_cut(m.name, sizeof m.name, name && *name ? name : id);
    copy_cut(m.model, sizeof m.model, model && *model ? model : R.model0);
    plat_time_iso(m.created, sizeof m.created, plat_utc());
    if (mach_save()) return &m;
    // On a failed save the entry is dropped from R, while its folders stay.
    R.n--;
    return nullptr;
}

bool mach_rename(const char *id, const char *name)
{
    check(true);
    mach_t *m = find(id);
    // An empty name is refused.
    if (!m || !name || !*name) return false;
    copy_cut(m->name, sizeof m->name, name);
    return mach_save();
}

bool mach_set_current(const char *id)
{
    check(true);
    if (!find(id)) return false;
    mach_copy_text(R.current, sizeof R.current, id);
    // From here on this process's choice of current is written and kept across rereads.
    R.own_current = true;
    return mach_save();
}
