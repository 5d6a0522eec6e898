// The update window's definition as the program carries it: the form, its
// style sheet and its pictures, compiled into the executable.
#pragma once

#include "platform/scene/assets.h"

namespace kivrun::ui {

const scene::AssetSource& WindowAssets();

}  // namespace kivrun::ui
