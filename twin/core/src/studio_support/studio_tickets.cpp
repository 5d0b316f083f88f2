// Support tickets: builds report.json with a scrubbed summary of the audit log, keeps reports as
// stored ZIP files, sends reports, replies and polls to the support service on the worker thread
// "support", and keeps the user's tickets and their threads in the state folder.
#include "studio_support/studio_tickets.h"
#include "studio_support/studio_about.h"
#include "studio_support/studio_crash.h"

#include "ai/ai_http.h"
#include "foundation/audit.h"
#include "foundation/cam_zip.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Indexed by a report's kind: 0, 1 and 2. Kinds outside that range are written as "problem" (index
// 0), and stk_job_file maps the names back to these indices.
static const char *const stk_kinds[3] = {"problem", "howto", "idea"};
// Used when the SUPPORT_SERVER environment variable is not set; see stk_server_in.
static const char stk_default_server[] = "https://support.ferrowvale.com";
// Seconds each HTTP request to the support service may take, passed to ai_http_request_raw.
static const double stk_timeout_s = 60;
// Seconds between automatic status polls that stk_due waits for: 1800 s is 30 minutes.
static const double stk_poll_every = 1800;

// ---- small texts ------------------------------------------------------------------------------

// Copies at most `max` bytes of src (and less than size), cut back to the start of a UTF-8 character.
static void stk_cut_utf8(char *dst, size_t size, const char *src, size_t max)
{
    // With a zero size nothing is written, not even the terminator, so dst must not be read
    // afterwards.
    if (!size) return;
    if (!src) src = "";
    size_t n = strlen(src);
    if (n > max) n = max;
    if (n > size - 1) n = size - 1;
    // Backs up only when the text was cut: it steps back over continuation bytes (10xxxxxx) until
    // n sits on a lead byte. For example, "aé" (61 C3 A9) with max 2 gives n 2; src[2] is A9, so n
    // becomes 1 and the result is "a".
    if (n < strlen(src))
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Writes 36 hex-and-dash characters plus NUL in the UUID layout, so 40 bytes are always enough.
// Each job, kept file and extracted attachment gets a fresh one.
static void stk_client_ref(char out[40])
{
    unsigned char b[16];
    // When the platform's random source fails, the bytes come from a 64-bit linear congruential
    // generator seeded from the time in microseconds mixed with the process id. Each step keeps
    // the top byte.
    if (!plat_random(b, sizeof b)) {
        unsigned long long x = (unsigned long long)(plat_utc() * 1e6) ^ (unsigned long long)plat_pid() << 32;
        for (unsigned char &c : b) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            c = (unsigned char)(x >> 56);
        }
    }
    // Sets the version-4 and variant bits of the standard UUID layout. The other 122 bits stay
    // random.
    b[6] = (unsigned char)(0x40 | (b[6] & 0x0F));
    b[8] = (unsigned char)(0x80 | (b[8] & 0x3F));
    snprintf(out, 40, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Only a name ending in ".png" or ".PNG" counts as PNG. A null path, a path of four characters or
// fewer, and any other extension all give JPEG.
static const char *stk_image_type(const char *path)
{
    size_t n = path ? strlen(path) : 0;
    if (n <= 4) return "image/jpeg";
    const char *end = path + n - 4;
    return strcmp(end, ".png") == 0 || strcmp(end, ".PNG") == 0 ? "image/png" : "image/jpeg";
}

// The whole file in a new buffer (an empty file gives an empty one); null when it cannot be read.
static char *stk_read_file(const char *path, size_t *len)
{
    *len = 0;
    // A null or empty path gives null. stk_job_reply relies on this so that missing attachments
    // are simply left out.
    if (!path || !*path) return nullptr;
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return nullptr;
    size_t cap = 65536, n = 0;
    char *buf = (char *)malloc(cap);
    while (buf) {
        // Keeps at least 64 KiB free ahead of each read by doubling the buffer. Doubling past
        // SIZE_MAX / 2 is refused and treated like running out of memory.
        if (cap - n < 65536) {
            char *grown = cap > SIZE_MAX / 2 ? nullptr : (char *)realloc(buf, cap * 2);
            if (!grown) {
                free(buf);
                buf = nullptr;
                break;
            }
            buf = grown, cap *= 2;
        }
        size_t got = fread(buf + n, 1, 65536, f);
        n += got;
        // A short read means end of file or an error. On error the partial buffer is dropped, so
        // callers never get a truncated file.
        if (got < 65536) {
            if (ferror(f)) {
                free(buf);
                buf = nullptr;
            }
            break;
        }
    }
    // Callers go by the returned pointer, not by *len, to tell success from failure.
    fclose(f);
    *len = n;
    return buf;
}

// ---- report.json ------------------------------------------------------------------------------

struct stk_audit_names {
    std::vector<std::string> names;
};

// Callback for plat_list_dir; the size argument is ignored. It keeps at most 64 names that are
// exactly 22 characters long: "audit-" plus 10 characters plus ".jsonl".
static void stk_audit_name(const char *name, long long, void *user)
{
    auto *a = (stk_audit_names *)user;
    size_t n = strlen(name);
    // The 64-name cap applies in listing order, before sorting. Which files survive therefore
    // depends on the order plat_list_dir reports them in.
    if (a->names.size() >= 64 || n != 22) return;
    if (strncmp(name, "audit-", 6) != 0 || strcmp(name + n - 6, ".jsonl") != 0) return;
    a->names.push_back(name);
}

// Compares path characters ignoring case and treating '\\' as '/'. This lets the home folder be
// found however the log wrote its separators.
static bool stk_same_path_char(char a, char b)
{
    if (a == '\\') a = '/';
    if (b == '\\') b = '/';
    return tolower((unsigned char)a) == tolower((unsigned char)b);
}

// The message with every occurrence of the home folder written "~".
static std::string stk_home_tilde(const char *msg, const char *home)
{
    // A home of two characters or fewer is never replaced, so a root such as "/" is never turned
    // into "~". Example: home "/home/u" and message "/home/u/a.cam" give "~/a.cam".
    size_t h = strlen(home);
    std::string out;
    for (const char *p = msg; *p;) {
        size_t k = 0;
        if (h > 2)
            while (k < h && p[k] && stk_same_path_char(p[k], home[k])) k++;
        if (h > 2 && k == h) {
            out += '~';
            p += h;
        } else out += *p++;
    }
    return out;
}

static void stk_audit_entry(jb_buf *b, bool *first, const char *line, const char *home)
{
    char err[80];
    json_node *rec = json_parse(line, err, sizeof err);
    // Lines that do not parse, or that are not JSON objects, are dropped silently. json_free
    // returns void, so it can serve as the return expression.
    if (!rec || rec->kind != JSON_OBJECT) return json_free(rec);
    const char *act = json_str(json_get(rec, "act"), "");
    char t[41], a[301], cut[601], r[301];
    stk_cut_utf8(t, sizeof t, json_str(json_get(rec, "ts"), ""), 40);
    stk_cut_utf8(a, sizeof a, act, 300);
    // For AI chat actions none of the message text is included, only a fixed placeholder.
    if (strncmp(act, "ai.chat", 7) == 0) snprintf(r, sizeof r, "<message>");
    else {
        // Only what the scrubber lets through leaves the machine.
        stk_cut_utf8(cut, sizeof cut, stk_home_tilde(json_str(json_get(rec, "msg"), ""), home).c_str(), 600);
        // The order matters: the home folder becomes "~" first, the text is cut to 600 bytes, then
        // scrubbed into a 2400-byte buffer, and finally cut to 300 bytes on a character boundary.
        std::vector<char> clean(2400);
        scr_scrub_text(cut, clean.data(), clean.size());
        stk_cut_utf8(r, sizeof r, clean.data(), 300);
    }
    // *first decides whether a comma comes before the object. It is cleared even when a later
    // field is empty, so separators stay correct across calls.
    jb_puts(b, *first ? "{\"t\":" : ",{\"t\":");
    *first = false;
    jb_str(b, t);
    jb_puts(b, ",\"a\":");
    jb_str(b, a);
    jb_puts(b, ",\"r\":");
    jb_str(b, r);
    jb_puts(b, "}");
    json_free(rec);
}

// Collects up to 50 audit lines across the files and writes them as a JSON array of {t, a, r}
// objects, oldest first.
static void stk_audit_short(jb_buf *b)
{
    std::vector<std::string> lines;   // newest first
    const char *dir = audit_dir();
    stk_audit_names a;
    if (dir && *dir) plat_list_dir(dir, stk_audit_name, &a);
    // Sorts names in descending order. The equal length and shared prefix make this a plain
    // comparison of the 10 middle characters, and the walk below treats that order as newest
    // first.
    std::sort(a.names.begin(), a.names.end(), [](const std::string &x, const std::string &y) { return x > y; });
    for (const std::string &name : a.names) {
        if (lines.size() >= 50) break;
        std::string path = std::string(dir) + "/" + name;
        size_t len;
        char *text = stk_read_file(path.c_str(), &len);
        if (!text) continue;
        size_t end = len;
        // Walks each file backwards one line at a time and skips lines shorter than 3 bytes. For
        // "ab\ncdef\n" (len 8): the empty tail is skipped, "cdef" is kept, and "ab" (2 bytes) is
        // skipped.
        while (end > 0 && lines.size() < 50) {
            size_t start = end;
            while (start > 0 && text[start - 1] != '\n') start--;
            if (end - start >= 3) lines.emplace_back(text + start, end - start);
            // Steps back over the newline that ended the next-earlier line. At the start of the
            // text it stops with end 0.
            end = start > 0 ? start - 1 : 0;
        }
        free(text);
    }
    // Home is taken as the parent of the documents folder. "/home/u/Documents/" loses its trailing
    // slash and becomes "/home/u". A path without a separator gives an empty home, which
    // stk_home_tilde never replaces.
    const char *docs = plat_docs_dir();
    std::string home = docs ? docs : "";
    while (home.size() > 1 && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    size_t slash = home.find_last_of("/\\");
    home = slash == std::string::npos ? std::string() : home.substr(0, slash);
    jb_puts(b, "[");
    bool first = true;
    // The lines were gathered newest first, so walking them in reverse writes the array oldest
    // first.
    for (size_t k = lines.size(); k-- > 0;) stk_audit_entry(b, &first, lines[k].c_str(), home.c_str());
    jb_puts(b, "]");
}

// Takes the client reference from the caller. A job can then reuse the same reference, for example
// one carried over from a kept file by stk_job_file.
static char *stk_report_json(const stk_report_t *r, const char *ref)
{
    jb_buf b = {};
    jb_puts(&b, "{\"v\":1,\"kind\":");
    jb_str(&b, stk_kinds[r->kind < 3 ? r->kind : 0]);
    jb_puts(&b, ",\"text\":");
    jb_str(&b, r->text);
    jb_puts(&b, ",\"reply_to\":");
    // An empty reply_to is written as JSON null rather than an empty string.
    if (r->reply_to[0]) jb_str(&b, r->reply_to);
    else jb_puts(&b, "null");
    jb_puts(&b, ",\"client_ref\":");
    jb_str(&b, ref);
    jb_puts(&b, r->ai_draft ? ",\"ai_draft\":true" : ",\"ai_draft\":false");
    jb_puts(&b, ",\"studio\":{\"version\":");
    jb_str(&b, sab_version());
    jb_puts(&b, ",\"build\":");
    jb_str(&b, sab_build());
    jb_puts(&b, "},\"system\":{\"os\":");
    jb_str(&b, sab_os());
    jb_puts(&b, ",\"lang\":");
    jb_str(&b, i18n_tag());
    jb_puts(&b, ",\"screen\":");
    jb_str(&b, r->screen);
    jb_puts(&b, "},\"audit\":");
    stk_audit_short(&b);
    jb_puts(&b, "}");
    return jb_take(&b);
}

// Draws a fresh client reference on every call. Returns null for a null report; otherwise the
// caller frees the text.
char *stk_report_json(const stk_report_t *report)
{
    if (!report) return nullptr;
    char ref[40];
    stk_client_ref(ref);
    return stk_report_json(report, ref);
}

// ---- the kept ZIP -----------------------------------------------------------------------------

struct stk_zip_member {
    const char *name;
    const char *data;
    size_t len;
};

// Appends the low 16 bits of v, least significant byte first, as ZIP headers require.
static void stk_le16(std::string &s, unsigned v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8 & 0xFF);
}

// Little-endian 32-bit value, built as two 16-bit halves.
static void stk_le32(std::string &s, uint32_t v)
{
    stk_le16(s, v & 0xFFFF);
    stk_le16(s, v >> 16);
}

// A stored ZIP with UTF-8 names; false when it would pass the 32-bit sizes or memory ran out.
static bool stk_zip_stored(const stk_zip_member *m, int n, std::string &out)
{
    try {
        std::string dir;
        for (int k = 0; k < n; k++) {
            // Both checks run before anything is added. Each member, and the archive's running
            // size, must stay under the 32-bit size and offset fields of a ZIP without 64-bit
            // extensions.
            if (m[k].len > 0xFFFFFFF0u || out.size() > 0xFFFFFFF0u - m[k].len) return false;
            // The offset of this member's local header is recorded here for its central directory
            // entry.
            uint32_t crc = cam_crc32((const uint8_t *)m[k].data, m[k].len), offset = (uint32_t)out.size();
            uint16_t name_len = (uint16_t)strlen(m[k].name);
            // Local file header: signature, version 20, flag 0x0800 (names are UTF-8), method 0
            // (stored), then zero time and date.
            stk_le32(out, 0x04034b50), stk_le16(out, 20), stk_le16(out, 0x0800), stk_le16(out, 0), stk_le16(out, 0), stk_le16(out, 0);
            // The CRC, then the compressed and uncompressed sizes. They are equal because nothing
            // is compressed.
            stk_le32(out, crc), stk_le32(out, (uint32_t)m[k].len), stk_le32(out, (uint32_t)m[k].len);
            stk_le16(out, name_len), stk_le16(out, 0);
            out += m[k].name;
            // Null data with a zero length adds nothing, so a member can be empty.
            out.append(m[k].data ? m[k].data : "", m[k].len);
            // The central directory entry is built alongside in dir and appended only after all
            // the file data.
            stk_le32(dir, 0x02014b50), stk_le16(dir, 20), stk_le16(dir, 20), stk_le16(dir, 0x0800), stk_le16(dir, 0);
            stk_le16(dir, 0), stk_le16(dir, 0), stk_le32(dir, crc), stk_le32(dir, (uint32_t)m[k].len), stk_le32(dir, (uint32_t)m[k].len);
            stk_le16(dir, name_len), stk_le16(dir, 0), stk_le16(dir, 0), stk_le16(dir, 0), stk_le16(dir, 0), stk_le32(dir, 0);
            stk_le32(dir, offset);
            dir += m[k].name;
        }
        // The whole archive, including the directory, must also fit the 32-bit offset written into
        // the end record.
        if (out.size() > 0xFFFFFFF0u - dir.size()) return false;
        uint32_t at = (uint32_t)out.size();
        out += dir;
        // End of central directory record: disk numbers 0, the entry count twice, the directory's
        // size and offset, and an empty comment.
        stk_le32(out, 0x06054b50), stk_le16(out, 0), stk_le16(out, 0), stk_le16(out, (unsigned)n), stk_le16(out, (unsigned)n);
        stk_le32(out, (uint32_t)dir.size()), stk_le32(out, at), stk_le16(out, 0);
        return true;
    } catch (...) {
        return false;
    }
}

// Writes the ZIP under a name of its own first, then claims the first free of problem-….zip,
// problem-…-2.zip, …: a kept report never replaces another.
static bool stk_keep_file(const char *json, const char *bundle, size_t bundle_len, const char *shot, size_t shot_len,
                      const char *shot_path, char *path, size_t size)
{
    char dir[1000];
    if (!progstore_reports_dir(dir, sizeof dir)) return false;
    stk_zip_member m[3];
    int n = 0;
    // report.json always comes first; the bundle and screenshot are added only when present. The
    // screenshot's member name takes its extension from the source path's type.
    m[n++] = {"report.json", json, strlen(json)};
    if (bundle) m[n++] = {"bundle.zip", bundle, bundle_len};
    if (shot) m[n++] = {strcmp(stk_image_type(shot_path), "image/png") == 0 ? "screenshot.png" : "screenshot.jpg", shot, shot_len};
    std::string zip;
    if (!stk_zip_stored(m, n, zip)) return false;
    // The name's time stamp is in local time, taken from the platform's UTC clock.
    time_t now = (time_t)plat_utc();
    struct tm t;
    localtime_r(&now, &t);
    char stamp[32], base[1100], tmp[1200];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    // The name has the form problem-YYYYMMDD-HHMMSS. The precisions limit each field to its width
    // and cap the folder part at 900 bytes, so base always fits.
    snprintf(base, sizeof base, "%.900s/problem-%.4s%.2s%.2s-%.2s%.2s%.2s", dir, stamp, stamp + 4, stamp + 6,
             stamp + 9, stamp + 11, stamp + 13);
    char ref[40];
    stk_client_ref(ref);
    // The temporary name carries 8 hex characters of a fresh reference, so two writers in the same
    // second do not share it.
    snprintf(tmp, sizeof tmp, "%s.%.8s.tmp", base, ref);
    FILE *f = plat_fopen_new(tmp);
    if (!f) return false;
    bool ok = fwrite(zip.data(), 1, zip.size(), f) == zip.size();
    // A failed flush or close also counts as failure. The order still closes the file when the
    // write already failed.
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    bool claimed = false;
    // Tries problem-….zip, then -2 up to -999, and stops at the first name plat_link_new creates.
    // The loop is skipped when writing failed.
    for (int k = 1; ok && k <= 999 && !claimed; k++) {
        if (k == 1) snprintf(path, size, "%s.zip", base);
        else snprintf(path, size, "%s-%d.zip", base, k);
        claimed = plat_link_new(tmp, path);
    }
    // The temporary name is removed in every case. On success the data stays reachable through the
    // claimed name.
    plat_remove(tmp);
    // On failure path is emptied, so a caller never shows a name that was not written.
    if (!claimed && size) path[0] = 0;
    return claimed;
}

// Reads the attachments that are named, reporting the bundle before the screenshot. Both buffers
// are freed whatever happens.
static bool stk_keep(const stk_report_t *r, const char *json, char *path, size_t path_size, char *err, size_t err_size)
{
    size_t bundle_len = 0, shot_len = 0;
    char *bundle = nullptr, *shot = nullptr;
    bool ok = true;
    if (r->bundle[0] && !(bundle = stk_read_file(r->bundle, &bundle_len))) {
        snprintf(err, err_size, "cannot read %.300s", r->bundle);
        ok = false;
    } else if (r->screenshot[0] && !(shot = stk_read_file(r->screenshot, &shot_len))) {
        snprintf(err, err_size, "cannot read %.300s", r->screenshot);
        ok = false;
    }
    if (ok && !stk_keep_file(json, bundle, bundle_len, shot, shot_len, r->screenshot, path, path_size)) {
        snprintf(err, err_size, "cannot write the file into the reports' folder");
        ok = false;
    }
    free(bundle);
    free(shot);
    return ok;
}

// Clears err and path first, so any failure leaves an empty path and a message.
bool stk_keep(const stk_report_t *report, char *path, size_t path_size, char *err, size_t err_size)
{
    if (err_size) err[0] = 0;
    if (path_size) path[0] = 0;
    char *json = report ? stk_report_json(report) : nullptr;
    if (!json) {
        snprintf(err, err_size, "cannot write the file into the reports' folder");
        return false;
    }
    bool ok = stk_keep(report, json, path, path_size, err, err_size);
    free(json);
    return ok;
}

// ---- the store --------------------------------------------------------------------------------

static stk_view_t stk_view_rec;
// support.json is read lazily by the first stk_lock. stk_reload reads it again.
static bool stk_loaded;
// Starts far in the past, so the first stk_due check finds a poll overdue as soon as an open
// ticket exists.
static double stk_last_poll = -1e9;
// The last thread started. stk_start and stk_reload join it before going on, so at most one job
// runs at a time.
static plat_thread *stk_worker;

static plat_mutex *stk_mutex_of(void)
{
    // A function-local static is created once, thread-safely, on first use, before any thread can
    // take the lock.
    static plat_mutex *m = plat_mutex_new();
    return m;
}

static bool stk_state_file(char *buf, size_t size, const char *name)
{
    const char *dir = plat_state_dir();
    if (!dir || !*dir) return false;
    // False when there is no state folder or when the path would be truncated.
    return snprintf(buf, size, "%s/%s", dir, name) < (int)size;
}

static void stk_recount(void)
{
    int32_t sum = 0;
    // Negative unread counts add nothing to the total.
    for (int k = 0; k < stk_view_rec.count; k++) sum += std::max(0, stk_view_rec.tickets[k].unread);
    stk_view_rec.unread = sum;
}

// The caller holds the lock. A missing or unreadable file leaves an empty list. Entries without an
// id or a token are skipped; a missing status becomes "new"; an unread count outside (0, 1e6)
// becomes 0.
static void stk_store_load(void)
{
    stk_view_rec.count = 0;
    char path[1200], err[200];
    if (!stk_state_file(path, sizeof path, "support.json")) return;
    json_node *root = plat_file_exists(path) ? json_load(path, err, sizeof err) : nullptr;
    json_node *list = json_get(root, "tickets");
    for (size_t k = 0; list && list->kind == JSON_ARRAY && k < list->count && stk_view_rec.count < STK_MAX_TICKETS; k++) {
        json_node *e = json_at(list, k);
        const char *id = json_str(json_get(e, "id"), ""), *token = json_str(json_get(e, "token"), "");
        if (!*id || !*token) continue;
        stk_ticket_t *t = &stk_view_rec.tickets[stk_view_rec.count++];
        *t = stk_ticket_t();
        stk_cut_utf8(t->id, sizeof t->id, id, sizeof t->id);
        stk_cut_utf8(t->token, sizeof t->token, token, sizeof t->token);
        stk_cut_utf8(t->title, sizeof t->title, json_str(json_get(e, "title"), ""), sizeof t->title);
        stk_cut_utf8(t->kind, sizeof t->kind, json_str(json_get(e, "kind"), ""), sizeof t->kind);
        stk_cut_utf8(t->status, sizeof t->status, json_str(json_get(e, "status"), "new"), sizeof t->status);
        stk_cut_utf8(t->updated_at, sizeof t->updated_at, json_str(json_get(e, "updated_at"), ""), sizeof t->updated_at);
        double unread = json_num(json_get(e, "unread"), 0);
        t->unread = unread > 0 && unread < 1e6 ? (int32_t)unread : 0;
    }
    json_free(root);
    stk_recount();
}

// A whole new file through "%s.tmp" (0600); the old file stays when anything fails.
static bool stk_write_whole(const char *path, const std::string &text)
{
    // plat_out writes to a temporary file and renames it over path when it closes. The temporary
    // file is removed only when the rename step failed.
    plat_out o;
    FILE *f = plat_out_open(&o, path, nullptr);
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = plat_out_close(&o, ok);
    if (!ok && o.why == PLAT_OUT_RENAME) plat_remove(o.tmp);
    return ok;
}

// Returns s as a quoted JSON string. If the builder has no text, it falls back to an empty JSON
// string.
static std::string stk_json_text(const char *s)
{
    jb_buf b = {};
    jb_str(&b, s);
    std::string out = b.text ? b.text : "\"\"";
    jb_free(&b);
    return out;
}

// Rewrites the whole file from the in-memory list each time. The caller holds the lock, and
// failures leave the previous file in place.
static void stk_store_save(void)
{
    char path[1200];
    if (!stk_state_file(path, sizeof path, "support.json")) return;
    std::string s = "{\"tickets\":[";
    for (int k = 0; k < stk_view_rec.count; k++) {
        const stk_ticket_t *t = &stk_view_rec.tickets[k];
        s += k ? ",\n" : "\n";
        s += "{\"id\":" + stk_json_text(t->id) + ",\"token\":" + stk_json_text(t->token) + ",\"title\":" + stk_json_text(t->title);
        s += ",\"kind\":" + stk_json_text(t->kind) + ",\"status\":" + stk_json_text(t->status);
        s += ",\"updated_at\":" + stk_json_text(t->updated_at) + ",\"unread\":" + std::to_string(t->unread) + "}";
    }
    s += "\n]}\n";
    stk_write_whole(path, s);
}

// A linear search over the stored tickets; a null id is never found.
static int stk_find_ticket(const char *id)
{
    for (int k = 0; id && k < stk_view_rec.count; k++)
        if (strcmp(stk_view_rec.tickets[k].id, id) == 0) return k;
    return -1;
}

// All access to the shared record goes through this lock. The first holder also loads
// support.json.
static void stk_lock(void)
{
    plat_mutex_lock(stk_mutex_of());
    if (!stk_loaded) {
        stk_loaded = true;
        stk_store_load();
    }
}

static void stk_unlock(void) { plat_mutex_unlock(stk_mutex_of()); }

// Returns the shared record itself; the worker changes it only while holding the mutex. The first
// call bumps revision once so the window notices the loaded list.
stk_view_t *stk_view(void)
{
    static bool first = true;
    if (first) {
        first = false;
        stk_lock();
        stk_view_rec.revision++;
        stk_unlock();
    }
    return &stk_view_rec;
}

// This acquire load pairs with the release store at the end of stk_run. A caller that sees false
// also sees the job's results.
bool stk_busy(void) { return stk_view_rec.busy.load(std::memory_order_acquire); }

int stk_unread(void) { return stk_view()->unread; }

// ---- requests ---------------------------------------------------------------------------------

// The worker reads the address into a buffer of its own: the window thread may ask at the same time.
static void stk_server_in(char *buf, size_t size)
{
    if (!plat_env("SUPPORT_SERVER", buf, size)) snprintf(buf, size, "%s", stk_default_server);
    size_t n = strlen(buf);
    while (n > 0 && buf[n - 1] == '/') buf[--n] = 0;
}

// Returns a static buffer that is rewritten on every call. The worker uses stk_server_in with its
// own buffer instead.
const char *stk_server(void)
{
    static char buf[300];
    stk_server_in(buf, sizeof buf);
    return buf;
}

// Reports, packages and tokens travel over https; plain http only to this computer.
static bool stk_server_allowed(const char *url)
{
    if (strncasecmp(url, "https://", 8) == 0) return true;
    if (strncasecmp(url, "http://", 7) != 0) return false;
    const char *host = url + 7;
    size_t n = strcspn(host, "/?#");
    std::string h(host, n);
    size_t at = h.rfind('@');
    // Any user part ("…@host") makes a plain http address unacceptable.
    if (at != std::string::npos) return false;
    // The bracketed IPv6 loopback is accepted alone or followed by a port.
    if (h.rfind("[::1]", 0) == 0) return h.size() == 5 || h[5] == ':';
    h = h.substr(0, h.find(':'));
    for (char &c : h) c = (char)tolower((unsigned char)c);
    if (h == "localhost") return true;
    unsigned a, b, c, d;
    char tail;
    return sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 && d < 256;
}

// True when an answer came; false with the HTTP client's sentence (or the address refused).
static bool stk_post(const char *path, const void *body, size_t len, const char *type, ai_http_resp *resp, char *err,
                 size_t size)
{
    *resp = ai_http_resp();
    char server[300], url[400];
    stk_server_in(server, sizeof server);
    snprintf(url, sizeof url, "%s%s", server, path);
    if (!stk_server_allowed(url)) {
        snprintf(err, size, "the support service's address %.200s is refused: reports travel only over https "
                            "(plain http only to this computer)", server);
        return false;
    }
    // Sends with no extra headers. When this returns true, the caller must free resp.
    return ai_http_request_raw("POST", url, nullptr, body, len, type, stk_timeout_s, nullptr, resp, err, size);
}

// Turns an unsuccessful answer into one sentence. For 429 the wait comes from the Retry-After
// header, then from the body's retry_after when it lies in [1, 1e6), else 60. Header 0 with body
// 12.5 gives "12 s".
static void stk_answer_err(const ai_http_resp *r, char *err, size_t size)
{
    char perr[80];
    json_node *root = r->body ? json_parse(r->body, perr, sizeof perr) : nullptr;
    if (r->status == 429) {
        double body_after = json_num(json_get(root, "retry_after"), 0);
        int after = r->retry_after > 0 ? r->retry_after : body_after >= 1 && body_after < 1e6 ? (int)body_after : 60;
        snprintf(err, size, "rate_limited: too many reports from here - try again in %d s", after);
    } else if (r->status == 413)
        snprintf(err, size, "too_large: the attachments are too large - keep it as a file and upload it on the "
                            "website's support page");
    else if (json_node *e = json_get(root, "error"); e && e->kind == JSON_STRING && e->text[0]) {
        char said[301];
        stk_cut_utf8(said, sizeof said, e->text, 300);
        snprintf(err, size, "%s (HTTP %d)", said, r->status);
    } else snprintf(err, size, "the support service answered HTTP %d", r->status);
    json_free(root);
}

struct stk_form_part {
    const char *name, *filename, *type;
    const char *data;
    size_t len;
};

// Writes "----ferrowvale-" and then `bytes` bytes in hex (24 hex characters for 12 bytes). If
// random bytes fail, fixed bytes shifted by the attempt number stand in, so each retry gives a
// different boundary.
static void stk_draw_boundary(char *out, size_t size, int bytes, int attempt)
{
    unsigned char b[12];
    if (!plat_random(b, (size_t)bytes)) {
        memset(b, 0x5a, sizeof b);
        for (int k = 0; attempt && k < bytes; k++) b[k] = (unsigned char)(b[k] + attempt * 37 + k * 11);
    }
    int n = snprintf(out, size, "----ferrowvale-");
    // Stops adding hex digits when fewer than three bytes are left in out.
    for (int k = 0; k < bytes && n + 2 < (int)size; k++) n += snprintf(out + n, size - (size_t)n, "%02x", b[k]);
}

// True when any part's data contains the boundary. Such a body would be split wrongly by the
// receiver.
static bool stk_occurs(const stk_form_part *p, int n, const char *boundary)
{
    size_t bl = strlen(boundary);
    for (int k = 0; k < n; k++)
        if (p[k].len >= bl && memmem(p[k].data, p[k].len, boundary, bl)) return true;
    return false;
}

// The body, or false when memory ran out: it is never sent incomplete.
static bool stk_form(const stk_form_part *p, int n, int bytes, std::string &body, char *type, size_t type_size)
{
    char boundary[64];
    int attempt = 0;
    // Draws up to 32 boundaries until one appears in no part. If the last one still appears, the
    // body is refused rather than sent ambiguous.
    do stk_draw_boundary(boundary, sizeof boundary, bytes, attempt);
    while (stk_occurs(p, n, boundary) && ++attempt < 32);
    if (stk_occurs(p, n, boundary)) return false;
    snprintf(type, type_size, "multipart/form-data; boundary=%s", boundary);
    try {
        body.clear();
        for (int k = 0; k < n; k++) {
            body += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + p[k].name + "\"";
            if (p[k].filename) body += std::string("; filename=\"") + p[k].filename + "\"";
            body += std::string("\r\nContent-Type: ") + p[k].type + "\r\n\r\n";
            body.append(p[k].data, p[k].len);
            body += "\r\n";
        }
        // The closing delimiter, the boundary followed by "--", ends the multipart body.
        body += std::string("--") + boundary + "--\r\n";
        return true;
    } catch (...) {
        return false;
    }
}

// ---- jobs -------------------------------------------------------------------------------------

// Attachments made for a job in this process's private folder go when it ends.
static void stk_drop_handed(const char *path)
{
    // Removes only paths inside the private folder. The prefix must be followed by '/', and no
    // "/.." may follow it. With private "/p": "/p/x.zip" is removed, while "/px/y" and "/p/../y"
    // are kept.
    const char *mine = plat_private_dir();
    size_t n = mine ? strlen(mine) : 0;
    if (n && path[0] && strncmp(path, mine, n) == 0 && path[n] == '/' && !strstr(path + n, "/.."))
        plat_remove(path);
}

// The caller holds the lock. The new ticket goes to the front; when the list is full the oldest
// (last) is dropped first. An id already stored is left unchanged.
static void stk_add_ticket(const stk_report_t *r, const char *id, const char *token, const char *status)
{
    if (stk_find_ticket(id) >= 0) return;
    if (stk_view_rec.count == STK_MAX_TICKETS) stk_view_rec.count--;
    memmove(&stk_view_rec.tickets[1], &stk_view_rec.tickets[0], (size_t)stk_view_rec.count * sizeof(stk_ticket_t));
    stk_view_rec.count++;
    stk_ticket_t *t = &stk_view_rec.tickets[0];
    *t = stk_ticket_t();
    stk_cut_utf8(t->id, sizeof t->id, id, sizeof t->id);
    stk_cut_utf8(t->token, sizeof t->token, token, sizeof t->token);
    // The title is the first 120 bytes of the report's text, cut on a character boundary.
    stk_cut_utf8(t->title, sizeof t->title, r->text, 120);
    snprintf(t->kind, sizeof t->kind, "%s", stk_kinds[r->kind < 3 ? r->kind : 0]);
    stk_cut_utf8(t->status, sizeof t->status, status && *status ? status : "new", sizeof t->status);
    plat_time_iso(t->updated_at, sizeof t->updated_at, plat_utc());
    t->unread = 0;
}

// Runs on the worker. It builds the report, posts it as multipart, and publishes the outcome under
// the lock. Attachments placed in the private folder are removed at the end, whatever the outcome.
static void stk_job_report(stk_job_t *j)
{
    const stk_report_t *r = &j->report;
    char err[400] = "", kept[1100] = "", id[64] = "", token[128] = "", status[64] = "";
    char *json = stk_report_json(r, j->client_ref);
    size_t bundle_len = 0, shot_len = 0;
    char *bundle = nullptr, *shot = nullptr;
    // built turns false if any named attachment cannot be read. sent needs both an id and a token
    // in the answer.
    bool built = json != nullptr, sent = false;
    if (!json) snprintf(err, sizeof err, "out of memory: the report could not be put together; close other programs and try again");
    else if (r->bundle[0] && !(bundle = stk_read_file(r->bundle, &bundle_len))) {
        snprintf(err, sizeof err, "cannot read %.300s", r->bundle);
        built = false;
    } else if (r->screenshot[0] && !(shot = stk_read_file(r->screenshot, &shot_len))) {
        snprintf(err, sizeof err, "cannot read %.300s", r->screenshot);
        built = false;
    }
    if (built) {
        bool png = strcmp(stk_image_type(r->screenshot), "image/png") == 0;
        stk_form_part p[3];
        int n = 0;
        p[n++] = {"report", nullptr, "application/json", json, strlen(json)};
        if (bundle) p[n++] = {"bundle", "bundle.zip", "application/zip", bundle, bundle_len};
        if (shot) p[n++] = {"screenshot", png ? "screenshot.png" : "screenshot.jpg", stk_image_type(r->screenshot), shot, shot_len};
        std::string body;
        char type[128];
        ai_http_resp resp;
        // 12 random bytes make a 24-hex-character boundary.
        if (!stk_form(p, n, 12, body, type, sizeof type))
            snprintf(err, sizeof err, "out of memory: the report could not be put together; close other programs and try again");
        else if (stk_post("/api/support/report", body.data(), body.size(), type, &resp, err, sizeof err)) {
            if (resp.status != 200) stk_answer_err(&resp, err, sizeof err);
            else {
                char perr[80];
                // An empty body is parsed as "{}", so the missing fields give empty strings and
                // the "no ticket" message.
                json_node *a = json_parse(resp.body && *resp.body ? resp.body : "{}", perr, sizeof perr);
                stk_cut_utf8(id, sizeof id, json_str(json_get(a, "ticket"), ""), sizeof id);
                stk_cut_utf8(token, sizeof token, json_str(json_get(a, "token"), ""), sizeof token);
                stk_cut_utf8(status, sizeof status, json_str(json_get(a, "status"), ""), sizeof status);
                json_free(a);
                sent = id[0] && token[0];
                if (!sent) snprintf(err, sizeof err, "the support service's answer has no ticket");
            }
            ai_http_resp_free(&resp);
        }
        // Any failure after the parts were read (refused address, no answer, HTTP error, no
        // ticket) keeps the report as a ZIP. Its path goes to kept so the user can upload it
        // elsewhere.
        if (!sent && !stk_keep_file(json, bundle, bundle_len, shot, shot_len, r->screenshot, kept, sizeof kept)) kept[0] = 0;
    }
    stk_lock();
    // result is 1 on success and -1 on failure. The ticket list and support.json change only on
    // success.
    if (sent) {
        stk_view_rec.result = 1;
        stk_view_rec.error[0] = stk_view_rec.kept[0] = 0;
        stk_cut_utf8(stk_view_rec.ticket, sizeof stk_view_rec.ticket, id, sizeof stk_view_rec.ticket);
        stk_add_ticket(r, id, token, status);
        stk_store_save();
        stk_recount();
    } else {
        stk_view_rec.result = -1;
        snprintf(stk_view_rec.error, sizeof stk_view_rec.error, "%s", err);
        snprintf(stk_view_rec.kept, sizeof stk_view_rec.kept, "%s", kept);
        stk_view_rec.ticket[0] = 0;
    }
    stk_unlock();
    free(json);
    free(bundle);
    free(shot);
    stk_drop_handed(r->bundle);
    stk_drop_handed(r->screenshot);
}

// Extracts one member into the private folder, never over or through an existing name.
static bool stk_extract(cam_zip_t *z, const char *member, char *path, size_t size)
{
    // The file is named after the member, with 8 hex characters of a fresh reference, in the
    // private folder. A partial file is removed and path emptied on failure.
    int at = cam_zip_find(z, member);
    const char *dir = plat_private_dir();
    if (at < 0 || !dir) return false;
    char msg[200];
    uint64_t len = 0;
    uint8_t *data = cam_zip_read(z, at, &len, 0, msg, sizeof msg);
    if (!data) return false;
    char ref[40];
    stk_client_ref(ref);
    snprintf(path, size, "%.900s/ferrowvale-report-%.8s-%s", dir, ref, member);
    FILE *f = plat_fopen_new(path);
    bool ok = f && fwrite(data, 1, (size_t)len, f) == len;
    if (f) ok = fclose(f) == 0 && ok;
    free(data);
    if (!ok) {
        if (f) plat_remove(path);
        path[0] = 0;
    }
    return ok;
}

// Resends a kept ZIP. It reads report.json back into the job, extracts the attachments into the
// private folder, and hands over to stk_job_report. A stored client_ref is reused, so the resend
// carries the reference the kept file had.
static void stk_job_file(stk_job_t *j)
{
    char err[400] = "", msg[300] = "";
    char *bytes = nullptr;
    size_t len = 0;
    cam_zip_t z = {};
    json_node *rep = nullptr;
    if (!(bytes = stk_read_file(j->file, &len))) snprintf(err, sizeof err, "cannot read %.300s", j->file);
    else if (!cam_zip_open(&z, (const uint8_t *)bytes, len, msg, sizeof msg)) {
        if (msg[0]) snprintf(err, sizeof err, "%s", msg);
        else snprintf(err, sizeof err, "cannot read %.300s", j->file);
    } else {
        int at = cam_zip_find(&z, "report.json");
        uint64_t n = 0;
        msg[0] = 0;
        uint8_t *text = at >= 0 ? cam_zip_read(&z, at, &n, 0, msg, sizeof msg) : nullptr;
        char perr[80];
        if (text) rep = json_parse((const char *)text, perr, sizeof perr);
        free(text);
        // A read error from the archive wins over the generic "holds no report.json" sentence.
        if (at >= 0 && !text && msg[0]) snprintf(err, sizeof err, "%s", msg);
        else if (!rep || rep->kind != JSON_OBJECT) snprintf(err, sizeof err, "%.300s holds no report.json", j->file);
    }
    if (err[0]) {
        json_free(rep);
        cam_zip_close(&z);
        free(bytes);
        stk_lock();
        stk_view_rec.result = -1;
        snprintf(stk_view_rec.error, sizeof stk_view_rec.error, "%s", err);
        stk_unlock();
        return;
    }
    stk_report_t *r = &j->report;
    *r = stk_report_t();
    const char *kind = json_str(json_get(rep, "kind"), "");
    // Any kind other than "howto" or "idea" becomes 0 ("problem").
    r->kind = strcmp(kind, "howto") == 0 ? 1 : strcmp(kind, "idea") == 0 ? 2 : 0;
    stk_cut_utf8(r->text, sizeof r->text, json_str(json_get(rep, "text"), ""), 8000);
    stk_cut_utf8(r->reply_to, sizeof r->reply_to, json_str(json_get(rep, "reply_to"), ""), sizeof r->reply_to);
    r->ai_draft = json_flag(json_get(rep, "ai_draft"), false);
    stk_cut_utf8(r->screen, sizeof r->screen, json_str(json_path(rep, "system.screen"), ""), sizeof r->screen);
    const char *ref = json_str(json_get(rep, "client_ref"), "");
    if (*ref) stk_cut_utf8(j->client_ref, sizeof j->client_ref, ref, sizeof j->client_ref);
    else stk_client_ref(j->client_ref);
    // A bundle that cannot be extracted is left out, and the report is sent without it. The PNG
    // screenshot is tried before the JPEG.
    stk_extract(&z, "bundle.zip", r->bundle, sizeof r->bundle);
    if (!stk_extract(&z, "screenshot.png", r->screenshot, sizeof r->screenshot))
        stk_extract(&z, "screenshot.jpg", r->screenshot, sizeof r->screenshot);
    json_free(rep);
    cam_zip_close(&z);
    free(bytes);
    stk_job_report(j);   // removes the extracted files
}

// Asks about up to 50 unsolved tickets. The request is built under the lock and posted without it,
// and the answer is merged under the lock again. Failures set no error, and nothing is saved.
static void stk_job_status(stk_job_t *)
{
    std::string req = "{\"tickets\":[";
    int n = 0;
    stk_lock();
    for (int k = 0; k < stk_view_rec.count && n < 50; k++) {
        const stk_ticket_t *t = &stk_view_rec.tickets[k];
        if (strcmp(t->status, "solved") == 0) continue;
        req += n++ ? "," : "";
        req += "{\"id\":" + stk_json_text(t->id) + ",\"token\":" + stk_json_text(t->token) + "}";
    }
    stk_unlock();
    req += "]}";
    // With no open ticket nothing is sent. stk_run still clears busy afterwards.
    if (!n) return;
    ai_http_resp resp;
    char err[400];
    if (!stk_post("/api/support/status", req.data(), req.size(), "application/json", &resp, err, sizeof err)) return;
    if (resp.status == 200) {
        char perr[80];
        json_node *a = json_parse(resp.body && *resp.body ? resp.body : "{}", perr, sizeof perr);
        json_node *list = json_get(a, "tickets");
        stk_lock();
        for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++) {
            json_node *e = json_at(list, i);
            const char *id = json_str(json_get(e, "id"), "");
            // Answers for ids not stored here are ignored. Only fields present with the right JSON
            // type replace the stored ones.
            for (int k = 0; *id && k < stk_view_rec.count; k++) {
                stk_ticket_t *t = &stk_view_rec.tickets[k];
                if (strcmp(t->id, id) != 0) continue;
                if (const char *title = json_str(json_get(e, "title"), ""); *title)
                    stk_cut_utf8(t->title, sizeof t->title, title, 120);
                if (json_node *s = json_get(e, "status"); s && s->kind == JSON_STRING)
                    stk_cut_utf8(t->status, sizeof t->status, s->text, sizeof t->status);
                if (json_node *u = json_get(e, "updated_at"); u && u->kind == JSON_STRING)
                    stk_cut_utf8(t->updated_at, sizeof t->updated_at, u->text, sizeof t->updated_at);
                if (json_node *u = json_get(e, "unread"); u && u->kind == JSON_NUMBER)
                    t->unread = u->number > 0 && u->number < 1e6 ? (int32_t)u->number : 0;
            }
        }
        stk_store_save();
        stk_recount();
        stk_unlock();
        json_free(a);
    }
    ai_http_resp_free(&resp);
}

// support-threads.json: the fetched ticket's thread first, then the kept threads of other stored tickets.
static void stk_threads_save(const char *id, const json_node *messages)
{
    char path[1200], err[200];
    if (!stk_state_file(path, sizeof path, "support-threads.json")) return;
    jb_buf b = {};
    jb_puts(&b, "{\"threads\":{\n");
    jb_str(&b, id);
    jb_puts(&b, ":");
    jb_json(&b, messages);
    json_node *old = plat_file_exists(path) ? json_load(path, err, sizeof err) : nullptr;
    json_node *threads = json_get(old, "threads");
    for (size_t k = 0; threads && threads->kind == JSON_OBJECT && k < threads->count; k++) {
        const char *key = threads->keys[k];
        if (strcmp(key, id) == 0 || stk_find_ticket(key) < 0) continue;
        jb_puts(&b, ",\n");
        jb_str(&b, key);
        jb_puts(&b, ":");
        jb_json(&b, threads->items[k]);
    }
    jb_puts(&b, "\n}}\n");
    json_free(old);
    char *text = jb_take(&b);
    if (text) stk_write_whole(path, text);
    free(text);
}

// Fetches one ticket's messages. The previous thread text is always cleared and thread_id set, so
// the window knows which ticket a failure belongs to.
static void stk_job_thread(stk_job_t *j)
{
    std::string req = "{\"id\":" + stk_json_text(j->ticket) + ",\"token\":" + stk_json_text(j->token) + "}";
    ai_http_resp resp;
    char err[400] = "";
    bool answered = stk_post("/api/support/thread", req.data(), req.size(), "application/json", &resp, err, sizeof err);
    if (answered && resp.status != 200) stk_answer_err(&resp, err, sizeof err);
    stk_lock();
    free(stk_view_rec.thread);
    stk_view_rec.thread = nullptr;
    snprintf(stk_view_rec.thread_id, sizeof stk_view_rec.thread_id, "%s", j->ticket);
    if (answered && resp.status == 200) {
        char perr[80];
        json_node *a = json_parse(resp.body && *resp.body ? resp.body : "{}", perr, sizeof perr);
        json_node *messages = json_get(a, "messages");
        // On success the messages are kept as JSON text in thread and saved, and the ticket's
        // unread count is reset. An answer without "messages" only clears the error.
        if (messages) {
            jb_buf b = {};
            jb_json(&b, messages);
            stk_view_rec.thread = jb_take(&b);
            stk_threads_save(j->ticket, messages);
            int k = stk_find_ticket(j->ticket);
            if (k >= 0) stk_view_rec.tickets[k].unread = 0;
            stk_store_save();
            stk_recount();
        }
        stk_view_rec.error[0] = 0;
        json_free(a);
    } else snprintf(stk_view_rec.error, sizeof stk_view_rec.error, "%s", err);
    stk_unlock();
    if (answered) ai_http_resp_free(&resp);
}

// Posts a reply with optional attachments, using a 6-byte (12-hex-character) boundary. A
// successful reply moves a solved ticket back to "in_progress" until the next status poll says
// otherwise.
static void stk_job_reply(stk_job_t *j)
{
    std::string reply = "{\"id\":" + stk_json_text(j->ticket) + ",\"token\":" + stk_json_text(j->token) +
                        ",\"text\":" + stk_json_text(j->text ? j->text : "") + ",\"client_ref\":" + stk_json_text(j->client_ref) + "}";
    size_t bundle_len = 0, shot_len = 0;
    // Empty attachment paths give null buffers, so those parts are simply left out.
    char *bundle = stk_read_file(j->report.bundle, &bundle_len), *shot = stk_read_file(j->report.screenshot, &shot_len);
    stk_form_part p[3];
    int n = 0;
    p[n++] = {"reply", nullptr, "application/json", reply.data(), reply.size()};
    if (bundle) p[n++] = {"bundle", "bundle.zip", "application/zip", bundle, bundle_len};
    if (shot) p[n++] = {"screenshot", "screenshot.jpg", stk_image_type(j->report.screenshot), shot, shot_len};
    std::string body;
    char type[128], err[400] = "";
    ai_http_resp resp = ai_http_resp();
    bool ok = false;
    if (!stk_form(p, n, 6, body, type, sizeof type))
        snprintf(err, sizeof err, "out of memory: the reply could not be put together; close other programs and try again");
    else if (stk_post("/api/support/reply", body.data(), body.size(), type, &resp, err, sizeof err)) {
        ok = resp.status == 200;
        if (!ok) stk_answer_err(&resp, err, sizeof err);
        ai_http_resp_free(&resp);
    }
    free(bundle);
    free(shot);
    stk_lock();
    // The ticket is recorded whatever the outcome, so the window can show the result against it.
    snprintf(stk_view_rec.ticket, sizeof stk_view_rec.ticket, "%s", j->ticket);
    if (ok) {
        stk_view_rec.result = 1;
        stk_view_rec.error[0] = 0;
        for (int k = 0; k < stk_view_rec.count; k++)
            if (strcmp(stk_view_rec.tickets[k].id, j->ticket) == 0 && strcmp(stk_view_rec.tickets[k].status, "solved") == 0)
                snprintf(stk_view_rec.tickets[k].status, sizeof stk_view_rec.tickets[k].status, "in_progress");
        stk_store_save();
    } else {
        stk_view_rec.result = -1;
        snprintf(stk_view_rec.error, sizeof stk_view_rec.error, "%s", err);
    }
    stk_unlock();
    stk_drop_handed(j->report.bundle);
    stk_drop_handed(j->report.screenshot);
}

// Thread entry: runs one job, then frees it. busy is cleared last, under the lock, with a release
// store, after all of the job's results are in place.
static void stk_run(void *arg)
{
    plat_thread_name("support");
    auto *j = (stk_job_t *)arg;
    switch (j->type) {
    case STK_JOB_REPORT: stk_job_report(j); break;
    case STK_JOB_FILE: stk_job_file(j); break;
    case STK_JOB_STATUS: stk_job_status(j); break;
    case STK_JOB_THREAD: stk_job_thread(j); break;
    case STK_JOB_REPLY: stk_job_reply(j); break;
    default: break;
    }
    free(j->text);
    free(j);
    stk_lock();
    stk_view_rec.revision++;
    stk_view_rec.busy.store(false, std::memory_order_release);
    stk_unlock();
}

static void stk_job_free(stk_job_t *j)
{
    if (j) free(j->text);
    free(j);
}

// Only one job at a time. busy is set under the lock before the thread starts, so a second call is
// refused and its job freed. On a start failure busy is reset; otherwise the thread owns j.
static bool stk_start(stk_job_t *j)
{
    stk_lock();
    if (stk_view_rec.busy.load(std::memory_order_relaxed)) {
        stk_unlock();
        stk_job_free(j);
        return false;
    }
    stk_view_rec.revision++;
    stk_view_rec.busy.store(true, std::memory_order_relaxed);
    stk_unlock();
    // The previous worker has already cleared busy, so this join only reaps its thread before the
    // handle is overwritten.
    if (stk_worker) plat_thread_join(stk_worker);
    stk_worker = plat_thread_try(stk_run, j);
    if (stk_worker) return true;
    stk_lock();
    stk_view_rec.busy.store(false, std::memory_order_release);
    stk_view_rec.revision++;
    stk_unlock();
    stk_job_free(j);
    return false;
}

static stk_job_t *stk_job_new(int type)
{
    // calloc leaves every text empty and text null, which stk_job_free and the jobs rely on.
    auto *j = (stk_job_t *)calloc(1, sizeof(stk_job_t));
    if (j) j->type = type;
    return j;
}

// ---- operations -------------------------------------------------------------------------------

bool stk_send(const stk_report_t *report)
{
    // A report needs text. The report is copied into the job, so the caller's struct may change
    // afterwards.
    if (!report || !report->text[0]) return false;
    stk_job_t *j = stk_job_new(STK_JOB_REPORT);
    if (!j) return false;
    j->report = *report;
    // Forces a terminator at the end of the copied text, in case the caller's buffer was full.
    j->report.text[sizeof j->report.text - 1] = 0;
    stk_client_ref(j->client_ref);
    return stk_start(j);
}

bool stk_send_file(const char *path)
{
    if (!path || !*path) return false;
    stk_job_t *j = stk_job_new(STK_JOB_FILE);
    if (!j) return false;
    snprintf(j->file, sizeof j->file, "%s", path);
    return stk_start(j);
}

bool stk_status(void)
{
    // The poll time is set before checking for open tickets. Even when nothing is sent, stk_due
    // waits the full interval again.
    stk_last_poll = plat_now();
    stk_lock();
    int open = 0;
    for (int k = 0; k < stk_view_rec.count; k++) open += strcmp(stk_view_rec.tickets[k].status, "solved") != 0;
    stk_unlock();
    if (!open) return false;
    stk_job_t *j = stk_job_new(STK_JOB_STATUS);
    return j && stk_start(j);
}

// Copies the ticket's id and token into a new job; null when no ticket has that id.
static stk_job_t *stk_ticket_job(int type, const char *id)
{
    // The id and token are copied under the lock, so later changes to the list do not affect the
    // job.
    if (!id || !*id) return nullptr;
    stk_lock();
    int k = stk_find_ticket(id);
    stk_job_t *j = k >= 0 ? stk_job_new(type) : nullptr;
    if (j) {
        snprintf(j->ticket, sizeof j->ticket, "%s", stk_view_rec.tickets[k].id);
        snprintf(j->token, sizeof j->token, "%s", stk_view_rec.tickets[k].token);
    }
    stk_unlock();
    return j;
}

bool stk_thread(const char *id)
{
    stk_job_t *j = stk_ticket_job(STK_JOB_THREAD, id);
    return j && stk_start(j);
}

bool stk_reply(const char *id, const char *text, const char *bundle, const char *screenshot)
{
    // Empty text is refused. The text is duplicated into the job and freed by stk_run or
    // stk_job_free; empty attachment paths mean no attachment.
    if (!text || !*text) return false;
    stk_job_t *j = stk_ticket_job(STK_JOB_REPLY, id);
    if (!j) return false;
    j->text = strdup(text);
    if (!j->text) {
        stk_job_free(j);
        return false;
    }
    snprintf(j->report.bundle, sizeof j->report.bundle, "%s", bundle ? bundle : "");
    snprintf(j->report.screenshot, sizeof j->report.screenshot, "%s", screenshot ? screenshot : "");
    stk_client_ref(j->client_ref);
    return stk_start(j);
}

// True only when a ticket is unsolved, no job is running, and at least stk_poll_every seconds have
// passed since the last stk_status.
bool stk_due(double now)
{
    stk_lock();
    bool open = false;
    for (int k = 0; k < stk_view_rec.count && !open; k++) open = strcmp(stk_view_rec.tickets[k].status, "solved") != 0;
    bool due = open && !stk_view_rec.busy.load(std::memory_order_relaxed) && now - stk_last_poll >= stk_poll_every;
    stk_unlock();
    return due;
}

void stk_reload(void)
{
    // Joins any running worker first, so no job writes into the record while it is reloaded. The
    // last-poll time is reset so the next stk_due can poll at once.
    if (stk_worker) plat_thread_join(stk_worker);
    stk_worker = nullptr;
    stk_lock();
    stk_store_load();
    stk_view_rec.result = 0;
    stk_view_rec.ticket[0] = stk_view_rec.error[0] = stk_view_rec.kept[0] = stk_view_rec.thread_id[0] = 0;
    free(stk_view_rec.thread);
    stk_view_rec.thread = nullptr;
    stk_view_rec.revision++;
    stk_unlock();
    stk_last_poll = -1e9;
}
