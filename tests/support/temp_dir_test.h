// Base fixture for tests that need a data directory: dir_ is a fresh, empty
// directory for every test, named after the fixture's tag and the process,
// and removed after it. A derived fixture that overrides SetUp or
// TearDown calls these first and last respectively.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tallyrig {

class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    // Numbered rather than named after the test: a test that looks for a
    // word in the log must not find it in the directory's name.
    dir_ = std::filesystem::temp_directory_path() /
           ("tallyrig-" + tag_ + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    ResetDir();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Empties dir_ again.
  void ResetDir() {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  std::filesystem::path dir_;

 private:
  static inline int counter_ = 0;
  const std::string tag_;
};

}  // namespace tallyrig
