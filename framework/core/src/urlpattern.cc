// URL patterns: the URL Pattern Standard's tokenizer, constructor-string parser and
// pattern-string parser, with each component compiled to a small automaton instead of a
// regular expression.
#include "shellkit/urlpattern.h"
#include "shellkit/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shellkit {

namespace {

// ---- Text ----

std::string encode_utf8(std::u32string_view text) {
  // Each code point is appended as its UTF-8 byte sequence. The tokenizer works on code points and
  // the automaton on bytes, so token text passes through here before it is encoded or compiled.
  std::string out;
  for (char32_t c : text) append_utf8(c, out);
  return out;
}

// JavaScript's IdentifierStart and IdentifierPart.
bool is_valid_name_code_point(char32_t c, bool first) {
  // ID_START contains neither '$' nor '_', so both are listed by hand.
  if (first) return c == '$' || c == '_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  // '_' already has the ID_CONTINUE property, so only '$' and the two zero-width joiners need
  // naming here.
  return c == '$' || c == 0x200C || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

// ---- Tokens ----

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// For names, escapes and regexp groups the value leaves out the syntax around it, while index
// still points at the ':', '\' or '('. Slicing the input by index therefore keeps that syntax, and
// reading value drops it.
struct Token {
  TokenType type;
  std::size_t index;  // code point position in the input
  std::u32string value;
};

// In the lenient form, bad syntax becomes invalid-char tokens; the strict form refuses it.
Result<std::vector<Token>> tokenize(std::u32string_view input, bool lenient) {
  // index is where the current token starts and next_index is the read cursor, which may run ahead
  // while scanning. Only add_token moves index, so each pass of the main loop must either add a
  // token or set failed, or the loop would not end.
  std::vector<Token> tokens;
  std::size_t index = 0;
  std::size_t next_index = 0;
  char32_t code_point = 0;
  bool failed = false;

  // There is no bounds check here. Callers make sure that a code point is left before they read.
  auto get_next = [&] { code_point = input[next_index++]; };
  auto seek_and_get = [&](std::size_t at) {
    next_index = at;
    get_next();
  };
  auto add_token = [&](TokenType type, std::size_t next_position, std::size_t value_position, std::size_t value_length) {
    // The token records the old index as its start, so index may only be advanced after the push.
    tokens.push_back(Token{type, index, std::u32string(input.substr(value_position, value_length))});
    index = next_position;
  };
  auto add_token_default_length = [&](TokenType type, std::size_t next_position, std::size_t value_position) {
    add_token(type, next_position, value_position, next_position - value_position);
  };
  auto add_token_default = [&](TokenType type) { add_token_default_length(type, next_index, index); };
  auto tokenizing_error = [&](std::size_t next_position, std::size_t value_position) {
    // The strict form adds no token and leaves index alone. The callers' continue then goes back
    // to the loop condition, which sees failed and stops.
    if (!lenient) {
      failed = true;
      return;
    }
    add_token_default_length(TokenType::InvalidChar, next_position, value_position);
  };

  while (index < input.size() && !failed) {
    seek_and_get(index);
    if (code_point == '*') {
      add_token_default(TokenType::Asterisk);
      continue;
    }
    if (code_point == '+' || code_point == '?') {
      add_token_default(TokenType::OtherModifier);
      continue;
    }
    if (code_point == '\\') {
      // A backslash as the last code point has nothing to escape, and get_next would read past the
      // end.
      if (index == input.size() - 1) {
        tokenizing_error(next_index, index);
        continue;
      }
      std::size_t escaped_index = next_index;
      get_next();
      // The value starts after the backslash, so "\:" gives an escaped-char token whose value is
      // ":" and whose index is that of the backslash.
      add_token_default_length(TokenType::EscapedChar, next_index, escaped_index);
      continue;
    }
    if (code_point == '{') {
      add_token_default(TokenType::Open);
      continue;
    }
    if (code_point == '}') {
      add_token_default(TokenType::Close);
      continue;
    }
    if (code_point == ':') {
      std::size_t name_position = next_index;
      const std::size_t name_start = name_position;
      while (name_position < input.size()) {
        seek_and_get(name_position);
        // The code point that ends the name has been read but not accepted. next_index is already
        // past it, which is why the token below is closed with name_position. For ":id/" the name
        // runs from 1 to 3 and the '/' is tokenized next.
        if (!is_valid_name_code_point(code_point, name_position == name_start)) break;
        name_position = next_index;
      }
      if (name_position <= name_start) {
        tokenizing_error(name_start, index);
        continue;
      }
      add_token_default_length(TokenType::Name, name_position, name_start);
      continue;
    }
    if (code_point == '(') {
      // depth counts open parentheses, so a nested "(?:...)" does not end the group at its own
      // ')'.
      int depth = 1;
      std::size_t regexp_position = next_index;
      const std::size_t regexp_start = regexp_position;
      bool error = false;
      while (regexp_position < input.size()) {
        seek_and_get(regexp_position);
        // Regexp groups are limited to ASCII and may not begin with '?'. In the lenient form each
        // error in this block consumes only the '(' itself, and tokenizing resumes right after it.
        if (code_point > 0x7F || (regexp_position == regexp_start && code_point == '?')) {
          tokenizing_error(regexp_start, index);
          error = true;
          break;
        }
        if (code_point == '\\') {
          if (regexp_position == input.size() - 1) {
            tokenizing_error(regexp_start, index);
            error = true;
            break;
          }
          // The escaped code point is skipped together with its backslash, so "\)" does not change
          // depth.
          get_next();
          if (code_point > 0x7F) {
            tokenizing_error(regexp_start, index);
            error = true;
            break;
          }
          regexp_position = next_index;
          continue;
        }
        if (code_point == ')') {
          if (--depth == 0) {
            regexp_position = next_index;
            break;
          }
        } else if (code_point == '(') {
          ++depth;
          if (regexp_position == input.size() - 1) {
            tokenizing_error(regexp_start, index);
            error = true;
            break;
          }
          // An inner '(' is allowed only when '?' follows, which rules out nested capturing
          // groups. The '?' is only peeked at: next_index is put back so that the loop reads it
          // again as ordinary content.
          std::size_t temporary_position = next_index;
          get_next();
          if (code_point != '?') {
            tokenizing_error(regexp_start, index);
            error = true;
            break;
          }
          next_index = temporary_position;
        }
        regexp_position = next_index;
      }
      if (error) continue;
      // The input ran out before the matching ')' was found.
      if (depth != 0) {
        tokenizing_error(regexp_start, index);
        continue;
      }
      // regexp_position is one past the closing ')', and the extra 1 leaves that parenthesis out.
      // For "(ab)" this is 4 - 1 - 1 = 2, and for "()" it is 0, which is refused below.
      const std::size_t regexp_length = regexp_position - regexp_start - 1;
      if (regexp_length == 0) {
        tokenizing_error(regexp_start, index);
        continue;
      }
      add_token(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
      continue;
    }
    add_token_default(TokenType::Char);
  }
  if (failed) return make_error("invalid URL pattern syntax");
  // A successful result ends with an empty End token at the input's length. Both parsers rely on
  // it: one to recognise the end, the other to have a token for lookups past the end and an index
  // to slice up to.
  add_token_default_length(TokenType::End, index, index);
  return tokens;
}

// ---- Pattern strings ----

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
// None means exactly once. The other three correspond to '?', '*' and '+' in the pattern text.
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// One piece of a parsed pattern: fixed text, or a wildcard with the text that repeats along with
// it. Only wildcard parts carry a name, and value is left empty for them. Value, prefix and suffix
// are stored after encoding.
struct Part {
  PartType type;
  std::string value;
  Modifier modifier = Modifier::None;
  std::u32string name;
  std::string prefix;
  std::string suffix;
};

// delimiter is the character a segment wildcard stops at. prefix is the character that, placed
// directly before a group, becomes part of that group. Both are views, so the text behind them has
// to outlive the parser and compiler; the constants below point at literals.
struct Options {
  std::string_view delimiter;  // "" or one ASCII code point
  std::string_view prefix;     // "" or one ASCII code point
};

// With no delimiter a segment wildcard accepts any non-empty text.
constexpr Options kDefaultOptions{"", ""};
constexpr Options kHostnameOptions{".", ""};
// Because '/' is also the prefix, the slash in "/:id?" belongs to the group and is optional along
// with it.
constexpr Options kPathnameOptions{"/", "/"};

constexpr std::string_view kFullWildcardRegexp = ".*";

using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

// The result has to be spelled the way a pattern author would write it, because add_part compares
// regexp groups with it as text. The '/' delimiter becomes "\/".
std::string escape_regexp_string(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// For pathnames this gives "[^\/]+?" and with no delimiter "[^]+?". It is not run as a regular
// expression. It only lets add_part see that a group written in this form is a segment wildcard.
std::string segment_wildcard_regexp(const Options& options) {
  return "[^" + escape_regexp_string(options.delimiter) + "]+?";
}

// Turns the tokens of one component into a list of parts. Plain text collects in m_pending_fixed
// and is flushed as a single part before a wildcard or a modified group is added, which keeps the
// parts in pattern order. run() moves the part list out, so an instance is good for one call.
class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, EncodingCallback encode, const Options& options)
      : m_tokens(std::move(tokens)), m_encode(std::move(encode)), m_options(options),
        m_segment_wildcard(segment_wildcard_regexp(options)) {}

  Result<std::vector<Part>> run();

 private:
  // Advances only on a match. The returned pointer points into m_tokens, which is not changed
  // while parsing, so it stays valid during run().
  const Token* try_consume(TokenType type) {
    if (m_index >= m_tokens.size() || m_tokens[m_index].type != type) return nullptr;
    return &m_tokens[m_index++];
  }
  // '*' has a token type of its own because it can also be a wildcard, so both types have to be
  // tried here.
  const Token* try_consume_modifier() {
    if (auto* token = try_consume(TokenType::OtherModifier)) return token;
    return try_consume(TokenType::Asterisk);
  }
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* token = try_consume(TokenType::Regexp);
    // After a name, '*' is left for try_consume_modifier. So ":id*" is a repeated name, a lone "*"
    // is a wildcard, and "**" is a wildcard with a modifier.
    if (!name_token && !token) token = try_consume(TokenType::Asterisk);
    return token;
  }
  std::string consume_text() {
    std::string result;
    for (;;) {
      const Token* token = try_consume(TokenType::Char);
      if (!token) token = try_consume(TokenType::EscapedChar);
      if (!token) return result;
      result += encode_utf8(token->value);
    }
  }
  Result<void> maybe_add_part_from_pending();
  Result<void> add_part(std::string prefix, const Token* name_token, const Token* regexp_or_wildcard,
                        const std::string& suffix, const Token* modifier_token);

  std::vector<Token> m_tokens;
  EncodingCallback m_encode;
  Options m_options;
  std::string m_segment_wildcard;
  std::vector<Part> m_parts;
  // Text not yet encoded, gathered from neighbouring characters, escapes and unmodified groups so
  // that the encoder sees the whole run at once.
  std::string m_pending_fixed;
  std::size_t m_index = 0;
  // Unnamed groups are numbered from 0. They cannot clash with written names, because a name
  // cannot start with a digit.
  unsigned m_next_numeric_name = 0;
};

Result<void> PatternParser::maybe_add_part_from_pending() {
  // Without this check an empty text part would be added between adjacent groups, and compile
  // would no longer see a lone "*" as a single part.
  if (m_pending_fixed.empty()) return {};
  auto encoded = m_encode(m_pending_fixed);
  if (!encoded) return std::move(encoded).take_error();
  m_pending_fixed.clear();
  m_parts.push_back(Part{PartType::FixedText, std::move(encoded).value(), Modifier::None, {}, {}, {}});
  return {};
}

// Adds one group, or one wildcard outside braces, to the list. Fixed text inside braces arrives in
// prefix alone: with no name or wildcard to stop at, the first consume_text in run() takes all of
// it, so suffix is empty in the two fixed-text branches.
Result<void> PatternParser::add_part(std::string prefix, const Token* name_token, const Token* regexp_or_wildcard,
                                     const std::string& suffix, const Token* modifier_token) {
  Modifier modifier = Modifier::None;
  if (modifier_token) {
    if (modifier_token->value == U"?") modifier = Modifier::Optional;
    else if (modifier_token->value == U"*") modifier = Modifier::ZeroOrMore;
    else if (modifier_token->value == U"+") modifier = Modifier::OneOrMore;
  }
  if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
    // A "{foo}" group is plain text and joins the text around it.
    m_pending_fixed += prefix;
    return {};
  }
  // Text before the group has to become a part first, or it would end up after the group.
  if (auto added = maybe_add_part_from_pending(); !added) return added;
  if (!name_token && !regexp_or_wildcard) {
    // An empty group with a modifier, such as "{}?", matches nothing but the empty string and adds
    // no part.
    if (prefix.empty()) return {};
    auto encoded = m_encode(prefix);
    if (!encoded) return std::move(encoded).take_error();
    m_parts.push_back(Part{PartType::FixedText, std::move(encoded).value(), modifier, {}, {}, {}});
    return {};
  }

  std::string regexp_value;
  // A bare name such as ":id" has no expression of its own and matches one segment.
  if (!regexp_or_wildcard) regexp_value = m_segment_wildcard;
  else if (regexp_or_wildcard->type == TokenType::Asterisk) regexp_value = kFullWildcardRegexp;
  else regexp_value = encode_utf8(regexp_or_wildcard->value);

  PartType type = PartType::Regexp;
  // Groups are classified by their text, so "(.*)" is the same as "*", and in a pathname
  // "([^\/]+?)" is the same as a bare name. Whatever is left stays a Regexp part.
  if (regexp_value == m_segment_wildcard) {
    type = PartType::SegmentWildcard;
    regexp_value.clear();
  } else if (regexp_value == kFullWildcardRegexp) {
    type = PartType::FullWildcard;
    regexp_value.clear();
  }

  std::u32string name;
  if (name_token) {
    name = name_token->value;
  } else {
    for (char digit : std::to_string(m_next_numeric_name++)) name.push_back(static_cast<char32_t>(digit));
  }
  // Fixed-text parts have an empty name, which cannot equal a written or a numbered one.
  for (const Part& part : m_parts) {
    if (part.name == name) return make_error("duplicate group name in URL pattern");
  }
  // From here on only fixed text and the two wildcard types exist, and the compiler's wildcard()
  // depends on that.
  if (type == PartType::Regexp) return make_error("regular-expression groups are not supported in URL patterns");

  auto encoded_prefix = m_encode(prefix);
  if (!encoded_prefix) return std::move(encoded_prefix).take_error();
  auto encoded_suffix = m_encode(suffix);
  if (!encoded_suffix) return std::move(encoded_suffix).take_error();
  m_parts.push_back(Part{type, std::move(regexp_value), modifier, std::move(name), std::move(encoded_prefix).value(),
                         std::move(encoded_suffix).value()});
  return {};
}

Result<std::vector<Part>> PatternParser::run() {
  while (m_index < m_tokens.size()) {
    // The character is taken before it is known whether a group follows. If one does, the
    // character may be its prefix; if not, it is handled as fixed text further down.
    const Token* char_token = try_consume(TokenType::Char);
    const Token* name_token = try_consume(TokenType::Name);
    const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
    if (name_token || regexp_or_wildcard) {
      std::string prefix = char_token ? encode_utf8(char_token->value) : std::string();
      // Only the component's own prefix character stays with the group. In a pathname, "/:id"
      // keeps "/" as the prefix, while in "/a:id" the "a" joins the pending text, which is flushed
      // as "/a". Hostnames have no prefix character, so there the preceding character is plain
      // text.
      if (!prefix.empty() && prefix != m_options.prefix) {
        m_pending_fixed += prefix;
        prefix.clear();
      }
      if (auto added = maybe_add_part_from_pending(); !added) return std::move(added).take_error();
      const Token* modifier_token = try_consume_modifier();
      if (auto added = add_part(std::move(prefix), name_token, regexp_or_wildcard, "", modifier_token); !added) {
        return std::move(added).take_error();
      }
      continue;
    }
    // An escaped character is not considered as a prefix, so in "\/:id?" the slash is required and
    // only the segment is optional.
    const Token* fixed_token = char_token ? char_token : try_consume(TokenType::EscapedChar);
    if (fixed_token) {
      m_pending_fixed += encode_utf8(fixed_token->value);
      continue;
    }
    // Braces hold text, at most one name or wildcard, then more text. A second one, or a nested
    // "{", leaves a token that is not Close and is refused.
    if (try_consume(TokenType::Open)) {
      std::string prefix = consume_text();
      name_token = try_consume(TokenType::Name);
      regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      std::string suffix = consume_text();
      if (!try_consume(TokenType::Close)) return make_error("unclosed group in URL pattern");
      const Token* modifier_token = try_consume_modifier();
      if (auto added = add_part(std::move(prefix), name_token, regexp_or_wildcard, suffix, modifier_token); !added) {
        return std::move(added).take_error();
      }
      continue;
    }
    if (auto added = maybe_add_part_from_pending(); !added) return std::move(added).take_error();
    // Whatever gets here fits no rule, such as a stray '}' or a '+' with nothing to repeat.
    // Consuming End moves m_index to the token count and ends the loop.
    if (!try_consume(TokenType::End)) return make_error("unexpected character in URL pattern");
  }
  return std::move(m_parts);
}

}  // namespace

// Turns part lists into programs, and constructor strings into whole patterns.
class UrlPatternCompiler {
 public:
  using Instruction = UrlPattern::Instruction;
  using Op = Instruction::Op;
  using Component = UrlPattern::Component;

  static Result<Component> compile(std::string_view pattern, const EncodingCallback& encode, const Options& options);
  static bool matches_special_scheme(const Component& protocol);
  static Result<UrlPattern> create(std::string_view constructor_string);

 private:
  explicit UrlPatternCompiler(const Options& options) : m_options(options) {}

  // The index the next instruction will get, used as a jump target.
  std::uint32_t here() const { return static_cast<std::uint32_t>(m_code.size()); }
  // Returns the index of the new instruction so that a Split can have its targets filled in once
  // its body has been emitted.
  std::uint32_t emit(Op op, char byte = 0, std::uint32_t first = 0, std::uint32_t second = 0) {
    m_code.push_back(Instruction{op, byte, first, second});
    return here() - 1;
  }
  void literal(std::string_view text) {
    for (char byte : text) emit(Op::Byte, byte);
  }
  void wildcard(PartType type) {
    // A full wildcard may match empty text, but a segment wildcard needs at least one byte.
    // Working in bytes does not break multi-byte characters at a delimiter, since the delimiter is
    // ASCII and no byte of a UTF-8 multi-byte sequence is.
    if (type == PartType::FullWildcard) {
      quantified(Modifier::ZeroOrMore, [this] { emit(Op::AnyByte); });
    } else if (m_options.delimiter.empty()) {
      quantified(Modifier::OneOrMore, [this] { emit(Op::AnyByte); });
    } else {
      quantified(Modifier::OneOrMore, [this] { emit(Op::AnyByteExcept, m_options.delimiter[0]); });
    }
  }
  // Emits `body` under a modifier, the way a regular-expression quantifier would.
  template <class Body>
  void quantified(Modifier modifier, Body body) {
    switch (modifier) {
      case Modifier::None:
        body();
        break;
      case Modifier::Optional: {
        // The split either enters the body or skips it, and the address after the body is known
        // only once the body is emitted. For "http{s}?" the bytes of "http" take 0 to 3, the Split
        // at 4 leads to 5 and 6, the "s" is at 5, and Match is at 6.
        std::uint32_t split = emit(Op::Split);
        m_code[split].first = here();
        body();
        m_code[split].second = here();
        break;
      }
      case Modifier::ZeroOrMore: {
        std::uint32_t split = emit(Op::Split);
        m_code[split].first = here();
        body();
        // Going back to the Split rather than to the body makes the choice between repeating and
        // leaving again after each round.
        emit(Op::Jump, 0, split);
        m_code[split].second = here();
        break;
      }
      case Modifier::OneOrMore: {
        std::uint32_t start = here();
        body();
        // The arguments are evaluated before the instruction is appended, so here() is the Split's
        // own index and here() + 1 the one after it. A segment wildcard alone gives the byte test
        // at 0, Split(0, 2) at 1, and Match at 2.
        emit(Op::Split, 0, start, here() + 1);
        break;
      }
    }
  }
  // Emits one part. Without a prefix or suffix the modifier wraps the wildcard alone; with them, a
  // single or optional group is wrapped as a whole, so both disappear with it.
  void part(const Part& p) {
    if (p.type == PartType::FixedText) {
      quantified(p.modifier, [&] { literal(p.value); });
      return;
    }
    if (p.prefix.empty() && p.suffix.empty()) {
      quantified(p.modifier, [&] { wildcard(p.type); });
      return;
    }
    if (p.modifier == Modifier::None || p.modifier == Modifier::Optional) {
      quantified(p.modifier, [&] {
        literal(p.prefix);
        wildcard(p.type);
        literal(p.suffix);
      });
      return;
    }
    // Repeated with a prefix or suffix: the prefix and suffix sit between repetitions
    // but only once around the whole run.
    quantified(p.modifier == Modifier::ZeroOrMore ? Modifier::Optional : Modifier::None, [&] {
      literal(p.prefix);
      wildcard(p.type);
      quantified(Modifier::ZeroOrMore, [&] {
        literal(p.suffix);
        literal(p.prefix);
        wildcard(p.type);
      });
      literal(p.suffix);
    });
  }

  Options m_options;
  std::vector<Instruction> m_code;
};

// Runs the strict tokenizer, the part parser and the code generator on one component's pattern
// text. An empty pattern gives no parts and a program of just Match, which accepts only the empty
// string.
Result<UrlPattern::Component> UrlPatternCompiler::compile(std::string_view pattern, const EncodingCallback& encode,
                                                          const Options& options) {
  auto tokens = tokenize(decode_utf8(pattern), /*lenient=*/false);
  if (!tokens) return std::move(tokens).take_error();
  auto parts = PatternParser(std::move(tokens).value(), encode, options).run();
  if (!parts) return std::move(parts).take_error();

  UrlPatternCompiler compiler(options);
  for (const Part& p : *parts) compiler.part(p);
  // Match has to come last. Byte instructions continue at pc + 1 and splits may point just past
  // their body, so this instruction keeps those addresses inside the program.
  compiler.emit(Op::Match);

  Component component;
  component.pattern = std::string(pattern);
  component.any = parts->size() == 1 && (*parts)[0].type == PartType::FullWildcard &&
                  (*parts)[0].modifier == Modifier::None && (*parts)[0].prefix.empty() && (*parts)[0].suffix.empty();
  component.program = std::move(compiler.m_code);
  return component;
}

bool UrlPattern::Component::matches(std::string_view text) const {
  if (any) return true;
  // A breadth-first run over the automaton: every live state advances on each byte, so the
  // time is linear in the text whatever the pattern.
  const std::size_t size = program.size();
  std::vector<std::uint32_t> current, next, stack;
  // seen[pc] holds the last step at which pc was added, so nothing has to be cleared between
  // bytes. The initial value is the largest size_t, which differs from step 0.
  std::vector<std::size_t> seen(size, static_cast<std::size_t>(-1));
  // Follows jumps and splits until it reaches instructions that test a byte or match, and lists
  // only those. The seen check adds each state at most once per step and also ends loops that
  // consume nothing, such as a repeated full wildcard.
  auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t start, std::size_t step) {
    stack.push_back(start);
    while (!stack.empty()) {
      std::uint32_t pc = stack.back();
      stack.pop_back();
      if (seen[pc] == step) continue;
      seen[pc] = step;
      const Instruction& inst = program[pc];
      if (inst.op == Instruction::Op::Jump) {
        stack.push_back(inst.first);
      } else if (inst.op == Instruction::Op::Split) {
        stack.push_back(inst.second);
        stack.push_back(inst.first);
      } else {
        list.push_back(pc);
      }
    }
  };
  add(current, 0, 0);
  // Once no state is live, no later byte can bring one back, so the scan stops early.
  for (std::size_t i = 0; i < text.size() && !current.empty(); ++i) {
    next.clear();
    const char byte = text[i];
    for (std::uint32_t pc : current) {
      const Instruction& inst = program[pc];
      // Match fails all three tests, so a state that reaches it before the text ends is dropped.
      // This makes the pattern cover the whole text and not just a beginning of it.
      bool step = (inst.op == Instruction::Op::Byte && inst.byte == byte) || inst.op == Instruction::Op::AnyByte ||
                  (inst.op == Instruction::Op::AnyByteExcept && inst.byte != byte);
      if (step) add(next, pc + 1, i + 1);
    }
    current.swap(next);
  }
  return std::any_of(current.begin(), current.end(),
                     [&](std::uint32_t pc) { return program[pc].op == Instruction::Op::Match; });
}

// Runs the compiled protocol against each special scheme instead of comparing text, so "http{s}?"
// and "*" count as special too.
bool UrlPatternCompiler::matches_special_scheme(const Component& protocol) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (protocol.matches(scheme)) return true;
  }
  return false;
}

namespace {

// ---- Constructor strings ----

enum Field { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kFieldCount };
using Init = std::array<std::optional<std::string>, kFieldCount>;

// Authority is a holding state after the slashes: it looks ahead for '@' to decide whether a user
// name or a hostname comes first, then rewinds. Init does the same for the ':' that ends a scheme.
enum class CState { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

// Init, Authority and Done have no field. change_state excludes exactly these three before it
// dereferences the result.
std::optional<Field> field_of(CState state) {
  switch (state) {
    case CState::Protocol: return kProtocol;
    case CState::Username: return kUsername;
    case CState::Password: return kPassword;
    case CState::Hostname: return kHostname;
    case CState::Port: return kPort;
    case CState::Pathname: return kPathname;
    case CState::Search: return kSearch;
    case CState::Hash: return kHash;
    default: return std::nullopt;
  }
}

Result<std::string> canonical_protocol(std::string_view value) { return url_canon::protocol(value); }

// Splits a constructor string into raw pattern text for each component. It walks the lenient
// tokens as a state machine and stores a component when its closing delimiter is met. Where the
// kind of component is known only later, it rewinds to the component's start and scans again in
// the right state.
class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(std::u32string input) : m_input(std::move(input)) {}
  Result<Init> run();

 private:
  const Token& safe_token(std::size_t index) const {
    // Lookahead past the end gives the End token, whose empty value matches no delimiter.
    return index < m_tokens.size() ? m_tokens[index] : m_tokens.back();
  }
  // Escaped and invalid characters count as well as plain ones, so a "\?" delimits the search just
  // as a literal character would. A ':' that begins a name is a Name token and does not count.
  bool is_non_special_pattern_char(std::size_t index, char32_t value) const {
    const Token& token = safe_token(index);
    if (token.value.size() != 1 || token.value[0] != value) return false;
    return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
           token.type == TokenType::InvalidChar;
  }
  bool is_protocol_suffix() const { return is_non_special_pattern_char(m_token_index, ':'); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(m_token_index + 1, '/') && is_non_special_pattern_char(m_token_index + 2, '/');
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(m_token_index, '@'); }
  bool is_password_prefix() const { return is_non_special_pattern_char(m_token_index, ':'); }
  bool is_port_prefix() const { return is_non_special_pattern_char(m_token_index, ':'); }
  bool is_pathname_start() const { return is_non_special_pattern_char(m_token_index, '/'); }
  // A bare '?' is tokenized as a modifier, so the token before it decides. After a name, regexp
  // group, '}' or '*' it is a modifier, as in "/:id?"; otherwise it starts the search, as in
  // "/path?q".
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(m_token_index, '?')) return true;
    if (m_tokens[m_token_index].value != U"?") return false;
    if (m_token_index == 0) return true;
    TokenType previous = safe_token(m_token_index - 1).type;
    return previous != TokenType::Name && previous != TokenType::Regexp && previous != TokenType::Close &&
           previous != TokenType::Asterisk;
  }
  bool is_hash_prefix() const { return is_non_special_pattern_char(m_token_index, '#'); }
  bool is_group_open() const { return m_tokens[m_token_index].type == TokenType::Open; }
  bool is_group_close() const { return m_tokens[m_token_index].type == TokenType::Close; }
  bool is_ipv6_open() const { return is_non_special_pattern_char(m_token_index, '['); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(m_token_index, ']'); }

  // Cuts the component out of the original input rather than joining token values, so escapes,
  // braces and ':' markers survive for the strict parse in compile. The current token is not
  // included.
  std::string make_component_string() const {
    const Token& token = m_tokens[m_token_index];
    const std::size_t start = safe_token(m_component_start).index;
    return encode_utf8(std::u32string_view(m_input).substr(start, token.index - start));
  }
  void rewind() {
    m_token_index = m_component_start;
    // With a zero increment the main loop looks at the first token again instead of stepping over
    // it.
    m_token_increment = 0;
  }
  void rewind_and_set_state(CState state) {
    rewind();
    m_state = state;
  }
  void change_state(CState new_state, std::size_t skip);
  Result<void> compute_protocol_matches_special_scheme();

  std::u32string m_input;
  std::vector<Token> m_tokens;
  Init m_result;
  std::size_t m_component_start = 0;
  std::size_t m_token_index = 0;
  std::size_t m_token_increment = 1;
  std::size_t m_group_depth = 0;
  int m_hostname_ipv6_bracket_depth = 0;
  bool m_protocol_matches_special_scheme = false;
  CState m_state = CState::Init;
};

// Stores the component that ends at the current token, fills in components that were passed over,
// and starts the next one skip tokens ahead. skip is 1 for a delimiter that is dropped, 3 for
// "://", and 0 when the delimiter belongs to the next component, as the '/' of a pathname does.
void ConstructorStringParser::change_state(CState new_state, std::size_t skip) {
  if (m_state != CState::Init && m_state != CState::Authority && m_state != CState::Done) {
    m_result[*field_of(m_state)] = make_component_string();
  }
  // Passed-over components become empty only when a later one is present. At the end of the input
  // they stay unset, which create turns into wildcards.
  if (m_state != CState::Init && new_state != CState::Done) {
    auto one_of = [](CState s, std::initializer_list<CState> states) {
      return std::find(states.begin(), states.end(), s) != states.end();
    };
    using S = CState;
    if (one_of(m_state, {S::Protocol, S::Authority, S::Username, S::Password}) &&
        one_of(new_state, {S::Port, S::Pathname, S::Search, S::Hash}) && !m_result[kHostname]) {
      m_result[kHostname] = "";
    }
    if (one_of(m_state, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port}) &&
        one_of(new_state, {S::Search, S::Hash}) && !m_result[kPathname]) {
      m_result[kPathname] = m_protocol_matches_special_scheme ? "/" : "";
    }
    if (one_of(m_state, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port, S::Pathname}) &&
        new_state == S::Hash && !m_result[kSearch]) {
      m_result[kSearch] = "";
    }
  }
  m_state = new_state;
  m_token_index += skip;
  m_component_start = m_token_index;
  m_token_increment = 0;
}

// Compiles the protocol text read so far. It has to run before change_state moves the component
// start, and its flag decides both the next state and the default pathname.
Result<void> ConstructorStringParser::compute_protocol_matches_special_scheme() {
  auto protocol = UrlPatternCompiler::compile(make_component_string(), canonical_protocol, kDefaultOptions);
  if (!protocol) return std::move(protocol).take_error();
  m_protocol_matches_special_scheme = UrlPatternCompiler::matches_special_scheme(*protocol);
  return {};
}

Result<Init> ConstructorStringParser::run() {
  auto tokens = tokenize(m_input, /*lenient=*/true);
  if (!tokens) return std::move(tokens).take_error();
  m_tokens = std::move(tokens).value();

  while (m_token_index < m_tokens.size()) {
    // Reset on each pass, because rewind and change_state set it to 0 to keep the position they
    // chose.
    m_token_increment = 1;
    if (m_tokens[m_token_index].type == TokenType::End) {
      if (m_state == CState::Init) {
        // No scheme: the text is relative, which a pattern without a base cannot use, but
        // its components are still read so the caller can say what is missing.
        rewind();
        if (is_hash_prefix()) change_state(CState::Hash, 1);
        else if (is_search_prefix()) change_state(CState::Search, 1);
        else change_state(CState::Pathname, 0);
        m_token_index += m_token_increment;
        continue;
      }
      if (m_state == CState::Authority) {
        // No '@': there is no user name or password.
        rewind_and_set_state(CState::Hostname);
        m_token_index += m_token_increment;
        continue;
      }
      change_state(CState::Done, 0);
      break;
    }
    if (is_group_open()) {
      // Component boundaries never fall inside "{...}".
      ++m_group_depth;
      m_token_index += m_token_increment;
      continue;
    }
    if (m_group_depth > 0) {
      // The closing brace itself goes on to the switch, where it matches no delimiter, and
      // scanning returns to normal after it.
      if (is_group_close()) {
        --m_group_depth;
      } else {
        m_token_index += m_token_increment;
        continue;
      }
    }
    switch (m_state) {
      case CState::Init:
        // The first ':' shows that there is a scheme. The scan goes back to the start so that the
        // Protocol state meets the same ':' and stores the text before it.
        if (is_protocol_suffix()) rewind_and_set_state(CState::Protocol);
        break;
      case CState::Protocol:
        if (is_protocol_suffix()) {
          if (auto computed = compute_protocol_matches_special_scheme(); !computed) {
            return std::move(computed).take_error();
          }
          CState next_state = CState::Pathname;
          std::size_t skip = 1;
          if (next_is_authority_slashes()) {
            next_state = CState::Authority;
            skip = 3;
          } else if (m_protocol_matches_special_scheme) {
            next_state = CState::Authority;
          }
          change_state(next_state, skip);
        }
        break;
      case CState::Authority:
        // Whichever comes first decides: '@' means that the text since the slashes starts with a
        // user name, and '/', '?' or '#' means that it was the host.
        if (is_identity_terminator()) {
          rewind_and_set_state(CState::Username);
        } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
          rewind_and_set_state(CState::Hostname);
        }
        break;
      case CState::Username:
        if (is_password_prefix()) change_state(CState::Password, 1);
        else if (is_identity_terminator()) change_state(CState::Hostname, 1);
        break;
      case CState::Password:
        if (is_identity_terminator()) change_state(CState::Hostname, 1);
        break;
      case CState::Hostname:
        // Colons inside brackets belong to the address. In "[::1]:8080" only the ':' after ']'
        // starts the port.
        if (is_ipv6_open()) ++m_hostname_ipv6_bracket_depth;
        else if (is_ipv6_close()) --m_hostname_ipv6_bracket_depth;
        else if (is_port_prefix() && m_hostname_ipv6_bracket_depth == 0) change_state(CState::Port, 1);
        else if (is_pathname_start()) change_state(CState::Pathname, 0);
        else if (is_search_prefix()) change_state(CState::Search, 1);
        else if (is_hash_prefix()) change_state(CState::Hash, 1);
        break;
      case CState::Port:
        if (is_pathname_start()) change_state(CState::Pathname, 0);
        else if (is_search_prefix()) change_state(CState::Search, 1);
        else if (is_hash_prefix()) change_state(CState::Hash, 1);
        break;
      case CState::Pathname:
        if (is_search_prefix()) change_state(CState::Search, 1);
        else if (is_hash_prefix()) change_state(CState::Hash, 1);
        break;
      case CState::Search:
        if (is_hash_prefix()) change_state(CState::Hash, 1);
        break;
      case CState::Hash:
      case CState::Done:
        break;
    }
    m_token_index += m_token_increment;
  }
  // A host without a port means the scheme's default port, not any port.
  if (m_result[kHostname] && !m_result[kPort]) m_result[kPort] = "";
  return m_result;
}

// Looks only at the opening characters: "[", "{[" or "\[". The pattern has not been parsed yet at
// this point, and the answer selects the encoder used to parse it.
bool hostname_pattern_is_ipv6(std::string_view pattern) {
  if (pattern.size() < 2) return false;
  return pattern[0] == '[' || ((pattern[0] == '{' || pattern[0] == '\\') && pattern[1] == '[');
}

Result<std::string> canonical_username(std::string_view value) { return url_canon::username(value); }
Result<std::string> canonical_password(std::string_view value) { return url_canon::password(value); }
// This function and the IPv6 one below share a signature, which lets create choose between them in
// a conditional expression.
Result<std::string> canonical_hostname(std::string_view value) { return url_canon::hostname(value); }
Result<std::string> canonical_ipv6_hostname(std::string_view value) { return url_canon::ipv6_hostname(value); }
Result<std::string> canonical_port(std::string_view value) { return url_canon::port(value); }
Result<std::string> canonical_pathname(std::string_view value) { return url_canon::pathname(value); }
Result<std::string> canonical_opaque_pathname(std::string_view value) { return url_canon::opaque_pathname(value); }
Result<std::string> canonical_search(std::string_view value) { return url_canon::search(value); }
Result<std::string> canonical_hash(std::string_view value) { return url_canon::hash(value); }

}  // namespace

Result<UrlPattern> UrlPatternCompiler::create(std::string_view constructor_string) {
  auto parsed = ConstructorStringParser(decode_utf8(constructor_string)).run();
  if (!parsed) return std::move(parsed).take_error();
  Init init = std::move(parsed).value();
  // Text without a scheme parses without a protocol field and is refused here.
  if (!init[kProtocol]) return make_error("a URL pattern needs a scheme, as in \"https://host\"");

  // The permission tables' reading: a path, query or fragment left out (or left empty, or
  // a bare "/") admits any.
  if (!init[kPathname] || init[kPathname]->empty() || *init[kPathname] == "/") init[kPathname] = "*";
  if (!init[kSearch] || init[kSearch]->empty()) init[kSearch] = "*";
  if (!init[kHash] || init[kHash]->empty()) init[kHash] = "*";

  std::string& protocol = *init[kProtocol];
  if (!protocol.empty() && protocol.back() == ':') protocol.pop_back();
  if (!init[kSearch]->empty() && init[kSearch]->front() == '?') init[kSearch]->erase(0, 1);
  if (!init[kHash]->empty() && init[kHash]->front() == '#') init[kHash]->erase(0, 1);
  // A missing user name or password matches anything, and so does a host or port that is missing
  // because the scheme has no authority.
  for (auto& field : init) {
    if (!field) field = "*";
  }
  if (is_special_scheme(protocol)) {
    auto port = default_port(protocol);
    if (port && *init[kPort] == std::to_string(*port)) init[kPort] = "";
  }

  UrlPattern pattern;
  pattern.m_source = std::string(constructor_string);
  // Holds the first error. Later build calls then return at once, so the sequence below needs only
  // one check at its end.
  std::optional<Error> failure;
  auto build = [&](const std::string& text, const EncodingCallback& encode, const Options& options, Component& into) {
    if (failure) return;
    auto compiled = compile(text, encode, options);
    if (!compiled) {
      failure = std::move(compiled).take_error();
      return;
    }
    into = std::move(compiled).value();
  };
  const std::string& hostname = *init[kHostname];
  build(*init[kProtocol], canonical_protocol, kDefaultOptions, pattern.m_protocol);
  build(*init[kUsername], canonical_username, kDefaultOptions, pattern.m_username);
  build(*init[kPassword], canonical_password, kDefaultOptions, pattern.m_password);
  // The encoder and the '.' delimiter are separate choices: IPv6 patterns change only the encoder.
  build(hostname, hostname_pattern_is_ipv6(hostname) ? canonical_ipv6_hostname : canonical_hostname, kHostnameOptions,
        pattern.m_hostname);
  build(*init[kPort], canonical_port, kDefaultOptions, pattern.m_port);
  // The protocol must be built before this line, since its automaton decides how the pathname is
  // read. The failure check comes first so that matches() does not run on a component without a
  // compiled program.
  if (!failure && matches_special_scheme(pattern.m_protocol)) {
    build(*init[kPathname], canonical_pathname, kPathnameOptions, pattern.m_pathname);
  } else {
    // For other schemes the path is opaque: '/' is neither a delimiter nor a prefix, so a name in
    // it can match across slashes.
    build(*init[kPathname], canonical_opaque_pathname, kDefaultOptions, pattern.m_pathname);
  }
  build(*init[kSearch], canonical_search, kDefaultOptions, pattern.m_search);
  build(*init[kHash], canonical_hash, kDefaultOptions, pattern.m_hash);
  if (failure) return std::move(*failure);
  return pattern;
}

// Adds the full pattern text to whatever error create reports, so the message names the input as
// well as the reason.
Result<UrlPattern> UrlPattern::parse(std::string_view constructor_string) {
  auto pattern = UrlPatternCompiler::create(constructor_string);
  if (!pattern) return make_error("invalid URL pattern \"" + std::string(constructor_string) + "\": " + pattern.error());
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  // All eight components must match, and the first mismatch ends the test. A missing host, port,
  // query or fragment is tested as the empty string, so an empty port pattern accepts a URL whose
  // port() has no value.
  return m_protocol.matches(url.scheme()) && m_username.matches(url.username()) &&
         m_password.matches(url.password()) && m_hostname.matches(url.host().value_or(std::string())) &&
         m_port.matches(url.port() ? std::to_string(*url.port()) : std::string()) &&
         m_pathname.matches(url.pathname()) && m_search.matches(url.query().value_or(std::string())) &&
         m_hash.matches(url.fragment().value_or(std::string()));
}

}  // namespace shellkit
