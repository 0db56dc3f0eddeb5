// Configuration files come from users; no document may crash the loader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tallyrig::config::Config cfg = tallyrig::config::DefaultConfig();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)tallyrig::config::ApplyYAML(text, cfg);
  (void)tallyrig::ParseDuration(text);
  return 0;
}
