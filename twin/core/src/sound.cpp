// Machine sound. Stand-in until the sound synthesis is built: silent, no sample ever due.
#include "sound.h"

uint64_t sound_next = UINT64_MAX;

void sound_before_advance(uint64_t) {}
