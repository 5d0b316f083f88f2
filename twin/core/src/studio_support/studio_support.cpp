// Diagnostics package: collects the entries of the file a user may hand to support, in memory,
// with the settings and the audit records scrubbed of personal data and the machines listed
// without their names; the window writes them into a ZIP. Also the texts of its dialog.
#include "studio_support/studio_support.h"
#include "studio_support/studio_about.h"
#include "studio_support/studio_crash.h"

#include "board/ctl.h"
#include "board/imp.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "prog/progstore.h"
#include "session/machines.h"
#include "session/world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

struct ssp_list_t {
    ssp_entry_t *items;
    int count, cap;
};

// Takes `data` over; an entry that cannot be held is dropped with it.
static void ssp_add(ssp_list_t *l, const char *name, char *data, uint64_t size)
{
    // A null `data` means the caller's allocation or read already failed, so there is nothing to
    // take over and no entry is made.
    if (!data) return;
    // The array doubles from 32 slots; on a failed realloc the old array and its entries stay
    // valid and only this entry is lost.
    if (l->count == l->cap) {
        int cap = l->cap ? l->cap * 2 : 32;
        auto *grown = (ssp_entry_t *)realloc(l->items, (size_t)cap * sizeof(ssp_entry_t));
        if (!grown) {
            free(data);
            return;
        }
        l->items = grown, l->cap = cap;
    }
    ssp_entry_t *e = &l->items[l->count++];
    // The name is cut to fit `e->name`; it is copied, while the data pointer is stored as given
    // and freed later by ssp_free.
    snprintf(e->name, sizeof e->name, "%s", name);
    e->data = data, e->size = size;
}

static void ssp_add_text(ssp_list_t *l, const char *name, const std::string &text)
{
    // The copy keeps the terminating zero, but the size recorded excludes it. If malloc fails,
    // ssp_add receives null and drops the entry.
    char *copy = (char *)malloc(text.size() + 1);
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    ssp_add(l, name, copy, text.size());
}

// A regular file, or its last `tail` bytes (0: all); *cut tells whether exactly that many were read.
static char *ssp_read(const char *path, uint64_t tail, uint64_t *size, bool *cut)
{
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return nullptr;
    fseeko(f, 0, SEEK_END);
    off_t len = ftello(f);
    // Reading starts `tail` bytes before the end only when a tail is asked for and the file is
    // longer. For example, a length of 100 with a tail of 30 starts at 70 and wants 30 bytes; a
    // tail of 0 starts at 0.
    off_t from = tail && (uint64_t)len > tail ? len - (off_t)tail : 0;
    if (len < 0 || fseeko(f, from, SEEK_SET) != 0) {
        fclose(f);
        return nullptr;
    }
    size_t want = (size_t)(len - from);
    char *data = (char *)malloc(want + 1);
    size_t got = data ? fread(data, 1, want, f) : 0;
    fclose(f);
    // A short read is treated like a failure, so callers get either the whole wanted range or
    // null.
    if (!data || got != want) {
        free(data);
        return nullptr;
    }
    // The extra zero byte lets the log scrubber walk the data as one C string; `*size` still
    // counts only the file's bytes.
    data[got] = 0;
    *size = got;
    if (cut) *cut = tail && got == tail;
    return data;
}

// ---- README -------------------------------------------------------------------------------------

static const int ssp_parts[] = {0, 1, 2, 3, 5};

static const char *ssp_readme_line(int part)
{
    // Any part number other than 0 to 3 falls to the work text, which is the part numbered 5.
    switch (part) {
    case 0: return "about.txt                 the version information (Help > About)";
    case 1: return "settings.txt              the settings in force; keys, tokens and passwords as ***, paths replaced";
    case 2: return "machine-archive.json      the machine archive; machines.txt the machines (their names left out);\n"
                   "  controller-settings.txt the controller's settings read from its flash; controller-flash.bin that flash";
    case 3: return "log/                      the audit log of the last 7 days, each record scrubbed; crash/ the reports of\n"
                   "                          unexpected ends";
    default: return "work/                     the program loaded and the setup (the user's part data)";
    }
}

// Every line of a part's README text, indented.
static void ssp_readme_part(std::string *t, int part)
{
    const char *s = ssp_readme_line(part);
    // Each newline-separated piece is emitted on its own line with a two-space indent. Part 2, for
    // example, yields two indented lines, and its second piece keeps its own leading spaces.
    while (*s) {
        const char *end = strchr(s, '\n');
        size_t n = end ? (size_t)(end - s) : strlen(s);
        *t += "  " + std::string(s, n) + "\n";
        s += n + (end ? 1 : 0);
    }
}

static std::string ssp_readme(unsigned mask)
{
    char head[400], now[64];
    plat_time_iso(now, sizeof now, plat_utc());
    snprintf(head, sizeof head, "%s - diagnostics information\nMade %s by %s %s (build %s)\n", "Ferrowvale Studio", now,
             "Ferrowvale Studio", sab_version(), sab_build());
    std::string t = head;
    // Ticked parts are listed under "In it" and every other offered part under "Left out", so each
    // part appears exactly once.
    t += "Saved where the user chose. The program sends nothing anywhere.\n\nIn it:\n";
    for (int p : ssp_parts)
        if (mask & (1u << p)) ssp_readme_part(&t, p);
    t += "\nLeft out (not ticked):\n";
    for (int p : ssp_parts)
        if (!(mask & (1u << p))) ssp_readme_part(&t, p);
    t += "\nScrubbed in the logs and texts: paths and file names, e-mail addresses, fingerprints, G-code,\n"
         "the AI panel's messages, the operator's and the machines' names.\n";
    return t;
}

// ---- settings and machines ------------------------------------------------------------------------

static std::string ssp_settings(void)
{
    std::string t = "# the settings in force (keys, tokens and passwords as ***; paths and file names replaced)\n";
    char key[64], value[2048], scrubbed[2048];
    for (int i = 0; i < prefs_count(); i++) {
        // A row that cannot be read into these buffers, or that has an empty value, is left out of
        // the text.
        if (!prefs_at(i, key, sizeof key, value, sizeof value) || !value[0]) continue;
        char err[80];
        json_node *v = json_parse(value, err, sizeof err);
        bool is_string = v && v->kind == JSON_STRING;
        if (prefs_secret(key)) {
            // A secret key shows "***" for any value except an empty JSON string, which is shown
            // as "" so that an unset key can be told from a set one.
            t += std::string(key) + " = " + (is_string && !v->text[0] ? "\"\"" : "***") + "\n";
        } else if (is_string) {
            // String values are scrubbed as decoded text and then re-encoded with jb_str, so the
            // quotes and escapes stay valid. Other values, such as numbers, arrays or unparsable
            // text, are scrubbed as their raw stored form.
            scr_scrub_text(v->text, scrubbed, sizeof scrubbed);
            jb_buf b = {};
            jb_str(&b, scrubbed);
            t += std::string(key) + " = " + (b.text ? b.text : "\"\"") + "\n";
            jb_free(&b);
        } else {
            scr_scrub_text(value, scrubbed, sizeof scrubbed);
            t += std::string(key) + " = " + scrubbed + "\n";
        }
        json_free(v);
    }
    return t;
}

static std::string ssp_machines(void)
{
    std::string t = "# the machines (the names the user gave them left out)\n";
    const mach_t *cur = mach_current();
    t += std::string("current: ") + (cur ? cur->id : "default") + "\n";
    char line[400], saved[64];
    for (int i = 0; i < mach_count(); i++) {
        const mach_t *m = mach_at(i);
        if (!m) continue;
        // A machine with no saved world, or one whose lookup gives an empty stamp, shows "-", as
        // an empty creation time does.
        bool has = mach_world_saved(m->id, saved, sizeof saved) && saved[0];
        snprintf(line, sizeof line, "%s  model %s  created %s  world saved %s\n", m->id, m->model,
                 m->created[0] ? m->created : "-", has ? saved : "-");
        t += line;
    }
    t += std::string("controller: ") + ctl_engine_name() + "\n";
    return t;
}

static void ssp_controller(ssp_list_t *l)
{
    const char *image = world_eeprom();
    uint64_t size = 0;
    // The flash image is read whole. When there is no path or the read gives nothing, neither the
    // settings text nor the flash entry is added.
    char *bytes = image ? ssp_read(image, 0, &size, nullptr) : nullptr;
    if (!bytes || size == 0) {
        free(bytes);
        return;
    }
    std::string t;
    if (twin_engine == 1) {
        t = "# the Ferrowvale kernel's flash, read by a kernel of its own: $I, $$, $#, $N\n";
        // The kernel writes its settings text into this buffer. On failure the buffer is reset to
        // empty, so only the explanatory line follows the header.
        std::vector<char> text(65536);
        if (!kn_twin_settings_text((const uint8_t *)bytes, (size_t)size, text.data(), text.size())) {
            t += "(the kernel did not start from this image)\n";
            text[0] = 0;
        }
        t += text.data();
    } else {
        t = "# the other firmware's flash: not read by this build (the image itself is in the zip)\n";
    }
    ssp_add_text(l, "controller-settings.txt", t);
    // The raw bytes are handed over to the list here, so they are not freed in this function.
    ssp_add(l, "controller-flash.bin", bytes, size);
}

// ---- logs and crash reports -----------------------------------------------------------------------

struct ssp_days_t {
    char first[16];
    std::vector<std::string> names;
};

static void ssp_find_day(const char *name, long long, void *user)
{
    auto *d = (ssp_days_t *)user;
    size_t n = strlen(name);
    // A name must have exactly 22 characters: "audit-", a 10-character date at bytes 6 to 15, and
    // ".jsonl".
    if (n != 22 || strncmp(name, "audit-", 6) != 0 || strcmp(name + 16, ".jsonl") != 0) return;
    // The date in the name is compared as a string with the cutoff date. Because both are
    // zero-padded year-month-day, string order matches date order, and the cutoff day itself is
    // kept.
    if (strncmp(name + 6, d->first, 10) >= 0) d->names.push_back(name);
}

static void ssp_logs(ssp_list_t *l)
{
    const char *dir = audit_dir();
    if (!dir) return;
    ssp_days_t days;
    // The cutoff is that many seconds before now, converted to a local calendar date to match how
    // the log files are named.
    time_t first = (time_t)plat_utc() - 518400;
    struct tm local;
    localtime_r(&first, &local);
    strftime(days.first, sizeof days.first, "%Y-%m-%d", &local);
    plat_list_dir(dir, ssp_find_day, &days);
    // Sorting by name puts the days in date order, whatever order plat_list_dir reported them in.
    std::sort(days.names.begin(), days.names.end());
    std::vector<char> line(65536);
    for (auto &name : days.names) {
        uint64_t size = 0;
        bool cut = false;
        // Only the last 25165824 bytes of a day's log are read. When the read was cut, the first
        // line may be a partial record and is skipped below.
        char *text = ssp_read((std::string(dir) + "/" + name).c_str(), 25165824, &size, &cut);
        if (!text) continue;
        char *s = text;
        // When the cut data has no newline at all, `s` points at the terminator and the whole read
        // is skipped.
        if (cut) s = strchr(text, '\n') ? strchr(text, '\n') + 1 : text + size;
        jb_buf out = {};
        // Scrubbed records are shorter than the originals: one block, no copying as it grows.
        out.text = (char *)malloc(size + 1);
        out.cap = out.text ? size + 1 : 0;
        if (out.text) out.text[0] = 0;
        while (*s) {
            char *end = strchr(s, '\n');
            char *next = end ? end + 1 : s + strlen(s);
            if (end) *end = 0;
            size_t n = strlen(s);
            // CRLF endings are reduced to LF. Lines of two characters or fewer after that are
            // dropped instead of scrubbed.
            if (n && s[n - 1] == '\r') s[--n] = 0;
            if (n > 2) {
                // Each record is scrubbed into the shared 65536-byte line buffer, and only the
                // returned length is appended to the output.
                size_t w = scr_scrub_line(s, line.data(), line.size());
                jb_put(&out, line.data(), w);
                jb_puts(&out, "\n");
            }
            s = next;
        }
        free(text);
        // The length is taken before jb_take, which hands over the buffer that becomes the entry's
        // data.
        size_t len = out.len;
        ssp_add(l, ("log/" + name).c_str(), jb_take(&out), len);
    }
}

static void ssp_find_crash(const char *name, long long, void *user)
{
    size_t n = strlen(name);
    // Only names of at least 10 characters that start with "crash-" and end in ".txt" or ".raw"
    // are collected, and they are kept in listing order.
    if (n < 10 || strncmp(name, "crash-", 6) != 0) return;
    if (strcmp(name + n - 4, ".txt") != 0 && strcmp(name + n - 4, ".raw") != 0) return;
    ((std::vector<std::string> *)user)->push_back(name);
}

static void ssp_crashes(ssp_list_t *l)
{
    std::vector<std::string> names;
    const char *dir = scr_dir();
    plat_list_dir(dir, ssp_find_crash, &names);
    for (auto &name : names) {
        uint64_t size = 0;
        // Each report contributes at most its last 1048576 bytes; unlike the logs, no partial
        // first line is trimmed. A failed read gives null, which ssp_add skips.
        char *data = ssp_read((std::string(dir) + "/" + name).c_str(), 1048576, &size, nullptr);
        ssp_add(l, ("crash/" + name).c_str(), data, size);
    }
}

// ---- work -----------------------------------------------------------------------------------------

// "work/" and the program's last name component, with only safe bytes and no leading dot.
static std::string ssp_work_name(const char *name)
{
    const char *base = name ? name : "";
    // Everything up to the last slash or backslash is dropped, so both kinds of path separator
    // reduce to the bare name.
    for (const char *p = base; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::string safe;
    for (const char *p = base; *p; p++) {
        unsigned char c = (unsigned char)*p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        // Only ASCII letters, digits, '.', '_' and '-' survive, and dots are dropped until some
        // other character has been kept. For example, "C:\jobs\.part#1.nc" becomes
        // "work/part1.nc". A name with nothing left falls back to "program.nc".
        if (ok && !(c == '.' && safe.empty())) safe += (char)c;
    }
    return "work/" + (safe.empty() ? std::string("program.nc") : safe);
}

static void ssp_work_entries(ssp_list_t *l, const ssp_work *w)
{
    if (w->program_text) ssp_add_text(l, ssp_work_name(w->program_name).c_str(), w->program_text);
    // An empty setup text adds no entry, while a present program text is added even when it is
    // empty.
    if (w->setup_json && *w->setup_json) ssp_add_text(l, "work/setup.json", w->setup_json);
}

int ssp_collect(unsigned mask, const ssp_work *work, ssp_entry_t **out)
{
    ssp_list_t l = {};
    // README.txt is always the first entry, whatever the mask, so the count returned is at least
    // one unless that allocation failed.
    ssp_add_text(&l, "README.txt", ssp_readme(mask));
    if (mask & 1) ssp_add_text(&l, "about.txt", sab_copy(work && work->display ? work->display : ""));
    if (mask & 2) ssp_add_text(&l, "settings.txt", ssp_settings());
    if (mask & 4) {
        if (work && work->archive && *work->archive) ssp_add_text(&l, "machine-archive.json", work->archive);
        ssp_add_text(&l, "machines.txt", ssp_machines());
        ssp_controller(&l);
    }
    if (mask & 8) {
        ssp_logs(&l);
        ssp_crashes(&l);
    }
    // The user's part data is added only when bit 32 is ticked and a work record is given. Every
    // other part works without `work`.
    if ((mask & 32) && work) ssp_work_entries(&l, work);
    *out = l.items;
    return l.count;
}

void ssp_free(ssp_entry_t *entries, int count)
{
    if (!entries) return;
    // Entries dropped in ssp_add were never stored, so every data pointer here is one the list
    // took over.
    for (int i = 0; i < count; i++) free(entries[i].data);
    free(entries);
}

// ---- texts and paths ------------------------------------------------------------------------------

const char *ssp_part_text(int part)
{
    switch (part) {
    case 0: return i18n_gettext("diagnostics", "Version, system, graphics card and renderer, language and units");
    case 1: return i18n_gettext("diagnostics", "Settings (interface, display, the AI's switches; not the AI services' keys)");
    case 2: return i18n_gettext("diagnostics", "The machine archive and the $ settings");
    case 3: return i18n_gettext("diagnostics", "The run log of the last 7 days and the reports of unexpected ends");
    case 5: return i18n_gettext("diagnostics", "The program and the setup now");
    default: return "";
    }
}

const char *ssp_part_note(int part)
{
    switch (part) {
    case 3: return i18n_gettext("diagnostics", "(paths, file names, programs and AI conversations removed)");
    case 5: return i18n_gettext("diagnostics", "(your part data: not included by default)");
    default: return "";
    }
}

// Every offered part is ticked by default except part 5, the user's part data.
bool ssp_part_default(int part) { return part != 5; }

const char *ssp_text(int kind)
{
    switch (kind) {
    case 0: return i18n_gettext("diagnostics", "Collect diagnostics information");
    case 1: return i18n_gettext("diagnostics", "Save the diagnostics information as one file");
    case 2: return i18n_gettext("diagnostics", "You can open it and look before you send it to support. Nothing is sent by itself.");
    case 3: return i18n_gettext("diagnostics", "Browse…");
    case 4: return i18n_gettext("diagnostics", "Cancel");
    case 5: return i18n_gettext("diagnostics", "Save to file");
    case 6: return i18n_gettext("diagnostics", "Save the diagnostics information");
    case 7: return i18n_gettext("diagnostics", "Zip files (*.zip)|*.zip");
    // TRANSLATORS: %s is the saved file's path.
    case 8: return i18n_gettext("diagnostics", "Diagnostics information saved: %s");
    // TRANSLATORS: %s says why the file could not be written.
    case 9: return i18n_gettext("diagnostics", "The diagnostics file could not be written: %s");
    default: return "";
    }
}

bool ssp_reports_dir(char *buf, size_t size, bool make)
{
    return make ? progstore_reports_dir(buf, size) : progstore_reports_where(buf, size);
}

void ssp_default_path(char *buf, size_t size)
{
    char dir[1200];
    // When no reports location can be given, the file goes into the platform's temporary folder.
    if (!progstore_reports_where(dir, sizeof dir)) snprintf(dir, sizeof dir, "%s", plat_temp_dir());
    time_t now = (time_t)plat_utc();
    struct tm t;
    localtime_r(&now, &t);
    // The file name uses the translated word "diagnostics" and the local time, zero-padded, with
    // hour and minute run together and no seconds.
    snprintf(buf, size, "%s/%s-%04d-%02d-%02d-%02d%02d.zip", dir, i18n_gettext("diagnostics", "diagnostics"),
             t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
}
