// The identity texts come from the built-in machine archive (controller.board.identity), which
// the build reads into KR5_DRIVER and KR5_DRIVER_VERSION.
#include "board/board_port.h"

void board_port_kr5(kn_port *p)
{
    p->board_name = KR5_DRIVER;
    p->driver_version = KR5_DRIVER_VERSION;
    p->port_kind = "twin";
    p->link_kind = "usb";
    p->axes = 3;
    p->spindle_kind = 2;   // a drive on the Modbus RS-485 bus
    p->probe = 1;
    p->mist = 1;
}
