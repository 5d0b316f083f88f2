// The CAM self-test's form, byte-for-byte and V-groove inspection checks.
#pragma once

// Row 29: ISO 2768-2's tables and form checks on a part whose walls lean and bow.
void inspect_form_test(void);
// Row 30: the made-up part's inspection in one-letter classes, the same bytes as recorded.
void inspect_bytes_test(void);
// Row 31: V grooves measured by two touches on each flank.
void inspect_groove_test(void);
