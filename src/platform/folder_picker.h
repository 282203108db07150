// Folder choice: the `folder_picker` program of the settings (started with
// an argv, never a shell) prints the host path the user picked; the path is
// mapped back to the drive path the installer works with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Longest drive path a picked folder may have (MAX_PATH).
inline constexpr size_t kMaxPickedPath = 260;

// "X:\a\b" of a host path inside the host folder of drive X (the reverse of
// winpath::ToHost); nullopt for a path outside every drive.
std::optional<std::string> DrivePathOfHost(const std::filesystem::path& host);

// Runs the picker and waits for it. nullopt when the user cancels (the
// program fails or prints nothing), when the program cannot start, or when
// the folder lies outside every drive or its drive path is longer than
// kMaxPickedPath.
std::optional<std::string> PickFolder();

}  // namespace platform
