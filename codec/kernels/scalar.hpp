// The scalar kernel's steps, which the vector kernels also call for the
// pieces too short for a whole vector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels.hpp"

namespace quorzan::codec::kernels::scalar {

bool write_data_groups(const uint8_t* s, uint64_t groups, char* out);
uint64_t pass_data_candidates(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l);
uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l);
void map_segment_bytes(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, char* out);
bool all_alphabet_n(const char* s, size_t n);
size_t read_data_groups(const uint8_t* text, size_t groups, uint8_t* out);
bool read_segment_chars(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, uint8_t* out);
size_t compact_whitespace(const uint8_t* text, size_t n, uint8_t* out);
ItemWalk walk_items(const uint8_t* text, size_t length, size_t a, uint8_t* out, size_t p, size_t room);

}  // namespace quorzan::codec::kernels::scalar
