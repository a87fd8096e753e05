// Names that are not ASCII wherever the tool meets the system: its home, the
// project folder it runs in, the message text it carries, an environment
// value that is not valid Unicode. The real binary registers a perch, takes
// a message for it, lists it and shows it to the session's hook, and every
// byte it prints is as written (no carriage return put before a line feed).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

const std::string kPromptInput =
    R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"hi"})";

struct Place {
  const char* what;
  std::string name;
};

const std::vector<Place> kPlaces = {
    {"accents", "h\xC3\xB4me caf\xC3\xA9"},
    {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {"beyond U+FFFF", "clef \xF0\x9D\x84\x9E"},
};

void expect_bytes_as_written(const testenv::RunResult& r) {
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

// Home, project folder and message all carry the name; what was written is
// listed and read back unchanged.
TEST(NonAsciiPlaces, PerchMessageAndListingRoundTrip) {
  testenv::TempDir tmp;
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.what);
    const fs::path root = tmp.path() / platform::path_from_utf8(place.name);
    const fs::path home = root / platform::path_from_utf8("zut " + place.name);
    const fs::path project = root / platform::path_from_utf8("project " + place.name);
    fs::create_directories(project);
    testenv::RunOptions options;
    options.env["ZUT_HOME"] = platform::path_utf8(home);
    options.cwd = project;

    auto setup = testenv::run_kez({"setup", "beta"}, options);
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_TRUE(fs::is_directory(home / "kezery" / "beta"));
    options.input = "body " + place.name + "\nsecond line";
    auto send = testenv::run_kez({"send", "beta", "bob"}, options);
    ASSERT_EQ(send.status, 0) << send.err;
    options.input.clear();
    auto list = testenv::run_kez({"list", "--all"}, options);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("beta"), std::string::npos) << list.out;
    options.input = kPromptInput;
    auto hook = testenv::run_kez({"hook-prompt"}, options);
    EXPECT_EQ(hook.status, 0) << hook.err;
    EXPECT_NE(hook.out.find("<kez_message from=\"bob\" priority=\"high\">body " + place.name +
                            "\nsecond line</kez_message>\n"),
              std::string::npos)
        << hook.out;
    for (const auto* r : {&setup, &send, &list, &hook}) expect_bytes_as_written(*r);
  }
}

// ZUT_HOME whose value is not valid Unicode (bytes that are not UTF-8; on
// Windows an unpaired surrogate) counts as unset: the home falls back to the
// user's data folder, and nothing is made where the value points.
TEST(NonAsciiPlaces, HomeThatIsNotValidUnicodeCountsAsUnset) {
  testenv::TempDir tmp;
  testenv::RunOptions options;
  options.cwd = tmp.path();
  const fs::path data = tmp.path() / platform::path_from_utf8(
                                         "donn\xC3\xA9"
                                         "es");
#ifdef _WIN32
  options.env["LOCALAPPDATA"] = platform::path_utf8(data);
  // Relative to the run's folder, the temporary one.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZUT_HOME", L"odd\xD800"));
  options.env.erase("ZUT_HOME");
#else
  options.env["XDG_DATA_HOME"] = platform::path_utf8(data);
  options.env["ZUT_HOME"] = platform::path_utf8(tmp.path()) + "/odd\xFF";
#endif
  auto setup = testenv::run_kez({"setup", "beta"}, options);
  ASSERT_EQ(setup.status, 0) << setup.err;
  EXPECT_TRUE(fs::is_directory(data / "zut" / "kezery" / "beta"));
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(tmp.path())) made.push_back(entry.path());
  EXPECT_EQ(made, std::vector<fs::path>{data});
  expect_bytes_as_written(setup);
}

// What the tool prints on both streams, a usage error included, keeps its
// bare line feeds.
TEST(NonAsciiPlaces, OutputCarriesNoCarriageReturn) {
  const std::vector<std::vector<std::string>> runs = {
      {"--version"}, {"--help"}, {"whoami"}, {"no-such-command"}, {"send"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front());
    auto r = testenv::run_kez(args);
    EXPECT_FALSE(r.out.empty() && r.err.empty());
    expect_bytes_as_written(r);
  }
}

}  // namespace
