// Workpiece set-up: the material catalogue and workholding kit from the machine archive.
#pragma once

struct json_node;

// Reads "cutting.materials", the wear data and "workholding"; never fails.
void setup_load(json_node *root);
