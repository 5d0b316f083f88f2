// Sound output: the frame clock inside the scheduler's advance and its consumers: the run's WAV
// file, the live ring a player pulls blocks from (the window's player, or --sound-player into a
// WAV), the recording's sound channel, and the playback of a recording's sound frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "machine/sound.h"

struct json_node;

extern uint64_t sound_next;   // tick of the next frame; all ones while none is wanted

// The scheduler: virtual time is about to move to t; takes every frame due up to it.
void sound_before_advance(uint64_t t);

bool sound_wav_open(const char *path, char *msg, size_t size);
bool sound_player_open(const char *path, char *msg, size_t size, double factor);
void sound_live_start(void);
void sound_frames_for_recording(bool on);   // an MCAP recording wants frames
// Rewrites the headers and closes the files; stops the frame clock.
void sound_close(void);
// A write or the header rewrite of the WAV or the player file failed.
bool sound_failed(void);
// The run summary's sound members (nothing when no output was open).
void sound_summary(FILE *f);

// ---- playback of recorded frames ------------------------------------------------------------

bool sound_rec_parse(json_node *obj, sound_frame_t *out, double seconds);
void sound_play_wav(const sound_frame_t *a, const sound_frame_t *b, const sound_frame_t *prev, double frac);
void sound_play_live(int64_t ms, const sound_frame_t *a, const sound_frame_t *b, const sound_frame_t *prev,
                     double frac);
void sound_live_seek(void);
uint64_t sound_play_fed(void);

// ---- the live player's pull interface -------------------------------------------------------

void sound_live_enable(bool on);
void sound_live_restart(void);
// count stereo samples for the milliseconds from start (s) in steps of step (s a sample); true
// while the silence has lasted less than a second.
bool sound_live_render(float *out, int count, bool hold, double start, double step, double volume);
bool sound_live_sounding(void);
void sound_live_stats(uint64_t *blocks, uint64_t *held);
// The ring's voices of a millisecond of this generation; false when it holds none.
bool sound_live_voices(int64_t ms, double v[SOUND_VOICES]);
