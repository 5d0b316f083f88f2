// Mesh reading: the STL forms and their detection, OBJ faces, 3MF packages (made here as stored
// ZIP archives), glTF and GLB assets (buffers as data URIs, the binary chunk or files), the weld,
// the file opening, and one table of every refusal with a small crafted input.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/test_files.h"
#include "cam/cam_import.h"
#include "cam/cam_mesh.h"
#include "foundation/cam_zip.h"
#include "foundation/json.h"

namespace {

// Owns one cam_mesh_t together with the error text and the result of the last read: the
// constructor inits the record and the destructor frees it. Copying is deleted so that no two
// objects free the same record.
struct Mesh {
    cam_mesh_t m;
    // Starts empty, so STREQ checks against "" hold before any failure writes a message.
    char err[400] = "";
    int ok = 0;
    Mesh() { cam_mesh_init(&m); }
    ~Mesh() { cam_mesh_free(&m); }
    Mesh(const Mesh &) = delete;
    Mesh &operator=(const Mesh &) = delete;
    // Passing kind as null makes the reader detect the format. dir is the folder a glTF's buffer
    // files are opened from, and scale multiplies every coordinate. The arguments are reordered
    // for the call: scale comes before the error buffer's size.
    int read(const std::string &bytes, const char *kind = nullptr, const char *dir = nullptr, double scale = 1)
    {
        // Freeing first lets one Mesh be read again and again (as the glTF strip test does), with
        // each read starting from an empty record.
        cam_mesh_free(&m);
        return ok = cam_mesh_read(bytes.data(), bytes.size(), kind, dir, &m, err, scale, sizeof err);
    }
    // The corners of triangle i as coordinates.
    std::vector<double> tri(int i) const
    {
        // Looks up triangle i's three vertex indices and appends each vertex's x, y and z in
        // corner order. For example, indices (0, 2, 1) give vertex 0's coordinates, then vertex
        // 2's, then vertex 1's: nine numbers in all.
        std::vector<double> out;
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 3; k++) out.push_back(m.vertices[3 * m.triangles[3 * i + c] + k]);
        return out;
    }
    // A linear scan with an absolute tolerance of 1e-9 on each axis. Tests use it where the weld's
    // sorted vertex order would make index-based checks brittle.
    bool has_vertex(double x, double y, double z) const
    {
        for (int i = 0; i < m.nv; i++)
            if (fabs(m.vertices[3 * i] - x) < 1e-9 && fabs(m.vertices[3 * i + 1] - y) < 1e-9 &&
                fabs(m.vertices[3 * i + 2] - z) < 1e-9)
                return true;
        return false;
    }
};

// Writes the lowest byte first whatever the host's byte order, which is the order STL, ZIP and GLB
// all store. For example, 0x04034b50 comes out as the bytes 50 4b 03 04.
std::string mesh_le32(uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }

// Copying the float's bits through memcpy gives its IEEE pattern without breaking aliasing rules;
// the pattern is then written little-endian.
std::string mesh_f32(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return mesh_le32(u);
}

// A binary STL: the header padded to 80 bytes, the facets (9 numbers each), then `extra` bytes.
std::string mesh_stl(const std::string &header, const std::vector<std::vector<float>> &facets,
                     const std::string &normal = std::string(12, '\0'))
{
    // resize pads a short header with spaces and cuts a long one, so the triangle count always
    // starts at byte 80.
    std::string s = header;
    s.resize(80, ' ');
    s += mesh_le32((uint32_t)facets.size());
    // Each facet record is a 12-byte normal, nine 4-byte floats and a 2-byte attribute field, 50
    // bytes in all. One facet therefore gives 80 + 4 + 50 = 134 bytes, the exact size that binary
    // detection looks for.
    for (auto &f : facets) {
        s += normal;
        for (float x : f) s += mesh_f32(x);
        s += std::string(2, '\0');
    }
    return s;
}

// A ZIP archive of stored members, as a 3MF package is.
std::string mesh_zip(const std::vector<std::pair<std::string, std::string>> &members)
{
    // Local headers and stored bodies go to out, and the matching central directory entries to
    // dir. After the loop, dir and the end record are appended behind the bodies.
    std::string out, dir;
    auto le16 = [](uint32_t v) { return std::string{(char)v, (char)(v >> 8)}; };
    for (auto &[name, body] : members) {
        uint32_t crc = cam_crc32((const uint8_t *)body.data(), body.size());
        // The offset of this member's local header, which the central directory entry must point
        // back to.
        uint32_t off = (uint32_t)out.size();
        // These fields are shared by the local header and the central entry: version needed 20,
        // flags 0, method 0 (stored), time and date 0, the CRC, then the compressed and
        // uncompressed sizes. The two sizes are equal because nothing is compressed. Last come the
        // name length and an extra length of 0.
        std::string common = le16(20) + le16(0) + le16(0) + le16(0) + le16(0) + mesh_le32(crc) +
                             mesh_le32((uint32_t)body.size()) + mesh_le32((uint32_t)body.size()) +
                             le16((uint32_t)name.size()) + le16(0);
        out += mesh_le32(0x04034b50) + common + name + body;
        // The central entry puts a "version made by" field in front of the shared fields. After
        // them come zero comment length, disk number, internal attributes and external attributes,
        // and finally the local header's offset.
        dir += mesh_le32(0x02014b50) + le16(20) + common + le16(0) + le16(0) + le16(0) + mesh_le32(0) +
               mesh_le32(off) + name;
    }
    // The central directory starts right after the last body; the end record stores this offset.
    uint32_t at = (uint32_t)out.size();
    // The end record holds disk numbers 0, the member count twice (this disk and in total), the
    // directory's size and offset, and an empty comment.
    out += dir + mesh_le32(0x06054b50) + le16(0) + le16(0) + le16((uint32_t)members.size()) +
           le16((uint32_t)members.size()) + mesh_le32((uint32_t)dir.size()) + mesh_le32(at) + le16(0);
    return out;
}

// A relationships part whose target is /3D/3dmodel.model. The centimetre test shows a package
// still reads without it.
const char *mesh_rels =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";

// A tetrahedron object with corners at 0 and 10 along each axis.
std::string mesh_tet_object(int id, const char *type = "model")
{
    // The four triangles use vertex indices 0 to 3 of this object, and each corner lies at 0 or 10
    // on its axis.
    return "<object id=\"" + std::to_string(id) + "\" type=\"" + type +
           "\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"10\" y=\"0\" z=\"0\"/>"
           "<vertex x=\"0\" y=\"10\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"10\"/></vertices><triangles>"
           "<triangle v1=\"0\" v2=\"2\" v3=\"1\"/><triangle v1=\"0\" v2=\"1\" v3=\"3\"/>"
           "<triangle v1=\"0\" v2=\"3\" v3=\"2\"/><triangle v1=\"1\" v2=\"2\" v3=\"3\"/></triangles></mesh></object>";
}

std::string mesh_model(const std::string &resources, const std::string &build, const char *unit = "millimeter")
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"") + unit +
           "\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
           "xmlns:p=\"http://schemas.microsoft.com/3dmanufacturing/production/2015/06\">\n<resources>" +
           resources + "</resources>\n<build>" + build + "</build></model>";
}

// The relationships part comes first, then the root model, then any further parts, such as a
// second model file.
std::string mesh_3mf(const std::string &model, std::vector<std::pair<std::string, std::string>> more = {})
{
    std::vector<std::pair<std::string, std::string>> m = {{"_rels/.rels", mesh_rels}, {"3D/3dmodel.model", model}};
    m.insert(m.end(), more.begin(), more.end());
    return mesh_zip(m);
}

// jb_base64 appends into an empty jb_buf. A null text gives an empty string, and the buffer is
// freed once it has been copied.
std::string mesh_b64(const std::string &bytes)
{
    jb_buf b = {};
    jb_base64(&b, bytes.data(), bytes.size());
    std::string s = b.text ? std::string(b.text, b.len) : "";
    jb_free(&b);
    return s;
}

std::string mesh_floats(const std::vector<float> &v)
{
    std::string s;
    for (float f : v) s += mesh_f32(f);
    return s;
}

// A glTF asset of one buffer: positions (VEC3 floats) then 16-bit indices (when given), one mesh
// of one primitive, and the nodes, scenes and primitive members given as JSON text.
struct GlAsset {
    // By default the buffer holds one triangle: (0,0,0), (1,0,0) and (0,1,0), in glTF coordinates.
    std::vector<float> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // When this is empty, the primitive has no indices member and its positions are taken in
    // order.
    std::vector<uint16_t> idx;
    std::string nodes = "[{\"mesh\":0}]";
    // This text is spliced into the top-level object as it stands, so it must end with a comma.
    // Leaving it empty gives an asset with no scene members.
    std::string scenes = "\"scene\":0,\"scenes\":[{\"nodes\":[0]}],";
    // This text is spliced inside the primitive object after attributes, so it must start with a
    // comma.
    std::string prim_extra;
    // The value "-" leaves the buffer with no uri at all; glb() uses this.
    std::string uri;         // empty: a data URI
    std::string extra;       // more top-level members
    // Positions come first, then each index as two little-endian bytes, padded with zeros to a
    // multiple of 4. For example, 15 floats and 5 indices give 60 + 10 = 70 bytes, padded to 72.
    std::string bytes() const
    {
        std::string b = mesh_floats(pos);
        for (uint16_t i : idx) b += std::string{(char)i, (char)(i >> 8)};
        while (b.size() % 4) b += '\0';
        return b;
    }
    std::string json() const
    {
        std::string b = bytes();
        // The byte length of the positions, which is also where the index view starts.
        size_t plen = pos.size() * 4;
        // The inline data URI carries the whole padded buffer as base64.
        std::string u = uri.empty() ? "data:application/octet-stream;base64," + mesh_b64(b) : uri;
        // In the glTF standard, componentType 5126 is a 32-bit float and 5123 an unsigned 16-bit
        // integer. The count is the number of VEC3 positions, for example 9 floats giving 3.
        std::string acc = "[{\"bufferView\":0,\"componentType\":5126,\"count\":" + std::to_string(pos.size() / 3) +
                          ",\"type\":\"VEC3\"}";
        // View 0 covers exactly the position bytes, starting at offset 0 of buffer 0.
        std::string views = "[{\"buffer\":0,\"byteLength\":" + std::to_string(plen) + "}";
        std::string prim = "{\"attributes\":{\"POSITION\":0}" + prim_extra;
        // Only an indexed asset gets accessor 1, view 1 (starting at offset plen, 2 bytes per
        // index) and the primitive's indices member.
        if (!idx.empty()) {
            acc += ",{\"bufferView\":1,\"componentType\":5123,\"count\":" + std::to_string(idx.size()) +
                   ",\"type\":\"SCALAR\"}";
            views += ",{\"buffer\":0,\"byteOffset\":" + std::to_string(plen) +
                     ",\"byteLength\":" + std::to_string(idx.size() * 2) + "}";
            prim += ",\"indices\":1";
        }
        // The buffer's byteLength is the padded size, so it can be larger than the two views
        // together.
        return "{\"asset\":{\"version\":\"2.0\"}," + scenes + extra + "\"nodes\":" + nodes +
               ",\"meshes\":[{\"primitives\":[" + prim + "}]}],\"accessors\":" + acc + "],\"bufferViews\":" + views +
               "],\"buffers\":[{" + (uri == "-" ? std::string() : "\"uri\":\"" + u + "\",") +
               "\"byteLength\":" + std::to_string(b.size()) + "}]}";
    }
    // The same as GLB with the buffer in the binary chunk.
    std::string glb() const
    {
        // Works on a copy with uri "-" so that the JSON names no uri and the reader must take the
        // data from the BIN chunk.
        GlAsset g = *this;
        g.uri = "-";
        std::string j = g.json(), b = bytes();
        while (j.size() % 4) j += ' ';
        // The total length is the 12-byte header plus two 8-byte chunk headers (28 bytes), plus
        // the JSON and BIN payloads. The version written here is 2.
        std::string out = "glTF" + mesh_le32(2) + mesh_le32((uint32_t)(28 + j.size() + b.size()));
        out += mesh_le32((uint32_t)j.size()) + "JSON" + j;
        // The length argument of 4 keeps the trailing NUL of the chunk type, which a plain char
        // pointer would stop before.
        return out + mesh_le32((uint32_t)b.size()) + std::string("BIN\0", 4) + b;
    }
};

}  // namespace

// ---- STL ---------------------------------------------------------------------------------------

TEST(CamMeshStl, SolidHeaderOfExactBinarySizeReadsAsBinary)
{
    // The normal's bytes spell "vertex" and the header says "solid": the size alone decides.
    std::string normal = "vertex 1 2 3";
    // One facet gives exactly 134 bytes, and the header begins with "solid".
    std::string stl = mesh_stl("solid part", {{0, 0, 0, 1, 0, 0, 0, 1, 0}}, normal);
    Mesh r;
    ASSERT_TRUE(r.read(stl)) << r.err;
    EXPECT_EQ(r.m.nt, 1);
    EXPECT_EQ(r.m.nv, 3);
    EXPECT_STREQ(r.m.notes, "");
    // One byte more: ASCII, which ends at the count's first zero byte, before any "vertex".
    ASSERT_FALSE(r.read(stl + "x"));
    EXPECT_STREQ(r.err, "stl: no triangles");
    EXPECT_EQ(r.m.nv, 0);
}

TEST(CamMeshStl, TrailingBytesAfterTheFacetsAreNoted)
{
    // Two facets give 84 + 100 = 184 bytes; the seven extra bytes make 191.
    std::string stl = mesh_stl("made by a mill", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 1}});
    Mesh r;
    // Forcing kind "stl" makes the reader take the first 184 bytes and note the 191 - 184 = 7 left
    // over.
    ASSERT_TRUE(r.read(stl + "1234567", "stl")) << r.err;
    EXPECT_EQ(r.m.nt, 2);
    EXPECT_STREQ(r.m.notes, "7 bytes after the STL's last triangle left out");
    // Detection takes the same bytes for OBJ: they are neither "solid" nor of the exact size.
    EXPECT_FALSE(r.read(stl + "1234567"));
    EXPECT_STREQ(r.err, "obj: no triangles");
}

TEST(CamMeshStl, AsciiWithCrlfAndCapitalsReads)
{
    std::string stl = "SOLID cube\r\n FACET NORMAL 0 0 1\r\n  OUTER LOOP\r\n   VERTEX 0 0 0\r\n"
                      "   VERTEX 2 0 0\r\n   VERTEX 0 2 0\r\n  ENDLOOP\r\n ENDFACET\r\nENDSOLID cube\r\n";
    Mesh r;
    // A scale of 10 turns the file's 2 into 20 on both axes.
    ASSERT_TRUE(r.read(stl, nullptr, nullptr, 10)) << r.err;
    ASSERT_EQ(r.m.nt, 1);
    EXPECT_EQ(r.tri(0), (std::vector<double>{0, 0, 0, 20, 0, 0, 0, 20, 0}));
}

TEST(CamMeshStl, SharedEdgeAndSignedZerosWeldIntoSortedVertices)
{
    // The two facets share the corners (0,0,0) and (1,1,0). The second facet writes its origin as
    // (-0, 0, -0), which compares equal to 0, so the six corners weld into four vertices.
    std::string stl = mesh_stl("two", {{1, 1, 0, 0, 0, 0, 1, 0, 0}, {-0.0f, 0, -0.0f, 1, 1, 0, 0, 1, 0}});
    Mesh r;
    ASSERT_TRUE(r.read(stl)) << r.err;
    EXPECT_EQ(r.m.nv, 4);
    EXPECT_EQ(r.m.nt, 2);
    std::vector<double> v(r.m.vertices, r.m.vertices + 12);
    // The vertices come out sorted by x, then y, then z: (0,0,0), (0,1,0), (1,0,0), (1,1,0).
    EXPECT_EQ(v, (std::vector<double>{0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0}));
    // The welded origin is stored as +0 even though the second facet gave a negative zero.
    EXPECT_FALSE(std::signbit(r.m.vertices[0]));
    // The corner order of the file stays.
    EXPECT_EQ(r.tri(1), (std::vector<double>{0, 0, 0, 1, 1, 0, 0, 1, 0}));
}

TEST(CamMeshStl, DegenerateFacetsAreDroppedAndNoted)
{
    // The second facet has all three corners at (5,5,5), so it is dropped and counted in the note.
    std::string stl = mesh_stl("deg", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {5, 5, 5, 5, 5, 5, 5, 5, 5}});
    Mesh r;
    ASSERT_TRUE(r.read(stl)) << r.err;
    EXPECT_EQ(r.m.nt, 1);
    EXPECT_STREQ(r.m.notes, "1 triangle with two corners at one place dropped");
}

// ---- OBJ ---------------------------------------------------------------------------------------

TEST(CamMeshObj, FacesFanWithNegativeAndSlashedCorners)
{
    // The first case fans a five-corner face from its first corner into (1,2,3), (1,3,4) and
    // (1,4,5). The second uses negative indices that count back from the last vertex read, so -4
    // of 4 is vertex 1. The third has CRLF line ends, a comment, a normal and v//vn corners. The
    // fourth has a tab-led line with v/vt/vn corners.
    struct {
        const char *text;
        std::vector<std::vector<double>> tris;
    } cases[] = {
        {"v 0 0 0\nv 2 0 0\nv 3 1 0\nv 1 2 0\nv -1 1 0\nf 1 2 3 4 5\n",
         {{0, 0, 0, 2, 0, 0, 3, 1, 0}, {0, 0, 0, 3, 1, 0, 1, 2, 0}, {0, 0, 0, 1, 2, 0, -1, 1, 0}}},
        {"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf -4 -3 -2 -1\n",
         {{0, 0, 0, 1, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 1, 0, 0, 1, 0}}},
        {"# normals\r\nv 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nvn 0 0 1\r\nf 1//1 2//1 3//1\r\n", {{0, 0, 0, 1, 0, 0, 0, 1, 0}}},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\n\tf 1/1/1 2/2/2 3/3/3\n", {{0, 0, 0, 1, 0, 0, 0, 1, 0}}},
    };
    // Each case gets a fresh Mesh, so a failure in one case cannot leave state for the next.
    for (auto &c : cases) {
        Mesh r;
        ASSERT_TRUE(r.read(c.text)) << c.text << r.err;
        ASSERT_EQ(r.m.nt, (int)c.tris.size()) << c.text;
        for (int i = 0; i < r.m.nt; i++) EXPECT_EQ(r.tri(i), c.tris[(size_t)i]) << c.text << i;
    }
}

TEST(CamMeshObj, LinesAndPointsAreNoted)
{
    Mesh r;
    // The l line and the p line make up the count of 2. The face still reads, giving one triangle.
    ASSERT_TRUE(r.read("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nl 1 2\np 3\n", "obj")) << r.err;
    EXPECT_STREQ(r.m.notes, "2 OBJ lines and points left out (not surfaces)");
}

// ---- 3MF ---------------------------------------------------------------------------------------

TEST(CamMesh3mf, PackageWithoutRelationshipsAndCentimetres)
{
    // The package has no relationships part, and the model's unit is centimetres, so a corner at
    // 10 comes out at 100 mm.
    std::string model = mesh_model(mesh_tet_object(1), "<item objectid=\"1\"/>", "centimeter");
    Mesh r;
    ASSERT_TRUE(r.read(mesh_zip({{"3D/3dmodel.model", model}}))) << r.err;
    EXPECT_EQ(r.m.nt, 4);
    EXPECT_TRUE(r.has_vertex(100, 0, 0));
    EXPECT_TRUE(r.has_vertex(0, 0, 100));
}

TEST(CamMesh3mf, SupportsAreLeftOutAndMirroredItemsSwapCorners)
{
    // A 3MF transform lists nine matrix numbers and then the translation. Here x is negated and
    // moved by 5, so x' = 5 - x. Object 2 is typed solidsupport and placed by its own item.
    std::string model = mesh_model(mesh_tet_object(1) + mesh_tet_object(2, "solidsupport"),
                                   "<item objectid=\"1\" transform=\"-1 0 0 0 1 0 0 0 1 5 0 0\"/><item objectid=\"2\"/>");
    Mesh r;
    ASSERT_TRUE(r.read(mesh_3mf(model))) << r.err;
    EXPECT_STREQ(r.m.notes, "3MF: 1 support and 0 other object left out");
    // Only the mirrored object 1 gives triangles; the support's four are left out.
    ASSERT_EQ(r.m.nt, 4);
    // The first triangle (0, 2, 1) is mirrored to x' = 5 - x and its last two corners swapped.
    EXPECT_EQ(r.tri(0), (std::vector<double>{5, 0, 0, -5, 0, 0, 5, 10, 0}));
    // The corner at x = 10 lands at 5 - 10 = -5.
    EXPECT_TRUE(r.has_vertex(-5, 0, 0));
}

TEST(CamMesh3mf, ComponentsIntoAnotherPartReadItOnce)
{
    // Two components through the prefixed path, one through an unprefixed path (not taken: its
    // object 7 is then looked up in the root part, where it is 7 too).
    std::string part = mesh_model(mesh_tet_object(3), "");
    // Object 9 is built from tetrahedron 3 of the second part, placed at x + 100 and at x + 200,
    // and from object 7 of the root part, left in place. That is three tetrahedra of four
    // triangles each, 12 in all. The corner at 10 shows up at 110, at 210 and at 10.
    std::string model = mesh_model(
        mesh_tet_object(7) +
            "<object id=\"9\"><components>"
            "<component p:path=\"/3D/other.model\" objectid=\"3\" transform=\"1 0 0 0 1 0 0 0 1 100 0 0\"/>"
            "<component p:path=\"/3D/other.model\" objectid=\"3\" transform=\"1 0 0 0 1 0 0 0 1 200 0 0\"/>"
            "<component path=\"/3D/nowhere.model\" objectid=\"7\"/>"
            "</components></object>",
        "<item objectid=\"9\"/>");
    Mesh r;
    ASSERT_TRUE(r.read(mesh_3mf(model, {{"3D/other.model", part}}))) << r.err;
    EXPECT_EQ(r.m.nt, 12);
    EXPECT_TRUE(r.has_vertex(110, 0, 0));
    EXPECT_TRUE(r.has_vertex(210, 0, 0));
    EXPECT_TRUE(r.has_vertex(10, 0, 0));
}

TEST(CamMesh3mf, ScannerSkipsCommentsCdataAndQuotedBrackets)
{
    std::string obj = mesh_tet_object(1);
    // Each comment, CDATA section and processing instruction here holds text shaped like a tag,
    // and the partnumber value holds a '>'. If any of them were read as markup, it would add an
    // object or item or cut the real item short.
    std::string model = mesh_model("<!-- <object id=\"x\"> --><![CDATA[ <vertex> ]]><?pi <item?>" + obj,
                                   "<item objectid=\"1\" partnumber=\"a>b\"/>");
    Mesh r;
    ASSERT_TRUE(r.read(mesh_3mf(model))) << r.err;
    EXPECT_EQ(r.m.nt, 4);
}

// ---- glTF --------------------------------------------------------------------------------------

TEST(CamMeshGltf, MetresYUpBecomeMillimetresZUp)
{
    GlAsset a;
    // glTF is metres with Y up. These checks expect (x, y, z) to become (1000x, -1000z, 1000y) mm.
    // For example, (0,0,1) becomes (0,-1000,0) and (0,1,0) becomes (0,0,1000).
    a.pos = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    Mesh r;
    ASSERT_TRUE(r.read(a.json())) << r.err;
    EXPECT_TRUE(r.has_vertex(0, -1000, 0));
    EXPECT_TRUE(r.has_vertex(0, 0, 1000));
    EXPECT_TRUE(r.has_vertex(1000, 0, 0));
    // The same asset as GLB, its buffer in the binary chunk.
    Mesh g;
    ASSERT_TRUE(g.read(a.glb())) << g.err;
    EXPECT_EQ(g.m.nv, 3);
    EXPECT_TRUE(g.has_vertex(0, -1000, 0));
}

TEST(CamMeshGltf, NodeTransformsAndSharedMeshes)
{
    GlAsset a;
    // Both nodes draw mesh 0. Node 0 moves it by 0.5 along glTF y (up), and node 1 scales y by -1,
    // which mirrors it.
    a.nodes = "[{\"mesh\":0,\"translation\":[0,0.5,0]},{\"mesh\":0,\"scale\":[1,-1,1]}]";
    // The scenes list has no "scene" member naming one; its only scene lists both nodes, and both
    // are drawn.
    a.scenes = "\"scenes\":[{\"nodes\":[0,1]}],";
    Mesh r;
    ASSERT_TRUE(r.read(a.json())) << r.err;
    ASSERT_EQ(r.m.nt, 2);
    // Node 0 raises the triangle by 500 mm; node 1 mirrors it and swaps its last two corners.
    EXPECT_EQ(r.tri(0), (std::vector<double>{0, 0, 500, 1000, 0, 500, 0, 0, 1500}));
    EXPECT_EQ(r.tri(1), (std::vector<double>{0, 0, 0, 0, 0, -1000, 1000, 0, 0}));
}

TEST(CamMeshGltf, StripsFansAndRootsWithoutScenes)
{
    GlAsset a;
    // Converted to mm Z up, the five positions are (0,0,0), (1000,0,0), (0,1000,0), (1000,1000,0)
    // and (0,2000,0).
    a.pos = {0, 0, 0, 1, 0, 0, 0, 0, -1, 1, 0, -1, 0, 0, -2};
    a.idx = {0, 1, 2, 3, 4};
    // Mode 5 is a triangle strip in the glTF standard: 5 indices give 5 - 2 = 3 triangles.
    a.prim_extra = ",\"mode\":5";
    a.scenes = "";
    // With no scenes, node 1 is still drawn only once, through its parent node 0, which gives 3
    // triangles rather than 6.
    a.nodes = "[{\"children\":[1]},{\"mesh\":0}]";
    Mesh r;
    ASSERT_TRUE(r.read(a.json())) << r.err;
    ASSERT_EQ(r.m.nt, 3);
    // glTF z -1 is y 1000 mm: the strip's second triangle (1, 3, 2) is flipped back.
    EXPECT_EQ(r.tri(0), (std::vector<double>{0, 0, 0, 1000, 0, 0, 0, 1000, 0}));
    EXPECT_EQ(r.tri(1), (std::vector<double>{1000, 0, 0, 1000, 1000, 0, 0, 1000, 0}));
    EXPECT_EQ(r.tri(2), (std::vector<double>{0, 1000, 0, 1000, 1000, 0, 0, 2000, 0}));
    // Mode 6 is a fan: every triangle starts at index 0, so the third becomes (0, 3, 4).
    a.prim_extra = ",\"mode\":6";
    ASSERT_TRUE(r.read(a.json())) << r.err;
    EXPECT_EQ(r.tri(2), (std::vector<double>{0, 0, 0, 1000, 1000, 0, 0, 2000, 0}));
}

TEST(CamMeshGltf, LinesAreNotedAndBufferFilesOpenBesideTheAsset)
{
    TempDir dir;
    GlAsset a;
    // The file name contains a space, which the uri gives percent-encoded as %20.
    FILE *f = fopen((dir / "part data.bin").c_str(), "wb");
    ASSERT_TRUE(f);
    std::string b = a.bytes();
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    a.uri = "part%20data.bin";
    a.nodes = "[{\"mesh\":0},{\"mesh\":1}]";
    a.scenes = "";
    a.extra = "";
    std::string j = a.json();
    // A second mesh of lines.
    j.replace(j.find("\"meshes\":["), 10, "\"meshes\":[{\"primitives\":[{\"mode\":1,\"attributes\":{\"POSITION\":0}}]},");
    // The two 10-character node entries and their comma (21 characters) are rewritten so that each
    // mesh is still drawn once.
    j.replace(j.find("{\"mesh\":0},{\"mesh\":1}"), 21, "{\"mesh\":1},{\"mesh\":0}");
    Mesh r;
    // The folder given is the one holding the .bin, so the percent-decoded name opens beside the
    // asset.
    ASSERT_TRUE(r.read(j, "gltf", dir.path.c_str())) << r.err;
    EXPECT_EQ(r.m.nt, 1);
    EXPECT_STREQ(r.m.notes, "glTF: 1 primitive of points or lines left out");
    // Without a folder no file is read.
    EXPECT_FALSE(r.read(j, "gltf", nullptr));
    EXPECT_STREQ(r.err, "glTF: buffer 0 is in a file (part%20data.bin) - one beside the .gltf (a name, no folders up), or a .glb");
}

TEST(CamMeshGltf, BufferNamesThatClimbOutAreRefused)
{
    TempDir dir;
    // The asset's folder is in/, and secret.bin sits one level above it. in/link.bin is a symlink
    // that points up to it.
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0700), 0);
    GlAsset a;
    std::string b = a.bytes();
    FILE *f = fopen((dir / "secret.bin").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    ASSERT_EQ(symlink((dir / "secret.bin").c_str(), (dir / "in/link.bin").c_str()), 0);
    // Each uri tries to reach the parent folder in its own way: an encoded slash, encoded dots, a
    // backslash (the C++ literal gives two in the JSON, which decode to one), a drive-style
    // prefix, an encoded "..", an encoded NUL, and a symlink inside the folder.
    for (const char *uri : {"..%2fsecret.bin", "%2e%2e%2fsecret.bin", "..\\\\secret.bin", "c:secret.bin", "%2E%2E",
                            "a%00b", "link.bin"}) {
        a.uri = uri;
        Mesh r;
        // Every attempt must fail with the same "is in a file" refusal as a buffer with no folder.
        EXPECT_FALSE(r.read(a.json(), "gltf", (dir / "in").c_str())) << uri;
        EXPECT_NE(strstr(r.err, "is in a file"), nullptr) << uri << ": " << r.err;
    }
}

// ---- files -------------------------------------------------------------------------------------

TEST(CamMeshFile, LoadTakesTheKindFromTheExtension)
{
    // The same binary STL is written under an upper-case .STL name and under a .step name.
    TempDir dir;
    std::string stl = mesh_stl("bin", {{0, 0, 0, 1, 0, 0, 0, 1, 0}});
    for (const char *name : {"PART.STL", "part.step"}) {
        FILE *f = fopen((dir / name).c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(stl.data(), 1, stl.size(), f);
        fclose(f);
    }
    Mesh r;
    // The load's arguments run path, record, error buffer, its size and scale. Here the scale of 2
    // turns the file's 1 into 2.
    EXPECT_TRUE(cam_mesh_load((dir / "PART.STL").c_str(), &r.m, r.err, sizeof r.err, 2)) << r.err;
    EXPECT_TRUE(r.has_vertex(2, 0, 0));
    // The record is freed by hand because load writes into it directly, without the Mesh::read
    // wrapper.
    cam_mesh_free(&r.m);
    // Detection finds the binary size too.
    EXPECT_TRUE(cam_mesh_load((dir / "part.step").c_str(), &r.m, r.err, sizeof r.err, 1)) << r.err;
    cam_mesh_free(&r.m);
    // A missing file is reported as "cannot open" followed by the path given.
    EXPECT_FALSE(cam_mesh_load((dir / "none.stl").c_str(), &r.m, r.err, sizeof r.err, 1));
    EXPECT_EQ(std::string(r.err), "cannot open " + (dir / "none.stl"));
    // The answer goes by the extension regardless of case. A bare "stl" has no dot and null is
    // refused, so both give 0.
    EXPECT_EQ(cam_mesh_is_file("a.GLTF"), 1);
    EXPECT_EQ(cam_mesh_is_file("a.step"), 0);
    EXPECT_EQ(cam_mesh_is_file("stl"), 0);
    EXPECT_EQ(cam_mesh_is_file(nullptr), 0);
}

TEST(CamMeshFile, OnlyRegularFilesInsideTheRootsOpen)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "ok").c_str(), 0700), 0);
    std::string stl = mesh_stl("bin", {{0, 0, 0, 1, 0, 0, 0, 1, 0}});
    FILE *f = fopen((dir / "out.stl").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(stl.data(), 1, stl.size(), f);
    fclose(f);
    ASSERT_EQ(symlink((dir / "out.stl").c_str(), (dir / "ok/link.stl").c_str()), 0);
    // A FIFO named .stl inside the folder, refused with the same message as a missing file.
    ASSERT_EQ(mkfifo((dir / "ok/pipe.stl").c_str(), 0600), 0);
    Mesh r;
    EXPECT_FALSE(cam_mesh_load((dir / "ok/pipe.stl").c_str(), &r.m, r.err, sizeof r.err, 1));
    EXPECT_EQ(std::string(r.err), "cannot open " + (dir / "ok/pipe.stl"));
    std::string root = dir / "ok";
    // The allowed roots are set for the whole process, so the symlink in ok/ that points to
    // out.stl outside ok/ is judged against them.
    const char *roots[] = {root.c_str()};
    cam_import_roots(roots, 1);
    bool linked = cam_mesh_load((dir / "ok/link.stl").c_str(), &r.m, r.err, sizeof r.err, 1);
    // The roots are cleared right after the load, before any check, so later tests run with no
    // restriction.
    cam_import_roots(nullptr, 0);
    EXPECT_FALSE(linked);
    EXPECT_EQ(std::string(r.err), "file: " + (dir / "ok/link.stl") + " is outside the folders this import may read");
    // With no roots set, the same symlink opens.
    EXPECT_TRUE(cam_mesh_load((dir / "ok/link.stl").c_str(), &r.m, r.err, sizeof r.err, 1)) << r.err;
}

// ---- refusals ----------------------------------------------------------------------------------

TEST(CamMeshBad, EveryRefusalLeavesTheRecordEmpty)
{
    std::string tet = mesh_tet_object(1);
    GlAsset quant;
    // A single position is enough, since the refusal turns on the component type.
    quant.pos = {0, 0, 0};
    std::string qj = quant.json();
    // This replaces the first 5126, the position accessor's float type, with 5123, unsigned
    // shorts.
    qj.replace(qj.find("5126"), 4, "5123");
    GlAsset twice;
    // Node 2 is a child of both node 0 and node 1, so the scene reaches it twice.
    twice.nodes = "[{\"children\":[2]},{\"children\":[2]},{\"mesh\":0}]";
    twice.scenes = "\"scenes\":[{\"nodes\":[0,1]}],";
    GlAsset past;
    // Index 3 points one past the three positions.
    past.idx = {0, 1, 3};
    GlAsset view;
    std::string vj = view.json();
    // The first "byteLength":36} is the position view's, since views come before buffers in
    // json(). Cutting it to 30 bytes leaves less than the accessor's 3 × 12 = 36.
    vj.replace(vj.find("\"byteLength\":36}"), 16, "\"byteLength\":30}");
    GlAsset draco;
    draco.prim_extra = ",\"extensions\":{\"KHR_draco_mesh_compression\":{}}";
    GlAsset inst;
    inst.nodes = "[{\"mesh\":0,\"extensions\":{\"EXT_mesh_gpu_instancing\":{}}}]";
    GlAsset sparse;
    std::string sj = sparse.json();
    // The replaced text, "type":"VEC3", is 13 characters long; a sparse member is inserted into
    // accessor 0 after it.
    sj.replace(sj.find("\"type\":\"VEC3\""), 13, "\"type\":\"VEC3\",\"sparse\":{}");
    GlAsset nan;
    nan.nodes = "[{\"mesh\":0,\"translation\":[0,\"x\",0]}]";
    GlAsset req;
    req.extra = "\"extensionsRequired\":[\"KHR_draco_mesh_compression\"],";
    GlAsset bad64;
    // '*' is not a base64 character.
    bad64.uri = "data:application/octet-stream;base64,AA*A";
    GlAsset nouri;
    // Plain JSON with no uri and no binary chunk gives the buffer no bytes at all.
    nouri.uri = "-";
    GlAsset lines;
    // Mode 0, points, leaves the only primitive with no triangles.
    lines.prim_extra = ",\"mode\":0";
    std::string glb_ok = GlAsset().glb();
    std::string glb_v1 = glb_ok;
    // Byte 4 is the low byte of the version field that follows the 4-byte magic.
    glb_v1[4] = 1;
    std::string glb_bin = glb_ok;
    // Bytes 16 to 19 are the first chunk's type: the 12-byte header plus the 4-byte chunk length.
    // Writing BIN there leaves no JSON first.
    memcpy(&glb_bin[16], "BIN\0", 4);

    // A null kind means the reader detects the format. A null err accepts any non-empty message,
    // for inputs whose exact message the table does not fix.
    struct {
        const char *name;
        std::string bytes;
        const char *kind;
        const char *err;
    } cases[] = {
        {"kind", "v 0 0 0", "ply", "a mesh of kind \"ply\" - stl, obj, 3mf, glb or gltf"},
        {"stl short", "soli", "stl", "STL: neither binary (84 + 50 bytes a triangle) nor ASCII (\"solid ...\")"},
        {"stl truncated", mesh_stl("x", {{0, 0, 0, 1, 0, 0, 0, 1, 0}}).substr(0, 120), "stl",
         "STL: neither binary (84 + 50 bytes a triangle) nor ASCII (\"solid ...\")"},
        {"stl count", std::string(80, 'x') + mesh_le32(5000001) + std::string(10, 'x'), "stl",
         "STL: neither binary (84 + 50 bytes a triangle) nor ASCII (\"solid ...\")"},
        {"stl ascii number", "solid x\nfacet\nvertex 1 2\nendsolid", nullptr, "STL line 3: a vertex without three numbers"},
        {"stl ascii four", "solid x vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 vertex 0 0 1", nullptr,
         "STL: the last facet has 1 vertices, not 3"},
        {"stl no vertex", "solid x\nendsolid x\n", nullptr, "stl: no triangles"},
        {"stl far", "solid x vertex 1e13 0 0 vertex 1 0 0 vertex 0 1 0", nullptr,
         "a vertex at (1e+13, 0, 0) mm - not a number, or further out than 1e+12"},
        {"obj past", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 9\n", nullptr, "OBJ line 5: vertex 9 - there are 4 so far"},
        {"obj zero", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", nullptr, "OBJ line 4: vertex 0 - there are 3 so far"},
        {"obj letters", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf a b c\n", nullptr, "OBJ line 4: a face corner that is not a vertex number"},
        {"obj control", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\v3\n", nullptr, "OBJ line 4: a face corner that is not a vertex number"},
        {"obj vertex", "v 0 0\n", nullptr, "OBJ line 1: a vertex without three numbers"},
        {"obj lines only", "v 0 0 0\nv 1 0 0\nl 1 2\n", nullptr, "obj: no triangles"},
        {"all degenerate", "v 0 0 0\nv 0 0 0\nv 1 0 0\nf 1 2 3\n", nullptr,
         "no triangles (all of them had two corners at one place)"},
        {"3mf zip", "PK\3\4 not an archive", nullptr, nullptr},
        {"3mf no part", mesh_zip({{"_rels/.rels", mesh_rels}}), nullptr, "3MF: the package has no part /3D/3dmodel.model"},
        {"3mf item", mesh_3mf(mesh_model(tet, "<item objectid=\"1\"/><item objectid=\"4\"/>")), nullptr,
         "3MF: build item 2 refers to object 4, which is not there"},
        {"3mf nested", mesh_3mf(mesh_model("<object id=\"5\"><components><component objectid=\"5\"/></components></object>",
                                           "<item objectid=\"5\"/>")),
         nullptr, "3MF: components nested more than 16 deep (one within itself?)"},
        {"3mf unit", mesh_3mf(mesh_model(tet, "<item objectid=\"1\"/>", "furlong")), nullptr,
         "3MF: unit \"furlong\" - micron, millimeter, centimeter, inch, foot or meter"},
        {"3mf no items", mesh_3mf(mesh_model(tet, "")), nullptr, "3MF: the build has no items - nothing is placed"},
        {"3mf supports only", mesh_3mf(mesh_model(mesh_tet_object(1, "support"), "<item objectid=\"1\"/>")), nullptr,
         "3mf: no triangles"},
        {"3mf object id", mesh_3mf(mesh_model("<object id=\"-1\"/>", "<item objectid=\"1\"/>")), nullptr,
         "3MF /3D/3dmodel.model line 3: an object without its id"},
        {"3mf vertex", mesh_3mf(mesh_model("<object id=\"1\"><vertex x=\"1\" y=\"2\"/></object>", "")), nullptr,
         "3MF /3D/3dmodel.model line 3: a vertex without its x, y and z"},
        {"3mf triangle", mesh_3mf(mesh_model("<object id=\"1\"><vertex x=\"1\" y=\"2\" z=\"3\"/><triangle v1=\"0\" v2=\"0\" v3=\"1\"/></object>", "")),
         nullptr, "3MF /3D/3dmodel.model line 3: a triangle whose corners are not its object's vertices"},
        {"3mf transform", mesh_3mf(mesh_model(tet, "<item objectid=\"1\" transform=\"1 0 0 1\"/>")), nullptr,
         "3MF /3D/3dmodel.model line 4: a build item without its objectid, or with a bad transform"},
        {"3mf component", mesh_3mf(mesh_model("<object id=\"2\"><components><component objectid=\"8\"/></components></object>",
                                              "<item objectid=\"2\"/>")),
         nullptr, "3MF: a component refers to object 8, which is not there"},
        {"3mf component path", mesh_3mf(mesh_model("<object id=\"2\"><components><component p:path=\"/3D/x.model\" objectid=\"8\"/></components></object>",
                                                   "<item objectid=\"2\"/>")),
         nullptr, "3MF: the package has no part /3D/x.model"},
        {"3mf tag", mesh_3mf("<model unit=\"millimeter\"><build><item objectid=\"1\""), nullptr,
         "3MF /3D/3dmodel.model: a tag never closed (line 1)"},
        {"glb short", "glTF" + mesh_le32(1), "glb", "glTF: version 1 - only glTF 2.0 is read"},
        {"glb magic", "gltf and more bytes than twenty", "glb", "GLB: not a binary glTF file"},
        {"glb version", glb_v1, nullptr, "glTF: version 1 - only glTF 2.0 is read"},
        {"glb first chunk", glb_bin, nullptr, "GLB: its first chunk is not the JSON"},
        {"gltf json", "{\"asset\":", nullptr, nullptr},
        {"gltf quantized", qj, nullptr, "glTF: positions stored as integers (quantized) - export them as floats"},
        {"gltf twice", twice.json(), nullptr,
         "glTF: node 2 is reached twice - a node has one parent (its children shared, or a cycle)"},
        {"gltf index", past.json(), nullptr, "glTF: an index past its positions (3)"},
        {"gltf view", vj, nullptr, "glTF: accessor 0 reaches past its buffer view (or the view past its buffer)"},
        {"gltf draco", draco.json(), nullptr, "glTF: the mesh is compressed (Draco or meshopt) - export it uncompressed"},
        {"gltf instanced", inst.json(), nullptr,
         "glTF: node 0 is instanced on the GPU (EXT_mesh_gpu_instancing) - export the copies as nodes of their own"},
        {"gltf sparse", sj, nullptr, "glTF: accessor 0 is sparse - export without sparse accessors"},
        {"gltf transform", nan.json(), nullptr, "glTF: node 0's transform is not a number"},
        {"gltf required", req.json(), nullptr,
         "glTF: it needs KHR_draco_mesh_compression to be read - a compressed mesh: export it without compression (Draco, meshopt)"},
        {"gltf base64", bad64.json(), nullptr, "glTF: buffer 0's data URI is not base64"},
        {"gltf no uri", nouri.json(), nullptr, "glTF: buffer 0 has no uri and there is no binary chunk"},
        {"gltf lines", lines.json(), nullptr, "glTF: no triangles in its scene"},
        {"gltf node", "{\"scenes\":[{\"nodes\":[3]}]}", nullptr, "glTF: no node 3"},
        {"gltf buffers", "{\"buffers\":[" + std::string(16 * 3, ' ') + "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]}",
         nullptr, "glTF: 17 buffers - 16 at most"},
    };
    // Every case is read into a fresh Mesh. Besides the message, each refusal must leave the
    // record as empty as a freshly initialised one, with no vertices, no triangles, a null vertex
    // pointer and empty notes.
    for (auto &c : cases) {
        Mesh r;
        EXPECT_FALSE(r.read(c.bytes, c.kind)) << c.name;
        if (c.err) EXPECT_STREQ(r.err, c.err) << c.name;
        else EXPECT_NE(r.err[0], 0) << c.name;
        EXPECT_EQ(r.m.nv, 0) << c.name;
        EXPECT_EQ(r.m.nt, 0) << c.name;
        EXPECT_EQ(r.m.vertices, nullptr) << c.name;
        EXPECT_STREQ(r.m.notes, "") << c.name;
    }
}
