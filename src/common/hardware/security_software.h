// Which known security products are installed, as one number: the sum of
// the weights (powers of ten) of the product families found. The platform's
// main program detects and stores it ("SecuritySoftwareType", REG_QWORD,
// HKLM product base key); the installer reads the stored number.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Name fragment -> weight.
const std::map<std::string, int32_t>& SecuritySoftwareWeights();

// The number for the report parameter: cached once the stored value is
// found (a value whose low 32 bits read -1 is never cached); 0 while none
// is stored. Inside the main program ("PlayHarbor.exe" in the executable's
// name) it also starts the detection thread once per process.
int64_t GetSecuritySoftwareType();

// Display names of the registered antivirus products. There is no security
// center on this machine: always empty.
std::vector<std::string> QueryAntiVirusNames();

// Each name counts the first fragment it contains; a family counts once.
int64_t SecuritySoftwareSum(const std::vector<std::string>& names);

// The detection: the sum over QueryAntiVirusNames, written to the registry
// (the cached value is left alone).
void DetectSecuritySoftware();

// Forgets the cached value (tests).
void ResetSecuritySoftwareCacheForTesting();
