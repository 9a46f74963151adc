// Program globals, written once by the start-up code on the main thread (InitConstants)
// before any other thread exists, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

extern std::string ProgramName;
inline const std::string ProgramVersion = "0.1";
extern std::string CreditAuthor;
extern std::string CreditHomepage;
extern std::string CRLF;
extern std::string ProgramDir;  // the executable's folder, always ending in "/"
extern std::string ProxyServer; // setting "proxyserver"
extern int32_t ProxyPort;       // setting "proxyport"

// Sets the credits and CRLF, computes ProgramDir, then reads the proxy settings
// (creating their files when missing). File errors propagate (EInOutError).
void InitConstants();

// The "proxyport" setting's text as a port, through TruncatedDecimal ("80.9" gives 80,
// letters 0; beyond the 32-bit range it is clamped).
int32_t ProxyPortFromText(const std::string& text);

// The first start-up steps of a program: ProgramName = name, InitConstants. On failure
// the error is reported (standard error, and a box when a display exists) and false is
// returned: the program then exits with status 1.
bool StartProgram(const std::string& name);

// The folder part of an executable path with a trailing "/" ("/a/b/x" gives "/a/b/",
// "/x" gives "/").
std::string DirectoryOf(const std::string& executablePath);
