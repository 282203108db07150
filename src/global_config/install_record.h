// The record of an install in progress: written before the first package's
// Setup starts and cleared after the last registration step. A Setup can
// outlive a stopped or killed run and install the files on its own, while
// the product's Version, client type and uninstall entry were never
// written; a run that finds the record counts the product as not installed
// and installs it whole. It is a REG_QWORD under HKLM's product key and
// survives the key's removal after a failed first install.
#pragma once

#include <string>

bool InstallInProgress();
// False when the value could not be written.
bool MarkInstallInProgress();
// False when the value could not be removed.
bool ClearInstallInProgress();
// Removes the product's HKLM and HKCU key trees, each in one transaction;
// the HKLM one keeps the record, so that no stop or failure between the
// two can lose it. False when a tree could not be removed.
bool DeleteProductKeysKeepingRecord(const std::string& product_key);
