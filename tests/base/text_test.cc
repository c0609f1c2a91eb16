/*
 * Checks the strict text helpers. parse_decimal takes only a whole run of ASCII digits whose value
 * fits in uint64_t. The hex helpers encode in lower case, decode either case, and reject odd
 * lengths, prefixes, separators and whitespace.
 */
#include "zu/text.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace zu {
namespace {

TEST(ParseDecimalTest, AcceptsDigitsThatFitAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // The two twenty-digit cases sit on either side of 2^64 − 1, so one past the largest must give
  // nullopt instead of wrapping. Leading zeros are allowed.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(HexTest, EncodesLowerCaseAndDecodesStrictly) {
  const std::vector<uint8_t> bytes = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "009fa0ff");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode("009FA0ff"), bytes);
  EXPECT_EQ(hex_decode(""), std::vector<uint8_t>{});
  for (const char* bad : {"0", "0g", "00 ", " 00", "0x00", "00:11"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
  std::array<uint8_t, 2> out{};
  // hex_decode_into needs exactly two digits per array byte: "bee" has an odd length and "beefee"
  // is one byte too many, so both fail.
  EXPECT_TRUE(hex_decode_into("beef", out));
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xbe, 0xef}));
  EXPECT_FALSE(hex_decode_into("bee", out));
  EXPECT_FALSE(hex_decode_into("beefee", out));
}

}  // namespace
}  // namespace zu
