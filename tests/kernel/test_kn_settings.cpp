// Settings table and values: validation, rewrites, cross-setting effects, defaults and repair.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "kn_settings.h"
#include "test_board.h"

static double get_of(kn_kernel *k, uint32_t n)
{
    // v starts at NaN and the found flag is ignored, so a caller gets NaN whenever kn_setting
    // leaves v unwritten.
    double v = NAN;
    kn_setting(k, n, &v);
    return v;
}

struct KernelSettings : ::testing::Test {
    test_board b;
    kn_kernel *k = b.k;
    void SetUp() override { b.start(); }
    double get(uint32_t n)
    {
        double v = NAN;
        EXPECT_TRUE(kn_setting(k, n, &v)) << n;
        return v;
    }
    std::string text(uint32_t n)
    {
        // kn_setting_find fills axis for per-axis rows; kn_setting_value needs it to choose the
        // right element.
        uint8_t axis;
        const kn_setting_def *row = kn_setting_find(k, n, &axis);
        if (!row) return "<none>";
        char buf[64];
        kn_setting_value(k, row, axis, buf);
        return buf;
    }
};

TEST_F(KernelSettings, TableIsInListingOrder)
{
    // A strictly rising order also rules out duplicate numbers; the last row must be 1030.
    for (int i = 1; i < KN_SETTING_ROWS; i++)
        EXPECT_LT(kn_setting_defs[i - 1].number, kn_setting_defs[i].number) << i;
    EXPECT_EQ(kn_setting_defs[KN_SETTING_ROWS - 1].number, 1030);
}

// Each case starts from defaults on the KR-5 board (three axes, VFD spindle).
TEST_F(KernelSettings, ValueChecks)
{
    // code is the expected return of kn_setting_set (0 means accepted), and reads is the value
    // afterwards; a NaN in reads means the setting must not be found at all. For example, $1=25.5
    // returns 2 and leaves 25, while $1=7x is taken as 7.
    struct { uint32_t n; const char *value; uint32_t code; double reads; } cases[] = {
        {1, "25.000", 0, 25},      {1, "25.5", 2, 25},         {1, "+7", 0, 7},
        {1, "7x", 0, 7},           {1, " 12", 0, 12},          {1, "abc", 2, 25},
        {1, "4294967296", 2, 25},  {1, "65536", 52, 25},       {11, "0.01mm", 0, 0.01f},
        {0, "1.9", 52, 5},         {0, "2.0", 0, 2},           {392, "0", 0, 0},
        {392, "0.2", 52, 4},       {392, "61", 52, 4},         {29, "-1", 4, 0},
        {29, "20", 0, 20},         {58, "-200", 0, -200},      {58, "-100001", 52, -5},
        {41, "3", 0, 7},           {41, "2", 0, 0},            {103, "1", 53, NAN},
        {999, "1", 53, NAN},       {20, "1", 10, 0},           {40, "1", 10, 0},
        {32, "1", 17, 0},          {32, "2", 0, 2},            {32, "3", 52, 0},
        {43, "0", 52, 1},          {43, "129", 52, 1},         {481, "0", 0, 0},
        {481, "50", 52, 0},        {481, "100", 0, 100},       {13, "2", 52, 0},
        {2, "8", 52, 0},           {2, "7", 0, 7},             {10, "16384", 52, 511},
        {10, "16383", 0, 16383},   {374, "6", 52, 3},          {374, "5", 0, 5},
        {460, "256", 52, 1},       {100, "0", 52, 250},        {100, "-5", 4, 250},
        {1020, "0.6", 52, 0.1f},   {1010, "14", 52, 100},      {14, "1023", 0, 1023},
        {14, "1024", 52, 0},       {9, "1", 53, NAN},          {22, "3.00", 0, 3},
        {22, "3.01", 2, 0},
        // a subnormal float is 0 to the controller's floating-point unit
        {100, "0.000000000000000000000000000000000000001", 52, 250},
    };
    for (auto &c : cases) {
        // Each case gets a fresh board, so a value stored by one case cannot change the result of
        // the next.
        test_board fresh;
        fresh.start();
        const std::string n = std::to_string(c.n);
        std::string label = "$" + n + "=" + c.value;
        EXPECT_EQ(kn_setting_set(fresh.k, c.n, c.value), c.code) << label;
        double v = NAN;
        bool found = kn_setting(fresh.k, c.n, &v);
        // NaN cannot be compared, so a hidden row is checked through the found flag instead of
        // through its value.
        if (isnan(c.reads))
            EXPECT_FALSE(found) << label;
        else
            EXPECT_FLOAT_EQ((float)v, (float)c.reads) << label;
    }
}

// A value whose number goes on after the point where it was read (more digits after a blank,
// an exponent, a second point) or that no float can hold is a bad number and changes nothing;
// units and comments after a whole number are still allowed.
TEST_F(KernelSettings, NumbersThatGoOnAreRefused)
{
    // The second row shows that units, a comment or a bare "e" may follow a number, but an
    // exponent with digits, a second point or a further number after a blank is refused.
    struct { uint32_t n; std::string value; uint32_t code; double reads; } cases[] = {
        {100, "1 2", 2, 250},     {100, "1e999", 2, 250},   {100, "1E5", 2, 250},
        {100, "1e-3", 2, 250},    {100, "80\t0", 2, 250},   {100, "800 -1", 2, 250},
        {100, "1.5.3", 2, 250},   {100, "1" + std::string(39, '0'), 2, 250},
        {100, "800 ;steps", 0, 800}, {100, "800 mm", 0, 800}, {100, "800e", 0, 800},
        {1, "1 2", 2, 25},        {1, "7e2", 2, 25},        {1, "3.0.1", 2, 25},
        {1, "30 ms", 0, 30},
    };
    for (auto &c : cases) {
        test_board fresh;
        fresh.start();
        // Appended piece by piece: g++ 12 at -O3 warns wrongly about "$" + a temporary string.
        std::string label = "$";
        label += std::to_string(c.n) + "=" + c.value;
        EXPECT_EQ(kn_setting_set(fresh.k, c.n, c.value.c_str()), c.code) << label;
        // get_of is compared exactly; every case here reads a number, so its NaN fallback never
        // shows up in this test.
        EXPECT_EQ(get_of(fresh.k, c.n), c.reads) << label;
    }
}

TEST_F(KernelSettings, ExtendedBitFieldsAndHomingLinks)
{
    // 17 sets bits 0 and 4; writing 0 afterwards reads back 16, so the kernel keeps bit 4 even
    // after bit 0 is cleared.
    EXPECT_EQ(kn_setting_set(k, 22, "17"), 0u);
    EXPECT_EQ(kn_setting_set(k, 22, "0"), 0u);   // bit 0 clear keeps only bit 4
    EXPECT_EQ(get(22), 16);

    EXPECT_EQ(kn_setting_set(k, 22, "1"), 0u);
    EXPECT_EQ(kn_setting_set(k, 20, "1"), 0u);
    EXPECT_EQ(kn_setting_set(k, 40, "1"), 0u);
    // Clearing bit 0 of $22 also resets $20 and $40 to 0, even though they were written
    // successfully just before.
    EXPECT_EQ(kn_setting_set(k, 22, "2"), 0u);   // homing off: soft and jog limits go
    EXPECT_EQ(get(20), 0);
    EXPECT_EQ(get(40), 0);
}

TEST_F(KernelSettings, HomingRatesFollowEachOther)
{
    EXPECT_EQ(kn_setting_set(k, 24, "30"), 0u);
    // Without per-axis rates, one write to $24 is copied into every axis's locate rate.
    for (float r : k->set.homing_locate_axis) EXPECT_EQ(r, 30);

    EXPECT_FALSE(kn_setting_find(k, 181, nullptr));        // per-axis rates off: hidden
    // 513 sets bits 0 and 9; $24 then refuses writes with 53 but can still be read.
    EXPECT_EQ(kn_setting_set(k, 22, "513"), 0u);           // homing with per-axis rates
    EXPECT_EQ(kn_setting_set(k, 24, "100"), 53u);
    EXPECT_EQ(get(24), 30);                                // still reads
    EXPECT_EQ(kn_setting_set(k, 180, "40"), 0u);           // X copies back
    EXPECT_EQ(k->set.homing_locate_rate, 40);
    // 191 is not an X row, so homing_seek_rate keeps its default of 500.
    EXPECT_EQ(kn_setting_set(k, 191, "700"), 0u);          // other axes do not
    EXPECT_EQ(k->set.homing_seek_rate, 500);

    // Switching per-axis rates off with homing on spreads the X rates.
    k->set.homing_seek_axis[0] = 300;
    // Turning per-axis rates off while homing stays on copies X's seek rate, 300, to every axis
    // and to the single rate.
    EXPECT_EQ(kn_setting_set(k, 22, "1"), 0u);
    for (float r : k->set.homing_seek_axis) EXPECT_EQ(r, 300);
    EXPECT_EQ(k->set.homing_seek_rate, 300);
}

TEST_F(KernelSettings, ResetActionsKeepBitZeroInHoming)
{
    // The default is 15. Writing 14 clears bit 0 and sets bit 0x80 of homing; writing 15 clears
    // 0x80 again, so bit 0 is kept inverted inside homing.
    EXPECT_EQ(get(676), 15);
    EXPECT_EQ(kn_setting_set(k, 676, "14"), 0u);
    EXPECT_EQ(get(676), 14);
    EXPECT_EQ(k->set.homing & 0x80, 0x80);
    EXPECT_EQ(kn_setting_set(k, 676, "15"), 0u);
    EXPECT_EQ(get(676), 15);
    EXPECT_EQ(k->set.homing & 0x80, 0);
}

TEST_F(KernelSettings, SideEffects)
{
    k->homed = 0x7;
    // The report flags are cleared first, so the flag seen afterwards comes only from this write.
    for (auto &c : k->ch) c.report = 0;
    int32_t changes = k->changes;
    int callbacks = b.settings_changed;
    EXPECT_EQ(kn_setting_set(k, 131, "150"), 0u);
    // The callback counter rises by one, and store_dirty is set.
    EXPECT_EQ(k->homed, 0x5);                              // Y's travel changed
    EXPECT_EQ(k->ch[2].report, 0x0020);
    EXPECT_EQ(b.settings_changed, callbacks + 1);
    EXPECT_NE(k->store_dirty, 0u);

    k->homed = 0x7;
    EXPECT_EQ(kn_setting_set(k, 131, "150"), 0u);          // same value: homed stays
    EXPECT_EQ(k->homed, 0x7);

    for (auto &c : k->ch) c.report = 0;
    EXPECT_EQ(kn_setting_set(k, 13, "1"), 0u);
    // $13 raises report flag 0x0001 on channel 0 only.
    EXPECT_EQ(k->ch[0].report, 0x0001);

    k->gc.diameter = 1;
    // Leaving lathe mode clears gc.diameter.
    EXPECT_EQ(kn_setting_set(k, 32, "0"), 0u);
    EXPECT_EQ(k->gc.diameter, 0);

    // An error stores nothing and does nothing, but the change counter moves.
    callbacks = b.settings_changed;
    int32_t before = k->changes;
    EXPECT_EQ(kn_setting_set(k, 0, "1"), 52u);
    EXPECT_EQ(b.settings_changed, callbacks);
    EXPECT_GT(k->changes, before);
    EXPECT_GT(k->changes, changes);
}

TEST_F(KernelSettings, TravelResolutionWaitsForStandstill)
{
    // While moving, $101 returns KN_BUSY and stays at 250, but $110 is accepted; after the stop,
    // $101 takes the new value.
    k->mo.moving = 1;
    EXPECT_EQ(kn_setting_set(k, 101, "400"), (uint32_t)KN_BUSY);
    EXPECT_EQ(get(101), 250);
    EXPECT_EQ(kn_setting_set(k, 110, "400"), 0u);
    k->mo.moving = 0;
    EXPECT_EQ(kn_setting_set(k, 101, "400"), 0u);
    EXPECT_EQ(get(101), 400);
}

TEST_F(KernelSettings, ControlMasksFollowTheBoard)
{
    test_board few;
    // Only bits 0 and 2 of the control mask are available on this board.
    few.port.control_mask = 0x5;   // reset and cycle start only
    few.start();
    const kn_setting_def *row = kn_setting_find(few.k, 14, nullptr);
    char list[200];
    // The unavailable bit 1 is listed as N/A, so the positions of the other entries do not shift.
    put_format(few.k, row, list);
    EXPECT_STREQ(list, "Reset,N/A,Cycle start");
    // Writing 7 succeeds, but it reads back 5 because the bit this board lacks is dropped.
    EXPECT_EQ(kn_setting_set(few.k, 14, "7"), 0u);
    double v;
    ASSERT_TRUE(kn_setting(few.k, 14, &v));
    EXPECT_EQ(v, 5);
}

TEST_F(KernelSettings, DefaultsAndRepair)
{
    EXPECT_EQ(get(4), 7);                                  // all three axes
    test_board six(6);
    six.start();
    double v;
    ASSERT_TRUE(kn_setting(six.k, 4, &v));
    // The six-axis board reads 63, its low six bits, and has row 105, which reads the same 250
    // default as $100.
    EXPECT_EQ(v, 63);
    ASSERT_TRUE(kn_setting(six.k, 105, &v));
    EXPECT_EQ(v, 250);

    // Negative, NaN, zero and subnormal values are all reset to their defaults by
    // kn_settings_sane; park_target keeps -7 because its row does not require a positive value.
    k->set.steps_per_mm[1] = -3;
    k->set.homing_seek_rate = NAN;
    k->set.shaper_freq[5] = 0;
    k->set.park_target = -7;                               // not a positive row
    k->set.steps_per_mm[2] = 1e-39f;                       // subnormal
    kn_settings_sane(k);
    EXPECT_EQ(k->set.steps_per_mm[1], 250);
    EXPECT_EQ(k->set.steps_per_mm[2], 250);
    EXPECT_EQ(k->set.homing_seek_rate, 500);
    EXPECT_EQ(k->set.shaper_freq[5], 100);
    EXPECT_EQ(k->set.park_target, -7);
}

TEST_F(KernelSettings, AvailabilityFollowsTheBoard)
{
    EXPECT_FALSE(kn_setting_find(k, 9, nullptr));          // VFD board: no PWM rows
    EXPECT_FALSE(kn_setting_find(k, 33, nullptr));
    EXPECT_FALSE(kn_setting_find(k, 720, nullptr));
    test_board pwm;
    pwm.port.spindle_kind = 1;
    pwm.port.mpg_port = 1;
    pwm.start();
    // A PWM spindle brings the PWM rows, an MPG port brings $720, and lathe mode ($32=1) is
    // accepted on this board.
    EXPECT_TRUE(kn_setting_find(pwm.k, 36, nullptr));
    EXPECT_TRUE(kn_setting_find(pwm.k, 720, nullptr));
    EXPECT_EQ(kn_setting_set(pwm.k, 32, "1"), 0u);
}

TEST_F(KernelSettings, NamesValuesAndListingOrder)
{
    char buf[80];
    uint8_t axis;
    // 111 is a per-axis row, so kn_setting_find reports axis 1, and its name and group are those
    // of the Y axis.
    const kn_setting_def *row = kn_setting_find(k, 111, &axis);
    ASSERT_TRUE(row);
    EXPECT_EQ(axis, 1);
    kn_setting_name(row, axis, buf);
    EXPECT_STREQ(buf, "Y-axis maximum rate");
    EXPECT_EQ(kn_setting_group(row, axis), 45);
    // Each row has its own number of decimals: five for $100, one for $0, three for $1020, and
    // none for the integer $10.
    EXPECT_EQ(text(100), "250.00000");
    EXPECT_EQ(text(0), "5.0");
    EXPECT_EQ(text(33), "<none>");
    EXPECT_EQ(text(10), "511");
    EXPECT_EQ(text(1020), "0.100");

    // 73 single rows and 7 per-axis rows on three axes are visible on this board.
    const kn_setting_def *r;
    // 73 + 7 × 3 = 94 visible entries, so the valid indices are 0 to 93, with $1030 last.
    ASSERT_TRUE(nth_setting(k, 0, &r, &axis));
    EXPECT_EQ(r->number, 0);
    ASSERT_TRUE(nth_setting(k, 93, &r, &axis));
    EXPECT_EQ(r->number, 1030);
    EXPECT_FALSE(nth_setting(k, 94, &r, &axis));

    row = kn_setting_find(k, 42, nullptr);
    put_format(k, row, buf);
    EXPECT_STREQ(buf, "X,Y,Z");
    // $22's option list has 11 entries, including options this board marks missing.
    EXPECT_EQ(format_entries(k, kn_setting_find(k, 22, nullptr)), 11);
}
