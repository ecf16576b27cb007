// The DP planner's entry point outside the walk (the planner itself is in
// dp_plan.hpp).
#include "dp_plan.hpp"

#include "encode_internal.hpp"

namespace quorzan::codec::detail {

uint64_t dp_plan_word_at(const uint8_t* in, uint64_t L, uint64_t p, const kernels::Kernels& k) {
    // Quick rejection. Needed for correctness too: the state starts with the
    // class of the first byte, which must therefore be a text byte.
    if (!may_begin_dp_segment(in + p)) return 0;
    return planning::plan_word(in, L, p, k);
}

}  // namespace quorzan::codec::detail
