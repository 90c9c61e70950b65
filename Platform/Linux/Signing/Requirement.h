// A subset of the code-signing requirement language, enough for the client
// requirement: a conjunction ("and") of
//   identifier "<id>"            (also: identifier = "<id>")
//   anchor apple generic
//   certificate leaf[subject.OU] = "<team>"
// Anything else (or, not, parentheses, other certificate fields, escapes in
// strings, unquoted values) is not understood and fails to parse, so a
// listener given such a requirement admits nobody.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvale {

// What admission learned about a peer's code.
struct CodeFacts {
  std::optional<std::string> identifier;      // none: unsigned
  std::optional<std::string> teamIdentifier;  // none: no team
  // The stand-in for a chain ending in Apple's anchor: the executable is a
  // regular file owned by root and not writable by group or others.
  bool anchored = false;
};

class Requirement {
 public:
  // None, with `error` set if given, for text outside the subset.
  static std::optional<Requirement> parse(std::string_view text,
                                          std::string* error = nullptr);

  // True only if every clause holds.
  bool isSatisfiedBy(const CodeFacts& facts) const;

 private:
  struct Clause {
    enum Kind { identifier, anchorAppleGeneric, leafOrganisationalUnit } kind;
    std::string value;
  };
  std::vector<Clause> clauses_;
};

}  // namespace orvale
