/*
 * Pins UUIDv5 to fixed results for three names, because a changed result would change every ID
 * derived from it.
 */
#include "helvox/pkg/core/uuid.hpp"

#include <gtest/gtest.h>

namespace helvox {
namespace {

TEST(UUIDv5, KnownNames) {
  EXPECT_EQ(UUIDv5("NO_SERIAL"), "f513f49f-22b7-591a-9698-d9228a8591ef");
  EXPECT_EQ(UUIDv5("1.2"), "9a58e45b-620b-52d6-a3c9-927e7b08fe8f");
  EXPECT_EQ(UUIDv5("1.4"), "cb4a66ac-c0be-583b-a20d-dfc1b3c5520d");
}

}  // namespace
}  // namespace helvox
