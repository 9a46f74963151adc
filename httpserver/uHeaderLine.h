// One "Name: value" header line as both HTTP sides read and write it: where the name
// ends, which names the parsers act on, what asks for keep-alive, and the lines of a
// header list. Called by both HTTP sides' parsers and writers; pure functions, any thread.
#pragma once

#include "uWebClient_Header.h"

#include <optional>
#include <string>

// The header names a parser acts on; any other header is only stored.
enum class THeaderKind { Other, ContentLength, Connection, TransferEncoding };

// A header line split at its first ": ": the name before it, the value after it, both
// byte for byte.
struct THeaderLine {
    std::string Name;
    std::string Value;
    THeaderKind Kind = THeaderKind::Other;
};

// The line split into name and value, or nothing for a line without ": ". Content-Length,
// Connection and Transfer-Encoding are recognised in any case.
std::optional<THeaderLine> SplitHeaderLine(const std::string& line);

// The list's pairs as header lines, "Name: value" CR LF each, in order.
std::string HeaderLines(const TWebClient_Header& headers);

// A Connection value asks to keep the connection open: "Keep-Alive" in any case, with
// blanks and control bytes around it ignored.
bool AsksKeepAlive(const std::string& value);
