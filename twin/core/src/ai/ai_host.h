// The twin host: long-lived background twins for the assistant, and its launcher.
#pragma once

int ai_host_main(int argc, char **argv);          // --host, with the rest of the command line
int ai_host_launch_main(int argc, char **argv);   // --host-launch
