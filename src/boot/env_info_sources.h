// The facts of the gateway request record that come from above the network
// layer, wired up in one place at start-up.
#pragma once

// Installs every source of the request record (network::EnvInfoSources):
// the graphics facts, the device-id module's machine id and device id, and
// the pre-download switch. Initialize calls it before the first gateway
// request (the configuration's app-detail request); the sources are read
// each time a request is built, so a later change of a switch reaches the
// next request.
void InstallEnvInfoSources();
