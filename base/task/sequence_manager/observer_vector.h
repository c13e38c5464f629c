// A list of observer pointers that tolerates removal during notification.
//
// An observer removed while a notification loop runs is nulled in place and
// the list is compacted when the outermost loop ends; otherwise it is erased
// at once. Adding an observer that is present does nothing. One thread only.

#ifndef BASE_TASK_SEQUENCE_MANAGER_OBSERVER_VECTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_OBSERVER_VECTOR_H_

#include <algorithm>
#include <cstddef>
#include <vector>

namespace base::sequence_manager::internal {

template <typename T>
class ObserverVector {
 public:
  ObserverVector() = default;
  ObserverVector(const ObserverVector&) = delete;
  ObserverVector& operator=(const ObserverVector&) = delete;

  void Add(T* observer) {
    if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) return;
    observers_.push_back(observer);
    ++live_count_;
  }

  void Remove(T* observer) {
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it == observers_.end() || observer == nullptr) return;
    --live_count_;
    if (iterating_ > 0) {
      *it = nullptr;
      return;
    }
    observers_.erase(it);
  }

  // Calls `function(observer)` for each observer, including those added
  // meanwhile and skipping those removed meanwhile.
  template <typename Function>
  void ForEach(Function&& function) {
    ++iterating_;
    for (size_t i = 0; i < observers_.size(); ++i) {
      if (T* const observer = observers_[i]) function(observer);
    }
    if (--iterating_ == 0 && observers_.size() != live_count_) {
      std::erase(observers_, nullptr);
    }
  }

  bool empty() const { return live_count_ == 0; }
  size_t size() const { return live_count_; }

 private:
  std::vector<T*> observers_;
  size_t live_count_ = 0;
  int iterating_ = 0;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_OBSERVER_VECTOR_H_
