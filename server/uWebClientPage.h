// The browser client: the files of web/, built into the program, served for a GET of the
// server path itself (the page) and of the server path followed by a file's name. Called
// by the client handler on the connection's worker before a request counts as a game one.
#pragma once

#include "uFileIO.h"
#include "uWebServerConnection.h"

#include <span>
#include <string>
#include <string_view>

namespace server {

struct TWebClientFile {
    std::string_view Name; // as in web/, for example "tavvik.mjs"
    std::string_view Bytes;
};

// The page the server path itself stands for.
inline constexpr std::string_view WebClientPageName = "index.html";

// Every file of web/ as built in; defined by the source generated at build time.
std::span<const TWebClientFile> WebClientFiles();

// The file a target names, or nullptr: the server path alone names the page, the server
// path and a file's name that file, either followed by a query or a fragment or not. The
// path is compared without regard to case, as for game requests; the name exactly.
const TWebClientFile* FindWebClientFile(const std::string& target, const std::string& serverPath);

// The Content-Type of a file by its extension, or the empty text for one we do not serve.
std::string WebClientContentType(std::string_view name);

// Answers a GET (or a HEAD, which the connection answers with the header alone) for one
// of the files while the setting "webclient" (default 1) is not 0 and returns true;
// otherwise writes nothing and returns false. The setting is looked up only for a GET or
// HEAD of a file, so a changed file applies to the next one. A "webclient" that
// is not an integer is logged and counts as 0. With gzip the file goes out compressed
// (Content-Encoding: gzip), compressed once for every request.
bool ServeWebClientFile(TWebServerConnection& connection, const std::string& serverPath, TCachedSetting& webClient,
                        bool gzip = false);

} // namespace server
