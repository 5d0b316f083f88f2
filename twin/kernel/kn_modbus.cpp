// Modbus RTU master. The transaction moves through sending, receiving, waiting to retry and the
// quiet gap; every wait is a deadline looked at on the next poll.
#include "kn_modbus.h"

#include <string.h>

// MB_FREE is 0, so a zeroed record counts as a free line for kn_mb_free.
enum { MB_FREE = 0, MB_SENDING, MB_RECEIVING, MB_RETRY_WAIT, MB_QUIET };

#define RETRY_PAUSE_MS 100
#define DEFAULT_TIMEOUT_MS 50

// Standard Modbus CRC-16: the reflected polynomial 0xA001 starting from 0xFFFF. kn_mb_send and
// reply_good place its low byte first.
uint16_t kn_mb_crc(const uint8_t *data, int len)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

// Converts milliseconds to clock ticks. With a 1 MHz clock, 50 ms is 50000 ticks; the product is
// formed in 64 bits before the division.
static uint64_t mb_ms_ticks(const kn_kernel *k, uint32_t ms) { return (uint64_t)ms * k->port->clock / 1000; }

// The quiet gap after a transaction, longer on the slow lines.
static uint32_t gap_ms(const kn_kernel *k)
{
    // Baud index 0 (2400) waits 16 ms, index 1 (4800) 8 ms, and all faster indices 6 ms.
    switch (k->set.modbus_baud) {
    case 0: return 16;
    case 1: return 8;
    default: return 6;
    }
}

void kn_mb_config(kn_kernel *k)
{
    static const uint32_t bauds[] = {2400, 4800, 9600, 19200, 38400, 115200};
    const kn_port *p = k->port;
    if (!p->rs485_line) return;
    // An index beyond the table's six entries falls back to 19200 baud.
    uint32_t baud = k->set.modbus_baud < 6 ? bauds[k->set.modbus_baud] : 19200;
    p->rs485_line(p->user, baud, k->set.modbus_format);
}

bool kn_mb_free(const kn_kernel *k) { return k->sp.mb.state == MB_FREE; }

// Starts one attempt: counts it, empties the reply and sends the whole framed request. Retries
// reuse it unchanged.
static void transmit(kn_kernel *k)
{
    kn_modbus *m = &k->sp.mb;
    m->counters[KN_MB_SENT]++;
    m->received = 0;
    m->state = MB_SENDING;
    if (k->port->rs485_out) k->port->rs485_out(k->port->user, m->request, m->request_len);
}

void kn_mb_send(kn_kernel *k, uint8_t tag, const uint8_t *data, int len, int expected, int attempts)
{
    kn_modbus *m = &k->sp.mb;
    if (len < 0) len = 0;
    // The request keeps at most 14 data bytes plus 2 CRC bytes, and the expected reply is capped
    // at 16 bytes. `attempts` counts all sends, so 3 allows two retries, and 0 or 1 allows none.
    if (len > 14) len = 14;
    memcpy(m->request, data, (size_t)len);
    uint16_t crc = kn_mb_crc(data, len);
    m->request[len] = (uint8_t)crc;
    m->request[len + 1] = (uint8_t)(crc >> 8);
    m->request_len = (uint8_t)(len + 2);
    m->expected_len = (uint8_t)(expected > 16 ? 16 : expected < 0 ? 0 : expected);
    m->retries_left = (uint8_t)(attempts > 0 ? attempts - 1 : 0);
    m->tag = tag;
    m->cancelled = 0;
    transmit(k);
}

static void mb_finish(kn_kernel *k, uint8_t result)
{
    kn_modbus *m = &k->sp.mb;
    m->result = result;
    m->state = MB_QUIET;
    // The result is 1 for a good reply and 0 otherwise. The line stays busy through the quiet gap
    // before MB_FREE.
    m->deadline = kn_now(k) + mb_ms_ticks(k, gap_ms(k));
}

// Ends one attempt; true when the transaction is to be reported.
static bool attempt_over(kn_kernel *k, bool ok)
{
    kn_modbus *m = &k->sp.mb;
    // A transaction ends on success or after its last attempt. One that was cancelled while
    // receiving ends without being reported.
    if (ok || m->retries_left == 0) {
        mb_finish(k, ok);
        if (!m->cancelled) return true;
        m->cancelled = 0;
        return false;
    }
    if (m->cancelled) {
        mb_finish(k, 0);
        m->cancelled = 0;
        return false;
    }
    m->retries_left--;
    m->counters[KN_MB_RETRIES]++;
    m->state = MB_RETRY_WAIT;
    // A retry waits the pause plus the gap. At baud index 2 or above that is 100 + 6 = 106 ms.
    m->deadline = kn_now(k) + mb_ms_ticks(k, RETRY_PAUSE_MS + gap_ms(k));
    return false;
}

static bool reply_good(const kn_modbus *m)
{
    int n = m->received;
    // A good reply has at least 4 bytes, echoes the request's address and function bytes, and ends
    // in a matching CRC.
    if (n < 4 || m->reply[0] != m->request[0] || m->reply[1] != m->request[1]) return false;
    uint16_t crc = kn_mb_crc(m->reply, n - 2);
    return m->reply[n - 2] == (uint8_t)crc && m->reply[n - 1] == (uint8_t)(crc >> 8);
}

static bool receive(kn_kernel *k)
{
    kn_modbus *m = &k->sp.mb;
    const kn_port *p = k->port;
    // Takes only the bytes already waiting, up to the expected length; a negative return means
    // none yet.
    while (m->received < m->expected_len && p->rs485_in) {
        int byte = p->rs485_in(p->user);
        if (byte < 0) break;
        m->reply[m->received++] = (uint8_t)byte;
        // A function byte with the top bit set marks an exception reply. The attempt ends as soon
        // as that byte arrives, without waiting for the rest.
        if (m->received == 2 && m->reply[1] == (0x80 | m->request[1])) {
            m->counters[KN_MB_EXCEPTIONS]++;
            return attempt_over(k, false);
        }
    }
    if (m->received >= m->expected_len) {
        bool ok = reply_good(m);
        if (!ok) m->counters[KN_MB_BAD_FRAMES]++;
        return attempt_over(k, ok);
    }
    // A short reply can only end by this timeout.
    if (kn_now(k) >= m->deadline) {
        m->counters[KN_MB_TIMEOUTS]++;
        return attempt_over(k, false);
    }
    return false;
}

bool kn_mb_poll(kn_kernel *k)
{
    kn_modbus *m = &k->sp.mb;
    const kn_port *p = k->port;
    switch (m->state) {
    case MB_SENDING:
        // Waits for the transmitter to finish, then switches the line to receive and starts the
        // reply timeout. A timeout setting of 0 means 50 ms.
        if (p->rs485_done && !p->rs485_done(p->user)) return false;
        if (p->rs485_rx_on) p->rs485_rx_on(p->user);
        m->state = MB_RECEIVING;
        m->deadline = kn_now(k) + mb_ms_ticks(k, k->set.modbus_timeout_ms ? k->set.modbus_timeout_ms
                                                                        : DEFAULT_TIMEOUT_MS);
        return receive(k);
    case MB_RECEIVING: return receive(k);
    case MB_RETRY_WAIT:
        if (kn_now(k) >= m->deadline) transmit(k);
        return false;
    case MB_QUIET:
        if (kn_now(k) >= m->deadline) m->state = MB_FREE;
        return false;
    default: return false;
    }
}

void kn_mb_cancel(kn_kernel *k)
{
    kn_modbus *m = &k->sp.mb;
    // With no retries left, a cancelled receive ends after its current attempt and is not
    // reported. Sending and retry waits go straight to the quiet gap.
    m->retries_left = 0;
    switch (m->state) {
    case MB_RECEIVING: m->cancelled = 1; break;
    case MB_SENDING:
        if (k->port->rs485_rx_on) k->port->rs485_rx_on(k->port->user);
        [[fallthrough]];
    case MB_RETRY_WAIT:
        m->state = MB_QUIET;
        m->deadline = kn_now(k) + mb_ms_ticks(k, gap_ms(k));
        break;
    default: break;
    }
}

#undef RETRY_PAUSE_MS
#undef DEFAULT_TIMEOUT_MS
