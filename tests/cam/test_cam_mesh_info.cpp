// Mesh measures, summaries, the STL writer and the preview, on small solids read from OBJ text.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_mesh.h"
#include "foundation/cam_zip.h"
#include "foundation/json.h"

namespace {

// An outward 20 mm cube; with `post`, a thin tetrahedron under it reaching down to Z -5.
std::string info_cube(bool post)
{
    // Vertices 1-4 are the floor at Z 0 and 5-8 the top at Z 20; each quad runs counter-clockwise
    // seen from outside, so the floor 1 4 3 2 faces down. The six quads read as the 12 triangles
    // the summary counts.
    std::string s = "v 0 0 0\nv 20 0 0\nv 20 20 0\nv 0 20 0\nv 0 0 20\nv 20 0 20\nv 20 20 20\nv 0 20 20\n"
                    "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";
    // The post's vertices follow the cube's eight, so they are 9 to 12; its apex (10, 10, 0)
    // touches the cube's floor, which moves the lowest Z to -5 and leaves the cube's floor face
    // down above the base.
    if (post) s += "v 9 9 -5\nv 11 9 -5\nv 10 11 -5\nv 10 10 0\nf 9 11 10\nf 9 10 12\nf 10 11 12\nf 11 9 12\n";
    return s;
}

// Reads the OBJ text and measures it once, in the constructor; json() and text() only format the
// stored mesh and info.
struct InfoMesh {
    cam_mesh_t m;
    cam_mesh_info_t info;
    explicit InfoMesh(const std::string &text)
    {
        char err[400];
        // A failed read is only recorded here: construction goes on and measures whatever the
        // reader left in m.
        EXPECT_TRUE(cam_mesh_read(text.data(), text.size(), "obj", nullptr, &m, err, 1, sizeof err)) << err;
        cam_mesh_info(&m, &info);
    }
    ~InfoMesh() { cam_mesh_free(&m); }
    std::string json() const
    {
        // The buffer starts zeroed and may still have no text after the call, hence the fallback
        // to an empty string.
        jb_buf b = {};
        cam_mesh_summary_json(&b, &m, &info);
        std::string s = b.text ? b.text : "";
        jb_free(&b);
        return s;
    }
    std::string text() const
    {
        // The tests compare the end of this summary, so it has to fit in these 400 bytes.
        char t[400];
        cam_mesh_summary_text(&m, &info, t, sizeof t);
        return t;
    }
};

// PNG stores chunk lengths, width and height as big-endian 32-bit numbers.
uint32_t info_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The PNG's pixel rows (filter byte first), inflated from its IDAT chunks.
std::vector<uint8_t> info_rows(const uint8_t *png, size_t len, uint32_t *w, uint32_t *h)
{
    *w = info_be32(png + 16), *h = info_be32(png + 20);
    // The image data may be split over several IDAT chunks; their contents are joined in file
    // order into one zlib stream.
    std::string z;
    // Chunks start after the 8-byte signature; each is a 4-byte length, a 4-byte type, n data
    // bytes and a 4-byte CRC, hence the step of 12 + n. Width and height, read above at 16 and 20,
    // are the first fields of IHDR's data.
    for (size_t at = 8; at + 12 <= len;) {
        uint32_t n = info_be32(png + at);
        if (!memcmp(png + at + 4, "IDAT", 4)) z.append((const char *)png + at + 8, n);
        at += 12 + n;
    }
    // Each row is one filter byte then three bytes per RGB pixel: 360 pixels wide gives 1081 bytes
    // a row.
    std::vector<uint8_t> out((size_t)(*w * 3 + 1) * *h);
    char msg[200];
    // Dropping the 2-byte zlib header and the 4-byte Adler-32 trailer leaves the bare deflate
    // data.
    EXPECT_TRUE(cam_inflate((const uint8_t *)z.data() + 2, z.size() - 6, out.data(), out.size(), msg, sizeof msg)) << msg;
    return out;
}

}  // namespace

TEST(CamMeshInfo, ClosedCube)
{
    InfoMesh c(info_cube(false));
    EXPECT_TRUE(c.info.closed);
    EXPECT_EQ(c.info.open_edges, 0);
    EXPECT_EQ(c.info.bad_edges, 0);
    // Six faces of 20 x 20 give 2400 mm2; 20 cubed is 8000 mm3.
    EXPECT_DOUBLE_EQ(c.info.area, 2400);
    EXPECT_DOUBLE_EQ(c.info.volume, 8000);
    // The only downward face is the floor, lying on the base at Z 0, so nothing counts as face
    // down.
    EXPECT_EQ(c.info.down, 0);
    // The summary writes members only, without the enclosing braces.
    EXPECT_EQ(c.json(), "\"kind\":\"mesh\",\"triangles\":12,\"vertices\":8,\"size_mm\":[20,20,20],\"box\":[0,0,0,20,20,20],"
                        "\"closed\":true,\"open_edges\":0,\"bad_edges\":0,\"area_mm2\":2400,\"volume_mm3\":8000,\"down_mm2\":0");
    EXPECT_EQ(c.text(), "a mesh of 12 triangles, 20 x 20 x 20 mm (Z 0 to 20); closed (a solid), 8000 mm3");
}

TEST(CamMeshInfo, RaisedCubeFacesDown)
{
    InfoMesh c(info_cube(true));
    EXPECT_TRUE(c.info.closed);
    // The cube's 20 x 20 floor now sits 5 mm above the base at Z -5; the post's own bottom lies on
    // the base and is not counted.
    EXPECT_DOUBLE_EQ(c.info.down, 400);
    std::string t = c.text();
    const std::string tail = "; 400 mm2 face down above its base - 3 axes reach only what is seen from above: under it stays";
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
}

TEST(CamMeshInfo, OpenAndBadEdges)
{
    // A lone triangle uses each of its three edges once, so all three are open.
    InfoMesh one("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    EXPECT_EQ(one.info.open_edges, 3);
    EXPECT_FALSE(one.info.closed);
    EXPECT_NE(one.text().find("open: 3 edges of one triangle only (a surface, or holes in it)"), std::string::npos);
    EXPECT_EQ(one.json().find("volume_mm3"), std::string::npos);
    // Both triangles run along 1-2 the same way.
    InfoMesh bad("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 -1 0\nf 1 2 3\nf 1 2 4\n");
    // Edge 1-2, run the same way by both triangles, is the bad one; 2-3, 3-1, 2-4 and 4-1 are used
    // once each, the four open edges.
    EXPECT_EQ(bad.info.bad_edges, 1);
    EXPECT_EQ(bad.info.open_edges, 4);
    EXPECT_FALSE(bad.info.closed);
    EXPECT_NE(bad.text().find(", some edges of three or more"), std::string::npos);
}

TEST(CamMeshInfo, StlWriterReadsBack)
{
    InfoMesh t("v 0 0 0\nv 10 0 0\nv 0 10 0\nv 0 0 10\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
    size_t len = 0;
    uint8_t *stl = cam_mesh_stl(&t.m, &len);
    ASSERT_TRUE(stl);
    // Binary STL: an 80-byte header, a 4-byte count and 50 bytes per facet, so 80 + 4 + 4 x 50 =
    // 284.
    EXPECT_EQ(len, 284u);
    EXPECT_EQ(memcmp(stl, "Ferrowvale Studio mesh, mm\0", 27), 0);
    // The triangle count is little-endian, so its low byte comes first, at offset 80.
    EXPECT_EQ(stl[80], 4);
    float nz;
    // Each facet opens with its normal's three floats, so 84 + 8 is the first facet's Z. Facet 1 3
    // 2 runs (0,0,0), (0,10,0), (10,0,0): (0,10,0) x (10,0,0) = (0,0,-100).
    memcpy(&nz, stl + 84 + 8, 4);
    EXPECT_EQ(nz, -1.0f);   // the first facet lies on the floor, facing down
    cam_mesh_t back;
    char err[400];
    // No format name is passed: the bytes alone have to be taken as STL.
    ASSERT_TRUE(cam_mesh_read(stl, len, nullptr, nullptr, &back, err, 1, sizeof err)) << err;
    ASSERT_EQ(back.nv, t.m.nv);
    ASSERT_EQ(back.nt, t.m.nt);
    // An exact match holds because these small whole coordinates survive the float round trip and
    // the order of vertices and triangles is kept.
    EXPECT_EQ(memcmp(back.vertices, t.m.vertices, sizeof(double) * 3 * back.nv), 0);
    EXPECT_EQ(memcmp(back.triangles, t.m.triangles, sizeof(int) * 3 * back.nt), 0);
    cam_mesh_free(&back);
    free(stl);
}

TEST(CamMeshInfo, PreviewIsShaded)
{
    InfoMesh c(info_cube(false));
    uint8_t *png = nullptr;
    size_t len = 0;
    ASSERT_TRUE(cam_mesh_png(&c.m, 360, "cube", &png, &len));
    uint32_t w, h;
    std::vector<uint8_t> rows = info_rows(png, len, &w, &h);
    EXPECT_EQ(w, 360u);
    EXPECT_GE(h, 120u);
    size_t colours = 0;
    // Steps three bytes at a time from the first pixel and counts samples unlike it; filter bytes
    // shift the phase from row to row, so the count is rough, but over a thousand shows shading
    // rather than one flat colour.
    for (size_t i = 1; i + 2 < rows.size(); i += 3)
        if (rows[i] != rows[1]) colours++;
    EXPECT_GT(colours, 1000u);
    free(png);
    cam_mesh_t none;
    // An empty mesh yields no preview and the call reports failure.
    cam_mesh_init(&none);
    EXPECT_FALSE(cam_mesh_png(&none, 360, nullptr, &png, &len));
}
