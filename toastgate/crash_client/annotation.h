// Named values that a crash dump of this process carries, and the
// process-wide list in which the crash handler finds them.
//
// This is the client side of the crash-reporting kit that toastgate talks
// to: the least of it that crash-key and crash-reporting set-up rely on.
//
//   static crash_client::StringAnnotation<24> ptype("ptype");
//   ptype.Set("toastgate");  // joins the list on first set

#ifndef TOASTGATE_CRASH_CLIENT_ANNOTATION_H_
#define TOASTGATE_CRASH_CLIENT_ANNOTATION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/strings/string_span.h"

namespace crash_client {

class AnnotationList;

// One annotation: a name, a value buffer and the size of the value in it. The
// owner keeps the name and the buffer alive for the life of the process.
// Setting and clearing take no lock; a dump may catch a value half-written.
class Annotation {
 public:
  enum class Type : uint16_t {
    kInvalid = 0,
    kString = 1,
  };

  constexpr Annotation(Type type, const char* name, void* value)
      : name_(name), value_(value), type_(type) {}
  Annotation(const Annotation&) = delete;
  Annotation& operator=(const Annotation&) = delete;

  // Sets the size of the value now in the buffer; 0 leaves the annotation
  // out of dumps. The first call puts the annotation on the process's list
  // when that list is registered.
  void SetSize(uint32_t size);
  void Clear() { SetSize(0); }

  const char* name() const { return name_; }
  const void* value() const { return value_; }
  uint32_t size() const { return size_.load(std::memory_order_relaxed); }
  Type type() const { return type_; }
  // The next annotation of the list; null at the end.
  Annotation* next() const { return next_.load(std::memory_order_acquire); }

 private:
  friend class AnnotationList;

  std::atomic<Annotation*> next_{nullptr};
  const char* const name_;
  void* const value_;
  std::atomic<uint32_t> size_{0};
  const Type type_;
  std::atomic<bool> listed_{false};
};

// A string annotation with its own buffer of `kMaxSize` bytes; the value is
// cut at the buffer's size.
template <size_t kMaxSize>
class StringAnnotation : public Annotation {
 public:
  constexpr explicit StringAnnotation(const char* name) : Annotation(Type::kString, name, value_) {}

  void Set(base::StringSpan value) {
    const size_t size = value.size() < kMaxSize ? static_cast<size_t>(value.size()) : kMaxSize;
    std::memcpy(value_, value.data(), size);
    SetSize(static_cast<uint32_t>(size));
  }

 private:
  char value_[kMaxSize] = {};
};

// The process's annotations, in the order they were first set.
class AnnotationList {
 public:
  // The registered list; null before `Register`.
  static AnnotationList* Get();
  // Creates and registers the process's list once; later calls return it.
  static AnnotationList* Register();

  AnnotationList(const AnnotationList&) = delete;
  AnnotationList& operator=(const AnnotationList&) = delete;

  // Appends `annotation`; any thread.
  void Add(Annotation* annotation);
  // The first annotation; null when the list is empty.
  Annotation* first() const { return head_.next(); }
  bool empty() const { return first() == nullptr; }

 private:
  AnnotationList();

  // A sentinel before the first entry, so that an append never touches the
  // head pointer of readers.
  Annotation head_{Annotation::Type::kInvalid, "", nullptr};
  std::atomic<Annotation*> tail_;
};

}  // namespace crash_client

#endif  // TOASTGATE_CRASH_CLIENT_ANNOTATION_H_
