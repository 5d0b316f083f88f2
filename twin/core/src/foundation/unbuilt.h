// What a stand-in says at the program's edge when the module that will do the work is not built
// yet. Stand-ins live in the files of the modules that will own them and refuse through this.
#pragma once

// "kr5sim: not built yet: " and what, on standard error; returns 2, the usage status.
int unbuilt(const char *what);
