// Command-line parsing of the quorzan tool, in the manner of GNU getopt_long:
// bundled short options (-dw0), option arguments attached or separate,
// --name=value, unambiguous abbreviations of long names, options and the
// operand in any order, and "--" to end the options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorzan::tool {

enum class Action { run, help, version };

struct Options {
    Action action = Action::run;
    bool decode = false;
    bool check = false;     // --check: decode, compare with the canonical text, write nothing
    uint64_t wrap = 76;     // columns per encoded line; 0: one line
    uint64_t threads = 0;   // 0: one per online processor
    std::string file = "-"; // "-": standard input
    std::string output = "-";  // "-": standard output
};

struct ParseResult {
    Options options;
    std::string error;  // a usage error when not empty
};

ParseResult parse_options(const std::vector<std::string>& args);

}  // namespace quorzan::tool
