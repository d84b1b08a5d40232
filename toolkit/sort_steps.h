// The sorting and selection steps of the sorter and of the list handler: a
// merge sort and a heap selection of the first k items, over any item type
// and any less-than predicate. Each is bounded by construction: whatever the predicate answers,
// every loop stays within the items it was given and ends. Not part of the
// installed headers.
//
// The steps work on what they are given and keep no state, so they may run
// on any number of threads at once over different items.
#ifndef KBX_TOOLKIT_SORT_STEPS_H_
#define KBX_TOOLKIT_SORT_STEPS_H_

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kbx_internal {

// Sorts items[0, n) by `before` with a binary insertion sort. Stable.
template <typename T, typename Before>
void InsertionSort(T* items, size_t n, Before& before) {
  for (size_t i = 1; i < n; ++i) {
    size_t lo = 0;
    size_t hi = i;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (before(items[i], items[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo == i) continue;
    T item = std::move(items[i]);
    std::move_backward(items + lo, items + i, items + i + 1);
    items[lo] = std::move(item);
  }
}

// Sorts items[0, n) by `before`, a merge sort with `buffer` of at least n / 2
// elements. Stable; at most about n log2 n comparisons. Every loop runs over
// index ranges fixed before it starts, so a predicate that answers at random
// gives some order of the same items, never a step outside them.
template <typename T, typename Before>
void MergeSort(T* items, size_t n, T* buffer, Before& before) {
  constexpr size_t kInsertionRun = 12;
  if (n <= kInsertionRun) {
    InsertionSort(items, n, before);
    return;
  }
  const size_t half = n / 2;
  MergeSort(items, half, buffer, before);
  MergeSort(items + half, n - half, buffer, before);
  if (!before(items[half], items[half - 1])) return;  // already in order
  std::move(items, items + half, buffer);
  // The write position out = i + (j - half) stays below j while i < half, so
  // no item of the right run is overwritten before it is read.
  size_t i = 0;
  size_t j = half;
  size_t out = 0;
  while (i < half && j < n) {
    if (before(items[j], buffer[i])) {
      items[out++] = std::move(items[j++]);
    } else {
      items[out++] = std::move(buffer[i++]);
    }
  }
  while (i < half) items[out++] = std::move(buffer[i++]);
}

// Restores the max-heap order of heap[0, n) below `at` by `before` (the item
// that goes last on top).
template <typename T, typename Before>
void SiftDown(T* heap, size_t n, size_t at, Before& before) {
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) return;
    if (child + 1 < n && before(heap[child], heap[child + 1])) ++child;
    if (!before(heap[at], heap[child])) return;
    std::swap(heap[at], heap[child]);
    at = child;
  }
}

// Whether the first n_first of n items are better picked by selection than
// by sorting all of them: when they are at most an eighth of the items.
inline bool SelectsHead(size_t n, size_t n_first) {
  constexpr size_t kSelectBelow = 8;
  return n_first <= n / kSelectBelow;
}

// Keeps, of the items offered to it one by one, the k (k >= 1) that go first
// by `before`: a heap of the k best so far (the one that goes last on top),
// each further item compared with its top. O(log k) comparisons per item.
template <typename T, typename Before>
class HeadSelector {
 public:
  HeadSelector(size_t k, Before& before) : k_(k), before_(before) { heap_.reserve(k); }

  // Offers `item`. When it is among the first k so far, the selector keeps
  // keep(item, out) in its place, where out is the kept item that it pushes
  // out (nullptr while fewer than k are kept): the caller may move the item's
  // data into storage of its own that out's data frees up.
  template <typename Keep>
  void Offer(const T& item, Keep&& keep) {
    if (heap_.size() < k_) {
      heap_.push_back(keep(item, static_cast<const T*>(nullptr)));
      if (heap_.size() == k_) {
        for (size_t i = k_ / 2; i-- > 0;) SiftDown(heap_.data(), k_, i, before_);
      }
      return;
    }
    if (!before_(item, heap_[0])) return;
    heap_[0] = keep(item, &heap_[0]);
    SiftDown(heap_.data(), k_, 0, before_);
  }

  // Returns the kept items, sorted (min(k, items offered) of them).
  std::vector<T> Sorted() && {
    std::vector<T> buffer(heap_.size() / 2);
    MergeSort(heap_.data(), heap_.size(), buffer.data(), before_);
    return std::move(heap_);
  }

 private:
  const size_t k_;
  Before& before_;
  std::vector<T> heap_;
};

// Returns the n_first (1 <= n_first <= n) of the n items item_at(0) ...
// item_at(n - 1) that go first by `before`, sorted, at the start of the
// returned vector (which may hold the other items after them). A short head
// is picked by selection, so that it costs little more than n comparisons on
// most lists and O(n log n_first) at worst; a long one by sorting everything.
// item_at is called once for each index, in order. Besides the items, memory
// for half of them is needed while sorting.
template <typename T, typename ItemAt, typename Before>
std::vector<T> FirstInOrder(size_t n, size_t n_first, ItemAt& item_at, Before& before) {
  if (SelectsHead(n, n_first)) {
    HeadSelector<T, Before> selector(n_first, before);
    for (size_t i = 0; i < n; ++i) {
      selector.Offer(item_at(i), [](const T& item, const T*) { return item; });
    }
    return std::move(selector).Sorted();
  }
  std::vector<T> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.push_back(item_at(i));
  std::vector<T> buffer(items.size() / 2);
  MergeSort(items.data(), items.size(), buffer.data(), before);
  return items;
}

}  // namespace kbx_internal

#endif  // KBX_TOOLKIT_SORT_STEPS_H_
