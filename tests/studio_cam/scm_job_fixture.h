// A started model over a private program store, with a twin state the test fills, a shape
// library it stores into, and a tool name from the window.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cam/cam_import.h"
#include "cam/cam_store.h"
#include "foundation/bridge.h"
#include "foundation/json.h"
#include "prog/progstore.h"
#include "scm_fixture.h"
#include "studio_cam/scm_port.h"
#include "test_files.h"

class ScmJob : public ::testing::Test {
protected:
    TempDir dir;
    static bridge_state_t twin;
    void SetUp() override
    {
        progstore_set_root((dir / "programs").c_str());
        scm_fx_reset();
        memset(&twin, 0, sizeof twin);
        *scm_port_get() = scm_port{};
        scm_port_get()->sm_tool_name = [](const char *) -> const char * { return "6 mm end mill"; };
        scm_host_t host = {nullptr, "operator"};
        scm_init(&host);
    }
    void TearDown() override
    {
        scm_end();
        *scm_port_get() = scm_port{};
        progstore_set_root(nullptr);
    }
    // A rectangle w × h stored as the next version of name; the library read again.
    static void store_shape(const char *name, double w, double h)
    {
        std::string spec = "{\"svg_path\":\"M0 0 L" + std::to_string(w) + " 0 L" + std::to_string(w) + " " +
                           std::to_string(h) + " L0 " + std::to_string(h) + " Z\"}";
        json_node *j = json_parse(spec.c_str(), nullptr, 0);
        cam_shape_t sh;
        char err[400] = "";
        ASSERT_TRUE(cam_import(j, &sh, err, sizeof err)) << err;
        bool same = false;
        std::string size = "{\"size_mm\":[" + std::to_string(w) + "," + std::to_string(h) + "]}";
        ASSERT_GT(cam_store_save(name, &sh, j, size.c_str(), "operator", &same, nullptr, 0, err, sizeof err), 0) << err;
        cam_shape_free(&sh);
        json_free(j);
        shapes_read();
    }
    // The twin's set-up document and tool, taken by a tick.
    static void blank(const char *doc, const char *tool = "flat 6")
    {
        copy(twin.setup.place, sizeof twin.setup.place, doc);
        copy(twin.tool_spec, sizeof twin.tool_spec, tool);
        scm_poll(&twin);
    }
    static scm_row_t row(int i)
    {
        scm_row_t r = {};
        EXPECT_TRUE(scm_row(i, &r)) << i;
        return r;
    }
    static int find(int kind, int index)
    {
        for (int i = 0; i < scm_rows(); i++)
            if (row(i).kind == kind && row(i).index == index) return i;
        return -1;
    }
    static void select(int kind, int index)
    {
        int i = find(kind, index);
        ASSERT_GE(i, 0) << kind << " " << index;
        scm_select(i);
    }
    static std::string job() { return scm_fx_take(scm_job_json()); }
};

inline bridge_state_t ScmJob::twin;
