// The CAM job tools: the job kept beside a generated program, shown with one numbered line per
// operation (the numbering job_edit takes), and changed by those numbers and generated again.
#pragma once

#include <cstddef>

struct ai_call;
struct json_node;

// The tool rows' schemas.
#define JOB_GET_INPUT \
    "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\",\"description\":\"the program's name (pro" \
    "gram_versions lists them)\"},\"version\":{\"type\":\"integer\",\"description\":\"the job's version (0: the l" \
    "ast)\"}},\"required\":[\"name\"],\"additionalProperties\":false}"
#define JOB_GET_OUTPUT \
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"na" \
    "me\":{\"type\":\"string\"},\"version\":{\"type\":\"integer\"},\"program_version\":{\"type\":\"integer\"},\"t" \
    "ime\":{\"type\":\"string\"},\"author\":{\"type\":\"string\"},\"versions\":{\"type\":\"array\"},\"job\":{\"ty" \
    "pe\":\"object\"},\"operations\":{\"type\":\"array\"},\"note\":{\"type\":\"string\"}}}"

extern const char JOB_EDIT_INPUT[];   // its output is program_generate's

int t_job_get(ai_call *c);
// Edits applied in order to a copy of the job, then program_generate on the changed job; nothing
// is generated when one edit cannot be made.
int t_job_edit(ai_call *c);
// One operation as a line of at most 159 bytes: its op, what it cuts, its size, depth, fit and tool.
void job_op_words(json_node *feature, char *out, size_t size);
