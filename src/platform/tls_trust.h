// Where TLS clients find the certificates they trust: the system store plus
// the settings' extra CA bundle.
#pragma once

#include <string>

namespace platform {

struct TlsTrust {
  // Extra PEM bundle from settings.json ("ca_file"), empty when none.
  std::string ca_file;
  // Folder of the system's hashed CA certificates.
  std::string system_ca_path;
};

TlsTrust GetTlsTrust();

}  // namespace platform
