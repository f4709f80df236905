/*
 * Turns byte strings into padded Base64 text and back. Encoding packs three bytes into a 24-bit
 * number and looks up four 6-bit symbols; decoding reverses this through a table built at compile
 * time from the same alphabet, so the two directions cannot drift apart. No state is kept between
 * calls.
 */
#include "helvox/model/base64.hpp"

#include <array>
#include <cstdint>

namespace helvox::model {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character, -1 for every other byte.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  auto at = [&](size_t i) -> uint32_t { return static_cast<uint8_t>(bytes[i]); };
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" packs to 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give "TWFu".
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return;
  uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out.push_back(kAlphabet[(n >> 18) & 63]);
  out.push_back(kAlphabet[(n >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
  out.push_back('=');
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Stops at two, so a third "=" is looked up as a symbol and refused by its -1 entry.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  size_t symbols = text.size() - padding;
  for (size_t i = 0; i < symbols; ++i) {
    int8_t v = kValues[static_cast<uint8_t>(text[i])];
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
    }
  }
  // One padding character leaves 18 bits (two bytes and 2 unused bits), two
  // leave 12 bits (one byte and 4 unused bits).
  if (padding == 1) {
    if ((bits & 0x3) != 0) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  } else if (padding == 2) {
    // "TQ==" leaves 1232, whose low four bits are zero, and 1232 >> 4 = 77 gives "M"; "TR=="
    // leaves 1233 and is refused, so one byte string has only one accepted spelling.
    if ((bits & 0xF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 4));
  }
  return out;
}

}  // namespace helvox::model
