// The test board: the simulated board's callbacks reduced to recorders and plain memory.
#include "test_board.h"

#include <string.h>

#include "board/board_port.h"
#include "kn_channel.h"
#include "kn_init.h"
#include "kn_state.h"

static test_board *tb(void *user) { return static_cast<test_board *>(user); }

static uint64_t cb_now(void *u) { return tb(u)->now; }
static bool cb_connected(void *u, int ch) { return tb(u)->connected[ch]; }
static uint64_t cb_inputs(void *u) { return tb(u)->inputs; }
static void cb_tx_notify(void *u, int ch) { tb(u)->notified.push_back(ch); }
static void cb_reboot(void *u) { tb(u)->reboots++; }
static void cb_slice(void *u, const kn_slice *s) { tb(u)->slices.push_back(*s); }
static void cb_enable(void *u, uint8_t mask) { tb(u)->enables.push_back(mask); }
static void cb_halt(void *u, uint8_t mask) { tb(u)->halts.push_back(mask); }
static void cb_coolant(void *u, uint8_t bits) { tb(u)->coolant.push_back(bits); }
static void cb_settings_changed(void *u) { tb(u)->settings_changed++; }

static void cb_guard(void *u, int on)
{
    tb(u)->guard_depth += on ? 1 : -1;
    tb(u)->guard_calls++;
}

static bool cb_nvs_read(void *u, uint32_t addr, void *buf, uint32_t len)
{
    return board_port_mem_read(tb(u)->nvs, sizeof tb(u)->nvs, addr, buf, len);
}

static bool cb_nvs_write(void *u, uint32_t addr, const void *data, uint32_t len)
{
    return board_port_mem_write(tb(u)->nvs, sizeof tb(u)->nvs, addr, data, len);
}

// The kernel record is larger than the sanitizer's allocator keeps in its pools, so each one is
// a mapping of its own: a test that starts thousands of boards (every cut point of a write) spent
// most of its time mapping and unmapping them. A thread keeps a few for its next boards.
namespace {
struct spare_kernels {
    kn_kernel *k[4] = {};
    int n = 0;
    ~spare_kernels()
    {
        while (n) delete k[--n];
    }
};
thread_local spare_kernels spare;
}   // namespace

test_board::test_board(uint8_t axes) : k(spare.n ? spare.k[--spare.n] : new kn_kernel)
{
    memset(k, 0, sizeof *k);
    port.user = this;
    port.now = cb_now;
    port.connected = cb_connected;
    port.inputs = cb_inputs;
    port.tx_notify = cb_tx_notify;
    port.nvs_size = sizeof nvs;
    port.nvs_read = cb_nvs_read;
    port.nvs_write = cb_nvs_write;
    port.slice = cb_slice;
    port.enable = cb_enable;
    port.halt = cb_halt;
    port.guard = cb_guard;
    port.coolant = cb_coolant;
    port.settings_changed = cb_settings_changed;
    board_port_kr5(&port);
    port.axes = axes;
    port.control_mask = 0x3FF;
    port.open_channels = 0x7;
    port.uarts = 1;
}

test_board::~test_board()
{
    if (spare.n < 4)
        spare.k[spare.n++] = k;
    else
        delete k;
}

void test_board::start()
{
    if (has_reboot) port.reboot = cb_reboot;
    kn_init(k, &port);
}

uint32_t test_board::set_inputs(uint64_t word)
{
    inputs = word;
    return kn_inputs_changed(k);
}

int test_board::send(int ch, const std::string &bytes)
{
    int n = 0;
    for (unsigned char b : bytes) {
        if (!kn_rx(k, ch, b)) break;
        n++;
    }
    return n;
}

std::string test_board::drain(int ch)
{
    std::string out;
    uint8_t buf[512];
    for (int n; (n = kn_tx_take(k, ch, buf, sizeof buf)) > 0;) out.append((char *)buf, n);
    return out;
}

std::string test_board::next_line(int ch)
{
    if (!kn_line_next(k, ch, nullptr)) return "<none>";
    std::string line(k->ch[ch].line);
    kn_line_clear(k, ch);
    return line;
}
