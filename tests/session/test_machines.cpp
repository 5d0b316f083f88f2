// The machine registry in a private state folder: the default machine, new ids, world copies,
// ids that would leave the folder, the current machine kept across processes, the limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "session/machines.h"
#include "test_files.h"

namespace {

class Registry : public ::testing::Test {
  protected:
    TempDir state;
    std::string file = state / "machines.json";
    void SetUp() override
    {
        setenv("FERROWVALE_STATE_DIR", state.path.c_str(), 1);
        mach_init("KR-5");
    }
    // What another process would write.
    void other_writes(const std::string &current, const std::vector<std::string> &ids)
    {
        std::string text = "{\"current\":\"" + current + "\",\"machines\":[";
        for (size_t i = 0; i < ids.size(); i++)
            text += (i ? ",{\"id\":\"" : "{\"id\":\"") + ids[i] + "\",\"name\":\"" + ids[i] + "\"}";
        write_text(file, text + "]}\n");
    }
    std::string on_disk(const char *key)
    {
        json_node *root = json_load(file.c_str(), nullptr, 0);
        std::string v = json_str(json_get(root, key), "");
        json_free(root);
        return v;
    }
};

TEST_F(Registry, FreshStateHasTheDefaultMachine)
{
    ASSERT_EQ(mach_count(), 1);
    ASSERT_NE(mach_current(), nullptr);
    EXPECT_STREQ(mach_current()->id, "default");
    EXPECT_STREQ(mach_at(0)->name, "KR-5 · My workbench");
    EXPECT_STREQ(mach_at(0)->model, "KR-5");
    char path[1200];
    ASSERT_TRUE(mach_world_dir(nullptr, path, sizeof path));
    EXPECT_EQ(std::string(path), state / "world");
    ASSERT_TRUE(mach_ui_file("default", path, sizeof path));
    EXPECT_EQ(std::string(path), state / "machines/default/ui.json");
}

TEST_F(Registry, NextIdIsTheSmallestFree)
{
    other_writes("default", {"default", "m2", "m4"});
    mach_init("KR-5");
    const mach_t *m = mach_add("Bench", nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->id, "m3");
    EXPECT_STREQ(m->model, "KR-5");
    EXPECT_NE(m->created[0], 0);
    char path[1200];
    ASSERT_TRUE(mach_world_dir("m3", path, sizeof path));
    EXPECT_EQ(std::string(path), state / "machines/m3/world");
    EXPECT_TRUE(plat_dir_is(path));
}

// The world is copied without lock files.
TEST_F(Registry, CopyLeavesLocksOut)
{
    std::string world = state / "world";
    plat_mkdir(world.c_str());
    write_text(world + "/world.json", "{\"world\": 1}");
    write_text(world + "/stock.snap", "cells");
    write_text(world + "/lock", "");
    write_text(world + "/eeprom.bin.lock", "");
    const mach_t *m = mach_add("Copy", nullptr, "default");
    ASSERT_NE(m, nullptr);
    std::string copy = state / "machines/m2/world";
    EXPECT_TRUE(plat_file_exists((copy + "/world.json").c_str()));
    EXPECT_TRUE(plat_file_exists((copy + "/stock.snap").c_str()));
    EXPECT_FALSE(plat_file_exists((copy + "/lock").c_str()));
    EXPECT_FALSE(plat_file_exists((copy + "/eeprom.bin.lock").c_str()));
    char saved[40];
    EXPECT_TRUE(mach_world_saved("m2", saved, sizeof saved));
}

// Ids that could lead out of the state folder are never used, from the file or from a caller;
// names are written as JSON strings.
TEST_F(Registry, IdsStayInsideAndNamesAreEscaped)
{
    other_writes("../x", {"default", "../x", "a/b", "m2"});
    mach_init("KR-5");
    EXPECT_EQ(mach_count(), 2);
    EXPECT_EQ(mach_find("../x"), nullptr);
    EXPECT_STREQ(mach_current()->id, "default");
    char path[1200];
    for (const char *id : {"../x", "a/b", "a\\b", ".."}) {
        EXPECT_FALSE(mach_dir(id, path, sizeof path)) << id;
        EXPECT_FALSE(mach_world_dir(id, path, sizeof path)) << id;
        EXPECT_FALSE(mach_ui_file(id, path, sizeof path)) << id;
        EXPECT_FALSE(mach_world_saved(id, path, sizeof path)) << id;
    }
    ASSERT_TRUE(mach_rename("m2", "Quote \" and \\ slash"));
    mach_init("KR-5");
    ASSERT_NE(mach_find("m2"), nullptr);
    EXPECT_STREQ(mach_find("m2")->name, "Quote \" and \\ slash");
}

// Another process chose "m2" while this one only renamed: the file keeps "m2".
TEST_F(Registry, OthersCurrentSurvivesARename)
{
    ASSERT_NE(mach_add("Two", nullptr, nullptr), nullptr);
    other_writes("m2", {"default", "m2"});
    ASSERT_TRUE(mach_rename("default", "Shop"));
    EXPECT_EQ(on_disk("current"), "m2");
    EXPECT_STREQ(mach_current()->id, "m2");

    // A choice of this process's own wins over the file's.
    ASSERT_TRUE(mach_set_current("default"));
    other_writes("m2", {"default", "m2"});
    ASSERT_TRUE(mach_rename("m2", "Two again"));
    EXPECT_EQ(on_disk("current"), "default");
}

TEST_F(Registry, ThirtyThirdMachineIsRefused)
{
    for (int k = 1; k < MACH_MAX; k++) ASSERT_NE(mach_add(nullptr, nullptr, nullptr), nullptr) << k;
    EXPECT_EQ(mach_count(), MACH_MAX);
    EXPECT_EQ(mach_add("one too many", nullptr, nullptr), nullptr);
    EXPECT_EQ(mach_count(), MACH_MAX);
}

}  // namespace
