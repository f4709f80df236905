/* Compiles the simulated libraries' vendor declarations as C, so that they
 * stay plain C and their layout checks also hold for a C compiler. */
#include "tests/simsdk/vendor/dpfj.h"
#include "tests/simsdk/vendor/dpfpdd.h"
