/*
 * Checks a growable byte buffer whose storage is whole pages of mapped memory. Appends, and extend
 * followed by commit, keep every byte as the mapping grows and moves. Reserved pages stay out of
 * memory until written. Release, destruction and move-assignment unmap the old pages. Impossible
 * sizes throw bad_alloc and leave the contents as they were. The helpers ask the kernel directly:
 * mincore for which pages are resident and msync for whether a range is still mapped.
 */
#include "transfers/mapped_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace mapped_buffer_test {

std::size_t page() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Pages of [p, p + n) in memory now.
std::size_t resident_pages(const char* p, std::size_t n) {
  std::vector<unsigned char> in(n / page());
  // mincore needs a page-aligned start, so callers pass the buffer's own data(). A failed call
  // gives SIZE_MAX, which no expectation accepts, and only bit 0 of each byte means resident.
  if (::mincore(const_cast<char*>(p), n, in.data()) != 0) return SIZE_MAX;
  std::size_t count = 0;
  for (unsigned char c : in) count += c & 1;
  return count;
}

// Whether [p, p + n) is still mapped in this process.
bool mapped(const void* p, std::size_t n) {
  // msync fails with ENOMEM only when part of the range is unmapped, so any other result, success
  // included, counts as mapped.
  return ::msync(const_cast<void*>(p), n, MS_ASYNC) == 0 || errno != ENOMEM;
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  // The slow i/4093 term shifts the 256-byte cycle of 7·i from page to page, so a page copied to
  // the wrong place would not match.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 4093);
  return s;
}

TEST(MappedBuffer, GrowingKeepsEveryByte) {
  // Appends of odd sizes across many page boundaries and several moves of the mapping.
  MappedBuffer b;
  std::string expected;
  // With 4 KiB pages, 1 + 4095 ends exactly on a boundary and 4097 then crosses two more. The 1
  // MiB piece forces the mapping to grow and move.
  for (std::size_t n : {1u, 4095u, 4097u, 100000u, 3u, 1u << 20, 12345u}) {
    const std::string piece = pattern(n, static_cast<char>(n));
    b.append(piece);
    expected += piece;
    ASSERT_EQ(b.size(), expected.size());
    ASSERT_GE(b.capacity(), b.size());
    ASSERT_EQ(b.capacity() % page(), 0u);
  }
  EXPECT_EQ(std::string(b.view(0, b.size())), expected);
  b.append("");
  EXPECT_EQ(b.size(), expected.size());
}

TEST(MappedBuffer, ExtendThenCommitCountsOnlyWhatWasWritten) {
  MappedBuffer b;
  b.append("head");
  char* to = b.extend(10000);
  ASSERT_GE(b.capacity(), 4u + 10000u);
  std::memcpy(to, "tail", 4);
  // Only the 4 committed bytes count toward size; the rest of the 10000 extended bytes stays
  // unused capacity.
  b.commit(4);
  EXPECT_EQ(std::string(b.view(0, b.size())), "headtail");
}

TEST(MappedBuffer, ReservedPagesCostNothingUntilWritten) {
  MappedBuffer b;
  const std::size_t n = 256 * page();
  b.reserve(n);
  ASSERT_EQ(b.capacity(), n);
  EXPECT_EQ(resident_pages(b.data(), n), 0u);
  b.append(std::string(3 * page(), 'x'));
  EXPECT_EQ(resident_pages(b.data(), n), 3u);
}

TEST(MappedBuffer, ReleaseAndDestructionGiveThePagesBack) {
  const std::size_t n = 64 * page();
  const char* first = nullptr;
  {
    MappedBuffer b;
    b.append(std::string(n, 'a'));
    first = b.data();
    ASSERT_TRUE(mapped(first, n));
    b.release();
    EXPECT_FALSE(mapped(first, n));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
    // Usable again after a release.
    b.append("again");
    first = b.data();
    EXPECT_EQ(std::string(b.view(0, b.size())), "again");
  }
  EXPECT_FALSE(mapped(first, page()));
}

TEST(MappedBuffer, MovesHandOverTheMapping) {
  MappedBuffer a;
  a.append("moved bytes");
  const char* p = a.data();
  MappedBuffer b(std::move(a));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  MappedBuffer c;
  c.append("replaced");
  const char* old = c.data();
  c = std::move(b);
  EXPECT_EQ(std::string(c.view(0, c.size())), "moved bytes");
  EXPECT_FALSE(mapped(old, page())) << "the buffer moved over gives its own pages back";
}

TEST(MappedBuffer, ImpossibleSizesAreRefusedCleanly) {
  MappedBuffer b;
  b.append("kept");
  EXPECT_THROW(b.reserve(SIZE_MAX - 1), std::bad_alloc);
  EXPECT_THROW(b.extend(SIZE_MAX - 2), std::bad_alloc);
  EXPECT_EQ(std::string(b.view(0, b.size())), "kept");
}

}  // namespace mapped_buffer_test
}  // namespace corvane
