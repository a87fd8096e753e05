// What the files layer does on every platform: whole-file writes, reads and
// their refusals, replacing by a rename, appends, markers, a file's identity,
// reads at chosen offsets and copies over a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "support/test_env.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace pfs = platform::fs;

// An error code tests as true when it holds an error, so EXPECT_FALSE here means the read
// succeeded. The check has to be an EXPECT: the ASSERT macros leave by a plain return, which a
// function that returns a string cannot have.
std::string read_back(const stdfs::path& path) {
  std::string out;
  EXPECT_FALSE(pfs::read_whole_file(path, out)) << path;
  return out;
}

TEST(FilesEverywhere, NewFilesKeepTheirBytesAndAreNeverWrittenTwice) {
  testenv::TempDir tmp;
  // Line feeds, a carriage return and a zero byte, as they are: no text mode.
  const std::string bytes = std::string("one\ntwo\r\nthree", 14) + '\0' + "end\n";
  // The text is 14 + 1 + 4 = 19 bytes. The zero is added as a character of its own, because a
  // plain literal would end at it.
  for (auto write : {pfs::write_new_file, pfs::write_new_file_synced}) {
    // Each writer gets a name of its own. With one shared name the second writer would meet the
    // first one's file and fail its first write.
    const stdfs::path file = tmp.path() / (write == pfs::write_new_file ? "plain" : "synced");
    ASSERT_FALSE(write(file, bytes));
    EXPECT_EQ(read_back(file), bytes);
    // The second write must fail, and the read after it shows that the refused call neither cut
    // the file nor added to it.
    EXPECT_EQ(write(file, "again"), std::errc::file_exists);
    EXPECT_EQ(read_back(file), bytes);
  }
}

TEST(FilesEverywhere, ReadsRefuseWhatTheyCannotTakeAndLeaveNothing) {
  testenv::TempDir tmp;
  ASSERT_FALSE(pfs::write_new_file(tmp.path() / "five", "12345"));
  pfs::ReadOptions bounded;
  // One less than the five bytes of the file, so the last row below is refused. The bound itself
  // is still allowed, as the read with 5 at the end shows.
  bounded.max_bytes = 4;
  struct Case {
    const char* what;
    stdfs::path path;
    pfs::ReadOptions options;
    std::errc expected;
  };
  const Case cases[] = {
      {"missing", tmp.path() / "missing", {}, std::errc::no_such_file_or_directory},
      {"missing folder", tmp.path() / "no" / "file", {}, std::errc::no_such_file_or_directory},
      {"folder", tmp.path(), {}, std::errc::is_a_directory},
      {"past the bound", tmp.path() / "five", bounded, std::errc::file_too_large},
  };
  for (const auto& c : cases) {
    // Filled anew for each row: a refused read that left its output alone would still show this
    // text.
    std::string out = "left over";
    EXPECT_EQ(pfs::read_whole_file(c.path, out, c.options), c.expected) << c.what;
    EXPECT_EQ(out, "") << c.what;
  }
  bounded.max_bytes = 5;
  std::string out;
  EXPECT_FALSE(pfs::read_whole_file(tmp.path() / "five", out, bounded));
  EXPECT_EQ(out, "12345");
}

// Entries named by their path texts below a held folder are the entries of
// the whole path: through a folder held open, and through one whose open
// failed because it was made only after.
TEST(FilesEverywhere, EntriesBelowAHeldFolderAreTheEntriesOfTheWholePath) {
  testenv::TempDir tmp;
  // This must come before the folders are made, so that its open finds nothing. Moved below them,
  // it would only repeat the case of `held`.
  const pfs::HeldFolder later(tmp.path() / "kezery");
  const stdfs::path perch = tmp.path() / "kezery" / "perch";
  ASSERT_FALSE(pfs::make_private_dirs(perch / "nested" / "a"));
  ASSERT_FALSE(pfs::make_private_dirs(perch / "nested" / "b"));
  ASSERT_FALSE(pfs::write_new_file(perch / "nested" / "plain", "not a folder"));
  ASSERT_FALSE(pfs::write_new_file(perch / "info.json", "{}"));
  const pfs::HeldFolder held(tmp.path() / "kezery");
  pfs::ReadOptions bounded;
  // The file info.json holds two bytes, so a bound of 1 refuses it.
  bounded.max_bytes = 1;
  // The texts use the separator of the platform. It is a wide character on Windows, hence the
  // cast.
  const std::string sep(1, static_cast<char>(stdfs::path::preferred_separator));
  struct Case {
    std::string below;
    pfs::ReadOptions options;
    std::errc expected;  // {} for a read that succeeds
  };
  const Case cases[] = {
      {"perch" + sep + "info.json", {}, {}},
      {"perch" + sep + "missing", {}, std::errc::no_such_file_or_directory},
      {"perch" + sep + "nested", {}, std::errc::is_a_directory},
      {"perch" + sep + "info.json", bounded, std::errc::file_too_large},
      {"gone" + sep + "info.json", {}, std::errc::no_such_file_or_directory},
  };
  for (const pfs::HeldFolder* h : {&held, &later}) {
    // The storage of the text read into is used again, and emptied on an error.
    std::string out = "left over";
    // The order matters to `out`: the first row must replace "left over" with "{}", and the next
    // row must then empty it again.
    for (const auto& c : cases) {
      std::string whole;
      EXPECT_EQ(h->read_whole_file_below(c.below, out, c.options), c.expected) << c.below;
      // The same entry read by its whole path is the measure: both ways must give the same error
      // and leave the same text.
      EXPECT_EQ(
          pfs::read_whole_file(h->path() / platform::path_from_utf8(c.below), whole, c.options),
          c.expected)
          << c.below;
      EXPECT_EQ(out, whole) << c.below;
    }
    EXPECT_TRUE(h->entry_exists_below("perch" + sep + "info.json"));
    EXPECT_TRUE(h->entry_exists_below("perch" + sep + "nested"));
    // An empty text names the held folder itself.
    EXPECT_TRUE(h->entry_exists_below(""));
    EXPECT_FALSE(h->entry_exists_below("perch" + sep + "ready"));
    EXPECT_FALSE(h->entry_exists_below("gone" + sep + "ready"));

    // Only folders, appended to what the list held.
    std::vector<std::string> names{"kept"};
    // The file "plain" stands beside "a" and "b" and must not be listed. The names are sorted
    // before the comparison because a folder's entries come in no promised order.
    h->subfolder_names_below("perch" + sep + "nested", names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "kept"}));
    names.clear();
    // Two calls with no clearing between them: the first adds "perch", the second "nested". Each
    // folder has just one subfolder, so the order is known without sorting.
    h->subfolder_names_below("", names);
    h->subfolder_names_below("perch", names);
    EXPECT_EQ(names, (std::vector<std::string>{"perch", "nested"}));
    names.clear();
    // Neither a missing folder nor a file in a folder's place adds a name.
    h->subfolder_names_below("missing", names);
    h->subfolder_names_below("perch" + sep + "info.json", names);
    EXPECT_TRUE(names.empty());
  }
  std::vector<std::string> names;
  // Here the folder is never made, unlike the one behind `later`, so the list stays empty.
  pfs::HeldFolder(tmp.path() / "no-such").subfolder_names_below("", names);
  EXPECT_TRUE(names.empty());
}

// What stands at a path, links not followed: on POSIX a symbolic link, on
// Windows also a junction, is told as a link whatever it points at.
TEST(FilesEverywhere, AnEntryIsToldApartAndALinkIsNotFollowed) {
  testenv::TempDir tmp;
  const auto kind = [&](const char* name) { return platform::fs::entry_kind(tmp.path() / name); };
  // The unnamed stream is closed at the end of the statement, so the file is complete before its
  // kind is asked for.
  std::ofstream(tmp.path() / "file") << "x";
  std::filesystem::create_directory(tmp.path() / "folder");
  EXPECT_EQ(kind("file"), platform::fs::EntryKind::Other);
  EXPECT_EQ(kind("folder"), platform::fs::EntryKind::Folder);
  EXPECT_EQ(kind("missing"), platform::fs::EntryKind::Missing);
  // A missing parent is told the same way as a missing entry.
  EXPECT_EQ(platform::fs::entry_kind(tmp.path() / "missing" / "below"),
            platform::fs::EntryKind::Missing);
  std::error_code ec;
  // Only this first link is made with an error code, to learn whether links are allowed here. The
  // checks above have run by then, and the later calls would throw on a failure.
  std::filesystem::create_symlink(tmp.path() / "file", tmp.path() / "to-file", ec);
  if (ec) GTEST_SKIP() << "no link can be made here: " << ec.message();
  std::filesystem::create_directory_symlink(tmp.path() / "folder", tmp.path() / "to-folder");
  // Nothing is ever made at "gone". Following this link would find nothing, yet the entry itself
  // is there and is a link.
  std::filesystem::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  EXPECT_EQ(kind("to-file"), platform::fs::EntryKind::Link);
  EXPECT_EQ(kind("to-folder"), platform::fs::EntryKind::Link);
  EXPECT_EQ(kind("dangling"), platform::fs::EntryKind::Link);
}

TEST(FilesEverywhere, RenameReplacesAndAppendsAndMarkersKeepOrEmpty) {
  testenv::TempDir tmp;
  const stdfs::path target = tmp.path() / "target";
  const stdfs::path next = tmp.path() / "next";
  ASSERT_FALSE(pfs::write_new_file(target, "old"));
  ASSERT_FALSE(pfs::write_new_file(next, "new"));
  ASSERT_FALSE(pfs::rename_over(next, target));
  EXPECT_FALSE(stdfs::exists(next));
  EXPECT_EQ(read_back(target), "new");
  // The first rename used up `next`, so the same call now has no source.
  EXPECT_EQ(pfs::rename_over(next, target), std::errc::no_such_file_or_directory);

  const stdfs::path log = tmp.path() / "log";
  // The first append makes the file, the second adds to its end.
  ASSERT_FALSE(pfs::append_private(log, "a\n"));
  ASSERT_FALSE(pfs::append_private(log, "b\n"));
  EXPECT_EQ(read_back(log), "a\nb\n");

  // The two marker calls return true on success, the reverse of the calls that return an error
  // code. The first keeps the content, the second cuts it to nothing.
  ASSERT_TRUE(pfs::touch(log));
  EXPECT_EQ(read_back(log), "a\nb\n");
  ASSERT_TRUE(pfs::touch_emptied(log));
  EXPECT_EQ(read_back(log), "");
  EXPECT_FALSE(pfs::touch(tmp.path()));
  EXPECT_FALSE(pfs::touch_emptied(tmp.path()));
  const stdfs::path fresh = tmp.path() / "fresh";
  ASSERT_TRUE(pfs::touch(fresh));
  EXPECT_EQ(read_back(fresh), "");
}

TEST(FilesEverywhere, ACopyReplacesAFileInItsPlaceAndAMissingSourceLeavesItAlone) {
  testenv::TempDir tmp;
  const stdfs::path from = tmp.path() / "from";
  const stdfs::path to = tmp.path() / "to";
  ASSERT_FALSE(pfs::write_new_file(from, "first"));
  ASSERT_FALSE(pfs::copy_file_over(from, to));
  EXPECT_EQ(read_back(to), "first");
  // The source is moved away first because write_new_file refuses a path that exists.
  ASSERT_FALSE(pfs::rename_over(from, tmp.path() / "gone"));
  ASSERT_FALSE(pfs::write_new_file(from, "second, longer"));
  ASSERT_FALSE(pfs::copy_file_over(from, to));
  EXPECT_EQ(read_back(to), "second, longer");
  EXPECT_EQ(read_back(from), "second, longer");
  // Any error will do here. The read after it would catch a copy that cut the target before
  // finding that its source is missing.
  EXPECT_TRUE(pfs::copy_file_over(tmp.path() / "missing", to));
  EXPECT_EQ(read_back(to), "second, longer");
}

TEST(FilesEverywhere, PrivateFoldersAreMadeWholeAndAFileInTheWayIsAnError) {
  testenv::TempDir tmp;
  const stdfs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_FALSE(pfs::make_private_dirs(deep));
  EXPECT_TRUE(stdfs::is_directory(deep));
  // Folders that are there already count as success.
  EXPECT_FALSE(pfs::make_private_dirs(deep));
  ASSERT_FALSE(pfs::write_new_file(tmp.path() / "file", "x"));
  EXPECT_TRUE(pfs::make_private_dirs(tmp.path() / "file" / "below"));
}

TEST(FilesEverywhere, AFileKeepsItsIdentityUntilAnotherTakesItsPlace) {
  testenv::TempDir tmp;
  const stdfs::path file = tmp.path() / "f";
  ASSERT_FALSE(pfs::write_new_file(file, "one"));
  const auto first = pfs::file_origin(file);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(pfs::append_private(file, "more"));
  const auto appended = pfs::file_origin(file);
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(appended->device, first->device);
  EXPECT_EQ(appended->file_id, first->file_id);
  // An overwrite writes the file in its place, cut to the new text's length,
  // and makes a missing one.
  for (const std::string text : {"x", "a text longer than the one before"}) {
    // The file holds "onemore", 7 bytes, when the loop starts. It is cut to 1 byte and then grows
    // to 33, so leftovers of a longer text and a text cut short would both show.
    ASSERT_FALSE(pfs::overwrite_file(file, text));
    EXPECT_EQ(read_back(file), text);
    const auto written = pfs::file_origin(file);
    ASSERT_TRUE(written.has_value());
    // The same id shows that the text went into the existing file and not into a new one renamed
    // over it.
    EXPECT_EQ(written->file_id, first->file_id);
  }
  ASSERT_FALSE(pfs::overwrite_file(tmp.path() / "made", "new"));
  EXPECT_EQ(read_back(tmp.path() / "made"), "new");
  EXPECT_TRUE(pfs::overwrite_file(tmp.path(), "text"));

  // A file renamed over it is another file, and keeps its own identity.
  const stdfs::path other = tmp.path() / "g";
  // The second file is made while the first still exists. Two files present at once cannot share
  // an id, whereas the id of a removed file may be given out again.
  ASSERT_FALSE(pfs::write_new_file(other, "two"));
  const auto other_origin = pfs::file_origin(other);
  ASSERT_TRUE(other_origin.has_value());
  EXPECT_NE(other_origin->file_id, first->file_id);
  ASSERT_FALSE(pfs::rename_over(other, file));
  const auto replaced = pfs::file_origin(file);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->file_id, other_origin->file_id);
  EXPECT_FALSE(pfs::file_origin(tmp.path() / "missing").has_value());
}

TEST(FilesEverywhere, PositionalReadsStopAtTheSizeItHadWhenOpened) {
  testenv::TempDir tmp;
  const stdfs::path file = tmp.path() / "f";
  ASSERT_FALSE(pfs::write_new_file(file, "0123456789"));
  pfs::PositionalReader reader;
  ASSERT_FALSE(reader.open(file));
  EXPECT_EQ(reader.size(), 10u);
  // The file is now 15 bytes long, but the reader must go on counting the 10 it had at its open.
  ASSERT_FALSE(pfs::append_private(file, "later"));
  char buf[4] = {};
  // Four bytes from offset 3, so bytes 3 to 6.
  ASSERT_FALSE(reader.read_at(buf, 4, 3));
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(reader.size(), 10u);
  // Offset 13 lies past the 10 bytes counted at the open, though the file has grown beyond it;
  // offset 100 lies past the grown end too.
  EXPECT_EQ(reader.read_at(buf, 4, 13), std::errc::io_error);
  EXPECT_EQ(reader.read_at(buf, 4, 100), std::errc::io_error);
  pfs::PositionalReader folder;
  EXPECT_EQ(folder.open(tmp.path()), std::errc::is_a_directory);
  // The same reader is used after a failed open, and the second open reports its own error.
  EXPECT_EQ(folder.open(tmp.path() / "missing"), std::errc::no_such_file_or_directory);
}

}  // namespace
