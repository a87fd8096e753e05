#pragma once
// Replacing a file's whole content so that no reader ever meets it half
// written: the text goes to a temporary sibling, reaches the disk, and a
// rename moves it over the target in one step.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"

namespace common::atomic_write {

// Writes `text` to a new sibling `<name>.tmp.<pid>.<n>` (<name> is the
// target's file name, "epoch" when it has none that is valid UTF-8; <n> counts
// this process's writes), flushes it to the disk and renames it over `target`.
// The name is unique to the writer, so two writers of one target at once each
// move only their own whole text into place; the later rename wins. On any
// error the temporary file is removed, the target keeps its old content and
// the error is returned. No folder is created: a missing parent folder fails.
// The new file is readable by the owner only.
//
// With Flush::No the text is not flushed before the rename: for files whose
// content after a crash does not matter (one that comes back older or empty
// only costs its reader some work), so that their writers do not wait on the
// disk.
enum class Flush { Yes, No };
Status<std::error_code> atomic_write_string(const std::filesystem::path& target,
                                            std::string_view text, Flush flush = Flush::Yes);

// Replaces `target` with a copy of the program file `source` the same way:
// copied to a new sibling named as above, given the source's permissions
// less the group's and others' write, and moved over the target, which may
// be a program that runs now (platform::fs::replace_program_file). The copy
// is not flushed first: a program that comes back torn after a crash is
// copied again by the next start that finds it older. On any error the
// temporary file is removed and the target keeps its old content.
Status<std::error_code> atomic_copy_program(const std::filesystem::path& source,
                                            const std::filesystem::path& target);

// Puts `text` at `target` only when nothing stands there yet, whole or not at
// all: written to a temporary sibling as above, then linked in under the
// target's name, which fails when the name is taken. True for the one
// caller whose text went in; false when the target existed or any step
// failed. No temporary file is left either way.
bool create_exclusive(const std::filesystem::path& target, std::string_view text);

// Moves a file whose content this tool cannot read as what it should be (it
// does not parse, it is not UTF-8) out of the way, under a name of its own
// beside it: `<name>.corrupt.<unix seconds>`, with ".<n>" added when that is
// taken. So a writer that then starts the file afresh loses nothing of it.
// False when it could not be moved; the file must then be left as it is.
bool keep_aside(const std::filesystem::path& file);

}  // namespace common::atomic_write
