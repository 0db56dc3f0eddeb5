#include "db/db.h"
#include "db/ordered_list.h"
#include "db/statement.h"

namespace tallyrig::db {
namespace {

// Positions follow the SELECT in GetPortfolio, with the joined token name last at 8. Average cost
// and name may be NULL and then stay absent.
Result<Holding> ReadHolding(const Statement& s) {
  Holding h;
  TR_ASSIGN(h.ID, s.RequireInt(0));
  TR_ASSIGN(h.TokenID, s.RequireText(1));
  TR_ASSIGN(h.Balance, s.RequireInt(2));
  h.AvgCostSats = s.OptInt(3);
  TR_ASSIGN(h.TotalSpentSats, s.RequireInt(4));
  TR_ASSIGN(h.TotalServes, s.RequireInt(5));
  TR_ASSIGN(h.TotalRevenueSats, s.RequireInt(6));
  TR_ASSIGN(int64_t speculative, s.RequireInt(7));
  h.IsSpeculative = speculative > 0;
  h.Name = s.OptText(8);
  return h;
}

// Highest revenue first, equal revenue in insertion order; the partial
// index on total_revenue_sats (descending, balance > 0) serves both.
const OrderedList kPortfolio{
    "h.id, h.token_id, h.balance, h.avg_cost_sats, h.total_spent_sats, h.total_serves, "
    "h.total_revenue_sats, h.is_speculative, t.name",
    "holdings h JOIN tokens t ON h.token_id = t.token_id", "h.balance > 0", "h.total_revenue_sats", "h.id"};

}  // namespace

Result<std::vector<Holding>> Database::GetPortfolio() { return SelectOrdered<Holding>(*this, kPortfolio, ReadHolding); }

Result<std::vector<Holding>> Database::GetPortfolioPage(int64_t limit, int64_t offset) {
  return SelectOrdered<Holding>(*this, kPortfolio, ReadHolding, limit, offset);
}

std::unique_ptr<RowCursor<Holding>> Database::PortfolioCursor() {
  return MakeOrderedCursor<Holding>(*this, kPortfolio, ReadHolding);
}

Result<PortfolioSummary> Database::GetPortfolioSummary() {
  // An aggregate without GROUP BY yields one row even when nothing matches. SUM is then NULL, and
  // COALESCE turns it into 0, so an empty portfolio gives zeros and not an error.
  TR_ASSIGN(std::optional<PortfolioSummary> row,
            SelectRow<PortfolioSummary>(*this,
                                        "SELECT COALESCE(SUM(total_spent_sats), 0), "
                                        "COALESCE(SUM(total_revenue_sats), 0) FROM holdings WHERE balance > 0",
                                        [](const Statement& s) -> Result<PortfolioSummary> {
                                          PortfolioSummary sum;
                                          sum.TotalSpent = s.Int(0);
                                          sum.TotalRevenue = s.Int(1);
                                          return sum;
                                        }));
  PortfolioSummary sum = row.value_or(PortfolioSummary{});
  // Negative for a loss: revenue 300 against 500 spent gives -200. It has to be set before the
  // next line, which uses it.
  sum.TotalPnL = sum.TotalRevenue - sum.TotalSpent;
  sum.TotalValue = sum.TotalSpent + sum.TotalPnL;
  return sum;
}

}  // namespace tallyrig::db
