// The "Debug" log window and the log file "log.txt" in ProgramDir. Log is safe on any
// thread: file appends are serialised and the window update is queued to the main
// thread, so file and window keep the order of the calls. Nothing here blocks a caller
// on the main thread.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

class QPlainTextEdit;

class TDebug : public QWidget {
public:
    static constexpr int MaxLines = 1000;
    static constexpr int ShowIntervalMs = 50; // the window shows new lines at most this often

    // Creates the window (not shown) and logs "<ProgramName>/<ProgramVersion> is starting...".
    // echo, when given, receives every line from the first one on (see SetEcho).
    explicit TDebug(std::function<void(const std::string&)> echo = {});
    ~TDebug() override;

    // Shows the line in the window (at most MaxLines kept) and appends it to log.txt.
    void Log(const std::string& line);

    // Appends the line to log.txt only. Failures are swallowed.
    void WriteLogFile(const std::string& line);

    // Also hands every logged line, in order, to fn (called under the log lock; keep it
    // short). The headless server echoes to standard output this way; tests capture.
    void SetEcho(std::function<void(const std::string&)> fn);

    QPlainTextEdit* Text = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void AppendToFile(const std::string& line);
    // Main thread: shows every line logged since the last call, in one append.
    void ShowPending();

    std::mutex mutex_;
    std::function<void(const std::string&)> echo_;
    std::deque<QString> pending_; // lines not shown yet, at most MaxLines (under mutex_)
    bool showQueued_ = false;     // a ShowPending is on its way (under mutex_)
    QElapsedTimer lastShown_;     // main thread only
};

// The one log window of the program, created at start-up.
extern TDebug* Debug;

// Debug->Log(line).
void Log(const std::string& line);
