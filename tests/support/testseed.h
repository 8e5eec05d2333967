// The seed of a randomised test: TEST_SEED from the environment when it is
// set, so that a failing run can be replayed, else the test's own. Every
// failure message while it lives names the seed.
#ifndef TESTS_SUPPORT_TESTSEED_H
#define TESTS_SUPPORT_TESTSEED_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>

namespace testsupport {

class TestSeed {
 public:
  // A fresh seed per run unless TEST_SEED is set.
  TestSeed() : TestSeed(std::random_device()()) {}
  // This seed unless TEST_SEED is set.
  explicit TestSeed(unsigned fallback)
      : value_(FromEnvironment(fallback)),
        trace_(__FILE__, __LINE__,
               "seed " + std::to_string(value_) +
                   " (replay with TEST_SEED=" + std::to_string(value_) + ")") {}

  unsigned value() const { return value_; }

 private:
  static unsigned FromEnvironment(unsigned fallback) {
    const char* text = getenv("TEST_SEED");
    return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : fallback;
  }

  unsigned value_;
  testing::ScopedTrace trace_;
};

}  // namespace testsupport

#endif
