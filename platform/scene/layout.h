// Places a tree of objects by their alignments. The window never changes
// size, so this runs once at load and again only for the subtree whose size a
// control changes (the progress indicator).
//
// Children of one parent share the parent's rectangle, and are placed in
// this order:
//   top, bottom   stacked along that edge of the area still free (the one
//                 nearest the edge first); full free width less left and right
//                 padding; top and bottom padding are gaps
//   left, right   the same along the sides, taking the free height
//   client        the free area, inset by padding
//   center        own size, centred in the free area
//   contents      the parent's whole rectangle, inset by padding
//   none          own size at its designed position
#pragma once

#include "platform/scene/scene_model.h"

namespace kivrun::scene {

// Gives `node` the rectangle `bounds` and places its subtree inside it.
void LayOut(Node& node, Rect bounds);

}  // namespace kivrun::scene
