/*
 * Fills the program's globals at start-up: StartProgram stores the name and InitConstants the
 * rest, and a standard exception on the way becomes a reported error and a false result.
 */
#include "uConsts.h"

#include "Application.h"
#include "uMath.h"
#include "uSettingTable.h"

std::string ProgramName;
std::string CreditAuthor;
std::string CreditHomepage;
std::string CRLF;
std::string ProgramDir;
std::string ProxyServer;
int32_t ProxyPort = 0;

std::string DirectoryOf(const std::string& executablePath)
{
    const size_t slash = executablePath.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : executablePath.substr(0, slash);
    // The substring leaves out the slash found, so "//x" already gives "/" and gets no second one.
    // A path without a slash ends up as "/" too.
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

bool StartProgram(const std::string& name)
{
    // Set outside the try block because the failure message names the program.
    ProgramName = name;
    try {
        InitConstants();
        return true;
    } catch (const std::exception& e) {
        platform::ReportStartupError(ProgramName + " could not start: " + e.what());
        return false;
    }
}

void InitConstants()
{
    CreditAuthor = "made by the Tavvik developers";
    CreditHomepage = "https://tavvik.example.org/";
    CRLF = "\r\n";
    ProgramDir = DirectoryOf(platform::ExecutablePath());
    ProxyServer = ReadText(settings::ProxyServer);
    ProxyPort = ProxyPortFromText(ReadText(settings::ProxyPort));
}

int32_t ProxyPortFromText(const std::string& text)
{
    return TruncatedDecimal<int32_t>(text);
}
