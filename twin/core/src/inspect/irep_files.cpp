// Inspection report files: the CSV and PDF of a record written beside each other without
// overwriting, their audit entry, and any record, report or setup sheet checked against the audit log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cam/insp_text.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "inspect/irep.h"
#include "prog/progstore.h"

namespace irep_fl {

// Cap for slurp: a file over 64 MiB counts as unreadable and is never loaded into memory.
const size_t max_file = (size_t)64 << 20;

// The three outcomes of slurp. Only an open that fails with ENOENT gives absent, so place can tell
// a free name from one it cannot read.
enum { absent, unreadable, loaded };

// The whole of a regular file of at most 64 MiB.
int slurp(const char *path, std::string *out)
{
    // O_NONBLOCK keeps open from waiting on a FIFO at the path, and fstat then refuses anything
    // that is not a regular file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? absent : unreadable;
    struct stat st;
    // The size is checked here and again while reading, since the file may grow between the two.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > max_file) {
        close(fd);
        return unreadable;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read cut short by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return unreadable;
        }
        if (n == 0) break;
        out->append(buf, (size_t)n);
        // Reading stops as soon as the bytes read pass the cap, even when fstat reported a smaller
        // size.
        if (out->size() > max_file) {
            close(fd);
            return unreadable;
        }
    }
    close(fd);
    return loaded;
}

// Writes the bytes under the first free candidate name, or keeps an identical file there.
int place(const char *folder, const char *name, const char *ext, const void *bytes, size_t len, char *path,
          size_t path_size, bool *kept, char *err, size_t err_size)
{
    // The candidates are name.ext, then name-2.ext up to name-999.ext. For example, if report.csv
    // and report-2.csv hold other bytes, the third try writes report-3.csv.
    for (int n = 1; n <= 999; n++) {
        if (n == 1) snprintf(path, path_size, "%s/%s.%s", folder, name, ext);
        else snprintf(path, path_size, "%s/%s-%d.%s", folder, name, n, ext);
        std::string there;
        // A name whose file exists but cannot be read (too big, not a regular file, no permission)
        // is skipped and never replaced.
        int got = slurp(path, &there);
        if (got == absent) {
            char sha[65];
            // irep_record_write refuses an existing path and links the file atomically, so a file
            // that appears after the slurp makes this fail and is not replaced. The hash it fills
            // is dropped here, because irep_write hashes the bytes itself.
            if (!irep_record_write(path, (const char *)bytes, len, sha, err, err_size)) return 0;
            return 1;
        }
        // When a file already holds exactly these bytes, it is kept and reused, so the same report
        // placed twice gives one file.
        if (got == loaded && there.size() == len && memcmp(there.data(), bytes, len) == 0) {
            *kept = true;
            return 1;
        }
    }
    // On failure the path is emptied, so the caller and put_file treat this kind as not written.
    path[0] = 0;
    return insp_say(err, err_size, "no free name for the report in %s", folder);
}

// Adds a ,"key":{file,sha256,bytes} member only for a kind that has a path. An empty path (not
// asked for, or failed) leaves it out of the audit entry.
void put_file(jb_buf *b, const char *key, const char *path, const char *sha, size_t bytes)
{
    if (!path[0]) return;
    jb_putf(b, ",\"%s\":{\"file\":", key);
    jb_str(b, path);
    jb_puts(b, ",\"sha256\":");
    jb_str(b, sha);
    jb_putf(b, ",\"bytes\":%lu}", (unsigned long)bytes);
}

// A missing node, a node that is not a string, or a string without text reads as "", so the strcmp
// calls in match never see null.
const char *text_of(json_node *n) { return n && n->kind == JSON_STRING && n->text ? n->text : ""; }

// 2: the entry wrote this file; 1: it is a report of this record; 0: neither.
int match(json_node *e, const char *sha)
{
    const char *act = text_of(json_get(e, "act"));
    json_node *data = json_get(e, "data");
    // A setup sheet is audited like a record: the command line checks those copies too.
    if (!strcmp(act, "program.inspection") || !strcmp(act, "program.setup_sheet"))
        return !strcmp(text_of(json_get(data, "sha256")), sha) ? 2 : 0;
    if (strcmp(act, "program.inspection_report") != 0) return 0;
    if (!strcmp(text_of(json_path(data, "csv.sha256")), sha) || !strcmp(text_of(json_path(data, "pdf.sha256")), sha))
        return 2;
    return !strcmp(text_of(json_get(data, "record_sha256")), sha) ? 1 : 0;
}

// Copies the entry's ts, act and msg, each truncated to its field, and marks the check found.
void take(irep_check_t *out, json_node *e)
{
    out->found = true;
    snprintf(out->ts, sizeof out->ts, "%s", text_of(json_get(e, "ts")));
    snprintf(out->act, sizeof out->act, "%s", text_of(json_get(e, "act")));
    snprintf(out->msg, sizeof out->msg, "%s", text_of(json_get(e, "msg")));
}

}   // namespace irep_fl

// Parses the record once, renders and places each kind asked for, and stops at the first failure.
// A CSV already placed stays in out even when the PDF then fails.
int irep_write(const char *record, size_t len, const char *name, const char *folder, int kinds,
               const irep_opts_t *opts, irep_files_t *out, char *err, size_t err_size)
{
    *out = irep_files_t{};
    // The copy gives json_parse a terminated string; a null record becomes empty text.
    std::string text(record ? record : "", record ? len : 0);
    char perr[300] = "";
    json_node *r = json_parse(text.c_str(), perr, sizeof perr);
    if (!r) return insp_say(err, err_size, "the record is not JSON: %.299s", perr);
    char dir[1024];
    // A given folder is made when missing, and a path too long for dir fails instead of being cut.
    // Without one, the program store's reports folder is used.
    bool have = folder && *folder ? snprintf(dir, sizeof dir, "%s", folder) < (int)sizeof dir && plat_mkdir(dir)
                                  : progstore_reports_dir(dir, sizeof dir);
    if (!have) {
        json_free(r);
        return insp_say(err, err_size, "no folder for the reports");
    }
    char sha[65];
    // The hash is of the record bytes exactly as passed in, and both renderers receive it.
    sha256_hex(text.data(), text.size(), sha);
    // Missing options mean all false: millimetres, A4, translated text, compressed contents and no
    // CJK font.
    irep_opts_t o = opts ? *opts : irep_opts_t{};
    int ok = 1;
    // Bit 0 is CSV and bit 1 is PDF; kinds 3 writes both, CSV first.
    for (int kind = 0; kind < 2 && ok; kind++) {
        if (!(kinds & (1 << kind))) continue;
        size_t n = 0;
        void *bytes = kind == 0 ? (void *)irep_csv(r, sha, &o, &n) : (void *)irep_pdf(r, sha, &o, &n);
        if (!bytes) {
            // insp_say yields 0 here, which ends the loop.
            ok = insp_say(err, err_size, "out of memory for the %s", kind ? "PDF" : "CSV");
            break;
        }
        char *path = kind ? out->pdf : out->csv;
        bool *kept = kind ? &out->pdf_kept : &out->csv_kept;
        // Both kinds pass the size of csv, since the csv and pdf arrays are declared alike.
        ok = irep_fl::place(dir, name && *name ? name : "features", kind ? "pdf" : "csv", bytes, n, path,
                            sizeof out->csv, kept, err, err_size);
        if (ok) {
            // The hash is taken whether the file was written or kept; a kept file holds the same
            // bytes, so the hash matches it either way.
            sha256_hex(bytes, n, kind ? out->pdf_sha256 : out->csv_sha256);
            (kind ? out->pdf_bytes : out->csv_bytes) = n;
        } else {
            path[0] = 0;
        }
        free(bytes);
    }
    json_free(r);
    return ok;
}

// Builds the entry's data by hand: record name, record hash, one member per placed report, then
// by.
void irep_audit_report(const char *name, const char *record_sha256, const irep_files_t *files, const char *by,
                       const char *machine)
{
    jb_buf b = {};
    jb_puts(&b, "{\"record\":");
    jb_str(&b, name);
    jb_puts(&b, ",\"record_sha256\":");
    jb_str(&b, record_sha256);
    irep_fl::put_file(&b, "csv", files->csv, files->csv_sha256, files->csv_bytes);
    irep_fl::put_file(&b, "pdf", files->pdf, files->pdf_sha256, files->pdf_bytes);
    jb_puts(&b, ",\"by\":");
    jb_str(&b, by ? by : "");
    jb_puts(&b, "}");
    audit_tr(1, 0, "program", "program.inspection_report", machine, b.text, "Inspection report of %s written",
             name ? name : "");
    jb_free(&b);
}

// Returns 1 whenever the file was read, even when nothing matches; the verdict is in found and
// chain_whole.
int irep_verify(const char *path, irep_check_t *out, char *err, size_t err_size)
{
    *out = irep_check_t{};
    std::string bytes;
    if (!path || irep_fl::slurp(path, &bytes) != irep_fl::loaded)
        return insp_say(err, err_size, "%s cannot be read", path ? path : "");
    sha256_hex(bytes.data(), bytes.size(), out->sha256);
    audit_flush();
    bool fallback = false;
    irep_check_t spare = {};
    int total = 0;
    // Queries pages of 20 entries of the program category, filtered by the hash, until an exact
    // match is found or the offset passes total. total comes from the first query, so offset 0
    // always runs.
    for (int offset = 0; !out->found && (offset == 0 || offset < total); offset += 20) {
        jb_buf b = {};
        audit_query(nullptr, nullptr, "program", nullptr, nullptr, nullptr, out->sha256, 0, offset, 20, &b, &total);
        json_node *list = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
        jb_free(&b);
        // An exact match (2) ends the search at once. The first report-of-record match (1) is kept
        // aside in spare.
        for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && !out->found; i++) {
            int m = irep_fl::match(list->items[i], out->sha256);
            if (m == 2) irep_fl::take(out, list->items[i]);
            else if (m == 1 && !fallback) {
                irep_fl::take(&spare, list->items[i]);
                fallback = true;
            }
        }
        json_free(list);
        // A page that does not parse stops the paging.
        if (!list) break;
    }
    // With no entry that wrote this file, an entry for a report made from it still counts as
    // found, carrying that entry's details.
    if (!out->found && fallback) {
        out->found = true;
        memcpy(out->ts, spare.ts, sizeof out->ts);
        memcpy(out->act, spare.act, sizeof out->act);
        memcpy(out->msg, spare.msg, sizeof out->msg);
    }
    // The whole-chain check runs whatever the lookup found, and its text is produced in English.
    audit_check_result check = {};
    out->chain_whole = audit_check(&check);
    i18n_english_begin();
    audit_check_text(&check, out->chain, sizeof out->chain);
    i18n_english_end();
    return 1;
}
