// A test suite whose tests share one lab: started before the suite's first test,
// stopped after its last, and rid of the faults each test set. A suite that
// needs a lab of its own kind, or more before its tests, calls StartSharedLab
// from its own SetUpTestSuite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "support/lab_process.h"

namespace labtest {

class SharedLabTest : public testing::Test {
 protected:
  static void StartSharedLab(LabOptions options = {}) {
    auto started = Lab::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    lab_ = std::move(*started);
  }

  static void SetUpTestSuite() { StartSharedLab(); }
  static void TearDownTestSuite() { lab_.reset(); }
  void TearDown() override { ASSERT_TRUE(lab_->ClearFaults()); }

  // Suites run one after another, so they can all keep their lab here.
  static inline std::unique_ptr<Lab> lab_;
};

}  // namespace labtest
