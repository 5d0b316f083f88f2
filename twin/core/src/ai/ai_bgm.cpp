// Background-machine records. Several host processes over time share one file; each write is a
// whole new file renamed over the old, so of two processes the last writer wins. Within one
// process the read-modify-write runs under a mutex, as call threads share the temporary name.
#include "ai/ai_bgm.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ai/ai_gen_state.h"
#include "ai/ai_helpers.h"
#include "foundation/audit.h"
#include "foundation/plat.h"

namespace {

// One mutex for the whole process, created on the first call; gen_update and gen_ended hold it
// around each read-modify-write of the records file.
plat_mutex *bgm_lock(void)
{
    static plat_mutex *m = plat_mutex_new();
    return m;
}

// Set by the first bgm_migrate call in the process. It stays set even when that call found the
// file already present, so migration is never tried again in this process.
std::atomic<bool> g_bgm_migrated;

// False when the state folder is null or empty; callers then skip the file entirely.
bool bgm_path(const char *file, std::string *out)
{
    const char *dir = plat_state_dir();
    if (!dir || !*dir) return false;
    *out = std::string(dir) + "/" + file;
    return true;
}

bool bgm_write(const std::string &path, const jb_buf &b)
{
    // The temporary name is the target plus this process's id, e.g.
    // "background-machines.json.1234.tmp". Paths longer than the buffer are truncated.
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path.c_str(), (unsigned long)plat_pid());
    plat_out o;
    FILE *f = plat_out_open(&o, path.c_str(), tmp);
    if (!f) return false;
    // The write counts as good only with non-null text, every byte written and the closing
    // newline. The outcome goes to plat_out_close, whose result is returned.
    bool ok = b.text && fwrite(b.text, 1, b.len, f) == b.len && fputc('\n', f) != EOF;
    return plat_out_close(&o, ok);
}

// Only an object with a "gen" member counts as a machine record.
bool bgm_has_gen(json_node *v) { return v && v->kind == JSON_OBJECT && json_get(v, "gen"); }

// The first time in a process, when there is no file yet: the records of the older files, each
// name once, from the file with the higher generation.
void bgm_migrate(const std::string &path)
{
    // exchange returns the previous value, so only the first caller in a process gets past here,
    // and only while the new file does not exist yet.
    if (g_bgm_migrated.exchange(true) || plat_file_exists(path.c_str())) return;
    std::string a_path, b_path;
    bgm_path("machines.json", &a_path);
    bgm_path("machines-kernel.json", &b_path);
    // Either file may be absent. Every loop and lookup below checks for null before using a or k.
    json_node *a = json_load(a_path.c_str(), nullptr, 0), *k = json_load(b_path.c_str(), nullptr, 0);
    jb_buf b = {};
    jb_puts(&b, "{");
    int taken = 0;
    // Appends "name":value, with a comma before every entry but the first.
    auto take = [&](const char *name, json_node *v) {
        jb_puts(&b, taken++ ? "," : "");
        jb_str(&b, name);
        jb_puts(&b, ":");
        jb_json(&b, v);
    };
    for (size_t i = 0; a && a->kind == JSON_OBJECT && i < a->count; i++) {
        const char *name = a->keys[i];
        // The "current" and "machines" keys are skipped, as are entries without a generation. If
        // the first file has m1 at gen 3 and the kernel file has m1 at gen 5, the kernel record is
        // taken; with equal gens the first file's record stays.
        if (!strcmp(name, "current") || !strcmp(name, "machines") || !bgm_has_gen(a->items[i])) continue;
        json_node *other = k && k->kind == JSON_OBJECT ? json_get(k, name) : nullptr;
        bool kernel_wins = bgm_has_gen(other) &&
                           json_num(json_get(other, "gen"), 0) > json_num(json_get(a->items[i], "gen"), 0);
        take(name, kernel_wins ? other : a->items[i]);
    }
    // The second pass adds only names the first pass did not take, so each name appears once.
    for (size_t i = 0; k && k->kind == JSON_OBJECT && i < k->count; i++) {
        const char *name = k->keys[i];
        bool in_first = a && a->kind == JSON_OBJECT && strcmp(name, "current") && strcmp(name, "machines") &&
                        bgm_has_gen(json_get(a, name));
        if (!in_first && bgm_has_gen(k->items[i])) take(name, k->items[i]);
    }
    jb_puts(&b, "}");
    // Nothing is written when no record qualified; the new file then stays absent.
    if (taken) bgm_write(path, b);
    jb_free(&b);
    json_free(a);
    json_free(k);
}

// With a record, rebuilds the object: every other name is copied in order and the given name is
// appended last. The record text is inserted as is. The old content is returned whether or not the
// write succeeded.
json_node *bgm_update(const char *name, const char *record)
{
    std::string path;
    if (!bgm_path("background-machines.json", &path)) return nullptr;
    bgm_migrate(path);
    json_node *old = json_load(path.c_str(), nullptr, 0);
    if (!record) return old;
    jb_buf b = {};
    jb_puts(&b, "{");
    int n = 0;
    for (size_t i = 0; old && old->kind == JSON_OBJECT && i < old->count; i++) {
        if (!strcmp(old->keys[i], name)) continue;
        jb_puts(&b, n++ ? "," : "");
        jb_str(&b, old->keys[i]);
        jb_puts(&b, ":");
        jb_json(&b, old->items[i]);
    }
    jb_puts(&b, n ? "," : "");
    jb_str(&b, name);
    jb_puts(&b, ":");
    jb_puts(&b, record);
    jb_puts(&b, "}");
    bgm_write(path, b);
    jb_free(&b);
    return old;
}

// The subject is "name#gen", e.g. "lathe#7", limited to 40 bytes. why is placed into data without
// added quotes.
void bgm_audit_end(const char *name, uint32_t gen, const char *reason)
{
    if (!audit_wants(2, "system")) return;
    char subject[40], why[300], data[320];
    snprintf(subject, sizeof subject, "%s#%u", name, gen);
    audit_str(why, sizeof why, reason, 240);
    snprintf(data, sizeof data, "{\"why\":%s}", why);
    audit_tr(2, 0, "system", "machine.ended", subject, data, "Background machine %s ended: %s", subject, reason);
}

}   // namespace

json_node *gen_update(const char *name, const char *record)
{
    plat_mutex_lock(bgm_lock());
    json_node *old = bgm_update(name, record);
    plat_mutex_unlock(bgm_lock());
    return old;
}

// The end is audited for every machine. The file is touched only in tool-host mode and for a
// nonzero generation.
void gen_ended(const char *name, uint32_t gen, const char *reason)
{
    bgm_audit_end(name, gen, reason);
    if (!pool.host || gen == 0) return;
    plat_mutex_lock(bgm_lock());
    json_node *all = bgm_update(name, nullptr);
    json_node *rec = all ? json_get(all, name) : nullptr;
    // json_num defaults to -1, so a record without "gen" never matches. A record of a newer
    // generation, or one already ended, is left alone, so repeated calls mark it once.
    if (rec && json_num(json_get(rec, "gen"), -1) == gen && !json_get(rec, "ended")) {
        char now[40];
        time_t secs = (time_t)plat_utc();
        tm utc;
        gmtime_r(&secs, &utc);
        strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &utc);
        jb_buf b = {};
        // The new record keeps gen and started, sets host to this process's id, and adds the ended
        // time (UTC, whole seconds) and the reason.
        jb_putf(&b, "{\"gen\":%u,\"started\":", gen);
        jb_str(&b, json_str(json_get(rec, "started"), ""));
        jb_putf(&b, ",\"host\":%d,\"ended\":", plat_pid());
        jb_str(&b, now);
        jb_puts(&b, ",\"why\":");
        jb_str(&b, reason ? reason : "");
        jb_puts(&b, "}");
        // bgm_update is called directly because the lock is already held here.
        if (b.text) json_free(bgm_update(name, b.text));
        jb_free(&b);
    }
    json_free(all);
    plat_mutex_unlock(bgm_lock());
}

bool pulse(ai_call *c)
{
    // The release below is sent even when the press got no answer. The result is true only if both
    // were answered.
    json_node *down = rq(c, "{\"cmd\":\"input\",\"name\":\"start\",\"value\":1}", 30);
    bool pressed = down != nullptr;
    json_free(down);
    settle(c, 0.1);
    json_node *up = rq(c, "{\"cmd\":\"input\",\"name\":\"start\",\"value\":0}", 30);
    bool released = up != nullptr;
    json_free(up);
    return pressed && released;
}

// Null allowed. Each entry's value, buffers and named temporary file are released, then the shared
// temporary files, then the struct itself.
void gen_setups_free(gen_setups *s)
{
    if (!s) return;
    for (int32_t i = 0; s->entries && i < s->count; i++) {
        gen_setup_entry *e = &s->entries[i];
        json_free(e->value);
        for (char *buf : e->bufs) free(buf);
        if (e->tmp[0]) plat_remove(e->tmp);
    }
    free(s->entries);
    for (auto &tmp : s->temps)
        if (tmp[0]) plat_remove(tmp);
    free(s);
}

void gen_loop_free(gen_loop *l)
{
    if (!l) return;
    // Null-safe. Frees every value and buffer, then the loop itself.
    for (json_node *v : l->values) json_free(v);
    for (char *buf : l->bufs) free(buf);
    free(l);
}
