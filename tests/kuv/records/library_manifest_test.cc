/*
 * Checks loading, saving and editing the library that is stored as library.json in a folder.
 * FullLibrary builds one rich value that serves both directions: written out, it must equal the
 * golden file byte for byte, and that file read back must equal the value. Other tests cover
 * missing, broken and hand-edited files, the order of entries after Set and Remove calls, and how
 * a save replaces the file on disk. A change to the JSON form therefore needs FullLibrary and the
 * golden files kept in step.
 */
#include "kuv/records/library_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kuv {
namespace {

// Finds the golden files next to this source through __FILE__. If the compiler was given a
// relative path, the test must run from the directory that path is relative to.
std::string TestData(const std::string& name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

// The library behind "testdata/library_full.json": both forms of every list (empty and
// absent) and texts that need escapes.
LibraryManifest FullLibrary() {
  LibraryManifest library = NewLibraryManifest();

  LibraryManifestExtension signed_entry;
  signed_entry.state = {
      .id = "abcdefghijklmnopabcdefghijklmnop",
      .path = "/data/extensions/abcdefghijklmnopabcdefghijklmnop",
      .public_key = "-----BEGIN PUBLIC KEY-----\nMIIBIjAN\n-----END PUBLIC KEY-----\n",
      .enabled = true,
      .has_error = false,
      .path_external = false,
      .last_update_check = 1700000000,
      .last_update_version = "1.3.0",
      .time_installed = 1690000000,
      .installed_size = 123456};
  signed_entry.manifest.manifest_version = "kuv-v1";
  signed_entry.manifest.version = "1.2.0";
  signed_entry.manifest.name = "Clock <\"beta\"> & co\\";
  signed_entry.manifest.description = "line\u2028sep\tend";
  signed_entry.manifest.scripts = {"main.js"};
  signed_entry.manifest.modules["runtime"].permissions = {"reload"};
  signed_entry.manifest.modules["tabs"] = {.optional = true,
                                           .permissions = {},
                                           .optional_permissions = {"external.*"},
                                           .module_version = ""};
  signed_entry.modules = ToggleLibraryExtensionModules{"runtime"};
  // "runtime" has a row with no permissions; writing and reading must keep that row apart from a
  // missing one.
  signed_entry.permissions =
      ToggleLibraryExtensionPermissionsAllModules{{"runtime", {}}, {"tabs", {"external.query"}}};
  library.SetExtension(signed_entry);

  // Leaves modules and permissions at their defaults, in contrast to the lists set on
  // signed_entry.
  LibraryManifestExtension local_entry;
  local_entry.state.id = "local";
  local_entry.state.path = "/home/user/extension";
  local_entry.state.has_error = true;
  local_entry.state.path_external = true;
  local_entry.state.time_installed = 1690000001;
  local_entry.manifest.manifest_version = "kuv-v1";
  local_entry.manifest.version = "0.1";
  local_entry.manifest.name = "Local";
  library.SetExtension(local_entry);

  // "websessions" goes in before "console", so the golden file also shows that modules keep the
  // order of insertion and are not sorted.
  library.SetModule({.state = {.id = "websessions"},
                     .permissions = ToggleLibraryModulePermissions{"create.global"}});
  library.SetModule({.state = {.id = "console"}, .permissions = ToggleLibraryModulePermissions{}});
  return library;
}

TEST(LibraryManifestTest, WritesTheGoldenBytes) {
  const struct {
    LibraryManifest library;
    std::string golden;
  } cases[] = {{NewLibraryManifest(), "library_empty.json"}, {FullLibrary(), "library_full.json"}};
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // A util::Error is true when something failed, so ASSERT_FALSE here demands a successful
    // write.
    ASSERT_FALSE(WriteLibraryManifest(c.library, dir.path()));
    EXPECT_EQ(testsupport::ReadFile(dir.Join("library.json")),
              testsupport::ReadFile(TestData(c.golden)))
        << c.golden;
  }
}

// Compares whole values, so a field that the writer emits but the reader forgets shows up here and
// not in the byte comparison above.
TEST(LibraryManifestTest, ReadsTheGoldenFilesBack) {
  for (const auto& [golden, expected] : {std::pair{"library_empty.json", NewLibraryManifest()},
                                         std::pair{"library_full.json", FullLibrary()}}) {
    testsupport::TempDir dir;
    dir.WriteFile("library.json", testsupport::ReadFile(TestData(golden)));
    util::Result<LibraryManifest> library = ReadLibraryManifest(dir.path());
    ASSERT_TRUE(library.ok()) << library.error().Message();
    EXPECT_EQ(*library, expected) << golden;
  }
}

TEST(LibraryManifestTest, MissingFileIsAnEmptyLibrary) {
  testsupport::TempDir dir;
  util::Result<LibraryManifest> library = ReadLibraryManifest(dir.path());
  ASSERT_TRUE(library.ok());
  EXPECT_EQ(*library, NewLibraryManifest());
  // The version must be filled in although no file was read: a library saved without it would be
  // refused by the next read as "missing manifest version".
  EXPECT_EQ(library->manifest_version, "lib-v1");
}

TEST(LibraryManifestTest, ReadFailures) {
  const struct {
    std::string contents;
    std::string error;
    bool prefix_only;
  } cases[] = {
      {"", "invalid json: ", true},
      {"{\"manifest_version\": \"lib-v1\"", "invalid json: ", true},
      {"{\"manifest_version\": \"lib-v1\"} x", "invalid json: ", true},
      {"{\"manifest_version\": \"lib-v1\", \"extensions\": {}}", "invalid json: ", true},
      {"{\"manifest_version\": \"lib-v1\", \"extensions\": [{\"state\": {\"enabled\": 1}}]}",
       "invalid json: ", true},
      {"{}", "missing manifest version", false},
      {"null", "missing manifest version", false},
      {"{\"manifest_version\": \"kuv-v1\"}", "invalid manifest version kuv-v1", false},
  };
  // Each row gets its own folder, so no earlier library.json can answer for it. A wrong type deep
  // inside, such as "enabled": 1, fails the whole read instead of skipping the entry. "{}" and
  // "null" decode well and are stopped by the version check, as is the extension manifest's own
  // version "kuv-v1".
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.WriteFile("library.json", c.contents);
    util::Result<LibraryManifest> library = ReadLibraryManifest(dir.path());
    ASSERT_FALSE(library.ok()) << c.contents;
    if (c.prefix_only) {
      EXPECT_TRUE(library.error().Message().starts_with(c.error)) << library.error().Message();
    } else {
      EXPECT_EQ(library.error().Message(), c.error);
    }
  }

  // Something exists under the file's name, so this must not count as a missing file: the caller
  // would get an empty library and believe that nothing is installed.
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("library.json").c_str(), 0755), 0);
  util::Result<LibraryManifest> unreadable = ReadLibraryManifest(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().Message().starts_with("failed to read file: "))
      << unreadable.error().Message();
}

TEST(LibraryManifestTest, HandEditedEntriesAreReadWithoutCrashing) {
  testsupport::TempDir dir;
  dir.WriteFile("library.json", R"({"MANIFEST_VERSION": "lib-v1", "Extensions": [
      null, {}, {"state": {"ID": "a"}, "manifest": null, "permissions": null,
                 "modules": ["tabs"], "unknown": 1}],
      "modules": [null, {"state": {"id": "tabs", "path": "ignored"}, "permissions": null}]})");
  util::Result<LibraryManifest> library = ReadLibraryManifest(dir.path());
  ASSERT_TRUE(library.ok()) << library.error().Message();
  // Of the three elements null, {} and "a", the null is dropped and {} stays as an entry with
  // default fields, which leaves 2. The assertion also guards the indexing below.
  ASSERT_EQ(library->extensions.size(), 2u);
  EXPECT_EQ(library->extensions[0], LibraryManifestExtension{});
  EXPECT_EQ(library->extensions[1].state.id, "a");
  EXPECT_EQ(library->extensions[1].modules, ToggleLibraryExtensionModules{"tabs"});
  // A null grant table is absent until a grant creates it.
  EXPECT_FALSE(library->extensions[1].permissions.has_value());
  Append(library->extensions[1].permissions, "tabs", "external.query");
  EXPECT_EQ(library->extensions[1].permissions,
            (ToggleLibraryExtensionPermissionsAllModules{{"tabs", {"external.query"}}}));
  ASSERT_EQ(library->modules.size(), 1u);
  EXPECT_EQ(library->modules[0].state.id, "tabs");
  EXPECT_FALSE(library->modules[0].permissions.has_value());
}

TEST(LibraryManifestTest, SetReplacesInPlaceAndRemoveKeepsTheOrder) {
  LibraryManifest library = NewLibraryManifest();
  for (const std::string id : {"a", "b", "c"}) {
    LibraryManifestExtension entry;
    entry.state.id = id;
    library.SetExtension(entry);
    library.SetModule({.state = {.id = id}, .permissions = std::nullopt});
  }
  LibraryManifestExtension replacement;
  // The same id "b" finds the entry at index 1 and takes its place, so the count stays 3 and the
  // neighbours do not move.
  replacement.state = {.id = "b", .path = "/new"};
  library.SetExtension(replacement);
  library.SetModule({.state = {.id = "b"}, .permissions = ToggleLibraryModulePermissions{"p"}});
  ASSERT_EQ(library.extensions.size(), 3u);
  EXPECT_EQ(library.extensions[1].state.path, "/new");
  ASSERT_EQ(library.modules.size(), 3u);
  EXPECT_EQ(library.modules[1].permissions, ToggleLibraryModulePermissions{"p"});

  library.RemoveExtension("a");
  // Removing an unknown id changes nothing. The extensions go from a, b, c to b, c, and the
  // modules to a, b.
  library.RemoveExtension("unknown");
  library.RemoveModule("c");
  library.RemoveModule("unknown");
  ASSERT_EQ(library.extensions.size(), 2u);
  EXPECT_EQ(library.extensions[0].state.id, "b");
  EXPECT_EQ(library.extensions[1].state.id, "c");
  ASSERT_EQ(library.modules.size(), 2u);
  EXPECT_EQ(library.modules[0].state.id, "a");
  EXPECT_EQ(library.modules[1].state.id, "b");
}

TEST(LibraryManifestTest, WriteReplacesTheFileWholeWithItsMode) {
  testsupport::TempDir dir;
  ASSERT_FALSE(WriteLibraryManifest(NewLibraryManifest(), dir.path()));
  const std::string path = dir.Join("library.json");
  const std::string before = testsupport::ReadFile(path);

  // A reader of the old file keeps reading the old, whole content: the new library goes
  // into a new file that is renamed into place, never over the old bytes.
  const int old_fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_FALSE(WriteLibraryManifest(FullLibrary(), dir.path()));
  // The buffer must be at least as large as the old file; otherwise pread returns only its first
  // 4096 bytes and the comparison fails.
  std::string old_content(4096, '\0');
  const ssize_t n = pread(old_fd, old_content.data(), old_content.size(), 0);
  // Closed before the assertion on n, because a failing ASSERT returns from the test at once and
  // would leave the descriptor open.
  close(old_fd);
  ASSERT_GE(n, 0);
  old_content.resize(static_cast<size_t>(n));
  EXPECT_EQ(old_content, before);
  EXPECT_EQ(testsupport::ReadFile(path), testsupport::ReadFile(TestData("library_full.json")));

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // st_mode also holds the file type; the mask keeps the 12 permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // No work file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(LibraryManifestTest, WriteFailsWhenTheFolderIsMissing) {
  testsupport::TempDir dir;
  const util::Error err = WriteLibraryManifest(NewLibraryManifest(), dir.Join("missing"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to save library manifest: ")) << err.Message();
  // A failed save must not create the folder either.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
}

}  // namespace
}  // namespace kuv
