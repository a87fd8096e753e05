/*
 * Reads ZUT_TRACE as an on/off switch; even "false" counts as on.
 */
#include "common/base/trace.hpp"

#include "common/base/env.hpp"

namespace common::trace {

bool enabled() {
  auto value = env::text("ZUT_TRACE");
  return value && !value->empty() && *value != "0";
}

}  // namespace common::trace
