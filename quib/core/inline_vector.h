// A vector that keeps its first `N` elements inside the object, so that a
// short list on the stack allocates nothing.

#ifndef QUIB_CORE_INLINE_VECTOR_H_
#define QUIB_CORE_INLINE_VECTOR_H_

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace quib {

// Elements [0, N) live in `inline_`, later ones in `overflow_`; the order of
// appending is the order of iteration. `T` must be default-constructible.
template <typename T, size_t N>
class InlineVector {
 public:
  InlineVector() = default;
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;

  void push_back(T value) {
    if (size_ < N) {
      inline_[size_] = std::move(value);
    } else {
      overflow_.push_back(std::move(value));
    }
    ++size_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether any element lives on the heap.
  bool spilled() const { return size_ > N; }

  T& operator[](size_t index) { return index < N ? inline_[index] : overflow_[index - N]; }
  const T& operator[](size_t index) const {
    return index < N ? inline_[index] : overflow_[index - N];
  }

  // Destroys every element (inline ones are reset to a default value).
  void clear() {
    for (size_t i = 0; i < size_ && i < N; ++i) inline_[i] = T();
    overflow_.clear();
    size_ = 0;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> overflow_;
  size_t size_ = 0;
};

}  // namespace quib

#endif  // QUIB_CORE_INLINE_VECTOR_H_
