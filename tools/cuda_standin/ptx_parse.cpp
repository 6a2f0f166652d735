// PTX text -> syntax. Only the forms NVRTC emits for plain kernels are accepted;
// anything else is an error naming its line, never a silent skip.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ptx.hpp"

namespace cuda_standin {
namespace {

// Later stages work from tokens alone, so each one carries its source line for error messages. A
// default-built token is already the End marker that tokenize puts last.
struct Token {
  enum class Kind { Ident, Number, Punct, String, End } kind = Kind::End;
  std::string text;
  int line = 0;
};

// Dots, dollar and percent signs count as name characters, so `add.s32`, `%tid.x`, `$L__BB0_2` and
// `.reg` each arrive as one Ident. Opcodes thus keep their modifiers attached.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '%' || c == '.'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '%' || c == '.'; }

// Stops at the first character it cannot place and reports its line. On success the list ends with
// an End token, which Parser relies on: peek and next index the last element, so the list must not
// be empty.
bool tokenize(const char* s, std::vector<Token>& out, std::string& error) {
  int line = 1;
  while (*s) {
    char c = *s;
    if (c == '\n') { ++line; ++s; continue; }
    if (std::isspace(static_cast<unsigned char>(c))) { ++s; continue; }
    if (c == '/' && s[1] == '/') { while (*s && *s != '\n') ++s; continue; }
    if (c == '/' && s[1] == '*') {
      s += 2;
      // Newlines are still counted inside a block comment, or later errors would name too low a
      // line.
      while (*s && !(s[0] == '*' && s[1] == '/')) { if (*s == '\n') ++line; ++s; }
      if (*s) s += 2;
      continue;
    }
    Token t;
    t.line = line;
    if (c == '"') {
      const char* b = ++s;
      while (*s && *s != '"' && *s != '\n') ++s;
      if (*s != '"') { error = "line " + std::to_string(line) + ": unterminated string"; return false; }
      t.kind = Token::Kind::String;
      // The quotes are dropped here, so a string holding `;` has the same text as the punctuation;
      // only the kind tells them apart.
      t.text.assign(b, s);
      ++s;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      const char* b = s;
      // Letters are taken greedily as well, which keeps `0x1F`, `0f3F800000`, `16U` and `8.0`
      // whole. What the number means is decided later, by number, initializer or literal.
      while (*s && (std::isalnum(static_cast<unsigned char>(*s)) || *s == '.' || *s == '_')) {
        // exponent sign of a decimal float: 1.5e-3
        if ((*s == 'e' || *s == 'E') && (s[1] == '-' || s[1] == '+') && !(b[0] == '0' && (b[1] == 'x' || b[1] == 'X' || b[1] == 'f' || b[1] == 'F' || b[1] == 'd' || b[1] == 'D'))) s += 2;
        else ++s;
      }
      t.kind = Token::Kind::Number;
      t.text.assign(b, s);
    } else if (is_ident_start(c)) {
      const char* b = s;
      while (*s && is_ident_char(*s)) ++s;
      t.kind = Token::Kind::Ident;
      t.text.assign(b, s);
    } else if (std::strchr(";,[]{}()+-@!|:=<>", c)) {
      t.kind = Token::Kind::Punct;
      t.text.assign(1, c);
      ++s;
    } else {
      error = "line " + std::to_string(line) + ": unexpected character '" + std::string(1, c) + "'";
      return false;
    }
    out.push_back(std::move(t));
  }
  Token end;
  end.line = line;
  out.push_back(end);
  return true;
}

// Type names keep their leading dot because the tokenizer does. An unknown name gives Type::None,
// which the callers turn into an error quoting the name.
Type parse_type(const std::string& s) {
  static const struct { const char* n; Type t; } table[] = {
      {".b8", Type::B8},   {".b16", Type::B16}, {".b32", Type::B32}, {".b64", Type::B64}, {".u8", Type::U8},
      {".u16", Type::U16}, {".u32", Type::U32}, {".u64", Type::U64}, {".s8", Type::S8},   {".s16", Type::S16},
      {".s32", Type::S32}, {".s64", Type::S64}, {".f16", Type::F16}, {".f32", Type::F32}, {".f64", Type::F64},
      {".pred", Type::Pred}};
  for (const auto& e : table)
    if (s == e.n) return e.t;
  return Type::None;
}

// Recursive descent over the token list: a method starts with the cursor on the first token of its
// construct and leaves it just past the last. Errors are sticky rather than thrown: fail keeps the
// first message and moves the cursor to End, and loops test ok_ to unwind. Results are therefore
// appended only after an ok_ check where a half-built item could otherwise slip in.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  // Declarations are added to m as they are parsed, so after a false return m may still hold those
  // before the error. The error string is written only on failure.
  bool module(ModuleSyntax& m, std::string& error) {
    while (ok_ && peek().kind != Token::Kind::End) top_level(m);
    if (!ok_) error = error_;
    return ok_;
  }

 private:
  std::vector<Token> t_;
  // Index of the current token. It stays below t_.size(), since next does not move past End.
  std::size_t i_ = 0;
  bool ok_ = true;
  std::string error_;

  // Clamping to the last token makes any look-ahead beyond the end see End instead of reading
  // outside the vector.
  const Token& peek(std::size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  // The reference stays valid after the cursor moves, because t_ is not resized once the parser is
  // built.
  const Token& next() { const Token& t = t_[i_]; if (i_ + 1 < t_.size()) ++i_; return t; }
  // Quoted text must not match, or a string containing `}` would close a block.
  bool is(const char* text) const { return peek().text == text && peek().kind != Token::Kind::String; }
  void fail(const std::string& msg) {
    // The line is read before the cursor jumps to End; the other way round, messages would name
    // the last line of the text.
    if (ok_) { ok_ = false; error_ = "line " + std::to_string(peek().line) + ": " + msg; }
    i_ = t_.size() - 1;  // stop everything
  }
  // Does nothing after a failure, so callers can chain several calls without checking ok_ between
  // them.
  void expect(const char* text) {
    if (!ok_) return;
    if (!is(text)) fail(std::string("expected '") + text + "' but found '" + peek().text + "'");
    else next();
  }
  // Base 0 accepts `0x` hex and leading-zero octal, and parsing stops at the first character that
  // does not fit, so a `U` suffix is ignored. After a failure the result is 0 and ok_ is false.
  std::uint64_t number() {
    if (peek().kind != Token::Kind::Number) { fail("expected a number but found '" + peek().text + "'"); return 0; }
    return std::strtoull(next().text.c_str(), nullptr, 0);
  }
  std::string ident() {
    if (peek().kind != Token::Kind::Ident) { fail("expected a name but found '" + peek().text + "'"); return {}; }
    return next().text;
  }
  void skip_statement() { while (ok_ && !is(";") && peek().kind != Token::Kind::End) next(); expect(";"); }

  void top_level(ModuleSyntax& m) {
    const std::string& d = peek().text;
    if (d == ".version") {
      next();
      // The text is copied because number() would stop at the dot and lose the minor part. `8.3`
      // gives major 8 and minor 3; with no dot the minor is 0.
      std::string v = peek().text;
      number();
      m.version_major = std::atoi(v.c_str());
      auto dot = v.find('.');
      m.version_minor = dot == std::string::npos ? 0 : std::atoi(v.c_str() + dot + 1);
    } else if (d == ".target") {
      next();
      std::string t = ident();
      // Takes the digits after the underscore, so `sm_90` and `compute_90` both store 90.
      if (t.rfind("sm_", 0) == 0 || t.rfind("compute_", 0) == 0) m.target_sm = std::atoi(t.c_str() + t.find('_') + 1);
      else fail("unsupported target '" + t + "'");
      while (ok_ && is(",")) { next(); ident(); }  // texmode and debug modifiers
    } else if (d == ".address_size") {
      next();
      m.address_size = static_cast<int>(number());
    } else if (d == ".file" || d == ".section") {
      skip_statement_or_block();
    } else if (d == ".visible" || d == ".extern" || d == ".weak" || d == ".entry" || d == ".func" || d == ".global" ||
               d == ".const" || d == ".shared") {
      declaration(m);
    } else {
      fail("unsupported directive '" + d + "'");
    }
  }

  void skip_statement_or_block() {
    while (ok_ && !is(";") && !is("{")) next();
    if (is("{")) {
      int depth = 0;
      do {
        if (is("{")) ++depth;
        if (is("}")) --depth;
        next();
      } while (ok_ && depth > 0 && peek().kind != Token::Kind::End);
    } else {
      expect(";");
    }
  }

  // Linkage words may come in any order and number before the real declaration. Only `.extern` is
  // remembered, and only for variables.
  void declaration(ModuleSyntax& m) {
    bool is_extern = false;
    while (is(".visible") || is(".extern") || is(".weak")) { if (is(".extern")) is_extern = true; next(); }
    if (is(".entry") || is(".func")) { function(m); return; }
    VarDecl v;
    v.is_extern = is_extern;
    variable(v);
    if (ok_) m.vars.push_back(std::move(v));
  }

  // [.global|.const|.shared|.local] [.align N] .type name[dims] [= init];
  void variable(VarDecl& v) {
    const std::string sp = ident();
    if (sp == ".global") v.space = VarDecl::Space::Global;
    else if (sp == ".const") v.space = VarDecl::Space::Const;
    else if (sp == ".shared") v.space = VarDecl::Space::Shared;
    else if (sp == ".local") v.space = VarDecl::Space::Local;
    else { fail("unsupported state space '" + sp + "'"); return; }
    if (is(".align")) { next(); v.align = static_cast<std::uint32_t>(number()); }
    const std::string ty = ident();
    v.type = parse_type(ty);
    // parse_type also knows `.pred`, which is valid for registers but refused for variables in
    // memory.
    if (v.type == Type::None || v.type == Type::Pred) { fail("unsupported variable type '" + ty + "'"); return; }
    v.name = ident();
    v.count = 1;
    // Dimensions are flattened into one element count: `[16][16]` gives 256. An empty `[]` marks
    // the variable unsized with count 0, so the length check in initializer rejects any values for
    // it.
    while (ok_ && is("[")) {
      next();
      if (is("]")) { v.unsized = true; v.count = 0; next(); continue; }
      v.count *= number();
      expect("]");
    }
    if (is("=")) {
      next();
      initializer(v);
    }
    expect(";");
  }

  // Stores the values as raw bytes, element after element, in v.init. Names and strings are
  // refused; only numbers are accepted.
  void initializer(VarDecl& v) {
    const std::size_t elem = type_size(v.type);
    auto one = [&] {
      bool neg = false;
      if (is("-")) { neg = true; next(); }
      if (peek().kind != Token::Kind::Number) { fail("unsupported initializer '" + peek().text + "'"); return; }
      std::string s = next().text;
      std::uint64_t bits = 0;
      // In the `0f` form the digits are the IEEE bit pattern itself, not a value: `0f3F800000`
      // gives 0x3F800000, which is 1.0.
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'f' || s[1] == 'F') && v.type == Type::F32) bits = std::strtoull(s.c_str() + 2, nullptr, 16);
      else if (s.size() > 2 && s[0] == '0' && (s[1] == 'd' || s[1] == 'D') && v.type == Type::F64) bits = std::strtoull(s.c_str() + 2, nullptr, 16);
      else if (v.type == Type::F32) { float f = static_cast<float>(std::strtod(s.c_str(), nullptr)); if (neg) f = -f; std::memcpy(&bits, &f, 4); neg = false; }
      else if (v.type == Type::F64) { double f = std::strtod(s.c_str(), nullptr); if (neg) f = -f; std::memcpy(&bits, &f, 8); neg = false; }
      else bits = std::strtoull(s.c_str(), nullptr, 0);
      if (neg) bits = ~bits + 1;
      // Bytes go out lowest first and only as many as the element holds: 258 in a `.u32` becomes
      // 02 01 00 00, and an integer -1 in a `.b8` becomes FF.
      for (std::size_t k = 0; k < elem; ++k) v.init.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    };
    if (is("{")) {
      // Braces are only counted and the values run on in order, so `{{1,2},{3,4}}` fills four
      // consecutive elements.
      int depth = 0;
      do {
        if (is("{")) { ++depth; next(); continue; }
        if (is("}")) { --depth; next(); continue; }
        if (is(",")) { next(); continue; }
        one();
      } while (ok_ && depth > 0);
    } else {
      one();
    }
    if (v.init.size() > v.count * elem) fail("initializer longer than '" + v.name + "'");
    // Trailing elements without a value become zero: four `.u32` with two values given make 16
    // bytes, the last eight of them zero.
    v.init.resize(v.count * elem, 0);
  }

  // Handles both `.entry` and `.func`: name, parameter list, directives, then body. The function
  // joins the module only once its whole body has parsed.
  void function(ModuleSyntax& m) {
    FunctionSyntax f;
    f.is_entry = is(".entry");
    f.line = peek().line;
    next();
    // A parenthesis straight after `.func` opens a return value, because the parameter list comes
    // after the name.
    if (!f.is_entry && is("(")) { fail("device functions with return values are not supported"); return; }
    f.name = ident();
    if (is("(")) {
      next();
      while (ok_ && !is(")")) {
        expect(".param");
        ParamDecl p;
        if (is(".align")) { next(); p.align = static_cast<std::uint32_t>(number()); }
        const std::string ty = ident();
        p.type = parse_type(ty);
        if (p.type == Type::None || p.type == Type::Pred) { fail("unsupported parameter type '" + ty + "'"); return; }
        while (ok_ && (is(".ptr") || is(".global") || is(".shared") || is(".const") || is(".local") || is(".align"))) {
          if (is(".align")) { next(); p.align = static_cast<std::uint32_t>(number()); }
          else next();
        }
        p.name = ident();
        while (ok_ && is("[")) { next(); p.count *= number(); expect("]"); }
        f.params.push_back(std::move(p));
        // With the comma absent and no `)` next, the loop comes round and expect(".param") reports
        // the error.
        if (is(",")) next();
      }
      expect(")");
    }
    // performance directives (.maxntid 256, 1, 1 / .reqntid / .minnctapersm / .maxnreg ...)
    while (ok_ && peek().kind == Token::Kind::Ident && peek().text[0] == '.' && !is(".noreturn")) {
      const std::string d = next().text;
      if (d != ".maxntid" && d != ".reqntid" && d != ".minnctapersm" && d != ".maxnreg" && d != ".maxnctapersm" &&
          d != ".pragma") { fail("unsupported function directive '" + d + "'"); return; }
      if (d == ".pragma") { if (peek().kind == Token::Kind::String) next(); expect(";"); continue; }
      // The limits are read to get past them; their values are not stored in the FunctionSyntax.
      number();
      while (ok_ && is(",")) { next(); number(); }
    }
    if (is(";")) { fail("function declarations without a body are not supported ('" + f.name + "')"); return; }
    expect("{");
    body(f);
    if (ok_) m.functions.push_back(std::move(f));
  }

  // Starts just after the opening brace, hence depth 1. Inner blocks are flattened: their
  // registers, variables and statements all go into the lists of the one function.
  void body(FunctionSyntax& f) {
    int depth = 1;
    while (ok_ && depth > 0) {
      if (peek().kind == Token::Kind::End) { fail("unterminated function body"); return; }
      if (is("{")) { ++depth; next(); continue; }
      if (is("}")) { --depth; next(); continue; }
      if (is(".reg")) { regs(f); continue; }
      if (is(".local") || is(".shared")) {
        VarDecl v;
        variable(v);
        if (ok_) f.vars.push_back(std::move(v));
        continue;
      }
      if (is(".pragma") || is(".loc") || is(".file")) { skip_statement(); continue; }
      // Needs a second token of look-ahead, since a label and an opcode both start as a plain
      // name. The label is kept in the same list as the statements, so its position marks the jump
      // target.
      if (peek().kind == Token::Kind::Ident && peek(1).text == ":" && peek().text[0] != '%') {
        BodyItem item;
        item.is_label = true;
        item.label = next().text;
        next();
        f.body.push_back(std::move(item));
        continue;
      }
      BodyItem item;
      instruction(item.stmt);
      if (ok_) f.body.push_back(std::move(item));
    }
  }

  // A range stays one entry: `.reg .b32 %r<5>;` gives a RegDecl named `%r` with count 5. Names
  // separated by commas share the type but get an entry each.
  void regs(FunctionSyntax& f) {
    next();  // .reg
    const std::string ty = ident();
    Type t = parse_type(ty);
    if (t == Type::None) { fail("unsupported register type '" + ty + "'"); return; }
    while (ok_) {
      RegDecl r;
      r.type = t;
      r.name = ident();
      if (is("<")) { next(); r.count = static_cast<int>(number()); expect(">"); }
      f.regs.push_back(std::move(r));
      if (is(",")) { next(); continue; }
      break;
    }
    expect(";");
  }

  // `@!%p1 bra $L__BB0_2;` yields guard `%p1` with guard_negated set, opcode `bra` and one
  // operand. Parenthesised operands, as in calls, are not accepted by operand and end in an error.
  void instruction(Statement& s) {
    s.line = peek().line;
    if (is("@")) {
      next();
      if (is("!")) { s.guard_negated = true; next(); }
      s.guard = ident();
    }
    s.opcode = ident();
    if (!ok_) return;
    while (ok_ && !is(";")) {
      Operand op;
      operand(op);
      s.operands.push_back(std::move(op));
      if (is(",")) next();
      else if (!is(";")) { fail("unexpected '" + peek().text + "' in '" + s.opcode + "'"); return; }
    }
    expect(";");
  }

  // The cursor must be on a Number token; the caller has already consumed any minus sign and
  // passes it as neg.
  void literal(Operand& op, bool neg) {
    std::string s = next().text;
    // The exact length, two prefix characters plus eight hex digits, selects the 32-bit pattern;
    // the 64-bit form needs 18 characters.
    if (s.size() == 10 && s[0] == '0' && (s[1] == 'f' || s[1] == 'F')) {
      op.kind = Operand::Kind::Float32Bits;
      op.ival = static_cast<std::int64_t>(std::strtoull(s.c_str() + 2, nullptr, 16));
      // Negating a bit pattern means flipping the sign bit: 0x3F800000 becomes 0xBF800000, or
      // -1.0. Arithmetic negation would give another number.
      if (neg) op.ival ^= 0x80000000ll;
    } else if (s.size() == 18 && s[0] == '0' && (s[1] == 'd' || s[1] == 'D')) {
      op.kind = Operand::Kind::Float64Bits;
      op.ival = static_cast<std::int64_t>(std::strtoull(s.c_str() + 2, nullptr, 16));
      if (neg) op.ival = static_cast<std::int64_t>(static_cast<std::uint64_t>(op.ival) ^ 0x8000000000000000ull);
    } else if (s.find_first_of(".eE") != std::string::npos && !(s.size() > 1 && (s[1] == 'x' || s[1] == 'X'))) {
      op.kind = Operand::Kind::Decimal;
      op.dval = std::strtod(s.c_str(), nullptr);
      if (neg) op.dval = -op.dval;
    } else {
      op.kind = Operand::Kind::Int;
      std::string digits = s;
      if (!digits.empty() && (digits.back() == 'U' || digits.back() == 'u')) digits.pop_back();
      std::uint64_t v = std::strtoull(digits.c_str(), nullptr, 0);
      // Negation is done in unsigned arithmetic, where wrapping is defined, so even
      // 9223372036854775808 turns into the lowest int64 value.
      op.ival = static_cast<std::int64_t>(neg ? ~v + 1 : v);
    }
  }

  void operand(Operand& op) {
    if (is("[")) {
      next();
      op.kind = Operand::Kind::Address;
      if (peek().kind == Token::Kind::Number) {
        literal(op, false);
        // literal has set the kind to that of the number, so it is put back. An absolute address
        // is thus an Address with its value in ival and no name read.
        op.kind = Operand::Kind::Address;
        expect("]");
        return;
      }
      op.name = ident();
      if (is("+")) {
        next();
        bool neg = false;
        // A negative displacement may be written `[%rd1+-8]` or `[%rd1-8]`; both forms end with
        // ival -8.
        if (is("-")) { neg = true; next(); }
        std::uint64_t v = number();
        op.ival = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
      } else if (is("-")) {
        next();
        op.ival = -static_cast<std::int64_t>(number());
      }
      expect("]");
      return;
    }
    if (is("{")) {
      next();
      op.kind = Operand::Kind::Vector;
      while (ok_ && !is("}")) {
        Operand e;
        // Elements are parsed by the same method, so `{%f1, %f2}` gives two Name operands inside
        // one Vector.
        operand(e);
        op.elems.push_back(std::move(e));
        if (is(",")) next();
      }
      expect("}");
      return;
    }
    if (is("!")) { next(); op.negated = true; }
    if (is("-")) {
      next();
      if (peek().kind != Token::Kind::Number) { fail("unsupported operand '-" + peek().text + "'"); return; }
      literal(op, true);
      return;
    }
    if (peek().kind == Token::Kind::Number) { literal(op, false); return; }
    if (is("_")) { next(); op.kind = Operand::Kind::Sink; return; }
    op.kind = Operand::Kind::Name;
    op.name = ident();
    if (op.name == "_") op.kind = Operand::Kind::Sink;
    // `%p1|%p2` names two destination predicates, as setp can write; the second goes into pair.
    if (is("|")) { next(); op.pair = ident(); }
    if (is("+")) {  // symbol+offset used as an address value (mov.u64 %rd, sym+8)
      next();
      op.ival = static_cast<std::int64_t>(number());
    }
  }
};

}  // namespace

// Size in bytes of one element. Predicates count as one byte, and None gives 0.
std::size_t type_size(Type t) {
  switch (t) {
    case Type::B8: case Type::U8: case Type::S8: return 1;
    case Type::B16: case Type::U16: case Type::S16: case Type::F16: return 2;
    case Type::B32: case Type::U32: case Type::S32: case Type::F32: return 4;
    case Type::B64: case Type::U64: case Type::S64: case Type::F64: return 8;
    case Type::Pred: return 1;
    case Type::None: return 0;
  }
  return 0;
}

// Tokenizes the whole text first, so a bad character anywhere is reported before out is touched.
bool parse_ptx(const char* text, ModuleSyntax& out, std::string& error) {
  std::vector<Token> toks;
  if (!tokenize(text, toks, error)) return false;
  Parser p(std::move(toks));
  return p.module(out, error);
}

}  // namespace cuda_standin
