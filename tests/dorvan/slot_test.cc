// Begin, chunk and cancel of the catalogue slot in a private temporary folder, the
// refusal of download folders that are not privately ours, and slot poisoning.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "dorvan/dorvan.h"
#include "test_env.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using oskit::ClaimedDownload;
using testenv::mode_of;
using testenv::read_file;

class SlotTest : public testing::Test {
 protected:
  testenv::TempDir root;
  fs::path tmp = root.path() / "tmp";
  testenv::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  fs::path folder = tmp / "varlo-dorvan";
  DorvanSlot slot;

  std::string begin(const std::string& name, std::optional<std::uint64_t> total = std::nullopt) {
    auto path = varlo_dorvan_begin(slot, name, total);
    EXPECT_TRUE(path.ok()) << path.error();
    return path.ok() ? path->get<std::string>() : std::string();
  }
  std::uint64_t chunk(const std::string& data) {
    auto received = varlo_dorvan_chunk(slot, data);
    EXPECT_TRUE(received.ok()) << received.error();
    return received.ok() ? received->get<std::uint64_t>() : 0;
  }
};

TEST_F(SlotTest, BeginChunkCancel) {
  const std::string path = begin("../../etc/Tool-1.2.AppImage", 6);
  EXPECT_EQ(path, (folder / "Tool-1.2.AppImage").string());
  EXPECT_EQ(mode_of(folder), 0700u);  // the temporary folder's own parents are not ours to judge
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(slot.fields.total, 6u);

  EXPECT_EQ(chunk("QUJD"), 3u);
  EXPECT_EQ(chunk(""), 3u);       // still opened, nothing appended
  EXPECT_EQ(chunk(" \n"), 3u);
  EXPECT_EQ(chunk("REVG\n"), 6u);
  EXPECT_EQ(read_file(path), "ABCDEF");

  EXPECT_TRUE(varlo_dorvan_cancel(slot).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(slot.fields.path.has_value());
  EXPECT_EQ(slot.fields.total, 0u);
  EXPECT_EQ(slot.fields.received, 0u);

  auto after = varlo_dorvan_chunk(slot, "QUJD");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "no download in progress");
  auto again = varlo_dorvan_cancel(slot);  // nothing armed: still null
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->is_null());
}

TEST_F(SlotTest, BeginAgainRestartsAndLeavesOlderFiles) {
  const std::string first = begin("a.deb", 100);
  chunk("QUJD");
  EXPECT_EQ(begin("a.deb"), first);  // same name: emptied again
  EXPECT_EQ(read_file(first), "");
  EXPECT_EQ(slot.fields.received, 0u);
  EXPECT_EQ(slot.fields.total, 0u);  // no total announced this time

  chunk("QUJD");
  const std::string second = begin("b.deb");
  EXPECT_EQ(read_file(first), "ABC");  // the previous download stays on disk
  chunk("REVG");
  EXPECT_EQ(read_file(second), "DEF");
  EXPECT_EQ(read_file(first), "ABC");
}

TEST_F(SlotTest, ClaimTakesTheDownloadOutOfReachOfTheNextOfItsName) {
  const fs::path file = begin("pkg.deb");
  chunk("QUJD");
  std::optional<ClaimedDownload> claimed;
  {
    auto claim = ClaimedDownload::claim(file, ClaimedDownload::How::Move);
    ASSERT_TRUE(claim.ok()) << claim.error();
    claimed.emplace(std::move(*claim));
  }
  const fs::path place = claimed->path().parent_path();
  EXPECT_EQ(claimed->path().filename(), "pkg.deb");
  EXPECT_EQ(place.parent_path(), folder);
  EXPECT_TRUE(place.filename().string().starts_with("."));  // no cleaned name starts so
  EXPECT_EQ(mode_of(place), 0700u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(claimed->path()), "ABC");

  // The next download of the same name gets a file of its own.
  EXPECT_EQ(begin("pkg.deb"), file.string());
  chunk("REVG");
  EXPECT_EQ(read_file(file), "DEF");
  EXPECT_EQ(read_file(claimed->path()), "ABC");

  auto second = ClaimedDownload::claim(file, ClaimedDownload::How::Move);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(second->path().parent_path(), place);
  EXPECT_EQ(read_file(second->path()), "DEF");
  second->remove();
  claimed.reset();  // dropped: the file and its folder go
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(SlotTest, ClaimedCopyLeavesTheDownloadWhereItIs) {
  const fs::path file = begin("Setup.AppImage");
  chunk("QUJD");
  fs::permissions(file, fs::perms(0751));
  auto copy = ClaimedDownload::claim(file, ClaimedDownload::How::Copy);
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(read_file(file), "ABC");
  EXPECT_EQ(read_file(copy->path()), "ABC");
  EXPECT_EQ(mode_of(copy->path()), 0751u);
  const fs::path kept = copy->path();
  copy->keep();  // for an installer that outlives us
  { auto dropped = std::move(*copy); }
  EXPECT_EQ(read_file(kept), "ABC");
}

TEST_F(SlotTest, ClaimRefusesWhatItCannotTakeSafely) {
  {
    SCOPED_TRACE("missing download");
    const fs::path file = begin("gone.deb");
    fs::remove(file);
    auto claim = ClaimedDownload::claim(file, ClaimedDownload::How::Move);
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_empty(folder)) << "no claim folder left behind";
  }
  {
    SCOPED_TRACE("folder open to others");
    const fs::path shared = root.path() / "shared";
    testenv::write_file(shared / "pkg.deb", "x");
    fs::permissions(shared, fs::perms(0777));
    auto claim = ClaimedDownload::claim(shared / "pkg.deb", ClaimedDownload::How::Move);
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error(), "unsafe download folder " + shared.string() + ": it is writable by group or others");
    EXPECT_TRUE(fs::exists(shared / "pkg.deb"));
  }
}

TEST_F(SlotTest, ChunkFailuresLeaveTheCountAlone) {
  const std::string path = begin("a.deb");
  chunk("QUJD");

  auto bad = varlo_dorvan_chunk(slot, "QUJD!");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad base64");

  fs::remove(path);
  auto gone = varlo_dorvan_chunk(slot, "REVG");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(path));  // never created again by an append
  EXPECT_EQ(slot.fields.received, 3u);
}

TEST_F(SlotTest, RefusedNamesCreateNothing) {
  for (const char* name : {"....", "archive.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(varlo_dorvan_begin(slot, name, 5).ok());
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(slot.fields.path.has_value());
}

TEST_F(SlotTest, EmptyTmpdirMeansTheWorkingFolder) {
  testenv::ScopedEnv empty{"TMPDIR", ""};
  const fs::path cwd = fs::current_path();
  fs::create_directories(tmp);
  fs::current_path(tmp);
  auto path = varlo_dorvan_begin(slot, "a.deb", std::nullopt);
  fs::current_path(cwd);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->get<std::string>(), "varlo-dorvan/a.deb");
  EXPECT_TRUE(fs::exists(tmp / "varlo-dorvan" / "a.deb"));
}

TEST_F(SlotTest, SymlinkedDownloadFileIsNotFollowed) {
  const fs::path victim = root.path() / "victim";
  testenv::write_file(victim, "precious");
  begin("other.deb");  // makes the folder
  fs::create_symlink(victim, folder / "app.deb");

  auto refused = varlo_dorvan_begin(slot, "app.deb", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(slot.fields.path, folder / "other.deb");

  // An armed file swapped for a link afterwards: the append refuses it too.
  fs::remove(folder / "other.deb");
  fs::create_symlink(victim, folder / "other.deb");
  EXPECT_FALSE(varlo_dorvan_chunk(slot, "QUJD").ok());
  EXPECT_EQ(read_file(victim), "precious");
}

struct UnsafeFolderCase {
  const char* label;
  std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
  const char* reason;
  bool needs_root;
};

TEST_F(SlotTest, FoldersNotPrivatelyOursAreRefused) {
  const UnsafeFolderCase cases[] = {
      {"symlink to a folder",
       [](const fs::path& f, const fs::path& elsewhere) { fs::create_symlink(elsewhere, f); },
       "it is a symbolic link", false},
      {"dangling symlink",
       [](const fs::path& f, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "nothing", f); },
       "it is a symbolic link", false},
      {"plain file", [](const fs::path& f, const fs::path&) { testenv::write_file(f, "x"); }, "it is not a directory",
       false},
      {"group-writable",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms(0770));
       },
       "it is writable by group or others", false},
      {"world-writable",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms(0777));
       },
       "it is writable by group or others", false},
      {"owned by someone else",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms(0700));
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "it is not owned by the current user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.label << "\n";
      continue;
    }
    const fs::path elsewhere = root.path() / (std::string("elsewhere-") + c.label);
    fs::create_directories(elsewhere);
    fs::create_directories(tmp);
    c.plant(folder, elsewhere);

    auto refused = varlo_dorvan_begin(slot, "app.deb", 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "unsafe download folder " + folder.string() + ": " + c.reason);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (fs::is_directory(folder) && !fs::is_symlink(folder)) {
      EXPECT_TRUE(fs::is_empty(folder));
    }
    EXPECT_FALSE(slot.fields.path.has_value());

    fs::remove_all(folder);
  }
}

TEST_F(SlotTest, OwnFolderFromEarlierRunIsReused) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));  // not writable by others: still private enough
  EXPECT_EQ(begin("a.deb"), (folder / "a.deb").string());
}

TEST_F(SlotTest, ExceptionUnderTheLockPoisonsTheSlot) {
  const std::string path = begin("a.deb");
  chunk("QUJD");
  try {
    auto guard = slot.lock();
    guard->received = 99;
    throw std::runtime_error("failure while locked");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot.poisoned);

  auto begun = varlo_dorvan_begin(slot, "b.deb", std::nullopt);
  auto chunked = varlo_dorvan_chunk(slot, "REVG");
  auto cancelled = varlo_dorvan_cancel(slot);
  for (const auto* answer : {&begun, &chunked, &cancelled}) {
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "state poisoned");
  }
  EXPECT_TRUE(fs::exists(folder / "b.deb"));  // begin's empty file is made before the lock
  EXPECT_EQ(slot.fields.path, fs::path(path));
  EXPECT_EQ(read_file(path), "ABC");
  EXPECT_TRUE(fs::exists(path));  // cancel deleted nothing

  auto install = testenv::await_answer([&](Completion done) {
    varlo_dorvan_install(std::shared_ptr<DorvanSlot>(&slot, [](DorvanSlot*) {}), std::nullopt, done);
  });
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error(), "state poisoned");
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SlotTest, LockLeftNormallyDoesNotPoison) {
  { auto guard = slot.lock(); }
  try {
    throw std::runtime_error("outside any lock");
  } catch (const std::runtime_error&) {
    auto guard = slot.lock();  // taken while an exception is being handled, left normally
  }
  EXPECT_FALSE(slot.poisoned);
  begin("a.deb");
}

}  // namespace
}  // namespace varlo
