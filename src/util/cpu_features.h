// What the running CPU can execute beyond the build's baseline target.
//
// Kernels with a wider path compile it for that instruction set alone (a
// function attribute, never a build flag) and call it only when the CPU
// reports the feature, so the library runs on every machine of the baseline.
// Every wider path computes the same operations in the same order as its
// baseline path: results are bitwise the same on any machine.
#pragma once

namespace vellox {

// The CPU executes AVX2 instructions (and the OS saves the wide registers).
// Read once per process.
bool cpu_has_avx2();

// The AVX2 path when the CPU runs it, otherwise the baseline path.
template <class F>
F* widest(F* baseline, F* avx2) {
  return cpu_has_avx2() ? avx2 : baseline;
}

}  // namespace vellox
