// Operator panel routing. A spec is checked whole before any of it is applied, so a bad item
// never leaves the buttons half re-routed.
#include "machine/panel.h"

#include <cstdio>
#include <cstring>

#include "machine/machine.h"

// Routes the two panel buttons, cycle start and feed hold, each one way: a control-input bit, a
// real-time byte on the sender's line, or the same byte on the handwheel line. panel_set parses a
// spec of control=way items into a copy and writes g_via only after every item has passed.
// panel_spec prints the current routing back. panel_press sends a press or release along whichever
// way g_via holds. The mpg way is accepted and delivered only while the board's handwheel setting
// is 2.
struct button {
    const char *name;
    uint32_t bit;        // control input
    uint8_t byte;        // real-time byte
};

// Indexed by PANEL_CYCLE_START and PANEL_FEED_HOLD, and the bits equal PIN_CYCLE_START and
// PIN_FEED_HOLD; WAYS is indexed by PANEL_SENDER, PANEL_PIN and PANEL_MPG.
static const button BUTTONS[2] = {{"cycle_start", 4, '~'}, {"feed_hold", 2, '!'}};
static const char *const WAYS[3] = {"sender", "pin", "mpg"};

// The current way of each button, as a WAYS index; zero-initialised, which is PANEL_SENDER.
static int g_via[2];

static bool handwheel_uart(void) { return board_cfg.mpg == 2; }

void panel_reset(void) { g_via[0] = g_via[1] = PANEL_SENDER; }

int panel_find(const char *name)
{
    // A null name matches nothing and gives -1.
    for (int b = 0; b < 2; b++)
        if (name && !strcmp(name, BUTTONS[b].name)) return b;
    return -1;
}

static int find_way(const char *name)
{
    for (int w = 0; w < 3; w++)
        if (!strcmp(name, WAYS[w])) return w;
    return -1;
}

static bool separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads up to max characters of a-z (and '_' when allowed) into out; the count read.
static size_t read_word(const char *s, char *out, size_t max, bool underscore)
{
    size_t n = 0;
    while (n <= max && ((s[n] >= 'a' && s[n] <= 'z') || (underscore && s[n] == '_'))) n++;
    if (n > max) return 0;
    memcpy(out, s, n);
    out[n] = 0;
    return n;
}

// One "control=way" item at s; its length, or 0 with the message in err.
static size_t parse_item(const char *s, int *b, int *way, char *err, size_t size)
{
    char control[32], via[16];
    size_t n = read_word(s, control, 31, true);
    // The way is read only after a non-empty name and an '='; any failure leaves m at 0.
    size_t m = n && s[n] == '=' ? read_word(s + n + 1, via, 15, false) : 0;
    // The item must end at the end of the spec or at a separator, so "pin2" or "pin;" is refused;
    // the message quotes the whole rest of the spec.
    if (!m || (s[n + 1 + m] && !separator(s[n + 1 + m]))) {
        snprintf(err, size, "panel: '%s' is not control=pin|sender|mpg", s);
        return 0;
    }
    *b = panel_find(control);
    *way = find_way(via);
    if (*b < 0 || *way < 0) {
        snprintf(err, size, "panel: no control %s or no way %s (cycle_start, feed_hold = pin, sender, mpg)",
                 control, via);
        return 0;
    }
    if (*way == PANEL_MPG && !handwheel_uart()) {
        snprintf(err, size, "panel: %s=mpg needs the handwheel UART (--mpg 2)", control);
        return 0;
    }
    // Name, '=' and way: "feed_hold=pin" gives 9 + 1 + 3 = 13.
    return n + 1 + m;
}

int panel_set(const char *spec, char *err, size_t size)
{
    if (size) err[0] = 0;
    // Items go into this copy, so a later bad item leaves g_via untouched, and a repeated control
    // keeps its last value. A null or empty spec succeeds and changes nothing.
    int via[2] = {g_via[0], g_via[1]};
    const char *s = spec ? spec : "";
    for (;;) {
        while (separator(*s)) s++;
        if (!*s) break;
        int b, way;
        size_t n = parse_item(s, &b, &way, err, size);
        if (!n) return 0;
        via[b] = way;
        s += n;
    }
    g_via[0] = via[0];
    g_via[1] = via[1];
    return 1;
}

void panel_spec(char *buf, size_t size)
{
    if (!size) return;
    int n = snprintf(buf, size, "%s%s=%s", "", BUTTONS[0].name, WAYS[g_via[0]]);
    // The second item is appended only when the first fit whole; a short buffer keeps a truncated
    // first item.
    if (n >= 0 && (size_t)n < size) snprintf(buf + n, size - (size_t)n, "%s%s=%s", " ", BUTTONS[1].name, WAYS[g_via[1]]);
}

const char *panel_name(int button) { return button >= 0 && button < 2 ? BUTTONS[button].name : "?"; }

const char *panel_via_name(int way) { return way >= 0 && way < 3 ? WAYS[way] : "?"; }

// An out-of-range button reads as 0, PANEL_SENDER.
int panel_via(int button) { return button >= 0 && button < 2 ? g_via[button] : 0; }

void panel_press(int button, bool pressed, const pad_sinks_t *sinks)
{
    if (button < 0 || button > 1 || !sinks) return;
    const struct button &bt = BUTTONS[button];
    switch (g_via[button]) {
    case PANEL_PIN:
        // The pin way passes both press and release as a level; the other two ways send only on
        // press.
        if (sinks->pin) sinks->pin(sinks->ctx, bt.bit, pressed ? 1 : 0);
        break;
    case PANEL_MPG:
        // If the handwheel setting has moved away from 2 since panel_set, nothing is sent; the
        // press does not fall back to the sender.
        if (pressed && handwheel_uart() && sinks->mpg) sinks->mpg(sinks->ctx, &bt.byte, 1);
        break;
    default:
        if (pressed && sinks->byte) sinks->byte(sinks->ctx, bt.byte);
        break;
    }
}
