// The sound's options of a run (--sound-listener, --sound-room, --wav, --sound-player), the
// level meter's one-shot --sound-analyse, and the play run of a recording.
#pragma once

struct cli_opts;

// Opens the sound outputs the command line asks for. -1 to go on, else the exit status.
int sound_outputs(const cli_opts *o);
// After the run: 2 (with the message) when an open sound file was not written whole, else 0.
int sound_outputs_failed(const cli_opts *o);
// --sound-analyse FILE[,DBFS_AT_94[,T0,T1]]: its exit status.
int sound_analyse(const char *arg);
// --play FILE: the recording's sound into --wav, else the player; the exit status.
int play_main(const cli_opts *o);
