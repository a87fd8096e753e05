#pragma once
// Reading objects out of a git repository's object folder without starting
// git: loose objects, and packs through their version 2 index, with offset
// and reference deltas resolved. Object data is inflated with zlib.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common::git_objects {

enum class ObjectType { Commit = 1, Tree = 2, Blob = 3, Tag = 4 };

// What a look-up came to. Missing: in no loose file and no pack index that
// could be read whole. Unreadable: something is there (or may be) that this
// reader does not take: a damaged object, an index of another version, a
// delta chain past its bounds. Only Found is an answer; a caller that must
// agree with git asks git for the other two.
enum class Outcome { Found, Missing, Unreadable };

struct Object {
  ObjectType type = ObjectType::Blob;
  std::string data;
};

struct Lookup {
  Outcome outcome = Outcome::Missing;
  Object object;
};

// The objects under one `objects` folder. Packs are listed on the first
// look-up that needs them, and kept open while the store lives.
class ObjectStore {
 public:
  explicit ObjectStore(std::filesystem::path objects_dir);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // The object named by `id`: 40 hexadecimal digits.
  Lookup read(std::string_view id);

  struct Pack;

 private:
  Lookup read_at_depth(std::string_view raw_id, int depth);
  Lookup read_loose(std::string_view raw_id);
  void list_packs();

  std::filesystem::path dir_;
  bool listed_ = false;
  // An index that is there but could not be read: a miss is then no answer.
  bool unreadable_index_ = false;
  std::vector<std::unique_ptr<Pack>> packs_;
};

// The bytes of `hex` (an even number of hexadecimal digits); empty when it is
// not that.
std::string hex_to_raw(std::string_view hex);

}  // namespace common::git_objects
