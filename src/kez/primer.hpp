#pragma once
// The one-time primer: a block addressed to the model, shown once per machine
// after the plug-in is installed, that offers the user a short getting-started
// guide.

#include <filesystem>
#include <string>

namespace kez::primer {

// The `<zut-primer>` block with the tool's package version filled in.
std::string build_primer_body();

// The record that the primer was shown on this machine, in the home folder.
std::filesystem::path shown_record_path();

// Claims the one showing: creates the record, whole, only when it does not
// exist yet. True for the one caller that created it; false when it already
// existed or could not be made (so a home that cannot keep the record never
// shows the primer over and over).
bool claim_showing();

}  // namespace kez::primer
