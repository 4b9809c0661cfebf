// Registry value files as the settings read them, and the sealed account secret: the input is
// a value file of the machine hive; a string value is also opened as a sealed secret.
#include "FuzzSupport.h"
#include "common/SecretSeal.h"
#include "platform/Registry.h"

using qb::platform::RegistryHive;
using qb::platform::RegistryKey;
using qb::platform::RegistryValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qb::fuzz::Root();
  static RegistryKey key = RegistryKey::Open(RegistryHive::LocalMachine, "Software\\QuilletBackup\\Fuzz", true);
  static const std::string folder =
      qb::platform::RegistryHiveDir(RegistryHive::LocalMachine) + "/Software/QuilletBackup/Fuzz";
  const std::string_view bytes = qb::fuzz::View(data, size);
  qb::fuzz::WriteFile(folder + "/Value", bytes);
  RegistryValue value;
  key.Read("Value", value);
  std::string plain;
  OpenSealedSecret(bytes, plain);
  return 0;
}
