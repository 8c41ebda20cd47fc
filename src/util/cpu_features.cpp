#include "util/cpu_features.h"

namespace vellox {

bool cpu_has_avx2() {
  // Function-local static: initialised once, thread-safe, never changed.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace vellox
