#pragma once
// The stand-in driver's model of a loaded PTX module: the syntax the parser reads,
// and the pre-decoded form the interpreter runs. Decoding happens once, at
// cuModuleLoadData; a launch only copies parameters and runs handlers over flat
// per-thread register files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cuda_standin {

// Address windows of the generic address space. Device allocations live above
// kDeviceBase, far from any host pointer, so a host pointer used as a device pointer
// never lands in an allocation. Shared, local and kernel-parameter memory get windows
// of their own so that generic loads and stores can tell the spaces apart.
inline constexpr std::uint64_t kSharedWindow = 0x0A00'0000'0000'0000ull;
inline constexpr std::uint64_t kLocalWindow = 0x0B00'0000'0000'0000ull;
inline constexpr std::uint64_t kParamWindow = 0x0C00'0000'0000'0000ull;
inline constexpr std::uint64_t kWindowSize = 1ull << 32;
inline constexpr std::uint64_t kDeviceBase = 0x0D00'0000'0000'0000ull;

// ---------------------------------------------------------------------------------------
// Syntax

enum class Type : std::uint8_t { None, B8, B16, B32, B64, U8, U16, U32, U64, S8, S16, S32, S64, F16, F32, F64, Pred };

struct Operand {
  enum class Kind : std::uint8_t { Name, Int, Float32Bits, Float64Bits, Decimal, Address, Vector, Sink };
  Kind kind = Kind::Name;
  bool negated = false;          // !%p
  std::string name;              // register, special register, symbol or label
  std::string pair;              // second destination of setp (%p|%q)
  std::int64_t ival = 0;         // integer literal, float bits, or address offset
  double dval = 0;               // decimal float literal
  std::vector<Operand> elems;    // vector operand {%r1, %r2}
};

struct Statement {
  int line = 0;
  std::string guard;             // predicate register, empty when unguarded
  bool guard_negated = false;
  std::string opcode;            // full dotted opcode, e.g. "ld.global.f32"
  std::vector<Operand> operands;
};

struct VarDecl {
  enum class Space : std::uint8_t { Global, Const, Shared, Local } space = Space::Global;
  bool is_extern = false;
  std::uint32_t align = 0;
  Type type = Type::B8;
  std::string name;
  std::uint64_t count = 1;       // elements; 0 for an unsized extern array
  bool unsized = false;
  std::vector<std::uint8_t> init;  // initial bytes (empty: zero-filled)
};

struct ParamDecl {
  Type type = Type::B8;
  std::uint32_t align = 0;
  std::uint64_t count = 1;
  std::string name;
};

struct RegDecl {
  Type type = Type::B32;
  std::string name;
  int count = -1;                // %r<N> declares N registers %r0..%r<N-1>; -1 for one
};

struct BodyItem {
  bool is_label = false;
  std::string label;
  Statement stmt;
};

struct FunctionSyntax {
  bool is_entry = false;
  std::string name;
  int line = 0;
  std::vector<ParamDecl> params;
  std::vector<RegDecl> regs;
  std::vector<VarDecl> vars;      // .local and .shared declared in the body
  std::vector<BodyItem> body;
};

struct ModuleSyntax {
  int version_major = 0, version_minor = 0;
  int target_sm = 0;
  int address_size = 64;
  std::vector<VarDecl> vars;
  std::vector<FunctionSyntax> functions;
};

// Parses PTX text; on failure returns false with a message naming the line.
bool parse_ptx(const char* text, ModuleSyntax& out, std::string& error);

// ---------------------------------------------------------------------------------------
// Decoded form

enum class Flow : std::uint8_t { Next, Jump, Barrier, Exit, Fault };
enum class FaultKind : std::uint8_t { None, IllegalAddress, Misaligned, Trap };

class GlobalMemory;  // device memory as seen by one launch (memory.hpp)

// Everything a handler touches while running one thread.
struct Exec {
  std::uint64_t* R = nullptr;          // flat register file of the thread
  std::byte* local = nullptr;
  std::uint32_t local_size = 0;
  std::byte* shared = nullptr;
  std::uint32_t shared_size = 0;
  const std::byte* param = nullptr;
  std::uint32_t param_size = 0;
  GlobalMemory* global = nullptr;
  FaultKind fault = FaultKind::None;
  std::uint64_t fault_address = 0;
};

struct Inst;
using Handler = Flow (*)(Exec&, const Inst&);

struct Inst {
  Handler fn = nullptr;
  std::uint32_t guard = 0;      // predicate slot; unguarded instructions read the "true" slot
  std::uint32_t guard_xor = 0;  // 1 executes when the predicate is false
  std::uint32_t d = 0, a = 0, b = 0, c = 0;
  std::uint32_t v[4] = {0, 0, 0, 0};  // vector elements, second destinations
  std::int64_t imm = 0;         // address offset, shift amounts, rounding mode
  std::uint32_t target = 0;     // branch target
  std::uint32_t aux = 0;        // handler specific (conversion types, ...)
  std::uint32_t line = 0;
};

struct Kernel {
  std::string name;
  std::vector<Inst> code;
  std::vector<std::string> text;          // source line of every instruction, for fault reports
  std::uint32_t slot_count = 0;           // registers + specials + constants
  std::vector<std::uint64_t> constants;   // values of slots [const_base, slot_count)
  std::uint32_t const_base = 0;
  std::uint32_t special_base = 0;         // %tid.x ... see SpecialSlot
  std::vector<std::uint32_t> param_offsets;
  std::vector<std::uint32_t> param_sizes;
  std::uint32_t param_bytes = 0;
  std::uint32_t static_shared = 0;        // bytes, dynamic shared starts at this offset (aligned)
  std::uint32_t local_bytes = 0;
  bool uses_barrier = false;
};

// Special registers, in slot order after the declared registers.
enum SpecialSlot : std::uint32_t {
  kTidX, kTidY, kTidZ, kNtidX, kNtidY, kNtidZ, kCtaidX, kCtaidY, kCtaidZ, kNctaidX, kNctaidY, kNctaidZ,
  kLaneId, kWarpId, kTrue, kSpecialCount
};

struct ModuleVar {
  std::string name;
  std::uint64_t address = 0;    // device address of a module-scope .global/.const variable
  std::uint64_t bytes = 0;
};

struct Module {
  std::vector<Kernel> kernels;
  std::vector<ModuleVar> globals;
};

// Callback that gives module-scope .global/.const variables their device memory.
struct VarAllocator {
  virtual std::uint64_t allocate(std::uint64_t bytes, const std::vector<std::uint8_t>& init) = 0;
  virtual ~VarAllocator() = default;
};

// Decodes a parsed module. Unsupported instructions, types or directives fail with a
// message that names them.
bool decode_module(const ModuleSyntax& syntax, VarAllocator& vars, Module& out, std::string& error);

// Looks up the handler table entry for an opcode; used by the decoder only.
std::size_t type_size(Type t);

}  // namespace cuda_standin
