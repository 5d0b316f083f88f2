// The set-up model's test fixture: the machine archive's catalogue loaded, the model's record
// emptied, snapshots made by hand and the commands the model queued read back from the bridge.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "stock/setup.h"
#include "studio_setup/studio_setup_int.h"
#include "ui/bridge.h"

struct SsCmd {
    int kind;
    std::string text;
};

inline std::vector<SsCmd> &ss_test_cmds()
{
    static std::vector<SsCmd> cmds;
    return cmds;
}

inline std::vector<std::string> &ss_test_log()
{
    static std::vector<std::string> lines;
    return lines;
}

// The commands queued since the last call.
inline std::vector<SsCmd> ss_test_take()
{
    ss_test_cmds().clear();
    bridge_run_commands([](const bridge_cmd_t *c) { ss_test_cmds().push_back({c->kind, c->text ? c->text : ""}); });
    return ss_test_cmds();
}

inline void ss_test_load_archive()
{
    static bool loaded;
    if (loaded) return;
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    ASSERT_NE(f, nullptr);
    std::string text(f->begin, f->end);
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    setup_load(root);
    json_free(root);
    loaded = true;
}

struct SsTest : ::testing::Test {
    bridge_state_t s = {};
    void SetUp() override
    {
        ss_test_load_archive();
        bridge_attach();
        loc_set("ui.units", nullptr);
        loc_set("ui.region", nullptr);
        su = ss_model_t{};
        ss_pan = ss_panel_t{};
        for (auto &f : ss_fmm) f = ss_fmm_t{};
        ss_typed_code[0] = ss_typed_name[0] = ss_file_err[0] = 0;
        ss_have = false;
        ss_sc = nullptr;
        ss_test_log().clear();
        ss_on_log([](const char *line) { ss_test_log().push_back(line); });
        ss_test_take();
        s.setup.allowed = 1;
    }
    void TearDown() override
    {
        ss_on_log(nullptr);
        loc_set("ui.units", nullptr);
        loc_set("ui.region", nullptr);
    }
    // The snapshot with a set-up in force: its "place" text and a new version.
    void in_force(const setup_spec_t &spec)
    {
        setup_format(&spec, "place", s.setup.place, sizeof s.setup.place);
        s.setup.version++;
        s.cut.active = 1;
    }
    const ss_panel_t &pan() { return *ss_panel(); }
    std::string field(int i) { return ss_panel()->fields[i].text; }
    bool logged(const std::string &part)
    {
        for (auto &l : ss_test_log())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};
