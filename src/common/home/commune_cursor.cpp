#include "common/home/commune_cursor.hpp"

#include <string>

#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"

namespace common::commune_cursor {

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  (void)atomic_write::atomic_write_string(kezery::last_commune_epoch_path(id),
                                          std::to_string(epoch));
}

}  // namespace common::commune_cursor
