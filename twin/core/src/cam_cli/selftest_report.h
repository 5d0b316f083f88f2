// The CAM self-test's inspection-report checks.
#pragma once

// Row 32: ISO 2768-1's table, a record's CSV and PDF, the files written once, the PDF's fonts.
void inspect_report_test(void);
