#include "uLogLines.h"

#include "Application.h"

#include <QPlainTextEdit>
#include <QTimer>

TLogLines::TLogLines(QPlainTextEdit* target, int maxLines) : target_(target), maxLines_(size_t(maxLines)) {}

void TLogLines::SetPainting(bool painting)
{
    std::lock_guard<std::mutex> lock(mutex_);
    painting_ = painting;
}

void TLogLines::Add(const std::string& line)
{
    std::string shown = line.size() > MaxLineBytes ? line.substr(0, MaxLineBytes) + "..." : line;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(shown));
    if (lines_.size() > maxLines_)
        lines_.pop_front(); // the window would drop it anyway
    if (!painting_ || showQueued_)
        return;
    // Queued even on the main thread, so that lines from other threads added earlier
    // reach the window first. The window lays out all its lines for every append,
    // which a busy server could not keep up with line by line.
    showQueued_ = true;
    QMetaObject::invokeMethod(
        target_, [this] { ShowPending(); }, Qt::QueuedConnection);
}

std::vector<std::string> TLogLines::Kept() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return painting_ ? std::vector<std::string>() : std::vector<std::string>(lines_.begin(), lines_.end());
}

void TLogLines::ShowPending()
{
    if (lastShown_.isValid() && lastShown_.elapsed() < ShowIntervalMs) {
        QTimer::singleShot(ShowIntervalMs - int(lastShown_.elapsed()), target_, [this] { ShowPending(); });
        return;
    }
    lastShown_.start();
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        showQueued_ = false;
        if (!painting_)
            return;
        lines.swap(lines_);
    }
    if (lines.empty())
        return;
    std::string text = lines.front();
    for (size_t i = 1; i < lines.size(); ++i)
        text += '\n' + lines[i];
    target_->appendPlainText(platform::FromCp1252(text)); // one paragraph per line
}
