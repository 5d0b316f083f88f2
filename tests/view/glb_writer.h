// A small in-memory GLB writer for the scene loader's fixtures: buffer views and accessors over
// one BIN chunk, meshes, materials and nodes given as JSON text, packed into a GLB.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct GlbWriter {
    std::string bin;
    std::vector<std::string> views, accessors, meshes, materials, nodes;

    static std::string num(double x)
    {
        char b[40];
        snprintf(b, sizeof b, "%.9g", x);
        return b;
    }

    int view(const std::string &bytes, int stride = 0)
    {
        while (bin.size() % 4) bin.push_back(0);
        std::string v = "{\"buffer\":0,\"byteOffset\":" + std::to_string(bin.size()) +
                        ",\"byteLength\":" + std::to_string(bytes.size());
        if (stride) v += ",\"byteStride\":" + std::to_string(stride);
        views.push_back(v + "}");
        bin += bytes;
        return (int)views.size() - 1;
    }

    int accessor(int view_index, int ctype, const char *type, size_t count, size_t offset = 0,
                 const std::string &extra = "")
    {
        accessors.push_back("{\"bufferView\":" + std::to_string(view_index) + ",\"byteOffset\":" +
                            std::to_string(offset) + ",\"componentType\":" + std::to_string(ctype) +
                            ",\"count\":" + std::to_string(count) + ",\"type\":\"" + type + "\"" + extra + "}");
        return (int)accessors.size() - 1;
    }

    // Float VEC3 points (metres) with "min" and "max"; `stride` > 12 pads each point with zeros.
    int positions(const std::vector<float> &xyz, int stride = 12)
    {
        std::string bytes;
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (size_t i = 0; i + 2 < xyz.size(); i += 3) {
            bytes.append((const char *)&xyz[i], 12);
            bytes.append((size_t)(stride - 12), '\0');
            for (int k = 0; k < 3; k++) lo[k] = fminf(lo[k], xyz[i + k]), hi[k] = fmaxf(hi[k], xyz[i + k]);
        }
        std::string mm = ",\"min\":[" + num(lo[0]) + "," + num(lo[1]) + "," + num(lo[2]) + "],\"max\":[" +
                         num(hi[0]) + "," + num(hi[1]) + "," + num(hi[2]) + "]";
        return accessor(view(bytes, stride == 12 ? 0 : stride), 5126, "VEC3", xyz.size() / 3, 0, mm);
    }

    int floats3(const std::vector<float> &xyz)
    {
        std::string bytes((const char *)xyz.data(), xyz.size() * 4);
        return accessor(view(bytes), 5126, "VEC3", xyz.size() / 3);
    }

    // Indices as u8 (5121), u16 (5123) or u32 (5125), `stride` bytes apart (0: packed).
    int indices(const std::vector<uint32_t> &ix, int ctype = 5123, int stride = 0)
    {
        int size = ctype == 5125 ? 4 : ctype == 5123 ? 2 : 1;
        std::string bytes;
        for (uint32_t i : ix) {
            bytes.append((const char *)&i, (size_t)size);   // little-endian low bytes
            if (stride > size) bytes.append((size_t)(stride - size), '\0');
        }
        return accessor(view(bytes, stride), ctype, "SCALAR", ix.size());
    }

    int material(float r, float g, float b)
    {
        materials.push_back("{\"pbrMetallicRoughness\":{\"baseColorFactor\":[" + num(r) + "," + num(g) + "," +
                            num(b) + ",1]}}");
        return (int)materials.size() - 1;
    }

    // One primitive; material -1 leaves it out, mode -1 leaves "mode" out.
    static std::string prim(int pos, int idx, int material = -1, int mode = -1, int normal = -1)
    {
        std::string p = "{\"attributes\":{\"POSITION\":" + std::to_string(pos);
        if (normal >= 0) p += ",\"NORMAL\":" + std::to_string(normal);
        p += "}";
        if (idx >= 0) p += ",\"indices\":" + std::to_string(idx);
        if (material >= 0) p += ",\"material\":" + std::to_string(material);
        if (mode >= 0) p += ",\"mode\":" + std::to_string(mode);
        return p + "}";
    }

    int mesh(const std::string &prims)
    {
        meshes.push_back("{\"primitives\":[" + prims + "]}");
        return (int)meshes.size() - 1;
    }

    int node(const std::string &json)
    {
        nodes.push_back(json);
        return (int)nodes.size() - 1;
    }

    std::string json() const
    {
        auto list = [](const std::vector<std::string> &v) {
            std::string s = "[";
            for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
            return s + "]";
        };
        return "{\"asset\":{\"version\":\"2.0\"},\"scenes\":[{\"nodes\":[0]}],\"nodes\":" + list(nodes) +
               ",\"meshes\":" + list(meshes) + ",\"materials\":" + list(materials) + ",\"accessors\":" +
               list(accessors) + ",\"bufferViews\":" + list(views) + ",\"buffers\":[{\"byteLength\":" +
               std::to_string(bin.size()) + "}]}";
    }

    // The GLB; bin_len_declared (when not -1) replaces the BIN chunk's declared length.
    std::string glb(long long bin_len_declared = -1) const { return pack(json(), bin, bin_len_declared); }

    static std::string pack(std::string js, std::string data, long long bin_len_declared = -1)
    {
        while (js.size() % 4) js.push_back(' ');
        while (data.size() % 4) data.push_back('\0');
        std::string out;
        auto u32 = [&](uint32_t x) { out.append((const char *)&x, 4); };
        u32(0x46546C67u);
        u32(2);
        u32((uint32_t)(28 + js.size() + data.size()));
        u32((uint32_t)js.size());
        u32(0x4E4F534Au);
        out += js;
        u32(bin_len_declared >= 0 ? (uint32_t)bin_len_declared : (uint32_t)data.size());
        u32(0x004E4942u);
        return out + data;
    }
};
