#include "helvox/model/base64.hpp"

#include <gtest/gtest.h>

namespace helvox::model {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x01\x02", "AQI="},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64, EncodesEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    auto decoded = DecodeBase64(EncodeBase64(bytes.substr(0, len)));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes.substr(0, len));
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  const char* bad[] = {
      "AQI",       // padding missing
      "AQ",        // padding missing
      "A",         // length
      "AQI==",     // length
      "AQ=I",      // padding inside
      "=AQI",      // padding first
      "A===",      // too much padding
      "====",      // only padding
      "AQ I",      // white space
      "AQI=\n",    // line break
      "AQ-_",      // URL alphabet
      "AQJ=",      // unused bits set
      "AR==",      // unused bits set
      "Zm9v\r\n",  // line break
  };
  for (const char* text : bad) {
    EXPECT_FALSE(DecodeBase64(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace helvox::model
