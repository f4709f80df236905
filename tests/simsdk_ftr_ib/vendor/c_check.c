/* Compiles the simulated libraries' vendor declarations as C, so that they
 * stay plain C and their layout checks also hold for a C compiler. */
#include "tests/simsdk_ftr_ib/vendor/ftrscanapi.h"
#include "tests/simsdk_ftr_ib/vendor/ibscanultimate.h"
