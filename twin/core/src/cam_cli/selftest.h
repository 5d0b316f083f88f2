// The CAM self-test (`kr5sim --cam-selftest`): each check prints one line saying whether it held
// and what it measured, the run goes through its checks in one fixed order and ends with a
// summary object; the exit code tells a script whether everything held.
#pragma once

// The checks reported as held and as not held; only `check` changes them.
extern int passed;
extern int failed;

// Reports one check: "ok   name: detail" when the low byte of `held` is not 0, else
// "FAIL name: detail" (no ": " for an empty detail). The detail is cut to 599 bytes.
void check(const char *name, int held, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The checks after the test functions, then the summary; its exit code.
int selftest(void);
// Prints {"passed":N,"failed":M}; 1 when any check failed, else 0.
int selftest_summary(void);
// The whole run: the test functions, then `selftest`; its exit code.
int selftest_run(void);
