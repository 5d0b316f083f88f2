// Run set-up and finish. None of the kinds of run is built yet: each says so in the one place
// below. What stands is the EEPROM image's start and finish around an empty run.
#include "run.h"

#include <cstdio>
#include <cstring>

#include "cli.h"
#include "i18n.h"
#include "nvs_emu.h"
#include "plat.h"
#include "trace.h"
#include "unbuilt.h"

static void cannot_write(const char *path)
{
    // TRANSLATORS: %s is the path of a file.
    cli_complain(i18n_gettext("cli", "cannot write %s"), path);
}

// The image is loaded from its source; a write-through file that exists replaces it, one that
// does not is created from it. From then on every write lands in that file.
static bool nvs_start(const cli_opts *o)
{
    bool blank = !o->nvs || !strcmp(o->nvs, "blank");
    nvs_emu_init(blank ? nullptr : o->nvs);
    if (!o->nvs_through) return true;
    if (plat_file_exists(o->nvs_through)) nvs_emu_init(o->nvs_through);
    else if (!nvs_emu_save(o->nvs_through)) {
        cannot_write(o->nvs_through);
        return false;
    }
    if (!nvs_emu_write_through(o->nvs_through)) {
        cannot_write(o->nvs_through);
        return false;
    }
    return true;
}

static void close_trace_files(void)
{
    if (trace.step_file) fclose(trace.step_file);
    if (trace.event_file) fclose(trace.event_file);
    trace.step_file = trace.event_file = nullptr;
}

int run_eeprom_only(const cli_opts *o)
{
    if (!nvs_start(o)) return 2;
    if (o->save_nvs && !nvs_emu_save(o->save_nvs)) cannot_write(o->save_nvs);
    close_trace_files();
    return 0;
}

int run_twin(const cli_opts *o)
{
    bool carries_on = o->tcp || o->ws || o->lockstep >= 0 || o->window;
    if (o->replay && o->branch_s >= 0 && !carries_on) {
        cli_complain(i18n_gettext("cli", "--branch needs --ws, --tcp, --lockstep or --gui to carry on with"));
        return 2;
    }
    switch (o->kind) {
    case RUN_WINDOW: return unbuilt("the window");
    case RUN_REALTIME: return unbuilt("real-time runs");
    case RUN_REPLAY: return unbuilt("replays (--replay)");
    case RUN_BRANCH: return unbuilt("replays that go on live (--replay with --branch)");
    case RUN_PLAY: return unbuilt("the recording player (--play)");
    case RUN_HIL: return unbuilt("the HIL follower (--hil-replay)");
    case RUN_BATCH: return unbuilt("batch runs (scenario files)");
    case RUN_NONE: break;
    }
    return 2;
}
