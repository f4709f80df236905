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
#include <type_traits>

#include "helvox/pkg/core/errors.hpp"

namespace helvox::sdk {

template <typename Code>
struct BasicCodeMessage {
  Code code;
  std::string_view message;
};
// Most libraries' codes are signed 32-bit; a family of unsigned codes uses
// UnsignedCodeMessage, and its codes print as unsigned.
using CodeMessage = BasicCodeMessage<int32_t>;
using UnsignedCodeMessage = BasicCodeMessage<uint32_t>;

inline constexpr std::string_view kUnknownError = "Unknown Error";

template <typename Family>
class CodeError : public ErrorDetail {
 public:
  using CodeType = std::remove_cv_t<decltype(Family::kCodes[0].code)>;

  explicit CodeError(CodeType code) : code_(code) {}

  // An Error with this code's text that carries the code.
  static Error New(CodeType code) {
    auto detail = std::make_shared<const CodeError>(code);
    std::string text = detail->Text();
    return Error::WithDetail(std::move(text), std::move(detail));
  }

  CodeType Code() const { return code_; }
  // True when the table knows the code.
  bool Known() const { return Find() != nullptr; }
  // The table's message alone, or the code in decimal when it is unknown.
  std::string Name() const {
    const auto* m = Find();
    return m ? std::string(m->message) : std::to_string(code_);
  }
  // "<code>: <message>", with "Unknown Error" for a code outside the table.
  std::string Text() const {
    const auto* m = Find();
    return fmt::format("{}: {}", code_, m ? m->message : kUnknownError);
  }

 private:
  const BasicCodeMessage<CodeType>* Find() const {
    for (const auto& m : Family::kCodes) {
      if (m.code == code_) return &m;
    }
    return nullptr;
  }
  CodeType code_;
};

}  // namespace helvox::sdk
