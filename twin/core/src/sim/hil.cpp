// Hardware-in-the-loop log and follower. The log holds state frames of at most one virtual
// millisecond (step groups, enables, direction and coolant outputs, bus bytes with their line
// settings, input changes) and pc frames of the PC side's actions. The follower loads a whole
// log and applies the controller's outputs to the machine at their ticks.
#include "sim/hil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "sim/hil_frame.h"
#include "sim/rec.h"
#include "sim/sim.h"
#include "sim/trace.h"

// Callbacks from the layers above; every use checks the entry for null first.
hil_source hil_hook;

// MS is the number of ticks in one virtual millisecond, the span of a state frame. K_PC marks pc
// entries in the follower, apart from every item kind handled here.
enum { MS = SIM_HZ / 1000, K_PC = 128 };

// ---- the log ------------------------------------------------------------------------------------

bool hil_logging;

// Writer state. open and end describe the state frame being filled. dir, baud, parity and level
// hold the last values written, so only changes are logged; the _known flags force the first value
// to be written.
static struct {
    FILE *f;
    bool open, has_items;
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    uint64_t end;
    uint16_t dir;
    bool dir_known;
    uint32_t baud;
    uint8_t parity;
    bool line_known;
    uint16_t level[8];
    bool level_known[8];
} hil_log;

static void write_failed(void)
{
    fprintf(stderr, "kr5sim: %s\n", i18n_gettext("cli", "--hil-log: write failed, the log stops here"));
}

// After one failed write, logging stays off for the rest of the run, since every entry point tests
// hil_logging.
static void write_frame(size_t n)
{
    if (!hil_logging) return;
    if (fwrite(hil_log.buf, 1, n, hil_log.f) != n) {
        write_failed();
        hil_logging = false;
    }
}

int hil_log_open(const char *path, char *err, size_t errlen)
{
    // Clears all writer state, so a second open starts with every _known flag false.
    hil_log = {};
    hil_logging = false;
    hil_log.f = plat_fopen_private(path, "wb");
    if (!hil_log.f) {
        // TRANSLATORS: %s is the path of a file.
        tr_snprintf(err, errlen, i18n_gettext("cli", "cannot write %s"), path);
        return 0;
    }
    hil_logging = true;
    hf_writer_init(&hil_log.w, hil_log.buf);
    hf_hello_t h = {1, (uint32_t)SIM_HZ, 3, {0, 0, 0}};
    double spm[3] = {0, 0, 0};
    if (hil_hook.steps_per_mm) hil_hook.steps_per_mm(spm);
    // Steps per mm are rounded to thousandths (80.0 gives 80000); without the hook all three are
    // 0.
    for (int a = 0; a < 3; a++) h.steps_per_mm_x1000[a] = (uint32_t)(spm[a] * 1000 + 0.5);
    write_frame(hf_hello(&hil_log.w, &h));
    return 1;
}

// A frame that was begun but got no items is never written.
static void end_state(void)
{
    if (hil_log.open && hil_log.has_items) write_frame(hf_state_end(&hil_log.w));
    hil_log.open = hil_log.has_items = false;
}

static void add(hf_item_t *it)
{
    if (!hil_logging) return;
    it->tick = sim.now;
    // Frames are aligned to whole milliseconds: an item at 2.5 ms opens a frame from 2 ms to 3 ms.
    if (!hil_log.open || it->tick >= hil_log.end) {
        end_state();
        uint64_t start = it->tick / MS * MS;
        hil_log.end = start + MS;
        hf_state_begin(&hil_log.w, start, hil_log.end);
        hil_log.open = true;
    }
    if (!hf_state_add(&hil_log.w, it)) {   // a busy millisecond goes on in another frame
        // The frame that carries on starts at the writer's last tick and keeps the same end.
        uint64_t from = hil_log.w.last_tick;
        end_state();
        hf_state_begin(&hil_log.w, from, hil_log.end);
        hil_log.open = true;
        hf_state_add(&hil_log.w, it);
    }
    hil_log.has_items = true;
}

// Kind 3 items carry an output state; index 0 is the enables, 1 the direction bits, 2 the coolant,
// as follow() reads them in apply.
static void add_state(uint8_t index, uint8_t value)
{
    hf_item_t it = {};
    it.kind = 3;
    it.index = index;
    it.flag = value;
    add(&it);
}

void hil_log_step_to(uint16_t step_bits, uint16_t dir_bits)
{
    if (!hil_logging || !(step_bits & 7)) return;
    // Only axes 0 to 2 are logged. A direction item goes before the steps, and only when the
    // direction changed.
    if (!hil_log.dir_known || (dir_bits & 7) != hil_log.dir) {
        add_state(1, (uint8_t)(dir_bits & 7));
        hil_log.dir = dir_bits & 7;
        hil_log.dir_known = true;
    }
    bool first = true;
    for (int a = 0; a < 3; a++) {
        if (!(step_bits >> a & 1)) continue;
        hf_item_t it = {};
        // The first stepping axis gets kind 1 and the others kind 8, which the follower merges
        // into one group: step bits 0b101 give kind 1 for axis 0 and kind 8 for axis 2.
        it.kind = first ? 1 : 8;
        it.index = (uint8_t)a;
        it.flag = dir_bits >> a & 1;
        add(&it);
        first = false;
    }
}

void hil_log_enable(uint16_t bits)
{
    if (hil_logging) add_state(0, (uint8_t)bits);
}

void hil_log_coolant(uint16_t bits)
{
    if (hil_logging) add_state(2, (uint8_t)bits);
}

void hil_log_bus(uint8_t byte, uint32_t baud, uint8_t parity)
{
    if (!hil_logging) return;
    // A kind 7 line-settings item goes before a byte only when the baud or parity changed; each
    // byte is its own kind 4 item.
    if (!hil_log.line_known || baud != hil_log.baud || parity != hil_log.parity) {
        hf_item_t it = {};
        it.kind = 7;
        it.value32 = baud;
        it.flag = parity;
        add(&it);
        hil_log.baud = baud;
        hil_log.parity = parity;
        hil_log.line_known = true;
    }
    hf_item_t it = {};
    it.kind = 4;
    it.count = 1;
    it.bytes[0] = byte;
    add(&it);
}

// Input numbers of the logged bits of each port: limits, max limits, probe, control inputs.
static int input_number(int port, int bit)
{
    // Port 0 bits 0 to 2 map to inputs 0 to 2 and port 1 bits 0 to 2 to inputs 3 to 5; port 5 bit
    // 0 is 6; port 2 bits 8, 6, 1, 2 and 3 are 7 to 11. Every other bit gives -1 and is not
    // logged.
    if ((port == 0 || port == 1) && bit < 3) return port * 3 + bit;
    if (port == 5 && bit == 0) return 6;
    if (port != 2) return -1;
    switch (bit) {
    case 6: return 8;
    case 8: return 7;
    case 1: return 9;
    case 2: return 10;
    case 3: return 11;
    default: return -1;
    }
}

void hil_log_input(int port, uint16_t level)
{
    if (!hil_logging || port < 0 || port > 7) return;
    for (int bit = 0; bit < 16; bit++) {
        int n = input_number(port, bit);
        // The first call for a port logs every mapped bit; later calls log only the bits that
        // toggled.
        bool changed = !hil_log.level_known[port] || ((hil_log.level[port] ^ level) >> bit & 1);
        if (n < 0 || !changed) continue;
        hf_item_t it = {};
        it.kind = 2;
        it.index = (uint8_t)n;
        it.flag = level >> bit & 1;
        add(&it);
    }
    hil_log.level[port] = level;
    hil_log.level_known[port] = true;
}

void hil_log_pc(const char *text)
{
    if (!hil_logging) return;
    // pc frames stand outside state frames, so the open frame is closed first; the next state item
    // opens a new frame, even within the same millisecond.
    end_state();
    write_frame(hf_pc(&hil_log.w, sim.now, text));
}

void hil_log_close(void)
{
    if (!hil_log.f) return;
    end_state();
    // A failed close is reported only when logging had not already stopped over a failed write.
    if (fclose(hil_log.f) != 0 && hil_logging) {
        write_failed();
    }
    hil_log.f = nullptr;
    hil_logging = false;
}

bool hil_pc_directive(const char *name)
{
    // Only these PC actions are run during a replay; apply_pc skips all others.
    static const char *const names[] = {"input", "fault", "fault_at", "spindle_load", "stock",
                                         "tool",  "setup", "part",     "thermal"};
    for (const char *n : names)
        if (!strcmp(name, n)) return true;
    return false;
}

// ---- the follower -------------------------------------------------------------------------------

struct entry {
    // One flattened log item. value holds the item's flag or one bus byte, v32 the baud, and text
    // the owned copy of a pc frame's text (null for every other kind).
    uint64_t tick;
    uint8_t kind, index, value;
    uint32_t v32;
    char *text;
};

// Follower state. next is the first entry not yet applied. dir, baud and parity are the settings
// in force; group and group_open hold the step group being gathered; the counters feed
// hil_summary.
static struct {
    entry *e;
    size_t n, cap, next;
    bool loaded, failed;
    uint16_t dir;
    uint32_t baud;
    uint8_t parity;
    uint64_t frames, items, applied, inputs, pc, pc_skipped;
    uint16_t group;
    bool group_open;
    char err[200];
    char dir_path[PATH_MAX];
} F;

static void push(const entry &x)
{
    if (F.n == F.cap) {
        // Capacity doubles from 65536 entries; a failed allocation aborts the program.
        size_t cap = F.cap ? 2 * F.cap : 65536;
        entry *e = (entry *)realloc(F.e, cap * sizeof *e);
        if (!e) abort();
        F.e = e;
        F.cap = cap;
    }
    F.e[F.n++] = x;
}

static void load_frame(void *, const hf_view *v)
{
    // Called by hf_feed once per frame. A hello frame only checks the tick rate. A bus item of k
    // bytes becomes k entries at one tick. A state frame whose items end before its length fails
    // the load. A frame of no known kind is counted and ignored.
    if (F.failed) return;
    F.frames++;
    hf_hello_t h;
    if (hf_hello_read(v, &h)) {
        if (h.tick_hz != SIM_HZ) {
            tr_snprintf(F.err, sizeof F.err, i18n_gettext("cli", "the log ticks at %lu Hz, this twin at %lu Hz"),
                        (unsigned long)h.tick_hz, (unsigned long)SIM_HZ);
            F.failed = true;
        }
        return;
    }
    uint64_t start, end, tick = 0;
    if (hf_state_period(v, &start, &end)) {
        size_t pos = 0;
        hf_item_t it;
        while (hf_state_next(v, &pos, &tick, &it)) {
            F.items++;
            F.inputs += it.kind == 2;
            if (it.kind == 4) {
                for (int i = 0; i < it.count; i++) push(entry{it.tick, 4, 0, it.bytes[i], 0, nullptr});
            } else {
                push(entry{it.tick, it.kind, it.index, it.flag, it.value32, nullptr});
            }
        }
        if (pos < v->len) {
            tr_snprintf(F.err, sizeof F.err, i18n_gettext("cli", "a state frame (seq %u) breaks off at byte %zu of %u"),
                        (unsigned)v->seq, pos, (unsigned)v->len);
            F.failed = true;
        }
        return;
    }
    char text[HF_MAX_PC_TEXT + 1];
    if (hf_pc_read(v, &tick, text, sizeof text)) {
        F.pc++;
        push(entry{tick, K_PC, 0, 0, 0, strdup(text)});
    }
}

void hil_replay_free(void)
{
    // Frees every pc text and clears all of F, including loaded and the counters.
    for (size_t i = 0; i < F.n; i++) free(F.e[i].text);
    free(F.e);
    F = {};
}

static void folder_of(const char *path, char *dir, size_t size)
{
    // "logs/a.hil" gives "logs", "/a.hil" gives "/", and "a.hil" gives ".".
    const char *slash = strrchr(path, '/');
    if (!slash) snprintf(dir, size, ".");
    else if (slash == path) snprintf(dir, size, "/");
    else snprintf(dir, size, "%.*s", (int)(slash - path), path);
}

int hil_replay_load(const char *path, char *err, size_t errlen)
{
    hil_replay_free();
    int why;
    FILE *f = plat_fopen_regular(path, false, &why);
    if (!f) {
        plat_read_error(err, errlen, path, why);
        return 0;
    }
    folder_of(path, F.dir_path, sizeof F.dir_path);
    hf_reader *r = (hf_reader *)malloc(sizeof *r);
    if (!r) abort();
    hf_reader_init(r);
    static uint8_t piece[16384];
    size_t n;
    while (!F.failed && (n = fread(piece, 1, sizeof piece, f)) > 0) hf_feed(r, piece, n, load_frame, nullptr);
    bool unreadable = ferror(f);
    fclose(f);
    // Bytes still waiting in the reader are a last frame cut off: the log loads without it.
    uint64_t skipped = r->skipped;
    free(r);
    if (unreadable) {
        tr_snprintf(err, errlen, i18n_gettext("cli", "cannot read %s"), path);
        return 0;
    }
    // Bytes the reader had to skip fail the load, unless an earlier failure already carries the
    // message.
    if (!F.failed && skipped) {
        tr_snprintf(F.err, sizeof F.err, i18n_gettext("cli", "%lu bytes that are not frames (a damaged log?)"),
                    (unsigned long)skipped);
        F.failed = true;
    }
    if (F.failed) {
        snprintf(err, errlen, "%s: %s", path, F.err);
        return 0;
    }
    // Ticks must not decrease, because apply walks the entries in order and reschedules itself at
    // the next one; equal ticks pass.
    for (size_t i = 1; i < F.n; i++)
        if (F.e[i].tick < F.e[i - 1].tick) {
            tr_snprintf(err, errlen, i18n_gettext("cli", "%s: out of time order at item %zu"), path, i);
            return 0;
        }
    F.loaded = true;
    return 1;
}

bool hil_replaying(void) { return F.loaded; }

// ---- pc frames ----------------------------------------------------------------------------------

static bool inside(const char *dir, const char *file)
{
    // The root holds every path; any other folder must be followed by '/', so "/a/bc" is not
    // inside "/a/b".
    size_t n = strlen(dir);
    if (n == 1 && dir[0] == '/') return true;
    return !strncmp(dir, file, n) && file[n] == '/';
}

static bool has_dotdot(const char *name)
{
    // Only a whole component equal to ".." counts, so "..x" and "a..b" pass.
    for (const char *s = name; *s;) {
        size_t n = strcspn(s, "/");
        if (n == 2 && s[0] == '.' && s[1] == '.') return true;
        s += n + (s[n] == '/');
    }
    return false;
}

// A file the log names, confined to the log's folder; its real path in out.
static bool confine(const char *name, char *out, size_t size)
{
    char joined[2 * PATH_MAX], dir[PATH_MAX], file[PATH_MAX];
    struct stat st;
    snprintf(joined, sizeof joined, "%s/%s", F.dir_path, name);
    // Both paths are resolved with realpath, so a link that leads out of the folder is caught by
    // inside() on the resolved path. The target must exist and be a regular file.
    if (!*name || name[0] == '/' || has_dotdot(name) || !realpath(F.dir_path, dir) || !realpath(joined, file) ||
        stat(file, &st) != 0 || !S_ISREG(st.st_mode) || !inside(dir, file) || strlen(file) >= size)
        return false;
    snprintf(out, size, "%s", file);
    return true;
}

// A word that names a file rather than a number or a keyword: it has a folder or an extension.
static bool names_file(const char *w, size_t n)
{
    // "cut.nc" and "a/b" name files; "1.5" and "x." do not, because an extension must be letters
    // only.
    if (memchr(w, '/', n)) return true;
    const char *dot = (const char *)memrchr(w, '.', n);
    if (!dot || dot == w + n - 1) return false;
    for (const char *p = dot + 1; p < w + n; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
    return true;
}

// The text with every file it names replaced by its confined path; false when one lies outside
// the log's folder. Words end at blanks and commas; quoted strings (a set-up's JSON) are words.
static bool confine_text(const char *text, char *out, size_t size)
{
    // Copies the text word by word and puts each file word's resolved path in its place, keeping
    // its quotes. A file outside the folder, or output that would overflow, fails the whole text,
    // so the directive is skipped.
    size_t o = 0;
    const char *p = text;
    while (*p && o + 1 < size) {
        bool quoted = *p == '"';
        const char *w = p + quoted;
        size_t n = quoted ? strcspn(w, "\"") : strcspn(w, " \t,");
        if (n && names_file(w, n)) {
            char name[PATH_MAX], real[PATH_MAX];
            if (n >= sizeof name) return false;
            memcpy(name, w, n);
            name[n] = 0;
            if (!confine(name, real, sizeof real)) return false;
            int k = snprintf(out + o, size - o, "%s%s%s", quoted ? "\"" : "", real, quoted && w[n] ? "\"" : "");
            if (k < 0 || (size_t)k >= size - o) return false;
            o += (size_t)k;
            p = w + n + (quoted && w[n]);
            continue;
        }
        // A plain word's length takes in its quotes; a blank or comma at p is copied alone as one
        // character.
        size_t len = (size_t)(w + n - p) + (quoted && w[n]);
        if (!len) len = 1;
        if (o + len >= size) return false;
        memcpy(out + o, p, len);
        o += len;
        p += len;
    }
    out[o] = 0;
    // Also false when the output filled up before the end of the text.
    return !*p;
}

static void skip_pc(const char *text, const char *why)
{
    F.pc_skipped++;
    char said[HF_MAX_PC_TEXT + 400];
    // TRANSLATORS: the first %s is the text of a frame in a HIL log, the second why it is not run.
    tr_snprintf(said, sizeof said, i18n_gettext("cli", "--hil-replay: %s skipped (%s)"), text, why);
    fprintf(stderr, "kr5sim: %s\n", said);
}

static void apply_pc(const char *text)
{
    // "%plant_init" is handled before the directive check.
    if (!strcmp(text, "%plant_init")) {
        if (hil_hook.plant_init) hil_hook.plant_init();
        return;
    }
    char name[32] = "";
    // The name is read only after a '%', so text without one gets an empty name and is skipped.
    if (text[0] == '%') sscanf(text + 1, "%31[a-z_0-9]", name);
    if (!hil_pc_directive(name)) {
        skip_pc(text, i18n_gettext("cli", "not an action the log carries"));
        return;
    }
    static char line[HF_MAX_PC_TEXT + 4 * PATH_MAX];
    const char *run = text;
    // Only part, stock and setup have their file paths confined and rewritten.
    if (!strcmp(name, "part") || !strcmp(name, "stock") || !strcmp(name, "setup")) {
        if (!confine_text(text, line, sizeof line)) {
            skip_pc(text, i18n_gettext("cli", "it names a file outside the log's folder"));
            return;
        }
        run = line;
    }
    // A directive that reports it did not finish is noted on stderr and is not retried.
    if (hil_hook.directive && !hil_hook.directive(run)) {
        char said[HF_MAX_PC_TEXT + 200];
        // TRANSLATORS: %s is a scenario directive that a HIL log carries.
        tr_snprintf(said, sizeof said, i18n_gettext("cli", "--hil-replay: %s did not finish at once"), text);
        fprintf(stderr, "kr5sim: %s\n", said);
    }
}

static void deliver_group(void)
{
    if (!F.group_open) return;
    // One step group goes to trace, rec and the hook together, with the direction bits in force at
    // that time.
    trace_step(F.group, F.dir);
    rec_step(F.group);
    if (hil_hook.on_step) hil_hook.on_step(F.group, F.dir);
    F.group_open = false;
    F.group = 0;
}

// The input callback. It applies every entry due by sim.now, in order.
static void apply(uint64_t)
{
    while (F.next < F.n && F.e[F.next].tick <= sim.now) {
        const entry &e = F.e[F.next++];
        F.applied++;
        if (e.kind == 1 || e.kind == 8) {
            // Kind 1 delivers the previous group and starts a new one, and kind 8 joins it, so
            // axis 0 (kind 1) and axis 2 (kind 8) reach the machine as one group 0b101.
            if (e.kind == 1) deliver_group();
            F.group |= (uint16_t)(1u << (e.index & 15));
            F.group_open = true;
            continue;
        }
        // Any other kind delivers the pending group first, so a direction change takes effect
        // after the steps logged before it.
        deliver_group();
        switch (e.kind) {
        case 3:
            if (e.index == 1) F.dir = e.value;
            else if (e.index == 2 && hil_hook.coolant) hil_hook.coolant(e.value != 0);
            else if (e.index == 0 && hil_hook.on_enable) hil_hook.on_enable(e.value);
            break;
        case 2: break;   // the plant makes its own inputs
        case 4:
            if (hil_hook.from_bus) hil_hook.from_bus(e.value, F.baud, F.parity);
            break;
        case 7:
            F.baud = e.v32;
            F.parity = e.value;
            break;
        case K_PC: apply_pc(e.text); break;
        default: break;
        }
    }
    deliver_group();
    // The callback reschedules itself at the tick of the next undelivered entry.
    if (F.next < F.n) sim_schedule_input(F.e[F.next].tick, apply, 0);
}

void hil_replay_run(uint64_t until)
{
    if (!F.loaded) return;
    // Calls sim_mcu_power(false) before anything is scheduled.
    sim_mcu_power(false);
    if (F.n) sim_schedule_input(F.e[0].tick, apply, 0);
    uint64_t last = F.n ? F.e[F.n - 1].tick : 0;
    // The run ends at until or one second (SIM_HZ ticks) after the last entry, whichever is
    // earlier; an empty log runs for at most one second.
    uint64_t end = last + SIM_HZ;
    sim_run(until < end ? until : end, nullptr);
}

void hil_summary(FILE *f)
{
    if (!F.loaded) return;
    fprintf(f, "  \"hil_replay\": {\"frames\": %lu, \"items\": %lu, \"applied\": %lu, \"inputs_in_log\": %lu, \"pc\": %lu",
            (unsigned long)F.frames, (unsigned long)F.items, (unsigned long)F.applied, (unsigned long)F.inputs,
            (unsigned long)F.pc);
    // pc_skipped appears only when it is nonzero. The line ends in a comma, as one member of an
    // object that the caller continues.
    if (F.pc_skipped) fprintf(f, ", \"pc_skipped\": %lu", (unsigned long)F.pc_skipped);
    fputs("},\n", f);
}
