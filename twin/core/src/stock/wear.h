// Tool wear: the wear books of the tools the twin has used.
#pragma once

// A tool was mounted: the tool with that specification becomes current in the wear table.
void wear_tool_in(const char *spec, double diameter);
