#include "live/wrapper/markers.hpp"

#include <optional>

#include "common/base/utf8.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/event_line.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/wrapper/chain_ledger.hpp"
#include "live/wrapper/psyche_chain.hpp"

namespace live::wrapper {

namespace {

bool is_type_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// The TYPE of a line "[[TYPE]]" (closing: "[[/TYPE]]"), trimmed.
std::optional<std::string> tag_of(std::string_view line, bool closing) {
  line = common::utf8::trim(line);
  const std::string_view open = closing ? "[[/" : "[[";
  if (!line.starts_with(open) || !line.ends_with("]]")) return std::nullopt;
  const auto name = line.substr(open.size(), line.size() - open.size() - 2);
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!is_type_char(c)) return std::nullopt;
  }
  return std::string(name);
}

}  // namespace

std::vector<Marker> parse_markers(std::string_view reply) {
  std::vector<Marker> markers;
  std::optional<std::string> open_type;
  std::string content;
  const auto close = [&] {
    const auto text = common::utf8::trim(content);
    if (!text.empty()) markers.emplace_back(*open_type, std::string(text));
    open_type.reset();
    content.clear();
  };
  for (const auto line : common::utf8::split_lines(reply)) {
    if (open_type) {
      if (tag_of(line, true) == open_type) {
        close();
      } else {
        if (!content.empty()) content += '\n';
        content += line;
      }
    } else if (auto type = tag_of(line, false)) {
      open_type = std::move(type);
    }
  }
  // A block never closed runs to the end of the reply.
  if (open_type) close();
  return markers;
}

namespace {

// Both Selfs of a chain of answers that ends here.
void tell_chain_stopped(const WrapperState& state, const std::string& peer,
                        const std::string& peer_self) {
  const std::string notice = chain_stopped_notice(state.psyche_id, peer);
  std::vector<std::string> selves = {state.self_id};
  if (peer_self != state.self_id) selves.push_back(peer_self);
  for (const auto& self : selves) {
    state.log("[MARKER] telling " + self + " that the answers between Psyches stop here");
    try {
      common::delivery::deliver_body(self, state.psyche_id, notice);
    } catch (...) {
      // The chain ends all the same.
    }
  }
}

// The answers of one turn to Psyches: all of the one chain of the message
// answered, or of one that starts with them.
class TurnChain {
 public:
  TurnChain(const WrapperState& state, std::string_view msg)
      : state_(state), place_(chain_place(msg)) {
    if (place_.id.empty()) place_.id = new_chain_id();
  }

  // The first line of the next answer to the Psyche `peer`, whose Self is
  // `peer_self`; nothing when the answer is held back.
  std::optional<std::string> next(const std::string& peer, const std::string& peer_self) {
    auto claim = claim_chain_answer(place_.id, place_.position);
    if (!claim) return next_uncounted(peer, peer_self, claim.error());
    if (claim->send) return chain_line(claim->position, place_.id);
    held_back(peer);
    if (claim->tell) tell_chain_stopped(state_, peer, peer_self);
    return std::nullopt;
  }

 private:
  void held_back(const std::string& peer) const {
    state_.log("[MARKER] REPLY to " + peer + " held back: its chain between Psyches has sent " +
               std::to_string(kMaxPsycheChain) + " answers");
  }

  // Without the shared count, the place alone bounds the chain, and one
  // answer a turn keeps it to one branch.
  std::optional<std::string> next_uncounted(const std::string& peer, const std::string& peer_self,
                                            const std::string& why) {
    state_.log("[MARKER] the count of answers between Psyches could not be kept: " + why);
    if (place_.position >= kMaxPsycheChain) {
      held_back(peer);
      if (!told_) tell_chain_stopped(state_, peer, peer_self);
      told_ = true;
      return std::nullopt;
    }
    if (sent_uncounted_) {
      state_.log("[MARKER] REPLY to " + peer +
                 " held back: uncounted, a turn sends at most one answer to a Psyche");
      return std::nullopt;
    }
    sent_uncounted_ = true;
    return chain_line(place_.position + 1, place_.id);
  }

  const WrapperState& state_;
  ChainPlace place_;
  bool sent_uncounted_ = false;
  bool told_ = false;
};

}  // namespace

std::string reply_target(const WrapperState& state, std::string_view msg) {
  auto from = common::event_line::parse_event_from_attr(msg);
  if (!from || from->empty() || *from == state.psyche_id) return state.self_id;
  return *from;
}

void deliver_markers(const WrapperState& state, std::string_view msg,
                     const std::vector<Marker>& markers) {
  std::optional<TurnChain> chain;
  for (const auto& [type, content] : markers) {
    std::string target;
    std::string body = content;
    if (type == "REPLY") {
      target = reply_target(state, msg);
      if (const auto peer_self = live::wrapper_pid::self_of_psyche(target)) {
        if (!chain) chain.emplace(state, msg);
        const auto line = chain->next(target, *peer_self);
        if (!line) continue;
        body = *line + "\n" + content;
      }
    } else if (type == "NOTIFY") {
      target = state.self_id;
    } else {
      state.log("[MARKER] unknown marker type: " + type);
      continue;
    }
    state.log("[MARKER] " + type + " to " + target + ": " + std::to_string(content.size()) +
              " chars");
    try {
      common::delivery::deliver_body(target, state.psyche_id, body);
    } catch (...) {
      // A failed delivery never stops the wrapper; the next marker follows.
    }
  }
}

}  // namespace live::wrapper
