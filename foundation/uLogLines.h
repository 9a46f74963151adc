// The lines of one log window (the Debug window, the server's LogList), batched: Add runs
// on any thread, the window shows what came since its last update in one append, at most
// every ShowIntervalMs, and at most MaxLines wait at any time, each cut to MaxLineBytes
// (the log file and standard output get it whole). Without painting (a headless server)
// the widget is never touched: the last MaxLines lines are kept here.
#pragma once

#include <QElapsedTimer>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

class QPlainTextEdit;

class TLogLines {
public:
    static constexpr int ShowIntervalMs = 50;
    static constexpr size_t MaxLineBytes = 1024; // longer lines end in "..." here
    static constexpr int WindowLines = 1000;     // what a log window keeps (Debug, the server's LogList)

    // target shows the lines and keeps at most maxLines; it must outlive this object.
    TLogLines(QPlainTextEdit* target, int maxLines);

    // Main thread, before the first line: false keeps the lines here, unpainted.
    void SetPainting(bool painting);
    // Any thread. Keeps the order of the calls.
    void Add(const std::string& line);
    // The lines kept while not painting, oldest first.
    std::vector<std::string> Kept() const;

private:
    // Main thread: shows every line added since the last call, in one append.
    void ShowPending();

    QPlainTextEdit* const target_;
    const size_t maxLines_;
    mutable std::mutex mutex_;
    bool painting_ = true;
    std::deque<std::string> lines_; // painting: not shown yet; else the kept ones (under mutex_)
    bool showQueued_ = false;       // a ShowPending is on its way (under mutex_)
    QElapsedTimer lastShown_;       // main thread only
};
