// The borrow flag of a vellox object and the guards that take it.
//
// Flag: 0 free, n > 0 n shared borrows, -1 one exclusive borrow. Borrows never
// wait: a conflicting call fails at once with RuntimeError "Already borrowed"
// (exclusive wanted) or "Already mutably borrowed" (shared wanted). Taking a
// borrow is a sequentially consistent compare-and-exchange, so the flag stays
// consistent even though the methods that hold one release the interpreter
// lock meanwhile. The guards give the borrow back on every path.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/errors.h"

namespace vellox::py {

using BorrowFlag = std::atomic<intptr_t>;

inline constexpr intptr_t kExclusivelyBorrowed = -1;

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    intptr_t cur = flag_.load(std::memory_order_seq_cst);
    do {
      if (cur == kExclusivelyBorrowed) throw RuntimeError("Already mutably borrowed");
    } while (!flag_.compare_exchange_weak(cur, cur + 1, std::memory_order_seq_cst));
  }
  ~SharedBorrow() { flag_.fetch_sub(1, std::memory_order_seq_cst); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    intptr_t expected = 0;
    if (!flag_.compare_exchange_strong(expected, kExclusivelyBorrowed, std::memory_order_seq_cst))
      throw RuntimeError("Already borrowed");
  }
  ~ExclusiveBorrow() { flag_.store(0, std::memory_order_seq_cst); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace vellox::py
