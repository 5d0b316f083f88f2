// The inspect_report tool: an inspection record's CSV and PDF reports, written once and audited,
// or a copy of a record or report checked against the audit log.
#pragma once

struct ai_call;

int t_inspect_report(ai_call *c);
// The paper for the region's tag when none is asked: "letter" in the United States and Canada.
const char *report_paper_of(const char *region);
