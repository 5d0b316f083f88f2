// EEPROM emulation and its image files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/plat.h"
#include "sim/nvs_emu.h"
#include "test_files.h"

namespace {

std::vector<uint8_t> image_now(void)
{
    std::vector<uint8_t> v(NVS_SIZE);
    nvs_emu_image_read(v.data(), v.size());
    return v;
}

void put_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // Plants a file with exact bytes, both images to load and things in the way.
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

struct Nvs : testing::Test {
    TempDir dir;
    void SetUp() override
    {
        // Write-through is cleared before init, so resetting the image cannot write into a file
        // named by an earlier test; init with no path gives a blank image.
        nvs_emu_write_through(nullptr);
        nvs_emu_init(nullptr);
    }
    // Cleared again so later tests' writes do not reach this test's file.
    void TearDown() override { nvs_emu_write_through(nullptr); }
};

TEST_F(Nvs, BlankImageHashIsThatOf4096BytesOfFF)
{
    // A blank image is all 0xFF; the hash is pinned for exactly that image.
    EXPECT_EQ(image_now(), std::vector<uint8_t>(NVS_SIZE, 0xFF));
    EXPECT_EQ(nvs_emu_hash(), 0xc0b014328067f325ull);
}

TEST_F(Nvs, ShortFileFillsTheStartAndLongFileIsCut)
{
    std::vector<uint8_t> short_file(100), long_file(5000);
    for (size_t i = 0; i < short_file.size(); i++) short_file[i] = (uint8_t)i;
    for (size_t i = 0; i < long_file.size(); i++) long_file[i] = (uint8_t)(i * 7);
    put_file(dir / "short.nvs", short_file);
    put_file(dir / "long.nvs", long_file);

    // The 100-byte file fills bytes 0..99; the rest of the image stays 0xFF.
    nvs_emu_init((dir / "short.nvs").c_str());
    std::vector<uint8_t> want(NVS_SIZE, 0xFF);
    std::copy(short_file.begin(), short_file.end(), want.begin());
    EXPECT_EQ(image_now(), want);

    nvs_emu_init((dir / "long.nvs").c_str());
    // Of the 5000-byte file only the first NVS_SIZE bytes are kept.
    EXPECT_EQ(image_now(), std::vector<uint8_t>(long_file.begin(), long_file.begin() + NVS_SIZE));

    // A missing file leaves the image blank.
    nvs_emu_init((dir / "missing.nvs").c_str());
    EXPECT_EQ(image_now(), std::vector<uint8_t>(NVS_SIZE, 0xFF));
}

TEST_F(Nvs, SaveWritesTheWholeImagePrivately)
{
    uint8_t data[3] = {1, 2, 3};
    nvs_emu_init_data(data, sizeof data);
    // err may be null when no message is wanted.
    ASSERT_TRUE(nvs_emu_save((dir / "out.nvs").c_str(), nullptr, 0));
    EXPECT_EQ(file_bytes(dir / "out.nvs"), image_now());
    struct stat st;
    ASSERT_EQ(stat((dir / "out.nvs").c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char err[300];
    EXPECT_FALSE(nvs_emu_save((dir / "no/such/folder.nvs").c_str(), err, sizeof err));
    EXPECT_EQ(std::string(err), "cannot write " + dir / "no/such/folder.nvs");
}

TEST_F(Nvs, EveryWriteLandsInTheWriteThroughFile)
{
    std::string path = dir / "through.nvs";
    ASSERT_TRUE(nvs_emu_write_through(path.c_str()));
    EXPECT_STREQ(nvs_emu_through(), path.c_str());
    uint64_t before = nvs_emu_writes();
    uint8_t rec[4] = {0xA5, 0x5A, 0, 7};
    // Each write rewrites the whole file, so file and image match after a single write.
    nvs_emu_memcpy_to(10, rec, sizeof rec);
    EXPECT_EQ(file_bytes(path), image_now());
    nvs_emu_put_byte(4095, 0x11);
    EXPECT_EQ(file_bytes(path)[4095], 0x11);
    // Each call counts once, whatever its length.
    EXPECT_EQ(nvs_emu_writes(), before + 2);
    // The temporary used for the replace does not remain afterwards.
    EXPECT_FALSE(plat_file_exists((path + ".tmp").c_str()));
}

TEST_F(Nvs, FailedRenameKeepsTheOldFileAndReports)
{
    // A folder in the way of the file: the temporary file is written, the move fails.
    std::string path = dir / "kept";
    // A folder at the target path lets the temporary be written but not renamed over it.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    put_file(path + "/old", {1, 2, 3});
    nvs_emu_write_through(path.c_str());
    testing::internal::CaptureStderr();
    nvs_emu_put_byte(0, 0x42);
    // put_byte returns nothing, so the failure is reported on standard error with the kr5sim
    // prefix.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kr5sim: cannot replace " + path + "\n");
    EXPECT_EQ(file_bytes(path + "/old"), (std::vector<uint8_t>{1, 2, 3}));
    // The temporary keeps the new image after the failed move.
    EXPECT_EQ(file_bytes(path + ".tmp"), image_now());
    EXPECT_EQ(nvs_emu_get_byte(0), 0x42);   // memory keeps the new bytes
}

TEST_F(Nvs, UnwritableTemporaryFileIsReported)
{
    std::string path = dir / "no/such/folder.nvs";
    nvs_emu_write_through(path.c_str());
    testing::internal::CaptureStderr();
    nvs_emu_put_byte(1, 0);
    // Here the temporary itself cannot be created, so the message names the .tmp path.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kr5sim: cannot write " + path + ".tmp\n");
}

// The temporary beside the file is made afresh, private, never through a link: one left by a
// crash is replaced when it is a plain file of ours; anything else there is refused, untouched.
TEST_F(Nvs, TemporaryIsNeverWrittenThroughWhatIsInTheWay)
{
    std::string victim = dir / "victim";
    put_file(victim, {9, 9});
    // victim gets known bytes and mode 0644, so any write through a link to it would show.
    chmod(victim.c_str(), 0644);
    struct { const char *what; std::function<bool(const std::string &)> plant; bool ok; } cases[] = {
        {"nothing", [](const std::string &) { return true; }, true},
        {"a stale temporary", [](const std::string &t) { put_file(t, {1}); return chmod(t.c_str(), 0644) == 0; }, true},
        {"a link", [&](const std::string &t) { return symlink(victim.c_str(), t.c_str()) == 0; }, false},
        {"a dangling link", [&](const std::string &t) { return symlink((dir / "new").c_str(), t.c_str()) == 0; }, false},
        {"a folder", [](const std::string &t) { return mkdir(t.c_str(), 0700) == 0; }, false},
        {"another's file", [](const std::string &t) {
             put_file(t, {1});
             // Giving a file to another user needs root; without root the plant reports success
             // and the case is skipped below.
             return geteuid() != 0 || chown(t.c_str(), 65534, 65534) == 0;   // only root can plant it
         }, false},
    };
    int i = 0;
    for (auto &c : cases) {
        // Each case gets its own image name so its .tmp never meets the previous case's.
        std::string path = dir / ("image" + std::to_string(i++)).c_str(), tmp = path + ".tmp";
        ASSERT_TRUE(c.plant(tmp)) << c.what;
        if (!strcmp(c.what, "another's file") && geteuid() != 0) continue;
        char err[400] = "";
        EXPECT_EQ(nvs_emu_save(path.c_str(), err, sizeof err), c.ok) << c.what;
        EXPECT_EQ(file_bytes(victim), (std::vector<uint8_t>{9, 9})) << c.what;
        struct stat st;
        if (c.ok) {
            ASSERT_EQ(stat(path.c_str(), &st), 0) << c.what;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
            EXPECT_EQ(file_bytes(path), image_now()) << c.what;
            // After a good save the temporary is gone; lstat is used so a link there would also
            // count as present.
            EXPECT_NE(lstat(tmp.c_str(), &st), 0) << c.what;
        } else {
            EXPECT_EQ(std::string(err), "cannot write " + path + ": " + tmp +
                                            " is in the way (not a plain file of yours); remove it") << c.what;
            // A refused save leaves what was in the way, writes no final file and does not create
            // the dangling link's target new.
            EXPECT_EQ(lstat(tmp.c_str(), &st), 0) << c.what;   // left as it was
            EXPECT_NE(stat(path.c_str(), &st), 0) << c.what;
            EXPECT_NE(stat((dir / "new").c_str(), &st), 0) << c.what;
        }
    }

    // The write-through file the same way, with the reason on standard error.
    std::string path = dir / "through.nvs", tmp = path + ".tmp";
    // The write-through file's temporary goes through the same check.
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    nvs_emu_write_through(path.c_str());
    testing::internal::CaptureStderr();
    nvs_emu_put_byte(0, 0x42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kr5sim: cannot write " + path + ": " + tmp + " is in the way (not a plain file of yours); remove it\n");
    EXPECT_EQ(file_bytes(victim), (std::vector<uint8_t>{9, 9}));
}

TEST_F(Nvs, TooLongWriteThroughPathIsRefused)
{
    std::string path(1100, 'a');
    // 1100 characters is longer than the write-through path may be; the refusal leaves no path
    // set.
    EXPECT_FALSE(nvs_emu_write_through(path.c_str()));
    EXPECT_EQ(nvs_emu_through(), nullptr);
}

TEST_F(Nvs, WholeImageCopiesTakeTheCallersSize)
{
    struct { size_t size, copied; } cases[] = {{0, 0}, {1, 1}, {10, 10}, {4095, 4095}, {4096, 4096}, {5000, 4096}};
    for (auto &c : cases) {
        // The 16 extra 0x33 bytes show where copying stopped: it copies the size asked or the
        // whole image, whichever is less, so 5000 gives 4096.
        std::vector<uint8_t> buf(c.size + 16, 0x33);
        EXPECT_EQ(nvs_emu_image_read(buf.data(), c.size), c.copied) << c.size;
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xFF), (long)c.copied) << c.size;

        std::vector<uint8_t> in(c.size + 16, 0x00);
        nvs_emu_init(nullptr);
        // After writing zeros the image holds as many zeros as were copied, the rest still 0xFF.
        EXPECT_EQ(nvs_emu_image_write(in.data(), c.size), c.copied) << c.size;
        std::vector<uint8_t> img = image_now();
        EXPECT_EQ(std::count(img.begin(), img.end(), 0x00), (long)c.copied) << c.size;
        // Reset so the next case reads a blank image.
        nvs_emu_init(nullptr);
    }
}

TEST_F(Nvs, BytesBeyondTheImage)
{
    uint8_t buf[8];
    nvs_emu_put_byte(4092, 0x12);
    // Reading 8 bytes from 4092 takes 4092..4095 from the image and fills the 4 bytes past its end
    // with 0xFF.
    nvs_emu_memcpy_from(buf, 4092, 8);
    EXPECT_EQ(buf[0], 0x12);
    for (int i = 4; i < 8; i++) EXPECT_EQ(buf[i], 0xFF);
    uint64_t before = nvs_emu_writes();
    nvs_emu_put_byte(4096, 0);   // ignored, still a write
    uint8_t rec[8] = {};
    // A write straddling the end stores the 4 bytes inside and counts as one write.
    nvs_emu_memcpy_to(4092, rec, 8);
    EXPECT_EQ(nvs_emu_writes(), before + 2);
    EXPECT_EQ(nvs_emu_get_byte(4095), 0);
    EXPECT_EQ(nvs_emu_get_byte(4096), 0xFF);
    // Offsets past the end read 0xFF and do not wrap round to the start.
    EXPECT_EQ(nvs_emu_get_byte(0xFFFFFFFF), 0xFF);
}

TEST_F(Nvs, UnreadableName)
{
    EXPECT_STREQ(nvs_emu_unreadable(), "");
    nvs_emu_set_unreadable("kr5-unreadable-20260101-120000.bin");
    EXPECT_STREQ(nvs_emu_unreadable(), "kr5-unreadable-20260101-120000.bin");
    // A null name clears it back to the empty string.
    nvs_emu_set_unreadable(nullptr);
    EXPECT_STREQ(nvs_emu_unreadable(), "");
}

}  // namespace
