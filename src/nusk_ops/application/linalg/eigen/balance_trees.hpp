#pragma once
// Trees in a block's pattern: maximum spanning forests of its links (the preconditioner
// of Newton's steps, and where paths are long a start that balances the forest's links
// exactly), and the trees that hang from a strongly connected block by single links,
// which are balanced exactly, link by link.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/eigen/balance_block.hpp"

namespace nusk_ops::application::linalg::eigen::balancing {

// A spanning forest: `order` lists every index, each tree from its root (parent[root] is
// the root itself) in breadth-first order, so a parent always comes before its children.
struct Forest {
  std::vector<std::uint64_t> order;
  std::vector<std::uint64_t> parent;
};

// The maximum spanning forest of the links in both directions of a block held as lists,
// by |a(i, j)·a(j, i)|, which no diagonal similarity changes, and its exact balance (the
// exponents of D², as every exponent of the balancing; balance_block.hpp): every link
// made symmetric in magnitude, each tree's root at 0.
std::vector<double> two_way_forest_exponents(const Block& b);

// t(i, j) + t(j, i) at x, for one link.
double link_weight(const Block& b, std::span<const double> x, std::uint64_t i, std::uint64_t j);

// The maximum spanning tree of the balanced block's links, t(i, j) + t(j, i).
Forest heaviest_tree(const Block& b, std::span<const double> x, const Weights& wt);

// The links by which trees hang from the rest of a strongly connected block: pairs
// (leaf, its neighbour) in the order they were taken off, each leaf's only link in
// both directions (a strongly connected leaf has no other). `core` marks what remains:
// one index when the block is a tree.
struct Hanging {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> links;
  std::vector<char> core;
};

// Takes the leaves off one by one, each leaf's neighbour a leaf in turn once its own
// are gone.
Hanging hanging_trees(const Block& b);

// Each hanging link made symmetric in magnitude, from the core outwards: x of every leaf
// from x of its neighbour, x of the core as it stands.
void balance_hanging_links(const Block& b, const Hanging& h, std::vector<double>& x);

}  // namespace nusk_ops::application::linalg::eigen::balancing
