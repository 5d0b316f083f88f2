// The CAM command line's front: the scan of the arguments into one set of option values, the
// choice of the one mode that runs, the usage line, and the two file helpers every mode shares.
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/plat.h"
#include "prog/progstore.h"

namespace {

// Options that take a value, in the order of the value slots below.
enum {
    // CLI_N comes last, so it counts the value options and sizes both cli_names and the value
    // slots; a new option needs its name at the same index in cli_names.
    CLI_IMPORT, CLI_PNG, CLI_SAVE, CLI_GEN, CLI_OUT, CLI_WORKDIR, CLI_RAPIDS, CLI_TOOL_R, CLI_PROBE, CLI_PRB,
    CLI_INSPECT, CLI_FRAME, CLI_REPORT, CLI_FORMAT, CLI_UNIT, CLI_PAPER, CLI_VERIFY, CLI_SHEET, CLI_BLANK, CLI_N
};

const char *const cli_names[CLI_N] = {
    "--cam-import", "--png",          "--save",         "--cam-gen", "--out",   "--workdir",     "--cam-rapids",
    "--tool-r",     "--cam-probe",    "--prb",          "--cam-inspect", "--frame", "--inspect-report", "--format",
    "--unit",       "--paper",        "--inspect-verify", "--cam-sheet", "--blank"};

// One value slot per option, null when the option is absent unless cli_scan sets a default;
// paper_given tells the default "a4" apart from a paper the user typed.
struct cli_opts_t {
    const char *v[CLI_N];
    bool selftest;
    bool paper_given;
};

const char cli_usage[] =
    "kr5sim --cam-selftest | --cam-import SPEC [--png FILE] [--save NAME] | --cam-gen JOB [--out FILE] "
    "[--workdir DIR] (a job in setups: FILE-1, FILE-2 ...) | --cam-rapids PROGRAM [--tool-r R | T:R,T:R] | "
    "--cam-probe CYCLE [--out FILE] [--prb LOG] | --cam-inspect JOB --frame FRAME [--out FILE] [--prb LOG] | "
    "--inspect-report RECORD [--out DIR] [--format csv|pdf|both] [--unit mm|in] [--paper a4|letter] | "
    "--inspect-verify FILE | --cam-sheet JOB [--out FILE] [--paper a4|letter] [--blank BLANK]\n";

// Scans left to right, and a repeated option keeps its last value. An option's value is simply the
// next argument, so "--out --png x" sets the out to "--png" and then skips "x" as unknown.
void cli_scan(int argc, char **argv, cli_opts_t *o)
{
    *o = {};
    // The defaults are set after the reset, so the report mode always gets a format, a unit and a
    // paper.
    o->v[CLI_FORMAT] = "both";
    o->v[CLI_UNIT] = "mm";
    o->v[CLI_PAPER] = "a4";
    for (int i = 1; i < argc;) {
        const char *a = argv[i];
        if (!strcmp(a, "--cam-selftest")) {
            o->selftest = true;
            i++;
            continue;
        }
        int k = 0;
        while (k < CLI_N && strcmp(a, cli_names[k])) k++;
        if (k == CLI_N || i + 1 >= argc) {   // unknown, or an option without its value
            i++;
            continue;
        }
        o->v[k] = argv[i + 1];
        if (k == CLI_PAPER) o->paper_given = true;
        // The store root is set during the scan, before any mode runs; when --workdir is given
        // several times, each is applied in turn and the last one stays.
        if (k == CLI_WORKDIR) progstore_set_root(argv[i + 1]);
        i += 2;
    }
}

}   // namespace

// Only one mode runs: the first one present in this order is self-test, rapids, probe, inspect,
// report, sheet, verify, import, gen. So "--cam-gen J --cam-import S" runs the import, and options
// that no chosen mode reads are ignored.
int cam_cli_main(int argc, char **argv)
{
    cli_opts_t o;
    cli_scan(argc, argv, &o);
    if (o.selftest) return selftest_run();
    if (o.v[CLI_RAPIDS]) return rapids_main(o.v[CLI_RAPIDS], o.v[CLI_TOOL_R]);
    if (o.v[CLI_PROBE]) return probe_main(o.v[CLI_PROBE], o.v[CLI_OUT], o.v[CLI_PRB]);
    if (o.v[CLI_INSPECT]) return inspect_main(o.v[CLI_INSPECT], o.v[CLI_FRAME], o.v[CLI_OUT], o.v[CLI_PRB]);
    if (o.v[CLI_REPORT])
        return report_main(o.v[CLI_REPORT], o.v[CLI_OUT], o.v[CLI_FORMAT], o.v[CLI_UNIT], o.v[CLI_PAPER]);
    // The sheet gets a null paper unless --paper was typed, so the "a4" default does not count as
    // a choice there.
    if (o.v[CLI_SHEET])
        return sheet_main(o.v[CLI_SHEET], o.v[CLI_OUT], o.paper_given ? o.v[CLI_PAPER] : nullptr, o.v[CLI_BLANK]);
    if (o.v[CLI_VERIFY]) return verify_main(o.v[CLI_VERIFY]);
    if (o.v[CLI_IMPORT]) return import_main(o.v[CLI_IMPORT], o.v[CLI_PNG], o.v[CLI_SAVE]);
    if (o.v[CLI_GEN]) return gen_main(o.v[CLI_GEN], o.v[CLI_OUT]);
    // With no mode option given, the usage goes to standard error and the exit code is 2.
    fputs(cli_usage, stderr);
    return 2;
}

char *read_text(const char *arg)
{
    if (!arg) return nullptr;
    // Only the first character decides, so a file whose name begins with "{" or "[" cannot be
    // named here. Inline text is copied, so the caller frees either kind the same way.
    if (arg[0] == '{' || arg[0] == '[') return strdup(arg);
    // whole is false here, so a short read still returns the bytes that were read.
    return read_file_text(arg, false);
}

char *read_file_text(const char *path, bool whole)
{
    FILE *f = plat_fopen(path, "rb");
    if (!f) return nullptr;
    long size = -1;
    // The size comes from seeking to the end; if the stream cannot seek or report its position,
    // size stays -1 and the result is null.
    if (!fseek(f, 0, SEEK_END)) size = ftell(f);
    char *text = nullptr;
    // The buffer is one byte longer than the file for the terminator, so an empty file gives a
    // one-byte buffer holding "".
    if (size >= 0 && !fseek(f, 0, SEEK_SET)) text = (char *)malloc((size_t)size + 1);
    if (text) {
        size_t got = fread(text, 1, (size_t)size, f);
        // The text ends after the bytes actually read; a NUL byte inside the file ends it early
        // for string functions.
        text[got] = 0;
        if (whole && got != (size_t)size) {
            free(text);
            text = nullptr;
        }
    }
    fclose(f);
    return text;
}

int put_file(const char *path, const char *text)
{
    // Through a temporary beside it: a failed write leaves the old file whole.
    int why;
    // Only the text up to its first NUL is written, and the reason code left in why is not passed
    // on.
    return plat_write_file(path, text, strlen(text), &why) ? 1 : 0;
}
