// A failing allocator for the CAM kernel's tests: while armed, the nth realloc or malloc from the
// arming fails. The kernel allocates only through realloc (which the compiler may make malloc).
#pragma once

// n = 0 disarms (the count stays readable); otherwise counting starts afresh and the nth call fails.
void cam_fail_nth(int n);
// Calls made while armed, since the last arming.
int cam_fail_seen();
