// Machine sound: the sound model read from the machine archive, and the hook the scheduler calls
// before virtual time moves on.
#pragma once

#include <cstdint>

struct json_node;

extern uint64_t sound_next;   // tick of the next sound sample; all ones while silent

void sound_before_advance(uint64_t t);

// Reads "sound" (sources, listener, radiation); always, whatever else the load found.
void sound_load(json_node *root);

// The recording wants sound frames on its channel (--mcap).
void sound_frames_for_recording(bool on);
