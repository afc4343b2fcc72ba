#pragma once
// Refusing a copy or move of a file onto itself, or of a folder into itself, where the two paths are spelled
// differently and only the machine that stores them can tell they meet: two paths of one SFTP server (through a
// link on the server), and a path of this machine's disk against a path of an SFTP server that may be this machine.
//
// - One SFTP server (one endpoint key): both paths are resolved by the server (REALPATH; a destination's missing
//   components are added to its longest existing prefix as text, as they will be new plain folders). Equal resolved
//   paths are the same file; a destination at or below the resolved source folder is inside it. SFTP version 3
//   shows no inode, so two hard links of one file count as two files: writing one replaces it beside itself
//   (sftp_provider.hpp) and the other keeps the content, so nothing is lost.
// - This machine's disk and an SFTP server (or two endpoints, which may be one server under two names): the
//   resolved paths must be equal, and then the file as seen from both sides must agree in type, size, modification
//   second, mode, owner and group (a folder in all but size). No protocol tells whether the server is this machine,
//   so a file that agrees in all of these is taken to be the same one and refused: at worst a copy between two
//   machines of a file that is already identical at the identical path is refused, which loses nothing.
// A link as the source is copied as a link, never walked: nothing to refuse. Failures to look a path up refuse
// nothing; the copy itself reports them.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.hpp"
#include "volumes/provider.hpp"

namespace corvane {

inline constexpr const char* kCopyIntoItselfText = "cannot copy a folder into itself";
inline constexpr const char* kCopyOntoItselfText = "source and destination are the same file";

// Whether the pair is one this check decides: an SFTP path on either side, the other SFTP or the plain local disk.
bool linked_self_copy_applies(const Provider& source, const Provider& destination);

// Succeeds when the copy may go ahead; kind InvalidInput with one of the texts above when it may not.
boost::asio::awaitable<Result<void>> check_linked_self_copy(ProviderPtr source, std::string source_path,
                                                            ProviderPtr destination, std::string destination_path);

}  // namespace corvane
