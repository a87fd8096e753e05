// Runs of programs for the tests are not offered on Windows yet: each one
// fails the test that asks for it, so that a test needing them is marked
// (tests/CMakeLists.txt) rather than passing without having run anything.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_env.hpp"

namespace testenv {

namespace {

constexpr const char* kNotAvailable = "runs of programs are not available on this platform";

}  // namespace

std::filesystem::path program_on_path(const std::string& name) { return name; }

RunResult run(const std::filesystem::path&, const std::vector<std::string>&, const RunOptions&) {
  ADD_FAILURE() << kNotAvailable;
  return RunResult{-1, "", kNotAvailable};
}

Background::Background(const std::filesystem::path&, const std::vector<std::string>&,
                       const RunOptions&) {
  throw std::runtime_error(kNotAvailable);
}

Background::~Background() = default;

std::optional<std::string> Background::next_line(int) { return std::nullopt; }

bool Background::wait_for_err(const std::string&, int) { return false; }

void Background::signal(int) {}

RunResult Background::finish(int) { return {}; }

void Background::pump(int) {}

}  // namespace testenv
