// The measuring build's marks (KIVRUN_BENCH_MARKS; see tools/bench/): each
// stage of the start-up, the download and the installation is stamped with
// the performance counter, the clock that the benchmark's launcher and
// product read too, into Kivrun.marks.txt beside the program. The program's
// own build has none of this.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/network.h"

namespace kivrun::app::bench {

// Appends "<counter ticks> <stage>" to the marks file. Cheap enough to stamp
// stages, not every file: one write through a handle held open.
void Mark(std::string_view stage);

// The installation's stages; the steps of single files are left out, so that
// stamping them does not slow the moves it measures.
void MarkInstallStep(std::string_view step);

// The network with its query split into stamped parts: the TLS libraries'
// load, the route, the connect, the chain's judgement, the handshake and the
// answer. It makes the same calls in the same order as the network it wraps,
// which keeps the held libraries, hashing and signatures.
std::unique_ptr<Network> MarkedNetwork(std::unique_ptr<Network> inner, std::u16string libraryFolder);

}  // namespace kivrun::app::bench
