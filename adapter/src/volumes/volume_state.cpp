/*
 * Defines AsyncTable's constructor and destructor where AsyncMutex is a complete type, and builds
 * the table for SFTP connections and S3 clients.
 */
#include "volumes/volume_state.hpp"

#include "async/async_mutex.hpp"

namespace corvane {

template <class T>
AsyncTable<T>::AsyncTable() : mutex(std::make_unique<AsyncMutex>()) {}
template <class T>
AsyncTable<T>::~AsyncTable() = default;

template struct AsyncTable<SftpConnection>;
template struct AsyncTable<S3Client>;

}  // namespace corvane
