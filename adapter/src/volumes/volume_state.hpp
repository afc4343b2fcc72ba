#pragma once
// What path resolution and the volume tables need of the service state: the Adapter's own fingerprint (a
// portal to it is local), the registered remote volumes and the live SFTP sessions and S3 clients. The
// application state is one of these; functions of the volume floor and above take it as this handle.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "async/async_mutex.hpp"

namespace corvane {

class AsyncMutex;

// Members of tables whose subsystems fill them in; only pointers to them live here.
struct RemoteMount;
struct SftpConnection;
struct S3Client;

// Kept as shared pointers so a reader can copy the entry it needs and let the lock go.
template <class T>
struct AsyncTable {
  std::unique_ptr<AsyncMutex> mutex;  // an async lock: held for look-up, insert or removal only
  std::map<std::string, std::shared_ptr<T>> entries;
  AsyncTable();
  ~AsyncTable();
};

struct VolumeState {
  explicit VolumeState(std::string own_fingerprint) : own_fingerprint(std::move(own_fingerprint)) {}
  VolumeState(const VolumeState&) = delete;
  VolumeState& operator=(const VolumeState&) = delete;

  const std::string own_fingerprint;
  Guarded<std::vector<std::shared_ptr<const RemoteMount>>, std::shared_mutex> remotes{"remote registry lock poisoned"};
  AsyncTable<SftpConnection> sftp_pool;
  AsyncTable<S3Client> s3_clients;
};

}  // namespace corvane
