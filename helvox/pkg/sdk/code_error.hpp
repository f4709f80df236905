// Vendor SDK result codes as error values.
//
// Every vendor SDK reports failures as integer result codes. One family of
// codes is one table of known codes and messages; CodeError<Family> carries a
// code of that family inside an Error, with the text "<code>: <message>" (or
// "<code>: Unknown Error" for a code outside the table). A caller recovers the
// code from anywhere in a wrap chain with As:
//
//   struct MyCodes {
//     static constexpr sdk::CodeMessage kCodes[] = {{0, "ok."}, {7, "busy."}};
//   };
//   using MyError = sdk::CodeError<MyCodes>;
//
//   Error err = Errorf("cannot open: %w", MyError::New(7));  // "cannot open: 7: busy."
//   if (auto code = As<MyError>(err)) code->Code();           // 7
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"

namespace helvox::sdk {

struct CodeMessage {
  int32_t code;
  std::string_view message;
};

inline constexpr std::string_view kUnknownError = "Unknown Error";

template <typename Family>
class CodeError : public ErrorDetail {
 public:
  explicit CodeError(int32_t code) : code_(code) {}

  // An Error with this code's text that carries the code.
  static Error New(int32_t code) {
    auto detail = std::make_shared<const CodeError>(code);
    std::string text = detail->Text();
    return Error::WithDetail(std::move(text), std::move(detail));
  }

  int32_t Code() const { return code_; }
  // True when the table knows the code.
  bool Known() const { return Find() != nullptr; }
  // The table's message alone, or the code in decimal when it is unknown.
  std::string Name() const {
    const CodeMessage* m = Find();
    return m ? std::string(m->message) : std::to_string(code_);
  }
  // "<code>: <message>", with "Unknown Error" for a code outside the table.
  std::string Text() const {
    const CodeMessage* m = Find();
    return fmt::format("{}: {}", code_, m ? m->message : kUnknownError);
  }

 private:
  const CodeMessage* Find() const {
    for (const CodeMessage& m : Family::kCodes) {
      if (m.code == code_) return &m;
    }
    return nullptr;
  }
  int32_t code_;
};

}  // namespace helvox::sdk
