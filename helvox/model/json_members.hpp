// Member lookup shared by the JSON readers of the library and the service.
#pragma once

#include <rapidjson/document.h>

#include <string_view>

namespace helvox::model {

// The member of `object` for `key`: the last one with exactly that key,
// otherwise the last one whose key differs only in ASCII letter case; null
// when there is none.
const rapidjson::Value* FindMember(const rapidjson::Value& object, std::string_view key);

// What `v` is, for error texts: "null", "a string", "an object", ...
std::string_view KindOf(const rapidjson::Value& v);

}  // namespace helvox::model
