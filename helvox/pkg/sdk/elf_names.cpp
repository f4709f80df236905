/*
 * Reads an ELF file's own name and the names of the libraries it needs straight from its bytes.
 * Parse goes from the file header to the program headers, from there to the dynamic section, and
 * then to the string table that the names point into. Each step reads through FileParts, which
 * refuses a range outside the file, so wrong offsets or counts end in an error. ReadElfNames adds
 * the path to whatever error comes back.
 */
#include "helvox/pkg/sdk/elf_names.hpp"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace helvox::sdk {

namespace {

// Tables larger than this are taken for damage (real ones are a few KB).
constexpr uint64_t kMaxTableSize = uint64_t{16} << 20;

const Error ErrNotSharedObject = Error::New("not a shared object of this machine");
const Error ErrDamaged = Error::New("damaged dynamic section");

// Reads parts of a file: only the headers and tables needed, not the code.
class FileParts {
 public:
  // Opened at the end (`ate`) so that tellg gives the file size, which bounds every later read.
  explicit FileParts(const std::string& path) : in_(path, std::ios::binary | std::ios::ate) {
    if (in_) size_ = static_cast<uint64_t>(in_.tellg());
  }
  bool ok() const { return static_cast<bool>(in_); }

  // `count` records of T at `offset`, or nothing when they do not fit.
  template <typename T>
  std::optional<std::vector<T>> Records(uint64_t offset, uint64_t count) {
    // The offset is tested first so that the subtraction can't wrap, and dividing instead of
    // multiplying keeps a huge count from overflowing. In a file of 100 bytes, offset 90 leaves
    // 10, which is room for one 8-byte record.
    if (offset > size_ || count > (size_ - offset) / sizeof(T) ||
        count * sizeof(T) > kMaxTableSize) {
      return std::nullopt;
    }
    std::vector<T> out(count);
    in_.seekg(static_cast<std::streamoff>(offset));
    if (count > 0 && !in_.read(reinterpret_cast<char*>(out.data()),
                               static_cast<std::streamsize>(count * sizeof(T)))) {
      return std::nullopt;
    }
    return out;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// The file offset of virtual address `vaddr`, through the loadable segments.
std::optional<uint64_t> FileOffset(const std::vector<ElfW(Phdr)>& segments, uint64_t vaddr) {
  for (const auto& p : segments) {
    // Compares with p_filesz, not the size in memory: the zero-filled tail of a segment has no
    // bytes in the file. For a segment at address 0x2000 and file offset 0x1000, address 0x2010
    // gives 0x1010.
    if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz) {
      return p.p_offset + (vaddr - p.p_vaddr);
    }
  }
  return std::nullopt;
}

// The class and byte order must match this process because the records are read directly into its
// native structs. The entry size is checked since the program headers are read as a plain array.
Error CheckHeader(const ElfW(Ehdr) & eh) {
  const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  const unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != own_class ||
      eh.e_ident[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB) || eh.e_type != ET_DYN ||
      eh.e_phentsize != sizeof(ElfW(Phdr))) {
    return ErrNotSharedObject;
  }
  return {};
}

Result<ElfNames> Parse(FileParts& file) {
  auto header = file.Records<ElfW(Ehdr)>(0, 1);
  if (!header) return ErrNotSharedObject;
  if (Error err = CheckHeader(header->front())) return err;
  auto segments = file.Records<ElfW(Phdr)>(header->front().e_phoff, header->front().e_phnum);
  if (!segments) return ErrDamaged;
  std::optional<std::vector<ElfW(Dyn)>> dynamic;
  for (const auto& p : *segments) {
    if (p.p_type == PT_DYNAMIC) {
      dynamic = file.Records<ElfW(Dyn)>(p.p_offset, p.p_filesz / sizeof(ElfW(Dyn)));
    }
  }
  if (!dynamic) return ErrDamaged;
  uint64_t strtab = 0, strsz = 0;
  // A pass of its own, as name entries hold only offsets into the string table and may come before
  // the entry that locates it.
  for (const auto& d : *dynamic) {
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
  }
  // DT_STRTAB holds a virtual address, while reading needs a file offset.
  auto strings_at = FileOffset(*segments, strtab);
  auto strings = strings_at ? file.Records<char>(*strings_at, strsz) : std::nullopt;
  if (!strings) return ErrDamaged;
  auto text = [&](uint64_t at) -> std::optional<std::string> {
    if (at >= strings->size()) return std::nullopt;
    auto end = std::find(strings->begin() + static_cast<std::ptrdiff_t>(at), strings->end(), '\0');
    // A name must end inside the table; one that runs to its edge without a zero byte counts as
    // damage.
    if (end == strings->end()) return std::nullopt;
    return std::string(strings->begin() + static_cast<std::ptrdiff_t>(at), end);
  };
  ElfNames names;
  for (const auto& d : *dynamic) {
    // DT_NULL ends the list; entries after it carry no meaning.
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag != DT_NEEDED && d.d_tag != DT_SONAME) continue;
    auto name = text(d.d_un.d_val);
    if (!name) return ErrDamaged;
    if (d.d_tag == DT_SONAME) names.soname = *name;
    if (d.d_tag == DT_NEEDED) names.needed.push_back(*name);
  }
  return names;
}

}  // namespace

Result<ElfNames> ReadElfNames(const std::string& path) {
  FileParts file(path);
  if (!file.ok()) return Errorf("can't read %s: %s", path, std::strerror(errno));
  auto names = Parse(file);
  if (!names.ok()) return Errorf("can't read %s: %w", path, names.error());
  return names;
}

}  // namespace helvox::sdk
