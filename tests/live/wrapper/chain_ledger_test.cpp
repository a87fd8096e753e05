// The count of answers each chain between Psyches has sent, shared by every
// wrapper of the home.

#include "live/wrapper/chain_ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/time.hpp"
#include "common/msg/sqlite.hpp"
#include "live/wrapper/psyche_chain.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace live::wrapper {
void PrintTo(const ChainClaim& c, std::ostream* os);
void PrintTo(const ChainClaim& c, std::ostream* os) {
  *os << "{send " << c.send << ", position " << c.position << ", tell " << c.tell << "}";
}
}  // namespace live::wrapper

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;

class ChainLedger : public testenv::PerchHome {
 protected:
  w::ChainClaim claim(const std::string& id, std::uint32_t seen) {
    auto claimed = w::claim_chain_answer(id, seen);
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    return claimed ? *claimed : w::ChainClaim{};
  }
  // Puts a row into the ledger as a wrapper (or a tamperer) left it.
  void put_row(const std::string& sql) {
    ASSERT_TRUE(w::claim_chain_answer("made", 0));
    auto db = common::sqlite::Connection::open(w::chain_ledger_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(sql));
  }
};

constexpr w::ChainClaim sent(std::uint32_t position) { return {true, position, false}; }
constexpr w::ChainClaim held(bool tell) { return {false, 0, tell}; }

// A turn that answers with three blocks and the turns that answer those:
// whatever branch an answer is on, it counts against the one chain, the
// answers past the fourth are held back, and only the first of those tells.
// Another chain counts on its own.
TEST_F(ChainLedger, EveryBranchCountsAgainstTheOneChain) {
  const struct {
    const char* chain;
    std::uint32_t seen;
    w::ChainClaim expected;
  } steps[] = {
      {"c1", 0, sent(1)},     {"c1", 0, sent(2)},    {"c1", 0, sent(3)},  // the first turn's blocks
      {"other", 0, sent(1)},                                              // a chain of its own
      {"c1", 1, sent(4)},     {"c1", 1, held(true)}, {"c1", 2, held(false)}, {"c1", 3, held(false)},
      {"c1", 4, held(false)}, {"other", 1, sent(2)},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(claim(step.chain, step.seen), step.expected) << step.chain << " seen " << step.seen;
  }
  // The README's bound, pinned: four answers.
  EXPECT_EQ(w::kMaxPsycheChain, 4u);
}

// A chain the ledger does not know (its name new, forged, or forgotten)
// counts from the place its message carries; a row that does not read as a
// count (another type, below 0) counts as a chain used up.
TEST_F(ChainLedger, TheCountStartsNoLowerThanThePlaceAndADamagedRowEndsTheChain) {
  EXPECT_EQ(claim("late", 3), sent(4));
  EXPECT_EQ(claim("later", 4), held(true));
  EXPECT_EQ(claim("later", 0), held(false));
  put_row("INSERT INTO chains VALUES ('bad', 'x', 0, " + std::to_string(common::time::now_unix()) +
          ")");
  EXPECT_EQ(claim("bad", 0), held(true));
  put_row("INSERT INTO chains VALUES ('negative', -9, 0, " +
          std::to_string(common::time::now_unix()) + ")");
  EXPECT_EQ(claim("negative", 1), held(true));
}

// A chain quiet for longer than the ledger keeps it is forgotten at the
// next claim of any chain; one touched since is kept.
TEST_F(ChainLedger, AQuietChainIsForgotten) {
  const auto now = common::time::now_unix();
  put_row("INSERT INTO chains VALUES ('old', 4, 1, " +
          std::to_string(now - w::kChainKeepSeconds - 60) + ")");
  put_row("INSERT INTO chains VALUES ('recent', 4, 1, " + std::to_string(now - 60) + ")");
  (void)claim("any", 0);
  EXPECT_EQ(claim("old", 0), sent(1));
  EXPECT_EQ(claim("recent", 0), held(false));
}

// Wrappers claiming in the same chain at the same moment, each over its own
// connection: four answers go out in all, and one of the rest tells.
TEST_F(ChainLedger, ClaimsAtOnceNeverPassTheBound) {
  std::atomic<int> sends{0}, tells{0}, failures{0};
  std::vector<std::thread> wrappers;
  for (int t = 0; t < 6; ++t) {
    wrappers.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto c = w::claim_chain_answer("race", 0);
        if (!c) {
          ++failures;
        } else {
          sends += c->send ? 1 : 0;
          tells += c->tell ? 1 : 0;
        }
      }
    });
  }
  for (auto& t : wrappers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sends.load(), 4);
  EXPECT_EQ(tells.load(), 1);
}

// A link in place of the ledger is not written through: the file it names
// is not made a database.
TEST_F(ChainLedger, ALinkInItsPlaceIsRefused) {
  const fs::path outside = tmp_.path() / "outside.db";
  std::error_code ec;
  fs::create_symlink(outside, w::chain_ledger_path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(w::claim_chain_answer("c", 0));
  EXPECT_FALSE(fs::exists(outside));
}

}  // namespace
