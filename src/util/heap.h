// An array-based binary max-heap with a fixed pop procedure, so that the
// order in which entries of equal keys leave the heap is part of the
// contract (std::priority_queue does not fix it).
//
// Children of slot j are 2j + 1 and 2j + 2. Push appends and moves the entry
// up while its key is strictly greater than its parent's. Pop removes the
// root, lets the hole sink to the bottom always towards the child with the
// larger key (the right child on equal keys), puts the last entry there and
// moves it up while its key is strictly greater than its parent's.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vellox {

// KeyOf: callable returning the f64 key of an entry.
template <class T, class KeyOf>
class MaxHeap {
 public:
  explicit MaxHeap(KeyOf key = KeyOf()) : key_(std::move(key)) {}

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void reserve(size_t n) { items_.reserve(n); }
  const T& top() const { return items_.front(); }

  void push(T item) {
    items_.push_back(std::move(item));
    sift_up(items_.size() - 1);
  }

  T pop() {
    T out = std::move(items_.front());
    T last = std::move(items_.back());
    items_.pop_back();
    const size_t n = items_.size();
    if (n == 0) return out;
    size_t hole = 0;
    size_t child = 1;
    while (child + 1 < n) {
      if (!(key_(items_[child]) > key_(items_[child + 1]))) ++child;
      items_[hole] = std::move(items_[child]);
      hole = child;
      child = 2 * hole + 1;
    }
    if (child + 1 == n) {
      items_[hole] = std::move(items_[child]);
      hole = child;
    }
    items_[hole] = std::move(last);
    sift_up(hole);
    return out;
  }

 private:
  void sift_up(size_t pos) {
    T item = std::move(items_[pos]);
    const double k = key_(item);
    while (pos > 0) {
      const size_t parent = (pos - 1) / 2;
      if (!(k > key_(items_[parent]))) break;
      items_[pos] = std::move(items_[parent]);
      pos = parent;
    }
    items_[pos] = std::move(item);
  }

  KeyOf key_;
  std::vector<T> items_;
};

}  // namespace vellox
