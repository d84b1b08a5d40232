// Fuzzes kbx-check's reader of module files (module_reading/module_file.h),
// which kbx-host also runs before dlopen: any bytes, read as the loader
// reads a file of either machine.
//
// Checked on every call: the reader returns (every walk is bounded, which
// the run's time limit holds it to); a file it refuses says why; a file that
// is no ELF comes back without ELF data; what it read of an ELF file holds
// together (a symbol's version is one the file needs, the machine has a name).
// ASan and UBSan check that it stays within the bytes and computes no
// overflowing offset.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "module_reading/module_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kbx_reading::ModuleFile file;
  std::string error;
  const bool read = kbx_reading::ReadModuleImage(data, size, &file, &error);
  kbx_fuzz::Check(read || !error.empty(), "a refusal says why");
  if (!read) return 0;
  if (!file.is_elf) {
    kbx_fuzz::Check(file.symbols.empty() && file.needed.empty(), "no ELF data without ELF");
    return 0;
  }
  kbx_fuzz::Check(!kbx_reading::MachineName(file).empty(), "the machine has a name");
  for (const kbx_reading::DynamicSymbol& symbol : file.symbols) {
    if (symbol.library.empty()) continue;
    bool needed = false;
    for (const kbx_reading::NeededVersion& need : file.needed_versions) {
      needed = needed || (need.library == symbol.library && need.version == symbol.version);
    }
    kbx_fuzz::Check(!symbol.defined && needed, "a symbol's version is one the file needs");
  }
  return 0;
}
