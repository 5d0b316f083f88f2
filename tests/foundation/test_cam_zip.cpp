// The ZIP reader and DEFLATE decoder on archives made by python3's zipfile, and on those
// archives with single fields changed to what a damaged or hostile file would hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/cam_zip.h"
#include "foundation/deflate_tables.h"
#include "py_peer.h"

namespace {

// Tests cam_zip_open, cam_zip_find, cam_zip_read and cam_inflate. make_archive has python3's
// zipfile write Member entries, stored or deflated, into a Scratch folder; the bytes are then
// opened, searched and read, or first changed in one field located through central, put32 and
// get32. read_member and open_error wrap one open and read and return the reader's message, so
// each case compares text. BitOut and FixedBlock build raw DEFLATE streams bit by bit for faults
// that zlib never writes, and python3's zlib both confirms the hand-made streams and supplies peer
// streams. CRC-32 is checked against known values and a bitwise loop.
struct Member {
    std::string name;
    std::string bytes;
    bool deflated;
};

// Repetitive vertex lines of about 40 bytes each that deflate well; lines sets the size.
std::string text_bytes(int lines)
{
    std::string s;
    for (int i = 0; i < lines; i++)
        s += "<vertex x=\"" + std::to_string(i * 0.5) + "\" y=\"" + std::to_string(i % 13) + "\" z=\"1.5\"/>\n";
    return s;
}

std::vector<Member> members()
{
    // 3000 top bytes of a linear congruential generator, close to incompressible, stored without
    // compression.
    std::string bin(3000, 0);
    uint32_t r = 5;
    for (char &c : bin) c = (char)((r = r * 1103515245u + 12345u) >> 24);
    // Member i becomes archive entry i, which the tests rely on (model 0, thumbnail 1,
    // [Content_Types].xml 4).
    return {
        {"3D/3dmodel.model", text_bytes(20000), true},
        {"Metadata/thumbnail.png", bin, false},
        {"empty.txt", "", true},
        {"small.txt", text_bytes(12), true},
        {"[Content_Types].xml", "<Types/>", false},
    };
}

// An archive of the members made by python3's zipfile, with a comment.
std::string make_archive(const Scratch &dir, const std::vector<Member> &ms, const char *extra_py = "")
{
    // Arguments pass through a shell in single quotes, so names and paths must not contain a
    // quote; each member adds its name, its method (8 deflated, 0 stored) and its path.
    std::string args = "'" + (dir / "out.zip") + "'";
    for (size_t i = 0; i < ms.size(); i++) {
        std::string path = dir / ("m" + std::to_string(i)).c_str();
        write_file(path, ms[i].bytes);
        args += " '" + ms[i].name + "' " + (ms[i].deflated ? "8 '" : "0 '") + path + "'";
    }
    int status = 0;
    // extra_py is appended inside the with block, so it needs four spaces of indent and runs after
    // the members are written and before the archive is closed.
    python(dir,
           std::string("import sys, zipfile\n"
                       "a = sys.argv[2:]\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.comment = b'made for the reader tests'\n"
                       "    for i in range(0, len(a), 3):\n"
                       "        z.write(a[i + 2], a[i], compress_type=int(a[i + 1]))\n") +
               extra_py,
           args, &status);
    EXPECT_EQ(status, 0);
    return read_file(dir / "out.zip");
}

// Offset of the central directory header of a name.
size_t central(const std::string &zip, const std::string &name)
{
    // Walks every central directory signature PK\1\2; the name length is the little-endian 16 bits
    // at offset 28, and the name starts at offset 46.
    for (size_t p = zip.find("PK\1\2"); p != std::string::npos; p = zip.find("PK\1\2", p + 1)) {
        size_t n = (uint8_t)zip[p + 28] | (uint8_t)zip[p + 29] << 8;
        if (zip.compare(p + 46, n, name) == 0 && n == name.size()) return p;
    }
    ADD_FAILURE() << name << " not in the directory";
    // Returns offset 0 after marking the test failed.
    return 0;
}

void put32(std::string &s, size_t at, uint32_t v)
{
    // Little-endian; the caller keeps at + 4 within s.
    for (int i = 0; i < 4; i++) s[at + i] = (char)(v >> (8 * i));
}

uint32_t get32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    // Four bytes little-endian, shifted in from the highest byte down.
    for (int i = 3; i >= 0; i--) v = v << 8 | (uint8_t)s[at + i];
    return v;
}

// Opens the bytes and reads one member: the bytes, or "" and the message.
std::string read_member(const std::string &zip, const char *name, std::string *msg, uint64_t limit = 0)
{
    cam_zip_t z;
    char m[300] = "";
    *msg = "";
    if (!cam_zip_open(&z, (const uint8_t *)zip.data(), zip.size(), m, sizeof m)) {
        *msg = m;
        return "";
    }
    // size starts non-zero, so a failed read must set it back to 0.
    uint64_t size = 77;
    // A limit of 0 sets no limit of the caller's own.
    uint8_t *b = cam_zip_read(&z, cam_zip_find(&z, name), &size, limit, m, sizeof m);
    std::string out;
    if (b) {
        // The reader puts a NUL one byte past the data.
        EXPECT_EQ(b[size], 0);
        out.assign((const char *)b, size);
        free(b);
    } else {
        EXPECT_EQ(size, 0u);
        *msg = m;
    }
    cam_zip_close(&z);
    return out;
}

std::string open_error(const std::string &zip)
{
    cam_zip_t z;
    char m[300] = "";
    if (cam_zip_open(&z, (const uint8_t *)zip.data(), zip.size(), m, sizeof m)) {
        cam_zip_close(&z);
        // "(opened)" makes a comparison with an expected error fail with a readable value.
        return "(opened)";
    }
    // On a failed open count is 0, and close is not called.
    EXPECT_EQ(z.count, 0);
    return m;
}

// LSB-first bits for a hand-made deflate stream; Huffman codes go most significant bit first.
struct BitOut {
    std::string s;
    // n counts the bits written so far: a new zero byte is added each time n reaches a multiple of
    // 8, and bit i of v goes to bit n % 8 of the last byte.
    int n = 0;
    void put(unsigned v, int bits)
    {
        for (int i = 0; i < bits; i++, n++) {
            if (n % 8 == 0) s += '\0';
            s.back() = (char)(s.back() | ((v >> i) & 1) << (n % 8));
        }
    }
    // code writes the top bit of c first, as DEFLATE stores Huffman codes: code(2, 2) writes 1
    // then 0, where put(2, 2) writes 0 then 1.
    void code(unsigned c, int len)
    {
        for (int i = len - 1; i >= 0; i--) put(c >> i & 1, 1);
    }
};

}  // namespace

TEST(CamZip, PythonArchivesListAndReadBackExactly)
{
    Scratch dir;
    auto ms = members();
    std::string zip = make_archive(dir, ms);
    cam_zip_t z;
    char msg[300] = "";
    // Open returns 1, and the entries come in directory order, matching the members.
    ASSERT_EQ(cam_zip_open(&z, (const uint8_t *)zip.data(), zip.size(), msg, sizeof msg), 1) << msg;
    ASSERT_EQ(z.count, (int)ms.size());
    for (size_t i = 0; i < ms.size(); i++) {
        EXPECT_STREQ(z.entries[i].name, ms[i].name.c_str());
        EXPECT_EQ(z.entries[i].method, ms[i].deflated ? 8 : 0);
        EXPECT_EQ(z.entries[i].size, ms[i].bytes.size());
        uint64_t size = 0;
        uint8_t *b = cam_zip_read(&z, (int)i, &size, 0, msg, sizeof msg);
        ASSERT_NE(b, nullptr) << msg;
        EXPECT_TRUE(std::string((const char *)b, size) == ms[i].bytes) << ms[i].name;
        free(b);
    }
    EXPECT_LT(z.entries[0].comp_size * 4, z.entries[0].size);   // it was really deflated
    cam_zip_close(&z);
    // Close empties the structure: count 0 and entries null.
    EXPECT_EQ(z.count, 0);
    EXPECT_EQ(z.entries, nullptr);
}

TEST(CamZip, NamesMatchIgnoringCaseAndOneLeadingSlash)
{
    Scratch dir;
    // The added entry '/rooted.txt' becomes index 5, after the five members.
    std::string zip = make_archive(dir, members(), "    z.writestr(zipfile.ZipInfo('/rooted.txt'), b'r')\n");
    cam_zip_t z;
    char msg[300];
    ASSERT_EQ(cam_zip_open(&z, (const uint8_t *)zip.data(), zip.size(), msg, sizeof msg), 1) << msg;
    ASSERT_STREQ(z.entries[5].name, "/rooted.txt");
    struct { const char *ask; int index; } cases[] = {
        {"Metadata/thumbnail.png", 1}, {"/metadata/THUMBNAIL.PNG", 1}, {"/3d/3DModel.model", 0},
        {"3D/3dmodel.model", 0}, {"//3D/3dmodel.model", -1}, {"3D/3dmodel.mode", -1}, {"3D/3dmodel.models", -1},
        {"[content_types].XML", 4}, {"", -1}, {"rooted.txt", 5}, {"/ROOTED.txt", 5},
    };
    // Both sides drop one leading slash and compare without case, so "rooted.txt" finds
    // "/rooted.txt" and "/metadata/THUMBNAIL.PNG" finds "Metadata/thumbnail.png". Two slashes, a
    // shorter or longer name and the empty name find nothing (-1).
    for (auto &c : cases) EXPECT_EQ(cam_zip_find(&z, c.ask), c.index) << c.ask;
    cam_zip_close(&z);
}

TEST(CamZip, Zip64EndRecordsAreRead)
{
    // More than 65,535 entries: zipfile writes the ZIP64 end record and its locator.
    Scratch dir;
    std::string zip = make_archive(dir, {{"first.txt", text_bytes(50), true}},
                                   "    for i in range(70000): z.writestr('e/%d' % i, b'')\n");
    cam_zip_t z;
    char msg[300] = "";
    ASSERT_EQ(cam_zip_open(&z, (const uint8_t *)zip.data(), zip.size(), msg, sizeof msg), 1) << msg;
    // 70,000 empty entries plus first.txt; e/69999 is the last one, index 70000.
    EXPECT_EQ(z.count, 70001);
    EXPECT_EQ(cam_zip_find(&z, "e/69999"), 70000);
    uint64_t size;
    uint8_t *b = cam_zip_read(&z, 0, &size, 0, msg, sizeof msg);
    ASSERT_NE(b, nullptr) << msg;
    EXPECT_TRUE(std::string((const char *)b, size) == text_bytes(50));
    free(b);
    cam_zip_close(&z);

    // The locator pointing past the end.
    size_t end = zip.rfind("PK\5\6");
    // The ZIP64 locator is the 20 bytes before the end record, and its signature reads 0x07064b50
    // little-endian. The low four bytes of its offset field at +8 are set to point 100 bytes past
    // the file.
    ASSERT_EQ(get32(zip, end - 20), 0x07064b50u);
    put32(zip, end - 20 + 8, (uint32_t)zip.size() + 100);
    EXPECT_EQ(open_error(zip), "zip: a ZIP64 end record that is not where its locator says");
}

TEST(CamZip, Zip64ExtraFieldGivesSizesAndOffset)
{
    // zipfile uses the extra field only past 4 GiB; here one member's directory entry is moved
    // to it by hand: 0xFFFFFFFF in all three places and the values in an id-1 block.
    Scratch dir;
    std::string zip = make_archive(dir, {{"a.txt", text_bytes(40), true}});
    // csize, usize and off are the compressed size (+20), the size (+24) and the local header
    // offset (+42) from a.txt's directory entry; the extra field length at +30 must be 0, so the
    // blocks inserted below are the only ones.
    size_t c = central(zip, "a.txt");
    uint32_t csize = get32(zip, c + 20), usize = get32(zip, c + 24), off = get32(zip, c + 42);
    size_t extra_len = (uint8_t)zip[c + 30] | (uint8_t)zip[c + 31] << 8;
    ASSERT_EQ(extra_len, 0u);
    std::string block("\1\0\x1c\0", 4);   // id 1, 28 bytes: three values and a disk number
    std::string vals(28, '\0');
    // Inside the block the values go in the order size, compressed size, offset, 8 bytes each,
    // with the 4-byte disk number last, left at 0.
    put32(vals, 0, usize);
    put32(vals, 8, csize);
    put32(vals, 16, off);
    block += vals;
    std::string unknown("\x99\x99\2\0xy", 6);   // another block first, skipped
    // 0xFFFFFFFF in all three fields sends the reader to the ZIP64 block for each value.
    put32(zip, c + 20, 0xFFFFFFFFu);
    put32(zip, c + 24, 0xFFFFFFFFu);
    put32(zip, c + 42, 0xFFFFFFFFu);
    // Only the low byte of the extra length is set, since the 38 bytes fit in one byte.
    zip[c + 30] = (char)(unknown.size() + block.size());
    // The blocks go right after the 5-byte name, where the extra field starts.
    zip.insert(c + 46 + 5, unknown + block);
    size_t end = zip.rfind("PK\5\6");
    // The end record's directory size at +12 grows by the 38 inserted bytes; the directory offset
    // stays, since the insert lies inside the directory.
    put32(zip, end + 12, get32(zip, end + 12) + (uint32_t)(unknown.size() + block.size()));
    std::string msg;
    EXPECT_TRUE(read_member(zip, "a.txt", &msg) == text_bytes(40)) << msg;
}

TEST(CamZip, EmptyEndRecordIsAnArchiveWithoutEntries)
{
    // A bare 22-byte end record, the signature and 18 zero bytes, is the smallest archive: no
    // entries and no comment.
    std::string zip("PK\5\6", 4);
    zip.append(18, '\0');
    cam_zip_t z;
    char msg[300] = "";
    ASSERT_EQ(cam_zip_open(&z, (const uint8_t *)zip.data(), zip.size(), msg, sizeof msg), 1) << msg;
    EXPECT_EQ(z.count, 0);
    EXPECT_EQ(cam_zip_find(&z, "x"), -1);
    uint64_t size = 5;
    // Reading index 0 of an empty archive fails with "no such entry".
    EXPECT_EQ(cam_zip_read(&z, 0, &size, 0, msg, sizeof msg), nullptr);
    EXPECT_STREQ(msg, "zip: no such entry");
    cam_zip_close(&z);
}

TEST(CamZip, DamagedArchivesAreRefusedWithTheirReason)
{
    Scratch dir;
    std::string good = make_archive(dir, members());
    size_t end = good.rfind("PK\5\6");
    // 21 bytes is one short of the 22-byte end record; the other cases are copies of good, each
    // changed in one field below.
    struct { const char *what; std::string zip; const char *error; } cases[] = {
        {"8 bytes", good.substr(0, 8), "zip: 8 bytes - too short for an archive"},
        {"21 bytes", good.substr(good.size() - 21), "zip: 21 bytes - too short for an archive"},
        {"comment one too long", good, "zip: no end of central directory - not a ZIP archive (a 3MF file is one), or cut short"},
        {"cut short", good.substr(0, good.size() - 3), "zip: no end of central directory - not a ZIP archive (a 3MF file is one), or cut short"},
        {"directory past the end", good, "zip: a central directory past the end of the file (5 entries at 4000000000)"},
        {"entry damaged", good, "zip: central directory entry 0 is damaged"},
    };
    // The comment length at +20 is raised by one, so the comment would run past the end of the
    // file.
    cases[2].zip[end + 20] = (char)(cases[2].zip[end + 20] + 1);
    // The directory offset at +16 is set to 4000000000, past the file.
    put32(cases[4].zip, end + 16, 4000000000u);
    // The second byte of the entry's signature is changed, so entry 0 no longer starts with
    // PK\1\2.
    cases[5].zip[central(good, "3D/3dmodel.model") + 1] = 'Q';
    for (auto &c : cases) EXPECT_EQ(open_error(c.zip), c.error) << c.what;
}

TEST(CamZip, UnreadableMembersAreRefusedWithTheirReason)
{
    Scratch dir;
    auto ms = members();
    std::string good = make_archive(dir, ms);
    const std::string model = "3D/3dmodel.model", thumb = "Metadata/thumbnail.png";
    size_t cm = central(good, model), ct = central(good, thumb);
    uint32_t model_size = get32(good, cm + 24), model_csize = get32(good, cm + 20);
    // Fields changed below, in the thumbnail's (ct) or the model's (cm) directory entry: size at
    // +24, compressed size at +20, CRC at +16, method at +10, flags at +8 and local header offset
    // at +42.
    struct { const char *what; std::string zip; std::string name; std::string error; } cases[] = {
        {"stored sizes differ", good, thumb, "zip: Metadata/thumbnail.png would be 3001 bytes - too large"},
        {"method 12", good, thumb, "zip: Metadata/thumbnail.png is compressed with method 12 - only stored (0) and deflated (8) are read"},
        {"encrypted", good, thumb, "zip: Metadata/thumbnail.png is encrypted"},
        {"one byte more", good, model, "zip: 3D/3dmodel.model: inflate: more data than the archive says (at byte "},
        {"one byte fewer", good, model, "zip: 3D/3dmodel.model: inflate: less data than the archive says (at byte "},
        {"crc", good, model, "zip: 3D/3dmodel.model is damaged (its CRC-32 does not match)"},
        {"local header moved", good, model, "zip: 3D/3dmodel.model's local header is not where the directory says"},
        {"data past the end", good, model, "zip: 3D/3dmodel.model's data runs past the end of the file"},
        {"over 1 GiB", good, model, "zip: 3D/3dmodel.model would be 1073741825 bytes - too large"},
        {"more than deflate expands", good, model,
         "zip: 3D/3dmodel.model would be " + std::to_string(1032ull * model_csize + 1033) + " bytes - too large"},
    };
    // A stored member claiming 3001 bytes while it holds 3000 is refused as too large.
    put32(cases[0].zip, ct + 24, 3001);
    cases[1].zip[ct + 10] = 12;
    // Bit 0 of the flags marks the member as encrypted.
    cases[2].zip[ct + 8] |= 1;
    // A size one byte short means the stream yields more than claimed; one byte long means it
    // yields less.
    put32(cases[3].zip, cm + 24, model_size - 1);
    put32(cases[4].zip, cm + 24, model_size + 1);
    // One CRC bit flipped: the data decode, but the check fails.
    put32(cases[5].zip, cm + 16, get32(good, cm + 16) ^ 4);
    put32(cases[6].zip, cm + 42, get32(good, cm + 42) + 1);
    // A compressed size as large as the whole file runs past its end.
    put32(cases[7].zip, cm + 20, (uint32_t)good.size());
    // (1 << 30) + 1 = 1073741825, one byte over 1 GiB.
    put32(cases[8].zip, cm + 24, (1u << 30) + 1);
    // A claim of 1032 bytes per compressed byte plus 1033 is refused before inflating, beyond what
    // a DEFLATE stream of that length can expand to.
    put32(cases[9].zip, cm + 24, 1032 * model_csize + 1033);
    for (auto &c : cases) {
        std::string msg;
        EXPECT_EQ(read_member(c.zip, c.name.c_str(), &msg), "") << c.what;
        // Messages are compared as prefixes, because inflate messages end with a position.
        EXPECT_EQ(msg.substr(0, c.error.size()), c.error) << c.what;
    }
    // The caller's limit: the exact size passes, one byte less refuses before reading.
    std::string msg;
    // The limit equal to the size passes; one byte less refuses and reports the member's size.
    EXPECT_TRUE(read_member(good, model.c_str(), &msg, model_size) == ms[0].bytes) << msg;
    read_member(good, model.c_str(), &msg, model_size - 1);
    EXPECT_EQ(msg, "zip: 3D/3dmodel.model would be " + std::to_string(model_size) + " bytes - too large");
}

TEST(CamZip, MemberTooLargeForMemoryIsRefused)
{
    // A deflated member whose claim DEFLATE could reach, but memory cannot hold.
    Scratch dir;
    std::string bin(600000, 0);
    uint32_t r = 9;
    for (char &c : bin) c = (char)((r = r * 1103515245u + 12345u) >> 24);
    std::string zip = make_archive(dir, {{"noise.bin", bin, true}});
    // The claim of 500,000,000 bytes is below 1 GiB and below 1032 times the compressed size, so
    // only the allocation can fail.
    put32(zip, central(zip, "noise.bin") + 24, 500000000u);
    std::string msg;
    {
        // The address space is capped at 16 MiB while cap is in scope; if the cap cannot be
        // applied, the test is skipped.
        AddressCap cap(16 << 20);
        if (!cap.set) GTEST_SKIP() << "cannot cap the address space";
        EXPECT_EQ(read_member(zip, "noise.bin", &msg), "");
    }
    // msg is checked after the cap is lifted.
    EXPECT_EQ(msg, "zip: out of memory for noise.bin (500000000 bytes)");
}

TEST(CamZip, AFlippedByteNeverGivesData)
{
    Scratch dir;
    std::string good = make_archive(dir, {{"s.txt", text_bytes(30), true}});
    size_t c = central(good, "s.txt");
    // The deflate data start 30 bytes after the local header offset, plus the 5-byte name; this
    // assumes no local extra field.
    size_t start = get32(good, c + 42) + 30 + 5, csize = get32(good, c + 20);
    // The last byte may end in padding bits that no decoder reads.
    for (size_t i = start; i + 1 < start + csize; i++) {
        // The low and the high bit of each byte in turn; each damaged copy must fail with an
        // inflate message or a CRC mismatch and never return data.
        for (int bit : {0x01, 0x80}) {
            std::string bad = good, msg;
            bad[i] = (char)(bad[i] ^ bit);
            EXPECT_EQ(read_member(bad, "s.txt", &msg), "") << "byte " << i;
            bool named = msg.rfind("zip: s.txt: inflate: ", 0) == 0 ||
                         msg == "zip: s.txt is damaged (its CRC-32 does not match)";
            EXPECT_TRUE(named) << msg;
        }
    }
}

TEST(CamInflate, SingleDistanceCodeOfLengthOneDecodes)
{
    // "aaaa": literal 'a', then length 3 at distance 1. Literal/length code: 'a' 1 bit, end and
    // length-3 2 bits; one distance code of 1 bit; code-length code: 18 1 bit, 1 and 2 2 bits.
    BitOut b;
    // Header: final block, dynamic type 2, HLIT 258 (257 + 1), HDIST 1, HCLEN 18.
    b.put(1, 1);
    b.put(2, 2);
    b.put(258 - 257, 5);
    b.put(1 - 1, 5);
    b.put(18 - 4, 4);
    // Code-length code lengths in DEFLATE's fixed order 16, 17, 18, 0, 8, ...: position 2 is
    // symbol 18, position 15 is symbol 2 and position 17 is symbol 1, giving the canonical codes
    // 18 = 0, 1 = 10 and 2 = 11.
    const int cl_order_lens[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (int l : cl_order_lens) b.put((unsigned)l, 3);
    // zeros(n) sends symbol 18 with n - 11 in 7 bits, a run of 11 to 138 zero lengths.
    auto zeros = [&](int n) { b.code(0, 1), b.put((unsigned)(n - 11), 7); };
    // Worked: 97 zeros, 'a' (97), then 138 + 20 = 158 zeros for 98 to 255, then 256 and 257, which
    // makes the 258 literal/length lengths HLIT promised.
    zeros(97);
    b.code(2, 2);   // 'a': length 1
    zeros(138);
    zeros(20);
    b.code(3, 2), b.code(3, 2);   // 256 and 257: length 2
    b.code(2, 2);                 // distance code 0: length 1
    // Data codes: 'a' = 0, 256 = 10, 257 = 11, and the one distance code is 0.
    b.code(0, 1);                 // 'a'
    b.code(3, 2);                 // length 3
    b.code(0, 1);                 // distance 1
    b.code(2, 2);                 // end of block
    char out[4], msg[200] = "";
    ASSERT_EQ(cam_inflate((const uint8_t *)b.s.data(), b.s.size(), (uint8_t *)out, 4, msg, sizeof msg), 1) << msg;
    EXPECT_EQ(std::string(out, 4), "aaaa");
    Scratch dir;
    write_file(dir / "raw", b.s);
    // python3's zlib with wbits -15 reads the same raw stream, which shows it is valid DEFLATE.
    EXPECT_EQ(python(dir, "import sys, zlib\nprint(zlib.decompress(open(sys.argv[1], 'rb').read(), -15).decode())\n",
                     "'" + (dir / "raw") + "'"),
              "aaaa\n");
}

// A block with no distance code at all holds literals only, as encoders other than zlib write.
TEST(CamInflate, BlockWithoutDistanceCodesDecodesItsLiterals)
{
    // Literal/length code: 'a' and end of block, 1 bit each; one distance code length, 0.
    // Code-length code: 18 1 bit, 0 and 1 2 bits.
    BitOut b;
    // Final, dynamic, HLIT 257, HDIST 1, HCLEN 18; the code-length code is 18 = 0, 0 = 10, 1 = 11.
    b.put(1, 1), b.put(2, 2), b.put(0, 5), b.put(0, 5), b.put(18 - 4, 4);
    const int cl_order_lens[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (int l : cl_order_lens) b.put((unsigned)l, 3);
    auto zeros = [&](int n) { b.code(0, 1), b.put((unsigned)(n - 11), 7); };
    zeros(97);
    b.code(3, 2);   // 'a': length 1
    zeros(138);
    zeros(20);
    b.code(3, 2);   // 256: length 1
    b.code(2, 2);   // the one distance code: length 0
    // Data: four 'a' as code 0, then the end of block as code 1.
    for (int i = 0; i < 4; i++) b.code(0, 1);
    b.code(1, 1);
    const std::string &s = b.s;
    char out[4], msg[200] = "";
    ASSERT_EQ(cam_inflate((const uint8_t *)s.data(), s.size(), (uint8_t *)out, 4, msg, sizeof msg), 1) << msg;
    EXPECT_EQ(std::string(out, 4), "aaaa");
    Scratch dir;
    write_file(dir / "raw", s);
    EXPECT_EQ(python(dir, "import sys, zlib\nprint(zlib.decompress(open(sys.argv[1], 'rb').read(), -15).decode())\n",
                     "'" + (dir / "raw") + "'"),
              "aaaa\n");
}

TEST(CamInflate, BadStreamsSayWhy)
{
    // Each message ends with the input bytes used out of the total. The output size passed is the
    // exact size expected, so a stored block of 3 bytes with room 2 has too much data, and 1 byte
    // with room 2 too little.
    struct { const char *what; std::string in; size_t out; const char *error; } cases[] = {
        {"nothing", "", 1, "inflate: the data ends before its last block (at byte 0 of 0)"},
        {"type 3", "\x07", 1, "inflate: a block of an unknown type (at byte 1 of 1)"},
        {"stored, complement wrong", std::string("\x01\x02\x00\x00\x00", 5), 2,
         "inflate: a stored block's length and its complement do not match (at byte 5 of 5)"},
        {"stored, cut", std::string("\x01\x05\x00\xFA\xFF" "ab", 7), 5, "inflate: the data ends inside a block (at byte 5 of 7)"},
        {"stored, too long", std::string("\x01\x03\x00\xFC\xFF" "abc", 8), 2,
         "inflate: more data than the archive says (at byte 5 of 8)"},
        {"stored, too short", std::string("\x01\x01\x00\xFE\xFF" "a", 6), 2,
         "inflate: less data than the archive says (at byte 6 of 6)"},
        {"not final, then nothing", std::string("\x00\x00\x00\xFF\xFF", 5), 0,
         "inflate: the data ends before its last block (at byte 5 of 5)"},
        {"distance before the start", std::string("\x03\x02", 2), 3,   // fixed: length 3 at distance 1, first
         "inflate: a distance back past the start (at byte 2 of 2)"},
    };
    for (auto &c : cases) {
        // One spare byte beyond the size passed, so even size 0 has a buffer.
        std::vector<uint8_t> out(c.out + 1);
        char msg[200] = "";
        EXPECT_EQ(cam_inflate((const uint8_t *)c.in.data(), c.in.size(), out.data(), c.out, msg, sizeof msg), 0)
            << c.what;
        EXPECT_STREQ(msg, c.error) << c.what;
    }
}

TEST(CamInflate, BadCodesSayWhy)
{
    // Hand-made blocks, each wrong in one way. Code-length codes used below: {18: 0, 1: 10,
    // 2: 11} (lengths 1, 2, 2), {0: 0, 16: 1} and {0: 0, 18: 1} (lengths 1, 1).
    auto fixed = [](BitOut &b) { b.put(1, 1), b.put(1, 2); };
    // Writes a dynamic block's header: the final bit, type 2, HLIT - 257, HDIST - 1, the number of
    // code-length lengths less 4, and each length in 3 bits.
    auto dynamic = [](BitOut &b, int hlit, int hdist, std::vector<int> cl) {
        b.put(1, 1), b.put(2, 2), b.put((unsigned)(hlit - 257), 5), b.put((unsigned)(hdist - 1), 5);
        b.put((unsigned)(cl.size() - 4), 4);
        for (int l : cl) b.put((unsigned)l, 3);
    };
    const std::vector<int> cl_18_1_2 = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    struct { const char *error; BitOut b; } cases[7] = {
        {"a length code out of range", {}}, {"a distance code out of range", {}},
        {"a block with too many codes", {}}, {"a block whose code lengths' code is incomplete", {}},
        {"a repeat with nothing before it", {}}, {"a block without an end code", {}},
        {"a block whose literal code is incomplete", {}},
    };
    // In the fixed code, 280 to 287 are 8-bit codes from 0xC0, so 0xC6 is 286, which no block may
    // use.
    fixed(cases[0].b), cases[0].b.code(0xC6, 8);                                      // symbol 286
    // A literal, then symbol 257 (1 in 7 bits), then distance code 30, past the codes 0 to 29.
    fixed(cases[1].b), cases[1].b.code(0x91, 8), cases[1].b.code(1, 7), cases[1].b.code(30, 5);
    // HLIT 288 exceeds the 286 literal/length codes.
    dynamic(cases[2].b, 288, 1, {0, 0, 0, 0});
    dynamic(cases[3].b, 257, 1, {1, 0, 0, 0});                                        // one code of 1 bit
    // 16 and 0 get 1 bit each (16 = 1), and the first length sent is 16, a repeat with nothing to
    // repeat.
    dynamic(cases[4].b, 257, 1, {1, 0, 0, 1}), cases[4].b.code(1, 1);                 // 16 first
    // 0 and 18 get 1 bit each (18 = 1); two runs of 138 and 120 zeros fill all 258 lengths, so
    // code 256 gets none.
    dynamic(cases[5].b, 257, 1, {0, 0, 1, 1});
    cases[5].b.code(1, 1), cases[5].b.put(127, 7), cases[5].b.code(1, 1), cases[5].b.put(109, 7);
    // 'a' of length 2 and end of block of length 1: three quarters of a code, two codes.
    BitOut &b = cases[6].b;
    dynamic(b, 257, 1, cl_18_1_2);
    // Worked: 97 zeros, 'a' of length 2, 138 + 20 zeros up to 255, then 256 of length 1 and the
    // distance code of length 1.
    b.code(0, 1), b.put(86, 7), b.code(3, 2), b.code(0, 1), b.put(127, 7), b.code(0, 1), b.put(9, 7);
    b.code(2, 2), b.code(2, 2);
    for (auto &c : cases) {
        uint8_t out[16];
        char msg[200] = "";
        c.b.put(0, 16);   // room, so that no case runs out of input
        EXPECT_EQ(cam_inflate((const uint8_t *)c.b.s.data(), c.b.s.size(), out, sizeof out, msg, sizeof msg), 0);
        // Only the start of the message is compared, because the position varies.
        EXPECT_EQ(std::string(msg).rfind(std::string("inflate: ") + c.error + " (at byte ", 0), 0u) << msg;
    }
}

namespace {

// A final block of the fixed code, written symbol by symbol.
struct FixedBlock {
    BitOut b;
    // The final bit and the fixed type 1.
    FixedBlock() { b.put(1, 1), b.put(1, 2); }
    void sym(int s)
    {
        // Fixed Huffman code: 0-143 in 8 bits from 0x30, 144-255 in 9 bits from 0x190, 256-279 in
        // 7 bits from 0, and 280-287 in 8 bits from 0xC0.
        if (s < 144) b.code((unsigned)(0x30 + s), 8);
        else if (s < 256) b.code((unsigned)(0x190 + s - 144), 9);
        else if (s < 280) b.code((unsigned)(s - 256), 7);
        else b.code((unsigned)(0xC0 + s - 280), 8);
    }
    void match(int len, int dist)
    {
        // Takes the highest length code whose base is not above len and sends the rest in its
        // extra bits, which relies on len_base rising with k; distance codes are fixed 5-bit codes
        // with their own extra bits.
        int k = 28;
        while (deflate::len_base[k] > len) k--;
        sym(257 + k);
        b.put((unsigned)(len - deflate::len_base[k]), deflate::len_extra[k]);
        k = 29;
        while (deflate::dist_base[k] > dist) k--;
        b.code((unsigned)k, 5);
        b.put((unsigned)(dist - deflate::dist_base[k]), deflate::dist_extra[k]);
    }
};

}  // namespace

// Matches of every short distance and of lengths around each copy width, overlapping their own
// output, far from both ends and near the end of an exactly sized output.
TEST(CamInflate, OverlappingMatchesCopyExactly)
{
    FixedBlock f;
    std::string want;
    uint32_t r = 3;
    // 40 pseudo-random literals give the matches varied bytes to copy.
    for (int i = 0; i < 40; i++) {
        char c = (char)((r = r * 1103515245u + 12345u) >> 24);
        f.sym((uint8_t)c);
        want += c;
    }
    for (int d = 1; d <= 40; d++)
        for (int len : {3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 100, 257, 258}) {
            f.match(len, d);
            // want grows one byte at a time from d back, so a distance shorter than the length
            // repeats bytes just copied: "x" followed by length 3 at distance 1 becomes "xxxx".
            for (int i = 0; i < len; i++) want += want[want.size() - (size_t)d];
            f.sym('a' + d % 26);
            want += (char)('a' + d % 26);
        }
    f.sym(256);
    // The output is sized exactly, so the last bytes written fill its final byte.
    std::vector<uint8_t> out(want.size());
    char msg[200] = "";
    ASSERT_EQ(cam_inflate((const uint8_t *)f.b.s.data(), f.b.s.size(), out.data(), out.size(), msg, sizeof msg), 1)
        << msg;
    EXPECT_EQ(std::string(out.begin(), out.end()), want);
}

// The same faults deep inside a long block, with input and output to spare, say what they say at
// the start of one and where they are.
TEST(CamInflate, FaultsInsideALongBlockSayWhyAndWhere)
{
    // 400 literals of 8 bits after the 3-bit header end at bit 3203.
    struct { const char *what; void (*tail)(FixedBlock &); const char *error; } cases[] = {
        {"symbol 286", [](FixedBlock &f) { f.sym(286); },
         "inflate: a length code out of range (at byte 402 of 434)"},
        {"distance code 30", [](FixedBlock &f) { f.sym(257), f.b.code(30, 5); },
         "inflate: a distance code out of range (at byte 402 of 434)"},
        {"one back past the start", [](FixedBlock &f) { f.match(3, 401); },
         "inflate: a distance back past the start (at byte 403 of 434)"},
        {"a long match past the end", [](FixedBlock &f) { f.match(258, 1), f.match(258, 1); },
         "inflate: more data than the archive says (at byte 404 of 434)"},
    };
    for (auto &c : cases) {
        FixedBlock f;
        // 400 literals 'a' of 8 bits each put the fault just past byte 400, with 800 bytes of
        // output room.
        for (int i = 0; i < 400; i++) f.sym('a');
        // Distance 401 reaches one byte before the first literal; two matches of 258 after 400
        // literals would make 916 bytes, more than 800.
        c.tail(f);
        while (f.b.s.size() < 434) f.b.put(0, 8);
        std::vector<uint8_t> out(800);
        char msg[200] = "";
        EXPECT_EQ(cam_inflate((const uint8_t *)f.b.s.data(), f.b.s.size(), out.data(), out.size(), msg, sizeof msg),
                  0)
            << c.what;
        EXPECT_STREQ(msg, c.error) << c.what;
    }
}

// Raw streams from python3's zlib in fixed, dynamic and Huffman-only blocks, over text, runs,
// short overlapping repeats and skewed bytes whose rare values get codes of up to 15 bits. Each
// decodes whole; each input cut short and each output one byte too small at any point is refused,
// and the output buffer is sized exactly, so a write past it shows under the sanitizers.
TEST(CamInflate, PeerStreamsDecodeWholeAndRefuseEveryCut)
{
    // Test data: vertex text, a run of 700 'x', 600 bytes drawn from "ab\ncd" in short repeating
    // patterns, then 3000 skewed bytes with a random byte after every seventh.
    std::string raw = text_bytes(60) + std::string(700, 'x');
    for (int i = 0; i < 600; i++) raw += "ab\ncd"[i % 3 + (i / 90) % 3];
    uint32_t r = 11;
    for (int i = 0; i < 3000; i++) {
        r = r * 1103515245u + 12345u;
        // r >> 8 has at most 24 bits, so the leading-zero count runs from 8 to 31, each value
        // about half as likely as the one before; | 1 keeps the argument non-zero, where
        // __builtin_clz is undefined.
        raw += (char)__builtin_clz((r >> 8) | 1u);   // value k has odds near 2^-k
        if (i % 7 == 0) raw += (char)(r >> 24);
    }
    Scratch dir;
    write_file(dir / "raw", raw);
    const char *modes[] = {"level=6", "level=9, strategy=zlib.Z_FIXED", "level=1, strategy=zlib.Z_HUFFMAN_ONLY",
                           "level=9"};
    // For each mode the script writes raw0 to raw3 with wbits -15, raw DEFLATE without a zlib
    // header.
    std::string script = "import sys, zlib\nd = open(sys.argv[1], 'rb').read()\n";
    for (int i = 0; i < 4; i++)
        script += std::string("c = zlib.compressobj(") + modes[i] + ", wbits=-15)\n"
                  "open(sys.argv[1] + '" + std::to_string(i) + "', 'wb').write(c.compress(d) + c.flush())\n";
    int status = 0;
    python(dir, script, "'" + (dir / "raw") + "'", &status);
    ASSERT_EQ(status, 0);
    for (int i = 0; i < 4; i++) {
        const char *mode = modes[i];
        std::string z = read_file(dir / ("raw" + std::to_string(i)).c_str());
        ASSERT_FALSE(z.empty()) << mode;
        const uint8_t *in = (const uint8_t *)z.data();
        char msg[200] = "";
        std::vector<uint8_t> out(raw.size());
        ASSERT_EQ(cam_inflate(in, z.size(), out.data(), out.size(), msg, sizeof msg), 1) << mode << ": " << msg;
        EXPECT_EQ(std::string(out.begin(), out.end()), raw) << mode;
        int wrong = 0;
        // Every input cut short, from 0 bytes to one less than the whole, must fail; any success
        // counts as wrong.
        for (size_t n = 0; n < z.size(); n++) {
            std::vector<uint8_t> o(raw.size());
            wrong += cam_inflate(in, n, o.data(), o.size(), msg, sizeof msg) != 0;
        }
        // Every output size below the exact one must fail as well.
        for (size_t n = 0; n < raw.size(); n++) {
            std::vector<uint8_t> o(n);
            wrong += cam_inflate(in, z.size(), o.data(), n, msg, sizeof msg) != 0;
        }
        EXPECT_EQ(wrong, 0) << mode;
    }
}

TEST(CamCrc32, KnownValues)
{
    // The CRC-32 of nothing is 0; 0xCBF43926 is the standard check value of "123456789".
    EXPECT_EQ(cam_crc32(nullptr, 0), 0u);
    EXPECT_EQ(cam_crc32((const uint8_t *)"123456789", 9), 0xCBF43926u);
    // 0xAE426082 is the well-known CRC of PNG's IEND chunk type.
    EXPECT_EQ(cam_crc32((const uint8_t *)"IEND", 4), 0xAE426082u);
}

// Every length and start against the definition, a bit at a time.
TEST(CamCrc32, AnyLengthAndAlignmentMatchesTheBitwiseSum)
{
    std::vector<uint8_t> bytes(300);
    uint32_t r = 9;
    for (uint8_t &b : bytes) b = (uint8_t)((r = r * 1103515245u + 12345u) >> 24);
    // Starts 0 to 8 cover every byte alignment, and lengths run to the end of the 300 bytes.
    for (size_t start = 0; start < 9; start++)
        for (size_t len = 0; start + len <= bytes.size(); len++) {
            // Reference: reflected CRC-32 starting from all ones, shifted bit by bit with
            // polynomial 0xEDB88320 and inverted at the end.
            uint32_t c = 0xFFFFFFFFu;
            for (size_t i = start; i < start + len; i++) {
                c ^= bytes[i];
                for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            ASSERT_EQ(cam_crc32(bytes.data() + start, len), ~c) << start << " " << len;
        }
}
