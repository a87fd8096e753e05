#include "live/wrapper/psyche_chain.hpp"

#include <atomic>
#include <charconv>

#include "common/base/unique_token.hpp"
#include "common/base/utf8.hpp"
#include "common/msg/event_line.hpp"

namespace live::wrapper {

namespace {

constexpr std::string_view kChainPrefix = "[psyche-chain ";
// Before the chain's name: "[psyche-chain 2/4 #<name>: ...]". A wrapper that
// knows no names reads the place and stops at the "/", so it still reads
// this line as before.
constexpr std::string_view kIdMark = " #";
constexpr std::size_t kMaxIdChars = 64;

bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The chain's name at the start of `rest` (after the place and its bound),
// ended by ":" or "]"; empty for anything else.
std::string read_id(std::string_view rest) {
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  if (!rest.starts_with(kIdMark)) return {};
  rest.remove_prefix(kIdMark.size());
  std::size_t n = 0;
  while (n < rest.size() && n <= kMaxIdChars && is_id_char(rest[n])) ++n;
  if (n == 0 || n > kMaxIdChars || n == rest.size() || (rest[n] != ':' && rest[n] != ']')) {
    return {};
  }
  return std::string(rest.substr(0, n));
}

}  // namespace

ChainPlace chain_place(std::string_view msg) {
  std::string_view body = common::utf8::trim(msg);
  if (common::event_line::begins_as_element_any_case(body)) {
    const auto tag_end = body.find('>');
    if (tag_end == std::string_view::npos) return {};
    body = body.substr(tag_end + 1);
  }
  if (!body.starts_with(kChainPrefix)) return {};
  body.remove_prefix(kChainPrefix.size());
  std::uint32_t position = 0;
  const auto [at, ec] = std::from_chars(body.data(), body.data() + body.size(), position);
  if (ec != std::errc() || at == body.data() || at == body.data() + body.size() || *at != '/') {
    return {};
  }
  const auto rest = body.substr(static_cast<std::size_t>(at - body.data()) + 1);
  return {position, read_id(rest)};
}

std::uint32_t chain_position(std::string_view msg) { return chain_place(msg).position; }

std::string new_chain_id() {
  // The clock may read the same twice in a row; the count may not.
  static std::atomic<std::uint64_t> made{0};
  return common::unique_token::unique_token() + "-" + std::to_string(++made);
}

std::string chain_line(std::uint32_t position, std::string_view id) {
  return std::string(kChainPrefix) + std::to_string(position) + "/" +
         std::to_string(kMaxPsycheChain) + std::string(kIdMark) + std::string(id) +
         ": an automatic answer from another Psyche; past the last one no answer is sent]";
}

std::string chain_stopped_notice(std::string_view psyche_id, std::string_view peer_id) {
  return "PSYCHE_CHAIN_STOPPED: " + std::string(psyche_id) + " and " + std::string(peer_id) +
         " answered each other " + std::to_string(kMaxPsycheChain) + " times in a row; " +
         std::string(psyche_id) + "'s next answer to " + std::string(peer_id) +
         " was not sent, so the exchange ends here. It began with a message that named a Psyche "
         "as its sender: if neither of you sent it, look for who did.";
}

}  // namespace live::wrapper
