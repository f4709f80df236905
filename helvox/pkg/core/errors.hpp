// Error values with a chain of causes.
//
// An Error is either empty (success) or points at an immutable node that holds
// its message text and, optionally, the error it wraps. Fixed errors are
// created once (e.g. `inline const Error ErrNotSupported = Error::New(...)`) and
// compare by identity, also through a chain of wrappers (see Is). An error may
// also carry a typed detail (an SDK result code, say) that a caller recovers
// from anywhere in the chain with As<T>.
#pragma once

#include <fmt/printf.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace helvox {

// Typed data an error carries beside its text; see Error::WithDetail and As.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;

  // A fresh error with the given text and no cause.
  static Error New(std::string text);
  // An error whose text is `text` and whose cause is `cause` (the caller has
  // already put the cause's text where it belongs).
  static Error Wrapped(std::string text, Error cause);
  // A fresh error with the given text that carries `detail` (no cause).
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole message; empty for success.
  const std::string& Message() const;
  // The wrapped cause; empty when there is none.
  Error Unwrap() const;
  // The detail this very error carries (not its causes'); null when none.
  const ErrorDetail* Detail() const;

  // Identity comparison: two errors are equal when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `target` is `err` or any error in its chain of causes.
bool Is(const Error& err, const Error& target);

// The first detail of type T (or derived from it) in `err` and its chain of
// causes, copied out; nothing when no error of the chain carries one.
//   if (auto code = As<dp::DPerror>(err)) use(code->Code());
template <typename T>
std::optional<T> As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const auto* d = dynamic_cast<const T*>(e.Detail())) return *d;
  }
  return std::nullopt;
}

namespace detail {
template <typename T>
decltype(auto) PrintfArg(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.Message();
  } else {
    return (v);
  }
}

// The position among the arguments of the first "%w" verb, or -1.
int WrapArgIndex(std::string_view format);

template <typename... Args>
Error FindCause(int index, const Args&... args) {
  Error cause;
  int i = 0;
  [[maybe_unused]] auto pick = [&](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (i == index) cause = a;
    }
    ++i;
  };
  (pick(args), ...);
  return cause;
}

std::string ReplaceWrapVerb(std::string_view format);
}  // namespace detail

// printf-style construction of an error. "%w" takes an Error argument, writes
// its message text and makes it the cause (the first "%w" argument wins);
// other verbs follow printf. An Error passed to "%s" is written as its text.
// A format that printf cannot take (an unknown verb) gives the format itself
// and the formatter's complaint as the text: an error path never throws.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text;
  try {
    text = fmt::sprintf(detail::ReplaceWrapVerb(format), detail::PrintfArg(args)...);
  } catch (const fmt::format_error& e) {
    text = std::string(format) + " (bad format: " + e.what() + ")";
  }
  return Error::Wrapped(std::move(text), detail::FindCause(detail::WrapArgIndex(format), args...));
}

// A value or an error. No exception crosses a module boundary: functions that
// can fail return Result<T> (or a bare Error when there is no value).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace helvox
