/*
 * Turns requirement text into a list of clauses and tests facts about a program's code against
 * them. Parsing runs in two passes: the text is split into words, quoted strings and symbols, then
 * a cursor over those tokens matches one clause at a time, joined by "and". The first thing not
 * understood ends parsing with a reason and no requirement, so a partly read one is never
 * returned. Evaluation works on the stored clauses alone and stops at the first that does not
 * hold.
 */
#include "Signing/Requirement.h"

namespace orvale {

namespace {

struct Token {
  enum Kind { word, string, symbol } kind;
  std::string text;
};

bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// Dots belong to words while brackets and = stand alone, so leaf[subject.OU] gives four tokens:
// leaf, [, subject.OU and ]. On failure, tokens keeps what was read so far.
bool tokenize(std::string_view text, std::vector<Token>& tokens, std::string& error) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') {
        char s = text[end];
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused as control characters.
        if (s == '\\' || s == '\n' || static_cast<unsigned char>(s) < 0x20) {
          error = "unsupported character in a string";
          return false;
        }
        ++end;
      }
      if (end == text.size()) {
        error = "unterminated string";
        return false;
      }
      tokens.push_back({Token::string, std::string(text.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (c == '[' || c == ']' || c == '=') {
      tokens.push_back({Token::symbol, std::string(1, c)});
      ++i;
    } else if (isWordChar(c)) {
      size_t end = i;
      while (end < text.size() && isWordChar(text[end])) ++end;
      tokens.push_back({Token::word, std::string(text.substr(i, end - i))});
      i = end;
    } else {
      error = std::string("unsupported character '") + c + "'";
      return false;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  bool atEnd() const { return pos_ == tokens_.size(); }
  bool word(const char* expected) { return take(Token::word, expected); }
  bool symbol(const char* expected) { return take(Token::symbol, expected); }
  bool string(std::string& out) {
    if (atEnd() || tokens_[pos_].kind != Token::string) return false;
    out = tokens_[pos_++].text;
    return true;
  }

 private:
  // Moves on only when both kind and text match, so a failed try leaves the token for the next
  // alternative, and a quoted "and" is not taken for the operator.
  bool take(Token::Kind kind, const char* expected) {
    if (atEnd() || tokens_[pos_].kind != kind || tokens_[pos_].text != expected) return false;
    ++pos_;
    return true;
  }

  const std::vector<Token>& tokens_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text, std::string* error) {
  std::string why;
  std::vector<Token> tokens;
  auto fail = [&](std::string reason) -> std::optional<Requirement> {
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  if (!tokenize(text, tokens, why)) return fail(why);
  if (tokens.empty()) return fail("empty requirement");

  Requirement requirement;
  Parser p(tokens);
  do {
    Clause clause;
    if (p.word("identifier")) {
      // The result is ignored because = is optional here.
      p.symbol("=");
      if (!p.string(clause.value)) return fail("identifier needs a quoted string");
      clause.kind = Clause::identifier;
    } else if (p.word("anchor")) {
      if (!p.word("apple") || !p.word("generic")) return fail("only \"anchor apple generic\" is supported");
      clause.kind = Clause::anchorAppleGeneric;
    } else if (p.word("certificate")) {
      if (!p.word("leaf") || !p.symbol("[") || !p.word("subject.OU") || !p.symbol("]") ||
          !p.symbol("=") || !p.string(clause.value)) {
        return fail("only \"certificate leaf[subject.OU] = \\\"...\\\"\" is supported");
      }
      clause.kind = Clause::leafOrganisationalUnit;
    } else {
      return fail("unsupported clause");
    }
    requirement.clauses_.push_back(std::move(clause));
    // Tested before looking for "and", so a trailing "and" starts another round, finds no token
    // and fails as an unsupported clause.
    if (p.atEnd()) return requirement;
  } while (p.word("and"));
  return fail("unsupported operator");
}

bool Requirement::isSatisfiedBy(const CodeFacts& facts) const {
  // Without this, a requirement with no clauses would fall through the loop and accept any facts.
  if (clauses_.empty()) return false;
  for (const Clause& clause : clauses_) {
    switch (clause.kind) {
      case Clause::identifier:
        if (!facts.identifier || *facts.identifier != clause.value) return false;
        break;
      case Clause::anchorAppleGeneric:
        if (!facts.anchored) return false;
        break;
      case Clause::leafOrganisationalUnit:
        if (!facts.teamIdentifier || facts.teamIdentifier->empty() ||
            *facts.teamIdentifier != clause.value) {
          return false;
        }
        break;
    }
  }
  return true;
}

}  // namespace orvale
