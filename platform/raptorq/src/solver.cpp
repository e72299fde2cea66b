#include "solver.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>

#include <kavri/raptorq/raptorq.hpp>

#include "gf256.hpp"

namespace kavri::raptorq::detail {
namespace {

constexpr std::uint8_t kAlpha = 2;

// The two rows of the HDPC matrix MT that hold a 1 in column k (k < K'+S-1), section 5.3.3.3.
void mt_rows(const BlockParams& p, std::uint32_t k, std::uint32_t& h1, std::uint32_t& h2) {
  h1 = rand_value(k + 1, 6, p.h);
  h2 = (h1 + rand_value(k + 1, 7, p.h - 1) + 1) % p.h;
}

FixedRows build_fixed_rows(const BlockParams& p) {
  const std::uint32_t s = p.s, w = p.w, pi = p.p, b = p.b;
  FixedRows f;
  // LDPC rows (G_LDPC,1 | I_S | G_LDPC,2); a column added to a row twice cancels out.
  std::vector<std::vector<std::uint32_t>> ldpc(s);
  for (std::uint32_t i = 0; i < b; ++i) {
    const std::uint32_t a = 1 + i / s;
    std::uint32_t r = i % s;
    ldpc[r].push_back(i);
    r = (r + a) % s;
    ldpc[r].push_back(i);
    r = (r + a) % s;
    ldpc[r].push_back(i);
  }
  for (std::uint32_t i = 0; i < s; ++i) {
    ldpc[i].push_back(b + i);
    ldpc[i].push_back(w + i % pi);
    ldpc[i].push_back(w + (i + 1) % pi);
  }
  f.ldpc_off.assign(1, 0);
  for (auto& row : ldpc) {
    std::sort(row.begin(), row.end());
    for (std::size_t i = 0; i < row.size();) {
      std::size_t j = i;
      while (j < row.size() && row[j] == row[i]) ++j;
      if ((j - i) % 2 == 1) f.ldpc_cols.push_back(row[i]);
      i = j;
    }
    f.ldpc_off.push_back(static_cast<std::uint32_t>(f.ldpc_cols.size()));
  }
  const std::uint32_t ks = p.k_prime + s;
  f.hdpc_pairs.resize(2 * static_cast<std::size_t>(ks));
  for (std::uint32_t k = 0; k + 1 < ks; ++k) mt_rows(p, k, f.hdpc_pairs[2 * k], f.hdpc_pairs[2 * k + 1]);
  f.lt_off.assign(1, 0);
  f.lt_cols.reserve(static_cast<std::size_t>(p.k_prime) * 8);
  std::uint32_t tmp[kMaxTupleColumns];
  for (std::uint32_t isi = 0; isi < p.k_prime; ++isi) {
    const std::uint32_t n = tuple_columns(p, tuple(p, isi), tmp);
    f.lt_cols.insert(f.lt_cols.end(), tmp, tmp + n);
    f.lt_off.push_back(static_cast<std::uint32_t>(f.lt_cols.size()));
  }
  return f;
}

}  // namespace

std::shared_ptr<const FixedRows> fixed_rows(const BlockParams& p) {
  // A handful of block sizes are in use at a time; the cache is emptied when it grows past that.
  static std::mutex mu;
  static std::map<std::uint32_t, std::shared_ptr<const FixedRows>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(p.k_prime); it != cache.end()) return it->second;
  }
  auto built = std::make_shared<const FixedRows>(build_fixed_rows(p));
  std::lock_guard lock(mu);
  if (cache.size() >= 32) cache.clear();
  return cache.emplace(p.k_prime, std::move(built)).first->second;
}

bool SolverPlan::plan(const BlockParams& p, std::span<const std::uint32_t> isis) {
  p_ = p;
  const std::uint32_t s = p.s, h = p.h, w = p.w, l = p.l;
  const auto m_rows = static_cast<std::uint32_t>(isis.size());
  binary_rows_ = s + m_rows;

  // Binary rows in CSR form: the LDPC rows, then one row per ISI.
  fixed_ = fixed_rows(p);
  row_off_.assign(fixed_->ldpc_off.begin(), fixed_->ldpc_off.end());
  row_off_.reserve(binary_rows_ + 1);
  cols_.assign(fixed_->ldpc_cols.begin(), fixed_->ldpc_cols.end());
  cols_.reserve(cols_.size() + static_cast<std::size_t>(m_rows) * 8);
  std::uint32_t tmp[kMaxTupleColumns];
  for (std::uint32_t isi : isis) {
    if (isi < p.k_prime) {
      cols_.insert(cols_.end(), fixed_->lt_cols.begin() + fixed_->lt_off[isi],
                   fixed_->lt_cols.begin() + fixed_->lt_off[isi + 1]);
    } else {
      const std::uint32_t n = tuple_columns(p, tuple(p, isi), tmp);
      cols_.insert(cols_.end(), tmp, tmp + n);
    }
    row_off_.push_back(static_cast<std::uint32_t>(cols_.size()));
  }

  // Rows of each LT column (columns below W take part in peeling).
  std::vector<std::uint32_t> col_off(w + 1, 0);
  std::vector<std::uint32_t> deg(binary_rows_, 0);
  for (std::uint32_t r = 0; r < binary_rows_; ++r) {
    for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
      if (cols_[e] < w) {
        ++col_off[cols_[e] + 1];
        ++deg[r];
      }
    }
  }
  for (std::uint32_t c = 0; c < w; ++c) col_off[c + 1] += col_off[c];
  std::vector<std::uint32_t> col_rows(col_off[w]);
  {
    std::vector<std::uint32_t> fill(col_off.begin(), col_off.end() - 1);
    for (std::uint32_t r = 0; r < binary_rows_; ++r) {
      for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
        if (cols_[e] < w) col_rows[fill[cols_[e]]++] = r;
      }
    }
  }

  // Peeling with inactivation.
  enum : std::uint8_t { kActive = 0, kPivoted = 1, kInactive = 2 };
  std::vector<std::uint8_t> state(l, kInactive);
  std::fill(state.begin(), state.begin() + w, kActive);
  std::vector<std::uint32_t> ones;
  std::uint32_t max_deg = 0;
  for (std::uint32_t r = 0; r < binary_rows_; ++r) max_deg = std::max(max_deg, deg[r]);
  std::vector<std::vector<std::uint32_t>> buckets(max_deg + 1);
  std::uint32_t min_bucket = max_deg + 1;
  std::vector<std::uint8_t> used(binary_rows_, 0);
  pivot_row_.clear();
  pivot_col_.clear();
  pivot_of_col_.assign(l, 0);
  auto& pivot_of_col = pivot_of_col_;

  for (std::uint32_t r = 0; r < binary_rows_; ++r) {
    if (deg[r] == 1) {
      ones.push_back(r);
    } else if (deg[r] >= 2) {
      buckets[deg[r]].push_back(r);
      min_bucket = std::min(min_bucket, deg[r]);
    }
  }
  auto remove_col = [&](std::uint32_t c) {
    for (std::uint32_t e = col_off[c]; e < col_off[c + 1]; ++e) {
      const std::uint32_t r = col_rows[e];
      if (used[r]) continue;
      const std::uint32_t d = --deg[r];
      if (d == 1) {
        ones.push_back(r);
      } else if (d >= 2) {
        buckets[d].push_back(r);
        min_bucket = std::min(min_bucket, d);
      }
    }
  };
  auto pivot = [&](std::uint32_t r, std::uint32_t c) {
    used[r] = 1;
    state[c] = kPivoted;
    pivot_of_col[c] = static_cast<std::uint32_t>(pivot_row_.size());
    pivot_row_.push_back(r);
    pivot_col_.push_back(c);
    remove_col(c);
  };
  auto first_active = [&](std::uint32_t r) {
    for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
      if (cols_[e] < w && state[cols_[e]] == kActive) return cols_[e];
    }
    return w;  // unreachable for a row of positive degree
  };

  std::uint32_t active_left = w;
  while (active_left > 0) {
    std::uint32_t r = binary_rows_;
    while (!ones.empty()) {
      const std::uint32_t cand = ones.back();
      ones.pop_back();
      if (!used[cand] && deg[cand] == 1) {
        r = cand;
        break;
      }
    }
    if (r != binary_rows_) {
      pivot(r, first_active(r));
      --active_left;
      continue;
    }
    // No row with a single unsolved column: take a row of least degree, keep one of its
    // columns and inactivate the others.
    while (min_bucket <= max_deg) {
      auto& bucket = buckets[min_bucket];
      while (!bucket.empty()) {
        const std::uint32_t cand = bucket.back();
        if (!used[cand] && deg[cand] == min_bucket) {
          r = cand;
          break;
        }
        bucket.pop_back();
      }
      if (r != binary_rows_) break;
      ++min_bucket;
    }
    if (r == binary_rows_) {
      // The binary rows are exhausted: every column still unsolved goes to the dense system.
      for (std::uint32_t c = 0; c < w; ++c) {
        if (state[c] == kActive) state[c] = kInactive;
      }
      break;
    }
    // Section 5.4.2.2 suggests taking a row of degree two from a largest component of the
    // graph those rows form; measured here, finding that component costs more than the
    // inactivations it saves, so any row of least degree is taken.
    buckets[min_bucket].pop_back();
    const std::uint32_t keep = first_active(r);
    for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
      const std::uint32_t c = cols_[e];
      if (c < w && c != keep && state[c] == kActive) {
        state[c] = kInactive;
        --active_left;
        remove_col(c);
      }
    }
    pivot(r, keep);
    --active_left;
  }

  // Inactive columns, numbered in column order.
  inactive_index_.assign(l, -1);
  inactive_cols_.clear();
  for (std::uint32_t c = 0; c < l; ++c) {
    if (state[c] == kInactive) {
      inactive_index_[c] = static_cast<std::int32_t>(inactive_cols_.size());
      inactive_cols_.push_back(c);
    }
  }
  u_ = static_cast<std::uint32_t>(inactive_cols_.size());
  words_ = (u_ + 63) / 64;

  surplus_rows_.clear();
  for (std::uint32_t r = 0; r < binary_rows_; ++r) {
    if (!used[r]) surplus_rows_.push_back(r);
  }
  const std::uint32_t dense_rows = h + static_cast<std::uint32_t>(surplus_rows_.size());
  if (dense_rows < u_) return false;

  // Each pivot column as (symbol part) + bits * (inactive columns), by forward substitution.
  const auto a = static_cast<std::uint32_t>(pivot_row_.size());
  bits_.assign(static_cast<std::size_t>(a) * words_, 0);
  back_by_bits_.assign(a, 0);
  pass2_cost_ = 0;
  for (std::uint32_t k = 0; k < a; ++k) {
    std::uint64_t* bk = bits_.data() + static_cast<std::size_t>(k) * words_;
    const std::uint32_t r = pivot_row_[k];
    for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
      const std::uint32_t c = cols_[e];
      if (c == pivot_col_[k]) continue;
      const std::int32_t m = inactive_index_[c];
      if (m >= 0) {
        bk[m / 64] ^= std::uint64_t{1} << (m % 64);
      } else {
        const std::uint64_t* bj = bits_.data() + static_cast<std::size_t>(pivot_of_col[c]) * words_;
        for (std::uint32_t x = 0; x < words_; ++x) bk[x] ^= bj[x];
      }
    }
    std::uint32_t pop = 0;
    for (std::uint32_t x = 0; x < words_; ++x) pop += static_cast<std::uint32_t>(std::popcount(bk[x]));
    const std::uint32_t sparse = row_off_[r + 1] - row_off_[r] - 1;
    back_by_bits_[k] = pop < sparse ? 1 : 0;
    pass2_cost_ += std::min(pop, sparse) + 1;
  }

  // The dense system over the inactive columns: H HDPC rows, then the surplus binary rows.
  // Rows padded to whole 32-byte vectors so that the row operations run without scalar tails.
  const std::uint32_t stride = (u_ + 31) & ~31u;
  std::vector<std::uint8_t> coef(static_cast<std::size_t>(dense_rows) * stride, 0);
  auto coef_row = [&](std::uint32_t i) { return coef.data() + static_cast<std::size_t>(i) * stride; };
  auto add_bits = [&](std::uint8_t* row, const std::uint64_t* bits) {
    for (std::uint32_t x = 0; x < words_; ++x) {
      std::uint64_t v = bits[x];
      while (v) {
        row[x * 64 + static_cast<std::uint32_t>(std::countr_zero(v))] ^= 1;
        v &= v - 1;
      }
    }
  };
  // HDPC rows: MT * GAMMA over columns 0..K'+S-1, evaluated as Z_k = alpha * Z_(k-1) + X_k
  // with MT applied to each Z_k, then the identity over columns K'+S..L-1.
  const std::uint32_t ks = p.k_prime + s;
  {
    std::vector<std::uint8_t> z(stride, 0);
    for (std::uint32_t k = 0; k < ks; ++k) {
      row_mul(z.data(), kAlpha, stride);
      const std::int32_t m = inactive_index_[k];
      if (m >= 0) {
        z[m] ^= 1;
      } else {
        add_bits(z.data(), bits_.data() + static_cast<std::size_t>(pivot_of_col[k]) * words_);
      }
      if (k + 1 < ks) {
        row_xor(coef_row(fixed_->hdpc_pairs[2 * k]), z.data(), stride);
        row_xor(coef_row(fixed_->hdpc_pairs[2 * k + 1]), z.data(), stride);
      } else {
        for (std::uint32_t i = 0; i < h; ++i) row_mul_add(coef_row(i), z.data(), gf_alpha_pow(i), stride);
      }
    }
    for (std::uint32_t i = 0; i < h; ++i) coef_row(i)[inactive_index_[ks + i]] ^= 1;
  }
  {
    std::vector<std::uint64_t> acc(words_);
    for (std::size_t n = 0; n < surplus_rows_.size(); ++n) {
      std::fill(acc.begin(), acc.end(), 0);
      const std::uint32_t r = surplus_rows_[n];
      for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
        const std::uint32_t c = cols_[e];
        const std::int32_t m = inactive_index_[c];
        if (m >= 0) {
          acc[m / 64] ^= std::uint64_t{1} << (m % 64);
        } else {
          const std::uint64_t* bj = bits_.data() + static_cast<std::size_t>(pivot_of_col[c]) * words_;
          for (std::uint32_t x = 0; x < words_; ++x) acc[x] ^= bj[x];
        }
      }
      add_bits(coef_row(h + static_cast<std::uint32_t>(n)), acc.data());
    }
  }

  // Gauss-Jordan elimination, recording each row operation for the symbols.
  ops_.clear();
  std::vector<std::uint32_t> order(dense_rows);
  for (std::uint32_t i = 0; i < dense_rows; ++i) order[i] = i;
  for (std::uint32_t m = 0; m < u_; ++m) {
    std::uint32_t found = dense_rows;
    for (std::uint32_t i = m; i < dense_rows; ++i) {
      if (coef_row(order[i])[m] != 0) {
        found = i;
        break;
      }
    }
    if (found == dense_rows) return false;
    std::swap(order[m], order[found]);
    const std::uint32_t pr = order[m];
    std::uint8_t* prow = coef_row(pr);
    // Columns before m are zero in the pivot row: start at the vector holding column m.
    const std::uint32_t from = m & ~31u;
    if (prow[m] != 1) {
      const std::uint8_t inv = gf_inv(prow[m]);
      row_mul(prow + from, inv, stride - from);
      ops_.push_back({pr, pr, inv});
    }
    for (std::uint32_t i = 0; i < dense_rows; ++i) {
      if (i == m) continue;
      const std::uint32_t r = order[i];
      std::uint8_t* row = coef_row(r);
      const std::uint8_t f = row[m];
      if (f == 0) continue;
      row_mul_add(row + from, prow + from, f, stride - from);
      ops_.push_back({r, pr, f});
    }
  }
  // Rows that never became pivots are not needed for the symbols.
  std::vector<std::uint8_t> is_pivot(dense_rows, 0);
  solution_row_.resize(u_);
  for (std::uint32_t m = 0; m < u_; ++m) {
    is_pivot[order[m]] = 1;
    solution_row_[m] = order[m];
  }
  std::erase_if(ops_, [&](const Op& op) { return !is_pivot[op.dst]; });
  return true;
}

namespace {

// dst = base (null: zero) ^ srcs, in one pass over dst.
void combine(std::uint8_t* dst, const std::uint8_t* base, const std::vector<const std::uint8_t*>& srcs, std::size_t t) {
  if (base) {
    row_xor_many(dst, base, srcs.data(), srcs.size(), t);
  } else if (srcs.empty()) {
    std::memset(dst, 0, t);
  } else {
    row_xor_many(dst, srcs[0], srcs.data() + 1, srcs.size() - 1, t);
  }
}

}  // namespace

std::vector<const std::uint8_t*> SolverPlan::source_list() const {
  std::uint32_t widest = u_ + kMaxTupleColumns;
  for (std::uint32_t r = 0; r < binary_rows_; ++r) widest = std::max(widest, row_off_[r + 1] - row_off_[r]);
  std::vector<const std::uint8_t*> srcs;
  srcs.reserve(widest);
  return srcs;
}

void SolverPlan::solve_inactive(std::span<const std::uint8_t* const> symbols, std::size_t t,
                                std::uint8_t* intermediate, std::vector<const std::uint8_t*>& srcs) const {
  const std::uint32_t s = p_.s, h = p_.h;
  auto sym = [&](std::uint32_t r) -> const std::uint8_t* { return r < s ? nullptr : symbols[r - s]; };
  auto c_of = [&](std::uint32_t c) { return intermediate + static_cast<std::size_t>(c) * t; };
  const auto a = static_cast<std::uint32_t>(pivot_row_.size());

  // Pass 1: each pivot column with the inactive columns taken as zero.
  for (std::uint32_t k = 0; k < a; ++k) {
    const std::uint32_t r = pivot_row_[k];
    srcs.clear();
    for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
      const std::uint32_t c = cols_[e];
      if (c != pivot_col_[k] && inactive_index_[c] < 0) srcs.push_back(c_of(c));
    }
    combine(c_of(pivot_col_[k]), sym(r), srcs, t);
  }

  // Right-hand sides of the dense system.
  const std::uint32_t dense_rows = h + static_cast<std::uint32_t>(surplus_rows_.size());
  // The HDPC rows and the running sum start at zero; the surplus rows are written whole.
  const auto scratch = raptorq::detail::pooled_buffer((static_cast<std::size_t>(dense_rows) + 1) * t);
  auto rhs = [&](std::uint32_t i) { return scratch.get() + static_cast<std::size_t>(i) * t; };
  std::memset(rhs(0), 0, static_cast<std::size_t>(h) * t);
  std::memset(rhs(dense_rows), 0, t);
  {
    std::uint8_t* z = rhs(dense_rows);
    bool zero = true;
    const std::uint32_t ks = p_.k_prime + s;
    for (std::uint32_t k = 0; k < ks; ++k) {
      if (!zero) row_mul(z, kAlpha, t);
      if (inactive_index_[k] < 0) {
        row_xor(z, c_of(k), t);
        zero = false;
      }
      if (zero) continue;
      if (k + 1 < ks) {
        row_xor(rhs(fixed_->hdpc_pairs[2 * k]), z, t);
        row_xor(rhs(fixed_->hdpc_pairs[2 * k + 1]), z, t);
      } else {
        for (std::uint32_t i = 0; i < h; ++i) row_mul_add(rhs(i), z, gf_alpha_pow(i), t);
      }
    }
  }
  for (std::size_t n = 0; n < surplus_rows_.size(); ++n) {
    const std::uint32_t r = surplus_rows_[n];
    srcs.clear();
    for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
      const std::uint32_t c = cols_[e];
      if (inactive_index_[c] < 0) srcs.push_back(c_of(c));
    }
    combine(rhs(h + static_cast<std::uint32_t>(n)), sym(r), srcs, t);
  }

  for (const Op& op : ops_) {
    if (op.dst == op.src) {
      row_mul(rhs(op.dst), op.factor, t);
    } else {
      row_mul_add(rhs(op.dst), rhs(op.src), op.factor, t);
    }
  }
  for (std::uint32_t m = 0; m < u_; ++m) std::memcpy(c_of(inactive_cols_[m]), rhs(solution_row_[m]), t);
}

void SolverPlan::finish(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* intermediate,
                        std::vector<const std::uint8_t*>& srcs) const {
  const std::uint32_t s = p_.s;
  auto sym = [&](std::uint32_t r) -> const std::uint8_t* { return r < s ? nullptr : symbols[r - s]; };
  auto c_of = [&](std::uint32_t c) { return intermediate + static_cast<std::size_t>(c) * t; };
  const auto a = static_cast<std::uint32_t>(pivot_row_.size());
  // Pass 2: the pivot columns with the inactive columns known.
  for (std::uint32_t k = 0; k < a; ++k) {
    std::uint8_t* dst = c_of(pivot_col_[k]);
    srcs.clear();
    if (back_by_bits_[k]) {
      const std::uint64_t* bk = bits_.data() + static_cast<std::size_t>(k) * words_;
      for (std::uint32_t x = 0; x < words_; ++x) {
        std::uint64_t v = bk[x];
        while (v) {
          srcs.push_back(c_of(inactive_cols_[x * 64 + static_cast<std::uint32_t>(std::countr_zero(v))]));
          v &= v - 1;
        }
      }
      row_xor_many(dst, nullptr, srcs.data(), srcs.size(), t);
      continue;
    }
    const std::uint32_t r = pivot_row_[k];
    for (std::uint32_t e = row_off_[r]; e < row_off_[r + 1]; ++e) {
      const std::uint32_t c = cols_[e];
      if (c != pivot_col_[k]) srcs.push_back(c_of(c));
    }
    combine(dst, sym(r), srcs, t);
  }
}

void SolverPlan::solve_inactive(std::span<const std::uint8_t* const> symbols, std::size_t t,
                                std::uint8_t* intermediate) const {
  auto srcs = source_list();
  solve_inactive(symbols, t, intermediate, srcs);
}

void SolverPlan::finish(std::span<const std::uint8_t* const> symbols, std::size_t t,
                        std::uint8_t* intermediate) const {
  auto srcs = source_list();
  finish(symbols, t, intermediate, srcs);
}

std::uint64_t SolverPlan::partial_row(std::uint32_t isi, const std::uint8_t* partial, std::size_t t,
                                      std::uint8_t* out) const {
  // Reused per thread: making a symbol allocates nothing.
  thread_local std::vector<std::uint64_t> acc;
  thread_local std::vector<const std::uint8_t*> srcs;
  acc.assign(words_, 0);
  srcs.clear();
  auto c_of = [&](std::uint32_t c) { return partial + static_cast<std::size_t>(c) * t; };
  std::uint32_t cols[kMaxTupleColumns];
  const std::uint32_t n = tuple_columns(p_, tuple(p_, isi), cols);
  for (std::uint32_t e = 0; e < n; ++e) {
    const std::int32_t m = inactive_index_[cols[e]];
    if (m >= 0) {
      acc[m / 64] ^= std::uint64_t{1} << (m % 64);
    } else {
      srcs.push_back(c_of(cols[e]));
      const std::uint64_t* bj = bits_.data() + static_cast<std::size_t>(pivot_of_col_[cols[e]]) * words_;
      for (std::uint32_t x = 0; x < words_; ++x) acc[x] ^= bj[x];
    }
  }
  for (std::uint32_t x = 0; x < words_; ++x) {
    std::uint64_t v = acc[x];
    while (v) {
      srcs.push_back(c_of(inactive_cols_[x * 64 + static_cast<std::uint32_t>(std::countr_zero(v))]));
      v &= v - 1;
    }
  }
  combine(out, nullptr, srcs, t);
  return srcs.size();
}

void SolverPlan::run(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* intermediate) const {
  auto srcs = source_list();
  solve_inactive(symbols, t, intermediate, srcs);
  finish(symbols, t, intermediate, srcs);
}

void SolverPlan::run_rows(std::span<const std::uint8_t* const> symbols, std::size_t t, std::uint8_t* scratch,
                          std::span<const std::uint32_t> isis, std::span<std::uint8_t* const> outs) const {
  auto srcs = source_list();
  solve_inactive(symbols, t, scratch, srcs);
  auto c_of = [&](std::uint32_t c) { return scratch + static_cast<std::size_t>(c) * t; };
  // Pivot columns now hold their part without the inactive columns (pass 1); an LT row is the
  // XOR of those parts and of the inactive columns its pivots and itself depend on. When few
  // rows are wanted that is cheaper than finishing every pivot column first.
  std::vector<std::uint32_t> cols(static_cast<std::size_t>(isis.size()) * kMaxTupleColumns);
  std::vector<std::uint32_t> counts(isis.size());
  std::vector<std::uint64_t> acc(static_cast<std::size_t>(isis.size()) * words_, 0);
  std::uint64_t direct = 0, through_pass2 = pass2_cost_;
  for (std::size_t i = 0; i < isis.size(); ++i) {
    std::uint32_t* ci = cols.data() + i * kMaxTupleColumns;
    counts[i] = tuple_columns(p_, tuple(p_, isis[i]), ci);
    std::uint64_t* ai = acc.data() + i * words_;
    for (std::uint32_t e = 0; e < counts[i]; ++e) {
      const std::int32_t m = inactive_index_[ci[e]];
      if (m >= 0) {
        ai[m / 64] ^= std::uint64_t{1} << (m % 64);
      } else {
        const std::uint64_t* bj = bits_.data() + static_cast<std::size_t>(pivot_of_col_[ci[e]]) * words_;
        for (std::uint32_t x = 0; x < words_; ++x) ai[x] ^= bj[x];
      }
    }
    for (std::uint32_t x = 0; x < words_; ++x) direct += static_cast<std::uint64_t>(std::popcount(ai[x]));
    direct += counts[i];
    through_pass2 += counts[i];
  }
  if (through_pass2 <= direct) {
    finish(symbols, t, scratch, srcs);
    for (std::size_t i = 0; i < isis.size(); ++i) {
      const std::uint32_t* ci = cols.data() + i * kMaxTupleColumns;
      srcs.clear();
      for (std::uint32_t e = 0; e < counts[i]; ++e) srcs.push_back(c_of(ci[e]));
      combine(outs[i], nullptr, srcs, t);
    }
    return;
  }
  for (std::size_t i = 0; i < isis.size(); ++i) {
    const std::uint32_t* ci = cols.data() + i * kMaxTupleColumns;
    const std::uint64_t* ai = acc.data() + i * words_;
    srcs.clear();
    for (std::uint32_t e = 0; e < counts[i]; ++e) {
      if (inactive_index_[ci[e]] < 0) srcs.push_back(c_of(ci[e]));
    }
    for (std::uint32_t x = 0; x < words_; ++x) {
      std::uint64_t v = ai[x];
      while (v) {
        srcs.push_back(c_of(inactive_cols_[x * 64 + static_cast<std::uint32_t>(std::countr_zero(v))]));
        v &= v - 1;
      }
    }
    combine(outs[i], nullptr, srcs, t);
  }
}

}  // namespace kavri::raptorq::detail
