// Reading the bus's diagnostics back: "[function()]:[line]: text" lines, split into the
// function and the text so that tests compare them without source line numbers.
#ifndef TESTS_KIRO_DIAG_TEXT_H
#define TESTS_KIRO_DIAG_TEXT_H

#include <string>
#include <vector>

namespace bus_test {

struct diag_line {
    std::string function; // without the "()"
    std::string text;     // after "]: ", with its line feed when it had one
    bool operator==(const diag_line &) const = default;
};

// The diagnostics in out, in order; text that is not a diagnostic's start stays with the one
// before it (a diagnostic without a line feed runs into the next).
inline std::vector<diag_line> diag_lines(const std::string &out)
{
    std::vector<diag_line> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t open = out.find("[", pos);
        const std::size_t close = open == std::string::npos ? open : out.find("()]:[", open);
        const std::size_t text = close == std::string::npos ? close : out.find("]: ", close + 5);
        if (text == std::string::npos) {
            if (!lines.empty())
                lines.back().text += out.substr(pos);
            break;
        }
        if (open > pos && !lines.empty())
            lines.back().text += out.substr(pos, open - pos);
        std::size_t end = out.find('\n', text);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::size_t next = out.find("()]:[", text);
        if (next != std::string::npos && next < end) // no line feed before the next one
            end = out.rfind('[', next);
        lines.push_back(
            {out.substr(open + 1, close - open - 1), out.substr(text + 3, end - text - 3)});
        pos = end;
    }
    return lines;
}

// Only the texts.
inline std::vector<std::string> diag_texts(const std::string &out)
{
    std::vector<std::string> texts;
    for (const auto &l : diag_lines(out))
        texts.push_back(l.text);
    return texts;
}

} // namespace bus_test

#endif // TESTS_KIRO_DIAG_TEXT_H
