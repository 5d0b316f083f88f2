/*
 * Defines the one view_hook record; as a global, every entry starts null.
 */
#include "view/view_port.h"

view_port view_hook;
