// What the files layer does where another handle holds a file open or a
// program runs from the file, with paths longer than the system's old limit,
// and who may change a file, as the system's own handles and access lists see
// it.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/win32.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace pfs = platform::fs;
using namespace std::chrono_literals;

std::string read_back(const stdfs::path& path) {
  std::string out;
  EXPECT_FALSE(pfs::read_whole_file(path, out)) << path;
  return out;
}

HANDLE open_shared(const stdfs::path& path, DWORD share) {
  return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(FilesOnWindows, RenameOverAFileHeldOpenWaitsForItsCloseThenGivesUp) {
  testenv::TempDir tmp;
  const stdfs::path target = tmp.path() / "target";
  const stdfs::path next = tmp.path() / "next";
  ASSERT_FALSE(pfs::write_new_file(target, "old"));
  ASSERT_FALSE(pfs::write_new_file(next, "new"));

  // Held for longer than the move is retried: it is refused, and both files
  // stay as they were.
  HANDLE held = open_shared(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto started = std::chrono::steady_clock::now();
  const std::error_code refused = pfs::rename_over(next, target);
  const auto waited = std::chrono::steady_clock::now() - started;
  CloseHandle(held);
  EXPECT_EQ(refused, std::errc::permission_denied) << refused.message();
  EXPECT_GE(waited, 1s);
  EXPECT_EQ(read_back(target), "old");
  EXPECT_EQ(read_back(next), "new");

  ASSERT_TRUE(stdfs::remove(next));
  // Held by readers that close a moment later (one that shares deleting and
  // one that does not): the move goes through once they are gone.
  for (DWORD share :
       {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}, DWORD{FILE_SHARE_READ}}) {
    ASSERT_FALSE(pfs::write_new_file(next, "newer" + std::to_string(share)));
    HANDLE reader = open_shared(target, share);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << share;
    std::thread closer([reader] {
      std::this_thread::sleep_for(300ms);
      CloseHandle(reader);
    });
    const std::error_code ec = pfs::rename_over(next, target);
    closer.join();
    EXPECT_FALSE(ec) << share << ": " << ec.message();
    EXPECT_EQ(read_back(target), "newer" + std::to_string(share));
    EXPECT_FALSE(stdfs::exists(next));
  }
  // A missing source is not retried.
  EXPECT_EQ(pfs::rename_over(next, target), std::errc::no_such_file_or_directory);
}

// The copies that replaces of `program` moved aside.
std::vector<std::string> moved_aside(const stdfs::path& program) {
  std::vector<std::string> names;
  const std::string prefix = platform::file_name_utf8(program) + ".replaced-";
  for (const auto& entry : stdfs::directory_iterator(program.parent_path())) {
    const std::string name = platform::file_name_utf8(entry.path());
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

TEST(FilesOnWindows, TheFileOfARunningProgramIsMovedAsideForItsReplacementAndGoesOnceItEnds) {
  testenv::TempDir tmp;
  const stdfs::path program = tmp.path() / "prog.exe";
  stdfs::copy_file(KEZ_TEST_SLEEPER, program);
  auto running = std::make_unique<testenv::Background>(program, std::vector<std::string>{});
  // Once the system runs the file as a program's image, it lets no one write it.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testenv::kHangMs);
  for (;;) {
    HANDLE w = CreateFileW(program.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (w == INVALID_HANDLE_VALUE) break;
    CloseHandle(w);
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the program never ran";
    std::this_thread::sleep_for(10ms);
  }
  const stdfs::path next = tmp.path() / "next";
  ASSERT_FALSE(pfs::write_new_file(next, "next"));
  // What the system refuses: a rename over the file of a running program
  // (access denied; under wine a sharing violation).
  EXPECT_EQ(MoveFileExW(next.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING), 0);
  const DWORD refused = GetLastError();
  EXPECT_TRUE(refused == ERROR_ACCESS_DENIED || refused == ERROR_SHARING_VIOLATION) << refused;

  // The program goes on running from the file moved aside; the new file
  // takes the name.
  EXPECT_FALSE(pfs::replace_program_file(next, program));
  EXPECT_EQ(read_back(program), "next");
  EXPECT_FALSE(stdfs::exists(next));
  EXPECT_EQ(moved_aside(program).size(), 1u);
  running->signal(9);
  running->finish();
  running.reset();

  // The next replace removes what no program runs any more; a file that no
  // program runs is replaced in one step.
  ASSERT_FALSE(pfs::write_new_file(next, "newer"));
  EXPECT_FALSE(pfs::replace_program_file(next, program));
  EXPECT_EQ(read_back(program), "newer");
  EXPECT_EQ(moved_aside(program), std::vector<std::string>{});

  // A missing source, or a folder in the target's place, changes nothing.
  EXPECT_EQ(pfs::replace_program_file(next, program), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_back(program), "newer");
  const stdfs::path folder = tmp.path() / "folder";
  stdfs::create_directory(folder);
  ASSERT_FALSE(pfs::write_new_file(next, "x"));
  EXPECT_TRUE(pfs::replace_program_file(next, folder));
  EXPECT_TRUE(stdfs::is_directory(folder));
  EXPECT_EQ(moved_aside(folder), std::vector<std::string>{});
  EXPECT_EQ(read_back(next), "x");
}

TEST(FilesOnWindows, LongPathsTakeTheExtendedFormAndShortOnesStayAsTheyAre) {
  testenv::TempDir tmp;
  const std::wstring name(100, L'n');
  const std::wstring deep = L"C:\\" + name + L"\\" + name + L"\\" + name;
  struct Case {
    std::wstring given;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {L"C:\\short\\file", L"C:\\short\\file"},
      {L"C:/short/file", L"C:/short/file"},
      {L"", L""},
      {deep, L"\\\\?\\" + deep},
      // The system's own reading first: separators, "." and "..".
      {L"C:/" + name + L"/./" + name + L"/x/../" + name, L"\\\\?\\" + deep},
      {L"\\\\server\\share\\" + name + L"\\" + name + L"\\" + name,
       L"\\\\?\\UNC\\server\\share\\" + name + L"\\" + name + L"\\" + name},
      {L"\\\\?\\" + deep, L"\\\\?\\" + deep},
      {L"\\\\?\\C:\\short", L"\\\\?\\C:\\short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::win32::long_form(stdfs::path(c.given)), c.expected)
        << platform::path_utf8(c.given);
  }
  // A relative path counts whole, with the current folder before it.
  testenv::ScopedCwd here(tmp.path());
  EXPECT_EQ(platform::win32::long_form(stdfs::path(L"short")), L"short");
  const std::wstring relative = name + L"\\" + name + L"\\" + name;
  EXPECT_EQ(platform::win32::long_form(stdfs::path(relative)),
            L"\\\\?\\" + std::wstring(stdfs::current_path().c_str()) + L"\\" + relative);
}

TEST(FilesOnWindows, PathsOf260CharactersAndMoreWorkThroughTheFilesLayer) {
  testenv::TempDir tmp;
  const std::string name(90, 'd');
  // Written with forward slashes, as paths from the program's text are.
  const std::string deep_text = platform::generic_path_utf8(tmp.path()) + "/" + name + "/" + name +
                                "/" + name + "/caf\xC3\xA9";
  const stdfs::path deep = platform::path_from_utf8(deep_text);
  ASSERT_GE(std::wcslen(deep.c_str()), 280u);
  ASSERT_FALSE(pfs::make_private_dirs(deep));
  ASSERT_FALSE(pfs::make_private_dirs(deep));  // there already
  const stdfs::path file = deep / "file.jsonl";
  ASSERT_FALSE(pfs::write_new_file_synced(file, "one\n"));
  EXPECT_FALSE(pfs::append_private(file, "two\n"));
  EXPECT_EQ(read_back(file), "one\ntwo\n");
  EXPECT_TRUE(pfs::touch(file));
  EXPECT_TRUE(pfs::file_origin(file).has_value());
  pfs::PositionalReader reader;
  ASSERT_FALSE(reader.open(file));
  EXPECT_EQ(reader.size(), 8u);

  const stdfs::path moved = deep / "moved.jsonl";
  EXPECT_FALSE(pfs::rename_over(file, moved));
  EXPECT_FALSE(pfs::copy_file_over(moved, file));
  EXPECT_FALSE(pfs::replace_program_file(moved, file));
  EXPECT_EQ(read_back(file), "one\ntwo\n");
  EXPECT_TRUE(pfs::touch_emptied(file));
  EXPECT_EQ(read_back(file), "");

  std::FILE* stream = platform::open_stream(deep / "stream", "wb");
  ASSERT_NE(stream, nullptr);
  EXPECT_GE(std::fputs("streamed", stream), 0);
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(read_back(deep / "stream"), "streamed");
  auto lock = platform::lock_file(deep / "lock", 1s);
  EXPECT_TRUE(lock) << (lock ? "" : lock.error().message());
  auto folder_lock = platform::lock_folder(deep, 1s);
  EXPECT_TRUE(folder_lock) << (folder_lock ? "" : folder_lock.error().message());
}

TEST(FilesOnWindows, IdentityFollowsTheFileThroughARenameAndNotToACopy) {
  testenv::TempDir tmp;
  const stdfs::path file = tmp.path() / "f";
  ASSERT_FALSE(pfs::write_new_file(file, "one"));
  const auto first = pfs::file_origin(file);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->birth.has_value());
  const auto now = std::chrono::system_clock::now();
  EXPECT_LT(*first->birth, now + 1min);
  EXPECT_GT(*first->birth, now - 1h);

  const stdfs::path moved = tmp.path() / "moved";
  ASSERT_FALSE(pfs::rename_over(file, moved));
  const auto after_move = pfs::file_origin(moved);
  ASSERT_TRUE(after_move.has_value());
  EXPECT_EQ(after_move->device, first->device);
  EXPECT_EQ(after_move->file_id, first->file_id);

  const stdfs::path copy = tmp.path() / "copy";
  ASSERT_TRUE(CopyFileW(moved.c_str(), copy.c_str(), TRUE));
  const auto copied = pfs::file_origin(copy);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->device, first->device);
  EXPECT_NE(copied->file_id, first->file_id);
}

// The running user, as the system holds it and as it writes a user in an
// access list.
std::vector<unsigned char> my_sid() {
  std::vector<unsigned char> sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    sid.assign(static_cast<unsigned char*>(user),
               static_cast<unsigned char*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

std::wstring my_sid_text() {
  std::vector<unsigned char> sid = my_sid();
  wchar_t* text = nullptr;
  if (sid.empty() || !ConvertSidToStringSidW(sid.data(), &text)) return L"";
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// Whether two access lists hold the same entries in the same order.
bool same_grants(PACL a, PACL b) {
  if (a == nullptr || b == nullptr || a->AceCount != b->AceCount) return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void* x = nullptr;
    void* y = nullptr;
    if (!GetAce(a, i, &x) || !GetAce(b, i, &y)) return false;
    const auto* ax = static_cast<const ACCESS_ALLOWED_ACE*>(x);
    const auto* ay = static_cast<const ACCESS_ALLOWED_ACE*>(y);
    if (ax->Header.AceType != ay->Header.AceType || ax->Header.AceFlags != ay->Header.AceFlags ||
        ax->Mask != ay->Mask ||
        !EqualSid(const_cast<DWORD*>(&ax->SidStart), const_cast<DWORD*>(&ay->SidStart))) {
      return false;
    }
  }
  return true;
}

enum class SetList { Kept, Changed, Failed };

// Gives the file the access list written in the system's text form.
SetList set_access_list(const stdfs::path& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                           &descriptor, nullptr) == 0) {
    return SetList::Failed;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD result =
      SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
  bool kept = false;
  if (result == ERROR_SUCCESS) {
    // Some systems keep only what file modes can say (wine on a POSIX file
    // system): a list that does not read back as written is not what a row
    // is about.
    PACL back = nullptr;
    PSECURITY_DESCRIPTOR back_descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &back, nullptr, &back_descriptor) == ERROR_SUCCESS) {
      kept = same_grants(dacl, back);
      LocalFree(back_descriptor);
    }
  }
  LocalFree(descriptor);
  if (result != ERROR_SUCCESS) return SetList::Failed;
  return kept ? SetList::Kept : SetList::Changed;
}

TEST(FilesOnWindows, OnlyAFileNoOneElseMayChangeIsTrustedAsOwnerOnly) {
  testenv::TempDir tmp;
  const stdfs::path file = tmp.path() / "program.exe";
  ASSERT_FALSE(pfs::write_new_file(file, "MZ"));
  EXPECT_FALSE(pfs::is_owner_only_writable_file(tmp.path()));
  EXPECT_FALSE(pfs::is_owner_only_writable_file(tmp.path() / "missing"));
  const std::wstring me = my_sid_text();
  ASSERT_FALSE(me.empty());
  struct Case {
    const char* what;
    std::wstring sddl;
    bool trusted;
  };
  const Case cases[] = {
      {"user, system and administrators", L"D:P(A;;FA;;;" + me + L")(A;;FA;;;SY)(A;;FA;;;BA)",
       true},
      {"everyone may read and run", L"D:P(A;;FA;;;OW)(A;;FRFX;;;WD)", true},
      {"everyone may write", L"D:P(A;;FA;;;OW)(A;;FW;;;WD)", false},
      {"users may append", L"D:P(A;;FA;;;OW)(A;;0x4;;;BU)", false},
      {"everyone may change the list", L"D:P(A;;FA;;;OW)(A;;WD;;;WD)", false},
      {"a grant only for what is made inside", L"D:P(A;;FA;;;OW)(A;OIIO;FA;;;WD)", true},
  };
  int judged = 0;
  for (const auto& c : cases) {
    const SetList set = set_access_list(file, c.sddl);
    ASSERT_NE(set, SetList::Failed) << c.what;
    if (set == SetList::Changed) {
      std::printf("not kept as written here, not judged: %s\n", c.what);
      continue;
    }
    ++judged;
    EXPECT_EQ(pfs::is_owner_only_writable_file(file), c.trusted) << c.what;
  }
  // Wine keeps no list as it was written (it answers with one made from the
  // file's mode, which grants everyone writing): only a real Windows judges
  // these rows.
  if (judged == 0) GTEST_SKIP() << "this system keeps no access list as written";
  // At least a list that lets another user write, and one that does not.
  EXPECT_GE(judged, 2);
}

// Whether this system keeps an access list as it was written (wine keeps
// none).
bool keeps_access_lists(const testenv::TempDir& tmp) {
  const stdfs::path probe = tmp.path() / "probe";
  if (pfs::write_new_file(probe, "")) return false;
  return set_access_list(probe, L"D:P(A;;FA;;;SY)(A;;FR;;;WD)") == SetList::Kept;
}

TEST(FilesOnWindows, PrivateFoldersAdmitOnlyTheUserAndWhatIsMadeInsideIsTrusted) {
  testenv::TempDir tmp;
  if (!keeps_access_lists(tmp)) GTEST_SKIP() << "this system keeps no access list as written";
  std::vector<unsigned char> me = my_sid();
  ASSERT_FALSE(me.empty());
  const stdfs::path outer = tmp.path() / "a";
  const stdfs::path inner = outer / "b";
  ASSERT_FALSE(pfs::make_private_dirs(inner));
  for (const stdfs::path& folder : {outer, inner}) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              DWORD{ERROR_SUCCESS});
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Nothing is taken over from the folder it was made in.
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << folder;
    ASSERT_NE(dacl, nullptr) << folder;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &entry));
      PSID who = const_cast<DWORD*>(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart);
      EXPECT_TRUE(IsWellKnownSid(who, WinLocalSystemSid) ||
                  IsWellKnownSid(who, WinBuiltinAdministratorsSid) || EqualSid(who, me.data()))
          << folder << " entry " << i;
      EXPECT_FALSE(IsWellKnownSid(who, WinWorldSid) || IsWellKnownSid(who, WinBuiltinUsersSid) ||
                   IsWellKnownSid(who, WinAuthenticatedUserSid))
          << folder << " entry " << i;
    }
    LocalFree(descriptor);
  }
  const stdfs::path program = inner / "program.exe";
  ASSERT_FALSE(pfs::write_new_file(program, "MZ"));
  EXPECT_TRUE(pfs::is_owner_only_writable_file(program));
}

// Gives the entry `path` the owner `sid`; true when it reads back so (an
// owner other than oneself takes a privilege, and wine keeps no owner as
// written).
bool set_owner(const stdfs::path& path, PSID sid) {
  if (SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr,
                            nullptr) != ERROR_SUCCESS) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool kept = owner != nullptr && EqualSid(owner, sid) != 0;
  LocalFree(descriptor);
  return kept;
}

// A file counts as private when it and every entry from the top folder down
// are no reparse points, are owned by this user, the administrators or the
// system, and grant no one else a right to change them; a folder also
// counts as changed by whoever may add or remove its entries. Rows this
// system cannot show (wine keeps neither an access list nor an owner as
// written) say so and are left out.
TEST(FilesOnWindows, APrivateFileBelowNeedsEveryEntryOnTheWayToBeTheUsersAlone) {
  testenv::TempDir tmp;
  const stdfs::path top = tmp.path() / "top";
  const stdfs::path below = stdfs::path(L"a") / L"b" / L"file.exe";
  const auto make = [&] {
    stdfs::remove_all(top);
    ASSERT_FALSE(pfs::make_private_dirs(top / L"a" / L"b"));
    ASSERT_FALSE(pfs::write_new_file(top / below, "MZ"));
  };
  make();
  EXPECT_TRUE(pfs::is_private_file_below(top, below));
  for (const stdfs::path& odd :
       {stdfs::path(L"a") / L"b", stdfs::path(L"a") / L"b" / L"missing",
        stdfs::path(L"a") / L".." / L"a" / L"b" / L"file.exe",
        stdfs::path(L"a") / L"." / L"b" / L"file.exe",
        stdfs::path(L"a") / L"b" / L"file.exe:stream", stdfs::path(), top / below}) {
    EXPECT_FALSE(pfs::is_private_file_below(top, odd)) << odd;
  }

  // A link in place of a folder on the way, where this process may make one
  // (on Windows: an administrator, or developer mode).
  make();
  const stdfs::path real = tmp.path() / L"real-a";
  ASSERT_TRUE(MoveFileW((top / L"a").c_str(), real.c_str()));
  // Only a link that leads to the folder shows the rule: one that leads
  // nowhere fails the walk anyway.
  if (CreateSymbolicLinkW(
          (top / L"a").c_str(), L"..\\real-a",
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
      stdfs::exists(top / below)) {
    EXPECT_FALSE(pfs::is_private_file_below(top, below)) << "a folder on the way is a link";
  } else {
    std::printf("no link that leads on can be made here, not judged: a folder on the way\n");
  }
  RemoveDirectoryW((top / L"a").c_str());
  stdfs::remove_all(real);

  const std::wstring me = my_sid_text();
  ASSERT_FALSE(me.empty());
  struct Case {
    const char* what;
    stdfs::path entry;
    std::wstring sddl;
    bool trusted;
  };
  const std::wstring mine = L"D:P(A;;FA;;;" + me + L")(A;;FA;;;SY)(A;;FA;;;BA)";
  const Case cases[] = {
      {"everyone may read the top", top, mine + L"(A;;FRFX;;;WD)", true},
      {"everyone may add files to the top", top, mine + L"(A;;0x2;;;WD)", false},
      {"users may add folders to a folder", top / L"a", mine + L"(A;;0x4;;;BU)", false},
      {"users may remove entries of a folder", top / L"a" / L"b", mine + L"(A;;0x40;;;BU)", false},
      {"everyone may write the file", top / below, mine + L"(A;;FW;;;WD)", false},
      {"a grant only for what is made inside a folder", top / L"a", mine + L"(A;OIIO;FA;;;WD)",
       true},
  };
  int judged = 0;
  for (const auto& c : cases) {
    make();
    const SetList set = set_access_list(c.entry, c.sddl);
    ASSERT_NE(set, SetList::Failed) << c.what;
    if (set == SetList::Changed) {
      std::printf("not kept as written here, not judged: %s\n", c.what);
      continue;
    }
    ++judged;
    EXPECT_EQ(pfs::is_private_file_below(top, below), c.trusted) << c.what;
  }

  // A folder on the way owned by someone else (everyone, as a stand-in),
  // where this process may give it away.
  make();
  unsigned char everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  if (set_owner(top / L"a", everyone)) {
    EXPECT_FALSE(pfs::is_private_file_below(top, below)) << "a folder of another owner";
  } else {
    std::printf("no owner can be given here, not judged: a folder of another owner\n");
  }
  if (judged == 0) std::printf("no access list is kept as written here: none judged\n");
}

// Git takes a repository owned by the administrators as the user's own while
// the user acts as one (an elevated process makes what it makes theirs):
// the owner check agrees with it, and with nothing wider.
TEST(FilesOnWindows, AnEntryOwnedByTheAdministratorsIsOursOnlyWhileWeActAsOne) {
  testenv::TempDir tmp;
  const stdfs::path folder = tmp.path() / "repo";
  ASSERT_TRUE(stdfs::create_directory(folder));
  EXPECT_TRUE(pfs::is_owned_by_current_user(folder));
  unsigned char admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  // Giving an entry to the administrators takes being one, with the group
  // in force; and wine keeps no owner as it was written.
  const DWORD set =
      SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                  &owner, nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const bool given = set == ERROR_SUCCESS && EqualSid(owner, admins) != 0;
  LocalFree(descriptor);
  if (!given) GTEST_SKIP() << "this process cannot give an entry to the administrators here";
  BOOL acting = FALSE;
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &acting));
  EXPECT_EQ(pfs::is_owned_by_current_user(folder), acting != FALSE);
}

}  // namespace

namespace {

// A symbolic link to a file and to a folder, made as the system makes them:
// each is told as a link, and a read that follows no links refuses it.
TEST(FilesOnWindows, ALinkIsToldAsOneAndNotReadThrough) {
  testenv::TempDir tmp;
  const stdfs::path target = tmp.path() / "target.txt";
  const stdfs::path folder = tmp.path() / "folder";
  ASSERT_FALSE(pfs::write_new_file(target, "theirs"));
  stdfs::create_directory(folder);
  const stdfs::path link = tmp.path() / "link.txt";
  const stdfs::path folder_link = tmp.path() / "folder-link";
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // The targets are relative: an absolute one made under wine leads nowhere.
  if (CreateSymbolicLinkW(link.c_str(), L"target.txt", kUnprivileged) == 0) {
    GTEST_SKIP() << "this system makes no symbolic link here (" << GetLastError() << ")";
  }
  ASSERT_NE(CreateSymbolicLinkW(folder_link.c_str(), L"folder",
                                SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged),
            0);
  if (!stdfs::exists(link)) GTEST_SKIP() << "no link that leads on can be made here";
  EXPECT_EQ(pfs::entry_kind(link), pfs::EntryKind::Link);
  EXPECT_EQ(pfs::entry_kind(folder_link), pfs::EntryKind::Link);
  EXPECT_EQ(pfs::entry_kind(target), pfs::EntryKind::Other);
  EXPECT_EQ(pfs::entry_kind(folder), pfs::EntryKind::Folder);
  EXPECT_EQ(pfs::entry_kind(tmp.path() / "missing"), pfs::EntryKind::Missing);
  pfs::ReadOptions unlinked;
  unlinked.follow_links = false;
  std::string out;
  EXPECT_EQ(pfs::read_whole_file(link, out, unlinked), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(pfs::read_whole_file(link, out));
  EXPECT_EQ(out, "theirs");
}

}  // namespace
