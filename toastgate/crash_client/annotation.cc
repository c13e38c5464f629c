#include "toastgate/crash_client/annotation.h"

namespace crash_client {
namespace {

std::atomic<AnnotationList*> g_list{nullptr};

}  // namespace

void Annotation::SetSize(uint32_t size) {
  size_.store(size, std::memory_order_release);
  AnnotationList* const list = AnnotationList::Get();
  if (list == nullptr || listed_.exchange(true, std::memory_order_acq_rel)) return;
  list->Add(this);
}

AnnotationList::AnnotationList() : tail_(&head_) {}

// static
AnnotationList* AnnotationList::Get() { return g_list.load(std::memory_order_acquire); }

// static
AnnotationList* AnnotationList::Register() {
  static AnnotationList* const list = [] {
    auto* const created = new AnnotationList;
    g_list.store(created, std::memory_order_release);
    return created;
  }();
  return list;
}

void AnnotationList::Add(Annotation* annotation) {
  // Claims the tail slot first, then links: a reader sees the new entry once
  // the link is published.
  Annotation* const previous = tail_.exchange(annotation, std::memory_order_acq_rel);
  previous->next_.store(annotation, std::memory_order_release);
}

}  // namespace crash_client
