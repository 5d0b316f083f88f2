// MTConnect adapter (SHDR). Values are texts, kept per item as now and as last sent, so that a
// publication sends only the changes; conditions go on lines of their own, and a fault that turns
// into another fault is cleared first so that the agent does not keep both.
#include "ui/mtc.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>

#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "ui/shadow.h"
#include "ui/ui_output.h"

namespace {

// VALUE bounds each item's text, including the NUL. LINE_MAX_IN is how many characters of an
// incoming line are kept. OUT_CAP is the most unsent output an agent may hold before it is
// dropped.
constexpr size_t VALUE = 160, LINE_MAX_IN = 255, OUT_CAP = 524288;
// The heartbeat interval given in the answer to an agent's "* PING".
constexpr int PONG_MS = 10000;

// id is both the SHDR key and the DataItem id. component chooses the Devices.xml element the item
// is written under. A category starting with 'C' makes the item a condition.
struct item_t {
    const char *id, *component, *category, *type, *sub, *units, *coords;
};

// In Devices.xml order within each component.
const item_t ITEMS[MTC_ITEMS] = {
    {"avail", "device", "EVENT", "AVAILABILITY", "", "", ""},
    {"Xact", "X", "SAMPLE", "POSITION", "ACTUAL", "MILLIMETER", "MACHINE"},
    {"Xcmd", "X", "SAMPLE", "POSITION", "COMMANDED", "MILLIMETER", "MACHINE"},
    {"Xtravel", "X", "CONDITION", "POSITION", "", "", ""},
    {"Xdrive", "X", "CONDITION", "ACTUATOR", "", "", ""},
    {"Yact", "Y", "SAMPLE", "POSITION", "ACTUAL", "MILLIMETER", "MACHINE"},
    {"Ycmd", "Y", "SAMPLE", "POSITION", "COMMANDED", "MILLIMETER", "MACHINE"},
    {"Ytravel", "Y", "CONDITION", "POSITION", "", "", ""},
    {"Ydrive", "Y", "CONDITION", "ACTUATOR", "", "", ""},
    {"Zact", "Z", "SAMPLE", "POSITION", "ACTUAL", "MILLIMETER", "MACHINE"},
    {"Zcmd", "Z", "SAMPLE", "POSITION", "COMMANDED", "MILLIMETER", "MACHINE"},
    {"Ztravel", "Z", "CONDITION", "POSITION", "", "", ""},
    {"Zdrive", "Z", "CONDITION", "ACTUATOR", "", "", ""},
    {"Smode", "S", "EVENT", "ROTARY_MODE", "", "", ""},
    {"Srpm", "S", "SAMPLE", "ROTARY_VELOCITY", "ACTUAL", "REVOLUTION/MINUTE", ""},
    {"Scmd", "S", "SAMPLE", "ROTARY_VELOCITY", "COMMANDED", "REVOLUTION/MINUTE", ""},
    {"Sovr", "S", "EVENT", "ROTARY_VELOCITY_OVERRIDE", "", "PERCENT", ""},
    {"Sload", "S", "SAMPLE", "LOAD", "", "PERCENT", ""},
    {"Samps", "S", "SAMPLE", "AMPERAGE_AC", "", "AMPERE", ""},
    {"Sdrive", "S", "CONDITION", "ACTUATOR", "", "", ""},
    {"estop", "controller", "EVENT", "EMERGENCY_STOP", "", "", ""},
    {"system", "controller", "CONDITION", "SYSTEM", "", "", ""},
    {"mode", "path", "EVENT", "CONTROLLER_MODE", "", "", ""},
    {"execution", "path", "EVENT", "EXECUTION", "", "", ""},
    {"program", "path", "EVENT", "PROGRAM", "", "", ""},
    {"line", "path", "EVENT", "LINE_NUMBER", "ABSOLUTE", "", ""},
    {"Frt", "path", "SAMPLE", "PATH_FEEDRATE", "ACTUAL", "MILLIMETER/SECOND", ""},
    {"Fovr", "path", "EVENT", "PATH_FEEDRATE_OVERRIDE", "PROGRAMMED", "PERCENT", ""},
    {"Rovr", "path", "EVENT", "PATH_FEEDRATE_OVERRIDE", "RAPID", "PERCENT", ""},
    {"pathpos", "path", "SAMPLE", "PATH_POSITION", "", "MILLIMETER_3D", "WORK"},
    {"tool", "path", "EVENT", "TOOL_NUMBER", "", "", ""},
    {"logic", "path", "CONDITION", "LOGIC_PROGRAM", "", "", ""},
    {"msg", "path", "EVENT", "MESSAGE", "", "", ""},
    {"coolant", "coolant", "EVENT", "POWER_STATE", "", "", ""},
    {"power", "electric", "EVENT", "POWER_STATE", "", "", ""},
};

// Indexes into ITEMS. Each axis has four items, and Y and Z sit AXIS_STRIDE and twice AXIS_STRIDE
// after X. From SMODE (13) on, the order must follow ITEMS exactly.
enum {
    AVAIL = 0, XACT = 1, XCMD = 2, XTRAVEL = 3, XDRIVE = 4, AXIS_STRIDE = 4,
    SMODE = 13, SRPM, SCMD, SOVR, SLOAD, SAMPS, SDRIVE, ESTOP, SYSTEM, MODE, EXECUTION, PROGRAM, LINE, FRT, FOVR,
    ROVR, PATHPOS, TOOL, LOGIC, MSG, COOLANT, POWER
};

struct axis_t {
    const char *kind, *id, *name;
};
// name is also the component key in ITEMS, so items_xml finds each axis's items by it.
const axis_t AXES[4] = {{"Linear", "x", "X"}, {"Linear", "y", "Y"}, {"Linear", "z", "Z"}, {"Rotary", "s", "S"}};

struct agent_t {
    int fd;
    // Set on connection, so the agent's next publication is the full batch; cleared once that
    // batch is sent.
    uint8_t fresh;            // still needs every item
    // The incoming line so far. Characters beyond LINE_MAX_IN are dropped until the line ends.
    char line[LINE_MAX_IN + 1];
    size_t line_n;
    // Output not yet taken by the socket: out_n bytes used out of out_cap allocated.
    char *out;
    size_t out_n, out_cap;
};

struct {
    int listener = -1;
    int port;
    agent_t agents[MTC_AGENTS];
    // now is rebuilt at each publication, and sent is its copy as of the last publication; batch
    // compares the two.
    char now[MTC_ITEMS][VALUE], sent[MTC_ITEMS][VALUE];
    bool published;
    char message[VALUE];
    bool message_new;
    // The last error code from the controller, shown as the logic condition until logic_clear lets
    // a publication end it.
    int32_t logic;
    bool logic_clear;
    // The collision count at the last publication, so that only a rise adds a message.
    uint32_t collisions_seen;
} M;

bool is_condition(int i) { return ITEMS[i].category[0] == 'C'; }

// A text inside a value: "|" would end the field, line ends the line.
void clean(char *dst, size_t size, const char *src)
{
    // '|' becomes '/' and CR or LF becomes a space. The text is cut to size - 1 characters, and a
    // null src gives "".
    size_t n = 0;
    for (; src && *src && n + 1 < size; src++) {
        char c = *src;
        dst[n++] = c == '|' ? '/' : (c == '\r' || c == '\n') ? ' ' : c;
    }
    dst[n] = 0;
}

void set(int i, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Longer values are cut at VALUE - 1 characters.
void set(int i, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(M.now[i], VALUE, fmt, ap);
    va_end(ap);
}

void mtc_condition(int i, const char *level, const char *code, const char *text)
{
    char t[128];
    clean(t, sizeof t, text);
    // A condition's text is level|native code|||text; the two empty fields are severity and
    // qualifier. The text is cleaned and cut to 127 characters.
    snprintf(M.now[i], VALUE, "%s|%s|||%s", level, code, t);
}
void normal(int i) { mtc_condition(i, "normal", "", ""); }

void drop_agent(int k)
{
    // Does nothing for a free slot. Otherwise it closes the socket, frees the backlog and resets
    // the slot to fd -1 so accept_agents can reuse it.
    agent_t &a = M.agents[k];
    if (a.fd < 0) return;
    plat_close(a.fd);
    free(a.out);
    a = agent_t{};
    a.fd = -1;
    tr_complain("%s", i18n_gettext("twin", "MTConnect agent disconnected"));
}

void flush_agent(int k)
{
    agent_t &a = M.agents[k];
    size_t done = 0;
    // Sends until the socket would block, which leaves the rest for later. A return of 0, or any
    // other error, drops the agent.
    while (a.fd >= 0 && done < a.out_n) {
        long n = plat_send(a.fd, a.out + done, a.out_n - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && plat_would_block()) {
            break;
        } else {
            return drop_agent(k);
        }
    }
    // Nothing moves when nothing was sent, or when the agent was dropped (which already freed
    // out).
    if (a.fd < 0 || !done) return;
    // The unsent remainder goes to the front of the buffer.
    memmove(a.out, a.out + done, a.out_n - done);
    a.out_n -= done;
}

// False when the agent was closed: too far behind, or no memory for its backlog.
bool append(int k, const char *text, size_t len)
{
    agent_t &a = M.agents[k];
    if (a.fd < 0) return false;
    // An agent whose backlog would pass OUT_CAP is dropped rather than kept growing.
    if (a.out_n + len > OUT_CAP) {
        drop_agent(k);
        return false;
    }
    if (a.out_n + len > a.out_cap) {
        // Grows to twice the size needed. For example, 100 bytes held plus 60 new gives 320.
        size_t cap = (a.out_n + len) * 2;
        char *grown = (char *)realloc(a.out, cap);
        if (!grown) {
            drop_agent(k);
            return false;
        }
        a.out = grown;
        a.out_cap = cap;
    }
    memcpy(a.out + a.out_n, text, len);
    a.out_n += len;
    return true;
}

void accept_agents(void)
{
    // Accepts until none are pending. A connection with no free slot is closed at once.
    for (int fd; (fd = plat_accept(M.listener)) >= 0;) {
        int k = 0;
        while (k < MTC_AGENTS && M.agents[k].fd >= 0) k++;
        if (k == MTC_AGENTS) {
            plat_close(fd);
            continue;
        }
        M.agents[k] = agent_t{};
        M.agents[k].fd = fd;
        // A new agent gets the full state at its next publication.
        M.agents[k].fresh = 1;
        tr_complain("%s", i18n_gettext("twin", "MTConnect agent connected"));
    }
}

void read_agent(int k)
{
    agent_t &a = M.agents[k];
    char buf[512];
    long n = plat_recv(a.fd, buf, sizeof buf);
    // 0 means the peer closed; an error other than would-block drops the agent. On would-block, n
    // is negative and the loop below does not run.
    if (n == 0 || (n < 0 && !plat_would_block())) return drop_agent(k);
    // append can drop the agent, so the loop checks fd before each byte.
    for (long i = 0; i < n && a.fd >= 0; i++) {
        char c = buf[i];
        if (c != '\r' && c != '\n') {
            if (a.line_n < LINE_MAX_IN) a.line[a.line_n++] = c;
            continue;
        }
        // CR LF ends a line and then an empty one. The empty line matches nothing.
        a.line[a.line_n] = 0;
        if (!strncmp(a.line, "* PING", 6)) {
            char pong[32];
            int len = snprintf(pong, sizeof pong, "* PONG %d\n", PONG_MS);
            // Queued only here; mtc_poll flushes it right after reading.
            append(k, pong, (size_t)len);
        }
        a.line_n = 0;
    }
}

// ---- values ---------------------------------------------------------------------------------------

void all_unavailable(void)
{
    // Every item is reset before each publication, so whatever from_twin or from_machine does not
    // set goes out as UNAVAILABLE (or as an unavailable condition).
    for (int i = 0; i < MTC_ITEMS; i++) {
        if (is_condition(i)) mtc_condition(i, "unavailable", "", "");
        else snprintf(M.now[i], VALUE, "UNAVAILABLE");
    }
}

const char *execution_of(const char *state)
{
    if (!strcmp(state, "Idle") || !strcmp(state, "Check")) return "READY";
    if (!strcmp(state, "Run") || !strcmp(state, "Jog") || !strcmp(state, "Home")) return "ACTIVE";
    if (!strcmp(state, "Hold")) return "FEED_HOLD";
    if (!strcmp(state, "Door")) return "INTERRUPTED";
    if (!strcmp(state, "Tool")) return "PROGRAM_STOPPED";
    // Anything else, including Alarm, Off, Sleep and E-stop, counts as stopped.
    return "STOPPED";
}

void limit_fault(int axis, bool on)
{
    // Each axis's travel condition lies XTRAVEL plus axis times AXIS_STRIDE: 3, 7 and 11.
    int i = XTRAVEL + axis * AXIS_STRIDE;
    if (!on) return normal(i);
    char text[64];
    snprintf(text, sizeof text, "%c limit switch triggered", "XYZ"[axis]);
    mtc_condition(i, "fault", "LIMIT", text);
}

void logic_value(void)
{
    // The code and the error text come from M.logic, not from the twin's state.
    if (!M.logic) return normal(LOGIC);
    char code[16];
    snprintf(code, sizeof code, "%d", M.logic);
    mtc_condition(LOGIC, "fault", code, ctl_error_text(M.logic));
}

const char *vfd_words(const char *code)
{
    if (!strcmp(code, "OC")) return "overcurrent";
    if (!strcmp(code, "OL")) return "overload";
    if (!strcmp(code, "LU")) return "DC bus undervoltage";
    // An unknown code is shown as it is.
    return code;
}

void from_twin(const bridge_state_t *s)
{
    uint32_t limits = s->limits;
    set(POWER, "%s", s->mains ? "ON" : "OFF");
    if (!s->mcu) return;
    set(AVAIL, "AVAILABLE");
    for (int k = 0; k < 3; k++) {
        int base = k * AXIS_STRIDE;
        set(XACT + base, "%.4f", s->mpos_lag[k]);
        set(XCMD + base, "%.4f", s->mpos[k]);
        // Axis k faults when its min bit k or its max bit k + 3 is set, for Y bits 1 and 4.
        // Nothing is reported while homing, which runs into the switches.
        limit_fault(k, (limits & (1u << k | 1u << (k + 3))) && strcmp(s->state, "Home"));
        // Without drives, the drive conditions stay unavailable.
        if (!s->drives.present) continue;
        if (strcmp(s->drives.state[k], "alarm")) {
            normal(XDRIVE + base);
            continue;
        }
        char text[80];
        // For example, "Z drive alarm: E3", or "Z drive alarm" with no code.
        snprintf(text, sizeof text, "%c drive alarm%s%s", "XYZ"[k], s->drives.code[k][0] ? ": " : "",
                 s->drives.code[k]);
        mtc_condition(XDRIVE + base, "fault", "ALM", text);
    }
    set(SMODE, "SPINDLE");
    set(SOVR, "%d", s->ctl.ov[2]);
    // Without a spindle model, the spindle samples and Sdrive stay unavailable.
    if (s->spindle.present) {
        set(SRPM, "%.0f", s->spindle.rpm);
        set(SCMD, "%.0f", s->spindle.cmd);
        set(SLOAD, "%.1f", s->spindle.load);
        set(SAMPS, "%.2f", s->spindle.amps);
        if (s->spindle.fault[0]) {
            char text[64];
            snprintf(text, sizeof text, "VFD tripped: %s", vfd_words(s->spindle.fault));
            mtc_condition(SDRIVE, "fault", s->spindle.fault, text);
        } else {
            normal(SDRIVE);
        }
    }
    set(ESTOP, "%s", s->estop ? "TRIGGERED" : "ARMED");
    if (s->alarm) {
        char code[16];
        snprintf(code, sizeof code, "%d", s->alarm);
        mtc_condition(SYSTEM, "fault", code, ctl_alarm_text(s->alarm));
    } else {
        normal(SYSTEM);
    }
    set(MODE, "%s", s->job.running ? "AUTOMATIC" : !strcmp(s->state, "Run") ? "MANUAL_DATA_INPUT" : "MANUAL");
    set(EXECUTION, "%s", execution_of(s->state));
    // With no program name, or no line above 0, these items stay UNAVAILABLE.
    if (s->job.name[0]) clean(M.now[PROGRAM], VALUE, s->job.name);
    if (s->job.line > 0) set(LINE, "%d", s->job.line);
    set(FRT, "%.3f", s->feed / 60);
    set(FOVR, "%d", s->ctl.ov[0]);
    set(ROVR, "%d", s->ctl.ov[1]);
    set(PATHPOS, "%.4f %.4f %.4f", s->wpos[0], s->wpos[1], s->wpos[2]);
    set(TOOL, "%d", s->ctl.tool);
    logic_value();
    set(COOLANT, "%s", s->ctl.flood || s->ctl.mist ? "ON" : "OFF");
    // Emptied here, though batch never sends this item; messages go out through M.message.
    M.now[MSG][0] = 0;
}

// The real machine as the shadow comparison sees it; until it has a status report it stays
// unavailable.
void from_machine(const shadow_mach_t *m)
{
    // Until the link is up and a status report has come, every item (availability too) stays
    // unavailable.
    if (!m->link || !m->have_status) return;
    set(AVAIL, "AVAILABLE");
    // Only the actual position is known here, so Xcmd, Ycmd, Zcmd and the drive conditions stay
    // unavailable.
    for (int k = 0; k < 3; k++) {
        set(XACT + k * AXIS_STRIDE, "%.4f", m->mpos[k]);
        limit_fault(k, strchr(m->pins, "XYZ"[k]) && strcmp(m->state, "Home"));
    }
    set(SMODE, "SPINDLE");
    set(SRPM, "%.0f", m->speed);
    // An override of 0, or a negative load, counts as not reported, and the item stays
    // unavailable.
    if (m->ov[2]) set(SOVR, "%d", m->ov[2]);
    if (m->load >= 0) set(SLOAD, "%.1f", m->load);
    set(ESTOP, "%s", m->estop ? "TRIGGERED" : "ARMED");
    // An alarm code counts only while the state is Alarm.
    if (m->alarm && !strcmp(m->state, "Alarm")) {
        char code[16];
        snprintf(code, sizeof code, "%d", m->alarm);
        mtc_condition(SYSTEM, "fault", code, ctl_alarm_text(m->alarm));
    } else {
        normal(SYSTEM);
    }
    set(MODE, "%s", !strcmp(m->state, "Run") || !strcmp(m->state, "Hold") ? "AUTOMATIC" : "MANUAL");
    set(EXECUTION, "%s", execution_of(m->state));
    set(FRT, "%.3f", m->feed / 60);
    if (m->ov[0]) set(FOVR, "%d", m->ov[0]);
    if (m->ov[1]) set(ROVR, "%d", m->ov[1]);
    set(PATHPOS, "%.4f %.4f %.4f", m->wpos[0], m->wpos[1], m->wpos[2]);
    logic_value();
    set(COOLANT, "%s", m->flood || m->mist ? "ON" : "OFF");
}

void timestamp(char *buf, size_t size)
{
    double utc = plat_utc();
    time_t secs = (time_t)utc;
    // The milliseconds are clamped to 0 .. 999 against rounding in the floating-point fraction.
    int ms = (int)((utc - (double)secs) * 1000);
    if (ms > 999) ms = 999;
    if (ms < 0) ms = 0;
    struct tm tm;
    gmtime_r(&secs, &tm);
    snprintf(buf, size, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", (long long)tm.tm_year + 1900, (unsigned)tm.tm_mon + 1,
             (unsigned)tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

bool mtc_starts(const char *text, const char *head) { return !strncmp(text, head, strlen(head)); }

// One batch: the events and samples on one line, then the conditions on lines of their own.
void batch(std::string *out, const char *ts, bool full)
{
    // Each event and sample is appended to the timestamp as |id|value: all of them in a full
    // batch, and only the changed ones otherwise. The message item is never included here.
    std::string line = ts;
    bool any = false;
    for (int i = 0; i < MTC_ITEMS; i++) {
        if (is_condition(i) || i == MSG || (!full && !strcmp(M.now[i], M.sent[i]))) continue;
        line += '|';
        line += ITEMS[i].id;
        line += '|';
        line += M.now[i];
        any = true;
    }
    // A line is written only when at least one item made it in.
    if (any) *out += line + "\n";
    for (int i = 0; i < MTC_ITEMS; i++) {
        if (!is_condition(i) || (!full && !strcmp(M.now[i], M.sent[i]))) continue;
        // When a condition goes from one non-normal value to another, a normal line goes first so
        // that the agent clears the old one. For example, fault to a different fault, or fault to
        // unavailable. There is no normal line when the old value was normal or unavailable, or
        // when the new one is normal.
        if (!full && !mtc_starts(M.sent[i], "normal|") && !mtc_starts(M.sent[i], "unavailable|") &&
            !mtc_starts(M.now[i], "normal|"))
            *out += std::string(ts) + "|" + ITEMS[i].id + "|normal||||\n";
        *out += std::string(ts) + "|" + ITEMS[i].id + "|" + M.now[i] + "\n";
    }
    // The message has an empty native code. It goes into the full and the change batch alike,
    // since message_new is reset only after both are built.
    if (M.message_new) *out += std::string(ts) + "|msg||" + M.message + "\n";
}

// ---- Devices.xml ------------------------------------------------------------------------------

void items_xml(FILE *f, const char *component, int depth)
{
    // Writes the items of one component in ITEMS order, indented by depth times two spaces.
    fprintf(f, "%*s<DataItems>\n", depth * 2, "");
    for (const item_t &it : ITEMS) {
        if (strcmp(it.component, component)) continue;
        fprintf(f, "%*s<DataItem category=\"%s\" id=\"%s\" type=\"%s\"", depth * 2 + 2, "", it.category, it.id,
                it.type);
        if (*it.sub) fprintf(f, " subType=\"%s\"", it.sub);
        if (*it.units) fprintf(f, " units=\"%s\"", it.units);
        if (*it.coords) fprintf(f, " coordinateSystem=\"%s\"", it.coords);
        // Only Smode gets a Constraints element, listing SPINDLE, the one value ever set for it.
        if (strcmp(it.id, "Smode")) {
            fputs("/>\n", f);
            continue;
        }
        fprintf(f, ">\n%*s<Constraints>\n%*s<Value>SPINDLE</Value>\n%*s</Constraints>\n%*s</DataItem>\n",
                depth * 2 + 4, "", depth * 2 + 6, "", depth * 2 + 4, "", depth * 2 + 2, "");
    }
    fprintf(f, "%*s</DataItems>\n", depth * 2, "");
}

}   // namespace

// ---- agents ---------------------------------------------------------------------------------------

bool mtc_listen(int port, bool any)
{
    // Resets every slot without closing it, and marks nothing as published.
    for (agent_t &a : M.agents) {
        a = agent_t{};
        a.fd = -1;
    }
    M.published = false;
    M.listener = plat_listen(port, any);
    if (M.listener < 0) {
        tr_complain(i18n_gettext("twin", "cannot listen on port %d for MTConnect (in use?)"), port);
        return false;
    }
    // The port the socket is actually bound to, which mtc_port reports.
    M.port = plat_sock_port(M.listener);
    return true;
}

// 0 while not listening.
int mtc_port(void) { return M.listener >= 0 ? M.port : 0; }

int mtc_clients(void)
{
    if (M.listener < 0) return 0;
    int n = 0;
    for (const agent_t &a : M.agents) n += a.fd >= 0;
    return n;
}

int mtc_pollfds(struct pollfd *fds, int room)
{
    if (M.listener < 0 || room <= 0) return 0;
    int n = 0;
    // The listener comes first, then as many agents as room allows. Writing is watched only while
    // a backlog is waiting.
    fds[n++] = pollfd{M.listener, POLLIN, 0};
    for (const agent_t &a : M.agents)
        if (a.fd >= 0 && n < room) fds[n++] = pollfd{a.fd, (short)(POLLIN | (a.out_n ? POLLOUT : 0)), 0};
    return n;
}

void mtc_poll(void)
{
    if (M.listener < 0) return;
    accept_agents();
    for (int k = 0; k < MTC_AGENTS; k++) {
        if (M.agents[k].fd < 0) continue;
        read_agent(k);
        flush_agent(k);
    }
}

void mtc_close_all(void)
{
    for (int k = 0; k < MTC_AGENTS; k++) {
        if (M.agents[k].fd < 0) continue;
        // One last send of each backlog, then the agent is closed.
        flush_agent(k);
        drop_agent(k);
    }
    if (M.listener >= 0) plat_close(M.listener);
    M.listener = -1;
    M.port = 0;
}

// ---- controller lines and publications -----------------------------------------------------------

void mtc_line(const char *line)
{
    if (mtc_starts(line, "error:")) {
        // atoi gives 0 for a missing or non-numeric code, and that is ignored. A new error cancels
        // a pending clear.
        int code = atoi(line + 6);
        if (code > 0) {
            M.logic = code;
            M.logic_clear = false;
        }
    } else if (!strcmp(line, "ok") || ctl_banner(line)) {
        // The clear waits for the next publication, so an error is published at least once before
        // it ends.
        if (M.logic) M.logic_clear = true;
    } else if (mtc_starts(line, "[MSG:")) {
        char text[VALUE];
        // "[MSG:Caution]" gives "Caution". The text is cut to VALUE - 1 characters before the
        // trailing ']' is removed and it is cleaned.
        snprintf(text, sizeof text, "%s", line + 5);
        size_t n = strlen(text);
        if (n && text[n - 1] == ']') text[n - 1] = 0;
        clean(M.message, sizeof M.message, text);
        M.message_new = true;
    }
}

void mtc_publish(const bridge_state_t *s)
{
    if (M.listener < 0) return;
    bool shadow = shadow_on();
    // A collision is reported only for the twin, but the count is followed in both modes, so
    // collisions during shadow mode are not reported afterwards.
    if (s->collisions > M.collisions_seen && !shadow) {
        char what[VALUE];
        clean(what, sizeof what, s->collision);
        snprintf(M.message, sizeof M.message, "twin: collision %s", what);
        M.message_new = true;
    }
    M.collisions_seen = s->collisions;
    // With no agents, the pending message and a pending logic clear are dropped. Clearing
    // published makes the next publication send the full batch to all.
    if (!mtc_clients()) {
        M.message_new = false;
        M.published = false;
        if (M.logic_clear) M.logic = 0, M.logic_clear = false;
        return;
    }
    all_unavailable();
    if (shadow) {
        shadow_mach_t m;
        shadow_machine(&m);
        from_machine(&m);
    } else {
        from_twin(s);
    }
    char ts[40];
    timestamp(ts, sizeof ts);
    bool any_fresh = false;
    // The full batch is built only when an agent needs it, and the change batch only after a first
    // publication.
    for (const agent_t &a : M.agents) any_fresh |= a.fd >= 0 && a.fresh;
    std::string full, change;
    if (any_fresh || !M.published) batch(&full, ts, true);
    if (M.published) batch(&change, ts, false);
    M.message_new = false;
    for (int k = 0; k < MTC_AGENTS; k++) {
        agent_t &a = M.agents[k];
        if (a.fd < 0) continue;
        // A fresh agent, or every agent at the first publication, gets the full batch; the rest
        // get the changes. An empty batch is skipped.
        const std::string &b = a.fresh || !M.published ? full : change;
        a.fresh = 0;
        if (!b.empty() && append(k, b.data(), b.size())) flush_agent(k);
    }
    // sent follows now even for agents dropped while appending.
    memcpy(M.sent, M.now, sizeof M.sent);
    M.published = true;
    if (M.logic_clear) M.logic = 0, M.logic_clear = false;
}

// ---- the device model -------------------------------------------------------------------------------

void mtc_write_devices(FILE *f)
{
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!-- KR-5 as an MTConnect device: the items the twin's adapter streams (SHDR; kr5sim option\n"
          "     \"mtconnect PORT\"), written by kr5sim option \"mtconnect-devices FILE\". Xact/Yact/Zact are\n"
          "     where the axes are, Xcmd/Ycmd/Zcmd the controller's step position (its MPos). -->\n"
          "<MTConnectDevices xmlns=\"urn:mtconnect.org:MTConnectDevices:2.0\" "
          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
          "xsi:schemaLocation=\"urn:mtconnect.org:MTConnectDevices:2.0 "
          "http://schemas.mtconnect.org/schemas/MTConnectDevices_2.0.xsd\">\n"
          "  <Header creationTime=\"2026-09-27T00:00:00Z\" sender=\"kr5sim\" instanceId=\"1\" version=\"2.0\" "
          "bufferSize=\"131072\" assetBufferSize=\"1024\" assetCount=\"0\"/>\n"
          "  <Devices>\n"
          "    <Device id=\"kr5\" name=\"KR5\" uuid=\"kr5-twin\">\n"
          "      <Description manufacturer=\"self-built\" model=\"KR-5\">KR-5 micro CNC mill, 3 axes (digital twin "
          "kr5sim)</Description>\n",
          f);
    // Each component in ITEMS is written under its element below: device, the four axes,
    // controller, path, coolant and electric. An item with any other component would be left out.
    items_xml(f, "device", 3);
    fputs("      <Components>\n"
          "        <Axes id=\"axes\">\n"
          "          <Components>\n",
          f);
    for (const axis_t &a : AXES) {
        fprintf(f, "            <%s id=\"%s\" name=\"%s\">\n", a.kind, a.id, a.name);
        items_xml(f, a.name, 7);
        fprintf(f, "            </%s>\n", a.kind);
    }
    fputs("          </Components>\n"
          "        </Axes>\n"
          "        <Controller id=\"cont\">\n",
          f);
    items_xml(f, "controller", 5);
    fputs("          <Components>\n"
          "            <Path id=\"path\">\n",
          f);
    items_xml(f, "path", 7);
    fputs("            </Path>\n"
          "          </Components>\n"
          "        </Controller>\n"
          "        <Systems id=\"systems\">\n"
          "          <Components>\n"
          "            <Coolant id=\"cool\">\n",
          f);
    items_xml(f, "coolant", 7);
    fputs("            </Coolant>\n"
          "            <Electric id=\"elec\">\n",
          f);
    items_xml(f, "electric", 7);
    fputs("            </Electric>\n"
          "          </Components>\n"
          "        </Systems>\n"
          "      </Components>\n"
          "    </Device>\n"
          "  </Devices>\n"
          "</MTConnectDevices>\n",
          f);
}

int mtc_devices_cli(const char *path)
{
    return ui_write_doc(path, mtc_write_devices);
}
