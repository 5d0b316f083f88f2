// Machine sound: the sound model read from the machine archive.
#pragma once

struct json_node;

// Reads "sound" (sources, listener, radiation); always, whatever else the load found.
void sound_load(json_node *root);
