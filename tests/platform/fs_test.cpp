/*
 * Checks the files layer against things a POSIX system can put at a path: pipes, devices, the
 * kernel's own files, symbolic links, modes and owners. Each test builds its entries in a
 * temporary folder of its own, calls the layer on them, and compares the error code and the text
 * left in the output, so no test depends on another. Calls that return an error code test as false
 * on success, while the marker and privacy calls return true, so the sense of each check depends
 * on the call it wraps.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "support/test_env.hpp"

namespace {

namespace stdfs = std::filesystem;

TEST(ReadWholeFile, ReadsRegularFilesWhateverSizeTheyReport) {
  testenv::TempDir tmp;
  // The size is 3145735 bytes, seven past a round number, so a read in blocks ends on a partial
  // one. The zero byte set below would cut the text short if it were handled as a C string.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  big[12345] = '\0';
  std::ofstream(tmp.path() / "big", std::ios::binary) << big;
  std::string out = "left over";
  ASSERT_FALSE(platform::fs::read_whole_file(tmp.path() / "big", out));
  EXPECT_EQ(out, big);

  // The kernel's files say they are empty and still have content.
  ASSERT_FALSE(platform::fs::read_whole_file("/proc/self/status", out));
  // The content differs from run to run, so one known field is looked for.
  EXPECT_NE(out.find("Pid:"), std::string::npos);

  std::ofstream(tmp.path() / "empty");
  // The output still holds the status text from the read before, which an empty file must clear.
  ASSERT_FALSE(platform::fs::read_whole_file(tmp.path() / "empty", out));
  EXPECT_EQ(out, "");
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testenv::TempDir tmp;
  std::string out = "left over";
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path() / "missing", out),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(out, "");
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path(), out), std::errc::is_a_directory);
  // A pipe nobody writes to would block a plain open or read for good.
  const stdfs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::fs::read_whole_file(fifo, out), std::errc::invalid_argument);
  // This device never reaches an end, so reading it whole would not finish.
  EXPECT_EQ(platform::fs::read_whole_file("/dev/zero", out), std::errc::invalid_argument);
}

TEST(ReadWholeFile, AFileAUserNamesMayBeAPipe) {
  testenv::TempDir tmp;
  const stdfs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing waits until someone opens it for reading, so the writer needs a
  // thread of its own.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "through a pipe\n"; });
  std::string out;
  const auto ec = platform::fs::read_whole_file(fifo, out, platform::fs::ReadKinds::AnyButFolders);
  // Joined before the result is checked, since destroying a thread that is still joinable ends the
  // whole program.
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(out, "through a pipe\n");
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path(), out, platform::fs::ReadKinds::AnyButFolders),
            std::errc::is_a_directory);
}

TEST(ReadWholeFile, ABoundRefusesALongerFileAndNoFollowRefusesALink) {
  testenv::TempDir tmp;
  std::ofstream(tmp.path() / "five", std::ios::binary) << "12345";
  std::string out = "left over";
  platform::fs::ReadOptions options;
  options.max_bytes = 5;
  EXPECT_FALSE(platform::fs::read_whole_file(tmp.path() / "five", out, options));
  EXPECT_EQ(out, "12345");
  // One byte less than the file holds. The output has "12345" from the read before and must be
  // emptied.
  options.max_bytes = 4;
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path() / "five", out, options),
            std::errc::file_too_large);
  EXPECT_EQ(out, "");
  // The kernel's files report no size: the bound holds while reading.
  options.max_bytes = 10;
  EXPECT_EQ(platform::fs::read_whole_file("/proc/self/status", out, options),
            std::errc::file_too_large);
  EXPECT_EQ(out, "");

  stdfs::create_symlink(tmp.path() / "five", tmp.path() / "link");
  // The reset drops the bound of 10 and brings back the default, under which links are followed.
  options = {};
  EXPECT_FALSE(platform::fs::read_whole_file(tmp.path() / "link", out, options));
  EXPECT_EQ(out, "12345");
  options.follow_links = false;
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path() / "link", out, options),
            std::errc::too_many_symbolic_link_levels);
  // Without following links, a plain file is still read as usual.
  EXPECT_FALSE(platform::fs::read_whole_file(tmp.path() / "five", out, options));
  EXPECT_EQ(out, "12345");
}

// Writers that open an existing path: a pipe without a reader, or a folder,
// in its place fails at once instead of waiting for a reader.
// A file counts as private when it and every entry from the top folder
// down are no links, belong to this user or root, and are writable by
// nobody else; one spoiled entry anywhere on the way, the top included,
// spoils it.
TEST(PrivateFileBelow, EveryEntryFromTheTopDownMustBeOwnedAndWritableByNoOneElse) {
  testenv::TempDir tmp;
  const stdfs::path top = tmp.path() / "top";
  const stdfs::path below = stdfs::path("a") / "b" / "file";
  const auto make = [&] {
    // Removing a link does not touch what it points at, so this also clears a top that an earlier
    // row turned into a link.
    stdfs::remove_all(top);
    stdfs::create_directories(top / "a" / "b");
    std::ofstream(top / below) << "x";
    // The modes are set outright because the process's umask decides what new entries get: a umask
    // of 002 would leave folders at 0775, which counts as spoiled.
    for (const stdfs::path& p : {top, top / "a", top / "a" / "b", top / below}) {
      ::chmod(p.c_str(), 0755);
    }
  };
  make();
  // The untouched tree must pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(platform::fs::is_private_file_below(top, below));
  // What is not a plain way down to a regular file.
  for (const stdfs::path& odd :
       {stdfs::path("a") / "b", stdfs::path("a") / "b" / "missing",
        stdfs::path("a") / ".." / "a" / "b" / "file", stdfs::path("a") / "." / "b" / "file",
        stdfs::path(), top / below}) {
    // The paths with ".." and "." lead to the very same file and are refused for their form. The
    // last one is absolute: joined to the top it would replace it and name the file itself.
    EXPECT_FALSE(platform::fs::is_private_file_below(top, odd)) << odd;
  }
  // Only root may give entries away, so the rows about owners are left out for other users.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool runs;
    std::function<void()> spoil;
  };
  // A failed ASSERT inside a lambda leaves the lambda only; the test goes on to its next check.
  const auto mode = [](const stdfs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
  const auto owner = [](const stdfs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 54321, 54321), 0); };
  // The real entry moves out of the tree and a link takes its name. Everything behind the link
  // keeps its good mode and owner, so the link alone must cause the refusal.
  const auto link = [&](const stdfs::path& p) {
    stdfs::rename(p, tmp.path() / "moved");
    stdfs::create_symlink(tmp.path() / "moved", p);
  };
  // Each row spoils one entry of a tree that is otherwise 0755. For example, 0765 gives the group
  // 6, read and write, and 01757 gives others 7, which the sticky bit does not excuse.
  const Case cases[] = {
      {"the top of mode 0777", true, [&] { mode(top, 0777); }},
      {"a folder writable by its group", true, [&] { mode(top / "a", 0775); }},
      {"a folder others may write, sticky", true, [&] { mode(top / "a" / "b", 01757); }},
      {"the file writable by its group", true, [&] { mode(top / below, 0765); }},
      {"the top of another owner", root, [&] { owner(top); }},
      {"a folder of another owner", root, [&] { owner(top / "a"); }},
      {"the file of another owner", root, [&] { owner(top / below); }},
      {"the top a link", true, [&] { link(top); }},
      {"a folder a link", true, [&] { link(top / "a"); }},
      {"the file a link", true, [&] { link(top / below); }},
  };
  for (const auto& c : cases) {
    if (!c.runs) continue;
    make();
    // What a link row moved aside lies outside the top, so make() does not remove it. Left there,
    // a folder with entries would stop the next rename to that name.
    stdfs::remove_all(tmp.path() / "moved");
    c.spoil();
    EXPECT_FALSE(platform::fs::is_private_file_below(top, below)) << c.what;
  }
}

TEST(HeldFolder, LinksAreFollowedAndADanglingOneIsNoFolder) {
  testenv::TempDir tmp;
  stdfs::create_directories(tmp.path() / "list" / "real");
  stdfs::create_directories(tmp.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "list" / "to-folder");
  std::ofstream(tmp.path() / "file");
  stdfs::create_symlink(tmp.path() / "file", tmp.path() / "list" / "to-file");
  stdfs::create_symlink(tmp.path() / "gone", tmp.path() / "list" / "dangling");
  const platform::fs::HeldFolder held(tmp.path());
  std::vector<std::string> names;
  held.subfolder_names_below("list", names);
  std::sort(names.begin(), names.end());
  // The link to a folder counts as a folder, while the link to a file and the dangling one are
  // left out.
  EXPECT_EQ(names, (std::vector<std::string>{"real", "to-folder"}));
  EXPECT_TRUE(held.entry_exists_below("list/to-file"));
  // The link itself is there, but the check follows it and finds nothing.
  EXPECT_FALSE(held.entry_exists_below("list/dangling"));
  // A record read without following links refuses one through the held
  // folder as it does by its whole path.
  platform::fs::ReadOptions unlinked;
  unlinked.follow_links = false;
  std::string out;
  EXPECT_EQ(held.read_whole_file_below("list/to-file", out, unlinked),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::fs::read_whole_file(tmp.path() / "list" / "to-file", out, unlinked),
            std::errc::too_many_symbolic_link_levels);
}

TEST(WritesInPlace, APipeOrAFolderInPlaceFailsWithoutWaiting) {
  testenv::TempDir tmp;
  const stdfs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The marker calls return false on failure and the others an error code, so EXPECT_FALSE and
  // EXPECT_TRUE both stand for a refusal in this block.
  EXPECT_FALSE(platform::fs::touch(fifo));
  EXPECT_FALSE(platform::fs::touch_emptied(fifo));
  EXPECT_TRUE(platform::fs::append_private(fifo, "text"));
  EXPECT_FALSE(platform::fs::touch(tmp.path()));
  EXPECT_FALSE(platform::fs::touch_emptied(tmp.path()));
  EXPECT_TRUE(platform::fs::append_private(tmp.path(), "text"));
  EXPECT_TRUE(platform::fs::overwrite_file(fifo, "text"));
  EXPECT_TRUE(platform::fs::overwrite_file(tmp.path(), "text"));
  // Nor does an overwrite follow a link: what it points at is left as it was.
  const stdfs::path target = tmp.path() / "target";
  const stdfs::path link = tmp.path() / "link";
  ASSERT_FALSE(platform::fs::write_new_file(target, "theirs"));
  stdfs::create_symlink(target, link);
  EXPECT_EQ(platform::fs::overwrite_file(link, "ours"), std::errc::too_many_symbolic_link_levels);
  std::string kept;
  ASSERT_FALSE(platform::fs::read_whole_file(target, kept));
  EXPECT_EQ(kept, "theirs");

  const stdfs::path file = tmp.path() / "marker";
  ASSERT_TRUE(platform::fs::touch(file));
  ASSERT_FALSE(platform::fs::append_private(file, "kept"));
  // A second touch must keep the text that the append put there; only touch_emptied may remove it.
  ASSERT_TRUE(platform::fs::touch(file));
  std::string out;
  ASSERT_FALSE(platform::fs::read_whole_file(file, out));
  EXPECT_EQ(out, "kept");
  ASSERT_TRUE(platform::fs::touch_emptied(file));
  ASSERT_FALSE(platform::fs::read_whole_file(file, out));
  EXPECT_EQ(out, "");
}

}  // namespace
