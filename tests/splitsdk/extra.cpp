// The sub-library that the simulated bundle's main library loads by name.
extern "C" int simdp_extra_ready() { return 1; }
