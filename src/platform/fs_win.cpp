#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/win32.hpp"

// After windows.h (through win32.hpp), which they need.
#include <aclapi.h>
#include <sddl.h>

namespace platform::fs {

namespace stdfs = std::filesystem;

namespace {

// Every handle shares reading, writing and deleting with other openers, so
// that a reader never stands in the way of a writer that replaces the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using win32::last_error;
using win32::long_form;

// Whether an error stands for a file that another process holds open and
// will close: worth waiting for.
bool is_held(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

HANDLE open_file(const stdfs::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(long_form(path).c_str(), access, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

std::error_code write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (WriteFile(h, data.data(), part, &written, nullptr) == 0) return last_error();
    data.remove_prefix(written);
  }
  return {};
}

bool is_folder(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::error_code write_new(const stdfs::path& path, std::string_view data, bool sync) {
  win32::Handle f(open_file(path, GENERIC_WRITE, CREATE_NEW));
  if (!f.ok()) return last_error();
  std::error_code result = write_all(f.get(), data);
  if (!result && sync && FlushFileBuffers(f.get()) == 0) result = last_error();
  if (!f.close() && !result) result = last_error();
  return result;
}

// The user this process runs as, copied out of its token; empty when the
// token cannot be read.
std::vector<unsigned char> current_user_sid() {
  std::vector<unsigned char> sid;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return sid;
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0) {
    PSID user = reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid;
    const DWORD length = GetLengthSid(user);
    sid.resize(length);
    if (CopySid(length, sid.data(), user) == 0) sid.clear();
  }
  CloseHandle(token);
  return sid;
}

// A security descriptor whose access list admits only this user, the system
// and the administrators, and is passed down to everything made inside.
class PrivateAccess {
 public:
  PrivateAccess() {
    std::vector<unsigned char> user = current_user_sid();
    wchar_t* user_text = nullptr;
    if (user.empty() || ConvertSidToStringSidW(user.data(), &user_text) == 0) return;
    const std::wstring sddl =
        std::wstring(L"D:P(A;OICI;FA;;;") + user_text + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    LocalFree(user_text);
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                         &descriptor_, nullptr);
  }
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;
  ~PrivateAccess() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  // Nothing when the descriptor could not be formed: the folder then takes
  // the access of the folder it is made in.
  SECURITY_ATTRIBUTES* attributes() {
    if (descriptor_ == nullptr) return nullptr;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Whether the reparse point of an open entry makes it a link: a symbolic
// link or a mount point (a junction). Other kinds of reparse point are no
// link to anywhere. A tag that cannot be read counts as a link, so that a
// link is never read through.
bool is_link(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) == 0) return true;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

bool open_for_touch(const stdfs::path& path, bool emptied) {
  win32::Handle f(open_file(path, GENERIC_WRITE, OPEN_ALWAYS));
  if (!f.ok()) return false;
  if (GetFileType(f.get()) != FILE_TYPE_DISK) return true;
  if (emptied) {
    // Emptied and stamped now even when it was empty already, since the
    // time of the change is what a watcher reads.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (SetEndOfFile(f.get()) == 0 || SetFileTime(f.get(), nullptr, nullptr, &now) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::error_code make_private_dirs(const stdfs::path& path) {
  if (path.empty()) return {};
  // Walk down from the first missing level, each made with an access list of
  // its own rather than the one of the folder it is made in (which may admit
  // other users).
  // (Asked of the system itself: the C library's status calls take no
  // path in the long form.)
  const auto attributes = [](const stdfs::path& p) {
    return GetFileAttributesW(long_form(p).c_str());
  };
  std::vector<stdfs::path> missing;
  for (stdfs::path p = path; !p.empty(); p = p.parent_path()) {
    if (attributes(p) != INVALID_FILE_ATTRIBUTES) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (!missing.empty()) {
    // Only then: the user's token and the access list cost a start the
    // loading of the security library.
    PrivateAccess access;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (CreateDirectoryW(long_form(*it).c_str(), access.attributes()) == 0 &&
          GetLastError() != ERROR_ALREADY_EXISTS) {
        return last_error();
      }
    }
  }
  const DWORD made = attributes(path);
  if (made == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((made & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::error_code read_whole_file(const stdfs::path& path, std::string& out,
                                const ReadOptions& options) {
  out.clear();
  // Backup semantics open a folder too, so that it is told apart from a
  // missing file; without following links, a link is opened as itself.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (options.follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  win32::Handle f(open_file(path, GENERIC_READ, OPEN_EXISTING, flags));
  if (!f.ok()) return last_error();
  const DWORD type = GetFileType(f.get());
  const std::uint64_t bound = options.max_bytes.value_or(UINT64_MAX);
  if (type == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(f.get(), &info) == 0) return last_error();
    if (is_folder(info)) return std::make_error_code(std::errc::is_a_directory);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !options.follow_links) {
      if (is_link(f.get())) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
      // Another kind (the placeholder of a synced folder, a deduplicated
      // file) is the file itself, served by the driver that owns the kind
      // only when it is opened the ordinary way. It must still be the file
      // looked at: one put in its place meanwhile is not read.
      win32::Handle plain(open_file(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
      if (!plain.ok()) return last_error();
      BY_HANDLE_FILE_INFORMATION again{};
      if (GetFileInformationByHandle(plain.get(), &again) == 0) return last_error();
      if (again.dwVolumeSerialNumber != info.dwVolumeSerialNumber ||
          again.nFileIndexHigh != info.nFileIndexHigh ||
          again.nFileIndexLow != info.nFileIndexLow) {
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
      }
      if (is_folder(again)) return std::make_error_code(std::errc::is_a_directory);
      f = std::move(plain);
      info = again;
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > bound) return std::make_error_code(std::errc::file_too_large);
  } else if (options.kinds == ReadKinds::RegularOnly) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (ReadFile(f.get(), chunk, sizeof chunk, &got, nullptr) == 0) {
      // A pipe whose writers have all gone is at its end.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      out.clear();
      return last_error();
    }
    if (got == 0) break;
    out.append(chunk, got);
    if (out.size() > bound) {
      out.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
  }
  return {};
}

// Nothing is held open here: each entry is reached by its whole path.
HeldFolder::HeldFolder(const stdfs::path& folder) : folder_(folder) {}

HeldFolder::~HeldFolder() = default;

std::error_code HeldFolder::read_whole_file_below(const std::string& below, std::string& out,
                                                  const ReadOptions& options) const {
  return read_whole_file(below.empty() ? folder_ : folder_ / path_from_utf8(below), out, options);
}

bool HeldFolder::entry_exists_below(const std::string& below) const {
  std::error_code ec;
  return stdfs::exists(
      stdfs::status(below.empty() ? folder_ : folder_ / path_from_utf8(below), ec));
}

void HeldFolder::subfolder_names_below(const std::string& below,
                                       std::vector<std::string>& names) const {
  std::error_code ec;
  stdfs::directory_iterator it(below.empty() ? folder_ : folder_ / path_from_utf8(below), ec);
  if (ec) return;
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !kind_ec) names.push_back(file_name_utf8(it->path()));
  }
}

std::error_code write_new_file_synced(const stdfs::path& path, std::string_view data) {
  return write_new(path, data, true);
}

std::error_code write_new_file(const stdfs::path& path, std::string_view data) {
  return write_new(path, data, false);
}

std::error_code overwrite_file(const stdfs::path& path, std::string_view data) {
  // A link in the file's place is opened as itself and refused, not
  // followed; a folder does not open for writing.
  win32::Handle f(open_file(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!f.ok()) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(f.get(), &info) == 0) return last_error();
  if (GetFileType(f.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::error_code result = write_all(f.get(), data);
  if (!result && SetEndOfFile(f.get()) == 0) result = last_error();
  if (!f.close() && !result) result = last_error();
  return result;
}

std::error_code append_private(const stdfs::path& path, std::string_view data) {
  win32::Handle f(CreateFileW(long_form(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return last_error();
  return write_all(f.get(), data);
}

std::error_code rename_over(const stdfs::path& from, const stdfs::path& to) {
  // A target that another process has open (a reader of the old contents,
  // a virus scanner) refuses to be replaced until it is closed, which is
  // usually a moment: the move is tried again for a bounded time, then the
  // refusal is the answer.
  constexpr auto kRetryFor = std::chrono::milliseconds(1500);
  const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
  auto pause = std::chrono::milliseconds(5);
  const std::wstring source = long_form(from);
  const std::wstring target = long_form(to);
  for (;;) {
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
      return {};
    }
    const DWORD error = GetLastError();
    if (!is_held(error) || std::chrono::steady_clock::now() >= give_up) {
      SetLastError(error);
      return last_error();
    }
    win32::pause_for(static_cast<DWORD>(pause.count()));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

namespace {

struct Entry {
  stdfs::path path;
  bool folder = false;  // a real folder, walked into; a link to one is not
};

// Every entry below `dir`, each folder after what it holds. A link (any
// reparse point that is a folder) is an entry, never walked into.
DWORD list_tree(const stdfs::path& dir, std::vector<Entry>& out) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  }
  DWORD result = ERROR_SUCCESS;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const stdfs::path path = dir / name;
    const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (folder) {
      result = list_tree(path, out);
      if (result != ERROR_SUCCESS) break;
    }
    out.push_back({path, folder});
  } while (FindNextFileW(find, &found) != 0);
  if (result == ERROR_SUCCESS && GetLastError() != ERROR_NO_MORE_FILES) result = GetLastError();
  FindClose(find);
  return result;
}

// Marks an open entry to go when its last handle closes (or takes the mark
// back): with POSIX semantics where the system has them, so that its name
// goes with this handle even while others (which all share deleting) still
// read it, and the folder above can go next.
bool mark_deleted(HANDLE h, bool deleted) {
  // Declared by the headers only for newer targets than this one; systems
  // before Windows 10 1607 refuse it, and are given the older form.
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  FILE_DISPOSITION_INFO_EX ex{};
  ex.Flags = deleted ? FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
                     : FILE_DISPOSITION_FLAG_DO_NOT_DELETE;
  if (SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex) != 0) return true;
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain) != 0;
}

// One try at removing the tree whole. Every entry is opened for deleting
// first: one that another process holds without sharing deletion (SQLite
// opens its files so) refuses, and nothing has been touched yet; while these
// handles are open, no such opener gets in. Files are marked next, and all
// marks taken back when one fails; once they are gone, each folder goes,
// the deepest first.
DWORD remove_tree_once(const stdfs::path& root, std::uintmax_t& removed) {
  std::vector<Entry> entries;
  if (DWORD listed = list_tree(root, entries); listed != ERROR_SUCCESS) return listed;
  entries.push_back({root, true});
  std::vector<win32::Handle> handles;
  handles.reserve(entries.size());
  for (const Entry& entry : entries) {
    win32::Handle h(CreateFileW(entry.path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
    if (!h.ok()) return GetLastError();
    handles.push_back(std::move(h));
  }
  std::size_t marked = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].folder) continue;
    if (!mark_deleted(handles[i].get(), true)) {
      const DWORD error = GetLastError();
      for (std::size_t j = 0; j < i; ++j) {
        if (!entries[j].folder) mark_deleted(handles[j].get(), false);
      }
      return error;
    }
    ++marked;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].folder) handles[i].close();
  }
  removed = marked;
  // The folders come after what they hold, so each is empty when its turn
  // comes, unless another process made something in it meanwhile.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].folder) continue;
    if (!mark_deleted(handles[i].get(), true)) return GetLastError();
    handles[i].close();
    ++removed;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::uintmax_t remove_tree(const stdfs::path& path, std::error_code& ec) {
  ec.clear();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    ec = last_error();
    return 0;
  }
  // A file or a link in the folder's place goes alone.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const bool gone = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str())
                                                                   : DeleteFileW(path.c_str());
    if (!gone) ec = last_error();
    return gone ? 1 : 0;
  }
  constexpr auto kRetryFor = std::chrono::milliseconds(1500);
  const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    std::uintmax_t removed = 0;
    const DWORD error = remove_tree_once(path, removed);
    if (error == ERROR_SUCCESS) return removed;
    // An entry that went meanwhile (another remover) is looked for again.
    const bool again =
        is_held(error) || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    if (removed > 0 || !again || std::chrono::steady_clock::now() >= give_up) {
      if (removed == 0 && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
      SetLastError(error);
      ec = last_error();
      return removed;
    }
    win32::pause_for(static_cast<DWORD>(pause.count()));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

namespace {

constexpr std::wstring_view kReplacedMark = L".replaced-";

// Removes what earlier replaces of `to` moved aside; a copy that a program
// still runs refuses and stays for the next time.
void remove_replaced_copies(const stdfs::path& to) {
  const std::wstring prefix = to.filename().native() + std::wstring(kReplacedMark);
  const stdfs::path pattern = to.parent_path() / (prefix + L"*");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(long_form(pattern).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name(found.cFileName);
    if (name.starts_with(prefix) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      DeleteFileW(long_form(to.parent_path() / found.cFileName).c_str());
    }
  } while (FindNextFileW(search, &found) != 0);
  FindClose(search);
}

}  // namespace

std::error_code replace_program_file(const stdfs::path& from, const stdfs::path& to) {
  remove_replaced_copies(to);
  const std::wstring source = long_form(from);
  const std::wstring target = long_form(to);
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return {};
  }
  // Windows refuses the file of a running program as access denied; wine
  // calls it a sharing violation.
  const DWORD refused = GetLastError();
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if ((refused != ERROR_ACCESS_DENIED && refused != ERROR_SHARING_VIOLATION) ||
      attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(refused);
    return last_error();
  }
  // The file of a running program: renamed, it goes on running under its
  // new name, and the new file takes the old one. For the moment between
  // the two moves no file has the name.
  static std::atomic<unsigned> made{0};
  const std::wstring aside = long_form(
      to.parent_path() / (to.filename().native() + std::wstring(kReplacedMark) +
                          std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(made++)));
  if (MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) == 0) return last_error();
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
    const std::error_code failed = last_error();
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return failed;
  }
  // Gone at once where nothing runs it after all.
  DeleteFileW(aside.c_str());
  return {};
}

std::error_code copy_file_over(const stdfs::path& from, const stdfs::path& to) {
  if (CopyFileW(long_form(from).c_str(), long_form(to).c_str(), FALSE) != 0) return {};
  return last_error();
}

bool touch(const stdfs::path& path) { return open_for_touch(path, false); }

bool touch_emptied(const stdfs::path& path) { return open_for_touch(path, true); }

std::optional<FileOrigin> file_origin(const stdfs::path& path) {
  win32::Handle f(open_file(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!f.ok()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(f.get(), &info) == 0) return std::nullopt;
  FileOrigin origin;
  origin.device = info.dwVolumeSerialNumber;
  origin.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftCreationTime.dwHighDateTime) << 32) |
      info.ftCreationTime.dwLowDateTime;
  if (ticks != 0) {
    // 100 ns ticks from 1601-01-01 UTC.
    constexpr std::int64_t kUnixEpochInWindowsSeconds = 11644473600;
    const auto since_1601 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
        static_cast<std::int64_t>(ticks));
    origin.birth = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            since_1601 - std::chrono::seconds(kUnixEpochInWindowsSeconds)));
  }
  return origin;
}

namespace {

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != 0; }

// This user, the system or the administrators: those who may change this
// user's files anyway.
bool is_trusted(PSID who, PSID user) {
  return EqualSid(who, user) != 0 || is_well_known(who, WinLocalSystemSid) ||
         is_well_known(who, WinBuiltinAdministratorsSid);
}

// Rights that let the holder change what the file holds or who may change
// it, or put another file in its place.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                        DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL | MAXIMUM_ALLOWED;

// Whether the access list lets no one but `user`, the system and the
// administrators change the file. Denials are not weighed: a list is judged
// by what it grants, which can only make the answer stricter.
bool only_trusted_may_change(PACL dacl, PSID user, ACCESS_MASK changing = kChangingRights) {
  ACL_SIZE_INFORMATION sizes{};
  if (GetAclInformation(dacl, &sizes, sizeof sizes, AclSizeInformation) == 0) return false;
  for (DWORD i = 0; i < sizes.AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(dacl, i, &entry) == 0) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // A grant of a kind not read here (for objects, with conditions) may
    // grant anything.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & changing) == 0) continue;
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    // "Owner rights" applies to the owner only, checked to be trusted.
    if (!is_trusted(who, user) && !is_well_known(who, WinCreatorOwnerRightsSid)) return false;
  }
  return true;
}

// True when the object of `handle` is owned by one of those who may write
// anyway (this user, or the system or the administrators, who own what an
// elevated process makes: the owner may always change the list) and nobody
// else may make one of the `changing` changes. No access list at all admits
// everyone.
bool only_trusted_own_and_change(HANDLE handle, PSID user, ACCESS_MASK changing) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = owner != nullptr && is_trusted(owner, user) && dacl != nullptr &&
                       only_trusted_may_change(dacl, user, changing);
  LocalFree(descriptor);
  return trusted;
}

}  // namespace

// Who may write a file is its owner and its access list: no one but this
// user, the system and the administrators (who can take any file anyway) may
// own it or be granted a right to change it.
bool is_owner_only_writable_file(const stdfs::path& path) {
  win32::Handle f(open_file(path, READ_CONTROL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!f.ok() || GetFileType(f.get()) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(f.get(), &info) == 0 || is_folder(info)) return false;
  std::vector<unsigned char> user = current_user_sid();
  return !user.empty() && only_trusted_own_and_change(f.get(), user.data(), kChangingRights);
}

bool is_private_file_below(const stdfs::path& top, const stdfs::path& below) {
  std::vector<stdfs::path> names;
  if (below.is_absolute() || below.has_root_path()) return false;
  for (const auto& name : below) {
    // A colon would name a stream of the file rather than the file.
    if (name.empty() || name == L"." || name == L".." ||
        name.native().find(L':') != std::wstring::npos) {
      return false;
    }
    names.push_back(name);
  }
  if (names.empty()) return false;
  std::vector<unsigned char> user = current_user_sid();
  if (user.empty()) return false;
  // In a folder, adding an entry (a file, a folder) or removing one is
  // changing it.
  constexpr ACCESS_MASK kChangingFolder = kChangingRights | FILE_DELETE_CHILD;
  const auto private_entry = [&user](const stdfs::path& path, bool folder) {
    // The entry itself: a reparse point is opened, not what it leads to.
    win32::Handle f(open_file(path, READ_CONTROL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!f.ok() || GetFileType(f.get()) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(f.get(), &info) == 0) return false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    if (is_folder(info) != folder) return false;
    return only_trusted_own_and_change(f.get(), user.data(),
                                       folder ? kChangingFolder : kChangingRights);
  };
  stdfs::path at = top;
  if (!private_entry(at, true)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at /= names[i];
    if (!private_entry(at, i + 1 < names.size())) return false;
  }
  return true;
}

bool is_owned_by_current_user(const stdfs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The entry itself: a link is asked about, not what it points to.
  if (GetNamedSecurityInfoW(long_form(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &owner, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<unsigned char> user = current_user_sid();
  bool ours = owner != nullptr && !user.empty() && EqualSid(owner, user.data()) != 0;
  // What an elevated process makes belongs to the administrators, not to
  // the user who ran it; git takes such a repository as the user's own when
  // this process acts as an administrator (an elevated one: a process that
  // is not holds the group for denying only). Taking less than git does
  // would refuse a repository that git itself works in.
  if (!ours && owner != nullptr && is_well_known(owner, WinBuiltinAdministratorsSid)) {
    BOOL member = FALSE;
    ours = CheckTokenMembership(nullptr, owner, &member) != 0 && member != FALSE;
  }
  LocalFree(descriptor);
  return ours;
}

EntryKind entry_kind(const stdfs::path& path) {
  // The attributes are those of the entry itself; only a reparse point needs
  // a closer look, to tell a link from the other kinds.
  const DWORD attributes = GetFileAttributesW(long_form(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::Missing
                                                                          : EntryKind::Unknown;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    win32::Handle f(open_file(path, 0, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!f.ok() || is_link(f.get())) return EntryKind::Link;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::Other;
}

PositionalReader::~PositionalReader() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::error_code PositionalReader::open(const stdfs::path& path) {
  win32::Handle f(open_file(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!f.ok()) return last_error();
  std::uint64_t size = 0;
  if (GetFileType(f.get()) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(f.get(), &info) == 0) return last_error();
    if (is_folder(info)) return std::make_error_code(std::errc::is_a_directory);
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(f.release());
  size_ = size;
  return {};
}

std::error_code PositionalReader::read_at(char* buf, std::size_t n, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    const std::uint64_t pos = offset + got;
    at.Offset = static_cast<DWORD>(pos & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD r = 0;
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    if (ReadFile(reinterpret_cast<HANDLE>(handle_), buf + got, part, &r, &at) == 0) {
      if (GetLastError() == ERROR_HANDLE_EOF) return std::make_error_code(std::errc::io_error);
      return last_error();
    }
    if (r == 0) return std::make_error_code(std::errc::io_error);
    got += r;
  }
  return {};
}

}  // namespace platform::fs
