// What the request environment record asks of telemetry: the graphics
// facts and the device-id module's ids. The start-up installs these as the
// record's sources.
#pragma once

#include <string>

// The OpenGL renderer text and the vendor class of the graphics facts
// (waits until the facts are final).
std::string EnvInfoGraphicsModel();
std::string EnvInfoGraphicsVendor();
// NivraUlex::getZwyzGuid and NivraUlex::getNivraId.
std::string EnvInfoDeviceGuid();
std::string EnvInfoDeviceId();
