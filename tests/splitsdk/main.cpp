// The simulated bundle's main library: its init loads a sub-library by bare
// name, as a vendor library may, and then starts the simulation, which it
// needs through DT_NEEDED.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

extern "C" int32_t simdpcore_init();

namespace {
constexpr int32_t kFailure = 0x05BA000B;  // "unspecified failure."
}

extern "C" int32_t dpfpdd_init() {
  void* extra = dlopen("libsimdpextra.so.1", RTLD_NOW);
  if (extra == nullptr) {
    std::fprintf(stderr, "simulated bundle: %s\n", dlerror());
    return kFailure;
  }
  auto* ready = reinterpret_cast<int (*)()>(dlsym(extra, "simdp_extra_ready"));
  if (ready == nullptr || ready() != 1) return kFailure;
  return simdpcore_init();
}
