// Solves the RFC 6330 constraint system A * C = D for the intermediate symbols C of one block.
//
// The binary rows (LDPC and LT) are peeled: a row with one unsolved column solves that column;
// when none is left, columns are inactivated as section 5.4.2.2 describes, the permanently
// inactivated (PI) columns being inactive from the start. What remains is a small dense
// GF(256) system over the inactive columns (the HDPC rows plus the surplus binary rows), solved
// by Gaussian elimination. Planning works on coefficients only, so a set of symbols that does
// not determine the block is found out before any symbol byte is touched; running the plan then
// applies the recorded operations to whole symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "params.hpp"

namespace kavri::raptorq::detail {

// The rows that depend on K' alone: the LDPC rows in CSR form, per column k < K'+S-1 of the
// HDPC matrix MT the two rows holding a 1, and the LT rows of ISIs 0..K'-1 (the ones every
// block uses). Built once per K' and shared.
struct FixedRows {
  std::vector<std::uint32_t> ldpc_off;
  std::vector<std::uint32_t> ldpc_cols;
  std::vector<std::uint32_t> hdpc_pairs;
  std::vector<std::uint32_t> lt_off;
  std::vector<std::uint32_t> lt_cols;
};
std::shared_ptr<const FixedRows> fixed_rows(const BlockParams& p);

class SolverPlan {
 public:
  // Plans the solve for LT rows with the given internal symbol ids (ISIs), in order. Returns
  // false when these rows and the constraint rows do not determine every intermediate symbol.
  bool plan(const BlockParams& p, std::span<const std::uint32_t> isis);

  // Computes the L intermediate symbols of t bytes each into `intermediate` (L * t bytes).
  // symbols[i] is the symbol of LT row i, or null for a zero symbol (padding).
  void run(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* intermediate) const;

  // Computes only the LT rows of the given ISIs into outs (t bytes each), using `scratch`
  // (L * t bytes) for the intermediate symbols; cheaper than run() when few rows are wanted.
  void run_rows(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* scratch,
                std::span<const std::uint32_t> isis, std::span<std::uint8_t* const> outs) const;

  std::uint32_t inactive_count() const { return u_; }

  // The two halves of run(). solve_inactive leaves the inactive columns with their values and
  // each pivot column with its value less the inactive columns' share ("partial" form);
  // finish completes the pivot columns.
  void solve_inactive(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* intermediate) const;
  void finish(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* intermediate) const;
  // The LT row of `isi` from intermediate symbols in partial form; returns the number of
  // symbols it added up.
  std::uint64_t partial_row(std::uint32_t isi, const std::uint8_t* partial, std::size_t t, std::uint8_t* out) const;
  std::uint64_t pass2_cost() const { return pass2_cost_; }

 private:
  std::vector<const std::uint8_t*> source_list() const;
  void solve_inactive(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* intermediate,
                      std::vector<const std::uint8_t*>& srcs) const;
  void finish(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* intermediate,
              std::vector<const std::uint8_t*>& srcs) const;

  struct Op {
    std::uint32_t dst;
    std::uint32_t src;
    std::uint8_t factor;  // dst ^= factor * src; dst == src scales the row by factor
  };

  BlockParams p_{};
  std::uint32_t binary_rows_ = 0;
  std::vector<std::uint32_t> row_off_;  // CSR of the binary rows: S LDPC rows, then the LT rows
  std::vector<std::uint32_t> cols_;
  std::vector<std::uint32_t> pivot_row_;  // peeling order
  std::vector<std::uint32_t> pivot_col_;
  std::vector<std::int32_t> inactive_index_;  // per column: position among inactive columns or -1
  std::vector<std::uint32_t> inactive_cols_;
  std::uint32_t u_ = 0;
  std::uint32_t words_ = 0;
  std::vector<std::uint64_t> bits_;          // per pivot: its inactive-column dependence
  std::vector<std::uint8_t> back_by_bits_;   // per pivot: back-substitute from bits (cheaper)
  std::uint64_t pass2_cost_ = 0;             // symbol operations of pass 2
  std::vector<std::uint32_t> pivot_of_col_;
  std::shared_ptr<const FixedRows> fixed_;
  std::vector<std::uint32_t> surplus_rows_;  // binary rows left over for the dense system
  std::vector<Op> ops_;
  std::vector<std::uint32_t> solution_row_;  // inactive column m -> dense row holding it
};

}  // namespace kavri::raptorq::detail
