#pragma once
// The cases every Provider passes, whatever holds its files: status, listings, reads at offsets, writes, folders,
// renames, removals, links, and the kinds of their errors. The cases live in provider_conformance_test.cpp; each
// provider's own test file brings a fixture that builds the standard tree below on its storage and says what the
// provider can do, and instantiates the suite with it:
//
//   INSTANTIATE_TEST_SUITE_P(Sftp, ProviderConformance, ::testing::Values(ProviderCase{"sftp", make_sftp_fixture}));
//
// The expected answer of every case follows from those capabilities, never from the provider's name, so a new
// provider needs a fixture and nothing else.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/files.hpp"
#include "volumes/provider.hpp"

namespace corvane {

// How a failed expectation shows an entry or its status; found by argument-dependent lookup, hence beside the types.
inline void PrintTo(const DirEntry& e, std::ostream* os) {
  *os << "DirEntry{" << ::testing::PrintToString(e.name) << ", size " << e.size << (e.is_dir ? ", dir" : "")
      << (e.is_symlink ? ", symlink" : "") << "}";
}
inline void PrintTo(const Metadata& m, std::ostream* os) {
  *os << "Metadata{size " << m.size << (m.is_dir ? ", dir" : "") << (m.is_symlink ? ", symlink" : "")
      << (m.modified ? ", modified " + *m.modified : "") << (m.dev ? ", dev " + std::to_string(*m.dev) : "") << "}";
}

}  // namespace corvane

namespace corvane::testing {

// How a provider keeps symbolic links.
enum class LinkSupport {
  None,    // no links: the tree holds none; read_link and symlink are Unsupported
  Listed,  // a link is an entry of its own kind in statuses and listings; read_link and symlink are Unsupported
  Full,    // read_link gives a link's target and symlink makes one
};

struct ProviderCapabilities {
  // create_dir, remove_file, remove_dir, rename and open_write change the tree. A read-only view refuses each
  // with PermissionDenied and `read_only_message`, and the tree stays as it was.
  bool writable = false;
  std::string read_only_message;
  LinkSupport links = LinkSupport::None;
  // Statuses of files carry a modification time; statuses carry the device.
  bool file_times = false;
  bool device_ids = false;
  // What listing a path answers when nothing is there, or a file is: an error of this kind, or (none) an empty
  // list, as a view answers that knows folders only from the names of what lies in them.
  std::optional<ErrorKind> listing_missing = ErrorKind::NotFound;
  std::optional<ErrorKind> listing_a_file = ErrorKind::NotFound;
  // What reading a missing file fails with: another kind only from a protocol that cannot tell a missing file
  // from any other failure.
  ErrorKind read_missing = ErrorKind::NotFound;
  // What a read from an offset at or past the end of a (non-empty) file answers: none, no bytes; or an error of this
  // kind, from a service that refuses such a range.
  std::optional<ErrorKind> read_past_the_end;
  // Folders that exist only through what lies in them (S3 prefixes, with an empty marker object for an empty one):
  // a write or a create_dir below a missing folder succeeds and makes it, and create_dir of an existing folder
  // succeeds too. create_dir over a file's name still fails with AlreadyExists.
  bool implied_folders = false;
  // Removing what is not there fails with NotFound; where a removal is idempotent (S3's DELETE) it succeeds.
  bool remove_missing_fails = true;
  // remove_dir of a folder with children fails; where it removes only the folder's own marker it succeeds and the
  // children stay.
  bool remove_dir_checks_children = true;
  // What rename of a folder fails with; none: a folder moves with everything in it.
  std::optional<ErrorKind> folder_rename;
  // list_with_metadata answers in byte order; else in the order the storage gives (an SFTP server's), and the
  // cases compare the names as a set.
  bool listing_sorted = true;
  // Failures carry the kind of what went wrong (NotFound, AlreadyExists, ...); else every failure the storage
  // reports has kind Other (SFTP: the protocol's statuses, "Failure" for most, cannot tell them apart reliably),
  // and only success or failure is compared.
  bool error_kinds = true;
};

// One provider over a fresh copy of the standard tree.
class ProviderFixture {
 public:
  virtual ~ProviderFixture() = default;
  virtual ProviderPtr provider() = 0;
  // The provider's own path for `relative`, a path below the tree's root with "/" between names; "" is the root.
  virtual std::string path(std::string_view relative) const = 0;
  virtual const ProviderCapabilities& capabilities() const = 0;

  // For storage behind a connection: cut it (a dropped connection, a killed server) and answer true, or answer
  // false where there is nothing to cut. After a cut, `reconnect` gives a provider over a new connection to the
  // same storage.
  virtual bool cut_connection() { return false; }
  virtual ProviderPtr reconnect() { return provider(); }
  // Make every later write of file content fail as a full disk would, and answer true; false where the fixture
  // cannot. The error then reads "No space left on device".
  virtual bool fill_disk() { return false; }
  // The names in the folder of `relative` on the storage itself, for looking for leftovers after a failure; none
  // where the fixture cannot look.
  virtual std::optional<std::vector<std::string>> stored_names(std::string_view) const { return std::nullopt; }
};

// The suite's parameter: a name for messages and the factory of a fixture, called once per case.
struct ProviderCase {
  std::string name;
  std::function<std::unique_ptr<ProviderFixture>()> make;
};

inline void PrintTo(const ProviderCase& c, std::ostream* os) {
  *os << c.name;
}

// Over 1 MiB, and not a multiple of any chunk size a reader or a route uses, so reads cross chunk boundaries.
inline constexpr std::size_t kConformanceBigFile = (std::size_t{1} << 20) + 4099;

// The standard tree: a few files with known bytes (one empty), a nested folder, an empty folder, a file over
// 1 MiB, names whose byte order differs from a folder-first order, and a link to a folder where links are kept.
std::vector<TreeEntry> conformance_tree(LinkSupport links);

class ProviderConformance : public ::testing::TestWithParam<ProviderCase> {
 protected:
  void SetUp() override {
    fixture_ = GetParam().make();
    ASSERT_TRUE(fixture_);
    provider_ = fixture_->provider();
  }

  std::string at(std::string_view relative) const { return fixture_->path(relative); }
  const ProviderCapabilities& can() const { return fixture_->capabilities(); }
  // The kind a failure of `kind` has on this provider.
  ErrorKind kind(ErrorKind expected) const { return can().error_kinds ? expected : ErrorKind::Other; }

  std::unique_ptr<ProviderFixture> fixture_;
  ProviderPtr provider_;
};

}  // namespace corvane::testing
