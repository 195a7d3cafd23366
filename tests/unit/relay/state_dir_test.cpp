/*
 * Checks StateDir on a real file system: opening a folder, writing and reading back a state file,
 * and moving a bad one aside. Permissions are read back with stat, and refusals are told apart by
 * a piece of their error text. Each test has its own TempFolder, so none depends on what another
 * left behind.
 */
#include "relay/state_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_folder.hpp"

namespace torvane::relay {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed first, so a failed stat yields mode 0 and the caller's comparison fails as well.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(StateDir, CreatesAMissingFolderForItsOwnerOnly) {
  TempFolder temp;
  // Neither "a" nor "state" exists yet, so the parent has to be created too.
  const auto path = temp.path() / "a" / "state";
  auto dir = StateDir::open(path);
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(mode_of(path), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(path)) << "the write probe is gone";

  // Appending an empty component leaves a trailing slash, so the last component of the path is
  // empty. The folder itself must still end up with mode 0700.
  const auto with_slash = temp.path() / "b" / "state" / "";
  ASSERT_TRUE(StateDir::open(with_slash).ok());
  EXPECT_EQ(mode_of(temp.path() / "b" / "state"), 0700u);
}

TEST(StateDir, RefusesWhatIsNotAWritableFolder) {
  TempFolder temp;
  write_text(temp.path() / "plain", "x");
  const auto not_a_folder = StateDir::open(temp.path() / "plain");
  ASSERT_FALSE(not_a_folder.ok());
  EXPECT_NE(not_a_folder.error().text.find("is not a folder"), std::string::npos)
      << not_a_folder.error().text;
  // Here a parent is a plain file, so creation fails, which has a different message from a path
  // that is itself a file.
  const auto under_a_file = StateDir::open(temp.path() / "plain" / "state");
  ASSERT_FALSE(under_a_file.ok());
  EXPECT_NE(under_a_file.error().text.find("cannot create state folder"), std::string::npos)
      << under_a_file.error().text;

  // Permissions do not stop root, who runs some of these tests.
  if (::geteuid() != 0) {
    const auto locked = temp.path() / "locked";
    std::filesystem::create_directory(locked);
    // The folder can still be listed and entered; only the right to write is missing, so that is
    // what the refusal must come from.
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto refused = StateDir::open(locked);
    // Restored before the assertions, since a failing ASSERT leaves the test at once and would
    // skip it.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("cannot be written"), std::string::npos)
        << refused.error().text;
  }
}

TEST(StateDir, WritesReplaceTheFileWholeAndPrivately) {
  TempFolder temp;
  auto dir = StateDir::open(temp.path());
  ASSERT_TRUE(dir.ok());
  // A file that was never written is not an error: the read succeeds and holds no value.
  auto missing = dir->read(StateFile::leases);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());

  // The longer text goes first to catch a write that does not cut the old content: "second" laid
  // over it would read back as "second and longer".
  ASSERT_TRUE(dir->write(StateFile::leases, "first, and longer").ok());
  ASSERT_TRUE(dir->write(StateFile::leases, "second").ok());
  const auto path = dir->path_of(StateFile::leases);
  EXPECT_EQ(path, temp.path() / "leases.json");
  EXPECT_EQ(read_text(path), "second");
  EXPECT_EQ(mode_of(path), 0600u);
  auto read = dir->read(StateFile::leases);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), "second");
  // Nothing but the file itself is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp.path())) {
    ++entries;
  }
  // A temporary file left over from either write would raise the count.
  EXPECT_EQ(entries, 1u);
}

TEST(StateDir, KeepsABadFileAsideUnderItsNameAndTheTime) {
  TempFolder temp;
  auto dir = StateDir::open(temp.path());
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir->write(StateFile::leases, "garbage").ok());
  // The time is passed in rather than taken from the clock, so the exact name can be checked.
  const auto at = std::chrono::system_clock::from_time_t(1'767'225'600);  // 2026-01-01 00:00 UTC
  auto aside = dir->keep_aside(StateFile::leases, at);
  ASSERT_TRUE(aside.ok()) << aside.error().text;
  EXPECT_EQ(aside.value(), temp.path() / "leases.json.bad-20260101T000000Z");
  EXPECT_EQ(read_text(aside.value()), "garbage");
  // The bad file is moved, not copied, so its usual name is free again.
  EXPECT_FALSE(std::filesystem::exists(dir->path_of(StateFile::leases)));
}

}  // namespace
}  // namespace torvane::relay
