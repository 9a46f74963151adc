// Helpers for every test binary: log capture, a scratch ProgramDir, bounded waits
// that keep the Qt event loop running. Main thread only, except LogCapture's sink.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Collects every line logged while it exists (in call order, from any thread).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& line) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Points ProgramDir at a new empty temporary folder while it exists, and back after.
class ScratchProgramDir {
public:
    ScratchProgramDir();
    ~ScratchProgramDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string saved_;
};

// Processes Qt events until condition() holds or the timeout passes; returns condition().
// The default deadline is generous (a sanitized build on two loaded cores): a wait that
// succeeds returns as soon as the condition holds, so only a failure waits it out.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Processes Qt events for the given time.
void ProcessEventsFor(std::chrono::milliseconds duration);

// Whole file as bytes ("" when missing).
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// The text of a gzip body, as any reader inflates it; raises std::runtime_error when the
// body is not one whole gzip member (bad data, a wrong CRC or length, bytes after it).
std::string Gunzipped(const std::string& body);
