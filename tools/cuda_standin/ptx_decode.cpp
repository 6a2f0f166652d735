// Parsed PTX -> pre-decoded kernels. Every instruction is checked against the
// supported set here, once, so that execution never meets an unknown form: a module
// with anything else is refused with a message naming the instruction.
#include <cfenv>
#include <cstring>
#include <map>
#include <unordered_map>

#include "ptx.hpp"
#include "ptx_ops.hpp"

namespace cuda_standin {

using ops::Space;

namespace {

// F16 counts as a float here although no arithmetic handler is picked for it. An f16 instruction
// therefore goes down the float paths below and is refused there instead of being mistaken for an
// integer one.
bool is_float(Type t) { return t == Type::F32 || t == Type::F64 || t == Type::F16; }
bool is_signed(Type t) { return t == Type::S8 || t == Type::S16 || t == Type::S32 || t == Type::S64; }

// An opcode broken at its dots. split() sorts each suffix into a field without judging whether it
// suits the instruction; the do_* methods of KernelDecoder decide which fields they accept. A
// field at its default means the suffix was absent.
struct Mods {
  std::string base;
  // Type suffixes in the order written. The order matters for cvt, where the first is the
  // destination type and the second the source type.
  std::vector<Type> types;
  bool has_space = false;
  std::string space;
  unsigned vec = 1;
  int rnd = 0;        // 0 none, 1 rn, 2 rz, 3 rm, 4 rp
  int irnd = 0;       // 0 none, 1 rni, 2 rzi, 3 rmi, 4 rpi
  // lo and hi select the half of a product. For setp the same suffixes are compares, so split()
  // leaves these two flags false there.
  bool ftz = false, sat = false, approx = false, full = false, wide = false, lo = false, hi = false;
  bool to = false, left = false, right = false, wrap = false, clamp = false;
  bool has_cmp = false;
  ops::Cmp cmp = ops::Cmp::Eq;
  int boolop = 0;     // 1 and, 2 or, 3 xor
  // Index into the tests table in split(), with -1 for no test. Zero cannot mean absent because it
  // stands for finite.
  int testp = -1;
  // Suffixes that split() did not recognise. KernelDecoder::only() turns a leftover entry into a
  // refusal, so a suffix must not be dropped silently unless it is listed among the hints.
  std::vector<std::string> other;
};

// Returns Type::None for anything that is not a type suffix. split() relies on that to tell types
// from other modifiers, so an unknown word is not an error at this point.
Type type_of(const std::string& s) {
  static const std::map<std::string, Type> m = {
      {"b8", Type::B8},   {"b16", Type::B16}, {"b32", Type::B32}, {"b64", Type::B64}, {"u8", Type::U8},   {"u16", Type::U16},
      {"u32", Type::U32}, {"u64", Type::U64}, {"s8", Type::S8},   {"s16", Type::S16}, {"s32", Type::S32}, {"s64", Type::S64},
      {"f16", Type::F16}, {"f32", Type::F32}, {"f64", Type::F64}, {"pred", Type::Pred}};
  auto it = m.find(s);
  return it == m.end() ? Type::None : it->second;
}

// Walks the suffixes from left to right and takes the first rule that matches. For example
// cvt.rzi.s32.f32 gives base cvt, irnd 2 and types S32 then F32. An opcode without dots leaves the
// loop unentered, and the whole string becomes the base.
Mods split(const std::string& opcode) {
  Mods m;
  std::size_t p = opcode.find('.');
  m.base = opcode.substr(0, p);
  while (p != std::string::npos) {
    std::size_t q = opcode.find('.', p + 1);
    // The last suffix has no dot after it, so q is npos and the length must be npos as well. The
    // subtraction is meant for an inner suffix, which ends just before the next dot.
    std::string part = opcode.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
    p = q;
    static const std::map<std::string, ops::Cmp> cmps = {
        {"eq", ops::Cmp::Eq},   {"ne", ops::Cmp::Ne},   {"lt", ops::Cmp::Lt},   {"le", ops::Cmp::Le},   {"gt", ops::Cmp::Gt},
        {"ge", ops::Cmp::Ge},   {"lo", ops::Cmp::Lt},   {"ls", ops::Cmp::Le},   {"hi", ops::Cmp::Gt},   {"hs", ops::Cmp::Ge},
        {"equ", ops::Cmp::Equ}, {"neu", ops::Cmp::Neu}, {"ltu", ops::Cmp::Ltu}, {"leu", ops::Cmp::Leu}, {"gtu", ops::Cmp::Gtu},
        {"geu", ops::Cmp::Geu}, {"num", ops::Cmp::Num}, {"nan", ops::Cmp::Nan}};
    static const std::map<std::string, int> tests = {{"finite", 0}, {"infinite", 1}, {"number", 2}, {"notanumber", 3}, {"normal", 4}, {"subnormal", 5}};
    if (Type t = type_of(part); t != Type::None) { m.types.push_back(t); continue; }
    if (part == "global" || part == "shared" || part == "local" || part == "param" || part == "const") { m.has_space = true; m.space = part; continue; }
    if (part == "v2") { m.vec = 2; continue; }
    if (part == "v4") { m.vec = 4; continue; }
    if (part == "rn") { m.rnd = 1; continue; }
    if (part == "rz") { m.rnd = 2; continue; }
    if (part == "rm") { m.rnd = 3; continue; }
    if (part == "rp") { m.rnd = 4; continue; }
    if (part == "rni") { m.irnd = 1; continue; }
    if (part == "rzi") { m.irnd = 2; continue; }
    if (part == "rmi") { m.irnd = 3; continue; }
    if (part == "rpi") { m.irnd = 4; continue; }
    if (part == "ftz") { m.ftz = true; continue; }
    if (part == "sat") { m.sat = true; continue; }
    if (part == "approx") { m.approx = true; continue; }
    if (part == "full") { m.full = true; continue; }
    if (part == "wide") { m.wide = true; continue; }
    if (part == "lo") {  // both a compare (unsigned <) and the low half of a product
      if (m.base == "setp") { m.has_cmp = true; m.cmp = ops::Cmp::Lt; } else m.lo = true;
      continue;
    }
    if (part == "hi") {
      if (m.base == "setp") { m.has_cmp = true; m.cmp = ops::Cmp::Gt; } else m.hi = true;
      continue;
    }
    if (part == "to") { m.to = true; continue; }
    if (part == "l") { m.left = true; continue; }
    if (part == "r") { m.right = true; continue; }
    if (part == "wrap") { m.wrap = true; continue; }
    if (part == "clamp") { m.clamp = true; continue; }
    if (m.base == "setp" || m.base == "set") {
      // The has_cmp test lets one compare through. A second one falls on to the leftover list and
      // makes the instruction refused instead of replacing the first.
      if (auto it = cmps.find(part); it != cmps.end() && !m.has_cmp) { m.has_cmp = true; m.cmp = it->second; continue; }
      if (part == "and") { m.boolop = 1; continue; }
      if (part == "or") { m.boolop = 2; continue; }
      if (part == "xor") { m.boolop = 3; continue; }
    }
    if (m.base == "testp") {
      if (auto it = tests.find(part); it != tests.end()) { m.testp = it->second; continue; }
    }
    // cache and ordering hints carry no meaning for a sequentially consistent interpreter
    if (part == "nc" || part == "ca" || part == "cg" || part == "cs" || part == "lu" || part == "cv" || part == "wb" ||
        part == "wt" || part == "uni" || part == "volatile" || part == "relaxed" || part == "weak" || part == "cta" ||
        part == "gpu" || part == "sys" || part == "aligned" || part == "sync" || part == "acquire" || part == "release" ||
        part == "sc" || part == "acq_rel" || part == "gl")
      continue;
    // Reached only when no rule above claimed the suffix, which is what lets only() name the
    // instruction as unsupported later.
    m.other.push_back(part);
  }
  return m;
}

// ---- handler pickers -------------------------------------------------------------------
template <template <class> class Op>
Handler int_bin(Type t) {
  switch (t) {
    case Type::S16: return &ops::bin<std::int16_t, Op>;
    case Type::U16: case Type::B16: return &ops::bin<std::uint16_t, Op>;
    case Type::S32: return &ops::bin<std::int32_t, Op>;
    case Type::U32: case Type::B32: return &ops::bin<std::uint32_t, Op>;
    case Type::S64: return &ops::bin<std::int64_t, Op>;
    case Type::U64: case Type::B64: return &ops::bin<std::uint64_t, Op>;
    default: return nullptr;
  }
}
// Does the same job as int_bin for handlers that are function templates themselves. A function
// template cannot be passed as a template argument, so the name is pasted in by the macro, which
// expands to a lambda to be called at once with the type.
#define INT_PICK(fn)                                                        \
  [](Type t) -> Handler {                                                   \
    switch (t) {                                                            \
      case Type::S16: return &ops::fn<std::int16_t>;                        \
      case Type::U16: case Type::B16: return &ops::fn<std::uint16_t>;       \
      case Type::S32: return &ops::fn<std::int32_t>;                        \
      case Type::U32: case Type::B32: return &ops::fn<std::uint32_t>;       \
      case Type::S64: return &ops::fn<std::int64_t>;                        \
      case Type::U64: case Type::B64: return &ops::fn<std::uint64_t>;       \
      default: return nullptr;                                              \
    }                                                                       \
  }

template <template <class> class Op>
Handler float_bin(Type t, bool ftz, bool sat, bool directed) {
  // The argument carries only its type: pick(float{}) makes F float in every branch. Its value is
  // not used.
  auto pick = [&](auto tag) -> Handler {
    using F = decltype(tag);
    if (ftz) {
      if (sat) return directed ? &ops::fbin<F, Op, true, true, true> : &ops::fbin<F, Op, true, true, false>;
      return directed ? &ops::fbin<F, Op, true, false, true> : &ops::fbin<F, Op, true, false, false>;
    }
    if (sat) return directed ? &ops::fbin<F, Op, false, true, true> : &ops::fbin<F, Op, false, true, false>;
    return directed ? &ops::fbin<F, Op, false, false, true> : &ops::fbin<F, Op, false, false, false>;
  };
  if (t == Type::F32) return pick(float{});
  if (t == Type::F64) return pick(double{});
  return nullptr;
}
// Selects like float_bin, but over ffma, which has no Op parameter because the operation is fixed.
Handler float_fma(Type t, bool ftz, bool sat, bool directed) {
  auto pick = [&](auto tag) -> Handler {
    using F = decltype(tag);
    if (ftz) {
      if (sat) return directed ? &ops::ffma<F, true, true, true> : &ops::ffma<F, true, true, false>;
      return directed ? &ops::ffma<F, true, false, true> : &ops::ffma<F, true, false, false>;
    }
    if (sat) return directed ? &ops::ffma<F, false, true, true> : &ops::ffma<F, false, true, false>;
    return directed ? &ops::ffma<F, false, false, true> : &ops::ffma<F, false, false, false>;
  };
  if (t == Type::F32) return pick(float{});
  if (t == Type::F64) return pick(double{});
  return nullptr;
}
template <ops::FUn K>
Handler float_un(Type t, bool ftz, bool directed) {
  if (t == Type::F32) {
    if (ftz) return directed ? &ops::fun<float, K, true, true> : &ops::fun<float, K, true, false>;
    return directed ? &ops::fun<float, K, false, true> : &ops::fun<float, K, false, false>;
  }
  if (t == Type::F64) return directed ? &ops::fun<double, K, false, true> : &ops::fun<double, K, false, false>;
  return nullptr;
}

template <class T, bool Ftz>
Handler setp_for(ops::Cmp c) {
  switch (c) {
#define C(x) case ops::Cmp::x: return &ops::setp<T, ops::Cmp::x, Ftz>;
    C(Eq) C(Ne) C(Lt) C(Le) C(Gt) C(Ge) C(Equ) C(Neu) C(Ltu) C(Leu) C(Gtu) C(Geu) C(Num) C(Nan)
#undef C
  }
  return nullptr;
}
Handler setp_pick(Type t, ops::Cmp c, bool ftz) {
  // Depends on the declaration order of ops::Cmp: Equ and everything after it are taken as the
  // compares that concern NaN. These have no meaning for integers, so setp.ltu.s32 is refused. A
  // new ordered compare must be declared before Equ.
  const bool unordered = c >= ops::Cmp::Equ;
  if (!is_float(t) && unordered) return nullptr;
  switch (t) {
    case Type::S16: return setp_for<std::int16_t, false>(c);
    case Type::U16: case Type::B16: return setp_for<std::uint16_t, false>(c);
    case Type::S32: return setp_for<std::int32_t, false>(c);
    case Type::U32: case Type::B32: return setp_for<std::uint32_t, false>(c);
    case Type::S64: return setp_for<std::int64_t, false>(c);
    case Type::U64: case Type::B64: return setp_for<std::uint64_t, false>(c);
    case Type::F32: return ftz ? setp_for<float, true>(c) : setp_for<float, false>(c);
    case Type::F64: return setp_for<double, false>(c);
    default: return nullptr;
  }
}

template <Space S>
Handler ld_pick(unsigned size, bool sgn, unsigned n) {
#define L(SZ, N)                                                                  \
  if (size == SZ && n == N) return sgn ? &ops::ld<S, SZ, true, N> : &ops::ld<S, SZ, false, N>;
  L(1, 1) L(2, 1) L(4, 1) L(8, 1) L(1, 2) L(2, 2) L(4, 2) L(8, 2) L(1, 4) L(2, 4) L(4, 4)
#undef L
  return nullptr;
}
template <Space S>
Handler st_pick(unsigned size, unsigned n) {
#define L(SZ, N) if (size == SZ && n == N) return &ops::st<S, SZ, N>;
  L(1, 1) L(2, 1) L(4, 1) L(8, 1) L(1, 2) L(2, 2) L(4, 2) L(8, 2) L(1, 4) L(2, 4) L(4, 4)
#undef L
  return nullptr;
}
Handler ld_any(Space s, unsigned size, bool sgn, unsigned n) {
  switch (s) {
    case Space::Global: return ld_pick<Space::Global>(size, sgn, n);
    case Space::Shared: return ld_pick<Space::Shared>(size, sgn, n);
    case Space::Local: return ld_pick<Space::Local>(size, sgn, n);
    case Space::Param: return ld_pick<Space::Param>(size, sgn, n);
    case Space::Generic: return ld_pick<Space::Generic>(size, sgn, n);
  }
  return nullptr;
}
// Parameter space has no store handler: a kernel's parameters are read-only, and nullptr makes
// do_mem refuse the instruction.
Handler st_any(Space s, unsigned size, unsigned n) {
  switch (s) {
    case Space::Global: return st_pick<Space::Global>(size, n);
    case Space::Shared: return st_pick<Space::Shared>(size, n);
    case Space::Local: return st_pick<Space::Local>(size, n);
    case Space::Generic: return st_pick<Space::Generic>(size, n);
    case Space::Param: return nullptr;
  }
  return nullptr;
}

// Converts the rounding code in Mods::rnd to the host's <cfenv> constant. Codes 0 and 1, no suffix
// and rn, both give 0; they also leave the directed flag false in the callers, which test for rnd
// >= 2.
int fe_mode(int rnd) {
  switch (rnd) {
    case 2: return FE_TOWARDZERO;
    case 3: return FE_DOWNWARD;
    case 4: return FE_UPWARD;
    default: return 0;
  }
}

// ---- the decoder of one kernel ---------------------------------------------------------
struct SymbolInfo {
  enum class Kind { Global, Shared, Local, Param } kind;
  std::uint64_t value;  // address in its own space
};

// Decodes one function into one Kernel. Each register, special value and constant gets an index
// into a single slot array, so an instruction only carries slot numbers. Make one object per
// kernel and call run() once, as the tables and the error flag are not reset. The syntax trees,
// the kernel and the error string are held by reference and must outlive the decoder.
class KernelDecoder {
 public:
  KernelDecoder(const ModuleSyntax& mod, const FunctionSyntax& fn, const std::map<std::string, std::uint64_t>& globals,
                Kernel& k, std::string& error)
      : mod_(mod), fn_(fn), k_(k), error_(error) {
    // Globals go in first. Later entries for parameters, shared and body variables are assigned
    // into the same map, so one with the same name replaces the global.
    for (const auto& [name, addr] : globals) symbols_[name] = {SymbolInfo::Kind::Global, addr};
  }

  // The order of the steps matters. Slots and variable addresses must be fixed before the first
  // instruction refers to them, branch targets can be filled in only after all labels are known,
  // and the constants are copied out last because decoding keeps adding to them. On false the
  // kernel is only partly filled and should be discarded, as decode_module does.
  bool run() {
    k_.name = fn_.name;
    // registers
    std::uint32_t slot = 0;
    for (const RegDecl& r : fn_.regs) {
      // A negative count marks a single register used under its plain name. Otherwise the name is
      // a prefix: a count of 3 declares the prefix followed by 0, 1 and 2.
      if (r.count < 0) regs_[r.name] = {slot++, r.type};
      else for (int i = 0; i < r.count; ++i) regs_[r.name + std::to_string(i)] = {slot++, r.type};
    }
    // One slot takes all discarded results, so handlers can write their destination without
    // testing whether there is one.
    sink_ = slot++;
    k_.special_base = slot;
    slot += kSpecialCount;
    k_.const_base = slot;
    next_const_ = slot;
    // parameters
    std::uint32_t off = 0;
    for (const ParamDecl& p : fn_.params) {
      const std::uint32_t elem = static_cast<std::uint32_t>(type_size(p.type));
      const std::uint32_t align = p.align ? p.align : elem;
      // Rounds up to the alignment, which is the element size unless declared otherwise. A u32
      // followed by a u64 gets offsets 0 and 8, and param_bytes becomes 16; the padding belongs to
      // no parameter's size.
      off = (off + align - 1) / align * align;
      const std::uint32_t size = static_cast<std::uint32_t>(elem * p.count);
      symbols_[p.name] = {SymbolInfo::Kind::Param, off};
      k_.param_offsets.push_back(off);
      k_.param_sizes.push_back(size);
      off += size;
    }
    k_.param_bytes = off;
    // shared memory: module-scope static arrays, then the body's, then the dynamic ones
    std::uint32_t shared = 0;
    // Appends one array at the next aligned offset. It is used for module-scope and body arrays
    // alike, so both kinds share one running offset and cannot overlap.
    auto place_shared = [&](const VarDecl& v) {
      const std::uint32_t align = v.align ? v.align : static_cast<std::uint32_t>(type_size(v.type));
      shared = (shared + align - 1) / align * align;
      symbols_[v.name] = {SymbolInfo::Kind::Shared, shared};
      shared += static_cast<std::uint32_t>(type_size(v.type) * v.count);
    };
    for (const VarDecl& v : mod_.vars) if (v.space == VarDecl::Space::Shared && !v.is_extern) place_shared(v);
    std::uint32_t local = 0;
    for (const VarDecl& v : fn_.vars) {
      if (v.space == VarDecl::Space::Shared) {
        if (v.is_extern || v.unsized) return fail(fn_.line, "dynamic shared memory must be declared at module scope");
        place_shared(v);
      } else {
        const std::uint32_t align = v.align ? v.align : static_cast<std::uint32_t>(type_size(v.type));
        local = (local + align - 1) / align * align;
        symbols_[v.name] = {SymbolInfo::Kind::Local, local};
        local += static_cast<std::uint32_t>(type_size(v.type) * v.count);
      }
    }
    // The dynamic part starts on a 16-byte boundary after the static arrays; 20 static bytes give
    // 32. This must come after the loop over the body's variables, which can still enlarge the
    // static part.
    k_.static_shared = (shared + 15) / 16 * 16;
    for (const VarDecl& v : mod_.vars)
      if (v.space == VarDecl::Space::Shared && v.is_extern) symbols_[v.name] = {SymbolInfo::Kind::Shared, k_.static_shared};
    k_.local_bytes = local;
    // instructions
    for (const BodyItem& item : fn_.body) {
      // A label takes no instruction of its own; it records the index of the next one. A label at
      // the very end of the body therefore points at the ret appended below.
      if (item.is_label) { labels_[item.label] = static_cast<std::uint32_t>(k_.code.size()); continue; }
      if (!instruction(item.stmt)) return false;
    }
    // Branches were emitted before their labels were necessarily seen, so their targets are set
    // here. This is what makes forward branches work.
    for (const auto& [index, label] : fixups_) {
      auto it = labels_.find(label);
      if (it == labels_.end()) return fail(k_.code[index].line, "unknown label '" + label + "'");
      k_.code[index].target = it->second;
    }
    // falling off the end of the body behaves as ret
    Inst end;
    end.fn = &ops::ret;
    // This instruction bypasses emit(), so the always-true guard has to be set by hand.
    end.guard = k_.special_base + kTrue;
    k_.code.push_back(end);
    k_.text.push_back("ret (end of body)");
    k_.slot_count = next_const_;
    // consts_ holds absolute slot numbers, while the kernel's constants vector starts at
    // const_base, hence the subtraction. With const_base 20, the constant in slot 22 is stored at
    // index 2.
    k_.constants.resize(next_const_ - k_.const_base);
    for (const auto& [value, s] : consts_) k_.constants[s - k_.const_base] = value;
    return true;
  }

 private:
  struct Reg { std::uint32_t slot; Type type; };
  const ModuleSyntax& mod_;
  const FunctionSyntax& fn_;
  Kernel& k_;
  std::string& error_;
  std::unordered_map<std::string, Reg> regs_;
  std::unordered_map<std::string, SymbolInfo> symbols_;
  // From bit pattern to slot. Keying by bits rather than by type lets equal patterns share a slot:
  // the f32 literal 1.0 and the integer 0x3F800000 are one entry. Sharing works because dst()
  // hands out only registers and the sink, so no instruction is given a constant as its
  // destination.
  std::map<std::uint64_t, std::uint32_t> consts_;
  std::unordered_map<std::string, std::uint32_t> labels_;
  // Index of a branch instruction and the label it names, kept until run() has seen the whole
  // body.
  std::vector<std::pair<std::size_t, std::string>> fixups_;
  std::uint32_t sink_ = 0;
  std::uint32_t next_const_ = 0;
  // Goes false at the first failure and stays so. emit() returns nothing, which is why its callers
  // end with return ok_.
  bool ok_ = true;
  // The statement being decoded, set by instruction(). unsupported(), bad(), count() and emit()
  // read it, so they may be called only while a statement is being decoded; run() itself reports
  // through fail() with an explicit line.
  const Statement* cur_ = nullptr;

  // Keeps the first message and drops later ones. Callers can thus chain checks and end in
  // unsupported(): if count() has already reported a wrong number of operands, that more precise
  // text survives.
  bool fail(int line, const std::string& msg) {
    if (ok_) error_ = "line " + std::to_string(line) + ": " + msg;
    ok_ = false;
    return false;
  }
  bool unsupported() { return fail(cur_->line, "unsupported instruction '" + cur_->opcode + "'"); }
  bool bad(const std::string& why) { return fail(cur_->line, "'" + cur_->opcode + "': " + why); }

  // Returns the slot of an existing equal constant or takes the next free one. The value itself
  // reaches the kernel only at the end of run().
  std::uint32_t constant(std::uint64_t v) {
    auto it = consts_.find(v);
    if (it != consts_.end()) return it->second;
    consts_[v] = next_const_;
    return next_const_++;
  }

  static int special_index(const std::string& n) {
    static const std::map<std::string, int> m = {
        {"%tid.x", kTidX},     {"%tid.y", kTidY},     {"%tid.z", kTidZ},     {"%ntid.x", kNtidX},     {"%ntid.y", kNtidY},
        {"%ntid.z", kNtidZ},   {"%ctaid.x", kCtaidX}, {"%ctaid.y", kCtaidY}, {"%ctaid.z", kCtaidZ},   {"%nctaid.x", kNctaidX},
        {"%nctaid.y", kNctaidY}, {"%nctaid.z", kNctaidZ}, {"%laneid", kLaneId}, {"%warpid", kWarpId}};
    auto it = m.find(n);
    return it == m.end() ? -1 : it->second;
  }

  // A generic address must tell its space by its value, so the window base is added: a shared
  // array at offset 16 becomes kSharedWindow + 16. For any other context the plain offset is
  // returned. Global addresses need no window and are the same in both forms.
  std::uint64_t symbol_value(const SymbolInfo& s, Space ctx) const {
    if (ctx != Space::Generic) return s.value;
    switch (s.kind) {
      case SymbolInfo::Kind::Global: return s.value;
      case SymbolInfo::Kind::Shared: return kSharedWindow + s.value;
      case SymbolInfo::Kind::Local: return kLocalWindow + s.value;
      case SymbolInfo::Kind::Param: return kParamWindow + s.value;
    }
    return s.value;
  }

  // Source operand as a slot; immediates and symbol addresses become constant slots.
  bool src(const Operand& op, Type t, std::uint32_t& out, Space ctx = Space::Global) {
    if (op.negated) return bad("negated operand not supported here");
    switch (op.kind) {
      case Operand::Kind::Name: {
        if (auto it = regs_.find(op.name); it != regs_.end()) { out = it->second.slot; return true; }
        if (int sp = special_index(op.name); sp >= 0) { out = k_.special_base + static_cast<std::uint32_t>(sp); return true; }
        if (auto it = symbols_.find(op.name); it != symbols_.end()) {
          // The offset written after the symbol is folded into the constant, so symbol+8 costs
          // nothing at run time.
          out = constant(symbol_value(it->second, ctx) + static_cast<std::uint64_t>(op.ival));
          return true;
        }
        return bad("unknown operand '" + op.name + "'");
      }
      case Operand::Kind::Int:
        // An integer literal on a float instruction is converted by value: 1 becomes 0x3F800000
        // for f32. The integer case below keeps the bits but cuts them to the operand's width, so
        // -1 becomes 0xFFFF for s16.
        if (t == Type::F32) { out = constant(std::bit_cast<std::uint32_t>(static_cast<float>(op.ival))); return true; }
        if (t == Type::F64) { out = constant(std::bit_cast<std::uint64_t>(static_cast<double>(op.ival))); return true; }
        out = constant(static_cast<std::uint64_t>(op.ival) & mask_of(t));
        return true;
      case Operand::Kind::Float32Bits:
        // The literal holds f32 bits, so for an f64 instruction it is widened as a number. Copying
        // the 32 bits into a 64-bit slot would give an unrelated, tiny value.
        if (t == Type::F64) { out = constant(std::bit_cast<std::uint64_t>(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(op.ival))))); return true; }
        out = constant(static_cast<std::uint32_t>(op.ival));
        return true;
      case Operand::Kind::Float64Bits:
        if (t == Type::F32) { out = constant(std::bit_cast<std::uint32_t>(static_cast<float>(std::bit_cast<double>(static_cast<std::uint64_t>(op.ival))))); return true; }
        out = constant(static_cast<std::uint64_t>(op.ival));
        return true;
      case Operand::Kind::Decimal:
        if (t == Type::F32) { out = constant(std::bit_cast<std::uint32_t>(static_cast<float>(op.dval))); return true; }
        if (t == Type::F64) { out = constant(std::bit_cast<std::uint64_t>(op.dval)); return true; }
        return bad("decimal literal for an integer operand");
      default:
        return bad("unexpected operand form");
    }
  }
  static std::uint64_t mask_of(Type t) {
    const std::size_t n = type_size(t);
    // Eight bytes must be handled apart, because shifting a 64-bit value by 64 is undefined. A
    // size of 0 also gives the full mask, so nothing is cut.
    return n == 0 || n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
  }
  // Accepts a declared register or the sink and nothing else, which keeps the special values and
  // constants from being overwritten by an instruction.
  bool dst(const Operand& op, std::uint32_t& out) {
    if (op.kind == Operand::Kind::Sink) { out = sink_; return true; }
    if (op.kind != Operand::Kind::Name || op.negated) return bad("destination must be a register");
    auto it = regs_.find(op.name);
    if (it == regs_.end()) return bad("unknown register '" + op.name + "'");
    out = it->second.slot;
    return true;
  }
  // Splits an address into a base slot and a displacement in imm. Unlike src(), it does not fold
  // the displacement into a symbol's constant: for a variable at 16 accessed at +8 the base is a
  // constant slot holding 16 and imm is 8.
  bool address(const Operand& op, Space ctx, Inst& in) {
    if (op.kind != Operand::Kind::Address) return bad("expected an address operand");
    in.imm = op.ival;
    // An address without a name is absolute. The base is then the constant 0, so handlers see the
    // same base plus imm form.
    if (op.name.empty()) { in.a = constant(0); return true; }
    if (auto it = regs_.find(op.name); it != regs_.end()) { in.a = it->second.slot; return true; }
    if (auto it = symbols_.find(op.name); it != symbols_.end()) {
      in.a = constant(symbol_value(it->second, ctx));
      return true;
    }
    return bad("unknown address base '" + op.name + "'");
  }
  bool count(std::size_t n) {
    if (cur_->operands.size() != n) return bad("expected " + std::to_string(n) + " operands");
    return true;
  }
  bool one_type(const Mods& m, Type& t) {
    if (m.types.size() != 1) return unsupported();
    t = m.types[0];
    return true;
  }
  // Refuses suffixes that split() could not place, except those the caller names. Suffixes that
  // were recognised but do not suit the instruction are not seen here and need their own test in
  // the do_* method.
  bool only(const Mods& m, std::initializer_list<const char*> allowed_other = {}) {
    for (const auto& o : m.other) {
      bool okay = false;
      for (const char* a : allowed_other) if (o == a) okay = true;
      if (!okay) return unsupported();
    }
    return true;
  }

  // Last step of each form: adds the line and the guard, then appends to code and text together,
  // so that both have the same index for an instruction. If the guard is unknown nothing is
  // appended, and the failure reaches the caller through ok_.
  void emit(Inst in) {
    in.line = static_cast<std::uint32_t>(cur_->line);
    if (!cur_->guard.empty()) {
      auto it = regs_.find(cur_->guard);
      if (it == regs_.end()) { bad("unknown predicate '" + cur_->guard + "'"); return; }
      in.guard = it->second.slot;
      // For @!p the handler slot is the same as for @p; the inversion is carried by this bit.
      in.guard_xor = cur_->guard_negated ? 1 : 0;
    } else {
      // Unguarded instructions name a slot that holds true, so execution can test a guard on every
      // instruction without a special case.
      in.guard = k_.special_base + kTrue;
    }
    k_.code.push_back(in);
    std::string text = cur_->guard.empty() ? "" : (cur_->guard_negated ? "@!" : "@") + cur_->guard + " ";
    k_.text.push_back(text + cur_->opcode);
  }

  // ---- instruction forms ---------------------------------------------------------------
  bool instruction(const Statement& s) {
    cur_ = &s;
    const Mods m = split(s.opcode);
    const std::string& b = m.base;
    if (b == "mov") return do_mov(m);
    if (b == "ld" || b == "ldu" || b == "st") return do_mem(m, b == "st");
    if (b == "add" || b == "sub" || b == "mul" || b == "div" || b == "rem" || b == "min" || b == "max" || b == "and" ||
        b == "or" || b == "xor" || b == "shl" || b == "shr" || b == "copysign")
      return do_binary(m);
    if (b == "mad" || b == "fma") return do_mad(m);
    if (b == "mul24" || b == "mad24") return do_24(m);
    if (b == "neg" || b == "abs" || b == "not" || b == "cnot" || b == "popc" || b == "clz" || b == "brev" || b == "sqrt" ||
        b == "rcp" || b == "rsqrt" || b == "ex2" || b == "lg2" || b == "sin" || b == "cos" || b == "tanh" || b == "testp")
      return do_unary(m);
    if (b == "setp") return do_setp(m);
    if (b == "selp") return do_selp(m);
    if (b == "cvt") return do_cvt(m);
    if (b == "cvta") return do_cvta(m);
    if (b == "bfe" || b == "bfi" || b == "shf" || b == "prmt" || b == "sad") return do_bits(m);
    if (b == "bra") return do_bra(m);
    // Both end the thread, and they can share a handler because only entry functions are decoded
    // and call is refused, so there is no caller to return to.
    if (b == "ret" || b == "exit") {
      if (!only(m) || !count(0)) return false;
      Inst in;
      in.fn = &ops::ret;
      emit(in);
      return ok_;
    }
    if (b == "bar" || b == "barrier") return do_bar(m);
    // The fence still becomes an instruction of its own, so it keeps its line, text and guard. Its
    // suffixes and operands are not examined.
    if (b == "membar" || b == "fence") {
      Inst in;
      in.fn = &ops::nop;
      emit(in);
      return ok_;
    }
    if (b == "trap") {
      Inst in;
      in.fn = &ops::trap;
      emit(in);
      return ok_;
    }
    return unsupported();
  }

  bool do_mov(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t) || !count(2)) return false;
    const Operand& d = cur_->operands[0];
    const Operand& a = cur_->operands[1];
    Inst in;
    if (d.kind == Operand::Kind::Vector || a.kind == Operand::Kind::Vector) {
      const Operand& vec = d.kind == Operand::Kind::Vector ? d : a;
      const std::size_t n = vec.elems.size();
      // The element count must be 2 or 4 before in.v is indexed, and it must divide the width
      // evenly. A b64 moved to two registers gives 32 bits per element in aux and 2 in imm.
      if ((n != 2 && n != 4) || n > 4 || type_size(t) * 8 % n != 0) return bad("unsupported vector move");
      in.aux = static_cast<std::uint32_t>(type_size(t) * 8 / n);
      in.imm = static_cast<std::int64_t>(n);
      if (d.kind == Operand::Kind::Vector) {
        in.fn = &ops::mov_unpack;
        for (std::size_t i = 0; i < n; ++i) if (!dst(vec.elems[i], in.v[i])) return false;
        if (!src(a, t, in.a)) return false;
      } else {
        in.fn = &ops::mov_pack;
        // The instruction's type describes the whole packed value and not one element, so it is
        // not used to encode the elements.
        for (std::size_t i = 0; i < n; ++i) if (!src(vec.elems[i], Type::None, in.v[i])) return false;
        if (!dst(d, in.d)) return false;
      }
      emit(in);
      return ok_;
    }
    // A plain move copies bits, so the handler depends only on the size; s32, b32 and f32 use the
    // same one. The type still matters to src() for encoding a literal.
    if (!dst(d, in.d) || !src(a, t, in.a)) return false;
    switch (type_size(t)) {
      case 1: in.fn = t == Type::Pred ? &ops::mov_pred : &ops::mov<std::uint8_t>; break;
      case 2: in.fn = &ops::mov<std::uint16_t>; break;
      case 4: in.fn = &ops::mov<std::uint32_t>; break;
      case 8: in.fn = &ops::mov<std::uint64_t>; break;
      default: return unsupported();
    }
    emit(in);
    return ok_;
  }

  bool do_mem(const Mods& m, bool store) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t) || !count(2)) return false;
    if (t == Type::Pred) return unsupported();
    // Without a space suffix the address is generic. That is passed to address() as well, so a
    // symbol used as the base gets its window added.
    Space sp = Space::Generic;
    if (m.has_space) {
      // Constant-space variables are allocated by decode_module together with the global ones, so
      // both are reached through the same loads.
      if (m.space == "global" || m.space == "const") sp = Space::Global;
      else if (m.space == "shared") sp = Space::Shared;
      else if (m.space == "local") sp = Space::Local;
      else sp = Space::Param;
    }
    Inst in;
    const unsigned size = static_cast<unsigned>(type_size(t));
    const Operand& val = store ? cur_->operands[1] : cur_->operands[0];
    const Operand& addr = store ? cur_->operands[0] : cur_->operands[1];
    if (!address(addr, sp, in)) return false;
    if (m.vec > 1) {
      // The number of elements must equal the vector suffix, since the loop below and the chosen
      // handler both go by m.vec.
      if (val.kind != Operand::Kind::Vector || val.elems.size() != m.vec) return bad("vector operand does not match");
      for (unsigned i = 0; i < m.vec; ++i) {
        if (store ? !src(val.elems[i], t, in.v[i]) : !dst(val.elems[i], in.v[i])) return false;
      }
    } else if (store ? !src(val, t, in.b) : !dst(val, in.d)) {
      return false;
    }
    in.fn = store ? st_any(sp, size, m.vec) : ld_any(sp, size, is_signed(t), m.vec);
    if (!in.fn) return unsupported();
    emit(in);
    return ok_;
  }

  bool operands3(Type t, Inst& in) {
    if (!count(3)) return false;
    return dst(cur_->operands[0], in.d) && src(cur_->operands[1], t, in.a) && src(cur_->operands[2], t, in.b);
  }

  bool do_binary(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t)) return false;
    const std::string& b = m.base;
    Inst in;
    if (b == "shl" || b == "shr") {
      // The shift count is u32 whatever the shifted type, so a count literal must not be encoded
      // with the width of t.
      if (!count(3) || !dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) ||
          !src(cur_->operands[2], Type::U32, in.b))
        return false;
      // A left shift gives the same bits for signed and unsigned values, so the signed types use
      // the unsigned instances. The right shift keeps the type, as the sign decides which bits are
      // shifted in.
      if (b == "shl") in.fn = INT_PICK(shl)(t == Type::S16 ? Type::U16 : t == Type::S32 ? Type::U32 : t == Type::S64 ? Type::U64 : t);
      else in.fn = INT_PICK(shr)(t);
      if (!in.fn) return unsupported();
      emit(in);
      return ok_;
    }
    // The result is twice as wide as the operands, so this needs handlers with two types. 64-bit
    // and untyped operands have no wider partner here and are refused.
    if (b == "mul" && m.wide) {
      if (!operands3(t, in)) return false;
      switch (t) {
        case Type::S16: in.fn = &ops::mul_wide<std::int16_t, std::int32_t>; break;
        case Type::U16: in.fn = &ops::mul_wide<std::uint16_t, std::uint32_t>; break;
        case Type::S32: in.fn = &ops::mul_wide<std::int32_t, std::int64_t>; break;
        case Type::U32: in.fn = &ops::mul_wide<std::uint32_t, std::uint64_t>; break;
        default: return unsupported();
      }
      emit(in);
      return ok_;
    }
    if (!operands3(t, in)) return false;
    // Predicates support the three logical operations, done on the whole 64-bit slot. This test
    // must come before the integer path, where int_bin has no entry for Pred.
    if (t == Type::Pred) {
      if (b == "and") in.fn = &ops::bin<std::uint64_t, ops::And>;
      else if (b == "or") in.fn = &ops::bin<std::uint64_t, ops::Or>;
      else if (b == "xor") in.fn = &ops::bin<std::uint64_t, ops::Xor>;
      else return unsupported();
      emit(in);
      return ok_;
    }
    if (is_float(t)) {
      if (m.wide || m.lo || m.hi || m.irnd) return unsupported();
      // With rz, rm or rp the handler must change the host's rounding, and imm tells it to what.
      // No suffix and rn take the undirected instance.
      const bool directed = m.rnd >= 2;
      in.imm = fe_mode(m.rnd);
      if (m.ftz && t != Type::F32) return unsupported();
      if (b == "add") in.fn = float_bin<ops::FAdd>(t, m.ftz, m.sat, directed);
      else if (b == "sub") in.fn = float_bin<ops::FSub>(t, m.ftz, m.sat, directed);
      else if (b == "mul") in.fn = float_bin<ops::FMul>(t, m.ftz, m.sat, directed);
      else if (b == "div") {
        // f32 division needs .rn/.rz/.rm/.rp, .approx or .full; f64 a rounding mode
        if (!m.rnd && !m.approx && !m.full) return unsupported();
        if (t == Type::F64 && !m.rnd) return unsupported();
        in.fn = float_bin<ops::FDiv>(t, m.ftz, false, directed);
      } else if (b == "min") in.fn = m.rnd || m.sat ? nullptr : float_bin<ops::FMin>(t, m.ftz, false, false);
      else if (b == "max") in.fn = m.rnd || m.sat ? nullptr : float_bin<ops::FMax>(t, m.ftz, false, false);
      else if (b == "copysign") in.fn = t == Type::F32 ? &ops::copysign<float> : &ops::copysign<double>;
      // copysign is chosen without going through float_bin, so F16 has to be excluded here
      // explicitly.
      if (!in.fn || t == Type::F16) return unsupported();
      emit(in);
      return ok_;
    }
    // These suffixes are understood by split() but have no effect in the integer handlers.
    // Refusing them keeps a request such as add.sat.s32 from running as a wrapping add.
    if (m.rnd || m.ftz || m.sat || m.approx || m.full) return unsupported();
    if (b == "add") in.fn = int_bin<ops::Add>(t);
    else if (b == "sub") in.fn = int_bin<ops::Sub>(t);
    else if (b == "mul") in.fn = m.hi ? int_bin<ops::MulHi>(t) : (m.lo ? int_bin<ops::MulLo>(t) : nullptr);
    else if (b == "div") in.fn = int_bin<ops::Div>(t);
    else if (b == "rem") in.fn = int_bin<ops::Rem>(t);
    else if (b == "min") in.fn = int_bin<ops::Min>(t);
    else if (b == "max") in.fn = int_bin<ops::Max>(t);
    else if (b == "and") in.fn = int_bin<ops::And>(t);
    else if (b == "or") in.fn = int_bin<ops::Or>(t);
    else if (b == "xor") in.fn = int_bin<ops::Xor>(t);
    if (!in.fn) return unsupported();
    emit(in);
    return ok_;
  }

  bool do_mad(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t) || !count(4)) return false;
    Inst in;
    // The addend is left out here because its type depends on the form: in the wide form it is
    // twice as wide as the factors.
    if (!dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) || !src(cur_->operands[2], t, in.b))
      return false;
    if (is_float(t)) {
      // fma and mad on f32/f64 are both fused with a single rounding
      if (!src(cur_->operands[3], t, in.c)) return false;
      if (m.base == "fma" && !m.rnd) return unsupported();
      if (m.ftz && t != Type::F32) return unsupported();
      in.imm = fe_mode(m.rnd);
      in.fn = float_fma(t, m.ftz, m.sat, m.rnd >= 2);
      if (!in.fn) return unsupported();
      emit(in);
      return ok_;
    }
    if (m.base == "fma") return unsupported();
    if (m.wide) {
      // The addend has the width of the product. In mad.wide.s16 a literal -1 must be encoded as
      // 0xFFFFFFFF; with the factor type it would be cut to 0xFFFF. Types without a wide form also
      // fall through to U64, and the switch below refuses them.
      const Type wide = t == Type::S16 ? Type::S32 : t == Type::U16 ? Type::U32 : t == Type::S32 ? Type::S64 : Type::U64;
      if (!src(cur_->operands[3], wide, in.c)) return false;
      switch (t) {
        case Type::S16: in.fn = &ops::mad_wide<std::int16_t, std::int32_t>; break;
        case Type::U16: in.fn = &ops::mad_wide<std::uint16_t, std::uint32_t>; break;
        case Type::S32: in.fn = &ops::mad_wide<std::int32_t, std::int64_t>; break;
        case Type::U32: in.fn = &ops::mad_wide<std::uint32_t, std::uint64_t>; break;
        default: return unsupported();
      }
      emit(in);
      return ok_;
    }
    if (!src(cur_->operands[3], t, in.c)) return false;
    if (m.sat || m.rnd) return unsupported();
    auto pick = [&](auto tag) -> Handler {
      using T = decltype(tag);
      return m.hi ? &ops::mad<T, ops::MulHi> : (m.lo ? &ops::mad<T, ops::MulLo> : nullptr);
    };
    switch (t) {
      case Type::S16: in.fn = pick(std::int16_t{}); break;
      case Type::U16: case Type::B16: in.fn = pick(std::uint16_t{}); break;
      case Type::S32: in.fn = pick(std::int32_t{}); break;
      case Type::U32: case Type::B32: in.fn = pick(std::uint32_t{}); break;
      case Type::S64: in.fn = pick(std::int64_t{}); break;
      case Type::U64: case Type::B64: in.fn = pick(std::uint64_t{}); break;
      default: break;
    }
    if (!in.fn) return unsupported();
    emit(in);
    return ok_;
  }

  // Covers mul24 and mad24 with one handler whose second template argument says whether an addend
  // is present. Only the lo form for s32 and u32 is accepted.
  bool do_24(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t) || !m.lo) return unsupported();
    Inst in;
    const bool is_mad = m.base == "mad24";
    if (!count(is_mad ? 4 : 3) || !dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) ||
        !src(cur_->operands[2], t, in.b))
      return false;
    if (is_mad && !src(cur_->operands[3], t, in.c)) return false;
    if (t == Type::S32) in.fn = is_mad ? &ops::mul24<std::int32_t, true> : &ops::mul24<std::int32_t, false>;
    else if (t == Type::U32) in.fn = is_mad ? &ops::mul24<std::uint32_t, true> : &ops::mul24<std::uint32_t, false>;
    else return unsupported();
    emit(in);
    return ok_;
  }

  bool do_unary(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t) || !count(2)) return false;
    Inst in;
    if (!dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a)) return false;
    const std::string& b = m.base;
    if (b == "testp") {
      if (m.testp < 0 || !is_float(t)) return unsupported();
      in.aux = static_cast<std::uint32_t>(m.testp);
      in.fn = t == Type::F32 ? &ops::testp<float> : &ops::testp<double>;
      emit(in);
      return ok_;
    }
    if (t == Type::Pred) {
      if (b != "not") return unsupported();
      in.fn = &ops::pred_not;
      emit(in);
      return ok_;
    }
    // Each function states which suffixes it needs; a missing one leaves the handler null. The
    // approximate functions ex2, lg2, sin, cos and tanh exist for f32 alone, and abs and neg pass
    // false for directed because they do not round.
    if (is_float(t)) {
      if (m.ftz && t != Type::F32) return unsupported();
      const bool directed = m.rnd >= 2;
      in.imm = fe_mode(m.rnd);
      using K = ops::FUn;
      if (b == "abs") in.fn = float_un<K::Abs>(t, m.ftz, false);
      else if (b == "neg") in.fn = float_un<K::Neg>(t, m.ftz, false);
      else if (b == "sqrt") in.fn = (m.rnd || m.approx) ? float_un<K::Sqrt>(t, m.ftz, directed) : nullptr;
      else if (b == "rcp") in.fn = (m.rnd || (m.approx && t == Type::F32) || (m.approx && m.ftz)) ? float_un<K::Rcp>(t, m.ftz, directed) : nullptr;
      else if (b == "rsqrt") in.fn = m.approx ? float_un<K::Rsqrt>(t, m.ftz, false) : nullptr;
      else if (b == "ex2") in.fn = m.approx && t == Type::F32 ? float_un<K::Ex2>(t, m.ftz, false) : nullptr;
      else if (b == "lg2") in.fn = m.approx && t == Type::F32 ? float_un<K::Lg2>(t, m.ftz, false) : nullptr;
      else if (b == "sin") in.fn = m.approx && t == Type::F32 ? float_un<K::Sin>(t, m.ftz, false) : nullptr;
      else if (b == "cos") in.fn = m.approx && t == Type::F32 ? float_un<K::Cos>(t, m.ftz, false) : nullptr;
      else if (b == "tanh") in.fn = m.approx && t == Type::F32 ? float_un<K::Tanh>(t, false, false) : nullptr;
      if (!in.fn || t == Type::F16) return unsupported();
      emit(in);
      return ok_;
    }
    if (m.rnd || m.ftz || m.approx) return unsupported();
    // Negation and absolute value are meaningful for signed types only, while popc, clz and brev
    // are defined on untyped b32 and b64. Another type leaves the handler null.
    if (b == "neg") in.fn = is_signed(t) ? INT_PICK(neg)(t) : nullptr;
    else if (b == "abs") in.fn = is_signed(t) ? INT_PICK(iabs)(t) : nullptr;
    else if (b == "not") in.fn = INT_PICK(inot)(t);
    else if (b == "cnot") in.fn = INT_PICK(cnot)(t);
    else if (b == "popc") in.fn = t == Type::B32 ? &ops::popc<std::uint32_t> : t == Type::B64 ? &ops::popc<std::uint64_t> : nullptr;
    else if (b == "clz") in.fn = t == Type::B32 ? &ops::clz<std::uint32_t> : t == Type::B64 ? &ops::clz<std::uint64_t> : nullptr;
    else if (b == "brev") in.fn = t == Type::B32 ? &ops::brev<std::uint32_t> : t == Type::B64 ? &ops::brev<std::uint64_t> : nullptr;
    if (!in.fn) return unsupported();
    emit(in);
    return ok_;
  }

  bool do_setp(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t) || !m.has_cmp) return unsupported();
    const std::size_t n = cur_->operands.size();
    if (n != 3 && n != 4) return bad("expected 3 or 4 operands");
    // The fourth operand and the and, or or xor suffix belong together. setp.lt.and with three
    // operands, or setp.lt with four, is refused.
    if ((n == 4) != (m.boolop != 0)) return bad("combining predicate does not match");
    Inst in;
    const Operand& d = cur_->operands[0];
    if (!dst(d, in.d) || !src(cur_->operands[1], t, in.a) || !src(cur_->operands[2], t, in.b)) return false;
    // A setp can write two predicates, written as a pair. When the second is absent its result
    // goes to the sink, so the handler can write both without a test.
    in.v[0] = sink_;
    if (!d.pair.empty()) {
      Operand q;
      q.name = d.pair;
      if (!dst(q, in.v[0])) return false;
    }
    if (n == 4) {
      // Works on a copy because src() refuses negated operands. The negation is moved into imm
      // first and then cleared, so that the predicate's own slot can be looked up.
      Operand c = cur_->operands[3];
      in.imm = c.negated ? 1 : 0;
      c.negated = false;
      if (!src(c, Type::Pred, in.c)) return false;
      in.aux = static_cast<std::uint32_t>(m.boolop);
    }
    if (m.ftz && t != Type::F32) return unsupported();
    in.fn = setp_pick(t, m.cmp, m.ftz);
    if (!in.fn) return unsupported();
    emit(in);
    return ok_;
  }

  bool do_selp(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t) || !count(4)) return false;
    Inst in;
    // The choosing predicate is the last operand and goes to slot c; the two candidates go to a
    // and b. Only the size picks the handler, because the value is copied as bits.
    if (!dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) || !src(cur_->operands[2], t, in.b) ||
        !src(cur_->operands[3], Type::Pred, in.c))
      return false;
    switch (type_size(t)) {
      case 2: in.fn = &ops::selp<std::uint16_t>; break;
      case 4: in.fn = &ops::selp<std::uint32_t>; break;
      case 8: in.fn = &ops::selp<std::uint64_t>; break;
      default: return unsupported();
    }
    emit(in);
    return ok_;
  }

  bool do_cvt(const Mods& m) {
    // cvt is the one form that needs two types, so it checks the list itself instead of calling
    // one_type().
    if (!only(m) || m.types.size() != 2 || !count(2)) return unsupported();
    const Type dt = m.types[0], st = m.types[1];
    if (dt == Type::Pred || st == Type::Pred || dt == Type::F16 || st == Type::F16) return unsupported();
    // float -> int needs an integer rounding; int -> float and narrowing float need a rounding
    if (is_float(st) && !is_float(dt) && !m.irnd) return unsupported();
    if (!is_float(st) && m.irnd) return unsupported();
    if (m.ftz && dt != Type::F32 && st != Type::F32) return unsupported();
    Inst in;
    if (!dst(cur_->operands[0], in.d) || !src(cur_->operands[1], st, in.a)) return false;
    // Everything ops::cvt needs is packed into aux: destination type in bits 0 to 7, source type
    // in 8 to 15, rounding in 16 to 19, ftz in bit 20 and sat in bit 21. Integer roundings are
    // moved up by 4, so rni to rpi become 5 to 8 and do not collide with rn to rp at 1 to 4. A
    // change here must be mirrored there.
    in.aux = static_cast<std::uint32_t>(dt) | static_cast<std::uint32_t>(st) << 8 |
             static_cast<std::uint32_t>(m.irnd ? 4 + m.irnd : m.rnd) << 16 | (m.ftz ? 1u << 20 : 0) | (m.sat ? 1u << 21 : 0);
    in.fn = &ops::cvt;
    emit(in);
    return ok_;
  }

  bool do_cvta(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t) || !count(2) || !m.has_space) return unsupported();
    if (t != Type::U64 && t != Type::U32) return unsupported();
    Inst in;
    // The symbol's plain address is taken, without a window. The window travels separately in imm,
    // so it must not be added to the operand already.
    if (!dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a, Space::Global)) return false;
    std::uint64_t window = 0;
    if (m.space == "shared") window = kSharedWindow;
    else if (m.space == "local") window = kLocalWindow;
    else if (m.space == "param") window = kParamWindow;
    else if (m.space != "global" && m.space != "const") return unsupported();
    in.imm = static_cast<std::int64_t>(window);
    const bool wide = t == Type::U64;
    // The first template argument is true for a conversion to a generic address and false for the
    // .to form, which goes from generic to the named space. The second tells u64 from u32.
    if (m.to) in.fn = wide ? &ops::cvta<false, true> : &ops::cvta<false, false>;
    else in.fn = wide ? &ops::cvta<true, true> : &ops::cvta<true, false>;
    emit(in);
    return ok_;
  }

  bool do_bits(const Mods& m) {
    Type t = Type::None;
    if (!only(m) || !one_type(m, t)) return false;
    Inst in;
    const std::string& b = m.base;
    // Position and length are u32 even when the field is taken from a 64-bit value, so their
    // literals are encoded with that type.
    if (b == "bfe") {
      if (!count(4) || !dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) ||
          !src(cur_->operands[2], Type::U32, in.b) || !src(cur_->operands[3], Type::U32, in.c))
        return false;
      if (t == Type::U32) in.fn = &ops::bfe<std::uint32_t>;
      else if (t == Type::S32) in.fn = &ops::bfe<std::int32_t>;
      else if (t == Type::U64) in.fn = &ops::bfe<std::uint64_t>;
      else if (t == Type::S64) in.fn = &ops::bfe<std::int64_t>;
    } else if (b == "bfi") {
      // bfi has four sources, one more than slots a, b and c can hold. The field length therefore
      // goes into v[0].
      if (!count(5) || !dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) ||
          !src(cur_->operands[2], t, in.b) || !src(cur_->operands[3], Type::U32, in.c) ||
          !src(cur_->operands[4], Type::U32, in.v[0]))
        return false;
      if (t == Type::B32) in.fn = &ops::bfi<std::uint32_t>;
      else if (t == Type::B64) in.fn = &ops::bfi<std::uint64_t>;
    } else if (b == "shf") {
      // Equality catches both wrong cases at once: neither suffix given and both given. Exactly
      // one of l and r and exactly one of wrap and clamp must be present.
      if (t != Type::B32 || m.left == m.right || m.wrap == m.clamp) return unsupported();
      if (!count(4) || !dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) ||
          !src(cur_->operands[2], t, in.b) || !src(cur_->operands[3], Type::U32, in.c))
        return false;
      in.fn = m.left ? (m.clamp ? &ops::shf<true, true> : &ops::shf<true, false>)
                     : (m.clamp ? &ops::shf<false, true> : &ops::shf<false, false>);
    } else if (b == "prmt") {
      if (t != Type::B32 || !count(4) || !dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) ||
          !src(cur_->operands[2], t, in.b) || !src(cur_->operands[3], t, in.c))
        return false;
      in.fn = &ops::prmt;
    } else if (b == "sad") {
      if (!count(4) || !dst(cur_->operands[0], in.d) || !src(cur_->operands[1], t, in.a) ||
          !src(cur_->operands[2], t, in.b) || !src(cur_->operands[3], t, in.c))
        return false;
      if (t == Type::U32) in.fn = &ops::sad<std::uint32_t>;
      else if (t == Type::S32) in.fn = &ops::sad<std::int32_t>;
    }
    if (!in.fn) return unsupported();
    emit(in);
    return ok_;
  }

  bool do_bra(const Mods& m) {
    if (!only(m) || !m.types.empty() || !count(1)) return unsupported();
    const Operand& target = cur_->operands[0];
    if (target.kind != Operand::Kind::Name) return bad("branch target must be a label");
    Inst in;
    in.fn = &ops::bra;
    // Must come before emit(): the current size of the code is the index this branch is about to
    // get. run() fills in the target later.
    fixups_.emplace_back(k_.code.size(), target.name);
    emit(in);
    return ok_;
  }

  bool do_bar(const Mods& m) {
    // bar.sync 0 / barrier.sync[.aligned] 0: the whole block; a thread count is not supported
    if (!only(m) || !m.types.empty() || !count(1)) return unsupported();
    const Operand& id = cur_->operands[0];
    if (id.kind != Operand::Kind::Int || id.ival != 0) return bad("only barrier 0 without a thread count is supported");
    // split() drops suffixes such as sync and cta as hints, so they cannot be checked through
    // Mods. The full opcode is compared instead, which refuses forms like bar.warp.sync or
    // barrier.cta.sync.
    if (cur_->opcode != "bar.sync" && cur_->opcode != "barrier.sync" && cur_->opcode != "barrier.sync.aligned" &&
        cur_->opcode != "bar.sync.aligned")
      return unsupported();
    Inst in;
    in.fn = &ops::barrier;
    k_.uses_barrier = true;
    emit(in);
    return ok_;
  }
};

}  // namespace

// Places module variables first and then decodes the entry functions, because every kernel needs
// the final addresses of all globals. Shared variables are skipped here, since each kernel lays
// them out itself. On failure error is set, but out may already hold globals and earlier kernels,
// so the caller must not use it.
bool decode_module(const ModuleSyntax& syntax, VarAllocator& vars, Module& out, std::string& error) {
  std::map<std::string, std::uint64_t> globals;
  for (const VarDecl& v : syntax.vars) {
    if (v.space == VarDecl::Space::Global || v.space == VarDecl::Space::Const) {
      if (v.is_extern) { error = "external variable '" + v.name + "' is not supported"; return false; }
      const std::uint64_t bytes = type_size(v.type) * v.count;
      // A variable of zero bytes still gets one byte allocated, while the size recorded for it in
      // out.globals stays 0.
      const std::uint64_t addr = vars.allocate(bytes ? bytes : 1, v.init);
      globals[v.name] = addr;
      out.globals.push_back({v.name, addr, bytes});
    } else if (v.space == VarDecl::Space::Local) {
      error = "module-scope local variable '" + v.name + "' is not supported";
      return false;
    }
  }
  for (const FunctionSyntax& f : syntax.functions) {
    if (!f.is_entry) continue;  // device functions are only reachable through call, which is refused
    Kernel k;
    KernelDecoder d(syntax, f, globals, k, error);
    if (!d.run()) return false;
    // The decoder holds a reference to k, so the kernel may be moved away only after run() has
    // finished.
    out.kernels.push_back(std::move(k));
  }
  return true;
}

// ---- conversions ---------------------------------------------------------------------------
namespace ops {

namespace {
template <class F>
F round_integral(F v, int mode) {
  switch (mode) {
    case 5: return std::nearbyint(v);  // rni: nearest even (the host mode is nearest)
    case 6: return std::trunc(v);
    case 7: return std::floor(v);
    case 8: return std::ceil(v);
    default: return v;
  }
}
// Same codes as fe_mode. The integer roundings 5 to 8 yield 0 here, because round_integral deals
// with them.
int fe_of(int mode) { return mode == 2 ? FE_TOWARDZERO : mode == 3 ? FE_DOWNWARD : mode == 4 ? FE_UPWARD : 0; }

// Unsigned and untyped types have 0 as their minimum. The 128-bit result lets one type hold both
// INT64_MIN and UINT64_MAX, so clamping in cvt needs no separate signed and unsigned code.
__int128 int_min(Type t) {
  switch (t) {
    case Type::S8: return INT8_MIN;
    case Type::S16: return INT16_MIN;
    case Type::S32: return INT32_MIN;
    case Type::S64: return INT64_MIN;
    default: return 0;
  }
}
__int128 int_max(Type t) {
  switch (t) {
    case Type::S8: return INT8_MAX;
    case Type::S16: return INT16_MAX;
    case Type::S32: return INT32_MAX;
    case Type::S64: return INT64_MAX;
    case Type::U8: case Type::B8: return UINT8_MAX;
    case Type::U16: case Type::B16: return UINT16_MAX;
    case Type::U32: case Type::B32: return UINT32_MAX;
    default: return static_cast<__int128>(UINT64_MAX);
  }
}
// Clears the slot above the type's width: -1 stored as s16 becomes 0xFFFF, not a sign-extended
// value. Eight bytes are handled apart because a shift by 64 is undefined.
std::uint64_t truncate(std::uint64_t v, Type t) {
  const std::size_t n = type_size(t);
  return n >= 8 ? v : v & ((1ull << (8 * n)) - 1);
}
}  // namespace

// Unpacks the word built by do_cvt and branches on the source being float or integer, then on the
// destination. One generic handler serves all type pairs, so the types are examined each time it
// runs.
Flow cvt(Exec& x, const Inst& in) {
  const Type dt = static_cast<Type>(in.aux & 0xFF);
  const Type st = static_cast<Type>((in.aux >> 8) & 0xFF);
  const int mode = static_cast<int>((in.aux >> 16) & 0xF);
  const bool ftz = (in.aux >> 20) & 1, sat = (in.aux >> 21) & 1;
  const std::uint64_t raw = x.R[in.a];
  if (is_float(st)) {
    double v;
    if (st == Type::F32) {
      float f = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
      // The flush has to happen while the value is still a float. A subnormal f32 becomes an
      // ordinary number once widened to double and could no longer be recognised.
      if (ftz) f = flush(f);
      v = f;
    } else {
      v = std::bit_cast<double>(raw);
    }
    if (is_float(dt)) {
      if (dt == Type::F32) {
        float r;
        if (mode >= 5) r = round_integral(static_cast<float>(v), mode);  // same-type integer rounding
        else { RoundScope s(fe_of(mode)); r = static_cast<float>(v); }
        if (ftz) r = flush(r);
        if (sat) r = saturate(r);
        wr<float>(x.R, in.d, canon(r));
      } else {
        double r = mode >= 5 ? round_integral(v, mode) : v;
        if (sat) r = saturate(r);
        wr<double>(x.R, in.d, canon(r));
      }
      return Flow::Next;
    }
    // float -> integer: round, then saturate to the destination range; NaN gives 0
    if (v != v) { x.R[in.d] = 0; return Flow::Next; }
    // Rounding comes before clamping. For a u8 destination, -0.5 with rmi becomes -1 and then 0,
    // and 300.0 becomes 255. The clamp applies whether or not sat was given.
    const double r = round_integral(v, mode);
    const __int128 lo = int_min(dt), hi = int_max(dt);
    __int128 iv;
    if (r <= static_cast<double>(lo)) iv = lo;
    else if (r >= static_cast<double>(hi)) iv = hi;
    else iv = static_cast<__int128>(r);
    x.R[in.d] = truncate(static_cast<std::uint64_t>(iv), dt);
    return Flow::Next;
  }
  // integer source, extended by its own signedness
  const std::size_t sn = type_size(st);
  __int128 iv;
  if (is_signed(st)) {
    // Moves the type's sign bit to bit 63 and back, which discards whatever was above it. For s8
    // the shift is 56, and a slot holding 0xFF becomes -1. This is needed because narrow signed
    // results are stored with the upper bits cleared.
    const unsigned sh = static_cast<unsigned>(64 - 8 * sn);
    iv = static_cast<std::int64_t>(raw << sh) >> sh;
  } else {
    iv = truncate(raw, st);
  }
  if (is_float(dt)) {
    // Large integers do not fit a float's mantissa, so this conversion rounds. With f32, 16777217
    // becomes 16777216 to nearest and 16777218 with rp.
    RoundScope s(fe_of(mode));
    if (dt == Type::F32) {
      // The cast goes through the 64-bit type that matches the source's sign. A u64 above
      // INT64_MAX would turn negative if it went through the signed one.
      float r = is_signed(st) ? static_cast<float>(static_cast<std::int64_t>(iv)) : static_cast<float>(static_cast<std::uint64_t>(iv));
      if (sat) r = saturate(r);
      wr<float>(x.R, in.d, r);
    } else {
      double r = is_signed(st) ? static_cast<double>(static_cast<std::int64_t>(iv)) : static_cast<double>(static_cast<std::uint64_t>(iv));
      if (sat) r = saturate(r);
      wr<double>(x.R, in.d, r);
    }
    return Flow::Next;
  }
  // Between integers clamping happens only with sat. Converting 300 to u8 gives 255 with it and 44
  // without, as truncate() then keeps the low 8 bits; -5 gives 0 or 251.
  if (sat) {
    const __int128 lo = int_min(dt), hi = int_max(dt);
    iv = iv < lo ? lo : (iv > hi ? hi : iv);
  }
  x.R[in.d] = truncate(static_cast<std::uint64_t>(iv), dt);
  return Flow::Next;
}

}  // namespace ops
}  // namespace cuda_standin
