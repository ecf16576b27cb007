// A second encoder, written from the rules of the format's canonical choice
// and sharing nothing with the codec: at each item start it collects the fill
// and tail candidates, else looks for a DP segment by its declarative rule
// (the segment ends at the first non-text byte, at the first run of 16 equal
// bytes lying in the window, or where no profile can carry it any more), else
// takes a data group. Quadratic corners are fine here; speed is no concern.
#pragma once

#include <string>

#include "support.hpp"

namespace quorzan::test {

std::string reference_encode(const Bytes& input);

}  // namespace quorzan::test
