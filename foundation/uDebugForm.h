// The "Debug" log window and the log file "log.txt" in ProgramDir. Log is safe on any
// thread: lines are escaped, appended to the file and handed to the window's batch
// under one lock, so file and window keep the order of the calls. Nothing here blocks
// a caller on the main thread.
#pragma once

#include "uLogLines.h"

#include <QWidget>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QPlainTextEdit;

// The line with every control written as \xNN (each byte, lower-case hex), so that no
// peer's bytes can break, forge or visually reorder a log line: the bytes below 0x20 and
// 0x7F; 0x80 to 0x9F where they are not part of a UTF-8 sequence; and the UTF-8 sequences
// of U+0080-U+009F, U+202A-U+202E and U+2066-U+2069. Other Windows-1252 bytes and other
// UTF-8 text stay as they are.
std::string EscapedLogLine(const std::string& line);

class TDebug : public QWidget {
public:
    static constexpr int RotationCheckMs = 200; // a moved or removed log.txt is noticed within this
    // Where the window first stands, and its size, in pixels.
    static constexpr int DesignLeft = 1;
    static constexpr int DesignTop = 107;
    static constexpr int DesignWidth = 265;
    static constexpr int DesignHeight = 296;

    // Creates the window (not shown) and logs "<ProgramName>/<ProgramVersion> is starting...".
    // echo, when given, receives every line from the first one on (see SetEcho);
    // painting false keeps the window's lines unpainted (see TLogLines).
    explicit TDebug(std::function<void(const std::string&)> echo = {}, bool painting = true);
    ~TDebug() override;

    // Shows the line, escaped, in the window (at most TLogLines::WindowLines kept) and
    // appends it to log.txt; alsoIn, when given, gets the same escaped line in the same
    // order (the server's own log window).
    void Log(const std::string& line, TLogLines* alsoIn = nullptr);

    // Appends the line, escaped, to log.txt only. Failures are swallowed.
    void WriteLogFile(const std::string& line);

    // Also hands every logged line, escaped and in order, to fn (called under the log
    // lock; keep it short). The headless server echoes to standard output this way;
    // tests capture.
    void SetEcho(std::function<void(const std::string&)> fn);

    QPlainTextEdit* Text = nullptr;
    std::unique_ptr<TLogLines> Lines; // the window's batch

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The file stays open between lines; it is opened again when ProgramDir changed or,
    // within RotationCheckMs, when the file was moved or removed (log rotation). Called
    // under mutex_.
    void AppendToFile(const std::string& line);

    std::mutex mutex_;
    std::function<void(const std::string&)> echo_;
    int file_ = -1;        // log.txt, appending (under mutex_)
    std::string filePath_; // the path it was opened at
    dev_t fileDevice_ = 0; // and the file found there then
    ino_t fileNode_ = 0;
    std::chrono::steady_clock::time_point nextCheck_; // when to look at the path again
};

// The one log window of the program, created at start-up.
extern TDebug* Debug;

// Debug->Log(line, alsoIn); without the Debug window, alsoIn alone gets the line.
void Log(const std::string& line, TLogLines* alsoIn = nullptr);
