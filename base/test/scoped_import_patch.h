// Points the main executable's import of one function at another function
// for a scope, so that a test sees the calls the program's own code makes
// to it: all that start after the patch, but for a call in a function that
// had read the import's address before it (the compiler may read it once
// for several calls). Calls from inside system libraries stay unseen.

#ifndef BASE_TEST_SCOPED_IMPORT_PATCH_H_
#define BASE_TEST_SCOPED_IMPORT_PATCH_H_

#include <windows.h>

namespace base::test {

class ScopedImportPatch {
 public:
  // Patches the import of `function_name` from the library `library_name`
  // (compared without case) to call `replacement`; nothing when the
  // executable does not import it by that name.
  ScopedImportPatch(const char* library_name, const char* function_name, void* replacement);
  ScopedImportPatch(const ScopedImportPatch&) = delete;
  ScopedImportPatch& operator=(const ScopedImportPatch&) = delete;
  // Puts the original back.
  ~ScopedImportPatch();

  bool is_patched() const { return slot_ != nullptr; }
  // The function the import pointed at before; null when not patched.
  void* original() const { return original_; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_IMPORT_PATCH_H_
