// The names in a shared object's dynamic section: the name it answers to
// (DT_SONAME) and the libraries it needs (DT_NEEDED). Read from the file, not
// loaded; only files of this process's own class and byte order are read.
#pragma once

#include <string>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace helvox::sdk {

struct ElfNames {
  std::string soname;  // empty when the file names none
  std::vector<std::string> needed;
};

// Error: "not a shared object of this machine" or "damaged dynamic section",
// wrapped as "can't read <path>: %w"; also a file that cannot be read.
Result<ElfNames> ReadElfNames(const std::string& path);

}  // namespace helvox::sdk
