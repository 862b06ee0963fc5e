#include "system/port_survey.h"

#include "protocol/decoder.h"
#include "service/dispatcher.h"
#include "service/shell.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <utility>

namespace quillmoor {

namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

// Every occurrence of `piece` removed, left to right.
std::string remove_all(std::string_view text, std::string_view piece)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        auto at = text.find(piece, pos);
        if (at == std::string_view::npos)
            break;
        out.append(text.substr(pos, at - pos));
        pos = at + piece.size();
    }
    out.append(text.substr(pos));
    return out;
}

}

int32_t text_int32_value(std::string_view text)
{
    int64_t const length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        int64_t next = i;
        UChar32 c;
        // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro advances `next` inside its own conditions.
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        i = next;
    }

    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // One past the largest magnitude is enough to clamp either way.
    constexpr int64_t kLimit = int64_t { INT32_MAX } + 1;
    int64_t magnitude = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        magnitude = std::min(kLimit, magnitude * 10 + (text[i] - '0'));
    int64_t value = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

ErrorOr<std::vector<PortSurveyEntry>> read_port_survey(std::string_view lsof_output)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("[ ]{1,}(\\d+)[ ]{3,}"), UREGEX_CASE_INSENSITIVE, parse_error, status));
    if (U_FAILURE(status))
        return fail(ENOMEM, "compiling the port-survey expression");
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
    if (U_FAILURE(status))
        return fail(ENOMEM, "creating the port-survey matcher");

    std::vector<PortSurveyEntry> entries;
    std::set<std::pair<int32_t, int32_t>> seen;
    UTextPtr text;
    size_t pos = 0;
    while (pos < lsof_output.size()) {
        auto newline = lsof_output.find('\n', pos);
        auto line = lsof_output.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
        pos = newline == std::string_view::npos ? lsof_output.size() : newline + 1;

        text.reset(utext_openUTF8(text.release(), line.data(), static_cast<int64_t>(line.size()), &status));
        if (U_FAILURE(status))
            return fail(ENOMEM, "opening an lsof line");
        matcher->reset(text.get());

        // Only the process id column counts: it is the match that begins at the end of
        // the command name, the line's first space (lsof writes a space inside a command
        // name as "\x20"). Linux's lsof prints a socket's DEVICE as a decimal number,
        // which the expression also matches, and a thread's line carries its task id
        // right after the process id; reading further matches would report those
        // numbers as process ids, and the companion kills by process id.
        bool found = matcher->find(status);
        if (U_FAILURE(status))
            return fail(EINVAL, "searching an lsof line");
        if (!found)
            continue;
        if (static_cast<size_t>(matcher->start64(status)) != line.find(' '))
            continue;

        int32_t state = line.ends_with("(LISTEN)") ? 1 : 0;
        auto colon = line.rfind(':');
        auto port_part = colon == std::string_view::npos ? line : line.substr(colon + 1);
        int32_t port = text_int32_value(remove_all(port_part, " (LISTEN)"));

        // The whole match and the digit group carry the same digits, so the second
        // range only ever repeats the first; both are read as the companion expects.
        for (int32_t group = 0; group <= matcher->groupCount(); ++group) {
            auto start = matcher->start64(group, status);
            auto end = matcher->end64(group, status);
            if (U_FAILURE(status))
                return fail(EINVAL, "reading a port-survey match");
            auto range = line.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
            PortSurveyEntry candidate { text_int32_value(remove_all(range, " ")), state, port };
            if (!seen.emplace(candidate.port, candidate.pid).second)
                break;
            entries.push_back(candidate);
        }
    }
    return entries;
}

ReplyRecord build_port_survey_reply(int32_t magic, std::span<const PortSurveyEntry> entries)
{
    size_t const n = entries.size();
    if (n > (INT32_MAX - kPortReplyHeaderSize) / kPortRecordSize)
        return nullptr;
    // With no entries the reply still has room for one all-zero record.
    size_t const size = kPortReplyHeaderSize + kPortRecordSize * (n == 0 ? 1 : n);
    auto reply = allocate_reply(size, magic);
    if (!reply)
        return reply;

    reply->result = static_cast<int32_t>(n);
    if (n == 0)
        return reply;
    std::byte* data = reply_data(reply.get());
    store_le<int32_t>(data + 12, static_cast<int32_t>(n));
    store_le<int32_t>(data + 16, static_cast<int32_t>(kPortRecordSize * n));
    for (size_t i = 0; i < n; ++i) {
        std::byte* record = data + kPortReplyHeaderSize + kPortRecordSize * i;
        store_le<int32_t>(record + offsetof(mc_port_record, state), entries[i].state);
        store_le<int32_t>(record + offsetof(mc_port_record, pid), entries[i].pid);
        store_le<int32_t>(record + offsetof(mc_port_record, port), entries[i].port);
    }
    return reply;
}

void LEXPCFunction::cmdForStatPort(std::span<const std::byte> cmd, ReplyRecord* result)
{
    if (!cmd.data() || !result)
        return;
    result->reset();
    auto magic = peek_magic(cmd);
    if (!magic)
        return;

    // The survey has no failure code: output it cannot read counts as no entries.
    std::vector<PortSurveyEntry> entries;
    if (auto output = run_shell_command(kPortSurveyCommand)) {
        if (auto read = read_port_survey(*output))
            entries = std::move(*read);
    }
    *result = build_port_survey_reply(*magic, entries);
}

}
