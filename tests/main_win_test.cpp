// The executable as Windows loads and starts it: the manifest it carries,
// the libraries it imports, and what its text becomes on the way out to a
// pipe, a file and a console.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// A record of type T at `offset` of the file's bytes; a zeroed one past the
// end.
template <typename T>
T at(const std::string& image, std::size_t offset) {
  T value{};
  if (offset <= image.size() && image.size() - offset >= sizeof(T)) {
    std::memcpy(&value, image.data() + offset, sizeof(T));
  }
  return value;
}

// The names of the libraries the image has the loader load at its start,
// in lower case.
std::set<std::string> imported_libraries(const fs::path& exe) {
  const std::string image = testenv::read_text(exe);
  const auto dos = at<IMAGE_DOS_HEADER>(image, 0);
  const auto nt = at<IMAGE_NT_HEADERS64>(image, static_cast<std::size_t>(dos.e_lfanew));
  EXPECT_EQ(nt.Signature, DWORD{IMAGE_NT_SIGNATURE});
  const std::size_t sections = static_cast<std::size_t>(dos.e_lfanew) +
                               offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                               nt.FileHeader.SizeOfOptionalHeader;
  // Where an address of the loaded image lies in the file.
  auto offset_of = [&](DWORD rva) -> std::size_t {
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      const auto s = at<IMAGE_SECTION_HEADER>(image, sections + i * sizeof(IMAGE_SECTION_HEADER));
      const DWORD size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size) {
        return rva - s.VirtualAddress + s.PointerToRawData;
      }
    }
    return image.size();
  };
  std::set<std::string> names;
  const auto& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return names;
  for (std::size_t entry = offset_of(directory.VirtualAddress);;
       entry += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto d = at<IMAGE_IMPORT_DESCRIPTOR>(image, entry);
    if (d.Name == 0) break;
    const std::size_t at_name = offset_of(d.Name);
    std::string name = at_name < image.size() ? std::string(image.c_str() + at_name) : "";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.insert(name);
  }
  return names;
}

TEST(KezExeOnWindows, CarriesAManifestForLongPathsAndUtf8) {
  HMODULE image = LoadLibraryExW(testenv::kez_binary().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr) << GetLastError();
  // The loader reads the manifest of an executable from resource 1 of type
  // 24.
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const HGLOBAL loaded = LoadResource(image, found);
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(image, found));
  FreeLibrary(image);
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                          "WindowsSettings\">true</longPathAware>"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/"
                          "WindowsSettings\">UTF-8</activeCodePage>"),
            std::string::npos)
      << manifest;
}

// Every library loaded at a start costs every start, the hooks' included (and
// user32 would also connect the process to the window system): the others
// that kez.exe calls into (sockets, the TCP table, tokens and access lists)
// are loaded at their first call.
TEST(KezExeOnWindows, ImportsAtItsStartOnlyWhatEveryStartNeeds) {
  EXPECT_EQ(imported_libraries(testenv::kez_binary()),
            (std::set<std::string>{"kernel32.dll", "msvcrt.dll"}));
}

// kez started directly with the given handles as its standard streams; its
// exit status.
DWORD run_with(const std::vector<std::wstring>& args, HANDLE out, HANDLE err) {
  std::wstring line = L"\"" + std::wstring(testenv::kez_binary().c_str()) + L"\"";
  for (const auto& arg : args) line += L" \"" + arg + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    ADD_FAILURE() << "CreateProcessW: " << GetLastError();
    return 1000;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 1000;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return status;
}

HANDLE inheritable_file(const fs::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An argument it does not know is named back on standard error; help goes to
// standard output.
const std::string kUnknown = "caf\xC3\xA9 \xE2\x9C\x93";
const std::wstring kUnknownWide = L"caf\u00e9 \u2713";

TEST(KezExeOnWindows, PipesAndFilesGetTheExactBytes) {
  testenv::TempDir tmp;
  const auto piped_help = testenv::run_kez({"--help"});
  const auto piped_error = testenv::run_kez({kUnknown});
  ASSERT_NE(piped_error.err.find(kUnknown + "\n"), std::string::npos) << piped_error.err;
  EXPECT_EQ(piped_help.out.find('\r'), std::string::npos);
  EXPECT_EQ(piped_error.err.find('\r'), std::string::npos);

  const fs::path out = tmp.path() / "out";
  const fs::path err = tmp.path() / "err";
  HANDLE out_file = inheritable_file(out);
  HANDLE err_file = inheritable_file(err);
  ASSERT_NE(out_file, INVALID_HANDLE_VALUE);
  ASSERT_NE(err_file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run_with({L"--help"}, out_file, err_file), DWORD(piped_help.status));
  EXPECT_EQ(run_with({kUnknownWide}, out_file, err_file), DWORD(piped_error.status));
  CloseHandle(out_file);
  CloseHandle(err_file);
  EXPECT_EQ(testenv::read_text(out), piped_help.out + piped_error.out);
  EXPECT_EQ(testenv::read_text(err), piped_help.err + piped_error.err);

  // The null device is a character device, but no console.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(null, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run_with({L"--help"}, null, null), DWORD(piped_help.status));
  CloseHandle(null);
}

TEST(KezExeOnWindows, AConsoleShowsTheTextAsWrittenAndGetsItsCodePageBack) {
  if (GetConsoleOutputCP() == 0 && !AllocConsole()) GTEST_SKIP() << "no console here";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE screen =
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &sa, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console buffer here";
  // A console in the code page of a Western system's console programs, in
  // which UTF-8 bytes show as other characters.
  const UINT before = GetConsoleOutputCP();
  if (!SetConsoleOutputCP(850)) GTEST_SKIP() << "no code page 850 here";
  EXPECT_EQ(run_with({kUnknownWide}, screen, screen), DWORD{2});
  const UINT after = GetConsoleOutputCP();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
  std::wstring shown(
      static_cast<std::size_t>(info.dwSize.X) * static_cast<std::size_t>(info.dwSize.Y), L' ');
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()),
                                          COORD{0, 0}, &read));
  shown.resize(read);
  SetConsoleOutputCP(before);
  CloseHandle(screen);
  // What the console shows, for the message, as UTF-8.
  std::string text(shown.size() * 3, '\0');
  text.resize(static_cast<std::size_t>(
      WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()), text.data(),
                          static_cast<int>(text.size()), nullptr, nullptr)));
  EXPECT_NE(shown.find(kUnknownWide), std::wstring::npos) << text;
  EXPECT_EQ(after, 850u);
}

}  // namespace
