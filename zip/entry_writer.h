// Receivers of one extracted zip entry: into a file the caller holds open,
// or into a new file that the writer creates and removes again on failure.

#ifndef ZIP_ENTRY_WRITER_H_
#define ZIP_ENTRY_WRITER_H_

#include <cstdint>

#include "base/files/file.h"
#include "base/files/fs_path.h"
#include "base/time/time.h"

namespace zip {

// Called in order: Prepare, then Write any number of times, then either
// SetModifiedTime (the entry is complete) or Abandon.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;

  // Gets the output ready; false stops the entry before any byte is read.
  virtual bool Prepare() = 0;
  // True only when all `count` bytes were written.
  virtual bool Write(const char* data, int32_t count) = 0;
  virtual void SetModifiedTime(base::WallTime time) = 0;
  // Zip permission bits; Windows files take none.
  virtual void SetPermissions(int32_t mode) = 0;
  // The entry failed: whatever was written must not be taken for it.
  virtual void Abandon() = 0;
};

// Writes into an open file that it does not own.
class HandleEntryWriter : public EntryWriter {
 public:
  // `file` must outlive the writer.
  explicit HandleEntryWriter(base::File* file) : file_(file) {}

  bool Prepare() override;
  bool Write(const char* data, int32_t count) override;
  void SetModifiedTime(base::WallTime time) override;
  void SetPermissions(int32_t /*mode*/) override {}
  void Abandon() override;

  int64_t bytes_written() const { return bytes_written_; }

 protected:
  base::File* file() const { return file_; }
  void ClearContent();

 private:
  base::File* const file_;
  int64_t bytes_written_ = 0;
};

// Creates `path` (which must not exist yet) with its missing folders, and
// deletes it again when the entry is abandoned.
class PathEntryWriter : public HandleEntryWriter {
 public:
  explicit PathEntryWriter(base::FsPath path);

  bool Prepare() override;
  void Abandon() override;

 private:
  // The base holds a pointer to it from construction, and first uses it in
  // Prepare.
  base::File owned_file_;
  base::FsPath path_;
};

}  // namespace zip

#endif  // ZIP_ENTRY_WRITER_H_
