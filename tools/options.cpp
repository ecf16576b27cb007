#include "options.hpp"

#include <limits>
#include <optional>
#include <string_view>

namespace quorzan::tool {

namespace {

enum class Opt { decode, check, wrap, threads, output, help, version };

struct LongOption {
    std::string_view name;
    Opt opt;
    bool takes_argument;
};

constexpr LongOption LONG_OPTIONS[] = {
    {"decode", Opt::decode, false}, {"check", Opt::check, false},  {"wrap", Opt::wrap, true},
    {"threads", Opt::threads, true}, {"output", Opt::output, true}, {"help", Opt::help, false},
    {"version", Opt::version, false},
};

// A plain decimal number (no sign, no spaces) that fits in 64 bits.
std::optional<uint64_t> parse_count(std::string_view s) {
    // Without this test an empty value, as in --wrap=, would count as 0.
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. For 18446744073709551615 the last step has v =
        // 1844674407370955161 and digit 5; the limit is the same number, so it passes. With a last
        // digit of 6 the limit drops by one and the value is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// Applies one option; returns a usage error or an empty string.
std::string apply(Options& o, Opt opt, const std::string& value) {
    switch (opt) {
        case Opt::decode:
            o.decode = true;
            break;
        case Opt::check:
            o.check = true;
            o.decode = true;
            break;
        case Opt::wrap:
            if (const auto v = parse_count(value)) {
                o.wrap = *v;
            } else {
                return "invalid wrap size: '" + value + "'";
            }
            break;
        case Opt::threads:
            if (const auto v = parse_count(value)) {
                o.threads = *v;
            } else {
                return "invalid number of threads: '" + value + "'";
            }
            break;
        case Opt::output:
            if (value.empty()) return "invalid output file: ''";
            o.output = value;
            break;
        case Opt::help:
            if (o.action == Action::run) o.action = Action::help;
            break;
        case Opt::version:
            if (o.action == Action::run) o.action = Action::version;
            break;
    }
    return {};
}

}  // namespace

ParseResult parse_options(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    std::vector<std::string> operands;
    bool options_ended = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg[1] == '-') {
            // --name, --name=value, --name value; a unique prefix names an option.
            const std::string_view body = std::string_view(arg).substr(2);
            const size_t eq = body.find('=');
            const std::string_view name = body.substr(0, eq);
            const LongOption* found = nullptr;
            int matches = 0;
            for (const LongOption& lo : LONG_OPTIONS) {
                if (lo.name == name) {
                    found = &lo;
                    matches = 1;
                    break;
                }
                if (lo.name.starts_with(name)) {
                    found = &lo;
                    ++matches;
                }
            }
            if (matches != 1) {
                r.error = (matches == 0 ? "unrecognized option '" : "option '") + arg +
                          (matches == 0 ? "'" : "' is ambiguous");
                return r;
            }
            const std::string full = "--" + std::string(found->name);
            std::string value;
            if (!found->takes_argument) {
                if (eq != std::string_view::npos) {
                    r.error = "option '" + full + "' doesn't allow an argument";
                    return r;
                }
            } else if (eq != std::string_view::npos) {
                value = std::string(body.substr(eq + 1));
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                r.error = "option '" + full + "' requires an argument";
                return r;
            }
            if (std::string e = apply(o, found->opt, value); !e.empty()) {
                r.error = std::move(e);
                return r;
            }
            continue;
        }
        // Bundled short options: -d -h -w COLS -t N -o FILE, e.g. -dw0.
        for (size_t k = 1; k < arg.size(); ++k) {
            const char c = arg[k];
            Opt opt;
            bool takes_argument = false;
            switch (c) {
                case 'd': opt = Opt::decode; break;
                case 'h': opt = Opt::help; break;
                case 'w': opt = Opt::wrap; takes_argument = true; break;
                case 't': opt = Opt::threads; takes_argument = true; break;
                case 'o': opt = Opt::output; takes_argument = true; break;
                default:
                    r.error = std::string("invalid option -- '") + c + "'";
                    return r;
            }
            std::string value;
            if (takes_argument) {
                if (k + 1 < arg.size()) {
                    value = arg.substr(k + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    r.error = std::string("option requires an argument -- '") + c + "'";
                    return r;
                }
                k = arg.size();
            }
            if (std::string e = apply(o, opt, value); !e.empty()) {
                r.error = std::move(e);
                return r;
            }
        }
    }

    if (operands.size() > 1) {
        r.error = "extra operand '" + operands[1] + "'";
        return r;
    }
    if (operands.size() == 1) o.file = operands[0];
    if (o.check && o.output != "-" && o.action == Action::run) r.error = "option '--check' writes no output file";
    return r;
}

}  // namespace quorzan::tool
