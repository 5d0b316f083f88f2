// The board hands the kernel the same factory text that the factory EEPROM image was made
// from, so a "$RST" on the twin gives the settings the twin started with.
#include <gtest/gtest.h>

#include "../../twin/core/gen/kr5_factory_text.h"
#include "board.h"

TEST(FactoryText, BoardAndImageAgree)
{
    EXPECT_STREQ(kr5_factory, KR5_FACTORY_TEXT);
}
