/*
 * Turns one header line into name, value and kind, and a header list back into text, with no
 * shared state.
 */
#include "uHeaderLine.h"

#include "uConsts.h"
#include "uText.h"

std::optional<THeaderLine> SplitHeaderLine(const std::string& line)
{
    const size_t separator = line.find(": ");
    // The space is required: "Connection:close" yields nothing, while "A: b: c" splits into "A"
    // and "b: c".
    if (separator == std::string::npos)
        return std::nullopt;
    THeaderLine header{line.substr(0, separator), line.substr(separator + 2)};
    const std::string upperName = UpperCase(header.Name);
    if (upperName == "CONTENT-LENGTH")
        header.Kind = THeaderKind::ContentLength;
    else if (upperName == "CONNECTION")
        header.Kind = THeaderKind::Connection;
    else if (upperName == "TRANSFER-ENCODING")
        header.Kind = THeaderKind::TransferEncoding;
    return header;
}

bool AsksKeepAlive(const std::string& value)
{
    return UpperCase(Trim(value)) == "KEEP-ALIVE";
}

std::string HeaderLines(const TWebClient_Header& headers)
{
    std::string text;
    // Items are numbered from 1; an empty list gives an empty string.
    for (int i = 1; i <= headers.Count(); ++i)
        text += headers.Items(i)->Name + ": " + headers.Items(i)->Value + CRLF;
    return text;
}
