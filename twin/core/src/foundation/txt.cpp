// The record through which the lower layers reach the controller's texts.
#include "foundation/txt.h"

txt_hooks txt_hook;
