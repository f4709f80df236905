// The serial reader's code assembly over any sequence of chunks: the first
// byte of each chunk gives its length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/terminal/tty/code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarsel::terminal::tty::CodeAssembler;
  constexpr size_t kMax = 64;
  CodeAssembler assembler(kMax);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t n = static_cast<unsigned char>(rest[0]) % 32;
    rest.remove_prefix(1);
    std::string_view chunk = rest.substr(0, n);
    rest.remove_prefix(chunk.size());
    if (assembler.Add(chunk) == CodeAssembler::Step::Done) {
      if (assembler.Take().size() > kMax) __builtin_trap();
    }
  }
  return 0;
}
