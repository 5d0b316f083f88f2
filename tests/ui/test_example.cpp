// Example parts: the loader's refusals, a shipped example loaded on a twin of the built-in
// machine (set-up, homing, G54 on the blank, program, comparison mesh), and the shipped files.
// Twin tests run in a child: the loader and the twin are process-wide.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "board/ctl.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine_util.h"
#include "prog/gprev_lint.h"
#include "session/job.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "test_files.h"
#include "twin_up.h"
#include "ui/bridge.h"
#include "ui/example.h"
#include "ui/ui_output.h"
#include "ui/ui_preview.h"

namespace {

#define FAIL_IF(cond, what) \
    do { \
        if (cond) return std::string(what) + " (line " + std::to_string(__LINE__) + ")\n"; \
    } while (0)

// Each case must fail with exactly its message. Ids holding "/" or "..", and ids with no folder
// under FERROWVALE_EXAMPLES_DIR, are all "No such example". The two folders that do exist are
// refused as incomplete.
TEST(Example, RefusesBadIdsAndIncompleteFiles)
{
    TempDir dir;
    ASSERT_TRUE(plat_mkdir((dir / "bad").c_str()));
    // Only tool 2 is given, so "tools.1" is absent, and the program file is never written.
    file_put(dir / "bad/example.json", "{\"setup\":{\"shape\":\"block\"},\"program\":\"bad.nc\",\"tools\":{\"2\":\"flat 6\"}}");
    ASSERT_TRUE(plat_mkdir((dir / "sneaky").c_str()));
    // The program path climbs out of the example folder to an existing file; it is refused with
    // the same "incomplete" message as a file with missing keys.
    file_put(dir / "sneaky/example.json",
               "{\"setup\":{\"shape\":\"block\"},\"program\":\"../bad/example.json\",\"tools\":{\"1\":\"flat 6\"}}");
    setenv("FERROWVALE_EXAMPLES_DIR", dir.path.c_str(), 1);
    struct {
        const char *id, *msg;
    } cases[] = {{"../bad", "No such example: ../bad"},
                 {"a/b", "No such example: a/b"},
                 {"missing", "No such example: missing"},
                 {"bad", "The example.json of example bad is incomplete (setup / program / tools.1)"},
                 {"sneaky", "The example.json of example sneaky is incomplete (setup / program / tools.1)"}};
    for (auto &c : cases) {
        char msg[400];
        EXPECT_FALSE(example_load(c.id, msg, sizeof msg)) << c.id;
        EXPECT_STREQ(msg, c.msg);
    }
    // None of the refusals may leave a load running.
    unsetenv("FERROWVALE_EXAMPLES_DIR");
    EXPECT_FALSE(example_busy());
}

TEST(Example, MotorMountLoadsWithG54OnTheTopCentre)
{
    // in_child returns the string from the lambda, so "" means every FAIL_IF passed; otherwise the
    // first failure's text and line are compared against "".
    EXPECT_EQ(in_child([] {
                  std::string up = twin_machine_up(out_byte, g_out);
                  FAIL_IF(!up.empty(), "twin: " + up);
                  bridge_attach();
                  char msg[1000];
                  FAIL_IF(!example_load("e01_motor_mount", msg, sizeof msg), msg);
                  FAIL_IF(!example_busy(), "not busy");
                  // A second load while the first is busy must fail with its own message and not
                  // restart the first.
                  FAIL_IF(example_load("e01_motor_mount", msg, sizeof msg), "a second load began");
                  FAIL_IF(strcmp(msg, "The previous example is still loading") != 0, msg);
                  // example_allows reports whether program actions may run; while loading it must
                  // say no.
                  FAIL_IF(example_allows(msg, sizeof msg), "program actions allowed while loading");
                  // run_until is given a limit of 200, and the load must finish within it.
                  FAIL_IF(!run_until([] { return !example_busy(); }, 200), "still loading");
                  FAIL_IF(!example_ready(), example_message());
                  FAIL_IF(strcmp(example_message(),
                                 "Example \"NEMA 17 motor mount plate\" is ready: blank, tool table, G54 zero (top center "
                                 "of the blank) and part comparison are all set; press \"Cycle start\"") != 0,
                          example_message());
                  FAIL_IF(strcmp(job_name(), "e01_motor_mount.nc") != 0, job_name());
                  // Only the first 19 characters are compared: the program's title comment opens
                  // with its file name.
                  FAIL_IF(strncmp(job_text(), "(e01_motor_mount.nc", 19) != 0, "program text");
                  // The tool tip at X0 Y0 Z0 is on the blank's top centre.
                  ctl_view_t v = {};
                  ctl_view(&v);
                  double cx = 0, cy = 0;
                  stock_to_machine(&cx, &cy, 0, 0);
                  double mx, my, mz;
                  ctl_mpos(&mx, &my, &mz);
                  double tip[3];
                  // The G54 offset is in the controller's machine coordinates; adding plant
                  // position minus controller position turns it into the twin's frame. For
                  // example, offset -120 with plant X 250 and controller X -100 gives a tip X of
                  // 230.
                  for (int a = 0; a < 3; a++) tip[a] = v.offsets[0][a] + (plant_pos(a) - (a == 0 ? mx : a == 1 ? my : mz));
                  // X and Y must land within 0.002 mm of the blank's top centre, which
                  // stock_to_machine gives for stock (0, 0).
                  FAIL_IF(std::fabs(tip[0] - cx) > 0.002 || std::fabs(tip[1] - cy) > 0.002,
                          "G54 X/Y " + std::to_string(tip[0]) + " " + std::to_string(tip[1]));
                  // The Z zero sits tool_extra_mm above the blank top, not on it.
                  FAIL_IF(std::fabs(tip[2] - (stock_blank_top() + plant_cfg.tool_extra_mm)) > 0.002,
                          "G54 Z " + std::to_string(tip[2]));
                  double hu, hv;
                  stock_extent(&hu, &hv);
                  // The motor mount's blank is 40 by 35 in stock_extent's two directions.
                  FAIL_IF(std::fabs(hu - 40) > 1e-6 || std::fabs(hv - 35) > 1e-6, "blank");
                  // Its program lints clean from here.
                  gprev_ctx ctx;
                  preview_ctx(&ctx);
                  // Static, and reused by the per-example loop further down; at most 64 findings
                  // are read.
                  static gprev_finding f[64];
                  int n = gprev_lint_text(job_text(), &ctx, f, 64);
                  for (int i = 0; i < n; i++)
                      FAIL_IF(f[i].level != 'I', std::string(f[i].code) + " " + f[i].en);

                  // A cached comparison mesh whose bytes no longer match its name is written again.
                  std::string cached;
                  // The lambda captures nothing, so it converts to the callback pointer; the
                  // string travels through the void* argument. The prefix is 31 characters long,
                  // and the last matching name listed wins.
                  plat_list_dir(plat_private_dir(), [](const char *name, long long, void *u) {
                      if (!strncmp(name, "kr5sim-example-e01_motor_mount-", 31)) *(std::string *)u = name;
                  }, &cached);
                  FAIL_IF(cached.empty(), "no cached mesh");
                  cached = std::string(plat_private_dir()) + "/" + cached;
                  // Overwrites the cached mesh with bytes that match nothing, while its file name
                  // stays the same.
                  FILE *f2 = fopen(cached.c_str(), "wb");
                  fputs("planted", f2);
                  fclose(f2);
                  FAIL_IF(!example_load("e01_motor_mount", msg, sizeof msg), msg);
                  FAIL_IF(!run_until([] { return !example_busy(); }, 200) || !example_ready(), example_message());
                  size_t shipped_len = 0;
                  char *shipped = example_asset("/twin/examples/e01_motor_mount/e01_motor_mount_part.stl", &shipped_len);
                  std::vector<uint8_t> again = file_bytes(cached);
                  // The reloaded cache must be byte for byte the shipped part STL, so the mismatch
                  // was noticed and the mesh written again.
                  bool same = shipped && again.size() == shipped_len && !memcmp(again.data(), shipped, shipped_len);
                  free(shipped);
                  FAIL_IF(!same, "the planted mesh was kept");

                  // Stop while loading; a library part without a zero sends no G10.
                  FAIL_IF(!example_load("e01_motor_mount", msg, sizeof msg), msg);
                  // Cancel right after a successful start: the example must end neither busy nor
                  // ready, and its program must not be loaded.
                  example_cancel();
                  FAIL_IF(example_busy() || example_ready(), "still loading after Stop");
                  FAIL_IF(strcmp(example_message(), "Loading example \"NEMA 17 motor mount plate\" was stopped: the "
                                                    "program was not loaded") != 0,
                          example_message());
                  ctl_view(&v);
                  // Remembers G54 X so the part-library load can be shown to leave the offsets
                  // alone.
                  double before = v.offsets[0][0];
                  char *text = strdup("G0 X0\nM30\n");
                  double none[3] = {0, 0, 0};
                  // A part-library load given the program text and a zero triple; the test expects
                  // no G54 change and a message asking the user to set the zero.
                  FAIL_IF(!example_load_part("Plate", "{\"op\":\"place\",\"shape\":\"block\",\"size\":[40,30,6],"
                                                      "\"fixture\":\"tape\"}",
                                             "flat 6 n2", "{\"1\":\"flat 6 n2\"}", "plate.nc", text, 0, 9, none, msg,
                                             sizeof msg),
                          msg);
                  FAIL_IF(!run_until([] { return !example_busy(); }, 200) || !example_ready(), example_message());
                  FAIL_IF(strcmp(example_message(), "\"Plate\" from the part library is ready: blank and tool table are "
                                                    "set; no work zero was saved with it - set it before \"Cycle start\"") !=
                              0,
                          example_message());
                  FAIL_IF(strcmp(job_text(), "G0 X0\nM30\n") != 0, job_text());
                  ctl_view(&v);
                  FAIL_IF(v.offsets[0][0] != before, "a work offset was set");

                  // Every shipped example loads and its program lints clean from where it is set up.
                  size_t len = 0;
                  char *index = example_asset("/twin/examples/index.json", &len);
                  char err[200];
                  json_node *doc = index ? json_parse(index, err, sizeof err) : nullptr;
                  free(index);
                  json_node *list = json_get(doc, "examples");
                  FAIL_IF(!list || !list->count, "no index");
                  std::string bad;
                  // The loop stops at the first example that fails to load, fails to become ready,
                  // or lints with a non-'I' finding, so the message names only that one.
                  for (size_t i = 0; i < list->count && bad.empty(); i++) {
                      const char *id = json_str(json_get(list->items[i], "id"), "");
                      if (!example_load(id, msg, sizeof msg)) bad = std::string(id) + ": " + msg;
                      else if (!run_until([] { return !example_busy(); }, 200) || !example_ready())
                          bad = std::string(id) + ": " + example_message();
                      // The lint context is taken again for each example, because each load sets
                      // up its own blank and zero.
                      preview_ctx(&ctx);
                      // Linting is skipped once a failure is recorded, so a failed load is never
                      // linted against a stale program.
                      int k = bad.empty() ? gprev_lint_text(job_text(), &ctx, f, 64) : 0;
                      for (int j = 0; j < k && bad.empty(); j++)
                          if (f[j].level != 'I') bad = std::string(id) + ": " + f[j].code + " " + f[j].en;
                  }
                  json_free(doc);
                  FAIL_IF(!bad.empty(), bad);
                  return std::string();
              }),
              "");
}

// A spindle left low by the last program goes up to the top of its travel before the new blank
// and tool go in, so the new tool never stands inside the new blank.
TEST(Example, SpindleLeftLowGoesUpBeforeTheBlankAndToolChange)
{
    EXPECT_EQ(in_child([] {
                  std::string up = twin_machine_up(out_byte, g_out);
                  FAIL_IF(!up.empty(), "twin: " + up);
                  bridge_attach();
                  double x, y, top, z;
                  // The Z read here is the reference "top", since the twin has just come up and
                  // homed.
                  ctl_mpos(&x, &y, &top);
                  FAIL_IF(!job_manual("G53 G0 Z-60"), "no move");
                  FAIL_IF(!run_until([] { return ctl_state() == CTL_IDLE && job_quiet(); }, 20), "still moving");
                  ctl_mpos(&x, &y, &z);
                  // The G53 move must leave the spindle at least 59 mm below that top.
                  FAIL_IF(z > top - 59, "not low: " + std::to_string(z));
                  // setup_version changes when the blank or tool is swapped; its first change
                  // marks the moment the swap happens.
                  int32_t before = setup_version();
                  char msg[1000];
                  FAIL_IF(!example_load("e05_heat_sink", msg, sizeof msg), msg);
                  FAIL_IF(strcmp(example_message(), "Loading example \"Heat sink for a power stage\": setup, tool table") != 0,
                          example_message());
                  double swap_z = -1e9;
                  FAIL_IF(!run_until([&] {
                              // swap_z starts at the sentinel -1e9 and is read only once, on the
                              // first poll after the version changes.
                              if (swap_z == -1e9 && setup_version() != before) ctl_mpos(&x, &y, &swap_z);
                              return !example_busy();
                          }, 200) || !example_ready(),
                          example_message());
                  // The swap must have happened with the spindle back at the top, within 0.005 mm.
                  FAIL_IF(std::fabs(swap_z - top) > 0.005, "blank and tool changed at Z " + std::to_string(swap_z));
                  FAIL_IF(ctl_state_bits() & (CTL_BIT_ALARM | CTL_BIT_ESTOP), "alarm");

                  // In check mode the spindle stays low: the load ends with the reason, nothing swapped.
                  FAIL_IF(!job_manual("G53 G0 Z-60"), "no move");
                  FAIL_IF(!run_until([] { return ctl_state() == CTL_IDLE && job_quiet(); }, 20), "still moving");
                  // Switches the controller into check mode with "$C"; the spindle is already low
                  // from the previous line.
                  FAIL_IF(!job_manual("$C") || !run_until([] { return job_quiet(); }, 5), "no check mode");
                  before = setup_version();
                  char *text = strdup("G0 X0\nM30\n");
                  double none[3] = {0, 0, 0};
                  FAIL_IF(!example_load_part("Plate", "{\"op\":\"place\",\"shape\":\"block\",\"size\":[40,30,6]}",
                                             "flat 6 n2", "{\"1\":\"flat 6 n2\"}", "plate.nc", text, 0, 9, none, msg,
                                             sizeof msg),
                          msg);
                  // This load must end not ready; on failure, the message and the controller state
                  // are reported.
                  FAIL_IF(!run_until([] { return !example_busy(); }, 200) || example_ready(), std::string("loaded: ") + example_message() + " " + std::to_string(ctl_state()));
                  FAIL_IF(strcmp(example_message(), "Part \"Plate\" from the part library did not finish loading: The "
                                                    "spindle did not go up to the top of its travel before the blank "
                                                    "and tool change") != 0,
                          example_message());
                  // With the raise refused, the setup version must not move: the blank stays as it
                  // was.
                  FAIL_IF(setup_version() != before, "the blank was changed");
                  return std::string();
              }),
              "");
}

// Each shipped example's counts are true to its files, and its design mesh is one closed,
// consistently oriented surface.
TEST(Example, ShippedFilesAgreeAndMeshesAreClosed)
{
    size_t len = 0;
    char *index = example_asset_shipped("/twin/examples/index.json", &len);
    ASSERT_TRUE(index);
    char err[200];
    json_node *doc = json_parse(index, err, sizeof err);
    free(index);
    json_node *list = json_get(doc, "examples");
    ASSERT_TRUE(list && list->count > 0);
    for (size_t i = 0; i < list->count; i++) {
        std::string id = json_str(json_get(list->items[i], "id"), "");
        SCOPED_TRACE(id);
        char *raw = example_asset_shipped(("/twin/examples/" + id + "/example.json").c_str(), &len);
        ASSERT_TRUE(raw);
        json_node *e = json_parse(raw, err, sizeof err);
        free(raw);
        ASSERT_TRUE(e);
        char *text = example_asset_shipped(("/twin/examples/" + id + "/" + json_str(json_get(e, "program"), "")).c_str(), &len);
        ASSERT_TRUE(text);
        int lines = 0;
        // Counts newline bytes, so a final line without a newline is not counted against "lines".
        for (size_t k = 0; k < len; k++) lines += text[k] == '\n';
        free(text);
        EXPECT_EQ(lines, (int)json_num(json_get(e, "lines"), -1));
        char *stl = example_asset_shipped(("/twin/examples/" + id + "/" + json_str(json_get(e, "part"), "")).c_str(), &len);
        // A binary STL has an 80-byte header and a 4-byte triangle count, so 84 bytes is the least
        // it can be.
        ASSERT_TRUE(stl && len >= 84);
        uint32_t n;
        memcpy(&n, stl + 80, 4);
        // Each triangle takes 50 bytes (normal, three vertices, two-byte attribute); for example,
        // 100 triangles make 5084 bytes.
        ASSERT_EQ(len, 84 + 50 * (size_t)n);
        EXPECT_EQ(n, (uint32_t)json_num(json_get(e, "part_triangles"), -1));
        typedef std::tuple<float, float, float> vtx;
        // Vertices are merged by exact float equality, each getting the next integer id.
        std::map<vtx, int> ids;
        std::map<std::pair<int, int>, int> edges;
        std::vector<int> parent(n);
        for (uint32_t t = 0; t < n; t++) parent[t] = (int)t;
        auto root = [&](int a) {
            while (parent[a] != a) a = parent[a] = parent[parent[a]];
            return a;
        };
        std::map<std::pair<int, int>, int> owner;
        for (uint32_t t = 0; t < n; t++) {
            int v[3];
            for (int k = 0; k < 3; k++) {
                float c[3];
                // Skips the 12-byte normal; vertex k's three floats follow at 12-byte steps.
                memcpy(c, stl + 84 + 50 * t + 12 + 12 * k, 12);
                v[k] = ids.emplace(vtx(c[0], c[1], c[2]), (int)ids.size()).first->second;
            }
            for (int k = 0; k < 3; k++) {
                // Directed edges follow each triangle's winding, v0→v1→v2→v0.
                std::pair<int, int> edge(v[k], v[(k + 1) % 3]);
                edges[edge]++;
                owner[edge] = (int)t;
                auto twin = owner.find({edge.second, edge.first});
                // A triangle that already owns the reversed edge shares that edge with this one,
                // so the two are joined into one component.
                if (twin != owner.end()) parent[root(twin->second)] = root((int)t);
            }
        }
        for (auto &[edge, count] : edges) {
            // Each directed edge may appear only once; a repeat means two neighbouring faces
            // disagree in orientation.
            ASSERT_EQ(count, 1) << "edge used twice in one direction";
            // Every directed edge needs its reverse, or the surface has a hole.
            ASSERT_EQ(edges.count({edge.second, edge.first}), 1u) << "open edge";
        }
        // All triangles must end in triangle 0's component, so the mesh is one connected piece.
        for (uint32_t t = 1; t < n; t++) ASSERT_EQ(root((int)t), root(0)) << "more than one part";
        free(stl);
        json_free(e);
    }
    json_free(doc);
}

}  // namespace
