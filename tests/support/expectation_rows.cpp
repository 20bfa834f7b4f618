/*
 * Parses tab-separated expectation files: each line is split at every tab, each field is
 * unescaped, and only rows whose first field matches the requested kind are kept.
 */
#include "support/expectation_rows.hpp"

#include "support/temp_dir.hpp"

namespace quorvanel::testing {

std::string unescape_expectation_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash as the last character has nothing to escape and is kept as it is.
        if (field[i] != '\\' || i + 1 >= field.size()) {
            out.push_back(field[i]);
            continue;
        }
        const char c = field[++i];
        if (c == 't') {
            out.push_back('\t');
        } else if (c == 'n') {
            out.push_back('\n');
        } else if (c == 'r') {
            out.push_back('\r');
        } else if (c == 'x' && i + 2 < field.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(field.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::vector<std::string>> read_expectation_rows(const std::string& path, std::string_view kind) {
    const std::string content = read_test_file(path);
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t stop = content.find('\n', start);
        if (stop == std::string::npos) stop = content.size();
        const std::string_view line(content.data() + start, stop - start);
        start = stop + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::size_t f = 0;
        // Each tab ends a field, so a\t\tb gives three fields with an empty middle one, and a
        // trailing tab gives an empty last field.
        for (;;) {
            const std::size_t tab = line.find('\t', f);
            fields.push_back(
                unescape_expectation_field(line.substr(f, tab == std::string_view::npos ? line.size() - f : tab - f)));
            if (tab == std::string_view::npos) break;
            f = tab + 1;
        }
        if (fields[0] == kind) rows.push_back(std::move(fields));
    }
    return rows;
}

}  // namespace quorvanel::testing
