#include "uConsts.h"

#include "Application.h"
#include "uFileIO.h"
#include "uMath.h"

#include <cmath>
#include <limits>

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
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

bool StartProgram(const std::string& name)
{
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
    ProxyServer = ReadSetting(ProgramDir + "proxyserver", "");
    ProxyPort = ProxyPortFromText(ReadSetting(ProgramDir + "proxyport", "0"));
}

int32_t ProxyPortFromText(const std::string& text)
{
    const double port = std::trunc(PointStrToFloat(text));
    if (std::isnan(port))
        return 0;
    if (port > double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (port < double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(port);
}
