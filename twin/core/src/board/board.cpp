// Board port. Fills the port record the kernel runs on, serves its callbacks on the simulated
// microcontroller's pins, runs the control and input interrupts, and is the firmware's main:
// start the chip and the kernel, then one foreground pass per turn before yielding.
#include "board/board.h"

#include <cstdio>
#include <cstring>

#include "board/board_port.h"
#include "board/board_step.h"
#include "board/ctl.h"
#include "board/kdev.h"
#include "board/kr5_factory_text.h"
#include "board/lstat.h"
#include "kn_channel.h"
#include "kn_dev.h"
#include "kn_init.h"
#include "kn_settings.h"
#include "kn_state.h"
#include "kn_sys.h"
#include "kn_tick.h"
#include "machine/machine.h"
#include "machine/pins.h"
#include "sim/fw_ram.h"
#include "sim/mcu.h"
#include "sim/mpg_uart.h"
#include "sim/nvs_emu.h"
#include "sim/rs485.h"
#include "sim/rtc.h"
#include "sim/sim.h"
#include "sim/sim_link.h"

FW_BSS kn_kernel kn;
FW_BSS kn_port port;
FW_BSS board_state board;
board_plant board_plant_hook;   // outside the firmware's RAM: the wiring outlives a power cycle

// The board description outlives power cycles; it is not firmware RAM.
static board_desc g_desc = board_desc_builtin();

static const uint16_t CONTROL_BITS =
    PIN_RESET | PIN_FEED_HOLD | PIN_CYCLE_START | PIN_SAFETY_DOOR | PIN_ESTOP | PIN_MOTOR_FAULT;

const char kr5_factory[] = KR5_FACTORY_TEXT;

board_desc board_desc_builtin(void)
{
    board_desc d = {};
    d.debounce_ms = 40;
    d.debounced = 1 | 2 | 4 | 8;
    d.signals = 2 | 4 | 16 | 32;   // feed hold, cycle start, E-stop, motor fault
    d.reboot = 1;
    d.rtc = 1;
    d.fg_cost_line_us = 15;
    d.fg_cost_plan_block_us = 5;
    snprintf(d.board, sizeof d.board, "%s", "KR-5 controller");
    return d;
}

void board_describe(const board_desc *d) { g_desc = *d; }

const board_desc *board_description(void) { return &g_desc; }

void board_set_fg_costs(const double us[3])
{
    g_desc.fg_cost_line_us = us[0];
    g_desc.fg_cost_plan_block_us = us[1];
    board_cfg.fg_cost_line_us = us[0];
    board_cfg.fg_cost_plan_block_us = us[1];
    board_cfg.fg_cost_segment_us = us[2];
}

// Calls into the kernel from outside its pass. Not firmware RAM: a power-on starts the kernel
// again, which is such a call.
uint32_t board_kernel_calls;
// A pass the kernel found calm: the passes after it are spared while no call came since and
// the clock is before the tick it gave.
static uint32_t g_calm_calls;
static uint64_t g_calm_until;

static void kernel_in(void)
{
    board.in_kernel++;
    board_kernel_calls++;
}
static void kernel_out(void) { board.in_kernel--; }

// ---- callbacks -----------------------------------------------------------------------------

static uint64_t port_now(void *) { return sim.now; }

static bool connected(void *, int ch)
{
    if (ch != 0 || sim_link()->kind != LINK_KIND_USB_CDC) return true;
    uint64_t at;
    bool at_power_on;
    int lines = sim_line_state(&at, &at_power_on);
    if (!(lines & 1)) return false;
    if (at_power_on) return true;
    return sim.now / SIM_MS - at / SIM_MS > 14;
}

// The control inputs the kernel may read now: a signal waiting for its debounce reads as
// inactive, as do inputs the board has no pin for.
static uint64_t control_word(void)
{
    uint16_t inv = (uint16_t)board.cfg.control_invert;
    uint16_t live = CONTROL_BITS & (uint16_t)~board.db_pending;
    uint16_t level = mcu_gpio_get(PORT_CONTROL, 0xFFFF);
    return (uint16_t)((level & live) | (inv & (uint16_t)~live));
}

static uint16_t max_inputs(void) { return board_plant_hook.max_inputs ? board_plant_hook.max_inputs() : 0; }

static uint64_t inputs(void *)
{
    uint64_t w = mcu_gpio_get(PORT_LIMITS, 7);
    w |= (uint64_t)(mcu_gpio_get(PORT_MAX_LIMITS, 7) & max_inputs()) << 8;
    w |= control_word() << 16;
    w |= (uint64_t)mcu_gpio_get(PORT_PROBE, 1) << 32;
    return w;
}

static bool board_in_store(uint32_t offset, uint32_t length)
{
    return (uint64_t)offset + length <= NVS_SIZE;
}

static bool nvs_read(void *, uint32_t offset, void *buf, uint32_t length)
{
    return board_in_store(offset, length) && nvs_emu_memcpy_from(buf, offset, length);
}

static bool nvs_write(void *, uint32_t offset, const void *data, uint32_t length)
{
    return board_in_store(offset, length) && nvs_emu_memcpy_to(offset, data, length);
}

static void reboot(void *)
{
    if (board_plant_hook.reboot) board_plant_hook.reboot();
}

static bool rtc_get(void *, int64_t *seconds)
{
    *seconds = rtc_now();
    return true;
}

static bool rtc_set(void *, int64_t seconds)
{
    rtc_write(seconds);
    return true;
}

static void enable(void *, uint8_t bits)
{
    mcu_gpio_set(PORT_ENABLE, (uint16_t)((bits ^ board.cfg.enable_invert) & 7), 7);
    if (board_plant_hook.on_enable) board_plant_hook.on_enable(bits);
}

static void coolant(void *, uint8_t bits)
{
    mcu_gpio_set(PORT_COOLANT, (uint16_t)((bits ^ board.cfg.coolant_invert) & 3), 3);
    if (board_plant_hook.coolant) board_plant_hook.coolant(bits & 1);
}

static void encoder(void *, int32_t out[3])
{
    out[0] = out[1] = out[2] = 0;
    if (board_plant_hook.encoder) board_plant_hook.encoder(sim.now, out);
}

static void rs485_line(void *, uint32_t baud, int parity) { rs485_set_line(baud, parity); }
static void rs485_out(void *, const uint8_t *bytes, int count) { rs485_send(bytes, count); }
static bool rs485_done(void *) { return rs485_sent(); }
static void rs485_rx_on(void *) { rs485_listen(); }
static int rs485_in(void *) { return rs485_get(); }

double board_setting(uint32_t number) { return kn_setting_num(&kn, number); }

// The handwheel UART's baud as the firmware's $720 selects it.
static uint32_t mpg_baud(int code)
{
    static const uint32_t bauds[] = {38400, 115200, 230400, 460800, 576000, 921600};
    return code >= 0 && code < 6 ? bauds[code] : 115200;
}

static void settings_changed(void *)
{
    board_settings &c = board.cfg;
    c.step_invert = (int16_t)board_setting(2);
    c.dir_invert = (int16_t)board_setting(3);
    c.enable_invert = (int16_t)board_setting(4);
    c.limit_invert = (int16_t)board_setting(5);
    c.control_invert = (int16_t)board_setting(14);
    c.coolant_invert = (int16_t)board_setting(15);
    c.pulse_us = board_setting(0);
    c.pulse_delay_us = board_setting(29);
    for (int a = 0; a < 3; a++) {
        c.steps_per_mm[a] = board_setting(100 + a);
        c.max_rate[a] = board_setting(110 + a);
        c.accel[a] = board_setting(120 + a);
    }
    c.arc_tolerance = board_setting(12);
    c.soft_limits = board_setting(20) != 0;
    c.tool_change_mode = (int32_t)board_setting(341);
    c.tool_change_options = (int32_t)board_setting(346);
    if (g_desc.mpg == 2) mpg_uart_set_baud(mpg_baud((int)board_setting(720)));
    if (board_plant_hook.limit_invert) board_plant_hook.limit_invert((uint16_t)(c.limit_invert & 7));
}

// Charges the foreground for the lines parsed and blocks planned since the last charge; most
// turns there are none, which is checked without a call.
[[gnu::noinline]] static void fg_charge_owed(uint32_t lines, uint32_t blocks)
{
    sim_fg_cost((lines - board.fg_lines) * g_desc.fg_cost_line_us +
                (blocks - board.fg_blocks) * g_desc.fg_cost_plan_block_us);
    board.fg_lines = lines;
    board.fg_blocks = blocks;
}

static inline void fg_charge(void)
{
    uint32_t lines, blocks;
    kn_fg_counts(&kn, &lines, &blocks);
    if (lines != board.fg_lines || blocks != board.fg_blocks) fg_charge_owed(lines, blocks);
}

static bool fg_line_done(void *)
{
    fg_charge();
    return sim.cost_owed >= 1.0;
}

// ---- interrupts ----------------------------------------------------------------------------

static void tell_kernel_inputs(void)
{
    kernel_in();
    kn_inputs_changed(&kn);
    kernel_out();
}

static uint16_t control_on(void)
{
    return (uint16_t)((mcu_gpio_get(PORT_CONTROL, 0xFFFF) ^ board.cfg.control_invert) & CONTROL_BITS);
}

// The debounced signals in the kernel's bits; the reset entry stands for the E-stop as well.
static uint16_t debounced_signals(void)
{
    uint16_t m = (uint16_t)(g_desc.debounced & 0x0E);
    if (g_desc.debounced & 1) m |= PIN_RESET | PIN_ESTOP;
    return m;
}

static void debounce_done(uint64_t arg)
{
    uint16_t sigs = (uint16_t)arg;
    if (!sim.powered || (uint32_t)(arg >> 32) != sim.power_offs) return;
    if (!(board.db_pending & sigs)) return;
    board.db_pending &= (uint16_t)~sigs;
    tell_kernel_inputs();
}

static void control_isr(int)
{
    uint16_t on = control_on();
    gpio[PORT_CONTROL].pending = 0;
    if (g_desc.debounce_ms > 0) {
        uint16_t added = on & (uint16_t)~board.ctl_on & debounced_signals();
        board.db_pending = (board.db_pending | added) & on;
        if (added) {
            uint64_t ticks = (uint64_t)g_desc.debounce_ms * SIM_MS;
            sim_schedule(sim.now + ticks, debounce_done, (uint64_t)sim.power_offs << 32 | added);
        }
    } else {
        board.db_pending &= on;
    }
    board.ctl_on = on;
    tell_kernel_inputs();
}

// The handwheel UART's receive hook: channel 2 of the kernel; a byte it refuses is dropped.
static void mpg_rx(uint8_t byte)
{
    kernel_in();
    kn_rx(&kn, 2, byte);
    kernel_out();
}

static void inputs_isr(int)
{
    gpio[PORT_LIMITS].pending = 0;
    gpio[PORT_MAX_LIMITS].pending = 0;
    gpio[PORT_PROBE].pending = 0;
    tell_kernel_inputs();
}

// ---- start ---------------------------------------------------------------------------------

static const char *or_null(const char *text) { return text[0] ? text : nullptr; }

static uint16_t control_mask(int32_t s)
{
    uint16_t m = (uint16_t)(s & 0x0F);
    if (s & 0x10) m |= PIN_ESTOP;
    if (s & 0x20) m |= PIN_MOTOR_FAULT;
    if (s & 0x40) m |= PIN_MOTOR_WARNING;
    return m;
}

// What the kernel reports of the board it runs on: its texts, axes, inputs and options.
void board_port_describe(kn_port *p)
{
    board_port_kr5(p);
    p->clock = (uint32_t)SIM_HZ;   // the scheduler's, which the archive's step timer must match
    p->driver_options = or_null(g_desc.driver_options);
    p->board_text = or_null(g_desc.board);
    p->plugin_text = or_null(g_desc.plugin);
    p->control_mask = control_mask(g_desc.signals);
    p->second_switches = max_inputs();
    p->s_flag = g_desc.debounce_ms > 0;
    p->open_channels = 1;
    p->uarts = g_desc.mpg == 2 ? 2 : 1;
    p->mpg_port = g_desc.mpg == 2;
}

static void board_fill_port(void)
{
    memset(&port, 0, sizeof port);
    port.now = port_now;
    port.connected = connected;
    port.inputs = inputs;
    port.nvs_size = (uint32_t)NVS_SIZE;
    port.nvs_read = nvs_read;
    port.nvs_write = nvs_write;
    port.reboot = g_desc.reboot ? reboot : nullptr;
    port.rtc_get = g_desc.rtc ? rtc_get : nullptr;
    port.rtc_set = g_desc.rtc ? rtc_set : nullptr;
    port.enable = enable;
    port.fg_line_done = fg_line_done;
    port.settings_changed = settings_changed;
    port.coolant = coolant;
    port.encoder = g_desc.encoder ? encoder : nullptr;
    port.rs485_line = rs485_line;
    port.rs485_out = rs485_out;
    port.rs485_done = rs485_done;
    port.rs485_rx_on = rs485_rx_on;
    port.rs485_in = rs485_in;
    board_step_port(&port);
    board_port_describe(&port);
    port.factory = kr5_factory;
    port.factory_at_load = 0;
}

static void start_chip(void)
{
    mcu_reset();
    gpio[PORT_ENABLE].out_mask = 7;
    gpio[PORT_STEP].out_mask = 7;
    gpio[PORT_DIR].out_mask = 7;
    gpio[PORT_COOLANT].out_mask = 3;
    const int inputs_ports[] = {PORT_LIMITS, PORT_MAX_LIMITS, PORT_CONTROL, PORT_PROBE};
    for (int p : inputs_ports) {
        gpio[p].irq_enable = gpio[p].rise = gpio[p].fall = 0xFFFF;
        mcu_register_irq_handler(p == PORT_CONTROL ? control_isr : inputs_isr, MCU_IRQ_PORT0 + p);
    }
    mcu_gpio_in(PORT_PROBE, 2, 2);
    mcu_register_irq_handler(uart_isr, MCU_IRQ_UART);
    uart.rx_enabled = 1;
}

static void start_systick(void)
{
    mcu_register_irq_handler(systick_isr, MCU_IRQ_SYSTICK);
    systick_timer.reload = (uint32_t)SIM_MS;
    systick_timer.irq_enabled = 1;
    systick_timer.enabled = 1;
}

static void start(void)
{
    start_chip();
    rs485_reset();
    board_fill_port();
    if (board_plant_hook.init) board_plant_hook.init();
    mpg_uart_reset();
    if (g_desc.mpg == 2) mpg_uart_set_rx(mpg_rx);
    g_calm_until = 0;
    kernel_in();
    kn_init(&kn, &port);
    kernel_out();
    settings_changed(nullptr);   // the board's copy, whatever the kernel's start reported
    board.fg_lines = board.fg_blocks = 0;
    mcu_gpio_set(PORT_DIR, board_step_dir_pins(), 7);
    sim.fw_starts++;
    board.ctl_on = control_on();
    start_systick();
}

// ---- the foreground ------------------------------------------------------------------------

static void host_output(void)
{
    if (!kn_tx_pending(&kn, 0)) return;
    if (!sim_link_packet()) {
        uart.tx_request = 1;
        return;
    }
    for (int room; (room = sim_pkt_tx_room()) > 0;) {
        uint8_t buf[256];
        int n = kn_tx_take(&kn, 0, buf, room < 256 ? room : 256);
        if (n <= 0) break;
        board_kernel_calls++;
        for (int i = 0; i < n; i++) sim_pkt_write(buf[i]);
    }
}

static void device_output(void)
{
    if (!kn_view_dev_tx_waiting(&kn)) return;
    uint8_t buf[256];
    for (int n; (n = kn_dev_tx_take(&kn, buf, sizeof buf)) > 0;) {
        board_kernel_calls++;
        for (int i = 0; i < n; i++) kdev_rx(buf[i]);
    }
}

static void handwheel_output(void)
{
    if (g_desc.mpg != 2) return;
    uint8_t byte;
    while (mpg_uart_tx_free() > 0 && kn_tx_take(&kn, 2, &byte, 1) == 1) {
        board_kernel_calls++;
        mpg_uart_putc(byte);
    }
}

static void tell_plant_homed(void)
{
    // ctl_homed's answer, read here without the call as every turn asks
    if (board_plant_hook.homed) board_plant_hook.homed((uint16_t)(twin_engine == 1 ? kn_view_homed(&kn) : 0));
}

// The kernel's pass, unless the last one left it calm and nothing has reached it since.
static void kernel_pass(void)
{
    if (g_calm_until && g_calm_calls == board_kernel_calls && sim.now < g_calm_until) return;
    kernel_in();
    kn_poll(&kn);
    kernel_out();
    g_calm_until = kn_calm_until(&kn);
    g_calm_calls = board_kernel_calls;
    fg_charge();
    int32_t tag = kn_parser_tag(&kn);
    if (tag != board.ls_parser_seen) {
        board.ls_parser_seen = tag;
        lstat_parser(tag);
    }
}

static void foreground_pass(void)
{
    link_in();
    kernel_pass();
    host_output();
    device_output();
    handwheel_output();
    tell_plant_homed();
    if (board_plant_hook.foreground) board_plant_hook.foreground();
}

// ---- attaching ---------------------------------------------------------------------------

static int link_rx_free(void) { return kn_rx_free(&kn, 0); }

static void link_rx_put(uint8_t byte, int32_t tag)
{
    kernel_in();
    kn_rx_tagged(&kn, 0, byte, tag);
    kernel_out();
}

static int link_rx_ahead(uint8_t byte, bool first)
{
    kernel_in();
    if (first) kn_rx_lex_now(&kn, 0, &board.rx_ahead);
    int taken = kn_rx_ahead(&kn, 0, byte, &board.rx_ahead);
    kernel_out();
    return taken;
}

static void link_rx_cut(bool ring)
{
    kernel_in();
    board.rx_ahead = {};   // what waits ahead now ends at a line end
    if (ring) kn_rx_cut(&kn, 0);
    kernel_out();
}

static int link_tx_take(uint8_t *byte)
{
    kernel_in();
    int n = kn_tx_take(&kn, 0, byte, 1);
    kernel_out();
    return n == 1;
}

static bool link_tx_pending(void) { return kn_tx_pending(&kn, 0); }

void board_attach(void)
{
    sim_hook.fg_main = nullptr;   // kn_twin_enter's start and pass, without a stack of its own
    sim_hook.fg_start = start;
    sim_hook.fg_pass = foreground_pass;
    sim_hook.fg_turn_done = lstat_fg_poll;
    static const sim_link_fw fw = {link_rx_free, link_rx_put, link_rx_ahead, link_rx_cut,
                                   link_tx_take, link_tx_pending};
    sim_link_attach(&fw);
}

void kn_twin_enter(void)
{
    start();
    for (;;) {
        foreground_pass();
        sim_yield();
    }
}

static bool view_kept(int32_t stamp)
{
    return !board.in_kernel && board.view_valid && stamp == board.view_stamp && sim.now < board.view_until;
}

const kn_view_rec *kn_twin_view_kept(void)
{
    uint64_t until = 0;
    int32_t stamp = kn_view_stamp(&kn, &until);
    if (view_kept(stamp)) return &board.view;
    if (until > sim.now) return kn_twin_view();
    // A view built now would not outlive this read; the next reader builds its own.
    board.view_until = 0;
    return nullptr;
}

const kn_view_rec *kn_twin_view(void)
{
    uint64_t until = 0;
    int32_t stamp = kn_view_stamp(&kn, &until);
    if (view_kept(stamp)) return &board.view;
    kn_view(&kn, &board.view);
    board.view_stamp = stamp;
    board.view_until = until;
    board.view_valid = 1;
    return &board.view;
}

void kn_twin_dev_in(const uint8_t *bytes, int count)
{
    kernel_in();
    for (int i = 0; i < count; i++) kn_dev_rx(&kn, bytes[i]);
    kernel_out();
}
