// Error values with a chain of causes.
//
// An Error is either empty (success) or points at an immutable node that holds
// its message text and, optionally, the error it wraps. Fixed errors are
// created once (e.g. `inline const Error ErrNotSupported = Error::New(...)`) and
// compare by identity, also through a chain of wrappers (see Is).
#pragma once

#include <fmt/printf.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace helvox {

class Error {
 public:
  Error() = default;

  // A fresh error with the given text and no cause.
  static Error New(std::string text);
  // An error whose text is `text` and whose cause is `cause` (the caller has
  // already put the cause's text where it belongs).
  static Error Wrapped(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole message; empty for success.
  const std::string& Message() const;
  // The wrapped cause; empty when there is none.
  Error Unwrap() const;

  // Identity comparison: two errors are equal when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `target` is `err` or any error in its chain of causes.
bool Is(const Error& err, const Error& target);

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
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = fmt::sprintf(detail::ReplaceWrapVerb(format), detail::PrintfArg(args)...);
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
