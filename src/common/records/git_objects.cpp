/*
 * Finds a git object by its id and gives back its type and inflated bytes. A look-up tries the
 * loose file first, then each pack in turn, where the index gives an offset and the entry there is
 * either a whole object or a delta to be applied to a base. Packs are listed once per store and
 * opened when first searched, and a pack that cannot be used stays marked so. Any doubt about a
 * pack also marks the store, and from then on an object that is not found is reported as
 * unreadable rather than missing.
 */
#include "common/records/git_objects.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/base/text_file.hpp"
#include "platform/fs.hpp"

namespace common::git_objects {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdBytes = 20;
// Bounds that keep a crafted repository from costing much: no object a
// stamp reads comes near them, and one past them is left to git.
constexpr std::uint64_t kMaxObjectBytes =
    common::text_file::rule_of(common::text_file::FileKind::GitObject).max_bytes;
// Counts the deltas of one chain inside a pack; kMaxRefDeltaNesting bounds the look-ups nested
// through bases named by id.
constexpr int kMaxDeltaDepth = 10000;
// What one delta chain may hold at once, its deltas and its base together.
constexpr std::uint64_t kMaxChainBytes = 4 * kMaxObjectBytes;
// At 20 bytes a name, this holds the buffer in Pack::find to 1310720 bytes.
constexpr std::uint32_t kNamesAtOnce = 1u << 16;
// Bases named by id could lead back to the same object; this bound is what ends such a circle.
constexpr int kMaxRefDeltaNesting = 64;
constexpr std::size_t kIdxHeader = 8;
// 256 counters of 4 bytes. With the 8-byte header before them, the names start at byte 1032.
constexpr std::size_t kFanout = 256 * 4;

enum class Step { Ok, Unreadable };

// Each byte is widened before its shift, as a top byte of 0x80 or more would otherwise be shifted
// into the sign bit of an int.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Inflates one zlib stream into `out`, whose size must come to `expected`
// exactly (or, when `expected` is nothing, stay within kMaxObjectBytes). The
// input comes from `more`, which gives the next piece or an empty one at its
// end.
template <typename More>
Step inflate_stream(More&& more, std::optional<std::uint64_t> expected, std::string& out) {
  // Zeroed fields make zlib use its own allocator, and avail_in at 0 makes the loop ask for input
  // first.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Step::Unreadable;
  // Declared only after inflateInit has succeeded, so that inflateEnd runs on each way out from
  // here.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  const std::uint64_t limit = expected ? *expected : kMaxObjectBytes;
  out.clear();
  // A known size is allocated at once, so a caller must have bounded it already, as entry_at does.
  // An unknown one starts at 64 KiB at most and doubles up to the limit.
  out.resize(
      static_cast<std::size_t>(expected ? *expected : std::min<std::uint64_t>(limit, 1 << 16)));
  std::size_t produced = 0;
  std::string input;
  for (;;) {
    if (z.avail_in == 0) {
      // zlib keeps pointing into `input`, so it is replaced only when all of it has been consumed.
      input = more();
      if (input.empty()) return Step::Unreadable;  // the stream ended early
      z.next_in = reinterpret_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(input.size());
    }
    // All bytes can be out before zlib has reported the end of the stream, whose check sum may
    // still be to come. An expected size of 0 comes here on the first turn.
    if (produced == out.size()) {
      if (out.size() >= limit) {
        // Room for one byte more, which must not come: the stream has to end.
        char extra = 0;
        z.next_out = reinterpret_cast<Bytef*>(&extra);
        z.avail_out = 1;
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && z.avail_out == 1) return Step::Ok;
        // Input was taken but no byte came out, so the end may still follow; a byte in `extra`
        // means the stream is too long.
        if (rc == Z_OK && z.avail_out == 1) continue;
        return Step::Unreadable;
      }
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, out.size() * 2)));
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (expected && produced != *expected) return Step::Unreadable;
      out.resize(produced);
      return Step::Ok;
    }
    // Z_BUF_ERROR only says that zlib could not go on with the input and room it had; the next
    // turn supplies more of either.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Step::Unreadable;
  }
}

std::optional<ObjectType> type_of(unsigned code) {
  // The codes equal the values of ObjectType. The delta codes 6 and 7 are not object types, and
  // entry_at handles them before asking here.
  if (code >= 1 && code <= 4) return static_cast<ObjectType>(code);
  return std::nullopt;
}

std::optional<ObjectType> type_named(std::string_view name) {
  if (name == "commit") return ObjectType::Commit;
  if (name == "tree") return ObjectType::Tree;
  if (name == "blob") return ObjectType::Blob;
  if (name == "tag") return ObjectType::Tag;
  return std::nullopt;
}

// A delta's variable-length size, from `at` on.
std::optional<std::uint64_t> delta_size(const std::string& delta, std::size_t& at) {
  std::uint64_t value = 0;
  // Seven bits a byte, lowest first, with the top bit saying that more follow: 0x90 0x03 gives 16
  // + (3 << 7) = 400.
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= delta.size()) return std::nullopt;
    auto c = static_cast<unsigned char>(delta[at++]);
    value |= std::uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return value;
  }
  return std::nullopt;
}

// The object that `delta` makes out of `base`.
std::optional<std::string> apply_delta(const std::string& base, const std::string& delta) {
  std::size_t at = 0;
  auto source = delta_size(delta, at);
  auto target = delta_size(delta, at);
  // The sizes stand in the delta as base first, result second. A base of another length means the
  // delta was not made for it, and the bound on the result comes before the reserve below.
  if (!source || !target || *source != base.size() || *target > kMaxObjectBytes) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(*target));
  while (at < delta.size()) {
    auto op = static_cast<unsigned char>(delta[at++]);
    // A copy out of the base. The low four bits say which offset bytes follow and the next three
    // which size bytes; one left out is 0. So 0x91 0x0a 0x05 copies 5 bytes from offset 10.
    if (op & 0x80) {
      std::uint64_t offset = 0, size = 0;
      for (int i = 0; i < 4; ++i) {
        if (op & (1u << i)) {
          if (at >= delta.size()) return std::nullopt;
          offset |= std::uint64_t{static_cast<unsigned char>(delta[at++])} << (8 * i);
        }
      }
      for (int i = 0; i < 3; ++i) {
        if (op & (0x10u << i)) {
          if (at >= delta.size()) return std::nullopt;
          size |= std::uint64_t{static_cast<unsigned char>(delta[at++])} << (8 * i);
        }
      }
      // A copy of nothing would be pointless, so the format uses size 0 for 65536.
      if (size == 0) size = 0x10000;
      if (offset + size > base.size() || out.size() + size > *target) return std::nullopt;
      out.append(base, static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    } else if (op != 0) {
      // The op itself is the length, 1 to 127, of new bytes that stand in the delta right after
      // it.
      if (at + op > delta.size() || out.size() + op > *target) return std::nullopt;
      out.append(delta, at, op);
      at += op;
    } else {
      return std::nullopt;  // reserved
    }
  }
  if (out.size() != *target) return std::nullopt;
  return out;
}

}  // namespace

// One pack and its index, both opened on the first look-up.
struct ObjectStore::Pack {
  fs::path idx_path;
  fs::path pack_path;
  bool opened = false;
  bool usable = false;
  platform::fs::PositionalReader idx;
  platform::fs::PositionalReader pack;
  std::uint32_t fanout[256] = {};
  std::uint32_t count = 0;

  // Opens both files and checks their headers; false when either is not a
  // version 2 index or pack of a consistent size.
  bool open() {
    if (opened) return usable;
    // Set before the checks, so a pack that fails them is refused on later look-ups without its
    // files being opened again.
    opened = true;
    if (idx.open(idx_path) || pack.open(pack_path)) return false;
    std::string head(kIdxHeader + kFanout, '\0');
    if (idx.size() < head.size() || idx.read_at(head.data(), head.size(), 0)) return false;
    const unsigned char* h = bytes(head);
    if (std::memcmp(h, "\377tOc", 4) != 0 || be32(h + 4) != 2) return false;
    for (int i = 0; i < 256; ++i) {
      fanout[i] = be32(h + kIdxHeader + 4 * i);
      // Counter i holds how many names have a first byte of i or less. find subtracts neighbours,
      // so a falling counter would break its ranges.
      if (i > 0 && fanout[i] < fanout[i - 1]) return false;
    }
    count = fanout[255];
    // Names, check sums and short offsets, then the two trailing ids.
    if (idx.size() < kIdxHeader + kFanout + std::uint64_t{count} * 28 + 2 * kIdBytes) return false;
    char pack_head[12];
    // The 12-byte header and the trailing id must both fit: find, entry_at and inflate_at subtract
    // the id's length from the pack size, which would wrap round in a shorter file.
    if (pack.size() < 12 + kIdBytes || pack.read_at(pack_head, 12, 0)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(pack_head);
    if (std::memcmp(p, "PACK", 4) != 0 || (be32(p + 4) != 2 && be32(p + 4) != 3)) return false;
    usable = true;
    return true;
  }

  // Where the object named `raw_id` starts in the pack; nothing when the
  // index does not hold it, or holds an offset past the pack.
  std::optional<std::uint64_t> find(std::string_view raw_id, bool& damaged) {
    // Needs a successful open and an id of 20 bytes. With fanout[0] = 3 and fanout[1] = 5, an id
    // starting with byte 1 can only be name 3 or 4.
    const auto first = static_cast<unsigned char>(raw_id[0]);
    const std::uint32_t lo = first == 0 ? 0 : fanout[first - 1];
    const std::uint32_t hi = fanout[first];
    if (hi <= lo) return std::nullopt;
    const std::uint64_t names_at = kIdxHeader + kFanout + std::uint64_t{lo} * kIdBytes;
    // The usual range of names is read at once; one too long to hold is
    // searched a name at a time.
    const bool whole = hi - lo <= kNamesAtOnce;
    std::string names(whole ? std::size_t{hi - lo} * kIdBytes : kIdBytes, '\0');
    if (whole && idx.read_at(names.data(), names.size(), names_at)) {
      damaged = true;
      return std::nullopt;
    }
    std::uint32_t a = 0, b = hi - lo;
    // The names are sorted as unsigned bytes, the order memcmp compares in. The match, if there is
    // one, stays within [a, b).
    while (a < b) {
      const std::uint32_t mid = a + (b - a) / 2;
      const char* name = names.data();
      if (whole) {
        name += std::size_t{mid} * kIdBytes;
      } else if (idx.read_at(names.data(), kIdBytes, names_at + std::uint64_t{mid} * kIdBytes)) {
        damaged = true;
        return std::nullopt;
      }
      const int c = std::memcmp(name, raw_id.data(), kIdBytes);
      if (c == 0) {
        const std::uint32_t at = lo + mid;
        unsigned char word[8];
        const std::uint64_t small =
            kIdxHeader + kFanout + std::uint64_t{count} * 24 + std::uint64_t{at} * 4;
        // Leaving by break keeps a below b, which the line after the loop takes as the sign of
        // damage.
        if (idx.read_at(reinterpret_cast<char*>(word), 4, small)) break;
        std::uint64_t offset = be32(word);
        // With the top bit set, the other 31 bits are a place in the table of 8-byte offsets,
        // which follows the 28 bytes kept for each object.
        if (offset & 0x80000000u) {
          const std::uint64_t large =
              kIdxHeader + kFanout + std::uint64_t{count} * 28 + (offset & 0x7fffffffu) * 8;
          if (idx.read_at(reinterpret_cast<char*>(word), 8, large)) break;
          offset = be64(word);
        }
        // An entry has to start after the pack header and before the trailing id.
        if (offset < 12 || offset >= pack.size() - kIdBytes) break;
        return offset;
      }
      if (c < 0) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    // A search that ran out has a equal to b and is an honest miss.
    damaged = damaged || a < b;
    return std::nullopt;
  }

  // The entry at `offset`: its type code, its inflated size, the base of a
  // delta (an offset for type 6, an id for type 7) and where its data starts.
  struct Entry {
    unsigned code = 0;
    std::uint64_t size = 0;
    std::uint64_t base_offset = 0;
    std::string base_id;
    std::uint64_t data = 0;
  };

  std::optional<Entry> entry_at(std::uint64_t offset) {
    char buf[32 + kIdBytes];
    // Cannot wrap: an offset from find lies below the trailing id, and a base offset lies below
    // that of its delta.
    const std::uint64_t room = pack.size() - kIdBytes - offset;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room));
    if (n == 0 || pack.read_at(buf, n, offset)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf);
    std::size_t at = 0;
    Entry e;
    unsigned char c = p[at++];
    // The first byte holds the type and the low four bits of the size. 0x95 0x0a is type 1 with
    // size 5 + (10 << 4) = 165.
    e.code = (c >> 4) & 7u;
    e.size = c & 15u;
    for (int shift = 4; c & 0x80; shift += 7) {
      if (at >= n || shift > 57) return std::nullopt;
      c = p[at++];
      e.size |= std::uint64_t{c & 0x7fu} << shift;
    }
    if (e.code == 6) {
      if (at >= n) return std::nullopt;
      c = p[at++];
      std::uint64_t back = c & 0x7fu;
      while (c & 0x80) {
        if (at >= n || back > (std::uint64_t{1} << 56)) return std::nullopt;
        c = p[at++];
        // Highest bits first, and the added 1 keeps longer forms from repeating shorter ones: 0x7f
        // is 127 and 0x80 0x00 is 128.
        back = ((back + 1) << 7) | (c & 0x7fu);
      }
      // A distance of 0 would make the delta its own base, and one past `offset` would wrap below
      // zero. Bases therefore lie strictly earlier, and the walk in read_at_depth has to end.
      if (back == 0 || back > offset) return std::nullopt;
      e.base_offset = offset - back;
    } else if (e.code == 7) {
      if (at + kIdBytes > n) return std::nullopt;
      e.base_id.assign(buf + at, kIdBytes);
      at += kIdBytes;
    } else if (!type_of(e.code)) {
      return std::nullopt;
    }
    // For a delta this is the size of the delta's own data; apply_delta checks the size of what it
    // makes.
    if (e.size > kMaxObjectBytes) return std::nullopt;
    e.data = offset + at;
    return e;
  }

  // The inflated data of the entry, `size` bytes long.
  Step inflate_at(const Entry& e, std::string& out) {
    std::uint64_t at = e.data;
    const std::uint64_t end = pack.size() - kIdBytes;
    // The compressed data is rarely much longer than what it inflates to.
    std::uint64_t piece = std::max<std::uint64_t>(e.size + 64, 512);
    // The entry does not record its compressed length, so pieces may run on into the next entry;
    // inflate_stream stops at the end of the stream. A failed read gives an empty piece, which it
    // takes as a stream cut short.
    auto more = [&]() -> std::string {
      if (at >= end) return {};
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - at));
      std::string chunk(n, '\0');
      if (pack.read_at(chunk.data(), n, at)) return {};
      at += n;
      piece = std::min<std::uint64_t>(piece * 2, 1u << 20);
      return chunk;
    };
    return inflate_stream(more, e.size, out);
  }
};

ObjectStore::ObjectStore(fs::path objects_dir) : dir_(std::move(objects_dir)) {}
// Defined here because destroying the packs needs the whole of Pack, which the header only
// declares.
ObjectStore::~ObjectStore() = default;

std::string hex_to_raw(std::string_view hex) {
  if (hex.size() % 2 != 0) return {};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

Lookup ObjectStore::read(std::string_view id) {
  if (id.size() != 2 * kIdBytes) return {Outcome::Unreadable, {}};
  const std::string raw = hex_to_raw(id);
  // A wrong digit makes hex_to_raw return nothing, which shows up as a wrong length here.
  if (raw.size() != kIdBytes) return {Outcome::Unreadable, {}};
  return read_at_depth(raw, 0);
}

Lookup ObjectStore::read_loose(std::string_view raw_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char ch : raw_id) {
    const auto c = static_cast<unsigned char>(ch);
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  // The first two digits name the folder and the other 38 the file.
  const fs::path file = dir_ / hex.substr(0, 2) / hex.substr(2);
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  // Asked before `ec`, which may be set for a missing file too. Only Missing lets read_at_depth go
  // on to the packs.
  if (status.type() == fs::file_type::not_found) return {Outcome::Missing, {}};
  if (ec || status.type() != fs::file_type::regular) return {Outcome::Unreadable, {}};
  std::string packed;
  if (common::text_file::read_bytes_into(file, common::text_file::FileKind::GitObject, packed)) {
    return {Outcome::Unreadable, {}};
  }
  bool given = false;
  auto more = [&]() -> std::string {
    if (given) return {};
    given = true;
    return packed;
  };
  std::string data;
  if (inflate_stream(more, std::nullopt, data) != Step::Ok) return {Outcome::Unreadable, {}};
  // "<type> <decimal size>\0<data>"
  const auto nul = data.find('\0');
  const auto space = data.find(' ');
  if (nul == std::string::npos || space == std::string::npos || space > nul) {
    return {Outcome::Unreadable, {}};
  }
  auto type = type_named(std::string_view(data).substr(0, space));
  const std::string_view digits = std::string_view(data).substr(space + 1, nul - space - 1);
  // The order matters: std::stoull is reached only with 1 to 12 plain digits, so it cannot throw
  // for its input. For "blob 5\0hello" the data is 12 bytes with the zero byte at 6, and 12 - 6 -
  // 1 matches the 5.
  if (!type || digits.empty() || digits.size() > 12 || (digits.size() > 1 && digits[0] == '0') ||
      digits.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoull(std::string(digits)) != data.size() - nul - 1) {
    return {Outcome::Unreadable, {}};
  }
  return {Outcome::Found, {*type, data.substr(nul + 1)}};
}

void ObjectStore::list_packs() {
  // Set first, so the folder is read once even if that fails. It also keeps packs_ from changing
  // while a nested look-up runs inside the loop over it.
  listed_ = true;
  std::error_code ec;
  const fs::path folder = dir_ / "pack";
  const auto status = fs::status(folder, ec);
  if (status.type() == fs::file_type::not_found) return;
  if (ec || status.type() != fs::file_type::directory) {
    unreadable_index_ = true;
    return;
  }
  std::vector<fs::path> indexes;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".idx") indexes.push_back(p);
  }
  // The indexes listed so far are still used, but a miss is no longer certain.
  if (ec) unreadable_index_ = true;
  // Newest names last is no order git keeps either; any order finds the same
  // object, as every copy of an object is the same bytes.
  std::sort(indexes.begin(), indexes.end());
  for (const auto& idx : indexes) {
    fs::path pack = idx;
    pack.replace_extension(".pack");
    // git passes over an index without its pack.
    if (!fs::exists(pack, ec)) continue;
    auto entry = std::make_unique<Pack>();
    entry->idx_path = idx;
    entry->pack_path = pack;
    packs_.push_back(std::move(entry));
  }
}

Lookup ObjectStore::read_at_depth(std::string_view raw_id, int depth) {
  if (depth > kMaxRefDeltaNesting) return {Outcome::Unreadable, {}};
  Lookup loose = read_loose(raw_id);
  // A damaged loose file ends the look-up as well, even if a pack holds the object.
  if (loose.outcome != Outcome::Missing) return loose;
  if (!listed_) list_packs();
  for (auto& pack : packs_) {
    if (!pack->open()) {
      // Another pack may still hold the object, so the search goes on and only a final miss is
      // affected.
      unreadable_index_ = true;
      continue;
    }
    bool damaged = false;
    auto offset = pack->find(raw_id, damaged);
    if (damaged) unreadable_index_ = true;
    if (!offset) continue;

    // Walk down the delta chain to its base, keeping each delta, then build
    // the object back up.
    std::vector<std::string> deltas;
    std::uint64_t held = 0;
    std::uint64_t at = *offset;
    Object base;
    for (;;) {
      if (static_cast<int>(deltas.size()) > kMaxDeltaDepth) return {Outcome::Unreadable, {}};
      auto e = pack->entry_at(at);
      if (!e) return {Outcome::Unreadable, {}};
      std::string data;
      // Added up from the recorded sizes before inflating, so a chain past the bound is refused
      // without allocating for the entry that crosses it.
      held += e->size;
      if (held > kMaxChainBytes || pack->inflate_at(*e, data) != Step::Ok) {
        return {Outcome::Unreadable, {}};
      }
      if (e->code == 6) {
        deltas.push_back(std::move(data));
        at = e->base_offset;
        continue;
      }
      if (e->code == 7) {
        deltas.push_back(std::move(data));
        // A base named by id may be loose or in any pack, so it takes a whole look-up and comes
        // back already built. If it is missing, the object asked for is there but cannot be made,
        // hence Unreadable.
        Lookup found = read_at_depth(e->base_id, depth + 1);
        if (found.outcome != Outcome::Found) return {Outcome::Unreadable, {}};
        base = std::move(found.object);
        break;
      }
      base = {static_cast<ObjectType>(e->code), std::move(data)};
      break;
    }
    // The delta nearest the base was pushed last and goes first. If X is a delta on Y and Y one on
    // Z, the list is X, Y: Y is applied to Z, then X to the result. Only the data changes, so the
    // object keeps the type of its base.
    for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) {
      auto next = apply_delta(base.data, *it);
      if (!next) return {Outcome::Unreadable, {}};
      base.data = std::move(*next);
    }
    return {Outcome::Found, std::move(base)};
  }
  return {unreadable_index_ ? Outcome::Unreadable : Outcome::Missing, {}};
}

}  // namespace common::git_objects
