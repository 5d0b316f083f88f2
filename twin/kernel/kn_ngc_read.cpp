// Block reading: normalising a line, capturing its message comment, the "%" program mark,
// reading the words into the block with the refusals that can be seen while reading, and the
// DEBUG and PRINT message texts.
#include "kn_ngc_read.h"

#include <math.h>
#include <string.h>

#include "kn_channel.h"
#include "kn_error.h"
#include "kn_expr.h"
#include "kn_oword.h"
#include "kn_probe.h"
#include "kn_text.h"

// ---------------------------------------------------------------------------------------------
// Normalising

static const struct {
    // Lower-case prefix matched against the comment's start without regard to case; the first
    // three end in a comma, so "(MSG,hi)" matches but "(MSGX hi)" does not.
    const char *word;
    // Stored as the first byte of the captured message, ahead of its text; callers switch on it.
    uint8_t kind;
} message_words[] = {
    {"msg,", NGC_MSG_TEXT},         {"debug,", NGC_MSG_DEBUG},
    {"print,", NGC_MSG_PRINT},      {"probeopen", NGC_MSG_PROBE_OPEN},
    {"probeclose", NGC_MSG_PROBE_CLOSE},
};

// True when the first strlen(word) characters of text equal word after kn_lower, so word must be
// lower case, as the table's are; a text shorter than word fails without reading past len.
static bool begins_nocase(const char *text, size_t len, const char *word)
{
    size_t n = strlen(word);
    if (len < n) return false;
    for (size_t i = 0; i < n; i++)
        if (kn_lower(text[i]) != word[i]) return false;
    return true;
}

// Takes the message of a closed comment when it begins with one of the message words.
static bool capture(const char *raw, size_t len, char *message, size_t size)
{
    // Tries the table in order and keeps the first match, skipping blanks after the word.
    for (const auto &m : message_words) {
        if (!begins_nocase(raw, len, m.word)) continue;
        size_t p = strlen(m.word);
        while (p < len && (raw[p] == ' ' || raw[p] == '\t')) p++;
        size_t n = len - p;
        // The buffer holds the kind byte, the text and a terminator, so the text is cut to size -
        // 2: with size 8, "msg, hello world" keeps "hello ".
        if (n > size - 2) n = size - 2;
        message[0] = (char)m.kind;
        memcpy(message + 1, raw + p, n);
        message[1 + n] = 0;
        return true;
    }
    return false;
}

char *kn_ngc_normalize(kn_kernel *k, char *line, char *message, size_t message_size)
{
    // Only the first message comment of a line is captured, and none in check mode; the buffer
    // needs room for at least the kind byte and a terminator.
    bool want = message && message_size >= 2 && k->state != KN_CHECK;
    // A zero kind byte tells callers no message was captured, also when none was wanted.
    if (message && message_size) message[0] = 0;
    const char *p = line;
    while (*p && (uint8_t)*p < '!') p++;
    char *out = line;
    // A line whose first visible character is ';', or '/' while block delete is on, becomes empty.
    if (*p == ';' || (*p == '/' && k->block_delete)) {
        *out = 0;
        return line;
    }
    // With block delete off, a leading '/' is dropped and the rest of the line is read.
    if (*p == '/') p++;
    // Points just past the '(' of the comment being skipped; null outside comments.
    const char *comment = nullptr;
    // Compacts the line in place; out never gets ahead of p, so each byte is read before it can be
    // overwritten.
    for (; *p; p++) {
        char c = *p;
        if (comment) {
            // A nested '(' restarts the comment, so in "(a(MSG,hi)" only "MSG,hi" is tested, and
            // the first ')' closes it.
            if (c == '(') {
                comment = p + 1;
            } else if (c == ')') {
                if (want && capture(comment, (size_t)(p - comment), message, message_size))
                    want = false;
                comment = nullptr;
            }
            continue;
        }
        // Spaces and control characters outside comments are dropped, so "g 1 x 2" becomes "G1X2".
        if ((uint8_t)c < '!') continue;
        if (c == '(') {
            comment = p + 1;
            continue;
        }
        // A ';' outside a comment ends the line; a comment still open at the end is dropped
        // uncaptured.
        if (c == ';') break;
        *out++ = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    *out = 0;
    // Returns the same buffer it was given, now upper case and without blanks or comments.
    return line;
}

// Text starting with '%' toggles the program mark and program_open follows it, so a first '%'
// opens the program and a second closes it; other text returns false for the caller to read.
bool kn_ngc_program_mark(kn_kernel *k, const char *text)
{
    if (text[0] != '%') return false;
    k->gc.program_mark = !k->gc.program_mark;
    k->program_open = k->gc.program_mark;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Messages

#define MESSAGE_TEXT_MAX 231

// Reads a "%d", "%f" or "%.Nf" format at p; its length, or 0 when p holds none.
static size_t read_format(const char *p, uint8_t start, uint8_t *decimals)
{
    // p[0] is the '%' the caller found; "%d" sets 0 decimals, "%f" restores the starting count,
    // and "%.Nf" takes one digit, so "%.2f" sets 2 and consumes 4 characters.
    if (p[1] == 'd') {
        *decimals = 0;
        return 2;
    }
    if (p[1] == 'f') {
        *decimals = start;
        return 2;
    }
    if (p[1] == '.' && p[2] >= '0' && p[2] <= '9' && p[3] == 'f') {
        *decimals = (uint8_t)(p[2] - '0');
        return 4;
    }
    return 0;
}

// Reads a parameter reference at pos, just past '#', and writes its value with the given decimals;
// a bad reference or unreadable parameter writes "N/A" and resumes after whatever the parse
// consumed, at least at pos.
static size_t put_parameter(const kn_kernel *k, const char *text, size_t pos, uint8_t decimals,
                            char *out)
{
    uint32_t number;
    char name[32];
    double v;
    size_t p = pos;
    if (kn_expr_ref(k, text, &p, &number, name, 0) || kn_param_get(k, number, name, &v)) {
        kn_put(out, "N/A");
        return p > pos ? p : pos;
    }
    char *end = kn_put_float(out, decimals, (float)v);
    // With 0 decimals a trailing '.' is removed, end being just past the last character, so 12
    // prints as "12".
    if (decimals == 0 && end > out && end[-1] == '.') end[-1] = 0;
    return p;
}

// Expands the formats and '#' parameters of DEBUG and PRINT messages in place; other kinds are
// left unchanged.
void kn_ngc_message_format(const kn_kernel *k, char *message)
{
    uint8_t kind = (uint8_t)message[0];
    if (kind != NGC_MSG_DEBUG && kind != NGC_MSG_PRINT) return;
    const char *text = message + 1;
    // Decimals start at 4 when reporting in inches, else 3; a format sets them for every later
    // parameter, not only the next.
    uint8_t start = k->set.report_inches ? 4 : 3, decimals = start;
    char out[MESSAGE_TEXT_MAX + 1];
    size_t n = 0;
    // Output stops at MESSAGE_TEXT_MAX characters, so out with its terminator fits.
    for (size_t i = 0; text[i] && n < MESSAGE_TEXT_MAX;) {
        if (text[i] == '%') {
            size_t len = read_format(text + i, start, &decimals);
            // A '%' not followed by a known format is copied as plain text.
            if (len) {
                i += len;
                continue;
            }
        }
        if (text[i] == '#') {
            char value[48];
            i = put_parameter(k, text, i + 1, decimals, value);
            for (const char *v = value; *v && n < MESSAGE_TEXT_MAX; v++) out[n++] = *v;
            continue;
        }
        out[n++] = text[i++];
    }
    out[n] = 0;
    memcpy(message + 1, out, n + 1);
}

void kn_ngc_message_act(kn_kernel *k, const char *message)
{
    const char *text = message + 1;
    double debug;
    switch ((uint8_t)message[0]) {
    case NGC_MSG_TEXT:
    case NGC_MSG_PRINT: kn_out_msg(k, KN_CH_ALL, text); break;
    case NGC_MSG_DEBUG:
        // DEBUG text appears only when parameter 5599 reads and is above 0; MSG and PRINT always
        // go to every channel, and a kind with no case, such as 0, does nothing.
        if (!kn_param_get(k, 5599, "", &debug) && debug > 0) kn_out_msg(k, KN_CH_ALL, text);
        break;
    case NGC_MSG_PROBE_OPEN: kn_hm_log_open(k); break;
    case NGC_MSG_PROBE_CLOSE: kn_hm_log_close(k); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading words

void kn_ngc_block_start(const kn_kernel *k, ngc_block *b, bool jog)
{
    const kn_modal *g = &k->gc;
    // Also zeroes words, groups, axis_owner and assign_count, which the readers need to start
    // clear; later words only override the modal values copied here.
    memset(b, 0, sizeof *b);
    b->jog = jog;
    // A jog block always moves with G1 in feed mode 0 whatever the modal state.
    b->motion = jog ? (uint8_t)NGC_G1 : g->motion;
    b->coord_system = g->coord_system;
    b->plane = g->plane;
    b->inch = g->inch;
    b->incremental = g->incremental;
    b->feed_mode = jog ? 0 : g->feed_mode;
    b->tlo_mode = g->tlo_mode;
    b->retract_r = g->retract_r;
    b->scaling = g->scaling;
    b->spindle = g->spindle;
    b->coolant = g->coolant;
    b->cycle = g->cycle_active;
    b->override_disable = g->override_disable;
    b->diameter = g->diameter;
    b->css = g->css;
    b->path_control = g->path_control;
    b->cutter_comp = g->cutter_comp;
}

// A word value split as the command tables read it.
struct word_num {
    double whole;              // truncated toward zero; -1 for a negative non-command value
    // Fraction times 100, rounded: G5.1 gives whole 5 and hundredths 10.
    int hundredths;
    bool whole_ok;             // not negative and no hundredths
};

static word_num split(float v, bool command)
{
    word_num w;
    // At 2^23 and above a float holds no fraction, so the value is kept whole.
    if (fabsf(v) >= 8388608.0f) {
        w.whole = v;
        w.hundredths = 0;
    } else {
        w.whole = truncf(v);
        // Done in double from the float, so 38.2 stored as a float still rounds to 20.
        w.hundredths = (int)lround(((double)v - w.whole) * 100.0);
    }
    w.whole_ok = v >= 0 && w.hundredths == 0;
    // Commands keep their truncated value; other negative values all become -1.
    if (v < 0 && !command) w.whole = -1;
    return w;
}

static int take_group(ngc_block *b, uint32_t group)
{
    // Each modal group may be named once per block; a second word of the same group is refused.
    if (b->groups & group) return KN_E_MODAL_GROUP;
    b->groups |= group;
    return 0;
}

static int own_axes(ngc_block *b, int owner)
{
    // Only one word per block may use the axis words; the first to claim them keeps them.
    if (b->axis_owner) return KN_E_AXIS_OWNERS;
    b->axis_owner = owner;
    return 0;
}

static int set_motion(ngc_block *b, uint8_t motion)
{
    // Axes are claimed before the group, so a second motion word fails as an axis conflict rather
    // than a group conflict.
    int err = own_axes(b, NGC_OWN_MOTION);
    if (err) return err;
    b->motion = motion;
    return take_group(b, NGC_GR_MOTION);
}

static int set_non_modal(ngc_block *b, int32_t command, bool owns)
{
    // owns is true for commands that use the axis words; the others take only the non-modal group.
    if (owns) {
        int err = own_axes(b, NGC_OWN_NONMODAL);
        if (err) return err;
    }
    b->non_modal = command;
    return take_group(b, NGC_GR_NONMODAL);
}

static int g_drill(const kn_kernel *k, ngc_block *b, int w, int h)
{
    // The eight cycles map in table order onto consecutive values from NGC_G73, so G81 gives
    // NGC_G73 + 1.
    static const int codes[] = {73, 81, 82, 83, 84, 85, 86, 89};
    for (int i = 0; i < 8; i++) {
        if (codes[i] != w) continue;
        int err = own_axes(b, NGC_OWN_MOTION);
        if (err) return err;
        if (h) return KN_E_NOT_WHOLE;
        b->motion = (uint8_t)(NGC_G73 + i);
        b->cycle = 1;
        // Records whether the cycle differs from the active modal motion.
        b->motion_changed = b->motion != k->gc.motion;
        return take_group(b, NGC_GR_MOTION);
    }
    return KN_E_BAD_COMMAND;
}

// G codes whose hundredths must be 0 and that only set one modal field.
static int g_plain(const kn_kernel *k, ngc_block *b, int w, int h)
{
    uint8_t *field;
    uint8_t v;
    uint32_t group;
    switch (w) {
    case 7: case 8:
        // G7/G8, like G96/G97 below, exist only when set.mode is 2.
        if (k->set.mode != 2) return KN_E_BAD_COMMAND;
        field = &b->diameter, v = w == 7, group = NGC_GR_DIAMETER;
        break;
    case 17: case 18: case 19:
        field = &b->plane, v = (uint8_t)(w - 17), group = NGC_GR_PLANE;
        break;
    case 20: case 21: field = &b->inch, v = w == 20, group = NGC_GR_UNITS; break;
    case 50: case 51: field = &b->scaling, v = w == 51, group = NGC_GR_SCALING; break;
    case 54: case 55: case 56: case 57: case 58:
        field = &b->coord_system, v = (uint8_t)(w - 54), group = NGC_GR_COORD;
        break;
    case 93: case 94: case 95:
        // G93 gives feed mode 1, G94 gives 0 and G95 gives 2.
        field = &b->feed_mode, v = (uint8_t)(w == 93 ? 1 : w == 94 ? 0 : 2);
        group = NGC_GR_FEED_MODE;
        break;
    case 96: case 97:
        if (k->set.mode != 2) return KN_E_BAD_COMMAND;
        field = &b->css, v = w == 96, group = NGC_GR_CSS;
        break;
    case 98: case 99: field = &b->retract_r, v = w == 99, group = NGC_GR_RETURN; break;
    default: return g_drill(k, b, w, h);
    }
    // The fraction is checked only once the code is known, so G17.1 fails as not whole while G12.1
    // falls to g_drill and fails as a bad command.
    if (h) return KN_E_NOT_WHOLE;
    // G50/G51 claim the axes for scaling only when no word has them; otherwise scale_had_owner
    // records the clash instead of refusing it.
    if (w == 50 || w == 51) {
        if (b->axis_owner) b->scale_had_owner = 1;
        else b->axis_owner = NGC_OWN_SCALING;
    }
    *field = v;
    return take_group(b, group);
}

static int g_word(const kn_kernel *k, ngc_block *b, int w, int h)
{
    switch (w) {
    case 0: case 1: case 2: case 3: {
        int err = own_axes(b, NGC_OWN_MOTION);
        if (err) return err;
        if (h) return KN_E_NOT_WHOLE;
        b->motion = (uint8_t)w;
        b->cycle = 0;
        return take_group(b, NGC_GR_MOTION);
    }
    case 5:
        // Only G5 and G5.1 (h 10) exist.
        if (h != 0 && h != 10) return KN_E_BAD_COMMAND;
        return set_motion(b, h ? NGC_G5_1 : NGC_G5);
    case 4:
        if (h) return KN_E_NOT_WHOLE;
        return set_non_modal(b, NGC_NM_G4, false);
    case 10:
        // The owner is checked before the fraction, so an earlier axis-owning word is reported
        // ahead of a bad fraction.
        if (b->axis_owner) return KN_E_AXIS_OWNERS;
        if (h) return KN_E_NOT_WHOLE;
        return set_non_modal(b, NGC_NM_G10, true);
    case 28: case 30:
        // G28.1 and G30.1 take the non-modal group without claiming the axes; plain G28 and G30
        // claim them.
        if (h == 10) return set_non_modal(b, w == 28 ? NGC_NM_G28_1 : NGC_NM_G30_1, false);
        if (h) return KN_E_BAD_COMMAND;
        return set_non_modal(b, w == 28 ? NGC_NM_G28 : NGC_NM_G30, true);
    case 33: case 76:
        // G33.1 is refused through set_motion if the axes are owned; G33 and G76 check the owner
        // first, then the fraction.
        if (h == 10) return set_motion(b, NGC_G33_1);
        if (b->axis_owner) return KN_E_AXIS_OWNERS;
        if (h) return KN_E_NOT_WHOLE;
        return set_motion(b, w == 33 ? NGC_G33 : NGC_G76);
    case 38:
        // Needs a probe input; G38.2 to G38.5 map to consecutive values, so G38.4 (h 40) gives
        // NGC_G38_2 + 2.
        if (!k->port->probe || h < 20 || h > 50 || h % 10) return KN_E_BAD_COMMAND;
        return set_motion(b, (uint8_t)(NGC_G38_2 + (h - 20) / 10));
    case 40: case 41: case 42:
        // Accepts G40, G41, G42, G41.1 and G42.1; dynamic_comp marks the .1 forms.
        if (h != 0 && (h != 10 || w == 40)) return KN_E_BAD_COMMAND;
        b->cutter_comp = (uint8_t)(w - 40);
        b->dynamic_comp = h == 10;
        return take_group(b, NGC_GR_COMP);
    case 43:
        // G43, G43.1 and G43.2 give tlo_mode 1, 2 and 3; only G43.1 claims the axes.
        if (h != 0 && h != 10 && h != 20) return KN_E_BAD_COMMAND;
        if (h == 10) {
            int err = own_axes(b, NGC_OWN_G43_1);
            if (err) return err;
        }
        b->tlo_mode = (uint8_t)(1 + h / 10);
        return take_group(b, NGC_GR_TLO);
    case 49:
        b->tlo_mode = 0;
        return take_group(b, NGC_GR_TLO);
    case 52:
        if (h) return KN_E_BAD_COMMAND;
        return set_non_modal(b, NGC_NM_G52, true);
    case 53:
        if (h) return KN_E_NOT_WHOLE;
        return set_non_modal(b, NGC_NM_G53, false);
    case 59:
        if (h != 0 && h != 10 && h != 20 && h != 30) return KN_E_BAD_COMMAND;
        // G59, G59.1, G59.2 and G59.3 give systems 5 to 8, after G54-G58's 0 to 4.
        b->coord_system = (uint8_t)(5 + h / 10);
        return take_group(b, NGC_GR_COORD);
    case 61: case 64:
        if (w == 64 ? h != 0 : (h != 0 && h != 10)) return KN_E_BAD_COMMAND;
        // G61 gives 0, G61.1 gives 1 and G64 gives 2.
        b->path_control = (uint8_t)(w == 64 ? 2 : h / 10);
        return take_group(b, NGC_GR_PATH);
    case 65: case 66: case 67:
        // G65 calls, G66.1 sets modal_macro 2, plain G66 sets 1, G67 cancels.
        if (h != 0 && !(w == 66 && h == 10)) return KN_E_BAD_COMMAND;
        if (w == 65) b->macro_call = 1;
        else if (w == 66) b->modal_macro = (uint8_t)(h ? 2 : 1);
        else b->macro_cancel = 1;
        return take_group(b, NGC_GR_MACRO);
    case 80:
        if (h) return KN_E_NOT_WHOLE;
        b->motion = NGC_G80;
        b->cycle = 0;
        return take_group(b, NGC_GR_MOTION);
    case 90: case 91:
        // G91.1 only takes its group and changes no field; G90.1 is refused.
        if (h == 10) {
            if (w == 90) return KN_E_BAD_COMMAND;
            return take_group(b, NGC_GR_ARC_DISTANCE);
        }
        if (h) return KN_E_NOT_WHOLE;
        b->incremental = w == 91;
        return take_group(b, NGC_GR_DISTANCE);
    case 92:
        if (h == 0) return set_non_modal(b, NGC_NM_G92, true);
        if (h != 10 && h != 20 && h != 30) return KN_E_BAD_COMMAND;
        // G92.1, G92.2 and G92.3 map to consecutive values from NGC_NM_G92_1.
        return set_non_modal(b, NGC_NM_G92_1 + (h - 10) / 10, false);
    }
    return g_plain(k, b, w, h);
}

static int m_word(const kn_kernel *k, ngc_block *b, int w)
{
    const kn_port *port = k->port;
    switch (w) {
    case 0: case 2: case 30: case 60:
        b->stop = w == 0 ? NGC_STOP_M0 : w == 2 ? NGC_STOP_M2 : w == 30 ? NGC_STOP_M30
                                                                       : NGC_STOP_M60;
        return take_group(b, NGC_GR_STOP);
    case 1:
        // With opt_stop set, M1 still takes the stop group but sets no stop.
        if (!k->opt_stop) b->stop = NGC_STOP_M1;
        return take_group(b, NGC_GR_STOP);
    case 98:
        b->sub_call = 1;
        return take_group(b, NGC_GR_STOP);
    case 99:
        // M99 returns from an active M98 call; otherwise it ends the program as M30.
        if (kn_oword_in_m98(k)) b->sub_return = 1;
        else b->stop = NGC_STOP_M30;
        return take_group(b, NGC_GR_STOP);
    case 3: case 4: case 5:
        b->spindle = (uint8_t)(w == 3 ? 1 : w == 4 ? 2 : 0);
        return take_group(b, NGC_GR_SPINDLE);
    case 6:
        // With tool_change_mode 4, M6 is accepted and ignored without taking the tool group.
        if (k->set.tool_change_mode == 4) return 0;
        b->tool_change = 1;
        return take_group(b, NGC_GR_TOOL);
    case 61:
        b->tool_change = 2;
        return take_group(b, NGC_GR_TOOL);
    case 7: case 8: case 9:
        if (w == 7 && !port->mist) return KN_E_BAD_COMMAND;
        // M7 adds bit 2 and M8 bit 1 to the coolant already in the block; M9 clears both. M7 needs
        // a mist output.
        b->coolant = (uint8_t)(w == 7 ? b->coolant | 2 : w == 8 ? b->coolant | 1 : 0);
        return take_group(b, NGC_GR_COOLANT);
    // M25 and M70-M73 take no group, so they can share a block with any other M word.
    case 25: b->m25 = 1; return 0;
    case 48: case 49: case 50: case 51: case 53: case 56:
        // M56 exists only when bit 4 of set.parking is set.
        if (w == 56 && !(k->set.parking & 4)) return KN_E_BAD_COMMAND;
        b->override_m = (uint8_t)w;
        return take_group(b, NGC_GR_OVERRIDE);
    case 62: case 63: case 64: case 65:
        if (!port->aux_out || !port->aux_out_count) return KN_E_BAD_COMMAND;
        b->io_m = (uint8_t)w;
        return take_group(b, NGC_GR_IO);
    case 66:
        if (!port->aux_in || !port->aux_in_count) return KN_E_BAD_COMMAND;
        b->io_m = 66;
        return take_group(b, NGC_GR_IO);
    case 70: case 71: case 72: case 73: b->modal_m = (uint8_t)w; return 0;
    }
    return KN_E_BAD_COMMAND;
}

static int command_word(const kn_kernel *k, ngc_block *b, char letter, float v)
{
    // Negative values and values above 99 are refused, so G100 fails.
    if (v < 0) return KN_E_BAD_COMMAND;
    word_num n = split(v, true);
    if (n.whole > 99) return KN_E_BAD_COMMAND;
    if (letter == 'G') return g_word(k, b, (int)n.whole, n.hundredths);
    // Only G codes may have a fraction; M words must be whole.
    if (n.hundredths) return KN_E_NOT_WHOLE;
    return m_word(k, b, (int)n.whole);
}

static int axis_index(const kn_kernel *k, char letter)
{
    static const char axes[] = "XYZABC";
    const char *p = strchr(axes, letter);
    if (!p) return -1;
    int i = (int)(p - axes);
    // Only the first k->axes letters of XYZABC are axes: with 3 axes, A gives -1.
    return i < k->axes ? i : -1;
}

static int store_word(ngc_block *b, int slot, float v)
{
    // Slot is a letter's offset from 'A' or NGC_WORD_DOLLAR; each slot may be set once per block,
    // and N may not be negative.
    if (b->words & (1u << slot)) return KN_E_WORD_TWICE;
    if (slot == 'N' - 'A' && v < 0) return KN_E_NEGATIVE;
    b->words |= 1u << slot;
    b->value[slot] = v;
    return 0;
}

static int read_o_word(const char *t, size_t *pos, ngc_block *b)
{
    // O takes a plain unsigned number, not an expression; a leading '-' is refused first.
    if (t[*pos] == '-') return KN_E_NEGATIVE;
    uint32_t v;
    if (!kn_read_uint(t, pos, &v)) return KN_E_BAD_NUMBER;
    return store_word(b, 'O' - 'A', (float)v);
}

static int read_letter(const kn_kernel *k, const char *t, size_t *pos, ngc_block *b)
{
    char letter = t[(*pos)++];
    if (letter == 'O') return read_o_word(t, pos, b);
    float v;
    // Jog blocks take only literal numbers; others may use expressions.
    if (b->jog) {
        if (!kn_read_float(t, pos, &v)) return KN_E_BAD_NUMBER;
    } else {
        int err = kn_expr_word(k, t, pos, &v);
        if (err) return err;
    }
    if (letter == 'G' || letter == 'M') return command_word(k, b, letter, v);
    word_num n = split(v, false);
    if (letter == '$') {
        if (!n.whole_ok) return KN_E_NOT_WHOLE;
        return store_word(b, NGC_WORD_DOLLAR, (float)n.whole);
    }
    int axis = axis_index(k, letter);
    // Axis and I/J/K letters are also recorded in bit masks, set before the repeat check in
    // store_word.
    if (axis >= 0) b->axis_mask |= (uint8_t)(1u << axis);
    if (letter >= 'I' && letter <= 'K') b->offset_mask |= (uint8_t)(1u << (letter - 'I'));
    if (letter == 'L') {
        if (!n.whole_ok) return KN_E_NOT_WHOLE;
        // L is kept modulo 256: L300 stores 44.
        v = (float)fmod(n.whole, 256.0);
    }
    // N keeps only its whole part; a negative N becomes -1, which store_word refuses.
    if (letter == 'N') v = v < 0 ? -1 : (float)n.whole;
    return store_word(b, letter - 'A', v);
}

static int read_assignment(kn_kernel *k, const char *t, size_t *pos, ngc_block *b)
{
    (*pos)++;
    uint32_t number;
    char name[32];
    // Reads "#ref=expr" into the block's assign list rather than setting the parameter here.
    int err = kn_expr_ref(k, t, pos, &number, name, 0);
    if (err) return err;
    if (t[*pos] != '=') return KN_E_BAD_NUMBER;
    (*pos)++;
    double v;
    err = kn_expr_value(k, t, pos, &v);
    if (err) return err;
    // The count is checked after the value is read, so an eleventh assignment's expression is
    // still evaluated before refusal.
    if (b->assign_count >= 10) return KN_E_BAD_NUMBER;
    // Read-only parameters are refused with the out-of-range code.
    if (kn_param_read_only(k, number, name)) return KN_E_OUT_OF_RANGE;
    ngc_assign *a = &b->assign[b->assign_count++];
    a->number = (int16_t)number;
    memcpy(a->name, name, sizeof a->name);
    a->value = (float)v;
    return 0;
}

static int read_polar(const kn_kernel *k, const char *t, size_t *pos, ngc_block *b)
{
    // '@' sets bit 1 and the radius, '^' bit 2 and the angle; each may appear once per block.
    uint8_t bit = t[(*pos)++] == '@' ? 1 : 2;
    float v;
    int err = kn_expr_word(k, t, pos, &v);
    if (err) return err;
    if (b->polar & bit) return KN_E_WORD_TWICE;
    b->polar |= bit;
    if (bit == 1) b->polar_r = v;
    else b->polar_a = v;
    return 0;
}

int read_words(kn_kernel *k, const char *t, ngc_block *b)
{
    // Jog lines may hold no assignments or polar words; any '#', '@' or '^' refuses the whole
    // line.
    if (b->jog && strpbrk(t, "#@^")) return KN_E_NO_LETTER;
    size_t pos = 0;
    // Each reader advances pos past what it consumed; the first error stops reading and leaves the
    // block partly filled.
    while (t[pos]) {
        char c = t[pos];
        int err;
        if (c == '#') err = read_assignment(k, t, &pos, b);
        else if (c == '@' || c == '^') err = read_polar(k, t, &pos, b);
        else if ((c >= 'A' && c <= 'Z') || c == '$') err = read_letter(k, t, &pos, b);
        else err = KN_E_NO_LETTER;
        // Digits or other characters where a word letter is expected end reading with
        // KN_E_NO_LETTER.
        if (err) return err;
    }
    return 0;
}

#undef MESSAGE_TEXT_MAX
