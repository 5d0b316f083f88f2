// Geometric and thermal errors of the machine's axes.
#pragma once

#include <cstddef>

struct json_node;

// Reads the archive's "accuracy" section; false with a message in msg.
bool geom_load(json_node *root, char *msg, size_t size);
