// Tool wear: the wear books of the tools the twin has used.
#pragma once

#include <cstdio>

// A tool was mounted: the tool with that specification becomes current in the wear table.
void wear_tool_in(const char *spec, double diameter);
// A cut's time (s), engagement (rad) and cutting speed (m/min) for the mounted tool's wear;
// nothing is booked until the wear model is built.
void wear_note(double dt, double engagement, double vc);
// The run summary's "wear" member (key and object).
void wear_json(FILE *f);
