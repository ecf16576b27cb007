// Runs a fuzz target over files and directories of inputs, for builds
// without libFuzzer: the committed seed corpus becomes a regression test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Replays stored inputs through the fuzz target linked into the same program. main takes each
// argument as a file or as a directory to search recursively, and run_file reads one input whole
// and hands its bytes to the target. A broken property aborts the process, so the closing count is
// printed only when every input has come through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (!entry.is_regular_file()) continue;
                run_file(entry.path());
                ++inputs;
            }
        } else if (std::filesystem::is_regular_file(arg)) {
            run_file(arg);
            ++inputs;
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    // Existing but empty directories end up here too: a run that tested nothing exits with 2
    // rather than counting as a pass.
    if (inputs == 0) {
        std::fprintf(stderr, "no inputs given\n");
        return 2;
    }
    std::printf("%zu inputs passed\n", inputs);
    return 0;
}
