// Batch sender: the scenario files of a batch run, streamed to the controller as a G-code
// sender would. Only loading the script is here so far.
#pragma once

// Reads a scenario file into the script; 0 when the file cannot be read, else 1. Several files
// form one script, in the order they were loaded.
int sender_load(const char *path);
