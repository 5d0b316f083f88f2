// Machine sound: the hook the scheduler calls before virtual time moves on.
#pragma once

#include <cstdint>

extern uint64_t sound_next;   // tick of the next sound sample; all ones while silent

void sound_before_advance(uint64_t t);
