// Every allocation a call makes, made to fail in turn.
//
// For each call below and for N = 1, 2, ... the N-th allocation the call makes
// fails (the shim of fault_shim.h counts them), until a run makes fewer than N.
// A run in which the allocation failed must end in std::bad_alloc from the
// codec, status 5 with the out-parameters untouched from the C exports, or the
// normal result where the code got by without the memory; the parallel
// encoder may also report that a thread could not be created. Nothing may be
// left allocated afterwards: the shim's own count of live blocks says so in
// the plain build, LeakSanitizer at exit in the AddressSanitizer build.
//
// The run prints how many allocations it made fail and at how many distinct
// call paths (innermost return addresses) and immediate callers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "fault_shim.h"
#include "latin1.hpp"
#include "parallel_internal.hpp"
#include "quorzan.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace {

using namespace quorzan;
using Bytes = std::vector<uint8_t>;

enum class Outcome { same_result, out_of_memory, spawn_failure, wrong };

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::same_result: return "the normal result";
        case Outcome::out_of_memory: return "out of memory";
        case Outcome::spawn_failure: return "thread spawn failure";
        case Outcome::wrong: return "a wrong result";
    }
    return "?";
}

struct Scenario {
    const char* name;
    bool may_fail_to_spawn;
    std::function<Outcome()> run;  // runs the call once and judges its outcome
};

// An input with every kind of item: text for DP segments, runs for fill and
// tail signals, and bytes that only data groups carry.
Bytes mixed_input() {
    Bytes b;
    const char* prose = "The quick brown fox, jumping over the lazy dog; again.\n\t";
    for (int i = 0; i < 40; ++i) b.insert(b.end(), prose, prose + std::strlen(prose));
    b.insert(b.end(), 3000, 0);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 1500; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b.push_back(static_cast<uint8_t>(x));
    }
    b.insert(b.end(), 5000, 'A');
    b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return b;
}

std::string with_whitespace(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 76 == 0 && i != 0) out += "\r\n";
        if (i % 13 == 5) out += ' ';
        out += text[i];
    }
    return out;
}

// A guard value the out-parameters hold before a C call.
unsigned char guard_block[1];
constexpr size_t GUARD_LEN = 0xA5A5A5A5;

Outcome capi_encode(const Bytes& input, const std::string& expected) {
    char* out = reinterpret_cast<char*>(guard_block);
    size_t len = GUARD_LEN;
    const quorzan_status st = quorzan_encode(input.data(), input.size(), &out, &len);
    if (st == QUORZAN_ERR_ALLOCATION)
        return out == reinterpret_cast<char*>(guard_block) && len == GUARD_LEN ? Outcome::out_of_memory
                                                                                 : Outcome::wrong;
    if (st != QUORZAN_OK) return Outcome::wrong;
    const bool same = len == expected.size() && std::memcmp(out, expected.data(), len) == 0 && out[len] == '\0';
    std::free(out);
    return same ? Outcome::same_result : Outcome::wrong;
}

Outcome capi_decode(const std::string& text, quorzan_status expected_status, const Bytes& expected) {
    unsigned char* out = guard_block;
    size_t len = GUARD_LEN;
    const quorzan_status st = quorzan_decode(text.data(), text.size(), &out, &len);
    const bool untouched = out == guard_block && len == GUARD_LEN;
    if (st == QUORZAN_ERR_ALLOCATION) return untouched ? Outcome::out_of_memory : Outcome::wrong;
    if (st != expected_status) return Outcome::wrong;
    if (st != QUORZAN_OK) return untouched ? Outcome::same_result : Outcome::wrong;
    const bool same = len == expected.size() && (len == 0 || std::memcmp(out, expected.data(), len) == 0);
    std::free(out);
    return same ? Outcome::same_result : Outcome::wrong;
}

template <typename Call>
Outcome codec_call(Call call) {
    try {
        return call() ? Outcome::same_result : Outcome::wrong;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

// Compares without allocating, so that a comparison never takes one of the
// allocations being made to fail.
template <typename A, typename B>
bool same_bytes(const A& a, const B& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same_decoding(const codec::Decoded& a, const codec::Decoded& b) {
    if (a.ok != b.ok) return false;
    if (a.ok) return same_bytes(a.bytes, b.bytes);
    return a.error.kind == b.error.kind && a.error.number == b.error.number &&
           a.error.character == b.error.character;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // LeakSanitizer ends the process without flushing
    const Bytes input = mixed_input();
    const std::string text = codec::encode(input.data(), input.size());
    const std::string spaced = with_whitespace(text);
    const std::string fills = std::string("#`yXq#`yXq#`yXq#`yXq#`yXq#`yXq#`yXq#`yXq") + "vpA.S";
    const std::string malformed = spaced + "vpA.\xE9";
    const auto* text_bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto* spaced_bytes = reinterpret_cast<const uint8_t*>(spaced.data());
    const auto* fill_bytes = reinterpret_cast<const uint8_t*>(fills.data());
    const auto* malformed_bytes = reinterpret_cast<const uint8_t*>(malformed.data());
    const codec::Decoded fills_decoded = codec::decode_text(fill_bytes, fills.size());
    const codec::Decoded malformed_decoded = codec::decode_latin1(malformed_bytes, malformed.size());
    if (!fills_decoded.ok || malformed_decoded.ok) {
        std::fputs("the fixture texts do not decode as intended\n", stderr);
        return 1;
    }
    const Bytes fills_expected(fills_decoded.bytes.begin(), fills_decoded.bytes.end());

    codec::detail::ParallelSettings small_chunks;
    small_chunks.min_chunk = 512;
    small_chunks.prefix_stretch = 64;
    small_chunks.checkpoint_span = 512;

    const std::vector<Scenario> scenarios = {
        {"codec encode", false,
         [&] { return codec_call([&] { return codec::encode(input.data(), input.size()) == text; }); }},
        {"codec parallel encode, 4 threads, 512-byte chunks", true,
         [&] {
             try {
                 const codec::ParallelEncoding r =
                     codec::detail::encode_parallel_with(input.data(), input.size(), 4, small_chunks);
                 if (r.ok()) return r.text == text ? Outcome::same_result : Outcome::wrong;
                 return r.failure.rfind("failed to spawn thread", 0) == 0 ? Outcome::spawn_failure
                                                                           : Outcome::wrong;
             } catch (const std::bad_alloc&) {
                 return Outcome::out_of_memory;
             }
         }},
        {"codec decode", false,
         [&] {
             return codec_call([&] {
                 const codec::Decoded d = codec::decode_text(text_bytes, text.size());
                 return d.ok && same_bytes(d.bytes, input);
             });
         }},
        {"codec decode with whitespace", false,
         [&] {
             return codec_call([&] {
                 const codec::Decoded d = codec::decode_text(spaced_bytes, spaced.size());
                 return d.ok && same_bytes(d.bytes, input);
             });
         }},
        {"codec decode of fill signals", false,
         [&] {
             return codec_call([&] { return same_decoding(codec::decode_text(fill_bytes, fills.size()), fills_decoded); });
         }},
        {"codec decode of Latin-1 bytes", false,
         [&] {
             return codec_call([&] {
                 return same_decoding(codec::decode_latin1(malformed_bytes, malformed.size()), malformed_decoded);
             });
         }},
        {"quorzan_encode", false, [&] { return capi_encode(input, text); }},
        {"quorzan_decode", false, [&] { return capi_decode(text, QUORZAN_OK, input); }},
        {"quorzan_decode with whitespace", false, [&] { return capi_decode(spaced, QUORZAN_OK, input); }},
        {"quorzan_decode of fill signals", false,
         [&] { return capi_decode(fills, QUORZAN_OK, fills_expected); }},
        {"quorzan_decode of Latin-1 bytes", false,
         [&] { return capi_decode(malformed, QUORZAN_ERR_INVALID_CHARACTER, {}); }},
    };

    int failures = 0;
    unsigned long long made_to_fail = 0;
    std::set<unsigned long long> paths;
    std::set<void*> callers;
    for (const Scenario& s : scenarios) {
        // One run first, so that what the C library keeps for good after the
        // first use (thread stacks and their thread-local blocks) is in place.
        if (s.run() != Outcome::same_result) {
            std::fprintf(stderr, "%s: wrong result without a fault\n", s.name);
            ++failures;
        }
        unsigned long long n = 1;
        unsigned long long oom = 0, spawn = 0, survived = 0;
        for (;; ++n) {
            fault_arm_allocation(n, FAULT_NULL);
            const Outcome o = s.run();
            fault_disarm_allocation();
            const bool fired = fault_fired() != 0;
            bool bad = o == Outcome::wrong || (!fired && o != Outcome::same_result) ||
                       (o == Outcome::spawn_failure && !s.may_fail_to_spawn);
#ifndef UNDER_ASAN
            if (fault_live_blocks() != 0) {
                std::fprintf(stderr, "%s, allocation %llu failing: %llu blocks leaked\n", s.name, n,
                             fault_live_blocks());
                bad = true;
            }
#endif
            if (bad) {
                std::fprintf(stderr, "%s, allocation %llu %s: %s\n", s.name, n,
                             fired ? "failing" : "not reached", outcome_name(o));
                ++failures;
            }
            if (!fired || n > 100000) break;
            ++made_to_fail;
            paths.insert(fault_fired_path());
            callers.insert(fault_fired_caller());
            (o == Outcome::out_of_memory ? oom : o == Outcome::spawn_failure ? spawn : survived)++;
        }
        std::printf("%-52s %4llu allocations: %llu out of memory, %llu spawn failures, %llu normal results\n",
                    s.name, n - 1, oom, spawn, survived);
    }
    std::printf("%llu allocations made to fail, at %zu distinct call paths (%zu immediate callers)\n",
                made_to_fail, paths.size(), callers.size());
    return failures != 0;
}
