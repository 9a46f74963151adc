/*
 * Redirects two pieces of global state for the length of an object's life, the Debug window's echo
 * and ProgramDir, and offers event loop waits, raw file access and gzip reading beside them. Debug
 * must exist before a LogCapture is made. Log lines may come from other threads, so a mutex guards
 * the list they go to.
 */
#include "TestSupport.h"

#include "uConsts.h"
#include "uDebugForm.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The echo keeps a pointer to this object, so it must stay at its address until the destructor
// clears the echo.
LogCapture::LogCapture()
{
    Debug->SetEcho([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture()
{
    // Clears the echo and does not bring back an earlier one, so captures must not be nested.
    Debug->SetEcho(nullptr);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::Contains(const std::string& line) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

ScratchProgramDir::ScratchProgramDir() : saved_(ProgramDir)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavvik-test-XXXXXX").string();
    // mkdtemp writes the folder's final name over the X's in place.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl + "/";
    ProgramDir = path_;
}

ScratchProgramDir::~ScratchProgramDir()
{
    ProgramDir = saved_;
    // With an error code remove_all reports failures without throwing, as a destructor needs.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition gets one last look after the deadline, in case it came true meanwhile.
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void ProcessEventsFor(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Gunzipped(const std::string& body)
{
    z_stream stream{};
    // Adding 16 makes zlib expect a gzip wrapper and check its CRC and length.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("inflate could not start");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = uInt(body.size());
    std::string text;
    int result = Z_OK;
    // Each round yields up to 16384 bytes: a text of 20000 comes as 16384 and 3616. Cut input ends
    // the loop with an error once no progress is possible.
    while (result == Z_OK) {
        char out[16384];
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = sizeof out;
        result = inflate(&stream, Z_NO_FLUSH);
        text.append(out, sizeof out - stream.avail_out);
    }
    // Decided before inflateEnd, which has to run on the failing path too.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole)
        throw std::runtime_error("not one whole gzip member");
    return text;
}
