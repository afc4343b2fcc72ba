// Copies onto themselves that only the machine storing the paths can see: through a link on an SFTP server, and
// between this machine's disk and an SFTP server that is this machine (OpenSSH's sftp-server on a socket pair
// serves this machine's file system, so both views of a test's folder are one).

#include "tree/self_copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kit/files.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "tree/tree_ops.hpp"
#include "volumes/local/local_provider.hpp"
#include "volumes/remote/sftp_provider.hpp"
#include "volumes/sftp_test_server.hpp"

namespace corvane::self_copy_test {

namespace asio = boost::asio;
using corvane::testing::run_coro;
using corvane::testing::TempDir;
using namespace corvane::sftp_test_server;

// Local reads this machine's disk; Sftp and SftpOtherKey share one server session under two
// endpoint texts, so the second names the same machine by a different key.
enum class Via { Local, Sftp, SftpOtherKey };

// refusal holds the exact message expected, or nothing for a pair that must be allowed; source and
// destination are relative to the test's folder.
struct Case {
  const char* what;
  Via from;
  const char* source;
  Via to;
  const char* destination;
  std::optional<std::string> refusal;
};

// alias is a link to d that only the file system sees, so each refused pair is the same place only
// once the link is resolved.
TEST(SelfCopy, PathsThatMeetOnTheServerOrOnThisMachineAreRefused) {
  TempDir dir;
  testing::make_tree(dir.path(), {testing::TreeEntry::file("d/a.txt", "content"),
                                  testing::TreeEntry::file("d/sub/b.txt", "b"),
                                  testing::TreeEntry::file("other.txt", "other"),
                                  testing::TreeEntry::link("alias", "d")});
  ServerProcess server;
  // The session talks to the server through this relay rather than to the server's transport
  // directly.
  auto relay = std::make_shared<FaultRelay>(server.transport());
  const std::string same = kCopyOntoItselfText;
  const std::string into = kCopyIntoItselfText;
  // Pairs are refused with the same-file text for a file and the into-itself text for a folder;
  // the nullopt pairs are different places and must pass.
  const Case cases[] = {
      {"a file through a server-side link", Via::Sftp, "d/a.txt", Via::Sftp, "alias/a.txt", same},
      {"a file through a link and a dot", Via::Sftp, "alias/./a.txt", Via::Sftp, "d/a.txt", same},
      {"a folder into itself through a link", Via::Sftp, "d", Via::Sftp, "alias/sub/d", into},
      {"a folder into a new folder inside itself", Via::Sftp, "d", Via::Sftp, "alias/new/deeper/d", into},
      {"another file", Via::Sftp, "d/a.txt", Via::Sftp, "d/b.txt", std::nullopt},
      {"a folder beside itself", Via::Sftp, "d", Via::Sftp, "d2", std::nullopt},
      {"a link as the source is copied as a link", Via::Sftp, "alias", Via::Sftp, "d/alias", std::nullopt},
      {"this machine's file to its SFTP view", Via::Local, "d/a.txt", Via::Sftp, "alias/a.txt", same},
      {"the SFTP view to this machine's file", Via::Sftp, "alias/a.txt", Via::Local, "d/a.txt", same},
      {"this machine's folder into its SFTP view", Via::Local, "d", Via::Sftp, "alias/sub/new", into},
      {"this machine's file to another SFTP file", Via::Local, "d/a.txt", Via::Sftp, "other.txt", std::nullopt},
      {"one server under two endpoint keys", Via::SftpOtherKey, "d/a.txt", Via::Sftp, "alias/a.txt", same},
  };
  // The coroutine takes what it needs as parameters, which are copied into its frame, rather than
  // as captures, which would live only in the lambda object, a temporary. cases points into the
  // test's array, which outlives run_coro.
  run_coro([](std::shared_ptr<FaultRelay> relay, std::filesystem::path root,
              const Case* cases, std::size_t count) -> asio::awaitable<void> {
    auto session = co_await sftp::Session::start(relay);
    EXPECT_TRUE(session);
    // Without a session no case can run; the failed expectation above already reports it.
    if (!session) co_return;
    ProviderPtr local = std::make_shared<LocalProvider>();
    ProviderPtr sftp = std::make_shared<SftpProvider>("sftp://u@h:22", *session, nullptr);
    ProviderPtr other_key = std::make_shared<SftpProvider>("sftp://u@127.0.0.1:22", *session, nullptr);
    // Maps a case's Via to one of the three providers, all built once over the one session.
    auto pick = [&](Via via) { return via == Via::Local ? local : via == Via::Sftp ? sftp : other_key; };
    for (std::size_t i = 0; i < count; ++i) {
      const Case& c = cases[i];
      // Both paths are made absolute under the test folder, so Local and either SFTP view name the
      // same files with the same text.
      auto checked = co_await check_linked_self_copy(pick(c.from), (root / c.source).string(), pick(c.to),
                                                     (root / c.destination).string());
      if (c.refusal) {
        EXPECT_FALSE(checked) << c.what;
        if (!checked) {
          EXPECT_EQ(checked.error().message, *c.refusal) << c.what;
          // A refusal is always InvalidInput, whichever of the two texts it carries.
          EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput) << c.what;
        }
      } else {
        EXPECT_TRUE(checked) << c.what << ": " << checked.error().message;
      }
    }
    // Through the copy itself: refused before anything is written, then a copy that may go ahead does.
    auto onto = co_await copy_path(sftp, (root / "d/a.txt").string(), sftp, (root / "alias/a.txt").string(), {}, "op",
                                   std::nullopt);
    EXPECT_FALSE(onto);
    // Across providers: this machine's file onto its own SFTP view through the link, refused like
    // the pure SFTP case.
    auto across = co_await copy_path(local, (root / "d/a.txt").string(), sftp, (root / "alias/a.txt").string(), {},
                                     "op", std::nullopt);
    EXPECT_FALSE(across);
    // alias/c.txt is a new file inside d, reached through the link; this copy must go ahead.
    auto beside = co_await copy_path(sftp, (root / "d/a.txt").string(), sftp, (root / "alias/c.txt").string(), {},
                                     "op", std::nullopt);
    EXPECT_TRUE(beside) << beside.error().message;
  }(relay, dir.path(), cases, std::size(cases)));
  // The refused copies left the source's content untouched, and the allowed copy's file shows up
  // under d because alias is d.
  EXPECT_EQ(testing::read_file(dir.path() / "d/a.txt"), "content");
  EXPECT_EQ(testing::read_file(dir.path() / "d/c.txt"), "content");
  // The refused folder copies created neither destination, not even the new folders along their
  // paths.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "d/sub/d"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "d/new"));
}

}  // namespace corvane::self_copy_test
