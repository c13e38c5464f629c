/*
 * Implements the lock handle of a work source and the owning handle that workers use on an
 * admitted source. A Transaction acquires the source's lock when built and releases it once, in
 * Close or in its destructor; a moved-from transaction has nothing left to release. Each locked
 * operation of AdmittedSource opens a Transaction only for the length of one call into the source,
 * while BeforeRunTask calls through without the lock. Reset hands the source to the tracker's
 * RetireSource before dropping the reference it held.
 */
#include "base/task/thread_pool/work_source.h"

#include <utility>

#include "base/task/thread_pool/task_tracker.h"

namespace base {

WorkSource::Transaction::Transaction(WorkSource* source) : source_(source), locked_(true) {
  source_->lock().Acquire();
}

// Taking `locked_` from the other leaves it false, so only this object will release the lock.
WorkSource::Transaction::Transaction(Transaction&& other) noexcept
    : source_(other.source_), locked_(std::exchange(other.locked_, false)) {}

WorkSource::Transaction::~Transaction() { Close(); }

void WorkSource::Transaction::Close() {
  if (!locked_) return;
  locked_ = false;
  source_->lock().Release();
}

WorkSource::WorkSource(const TaskOptions& options, TaskRunner* task_runner, WorkSourceMode mode)
    : options_(options), priority_(options.priority), task_runner_(task_runner), mode_(mode) {}

WorkSource::~WorkSource() = default;

AdmittedSource::AdmittedSource(RefPtr<WorkSource> source, TaskTracker* tracker)
    : source_(std::move(source)), tracker_(tracker) {}

AdmittedSource::AdmittedSource(AdmittedSource&& other) noexcept
    : source_(std::move(other.source_)), tracker_(std::exchange(other.tracker_, nullptr)) {}

AdmittedSource& AdmittedSource::operator=(AdmittedSource&& other) noexcept {
  if (this == &other) return *this;
  // The source held so far is retired with its own tracker before the other's source and tracker
  // are taken over.
  Reset();
  source_ = std::move(other.source_);
  tracker_ = std::exchange(other.tracker_, nullptr);
  return *this;
}

AdmittedSource::~AdmittedSource() { Reset(); }

void AdmittedSource::Reset() {
  if (!source_) return;
  // Moving out first leaves this handle empty while the tracker retires the source; the local
  // reference keeps the source alive until the function returns.
  RefPtr<WorkSource> source = std::move(source_);
  if (tracker_ != nullptr) tracker_->RetireSource(*source);
  tracker_ = nullptr;
}

RunStatus AdmittedSource::BeforeRunTask() { return source_->BeforeRunTask(); }

PendingTask AdmittedSource::TakeTask() {
  WorkSource::Transaction transaction(source_.get());
  return source_->TakeTask(&transaction);
}

bool AdmittedSource::DidProcessTask() {
  WorkSource::Transaction transaction(source_.get());
  return source_->DidProcessTask(&transaction);
}

bool AdmittedSource::BeforeRequeue(MonotonicTime now) {
  WorkSource::Transaction transaction(source_.get());
  return source_->BeforeRequeue(now, &transaction);
}

PendingTask AdmittedSource::Clear() {
  WorkSource::Transaction transaction(source_.get());
  return source_->Clear(&transaction);
}

}  // namespace base
