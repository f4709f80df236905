#include "helvox/pkg/core/uuid.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace helvox {
namespace {

TEST(UUIDv5, KnownNames) {
  EXPECT_EQ(UUIDv5("NO_SERIAL"), "f513f49f-22b7-591a-9698-d9228a8591ef");
  EXPECT_EQ(UUIDv5("1.2"), "9a58e45b-620b-52d6-a3c9-927e7b08fe8f");
  EXPECT_EQ(UUIDv5("1.4"), "cb4a66ac-c0be-583b-a20d-dfc1b3c5520d");
}

// Version 4: the version nibble, the variant bits, lower-case hexadecimal in
// 8-4-4-4-12, and a fresh value each time.
TEST(UUIDv4, IsRandomAndCanonical) {
  std::string a = UUIDv4(), b = UUIDv4();
  EXPECT_NE(a, b);
  for (const std::string& u : {a, b}) {
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t i = 0; i < u.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? u[i] == '-' : std::isxdigit(u[i]) && !std::isupper(u[i])) << u;
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

}  // namespace
}  // namespace helvox
