// Auxiliary inputs and outputs. Output levels on the board are the logical states XOR the
// inversion setting; input levels read back XOR theirs. Outputs written from the foreground
// are bracketed by the board's guard, since the step tick writes them too.
#include "kn_aux.h"

#include <string.h>

#include "kn_channel.h"
#include "kn_text.h"
#include "kn_view.h"

// At most this many synchronised-output entries wait in the queue; once it is full, sync_entry
// merges new outputs into the last entry.
#define QUEUE_MAX 6
#define PIN_LINE_ROOM 80
#define ALL_CHANNELS 0x07
// Caps the wait timeout in ticks, so a huge timeout_s is never converted to a uint64_t beyond its
// range.
#define TIMEOUT_CAP 1000000000000000000ull   // ticks

// Bit n of a mask of the eight ports the records keep; ports beyond them read as 0.
static int bit_of(uint8_t mask, int n) { return n >= 0 && n < 8 ? (mask >> n) & 1 : 0; }
// Gives 0 for ports outside 0..7, so setting or clearing such a port leaves every mask unchanged.
static uint8_t port_bit(int n) { return (uint8_t)(n >= 0 && n < 8 ? 1u << n : 0); }

static int out_level(const kn_kernel *k, int output, bool on)
{
    // Board level is the logical state XOR the inversion bit: on with the invert bit set gives
    // level 0.
    return (int)(on ^ (bit_of(k->set.aux_out_invert, output)));
}

static void write_output(kn_kernel *k, int output, bool on)
{
    const kn_port *p = k->port;
    // Without a board callback nothing is written, but callers still keep the logical state.
    if (p->aux_out) p->aux_out(p->user, output, out_level(k, output, on));
}

static bool input_high(const kn_kernel *k, int input)
{
    const kn_port *p = k->port;
    // With no input callback the raw level is 0, so the input reads as its inversion bit alone.
    int raw = p->aux_in ? p->aux_in(p->user, input) : 0;
    return (raw != 0) ^ (bit_of(k->set.aux_in_invert, input));
}

void kn_aux_init(kn_kernel *k)
{
    kn_aux *a = &k->aux;
    memset(a, 0, sizeof *a);
    // -2 is the same value that marks an undecided wait result; publish replaces it with 0, 1 or
    // -1.
    a->report_result = -2;
    // Drives each board output, up to eight, to its logical off level, which is high where
    // inverted.
    for (int i = 0; i < k->port->aux_out_count && i < 8; i++) write_output(k, i, false);
}

void kn_aux_refresh(kn_kernel *k)
{
    kn_guard(k, 1);
    // Re-drives every output from the logical mask, so the board levels follow the current
    // inversion bits.
    for (int i = 0; i < k->port->aux_out_count && i < 8; i++)
        write_output(k, i, (k->aux.outputs >> i) & 1);
    kn_guard(k, 0);
}

void kn_aux_set(kn_kernel *k, int output, bool on)
{
    uint8_t bit = port_bit(output);
    // The mask is updated before the board write.
    k->aux.outputs = on ? (uint8_t)(k->aux.outputs | bit) : (uint8_t)(k->aux.outputs & ~bit);
    kn_guard(k, 1);
    write_output(k, output, on);
    kn_guard(k, 0);
    kn_trace(k, KN_TR_AUX, on, output, 0);
}

// The entry a synchronised output goes into; a new one while compensation holds a move back
// that belongs after the last entry.
static kn_aux_entry *sync_entry(kn_kernel *k)
{
    kn_aux *a = &k->aux;
    int32_t counter = k->gc.block_counter;
    // A new entry opens when the queue is empty, or when there is room and the held move's
    // aux_event is at or past the last entry's stamp; otherwise the output merges into the last
    // entry, keeping its older stamp.
    bool open = a->queue_count == 0;
    if (!open && a->queue_count < QUEUE_MAX && k->comp.held)
        open = k->comp.held_seg.req.aux_event >= a->queue[a->queue_count - 1].stamp;
    if (open) {
        kn_aux_entry *e = &a->queue[a->queue_count++];
        e->stamp = counter;
        e->set = e->clear = 0;
        return e;
    }
    return &a->queue[a->queue_count - 1];
}

void kn_aux_sync(kn_kernel *k, int output, bool on)
{
    kn_aux_entry *e = sync_entry(k);
    uint8_t bit = port_bit(output);
    // Set and clear stay disjoint, so the later call for a port wins: on then off leaves only the
    // clear bit.
    if (on) {
        e->set |= bit;
        e->clear &= (uint8_t)~bit;
    } else {
        e->clear |= bit;
        e->set &= (uint8_t)~bit;
    }
}

// Entries stamped at or before stamp fold into the block in queue order, a later entry overriding
// an earlier one; later entries are compacted to the front in order. Example: stamp 3 sets bit 0
// and stamp 4 clears it, taken with stamp 4, gives aux_clear bit 0 and no aux_set bit 0.
void kn_aux_take(kn_aux *queue, kn_block *b, int32_t stamp)
{
    int kept = 0;
    for (int i = 0; i < queue->queue_count; i++) {
        const kn_aux_entry e = queue->queue[i];
        if (e.stamp > stamp) {
            queue->queue[kept++] = e;
            continue;
        }
        b->aux_set = (uint8_t)((b->aux_set & ~e.clear) | e.set);
        b->aux_clear = (uint8_t)((b->aux_clear & ~e.set) | e.clear);
    }
    queue->queue_count = (uint8_t)kept;
}

void kn_aux_block(kn_kernel *k, kn_block *b)
{
    // Only ports named by a set or clear bit change; the others keep their level.
    uint8_t changed = b->aux_set | b->aux_clear;
    for (int i = 0; i < 8; i++) {
        if (!((changed >> i) & 1)) continue;
        bool on = (b->aux_set >> i) & 1;
        uint8_t bit = (uint8_t)(1u << i);
        k->aux.outputs = on ? (uint8_t)(k->aux.outputs | bit) : (uint8_t)(k->aux.outputs & ~bit);
        write_output(k, i, on);
        kn_trace(k, KN_TR_AUX, on, i, 1);
    }
    // Cleared so the block's outputs are applied only once.
    b->aux_set = b->aux_clear = 0;
}

static void wait_end(kn_kernel *k)
{
    kn_guard(k, 1);
    // The tick reads watch_input, so it is cleared under the guard before the wait is marked
    // inactive.
    k->aux.watch_input = 0;
    kn_guard(k, 0);
    k->aux.wait_active = 0;
}

void kn_aux_drop(kn_kernel *k)
{
    k->aux.queue_count = 0;
    wait_end(k);
}

void kn_aux_refused(kn_kernel *k, int ch)
{
    // Queued outputs go whatever the channel; a wait ends only if this channel owns it.
    k->aux.queue_count = 0;
    if (k->aux.wait_active && k->aux.wait_channel == ch) wait_end(k);
}

void kn_aux_release(kn_kernel *k, int ch)
{
    if (k->aux.wait_active && k->aux.wait_channel == ch) wait_end(k);
}

static void publish(kn_kernel *k, int result, int input)
{
    k->aux.report_result = result;
    k->aux.report_mask = ALL_CHANNELS;
    kn_trace(k, KN_TR_AUX, 2, result, input);
}

uint32_t kn_aux_wait(kn_kernel *k, int ch, int input, int mode, bool resume, float timeout_s)
{
    kn_aux *a = &k->aux;
    if (a->wait_active) {
        // A wait owned by another channel keeps this one busy; a resume with the same input and
        // mode polls; any other call ends the old wait and starts afresh.
        if (a->wait_channel != ch) return KN_BUSY;
        if (resume && a->wait_input == input && a->wait_mode == mode) {
            if (!kn_aux_wait_over(k)) return KN_BUSY;
            publish(k, a->wait_result, input);
            wait_end(k);
            return 0;
        }
        wait_end(k);
    }
    bool high = input_high(k, input);
    // NOW, or a level that is already met, reports the current level at once; RISE and FALL always
    // wait for an edge.
    if (mode == KN_AUX_NOW || (mode == KN_AUX_HIGH && high) || (mode == KN_AUX_LOW && !high)) {
        publish(k, high, input);
        return 0;
    }
    // Seconds to ticks: 2.5 s at a clock of 1000 gives a deadline 2500 ticks ahead.
    double ticks = (double)timeout_s * k->port->clock;
    a->wait_active = 1;
    a->wait_channel = (uint8_t)ch;
    a->wait_input = (uint8_t)input;
    a->wait_mode = (uint8_t)mode;
    a->wait_result = -2;
    a->wait_deadline = kn_now(k) + (ticks >= (double)TIMEOUT_CAP ? TIMEOUT_CAP : (uint64_t)ticks);
    a->wait_hold_start = 0;
    kn_guard(k, 1);
    // Seeded with the current level so only later changes count as edges; watch_input holds input
    // + 1, so 0 means nothing is watched.
    a->watch_level = high;
    a->watch_edges = 0;
    a->watch_input = (uint8_t)(input + 1);
    kn_guard(k, 0);
    return KN_BUSY;
}

static int8_t wait_result(const kn_kernel *k, bool high)
{
    uint8_t edges = k->aux.watch_edges;
    switch (k->aux.wait_mode) {
    // Edge bit 0 is a rise, bit 1 a fall; HIGH and LOW also accept the present level.
    case KN_AUX_RISE: return (edges & 1) ? 1 : -2;
    case KN_AUX_FALL: return (edges & 2) ? 0 : -2;
    case KN_AUX_HIGH: return (high || (edges & 1)) ? 1 : -2;
    case KN_AUX_LOW: return (!high || (edges & 2)) ? 0 : -2;
    default: return -2;
    }
}

bool kn_aux_wait_over(kn_kernel *k)
{
    kn_aux *a = &k->aux;
    if (!a->wait_active || a->wait_result != -2) return true;
    uint64_t now = kn_now(k);
    // Hold and door pause the deadline: a hold from tick 100 to 400 moves a deadline of 1000 to
    // 1300.
    if (k->state == KN_HOLD || k->state == KN_DOOR) {
        if (!a->wait_hold_start) a->wait_hold_start = now;
        return false;
    }
    if (a->wait_hold_start) {
        a->wait_deadline += now - a->wait_hold_start;
        a->wait_hold_start = 0;
    }
    a->wait_result = wait_result(k, input_high(k, a->wait_input));
    // Reports -1 only if the wait is still undecided at the deadline.
    if (a->wait_result == -2 && now >= a->wait_deadline) a->wait_result = -1;
    return a->wait_result != -2;
}

void kn_aux_tick(kn_kernel *k)
{
    kn_aux *a = &k->aux;
    int input = a->watch_input - 1;
    if (input < 0) return;
    // The held line is not offered during a hold, so the pause of the timeout starts here.
    bool held = k->state == KN_HOLD || k->state == KN_DOOR;
    if (held && a->wait_active && a->wait_result == -2 && !a->wait_hold_start) a->wait_hold_start = kn_now(k);
    if (!input_high(k, input)) {
        // Edge bits stay set until a new wait clears them.
        if (a->watch_level == 1) a->watch_edges |= 2;
        a->watch_level = 0;
    } else {
        if (a->watch_level != 1) a->watch_edges |= 1;
        a->watch_level = 1;
    }
}

static char *pin_line(const kn_kernel *k, char *p, int n, bool input)
{
    const kn_port *port = k->port;
    const uint8_t *pins = input ? port->aux_in_pins : port->aux_out_pins;
    p = kn_put_u32(kn_put(p, input ? "[PINSTATE:DIN|Aux in " : "[PINSTATE:DOUT|Aux out "), (uint32_t)n);
    // Prints the board's pin number when a pin table exists, else the port index.
    p = kn_put_u32(kn_put(p, "|"), pins ? pins[n] : (uint32_t)n);
    if (input) {
        p = kn_put(p, bit_of(k->set.aux_in_invert, n) ? "|I" : "|N");
        p = kn_put(p, bit_of(k->set.aux_in_pullup_off, n) ? "D--|IB--|" : "U--|IB--|");
        p = kn_put(p, input_high(k, n) ? "1" : "0");
    } else {
        p = kn_put(p, bit_of(k->set.aux_out_invert, n) ? "|I|I|" : "|N|I|");
        p = kn_put(p, bit_of(k->aux.outputs, n) ? "1" : "0");
    }
    return kn_put(p, "]\r\n");
}

int kn_aux_job_pins(kn_kernel *k, kn_job *job)
{
    const kn_port *p = k->port;
    // Counts are capped at eight and are 0 without a callback.
    int inputs = p->aux_in ? (p->aux_in_count > 8 ? 8 : p->aux_in_count) : 0;
    int outputs = p->aux_out ? (p->aux_out_count > 8 ? 8 : p->aux_out_count) : 0;
    int n = job->step;
    if (n >= inputs + outputs) return 1;
    // Returns 0 without advancing when the channel lacks room, so the caller retries; step runs
    // through inputs first, then outputs: with 2 inputs, step 3 prints output 1.
    if (kn_out_room(k, job->out_ch) < PIN_LINE_ROOM) return 0;
    char line[96];
    pin_line(k, line, n < inputs ? n : n - inputs, n < inputs);
    kn_out(k, job->out_ch, line);
    job->step++;
    return job->step >= inputs + outputs;
}

#undef QUEUE_MAX
#undef PIN_LINE_ROOM
#undef ALL_CHANNELS
#undef TIMEOUT_CAP
