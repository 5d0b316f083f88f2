// Machine sound. For now only the entry the machine archive loader calls.
#include "sound.h"

void sound_load(json_node *) {}
