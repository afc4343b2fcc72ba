/*
 * Tests generating, storing and checking the pairing token. Generated tokens have a fixed
 * nine-character form over a 32-symbol alphabet. load_or_create_pairing_token reuses a readable
 * token file or writes a fresh one with owner-only permissions. PairingState compares a presented
 * token exactly, unless dev mode accepts everything. Each parameterised file case seeds a
 * temporary directory with the given contents, calls the loader, and checks both the result and
 * the file left behind.
 */
#include "core/pairing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/env_profile.hpp"
#include "base/file_io.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace pairing_test {

using testing::TempDir;

TEST(PairingToken, GeneratedFormAndAlphabet) {
  std::set<std::string> seen;
  // Counts how often each alphabet symbol is drawn, indexed by the symbol's position in
  // kPairingAlphabet.
  std::array<int, 32> counts{};
  for (int i = 0; i < 2000; ++i) {
    auto t = generate_pairing_token();
    ASSERT_EQ(t.size(), 9u);
    ASSERT_EQ(t[4], '-');
    for (size_t k = 0; k < 9; ++k) {
      if (k == 4) continue;
      auto pos = kPairingAlphabet.find(t[k]);
      ASSERT_NE(pos, std::string_view::npos) << t;
      counts[pos]++;
    }
    // None of I, O, 0 or 1 ever appears in a generated token.
    EXPECT_EQ(t.find_first_of("IO01"), std::string::npos);
    seen.insert(t);
  }
  // Two thousand draws without a single repeat.
  EXPECT_EQ(seen.size(), 2000u);
  // 16000 letters over 32 symbols: each near 500. A stuck or skewed draw falls far outside this band.
  for (int c : counts) {
    EXPECT_GT(c, 350);
    EXPECT_LT(c, 650);
  }
}

struct FileCase {
  std::string name;
  std::optional<std::string> contents;  // none: no file
  // Whether the loader must keep the file's token instead of creating a new one.
  bool reused;
  std::optional<std::string> token;  // expected when reused
};

class PairingFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(PairingFileTest, LoadOrCreate) {
  const auto& c = GetParam();
  TempDir tmp;
  auto path = tmp.path() / "pairing_token";
  if (c.contents) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(c.contents->data(), 1, c.contents->size(), f);
    std::fclose(f);
  }
  auto loaded = load_or_create_pairing_token(tmp.path());
  EXPECT_EQ(loaded.reused, c.reused);
  if (c.reused) {
    EXPECT_EQ(loaded.token, *c.token);
    // For the padded file, the loader trims the surrounding whitespace when reading but leaves the
    // file as it was.
    EXPECT_EQ(file_io::read_file(path), c.contents.value()) << "a reused token file is not rewritten";
  } else {
    EXPECT_EQ(loaded.token.size(), 9u);
    EXPECT_EQ(file_io::read_file(path), loaded.token);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A new token file is written with mode 0600, so only the owner can read and write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second load finds the file just written and reuses its token.
    auto again = load_or_create_pairing_token(tmp.path());
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.token, loaded.token);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairing, PairingFileTest,
                         ::testing::Values(FileCase{"missing", std::nullopt, false, std::nullopt},
                                           FileCase{"padded", std::string("  ABCD-EFGH\n"), true, "ABCD-EFGH"},
                                           FileCase{"free_form", std::string("not a token at all"), true,
                                                    "not a token at all"},
                                           FileCase{"whitespace_only", std::string(" \n\t "), false, std::nullopt},
                                           FileCase{"empty", std::string(""), false, std::nullopt},
                                           FileCase{"not_utf8",
                                                    std::string("AB\xff"
                                                                "D-EFGH"),
                                                    false, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(PairingToken, NoDataDirectoryStoresNothing) {
  // Without a data directory, a token is still generated but nothing is stored, so reused is
  // false.
  auto loaded = load_or_create_pairing_token(std::nullopt);
  EXPECT_FALSE(loaded.reused);
  EXPECT_EQ(loaded.token.size(), 9u);
}

TEST(PairingToken, MissingDirectoryIsCreated) {
  TempDir tmp;
  // Two levels of missing directories are created before the token file is written.
  auto dir = tmp.path() / "x" / "corvane";
  auto loaded = load_or_create_pairing_token(dir);
  EXPECT_EQ(file_io::read_file(dir / "pairing_token"), loaded.token);
}

TEST(PairingState, CheckIsExact) {
  PairingState state("ABCD-EFGH", false);
  EXPECT_TRUE(state.check("ABCD-EFGH"));
  EXPECT_FALSE(state.check("abcd-efgh"));
  EXPECT_FALSE(state.check("ABCD-EFGHX"));
  EXPECT_FALSE(state.check("ABCD-EFG"));
  EXPECT_FALSE(state.check(""));
  // A trailing NUL makes the input ten bytes long, so it fails like any other length mismatch. The
  // lowercase case shows the comparison is case-sensitive.
  EXPECT_FALSE(state.check(std::string_view("ABCD-EFGH\0", 10)));
  EXPECT_EQ(state.token(), "ABCD-EFGH");
}

TEST(PairingState, DevModeAcceptsAnything) {
  PairingState state("ABCD-EFGH", true);
  EXPECT_TRUE(state.check(""));
  EXPECT_TRUE(state.check("whatever"));
}

TEST(PairingState, ConcurrentReaders) {
  PairingState state("ABCD-EFGH", false);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads each check 1000 times, and all 8000 checks must succeed when run concurrently.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) ok += state.check("ABCD-EFGH") ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8000);
}

TEST(ConstantTimeEquals, Cases) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_FALSE(constant_time_equals("xbc", "abc"));
}

}  // namespace pairing_test
}  // namespace corvane
