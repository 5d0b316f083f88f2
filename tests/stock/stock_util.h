// What the workpiece's tests share: blanks, archives' cutting sections, STL files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "stock/stock.h"
#include "test_files.h"

inline setup_spec_t blank_of(uint32_t kind, double a, double b = 0, double c = 0, const char *path = "")
{
    setup_spec_t s = {};
    s.kind = kind;
    s.size[0] = a, s.size[1] = b, s.size[2] = c;
    snprintf(s.path, sizeof s.path, "%s", path);
    return s;
}

// Reads the JSON text as a machine archive's root and hands it to the workpiece.
inline void load_archive(const char *json)
{
    char err[200];
    json_node *root = json_parse(json, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    stock_load(root);
    json_free(root);
}

struct tri {
    float c[9];
};

inline void write_binary_stl(const std::string &path, const std::vector<tri> &tris, const char *header,
                             uint32_t claimed, size_t keep_bytes = (size_t)-1)
{
    std::string bytes(80, '\0');
    memcpy(&bytes[0], header, strlen(header));
    for (int k = 0; k < 4; k++) bytes += (char)(claimed >> (8 * k));
    for (const tri &t : tris) {
        bytes += std::string(12, '\0');
        bytes.append((const char *)t.c, 36);
        bytes += std::string(2, '\0');
    }
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, keep_bytes < bytes.size() ? keep_bytes : bytes.size(), f);
    fclose(f);
}

// A box as twelve triangles, from (0, 0, 0) to the sizes.
inline std::vector<tri> box_tris(float x, float y, float z)
{
    float p[8][3];
    for (int k = 0; k < 8; k++) p[k][0] = k & 1 ? x : 0, p[k][1] = k & 2 ? y : 0, p[k][2] = k & 4 ? z : 0;
    static const int faces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    std::vector<tri> out;
    for (auto &f : faces)
        for (int h = 0; h < 2; h++) {
            tri t;
            int idx[3] = {f[0], f[1 + h], f[2 + h]};
            for (int c = 0; c < 3; c++)
                for (int a = 0; a < 3; a++) t.c[c * 3 + a] = p[idx[c]][a];
            out.push_back(t);
        }
    return out;
}

// A machine archive with 0.1 mm workpiece cells, and blocks placed on it; everything goes at the end.
class StockBlankTest : public ::testing::Test {
protected:
    TempDir dir;
    char msg[400] = "";
    void SetUp() override { load_archive(R"({"cutting":{"stock_res_mm":0.1}})"); }
    void TearDown() override
    {
        stock_unload_part();
        stock_remove();
    }
    void place(double sx, double sy, double sz, double cell, stock_pose_t pose = {0, 0, 0, 0})
    {
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, sx, sy, sz);
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, cell)) << msg;
    }
};
