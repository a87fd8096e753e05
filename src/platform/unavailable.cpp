/*
 * Supplies one fixed error through a category of its own, which callers can still test portably.
 */
#include "platform/unavailable.hpp"

#include <string>

namespace platform {

namespace {

class UnavailableCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform"; }
  std::string message(int) const override { return "not available on this platform"; }
  // Makes code 1 compare equal to std::errc::function_not_supported.
  std::error_condition default_error_condition(int code) const noexcept override {
    return code == 1 ? std::errc::function_not_supported : std::error_condition(code, *this);
  }
};

}  // namespace

std::error_code not_available() {
  // Static because an error_code keeps a pointer to its category.
  static const UnavailableCategory category;
  return {1, category};
}

}  // namespace platform
