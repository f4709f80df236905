/*
 * Makes arbitrary bytes printable on one line and shortens long text. EscapeControls and QuoteText
 * share AppendEscaped, which walks the input one UTF-8 sequence at a time and differs between them
 * in its treatment of the quotation mark. Truncate works apart from them and does no escaping.
 */
#include "helvox/pkg/core/safe_text.hpp"

#include <fmt/format.h>

namespace helvox {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // The leading bits give the length: 0xE2 >> 4 is 14, so three bytes. `s` must not be empty, as
  // its first byte is read unchecked.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;                                   // overlong
  if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;                   // overlong
  if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;                  // surrogate
  // 0xF5 to 0xF7 pass the bit test above but would encode values beyond U+10FFFF.
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = SequenceLength(s.substr(i));
    if (n == 0) {
      // An invalid byte is shown by its value, 0xFF as \xff, and the scan resumes at the next
      // byte.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    i += n;
    if (n == 1) {
      switch (c) {
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        // Escaped even without quoting, so that a backslash in the input cannot be mistaken for an
        // escape written here.
        case '\\': out += "\\\\"; continue;
        case '"':
          out += quote ? "\\\"" : "\"";
          continue;
      }
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", c);
        continue;
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(seq[1]));  // C1 control
      continue;
    } else if (seq == "\u2028" || seq == "\u2029") {
      out += seq == "\u2028" ? "\\u2028" : "\\u2029";
      continue;
    }
    out += seq;
  }
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string Truncate(std::string_view s, size_t limit) {
  // `limit` counts bytes of the kept text; the suffix comes on top of it.
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  // Back off over continuation bytes so no sequence is cut in two.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) {
    // Three steps suffice, as a sequence has at most three continuation bytes. For 61 C3 A9 and
    // limit 2, the cut moves from 2 to 1 and gives "a...(3 bytes)".
    --cut;
  }
  return fmt::format("{}...({} bytes)", s.substr(0, cut), s.size());
}

}  // namespace helvox
