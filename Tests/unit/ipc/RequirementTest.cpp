/*
 * Checks that a requirement text is either understood as a whole or refused with an error, and
 * that a parsed requirement is then judged correctly against facts about a signature. The facts
 * are written by hand, so no signed program is needed.
 */
#include "Signing/Requirement.h"

#include <gtest/gtest.h>

namespace orvale {
namespace {

// Three clauses joined by "and": identifier, anchor and team. The evaluation test below breaks
// them one at a time.
constexpr const char* kClient =
    R"(identifier "com.orvale.Orvale" and anchor apple generic and certificate leaf[subject.OU] = "ORVALE0001")";

TEST(RequirementTest, ParsesTheSupportedSubset) {
  const char* accepted[] = {
      kClient,
      R"(identifier "a.b")",
      R"(identifier = "a.b")",
      "anchor apple generic",
      R"(certificate leaf[subject.OU] = "T1" and identifier "x")",
      "  anchor\tapple generic  ",
  };
  for (const char* text : accepted) {
    std::string error;
    EXPECT_TRUE(Requirement::parse(text, &error)) << text << ": " << error;
  }
}

// Some of these, such as "or", "!" and parentheses, are valid in the full requirement language.
// They must be refused, because a requirement applied with a part left out would mean something
// else than its text.
TEST(RequirementTest, RefusesWhatItDoesNotUnderstand) {
  const char* refused[] = {
      "",
      "   ",
      R"(identifier "a" or anchor apple generic)",
      R"(!identifier "a")",
      R"(not identifier "a")",
      R"((identifier "a"))",
      R"(identifier "a" and)",
      R"(identifier a)",
      R"(identifier "a)",
      R"(identifier "a\"b")",
      "anchor apple",
      "anchor trusted",
      R"(certificate leaf[subject.CN] = "T")",
      R"(certificate root[subject.OU] = "T")",
      R"(certificate leaf[subject.OU] "T")",
      R"(certificate leaf[subject.OU] = T)",
      R"(identifier "a" identifier "b")",
      R"(info[CFBundleVersion] = "1")",
      R"(identifier "a"; anchor apple generic)",
  };
  for (const char* text : refused) {
    std::string error;
    EXPECT_FALSE(Requirement::parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// The facts are identifier, team and whether the signature is anchored. Strings must match whole
// and in case, so "com.orvale.Orvale.x" and "com.orvale.orvale" both fail. The unsigned case keeps
// the anchor true, so it fails on the missing identifier and team.
TEST(RequirementTest, EvaluatesEveryClause) {
  auto requirement = Requirement::parse(kClient);
  ASSERT_TRUE(requirement);
  struct {
    const char* name;
    CodeFacts facts;
    bool satisfied;
  } cases[] = {
      {"genuine client", {"com.orvale.Orvale", "ORVALE0001", true}, true},
      {"not anchored", {"com.orvale.Orvale", "ORVALE0001", false}, false},
      {"other team", {"com.orvale.Orvale", "ORVALE0002", true}, false},
      {"no team", {"com.orvale.Orvale", std::nullopt, true}, false},
      {"empty team", {"com.orvale.Orvale", "", true}, false},
      {"other identifier", {"com.orvale.Other", "ORVALE0001", true}, false},
      {"identifier prefix", {"com.orvale.Orvale.x", "ORVALE0001", true}, false},
      {"case differs", {"com.orvale.orvale", "ORVALE0001", true}, false},
      {"unsigned", {std::nullopt, std::nullopt, true}, false},
  };
  for (auto& c : cases) EXPECT_EQ(requirement->isSatisfiedBy(c.facts), c.satisfied) << c.name;
}

TEST(RequirementTest, SingleClausesCheckOnlyTheirFact) {
  CodeFacts unanchored{"x", std::nullopt, false};
  // A clause that is not in the text is not asked for: with the identifier alone, the missing team
  // and anchor do no harm.
  EXPECT_TRUE(Requirement::parse(R"(identifier "x")")->isSatisfiedBy(unanchored));
  EXPECT_FALSE(Requirement::parse("anchor apple generic")->isSatisfiedBy(unanchored));
  EXPECT_FALSE(Requirement::parse(R"(certificate leaf[subject.OU] = "")")->isSatisfiedBy(
      {"x", "", true}));
}

}  // namespace
}  // namespace orvale
