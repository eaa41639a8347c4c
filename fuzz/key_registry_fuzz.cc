// Key-registry open over any file, then the keys it yields.
//   mode bit 0: open with a master key.
//   mode bit 1: write the sanity text the open expects (encrypted under the
//               master key and the input's IV with a master key), so that
//               the records behind it are read.
//   mode bit 2: recompute the record checksums first.
//   mode bit 3: read-only (otherwise read-write: a torn tail is cut and a
//               key may be rotated in).
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "fendra/key_registry.h"
#include "fendra/y/encryption.h"
#include "fuzz/fuzz_util.h"

using namespace fendra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ModedInput in = fuzz::SplitMode(data, size);
  const std::string masterKey = (in.mode & 1) ? std::string(16, 'm') : std::string();
  std::string bytes(in.rest);
  if ((in.mode & 2) && bytes.size() >= keyRegistryHeaderSize) {
    std::string sanity(keyRegistrySanityText);
    if (!masterKey.empty()) {
      auto enc = y::XORBlockAllocate(sanity, masterKey,
                                     std::string_view(bytes).substr(0, keyRegistryIVSize));
      if (!enc.ok()) std::abort();
      sanity = *enc;
    }
    bytes.replace(keyRegistryIVSize, sanity.size(), sanity);
  }
  if (in.mode & 4) fuzz::FixLengthPrefixedCRCs(&bytes, keyRegistryHeaderSize);
  const std::string dir = fuzz::ScratchDir() + "/reg";
  std::filesystem::create_directories(dir);
  fuzz::WriteWholeFile(dir + "/" + std::string(KeyRegistryFileName), bytes);

  KeyRegistryOptions kro;
  kro.Dir = dir;
  kro.ReadOnly = in.mode & 8;
  kro.EncryptionKey = masterKey;
  auto reg = OpenKeyRegistry(kro);
  if (!reg.ok()) return 0;
  for (uint64_t id = 0; id < 4; ++id) {
    auto k = (*reg)->DataKey(id);
    if (k.ok() && *k != nullptr && (*k)->key_id() != id) std::abort();
  }
  if (!kro.ReadOnly) {
    auto latest = (*reg)->LatestDataKey();
    if (latest.ok() && masterKey.empty() != (*latest == nullptr)) std::abort();
  }
  (*reg)->Close().IgnoreError();
  return 0;
}
