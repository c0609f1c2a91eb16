/*
 * Checks that env_text treats a variable whose value is not valid UTF-8 like an unset one. It also
 * checks that is_valid_utf8 accepts well-formed text up to U+10FFFF and refuses truncated,
 * overlong, surrogate, out-of-range and stray continuation bytes.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"
#include "zu/env.h"
#include "zu/utf8.h"

namespace zu {
namespace {

TEST(EnvTest, ValuesThatAreNotUtf8CountAsUnset) {
  {
    test::ScopedEnv env("ZU_TEST_VAR", "caf\xc3\xa9");
    EXPECT_EQ(env_text("ZU_TEST_VAR"), "caf\xc3\xa9");
  }
  {
    test::ScopedEnv env("ZU_TEST_VAR", "caf\xe9");
    EXPECT_EQ(env_text("ZU_TEST_VAR"), std::nullopt);
  }
  // This runs after both ScopedEnv objects are destroyed and expects the variable to be gone
  // again.
  EXPECT_EQ(env_text("ZU_TEST_VAR"), std::nullopt);
}

TEST(Utf8Test, RejectsMalformedSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xc3", false},                                 // truncated
      {"\xe2\x82", false},                             // truncated
      {"\xc0\xaf", false},                             // overlong "/"
      {"\xe0\x80\xaf", false},                         // overlong "/"
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\x80", false},                                 // lone continuation
      {"a\xffz", false},
  };
  // A failing case prints its raw bytes, so the message may not display cleanly.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace zu
