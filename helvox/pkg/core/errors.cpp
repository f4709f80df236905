/*
 * Implements errors as shared immutable nodes linked by cause, and the format scanning behind
 * Errorf. ReplaceWrapVerb makes the format fit for printf, while WrapArgIndex finds which argument
 * becomes the cause.
 */
#include "helvox/pkg/core/errors.hpp"

namespace helvox {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr}));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(detail)}));
}

const ErrorDetail* Error::Detail() const { return node_ ? node_->detail.get() : nullptr; }

Error Error::Wrapped(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), nullptr}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches success alone; the loop below would not find it.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

namespace detail {
// Copies each '%' together with the character after it, so "%%w" stays a literal percent sign and
// a w, while "%w" becomes "%s".
std::string ReplaceWrapVerb(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    out.push_back(format[i]);
    if (format[i] != '%' || i + 1 >= format.size()) continue;
    char next = format[i + 1];
    out.push_back(next == 'w' ? 's' : next);
    ++i;
  }
  return out;
}
// Counts the verbs before the first "%w", and "%%" takes no argument: "100%% of %d: %w" gives 1.
int WrapArgIndex(std::string_view format) {
  int arg = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    if (format[j] == '%') {
      i = j;
      continue;
    }
    // Skip flags, width and precision up to the conversion letter.
    while (j < format.size() &&
           std::string_view("+- #0123456789.*lhzjt").find(format[j]) != std::string_view::npos) {
      ++j;
    }
    if (j < format.size() && format[j] == 'w') return arg;
    ++arg;
    i = j;
  }
  return -1;
}
}  // namespace detail

}  // namespace helvox
