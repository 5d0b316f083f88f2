// Speed of the mesh reader. A 5,000,000-triangle binary STL (a wavy grid) is read and welded,
// beside admesh reading the same file with its default checks: the ratio of the two times has
// a target of 1.5 at most. A 100,000-vertex ASCII STL and OBJ give the text readers' MB/s.
// Prints one line of JSON per measure. Both readers run on one thread, so the ratio is taken of
// processor time (user and system), which other work on a busy machine does not stretch.
//   kr5_bench_mesh [TRIANGLES]   (5000000 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "cam/cam_mesh.h"

static double bm_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Height of the grid at (i, j): a few bumps, so that no two rows weld by accident.
static float bm_z(int i, int j) { return (float)((i * 7 + j * 13) % 101) * 0.01f + (float)i * 1e-3f; }

static double bm_cpu()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static bool bm_write_stl(const std::string &path, long rows, long cols)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    char header[80] = "kr5 bench grid";
    uint32_t n = (uint32_t)(rows * cols * 2);
    fwrite(header, 1, 80, f);
    fwrite(&n, 4, 1, f);
    unsigned char facet[50] = {0};
    auto put = [&](int k, float x, float y, float z) {
        float v[3] = {x, y, z};
        memcpy(facet + 12 + 12 * k, v, 12);
    };
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) {
            float x0 = (float)j * 0.1f, x1 = (float)(j + 1) * 0.1f, y0 = (float)i * 0.1f, y1 = (float)(i + 1) * 0.1f;
            put(0, x0, y0, bm_z(i, j)), put(1, x1, y0, bm_z(i, j + 1)), put(2, x1, y1, bm_z(i + 1, j + 1));
            fwrite(facet, 1, 50, f);
            put(0, x0, y0, bm_z(i, j)), put(1, x1, y1, bm_z(i + 1, j + 1)), put(2, x0, y1, bm_z(i + 1, j));
            fwrite(facet, 1, 50, f);
        }
    return fclose(f) == 0;
}

static double bm_load(const std::string &path, int *nt, double *cpu = nullptr)
{
    cam_mesh_t m;
    char err[400];
    double t0 = bm_now(), c0 = bm_cpu();
    int ok = cam_mesh_load(path.c_str(), &m, err, sizeof err, 1);
    double t = bm_now() - t0;
    if (cpu) *cpu = bm_cpu() - c0;
    *nt = ok ? m.nt : -1;
    if (!ok) fprintf(stderr, "bench_mesh: %s\n", err);
    cam_mesh_free(&m);
    return t;
}

// admesh's default run (its checks, no output file), timed from start to exit; -1 without it.
static double bm_admesh(const std::string &path, double *cpu)
{
    double t0 = bm_now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execlp("admesh", "admesh", path.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    rusage ru = {};
    if (pid < 0 || wait4(pid, &st, 0, &ru) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    *cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    return bm_now() - t0;
}

static long bm_size(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return 0;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
}

static void bm_text(const std::string &path, const char *what)
{
    int nt = 0;
    double best = 1e9;
    for (int run = 0; run < 3; run++) {
        double t = bm_load(path, &nt);
        best = t < best ? t : best;
    }
    printf("{\"measure\": \"%s\", \"triangles\": %d, \"mb_per_s\": %.1f}\n", what, nt, bm_size(path) / 1e6 / best);
}

int main(int argc, char **argv)
{
    long triangles = argc > 1 ? atol(argv[1]) : 5000000;
    char dir[] = "/tmp/kr5-bench-mesh-XXXXXX";
    if (!mkdtemp(dir)) return perror("bench_mesh"), 1;
    std::string bin = std::string(dir) + "/grid.stl", ascii = std::string(dir) + "/grid_ascii.stl",
                obj = std::string(dir) + "/grid.obj";
    long cols = 1250, rows = triangles / 2 / cols;
    if (!bm_write_stl(bin, rows, cols)) return perror("bench_mesh"), 1;
    int nt = 0;
    double cpu = 0, their_cpu = 0;
    double ours = bm_load(bin, &nt, &cpu), theirs = bm_admesh(bin, &their_cpu);
    printf("{\"measure\": \"binary STL read and weld\", \"triangles\": %d, \"seconds\": %.3f, \"cpu_seconds\": %.3f, "
           "\"admesh_seconds\": %.3f, \"admesh_cpu_seconds\": %.3f, \"ratio\": %.2f, \"target\": 1.5}\n",
           nt, ours, cpu, theirs, their_cpu, theirs > 0 ? cpu / their_cpu : -1.0);

    // 33,334 facets of 3 vertices each, and a grid of 100,000 vertices.
    FILE *f = fopen(ascii.c_str(), "w");
    fprintf(f, "solid grid\n");
    for (int k = 0; k < 33334; k++) {
        int i = k / 200, j = k % 200;
        fprintf(f, " facet normal 0 0 1\n  outer loop\n   vertex %.6f %.6f %.6f\n   vertex %.6f %.6f %.6f\n"
                   "   vertex %.6f %.6f %.6f\n  endloop\n endfacet\n",
                j * 0.1, i * 0.1, bm_z(i, j) * 1.0, j * 0.1 + 0.1, i * 0.1, bm_z(i, j + 1) * 1.0, j * 0.1, i * 0.1 + 0.1,
                bm_z(i + 1, j) * 1.0);
    }
    fprintf(f, "endsolid grid\n");
    fclose(f);
    f = fopen(obj.c_str(), "w");
    for (int i = 0; i < 250; i++)
        for (int j = 0; j < 400; j++) fprintf(f, "v %.6f %.6f %.6f\n", j * 0.1, i * 0.1, bm_z(i, j) * 1.0);
    for (int i = 0; i + 1 < 250; i++)
        for (int j = 0; j + 1 < 400; j++) {
            int a = i * 400 + j + 1;
            fprintf(f, "f %d %d %d %d\n", a, a + 1, a + 401, a + 400);
        }
    fclose(f);
    bm_text(ascii, "ASCII STL of 100,002 vertices");
    bm_text(obj, "OBJ of 100,000 vertices");
    std::string rm = std::string("rm -rf '") + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
