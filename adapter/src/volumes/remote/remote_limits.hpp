#pragma once
// The bounds on what a remote server may make this process read, hold or wait for: every reader of a remote
// volume's answers takes its limits from here. Chosen for real use: a folder of half a million entries lists
// (S3: 500 pages of 1,000 keys), a whole-volume scan of a large share finishes; a server that never stops answering
// is cut off with an error naming the limit instead of growing the process without end.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane {

// One folder's listing (S3 ListObjectsV2 pages, SFTP READDIR batches).
struct RemoteListLimits {
  std::size_t entries = 500'000;              // entries kept, after "." and ".." and unsafe names are dropped
  std::uint64_t bytes = 256ull << 20;         // bytes of the server's answers read for the listing
  std::size_t pages = 5'000;                  // requests sent for the listing (S3 pages, SFTP READDIRs)
};

inline constexpr RemoteListLimits kRemoteListLimits{};

// A remote volume's host name: a DNS name is at most 253 characters written out.
inline constexpr std::size_t kRemoteHostMaxBytes = 253;

// One scan (index.scan walk or a watch's rescan) of a root on a remote volume, from start to end.
inline constexpr std::chrono::minutes kRemoteScanLimit{10};

}  // namespace corvane
