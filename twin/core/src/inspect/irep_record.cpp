// Inspection records on disk: names from the program and the time, a write that never replaces
// a record and never leaves half of one, and loading by name or the newest.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "cam/insp_text.h"
#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "inspect/irep.h"
#include "prog/progstore.h"

namespace irep_rc {

// The sentence given when the records folder cannot be found or made.
const char no_folder[] =
    "no folder for the inspection records (the programs' folder: --workdir, FERROWVALE_WORKDIR or Documents/Ferrowvale "
    "Studio/programs)";

// The records folder is the programs' root plus /_inspections, made when missing on each call; a
// path too long for buf fails.
bool folder(char *buf, size_t size)
{
    char root[1100];
    if (!progstore_root(root, sizeof root)) return false;
    int n = snprintf(buf, size, "%s/_inspections", root);
    return n > 0 && (size_t)n < size && plat_mkdir(buf);
}

// A name counts as taken only when it opens for reading. A file that exists but can't be read
// looks free here, though the link in irep_record_write still refuses it.
bool readable(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f) fclose(f);
    return f != nullptr;
}

// The whole file, read in a buffer of 64 KiB doubled while it fills.
char *read_all(const char *path, size_t *len)
{
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    // The extra byte holds the terminating 0 added at the end. A short read ends the loop and a
    // full buffer doubles; for example, a 100 KiB file fills 64 KiB, grows to 128 KiB and stops at
    // 100.
    size_t cap = 64 * 1024, n = 0;
    char *buf = (char *)malloc(cap + 1);
    while (buf) {
        n += fread(buf + n, 1, cap - n, f);
        if (n < cap) break;
        char *more = (char *)realloc(buf, cap * 2 + 1);
        if (!more) {
            free(buf);
            buf = nullptr;
            break;
        }
        buf = more, cap *= 2;
    }
    // A read error fails the load; part of a file is never returned.
    bool bad = ferror(f) != 0;
    fclose(f);
    if (!buf || bad) {
        free(buf);
        return nullptr;
    }
    buf[n] = 0;
    *len = n;
    return buf;
}

struct newest_t {
    const char *dir;
    std::string name;
    long long secs;
    bool found;
};

// Called by plat_list_dir for each entry. Only names ending in .json, with at least one character
// before it and under 300 bytes, count.
void consider(const char *file, long long, void *user)
{
    auto *nw = (newest_t *)user;
    size_t n = strlen(file);
    if (n < 6 || n > 299 || strcmp(file + n - 5, ".json") != 0) return;
    char path[1500], sig[100];
    snprintf(path, sizeof path, "%s/%s", nw->dir, file);
    long long secs = 0;
    // The seconds are the number after the first '-' of the file signature; with no signature or
    // no '-', the file counts as 0.
    const char *dash = plat_file_sig(path, sig, sizeof sig) ? strchr(sig, '-') : nullptr;
    if (dash) secs = atoll(dash + 1);
    std::string stem(file, n - 5);
    // The most seconds wins. A tie goes to the greater stem, so "x-stamp-2" beats "x-stamp".
    if (!nw->found || secs > nw->secs || (secs == nw->secs && stem > nw->name)) {
        nw->name = stem;
        nw->secs = secs;
        nw->found = true;
    }
}

} // namespace irep_rc

void irep_safe(const char *name, char *out, size_t size)
{
    // A size of 0 leaves out untouched.
    if (!size) return;
    // With size 1 only the terminator fits, so out is empty.
    if (!name || !*name || size == 1) {
        snprintf(out, size, "%s", "features");
        return;
    }
    size_t i = 0;
    for (; name[i] && i + 1 < size; i++) {
        unsigned char c = (unsigned char)name[i];
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    (c == '.' && i > 0);
        out[i] = keep ? (char)c : '_';
    }
    out[i] = 0;
}

int irep_record_name(const char *program, const char *time, char *path, size_t path_size, char *name,
                     size_t name_size, char *err, size_t err_size)
{
    // Without a time that parses, the stamp is "record". Only the first 19 characters are read, so
    // fractions and offsets never reach the name.
    char stamp[40] = "record", head[20] = "";
    int y, mo, d, h, mi, s;
    if (time) snprintf(head, sizeof head, "%.19s", time);
    if (sscanf(head, "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) == 6)
        snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", y, mo, d, h, mi, s);
    char dir[1200];
    if (!irep_rc::folder(dir, sizeof dir)) return insp_say(err, err_size, "%s", irep_rc::no_folder);
    char safe[80];
    // safe is 80 bytes, so program names are cut at 79 characters.
    irep_safe(program, safe, sizeof safe);
    char n[200], p[1500];
    for (int k = 1; k <= 999; k++) {
        if (k == 1) snprintf(n, sizeof n, "%s-%s", safe, stamp);
        else snprintf(n, sizeof n, "%s-%s-%d", safe, stamp, k);
        snprintf(p, sizeof p, "%s/%s.json", dir, n);
        // This test only picks a candidate; the link in irep_record_write is what finally refuses
        // a taken name.
        if (irep_rc::readable(p)) continue;
        snprintf(name, name_size, "%s", n);
        snprintf(path, path_size, "%s", p);
        return 1;
    }
    return insp_say(err, err_size, "no free name for the record in %s", dir);
}

int irep_record_write(const char *path, const char *bytes, size_t len, char sha256[65], char *err, size_t err_size)
{
    // An early refusal; the link below is what decides.
    if (irep_rc::readable(path)) return insp_say(err, err_size, "%s is there already: a record is never written over", path);
    // Written whole under a temporary name beside it, then linked to its own name, which fails
    // when that name exists: no reader sees half a record and no record is ever replaced.
    std::string tmp(path);
    size_t slash = tmp.rfind('/');
    // The temporary file sits in the same folder, because link cannot cross file systems. mkstemp
    // replaces the XXXXXX.
    tmp = (slash == std::string::npos ? std::string(".") : tmp.substr(0, slash)) + "/.record-XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return insp_say(err, err_size, "%s could not be written", path);
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, bytes + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    // A short write or a failed fsync leaves ok false; close runs either way.
    bool ok = done == len && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    int linked = ok ? link(tmp.c_str(), path) : -1;
    // errno is saved before unlink can change it.
    int why = errno;
    // The temporary name is removed in every case; after a link, the data stays under the record's
    // own name.
    unlink(tmp.c_str());
    // Only a link that failed on an existing name gets the never-written-over sentence.
    if (linked != 0 && ok && why == EEXIST)
        return insp_say(err, err_size, "%s is there already: a record is never written over", path);
    if (linked != 0) return insp_say(err, err_size, "%s could not be written", path);
    sha256_hex(bytes, len, sha256);
    return 1;
}

char *irep_record_load(const char *name, size_t *len, char *path, size_t path_size, char *name_out, size_t name_size,
                       char *err, size_t err_size)
{
    *len = 0;
    char dir[1200];
    if (!irep_rc::folder(dir, sizeof dir)) {
        insp_say(err, err_size, "no folder for the inspection records");
        return nullptr;
    }
    std::string n;
    if (name && *name && strcmp(name, "last") != 0) {
        n = name;
        // ".json" is stripped only when something comes before it.
        if (n.size() >= 6 && n.compare(n.size() - 5, 5, ".json") == 0) n.resize(n.size() - 5);
        snprintf(name_out, name_size, "%s", n.c_str());
        // A name holding '/', '\\' or ':', or equal to "..", is refused. name_out is already
        // filled at this point.
        if (n.find_first_of("/\\:") != std::string::npos || n == "..") {
            insp_say(err, err_size, "inspection: a record's name as inspect_part gave it, not a path");
            return nullptr;
        }
    } else {
        // Lists the folder and keeps the newest record by consider's ordering.
        irep_rc::newest_t nw = {dir, "", 0, false};
        plat_list_dir(dir, irep_rc::consider, &nw);
        if (!nw.found) {
            insp_say(err, err_size, "no inspection recorded yet in %s: inspect_part makes one", dir);
            return nullptr;
        }
        n = nw.name;
        snprintf(name_out, name_size, "%s", n.c_str());
    }
    char p[1500];
    snprintf(p, sizeof p, "%s/%s.json", dir, n.c_str());
    snprintf(path, path_size, "%s", p);
    char *text = irep_rc::read_all(p, len);
    // A missing or unreadable file gives null with this sentence; path and name_out are already
    // filled.
    if (!text) insp_say(err, err_size, "no record %s (in %s)", n.c_str(), dir);
    return text;
}

void irep_audit_record(const char *id, const char *path, const char *sha256, int checks, int ok, int out,
                       int not_measured, int features_not_measured, const char *by, const char *machine)
{
    jb_buf b = {};
    jb_puts(&b, "{\"record\":");
    jb_str(&b, id);
    jb_puts(&b, ",\"file\":");
    jb_str(&b, path);
    jb_puts(&b, ",\"sha256\":");
    jb_str(&b, sha256);
    jb_putf(&b, ",\"checks\":%d,\"ok\":%d,\"out\":%d,\"not_measured\":%d", checks, ok, out, not_measured);
    // features_not_measured appears only when it is positive.
    if (features_not_measured > 0) jb_putf(&b, ",\"features_not_measured\":%d", features_not_measured);
    jb_puts(&b, ",\"by\":");
    jb_str(&b, by ? by : "");
    jb_puts(&b, "}");
    audit(1, 0, "program", "program.inspection", machine, b.text, "Inspection %s recorded: %d checks, %d out", id, checks,
          out);
    jb_free(&b);
}
