#include "volumes/remote/ssh_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace ssh_keys_test {

TEST(SshKeys, DefaultKeyFilesInOrder) {
  EXPECT_EQ(default_key_files(std::string("/home/ada")),
            (std::vector<std::string>{"/home/ada/.ssh/id_ed25519", "/home/ada/.ssh/id_rsa", "/home/ada/.ssh/id_ecdsa"}));
  EXPECT_TRUE(default_key_files(std::nullopt).empty());
}

TEST(SshKeys, HomeFromTheEnvironmentElseTheAccount) {
  testing::EnvGuard env;
  env.set("HOME", "/somewhere/else");
  EXPECT_EQ(user_home_directory(), std::optional<std::string>("/somewhere/else"));
  env.unset("HOME");
  auto from_account = user_home_directory();
  ASSERT_TRUE(from_account);  // the tests run as an account with a home directory
  EXPECT_FALSE(from_account->empty());
}

TEST(SshKeys, ReadsOnlyRegularFilesOfBoundedSize) {
  testing::TempDir dir;
  const std::string key = (dir / "id_test").string();
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n-----END OPENSSH PRIVATE KEY-----\n";
  auto read = read_private_key_file(key);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_NE(read->find("secret"), std::string::npos);

  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big").string();
  {
    std::ofstream out(big);
    out << std::string(2 << 20, 'k');
  }
  const std::string exact = (dir / "exact").string();
  std::ofstream(exact) << std::string(kMaxPrivateKeyFileBytes, 'k');

  struct Case {
    std::string path;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"/dev/zero", ErrorKind::InvalidInput, "reading private key /dev/zero: not a regular file"},
      {fifo, ErrorKind::InvalidInput, "reading private key " + fifo + ": not a regular file"},
      {dir.path().string(), ErrorKind::InvalidInput, "reading private key " + dir.path().string() + ": not a regular file"},
      {big, ErrorKind::InvalidInput, "reading private key " + big + ": larger than 1048576 bytes"},
      {(dir / "missing").string(), ErrorKind::NotFound,
       "reading private key " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = read_private_key_file(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind, c.kind) << c.path;
    EXPECT_EQ(got.error().message, c.message);
  }
  auto at_limit = read_private_key_file(exact);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxPrivateKeyFileBytes);
}

}  // namespace ssh_keys_test
}  // namespace corvane
