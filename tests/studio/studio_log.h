// The studio model's console notes as the tests see them.
#pragma once

#include <string>
#include <vector>

void log_attach(void);
void log_detach(void);
std::vector<std::string> log_take(void);   // the notes since the last take
