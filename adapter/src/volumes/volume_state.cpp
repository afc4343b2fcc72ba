#include "volumes/volume_state.hpp"

#include "async/channel.hpp"

namespace corvane {

// Complete types for the members declared through pointers in the header.
struct RemoteMount {};
struct SftpSession {};
struct S3Client {};

template <class T>
AsyncTable<T>::AsyncTable() : mutex(std::make_unique<AsyncMutex>()) {}
template <class T>
AsyncTable<T>::~AsyncTable() = default;

template struct AsyncTable<SftpSession>;
template struct AsyncTable<S3Client>;

}  // namespace corvane
