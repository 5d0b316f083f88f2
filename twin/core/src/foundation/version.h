// The program's name, version and build in one line, as `kr5sim --version` prints it.
#pragma once

inline const char *version_line(void)
{
    return "Ferrowvale Studio 1.2.1 (2026-10-16), public build";
}
