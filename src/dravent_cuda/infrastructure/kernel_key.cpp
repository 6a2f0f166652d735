/*
 * Builds the keys of the kernel caches, and compares and hashes them by family. One table,
 * fields_of, says which fields a tag carries. The factories pass their own field list to make_key,
 * which checks it against that table before filling the key, and equality and the hash consult the
 * same table. Since both skip the same fields, keys that compare equal feed the hasher the same
 * input, which a hash map relies on.
 */
#include "dravent_cuda/infrastructure/kernel_key.hpp"

#include "base/stop.hpp"

namespace dravent_cuda::infrastructure {

namespace {

// Which fields a family carries, in declaration order.
struct Fields {
  bool kernel_id = false;
  bool element_id = false;
  bool direction = false;
  bool axis = false;
  bool block = false;
};

// A new KernelKind needs a case here; a tag without one leaves the switch and reaches the stop at
// the bottom.
Fields fields_of(KernelKind tag) {
  switch (tag) {
    case KernelKind::Binary:
    case KernelKind::Scalar:
    case KernelKind::ScalarLeft:
    case KernelKind::Unary:
    case KernelKind::Reduction:
    case KernelKind::MapReduction:
    case KernelKind::StridedUnary:
      // Read in the order of Fields: kernel_id, element_id, direction, axis, block. This row
      // therefore carries both identities and the block, but no direction and no axis.
      return {true, true, false, false, true};
    case KernelKind::AxisReduction:
      return {true, true, false, true, true};
    case KernelKind::MeanAxis:
      return {false, true, false, true, true};
    case KernelKind::AxisScan:
      return {true, true, true, true, true};
    case KernelKind::Kron:
    case KernelKind::Matmul:
    case KernelKind::BatchedMatmul:
    case KernelKind::MatrixProperties:
    case KernelKind::Spmm:
    case KernelKind::Spmv:
    case KernelKind::SplitProduct:
    case KernelKind::SplitCombine:
    case KernelKind::SplitTileProduct:
      return {true, true, false, false, false};
    case KernelKind::MatrixIdentity:
      return {false, true, false, false, false};
    case KernelKind::Syrk:
    case KernelKind::Gemm:
    case KernelKind::Householder:
    case KernelKind::QrAccumulateQ:
    case KernelKind::SplitPackedLu:
    case KernelKind::LuRowPermute:
      // All flags stay false, so two keys of such a family are equal as soon as their tags are.
      return {};
  }
  base::stop("invariant: kernel key tag is a built family");
}

bool same_fields(const Fields& a, const Fields& b) {
  return a.kernel_id == b.kernel_id && a.element_id == b.element_id && a.direction == b.direction &&
         a.axis == b.axis && a.block == b.block;
}

KernelKey make_key(KernelKind tag, const Fields& expected, Identity128 kernel_id, ScanDirection direction,
                   std::uint64_t axis, std::uint32_t block) {
  // Catches a tag handed to the wrong factory: with_block(Kron, ...) expects a block, the row for
  // Kron has none, so the lists differ and the invariant fails.
  DRAVENT_INVARIANT(same_fields(fields_of(tag), expected));
  KernelKey key;
  key.tag = tag;
  // Arguments outside the family are dropped here, which lets the factories pass placeholders such
  // as axis 0 or an empty identity.
  if (expected.kernel_id) key.kernel_id = kernel_id;
  if (expected.element_id) key.element_id = kF32ElementId;
  if (expected.direction) key.direction = direction;
  if (expected.axis) key.axis = axis;
  if (expected.block) key.block = block;
  return key;
}

}  // namespace

KernelKey KernelKey::with_block(KernelKind tag, Identity128 kernel_id, std::uint32_t block) {
  return make_key(tag, {true, true, false, false, true}, kernel_id, ScanDirection::Forward, 0, block);
}
KernelKey KernelKey::axis_reduction(Identity128 kernel_id, std::uint64_t axis, std::uint32_t block) {
  return make_key(KernelKind::AxisReduction, {true, true, false, true, true}, kernel_id, ScanDirection::Forward,
                  axis, block);
}
KernelKey KernelKey::mean_axis(std::uint64_t axis, std::uint32_t block) {
  return make_key(KernelKind::MeanAxis, {false, true, false, true, true}, {}, ScanDirection::Forward, axis, block);
}
KernelKey KernelKey::axis_scan(Identity128 kernel_id, ScanDirection direction, std::uint64_t axis,
                               std::uint32_t block) {
  return make_key(KernelKind::AxisScan, {true, true, true, true, true}, kernel_id, direction, axis, block);
}
KernelKey KernelKey::with_identity(KernelKind tag, Identity128 kernel_id) {
  return make_key(tag, {true, true, false, false, false}, kernel_id, ScanDirection::Forward, 0, 0);
}
KernelKey KernelKey::matrix_identity() {
  return make_key(KernelKind::MatrixIdentity, {false, true, false, false, false}, {}, ScanDirection::Forward, 0, 0);
}
KernelKey KernelKey::fixed(KernelKind tag) { return make_key(tag, {}, {}, ScanDirection::Forward, 0, 0); }

bool operator==(const KernelKey& a, const KernelKey& b) {
  if (a.tag != b.tag) return false;
  const Fields f = fields_of(a.tag);
  // A field the family lacks counts as equal, so a stray axis in a hand-filled Gemm key does not
  // set it apart from another Gemm key.
  return (!f.kernel_id || a.kernel_id == b.kernel_id) && (!f.element_id || a.element_id == b.element_id) &&
         (!f.direction || a.direction == b.direction) && (!f.axis || a.axis == b.axis) &&
         (!f.block || a.block == b.block);
}

void hash_input(quelt_sync::SipHasher13& h, const KernelKey& key) {
  const Fields f = fields_of(key.tag);
  quelt_sync::hash_input(h, static_cast<std::uint64_t>(key.tag));
  // Identities made by cuda_kernel_identity share their first word, so the second carries the
  // whole difference between two operators.
  if (f.kernel_id) quelt_sync::hash_input(h, key.kernel_id.second);
  if (f.element_id) quelt_sync::hash_input(h, key.element_id.second);
  if (f.direction) quelt_sync::hash_input(h, static_cast<std::uint64_t>(key.direction));
  if (f.axis) quelt_sync::hash_input(h, key.axis);
  if (f.block) quelt_sync::hash_input(h, key.block);
}

}  // namespace dravent_cuda::infrastructure
