// What the test-helper program and the tests that start it agree on: the
// run record it writes (argument vector, working folder, environment) and
// the quoting of its scenario files. Header-only, dependency-free, so the
// helper needs nothing of the client to build.
//
// Run record, appended to a file by the action `record FILE`, one line each:
//   run
//   pid <decimal>
//   arg <escaped>            (argv[0] first, then every argument)
//   cwd <escaped>
//   env <escaped NAME=VALUE> (one per entry, in the order the system gives)
//   end
// Escaping turns bytes below 0x20, 0x7f and "\" into \xHH, so that every
// value stays on its line; other bytes (UTF-8 included) are kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel::test_helper {

inline std::string escape_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline std::string unescape_value(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct RunRecord {
    std::uint64_t pid = 0;
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::string> env;  // "NAME=VALUE"

    // The value of the first entry whose name is exactly `name`.
    const std::string* env_value(std::string_view name) const {
        for (const auto& entry : env) {
            if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                entry[name.size()] == '=') {
                return &entry;
            }
        }
        return nullptr;
    }

    // Whether any entry's name equals `name` with ASCII case ignored (as
    // Windows compares names).
    bool has_env_any_case(std::string_view name) const {
        for (const auto& entry : env) {
            const std::size_t equals = entry.find('=', entry.empty() ? 0 : 1);
            if (equals != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                char a = entry[i];
                char b = name[i];
                if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
                if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
                same = a == b;
            }
            if (same) return true;
        }
        return false;
    }
};

inline std::string format_record(const RunRecord& record) {
    std::string out = "run\npid " + std::to_string(record.pid) + "\n";
    for (const auto& arg : record.argv) out += "arg " + escape_value(arg) + "\n";
    out += "cwd " + escape_value(record.cwd) + "\n";
    for (const auto& entry : record.env) out += "env " + escape_value(entry) + "\n";
    out += "end\n";
    return out;
}

// Every complete record in the text of a record file, in order.
inline std::vector<RunRecord> parse_records(std::string_view text) {
    std::vector<RunRecord> records;
    RunRecord current;
    bool inside = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == "run") {
            current = RunRecord{};
            inside = true;
        } else if (line == "end") {
            if (inside) records.push_back(std::move(current));
            inside = false;
        } else if (inside && line.substr(0, 4) == "pid ") {
            current.pid = std::strtoull(std::string(line.substr(4)).c_str(), nullptr, 10);
        } else if (inside && line.substr(0, 4) == "arg ") {
            current.argv.push_back(unescape_value(line.substr(4)));
        } else if (inside && line.substr(0, 4) == "cwd ") {
            current.cwd = unescape_value(line.substr(4));
        } else if (inside && line.substr(0, 4) == "env ") {
            current.env.push_back(unescape_value(line.substr(4)));
        }
    }
    return records;
}

// Quotes one scenario token so that the helper reads it back unchanged
// (double quotes with \" \\ and \xHH inside).
inline std::string quote_token(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace quorvanel::test_helper
