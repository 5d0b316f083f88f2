// The step timer and the identity texts come from the built-in machine archive
// (controller.board), which the build reads into KR5_STEP_TIMER_HZ, KR5_DRIVER and
// KR5_DRIVER_VERSION.
#include "board/board_port.h"

#include <cstring>

void board_port_kr5(kn_port *p)
{
    p->clock = KR5_STEP_TIMER_HZ;
    p->board_name = KR5_DRIVER;
    p->driver_version = KR5_DRIVER_VERSION;
    p->port_kind = "twin";
    p->link_kind = "usb";
    p->axes = 3;
    p->spindle_kind = 2;   // a drive on the Modbus RS-485 bus
    p->probe = 1;
    p->mist = 1;
}

static bool in_store(uint32_t size, uint32_t addr, uint32_t len) { return addr <= size && len <= size - addr; }

bool board_port_mem_read(const uint8_t *mem, uint32_t size, uint32_t addr, void *buf, uint32_t len)
{
    if (!in_store(size, addr, len)) return false;
    memcpy(buf, mem + addr, len);
    return true;
}

bool board_port_mem_write(uint8_t *mem, uint32_t size, uint32_t addr, const void *data, uint32_t len)
{
    if (!in_store(size, addr, len)) return false;
    memcpy(mem + addr, data, len);
    return true;
}
