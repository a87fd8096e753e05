/*
 * Each guard saves the old state on construction and its destructor writes it back, so overlapping
 * guards must end in reverse order. The state is process-wide, so other threads see it too. The
 * two file helpers work in binary mode, without line-end translation.
 */
#pragma once
// Test helpers that change the test process's own environment or folder for
// one scope and put back what was there before.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/env.hpp"

namespace testenv {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::env::get(name_)) {
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      platform::env::set(name_, *value);
    } else {
      // An empty optional removes the variable, so one that was unset before ends up unset again,
      // not empty.
      platform::env::unset(name_);
    }
  }
  // Must stay declared before saved_, whose initializer reads it.
  std::string name_;
  std::optional<std::string> saved_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    // The error code keeps the destructor from throwing if the saved folder is gone.
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved_;
};

// Writes an executable script.
inline void write_script(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A file that can't be opened reads as empty text.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testenv
