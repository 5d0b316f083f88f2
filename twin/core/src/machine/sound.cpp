// Machine sound. Stand-in until the sound synthesis is built: silent, no sample ever due, and
// the sound model of the machine archive not kept yet.
#include "machine/sound.h"

uint64_t sound_next = UINT64_MAX;

void sound_before_advance(uint64_t) {}

void sound_load(json_node *) {}

// No frames yet, so a recording gets none.
void sound_frames_for_recording(bool) {}
