// Sound level meter: a Welch power spectrum (Hann-windowed segments of 16,384 samples, half
// overlapping) of a mono or stereo signal, read as Z- and A-weighted equivalent levels, third
// octaves from 25 Hz to 20 kHz and the strongest lines. Measures a run's WAV as it is written and
// any WAV file on demand.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr int SNDMETER_N = 16384;

struct sndmeter;

sndmeter *sndmeter_new(double rate);   // null when memory runs out
void sndmeter_free(sndmeter *m);
// Interleaved samples; channels above 2 give their first two.
void sndmeter_add(sndmeter *m, const float *samples, size_t frames, int channels);
// The result object on one line; a second call gives the same object.
void sndmeter_json(sndmeter *m, FILE *out, double dbfs_at_94);
// --sound-analyse FILE[,DBFS_AT_94[,T0,T1]]: {"sound_meter": ...} and a newline, or false with msg.
bool sndmeter_file(const char *arg, FILE *out, char *msg, size_t size);

// The meter's own radix-2 transform of 16,384 points, in place (for the benchmark).
void sndmeter_fft(sndmeter *m, double *re, double *im);
