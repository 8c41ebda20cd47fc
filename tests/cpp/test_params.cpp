/*
 * Checks the model's constructor signature string: its fixed first parameters and defaults, that
 * seed and task appear, and how it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model/params.h"

namespace vellox {
namespace {

TEST(Params, SignatureStartsWithLearningRateThenMaxDepth) {
  const std::string sig = constructor_signature();
  // rfind at position 0 returns 0 only when the string begins with this prefix.
  EXPECT_EQ(sig.rfind("VelloxModel(learning_rate=0.3, max_depth=6, subsample_rate=1.0, ", 0), 0u);
  EXPECT_NE(sig.find("seed=None"), std::string::npos);
  EXPECT_NE(sig.find("task=..."), std::string::npos);
  EXPECT_TRUE(sig.ends_with(", jit_ltso_enabled=False)"));
}

}  // namespace
}  // namespace vellox
