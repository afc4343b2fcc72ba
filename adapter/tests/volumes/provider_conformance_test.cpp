// The conformance cases; see provider_conformance.hpp. Each provider's test file instantiates them.

#include "volumes/provider_conformance.hpp"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <set>
#include <thread>

#include "run_coro.hpp"
#include "tree/tree_ops.hpp"

namespace corvane {
namespace testing {

std::vector<TreeEntry> conformance_tree(LinkSupport links) {
  std::vector<TreeEntry> tree = {
      TreeEntry::file("hello.txt", "hello world"),
      TreeEntry::file("Upper.txt", "U\n"),
      TreeEntry::file("empty.bin", ""),
      TreeEntry::file("docs/readme.md", "# nested\n"),
      TreeEntry::file("docs/deeper/leaf.txt", "leaf"),
      // Stored trees order "docs-a.txt" before "docs" (as if folders ended in "/"); listings must not.
      TreeEntry::file("docs-a.txt", "dash\n"),
      TreeEntry::folder("empty"),
      TreeEntry::file("big.bin", distinct_bytes(kConformanceBigFile)),
  };
  if (links != LinkSupport::None) tree.push_back(TreeEntry::link("to-docs", "docs"));
  return tree;
}

namespace provider_conformance_test {

namespace asio = boost::asio;

struct ReadBack {
  Result<std::string> bytes;
  std::size_t largest_chunk = 0;
};

// Reads from `offset` to the end in chunks of at most `chunk` bytes.
asio::awaitable<ReadBack> read_from(ProviderPtr provider, std::string path, std::uint64_t offset, std::size_t chunk) {
  ReadBack out{std::string()};
  auto reader = co_await provider->open_read(std::move(path), offset);
  if (!reader) {
    out.bytes = std::unexpected(std::move(reader.error()));
    co_return out;
  }
  for (;;) {
    auto piece = co_await (*reader)->read_chunk(chunk);
    if (!piece) {
      out.bytes = std::unexpected(std::move(piece.error()));
      co_return out;
    }
    out.largest_chunk = std::max(out.largest_chunk, piece->size());
    if (piece->empty()) co_return out;
    *out.bytes += *piece;
  }
}

Result<std::string> read_all(ProviderPtr provider, std::string path, std::uint64_t offset = 0, std::size_t chunk = 3) {
  return run_coro(read_from(std::move(provider), std::move(path), offset, chunk)).bytes;
}

asio::awaitable<Result<void>> write_parts(ProviderPtr provider, std::string path, std::vector<std::string> parts) {
  auto writer = co_await provider->open_write(std::move(path));
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  for (auto& part : parts)
    if (auto r = co_await (*writer)->write(std::move(part)); !r) co_return r;
  co_return co_await (*writer)->shutdown();
}

Result<void> write_all(ProviderPtr provider, std::string path, std::vector<std::string> parts) {
  return run_coro(write_parts(std::move(provider), std::move(path), std::move(parts)));
}

// The kind of a failure; none for a success, so that a case that should fail but did not reads as a mismatch.
template <class T>
std::optional<ErrorKind> failure_kind(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

std::vector<std::string> names_of(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// What each folder of the standard tree holds, in byte order.
std::vector<std::string> children_of(std::string_view folder, LinkSupport links) {
  if (folder.empty()) {
    std::vector<std::string> root = {"Upper.txt", "big.bin", "docs", "docs-a.txt", "empty", "empty.bin", "hello.txt"};
    if (links != LinkSupport::None) root.push_back("to-docs");
    return root;
  }
  if (folder == "docs") return {"deeper", "readme.md"};
  if (folder == "docs/deeper") return {"leaf.txt"};
  return {};
}

std::string child(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

const std::vector<std::string> kFolders = {"", "docs", "docs/deeper", "empty"};

// For a read-only provider: the change was refused with PermissionDenied and the view's own sentence.
void expect_refused(const ProviderCapabilities& can, const Result<void>& result, std::string_view what) {
  ASSERT_FALSE(result) << what;
  EXPECT_EQ(result.error().kind, ErrorKind::PermissionDenied) << what;
  EXPECT_EQ(result.error().message, can.read_only_message) << what;
}

// Whatever name the storage keeps a replacement under until it is complete, none may be left in the folder.
void expect_no_leftovers(const ProviderFixture& fixture, std::string_view folder, std::string_view what) {
  auto names = fixture.stored_names(folder);
  if (!names) return;
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, children_of(folder, fixture.capabilities().links)) << what;
}

asio::awaitable<Result<std::unique_ptr<ByteWriter>>> open_and_write(ProviderPtr provider, std::string path,
                                                                    std::size_t bytes) {
  auto writer = co_await provider->open_write(std::move(path));
  if (!writer) co_return writer;
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t n = std::min<std::size_t>(bytes - done, 256 * 1024);
    std::string part(n, 'x');
    if (auto wrote = co_await (*writer)->write(std::move(part)); !wrote) co_return std::unexpected(wrote.error());
    done += n;
  }
  co_return writer;
}

asio::awaitable<Result<void>> shut(std::unique_ptr<ByteWriter> writer) {
  co_return co_await writer->shutdown();
}

}  // namespace provider_conformance_test

using namespace provider_conformance_test;

// ---- reading ---------------------------------------------------------------------------------------------------

// The link points at a folder: a status that followed it would say "folder".
TEST_P(ProviderConformance, StatDescribesTheTreeWithoutFollowingLinks) {
  auto root = run_coro(provider_->stat(at("")));
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_TRUE(root->is_dir);
  EXPECT_FALSE(root->is_symlink);

  for (const auto& entry : conformance_tree(can().links)) {
    SCOPED_TRACE(entry.path);
    auto meta = run_coro(provider_->stat(at(entry.path)));
    ASSERT_TRUE(meta) << meta.error().message;
    switch (entry.kind) {
      case TreeEntry::Kind::File:
        EXPECT_FALSE(meta->is_dir);
        EXPECT_FALSE(meta->is_symlink);
        EXPECT_EQ(meta->size, entry.bytes.size());
        EXPECT_EQ(meta->modified.has_value(), can().file_times);
        break;
      case TreeEntry::Kind::Folder:
        EXPECT_TRUE(meta->is_dir);
        EXPECT_FALSE(meta->is_symlink);
        break;
      case TreeEntry::Kind::Link:
        EXPECT_FALSE(meta->is_dir);
        EXPECT_TRUE(meta->is_symlink);
        break;
    }
    EXPECT_EQ(meta->dev.has_value(), can().device_ids);
  }
  for (const char* folder : {"docs", "docs/deeper"}) {
    auto meta = run_coro(provider_->stat(at(folder)));
    ASSERT_TRUE(meta) << folder << ": " << meta.error().message;
    EXPECT_TRUE(meta->is_dir) << folder;
  }
}

TEST_P(ProviderConformance, ListNamesEveryChildOnce) {
  for (const auto& folder : kFolders) {
    SCOPED_TRACE(folder);
    auto names = run_coro(provider_->list(at(folder)));
    ASSERT_TRUE(names) << names.error().message;
    // A plain listing promises no order.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, children_of(folder, can().links));
  }
}

TEST_P(ProviderConformance, ListWithMetadataIsInByteOrderAndAgreesWithStat) {
  for (const auto& folder : kFolders) {
    SCOPED_TRACE(folder);
    auto entries = run_coro(provider_->list_with_metadata(at(folder)));
    ASSERT_TRUE(entries) << entries.error().message;
    auto names = names_of(*entries);
    if (!can().listing_sorted) std::sort(names.begin(), names.end());
    EXPECT_EQ(names, children_of(folder, can().links));
    for (const auto& e : *entries) {
      auto meta = run_coro(provider_->stat(at(child(folder, e.name))));
      ASSERT_TRUE(meta) << e.name << ": " << meta.error().message;
      EXPECT_EQ(e.metadata(), *meta) << e.name;
    }
  }
}

TEST_P(ProviderConformance, ReadsFromOffsets) {
  struct Case {
    const char* path;
    std::uint64_t offset;
    std::string expected;
  };
  const Case cases[] = {
      {"hello.txt", 0, "hello world"}, {"hello.txt", 6, "world"},   {"hello.txt", 11, ""},
      {"hello.txt", 500, ""},          {"empty.bin", 0, ""},        {"docs/deeper/leaf.txt", 1, "eaf"},
      {"docs/readme.md", 0, "# nested\n"},
  };
  for (const auto& c : cases) {
    auto r = read_all(provider_, at(c.path), c.offset);
    if (c.offset > 0 && c.expected.empty() && can().read_past_the_end) {
      EXPECT_EQ(failure_kind(r), *can().read_past_the_end) << c.path << " at " << c.offset;
      continue;
    }
    ASSERT_TRUE(r) << c.path << " at " << c.offset << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.path << " at " << c.offset;
  }
}

TEST_P(ProviderConformance, ReadsALargeFileWholeAndAcrossChunks) {
  const std::string big = distinct_bytes(kConformanceBigFile);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::uint64_t offset;
    std::size_t chunk;
  };
  // Chunks smaller than, equal to and larger than 1 MiB; offsets on both sides of the 1 MiB mark and at the end.
  const Case cases[] = {{0, 64 * 1024}, {0, kMiB}, {0, 2 * kMiB}, {kMiB - 5, 4096}, {kMiB + 7, 1000},
                        {big.size() - 1, kMiB}, {big.size(), kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", chunks of " + std::to_string(c.chunk));
    auto r = run_coro(read_from(provider_, at("big.bin"), c.offset, c.chunk));
    if (c.offset == big.size() && can().read_past_the_end) {
      EXPECT_EQ(failure_kind(r.bytes), *can().read_past_the_end);
      continue;
    }
    ASSERT_TRUE(r.bytes) << r.bytes.error().message;
    EXPECT_EQ(r.bytes->size(), big.size() - c.offset);
    EXPECT_TRUE(*r.bytes == big.substr(c.offset)) << "the bytes differ";
    EXPECT_LE(r.largest_chunk, c.chunk);
  }
}

// ---- errors of reading -----------------------------------------------------------------------------------------

TEST_P(ProviderConformance, MissingPathsAreNotFound) {
  for (const char* path : {"missing.txt", "docs/missing.txt", "missing/deeper.txt"}) {
    SCOPED_TRACE(path);
    auto meta = run_coro(provider_->stat(at(path)));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind, kind(ErrorKind::NotFound)) << meta.error().message;
    auto read = read_all(provider_, at(path));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, kind(can().read_missing)) << read.error().message;
  }
  for (const char* path : {"missing", "docs/missing"}) {
    SCOPED_TRACE(path);
    auto names = run_coro(provider_->list(at(path)));
    auto entries = run_coro(provider_->list_with_metadata(at(path)));
    if (auto kind = can().listing_missing) {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().kind, *kind) << names.error().message;
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().kind, *kind) << entries.error().message;
    } else {
      ASSERT_TRUE(names) << names.error().message;
      EXPECT_TRUE(names->empty());
      ASSERT_TRUE(entries) << entries.error().message;
      EXPECT_TRUE(entries->empty());
    }
  }
}

TEST_P(ProviderConformance, ListingAFileAnswersAsTheProviderDoes) {
  for (const char* path : {"hello.txt", "docs/readme.md", "empty.bin"}) {
    SCOPED_TRACE(path);
    auto names = run_coro(provider_->list(at(path)));
    auto entries = run_coro(provider_->list_with_metadata(at(path)));
    if (auto kind = can().listing_a_file) {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().kind, *kind) << names.error().message;
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().kind, *kind) << entries.error().message;
    } else {
      ASSERT_TRUE(names) << names.error().message;
      EXPECT_TRUE(names->empty());
      ASSERT_TRUE(entries) << entries.error().message;
      EXPECT_TRUE(entries->empty());
    }
  }
}

// ---- changes ---------------------------------------------------------------------------------------------------

TEST_P(ProviderConformance, WriteReplacesTheWholeContentOnShutdown) {
  auto replaced = write_all(provider_, at("hello.txt"), {"new", " bytes"});
  auto fresh = write_all(provider_, at("docs/fresh.txt"), {"fresh ", "", "content"});
  auto orphan = write_all(provider_, at("no/such/file"), {"x"});
  if (!can().writable) {
    expect_refused(can(), replaced, "open_write of an existing file");
    expect_refused(can(), fresh, "open_write of a new file");
    expect_refused(can(), orphan, "open_write in a missing folder");
    EXPECT_EQ(read_all(provider_, at("hello.txt")).value(), "hello world");
    EXPECT_FALSE(run_coro(provider_->stat(at("docs/fresh.txt"))));
    return;
  }
  ASSERT_TRUE(replaced) << replaced.error().message;
  // Shorter than what was there: nothing of the old content may be left behind it.
  EXPECT_EQ(read_all(provider_, at("hello.txt")).value(), "new bytes");
  EXPECT_EQ(run_coro(provider_->stat(at("hello.txt"))).value().size, 9u);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(read_all(provider_, at("docs/fresh.txt")).value(), "fresh content");
  if (can().implied_folders) {
    ASSERT_TRUE(orphan) << orphan.error().message;
    EXPECT_EQ(read_all(provider_, at("no/such/file")).value(), "x");
    EXPECT_TRUE(run_coro(provider_->stat(at("no/such"))).value().is_dir);
    return;
  }
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind, kind(ErrorKind::NotFound)) << orphan.error().message;
}

TEST_P(ProviderConformance, CreateDirMakesOneEmptyFolder) {
  auto made = run_coro(provider_->create_dir(at("made")));
  if (!can().writable) {
    expect_refused(can(), made, "create_dir");
    expect_refused(can(), run_coro(provider_->create_dir(at("not/in/tree"))), "create_dir below a missing folder");
    auto meta = run_coro(provider_->stat(at("made")));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind, ErrorKind::NotFound);
    return;
  }
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(run_coro(provider_->stat(at("made"))).value().is_dir);
  EXPECT_TRUE(run_coro(provider_->list(at("made"))).value().empty());
  if (can().implied_folders) {
    for (const char* path : {"made", "x/y"}) {
      auto again = run_coro(provider_->create_dir(at(path)));
      ASSERT_TRUE(again) << path << ": " << again.error().message;
      EXPECT_TRUE(run_coro(provider_->stat(at(path))).value().is_dir) << path;
      EXPECT_TRUE(run_coro(provider_->list(at(path))).value().empty()) << path;
    }
    EXPECT_TRUE(run_coro(provider_->stat(at("x"))).value().is_dir);
    // A file's name stays the file's.
    auto over_file = run_coro(provider_->create_dir(at("hello.txt")));
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().kind, ErrorKind::AlreadyExists) << over_file.error().message;
    EXPECT_EQ(read_all(provider_, at("hello.txt")).value(), "hello world");
    // No folder beside it: the root holds one entry of that name.
    auto root = run_coro(provider_->list_with_metadata(at("")));
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(std::count_if(root->begin(), root->end(), [](const DirEntry& e) { return e.name == "hello.txt"; }), 1);
    return;
  }
  struct Case {
    const char* path;
    ErrorKind kind;
  };
  for (const auto& c : {Case{"made", ErrorKind::AlreadyExists}, Case{"hello.txt", ErrorKind::AlreadyExists},
                        Case{"x/y", ErrorKind::NotFound}}) {
    auto again = run_coro(provider_->create_dir(at(c.path)));
    ASSERT_FALSE(again) << c.path;
    EXPECT_EQ(again.error().kind, kind(c.kind)) << c.path << ": " << again.error().message;
  }
}

TEST_P(ProviderConformance, RenameMovesFilesAndFolders) {
  auto file = run_coro(provider_->rename(at("docs/readme.md"), at("moved.md")));
  auto folder = run_coro(provider_->rename(at("docs/deeper"), at("deep")));
  auto missing = run_coro(provider_->rename(at("missing"), at("anything")));
  if (!can().writable) {
    expect_refused(can(), file, "rename of a file");
    expect_refused(can(), folder, "rename of a folder");
    expect_refused(can(), missing, "rename of a missing path");
    EXPECT_EQ(read_all(provider_, at("docs/readme.md")).value(), "# nested\n");
    EXPECT_FALSE(run_coro(provider_->stat(at("moved.md"))));
    EXPECT_FALSE(run_coro(provider_->stat(at("deep"))));
    return;
  }
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(failure_kind(run_coro(provider_->stat(at("docs/readme.md")))), kind(ErrorKind::NotFound));
  EXPECT_EQ(read_all(provider_, at("moved.md")).value(), "# nested\n");
  if (auto kind = can().folder_rename) {
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, *kind) << folder.error().message;
    EXPECT_EQ(read_all(provider_, at("docs/deeper/leaf.txt")).value(), "leaf");
    EXPECT_FALSE(run_coro(provider_->stat(at("deep"))));
    EXPECT_EQ(run_coro(provider_->list(at("docs"))).value(), std::vector<std::string>{"deeper"});
  } else {
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(run_coro(provider_->list(at("deep"))).value(), std::vector<std::string>{"leaf.txt"});
    EXPECT_EQ(read_all(provider_, at("deep/leaf.txt")).value(), "leaf");
    EXPECT_TRUE(run_coro(provider_->list(at("docs"))).value().empty());
  }
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kind(ErrorKind::NotFound)) << missing.error().message;
}

TEST_P(ProviderConformance, RemoveFileTakesOnlyThatFile) {
  auto removed = run_coro(provider_->remove_file(at("hello.txt")));
  if (!can().writable) {
    expect_refused(can(), removed, "remove_file");
    expect_refused(can(), run_coro(provider_->remove_file(at("missing.txt"))), "remove_file of a missing file");
    EXPECT_EQ(read_all(provider_, at("hello.txt")).value(), "hello world");
    return;
  }
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(failure_kind(run_coro(provider_->stat(at("hello.txt")))), kind(ErrorKind::NotFound));
  auto again = run_coro(provider_->remove_file(at("hello.txt")));
  if (can().remove_missing_fails) {
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, kind(ErrorKind::NotFound)) << again.error().message;
  } else {
    EXPECT_TRUE(again) << again.error().message;
  }
  auto names = run_coro(provider_->list(at(""))).value();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).count("hello.txt"), 0u);
  EXPECT_EQ(names.size(), children_of("", can().links).size() - 1);
}

TEST_P(ProviderConformance, RemoveDirTakesOnlyAnEmptyFolder) {
  auto full = run_coro(provider_->remove_dir(at("docs")));
  auto empty = run_coro(provider_->remove_dir(at("empty")));
  if (!can().writable) {
    expect_refused(can(), full, "remove_dir of a folder with children");
    expect_refused(can(), empty, "remove_dir of an empty folder");
    EXPECT_TRUE(run_coro(provider_->stat(at("empty"))).value().is_dir);
    return;
  }
  if (can().remove_dir_checks_children)
    EXPECT_FALSE(full) << "a folder with children was removed";
  else
    EXPECT_TRUE(full) << full.error().message;
  // Either way nothing below it went.
  EXPECT_EQ(read_all(provider_, at("docs/readme.md")).value(), "# nested\n");
  EXPECT_EQ(read_all(provider_, at("docs/deeper/leaf.txt")).value(), "leaf");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(failure_kind(run_coro(provider_->stat(at("empty")))), kind(ErrorKind::NotFound));
  auto missing = run_coro(provider_->remove_dir(at("missing")));
  if (!can().remove_missing_fails) {
    EXPECT_TRUE(missing) << missing.error().message;
    return;
  }
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kind(ErrorKind::NotFound)) << missing.error().message;
}

// ---- links -----------------------------------------------------------------------------------------------------

TEST_P(ProviderConformance, LinksRoundTripTheirTargetOrAreUnsupported) {
  const std::string existing = at(can().links == LinkSupport::None ? "hello.txt" : "to-docs");
  auto read = run_coro(provider_->read_link(existing));
  const std::string target = "../some where/\xff";  // raw bytes, not UTF-8
  auto made = run_coro(provider_->symlink(target, at("l")));
  if (can().links != LinkSupport::Full) {
    ASSERT_FALSE(read);
    ASSERT_FALSE(made);
    for (const auto& error : {read.error(), made.error()}) {
      EXPECT_EQ(error.kind, ErrorKind::Unsupported);
      EXPECT_EQ(error.message, "this provider has no real symlink concept");
    }
    EXPECT_FALSE(run_coro(provider_->stat(at("l"))));
    return;
  }
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "docs");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(run_coro(provider_->read_link(at("l"))).value(), target);
  EXPECT_TRUE(run_coro(provider_->stat(at("l"))).value().is_symlink);
  auto taken = run_coro(provider_->symlink(target, at("hello.txt")));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, kind(ErrorKind::AlreadyExists)) << taken.error().message;
}

// ---- the same file under another name, and replacements that fail -----------------------------------------

// "to-docs" leads to "docs": a copy of a file onto itself through it would empty the file, a copy of a folder into
// itself through it would never end. Both are refused and nothing changes.
TEST_P(ProviderConformance, CopyOntoItselfThroughALinkIsRefused) {
  if (!can().writable || can().links != LinkSupport::Full) GTEST_SKIP() << "no links to copy through";
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {"docs/readme.md", "to-docs/readme.md", "source and destination are the same file"},
      {"docs/deeper/leaf.txt", "to-docs/deeper/./leaf.txt", "source and destination are the same file"},
      {"docs", "to-docs/deeper/docs", "cannot copy a folder into itself"},
      {"docs", "to-docs/new/docs", "cannot copy a folder into itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto copied = run_coro(copy_path(provider_, at(c.from), provider_, at(c.to), {}, "op", std::nullopt));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(copied.error().message, c.message);
  }
  EXPECT_EQ(read_all(provider_, at("docs/readme.md")).value(), "# nested\n");
  EXPECT_EQ(read_all(provider_, at("docs/deeper/leaf.txt")).value(), "leaf");
  auto names = run_coro(provider_->list(at("docs/deeper")));
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, std::vector<std::string>{"leaf.txt"});
  EXPECT_FALSE(run_coro(provider_->stat(at("docs/new"))));
}

// The connection goes (a dropped link, a killed server) while a replacement is being written: the old content
// survives whole, and no part of the new one has the file's name.
TEST_P(ProviderConformance, AReplacementCutByALostConnectionKeepsTheOldFile) {
  if (!can().writable) GTEST_SKIP() << "read-only";
  auto writer = run_coro(open_and_write(provider_, at("hello.txt"), 3 << 20));
  ASSERT_TRUE(writer) << writer.error().message;
  if (!fixture_->cut_connection()) GTEST_SKIP() << "no connection to cut";
  auto shut_down = run_coro(shut(std::move(*writer)));
  EXPECT_FALSE(shut_down) << "a replacement whose connection was cut was stored";
  auto again = fixture_->reconnect();
  EXPECT_EQ(read_all(again, at("hello.txt")).value_or("<error>"), "hello world");
  auto meta = run_coro(again->stat(at("hello.txt")));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->size, 11u);
}

// A writer dropped part-way (a client gone mid-upload, a cancelled copy) abandons its content.
TEST_P(ProviderConformance, AReplacementDroppedPartWayKeepsTheOldFile) {
  if (!can().writable) GTEST_SKIP() << "read-only";
  for (const char* name : {"hello.txt", "docs/new.txt"}) {
    SCOPED_TRACE(name);
    auto writer = run_coro(open_and_write(provider_, at(name), 1 << 20));
    ASSERT_TRUE(writer) << writer.error().message;
    writer->reset();
  }
  EXPECT_EQ(read_all(provider_, at("hello.txt")).value(), "hello world");
  // The abandoning may finish after the drop: wait for it with a deadline.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    auto root = fixture_->stored_names("");
    auto docs = fixture_->stored_names("docs");
    if (!root || !docs) break;
    if (root->size() == children_of("", can().links).size() && docs->size() == children_of("docs", can().links).size())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(failure_kind(run_coro(provider_->stat(at("docs/new.txt")))), kind(ErrorKind::NotFound));
  expect_no_leftovers(*fixture_, "", "root");
  expect_no_leftovers(*fixture_, "docs", "docs");
}

// A full disk: the write fails with the system's sentence, the old file is whole, the new content is gone.
TEST_P(ProviderConformance, AFullDiskKeepsTheOldFileAndSaysSo) {
  if (!can().writable) GTEST_SKIP() << "read-only";
  if (!fixture_->fill_disk()) GTEST_SKIP() << "the fixture cannot fill the disk";
  auto replaced = write_all(provider_, at("hello.txt"), {std::string(1 << 20, 'n')});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "No space left on device");
  EXPECT_EQ(read_all(provider_, at("hello.txt")).value(), "hello world");
  expect_no_leftovers(*fixture_, "", "root");
}

}  // namespace testing
}  // namespace corvane
