/*
 * Builds the TLS trust paths from the settings' extra CA bundle and a fixed system certificate
 * folder.
 */
#include "platform/tls_trust.h"

#include "platform/settings.h"

namespace platform {

TlsTrust GetTlsTrust() {
  TlsTrust trust;
  trust.ca_file = GetSettings().ca_file;
  trust.system_ca_path = "/etc/ssl/certs";
  return trust;
}

}  // namespace platform
