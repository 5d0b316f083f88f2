#include "plat.h"
