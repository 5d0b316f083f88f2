/* Gathers the firmware's static state into two sections of its own (see fw_ram.h): the
   kernel library's writable data and zeroed data (with the sections of its own that the
   compiler gives statics of inline functions), and whatever the board marks with FW_DATA or
   FW_BSS. Read-only data after relocation (.data.rel.ro) stays out: it is never written.
   Placed before .data and .bss so that these patterns see the kernel's sections first. */
SECTIONS
{
  fwdata : ALIGN(64)
  {
    fw_ram_data_begin = .;
    KEEP(*(.fwdata))
    *libkr5_kernel.a:*(.data .data.[!r]* .data.rel .data.rel.local .data.rel.local.*)
    fw_ram_data_end = .;
  }
}
INSERT BEFORE .data;

SECTIONS
{
  fwbss (NOLOAD) : ALIGN(64)
  {
    fw_ram_bss_begin = .;
    KEEP(*(.fwbss))
    *libkr5_kernel.a:*(.bss .bss.* COMMON)
    fw_ram_bss_end = .;
  }
}
INSERT BEFORE .bss;
