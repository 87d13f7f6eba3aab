// Tables for the pure rules: installer names, base64 pieces, installed-list naming,
// update percent and the system error text.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dorvan/dorvan.h"
#include "main/update.h"
#include "oskit/download_slot.h"
#include "oskit/os_error.h"

namespace varlo {
namespace {

using oskit::check_installer_name;
using oskit::decode_base64;
using oskit::os_error_text;

struct NameCase {
  std::string proposed;
  std::string expected;  // the cleaned name, or the error text
  bool ok;
};

TEST(CheckInstallerName, CleansOrRefusesProposedNames) {
  const std::string stem128(128 - 4, 'a');
  const NameCase cases[] = {
      {"../../etc/app.deb", "app.deb", true},
      {"C:\\Downloads\\Setup 2.EXE", "Setup2.EXE", true},
      {"a/b\\c/tool.AppImage", "tool.AppImage", true},
      {"..app.deb..", "app.deb", true},
      {"héllo.deb", "hllo.deb", true},
      {"my_tool-1.0.msi", "my_tool-1.0.msi", true},
      {"setup.EXE", "setup.EXE", true},
      {stem128 + ".deb", stem128 + ".deb", true},
      {"....", "bad installer name", false},
      {"dir/", "bad installer name", false},
      {"", "bad installer name", false},
      {"éü", "bad installer name", false},
      {stem128 + "a.deb", "bad installer name", false},
      {"archive.zip", "unsupported installer kind", false},
      {".deb", "unsupported installer kind", false},
      {"tool.deb#rev2", "unsupported installer kind", false},
      {"app.deb/", "bad installer name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    auto name = check_installer_name(c.proposed);
    ASSERT_EQ(name.ok(), c.ok);
    EXPECT_EQ(c.ok ? *name : name.error(), c.expected);
  }
}

struct Base64Case {
  std::string data;
  std::optional<std::string> bytes;  // absent: "bad base64"
};

TEST(DecodeBase64, DecodesPiecesAndRefusesForeignBytes) {
  const Base64Case cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QUI", "AB"},
      {"QQ==", "A"},
      {"Q", ""},
      {"QU JD\n", "ABC"},
      {"\tQU\r\nJD ", "ABC"},
      {"QUJD=!!", "ABC"},
      {"QUJD=\xff", "ABC"},
      {"", ""},
      {" \t\r\n", ""},
      {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      {"QUJD!", std::nullopt},
      {"QU\vJD", std::nullopt},
      {"QU\fJD", std::nullopt},
      {"QU-_", std::nullopt},
      {"QUJ\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    auto bytes = decode_base64(c.data);
    if (c.bytes) {
      ASSERT_TRUE(bytes.ok()) << bytes.error();
      EXPECT_EQ(*bytes, *c.bytes);
    } else {
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error(), "bad base64");
    }
  }
}

struct InstalledCase {
  std::string file_name;
  bool listed;
  std::string name;
  std::string version;
};

TEST(InstalledList, NamesAndVersionsFromFileNames) {
  const InstalledCase cases[] = {
      {"Tool-1.2.3-x86_64.AppImage", true, "Tool-1.2.3-x86_64", "1.2.3"},
      {"App-2.AppImage", true, "App-2", "2"},
      {"tool-x86_64.AppImage", true, "tool-x86_64", "64"},
      {"Editor.AppImage", true, "Editor", ""},
      {"v.1.AppImage", true, "v.1", ""},
      {"notes.appimage", true, "notes.appimage", ""},
      {"a.AppImage.AppImage", true, "a", ""},
      {"Viewer-10.0.1..AppImage", true, "Viewer-10.0.1.", "10.0.1"},
      {"readme.txt", false, "", ""},
      {"AppImage", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto app = installed_app_entry("/home/u/Applications", c.file_name);
    ASSERT_EQ(app.has_value(), c.listed);
    if (!app) continue;
    EXPECT_EQ(app->key, c.file_name);
    EXPECT_EQ(app->name, c.name);
    EXPECT_EQ(app->version, c.version);
    EXPECT_EQ(app->location, "/home/u/Applications/" + c.file_name);
  }
}

TEST(InstalledList, InvalidUtf8NamesBecomeReplacementCharacters) {
  auto app = installed_app_entry("/apps", "t\xff" "1.0.AppImage");
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->key, "t\xef\xbf\xbd" "1.0.AppImage");
  EXPECT_EQ(app->version, "1.0");
  EXPECT_EQ(app->location, "/apps/t\xef\xbf\xbd" "1.0.AppImage");
}

TEST(InstalledList, JsonMembersInNameOrder) {
  EXPECT_EQ(to_json(InstalledApp{"k", "l", "n", "v"}).dump(), R"({"key":"k","location":"l","name":"n","version":"v"})");
  EXPECT_EQ(to_json(InstallResult{0, "/p"}).dump(), R"({"exit":0,"path":"/p"})");
  EXPECT_EQ(to_json(InstallResult{-1, std::nullopt}).dump(), R"({"exit":-1})");
}

struct PercentCase {
  std::uint64_t received;
  std::uint64_t total;
  std::int32_t percent;
};

TEST(UpdatePercent, RoundsAndCaps) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const PercentCase cases[] = {
      {0, 0, -1},         {5, 0, -1},     {524288, 2097152, 25}, {2097152, 2097152, 100}, {3, 2, 100},
      {0, 10, 0},         {1, 200, 1},    {1, 3, 33},            {2, 3, 67},              {199, 200, 100},
      {kMax, 1, 100},     {1, kMax, 0},   {kMax, kMax, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + " of " + std::to_string(c.total));
    EXPECT_EQ(update_percent(c.received, c.total), c.percent);
  }
}

TEST(UpdatePercent, PayloadKeepsDeclaredOrder) {
  EXPECT_EQ(update_progress_text(make_update_progress(524288, 2097152)),
            R"({"received":524288,"total":2097152,"percent":25})");
  EXPECT_EQ(update_progress_text(make_update_progress(7, 0)), R"({"received":7,"total":0,"percent":-1})");
}

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace varlo
