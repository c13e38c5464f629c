// The modules behind program addresses, for trace packets that name code by
// module and offset: a module's base, size, build id (its CodeView GUID and
// age) and debug file name.

#ifndef BASE_TRACE_EVENT_MODULE_CACHE_H_
#define BASE_TRACE_EVENT_MODULE_CACHE_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace base {

class ModuleCache {
 public:
  // One module: where it is and what identifies its debug information.
  class Module {
   public:
    virtual ~Module() = default;
    virtual uintptr_t GetBaseAddress() const = 0;
    // 32 upper-case hexadecimal digits of the debug GUID and the age; "" when
    // the module has no CodeView record.
    virtual std::string GetId() const = 0;
    // The last component of the debug file's path; "" without one.
    virtual std::wstring GetDebugBasename() const = 0;
    virtual size_t GetSize() const = 0;
    virtual bool IsNative() const = 0;
  };

  // Makes records for addresses that no loaded image covers.
  class AuxiliaryModuleProvider {
   public:
    virtual ~AuxiliaryModuleProvider() = default;
    virtual std::unique_ptr<const Module> TryCreateModuleForAddress(uintptr_t address) = 0;
  };

  ModuleCache();
  ModuleCache(const ModuleCache&) = delete;
  ModuleCache& operator=(const ModuleCache&) = delete;
  ~ModuleCache();

  // The record of the module containing `address`, made on first use; null
  // for an address no module covers.
  const Module* GetModuleForAddress(uintptr_t address);
  // Enters `module` unless one with its base is there; returns the entered
  // one.
  const Module* AddNativeModule(std::unique_ptr<const Module> module);
  // Records of modules that are not native images, kept sorted by base.
  void AddNonNativeModule(std::unique_ptr<const Module> module);
  void SetAuxiliaryModuleProvider(AuxiliaryModuleProvider* provider);

  size_t native_module_count() const { return native_modules_.size(); }

 private:
  struct ByBase {
    using is_transparent = void;
    bool operator()(const std::unique_ptr<const Module>& a,
                    const std::unique_ptr<const Module>& b) const {
      return a->GetBaseAddress() < b->GetBaseAddress();
    }
  };

  std::set<std::unique_ptr<const Module>, ByBase> native_modules_;
  std::vector<std::unique_ptr<const Module>> non_native_modules_;
  AuxiliaryModuleProvider* auxiliary_provider_ = nullptr;
};

// A loaded image, held loaded while the record lives.
class NativeModule : public ModuleCache::Module {
 public:
  // The record of the image containing `address`; null outside the
  // application address range or when no image contains it.
  static std::unique_ptr<NativeModule> CreateForAddress(uintptr_t address);

  NativeModule(const NativeModule&) = delete;
  NativeModule& operator=(const NativeModule&) = delete;
  ~NativeModule() override;

  uintptr_t GetBaseAddress() const override { return base_address_; }
  std::string GetId() const override { return build_id_; }
  std::wstring GetDebugBasename() const override { return debug_basename_; }
  size_t GetSize() const override { return size_; }
  bool IsNative() const override { return true; }

 private:
  NativeModule(HMODULE module, uintptr_t base_address, size_t size, void* entry_point,
               std::string build_id, std::wstring debug_basename);

  const HMODULE module_;
  const uintptr_t base_address_;
  const size_t size_;
  void* const entry_point_;
  const std::string build_id_;
  const std::wstring debug_basename_;
};

// The CodeView ("RSDS") record of a loaded image.
struct CodeViewDebugInfo {
  GUID guid;
  uint32_t age;
  std::string path;
};
std::optional<CodeViewDebugInfo> ReadCodeViewDebugInfo(HMODULE image);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::wstring FormatGuidWide(const GUID& guid);
// The GUID's 32 hexadecimal digits followed by the age in decimal.
std::string BuildIdOf(const GUID& guid, uint32_t age);

}  // namespace base

#endif  // BASE_TRACE_EVENT_MODULE_CACHE_H_
