#pragma once
// What the backup and the updater ask of the machine: its network name, the
// drive letters D: to Z: and the drive the program runs from, the user's own
// temporary folder and the one folder a copy may update itself in.
// posix/ or windows/.
//
// Tests swap the answers through `override_machine` (a fake program drive
// and a few folders standing in for drive roots); every member left empty
// keeps the real answer. Any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zandrel::platform {

// The computer's network name as the system reports it; "" when it gives none.
std::string network_name();

// The root folder of drive `letter` ('A' to 'Z') when the drive exists and
// holds a medium ("E:\" on Windows); nullopt otherwise, and always on POSIX,
// which has no drive letters.
std::optional<std::filesystem::path> drive_root(char letter);

// The drive part of an absolute path in capitals ("C:"; "\\server\share"
// for a network path); "" on POSIX.
std::string drive_of(const std::filesystem::path& path);

// The user's temporary folder, one only this user can write to: the
// system's on Windows; on POSIX $XDG_RUNTIME_DIR, else a folder
// "kivo-ai-<uid>" of mode 0700 in $TMPDIR (or /tmp), made when missing and
// refused (std::system_error) when it belongs to someone else or others may
// write to it.
std::filesystem::path user_temp_folder();

// The only program folder from which a copy may update itself: "C:\Kivo_AI"
// on Windows, "/opt/kivo-ai" on POSIX.
std::filesystem::path install_folder();

// Test stand-ins; empty members keep the real answers.
struct MachineOverride {
    std::function<std::string()> network_name;
    std::function<std::optional<std::filesystem::path>(char)> drive_root;
    std::function<std::string(const std::filesystem::path&)> drive_of;
    std::function<std::filesystem::path()> user_temp_folder;
    std::function<std::filesystem::path()> install_folder;
};
// Replaces the stand-ins (an empty override brings back the real machine).
void override_machine(MachineOverride fake);
MachineOverride current_machine_override();

}  // namespace zandrel::platform
