/*
 * Checks how a signature record is parsed and how it is found in an executable. The record tests
 * hand text straight to parseSignatureRecord(), while the others give readSignature() an open
 * descriptor, so the ELF lookup and its size bounds are exercised too. Unsigned, malformed or
 * oversized input gives an empty optional, not a partial result. Two tests depend on the build:
 * this binary must carry a signature, and IPC_TEST_UNSIGNED must name a file without one.
 */
#include "Signing/Signature.h"
#include "Signing/ProcessIdentity.h"

#include <gtest/gtest.h>

#include "orvale_config.h"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "CraftedElf.h"
#include "Posix/UniqueFd.h"

namespace orvale {
namespace {

using namespace std::string_literals;
using test::craftedElf;

TEST(SignatureTest, RecordsParse) {
  struct {
    const char* name;
    // A std::string built with the s suffix keeps embedded NULs; a plain literal would end at the
    // first one, and the padding and two-record cases would lose their tails. NULs after the last
    // line are accepted, but more text after a NUL is refused.
    std::string section;
    std::optional<SigningInfo> info;
  } cases[] = {
      {"full", "orvale-signature 1\nidentifier a.b-c_d\nteam T1\n", SigningInfo{"a.b-c_d", "T1"}},
      {"no team", "orvale-signature 1\nidentifier a\n", SigningInfo{"a", std::nullopt}},
      {"padding", "orvale-signature 1\nidentifier a\n\0\0\0"s,
       SigningInfo{"a", std::nullopt}},
      {"team first", "orvale-signature 1\nteam T\nidentifier a\n", SigningInfo{"a", "T"}},
      {"empty", "", std::nullopt},
      {"no header", "identifier a\nteam T\n", std::nullopt},
      {"other version", "orvale-signature 2\nidentifier a\n", std::nullopt},
      {"no identifier", "orvale-signature 1\nteam T\n", std::nullopt},
      {"two identifiers", "orvale-signature 1\nidentifier a\nidentifier b\n", std::nullopt},
      {"two teams", "orvale-signature 1\nidentifier a\nteam T\nteam U\n", std::nullopt},
      {"unknown line", "orvale-signature 1\nidentifier a\nanchor yes\n", std::nullopt},
      {"unterminated", "orvale-signature 1\nidentifier a", std::nullopt},
      {"empty team", "orvale-signature 1\nidentifier a\nteam \n", std::nullopt},
      {"team with dot", "orvale-signature 1\nidentifier a\nteam T.1\n", std::nullopt},
      {"blank in value", "orvale-signature 1\nidentifier a b\n", std::nullopt},
      {"two records",
       "orvale-signature 1\nidentifier a\n\0orvale-signature 1\nidentifier b\n"s,
       std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parseSignatureRecord(c.section), c.info) << c.name;
}

TEST(SignatureTest, ReadsTheSectionOfAnExecutable) {
  // This test program is signed at build time with the client identity.
  std::optional<SigningInfo> self = copySelfSigningInfo();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, (SigningInfo{ORVALE_BUNDLE_ID, ORVALE_DEFAULT_TEAM_ID}));

  UniqueFd unsigned_(::open(IPC_TEST_UNSIGNED, O_RDONLY | O_CLOEXEC));
  // A failed open must stop the test here, or a missing file could pass for an unsigned one.
  ASSERT_GE(unsigned_.get(), 0);
  EXPECT_FALSE(readSignature(unsigned_.get()));
}

TEST(SignatureTest, NonElfFilesHaveNoSignature) {
  char path[] = "/tmp/orvale-sig-XXXXXX";
  // mkstemp() writes the final name into path, which is why path is a mutable array. With the name
  // unlinked early, the file disappears when fd closes, even if an assertion ends the test.
  UniqueFd fd(::mkstemp(path));
  ASSERT_GE(fd.get(), 0);
  ::unlink(path);
  EXPECT_FALSE(readSignature(fd.get()));  // empty
  // The record lines are well formed but stand in a shell script: matching text outside an ELF
  // section must not count.
  std::string text = "#!/bin/sh\norvale-signature 1\nidentifier com.orvale.Orvale\nteam T\n";
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), ssize_t(text.size()));
  EXPECT_FALSE(readSignature(fd.get()));
}

TEST(SignatureTest, ReadsNoMoreThanItsBoundsOfAFile) {
  // A file built to make admission slow (the bound is what stops it) counts
  // as unsigned, however valid its record.
  struct {
    const char* name;
    std::uint16_t sections;
    // Each bound is crossed alone: 129 sections with a 512-byte table, then 8193 bytes with 40
    // sections. The accepted 128 and 8192 show that both bounds are inclusive.
    size_t nameTable;
    bool signedFile;
  } cases[] = {
      {"usual", 40, 512, true},
      {"at the bounds", 128, 8192, true},
      {"one section too many", 129, 512, false},
      {"most sections a file can have", 65535, 512, false},
      {"name table too large", 40, 8193, false},
      {"1 MiB name table", 40, size_t{1} << 20, false},
  };
  for (auto& c : cases) {
    UniqueFd fd = craftedElf(c.sections, c.nameTable);
    ASSERT_GE(fd.get(), 0) << c.name;
    std::optional<SigningInfo> info = readSignature(fd.get());
    EXPECT_EQ(info, c.signedFile ? std::optional(SigningInfo{"a.b", "T1"}) : std::nullopt)
        << c.name;
  }
}

TEST(SignatureTest, ProcessIdentityReadsThisProgramsTeam) {
  ProcessIdentity self;  // this test program is signed with the build's team
  EXPECT_EQ(self.teamIdentifier(), std::optional<std::string>(ORVALE_DEFAULT_TEAM_ID));
}

}  // namespace
}  // namespace orvale
