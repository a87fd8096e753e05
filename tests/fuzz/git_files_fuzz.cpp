// The readers of a repository's own files, which anyone may have written: a
// configuration file, a loose object, and one entry of a pack (its header as
// given, its data deflated from the input), found through an index and able
// to reach a base entry before it by offset. The first byte picks which.

#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/records/git_config.hpp"
#include "common/records/git_objects.hpp"
#include "fuzz_check.hpp"

namespace {

namespace fs = std::filesystem;
namespace objects = common::git_objects;

const fs::path& scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("kez-fuzz-git-" + std::to_string(::getpid()));
    fs::create_directories(d / "objects" / "pack");
    fs::create_directories(d / "objects" / "11");
    return d;
  }();
  return dir;
}

std::string deflated(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

void write(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xffu);
}

// A pack of a blob "base" and the fuzzed entry, and its index naming the
// fuzzed entry 11..11 and the blob 22..22.
void write_pack(std::string_view header, std::string_view data) {
  std::string pack = "PACK";
  be32(pack, 2);
  be32(pack, 2);
  const std::uint32_t base_at = static_cast<std::uint32_t>(pack.size());
  const std::string base = "the base object's text, which deltas copy from";
  pack += static_cast<char>(0x30 | (base.size() & 15u) | 0x80);
  pack += static_cast<char>(base.size() >> 4);
  pack += deflated(base);
  const std::uint32_t entry_at = static_cast<std::uint32_t>(pack.size());
  pack += header;
  pack += deflated(data);
  pack += std::string(20, '\0');

  std::string idx = "\377tOc";
  be32(idx, 2);
  for (int i = 0; i < 256; ++i) be32(idx, i < 0x11 ? 0u : i < 0x22 ? 1u : 2u);
  idx += std::string(20, '\x11');
  idx += std::string(20, '\x22');
  be32(idx, 0);
  be32(idx, 0);
  be32(idx, entry_at);
  be32(idx, base_at);
  idx += std::string(40, '\0');
  write(scratch() / "objects" / "pack" / "p.pack", pack);
  write(scratch() / "objects" / "pack" / "p.idx", idx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const auto mode = static_cast<unsigned char>(input.front()) % 3;
  input.remove_prefix(1);
  const std::string id(40, '1');
  if (mode == 0) {
    if (auto entries = common::git_config::parse(input)) {
      for (const auto& e : *entries) {
        FUZZ_CHECK(!e.section.empty() && !e.name.empty());
        (void)common::git_config::parse_bool(e.value);
      }
    }
    return 0;
  }
  fs::remove(scratch() / "objects" / "11" / id.substr(2));
  fs::remove(scratch() / "objects" / "pack" / "p.idx");
  if (mode == 1) {
    write(scratch() / "objects" / "11" / id.substr(2), deflated(input));
  } else {
    const std::size_t header = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 24u;
    input.remove_prefix(input.empty() ? 0 : 1);
    const std::size_t n = std::min(header, input.size());
    write_pack(input.substr(0, n), input.substr(n));
  }
  objects::ObjectStore store(scratch() / "objects");
  auto found = store.read(id);
  if (found.outcome == objects::Outcome::Found) {
    FUZZ_CHECK(found.object.data.size() <= (64u << 20));
  }
  return 0;
}
