/*
 * Decides whether a chain may have one more answer, and keeps the count in an SQLite file in the
 * status folder. One immediate transaction covers the whole step: drop old rows, read the chain's
 * row, grant or refuse, write the row back. The claim is returned only after the commit; a failure
 * on the way returns its text instead.
 */
#include "live/wrapper/chain_ledger.hpp"

#include <algorithm>

#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/sqlite.hpp"
#include "live/wrapper/psyche_chain.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS chains (id TEXT PRIMARY KEY, answers INTEGER NOT NULL, "
    "told INTEGER NOT NULL, touched INTEGER NOT NULL)";
constexpr std::string_view kForget = "DELETE FROM chains WHERE touched < ?1";
constexpr std::string_view kSelect = "SELECT answers, told FROM chains WHERE id = ?1";
constexpr std::string_view kKeep =
    "INSERT OR REPLACE INTO chains (id, answers, told, touched) VALUES (?1, ?2, ?3, ?4)";

std::string text_of(const common::sqlite::Error& e) { return e.message; }

}  // namespace

fs::path chain_ledger_path() { return common::kezery::status_dir() / "psyche-chains.db"; }

common::Result<ChainClaim, std::string> claim_chain_answer(std::string_view chain_id,
                                                           std::uint32_t seen) {
  using common::err;
  // The database layer refuses a link in the ledger's place.
  auto db = common::sqlite::Connection::open(chain_ledger_path());
  if (!db) return err(text_of(db.error()));
  if (auto made = db->execute(kCreate); !made) return err(text_of(made.error()));
  // Immediate takes the write lock before the row is read. Otherwise two claimers could read the
  // same count and both be granted the same position.
  auto tx = common::sqlite::Transaction::begin(*db, common::sqlite::TransactionKind::Immediate);
  if (!tx) return err(text_of(tx.error()));

  const std::int64_t now = common::time::now_unix();
  auto forget = db->prepare(kForget);
  if (!forget) return err(text_of(forget.error()));
  // A row touched exactly kChainKeepSeconds ago stays; only older ones go. A forgotten chain
  // counts from the caller's seen again.
  if (auto s = forget->bind_int(1, now - kChainKeepSeconds); !s) return err(text_of(s.error()));
  if (auto s = forget->run(); !s) return err(text_of(s.error()));

  auto select = db->prepare(kSelect);
  if (!select) return err(text_of(select.error()));
  if (auto s = select->bind_text(1, chain_id); !s) return err(text_of(s.error()));
  auto row = select->step();
  if (!row) return err(text_of(row.error()));
  std::int64_t answers = seen;
  bool told = false;
  if (*row) {
    // A value of another type, or out of range, counts as a chain used up.
    const auto kept = select->stored_int(0);
    // The higher count wins: seen 2 with 5 stored gives 5, so a caller that lags behind gains no
    // extra answers.
    answers = std::max(answers, kept && *kept >= 0 ? *kept : std::int64_t{kMaxPsycheChain});
    // A told value that does not read as an integer counts as already told.
    told = select->stored_int(1).value_or(1) != 0;
  }
  if (auto s = select->reset(); !s) return err(text_of(s.error()));

  ChainClaim claim;
  // The position counts from 1: a chain with no answers yet gets 1, and the last one granted is
  // kMaxPsycheChain. The first refusal sets tell and stores told, so later refusals stay silent
  // while the row is kept.
  if (answers < kMaxPsycheChain) {
    ++answers;
    claim.send = true;
    claim.position = static_cast<std::uint32_t>(answers);
  } else {
    claim.tell = !told;
    told = true;
  }
  auto keep = db->prepare(kKeep);
  if (!keep) return err(text_of(keep.error()));
  if (auto s = keep->bind_text(1, chain_id); !s) return err(text_of(s.error()));
  if (auto s = keep->bind_int(2, answers); !s) return err(text_of(s.error()));
  if (auto s = keep->bind_int(3, told ? 1 : 0); !s) return err(text_of(s.error()));
  if (auto s = keep->bind_int(4, now); !s) return err(text_of(s.error()));
  // The row is written on a refusal too, which renews touched and keeps a chain that is still
  // asking from being forgotten.
  if (auto s = keep->run(); !s) return err(text_of(s.error()));
  if (auto s = tx->commit(); !s) return err(text_of(s.error()));
  return claim;
}

}  // namespace live::wrapper
