/*
 * Answers browser requests from the table of files built into the program. ServeWebClientFile lets
 * only GET and HEAD through, has FindWebClientFile turn the target into a table entry, then asks
 * the setting, and sends header and body together. A false return means nothing was sent, so the
 * caller can still treat the request as something else. The compressed bodies are shared by all
 * connections and are built on first use.
 */
#include "uWebClientPage.h"

#include "uConsts.h"
#include "uDebugForm.h"
#include "uFileIO.h"
#include "uGzip.h"
#include "uText.h"

#include <array>
#include <utility>
#include <vector>

namespace server {

namespace {

// Every file goes out with these: revalidated on each visit, scripts and styles only from
// the server itself, and no guessing of types.
TWebClient_Header ResponseHeaders()
{
    TWebClient_Header headers;
    headers.Add(NewOneHeader("Cache-Control", "no-cache"));
    headers.Add(NewOneHeader("Content-Security-Policy", "default-src 'self'"));
    headers.Add(NewOneHeader("X-Content-Type-Options", "nosniff"));
    return headers;
}

// The file's bytes gzip-compressed, made once for all of them at the first call.
std::string_view GzippedFile(const TWebClientFile& file)
{
    // A static local is initialised once even when several workers arrive together; the others
    // wait. The texts stand in the order of WebClientFiles(), which the index below relies on.
    static const std::vector<std::string> gzipped = [] {
        std::vector<std::string> all;
        for (const TWebClientFile& each : WebClientFiles())
            all.push_back(Gzipped(each.Bytes, GzipLevels::Shared));
        return all;
    }();
    // The index is the distance from the table's start, so file must be an element of
    // WebClientFiles() itself, never a copy.
    return gzipped[size_t(&file - WebClientFiles().data())];
}

bool WebClientEnabled(TCachedSetting& webClient)
{
    try {
        return webClient.IntegerValue() != 0;
    } catch (const EConvertError& error) {
        Log(std::string("ERROR: the web client is off: ") + error.what());
        return false;
    }
}

} // namespace

const TWebClientFile* FindWebClientFile(const std::string& target, const std::string& serverPath)
{
    // A target that passes is at least as long as the server path, so the substr below stays in
    // range.
    if (!StartsText(serverPath, target))
        return nullptr;
    // A query or a fragment names no other file: "/?x=1" is the page, as a browser asks it.
    std::string_view name = std::string_view(target).substr(serverPath.size());
    // With the server path "/", the target "/index.html?x=1" leaves "index.html"; without either
    // mark find_first_of gives npos and the whole name stays.
    name = name.substr(0, name.find_first_of("?#"));
    const std::string_view wanted = name.empty() ? WebClientPageName : name;
    for (const TWebClientFile& file : WebClientFiles())
        if (file.Name == wanted)
            return &file;
    return nullptr;
}

std::string WebClientContentType(std::string_view name)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> types{{
        {".html", "text/html; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".ico", "image/x-icon"},
    }};
    for (const auto& [extension, type] : types)
        if (name.ends_with(extension))
            return std::string(type);
    return std::string();
}

bool ServeWebClientFile(TWebServerConnection& connection, const std::string& serverPath, TCachedSetting& webClient,
                        bool gzip)
{
    if (connection.Method != "GET" && connection.Method != "HEAD")
        return false;
    const TWebClientFile* file = FindWebClientFile(connection.Target, serverPath);
    if (!file || !WebClientEnabled(webClient))
        return false;
    TWebClient_Header headers = ResponseHeaders();
    if (gzip) {
        headers.Add(NewOneHeader("Content-Encoding", "gzip"));
        headers.Add(NewOneHeader("Vary", "Accept-Encoding"));
    }
    const std::string header =
        TWebServerConnection::ResponseHeader("HTTP/1.1", 200, "OK", WebClientContentType(file->Name), -1, "",
                                             &headers, false);
    // The pieces are only views: header must live until Send returns, while the file bodies last
    // as long as the program.
    const std::string_view pieces[] = {header, gzip ? GzippedFile(*file) : file->Bytes};
    connection.Send(pieces);
    return true;
}

} // namespace server
