// Workpiece model: the cutting defaults the machine archive supplies.
#pragma once

struct json_node;

// Reads the archive's "cutting" keys into the workpiece model's defaults; never fails.
void stock_load(json_node *root);
