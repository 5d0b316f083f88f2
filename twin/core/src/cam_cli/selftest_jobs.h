// The CAM self-test's checks of CAM jobs: jobs in set-ups and the versions kept beside their
// programs, the examples' jobs, and a job's generation. Each test function prints its checks
// through `check`.
#pragma once

// Rows 5 to 7: the plate job in three set-ups - counted and named, what is wrong said, kept.
void setups_test(void);
// Rows 115 to 118: job versions beside a program, an example's own job, progress and
// cancellation, a feature's own cutting values.
void cam_job_test(void);
