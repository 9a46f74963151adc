// What every fuzz target shares. LLVMFuzzerInitialize (in FuzzSupport.cpp) sets up once
// what the parsers' Log needs: a QApplication on the offscreen platform, the program
// constants, the Debug window and tmpForm, with ProgramDir in a scratch folder whose
// log.txt is /dev/null. Main thread only, like the parsers under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TWebClient_Header;

namespace fuzz {

// The input cut into pieces of 1 to maxPiece bytes. The cuts come from a generator
// seeded with a hash of the input, so a crash replays with the same cuts.
std::vector<std::string> Pieces(std::string_view data, size_t maxPiece);

// Delivers the log window's queued updates, so one input's allocations are freed within
// that input (libFuzzer's leak check counts them per input).
void FinishInput();

// Reports a broken property and aborts, which libFuzzer records as a crash.
[[noreturn]] void Fail(const char* file, int line, const char* condition, const std::string& detail);

// Each header of the list as "Name: value", in order.
std::vector<std::string> HeaderLines(const TWebClient_Header& headers);

// Printable form of bytes for reports.
std::string Escaped(std::string_view bytes);

} // namespace fuzz

#define FUZZ_CHECK(condition, detail)                                                                             \
    do {                                                                                                          \
        if (!(condition))                                                                                         \
            ::fuzz::Fail(__FILE__, __LINE__, #condition, (detail));                                               \
    } while (false)
