/*
 * Keeps each session's charge in two mirrored indexes, one by session and one ordered by size,
 * with a running total, so the largest holder is found without a scan.
 */
#include "relay/reassembly_budget.hpp"

namespace torvane::relay {

void ReassemblyBudget::set(SessionId session, std::size_t charge) {
  const auto found = charges_.find(session);
  if (found != charges_.end()) {
    if (found->second == charge) return;
    total_ -= found->second;
    // The ordered entry is keyed by the old charge, so it must go before that is overwritten.
    by_charge_.erase({found->second, session});
    if (charge == 0) {
      charges_.erase(found);
      return;
    }
    found->second = charge;
  } else {
    // Zero is never stored, so fair_share() divides by actual holders only.
    if (charge == 0) return;
    charges_.emplace(session, charge);
  }
  total_ += charge;
  by_charge_.emplace(charge, session);
}

std::size_t ReassemblyBudget::charge_of(SessionId session) const {
  const auto found = charges_.find(session);
  return found == charges_.end() ? 0 : found->second;
}

std::optional<SessionId> ReassemblyBudget::largest() const {
  if (by_charge_.empty()) return std::nullopt;
  return by_charge_.rbegin()->second;
}

std::size_t ReassemblyBudget::fair_share() const {
  return charges_.empty() ? limit_ : limit_ / charges_.size();
}

}  // namespace torvane::relay
