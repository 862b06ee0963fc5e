// The port survey's line reader over arbitrary lsof output, and the reply built from
// its entries. For ASCII input the entries are compared with a plain reading of each
// line written without the regular-expression engine: the process id is the digit run
// after the spaces that follow the command name, when at least three spaces follow it.

#include "fuzz_support.h"
#include "system/port_survey.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace quillmoor;
using quillmoor::fuzz::check;

namespace {

bool is_ascii(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The 32-bit reading for ASCII text: ASCII white space, a sign, digits, clamped.
int32_t plain_int32(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t { 1 } << 32);
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Every occurrence of `piece` in `text` removed in one pass from the left; an occurrence
// that a removal brings together is not one of them.
std::string without(std::string_view text, std::string_view piece)
{
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(piece, from)) != std::string_view::npos; from = at + piece.size())
        out.append(text.substr(from, at - from));
    out.append(text.substr(from));
    return out;
}

std::vector<PortSurveyEntry> plain_survey(std::string_view output)
{
    std::vector<PortSurveyEntry> entries;
    std::set<std::pair<int32_t, int32_t>> seen;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t newline = output.find('\n', pos);
        std::string_view line = output.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
        pos = newline == std::string_view::npos ? output.size() : newline + 1;

        size_t spaces = line.find(' ');
        if (spaces == std::string_view::npos)
            continue;
        size_t digits = line.find_first_not_of(' ', spaces);
        if (digits == std::string_view::npos || !is_digit(line[digits]))
            continue;
        size_t after = digits;
        while (after < line.size() && is_digit(line[after]))
            ++after;
        if (line.substr(after, 3) != "   ")
            continue;

        PortSurveyEntry entry;
        entry.pid = plain_int32(line.substr(digits, after - digits));
        entry.state = line.ends_with("(LISTEN)") ? 1 : 0;
        size_t colon = line.rfind(':');
        entry.port = plain_int32(without(colon == std::string_view::npos ? line : line.substr(colon + 1), " (LISTEN)"));
        if (seen.emplace(entry.port, entry.pid).second)
            entries.push_back(entry);
    }
    return entries;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::string_view output(reinterpret_cast<const char*>(bytes), size);
    auto entries = read_port_survey(output);
    check(entries.has_value(), "the reader fails only when the expression engine does");

    std::set<std::pair<int32_t, int32_t>> pairs;
    for (auto const& e : *entries) {
        check(e.state == 0 || e.state == 1, "state is 0 or 1");
        check(pairs.emplace(e.port, e.pid).second, "no repeated (port, pid) pair");
    }
    if (is_ascii(output)) {
        check(*entries == plain_survey(output), "the entries of a plain reading");
        check(text_int32_value(output) == plain_int32(output), "the 32-bit reading of an ASCII text");
    }

    auto reply = build_port_survey_reply(MCCMD_PORT_STAT, *entries);
    check(reply != nullptr, "a reply record");
    size_t n = entries->size();
    check(static_cast<size_t>(reply->size) == 20 + 412 * (n == 0 ? 1 : n), "the reply's size");
    check(reply->magic == MCCMD_PORT_STAT && reply->result == static_cast<int32_t>(n), "the reply's header");
    check(reply_bytes(*reply).size() == static_cast<size_t>(reply->size), "the reply's bytes");
    return 0;
}
