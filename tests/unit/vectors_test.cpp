// The shared vector table through the decoder, the encoder, the encoder with
// recording, the encoder without look-ahead, and the reference decoder.
#include <gtest/gtest.h>

#include <string>

#include "decode.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "reference_decoder.hpp"
#include "reference_encoder.hpp"
#include "support.hpp"

namespace quorzan::test {
namespace {

using namespace codec;

// GoogleTest builds a new fixture object for every test, so the table is read again each time and
// no test can see changes made by another. Most tests pick the rows of one kind and skip the rest.
class Vectors : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body. Without it, a table that
    // failed to load would leave an empty list, and the loops below would pass without checking
    // anything.
    void SetUp() override {
        std::string problem;
        cases_ = load_vectors(problem);
        ASSERT_TRUE(problem.empty()) << problem;
    }
    std::vector<VectorCase> cases_;
};

TEST_F(Vectors, EncodeCasesGiveTheCanonicalTextAndDecodeBack) {
    for (const VectorCase& c : cases_) {
        if (c.kind != "encode") continue;
        SCOPED_TRACE("vector line " + std::to_string(c.line));
        const std::string want(c.output.begin(), c.output.end());
        EXPECT_EQ(encode(c.input.data(), c.input.size()), want);

        // The range spans the whole input, so its text must equal that of the plain encoder, and
        // its stop must be the input size.
        const RangeEncoding recorded = encode_range(c.input.data(), c.input.size(), 0, c.input.size(), {}, true);
        EXPECT_EQ(recorded.text, want);
        EXPECT_EQ(recorded.stop, c.input.size());
        // The checkpoints are the decision points the text itself shows.
        std::vector<ItemStart> starts = item_starts_of(want);
        std::vector<std::pair<uint64_t, uint64_t>> expected, got;
        // The last entry marks the end of the input and is left out. Writing the bound as i + 1
        // also keeps an empty list from wrapping around, as size() - 1 would.
        for (size_t i = 0; i + 1 < starts.size(); ++i)
            if (starts[i].decision_point) expected.emplace_back(starts[i].position, starts[i].offset);
        for (const Checkpoint& cp : recorded.checkpoints) got.emplace_back(cp.position, cp.offset);
        EXPECT_EQ(got, expected);

        EXPECT_EQ(detail::encode_range_without_lookahead(c.input.data(), c.input.size(), 0, c.input.size(), {},
                                                         false)
                      .text,
                  want);

        const Decoded d = decode_text(c.output.data(), c.output.size());
        // ASSERT leaves the test at the first text that fails to decode, so the bytes of a failed
        // decode are never compared.
        ASSERT_TRUE(d.ok) << describe(d.error);
        EXPECT_EQ(d.bytes, c.input) << show(d.bytes);
    }
}

TEST_F(Vectors, DecodeCasesGiveTheirBytes) {
    for (const VectorCase& c : cases_) {
        if (c.kind != "decode") continue;
        SCOPED_TRACE("vector line " + std::to_string(c.line));
        const Decoded d = decode_text(c.input.data(), c.input.size());
        ASSERT_TRUE(d.ok) << describe(d.error);
        EXPECT_EQ(d.bytes, c.output) << show(d.bytes);
    }
}

TEST_F(Vectors, ErrorCasesGiveTheirError) {
    for (const VectorCase& c : cases_) {
        if (c.kind != "error") continue;
        SCOPED_TRACE("vector line " + std::to_string(c.line));
        const Decoded d = decode_text(c.input.data(), c.input.size());
        ASSERT_FALSE(d.ok) << show(d.bytes);
        EXPECT_STREQ(ERROR_CODES[d.error.kind], c.code.c_str());
        // The kind is copied from the result because the table gives it only as a code string,
        // compared just above. What this comparison adds is the character and the number.
        const DecodeError want{d.error.kind, c.character, c.number};
        EXPECT_TRUE(same_error(d.error, want)) << describe(d.error) << " want " << describe(want);
    }
}

// The reference decoder and encoder must agree with the table too, or their
// agreement with the codec would prove nothing.
TEST_F(Vectors, ReferenceDecoderAgreesWithTheTable) {
    for (const VectorCase& c : cases_) {
        SCOPED_TRACE("vector line " + std::to_string(c.line));
        // Encode rows hold the text in their output column, so they are run backwards here: output
        // is decoded and must give input.
        const Bytes& text = c.kind == "encode" ? c.output : c.input;
        const ReferenceResult r = reference_decode(text.data(), text.size());
        if (c.kind == "error") {
            ASSERT_FALSE(r.ok);
            EXPECT_STREQ(ERROR_CODES[r.error.kind], c.code.c_str());
            EXPECT_TRUE(same_error(r.error, {r.error.kind, c.character, c.number})) << describe(r.error);
        } else {
            ASSERT_TRUE(r.ok) << describe(r.error);
            EXPECT_EQ(r.bytes, c.kind == "encode" ? c.input : c.output);
        }
    }
}

TEST_F(Vectors, ReferenceEncoderAgreesWithTheTable) {
    for (const VectorCase& c : cases_) {
        if (c.kind != "encode") continue;
        SCOPED_TRACE("vector line " + std::to_string(c.line));
        EXPECT_EQ(reference_encode(c.input), std::string(c.output.begin(), c.output.end()));
    }
}

}  // namespace
}  // namespace quorzan::test
