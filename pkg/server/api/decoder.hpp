// Strict JSON request bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/server/http.hpp"

namespace tarsel::server::api {

// The largest request body DecodeJSONBody reads.
inline constexpr size_t kMaxBodyBytes = 1048576;

// A request the client got wrong: the status to answer with and the message
// for the client. Its error text is Msg.
struct MalformedRequest {
  int Status = 0;
  std::string Msg;

  // The error value that carries this request fault (text: Msg).
  helvox::Error Err() const;
};

// The MalformedRequest carried by `err` or by any error it wraps.
std::optional<MalformedRequest> AsMalformedRequest(const helvox::Error& err);

// How the members of one record are read from a JSON object. Member names
// match the keys without regard to ASCII case.
struct JSONMember {
  using Int32Setter = std::function<void(int32_t)>;
  std::string key;
  std::variant<std::string*, bool*, uint32_t*, Int32Setter> target;
};
using JSONRecord = std::vector<JSONMember>;

// The members of the terminal network record, under their snake_case keys.
JSONRecord Members(helvox::model::Network* network);

// Decodes the request body into `dst`:
//   - a Content-Type header other than exactly "application/json" gives 415;
//   - at most kMaxBodyBytes are read;
//   - exactly one JSON value, an object or null, whose members `dst` knows,
//     each of the right type: JSON text for text, true/false for flags,
//     integers in range for numbers (null leaves a member as it is).
// Faults of the body give a MalformedRequest (400 or 413) with the message
// for the client; positions count the body's bytes up to where the fault was
// found. A failure to read the body is returned as it is.
helvox::Error DecodeJSONBody(ResponseWriter& w, const Request& r, const JSONRecord& dst);

inline helvox::Error DecodeJSONBody(ResponseWriter& w, const Request& r,
                                    helvox::model::Network* dst) {
  return DecodeJSONBody(w, r, Members(dst));
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace tarsel::server::api
