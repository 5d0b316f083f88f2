// Files and programs on the controller: the "$F" family of commands over the board's optional
// file system, and the line sources that feed a channel from a file or the O-word store.
// A board without a file system answers every file command with error 3.
#include "kn_file.h"

#include <string.h>

#include "kn_channel.h"
#include "kn_error.h"
#include "kn_oword.h"
#include "kn_proto.h"
#include "kn_settings_list.h"
#include "kn_state.h"
#include "kn_text.h"
#include "kn_tick.h"

namespace {

// PATH_MAX_LEN bounds working and listed directories, FULL_PATH holds a resolved command path, and
// NAME_SIZE holds one directory entry name. LIST_ROOM and DUMP_ROOM are the free output space a
// job needs before writing its next piece.
enum { PATH_MAX_LEN = 64, FULL_PATH = 112, NAME_SIZE = 48, LIST_ROOM = 160, DUMP_ROOM = 132 };
// These bits go into the listing job's state[0].
enum { LIST_HIER = 1, LIST_ALL = 2 };

const kn_port *port(const kn_kernel *k) { return k->port; }
void *user(const kn_kernel *k) { return k->port->user; }

bool mounted(kn_kernel *k)
{
    uint32_t a, b;
    // A board without fs_control counts as always mounted. Request 0 asks whether the file system
    // is mounted.
    return !port(k)->fs_control || port(k)->fs_control(user(k), 0, &a, &b);
}

// -3 when the board cannot tell.
int32_t kind_of(kn_kernel *k, const char *path)
{
    // Callers treat -1 as a directory, -2 as a path that does not exist and a value of 0 or more
    // as an existing file.
    return port(k)->fs_kind ? port(k)->fs_kind(user(k), path) : -3;
}

bool idle_or_check(const kn_kernel *k) { return k->state == KN_IDLE || k->state == KN_CHECK; }

// The O-word store is told apart by its address. Any other non-null source handle is a board file.
bool is_store(const kn_kernel *k, int ch, const void *h) { return h == &k->ch[ch].oword; }

bool is_file(const kn_kernel *k, int ch, const void *h) { return h && !is_store(k, ch, h); }

bool any_source(const kn_kernel *k)
{
    // Every channel is checked, and an O-word store counts as a source too.
    for (const kn_channel &c : k->ch)
        if (c.file.current || c.file.pending) return true;
    return false;
}

bool any_dump(const kn_kernel *k)
{
    for (const kn_channel &c : k->ch)
        if (c.file.dump) return true;
    return false;
}

// A program, a dump or an upload holds a file.
bool files_busy(const kn_kernel *k) { return kn_file_program_open(k) || any_dump(k) || k->ym.file; }

// The path is a channel's working directory or holds one.
bool holds_cwd(const kn_kernel *k, const char *path)
{
    size_t n = strlen(path);
    for (const kn_channel &c : k->ch) {
        const char *cwd = c.file.cwd;
        if (!cwd[0]) continue;
        // The root holds every working directory that is set. A prefix needs '/' after it, so
        // "/ab" does not hold "/abc".
        if (!strcmp(path, "/") || !strcmp(cwd, path) ||
            (strncmp(cwd, path, n) == 0 && cwd[n] == '/'))
            return true;
    }
    return false;
}

void copy(char *dst, const char *src, size_t size)
{
    size_t n = strlen(src);
    // Truncates to fit, so size must be at least 1.
    if (n >= size) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Appends the components of one text to the path being built.
bool walk(char *out, int size, const char *text)
{
    // Empty and "." components are skipped, and ".." drops the last component (at the root it
    // stays empty). For example, "/a/b" walked with "../c" gives "/a/c". On false, out may hold a
    // partly built path.
    for (const char *p = text; *p;) {
        const char *end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        size_t len = strlen(out);
        if (n == 0 || (n == 1 && p[0] == '.')) {
            // nothing
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            char *slash = strrchr(out, '/');
            if (slash) *slash = 0;
        } else {
            // Room is needed for the '/', the component and the terminating NUL.
            if (len + n + 2 > (size_t)size) return false;
            out[len] = '/';
            memcpy(out + len + 1, p, n);
            out[len + 1 + n] = 0;
        }
        p += n;
        if (*p == '/') p++;
    }
    return true;
}

bool is_program(const char *name)
{
    // Case-insensitive match of the text after the last dot, so "x.NC" is a program but "x.nc.bak"
    // is not.
    static const char *const exts[] = {"nc", "ncc", "ngc", "cnc", "gcode", "txt", "text", "tap", "macro"};
    const char *dot = strrchr(name, '.');
    if (!dot) return false;
    for (const char *e : exts) {
        size_t i = 0;
        for (; e[i] && dot[1 + i]; i++) {
            char c = dot[1 + i];
            if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != e[i]) break;
        }
        if (!e[i] && !dot[1 + i]) return true;
    }
    return false;
}

// Such names are still listed, but marked UNUSABLE.
bool unusable(const char *name) { return strlen(name) > 40 || strpbrk(name, "?~!") != nullptr; }

// ---------------------------------------------------------------------------------------------
// Sources: a board file, or the channel's O-word store.

int32_t src_read(kn_kernel *k, int ch, void *h, uint8_t *buf, int n)
{
    if (is_store(k, ch, h)) {
        kn_oword_store *s = &k->ch[ch].oword;
        // Reading the store copies from read up to write and returns 0 at its end. A board file
        // without fs_read gives -1.
        int left = s->read < s->write ? s->write - s->read : 0;
        if (n > left) n = left;
        memcpy(buf, s->text + s->read, (size_t)n);
        s->read = (uint16_t)(s->read + n);
        return n;
    }
    return port(k)->fs_read ? port(k)->fs_read(user(k), h, buf, (uint32_t)n) : -1;
}

bool src_seek(kn_kernel *k, int ch, void *h, int32_t offset)
{
    if (offset < 0) return false;
    if (is_store(k, ch, h)) {
        kn_oword_store *s = &k->ch[ch].oword;
        // The store can be positioned anywhere from 0 up to its written length.
        if (offset > s->write) return false;
        s->read = (uint16_t)offset;
        return true;
    }
    return port(k)->fs_seek && port(k)->fs_seek(user(k), h, (uint32_t)offset);
}

void src_close(kn_kernel *k, int ch, void *h)
{
    if (!h) return;
    if (is_store(k, ch, h)) {
        kn_oword_store *s = &k->ch[ch].oword;
        // Closing the store does not free it. A replayed loop only has its text from saved_len on
        // cut off.
        if (s->loop_replay) {
            s->write = s->saved_len;   // the replayed loop body leaves the store
            s->loop_replay = 0;
        }
        return;
    }
    if (port(k)->fs_close) port(k)->fs_close(user(k), h);
}

// An unknown size is 0, and kn_file_report then shows 0 progress.
int32_t file_size(kn_kernel *k, void *h) { return port(k)->fs_size ? port(k)->fs_size(user(k), h) : 0; }

void positions_clear(kn_file_state *f)
{
    f->pos = f->lines = f->line_no = f->line_start = 0;
    f->buf_fill = f->buf_read = 0;
}

// Stacks a file over the current source.
void file_push(kn_kernel *k, int ch, void *h, const char *name)
{
    // Saves the current source, size and name in the next frame. Callers refuse a push at depth
    // above 2.
    kn_file_state *f = &k->ch[ch].file;
    kn_file_frame *fr = &f->frames[f->depth++];
    fr->source = f->current;
    fr->size = f->size;
    memcpy(fr->name, f->name, sizeof fr->name);
    // When the channel has only a pending source, the new file becomes the pending one, so the
    // stack stays in order.
    if (f->current)
        f->current = h;
    else
        f->pending = h;
    f->size = 0;
    positions_clear(f);
    copy(f->name, name, sizeof f->name);
}

void *main_source(const kn_file_state *f)
{
    // The bottom frame holds the source the channel started with.
    if (f->depth) return f->frames[0].source;
    return f->current ? f->current : f->pending;
}

// Starts the program over from its first line once cycle start is pressed.
bool rerun(kn_kernel *k, int ch)
{
    kn_file_state *f = &k->ch[ch].file;
    // Unwinds to the main program and closes every stacked file. A frame with no source, a store
    // subroutine, makes the rerun fail.
    while (f->depth) {
        kn_file_frame *fr = &f->frames[--f->depth];
        if (!fr->source) return false;
        src_close(k, ch, f->current);
        f->current = fr->source;
        f->size = fr->size;
        memcpy(f->name, fr->name, sizeof f->name);
    }
    // Only a board file that can be rewound to offset 0 reruns. wait_start then holds reading
    // until kn_file_cycle_start clears it.
    if (!is_file(k, ch, f->current) || !src_seek(k, ch, f->current, 0)) return false;
    kn_oword_reset(k);
    f->ended = f->eof = 0;
    positions_clear(f);
    f->wait_start = 1;
    kn_line_clear(k, ch);
    kn_out_msg(k, KN_CH_ALL, "Press cycle start to rerun job");
    return true;
}

// A source that has run to its end. The streamed line that started the O-word store as the
// source is answered now, once its lines have run; an error among them was its answer.
void close_at_end(kn_kernel *k, int ch)
{
    // The flag is read first because kn_file_close clears it.
    bool owed = k->ch[ch].file.answer_owed;
    kn_file_close(k, ch);
    if (owed) kn_proto_answer(k, ch, 0);
}

int file_program_end(kn_kernel *k, int ch)
{
    kn_file_state *f = &k->ch[ch].file;
    // Returns 0 because no line is delivered either way.
    if (!(f->rerun && rerun(k, ch))) close_at_end(k, ch);
    return 0;
}

// The end of the current source's data; 1 when a line is delivered, 0 when reading stops for
// now, -1 to read on.
int source_end(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    kn_file_state *f = &c->file;
    // A last line with no line end is still delivered and counted.
    if (c->line_len || c->overflow) {
        f->line_no = ++f->lines;
        c->line[c->line_len] = 0;
        return 1;
    }
    if (f->depth) {
        // A stacked source ends through the O-word layer: a positive result reads on, a negative
        // one closes the channel, and 0 waits.
        int r = kn_oword_eof(k, ch);
        if (r > 0) return -1;
        if (r < 0) close_at_end(k, ch);
        return 0;
    }
    // A store that is the only source ends at once. Only a board file waits for the motion to
    // finish.
    if (is_store(k, ch, f->current)) {
        close_at_end(k, ch);
        return 0;
    }
    f->eof = 1;
    return -1;
}

// Reads characters of the current source into the channel's line.
int read_line(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    kn_file_state *f = &c->file;
    for (;;) {
        // The offset of each line's first byte is recorded, so an O-word loop can seek back to it.
        if (!c->line_len && !c->overflow) f->line_start = f->pos;
        if (f->buf_read >= f->buf_fill) {
            int32_t n = src_read(k, ch, f->current, f->buf, sizeof f->buf);
            // A read error closes the channel's sources.
            if (n < 0) {
                kn_file_close(k, ch);
                return 0;
            }
            f->buf_fill = (uint16_t)n;
            f->buf_read = 0;
            if (n == 0) return source_end(k, ch);
        }
        uint8_t b = f->buf[f->buf_read++];
        f->pos++;
        // CR and LF both end a line, but only LF counts, so CR LF counts as one line. For
        // "G1\r\n", the CR returns the line with line_no = lines + 1, and the LF then finds an
        // empty line, counts it and moves on.
        if (b == '\r' || b == '\n') {
            bool empty = !c->line_len && !c->overflow;
            if (!empty) f->line_no = f->lines + 1;
            if (b == '\n') f->lines++;
            if (empty) continue;
            c->line[c->line_len] = 0;
            return 1;
        }
        // Control bytes, DEL and leading blanks are dropped.
        if (b < 0x20 || b == 0x7F || (b == ' ' && !c->line_len)) continue;
        // Past KN_LINE_MAX the rest of the line is dropped and overflow is set.
        if (c->line_len < KN_LINE_MAX)
            c->line[c->line_len++] = (char)b;
        else
            c->overflow = 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Listing job: state[0] holds the mode bits.

char *put_size_mark(char *p, const char *name, int32_t size)
{
    p = kn_put_i32(kn_put(p, "|SIZE:"), size);
    if (unusable(name)) p = kn_put(p, "|UNUSABLE");
    return kn_put(p, "]\r\n");
}

// A job that returns 1 when finished and 0 to be called again. Its position per directory level is
// kept in the channel's list fields. Hierarchical mode lists only the one directory. Flat mode
// passes over each directory twice: first it prints files with full paths, then it goes down into
// the subdirectories.
int job_list(kn_kernel *k, kn_job *job)
{
    int ch = job->out_ch;
    kn_file_state *f = &k->ch[ch].file;
    bool hier = job->state[0] & LIST_HIER, all = job->state[0] & LIST_ALL;
    char name[NAME_SIZE], line[LIST_ROOM + 32];
    // Stops for now whenever the output cannot take a whole line.
    while (kn_out_room(k, ch) >= LIST_ROOM) {
        uint8_t lv = f->list_level;
        const char *dir = f->list_dir[lv];
        bool root = !strcmp(dir, "/");
        int32_t size = 0;
        name[0] = 0;
        bool got = port(k)->fs_dir_entry &&
                   port(k)->fs_dir_entry(user(k), dir, f->list_index[lv]++, name, sizeof name, &size);
        name[sizeof name - 1] = 0;
        if (!got) {
            if (!hier && !f->list_pass[lv]) {
                f->list_pass[lv] = 1;   // now through the same directory for its subdirectories
                f->list_index[lv] = 0;
                continue;
            }
            if (hier || lv == 0) {
                job->result = 0;
                return 1;
            }
            // Back in the parent, whose list_index carries on after the subdirectory just
            // finished.
            f->list_level--;
            continue;
        }
        char *p = kn_put(line, "[FILE:");
        if (hier) {
            if (root) p = kn_put(p, "/");
            p = kn_put(p, name);
            // A negative size marks a directory. Hierarchical mode always shows directories, but
            // shows files only when all is set or the name is a program.
            if (size < 0)
                kn_put(p, "|SIZE:-1]\r\n");
            else if (all || is_program(name))
                put_size_mark(p, name, size);
            else
                continue;
            kn_out(k, ch, line);
            continue;
        }
        char full[PATH_MAX_LEN + NAME_SIZE + 2];
        // Leaves out the directory at the root, so paths do not start with "//".
        kn_put(kn_put(kn_put(full, root ? "" : dir), "/"), name);
        if (!f->list_pass[lv]) {
            if (size < 0 || !(all || is_program(name))) continue;
            put_size_mark(kn_put(p, full), name, size);
            kn_out(k, ch, line);
        } else if (size < 0 && strlen(full) < PATH_MAX_LEN && lv < 3) {
            f->list_level = ++lv;
            memcpy(f->list_dir[lv], full, strlen(full) + 1);
            f->list_index[lv] = 0;
            f->list_pass[lv] = 0;
        }
    }
    return 0;
}

uint32_t file_list(kn_kernel *k, int ch, bool all)
{
    kn_file_state *f = &k->ch[ch].file;
    // Any listing cancels a pending $FR for the next run.
    f->rewind = 0;
    if (!mounted(k)) return KN_E_NO_FILE_SYSTEM;
    char dir[66];
    if (!kn_file_path(k, ch, ".", dir, sizeof dir) || strlen(dir) >= PATH_MAX_LEN) return KN_E_DIR_LIST;
    // When the working directory is no longer a directory, the root is listed and the working
    // directory is cleared.
    if (strcmp(dir, "/") != 0 && kind_of(k, dir) != -1) {
        kn_put(dir, "/");
        f->cwd[0] = 0;
    }
    memset(f->list_index, 0, sizeof f->list_index);
    memset(f->list_pass, 0, sizeof f->list_pass);
    f->list_level = 0;
    memcpy(f->list_dir[0], dir, strlen(dir) + 1);
    // Bit 0x04 of fs_options selects the hierarchical listing.
    bool hier = k->set.fs_options & 0x04;
    if (hier && strcmp(dir, "/") != 0) kn_out(k, ch, "[FILE:..|SIZE:-1]\r\n");
    kn_job_begin(k, ch, job_list, (hier ? LIST_HIER : 0) | (all ? LIST_ALL : 0));
    // The command is answered when the job ends.
    return KN_LATER;
}

uint32_t run_or_enter(kn_kernel *k, int ch, const char *value)
{
    if (!mounted(k)) return KN_E_NO_FILE_SYSTEM;
    if (!idle_or_check(k)) return KN_E_ALARM_OR_JOG;
    char path[FULL_PATH];
    if (!kn_file_path(k, ch, value, path, sizeof path)) return KN_E_FILE_OPEN;
    kn_file_state *f = &k->ch[ch].file;
    // A directory becomes the working directory, with the root stored as empty. Anything else is
    // opened as the channel's pending program.
    if (!strcmp(path, "/") || kind_of(k, path) == -1) {
        if (strlen(path) >= PATH_MAX_LEN) return KN_E_NO_DIR;
        copy(f->cwd, strcmp(path, "/") ? path : "", sizeof f->cwd);
        return 0;
    }
    if (any_source(k)) return KN_E_ALARM_OR_JOG;   // one program at a time
    void *h = port(k)->fs_open(user(k), path);
    if (!h) return KN_E_FILE_OPEN;
    f->pending = h;
    f->size = file_size(k, h);
    positions_clear(f);
    f->depth = 0;
    f->ended = f->eof = f->wait_start = 0;
    // A pending rewind applies to this run only.
    f->rerun = f->rewind;
    f->rewind = 0;
    kn_oword_reset(k);
    // kn_file_path always begins with '/', so slash is never null. program_dir is where
    // kn_file_sub_open looks first.
    const char *slash = strrchr(path, '/');
    copy(f->name, slash + 1, sizeof f->name);
    size_t dir_len = (size_t)(slash - path);
    if (dir_len == 0 || dir_len >= PATH_MAX_LEN) {
        kn_put(f->program_dir, "/");
    } else {
        memcpy(f->program_dir, path, dir_len);
        f->program_dir[dir_len] = 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Dump job: the file's text with every line end as CR LF.

int job_dump(kn_kernel *k, kn_job *job)
{
    int ch = job->out_ch;
    kn_file_state *f = &k->ch[ch].file;
    while (kn_out_room(k, ch) >= DUMP_ROOM) {
        uint8_t in[64];
        int32_t n = port(k)->fs_read ? port(k)->fs_read(user(k), f->dump, in, sizeof in) : -1;
        // 0 is the end of the file and a negative value an error. state[1] says whether the last
        // byte sent was a line end, and if not, a CR LF is added.
        if (n <= 0) {
            if (n == 0 && !job->state[1]) kn_out(k, ch, "\r\n");
            kn_file_job_dropped(k, ch);
            job->result = n == 0 ? 0 : KN_E_FILE_OPEN;
            return 1;
        }
        char out[2 * sizeof in + 1], *p = out;
        for (int i = 0; i < n; i++) {
            uint8_t b = in[i];
            if (b == '\r' || b == '\n') {
                job->state[1] = 1;
                // A CR LF or LF CR pair gives one line end, but repeated bytes do not pair. So
                // "a\r\nb" gives "a\r\nb\r\n", while "\n\n" gives two line ends.
                if (f->dump_last && f->dump_last != b) {
                    f->dump_last = 0;   // the second half of a CR LF or LF CR pair
                    continue;
                }
                f->dump_last = b;
                *p++ = '\r';
                *p++ = '\n';
                continue;
            }
            f->dump_last = 0;
            job->state[1] = 0;
            if (b) *p++ = (char)b;   // a NUL cannot travel in a text line
        }
        *p = 0;
        kn_out(k, ch, out);
    }
    return 0;
}

// Formats a byte count as $FI shows it.
char *put_size(char *p, uint32_t size)
{
    // Up to 1024 the count is shown in plain bytes.
    if (size <= 1024) return kn_put(kn_put_u32(p, size), " B");
    static const char *const units[] = {" KB", " MB", " GB"};
    int unit = 0;
    // Moves up one unit while the value is above 1049599, but never past GB.
    for (uint64_t v = size; v > 1049599 && unit < 2; v /= 1024) unit++;
    // Hundredths of the unit, rounded. For example, 1536 bytes: (153600 + 512) >> 10 = 150, which
    // shows as "1.50 KB".
    uint64_t shown = ((uint64_t)size * 100 + (1ull << (10 * unit + 9))) >> (10 * unit + 10);
    p = kn_put(kn_put_u32(p, (uint32_t)(shown / 100)), ".");
    *p++ = (char)('0' + shown / 10 % 10);
    *p++ = (char)('0' + shown % 10);
    return kn_put(p, units[unit]);
}

bool word_is(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return !*a && !*b;
}

const char *fs_name(const kn_kernel *k) { return port(k)->fs_name ? port(k)->fs_name : "FS"; }

} // namespace

// ---------------------------------------------------------------------------------------------
// Paths

bool kn_file_path(kn_kernel *k, int ch, const char *text, char *out, int size)
{
    while (*text == ' ') text++;
    // A blank path fails.
    if (!*text || size <= 1) return false;
    out[0] = 0;
    const char *cwd = k->ch[ch].file.cwd;
    // A relative path starts from the working directory and an absolute one from the root. The
    // result always begins with '/', and the root is "/".
    if (text[0] != '/' && cwd[0] && !walk(out, size, cwd)) return false;
    if (!walk(out, size, text)) return false;
    if (!out[0]) kn_put(out, "/");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Commands

uint32_t kn_file_cmd(kn_kernel *k, int ch, char *value)
{
    if (!kn_has_fs(k)) return KN_E_UNKNOWN_DOLLAR;
    // With no value only program files are listed. With a value a directory is entered or a
    // program is started.
    return value ? run_or_enter(k, ch, value) : file_list(k, ch, false);
}

uint32_t kn_file_cmd_all(kn_kernel *k, int ch, char *value)
{
    if (!kn_has_fs(k)) return KN_E_UNKNOWN_DOLLAR;
    return value ? run_or_enter(k, ch, value) : file_list(k, ch, true);
}

uint32_t kn_file_cmd_rewind(kn_kernel *k, int ch, char *)
{
    if (!kn_has_fs(k)) return KN_E_UNKNOWN_DOLLAR;
    // Only the next program started with $F reruns. A listing before it cancels the flag.
    k->ch[ch].file.rewind = 1;
    return 0;
}

uint32_t kn_file_cmd_dump(kn_kernel *k, int ch, char *value)
{
    if (!kn_has_fs(k) || !value) return KN_E_UNKNOWN_DOLLAR;
    if (!mounted(k)) return KN_E_NO_FILE_SYSTEM;
    if (!idle_or_check(k)) return KN_E_ALARM_OR_JOG;
    kn_file_state *f = &k->ch[ch].file;
    char path[FULL_PATH];
    // Each channel has at most one dump open.
    if (f->dump || !kn_file_path(k, ch, value, path, sizeof path)) return KN_E_FILE_OPEN;
    f->dump = port(k)->fs_open(user(k), path);
    if (!f->dump) return KN_E_FILE_OPEN;
    f->dump_last = 0;
    kn_job_begin(k, ch, job_dump, 0);
    return KN_LATER;
}

uint32_t kn_file_cmd_delete(kn_kernel *k, int ch, char *value)
{
    if (!kn_has_fs(k) || !value) return KN_E_UNKNOWN_DOLLAR;
    if (!mounted(k)) return KN_E_NO_FILE_SYSTEM;
    if (!idle_or_check(k)) return KN_E_ALARM_OR_JOG;
    if (!port(k)->fs_delete) return KN_E_READ_ONLY;
    char path[FULL_PATH];
    // Nothing is deleted while any program, dump or upload holds a file, or while the path holds a
    // channel's working directory.
    if (!kn_file_path(k, ch, value, path, sizeof path) || files_busy(k) || holds_cwd(k, path) ||
        !port(k)->fs_delete(user(k), path))
        return KN_E_FILE_DELETE;
    return 0;
}

uint32_t kn_file_cmd_mkdir(kn_kernel *k, int ch, char *value)
{
    if (!kn_has_fs(k) || !value) return KN_E_UNKNOWN_DOLLAR;
    if (!mounted(k)) return KN_E_NO_FILE_SYSTEM;
    if (!idle_or_check(k)) return KN_E_ALARM_OR_JOG;
    if (!port(k)->fs_mkdir) return KN_E_READ_ONLY;
    char path[FULL_PATH];
    // When the board can tell, the path must not exist yet.
    if (!kn_file_path(k, ch, value, path, sizeof path) || !strcmp(path, "/") ||
        (port(k)->fs_kind && kind_of(k, path) != -2) || !port(k)->fs_mkdir(user(k), path))
        return KN_E_FILE_OPEN;
    return 0;
}

uint32_t kn_file_cmd_rmdir(kn_kernel *k, int ch, char *value)
{
    if (!kn_has_fs(k) || !value) return KN_E_UNKNOWN_DOLLAR;
    if (!mounted(k)) return KN_E_NO_FILE_SYSTEM;
    if (!idle_or_check(k)) return KN_E_ALARM_OR_JOG;
    if (!port(k)->fs_rmdir) return KN_E_READ_ONLY;
    char path[FULL_PATH];
    if (!kn_file_path(k, ch, value, path, sizeof path) || !strcmp(path, "/") ||
        kind_of(k, path) != -1 || holds_cwd(k, path) || files_busy(k) ||
        !port(k)->fs_rmdir(user(k), path))
        return KN_E_FILE_DELETE;
    return 0;
}

uint32_t kn_file_cmd_format(kn_kernel *k, int ch, char *value)
{
    if (!kn_has_fs(k) || !value) return KN_E_UNKNOWN_DOLLAR;
    // Formatting needs "yes", the file system's name in any case, or "/" as confirmation.
    if (!word_is(value, "yes") && !word_is(value, fs_name(k)) && strcmp(value, "/") != 0)
        return KN_E_UNKNOWN_DOLLAR;
    if (!idle_or_check(k) || files_busy(k)) return KN_E_ALARM_OR_JOG;
    kn_out_msg(k, ch, "Info: Formatting...");
    uint32_t a, b;
    bool done = port(k)->fs_control && port(k)->fs_control(user(k), 3, &a, &b);
    kn_out_msg(k, ch, "");
    if (!done) return KN_E_FORMAT;
    // Every working directory is cleared after formatting.
    for (kn_channel &c : k->ch) c.file.cwd[0] = 0;
    return 0;
}

uint32_t kn_file_cmd_info(kn_kernel *k, int ch, char *)
{
    if (!kn_has_fs(k)) return KN_E_UNKNOWN_DOLLAR;
    char text[128], *p = kn_put(kn_put(kn_put(text, "[FS:"), fs_name(k)), "@/");
    uint32_t total, free_bytes, a, b;
    // Size and free space are shown only while the file system is mounted.
    if (port(k)->fs_control && port(k)->fs_control(user(k), 0, &a, &b) &&
        port(k)->fs_control(user(k), 2, &total, &free_bytes))
        p = put_size(kn_put(put_size(kn_put(p, " size "), total), ", free "), free_bytes);
    kn_put(p, "]\r\n");
    kn_out(k, ch, text);
    return 0;
}

uint32_t kn_file_cmd_mount(kn_kernel *k, int, char *)
{
    if (!kn_has_fs(k) || !port(k)->fs_removable) return KN_E_UNKNOWN_DOLLAR;
    if (!port(k)->fs_control) return 0;
    // Only reports whether the file system is mounted.
    return mounted(k) ? 0 : KN_E_CARD_MOUNT;
}

uint32_t kn_file_cmd_unmount(kn_kernel *k, int, char *)
{
    if (!kn_has_fs(k) || !port(k)->fs_removable) return KN_E_UNKNOWN_DOLLAR;
    if (files_busy(k)) return KN_E_ALARM_OR_JOG;
    uint32_t a, b;
    if (!port(k)->fs_control) return 0;
    return port(k)->fs_control(user(k), 1, &a, &b) ? 0 : KN_E_CARD_NOT_MOUNTED;
}

uint32_t kn_file_cmd_cwd(kn_kernel *k, int ch, char *value)
{
    if (!kn_has_fs(k)) return KN_E_UNKNOWN_DOLLAR;
    kn_file_state *f = &k->ch[ch].file;
    if (!value) {
        char text[PATH_MAX_LEN + 16];
        kn_put(kn_put(kn_put(text, "[CWD:"), f->cwd[0] ? f->cwd : "/"), "]\r\n");
        kn_out(k, ch, text);
        return 0;
    }
    char path[FULL_PATH];
    if (!kn_file_path(k, ch, value, path, sizeof path) || strlen(path) >= PATH_MAX_LEN || !mounted(k))
        return KN_E_NO_DIR;
    bool root = !strcmp(path, "/");
    // The target has to be the root or an existing directory.
    if (!root && kind_of(k, path) != -1) return KN_E_NO_DIR;
    copy(f->cwd, root ? "" : path, sizeof f->cwd);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Line reader

int kn_file_line(kn_kernel *k, int ch)
{
    // Returns 1 with a line in the channel's line buffer, or 0 when none is ready. A rerun wait
    // and a program end are handled first. At end of file the program ends only once motion has
    // stopped in idle or check, and an alarm or emergency stop closes it instead. A pending source
    // becomes current here, and any partial line is cleared.
    kn_channel *c = &k->ch[ch];
    kn_file_state *f = &c->file;
    for (;;) {
        if (f->wait_start) return 0;
        if (f->ended) return file_program_end(k, ch);
        if (f->eof) {
            if (k->state == KN_ALARM || k->state == KN_ESTOP) {
                kn_file_close(k, ch);
                return 0;
            }
            if (!kn_motion_idle(k) || !idle_or_check(k)) return 0;
            kn_out_msg(k, KN_CH_ALL, "Pgm End");
            return file_program_end(k, ch);
        }
        if (f->pending) {
            f->current = f->pending;
            f->pending = nullptr;
            kn_line_clear(k, ch);
        }
        if (!f->current) return 0;
        int r = read_line(k, ch);
        if (r >= 0) return r;
    }
}

// ---------------------------------------------------------------------------------------------
// Sources for O-word flow

bool kn_file_seek(kn_kernel *k, int ch, int32_t offset, int32_t line)
{
    // held_from is the offset of the first buffered byte. For example, pos 300 with buf_read 44
    // and buf_fill 64 holds 256 to 319, so offset 260 only sets buf_read to 4 with no board seek.
    kn_file_state *f = &k->ch[ch].file;
    if (!f->current) return false;
    int32_t held_from = f->pos - f->buf_read;
    if (offset >= held_from && offset < held_from + f->buf_fill) {
        f->buf_read = (uint16_t)(offset - held_from);
    } else {
        if (!src_seek(k, ch, f->current, offset)) return false;
        f->buf_fill = f->buf_read = 0;
    }
    f->pos = offset;
    f->lines = line;
    return true;
}

int kn_file_read_at(kn_kernel *k, int ch, int32_t offset, char *buf, int len)
{
    kn_file_state *f = &k->ch[ch].file;
    if (!f->current || !src_seek(k, ch, f->current, offset)) return -1;
    int32_t n = src_read(k, ch, f->current, (uint8_t *)buf, len);
    // Puts the source back at the end of the buffered data, so the buffer stays valid.
    if (!src_seek(k, ch, f->current, f->pos - f->buf_read + f->buf_fill)) return -1;
    return n;
}

bool kn_file_sub_open(kn_kernel *k, int ch, const char *name)
{
    kn_file_state *f = &k->ch[ch].file;
    // Refused at depth above 2 or while a source is pending. A main program in a subdirectory is
    // searched for there first, then in the root. The first extension that opens wins.
    if (!kn_has_fs(k) || f->depth > 2 || f->pending) return false;
    const char *dirs[2] = {"/", nullptr};
    if (is_file(k, ch, main_source(f)) && f->program_dir[0] == '/' && strcmp(f->program_dir, "/") != 0) {
        dirs[0] = f->program_dir;
        dirs[1] = "/";
    }
    static const char *const exts[] = {".ngc", ".macro", ".nc"};
    for (const char *dir : dirs) {
        if (!dir) break;
        size_t dl = strlen(dir);
        for (const char *ext : exts) {
            size_t len = dl + (dir[dl - 1] == '/' ? 0 : 1) + strlen(name) + strlen(ext);
            // The path and its NUL must fit in 104 bytes.
            if (len > 103) continue;
            char path[104];
            kn_put(kn_put(kn_put(kn_put(path, dir), dir[dl - 1] == '/' ? "" : "/"), name), ext);
            void *h = port(k)->fs_open(user(k), path);
            if (!h) continue;
            // Only the file name with its extension is kept as the source name.
            file_push(k, ch, h, path + strlen(path) - strlen(name) - strlen(ext));
            return true;
        }
    }
    return false;
}

bool kn_file_sub_back(kn_kernel *k, int ch, int32_t offset, int32_t line)
{
    kn_file_state *f = &k->ch[ch].file;
    // Refuses when there is nothing stacked or when the frame to return to is a store subroutine,
    // which has no source. The buffer is dropped so the seek reads fresh data.
    if (!f->depth || !f->current || !f->frames[f->depth - 1].source) return false;
    src_close(k, ch, f->current);
    kn_file_frame *fr = &f->frames[--f->depth];
    f->current = fr->source;
    f->size = fr->size;
    memcpy(f->name, fr->name, sizeof f->name);
    f->buf_fill = f->buf_read = 0;
    return kn_file_seek(k, ch, offset, line);
}

static void macro_path(char *path, int32_t p)
{
    kn_put(kn_put_i32(kn_put(path, "/P"), p), ".macro");
}

bool kn_file_macro_exists(kn_kernel *k, int32_t p)
{
    if (!kn_has_fs(k) || !mounted(k)) return false;
    char path[32];
    macro_path(path, p);
    // With fs_kind, any file kind counts. Without it, the file is probed by opening and closing
    // it.
    if (port(k)->fs_kind) return kind_of(k, path) >= 0;
    void *h = port(k)->fs_open(user(k), path);
    if (h && port(k)->fs_close) port(k)->fs_close(user(k), h);
    return h != nullptr;
}

bool kn_file_macro_open(kn_kernel *k, int ch, int32_t p)
{
    kn_file_state *f = &k->ch[ch].file;
    if (!kn_has_fs(k) || !mounted(k) || f->depth > 2 || f->pending) return false;
    char path[32];
    macro_path(path, p);
    void *h = port(k)->fs_open(user(k), path);
    if (!h) return false;
    file_push(k, ch, h, path + 1);
    return true;
}

bool kn_file_mem_open(kn_kernel *k, int ch, uint16_t start, bool loop)
{
    kn_channel *c = &k->ch[ch];
    kn_file_state *f = &c->file;
    kn_oword_store *s = &c->oword;
    // Only a channel with no source can take the store. A loop replays from start with no stack,
    // and closing it cuts the store back to start. A subroutine pushes a frame with no source, so
    // kn_file_sub_back and a rerun cannot return through it.
    if (f->current || f->pending) return false;
    if (loop) {
        s->loop_replay = 1;
        s->saved_len = start;
        f->depth = 0;
        kn_put(f->name, "(loop)");
    } else {
        if (f->depth > 2) return false;
        kn_file_frame *fr = &f->frames[f->depth++];
        fr->source = nullptr;
        fr->size = f->size;
        memcpy(fr->name, f->name, sizeof fr->name);
        kn_put(f->name, "(subroutine)");
    }
    // only a streamed line finds the channel without a source
    f->answer_owed = 1;
    f->pending = s;
    s->read = start;
    positions_clear(f);
    // Offsets index the store's text, so a seek back in the loop lands on it.
    f->pos = start;
    f->size = s->write;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Ends

void kn_file_close(kn_kernel *k, int ch)
{
    kn_file_state *f = &k->ch[ch].file;
    void *main = main_source(f);
    // A store as the main source ends its O-word flow through kn_oword_file_gone. A board file
    // resets the O-word state.
    if (main) {
        if (is_store(k, ch, main))
            kn_oword_file_gone(k, ch);
        else
            kn_oword_reset(k);
    }
    f->ended = f->eof = f->rerun = f->wait_start = f->answer_owed = 0;
    src_close(k, ch, f->pending);
    f->pending = nullptr;
    if (f->current) {
        src_close(k, ch, f->current);
        f->current = nullptr;
        kn_line_clear(k, ch);
    }
    while (f->depth) src_close(k, ch, f->frames[--f->depth].source);
    kn_changed(k);
}

// Without a file system the O-word store may still be a source; it does not outlive a stop.
static bool has_source(const kn_kernel *k, int ch)
{
    const kn_file_state *f = &k->ch[ch].file;
    return f->current || f->pending || f->depth;
}

void kn_file_close_all(kn_kernel *k)
{
    for (int ch = 0; ch < KN_CHANNELS; ch++)
        if (kn_has_fs(k) || has_source(k, ch)) kn_file_close(k, ch);
}

void kn_file_reset(kn_kernel *k)
{
    for (int ch = 0; ch < KN_CHANNELS; ch++) {
        if (!kn_has_fs(k) && !has_source(k, ch)) continue;
        kn_file_state *f = &k->ch[ch].file;
        // The message appears only for a board file that had reached a line and was not waiting to
        // rerun.
        if (is_file(k, ch, main_source(f)) && f->line_no > 0 && !f->wait_start) {
            char text[80];
            kn_put_i32(kn_put(text, "Reset during streaming of file at line: "), f->line_no);
            kn_out_msg(k, ch, text);
        }
        kn_file_close(k, ch);
    }
}

void kn_file_job_dropped(kn_kernel *k, int ch)
{
    kn_file_state *f = &k->ch[ch].file;
    if (!f->dump) return;
    if (port(k)->fs_close) port(k)->fs_close(user(k), f->dump);
    f->dump = nullptr;
}

void kn_file_failed(kn_kernel *k, int ch)
{
    kn_file_state *f = &k->ch[ch].file;
    char text[NAME_SIZE + 32];
    kn_put_i32(kn_put(kn_put(text, f->name), ": line "), f->line_no);
    kn_out_msg(k, ch, text);
    kn_file_close(k, ch);
    // Clears the answer kept from the failing line.
    kn_oword_reset(k);   // also for a replayed loop or a macro stacked on the host stream
    k->last_answer = 0;
}

void kn_file_program_end(kn_kernel *k)
{
    // Acted on by the next kn_file_line, which reruns or closes.
    for (kn_channel &c : k->ch)
        if (c.file.current) c.file.ended = 1;
}

bool kn_file_cycle_start(kn_kernel *k)
{
    bool waiting = false;
    for (kn_channel &c : k->ch) {
        // Clears the wait on every channel and reports whether any channel was waiting.
        waiting |= c.file.wait_start != 0;
        c.file.wait_start = 0;
    }
    return waiting;
}

bool kn_file_program_open(const kn_kernel *k)
{
    for (int ch = 0; ch < KN_CHANNELS; ch++) {
        const kn_file_state *f = &k->ch[ch].file;
        // Stacked board files count as open programs too.
        if (is_file(k, ch, f->current) || is_file(k, ch, f->pending)) return true;
        for (int i = 0; i < f->depth; i++)
            if (is_file(k, ch, f->frames[i].source)) return true;
    }
    return false;
}

char *kn_file_report(kn_kernel *k, char *dst)
{
    for (int ch = 0; ch < KN_CHANNELS; ch++) {
        const kn_file_state *f = &k->ch[ch].file;
        if (!f->current || is_store(k, ch, f->current)) continue;
        if (f->wait_start) return kn_put(dst, "|SD:Pending");
        // Progress is in tenths of a percent, rounded. For example, pos 512 of size 2048 gives
        // (512000 + 1024) / 2048 = 250, which shows as "25.0".
        int64_t tenths = f->size > 0 ? ((int64_t)f->pos * 1000 + f->size / 2) / f->size : 0;
        // 100.0 is shown only once idle; until then the most shown is 99.9.
        if (tenths >= 1000) tenths = k->state == KN_IDLE ? 1000 : 999;
        char *p = kn_put(kn_put_u32(kn_put(dst, "|SD:"), (uint32_t)(tenths / 10)), ".");
        *p++ = (char)('0' + tenths % 10);
        return kn_put(kn_put(p, ","), f->name);
    }
    return dst;
}
