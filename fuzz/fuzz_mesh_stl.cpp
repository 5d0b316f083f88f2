// libFuzzer target for the mesh reader's stl branch (fuzz_mesh.h says what it checks).
#include "fuzz_mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_mesh_read(data, size, "stl");
}
