// Run set-up and finish: builds the twin from the settled options, runs it in its kind and
// finishes the run.
#pragma once

struct cli_opts;

// Connects the layers of the twin: the board to the plant, the scheduler to the firmware and
// the sound, the buses to their devices. Every run does it first; so does a test that builds
// a twin of its own.
void run_wire(void);

// Builds, runs and finishes the run the command line settled; the exit status.
int run_twin(const cli_opts *o);

// A command line with only EEPROM image options: the image is loaded, written through and
// saved around an empty run.
int run_eeprom_only(const cli_opts *o);
