#include "live/wrapper/psyche_chain.hpp"

#include <charconv>

#include "common/base/utf8.hpp"
#include "common/msg/event_line.hpp"

namespace live::wrapper {

namespace {

constexpr std::string_view kChainPrefix = "[psyche-chain ";

}  // namespace

std::uint32_t chain_position(std::string_view msg) {
  std::string_view body = common::utf8::trim(msg);
  if (common::event_line::begins_as_element_any_case(body)) {
    const auto tag_end = body.find('>');
    if (tag_end == std::string_view::npos) return 0;
    body = body.substr(tag_end + 1);
  }
  if (!body.starts_with(kChainPrefix)) return 0;
  body.remove_prefix(kChainPrefix.size());
  std::uint32_t position = 0;
  const auto [at, ec] = std::from_chars(body.data(), body.data() + body.size(), position);
  if (ec != std::errc() || at == body.data() || at == body.data() + body.size() || *at != '/') {
    return 0;
  }
  return position;
}

std::string chain_line(std::uint32_t position) {
  return std::string(kChainPrefix) + std::to_string(position) + "/" +
         std::to_string(kMaxPsycheChain) +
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
