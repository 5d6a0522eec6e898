/*
 * LayOut sets a node's rectangle, then LayOutChildren shares it among the children: four edge
 * passes in turn shrink a running free rectangle, then one pass in form order places the remaining
 * alignments, recursing through LayOut. Top and bottom go first, so they take the full width and
 * left and right get only the height between them.
 */
#include "platform/scene/layout.h"

#include <algorithm>
#include <vector>

namespace kivrun::scene {
namespace {

// Siblings against the same edge are taken nearest-the-edge first, as their
// designed places show; the form's order breaks ties.
std::vector<Node*> Stack(Node& parent, Align align) {
  std::vector<Node*> out;
  for (auto& child : parent.children) {
    if (child->align == align) out.push_back(child.get());
  }
  auto key = [align](const Node* n) {
    switch (align) {
      case Align::Top: return n->designY;
      // Negated bottom edges sort the lowest first: bottoms 300 and 260 give keys -300 and -260.
      case Align::Bottom: return -(n->designY + n->height);
      case Align::Left: return n->designX;
      default: return -(n->designX + n->width);
    }
  };
  std::stable_sort(out.begin(), out.end(), [&](const Node* a, const Node* b) { return key(a) < key(b); });
  return out;
}

void LayOutChildren(Node& parent) {
  const Rect area = parent.bounds;
  int left = area.x, top = area.y, right = area.Right(), bottom = area.Bottom();
  for (Node* n : Stack(parent, Align::Top)) {
    const Padding& p = n->padding;
    LayOut(*n, {left + p.left, top + p.top, std::max(0, right - left - p.left - p.right), n->height});
    // Height 20 with top padding 4 and bottom 6 at top 0 is placed at y 4, and the next starts at
    // 30.
    top += p.top + n->height + p.bottom;
  }
  for (Node* n : Stack(parent, Align::Bottom)) {
    const Padding& p = n->padding;
    // From bottom 100, the same child moves the edge to 74, sits at 74 to 94, and leaves the edge
    // at 70.
    bottom -= p.bottom + n->height;
    LayOut(*n, {left + p.left, bottom, std::max(0, right - left - p.left - p.right), n->height});
    bottom -= p.top;
  }
  for (Node* n : Stack(parent, Align::Left)) {
    const Padding& p = n->padding;
    LayOut(*n, {left + p.left, top + p.top, n->width, std::max(0, bottom - top - p.top - p.bottom)});
    left += p.left + n->width + p.right;
  }
  for (Node* n : Stack(parent, Align::Right)) {
    const Padding& p = n->padding;
    right -= p.right + n->width;
    LayOut(*n, {right, top + p.top, n->width, std::max(0, bottom - top - p.top - p.bottom)});
    right -= p.left;
  }
  // Clamping gives an empty free area, not a negative one, when edge children overfill the parent.
  const Rect free{left, top, std::max(0, right - left), std::max(0, bottom - top)};
  for (auto& child : parent.children) {
    Node& n = *child;
    switch (n.align) {
      case Align::Client:
        LayOut(n, Inset(free, n.padding));
        break;
      case Align::Center: {
        const Rect inner = Inset(free, n.padding);
        // Integer halving puts an odd leftover pixel on the right or bottom; a child larger than
        // the area overhangs both sides.
        LayOut(n, {inner.x + (inner.w - n.width) / 2, inner.y + (inner.h - n.height) / 2, n.width, n.height});
        break;
      }
      case Align::Contents:
        // Uses the parent's whole rectangle, ignoring space taken by edge children.
        LayOut(n, Inset(area, n.padding));
        break;
      case Align::None:
        LayOut(n, {area.x + n.designX, area.y + n.designY, n.width, n.height});
        break;
      default:
        break;  // edge-aligned: placed above
    }
  }
}

}  // namespace

void LayOut(Node& node, Rect bounds) {
  node.bounds = bounds;
  node.textLaidOut = false;  // a text follows its box
  LayOutChildren(node);
}

}  // namespace kivrun::scene
